#!/bin/sh
# Installs what building and testing KELVRA needs on Debian, when it is missing; then configures.
set -eu
cd "$(dirname "$0")/.."

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
command -v unshare >/dev/null 2>&1 || missing="$missing util-linux"
# For the install tests: rotation, the manual page check, the unit check and the package.
command -v logrotate >/dev/null 2>&1 || missing="$missing logrotate"
command -v man >/dev/null 2>&1 || missing="$missing man-db"
command -v systemd-analyze >/dev/null 2>&1 || missing="$missing systemd"
command -v dpkg-deb >/dev/null 2>&1 || missing="$missing dpkg"
command -v valgrind >/dev/null 2>&1 || missing="$missing valgrind"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "kelvra: please install:$missing (as root: apt-get install$missing)" >&2
    exit 1
  fi
  echo "kelvra: installing$missing"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends$missing
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
