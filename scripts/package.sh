#!/usr/bin/env bash
# Builds the Debian packages for amd64 and armhf with debhelper (debian/) and
# checks them.
#
#   1. The source (the repository's files, tracked and new, without build
#      trees) copied to <build>/package/amd64/src and armhf/src, and to a
#      second folder <build>/package/again/amd64-second/src; there
#      `dpkg-buildpackage -b` (armhf: -aarmhf, cross built), the three at
#      once. SOURCE_DATE_EPOCH is the commit's time.
#   2. Each architecture: the seven packages there, their contents and
#      control data (shlibs and the ldconfig trigger, conffiles, maintainer
#      scripts through deb-systemd-helper / deb-systemd-invoke), lintian
#      (0 errors, 0 warnings), hardening (hardening-check on every ELF file,
#      the build flags of every compiled file), detached debug symbols by
#      build id, the plug-in's NEEDED list, no build path in any file.
#   3. Reproducible: the amd64 packages of the two folders are the same
#      bytes (amd64 only, for time).
#   4. The service unit: systemd-analyze security scores it 2.0 or lower.
#   5. The packages unpacked into a scratch root (dpkg -x, no root needed);
#      the tools run from there (armhf under qemu-arm): --help, the man
#      pages against --help, two simulated rounds with the installed plug-in
#      and example site, q816-inspect on the stored record, the packaged
#      /etc/smd-host configuration.
#   6. The SDK from the -dev package: the out-of-tree example plug-in built
#      with find_package(smdhost) and a host program with pkg-config, one
#      round run; then scripts/check_sdk.sh and scripts/check_abi.sh when
#      they exist.
#
# One line per check, "ok" or "FAILED" with the reason; the last line is the
# summary "package: N passed, N failed (...)". Exit status 0 when every
# check passed, 1 otherwise. Logs: <build>/logs/package-*.
#
# Environment (as scripts/test.sh):
#   JOBS=n              build parallelism in all (default: nproc)
#   Q816_BUILD_ROOT=dir build trees and logs (default: <repo>/build)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${Q816_BUILD_ROOT:-$repo/build}
logs=$build_root/logs
jobs=${JOBS:-$(nproc)}
out=$build_root/package
mkdir -p "$logs" "$out"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/q816-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

version=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
packages=(libsmdframework1 libsmdframework-dev q816-305c2 smd-host
          libsmdframework1-dbgsym q816-305c2-dbgsym smd-host-dbgsym)
declare -A multiarch=([amd64]=x86_64-linux-gnu [armhf]=arm-linux-gnueabihf)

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
  local name=$1 text
  shift
  if text=$("$@" 2>&1); then
    ok "$name"
  else
    bad "$name" "exit status $?"
    printf '%s\n' "$text" | tail -n 20 | sed 's/^/        /'
  fi
}
# report NAME PROBLEM...: ok without problems, else FAILED with them.
report() {
  local name=$1
  shift
  if [ "$#" -eq 0 ]; then ok "$name"; else bad "$name" "$(printf '%s; ' "$@")"; fi
}

deb_of() { echo "$2/$1_${version}_$3.deb"; }

# ---------------------------------------------------------------- builds

# The commit's time stamps the packages; a tree outside git falls back to
# the changelog's date (dpkg-buildpackage's own default).
if epoch=$(git -C "$repo" log -1 --format=%ct 2>/dev/null) && [ -n "$epoch" ]; then
  export SOURCE_DATE_EPOCH=$epoch
fi

# The files of the source package: what git knows, tracked or new and not
# ignored (so uncommitted edits are packaged too), else everything but the
# build trees.
source_files() {
  if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$repo" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$repo/$f" ] || [ -L "$repo/$f" ] && printf '%s\0' "$f"; done
  else
    (cd "$repo" && find . -path ./build -prune -o \( -type f -o -type l \) -print0)
  fi
}

# build DIR ARCH JOBS: copies the source to DIR/src and builds the packages
# of ARCH into DIR. Its log is DIR.log.
build() {
  local dir=$1 arch=$2 n=$3 host=()
  rm -rf "$dir" && mkdir -p "$dir/src"
  source_files | (cd "$repo" && tar --null -T - -cf -) | tar -xf - -C "$dir/src" || return 1
  [ "$arch" = "$(dpkg --print-architecture)" ] || host=(-a"$arch")
  (cd "$dir/src" && dpkg-buildpackage -b -uc -us --no-sign "${host[@]}" -j"$n")
}

