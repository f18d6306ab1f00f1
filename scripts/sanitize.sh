#!/bin/sh
# Builds the whole test suite under ASan+UBSan in build-asan/ and runs all of ctest there; then
# builds it under TSan in build-tsan/ and runs the threaded tests (socket cancel, Monitor Thread,
# threads, stop signals, a stalled host, the address sources and their watched waits). Fails on
# any failed test and on any sanitizer report, also one from a child process (the agent or the
# simulator under test): every report is written to a file and printed at the end.
#
#   scripts/sanitize.sh               # both builds
#   scripts/sanitize.sh asan          # one of them: asan or tsan
#   TSAN_TESTS='Watchdog' scripts/sanitize.sh tsan      # another ctest -R pattern
#   TSAN_OPTIONS=atexit_sleep_ms=1000 scripts/sanitize.sh tsan  # more options, after ours
#   SANITIZE_JOBS=6 scripts/sanitize.sh  # build and test jobs (default 2)
#
# Run as root, it installs what the test suite needs with apt-get when it is missing.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
phases=${1:-asan tsan}
cxx=${SANITIZE_CXX:-g++}
jobs=${SANITIZE_JOBS:-2}
tsan_tests=${TSAN_TESTS:-'run_program\.|address_sources\.|on_change\.|Watchdog\.|SoCancel\.|MonitorLifetime\.|BeginThread\.|DosWaitThread\.|DosSleep\.|stop_signal|signal_storm|stalled_host|update_stop|tls_handshake_watch|tls_session|tls_peer_name|tls_trust_store|tls_request_records|tls_rest_between_cycles'}
# Options given in the environment come after ours, so they win.
asan_options=${ASAN_OPTIONS:-}
ubsan_options=${UBSAN_OPTIONS:-}
tsan_options=${TSAN_OPTIONS:-}

./scripts/install-deps.sh

failed=""

# build_and_test NAME FLAGS [CTEST ARGUMENTS...]
build_and_test() {
  name=$1
  flags=$2
  shift 2
  build=$root/build-$name
  reports=$build/sanitizer-reports
  echo "== $name: building with $cxx $flags"
  CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
    >/dev/null
  cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || {
    tail -n 40 "$build/build.log"
    failed="$failed $name-build"
    return 0
  }
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  (
    cd "$build"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:${asan_options}"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1:${ubsan_options}"
    # TSan's default second of sleep at exit would break the agent's signal-to-exit bound and
    # let the Monitor Thread end meanwhile, a leak report about a thread _exit() would end.
    export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:${tsan_options}"
    $launcher ctest --output-on-failure --no-tests=error --timeout 600 -j"$jobs" "$@"
  ) >"$build/ctest.log" 2>&1 || status=$?
  grep -E '^[0-9]+% tests passed|tests failed out of|The following tests|^ *[0-9]+ - |\(Failed\)|\(Timeout\)|Not Run|Skipped' \
    "$build/ctest.log" || true
  count=$(find "$reports" -type f | wc -l)
  if [ "$count" -ne 0 ]; then
    echo "== $name: $count sanitizer report(s):"
    for report in "$reports"/*; do
      echo "--- $report"
      head -n 60 "$report"
    done
  fi
  if [ "$status" -ne 0 ] || [ "$count" -ne 0 ]; then
    echo "== $name: FAILED (ctest exit $status, $count report(s); full output in $build/ctest.log)"
    failed="$failed $name"
  else
    echo "== $name: clean"
  fi
}

launcher=""
for phase in $phases; do
  case "$phase" in
  asan)
    build_and_test asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    ;;
  tsan)
    # Older TSan runtimes cannot map their shadow under full address randomisation.
    if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
      launcher="setarch $(uname -m) -R"
    fi
    build_and_test tsan "-fsanitize=thread -fno-omit-frame-pointer" -R "$tsan_tests"
    launcher=""
    ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan]" >&2
    exit 2
    ;;
  esac
done

if [ -n "$failed" ]; then
  echo "sanitizers: FAILED:$failed" >&2
  exit 1
fi
echo "sanitizers: clean ($phases)"
