#!/usr/bin/env bash
# The ABI check itself: scripts/check_abi.sh run on the built library
# against altered copies of its committed baseline, one per kind of change,
# so that an abidiff option or a report format that hides a change shows
# here rather than as a silently passing check.
#
#   tests/framework/abi_check_test.sh LIBRARY
#
# Each case alters the baseline with a sed script; what the library then
# looks like against it is the change named. Exit status 0 when every case
# gave its expected status, 1 otherwise; 77 without abidiff.
#
# The same verdicts come from real header edits, rebuilt with
# `cmake --build build/default --target smd_framework` and checked with
# scripts/check_abi.sh: a data member added to SMDVDevice (fits in its
# padding, size unchanged, later members moved) and two virtual functions of
# SMDVDevice swapped both fail; a non-virtual member function added to
# SMDVDevice passes as an addition.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lib=$1
command -v abidiff >/dev/null || { echo "abidiff not found: install abigail-tools"; exit 77; }
arch=$(bash "$repo/scripts/check_abi.sh" --arch-of "$lib")
soname=$(basename "$lib" | grep -oE '^libsmdframework\.so\.[0-9]+')
baseline=$repo/host/framework/abi/$soname.$arch.abi
[ -f "$baseline" ] || { echo "no baseline $baseline"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/abi-check-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The offset alarmSeq_ has in the baseline, moved by 32 bits.
offset=$(grep -B1 "<var-decl name='alarmSeq_'" "$baseline" | grep -oE "layout-offset-in-bits='[0-9]+'" |
  head -n 1 | grep -oE '[0-9]+')
[ -n "$offset" ] || { echo "no SMDVDevice::alarmSeq_ in $baseline"; exit 1; }
moved=$((offset + 32))
# A free function, so that leaving it out of the baseline touches no class
# (a virtual member would change the virtual table, which fails).
rtn_name=$(grep -oE "elf-symbol name='_ZN3smd9framework5frame7rtnName[^']*'" "$baseline" | head -n 1 |
  sed -E "s/elf-symbol name='([^']*)'/\\1/")
[ -n "$rtn_name" ] || { echo "no smd::framework::frame::rtnName in $baseline"; exit 1; }

# name | expected status | sed script applied to the baseline
cases=(
  "unchanged|0|"
  "a data member moved|1|/layout-offset-in-bits='$offset'>/{N;s/'$offset'>\\(\\n *<var-decl name='alarmSeq_'\\)/'$moved'>\\1/}"
  "a function removed|1|/<elf-function-symbols>/a\\    <elf-symbol name='_ZN10SMDVDevice12probeRemovedEv' type='func-type' binding='global-binding' visibility='default-visibility' is-defined='yes'/>"
  "a function added|0|/<elf-symbol name='$rtn_name'/d;/<function-decl name='rtnName' /,/<\\/function-decl>/d"
  "a virtual function added at the end of a class's table|1|/<elf-symbol name='_ZN10SMDVDevice12Get_SP_Value[^']*'/d;/<function-decl name='Get_SP_Value' /,/<\\/function-decl>/d"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name want script <<<"$entry"
  altered=$scratch/baseline.abi
  sed "$script" "$baseline" >"$altered"
  if [ -n "$script" ] && cmp -s "$altered" "$baseline"; then
    echo "FAILED  $name: the sed script changed nothing in the baseline"
    failures=$((failures + 1))
    continue
  fi
  out=$(SMD_ABI_BASELINE=$altered bash "$repo/scripts/check_abi.sh" "$lib" 2>&1)
  got=$?
  if [ "$got" -eq "$want" ]; then
    echo "ok      $name: status $got"
  else
    echo "FAILED  $name: status $got, expected $want"
    printf '%s\n' "$out" | tail -n 15 | sed 's/^/        /'
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
