# The long soak of scripts/test.sh: smd-host against the simulator for
# 10,000 unpaced rounds in which each line fault that abandons a round meets
# 5 % of them, from the native tree (built here when the native suite did not
# run first). The native suite's own soak is the short one, 3,000 rounds at
# 1 %; this one is what a unit's line meets in a bad week, every row checked
# against the simulator's journal, nothing lost or stored twice, memory flat.
suite_soak() {
  local log=$logs/soak.log start=$SECONDS dir=$build_root/native
  local xml=$logs/soak-xml/soak_tests.xml
  : >"$log"
  mkdir -p "$logs/soak-xml"
  rm -f "$xml"
  if [ ! -x "$dir/tests/soak_tests" ]; then
    if ! { cmake --preset default -B "$dir" "$OPTIMIZED_FLAGS" &&
      cmake --build "$dir" -j "$jobs" --target soak_tests smd-host q816_305c2; } >>"$log" 2>&1; then
      record soak 0 1 " (build failed, see $log)"
      return
    fi
  fi
  (cd "$dir/tests" && TZ=UTC0 Q816_SOAK_ROUNDS=10000 Q816_SOAK_ABANDON_SHARE=0.05 \
    ./soak_tests --gtest_filter='SoakTest.*' --gtest_output="xml:$xml") >>"$log" 2>&1
  local rc=$? p=0 f=0 s=0
  if [ -f "$xml" ]; then
    read -r p f s < <(count_cases "$xml")
  fi
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1  # the program died outside a test case
  fi
  record soak "$p" "$f" " (10,000 rounds, 5 % of each fault, $(elapsed $((SECONDS - start))); see $log)"
}
add_suite soak
