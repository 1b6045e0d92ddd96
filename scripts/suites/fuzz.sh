# The bounded fuzzing run of scripts/test.sh: every libFuzzer target for 10 s,
# all at once, from its committed corpus, regression inputs included
# (scripts/fuzz.sh --smoke). One case per target; a finding is a failure.
suite_fuzz() {
  local log=$logs/fuzz.log start=$SECONDS
  Q816_FUZZ_BUILD_DIR=$build_root/fuzz bash "$repo/scripts/fuzz.sh" --smoke --build-jobs "$jobs" \
    >"$log" 2>&1
  local rc=$? p f
  p=$(grep -cE '^[a-z_]+ +ok ' "$log")
  f=$(grep -cE '^[a-z_]+ +FINDING ' "$log")
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1  # the build or a target failed before any summary
  fi
  record fuzz "$p" "$f" " (build and 10 s per target, $(elapsed $((SECONDS - start))); see $log)"
}
add_suite fuzz
