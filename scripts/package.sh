#!/usr/bin/env bash
# Builds the Debian packages for amd64 and armhf and checks them.
#
#   1. Release trees <build>/package-amd64 and <build>/package-armhf (tests
#      off, prefix /usr, -DQ816_SYSTEM_FILES=ON; the armhf one with the armhf
#      preset's toolchain), then `cpack -G DEB` in each: q816-305c2 (runtime)
#      and q816-305c2-dev for each architecture.
#   2. Each package's contents listed (<build>/logs/package-contents-*.txt)
#      and checked: the paths it must hold, its control fields, no file in
#      both packages, configurations that name the packaged plug-in.
#   3. armhf: every ELF file is 32-bit ARM; the unpacked tools run under
#      qemu-arm (--help, one round against the simulator).
#   4. amd64: the runtime package unpacked into a scratch root (dpkg -x); the
#      tools run from there: --help, the man pages against --help,
#      `smd-host --simulate` for two rounds with the installed plug-in and
#      example configuration, the packaged /etc/smd-host configuration, and
#      q816-inspect on what that run stored.
#   5. The host library: `cmake --install` of the amd64 tree into a staging
#      root (DESTDIR; the same files as the two packages), the example
#      out-of-tree plug-in configured and built against it with
#      find_package(smdhost), a small host program compiled with
#      `pkg-config --cflags --libs smdhost`, which dlopens the plug-in, calls
#      get_providers and runs one round of its device.
#
# One line per check, "ok" or "FAILED" with the reason; the last line is the
# summary "package: N passed, N failed (...)". Exit status 0 when every
# check passed, 1 otherwise.
#
# Environment (as scripts/test.sh):
#   JOBS=n              build parallelism (default: nproc)
#   Q816_BUILD_ROOT=dir build trees and logs (default: <repo>/build)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${Q816_BUILD_ROOT:-$repo/build}
logs=$build_root/logs
jobs=${JOBS:-$(nproc)}
mkdir -p "$logs"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/q816-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

start=$SECONDS
passed=0
failed=0
timings=()

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

ok() {
  passed=$((passed + 1))
  echo "ok      $1"
}

bad() {
  failed=$((failed + 1))
  echo "FAILED  $1${2:+: $2}"
}

summary() {
  echo "package: $passed passed, $failed failed (${timings[*]:+${timings[*]}, }total $(elapsed $((SECONDS - start))))"
}

# A step nothing after it can do without.
die() {
  bad "$1" "$2"
  summary
  exit 1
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
    printf '%s\n' "$out" | tail -n 20 | sed 's/^/        /'
  fi
}

# ---------------------------------------------------------------- builds

# build ARCH PRESET MULTIARCH: configures, builds and packages
# <build>/package-ARCH. Builds after the first only rebuild what changed.
build() {
  local arch=$1 preset=$2 ma=$3 dir=$build_root/package-$1 log=$logs/package-build-$1.log
  local t0=$SECONDS
  : >"$log"
  # -O2, as Debian builds its packages. GNUInstallDirs picks the multiarch
  # library directory for native builds only.
  cmake -S "$repo" --preset "$preset" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$ma" \
    -DQ816_SYSTEM_FILES=ON -DQ816_BUILD_TESTS=OFF -DQ816_BUILD_BENCH=OFF \
    -DQ816_BUILD_FUZZ=OFF -DQ816_BUILD_TOOLS=ON >>"$log" 2>&1 ||
    die "configure $arch" "see $log"
  cmake --build "$dir" -j "$jobs" >>"$log" 2>&1 || die "build $arch" "see $log"
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB) >>"$log" 2>&1 || die "cpack $arch" "see $log"
  ok "build and cpack $arch"
  timings+=("$arch $(elapsed $((SECONDS - t0)))")
}

build amd64 default x86_64-linux-gnu
build armhf armhf arm-linux-gnueabihf

# ---------------------------------------------------------------- contents

deb_of() { echo "$build_root/package-$2/$1_1.0.0_$2.deb"; }

