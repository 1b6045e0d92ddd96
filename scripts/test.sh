#!/usr/bin/env bash
# Builds and runs every test suite: native, ASan+UBSan, TSan, and the armhf
# cross build under qemu-arm. Exits non-zero when any suite fails. The last
# lines are one summary per suite and then "N passed, N failed", which CI reads.
#
#   scripts/test.sh              every suite
#   scripts/test.sh native tsan  only these
#
# Environment:
#   JOBS=n              build and test parallelism (default: nproc)
#   Q816_BUILD_ROOT=dir build trees and logs (default: <repo>/build)
#   Q816_SKIP_DEPS=1    do not run scripts/install-deps.sh
#
# A later suite (a bounded fuzzing run, a package build, a soak test) is one
# file scripts/suites/<name>.sh defining suite_<name> and calling
# `add_suite <name>`; it builds with cmake_suite or its own commands and ends
# with `record <name> <passed> <failed> [note]`.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo" || exit 2
build_root=${Q816_BUILD_ROOT:-$repo/build}
logs=$build_root/logs
jobs=${JOBS:-$(nproc)}

SUITES=(native asan tsan armhf)
declare -A passed failed note
recorded=()

add_suite() { SUITES+=("$1"); }

record() {
  passed[$1]=$2
  failed[$1]=$3
  note[$1]=${4:-}
  recorded+=("$1")
}

elapsed() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Counts the test cases of one GoogleTest XML report: "passed failed skipped".
count_cases() {
  awk '
    function finish() {
      if (!open) return
      if (bad) f++; else if (ran) p++; else s++
      open = 0
    }
    /<testcase / {
      open = 1; bad = 0
      ran = ($0 ~ /status="run"/) && ($0 !~ /result="(skipped|suppressed)"/)
      if ($0 ~ /\/>[[:space:]]*$/) finish()
      next
    }
    /<failure/ { if (open) bad = 1 }
    /<\/testcase>/ { finish() }
    END { print p + 0, f + 0, s + 0 }
  ' "$1"
}

