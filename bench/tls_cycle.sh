#!/bin/bash
# What one check-and-update cycle costs with TLS NO, YES and ALL, side by side.
#
#   bench/tls_cycle.sh [--runs N]
#
#   --runs N   timed runs of each setting, alternating (default 10); 3 more of each under callgrind
#
# It builds into build-bench/ (with bench/run.sh's options), makes a throw-away test authority
# with kelvra-certs, and inside a private network namespace made by kelvra-netns runs kelvra-sim
# plain on 127.0.0.2:80 and 127.0.0.3:80 and with TLS on 127.0.0.2:443 and 127.0.0.3:443. Each run
# is one fresh cycle (no LASTIP.TXT, PERIOD 0, VERBOSE 0) with CAFILE naming the test authority,
# checked afterwards: the update answered "good" and LASTIP.TXT holds the address. Measured:
# wall time, user+sys CPU and peak RSS from wait4 (bench/measure.cpp), instructions with
# valgrind --tool=callgrind over the whole process, dynamic loading included.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-bench"
runs=10
user=bench
password=bench-secret
hostname=myhost.kelvra.test
public_address=198.51.100.23
settings="NO YES ALL"

fail() {
  echo "bench/tls_cycle.sh: $*" >&2
  exit 1
}

wait_ready() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done
  fail "a simulator did not start: $(cat "$work"/sim-*.log)"
}

start_simulators() {
  local sim="$build/testbed/kelvra-sim" tls=(--tls-cert "$work/pki/good.pem" --tls-key "$work/pki/good.key")
  local port
  for port in 80 443; do
    local extra=()
    [ "$port" = 443 ] && extra=("${tls[@]}")
    "$sim" --listen "127.0.0.2:$port" --role checkip --address "$public_address" "${extra[@]}" \
      --ready "$work/checkip-$port.ready" 2>>"$work/sim-checkip-$port.log" &
    pids+=($!)
    "$sim" --listen "127.0.0.3:$port" --role update --user "$user" --password "$password" \
      "${extra[@]}" --ready "$work/update-$port.ready" 2>>"$work/sim-update-$port.log" &
    pids+=($!)
  done
  trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
  for port in 80 443; do
    wait_ready "$work/checkip-$port.ready"
    wait_ready "$work/update-$port.ready"
  done
}

# A fresh folder with KELVRA.INI for the given TLS word.
prepare() {
  rm -rf "$1"
  mkdir -p "$1"
  printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: %s\nPERIOD: 0\nVERBOSE: 0\nTLS: %s\nCAFILE: %s\n' \
    "$user" "$password" "$hostname" "$2" "$work/pki/ca.pem" >"$1/KELVRA.INI"
}

check_run() {
  grep -q "good $public_address" "$1/KELVRA.LOG" || fail "TLS $2: no update accepted: $(cat "$1/KELVRA.LOG")"
  [ "$(cat "$1/LASTIP.TXT")" = "$public_address" ] || fail "TLS $2: LASTIP.TXT is not $public_address"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

inside() {
  cd "$work"
  pids=()
  start_simulators
  local round tls dir
  for round in $(seq "$runs"); do
    for tls in $settings; do
      dir="$work/runs/$tls-$round"
      prepare "$dir" "$tls"
      (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" "$build/kelvra") >"$dir/console" 2>&1 ||
        fail "TLS $tls run $round ended with $?: $(cat "$dir/console")"
      check_run "$dir" "$tls"
      read -r wall cpu rss _ <"$dir/measure"
      echo "$tls $wall $cpu $rss" >>"$work/times.txt"
    done
  done
  for round in 1 2 3; do
    for tls in $settings; do
      dir="$work/runs/$tls-callgrind-$round"
      prepare "$dir" "$tls"
      (cd "$dir" && valgrind --tool=callgrind -q --callgrind-out-file="$dir/callgrind.out" "$build/kelvra") \
        >"$dir/console" 2>&1 || fail "TLS $tls under callgrind failed: $(cat "$dir/console")"
      check_run "$dir" "$tls"
      echo "$tls $(awk '/^summary:/ { print $2 }' "$dir/callgrind.out")" >>"$work/instructions.txt"
    done
  done
  echo
  echo "One check-and-update cycle by TLS setting (median of $runs runs; instructions median of 3):"
  echo
  echo "| TLS | wall time, ms | user+sys CPU, ms | peak RSS, KiB | instructions, millions |"
  echo "|---|---|---|---|---|"
  for tls in $settings; do
    local wall cpu rss instructions
    wall=$(awk -v t="$tls" '$1 == t { print $2 }' "$work/times.txt" | median)
    cpu=$(awk -v t="$tls" '$1 == t { print $3 }' "$work/times.txt" | median)
    rss=$(awk -v t="$tls" '$1 == t { print $4 }' "$work/times.txt" | median)
    instructions=$(awk -v t="$tls" '$1 == t { print $2 }' "$work/instructions.txt" | median)
    awk -v t="$tls" -v w="$wall" -v c="$cpu" -v r="$rss" -v i="$instructions" \
      'BEGIN { printf "| %s | %.1f | %.2f | %d | %.2f |\n", t, w / 1000, c / 1000, r, i / 1000000 }'
  done
}

if [ "${1:-}" = "--inside" ]; then
  work=$2 runs=$3
  inside
  exit 0
fi

while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=${2:?--runs wants a number}; shift 2 ;;
  *) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || fail "--runs wants a number of at least 1"

"$top/scripts/install-deps.sh" libbenchmark-dev valgrind
cmake -S "$top" -B "$build" -DKELVRA_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target kelvra kelvra-sim kelvra-netns kelvra-certs kelvra-measure >/dev/null

checkip_host=$(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$build/generated/endpoints.h")
update_host=$(sed -n 's/^#define UPDATE_HOST "\(.*\)"/\1/p' "$build/generated/endpoints.h")
[ -n "$checkip_host" ] && [ -n "$update_host" ] || fail "no host names in $build/generated/endpoints.h"
work="$build/tls-bench-run"
rm -rf "$work"
mkdir -p "$work/runs" "$work/pki"
"$build/testbed/kelvra-certs" "$work/pki" "$checkip_host" "$update_host" >/dev/null
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.2 $checkip_host
127.0.0.3 $update_host
HOSTS
echo "== TLS NO, YES and ALL, in a private network namespace ($checkip_host -> 127.0.0.2, $update_host -> 127.0.0.3)"
"$build/testbed/kelvra-netns" --hosts "$work/hosts" -- bash "$0" --inside "$work" "$runs"
