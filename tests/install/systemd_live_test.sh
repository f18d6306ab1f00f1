#!/bin/bash
# Installs the package built from this tree in a Debian 12 root booted with systemd in private
# namespaces (testbed/systemd_root.sh), with the provider simulator on loopback there, and
# checks the service for real: a refused start is a failed unit, an update and its STATUS line,
# SIGUSR1, a password from a credential, two instances, its files and modes, the sandbox,
# a stop, a crash and its restart, a failed start-up.
#
# Skips (exit 77) where it cannot run: not root, no namespaces, no debootstrap or no mirror. With
# KELVRA_CI=1 (set by .ci/run) each of those fails instead. The pristine root is made once
# and kept in KELVRA_ROOT_CACHE (default /var/cache/kelvra-test/bookworm-systemd-jansson).
set -euo pipefail
src="$1"
launcher="$src/testbed/systemd_root.sh"
cache="${KELVRA_ROOT_CACHE:-/var/cache/kelvra-test/bookworm-systemd-jansson}"
# The shipped unit waits 60 s before a restart; a drop-in makes it 2 s here to keep the test short.
restart_sec=2

fail() { echo "FAIL: $*" >&2; exit 1; }
unavailable() {
  [ "${KELVRA_CI:-0}" != 1 ] || fail "live systemd test required, but $*"
  echo "skip live systemd test: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || unavailable "it needs root"
for tool in debootstrap unshare nsenter setpriv flock cpack; do
  command -v "$tool" >/dev/null 2>&1 || unavailable "$tool is not installed"
done
unshare --mount --pid --fork --net --uts --ipc --cgroup true 2>/dev/null ||
  unavailable "new mount, PID, network, UTS, IPC and cgroup namespaces are not allowed here"

started=$(date +%s)
scratch="$(mktemp -d)"
work="$scratch/boot"
booted=""
cleanup() {
  if [ -n "$booted" ] && kill -0 "$booted" 2>/dev/null; then
    "$launcher" run "$work" systemctl poweroff --check-inhibitors=no 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$booted" 2>/dev/null || break; sleep 0.05; done
    kill "$booted" 2>/dev/null || true
    wait "$booted" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# ca-certificates: the trust store that an update over TLS needs; libjansson4: the package's
# dependency for the API path, which dpkg -i does not fetch.
"$launcher" make "$cache" systemd,ca-certificates,libjansson4 || unavailable "debootstrap could not make the Debian root"

# The package and the simulator, built from this tree without the test programs.
cmake -S "$src" -B "$scratch/pkg" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  >/dev/null
cmake --build "$scratch/pkg" -j2 --target kelvra kelvra-sim kelvra-dns-sim kelvra-certs >/dev/null
(cd "$scratch/pkg" && cpack -G DEB >/dev/null)
checkip_host=$(sed -n 's/^#define CHECKIP_HOST "\(.*\)"/\1/p' "$scratch/pkg/generated/endpoints.h")
update_host=$(sed -n 's/^#define UPDATE_HOST "\(.*\)"/\1/p' "$scratch/pkg/generated/endpoints.h")

# What the root holds at boot, in its writable layer. /tmp is emptied at boot: the test's own
# files live in /opt/kelvra-test.
upper="$work/upper"
mkdir -p "$upper/opt/kelvra-test" "$upper/etc/systemd/system/kelvra.service.d"
cp "$scratch"/pkg/kelvra_*.deb "$upper/opt/kelvra-test/kelvra.deb"
cp "$scratch/pkg/testbed/kelvra-sim" "$upper/opt/kelvra-test/"
cp "$scratch/pkg/testbed/kelvra-dns-sim" "$upper/opt/kelvra-test/"
echo kelvra-live >"$upper/etc/hostname"
# The IPv6 check host at a test address that the test puts on the root's loopback once it runs.
checkip6_host=checkip6.kelvra.test checkip6_address=fd00:1::2
# README's DuckDNS service: its update host, and the DNS server its first IP check asks.
printf '127.0.0.1 localhost\n127.0.0.2 %s\n127.0.0.3 %s\n127.0.0.4 www.duckdns.org\n127.0.0.5 resolver1.opendns.com\n%s %s\n' \
  "$checkip_host" "$update_host" "$checkip6_address" "$checkip6_host" >"$upper/etc/hosts"
public_address=198.51.100.23
public_address6=2001:db8::23
user=live password=live-secret host=myhost.kelvra.test
# sim_unit NAME ARGS...: the simulator as a service of the root.
sim_unit() {
  name=$1
  shift
  cat >"$upper/etc/systemd/system/$name.service" <<UNIT
[Service]
ExecStart=/opt/kelvra-test/kelvra-sim --ready /run/$name.ready $*
UNIT
}
sim_unit sim-checkip --listen 127.0.0.2:80 --role checkip --address "$public_address"
sim_unit sim-checkip6 --listen "$checkip6_address:80" --role checkip --address "$public_address6"
sim_unit sim-update --listen 127.0.0.3:80 --role update --user "$user" --password "$password" \
  --record /opt/kelvra-test/provider-record
# A throw-away test authority: in the root's system store, and as a CAFILE in /etc/kelvra.
pki="$upper/opt/kelvra-test/pki"
mkdir -p "$pki" "$upper/usr/local/share/ca-certificates" "$upper/etc/kelvra"
"$scratch/pkg/testbed/kelvra-certs" "$pki" "$update_host" "$checkip_host" www.duckdns.org >/dev/null ||
  fail "kelvra-certs could not make the test authority"
cp "$pki/ca.pem" "$upper/usr/local/share/ca-certificates/kelvra-test.crt"
install -m 0644 "$pki/ca.pem" "$upper/etc/kelvra/provider-ca.pem"
sim_unit sim-update-tls --listen 127.0.0.3:443 --role update --user "$user" --password "$password" \
  --record /opt/kelvra-test/provider-record --tls-cert /opt/kelvra-test/pki/good.pem \
  --tls-key /opt/kelvra-test/pki/good.key
# DuckDNS's stand-in with README's placeholder token, and the DNS server of the IP check.
duckdns_token=your-token
sim_unit sim-duckdns --listen 127.0.0.4:443 --role update --provider duckdns --password "$duckdns_token" \
  --record /opt/kelvra-test/duckdns-record --tls-cert /opt/kelvra-test/pki/good.pem \
  --tls-key /opt/kelvra-test/pki/good.key
cat >"$upper/etc/systemd/system/sim-opendns.service" <<UNIT
[Service]
ExecStart=/opt/kelvra-test/kelvra-dns-sim --listen 127.0.0.5:53 --service opendns --address $public_address --ready /run/sim-opendns.ready
UNIT
# The ONCHANGE program under the unit: it records its facts and what the sandbox lets it do.
cat >"$upper/opt/kelvra-test/hook.sh" <<'HOOK'
#!/bin/sh
{
  env | grep '^KELVRA_' | sort
  echo "notify=${NOTIFY_SOCKET:-none}"
  echo "uid=$(id -u)"
  echo x 2>/dev/null >/etc/kelvra-hook-probe && echo "etc=written" || echo "etc=refused"
  echo x >/var/lib/kelvra/hook-probe && echo "state=written" || echo "state=refused"
} >/var/lib/kelvra/hook.env
echo "hook ran"
HOOK
chmod 0755 "$upper/opt/kelvra-test/hook.sh"
# No core file: a dump would be handed to the machine's core handler, outside the root.
printf '[Service]\nRestartSec=%s\nLimitCORE=0\n' "$restart_sec" \
  >"$upper/etc/systemd/system/kelvra.service.d/live-test.conf"

inside() { "$launcher" run "$work" "$@"; }
# wait_for SECONDS WHAT CMD...: polls CMD (run on this machine) until it succeeds.
wait_for() {
  limit=$(($1 * 20)) what=$2
  shift 2
  for _ in $(seq "$limit"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$what (waited $((limit / 20)) s)"
}
prop() { inside systemctl show -P "$2" "$1"; }
main_pid() { prop kelvra.service MainPID; }
state_is() { [ "$(prop kelvra.service ActiveState)/$(prop kelvra.service SubState)" = "$1" ]; }
log_has() { inside grep -qF -- "$1" /var/lib/kelvra/KELVRA.LOG; }
# StatusText, what the agent last sent as STATUS=, matched against an extended regular expression.
status_says() { [[ "$(prop kelvra.service StatusText)" =~ $1 ]]; }
clock='[0-9]{2}:[0-9]{2}' day='[0-9]{4}-[0-9]{2}-[0-9]{2} '
# journald writes a moment after the event: callers wait for it.
journal_has() { grep -qF -- "$1" <<<"$(inside journalctl -u kelvra.service --no-pager)"; }
write_settings() {
  inside sh -c 'cat >/etc/kelvra/KELVRA.INI' <<<"$1"
}

"$launcher" boot "$cache" "$work" &
booted=$!
system_running() { [ -s "$work/init.pid" ] && [ "$(inside systemctl is-system-running 2>/dev/null)" = running ]; }
for _ in $(seq 600); do
  system_running && break
  kill -0 "$booted" 2>/dev/null || { cat "$work/console.log" >&2; fail "the root ended while booting"; }
  sleep 0.05
done
system_running || {
  inside systemctl --failed --no-pager >&2 || true
  fail "systemd did not reach 'running': $(inside systemctl is-system-running || true)"
}
echo "ok   systemd is running in the root ($(($(date +%s) - started)) s so far)"

inside dpkg -i /opt/kelvra-test/kelvra.deb >/dev/null || fail "dpkg -i in the root"
# The root's network namespace gets the IPv6 addresses from this machine's ip: the IPv6 check
# host's, and a global one on lo for the interface source.
root_net() { nsenter --target "$(cat "$work/init.pid")" --net "$@"; }
root_net ip -6 addr add "$checkip6_address/128" dev lo nodad || fail "adding $checkip6_address in the root"
root_net ip -6 addr add 2001:db8::24/128 dev lo nodad || fail "adding 2001:db8::24 in the root"
inside systemctl start sim-checkip.service sim-checkip6.service sim-update.service sim-update-tls.service \
  sim-duckdns.service sim-opendns.service
wait_for 10 "the simulators are not listening" inside test -s /run/sim-checkip.ready -a -s /run/sim-update.ready \
  -a -s /run/sim-update-tls.ready -a -s /run/sim-checkip6.ready -a -s /run/sim-duckdns.ready \
  -a -s /run/sim-opendns.ready
inside update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates in the root"

# The package's example settings, unedited: the start is refused before READY, and systemd
# counts it as failed, with the reason in the journal and no restart (no auto-restart state).
inside systemctl enable --now kelvra.service 2>/dev/null &&
  fail "systemctl enable --now returned 0 with the example settings"
wait_for 10 "the refused start did not end" state_is failed/failed
[ "$(inside systemctl is-failed kelvra.service || true)" = failed ] || fail "systemctl is-failed kelvra is not 'failed'"
for entry in Result=protocol ExecMainStatus=8 NRestarts=0; do
  got=$(prop kelvra.service "${entry%%=*}")
  [ "$got" = "${entry#*=}" ] || fail "with the example settings ${entry%%=*} is $got, not ${entry#*=}"
done
wait_for 10 "the journal does not give the example settings' reason" \
  journal_has '*** ERROR - No "userid" in "KELVRA.INI" file.'
echo "ok   the example settings, unedited: kelvra.service failed (Result=protocol), the reason in the journal, no restart"

# README's first trial by hand, its commands as they stand there: the agent's user, its folder
# (which the commands make), one check with the traffic shown, then back to everyday settings.
trial=$(sed -n '/^# A first trial by hand/,/^(cd \/var\/lib\/kelvra/p' "$src/README.md")
everyday=$(sed -n '/^# It worked/,/^sed -i /p' "$src/README.md")
[ -n "$trial" ] && [ -n "$everyday" ] || fail "README lacks the first trial's commands"
write_settings "USERID: $user
PASSWORD: $password
HOSTNAME: $host
PERIOD: 0
VERBOSE: 1"
said=$(inside sh -c "$trial" 2>&1) || fail "the first trial's commands failed: $said"
grep -qx "exit code 0" <<<"$said" || fail "the first trial did not exit with 0: $said"
grep -qF "good $public_address" <<<"$said" || fail "the first trial's console lacks the answer: $said"
inside grep -qx "$host $public_address" /opt/kelvra-test/provider-record ||
  fail "the first trial's update did not reach the simulator"
[ "$(inside stat -c '%a %U' /var/lib/kelvra)" = "700 kelvra" ] || fail "the trial's folder is not kelvra's, 0700"
inside sh -c "$everyday" || fail "README's switch back to everyday settings failed"
inside grep -qx "PERIOD: 6" /etc/kelvra/KELVRA.INI && inside grep -qx "VERBOSE: 0" /etc/kelvra/KELVRA.INI ||
  fail "README's switch back did not set PERIOD 6 and VERBOSE 0"
echo "ok   README's first trial by hand: as kelvra in /var/lib/kelvra, exit code 0, the update sent"

# check_update SETTINGS: a start with these settings sends the update and keeps running. An
# update over TLS is one more call, with the test CA in /usr/local/share/ca-certificates of the
# root (then update-ca-certificates), the simulator serving TLS on 127.0.0.3 and "TLS: YES".
check_update() {
  write_settings "$1"
  inside systemctl stop kelvra.service
  inside rm -f /opt/kelvra-test/provider-record /var/lib/kelvra/LASTIP.TXT
  inside systemctl enable --now kelvra.service 2>/dev/null ||
    fail "systemctl enable --now: $(inside journalctl -u kelvra.service -n 40 --no-pager -o cat)"
  wait_for 20 "the update did not reach the simulator" \
    inside grep -qx "$host $public_address" /opt/kelvra-test/provider-record
  wait_for 10 "the provider's answer is not in KELVRA.LOG" log_has "good $public_address"
  state_is active/running || fail "kelvra.service is $(prop kelvra.service ActiveState), not active (running)"
  wait_for 10 "systemctl status does not show the cycle's outcome" \
    status_says "^updated $public_address at $clock; next check ($day)?$clock\$"
  [ "$(inside cat /var/lib/kelvra/LASTIP.TXT)" = "$public_address" ] || fail "LASTIP.TXT is not $public_address"
}
settings="USERID: $user
PASSWORD: $password
HOSTNAME: $host
PERIOD: 1
VERBOSE: 1"
check_update "$settings"
echo "ok   update over HTTP reached the simulator; kelvra.service active (running)"

# SIGUSR1 runs a check at once; the address is unchanged, so nothing is sent.
records=$(inside sh -c 'wc -l </opt/kelvra-test/provider-record')
checks=$(inside grep -c "IP Address = " /var/lib/kelvra/KELVRA.LOG)
inside systemctl kill --kill-whom=main --signal=SIGUSR1 kelvra.service
wait_for 10 "SIGUSR1 did not run a check" log_has "SIGUSR1 asked for a check: the next cycle runs now."
wait_for 10 "systemctl status does not show the check SIGUSR1 ran" \
  status_says "^confirmed $public_address at $clock; next check ($day)?$clock\$"
[ "$(inside grep -c "IP Address = " /var/lib/kelvra/KELVRA.LOG)" = $((checks + 1)) ] || fail "SIGUSR1 did not run one check"
[ "$(inside sh -c 'wc -l </opt/kelvra-test/provider-record')" = "$records" ] || fail "the check SIGUSR1 ran sent an update"
state_is active/running || fail "kelvra.service is not running after SIGUSR1"
echo "ok   systemctl kill -s USR1: one check at once, nothing sent, still running; status: $(prop kelvra.service StatusText)"

# The password from a systemd credential alone, with the drop-in the package ships: not in the
# settings, the unit's environment or the agent's.
inside sh -c 'umask 077; cat >/etc/kelvra/password' <<<"$password"
inside mkdir -p /etc/systemd/system/kelvra.service.d
inside cp /usr/share/doc/kelvra/examples/password-credential.conf /etc/systemd/system/kelvra.service.d/
inside systemctl daemon-reload
check_update "USERID: $user
PASSWORDFILE: kelvra-password
HOSTNAME: $host
PERIOD: 1"
inside grep -qF "$password" /etc/kelvra/KELVRA.INI && fail "the settings hold the password"
inside sh -c "tr '\\0' '\\n' </proc/$(main_pid)/environ" | grep -qF "$password" && fail "the agent's environment holds the password"
prop kelvra.service Environment | grep -qF "$password" && fail "the unit's environment holds the password"
inside rm /etc/systemd/system/kelvra.service.d/password-credential.conf
inside systemctl daemon-reload
echo "ok   a password from a credential (LoadCredential=) alone: the update is taken"

# README's DuckDNS service, its commands as they stand there: the token as a credential, the
# update over TLS to DuckDNS's stand-in, the address from a DNS check; then back to VERBOSE 0.
setup=$(sed -n "/^(umask 077 \&\& printf '%s\\\\n' 'your-token'/,/^systemctl enable --now kelvra.service/p" "$src/README.md")
after=$(sed -n '/^systemctl status kelvra.service  *# Status: "updated/,/^sed -i .s\/^VERBOSE: 1/p' "$src/README.md")
[ -n "$setup" ] && [ -n "$after" ] || fail "README lacks the DuckDNS service's commands"
inside systemctl stop kelvra.service
inside rm -f /var/lib/kelvra/LASTIP.TXT
said=$(inside sh -c "$setup" 2>&1) || fail "README's DuckDNS service commands failed: $said"
wait_for 20 "the DuckDNS update did not reach its stand-in" \
  inside grep -qx "myhome $public_address" /opt/kelvra-test/duckdns-record
# OUTCOME: the STATUS line of this agent, whose PERIOD is 6: systemd keeps the last agent's line
# (PERIOD 1) until the new one sends its own.
six_hour_status() {
  status_says "^$1 $public_address at ([0-9]{2}):([0-9]{2}); next check ($day)?([0-9]{2}):([0-9]{2})\$" ||
    return 1
  local m=("${BASH_REMATCH[@]}")
  local gap=$(((10#${m[4]} * 60 + 10#${m[5]} - 10#${m[1]} * 60 - 10#${m[2]} + 1440) % 1440))
  [ "$gap" -ge 360 ] && [ "$gap" -le 361 ]
}
wait_for 10 "systemctl status does not show the DuckDNS update" six_hour_status updated
said=$(inside sh -c "$after" 2>&1) || fail "README's commands after the first check failed: $said"
wait_for 10 "the restart with VERBOSE 0 did not confirm the address" six_hour_status confirmed
log_has "CREQ> GET /update?domains=myhome&token=**********&ip=$public_address" ||
  fail "KELVRA.LOG lacks the DuckDNS request with the token masked"
wait_for 10 "the journal lacks the DuckDNS request with the token masked" journal_has "&token=**********&"
for place in "the commands' output:$said" "the journal:$(inside journalctl -u kelvra.service --no-pager)" \
  "KELVRA.LOG:$(inside cat /var/lib/kelvra/KELVRA.LOG)" "KELVRA.INI:$(inside cat /etc/kelvra/KELVRA.INI)"; do
  grep -qF -- "$duckdns_token" <<<"${place#*:}" && fail "the DuckDNS token is in ${place%%:*}"
done
inside grep -qx "VERBOSE: 0" /etc/kelvra/KELVRA.INI || fail "README's switch to VERBOSE 0 did not take"
inside rm /etc/systemd/system/kelvra.service.d/password-credential.conf
inside systemctl daemon-reload
echo "ok   README's DuckDNS service: the token from a credential, the update over TLS, its STATUS line, the token in no log"

# A KELVRA.INI that holds PASSWORD and others may read: a warning naming the kept file, and the
# start goes on.
inside chmod 0644 /etc/kelvra/KELVRA.INI
check_update "$settings"
inside chmod 0600 /etc/kelvra/KELVRA.INI
wait_for 10 "the journal lacks the warning about the readable settings" journal_has \
  '*** WARNING - "/etc/kelvra/KELVRA.INI" holds the PASSWORD and others than its owner may read it (mode 644): chmod 600 "/etc/kelvra/KELVRA.INI".'
echo "ok   a KELVRA.INI others may read: a warning naming /etc/kelvra/KELVRA.INI and chmod 600"
# The sandbox lets the agent open libssl, read the system's trust store under /etc/ssl and a
# CAFILE in /etc/kelvra.
secured="Secured connection to \"$update_host\": TLSv1.3"
for trust in "" "CAFILE: /etc/kelvra/provider-ca.pem"; do
  check_update "$settings
TLS: YES
$trust"
  log_has "$secured" || fail "KELVRA.LOG does not show the TLS handshake with $update_host"
done
echo "ok   update over TLS reached the simulator, verified by the system's store and by a CAFILE"

# IPv6 under the sandbox: the IPv6 check over IPv6 sockets, then the interface read with netlink.
for source in "CHECKIP6: $checkip6_host" "ADDRESS6: INTERFACE lo"; do
  address6=$public_address6
  [ "$source" = "ADDRESS6: INTERFACE lo" ] && address6=2001:db8::24
  write_settings "$settings
IPV6: YES
$source"
  inside systemctl stop kelvra.service
  inside rm -f /opt/kelvra-test/provider-record /var/lib/kelvra/LASTIP.TXT /var/lib/kelvra/LASTIP6.TXT
  inside systemctl start kelvra.service
  wait_for 20 "the IPv6 update ($source) did not reach the simulator" \
    inside grep -qx "$host $public_address,$address6" /opt/kelvra-test/provider-record
  wait_for 10 "LASTIP6.TXT does not hold $address6 ($source)" \
    inside grep -qx "$address6" /var/lib/kelvra/LASTIP6.TXT
  log_has "IPv6 Address = $address6" || fail "KELVRA.LOG does not show the IPv6 address ($source)"
done
echo "ok   IPv6 updates under the unit's sandbox: from CHECKIP6 over IPv6, and from an interface by netlink"

inside rm -f /var/lib/kelvra/hook.env
check_update "$settings
ONCHANGE: /opt/kelvra-test/hook.sh"
wait_for 10 "the ONCHANGE program's output is not in KELVRA.LOG" log_has "HOUT> hook ran"
hook_env=$(inside cat /var/lib/kelvra/hook.env)
expected_env="KELVRA_ADDRESS=$public_address
KELVRA_ANSWER=good $public_address
KELVRA_EVENT=updated
KELVRA_HOSTNAME=$host
KELVRA_OLD_ADDRESS=
notify=none
uid=$(inside id -u kelvra)
etc=refused
state=written"
[ "$hook_env" = "$expected_env" ] || fail "the ONCHANGE program saw: $hook_env"
echo "ok   ONCHANGE ran under the unit as kelvra with its facts: /etc read-only, /var/lib/kelvra writable"

for entry in "/var/lib/kelvra 700" "/var/lib/kelvra/LASTIP.TXT 600" "/var/lib/kelvra/KELVRA.LOG 600"; do
  set -- $entry
  got=$(inside stat -c '%a %U %G' "$1")
  [ "$got" = "$2 kelvra kelvra" ] || fail "$1 is '$got', not '$2 kelvra kelvra'"
done
echo "ok   /var/lib/kelvra 0700, LASTIP.TXT and KELVRA.LOG 0600, all kelvra's"

pid=$(main_pid)
status=$(inside cat "/proc/$pid/status")
kelvra_uid=$(inside id -u kelvra)
for field in "Uid:	$kelvra_uid	$kelvra_uid	$kelvra_uid	$kelvra_uid" "CapEff:	0000000000000000" \
  "CapPrm:	0000000000000000" "NoNewPrivs:	1" "Seccomp:	2"; do
  grep -qxF "$field" <<<"$status" || fail "the agent's status lacks '$field'"
done
# The agent's own view of the file system, with its user's rights.
probe=$(inside nsenter --target "$pid" --mount setpriv --reuid kelvra --regid kelvra --clear-groups \
  sh -c 'echo x >/etc/kelvra-probe' 2>&1) && fail "the agent's user could write /etc"
grep -q "Read-only file system" <<<"$probe" || fail "writing /etc failed otherwise: $probe"
inside test ! -e /etc/kelvra-probe || fail "/etc/kelvra-probe was made"
echo "ok   the agent runs as kelvra: CapEff 0, NoNewPrivs 1, Seccomp 2, /etc read-only"

# An upgrade (here: the same package again) keeps the edited settings and restarts a running agent.
inside dpkg -i /opt/kelvra-test/kelvra.deb >/dev/null || fail "dpkg -i over the installed package"
restarted_by_upgrade() { [ "$(main_pid)" != "$pid" ] && state_is active/running; }
wait_for 10 "the upgrade did not restart the agent" restarted_by_upgrade
inside grep -qx "PASSWORD: $password" /etc/kelvra/KELVRA.INI || fail "the upgrade lost the edited settings"
echo "ok   an upgrade keeps the settings and restarts the running agent"

inside systemctl stop kelvra.service
for entry in ActiveState=inactive SubState=dead Result=success ExecMainStatus=8 NRestarts=0; do
  got=$(prop kelvra.service "${entry%%=*}")
  [ "$got" = "${entry#*=}" ] || fail "after systemctl stop ${entry%%=*} is $got, not ${entry#*=}"
done
last_two=$(inside tail -n 2 /var/lib/kelvra/KELVRA.LOG | cut -c26-)
[ "$last_two" = $'CTRL/C typed.\nProgram Shutdown' ] || fail "the log does not end with the two closing lines: $last_two"
echo "ok   systemctl stop: Result=success, exit status 8, no restart"

inside systemctl start kelvra.service
wait_for 10 "the agent did not start again" state_is active/running
old_pid=$(main_pid)
inside systemctl kill --kill-whom=main --signal=SIGSEGV kelvra.service
restarted() { [ "$(prop kelvra.service NRestarts)" = 1 ] && state_is active/running; }
wait_for $((restart_sec + 20)) "the crashed agent was not restarted" restarted
new_pid=$(main_pid)
[ "$new_pid" != "$old_pid" ] || fail "MainPID did not change after the crash"
wait_for 10 "the journal does not show the crash" journal_has "Main process exited, code=killed, status=11/SEGV"
exited_us=$(prop kelvra.service ActiveExitTimestampMonotonic)
started_us=$(prop kelvra.service ExecMainStartTimestampMonotonic)
# Both times from the service manager's own clock: the crash left the active state, the restart began.
[ "$exited_us" -gt 0 ] || fail "systemd recorded no time the crashed agent left the active state"
waited_ms=$(((started_us - exited_us) / 1000))
[ "$waited_ms" -ge $((restart_sec * 1000)) ] || fail "restarted $waited_ms ms after the crash, before RestartSec"
[ "$waited_ms" -lt $((restart_sec * 1000 + 20000)) ] || fail "restarted $waited_ms ms after the crash, long past RestartSec"
echo "ok   a crash (SIGSEGV) is restarted $waited_ms ms later (RestartSec=${restart_sec}s by drop-in)"

inside systemctl stop kelvra.service
write_settings "USERID: $user
HOSTNAME: $host
PERIOD: 1"
inside systemctl start kelvra.service 2>/dev/null && fail "systemctl start returned 0 for a refused start"
wait_for 10 "the failed start-up did not end" state_is failed/failed
for entry in Result=protocol ExecMainStatus=8 NRestarts=0; do
  got=$(prop kelvra.service "${entry%%=*}")
  [ "$got" = "${entry#*=}" ] || fail "after a failed start-up ${entry%%=*} is $got, not ${entry#*=}"
done
reason='*** ERROR - No "password" in "KELVRA.INI" file.'
last_line=$(inside tail -n 1 /var/lib/kelvra/KELVRA.LOG)
grep -qF -- "$reason" <<<"$last_line" ||
  fail "the log's last line is not the reason: $last_line"
wait_for 10 "the journal does not give the reason" journal_has "${reason:0:40}"
echo "ok   a failed start-up (no PASSWORD) exits 8 before READY: failed, Result=protocol, not restarted, its reason in the journal"

# The journal holds whole lines with their priority: an error longer than a console line in
# full among the errors, a warning among the warnings but not the errors, the banner in neither.
missing_ca=/etc/kelvra/no-such-ca.pem
write_settings "USERID: $user
PASSWORD: $password
HOSTNAME: $host
PERIOD: 1
TSL: YES
CAFILE: $missing_ca"
inside systemctl start kelvra.service 2>/dev/null && fail "systemctl start returned 0 with a missing CAFILE"
wait_for 10 "the start-up with a missing CAFILE did not end" state_is failed/failed
whole_error="*** ERROR - \"CAFILE\" in \"KELVRA.INI\" cannot be read: \"$missing_ca\" (No such file or directory)."
typo='*** WARNING - "TSL" in "KELVRA.INI" is not a setting and is ignored (did you mean "TLS"?).'
journal_at() { inside journalctl -u kelvra.service -p "$1" -o cat --no-pager; }
journal_at_has() { grep -qxF -- "$2" <<<"$(journal_at "$1")"; }
wait_for 10 "journalctl -u kelvra -p err does not show the whole error line" journal_at_has err "$whole_error"
journal_at_has warning "$typo" || fail "journalctl -p warning lacks the unknown key's warning"
journal_at_has err "$typo" && fail "the warning is logged with the priority of an error"
grep -qF "Vantorel 12 Dynamic DNS Agent" <<<"$(journal_at warning)" && fail "the banner is logged above information"
grep -qF "Vantorel 12 Dynamic DNS Agent" <<<"$(journal_at info)" || fail "the banner is not in the journal"
echo "ok   journalctl -u kelvra -p err shows the whole error line (${#whole_error} characters), warnings apart"

# Two accounts, one instance each, side by side: kelvra@NAME reads /etc/kelvra/NAME/KELVRA.INI
# and keeps its state in /var/lib/kelvra/NAME.
inside rm -f /opt/kelvra-test/provider-record
for name in home work; do
  inside mkdir -p "/etc/kelvra/$name"
  inside sh -c "umask 077; cat >/etc/kelvra/$name/KELVRA.INI" <<<"USERID: $user
PASSWORD: $password
HOSTNAME: $name.kelvra.test
PERIOD: 1"
done
inside systemctl enable --now kelvra@home.service kelvra@work.service 2>/dev/null || fail "systemctl enable --now kelvra@home kelvra@work"
for name in home work; do
  wait_for 20 "kelvra@$name's update did not reach the simulator" \
    inside grep -qx "$name.kelvra.test $public_address" /opt/kelvra-test/provider-record
  [ "$(prop "kelvra@$name.service" ActiveState)" = active ] || fail "kelvra@$name is not active"
  [ "$(inside stat -c '%a %U' "/var/lib/kelvra/$name")" = "700 kelvra" ] || fail "/var/lib/kelvra/$name is not kelvra's, 0700"
  inside grep -qF "good $public_address" "/var/lib/kelvra/$name/KELVRA.LOG" || fail "kelvra@$name's KELVRA.LOG lacks the answer"
  [ "$(inside cat "/var/lib/kelvra/$name/LASTIP.TXT")" = "$public_address" ] || fail "kelvra@$name's LASTIP.TXT"
done
[ "$(prop kelvra@home.service MainPID)" != "$(prop kelvra@work.service MainPID)" ] || fail "one agent for two instances"
inside systemctl disable --now kelvra@home.service kelvra@work.service 2>/dev/null
echo "ok   kelvra@home and kelvra@work side by side: each its settings, its state folder, its update"

# Removal as the README gives it: every file, the state and the enable link go; the user stays.
# The CAFILE, the password file and the instances' folders are the user's own, not the package's:
# a purge would rightly leave them.
inside rm -rf /etc/kelvra/provider-ca.pem /etc/kelvra/password /etc/kelvra/home /etc/kelvra/work
inside apt-get purge -y -q kelvra >/dev/null 2>&1 || fail "apt-get purge kelvra"
for path in /usr/sbin/kelvra /etc/kelvra /var/lib/kelvra /usr/lib/systemd/system/kelvra.service \
  /etc/systemd/system/multi-user.target.wants/kelvra.service /etc/logrotate.d/kelvra; do
  inside test ! -e "$path" -a ! -L "$path" || fail "$path is left after apt-get purge"
done
inside id kelvra >/dev/null || fail "the system user kelvra went with the purge"
echo "ok   apt-get purge kelvra removes the files, the state and the enable link; the user stays"

inside systemctl poweroff --check-inhibitors=no
wait "$booted" || fail "the root's power-off ended with status $?"
booted=""
echo "ok   powered off; the whole test took $(($(date +%s) - started)) s"
