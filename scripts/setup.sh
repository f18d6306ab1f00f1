#!/bin/sh
# Installs what building and testing KELVRA needs on Debian, when it is missing; then builds.
# Each step is announced on standard error, so callers that silence the rest still show progress.
set -eu
cd "$(dirname "$0")/.."
step() { echo "kelvra setup: $*" >&2; }
step "checking the Debian packages the build and the tests need"
./scripts/install-deps.sh
step "configuring build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step "building the agent, the simulator and the tests in build/ ($(nproc) jobs)"
cmake --build build -j"$(nproc)"
step "built build/kelvra"
