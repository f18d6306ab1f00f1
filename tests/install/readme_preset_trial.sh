#!/bin/bash
# Runs README's DuckDNS and deSEC trials against the simulator as a newcomer would: each preset's
# two blocks as they stand there, the second typed into the namespace's shell that the first
# opens. Checks what README says they show: two exits with 0, the stand-in's record, the token
# masked in the log and nowhere on the console, and nothing sent the second time.
#
# Skips (exit 77) where no private network namespace can be made; with KELVRA_CI=1 (set by
# .ci/run) that fails instead.
set -euo pipefail
src="$1" bin="$2"

fail() { echo "FAIL: $*" >&2; exit 1; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# README's commands start at the top of a tree whose build/ holds the agent and the testbed.
mkdir "$scratch/build"
ln -s "$bin/kelvra" "$scratch/build/kelvra"
ln -s "$bin/testbed" "$scratch/build/testbed"
netns_rc=0
"$bin/testbed/kelvra-netns" --hosts /etc/hosts -- true || netns_rc=$?
if [ "$netns_rc" -eq 77 ] && [ "${KELVRA_CI:-0}" != 1 ]; then
  echo "skip: no private network namespace here"
  exit 77
fi
[ "$netns_rc" -eq 0 ] || fail "kelvra-netns ended with $netns_rc: no private network namespace"

# block FIRST-LINE: the fenced block of README that begins with that line, without its fences.
block() {
  awk -v first="$1" '$0 == first { inside = 1 } inside && /^```/ { exit } inside { print }' \
    "$src/README.md"
}

# NAME LABEL FOLDER RECORD MASKED REQUEST: the preset, its name in README, the trial's folder,
# the record the stand-in keeps after the update, how the log shows the token, the logged line
# that is the update's request.
presets=(
  "duckdns DuckDNS try-duckdns|myhome 198.51.100.23|&token=*****|CREQ> GET /update?"
  "desec deSEC try-desec|myhome.dedyn.io 198.51.100.23|CHDR> Authorization: Basic ********|CREQ> GET /?hostname="
)
for row in "${presets[@]}"; do
  IFS='|' read -r names record masked request <<<"$row"
  read -r name label folder <<<"$names"
  outside=$(block "# $label against the simulator: a folder, a test authority, the names the namespace knows.")
  inside=$(block "# In the namespace: the IP-check page and $label's stand-in, both over TLS, then two checks.")
  [ -n "$outside" ] && [ -n "$inside" ] || fail "README lacks the $label trial's two blocks"
  [[ "$(tail -n 1 <<<"$outside")" == *"kelvra-netns --hosts hosts -- bash"* ]] ||
    fail "the $label trial's first block does not end by opening the namespace's shell"
  # timeout ends its whole process group, the simulators too, should a step hang.
  rc=0
  (cd "$scratch" && timeout 60 bash -euc "$outside" <<<"$inside" >"$scratch/$name.out" 2>&1) || rc=$?
  said=$(cat "$scratch/$name.out")
  [ "$rc" -eq 0 ] || fail "the $label trial ended with $rc: $said"
  work="$scratch/build/$folder"
  token=$(sed -n 's/^PASSWORD: //p' "$work/KELVRA.INI")
  [ -n "$token" ] || fail "the $label trial's KELVRA.INI has no PASSWORD"
  [ "$(grep -cx "exit code 0" <<<"$said")" = 2 ] || fail "the $label trial did not exit twice with 0: $said"
  grep -qxF "$record" <<<"$said" || fail "the $label trial does not show the record '$record': $said"
  [ "$(grep -acF -- "$request" "$work/KELVRA.LOG")" = 1 ] ||
    fail "the $label trial did not send one update, the first time alone"
  grep -qF -- "$masked" <<<"$said" || fail "the $label trial does not show the token masked as '$masked': $said"
  grep -qF -- "$token" <<<"$said" && fail "the $label trial shows the token on the console"
  grep -aqF -- "$token" "$work/KELVRA.LOG" && fail "the $label trial's KELVRA.LOG holds the token"
  [ "$(cat "$work/LASTIP.TXT")" = 198.51.100.23 ] || fail "the $label trial's LASTIP.TXT"
  echo "ok   README's $label trial: the update taken, the token masked, nothing sent for the same address"
done
