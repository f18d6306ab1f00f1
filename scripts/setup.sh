#!/bin/sh
# Installs what building KELVRA needs on Debian, when it is missing; then builds. Plain, it
# takes the build tools alone and builds the agent and the provider simulator (for the demo),
# and the tests only where GoogleTest is installed already; with --tests it takes what the
# whole test suite needs and builds the tests as well.
# Each step is announced on standard error, so callers that silence the rest still show progress.
set -eu
cd "$(dirname "$0")/.."
step() { echo "kelvra setup: $*" >&2; }
if [ "${1:-}" = --tests ]; then
  step "checking the Debian packages the build and the tests need"
  ./scripts/install-deps.sh
  tests=ON what="the agent, the simulator and the tests"
else
  step "checking the Debian packages the build needs"
  ./scripts/install-deps.sh --build
  tests=OFF what="the agent and the simulator"
  # Where the test packages are already in place, the tests are built as they always were.
  if dpkg-query -W -f='${Status}\n' libgtest-dev 2>/dev/null | grep -q " installed$"; then
    tests=ON what="the agent, the simulator and the tests"
  fi
fi
step "configuring build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_TESTS=$tests -DKELVRA_TESTBED=ON >/dev/null
step "building $what in build/ ($(nproc) jobs)"
cmake --build build -j"$(nproc)"
step "built build/kelvra"
