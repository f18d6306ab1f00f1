#!/bin/bash
# Runs the given agent binary with SERVER, CHECKIP and TLS: YES in a private namespace: first
# against the TLS simulator, then against nginx with basic authentication; each must take the
# update over TLS with the agent's credentials. Usage: tls_update_run.sh AGENT SOURCE-DIR BUILD-DIR
set -euo pipefail
agent="$1" src="$2" bin="$3"
update_host=members.provider.test
checkip_host=checkip.provider.test
user=kelvra-user password='Pw-7q!Zx#9' address=203.0.113.45
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to five seconds for a file to hold something.
await() { for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }

if [ "${4:-}" = "--inside" ]; then
  work="$5"
  cd "$work"
  # Whatever way this ends, no server started here outlives it.
  trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
  "$bin/testbed/kelvra-sim" --listen 127.0.0.2:80 --role checkip --address "$address" \
      --ready checkip.ready 2>checkip-sim.log &
  checkip=$!
  "$bin/testbed/kelvra-sim" --listen 127.0.0.3:443 --role update --user "$user" \
      --password "$password" --tls-cert pki/good.pem --tls-key pki/good.key \
      --capture update.capture --ready update.ready 2>update-sim.log &
  update=$!
  await checkip.ready && await update.ready || fail "the simulators did not come up"
  "$agent" >console-sim.txt 2>&1 || fail "the agent ended with $? against the simulator"
  kill "$update"
  wait "$update" || true
  mv KELVRA.LOG sim-run.log

  rm -f LASTIP.TXT
  nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
  server=$!
  await nginx.pid || fail "nginx did not come up: $(cat nginx-error.log)"
  "$agent" >console-nginx.txt 2>&1 || fail "the agent ended with $? against nginx"
  kill "$server" "$checkip"
  wait || true
  mv KELVRA.LOG nginx-run.log
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
command -v nginx >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
command -v nginx >/dev/null 2>&1 || fail "nginx is not installed (scripts/install-deps.sh installs it)"
mkdir "$work/pki"
"$bin/testbed/kelvra-certs" "$work/pki" "$update_host" "$checkip_host"
printf '127.0.0.1 localhost\n127.0.0.2 %s\n127.0.0.3 %s\n' "$checkip_host" "$update_host" >"$work/hosts"
cat >"$work/KELVRA.INI" <<EOF
USERID: $user
PASSWORD: $password
HOSTNAME: home.kelvra.test
PERIOD: 0
VERBOSE: 1
SERVER: $update_host
CHECKIP: $checkip_host
TLS: YES
CAFILE: $work/pki/ca.pem
EOF
printf '%s:%s' "$user" "$(openssl passwd -apr1 "$password")" >"$work/htpasswd"
sed -e "s|@DIR@|$work|g" -e "s|@PKI@|pki|g" -e "s|@ADDRESS@|127.0.0.3|g" \
    -e "s|@HOST@|$update_host|g" "$src/tests/common/nginx_update_host.conf" >"$work/nginx.conf"
rc=0
"$bin/testbed/kelvra-netns" --hosts "$work/hosts" -- "$0" "$agent" "$src" "$bin" --inside "$work" || rc=$?
[ "$rc" -eq 0 ] || { cat "$work"/*.log >&2 2>/dev/null || true; exit "$rc"; }

secured="Secured connection to \"$update_host\": TLSv1.3"
request="GET /nic/update?system=kelvra&hostname=home.kelvra.test&myip=$address"
basic="Authorization: Basic $(printf '%s:%s' "$user" "$password" | base64)"
grep -qF "$secured" "$work/sim-run.log" || fail "no TLS session with the simulator: $(cat "$work/sim-run.log")"
grep -qF "good $address" "$work/sim-run.log" || fail "the simulator's answer is not logged"
grep -qF "$request" "$work/update.capture" || fail "the simulator got no update request"
grep -qF "$basic" "$work/update.capture" || fail "the simulator got no credentials"
grep -qF "$secured" "$work/nginx-run.log" || fail "no TLS session with nginx: $(cat "$work/nginx-run.log")"
grep -qF "good $address" "$work/nginx-run.log" || fail "nginx's answer is not logged"
grep -qF "$user \"$request" "$work/nginx-access.log" || fail "nginx logged no update by $user"
grep -q '" 200 TLSv1.3$' "$work/nginx-access.log" || fail "nginx did not accept the update: $(cat "$work/nginx-access.log")"
[ "$(cat "$work/LASTIP.TXT")" = "$address" ] || fail "LASTIP.TXT does not hold $address"
echo "ok   $agent updated the TLS simulator and nginx over TLS"
