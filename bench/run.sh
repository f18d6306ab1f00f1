#!/bin/bash
# What one check-and-update cycle of KELVRA costs, next to the floor client (bench/floor_client.c:
# the least a cycle can do, in plain C), a two-call curl script and /bin/true, and what the agent
# costs while it sleeps between cycles; all in one table from one run.
#
#   bench/run.sh [--runs N] [--instruction-runs N] [--idle-seconds S] [--no-micro]
#
#   --runs N              timed runs of each client, alternating run by run (default 10, at least 10)
#   --instruction-runs N  runs of each client under callgrind for the instruction count, and
#                         under strace for the system calls (default 3)
#   --idle-seconds S      how long the sleeping agent is watched (default 60)
#   --no-micro            leave out the micro-benchmarks (bench/micro_bench.cpp)
#
# On a fresh Debian machine, run as root, it first installs what is missing (cmake, g++, make,
# GoogleTest, Google Benchmark, curl, valgrind, GNU time, strace) after an apt-get update. It builds into
# build-bench/ with -DKELVRA_BENCH=ON, runs the micro-benchmarks, and does the rest inside a
# private network namespace made by kelvra-netns, where only loopback exists and /etc/hosts maps
# the agent's two built-in names (from build-bench/generated/endpoints.h) to 127.0.0.2 and
# 127.0.0.3. There kelvra-sim serves the IP-check page on 127.0.0.2:80 and /nic/update on
# 127.0.0.3:80, and captures every request it reads.
#
# How each client is configured; all four run in the foreground, one shot, from a fresh folder:
# - kelvra: build-bench/kelvra, built with the default names; plain HTTP on port 80 to the
#   simulator's two names; KELVRA.INI with USERID, PASSWORD, HOSTNAME, PERIOD 0 (one check, then
#   it ends) and VERBOSE 0; no LASTIP.TXT, so the update is really sent. Console to a file.
# - kelvra IPV6 YES: the same with "IPV6: YES" and "CHECKIP6: checkip6.kelvra.test", which the
#   namespace's /etc/hosts maps to fd00:1::2 (on lo), where a third kelvra-sim serves the IPv6
#   check page with 2001:db8::23; one update carries both addresses, LASTIP6.TXT is checked too.
#   Its idle watch reads the address of lo (2001:db8::24) with "ADDRESS6: INTERFACE lo".
# - floor client: build-bench/bench/kelvra-floor with the same KELVRA.INI: it reads the account
#   from it, resolves both names from /etc/hosts, sends the agent's two requests byte for byte
#   (each in one send), reads both replies, writes LASTIP.TXT aside, syncs and renames it, and
#   appends the agent's log lines; no threads, no watchdog, no services lookup.
# - curl script: bench/curl_client.sh with the same names and credentials: curl GETs the
#   IP-check page, bash extracts the address, curl GETs /nic/update?... with -u user:pass.
# - /bin/true: the floor, what starting any process at all costs.
# Every kelvra, floor and curl run is checked afterwards: the IP-check simulator served the page,
# the update simulator answered "good" with the address, and its record holds the host name; the
# floor client's requests and log lines must equal the agent's.
#
# Measured: wall time, user+sys CPU and peak resident size from wait4 (bench/measure.cpp),
# including the children a client waits for; instructions with valgrind --tool=callgrind
# --trace-children=yes over the whole process, dynamic loading included, summed over processes;
# system calls with strace -f -c, children included; loopback packets from the namespace's
# /proc/net/dev (both ends' packets: every packet on lo is sent once); bytes sent and connections
# made from the simulators' captures and logs; idle wake-ups as the context switches of every
# thread of the agent asleep with PERIOD 1 (the others end after their one cycle).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-bench"

runs=10
instruction_runs=3
idle_seconds=60
micro=1

user=bench
password=bench-secret
hostname=myhost.kelvra.test
public_address=198.51.100.23
public_address6=2001:db8::23
checkip6_host=checkip6.kelvra.test
# kelvra with IPV6 YES: the IPv6 check host, and for the idle watch a global address on lo.
ipv6_settings="IPV6: YES
CHECKIP6: $checkip6_host"
interface_settings="IPV6: YES
ADDRESS6: INTERFACE lo"

