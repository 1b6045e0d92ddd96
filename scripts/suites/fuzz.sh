# The fuzz suite of scripts/test.sh: every committed seed and regression
# input through its target once, whole (scripts/fuzz.sh --replay), so that
# a model gone stale or a fault come back fails here; then every target for
# 10 s, all at once, from its committed corpus (scripts/fuzz.sh --smoke).
# One case per target and run; a finding is a failure.
suite_fuzz() {
  local log=$logs/fuzz.log start=$SECONDS rc=0
  : >"$log"
  Q816_FUZZ_BUILD_DIR=$build_root/fuzz bash "$repo/scripts/fuzz.sh" --replay \
    --build-jobs "$jobs" >>"$log" 2>&1 || rc=$?
  Q816_FUZZ_BUILD_DIR=$build_root/fuzz bash "$repo/scripts/fuzz.sh" --smoke \
    --build-jobs "$jobs" >>"$log" 2>&1 || rc=$?
  local p f
  p=$(grep -cE '^[a-z_]+ +ok ' "$log")
  f=$(grep -cE '^[a-z_]+ +FINDING ' "$log")
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1  # the build or a target failed before any summary
  fi
  record fuzz "$p" "$f" " (replay of the corpora, then 10 s per target, $(elapsed $((SECONDS - start))); see $log)"
}
add_suite fuzz
