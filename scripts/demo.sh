#!/bin/bash
# Shows the agent doing its job against the bundled provider simulator, inside a private
# network namespace: no account and no internet needed. Builds everything first.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = "--inside" ]; then
  work="$2"
  cd "$work"
  sim="$top/build/testbed/kelvra-sim"
  "$sim" --listen 127.0.0.2:80 --role checkip --address-file "$work/public-address" \
         --ready "$work/checkip.ready" 2>>"$work/sim.log" &
  "$sim" --listen 127.0.0.3:80 --role update --user demo --password demo-secret \
         --record "$work/provider-record" --ready "$work/update.ready" 2>>"$work/sim.log" &
  for ready in checkip.ready update.ready; do
    for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.05; done
  done

  show_run() {
    echo
    echo "== $1"
    echo "   provider's record before: $(cat provider-record 2>/dev/null || echo '(empty)')"
    echo "   console of build/kelvra:"
    rc=0
    "$top/build/kelvra" > console.txt || rc=$?
    sed 's/^/     /' console.txt
    echo "   exit code $rc; LASTIP.TXT now holds: $(cat LASTIP.TXT)"
    echo "   provider's record after:  $(cat provider-record 2>/dev/null || echo '(empty)')"
  }

  echo 198.51.100.23 > public-address
  show_run "First start: no LASTIP.TXT yet, so the address found is sent to the update host"
  show_run "Second start: the address is unchanged, so nothing is sent"
  echo 198.51.100.42 > public-address
  echo
  echo "   (the simulated public address changes to 198.51.100.42)"
  show_run "Third start: the address has changed, so the update is sent"
  kill %1 %2
  wait 2>/dev/null || true
  exit 0
fi

"$top/scripts/setup.sh" >/dev/null
work="$top/build/demo"
rm -rf "$work"
mkdir -p "$work"
cat > "$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.2 $(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$top/build/generated/endpoints.h")
127.0.0.3 $(sed -n 's/^#define UPDATE_HOST "\(.*\)"/\1/p' "$top/build/generated/endpoints.h")
HOSTS
cat > "$work/KELVRA.INI" <<INI
; Settings of the demo: the simulator accepts these credentials.
USERID: demo
PASSWORD: demo-secret
HOSTNAME: myhost.kelvra.test
PERIOD: 0
VERBOSE: 0
INI
# It holds a password, so only its owner may read it, as README asks of every KELVRA.INI.
chmod 600 "$work/KELVRA.INI"
echo "KELVRA demo in $work (private network namespace; only loopback exists there)"
echo "KELVRA.INI:"
sed 's/^/   /' "$work/KELVRA.INI"
"$top/build/testbed/kelvra-netns" --hosts "$work/hosts" -- "$0" --inside "$work"
cat <<'NEXT'

To run the agent for real: write KELVRA.INI in a folder of its own with your
USERID, PASSWORD and HOSTNAME, your provider's hosts as SERVER and CHECKIP, and
TLS: ALL (TLS: YES where the IP-check host has no HTTPS; README, "Using a real
provider"), and run build/kelvra in that folder. It appends to KELVRA.LOG there
and keeps the last address in LASTIP.TXT; with PERIOD above 0 it checks every
PERIOD hours until it is stopped (Ctrl+C or SIGTERM). A single check (PERIOD 0)
exits with 0 when the address is confirmed, 1 when it will be tried again and 2
when the provider refused.
NEXT
