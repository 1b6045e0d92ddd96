#!/usr/bin/env bash
# Writes the ABI baseline of the framework library, the file the ABI check
# (scripts/check_abi.sh, the ctest case framework_abi) compares every build
# against:
#
#   host/framework/abi/libsmdframework.so.<major>.<arch>.abi
#
# for amd64 (preset default) and armhf (preset armhf): the library built in
# a tree of its own, <build>/abi-baseline-<preset> (the preset's flags, with
# debug information), described by abidw (abigail-tools) down to the types
# the public headers declare. The source folder is mapped away in the debug
# information and left out of the description, so two checkouts write the
# same file.
#
#   scripts/abi-baseline.sh [PRESET...]     (default: default armhf)
#
# Run it, review the diff and commit it when the ABI changes on purpose:
# after a compatible addition, or together with a new kAbiMajor in
# host/framework/include/smdhost/framework/version.h after an incompatible
# change.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${Q816_BUILD_ROOT:-$repo/build}
presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(default armhf)
command -v abidw >/dev/null || { echo "abi-baseline.sh: abidw not found (Debian package abigail-tools)" >&2; exit 1; }

for preset in "${presets[@]}"; do
  dir=$build_root/abi-baseline-$preset
  cmake --preset "$preset" -B "$dir" -DQ816_BUILD_TESTS=OFF -DQ816_BUILD_TOOLS=OFF \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$repo/=" >/dev/null
  cmake --build "$dir" --target smd_framework >/dev/null
  lib=$(find "$dir/host/framework" -maxdepth 1 -name 'libsmdframework.so.[0-9]*' -type l | sort | head -n 1)
  [ -n "$lib" ] || { echo "abi-baseline.sh: no libsmdframework.so.<major> in $dir/host/framework" >&2; exit 1; }
  arch=$(bash "$repo/scripts/check_abi.sh" --arch-of "$lib")
  out=$repo/host/framework/abi/$(basename "$lib").$arch.abi
  mkdir -p "$(dirname "$out")"
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --drop-private-types --exported-interfaces-only \
    --headers-dir "$repo/host/framework/include/smdhost/framework" "$lib" |
    sed "s|path='$repo/|path='|g" >"$out.new"
  mv "$out.new" "$out"
  echo "${out#"$repo"/} from ${lib#"$repo"/}"
done
