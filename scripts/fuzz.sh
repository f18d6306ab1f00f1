#!/bin/sh
# Builds the libFuzzer targets of fuzz/ under ASan and UBSan in build-fuzz/ and runs each for
# SECONDS (default 60), starting from fuzz/corpus/<target>/ and what earlier runs added; any
# crash, sanitizer report, broken invariant, leak, time-out or memory blow-up fails the script.
# Prints per target the runs executed and the coverage reached.
#
#   scripts/fuzz.sh                 # about a minute per target
#   scripts/fuzz.sh 3600            # the longer local run: an hour per target
#   scripts/fuzz.sh 600 reply sogets
#
# Inputs that found something are kept in build-fuzz/findings/ (replay one with
# build-fuzz/fuzz/fuzz_<target> FILE), the inputs a run added in build-fuzz/corpus/<target>/,
# the full fuzzer output in build-fuzz/logs/. Run as root, it installs clang and its runtime
# with apt-get when they are missing.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
case "$seconds" in
'' | *[!0-9]*)
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
  ;;
esac
if [ $# -gt 0 ]; then
  shift
fi
targets=${*:-setting_line load_settings profile extract_address extract_address6 base64 sogets reply dns_answer api_envelope}

cxx=${FUZZ_CXX:-clang++}
probe_dir=$(mktemp -d)
# The targets work in a scratch folder, on tmpfs where there is one.
scratch_base=/dev/shm
[ -w "$scratch_base" ] || scratch_base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_base/kelvra-fuzz.XXXXXX")
trap 'rm -rf "$probe_dir" "$scratch"' EXIT

fuzzer_builds() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$probe_dir/probe.cpp"
  command -v "$cxx" >/dev/null 2>&1 &&
    "$cxx" -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
      >/dev/null 2>&1
}

if ! fuzzer_builds; then
  ./scripts/install-deps.sh clang libclang-rt-14-dev
  fuzzer_builds || {
    echo "kelvra: $cxx still cannot build a libFuzzer program" >&2
    exit 1
  }
fi

build=$root/build-fuzz
CXX=$cxx cmake -S . -B "$build" -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$build" -j2 --target fuzz_targets >/dev/null

mkdir -p "$build/findings" "$build/logs"
failed=""
for target in $targets; do
  binary=$build/fuzz/fuzz_$target
  seeds=$root/fuzz/corpus/$target
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "kelvra: no fuzz target \"$target\"" >&2
    exit 2
  fi
  corpus=$build/corpus/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus"
  rm -f "$build/findings/$target-"*
  # The socket targets get inputs long enough to cross the 4096-byte receive buffer.
  case "$target" in
  sogets | reply) max_len=16384 ;;
  api_envelope) max_len=16384 ;;
  *) max_len=4096 ;;
  esac
  status=0
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" \
    -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1)
  findings=$(find "$build/findings" -name "$target-*" | wc -l)
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    echo "FAIL $target: exit $status, $findings finding(s), ${runs:-?} runs, $cov"
    grep -E -A 30 'ERROR: |fuzz invariant broken|runtime error' "$log" | head -n 60
    failed="$failed $target"
  else
    echo "ok   $target: $runs runs in ${seconds}s, $cov"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzzing found faults in:$failed (inputs in $build/findings/, logs in $build/logs/)" >&2
  exit 1
fi
echo "fuzzing: no finding in $targets"
