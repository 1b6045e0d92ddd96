#!/usr/bin/env bash
# Compares a built framework library with its committed ABI baseline
# (host/framework/abi/, written by scripts/abi-baseline.sh) using abidiff
# from abigail-tools.
#
#   scripts/check_abi.sh LIBRARY [DEBUG_DIR]
#       LIBRARY     libsmdframework.so.<major> of a build tree
#       DEBUG_DIR   where the library's detached debug information is
#   scripts/check_abi.sh ROOT MULTIARCH
#       the library installed under ROOT (a scratch root the packages are
#       unpacked into): ROOT/usr/lib/MULTIARCH/libsmdframework.so.<major>,
#       debug information from ROOT/usr/lib/debug when it is there
#
# The baseline is the one of the library's major and architecture. What
# fails is what breaks a plug-in or host built against the baseline: a
# removed function, variable or symbol (abidiff's "incompatible" status,
# bit 8) and a changed one: a changed parameter, return or member type, a
# moved data member, a changed virtual table (abidiff reports those with
# bit 4, "to be reviewed"; a plug-in that derives from the device classes
# misreads members on any of them). Only additions pass, with abidiff's
# report printed: scripts/abi-baseline.sh takes them in.
#
# Exit status 0 when the ABI is the baseline's or adds to it; 1 on an
# incompatible change: it needs a new kAbiMajor, or must go; 2 when the
# check could not run; 77 (the test's skip status) when abidiff is not
# installed.
# Without debug information (a stripped library) only the symbols are
# compared: a removed function still fails, a changed layout shows only in
# a build with debug information, as the ctest case has.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Debian architecture of an ELF file, from its e_machine field.
arch_of() {
  local machine
  machine=$(od -An -tu2 -j18 -N2 "$1" 2>/dev/null | tr -d ' ')
  case $machine in
    62) echo amd64 ;;
    40) echo armhf ;;
    183) echo arm64 ;;
    3) echo i386 ;;
    *) echo "unknown-$machine" ;;
  esac
}

if [ "${1:-}" = --arch-of ]; then
  arch_of "$2"
  exit 0
fi

fail() {
  echo "check_abi.sh: $*" >&2
  exit 2
}

[ $# -ge 1 ] || fail "usage: check_abi.sh LIBRARY [DEBUG_DIR] | ROOT MULTIARCH"
debug=
if [ -d "$1" ]; then
  [ $# -eq 2 ] || fail "usage: check_abi.sh ROOT MULTIARCH"
  lib=$(find "$1/usr/lib/$2" -maxdepth 1 -name 'libsmdframework.so.[0-9]*' ! -name '*.*.*.*' 2>/dev/null | sort | head -n 1)
  [ -n "$lib" ] || fail "no libsmdframework.so.<major> in $1/usr/lib/$2"
  [ -d "$1/usr/lib/debug" ] && debug=$1/usr/lib/debug
else
  lib=$1
  debug=${2:-}
fi
[ -f "$lib" ] || fail "no library $lib"

if ! command -v abidiff >/dev/null; then
  echo "check_abi.sh: abidiff not found: install abigail-tools (scripts/install-deps.sh does); ABI not checked"
  exit 77
fi

soname=$(basename "$lib" | grep -oE '^libsmdframework\.so\.[0-9]+')
arch=$(arch_of "$lib")
# SMD_ABI_BASELINE puts another description in place (the check's own test).
baseline=${SMD_ABI_BASELINE:-$repo/host/framework/abi/$soname.$arch.abi}
[ -f "$baseline" ] ||
  fail "no ABI baseline $baseline for $soname on $arch: a new major or architecture starts one with scripts/abi-baseline.sh"

# No headers directory: the version script already keeps the exports to the
# public API, and a baseline without locations would have every type taken
# for private (and its changes filtered out).
args=(--no-show-locs --exported-interfaces-only)
[ -n "$debug" ] && args+=(--d2 "$debug")
report=$(abidiff "${args[@]}" "$baseline" "$lib" 2>&1)
status=$?
# "N Removed" or "N Changed" with N > 0 in any of the summary lines.
changed=$(grep -E 'changes summary:' <<<"$report" | grep -cE '(^|[^0-9])[1-9][0-9]* (Removed|Changed)')
if [ $((status & 3)) -ne 0 ]; then
  printf '%s\n' "$report"
  fail "abidiff could not compare $lib with ${baseline#"$repo"/} (status $status)"
fi
if [ $((status & 8)) -ne 0 ] || { [ $((status & 4)) -ne 0 ] && [ "$changed" -gt 0 ]; }; then
  echo "check_abi.sh: $lib: incompatible ABI change against ${baseline#"$repo"/}"
  printf '%s\n' "$report"
  echo "check_abi.sh: an incompatible change needs a new kAbiMajor (smdhost/framework/version.h) and a new baseline (scripts/abi-baseline.sh)"
  exit 1
fi
if [ $((status & 4)) -ne 0 ]; then
  printf '%s\n' "$report"
  echo "check_abi.sh: $lib: compatible additions against ${baseline#"$repo"/}; scripts/abi-baseline.sh takes them in"
  exit 0
fi
echo "check_abi.sh: $lib: ABI as in ${baseline#"$repo"/}"