# The paths (dpkg-deb -c, without "./") of a package's files and links.
files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { p = $6; sub(/^\.\//, "", p); print p }' | sort
}

# contents ARCH MULTIARCH: lists and checks both packages of one architecture.
contents() {
  local arch=$1 ma=$2 runtime dev deb listing=$logs/package-contents-$1.txt
  runtime=$(deb_of q816-305c2 "$arch")
  dev=$(deb_of q816-305c2-dev "$arch")
  for deb in "$runtime" "$dev"; do
    [ -f "$deb" ] || die "packages $arch" "no $deb"
  done
  {
    for deb in "$runtime" "$dev"; do
      echo "== $(basename "$deb")"
      dpkg-deb -f "$deb" Package Version Architecture Depends
      dpkg-deb -c "$deb"
    done
  } >"$listing"

  local want_runtime=(
    usr/bin/smd-host usr/bin/q816-sim usr/bin/q816-inspect
    "usr/lib/$ma/libsmdframework.so.1" "usr/lib/$ma/libsmdframework.so.1.0.0"
    "usr/lib/$ma/smd/plugins/q816_305c2.so"
    usr/lib/systemd/system/smd-host.service usr/share/doc/q816-305c2/README.Debian
    etc/smd-host/site.json etc/smd-host/ini/q816_305c2.ini
    usr/share/man/man1/smd-host.1.gz usr/share/man/man1/q816-sim.1.gz
    usr/share/man/man1/q816-inspect.1.gz usr/share/man/man5/smd-host-site.json.5.gz
    usr/share/q816/examples/site-mode1.json usr/share/q816/examples/site-mode5.json
    usr/share/q816/examples/ini/q816_305c2.ini usr/share/q816/examples/scenarios/quiet.json
  )
  local want_dev=(
    usr/include/smdhost/framework/vdevice.h usr/include/smdhost/framework/pmbus_protocol.h usr/include/smdhost/framework/provider.h
    "usr/lib/$ma/libsmdframework.so"
    "usr/lib/$ma/cmake/smdhost/smdhostConfig.cmake"
    "usr/lib/$ma/cmake/smdhost/smdhostConfigVersion.cmake"
    "usr/lib/$ma/cmake/smdhost/smdhostTargets.cmake"
    "usr/lib/$ma/pkgconfig/smdhost.pc" "usr/lib/$ma/pkgconfig/smdhost-testing.pc" "usr/lib/$ma/libsmdtesting.a"
    usr/share/q816/examples/out_of_tree_plugin/CMakeLists.txt
  )
  local have missing=() p
  have=$(files_of "$runtime")
  for p in "${want_runtime[@]}"; do grep -qxF "$p" <<<"$have" || missing+=("$p"); done
  [ "${#missing[@]}" -eq 0 ] && ok "$arch runtime package contents" ||
    bad "$arch runtime package contents" "missing ${missing[*]}"
  missing=()
  have=$(files_of "$dev")
  for p in "${want_dev[@]}"; do grep -qxF "$p" <<<"$have" || missing+=("$p"); done
  [ "${#missing[@]}" -eq 0 ] && ok "$arch dev package contents" ||
    bad "$arch dev package contents" "missing ${missing[*]}"

  local both
  both=$(comm -12 <(files_of "$runtime") <(files_of "$dev") | tr '\n' ' ')
  [ -z "$both" ] && ok "$arch packages share no file" || bad "$arch packages share no file" "$both"

  local fields problems=()
  for deb in "$runtime" "$dev"; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
      problems+=("$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture)")
  done
  fields=$(dpkg-deb -f "$runtime" Depends)
  for p in libc6 libstdc++6 libjsoncpp25 libsqlite3-0; do
    tr ',' '\n' <<<"$fields" | awk '{ print $1 }' | grep -qxF "$p" ||
      problems+=("runtime Depends lacks $p")
  done
  grep -q boost <<<"$fields" && problems+=("runtime Depends names Boost: $fields")
  grep -qE '(^|, )q816-305c2 \(= 1\.0\.0\)' <<<"$(dpkg-deb -f "$dev" Depends)" ||
    problems+=("dev Depends lacks q816-305c2 (= 1.0.0)")
  # Every file in /etc is a conffile, and the maintainer scripts are there.
  local control=$scratch/control-$arch
  mkdir -p "$control" && dpkg-deb -e "$runtime" "$control"
  [ "$(sort "$control/conffiles" 2>/dev/null)" = "$(grep '^etc/' <<<"$(files_of "$runtime")" |
    sed 's|^|/|' | sort)" ] || problems+=("conffiles are not the files in /etc")
  for p in postinst prerm postrm; do
    [ -x "$control/$p" ] || problems+=("no executable $p")
  done
  [ "${#problems[@]}" -eq 0 ] && ok "$arch control fields" ||
    bad "$arch control fields" "$(printf '%s; ' "${problems[@]}")"

  # Unpacked for the checks below.
  local root=$scratch/root-$arch
  mkdir -p "$root"
  dpkg -x "$runtime" "$root" && dpkg -x "$dev" "$root" || die "dpkg -x $arch" "failed"

  # The packaged and example configurations load the packaged plug-in: the
  # one path in "plugins", absolute (under the root) or relative to the
  # file's folder.
  problems=()
  local named resolved
  for p in etc/smd-host/site.json usr/share/q816/examples/site-mode1.json \
           usr/share/q816/examples/site-mode5.json; do
    named=$(grep -oE '"plugins" *: *\[ *"[^"]*" *\]' "$root/$p" | sed -E 's/.*\[ *"([^"]*)".*/\1/')
    case $named in
      /*) resolved=$root$named ;;
      *) resolved=$root/$(dirname "$p")/$named ;;
    esac
    [ -n "$named" ] && [ "$(realpath -m "$resolved")" = "$root/usr/lib/$ma/smd/plugins/q816_305c2.so" ] ||
      problems+=("$p names ${named:-no single plug-in}")
  done
  [ "${#problems[@]}" -eq 0 ] && ok "$arch configurations name the packaged plug-in" ||
    bad "$arch configurations name the packaged plug-in" "${problems[*]}"

  # Nothing points into the build tree.
  local leaks
  leaks=$(grep -rlF "$build_root" "$root" 2>/dev/null | sed "s|^$root/||" | tr '\n' ' ')
  [ -z "$leaks" ] && ok "$arch no build paths in the packages" ||
    bad "$arch no build paths in the packages" "$leaks"
}

contents amd64 x86_64-linux-gnu
contents armhf arm-linux-gnueabihf

# ---------------------------------------------------------------- armhf

arm_root=$scratch/root-armhf
elf_report=()
elf_count=0
while IFS= read -r -d '' f; do
  kind=$(file -b "$f")
  [[ $kind == ELF* ]] || continue
  elf_count=$((elf_count + 1))
  [[ $kind =~ ^ELF\ 32-bit\ LSB\ .*ARM ]] || elf_report+=("${f#"$arm_root"/}: $kind")
done < <(find "$arm_root" -type f -print0)
if [ "${#elf_report[@]}" -gt 0 ]; then
  bad "armhf binaries are ELF 32-bit ARM" "$(printf '%s; ' "${elf_report[@]}")"
elif [ "$elf_count" -lt 5 ]; then
  bad "armhf binaries are ELF 32-bit ARM" "only $elf_count ELF files"
else
  ok "armhf binaries are ELF 32-bit ARM ($elf_count files)"
fi

arm_run() {
  qemu-arm -L / -E "LD_LIBRARY_PATH=$arm_root/usr/lib/arm-linux-gnueabihf" "$@"
}
if command -v qemu-arm >/dev/null; then
  for tool in smd-host q816-sim q816-inspect; do
    check "armhf $tool --help under qemu-arm" arm_run "$arm_root/usr/bin/$tool" --help
  done
  check "armhf smd-host --simulate quiet, one round under qemu-arm" \
    arm_run "$arm_root/usr/bin/smd-host" "$arm_root/usr/share/q816/examples/site-mode1.json" \
    --simulate quiet --rounds 1 --interval 0 --no-history --no-status
else
  bad "armhf tools under qemu-arm" "no qemu-arm"
fi

# ---------------------------------------------------------------- amd64

root=$scratch/root-amd64
ma=x86_64-linux-gnu
plugin=$root/usr/lib/$ma/smd/plugins/q816_305c2.so
examples=$root/usr/share/q816/examples
export LD_LIBRARY_PATH=$root/usr/lib/$ma
run_dir=$scratch/run
mkdir -p "$run_dir"

# help_of TOOL [ARGS]: --help exits 0 and names the tool.
help_of() {
  local tool=$1 out
  shift
  out=$("$root/usr/bin/$tool" "$@" --help) || return 1
  grep -q -e "$tool" -e Usage <<<"$out"
}
for tool in smd-host q816-inspect q816-sim; do
  check "amd64 installed $tool --help" help_of "$tool"
done
check "amd64 man pages match --help" bash "$repo/scripts/check_man_pages.sh" \
  "$root/usr/share/man/man1" "$root/usr/bin/smd-host" "$root/usr/bin/q816-sim" \
  "$root/usr/bin/q816-inspect"

# simulate_run: the installed smd-host, plug-in and example configuration
# (which finds the plug-in itself) poll the simulator for two rounds; both
# complete and are stored.
simulate_run() {
  (cd "$run_dir" && "$root/usr/bin/smd-host" "$examples/site-mode1.json" \
    --simulate "$examples/scenarios/mains-failure.json" --rounds 2 --interval 0 \
    --history "$run_dir/history.db" --json -v --events "$run_dir/events.jsonl" >"$run_dir/out.txt") ||
    return 1
  grep '"event":"stop"' "$run_dir/events.jsonl" | grep -q '"completed":2' || {
    echo "no stop event with 2 rounds completed:"
    cat "$run_dir/events.jsonl"
    return 1
  }
  [ "$(grep -c '"event":"history"' "$run_dir/events.jsonl")" -eq 2 ] || {
    echo "not 2 history rows"
    return 1
  }
}
check "amd64 installed smd-host --simulate, 2 rounds" simulate_run

decode_run() {
  local out
  out=$("$root/usr/bin/q816-inspect" decode --db "$run_dir/history.db") || return 1
  grep -q "data id: 1001" <<<"$out"
}
check "amd64 installed q816-inspect decodes the stored record" decode_run

# The packaged site configuration, with the scratch root for /usr and
# /etc/smd-host and a history of its own.
packaged_run() {
  (cd "$run_dir" && "$root/usr/bin/smd-host" "$root/etc/smd-host/site.json" --plugin "$plugin" \
    --workdir "$root/etc/smd-host" --history "$run_dir/site-history.db" --simulate quiet \
    --rounds 1 --interval 0 >/dev/null)
}
check "amd64 packaged /etc/smd-host/site.json runs" packaged_run

packaged_lint() {
  sed "s|\"/etc/smd-host\"|\"$root/etc/smd-host\"|" "$root/etc/smd-host/site.json" \
    >"$run_dir/site.json"
  "$root/usr/bin/q816-inspect" lint --config "$run_dir/site.json" \
    --ini "$root/etc/smd-host/ini/q816_305c2.ini"
}
check "amd64 packaged configuration and rule file lint clean" packaged_lint
unset LD_LIBRARY_PATH

# ---------------------------------------------------------------- library

stage=$scratch/stage
t0=$SECONDS
check "cmake --install into a staging root" \
  env DESTDIR="$stage" cmake --install "$build_root/package-amd64"
staged_files() { (cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
same_files() {
  diff <(staged_files) <(sort -u <(files_of "$(deb_of q816-305c2 amd64)") \
    <(files_of "$(deb_of q816-305c2-dev amd64)"))
}
check "staged install holds the files of the two packages" same_files

oot_src=$stage/usr/share/q816/examples/out_of_tree_plugin
oot=$scratch/oot
# Installed under a DESTDIR of its own: a wrong plug-in directory shows there
# and touches nothing of this machine.
oot_dest=$scratch/oot-dest
echo_plugin=$oot_dest$stage/usr/lib/$ma/smd/plugins/echo_device.so
oot_build() {
  cmake -S "$oot_src" -B "$oot" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$stage/usr" || return 1
  # The package found is the staged one, not one installed on this machine.
  grep -q "^smdhost_DIR:PATH=$stage/" "$oot/CMakeCache.txt" || {
    grep '^smdhost_DIR' "$oot/CMakeCache.txt"
    return 1
  }
  cmake --build "$oot" && DESTDIR=$oot_dest cmake --install "$oot" || return 1
  [ -f "$echo_plugin" ] || {
    echo "not installed into the plug-in directory of the staged package:"
    (cd "$oot_dest" && find . -type f)
    return 1
  }
}
check "out-of-tree plug-in builds with find_package(smdhost) and installs" oot_build

pc_build() {
  local flags
  flags=$(PKG_CONFIG_PATH=$stage/usr/lib/$ma/pkgconfig pkg-config --cflags --libs smdhost-testing) ||
    return 1
  # The first -I is the staged include directory.
  local include
  include=$(grep -oE -- '-I[^ ]+' <<<"$flags" | head -n 1)
  [ "$(realpath -m "${include#-I}")" = "$stage/usr/include" ] || {
    echo "pkg-config smdhost: $flags"
    return 1
  }
  # shellcheck disable=SC2086
  c++ -std=c++17 -Wall -Wextra -o "$scratch/try_plugin" "$oot_src/try_plugin.cpp" $flags -ldl
}
check "host program builds with pkg-config smdhost-testing" pc_build
check "host program loads the plug-in and runs its round" \
  env LD_LIBRARY_PATH="$stage/usr/lib/$ma" "$scratch/try_plugin" "$echo_plugin"
# The SDK's own checks: the example plug-in's test suite built and run
# against the staged kit, and the staged framework library against its ABI
# baseline (symbols only: the Release build has no debug information).
check "SDK: the example plug-in's tests against the staged SDK (scripts/check_sdk.sh)" \
  bash "$repo/scripts/check_sdk.sh" "$stage" "$ma"
check "framework ABI of the staged library against its baseline (scripts/check_abi.sh)" \
  bash "$repo/scripts/check_abi.sh" "$stage" "$ma"
timings+=("library $(elapsed $((SECONDS - t0)))")

echo "packages: $(ls "$build_root"/package-amd64/*.deb "$build_root"/package-armhf/*.deb | tr '\n' ' ')"
summary
[ "$failed" -eq 0 ]
