# The package suite of scripts/test.sh: scripts/package.sh builds the amd64
# and armhf Debian packages with debhelper in <build>/package/ and checks
# them (contents, control data, lintian, hardening, debug symbols,
# reproducibility, the unit's sandbox score, the installed tools running,
# the SDK built against from outside). One case per check.
suite_package() {
  local log=$logs/package.log start=$SECONDS
  Q816_BUILD_ROOT=$build_root JOBS=$jobs bash "$repo/scripts/package.sh" >"$log" 2>&1
  local rc=$? p f
  p=$(grep -c '^ok ' "$log")
  f=$(grep -c '^FAILED ' "$log")
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1  # the script broke off before any check
  fi
  record package "$p" "$f" " (builds and checks $(elapsed $((SECONDS - start))); see $log)"
}
add_suite package
