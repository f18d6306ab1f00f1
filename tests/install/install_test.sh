#!/bin/bash
# Installs KELVRA into a scratch prefix and checks every file and mode; verifies the unit and
# the manual page; builds the Debian package and checks its metadata. With
# KELVRA_PACKAGE_INSTALL_TEST=1 (as root) it also installs the package on this machine, runs a
# TLS update with the installed agent in a private namespace, and purges the package again.
set -euo pipefail
src="$1" bin="${2:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$scratch/root"
cmake -S "$src" -B "$scratch/build" -DKELVRA_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$scratch/build" -j2 --target kelvra >/dev/null
cmake --install "$scratch/build" >/dev/null

check_mode() {
  [ -f "$prefix/$1" ] || fail "$1 is not installed"
  mode=$(stat -c %a "$prefix/$1")
  [ "$mode" = "$2" ] || fail "$1 has mode $mode, not $2"
  echo "ok   $2 $1"
}
check_mode sbin/kelvra 755
check_mode etc/kelvra/KELVRA.INI 600
check_mode share/man/man8/kelvra.8 644
check_mode lib/systemd/system/kelvra.service 644
check_mode lib/sysusers.d/kelvra.conf 644
check_mode etc/logrotate.d/kelvra 644

for key in USERID PASSWORD HOSTNAME SYSTEM WILDCARD MX BACKMX OFFLINE PERIOD VERBOSE; do
  grep -q "^;\?$key: " "$prefix/etc/kelvra/KELVRA.INI" || fail "example settings lack $key"
done
unit="$prefix/lib/systemd/system/kelvra.service"
grep -q "^ExecStart=$prefix/sbin/kelvra\$" "$unit" || fail "unit does not start the installed binary"
grep -q "$prefix/etc/kelvra/KELVRA.INI" "$unit" || fail "unit does not hand on the installed settings"

if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify said: $out"
  echo "ok   systemd-analyze verify"
  systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -n 1 || true
else
  echo "skip systemd-analyze verify: not installed"
fi

if command -v man >/dev/null 2>&1; then
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man8/kelvra.8" 2>&1 >/dev/null) || true
  [ -z "$out" ] || fail "man --warnings said: $out"
  echo "ok   man --warnings"
elif command -v mandoc >/dev/null 2>&1; then
  mandoc -Tlint -W warning "$prefix/share/man/man8/kelvra.8" || fail "mandoc -Tlint"
  echo "ok   mandoc -Tlint"
else
  echo "skip manual page check: neither man nor mandoc installed"
fi

if ! command -v cpack >/dev/null 2>&1 || ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "skip package: cpack or dpkg-deb missing"
  exit 0
fi
cmake -S "$src" -B "$scratch/pkg" -DKELVRA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$scratch/pkg" -j2 --target kelvra >/dev/null
(cd "$scratch/pkg" && cpack -G DEB >/dev/null)
deb=$(ls "$scratch"/pkg/kelvra_*.deb)
info=$(dpkg-deb -I "$deb")
for field in "Package: kelvra" "Section: net" "Priority: optional" "Architecture: " "Depends: " "Maintainer: " "Description: unattended dynamic-DNS update agent"; do
  grep -q "$field" <<<"$info" || fail "package metadata lacks '$field'"
done
# libssl is opened at run time, so no tool finds it for the package: it must be named.
grep -Eq "^ *Depends: .*libssl3( |,|$)" <<<"$info" || fail "the package does not depend on libssl3"
grep -Eq "^ *Recommends: .*ca-certificates" <<<"$info" || fail "the package does not recommend ca-certificates"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
grep -qx /etc/kelvra/KELVRA.INI <<<"$conffiles" || fail "KELVRA.INI is not a conffile"
grep -qx /etc/logrotate.d/kelvra <<<"$conffiles" || fail "the logrotate file is not a conffile"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/kelvra ./etc/kelvra/KELVRA.INI ./usr/share/man/man8/kelvra.8 ./usr/lib/systemd/system/kelvra.service ./usr/lib/sysusers.d/kelvra.conf ./etc/logrotate.d/kelvra; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
grep -q -- "-rw------- root/root .* ./etc/kelvra/KELVRA.INI\$" <<<"$contents" || fail "KELVRA.INI is not 0600 root's in the package"
echo "ok   package $(basename "$deb")"

if [ "${KELVRA_PACKAGE_INSTALL_TEST:-0}" != 1 ] || [ "$(id -u)" -ne 0 ]; then
  echo "skip installing the package on this machine (set KELVRA_PACKAGE_INSTALL_TEST=1, as root)"
  exit 0
fi
dpkg -i "$deb" >/dev/null || fail "dpkg -i"
[ -x /usr/sbin/kelvra ] || fail "no /usr/sbin/kelvra after install"
if [ -z "$bin" ]; then
  echo "skip the installed agent's TLS update: no build directory with the simulator given"
else
  rc=0
  "$src/tests/install/tls_update_run.sh" /usr/sbin/kelvra "$src" "$bin" || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "skip the installed agent's TLS update: private network namespaces not available"
  elif [ "$rc" -ne 0 ]; then
    dpkg --purge kelvra >/dev/null 2>&1 || true
    fail "the installed agent did not update over TLS"
  fi
fi
[ "$(stat -c %a /etc/kelvra/KELVRA.INI)" = 600 ] || fail "installed KELVRA.INI is not 0600"
getent passwd kelvra >/dev/null || fail "no kelvra user after install"
dpkg --purge kelvra >/dev/null || fail "dpkg --purge"
for path in /usr/sbin/kelvra /etc/kelvra/KELVRA.INI /usr/lib/systemd/system/kelvra.service /etc/logrotate.d/kelvra; do
  [ ! -e "$path" ] || fail "$path is left after purge"
done
dpkg -s kelvra >/dev/null 2>&1 && fail "dpkg still knows kelvra after purge"
echo "ok   installed and purged the package"
