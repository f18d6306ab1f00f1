#!/bin/sh
# Installs with apt-get, as root, the Debian packages that KELVRA needs and that are missing:
# with --build only those that building the agent, its simulator and its package take; without
# it those of the whole test suite too. Package names given as arguments are wanted as well.
set -eu
# Building: the compiler and CMake, OpenSSL's and the JSON library's headers (each library is
# opened at run time: libssl3 for TLS, libjansson4 for the API path), dpkg-dev for the package.
wanted="cmake g++ make libssl-dev libjansson-dev libjansson4 dpkg-dev"
if [ "${1:-}" = --build ]; then
  shift
else
  # The tests: GoogleTest; for the install tests rotation, the manual page check, the unit
  # check, the package (adduser is its dependency), its lint, the memory check and the Debian
  # root of the live service test; OpenSSL's command line for the TLS tests; nginx as a real
  # HTTPS update host; iproute2 for the IPv6 test addresses and interfaces in the private
  # namespaces.
  wanted="$wanted libgtest-dev openssl nginx util-linux logrotate man-db systemd dpkg adduser valgrind lintian debootstrap iproute2"
fi
wanted="$wanted $*"
missing=""
for package in $wanted; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q " installed$" ||
    missing="$missing $package"
done
[ -n "$missing" ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "kelvra: please install:$missing (as root: apt-get install$missing)" >&2
  exit 1
fi
echo "kelvra: installing$missing with apt-get (a minute or two on a fresh machine)" >&2
# The tests run nginx themselves, in private namespaces: no package may start a service here.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends$missing