fail() {
  echo "bench/run.sh: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------------------------
# Inside the private namespace: the simulators, the clients, the table, the idle watch.
# ---------------------------------------------------------------------------------------------

line_count() {
  if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}

byte_count() {
  if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi
}

# Served requests in a simulator log: every line but its start and stop lines.
served_count() {
  if [ -f "$1" ]; then grep -c -v -E ': (listening|stopped)$' "$1" || true; else echo 0; fi
}

# Waits until both simulators have logged at least the wanted number of requests, then a little
# longer, so that a straggling connection is counted too.
settle() {
  local want_checkip=$1 want_update=$2 want_checkip6=${3:-0}
  for _ in $(seq 100); do
    [ "$(served_count checkip.log)" -ge "$want_checkip" ] &&
      [ "$(served_count update.log)" -ge "$want_update" ] &&
      [ "$(served_count checkip6.log)" -ge "$want_checkip6" ] && break
    sleep 0.05
  done
  sleep 0.05
}

loopback_packets() {
  awk '$1 == "lo:" { print $11 }' /proc/net/dev
}

write_settings() {
  cat >"$1/KELVRA.INI" <<INI
USERID: $user
PASSWORD: $password
HOSTNAME: $hostname
PERIOD: $2
VERBOSE: 0
${3:-}
INI
  # It holds the password: readable by its owner alone, as the agent asks, so it warns of nothing.
  chmod 600 "$1/KELVRA.INI"
}

# Runs one client once in a fresh folder under kelvra-measure and appends its figures to
# results.txt as "CLIENT WALL_US CPU_US MAXRSS_KB BYTES CONNECTIONS PACKETS"; the requests it
# sent go to requests in its folder.
timed_run() {
  local client=$1 round=$2
  local dir="$work/runs/$client-$round"
  mkdir -p "$dir"
  rm -f provider-record
  local checkip_before update_before checkip6_before bytes_before
  checkip_before=$(served_count checkip.log)
  update_before=$(served_count update.log)
  checkip6_before=$(served_count checkip6.log)
  bytes_before=$(($(byte_count checkip.capture) + $(byte_count update.capture) + $(byte_count checkip6.capture)))
  local checkip_bytes_before update_bytes_before packets_before
  checkip_bytes_before=$(byte_count checkip.capture)
  update_bytes_before=$(byte_count update.capture)
  packets_before=$(loopback_packets)
  local rc=0
  case $client in
  floor)
    write_settings "$dir" 0
    (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" "$build/bench/kelvra-floor") \
      >"$dir/console" 2>&1 || rc=$?
    ;;
  kelvra)
    write_settings "$dir" 0
    (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" "$build/kelvra") \
      >"$dir/console" 2>&1 || rc=$?
    ;;
  kelvra6)
    write_settings "$dir" 0 "$ipv6_settings"
    (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" "$build/kelvra") \
      >"$dir/console" 2>&1 || rc=$?
    ;;
  curl)
    (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" "$top/bench/curl_client.sh" \
      "$checkip_host" "$update_host" "$user" "$password" "$hostname") >"$dir/console" 2>&1 || rc=$?
    ;;
  true)
    (cd "$dir" && "$build/bench/kelvra-measure" "$dir/measure" /bin/true) >"$dir/console" 2>&1 ||
      rc=$?
    ;;
  esac
  [ "$rc" -eq 0 ] || fail "$client run $round ended with $rc: $(cat "$dir/console")"
  local want6=$checkip6_before myip=$public_address
  if [ "$client" = kelvra6 ]; then want6=$((checkip6_before + 1)) myip="$public_address,$public_address6"; fi
  if [ "$client" = true ]; then settle 0 0; else settle $((checkip_before + 1)) $((update_before + 1)) "$want6"; fi
  local checkip_new update_new
  checkip_new=$(tail -n +$((checkip_before + 1)) checkip.log | grep -v -E ': (listening|stopped)$' || true)
  update_new=$(tail -n +$((update_before + 1)) update.log | grep -v -E ': (listening|stopped)$' || true)
  if [ "$client" != true ]; then
    grep -q "GET / -> 200 $public_address" <<<"$checkip_new" ||
      fail "$client run $round: the IP-check page was not served: $checkip_new"
    grep -q "GET /nic/update?.*myip=$myip&.* -> 200 good $myip" <<<"$update_new" ||
      fail "$client run $round: no update was accepted: $update_new"
    [ "$(cat provider-record 2>/dev/null)" = "$hostname $myip" ] ||
      fail "$client run $round: the provider's record does not hold $hostname $myip"
    [ "$(cat "$dir/LASTIP.TXT")" = "$public_address" ] ||
      fail "$client run $round: LASTIP.TXT does not hold $public_address"
    if [ "$client" = kelvra6 ] && [ "$(cat "$dir/LASTIP6.TXT")" != "$public_address6" ]; then
      fail "$client run $round: LASTIP6.TXT does not hold $public_address6"
    fi
  fi
  local connections bytes packets
  packets=$(($(loopback_packets) - packets_before))
  connections=$(($(served_count checkip.log) - checkip_before + $(served_count update.log) - update_before +
    $(served_count checkip6.log) - checkip6_before))
  bytes=$(($(byte_count checkip.capture) + $(byte_count update.capture) + $(byte_count checkip6.capture) - bytes_before))
  { tail -c +$((checkip_bytes_before + 1)) checkip.capture; tail -c +$((update_bytes_before + 1)) update.capture; } \
    >"$dir/requests" 2>/dev/null || true
  read -r wall cpu rss _ <"$dir/measure"
  echo "$client $wall $cpu $rss $bytes $connections $packets" >>results.txt
}

