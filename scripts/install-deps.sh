#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: apt
# skips what is already there.
#
#   scripts/install-deps.sh            everything: the native build and its
#                                      tests, the sanitizer, fuzz, benchmark
#                                      and package suites, the armhf cross
#                                      build (adds the armhf architecture)
#   scripts/install-deps.sh --native   only the native build (default preset)
#                                      and its tests: what scripts/demo.sh needs
#
# Runs from any working directory.
set -euo pipefail

only_native=0
case "${1:-}" in
  "") ;;
  --native) only_native=1 ;;
  -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
  *) echo "install-deps.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# The native build of the default preset and its test suites.
native=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-date-time-dev
  libjsoncpp-dev libsqlite3-dev sqlite3 libcli11-dev
  libgtest-dev libgmock-dev googletest
  libmosquitto-dev mosquitto mosquitto-clients
  libsystemd-dev
  abigail-tools
)
# The other suites: sanitizers and fuzzing with clang, benchmarks, packages,
# the armhf cross build under qemu.
more=(
  file clang libclang-rt-14-dev llvm libbenchmark-dev
  g++-arm-linux-gnueabihf qemu-user
  dpkg-dev fakeroot valgrind strace openssl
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

wanted=("${native[@]}")
if [ "$only_native" -eq 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  wanted+=("${more[@]}" "${armhf[@]}")
fi

mapfile -t todo < <(missing "${wanted[@]}")
if [ "${#todo[@]}" -gt 0 ] && [ -n "${todo[0]}" ]; then
  echo "install-deps: installing ${todo[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${todo[@]}"
else
  echo "install-deps: all packages present"
fi
