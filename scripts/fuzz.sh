#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan, UBSan) and runs each
# for a while from a copy of its committed corpus, so the corpus in the tree
# never grows. Fails when any target finds something; the input is kept.
#
#   scripts/fuzz.sh [seconds]       every target for `seconds` each (default 60)
#   scripts/fuzz.sh --smoke         10 s each, all at once: the bounded run of
#                                   scripts/test.sh
#   options: --build-dir DIR (default build/fuzz, or $Q816_FUZZ_BUILD_DIR)
#            --jobs N        targets run side by side (default: the CPUs we
#                            may use; in a smoke run every target at once)
#            --build-jobs N  parallel build jobs (default: the CPUs we may use)
#            --only NAME     one target (frame_decoder, init_setting, rule_file,
#                            device_io_control, round); may be repeated
#
# One line per target: runs, corpus size before and after, and the finding.
# Findings are copied to <build-dir>/fuzz-findings/<target>/ with the log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=60
build="${Q816_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs=""
build_jobs="$(nproc)"
smoke=0
targets=(frame_decoder init_setting rule_file device_io_control round number_text)
only=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) seconds=10; smoke=1 ;;
    --build-dir) build="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --build-jobs) build_jobs="$2"; shift ;;
    --only) only+=("$2"); shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    ''|*[!0-9]*) echo "fuzz.sh: unknown argument '$1'" >&2; exit 2 ;;
    *) seconds="$1" ;;
  esac
  shift
done
[[ ${#only[@]} -gt 0 ]] && targets=("${only[@]}")
# A smoke run is bounded by the clock, not by CPU: all targets at once take
# 10 s in all, however few the cores.
if [[ -z "$jobs" ]]; then
  if [[ $smoke -eq 1 ]]; then jobs=${#targets[@]}; else jobs="$(nproc)"; fi
fi
[[ "$jobs" -ge 1 ]] || jobs=1
[[ "$build_jobs" -ge 1 ]] || build_jobs=1

# Longest input per target: the frame decoder needs room for a run-on line
# past the longest frame (4113 bytes); op programs need no more than this.
max_len() {
  case "$1" in
    frame_decoder) echo 8192 ;;
    init_setting|rule_file) echo 4096 ;;
    device_io_control) echo 2048 ;;
    *) echo 1024 ;;
  esac
}

echo "fuzz: configuring and building in $build"
mkdir -p "$build"
cmake --preset fuzz -B "$build" >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log" >&2; exit 1; }
cmake --build "$build" --target fuzzers -j "$build_jobs" >"$build/fuzz-build.log" 2>&1 ||
  { tail -n 60 "$build/fuzz-build.log" >&2; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/q816-fuzz-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Runs one target; leaves its summary line in $scratch/<target>.summary and
# answers 0 when nothing was found.
run_target() {
  local name="$1" dir="$scratch/$1"
  local binary="$build/fuzz/fuzz_$name"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  cp "$root/fuzz/corpus/$name/"* "$dir/corpus/" 2>/dev/null || true
  rm -f "$dir/corpus/"*.py
  local before
  before="$(find "$dir/corpus" -type f | wc -l)"
  local status=0
  # TMPDIR: the targets' own scratch working directories go with ours.
  TMPDIR="$dir/tmp" "$binary" "$dir/corpus" \
    -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=25 \
    -artifact_prefix="$dir/artifacts/" -print_final_stats=1 >"$dir/log" 2>&1 || status=$?
  local runs after
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  after="$(find "$dir/corpus" -type f | wc -l)"
  local found
  found="$(find "$dir/artifacts" -type f | head -n 1)"
  if [[ $status -eq 0 && -z "$found" ]]; then
    printf '%-18s ok       %9s runs in %ss, corpus %s -> %s\n' \
      "$name" "${runs:-?}" "$seconds" "$before" "$after" >"$dir/summary"
    return 0
  fi
  local keep="$build/fuzz-findings/$name"
  mkdir -p "$keep"
  cp "$dir/artifacts/"* "$keep/" 2>/dev/null || true
  cp "$dir/log" "$keep/$name.log"
  local what
  what="$(grep -m1 -E 'ERROR: |oracle failed|SUMMARY: ' "$dir/log" || echo "exit status $status")"
  printf '%-18s FINDING  %9s runs: %s; input and log in %s\n' \
    "$name" "${runs:-?}" "$what" "$keep" >"$dir/summary"
  return 1
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
for name in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz_$name" ]] || { echo "fuzz: no target '$name'" >&2; exit 2; }
done
for name in "${targets[@]}"; do
  run_target "$name" &
  # Keep at most $jobs targets running.
  while [[ "$(jobs -rp | wc -l)" -ge "$jobs" ]]; do wait -n || true; done
done
wait || true

# The summaries, not the exit statuses, tell: a target that died before
# writing one counts as a finding too.
failed=0
for name in "${targets[@]}"; do
  summary="$scratch/$name/summary"
  if [[ -s "$summary" ]]; then
    cat "$summary"
    grep -q ' ok ' "$summary" || failed=1
  else
    printf '%-18s FINDING  the run ended without a summary\n' "$name"
    failed=1
  fi
done

if [[ $failed -ne 0 ]]; then
  echo "fuzz: FINDINGS (see above); reproduce with $build/fuzz/fuzz_<target> <input>" >&2
  exit 1
fi
echo "fuzz: no findings"