# Runs one client once under callgrind and appends "CLIENT INSTRUCTIONS" to instructions.txt.
instruction_run() {
  local client=$1 round=$2
  local dir="$work/runs/$client-callgrind-$round"
  mkdir -p "$dir"
  rm -f provider-record
  local expected_processes command=()
  case $client in
  kelvra)
    write_settings "$dir" 0
    command=("$build/kelvra")
    expected_processes=1
    ;;
  kelvra6)
    write_settings "$dir" 0 "$ipv6_settings"
    command=("$build/kelvra")
    expected_processes=1
    ;;
  floor)
    write_settings "$dir" 0
    command=("$build/bench/kelvra-floor")
    expected_processes=1
    ;;
  curl)
    command=("$top/bench/curl_client.sh" "$checkip_host" "$update_host" "$user" "$password" "$hostname")
    expected_processes=3
    ;;
  true)
    command=(/bin/true)
    expected_processes=1
    ;;
  esac
  (cd "$dir" && valgrind --tool=callgrind --trace-children=yes -q \
    --callgrind-out-file="$dir/callgrind.%p" "${command[@]}") >"$dir/console" 2>&1 ||
    fail "$client under callgrind failed: $(cat "$dir/console")"
  # A process forked without an exec would carry its parent's counts into its own file; there
  # is none when each file is a process of its own, as counted here.
  local files
  files=$(find "$dir" -name 'callgrind.*' | wc -l)
  [ "$files" -eq "$expected_processes" ] ||
    fail "$client under callgrind left $files profiles, not $expected_processes"
  local total
  total=$(cat "$dir"/callgrind.* | awk '/^summary:/ { sum += $2 } END { printf "%d", sum }')
  echo "$client $total" >>instructions.txt
  settle 0 0
  # The same command once more under strace, from a fresh folder, for its system calls.
  rm -rf "$dir/strace-run" && mkdir -p "$dir/strace-run"
  if [ "$client" = kelvra ] || [ "$client" = floor ]; then write_settings "$dir/strace-run" 0; fi
  if [ "$client" = kelvra6 ]; then write_settings "$dir/strace-run" 0 "$ipv6_settings"; fi
  rm -f provider-record
  (cd "$dir/strace-run" && strace -f -qq -c -o "$dir/strace.txt" "${command[@]}") \
    >"$dir/strace-console" 2>&1 || fail "$client under strace failed: $(cat "$dir/strace-console")"
  echo "$client $(awk '$NF == "total" { print $4 }' "$dir/strace.txt")" >>syscalls.txt
  settle 0 0
}