n=$(((jobs + 2) / 3))
t0=$SECONDS
declare -A build_dir=([amd64]=$out/amd64 [armhf]=$out/armhf [again]=$out/again/amd64-second)
declare -A build_pid
for b in amd64 armhf again; do
  arch=$b
  [ "$b" = again ] && arch=amd64
  build "${build_dir[$b]}" "$arch" "$n" >"$logs/package-build-$b.log" 2>&1 &
  build_pid[$b]=$!
done
for b in amd64 armhf again; do
  wait "${build_pid[$b]}" || die "dpkg-buildpackage $b" "see $logs/package-build-$b.log"
  ok "dpkg-buildpackage $b"
done
timings+=("builds $(elapsed $((SECONDS - t0)))")

# ---------------------------------------------------------------- per architecture

files_of() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { p = $6; sub(/^\.\//, "", p); print p }' | sort
}

# The ELF files under a folder, one a line.
elf_files() {
  find "$1" -type f -print0 | while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && echo "$f"
  done
}

per_arch() {
  local arch=$1 ma=${multiarch[$1]} dir=${build_dir[$1]} p deb problems=()
  local root=$scratch/root-$arch dbg=$scratch/dbg-$arch
  for p in "${packages[@]}"; do
    deb=$(deb_of "$p" "$dir" "$arch")
    [ -f "$deb" ] || die "$arch packages" "no $(basename "$deb")"
  done
  {
    for p in "${packages[@]}"; do
      deb=$(deb_of "$p" "$dir" "$arch")
      echo "== $(basename "$deb")"
      dpkg-deb -f "$deb"
      dpkg-deb -c "$deb"
    done
  } >"$logs/package-contents-$arch.txt"
  ok "$arch seven packages (list in $logs/package-contents-$arch.txt)"

  # What each package must hold, and no file in two packages.
  declare -A want=(
    [libsmdframework1]="usr/lib/$ma/libsmdframework.so.1 usr/lib/$ma/libsmdframework.so.1.0.0"
    [libsmdframework-dev]="usr/include/smdhost/framework/vdevice.h usr/include/smdhost/framework/pmbus_protocol.h usr/include/smdhost/framework/provider.h usr/include/smdhost/testing/recording_controller.h usr/lib/$ma/libsmdframework.so usr/lib/$ma/libsmdtesting.a usr/lib/$ma/cmake/smdhost/smdhostConfig.cmake usr/lib/$ma/cmake/smdhost/smdhostTargets.cmake usr/lib/$ma/pkgconfig/smdhost.pc usr/share/q816/examples/out_of_tree_plugin/CMakeLists.txt"
    [q816-305c2]="usr/lib/$ma/smd/plugins/q816_305c2.so"
    [smd-host]="usr/bin/smd-host usr/bin/q816-sim usr/bin/q816-inspect lib/systemd/system/smd-host.service etc/smd-host/site.json etc/smd-host/ini/q816_305c2.ini usr/share/man/man1/smd-host.1.gz usr/share/man/man1/q816-sim.1.gz usr/share/man/man1/q816-inspect.1.gz usr/share/man/man5/smd-host-site.json.5.gz usr/share/doc/smd-host/README.Debian usr/share/q816/examples/site-mode1.json usr/share/q816/examples/scenarios/quiet.json"
  )
  local have f
  for p in "${!want[@]}"; do
    have=$(files_of "$(deb_of "$p" "$dir" "$arch")")
    for f in ${want[$p]} "usr/share/doc/$p/copyright" "usr/share/doc/$p/changelog.gz"; do
      grep -qxF "$f" <<<"$have" || problems+=("$p lacks $f")
    done
  done
  local dups
  dups=$(for p in "${packages[@]}"; do files_of "$(deb_of "$p" "$dir" "$arch")" | grep -v '^usr/share/doc/'; done |
    sort | uniq -d | tr '\n' ' ')
  [ -z "$dups" ] || problems+=("in two packages: $dups")
  report "$arch package contents" "${problems[@]}"

  # Control data.
  problems=()
  local ctl=$scratch/ctl-$arch
  for p in "${packages[@]}"; do
    deb=$(deb_of "$p" "$dir" "$arch")
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || problems+=("$p: Architecture $(dpkg-deb -f "$deb" Architecture)")
    mkdir -p "$ctl/$p" && dpkg-deb -e "$deb" "$ctl/$p"
  done
  grep -qxF "libsmdframework 1 libsmdframework1 (>= 1.0.0)" "$ctl/libsmdframework1/shlibs" 2>/dev/null ||
    problems+=("libsmdframework1: shlibs is '$(cat "$ctl/libsmdframework1/shlibs" 2>/dev/null)'")
  grep -qx "activate-noawait ldconfig" "$ctl/libsmdframework1/triggers" 2>/dev/null ||
    problems+=("libsmdframework1: no ldconfig trigger")
  for p in q816-305c2 smd-host; do
    grep -q "libsmdframework1 (>= 1.0.0)" <<<"$(dpkg-deb -f "$(deb_of "$p" "$dir" "$arch")" Depends)" ||
      problems+=("$p does not depend on libsmdframework1 (>= 1.0.0)")
  done
  for p in libsmdframework1 q816-305c2; do
    grep -qE 'sqlite|libsystemd' <<<"$(dpkg-deb -f "$(deb_of "$p" "$dir" "$arch")" Depends)" &&
      problems+=("$p depends on SQLite or libsystemd")
  done
  grep -q libsystemd0 <<<"$(dpkg-deb -f "$(deb_of smd-host "$dir" "$arch")" Depends)" ||
    problems+=("smd-host does not depend on libsystemd0")
  [ "$(sort "$ctl/smd-host/conffiles" 2>/dev/null)" = "$(files_of "$(deb_of smd-host "$dir" "$arch")" | grep '^etc/' | sed 's|^|/|')" ] ||
    problems+=("smd-host: conffiles are not the files in /etc")
  for f in postinst prerm postrm; do
    [ -x "$ctl/smd-host/$f" ] || problems+=("smd-host: no $f")
  done
  grep -q "deb-systemd-helper" "$ctl/smd-host/postinst" || problems+=("postinst without deb-systemd-helper")
  grep -q "deb-systemd-invoke try-restart smd-host.service" "$ctl/smd-host/postinst" || problems+=("postinst restarts nothing on upgrade")
  grep -q "deb-systemd-invoke stop smd-host.service" "$ctl/smd-host/prerm" || problems+=("prerm does not stop the service")
  grep -q "deb-systemd-helper purge" "$ctl/smd-host/postrm" || problems+=("postrm without deb-systemd-helper purge")
  # Installed, not enabled nor started: an enable only where it was enabled
  # before (an upgrade), no start at all.
  grep -qE 'deb-systemd-invoke (start|restart)|systemctl (enable|start)' "$ctl/smd-host/postinst" &&
    problems+=("postinst starts or enables the service")
  [ "$(grep -c 'deb-systemd-helper enable' "$ctl/smd-host/postinst")" -eq \
    "$(grep -A2 'was-enabled' "$ctl/smd-host/postinst" | grep -c 'deb-systemd-helper enable')" ] ||
    problems+=("postinst enables the service on a fresh install")
  report "$arch control data (shlibs, ldconfig trigger, conffiles, maintainer scripts)" "${problems[@]}"

  # lintian on every package, through the .changes file.
  local lint=$logs/package-lintian-$arch.txt errors warnings
  lintian --pedantic -I -E --show-overrides --tag-display-limit 0 \
    "$dir/q816-305c2_${version}_$arch.changes" 2>&1 |
    grep -v '^running with root privileges' >"$lint"
  errors=$(grep -c '^E: ' "$lint")
  warnings=$(grep -c '^W: ' "$lint")
  echo "        lintian $arch ($(grep -c '^[IPX]: ' "$lint") info/pedantic/experimental, $(grep -c '^O: ' "$lint") overridden with their reasons, N:):"
  sed 's/^/        /' "$lint"
  [ "$errors" -eq 0 ] && [ "$warnings" -eq 0 ] && [ -s "$lint" -o "$errors" -eq 0 ] &&
    ok "$arch lintian: 0 errors, 0 warnings" ||
    bad "$arch lintian" "$errors errors, $warnings warnings (see $lint)"

  # Unpacked: the programs and libraries, and the debug symbols apart.
  rm -rf "$root" "$dbg" && mkdir -p "$root" "$dbg"
  for p in libsmdframework1 libsmdframework-dev q816-305c2 smd-host; do
    dpkg -x "$(deb_of "$p" "$dir" "$arch")" "$root" || die "dpkg -x $p $arch" "failed"
  done
  for p in libsmdframework1-dbgsym q816-305c2-dbgsym smd-host-dbgsym; do
    dpkg -x "$(deb_of "$p" "$dir" "$arch")" "$dbg" || die "dpkg -x $p $arch" "failed"
  done

  # Hardening of the linked files (hardening-check: PIE for programs, stack
  # protector, RELRO, BIND_NOW), and of every compiled file (its flags in
  # the build's compile_commands.json: FORTIFY, stack protector, the build
  # path mapped away). hardening-check's own FORTIFY verdict cannot tell a
  # file whose every call the compiler proved safe (q816-sim) from one built
  # without it; the flags can.
  local elfs hc=$logs/package-hardening-$arch.txt kind id
  mapfile -t elfs < <(elf_files "$root")
  problems=()
  : >"$hc"
  for f in "${elfs[@]}"; do
    hardening-check --nofortify --nocfprotection "$f" >>"$hc" 2>&1 ||
      problems+=("${f#"$root"/}")
  done
  local cc
  cc=$(find "$dir/src" -maxdepth 2 -name compile_commands.json -path '*obj-*' | head -n 1)
  if [ -z "$cc" ]; then
    problems+=("no compile_commands.json in the build tree")
  else
    local lacking
    lacking=$(grep '"command"' "$cc" | grep -vc -- '-D_FORTIFY_SOURCE=2.*-fstack-protector-strong\|-fstack-protector-strong.*-D_FORTIFY_SOURCE=2')
    [ "$lacking" -eq 0 ] || problems+=("$lacking compiled files without -D_FORTIFY_SOURCE=2 and -fstack-protector-strong")
    [ "$(grep '"command"' "$cc" | grep -vc -- '-ffile-prefix-map=')" -eq 0 ] ||
      problems+=("compiled files without -ffile-prefix-map")
    echo "compiled files: $(grep -c '"command"' "$cc"), all with -D_FORTIFY_SOURCE=2 -fstack-protector-strong -ffile-prefix-map" >>"$hc"
  fi
  [ "${#elfs[@]}" -ge 5 ] || problems+=("only ${#elfs[@]} ELF files")
  report "$arch hardening of ${#elfs[@]} ELF files (see $hc)" "${problems[@]}"

  # Debug symbols: each shipped ELF file is stripped and its build id has a
  # .debug file in a -dbgsym package. Static archives carry none.
  problems=()
  for f in "${elfs[@]}"; do
    [[ $f == *.a ]] && continue
    id=$(readelf -n "$f" 2>/dev/null | awk '/Build ID:/ { print $3 }')
    if [ -z "$id" ]; then
      problems+=("${f#"$root"/}: no build id")
      continue
    fi
    [ -f "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
      problems+=("${f#"$root"/}: no .debug for $id")
    [ "$(readelf -S "$f" | grep -c '\.debug_info')" -eq 0 ] || problems+=("${f#"$root"/}: not stripped")
  done
  report "$arch detached debug symbols by build id" "${problems[@]}"

  # What the plug-in needs at run time: the framework, JsonCpp and the C and
  # C++ runtimes. armhf objects also name the dynamic loader, which is libc6's.
  local needed allowed="libsmdframework.so.1 libjsoncpp.so.25 libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6"
  [ "$arch" = armhf ] && allowed+=" ld-linux-armhf.so.3"
  needed=$(readelf -d "$root/usr/lib/$ma/smd/plugins/q816_305c2.so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  problems=()
  for f in $needed; do
    grep -qw -- "$f" <<<"$allowed" || problems+=("needs $f")
  done
  grep -qw libsmdframework.so.1 <<<"$needed" || problems+=("does not need libsmdframework.so.1")
  report "$arch plug-in NEEDED: $needed" "${problems[@]}"

  # 32-bit ARM throughout the armhf packages.
  if [ "$arch" = armhf ]; then
    problems=()
    for f in "${elfs[@]}"; do
      [[ $(file -b "$f") =~ ^(ELF\ 32-bit\ LSB\ .*ARM|current\ ar\ archive) ]] ||
        problems+=("${f#"$root"/}: $(file -b "$f")")
    done
    report "armhf ELF files are 32-bit ARM" "${problems[@]}"
  fi

  # Nothing names the build tree: the paths are mapped to "." (debug
  # information included).
  local leaks
  leaks=$(grep -rlF "$dir/src" "$root" "$dbg" 2>/dev/null | sed "s|^$scratch/||" | tr '\n' ' ')
  report "$arch no build paths in the packages" ${leaks:+"$leaks"}
}

per_arch amd64
per_arch armhf

# ---------------------------------------------------------------- reproducible

repro() {
  local p a b differ=()
  for p in "${packages[@]}"; do
    a=$(deb_of "$p" "${build_dir[amd64]}" amd64)
    b=$(deb_of "$p" "${build_dir[again]}" amd64)
    if ! cmp -s "$a" "$b"; then
      differ+=("$p")
      {
        echo "== $p"
        diff <(dpkg-deb -c "$a") <(dpkg-deb -c "$b")
        diff <(dpkg-deb -I "$a") <(dpkg-deb -I "$b")
      } >>"$logs/package-repro.txt"
    fi
  done
  echo "        $(sha256sum "$(deb_of smd-host "${build_dir[amd64]}" amd64)" | cut -c1-16)… smd-host, both folders" >&2
  report "amd64 packages built in ${build_dir[amd64]#"$build_root"/} and ${build_dir[again]#"$build_root"/} are the same bytes (7 packages)" \
    ${differ[@]:+"differ: ${differ[*]} (see $logs/package-repro.txt)"}
}
: >"$logs/package-repro.txt"
repro 2>&1

# ---------------------------------------------------------------- the unit

unit=$scratch/root-amd64/lib/systemd/system/smd-host.service
unit_check() {
  local text score problems=()
  text=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1)
  printf '%s\n' "$text" >"$logs/package-unit-security.txt"
  score=$(sed -n 's/.*Overall exposure level for smd-host.service: \([0-9.]*\).*/\1/p' <<<"$text")
  echo "        $(grep 'Overall exposure' <<<"$text")"
  grep -E '^✗' <<<"$text" | sed 's/  */ /g; s/^/        /'
  if [ -z "$score" ]; then
    problems+=("no score: $(tail -n 3 <<<"$text" | tr '\n' ' ')")
  elif ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
    problems+=("exposure $score above 2.0")
  fi
  for f in 'Type=notify' 'WatchdogSec=' 'RestartPreventExitStatus=2' 'Restart=on-failure' \
           'StateDirectory=smd-host' 'DeviceAllow=char-ttyS rw' 'SupplementaryGroups=dialout'; do
    grep -q "^$f" "$unit" || problems+=("no $f")
  done
  report "unit: systemd-analyze security ${score:-?} (2.0 or lower), notify, watchdog, no restart on status 2" "${problems[@]}"
}
if [ -f "$unit" ]; then unit_check; else bad "unit" "no $unit"; fi

# ---------------------------------------------------------------- installed tools

run_tools() {
  local arch=$1 ma=${multiarch[$1]} root=$scratch/root-$1 run=$scratch/run-$1 emu=()
  [ "$arch" = armhf ] && emu=(qemu-arm -L / -E "LD_LIBRARY_PATH=$root/usr/lib/$ma")
  mkdir -p "$run"
  local examples=$root/usr/share/q816/examples plugin=$root/usr/lib/$ma/smd/plugins/q816_305c2.so
  tool() { LD_LIBRARY_PATH=$root/usr/lib/$ma "${emu[@]}" "$root/usr/bin/$@"; }
  help_of() {
    local text
    text=$(tool "$1" --help) || return 1
    grep -q -e "$1" -e Usage <<<"$text"
  }
  local t
  for t in smd-host q816-sim q816-inspect; do check "$arch installed $t --help" help_of "$t"; done
  if [ "$arch" = amd64 ]; then
    check "amd64 man pages match --help" env LD_LIBRARY_PATH="$root/usr/lib/$ma" \
      bash "$repo/scripts/check_man_pages.sh" \
      "$root/usr/share/man/man1" "$root/usr/bin/smd-host" "$root/usr/bin/q816-sim" "$root/usr/bin/q816-inspect"
  fi
  # The example site names the installed plug-in relative to its folder.
  simulate_run() {
    (cd "$run" && tool smd-host "$examples/site-mode1.json" --simulate "$examples/scenarios/mains-failure.json" \
      --rounds 2 --interval 0 --history "$run/history.db" --json -v --events "$run/events.jsonl" >"$run/out.txt") || return 1
    grep '"event":"stop"' "$run/events.jsonl" | grep -q '"completed":2' || { cat "$run/events.jsonl"; return 1; }
    [ "$(grep -c '"event":"history"' "$run/events.jsonl")" -eq 2 ] || { echo "not 2 history rows"; return 1; }
  }
  check "$arch installed smd-host --simulate, 2 rounds with the installed plug-in" simulate_run
  decode_run() {
    local text
    text=$(tool q816-inspect decode --db "$run/history.db") || return 1
    grep -q "data id: 1001" <<<"$text"
  }
  check "$arch installed q816-inspect decodes the stored record" decode_run
  # The packaged site configuration, with the scratch root for /usr and
  # /etc/smd-host.
  packaged_run() {
    (cd "$run" && tool smd-host "$root/etc/smd-host/site.json" --plugin "$plugin" \
      --workdir "$root/etc/smd-host" --history "$run/site-history.db" --simulate quiet \
      --rounds 1 --interval 0 >/dev/null)
  }
  check "$arch packaged /etc/smd-host/site.json runs" packaged_run
  packaged_lint() {
    sed "s|\"/etc/smd-host\"|\"$root/etc/smd-host\"|; s|\"/usr/lib/|\"$root/usr/lib/|" \
      "$root/etc/smd-host/site.json" >"$run/site.json"
    tool q816-inspect lint --config "$run/site.json" --ini "$root/etc/smd-host/ini/q816_305c2.ini"
  }
  check "$arch packaged configuration and rule file lint clean" packaged_lint
}
run_tools amd64
if command -v qemu-arm >/dev/null; then run_tools armhf; else bad "armhf tools under qemu-arm" "no qemu-arm"; fi

# ---------------------------------------------------------------- SDK

root=$scratch/root-amd64
ma=x86_64-linux-gnu
oot=$scratch/oot
oot_dest=$scratch/oot-dest
echo_plugin=$oot_dest$root/usr/lib/$ma/smd/plugins/echo_device.so
oot_build() {
  cmake -S "$root/usr/share/q816/examples/out_of_tree_plugin" -B "$oot" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr" || return 1
  # The package found is the unpacked one, not one installed on this machine.
  grep -q "^smdhost_DIR:PATH=$root/" "$oot/CMakeCache.txt" || { grep '^smdhost_DIR' "$oot/CMakeCache.txt"; return 1; }
  cmake --build "$oot" && DESTDIR=$oot_dest cmake --install "$oot" || return 1
  [ -f "$echo_plugin" ] || { echo "not installed into the packaged plug-in directory"; (cd "$oot_dest" && find . -type f); return 1; }
}
check "SDK: out-of-tree plug-in builds with find_package(smdhost) from the -dev package" oot_build
pc_build() {
  local flags include
  flags=$(PKG_CONFIG_PATH=$root/usr/lib/$ma/pkgconfig pkg-config --cflags --libs smdhost-testing smdhost) ||
    return 1
  include=$(grep -oE -- '-I[^ ]+' <<<"$flags" | head -n 1)
  [ "$(realpath -m "${include#-I}")" = "$root/usr/include" ] || { echo "pkg-config smdhost: $flags"; return 1; }
  # shellcheck disable=SC2086
  c++ -std=c++17 -Wall -Wextra -o "$scratch/try_plugin" \
    "$root/usr/share/q816/examples/out_of_tree_plugin/try_plugin.cpp" $flags -ldl
}
check "SDK: host program builds with pkg-config smdhost-testing smdhost" pc_build
check "SDK: host program loads the plug-in and runs its round" \
  env LD_LIBRARY_PATH="$root/usr/lib/$ma" "$scratch/try_plugin" "$echo_plugin"

# The SDK's own checks (the example plug-in's test suite against the
# installed kit) and the framework's ABI check against its baseline: run
# with the unpacked root when the scripts are there.
# The ABI check reads the library's debug information from the root's
# /usr/lib/debug: the -dbgsym packages join the root for it.
if [ -f "$repo/scripts/check_sdk.sh" ]; then
  check "check_sdk.sh against the packaged amd64 root" bash "$repo/scripts/check_sdk.sh" "$root" "$ma"
else
  echo "skip    check_sdk.sh: not in this tree"
fi
if [ -f "$repo/scripts/check_abi.sh" ]; then
  for arch in amd64 armhf; do
    cp -a "$scratch/dbg-$arch/usr/lib/debug" "$scratch/root-$arch/usr/lib/"
    check "$arch framework ABI against its baseline (check_abi.sh, packaged library)" \
      bash "$repo/scripts/check_abi.sh" "$scratch/root-$arch" "${multiarch[$arch]}"
  done
else
  echo "skip    check_abi.sh: not in this tree"
fi

echo "packages: $(cd "$out" && ls amd64/*.deb armhf/*.deb | tr '\n' ' ')"
summary
[ "$failed" -eq 0 ]
