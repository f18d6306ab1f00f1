#!/bin/bash
# What one check-and-update cycle costs with TLS NO, YES and ALL, KELVRA beside the TLS floor
# client, with the system's trust store and with a CAFILE; and what the agent holds asleep after
# a TLS cycle. All in one run.
#
#   bench/tls_cycle.sh [--runs N] [--instruction-runs N] [--idle-seconds S]
#
#   --runs N              timed runs of each client and case, alternating (default 10)
#   --instruction-runs N  runs of each under callgrind for the instruction count (default 3)
#   --idle-seconds S      how long each sleeping agent is watched (default 20)
#
# It builds into build-bench/ (with bench/run.sh's options), makes a throw-away test authority
# with kelvra-certs, and inside a private network namespace made by kelvra-netns runs kelvra-sim
# plain on 127.0.0.2:80 and 127.0.0.3:80 and with TLS on 127.0.0.2:443 and 127.0.0.3:443. There
# a copy of the system's trust store (/etc/ssl/certs) with the test authority added, as
# update-ca-certificates adds one (its file, its hash link, its place in the bundle), is
# bind-mounted over /etc/ssl/certs. Cases: "system" (no CAFILE: the trust store as the agent
# runs under its unit, SSL_CERT_FILE and SSL_CERT_DIR unset) and "CAFILE" (CAFILE names the test
# authority). Clients: build-bench/kelvra and the TLS floor client (build-bench/bench/
# kelvra-tls-floor, bench/floor_client.c built with FLOOR_TLS: the plain floor's work plus one
# context, SNI, host-name check, one handshake per connection and one write per request, with
# Debian's OpenSSL); with TLS NO the plain floor client (kelvra-floor). Each run is one fresh
# cycle (no LASTIP.TXT, PERIOD 0, VERBOSE 0), checked afterwards: the update answered "good",
# LASTIP.TXT holds the address, and the floor client sent the agent's requests, as the
# simulators read them, and logged its lines, byte for byte. Measured: wall time, user+sys CPU
# and peak RSS from wait4 (bench/measure.cpp); loopback packets from the namespace's
# /proc/net/dev (both ends'); instructions with valgrind --tool=callgrind over the whole
# process, dynamic loading included. Idle: the agent with PERIOD 1, asleep after its first
# cycle: VmRSS and RssAnon from /proc/PID/status and the context switches of all its
# threads over S seconds.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-bench"
runs=10
instruction_runs=3
idle_seconds=20
user=bench
password=bench-secret
hostname=myhost.kelvra.test
public_address=198.51.100.23
# TLS setting and trust of each case; the plain cycle has no trust to choose.
cases="NO:- YES:system ALL:system YES:CAFILE ALL:CAFILE"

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
      --capture "$work/checkip-$port.capture" --ready "$work/checkip-$port.ready" \
      2>>"$work/sim-checkip-$port.log" &
    pids+=($!)
    "$sim" --listen "127.0.0.3:$port" --role update --user "$user" --password "$password" \
      "${extra[@]}" --capture "$work/update-$port.capture" --ready "$work/update-$port.ready" \
      2>>"$work/sim-update-$port.log" &
    pids+=($!)
  done
  trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
  for port in 80 443; do
    wait_ready "$work/checkip-$port.ready"
    wait_ready "$work/update-$port.ready"
  done
}

# A copy of the system's trust store with the test authority added as update-ca-certificates
# adds one, mounted over /etc/ssl/certs for this namespace only.
install_store() {
  local store="$work/store" hash
  cp -a /etc/ssl/certs "$store"
  cp "$work/pki/ca.pem" "$store/kelvra-bench-ca.pem"
  hash=$(openssl x509 -hash -noout -in "$work/pki/ca.pem")
  ln -s kelvra-bench-ca.pem "$store/$hash.0"
  cat "$work/pki/ca.pem" >>"$store/ca-certificates.crt"
  mount --bind "$store" /etc/ssl/certs
  echo "trust store: $(find "$store" -name '*.0' | wc -l) hashed authorities, $(grep -c 'BEGIN CERTIFICATE' "$store/ca-certificates.crt") in the bundle"
}

# A fresh folder with KELVRA.INI for the case (TLS word and trust) and PERIOD.
prepare() {
  local dir=$1 tls=${2%%:*} trust=${2##*:} period=${3:-0}
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: %s\nPERIOD: %s\nVERBOSE: 0\nTLS: %s\n' \
    "$user" "$password" "$hostname" "$period" "$tls" >"$dir/KELVRA.INI"
  [ "$trust" = CAFILE ] && echo "CAFILE: $work/pki/ca.pem" >>"$dir/KELVRA.INI"
  return 0
}

client_program() {
  case $1:$2 in
  kelvra:*) echo "$build/kelvra" ;;
  floor:NO:-) echo "$build/bench/kelvra-floor" ;;
  floor:*) echo "$build/bench/kelvra-tls-floor" ;;
  esac
}

