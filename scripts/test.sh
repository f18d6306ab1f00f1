#!/bin/sh
# Builds KELVRA and runs the whole test suite, installing what is missing first.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
cd build
ctest --output-on-failure --timeout 300 -j4 "$@"
