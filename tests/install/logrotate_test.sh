#!/bin/bash
# Rotates KELVRA.LOG with the shipped logrotate directives while the agent writes a line a
# second (the watchdog's countdown against a stalled server) and checks that no line is lost.
set -euo pipefail
src="$1" bin="$2"
command -v logrotate >/dev/null 2>&1 || { echo "logrotate is not installed"; exit 77; }

if [ "${3:-}" = "--inside" ]; then
  work="$4"
  cd "$work"
  "$bin/testbed/kelvra-sim" --listen 127.0.0.2:80 --role checkip --misbehave stall \
      --ready checkip.ready 2>sim.log &
  for _ in $(seq 200); do [ -s checkip.ready ] && break; sleep 0.05; done
  [ -s checkip.ready ] || { echo "FAIL: the simulator did not come up"; exit 1; }
  "$bin/kelvra" > console.txt &
  agent=$!
  for _ in $(seq 400); do grep -q "20 seconds remaining" KELVRA.LOG 2>/dev/null && break; sleep 0.05; done
  grep -q "20 seconds remaining" KELVRA.LOG || { echo "FAIL: the countdown did not reach 20"; exit 1; }
  logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf"
  ended=0
  wait $agent || ended=$?
  kill %1
  # The check got no answer: a single check that will be tried again ends with 1.
  [ "$ended" -eq 1 ] || { echo "FAIL: the agent ended with $ended, not 1"; exit 1; }
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '127.0.0.1 localhost\n127.0.0.2 checkip.kelvra.test\n127.0.0.3 update.kelvra.test\n' > "$work/hosts"
printf 'USERID: u\nPASSWORD: p\nHOSTNAME: h.kelvra.test\nPERIOD: 0\nVERBOSE: 1\n' > "$work/KELVRA.INI"
# The state folder becomes $work; an instance kelvra@home keeps its log in a folder of its own.
mkdir "$work/home"
echo "an instance's line" > "$work/home/KELVRA.LOG"
sed -e "s|/var/lib/kelvra/|$work/|g" -e '/^ *su /d' \
    "$src/dist/kelvra.logrotate" > "$work/logrotate.conf"
rc=0
"$bin/testbed/kelvra-netns" --hosts "$work/hosts" -- "$0" "$src" "$bin" --inside "$work" || rc=$?
[ "$rc" -eq 0 ] || exit "$rc"

[ -s "$work/KELVRA.LOG.1" ] || { echo "FAIL: nothing was rotated"; exit 1; }
[ -s "$work/home/KELVRA.LOG.1" ] || { echo "FAIL: the instance's KELVRA.LOG was not rotated"; exit 1; }
[ -s "$work/KELVRA.LOG" ] || { echo "FAIL: no new KELVRA.LOG after the rotation"; exit 1; }
all=$(cat "$work/KELVRA.LOG.1" "$work/KELVRA.LOG")
# A tick may also fall within a quick armed call (connect, a send) and log 29 there.
for n in $(seq 28 -1 0); do
  count=$(grep -c " $n seconds remaining for socket " <<<"$all" || true)
  [ "$count" -eq 1 ] || { echo "FAIL: countdown line $n appears $count times"; exit 1; }
done
grep -q " 29 seconds remaining for socket " <<<"$all" || { echo "FAIL: countdown line 29 lost"; exit 1; }
version=$(sed -n 's/^#define KELVRA_VERSION "\(.*\)"/\1/p' "$bin/generated/version.h")
for line in "Vantorel 12 Dynamic DNS Agent, version $version" "*** ERROR - Timed out operation on socket" "Normal Program Termination"; do
  grep -qF "$line" <<<"$all" || { echo "FAIL: lost \"$line\""; exit 1; }
done
echo "ok: $(wc -l < "$work/KELVRA.LOG.1") lines before the rotation, $(wc -l < "$work/KELVRA.LOG") after, none lost"