# Runs ctest in a build tree (through the suite's `launcher` command, if it
# sets one) and records the suite. Counts are test cases from the GoogleTest
# reports; an executable that fails outside its test cases (a crash, a
# sanitizer report at exit, a timeout) adds one failure, and a test without a
# report counts as one case.
run_ctest() {
  local name=$1 dir=$2 log=$3
  shift 3
  local xml=$logs/$name-xml
  rm -rf "$xml" && mkdir -p "$xml"
  local start=$SECONDS
  GTEST_OUTPUT="xml:$xml/" GTEST_COLOR=no \
    "${launcher[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error \
    "$@" >>"$log" 2>&1
  local rc=$? t=$((SECONDS - start))

  local p=0 f=0 s=0 line test status cp cf cs
  while read -r line; do
    [[ $line =~ Test\ +#[0-9]+:\ ([^ ]+)\ \.*\ *(\*+)?\ *([A-Za-z].*)$ ]] || continue
    test=${BASH_REMATCH[1]}
    status=${BASH_REMATCH[3]}
    if [ -f "$xml/$test.xml" ]; then
      read -r cp cf cs < <(count_cases "$xml/$test.xml")
      p=$((p + cp)) f=$((f + cf)) s=$((s + cs))
      if [[ $status != Passed* ]] && [ "$cf" -eq 0 ]; then f=$((f + 1)); fi
    elif [[ $status == Passed* ]]; then
      p=$((p + 1))
    else
      f=$((f + 1))
    fi
  done < <(grep -E 'Test +#[0-9]+: ' "$log")
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    f=1  # ctest itself failed: no tests found, or it could not start
  fi
  f=$((f + ${build_failed:-0}))
  local extra=""
  [ "$s" -gt 0 ] && extra=", $s skipped"
  record "$name" "$p" "$f" "$extra (${build_note:+$build_note, }tests $(elapsed "$t"))"
}

# Configures and builds a preset into $build_root/<name>. A configure failure
# records the suite as one failure and returns 1. The build keeps going past a
# failing target, so the tests that did build still run; the failed build
# counts as one more failure (build_failed). Extra arguments go to the
# configure step.
cmake_suite() {
  local name=$1 preset=$2
  shift 2
  local dir=$build_root/$name log=$logs/$name.log
  : >"$log"
  local start=$SECONDS
  echo "== configure $preset" >>"$log"
  if ! cmake --preset "$preset" -B "$dir" "$@" >>"$log" 2>&1; then
    record "$name" 0 1 " (configure failed, see $log)"
    return 1
  fi
  echo "== build" >>"$log"
  if ! cmake --build "$dir" -j "$jobs" -- -k 0 >>"$log" 2>&1; then
    build_failed=1
    build_note="BUILD FAILED in $(elapsed $((SECONDS - start))), see $log"
  else
    build_note="build $(elapsed $((SECONDS - start)))"
  fi
}

# The suites' trees carry line tables only (-g1): sanitizer reports and
# backtraces keep function, file and line, and the builds take a fifth to a
# quarter less time than with full debug information.
readonly OPTIMIZED_FLAGS="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
readonly DEBUG_FLAGS="-DCMAKE_CXX_FLAGS_DEBUG=-g1"

suite_native() {
  local build_note="" build_failed=0 launcher=()
  cmake_suite native default "$OPTIMIZED_FLAGS" || return
  run_ctest native "$build_root/native" "$logs/native.log"
}

suite_asan() {
  local build_note="" build_failed=0 launcher=()
  cmake_suite asan asan "$DEBUG_FLAGS" || return
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan "$build_root/asan" "$logs/asan.log"
}

suite_tsan() {
  local build_note="" build_failed=0 launcher=()
  cmake_suite tsan tsan "$DEBUG_FLAGS" || return
  # ThreadSanitizer cannot map its shadow memory under some kernels' address
  # randomisation; without it (where the system allows) the runs are the same.
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    launcher=(setarch "$(uname -m)" -R)
  fi
  TSAN_OPTIONS=second_deadlock_stack=1:halt_on_error=1:suppressions=$repo/scripts/tsan-suppressions.txt \
    run_ctest tsan "$build_root/tsan" "$logs/tsan.log"
}

suite_armhf() {
  local build_note="" build_failed=0 launcher=()
  cmake_suite armhf armhf "$OPTIMIZED_FLAGS" || return
  # A toolchain that fell back to the build machine's compiler would pass
  # every test natively; the binaries must be 32-bit ARM.
  local exe bad=()
  for exe in "$build_root"/armhf/tests/*_tests "$build_root"/armhf/plugin/q816_305c2.so; do
    [ -f "$exe" ] || continue
    file -bL "$exe" | grep -q '^ELF 32-bit LSB .*ARM' || bad+=("${exe#"$build_root"/}")
  done
  if [ "${#bad[@]}" -gt 0 ]; then
    echo "not 32-bit ARM: ${bad[*]}" >>"$logs/armhf.log"
    record armhf 0 1 " (not 32-bit ARM: ${bad[*]})"
    return
  fi
  run_ctest armhf "$build_root/armhf" "$logs/armhf.log"
}

main() {
  local suite f
  for f in "$repo"/scripts/suites/*.sh; do
    # shellcheck source=/dev/null
    [ -f "$f" ] && source "$f"
  done
  local wanted=("$@")
  [ "${#wanted[@]}" -gt 0 ] || wanted=("${SUITES[@]}")
  for suite in "${wanted[@]}"; do
    if ! declare -F "suite_$suite" >/dev/null; then
      echo "test.sh: no suite '$suite' (have: ${SUITES[*]})" >&2
      exit 2
    fi
  done

  mkdir -p "$logs"
  if [ "${Q816_SKIP_DEPS:-0}" != 1 ]; then
    if ! bash "$repo/scripts/install-deps.sh" >"$logs/install-deps.log" 2>&1; then
      cat "$logs/install-deps.log" >&2
      echo "install-deps failed"
      echo "0 passed, 1 failed"
      exit 1
    fi
  fi

  local start=$SECONDS
  for suite in "${wanted[@]}"; do
    echo "test.sh: suite $suite (log $logs/$suite.log)"
    local t0=$SECONDS
    "suite_$suite"
    if [ -z "${failed[$suite]+set}" ]; then
      record "$suite" 0 1 " (the suite recorded no result)"
    fi
    echo "test.sh: suite $suite done in $(elapsed $((SECONDS - t0)))"
  done

  local total_p=0 total_f=0
  for suite in "${recorded[@]}"; do
    total_p=$((total_p + passed[$suite]))
    total_f=$((total_f + failed[$suite]))
  done
  {
    echo "total time $(elapsed $((SECONDS - start))) at -j$jobs"
    for suite in "${recorded[@]}"; do
      echo "suite $suite: ${passed[$suite]} passed, ${failed[$suite]} failed${note[$suite]}"
    done
    echo "$total_p passed, $total_f failed"
  } | tee "$logs/summary.txt"
  [ "$total_f" -eq 0 ]
}

main "$@"
