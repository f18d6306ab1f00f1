#!/bin/bash
# Shows the agent doing its job against the bundled provider simulator, inside a private
# network namespace: no account and no internet needed. Builds everything first.
# ./scripts/demo.sh: the classic update protocol. ./scripts/demo.sh cloudflare: PROVIDER
# cloudflare against the simulator's stand-in of the API, over TLS with a throw-away authority.
# ./scripts/demo.sh duckdns (or desec): that preset against the simulator in the provider's role,
# over TLS, the token masked in the log.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

# Waits up to five seconds for each simulator to write its ready file.
wait_ready() {
  for ready in "$@"; do
    for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.05; done
  done
}

# The IP-check host inside the namespace: it tells the address written in WORK/public-address.
start_checkip() {
  "$top/build/testbed/kelvra-sim" --listen 127.0.0.2:80 --role checkip \
    --address-file "$1/public-address" --ready "$1/checkip.ready" 2>>"$1/sim.log" &
}

if [ "${1:-}" = "--inside-cloudflare" ]; then
  work="$2"
  cd "$work"
  sim="$top/build/testbed/kelvra-sim"
  start_checkip "$work"
  "$sim" --listen 127.0.0.3:443 --role api --password demo-api-token \
         --zones "$work/zones.txt" --record "$work/records.txt" \
         --tls-cert "$work/pki/good.pem" --tls-key "$work/pki/good.key" \
         --capture "$work/api-capture" --ready "$work/api.ready" 2>>"$work/sim.log" &
  wait_ready checkip.ready api.ready

  show_run() {
    echo
    echo "== $1"
    echo "   the API's records before: $(cat records.txt)"
    echo "   console of build/kelvra:"
    : > api-capture
    rc=0
    "$top/build/kelvra" > console.txt || rc=$?
    sed 's/^/     /' console.txt
    echo "   calls the API received:"
    grep -a -E '^(GET|PATCH|POST|PUT|DELETE) ' api-capture | sed 's/ HTTP\/1\.[01]\r*$//; s/^/     /' \
      || echo "     (none)"
    echo "   exit code $rc; LASTIP.TXT now holds: $(cat LASTIP.TXT)"
    echo "   APIIDS.TXT now holds: $(cat APIIDS.TXT 2>/dev/null || echo '(no file)')"
    echo "   the API's records after:  $(cat records.txt)"
  }

  echo 198.51.100.23 > public-address
  show_run "First start: no IDs kept yet, so the zone and the record are looked up, then patched"
  show_run "Second start: the address is unchanged, so no call goes to the API"
  echo 198.51.100.42 > public-address
  echo
  echo "   (the simulated public address changes to 198.51.100.42)"
  show_run "Third start: the address has changed; the IDs are kept, so one PATCH is all"
  kill %1 %2
  wait 2>/dev/null || true
  exit 0
fi

if [ "${1:-}" = "cloudflare" ]; then
  "$top/scripts/setup.sh" >/dev/null
  work="$top/build/demo-cloudflare"
  rm -rf "$work"
  mkdir -p "$work/pki"
  checkip_host="$(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$top/build/generated/endpoints.h")"
  cat > "$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.2 $checkip_host
127.0.0.3 api.cloudflare.com
HOSTS
  # A throw-away test authority: the stand-in serves its certificate, the agent trusts it alone.
  "$top/build/testbed/kelvra-certs" "$work/pki" api.cloudflare.com
  # The token sees one zone, which holds the A record of the name, with an old address.
  zone=023e105f4ecef8ad9ca31a8372d0c353
  echo "$zone example.com" > "$work/zones.txt"
  echo "$zone 372e67954025e0ba6aaa6d586b9e0b59 A home.example.com 192.0.2.1" > "$work/records.txt"
  cat > "$work/KELVRA.INI" <<INI
; Settings of the demo: the API's stand-in accepts this token.
PROVIDER: cloudflare
PASSWORD: demo-api-token
HOSTNAME: home.example.com
CHECKIP: $checkip_host
CAFILE: pki/ca.pem
PERIOD: 0
VERBOSE: 0
INI
  # It holds the API token, so only its owner may read it, as README asks of every KELVRA.INI.
  chmod 600 "$work/KELVRA.INI"
  echo "KELVRA demo of the Cloudflare API path in $work"
  echo "(private network namespace; only loopback exists there; api.cloudflare.com is the"
  echo "simulator, over TLS with a certificate of a throw-away test authority in pki/)"
  echo "KELVRA.INI:"
  sed 's/^/   /' "$work/KELVRA.INI"
  echo "The API's zones (zones.txt): $(cat "$work/zones.txt")"
  "$top/build/testbed/kelvra-netns" --hosts "$work/hosts" -- "$0" --inside-cloudflare "$work"
  cat <<'NEXT'

To use it for real: make an API token with the DNS edit right on the zone and the
A record of each name (README, "Cloudflare"), then write KELVRA.INI in a folder of
its own with PROVIDER: cloudflare, the token as PASSWORD, the names as HOSTNAME and
a CHECKIP host, without CAFILE (the system's trust store checks the real API), and
run build/kelvra in that folder.
NEXT
  exit 0
fi

# A preset whose update host is the simulator in that provider's role, over TLS: duckdns or desec.
preset_values() {
  case "$1" in
    duckdns)
      update_host=www.duckdns.org userid=demo hostname=myhome
      token=a7c4d0ad-114e-40ef-ba1d-d217904a50f2 ;;
    desec)
      update_host=update.dedyn.io userid=myhome.dedyn.io hostname=myhome.dedyn.io
      token=k3v9QfZ2mXw8rT1yLp5sHd7uBn4c ;;
  esac
}