# "MEDIAN MIN MAX" of the numbers on standard input.
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "0 0 0"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}

# One row of the table: a figure for each client, "median [min-max] xRATIO to the floor client".
table_row() {
  local title=$1 file=$2 column=$3 scale=$4 format=$5
  local cells="" floor_median
  read -r floor_median _ < <(awk -v c=floor -v k="$column" '$1 == c { print $k }' "$file" | stats)
  for client in kelvra kelvra6 floor curl true; do
    read -r median low high < <(awk -v c="$client" -v k="$column" '$1 == c { print $k }' "$file" | stats)
    cells="$cells | $(awk -v m="$median" -v l="$low" -v h="$high" -v s="$scale" -v f="$format" \
      -v fm="$floor_median" 'BEGIN {
        r = fm > 0 ? sprintf("x%.2f", m / fm) : "-"
        printf(f " [" f "-" f "] %s", m / s, l / s, h / s, r) }')"
  done
  echo "| $title$cells |"
}

print_table() {
  local idle_per_hour=$1 idle6_per_hour=$2
  echo "| figure (median [min-max] xratio to the floor client) | kelvra | kelvra IPV6 YES | floor client | curl script | /bin/true |"
  echo "|---|---|---|---|---|---|"
  table_row "wall time, ms" results.txt 2 1000 "%.1f"
  table_row "user+sys CPU, ms" results.txt 3 1000 "%.2f"
  table_row "instructions, millions" instructions.txt 2 1000000 "%.3f"
  table_row "peak RSS, KiB" results.txt 4 1 "%.0f"
  table_row "system calls" syscalls.txt 2 1 "%.0f"
  table_row "loopback packets" results.txt 7 1 "%.0f"
  table_row "bytes sent" results.txt 5 1 "%.0f"
  table_row "connections made" results.txt 6 1 "%.0f"
  echo "| idle wake-ups per hour | $idle_per_hour | $idle6_per_hour (ADDRESS6 INTERFACE) | - (one shot) | - (one shot) | - (one shot) |"
}

# The floor client must send the agent's requests and log the agent's lines, byte for byte.
check_floor_matches() {
  local reference="$work/runs/kelvra-1"
  for round in $(seq "$runs"); do
    for client in kelvra floor; do
      local dir="$work/runs/$client-$round"
      cmp -s "$reference/requests" "$dir/requests" ||
        fail "$client run $round sent other requests than kelvra run 1"
      cmp -s <(cut -c 26- "$reference/KELVRA.LOG") <(cut -c 26- "$dir/KELVRA.LOG") ||
        fail "$client run $round logged other lines than kelvra run 1"
    done
  done
}

# Per thread "TID VOLUNTARY NONVOLUNTARY CPU_NS ROLE" of a running agent.
thread_snapshot() {
  local pid=$1
  for task in /proc/"$pid"/task/*; do
    local tid voluntary nonvoluntary cpu_ns role
    tid=${task##*/}
    voluntary=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")
    nonvoluntary=$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$task/status")
    cpu_ns=$(awk '{ print $1 }' "$task/schedstat")
    if [ "$tid" = "$pid" ]; then
      role="main(sleeps-PERIOD)"
    else
      role="Monitor-Thread(takes-stop-signals)"
    fi
    echo "$tid $voluntary $nonvoluntary $cpu_ns $role"
  done | sort
}