check_run() {
  local dir=$1 what=$2
  grep -q "good $public_address" "$dir/KELVRA.LOG" || fail "$what: no update accepted: $(cat "$dir/KELVRA.LOG")"
  [ "$(cat "$dir/LASTIP.TXT")" = "$public_address" ] || fail "$what: LASTIP.TXT is not $public_address"
}

captures="checkip-80 checkip-443 update-80 update-443"

# The sizes of the simulators' captures, one a line.
capture_sizes() {
  local name
  for name in $captures; do
    if [ -f "$work/$name.capture" ]; then stat -c %s "$work/$name.capture"; else echo 0; fi
  done
}

# What the simulators read since the sizes in the given file were taken, capture by capture.
requests_since() {
  local name size
  for name in $captures; do
    read -r size
    [ -f "$work/$name.capture" ] && tail -c +$((size + 1)) "$work/$name.capture"
  done <"$1"
  return 0
}

loopback_packets() {
  awk '$1 == "lo:" { print $11 }' /proc/net/dev
}

# "MEDIAN MIN MAX" of the numbers on standard input.
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "0 0 0"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}

median_of() {
  local file=$1 key=$2 column=$3
  awk -v k="$key" -v c="$column" '$1 == k { print $c }' "$file" | stats | awk '{ print $1 }'
}

# Pid, VmRSS and RssAnon of an agent that is asleep after its first cycle, and its wake-ups.
idle_watch() {
  local case=$1 dir="$work/runs/idle-${1/:/-}"
  prepare "$dir" "$case" 1
  (cd "$dir" && exec "$build/kelvra" >"$dir/console" 2>&1) &
  local pid=$!
  for _ in $(seq 200); do
    grep -q "good $public_address" "$dir/KELVRA.LOG" 2>/dev/null && break
    sleep 0.05
  done
  check_run "$dir" "idle $case"
  # Past the first cycle and the Monitor Thread's last tick, only sleeping is left to watch.
  sleep 1.5
  local rss anon before after
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  anon=$(awk '/^RssAnon:/ { print $2 }' "/proc/$pid/status")
  before=$(cat /proc/"$pid"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }')
  sleep "$idle_seconds"
  after=$(cat /proc/"$pid"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }')
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$case $rss $anon $((after - before))" >>"$work/idle.txt"
}