if [ "${1:-}" = "--inside-preset" ]; then
  preset="$2" work="$3"
  preset_values "$preset"
  cd "$work"
  sim="$top/build/testbed/kelvra-sim"
  tls=(--tls-cert "$work/pki/good.pem" --tls-key "$work/pki/good.key")
  "$sim" --listen 127.0.0.2:443 --role checkip --address-file "$work/public-address" "${tls[@]}" \
         --ready "$work/checkip.ready" 2>>"$work/sim.log" &
  "$sim" --listen 127.0.0.3:443 --role update --provider "$preset" --password "$token" \
         --record "$work/provider-record" --capture "$work/capture" "${tls[@]}" \
         --ready "$work/update.ready" 2>>"$work/sim.log" &
  wait_ready checkip.ready update.ready

  # The lines of KELVRA.LOG this start wrote that tell the story: the address, the request to
  # the update host as logged (the token masked), the answer, the outcome.
  story() {
    cut -c26- | awk -v host="$update_host" '
      /^IP Address = / || /^\*\*\* / || /^Normal Program Termination/ { print; body = 0; next }
      index($0, "Secured connection to \"" host "\"") == 1 { update = 1; next }
      update && (/^CREQ> / || /^CHDR> Authorization/) { print; next }
      update && $0 == "SHDR> " { body = 1; next }
      body { print "(answer) " $0 }'
  }
  show_run() {
    echo
    echo "== $1"
    echo "   provider's record before: $(cat provider-record 2>/dev/null || echo '(empty)')"
    : > capture
    logged=0
    [ ! -f KELVRA.LOG ] || logged=$(wc -c < KELVRA.LOG)
    rc=0
    "$top/build/kelvra" > console.txt || rc=$?
    cat console.txt >> consoles.txt
    echo "   KELVRA.LOG of this start, in part:"
    tail -c +$((logged + 1)) KELVRA.LOG | story | sed 's/^/     /'
    echo "   request the simulator received:"
    grep -a -E '^(GET |Authorization:)' capture | sed 's/\r$//; s/ HTTP\/1\.[01]$//; s/^/     /' || echo "     (none)"
    echo "   exit code $rc; LASTIP.TXT now holds: $(cat LASTIP.TXT)"
    echo "   provider's record after:  $(cat provider-record 2>/dev/null || echo '(empty)')"
  }

  echo 198.51.100.23 > public-address
  show_run "First start: no LASTIP.TXT yet, so the address found is sent to $update_host"
  show_run "Second start: the address is unchanged, so nothing is sent"
  echo 198.51.100.42 > public-address
  echo
  echo "   (the simulated public address changes to 198.51.100.42)"
  show_run "Third start: the address has changed, so the update is sent"
  echo
  echo "The token (PASSWORD) is in KELVRA.LOG $(grep -a -c -F -- "$token" KELVRA.LOG || true) times and on the console $(grep -a -c -F -- "$token" consoles.txt || true)"
  echo "times: the log shows it masked with *"
  kill %1 %2
  wait 2>/dev/null || true
  exit 0
fi

if [ "${1:-}" = "duckdns" ] || [ "${1:-}" = "desec" ]; then
  preset="$1"
  preset_values "$preset"
  "$top/scripts/setup.sh" >/dev/null
  work="$top/build/demo-$preset"
  rm -rf "$work"
  mkdir -p "$work/pki"
  checkip_host="$(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$top/build/generated/endpoints.h")"
  printf '127.0.0.1 localhost\n127.0.0.2 %s\n127.0.0.3 %s\n' "$checkip_host" "$update_host" \
    > "$work/hosts"
  # A throw-away test authority: both stand-ins serve its certificate, the agent trusts it alone.
  "$top/build/testbed/kelvra-certs" "$work/pki" "$update_host" "$checkip_host"
  cat > "$work/KELVRA.INI" <<INI
; Settings of the demo: the simulator in the provider's role accepts this token.
PROVIDER: $preset
USERID: $userid
PASSWORD: $token
HOSTNAME: $hostname
CHECKIP: $checkip_host
TLS: ALL
CAFILE: pki/ca.pem
PERIOD: 0
VERBOSE: 1
INI
  chmod 600 "$work/KELVRA.INI"
  echo "KELVRA demo of PROVIDER $preset in $work"
  echo "(private network namespace; only loopback exists there; $update_host and"
  echo "$checkip_host are the simulator, over TLS with a throw-away test authority in pki/)"
  echo "KELVRA.INI:"
  sed 's/^/   /' "$work/KELVRA.INI"
  "$top/build/testbed/kelvra-netns" --hosts "$work/hosts" -- "$0" --inside-preset "$preset" "$work"
  cat <<'NEXT'

To use it for real: README, "DuckDNS and deSEC, step by step", gives the KELVRA.INI,
where the token goes (a systemd credential) and the service's commands.
NEXT
  exit 0
fi

if [ "${1:-}" = "--inside" ]; then
  work="$2"
  cd "$work"
  sim="$top/build/testbed/kelvra-sim"
  start_checkip "$work"
  "$sim" --listen 127.0.0.3:80 --role update --user demo --password demo-secret \
         --record "$work/provider-record" --ready "$work/update.ready" 2>>"$work/sim.log" &
  wait_ready checkip.ready update.ready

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
