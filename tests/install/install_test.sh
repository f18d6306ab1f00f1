#!/bin/bash
# Installs KELVRA into scratch prefixes and checks every file and mode; verifies the unit and
# the manual page; builds the Debian package, checks its metadata and runs lintian on it. With
# KELVRA_PACKAGE_INSTALL_TEST=1 (as root) it also installs the package on this machine, runs a
# TLS update with the installed agent in a private namespace, and purges it again.
set -euo pipefail
src="$1" bin="${2:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One build configured with the default prefix, installed three ways: each must put every file,
# those under etc included, below the root it names, and the unit must name where it went.
cmake -S "$src" -B "$scratch/build" -DKELVRA_TESTS=OFF >/dev/null
cmake --build "$scratch/build" -j2 --target kelvra >/dev/null
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$scratch/build/CMakeCache.txt")
etc_before=$(ls -d "$configured_prefix/etc/kelvra" "$configured_prefix/etc/logrotate.d/kelvra" 2>/dev/null || true)
# case: install arguments | DESTDIR | where the files land | the prefix the unit names
cases=(
  "--prefix $scratch/p1||$scratch/p1|$scratch/p1"
  "--prefix $scratch/p2/opt/kelvra||$scratch/p2/opt/kelvra|$scratch/p2/opt/kelvra"
  "|$scratch/dest|$scratch/dest$configured_prefix|$configured_prefix"
  "--prefix /usr|$scratch/dest-usr|$scratch/dest-usr/usr|/usr"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r install_args destdir prefix unit_prefix <<<"$entry"
  rm -f "$scratch/build/install_manifest.txt"
  # shellcheck disable=SC2086
  DESTDIR="$destdir" cmake --install "$scratch/build" $install_args >/dev/null
  etc="$prefix/etc"
  unit_etc="$unit_prefix/etc"
  if [ "$unit_prefix" = /usr ]; then
    etc="${prefix%/usr}/etc"
    unit_etc=/etc
  fi
  check_mode() {
    [ -f "$1" ] || fail "$1 is not installed (case '$entry')"
    mode=$(stat -c %a "$1")
    [ "$mode" = "$2" ] || fail "$1 has mode $mode, not $2"
    grep -qxF "${1#"$destdir"}" "$scratch/build/install_manifest.txt" || fail "the manifest lacks ${1#"$destdir"}"
  }
  check_mode "$prefix/sbin/kelvra" 755
  check_mode "$etc/kelvra/KELVRA.INI" 600
  check_mode "$prefix/share/man/man8/kelvra.8.gz" 644
  check_mode "$prefix/lib/systemd/system/kelvra.service" 644
  check_mode "$prefix/lib/systemd/system/kelvra@.service" 644
  check_mode "$prefix/lib/sysusers.d/kelvra.conf" 644
  check_mode "$etc/logrotate.d/kelvra" 644
  check_mode "$prefix/share/doc/kelvra/examples/KELVRA.INI.example" 644
  check_mode "$prefix/share/doc/kelvra/examples/password-credential.conf" 644
  check_mode "$prefix/share/kelvra/providers/classic.ini" 644
  check_mode "$prefix/share/doc/kelvra/copyright" 644
  check_mode "$prefix/share/doc/kelvra/changelog.Debian.gz" 644
  unit="$prefix/lib/systemd/system/kelvra.service"
  grep -qx "ExecStart=$unit_prefix/sbin/kelvra" "$unit" || fail "unit does not start $unit_prefix/sbin/kelvra"
  grep -qx "LoadCredential=KELVRA.INI:$unit_etc/kelvra/KELVRA.INI" "$unit" || fail "unit does not hand on $unit_etc/kelvra/KELVRA.INI"
  grep -qx "LoadCredential=KELVRA.INI:$unit_etc/kelvra/%i/KELVRA.INI" "${unit%.service}@.service" ||
    fail "the template unit does not hand on $unit_etc/kelvra/%i/KELVRA.INI"
  echo "ok   installed with '$install_args' DESTDIR='$destdir': every file below $prefix, unit for $unit_prefix"
done
etc_after=$(ls -d "$configured_prefix/etc/kelvra" "$configured_prefix/etc/logrotate.d/kelvra" 2>/dev/null || true)
[ "$etc_after" = "$etc_before" ] || fail "installing wrote to $configured_prefix/etc: $etc_after"
prefix="$scratch/p1"

for key in USERID PASSWORD PASSWORDFILE HOSTNAME SYSTEM WILDCARD MX BACKMX OFFLINE PERIOD VERBOSE \
  SERVER CHECKIP TLS CAFILE REFRESH ONCHANGE IPV6 CHECKIP6 ADDRESS6 IPV6PARAM; do
  grep -q "^;\?$key: " "$prefix/etc/kelvra/KELVRA.INI" || fail "example settings lack $key"
done
unit="$prefix/lib/systemd/system/kelvra.service"

if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify said: $out"
  echo "ok   systemd-analyze verify"
  systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -n 1 || true
  # An instance of the template, as systemd would load it for kelvra@home.
  instance="$scratch/instance/kelvra@home.service"
  mkdir -p "$scratch/instance"
  cp "${unit%.service}@.service" "$instance"
  out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$instance" 2>&1) || fail "systemd-analyze verify kelvra@home: $out"
  [ -z "$out" ] || fail "systemd-analyze verify kelvra@home said: $out"
  systemd-analyze security --offline=true "$instance" 2>/dev/null | tail -n 1 || true
else
  echo "skip systemd-analyze verify: not installed"
fi

if command -v man >/dev/null 2>&1; then
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man8/kelvra.8.gz" 2>&1 >/dev/null) || true
  [ -z "$out" ] || fail "man --warnings said: $out"
  echo "ok   man --warnings"
  # The page as a reader sees it, one paragraph a line: the settings' form, and README's way to
  # undo an installation made with cmake --install, word for word.
  page=$(LC_ALL=C MANWIDTH=1000 man -l "$prefix/share/man/man8/kelvra.8.gz" 2>/dev/null)
  grep -qF "holds lines of KEY: VALUE." <<<"$page" || fail "the manual page does not show KEY: VALUE"
  undo=$(grep -o "\`xargs [^\`]*install_manifest.txt\`" "$src/README.md" | tr -d '\`')
  [ -n "$undo" ] || fail "README gives no command that undoes cmake --install"
  grep -qF -- "$undo" <<<"$page" || fail "the manual page does not give README's '$undo'"
  echo "ok   the manual page shows KEY: VALUE and README's '$undo'"
elif command -v mandoc >/dev/null 2>&1; then
  mandoc -Tlint -W warning "$prefix/share/man/man8/kelvra.8.gz" || fail "mandoc -Tlint"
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
# apt shows a description line that begins with two blanks as preformatted text.
description=$(dpkg-deb -f "$deb" Description)
[ "$(wc -l <<<"$description")" -gt 1 ] || fail "the package description has no long part"
if tail -n +2 <<<"$description" | grep -q '^  '; then
  fail "a line of the package description begins with two blanks: $description"
fi
# libssl is opened at run time, so no tool finds it for the package: it must be named.
grep -Eq "^ *Depends: .*libssl3( |,|$)" <<<"$info" || fail "the package does not depend on libssl3"
grep -Eq "^ *Depends: .*libjansson4( |,|$)" <<<"$info" || fail "the package does not depend on libjansson4"
grep -Eq "^ *Recommends: .*ca-certificates" <<<"$info" || fail "the package does not recommend ca-certificates"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
grep -qx /etc/kelvra/KELVRA.INI <<<"$conffiles" || fail "KELVRA.INI is not a conffile"
grep -qx /etc/logrotate.d/kelvra <<<"$conffiles" || fail "the logrotate file is not a conffile"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/kelvra ./etc/kelvra/KELVRA.INI ./usr/share/man/man8/kelvra.8.gz ./usr/lib/systemd/system/kelvra.service ./usr/lib/systemd/system/kelvra@.service ./usr/lib/sysusers.d/kelvra.conf ./etc/logrotate.d/kelvra; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
grep -q -- "-rw------- root/root .* ./etc/kelvra/KELVRA.INI\$" <<<"$contents" || fail "KELVRA.INI is not 0600 root's in the package"
echo "ok   package $(basename "$deb")"

# One version, the project's: in the package, the manual page and the banner the binary logs.
version=$(sed -n 's/^project(kelvra VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no VERSION in the project() line"
grep -qx " Version: $version.0-[0-9]*" <<<"$info" || fail "package version is not $version.0-N: $(grep Version: <<<"$info")"
# sed reads to the end: head would leave zcat to a SIGPIPE that pipefail counts as failure.
zcat "$prefix/share/man/man8/kelvra.8.gz" | sed -n 1p | grep -qF "\"kelvra $version\"" ||
  fail "the manual page does not name version $version"
banner="Vantorel 12 Dynamic DNS Agent, version $version"
grep -qaF "$banner" "$prefix/sbin/kelvra" || fail "the binary lacks the banner '$banner'"
zcat "$prefix/share/doc/kelvra/changelog.Debian.gz" | sed -n 1p | grep -q "^kelvra ($version.0-[0-9]*) " ||
  fail "the Debian changelog does not begin with version $version"
echo "ok   version $version in the package, the manual page, the changelog and the banner"

# Debian's tools must accept the package: no error or warning (overrides carry their reasons).
for name in kelvra.8.gz changelog.Debian.gz; do
  gzip -lv "$scratch/pkg/dist/$name" >/dev/null || fail "$name is not gzip"
  [ "$(od -An -tu1 -j4 -N4 "$scratch/pkg/dist/$name" | tr -d ' ')" = 0000 ] || fail "$name carries a time stamp"
done
if command -v lintian >/dev/null 2>&1; then
  out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $out"
  tags=$(grep -E '^[EW]: ' <<<"$out" || true)
  [ -z "$tags" ] || fail "lintian reports: $tags"
  echo "ok   lintian: no error or warning"
elif [ "${KELVRA_CI:-0}" = 1 ]; then
  fail "lintian is not installed"
else
  echo "skip lintian: not installed"
fi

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
