#!/bin/bash
# The unchanged cycle of a running agent, checked by a DNS source and checked by a page, side by
# side in one run: each a later cycle inside one process (kelvra-source-cycle runs the agent's
# start and its cycles), not a whole process, whose start alone costs more than either check.
# Inside a private network namespace made by kelvra-netns, where only loopback exists and
# /etc/hosts names the check page's host (127.0.0.2, kelvra-sim) and the DNS server
# (dns1.kelvra.test, 127.0.0.21, kelvra-dns-sim answering as OpenDNS), LASTIP.TXT holds the
# address both give, so no update is sent. The two settings alternate, cycle after cycle.
#
#   bench/source_cycle.sh [--cycles N]   (default 20 later cycles of each, after one each first)
#
# Prints, for each check, the median and range of the instructions of the agent's threads during
# a later cycle (counted under callgrind, instrumented for that cycle alone), and the packets
# loopback carried during it
# (both ends': the DNS check's question and answer are 2; the server's name comes from
# /etc/hosts, 0 packets). Builds into build-bench/ as bench/run.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
fail() {
  echo "source_cycle.sh: $*" >&2
  exit 1
}
public_address=203.0.113.7

median_and_range() {
  sort -n | awk '{ v[NR] = $1 } END { printf "%d [%d-%d]", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

if [ "${1:-}" = "--inside" ]; then
  work=$2 cycles=$3 checkip_host=$4
  cd "$work"
  "$build/testbed/kelvra-sim" --listen 127.0.0.2:80 --role checkip --address "$public_address" \
    --ready "$work/page.ready" 2>>"$work/page.log" &
  page_pid=$!
  "$build/testbed/kelvra-dns-sim" --listen 127.0.0.21:53 --service opendns \
    --address "$public_address" --ready "$work/dns.ready" 2>>"$work/dns.log" &
  dns_pid=$!
  trap 'kill $page_pid $dns_pid 2>/dev/null || true' EXIT
  for ready in page.ready dns.ready; do
    for _ in $(seq 100); do [ -s "$work/$ready" ] && break; sleep 0.05; done
    [ -s "$work/$ready" ] || fail "the $ready server did not come up"
  done
  for check in page dns; do
    mkdir -p "$work/$check"
    source_line="CHECKIP: $checkip_host"
    [ "$check" = dns ] && source_line="CHECKIP: dns:opendns@dns1.kelvra.test"
    printf 'USERID: bench\nPASSWORD: bench\nHOSTNAME: bench.kelvra.test\nPERIOD: 1\n%s\n' \
      "$source_line" >"$work/$check/KELVRA.INI"
    chmod 600 "$work/$check/KELVRA.INI"
    echo "$public_address" >"$work/$check/LASTIP.TXT"
  done
  # Alternated one later cycle at a time, so a change of the machine's load touches both alike.
  for round in $(seq "$cycles"); do
    for check in page dns; do
      out="$work/$check/callgrind.$round"
      (cd "$work/$check" && valgrind --tool=callgrind --instr-atstart=no -q \
        --callgrind-out-file="$out" "$build/bench/kelvra-source-cycle" 1 "$work/$check.last" \
        >/dev/null) ||
        fail "the $check cycle did not find the address unchanged: see $work/$check/KELVRA.LOG"
      instructions=$(awk '/^totals:/ { print $2 }' "$out")
      echo "$instructions $(cat "$work/$check.last")" >>"$work/$check.cycles"
      rm -f "$work/$check.last"
    done
  done
  page_instructions=$(cut -d' ' -f1 "$work/page.cycles" | median_and_range)
  dns_instructions=$(cut -d' ' -f1 "$work/dns.cycles" | median_and_range)
  page_packets=$(cut -d' ' -f2 "$work/page.cycles" | median_and_range)
  dns_packets=$(cut -d' ' -f2 "$work/dns.cycles" | median_and_range)
  page_median=${page_instructions%% *}
  dns_median=${dns_instructions%% *}
  echo "| check | instructions in a later cycle | loopback packets |"
  echo "|---|---|---|"
  echo "| page ($checkip_host) | $page_instructions | $page_packets |"
  echo "| DNS (dns:opendns) | $dns_instructions | $dns_packets |"
  awk -v d="$dns_median" -v p="$page_median" \
    'BEGIN { printf "DNS cycle / page cycle, instructions: x%.3f (at most a third: %s)\n", d / p,
      3 * d <= p ? "yes" : "no" }'
  exit 0
fi

cycles=20
while [ $# -gt 0 ]; do
  case "$1" in
  --cycles) cycles=${2:?--cycles wants a number}; shift 2 ;;
  *) fail "unknown option $1" ;;
  esac
done
[[ $cycles =~ ^[0-9]+$ ]] && [ "$cycles" -ge 1 ] || fail "--cycles wants a number of at least 1"

"$top/scripts/install-deps.sh" libbenchmark-dev valgrind
cmake -S "$top" -B "$build" -DKELVRA_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target kelvra-source-cycle kelvra-sim kelvra-dns-sim kelvra-netns \
  >/dev/null
checkip_host=$(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$build/generated/endpoints.h")
[ -n "$checkip_host" ] || fail "no host name in $build/generated/endpoints.h"
work="$build/source-cycle-run"
rm -rf "$work"
mkdir -p "$work"
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.2 $checkip_host
127.0.0.21 dns1.kelvra.test
HOSTS
# As a system's /etc/hosts is, long before the cycle: the agent keeps a hosts file's answers
# only once the file has been unchanged for two seconds, and reads one that is newer each time.
sleep 2
echo "== The unchanged cycle of a running agent, $cycles later cycles of each check"
"$build/testbed/kelvra-netns" --hosts "$work/hosts" -- \
  bash "$0" --inside "$work" "$cycles" "$checkip_host"