# idle_watch NAME [SETTINGS]: the agent asleep after its first cycle; NAME-per-hour gets the sum.
idle_watch() {
  local name=$1 extra=${2:-}
  local dir="$work/runs/$name"
  mkdir -p "$dir"
  rm -f provider-record
  write_settings "$dir" 1 "$extra"
  (cd "$dir" && exec "$build/kelvra" >"$dir/console" 2>&1) &
  local pid=$!
  for _ in $(seq 200); do
    grep -q "good $public_address" "$dir/KELVRA.LOG" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "good $public_address" "$dir/KELVRA.LOG" || fail "the idle agent did not finish its first cycle"
  # Past the first cycle and the Monitor Thread's next tick, only sleeping is left to watch.
  sleep 1.5
  thread_snapshot "$pid" >"$dir/before"
  sleep "$idle_seconds"
  thread_snapshot "$pid" >"$dir/after"
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 8 ] || fail "the idle agent ended with $rc after SIGTERM, not 8"
  echo
  echo "Idle cost: kelvra with PERIOD 1${extra:+ and ${extra//$'\n'/, }}, asleep after its first cycle, watched for ${idle_seconds} s"
  echo "(wake-ups are voluntary context switches, /proc/PID/task/*/status; CPU from schedstat):"
  echo
  echo "| thread | wake-ups in ${idle_seconds} s | per hour | involuntary switches | CPU in ${idle_seconds} s, us | CPU per hour, ms |"
  echo "|---|---|---|---|---|---|"
  join "$dir/before" "$dir/after" | awk -v w="$idle_seconds" '{
      vol = $6 - $2; inv = $7 - $3; cpu = ($8 - $4) / 1000
      tv += vol; ti += inv; tc += cpu
      printf "| %s | %d | %.0f | %d | %.0f | %.2f |\n", $5, vol, vol * 3600 / w, inv, cpu, cpu * 3600 / w / 1000 }
    END { printf "| all threads | %d | %.0f | %d | %.0f | %.2f |\n", tv, tv * 3600 / w, ti, tc, tc * 3600 / w / 1000 }'
  join "$dir/before" "$dir/after" |
    awk -v w="$idle_seconds" '{ t += $6 - $2 + $7 - $3 } END { printf "%.0f\n", t * 3600 / w }' >"$name-per-hour"
  echo
  echo "Between cycles the Monitor Thread, which also takes the stop signals, waits without a timer"
  if [ -z "$extra" ]; then
    echo "until the next cycle begins, and the main thread sleeps PERIOD hours in one call."
  else
    echo "until the next cycle begins, and the main thread waits in one poll for PERIOD hours or an"
    echo "address event of the interface."
  fi
}

