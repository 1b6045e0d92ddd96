#!/usr/bin/env bash
# Builds and tests the example out-of-tree plug-in against an installed SDK:
# the packages unpacked into a scratch root (dpkg -x), or a build tree
# installed there (`DESTDIR=ROOT cmake --install BUILD`).
#
#   scripts/check_sdk.sh ROOT [MULTIARCH]     (default: the build machine's;
#                                              ROOT/usr/lib when there is no
#                                              ROOT/usr/lib/MULTIARCH)
#
# From ROOT/usr/share/q816/examples/out_of_tree_plugin, as installed:
#   1. configured with find_package(smdhost) from ROOT/usr (and checked that
#      it is that one, not one of this machine), built: the plug-in and its
#      GoogleTest suite on the test kit (smd::testing);
#   2. the suite run (ctest), with the framework library of ROOT;
#   3. the plug-in exports get_providers alone and needs the framework
#      library of ROOT's major;
#   4. every installed header compiles on its own with ROOT's include folder
#      and JsonCpp's alone: none needs a header the SDK does not ship (the
#      runtime's, say); and no runtime header or library is installed.
# One line per check, "ok" or "FAILED" with the reason; exit status 0 when
# every check passed, 1 otherwise.
set -uo pipefail

[ $# -ge 1 ] && [ -d "$1" ] || { echo "usage: check_sdk.sh ROOT [MULTIARCH]" >&2; exit 2; }
root=$(cd "$1" && pwd)
ma=${2:-$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)}
src=$root/usr/share/q816/examples/out_of_tree_plugin
# The packages' multiarch folder, or plain lib (a build tree configured for
# another prefix, installed with --prefix /usr).
libdir=$root/usr/lib/$ma
[ -d "$libdir" ] || libdir=$root/usr/lib
scratch=$(mktemp -d "${TMPDIR:-/tmp}/q816-sdk.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
failed=0

ok() { echo "ok      $1"; }
bad() {
  failed=$((failed + 1))
  echo "FAILED  $1${2:+: $2}"
}
# check NAME COMMAND...: the command's status is the check's; its output is
# shown when it fails.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    ok "$name"
  else
    bad "$name" "exit status $?"
    printf '%s\n' "$out" | tail -n 25 | sed 's/^/        /'
    return 1
  fi
}

configure() {
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DCMAKE_PREFIX_PATH="$root/usr" || return 1
  grep -q "^smdhost_DIR:PATH=$root/" "$build/CMakeCache.txt" || {
    echo "found another smdhost: $(grep '^smdhost_DIR' "$build/CMakeCache.txt")"
    return 1
  }
}

run_tests() {
  LD_LIBRARY_PATH=$libdir ctest --test-dir "$build" --output-on-failure || return 1
  # Tests there were, and they ran.
  [ "$(LD_LIBRARY_PATH=$libdir ctest --test-dir "$build" -N | grep -c 'Test *#')" -gt 0 ] || {
    echo "no test in the example's suite"
    return 1
  }
}

plugin_links() {
  local plugin=$build/echo_device.so exports needed major
  exports=$(nm -D --defined-only "$plugin" | awk '$2 ~ /^[TWVDBR]$/ { print $3 }' | tr '\n' ' ')
  [ "$exports" = "get_providers " ] || { echo "exports: $exports"; return 1; }
  major=$(basename "$(ls "$libdir"/libsmdframework.so.[0-9]* | grep -E 'so\.[0-9]+$' | head -n 1)")
  needed=$(readelf -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  grep -qw "$major" <<<"$needed" || { echo "needs $needed, not $major"; return 1; }
}

headers_alone() {
  local header problems=() flags
  flags=$(pkg-config --cflags jsoncpp) || return 1
  for header in "$root"/usr/include/smdhost/framework/*.h "$root"/usr/include/smdhost/testing/*.h; do
    [ -f "$header" ] || { echo "no headers in $root/usr/include/smdhost"; return 1; }
    # shellcheck disable=SC2086
    printf '#include <%s>\n' "${header#"$root"/usr/include/}" |
      c++ -std=c++17 -fsyntax-only -Wall -Wextra -I "$root/usr/include" $flags -x c++ - 2>&1 |
      head -n 5 >"$scratch/header.err"
    [ -s "$scratch/header.err" ] && problems+=("${header#"$root"/usr/include/}: $(grep -m1 error "$scratch/header.err" || head -n 1 "$scratch/header.err")")
  done
  [ "${#problems[@]}" -eq 0 ] || { printf '%s\n' "${problems[@]}"; return 1; }
}

[ -d "$src" ] || { bad "SDK example in $src" "not installed"; exit 1; }
check "SDK: every installed header compiles on its own" headers_alone
# The reference host's runtime is linked into the tools, never handed out.
no_runtime() {
  local found
  found=$(find "$root/usr/include" "$root/usr/lib" \( -path '*/smdhost/runtime*' -o -name 'libsmdruntime*' \) 2>/dev/null)
  [ -z "$found" ] || { echo "$found"; return 1; }
}
check "SDK: no runtime header or library in it" no_runtime
check "SDK: example plug-in configured with find_package(smdhost) from $root/usr" configure &&
  check "SDK: example plug-in and its test suite build" cmake --build "$build" &&
  { check "SDK: example plug-in's tests pass on the test kit" run_tests
    check "SDK: example plug-in exports get_providers alone, needs the installed framework" plugin_links; }
[ "$failed" -eq 0 ]