inside() {
  cd "$work"
  # The agent's unit sets neither; a shell here may have both.
  unset SSL_CERT_FILE SSL_CERT_DIR
  pids=()
  install_store
  start_simulators
  local round case client dir program before
  echo "Timed runs: $runs of each client and case, alternating ..."
  for round in $(seq "$runs"); do
    for case in $cases; do
      for client in kelvra floor; do
        dir="$work/runs/$client-${case/:/-}-$round"
        prepare "$dir" "$case"
        program=$(client_program "$client" "$case")
        before=$(loopback_packets)
        capture_sizes >"$dir/capture-sizes"
        (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" "$program") >"$dir/console" 2>&1 ||
          fail "$client $case run $round ended with $?: $(cat "$dir/console")"
        sleep 0.05
        check_run "$dir" "$client $case run $round"
        requests_since "$dir/capture-sizes" >"$dir/requests"
        read -r wall cpu rss _ <"$dir/measure"
        echo "$client:$case $wall $cpu $rss $(($(loopback_packets) - before))" >>"$work/times.txt"
      done
      cmp -s <(cut -c 26- "$work/runs/kelvra-${case/:/-}-$round/KELVRA.LOG") \
        <(cut -c 26- "$work/runs/floor-${case/:/-}-$round/KELVRA.LOG") ||
        fail "the floor client logged other lines than kelvra ($case run $round)"
      [ -s "$work/runs/kelvra-${case/:/-}-$round/requests" ] &&
        cmp -s "$work/runs/kelvra-${case/:/-}-$round/requests" "$work/runs/floor-${case/:/-}-$round/requests" ||
        fail "the floor client sent other requests than kelvra ($case run $round)"
    done
  done
  echo "Instruction counts: $instruction_runs runs of each under callgrind ..."
  for round in $(seq "$instruction_runs"); do
    for case in $cases; do
      for client in kelvra floor; do
        dir="$work/runs/$client-${case/:/-}-callgrind-$round"
        prepare "$dir" "$case"
        program=$(client_program "$client" "$case")
        (cd "$dir" && valgrind --tool=callgrind -q --callgrind-out-file="$dir/callgrind.out" "$program") \
          >"$dir/console" 2>&1 || fail "$client $case under callgrind failed: $(cat "$dir/console")"
        check_run "$dir" "$client $case under callgrind"
        echo "$client:$case $(awk '/^summary:/ { print $2 }' "$dir/callgrind.out")" >>"$work/instructions.txt"
      done
    done
  done
  echo "Idle: the agent asleep after its first cycle, ${idle_seconds} s each ..."
  for case in NO:- YES:system YES:CAFILE; do idle_watch "$case"; done

  echo
  echo "One fresh check-and-update cycle, taken $(date -u '+%Y-%m-%d %H:%M UTC') (median of $runs timed runs;"
  echo "instructions median of $instruction_runs under callgrind); xN is kelvra's figure over the floor client's:"
  echo
  echo "| TLS | trust | wall time, ms | user+sys CPU, ms | instructions, millions | peak RSS, KiB | loopback packets |"
  echo "|---|---|---|---|---|---|---|"
  for case in $cases; do
    local cells="" column file scale format k f
    for figure in "times.txt 2 1000 %.1f" "times.txt 3 1000 %.2f" "instructions.txt 2 1000000 %.2f" \
      "times.txt 4 1 %.0f" "times.txt 5 1 %.0f"; do
      read -r file column scale format <<<"$figure"
      k=$(median_of "$work/$file" "kelvra:$case" "$column")
      f=$(median_of "$work/$file" "floor:$case" "$column")
      cells="$cells | $(awk -v k="$k" -v f="$f" -v s="$scale" -v fmt="$format" \
        'BEGIN { printf(fmt " / " fmt " x%.2f", k / s, f / s, f > 0 ? k / f : 0) }')"
    done
    echo "| ${case%%:*} | ${case##*:}$cells |"
  done
  echo
  echo "Each cell: kelvra / floor client. The system-store cycle over the CAFILE cycle, kelvra:"
  for tls in YES ALL; do
    awk -v t="$tls" \
      -v si="$(median_of "$work/instructions.txt" "kelvra:$tls:system" 2)" \
      -v ci="$(median_of "$work/instructions.txt" "kelvra:$tls:CAFILE" 2)" \
      -v sc="$(median_of "$work/times.txt" "kelvra:$tls:system" 3)" \
      -v cc="$(median_of "$work/times.txt" "kelvra:$tls:CAFILE" 3)" \
      -v sr="$(median_of "$work/times.txt" "kelvra:$tls:system" 4)" \
      -v cr="$(median_of "$work/times.txt" "kelvra:$tls:CAFILE" 4)" \
      'BEGIN { printf "TLS %s: instructions x%.2f, CPU x%.2f, peak RSS x%.2f\n", t, si / ci, sc / cc, sr / cr }'
  done
  echo
  echo "The agent asleep (PERIOD 1) after its first cycle, watched for ${idle_seconds} s:"
  echo
  echo "| TLS | trust | VmRSS, KiB | RssAnon (private), KiB | wake-ups per hour |"
  echo "|---|---|---|---|---|"
  awk -v w="$idle_seconds" '{ split($1, c, ":"); printf "| %s | %s | %d | %d | %.0f |\n", c[1], c[2], $2, $3, $4 * 3600 / w }' "$work/idle.txt"
}

if [ "${1:-}" = "--inside" ]; then
  work=$2 runs=$3 instruction_runs=$4 idle_seconds=$5
  inside
  exit 0
fi

while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=${2:?--runs wants a number}; shift 2 ;;
  --instruction-runs) instruction_runs=${2:?--instruction-runs wants a number}; shift 2 ;;
  --idle-seconds) idle_seconds=${2:?--idle-seconds wants a number}; shift 2 ;;
  *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
for value in "$runs" "$instruction_runs" "$idle_seconds"; do
  [[ $value =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] || fail "each option wants a number of at least 1"
done

"$top/scripts/install-deps.sh" libbenchmark-dev valgrind openssl
cmake -S "$top" -B "$build" -DKELVRA_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target kelvra kelvra-floor kelvra-tls-floor kelvra-sim kelvra-netns \
  kelvra-certs kelvra-measure >/dev/null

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
echo "== TLS NO, YES and ALL, system store and CAFILE, in a private network namespace ($checkip_host -> 127.0.0.2, $update_host -> 127.0.0.3)"
"$build/testbed/kelvra-netns" --hosts "$work/hosts" -- bash "$0" --inside "$work" "$runs" "$instruction_runs" "$idle_seconds"