if [ "${1:-}" = "--inside" ]; then
  work=$2 runs=$3 instruction_runs=$4 idle_seconds=$5 checkip_host=$6 update_host=$7
  cd "$work"
  sim="$build/testbed/kelvra-sim"
  "$sim" --listen 127.0.0.2:80 --role checkip --address "$public_address" \
    --capture "$work/checkip.capture" --ready "$work/checkip.ready" 2>>"$work/checkip.log" &
  checkip_pid=$!
  ip -6 addr add fd00:1::2/128 dev lo nodad || fail "cannot add fd00:1::2 to lo"
  ip -6 addr add 2001:db8::24/128 dev lo nodad || fail "cannot add 2001:db8::24 to lo"
  "$sim" --listen fd00:1::2:80 --role checkip --address "$public_address6" \
    --capture "$work/checkip6.capture" --ready "$work/checkip6.ready" 2>>"$work/checkip6.log" &
  checkip6_pid=$!
  "$sim" --listen 127.0.0.3:80 --role update --user "$user" --password "$password" \
    --record "$work/provider-record" --capture "$work/update.capture" \
    --ready "$work/update.ready" 2>>"$work/update.log" &
  update_pid=$!
  trap 'kill "$checkip_pid" "$checkip6_pid" "$update_pid" 2>/dev/null || true' EXIT
  for ready in checkip.ready checkip6.ready update.ready; do
    for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.05; done
    [ -s "$ready" ] || fail "the simulator did not start: $(cat "$work"/*.log)"
  done

  echo "Timed runs: $runs of each client, alternating kelvra, kelvra IPV6 YES, floor client, curl script, /bin/true ..."
  for round in $(seq "$runs"); do
    for client in kelvra kelvra6 floor curl true; do timed_run "$client" "$round"; done
  done
  check_floor_matches
  echo "Instruction counts and system calls: $instruction_runs runs of each client under callgrind and strace ..."
  for round in $(seq "$instruction_runs"); do
    for client in kelvra kelvra6 floor curl true; do instruction_run "$client" "$round"; done
  done
  echo "Every kelvra, floor and curl run checked the address and had its update accepted; the floor"
  echo "client sent the agent's requests and logged its lines, byte for byte."
  idle_watch idle
  idle_watch idle6 "$interface_settings"
  echo
  echo "One check-and-update cycle, taken $(date -u '+%Y-%m-%d %H:%M UTC') ($runs timed runs each;"
  echo "instructions and system calls from $instruction_runs runs under callgrind and strace; idle over ${idle_seconds} s):"
  echo
  print_table "$(cat idle-per-hour)" "$(cat idle6-per-hour)"
  echo
  echo "Bytes sent are the HTTP requests as the simulators read them; connections are the"
  echo "requests they served; loopback packets count both ends. Peak RSS is that of the largest"
  echo "single process of a client."
  gnu_time_rss=""
  for client in kelvra floor curl true; do
    dir="$work/runs/$client-gnu-time"
    mkdir -p "$dir"
    rm -f provider-record
    case $client in
    kelvra) write_settings "$dir" 0; command=("$build/kelvra") ;;
    floor) write_settings "$dir" 0; command=("$build/bench/kelvra-floor") ;;
    curl) command=("$top/bench/curl_client.sh" "$checkip_host" "$update_host" "$user" "$password" "$hostname") ;;
    true) command=(/bin/true) ;;
    esac
    (cd "$dir" && /usr/bin/time -f %M -o "$dir/rss" "${command[@]}") >"$dir/console" 2>&1 ||
      fail "$client under GNU time failed"
    gnu_time_rss="$gnu_time_rss $client $(cat "$dir/rss") KiB;"
    settle 0 0
  done
  echo "GNU time's peak RSS, one run each, for comparison:$gnu_time_rss"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outside: install what is missing, build, run the micro-benchmarks, enter the namespace.
# ---------------------------------------------------------------------------------------------

while [ $# -gt 0 ]; do
  case $1 in
  --runs) runs=${2:?--runs wants a number}; shift 2 ;;
  --instruction-runs) instruction_runs=${2:?--instruction-runs wants a number}; shift 2 ;;
  --idle-seconds) idle_seconds=${2:?--idle-seconds wants a number}; shift 2 ;;
  --no-micro) micro=0; shift ;;
  *) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
at_least() {
  if ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt "$3" ]; then fail "$1 wants a number of at least $3"; fi
}
at_least --runs "$runs" 10
at_least --instruction-runs "$instruction_runs" 1
at_least --idle-seconds "$idle_seconds" 1

"$top/scripts/install-deps.sh" libbenchmark-dev curl time strace

cmake -S "$top" -B "$build" -DKELVRA_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target kelvra kelvra-floor kelvra-sim kelvra-netns kelvra_micro kelvra-measure >/dev/null

if [ "$micro" -eq 1 ]; then
  echo "== Micro-benchmarks ($build/bench/kelvra_micro)"
  "$build/bench/kelvra_micro" --benchmark_min_time=0.5
  echo
fi

checkip_host=$(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$build/generated/endpoints.h")
update_host=$(sed -n 's/^#define UPDATE_HOST "\(.*\)"/\1/p' "$build/generated/endpoints.h")
if [ -z "$checkip_host" ] || [ -z "$update_host" ]; then
  fail "no host names in $build/generated/endpoints.h"
fi
work="$build/bench-run"
rm -rf "$work"
mkdir -p "$work/runs"
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.2 $checkip_host
127.0.0.3 $update_host
fd00:1::2 $checkip6_host
HOSTS
echo "== One cycle and the idle agent, in a private network namespace ($checkip_host -> 127.0.0.2, $update_host -> 127.0.0.3)"
"$build/testbed/kelvra-netns" --hosts "$work/hosts" -- \
  bash "$0" --inside "$work" "$runs" "$instruction_runs" "$idle_seconds" "$checkip_host" "$update_host"
