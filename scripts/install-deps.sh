#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the tools and the
# armhf cross build need. Safe to run again: apt skips what is already there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

native=(
  build-essential cmake ninja-build pkg-config file
  clang libclang-rt-14-dev llvm
  libboost-dev libboost-date-time-dev
  libjsoncpp-dev libsqlite3-dev sqlite3 libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-arm-linux-gnueabihf qemu-user
  dpkg-dev fakeroot valgrind
  libmosquitto-dev mosquitto mosquitto-clients openssl
  libsystemd-dev
  debhelper lintian devscripts systemd
)
armhf=(
  libboost-dev:armhf libboost-date-time-dev:armhf
  libjsoncpp-dev:armhf libsqlite3-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libmosquitto-dev:armhf
  libsystemd-dev:armhf
)

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  printf '%s\n' "${out[@]}"
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi

mapfile -t todo < <(missing "${native[@]}" "${armhf[@]}")
if [ "${#todo[@]}" -gt 0 ] && [ -n "${todo[0]}" ]; then
  echo "install-deps: installing ${todo[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${todo[@]}"
else
  echo "install-deps: all packages present"
fi
