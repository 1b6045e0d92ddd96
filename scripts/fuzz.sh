#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan, UBSan) and runs
# them. Fails when any target finds something; the input is kept.
#
#   scripts/fuzz.sh [seconds]     every target for `seconds` each (default 60)
#                                 from a copy of its committed corpus, so the
#                                 corpus in the tree never grows
#   scripts/fuzz.sh --smoke       10 s each, all at once
#   scripts/fuzz.sh --replay      every committed seed and regression input
#                                 through its target once, whole (no length
#                                 cut): what scripts/test.sh runs first
#   scripts/fuzz.sh --campaign H  all targets for H hours (a fraction is
#                                 fine) across --workers cores, one fuzzing
#                                 process a worker, the workers of a target
#                                 sharing its corpus: a short first slice with
#                                 an even share measures each target's speed,
#                                 then the workers go where the --goal is
#                                 furthest off; then merges and minimises the corpora into
#                                 fuzz/corpus/<target>, minimises findings
#                                 into fuzz/findings/<target>/, prints a table
#                                 per target and a source-based coverage
#                                 report over the new corpora
#   scripts/fuzz.sh --coverage    only the coverage report, over the
#                                 committed corpora
#   options: --build-dir DIR (default build/fuzz, or $Q816_FUZZ_BUILD_DIR)
#            --jobs N        timed runs: targets side by side (default: the
#                            CPUs; in a smoke run every target at once)
#            --workers N     campaign: fuzzing processes in all (default: the CPUs)
#            --goal N        campaign: executions each target should reach
#                            (default 10000000); the workers are shared out
#                            by what each target still needs
#            --build-jobs N  parallel build jobs (default: the CPUs)
#   environment: Q816_FUZZ_SLICE  longest campaign slice in seconds (600)
#            --only NAME     one target (frame_decoder, init_setting, rule_file,
#                            device_io_control, round, number_text, site_config,
#                            scenario, fault_rule, history, mqtt_settings,
#                            outbox, decode, lint); may be repeated
#
# Timed runs print one line per target: runs, executions per second, corpus
# size before and after, and the finding. Findings of timed runs are copied
# to <build-dir>/fuzz-findings/<target>/ with the log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=60
build="${Q816_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs=""
workers="$(nproc)"
build_jobs="$(nproc)"
mode=timed
hours=""
goal=10000000
targets=(frame_decoder init_setting rule_file device_io_control round number_text site_config
         scenario fault_rule history mqtt_settings outbox decode lint)
only=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) seconds=10; mode=smoke ;;
    --replay) mode=replay ;;
    --coverage) mode=coverage ;;
    --campaign) mode=campaign; hours="${2:-}"; shift ;;
    --build-dir) build="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --workers) workers="$2"; shift ;;
    --goal) goal="$2"; shift ;;
    --build-jobs) build_jobs="$2"; shift ;;
    --only) only+=("$2"); shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    ''|*[!0-9]*) echo "fuzz.sh: unknown argument '$1'" >&2; exit 2 ;;
    *) seconds="$1" ;;
  esac
  shift
done
[[ ${#only[@]} -gt 0 ]] && targets=("${only[@]}")
if [[ $mode == campaign ]]; then
  if ! [[ $hours =~ ^[0-9]*\.?[0-9]+$ ]] || [[ $(awk -v h="$hours" 'BEGIN { print (h > 0) }') != 1 ]]; then
    echo "fuzz.sh: --campaign needs a number of hours above 0, such as 1 or 0.05" >&2
    exit 2
  fi
  seconds=$(awk -v h="$hours" 'BEGIN { s = int(h * 3600 + 0.5); print (s < 1 ? 1 : s) }')
fi
# A smoke run is bounded by the clock, not by CPU: all targets at once take
# 10 s in all, however few the cores.
if [[ -z "$jobs" ]]; then
  if [[ $mode == smoke ]]; then jobs=${#targets[@]}; else jobs="$(nproc)"; fi
fi
[[ "$jobs" -ge 1 ]] || jobs=1
[[ "$workers" -ge 1 ]] || workers=1
[[ $goal =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --goal needs a number of executions, such as 10000000" >&2; exit 2; }
[[ "$build_jobs" -ge 1 ]] || build_jobs=1

# Longest input per target: a history database a few pages, the texts room
# for a whole example file; line bytes (the frame decoder makes its run-on
# lines itself) and op programs need no more than this.
max_len() {
  case "$1" in
    history|outbox) echo 8192 ;;
    init_setting|rule_file|site_config|scenario|lint) echo 4096 ;;
    device_io_control|mqtt_settings|decode) echo 2048 ;;
    fault_rule) echo 256 ;;
    *) echo 1024 ;;
  esac
}

# Memory stays flat over hours: no allocation stacks kept (ASan's store of
# them grows without bound), a small quarantine, and libFuzzer's limits
# (per process) say what an input may really use.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0:quarantine_size_mb=16:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25)

configure_and_build() {  # preset directory
  echo "fuzz: configuring and building in $2"
  mkdir -p "$2"
  cmake -S "$root" --preset "$1" -B "$2" >"$2/fuzz-configure.log" 2>&1 ||
    { cat "$2/fuzz-configure.log" >&2; exit 1; }
  cmake --build "$2" --target fuzzers -j "$build_jobs" >"$2/fuzz-build.log" 2>&1 ||
    { tail -n 60 "$2/fuzz-build.log" >&2; exit 1; }
}

seed_files() {  # target: the committed inputs, one per line
  find "$root/fuzz/corpus/$1" -maxdepth 1 -type f ! -name '*.py' | sort
}

# Scratch space in memory where there is some: the targets' own working
# directories (the rule-file target writes its file there) go inside it.
scratch_base="${TMPDIR:-/tmp}"
[[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]] && scratch_base=/dev/shm
scratch="$(mktemp -d "$scratch_base/q816-fuzz-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Coverage of the plug-in, the framework and the tools' parsers, from the
# targets built for source-based coverage (no sanitizers) run once over
# each corpus.
coverage_report() {
  local cov="$root/build/fuzz-coverage"
  configure_and_build fuzz-coverage "$cov"
  local profiles="$scratch/profiles"
  mkdir -p "$profiles"
  local name objects=()
  for name in "${targets[@]}"; do
    mkdir -p "$scratch/cov-$name"
    (cd "$scratch/cov-$name" &&
      LLVM_PROFILE_FILE="$profiles/$name-%p.profraw" ASAN_OPTIONS= \
        "$cov/fuzz/fuzz_$name" -runs=0 -max_len="$(max_len "$name")" "$root/fuzz/corpus/$name" \
        >"$scratch/cov-$name/log" 2>&1) ||
      echo "fuzz: coverage run of $name failed, see the counts with care" >&2
    objects+=(-object "$cov/fuzz/fuzz_$name")
  done
  local library
  while IFS= read -r library; do objects+=(-object "$library"); done < <(
    find "$cov/host" -name 'libsmd*.so*' -type f)
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$scratch/fuzz.profdata"
  local sources=()
  while IFS= read -r source; do sources+=("$source"); done < <(
    cd "$root" && ls device/*.cpp device/*.h generic_device/*.cpp generic_device/*.h \
      generic_device/config/*.cpp generic_device/config/*.h host/framework/src/*.cpp \
      host/framework/include/smdhost/framework/*.h tools/smd_host/site_config.cpp \
      tools/smd_host/site_checks.cpp host/runtime/src/known_members.cpp \
      host/runtime/src/host_settings.cpp host/runtime/src/mqtt_settings.cpp \
      host/runtime/src/outbox.cpp \
      tools/sim/scenario.cpp tools/sim/fault_rule.cpp tools/inspect/history_reader.cpp \
      tools/inspect/decode_command.cpp tools/inspect/record_view.cpp tools/inspect/read_file.cpp \
      tools/inspect/config_lint.cpp tools/inspect/finding.cpp tools/inspect/text_util.cpp \
      2>/dev/null |
      sed "s|^|$root/|")
  echo
  echo "fuzz: line coverage over the corpora (llvm-cov report; Cover columns: regions, functions, lines, branches)"
  # The first object is the binary; the others follow -object.
  # Functions built into more than one target (the framework linked whole
  # into the device targets, inline code) may be reported as "mismatched":
  # llvm-cov takes their counts from the objects whose build matches.
  llvm-cov report -instr-profile="$scratch/fuzz.profdata" "${objects[@]:1}" "${sources[@]}" \
    2>&1 | sed "s|$root/||"
  echo "fuzz: per-line detail: llvm-cov show -instr-profile=<merged> $cov/fuzz/fuzz_<target> <file>"
}

replay() {
  local name failed=0 binary files
  echo "fuzz: every committed input through its target once"
  for name in "${targets[@]}"; do
    binary="$build/fuzz/fuzz_$name"
    mapfile -t files < <(seed_files "$name")
    mkdir -p "$scratch/$name"
    if (cd "$scratch/$name" && "$binary" "${limits[@]}" "${files[@]}" >"$scratch/$name/log" 2>&1); then
      printf '%-18s ok       %5d inputs\n' "$name" "${#files[@]}"
    else
      printf '%-18s FINDING  %s\n' "$name" \
        "$(grep -m1 -E 'oracle failed|ERROR: |runtime error' "$scratch/$name/log" || echo 'failed')"
      grep -E '^Running: ' "$scratch/$name/log" | tail -n 1 | sed 's/^/                   input: /'
      failed=1
    fi
  done
  return $failed
}

# Runs one target for $seconds; leaves its summary line in
# $scratch/<target>/summary and answers 0 when nothing was found.
run_target() {
  local name="$1" dir="$scratch/$1"
  local binary="$build/fuzz/fuzz_$name"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  cp "$root/fuzz/corpus/$name/"* "$dir/corpus/" 2>/dev/null || true
  local before
  before="$(find "$dir/corpus" -type f | wc -l)"
  local status=0
  # TMPDIR: the targets' own scratch working directories go with ours.
  TMPDIR="$dir/tmp" "$binary" "$dir/corpus" "${limits[@]}" \
    -max_total_time="$seconds" -max_len="$(max_len "$name")" \
    -artifact_prefix="$dir/artifacts/" -print_final_stats=1 >"$dir/log" 2>&1 || status=$?
  local runs rate after
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)"
  after="$(find "$dir/corpus" -type f | wc -l)"
  local found
  found="$(find "$dir/artifacts" -type f | head -n 1)"
  if [[ $status -eq 0 && -z "$found" ]]; then
    printf '%-18s ok       %9s runs in %ss, %6s/s, corpus %s -> %s\n' \
      "$name" "${runs:-?}" "$seconds" "${rate:-?}" "$before" "$after" >"$dir/summary"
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

timed() {
  echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
  local name
  for name in "${targets[@]}"; do
    run_target "$name" &
    # Keep at most $jobs targets running.
    while [[ "$(jobs -rp | wc -l)" -ge "$jobs" ]]; do wait -n || true; done
  done
  wait || true
  # The summaries, not the exit statuses, tell: a target that died before
  # writing one counts as a finding too.
  local failed=0 summary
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
  return $failed
}

# Workers per target in the first slice: an even share, the rest to the
# slowest targets first; at least one each.
workers_for() {  # index
  local count=${#targets[@]} share extra
  share=$((workers / count))
  extra=$((workers % count))
  local slow=(round outbox rule_file history device_io_control init_setting site_config scenario
              mqtt_settings decode lint frame_decoder number_text fault_rule)
  local rank=0 name=${targets[$1]} i
  for i in "${!slow[@]}"; do [[ ${slow[$i]} == "$name" ]] && rank=$i; done
  local n=$share
  # Which targets get one more: the `extra` slowest among those present.
  local ahead=0 other j
  for other in "${targets[@]}"; do
    for j in "${!slow[@]}"; do
      [[ ${slow[$j]} == "$other" && $j -lt $rank ]] && ahead=$((ahead + 1))
    done
  done
  [[ $ahead -lt $extra ]] && n=$((n + 1))
  [[ $n -ge 1 ]] || n=1
  echo "$n"
}

is_seed_name() {  # file name: hand-written seeds and regressions keep their names
  [[ ! $1 =~ ^[0-9a-f]{40}$ ]]
}

# Executions of one fuzzing process, from its closing statistics, or from
# its last progress line ("#<executions> …") when it ended on a finding.
worker_runs() {  # log
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" 2>/dev/null | tail -n 1)
  [[ -n $runs ]] || runs=$(grep -aoE '^#[0-9]+' "$1" 2>/dev/null | tail -n 1 | tr -d '#')
  echo "${runs:-0}"
}

# Fuzzes one target until `end` (in $SECONDS) or, given `cap`, until it has
# made that many executions: a fuzzing process on the target's shared
# corpus (each process takes in what the others add to it), started again
# after a finding. Each process adds "<executions> <seconds>" to
# <dir>/<log>.tally. Answers 0 when the cap was reached.
fuzz_until() {  # name home end log [cap]
  local name=$1 dir="$scratch/$1" home=$2 end=$3 log=$4 cap=${5:-}
  local binary="$build/fuzz/fuzz_$1" start=0 left began runs status
  local limit=()
  mkdir -p "$home/tmp"
  while left=$((end - SECONDS)); [[ $left -ge 1 ]]; do
    start=$((start + 1))
    limit=()
    [[ -z $cap ]] || limit=(-runs="$cap")
    began=$SECONDS
    status=0
    (cd "$home" && TMPDIR="$home/tmp" "$binary" "$dir/corpus" "${limits[@]}" -print_funcs=0 \
      -max_total_time="$left" -max_len="$(max_len "$name")" -print_final_stats=1 "${limit[@]}" \
      -artifact_prefix="$dir/artifacts/" >"$home/$log.$start" 2>&1) || status=$?
    runs=$(worker_runs "$home/$log.$start")
    echo "$runs $((SECONDS - began))" >>"$dir/$log.tally"
    if [[ $status -eq 0 ]]; then
      [[ -n $cap && $runs -ge $cap ]] && return 0
      return 1
    fi
    [[ -z $cap ]] || { cap=$((cap - runs)); [[ $cap -gt 0 ]] || return 0; }
    # A finding ends the process: the next one starts after a breath, so
    # that one which fails at once cannot spin.
    sleep 1
  done
  return 1
}

# One worker for `each` seconds on a target. Given a cap (what the target
# still needs to reach the goal) and a next target, a worker that reaches
# the cap before the time is up spends the rest of it on the next target.
worker() {  # name worker each log [cap next]
  local end=$((SECONDS + $3))
  if fuzz_until "$1" "$scratch/$1/w$2" "$end" "$4" "${5:-}" && [[ -n ${6:-} ]]; then
    fuzz_until "$6" "$scratch/$6/w$2-from-$1" "$end" "$4"
  fi
  return 0
}

# Runs, for `each` seconds, <dir>/workers processes of every target, all at
# once (<dir>/cap and <dir>/next: see worker). Then adds the slice's
# executions to <dir>/runs and its worker-seconds to <dir>/seconds, and
# keeps its executions per second and worker in <dir>/rate.
worker_slice() {  # each log
  local each=$1 log=$2 name dir count w cap next
  for name in "${targets[@]}"; do
    dir="$scratch/$name"
    count=$(cat "$dir/workers")
    cap=$(cat "$dir/cap" 2>/dev/null || true)
    next=$(cat "$dir/next" 2>/dev/null || true)
    for ((w = 1; w <= count; ++w)); do
      if [[ $w -eq 1 && -n $cap ]]; then
        worker "$name" "$w" "$each" "$log" "$cap" "$next" &
      else
        worker "$name" "$w" "$each" "$log" &
      fi
    done
  done
  wait || true
  local runs busy
  for name in "${targets[@]}"; do
    dir="$scratch/$name"
    [[ -f $dir/$log.tally ]] || continue
    read -r runs busy < <(awk '{ r += $1; s += $2 } END { print r + 0, s + 0 }' "$dir/$log.tally")
    echo $(($(cat "$dir/runs") + runs)) >"$dir/runs"
    echo $(($(cat "$dir/seconds") + busy)) >"$dir/seconds"
    # A worker that stopped at its cap within seconds tells little of speed
    # once a longer run has told it.
    if [[ $busy -gt 0 && ( $busy -ge 10 || $(cat "$dir/rate") == 0 ) ]]; then
      awk -v r="$runs" -v t="$busy" 'BEGIN { printf "%.1f\n", r / t }' >"$dir/rate"
    fi
  done
  return 0
}

# Shares the workers out for a slice of `each` seconds, with `left` seconds
# of the campaign to go, by what each target still needs: its executions
# short of the goal over its executions per second and worker, in
# worker-seconds. A target wants that over the time left, at least one worker,
# the neediest first, and never more than it can use in the slice; workers
# left over go to the largest remainders, then round the targets, so that
# none sits idle. A target that needs less than one worker's slice gets a
# cap (the executions it lacks) and the neediest target as its next: its
# worker goes on there once the goal is reached.
share_by_need() {  # each left
  local name
  for name in "${targets[@]}"; do
    echo "$name $(cat "$scratch/$name/runs") $(cat "$scratch/$name/rate")"
  done | awk -v workers="$workers" -v goal="$goal" -v each="$1" -v left_s="$2" '
    { name[NR] = $1; rate = ($3 > 0 ? $3 : 1); short[NR] = goal - $2
      need[NR] = (short[NR] > 0 ? short[NR] / rate : 0)
      want[NR] = need[NR] / left_s
      cap[NR] = int(need[NR] / each); if (cap[NR] < need[NR] / each) ++cap[NR]; give[NR] = 0 }
    END {
      n = NR
      for (i = 1; i <= n; ++i) order[i] = i
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j)
        if (need[order[j]] > need[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      # One worker for every target short of the goal, neediest first, so that
      # none is left out of a slice when the goal cannot be met in time;
      # then the rest where the want is furthest from what was given.
      left = workers
      for (k = 1; k <= n && left > 0; ++k) {
        i = order[k]; if (cap[i] == 0) continue
        give[i] = 1; --left
      }
      while (left > 0) {
        best = 0
        for (k = 1; k <= n; ++k) {
          i = order[k]
          if (give[i] < cap[i] && (best == 0 || want[i] - give[i] > want[best] - give[best])) best = i
        }
        if (best == 0) break
        ++give[best]; --left
      }
      while (left > 0) for (k = 1; k <= n && left > 0; ++k) { ++give[order[k]]; --left }
      for (i = 1; i <= n; ++i) {
        if (give[i] == 1 && need[i] < each && short[i] > 0 && order[1] != i)
          print name[i], give[i], int(short[i]) + 1, name[order[1]]
        else
          print name[i], give[i], "-", "-"
      }
    }' | while read -r name count cap next; do
      echo "$count" >"$scratch/$name/workers"
      if [[ $cap == - ]]; then rm -f "$scratch/$name/cap" "$scratch/$name/next"; else
        echo "$cap" >"$scratch/$name/cap"; echo "$next" >"$scratch/$name/next"; fi
    done
}

campaign() {
  local name dir index
  for index in "${!targets[@]}"; do
    name=${targets[$index]}
    dir="$scratch/$name"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    cp "$root/fuzz/corpus/$name/"* "$dir/corpus/" 2>/dev/null || true
    workers_for "$index" >"$dir/workers"
    echo 0 >"$dir/runs"
    echo 0 >"$dir/seconds"
    echo 0 >"$dir/rate"
  done
  if [[ $workers -lt ${#targets[@]} ]]; then
    # Fewer workers than targets: the targets take turns, each for its share
    # of the time, so that the campaign still ends after `seconds`.
    local each=$((seconds / ((${#targets[@]} + workers - 1) / workers)))
    [[ $each -ge 10 ]] || each=10
    echo "fuzz: campaign of ${seconds}s, ${#targets[@]} targets on $workers workers," \
      "${each}s each, $workers at a time"
    local turn=0 i
    while [[ $turn -lt ${#targets[@]} ]]; do
      for index in "${!targets[@]}"; do
        i=$((index - turn))
        [[ $i -ge 0 && $i -lt $workers ]] && echo 1 || echo 0
      done >"$scratch/turns"
      i=0
      while read -r count; do echo "$count" >"$scratch/${targets[$i]}/workers"; i=$((i + 1)); done \
        <"$scratch/turns"
      worker_slice "$each" "log-$((turn / workers + 1))"
      turn=$((turn + workers))
    done
  else
    # A short first slice with an even share measures each target's speed;
    # then the time goes in slices of up to ten minutes, before each of which
    # the workers go where the goal is furthest off, a target that reached
    # it giving its workers up.
    local first=$((seconds / 12))
    [[ $first -le 300 ]] || first=300
    [[ $first -ge 5 ]] || first=$((seconds < 10 ? seconds : 5))
    local rest=$((seconds - first))
    local slice_max=${Q816_FUZZ_SLICE:-600}
    local slices=$(((rest + slice_max - 1) / slice_max))
    local each=$((slices > 0 ? rest / slices : 0))
    echo "fuzz: campaign of ${seconds}s, ${#targets[@]} targets on $workers workers:" \
      "${first}s with an even share, then $slices slices of ${each}s shared out by what each" \
      "target needs to reach $goal executions"
    worker_slice "$first" log-1
    local slice
    for ((slice = 2; slice <= slices + 1; ++slice)); do
      share_by_need "$each" $((each * (slices + 2 - slice)))
      printf 'fuzz: slice %d of %d, workers:' "$slice" "$((slices + 1))"
      for name in "${targets[@]}"; do
        printf ' %s %s (%s)' "$name" "$(cat "$scratch/$name/workers")" "$(cat "$scratch/$name/runs")"
      done
      echo
      worker_slice "$each" "log-$slice"
    done
  fi

  echo "fuzz: merging and minimising the corpora into fuzz/corpus/<target>"
  local file base
  for name in "${targets[@]}"; do
    dir="$scratch/$name"
    binary="$build/fuzz/fuzz_$name"
    local kept="$dir/minimal" committed="$root/fuzz/corpus/$name"
    mkdir -p "$kept" "$committed"
    # Named seeds stay whatever they add; of the rest, what adds coverage.
    for file in "$committed"/* "$dir/corpus"/*; do
      [[ -f $file ]] || continue
      base=$(basename "$file")
      is_seed_name "$base" && [[ $file == "$committed/$base" ]] && cp "$file" "$kept/"
    done
    (cd "$dir" && "$binary" -merge=1 "${limits[@]}" -max_len="$(max_len "$name")" \
      "$kept" "$dir/corpus" "$committed" >"$dir/merge.log" 2>&1) ||
      echo "fuzz: merging $name failed (see $dir/merge.log); its corpus is left as it was" >&2
    if grep -q 'MERGE-OUTER: .* new files' "$dir/merge.log"; then
      find "$committed" -maxdepth 1 -type f -regextype posix-extended \
        -regex '.*/[0-9a-f]{40}' -delete
      for file in "$kept"/*; do
        base=$(basename "$file")
        is_seed_name "$base" || cp "$file" "$committed/"
      done
    fi
  done

  echo "fuzz: minimising findings into fuzz/findings/<target>/"
  local finding found
  for name in "${targets[@]}"; do
    dir="$scratch/$name"
    binary="$build/fuzz/fuzz_$name"
    found=0
    for finding in "$dir/artifacts"/*; do
      [[ -f $finding ]] || continue
      found=$((found + 1))
      mkdir -p "$root/fuzz/findings/$name"
      base=$(basename "$finding")
      cp "$finding" "$root/fuzz/findings/$name/$base"
      # A campaign keeps every crash its workers meet, often the same fault
      # many times: the first few are minimised, the rest kept as they are.
      if [[ $found -le 3 && ( $base == crash-* || $base == leak-* ) ]]; then
        (cd "$dir" && "$binary" -minimize_crash=1 -max_total_time=30 "${limits[@]}" \
          -exact_artifact_path="$root/fuzz/findings/$name/minimized-$base" "$finding" \
          >"$dir/minimize-$base.log" 2>&1) || true
      fi
      # The first lines of what it reported, to read without running it.
      (cd "$dir" && "$binary" "${limits[@]}" "$finding" 2>&1 |
        grep -m3 -E 'oracle failed|ERROR: |SUMMARY: |runtime error' \
          >"$root/fuzz/findings/$name/$base.txt") || true
    done
    echo "$found" >"$dir/findings"
  done

  echo
  printf '%-18s %7s %14s %10s %10s %8s %9s\n' target workers executions worker-s exec/s corpus \
    findings
  local runs busy rate corpus total_findings=0 short=0
  for name in "${targets[@]}"; do
    dir="$scratch/$name"
    runs=$(cat "$dir/runs") busy=$(cat "$dir/seconds")
    count=$(cat "$dir/workers")
    rate=$(awk -v r="$runs" -v t="$busy" 'BEGIN { printf "%d", (t > 0 ? r / t : 0) }')
    corpus=$(find "$root/fuzz/corpus/$name" -maxdepth 1 -type f ! -name '*.py' | wc -l)
    found=$(cat "$dir/findings")
    total_findings=$((total_findings + found))
    [[ $runs -ge $goal ]] || short=$((short + 1))
    printf '%-18s %7s %14s %10s %10s %8s %9s\n' "$name" "$count" "$runs" "$busy" "$rate" \
      "$corpus" "$found"
  done
  echo "fuzz: workers: those of the last slice; worker-s: the seconds the target's fuzzing" \
    "processes ran in all; exec/s: executions over those seconds, per worker"
  [[ $short -eq 0 ]] || echo "fuzz: $short targets short of $goal executions"
  coverage_report
  if [[ $total_findings -gt 0 ]]; then
    echo "fuzz: $total_findings findings, kept with what they reported in fuzz/findings/" >&2
    return 1
  fi
  echo "fuzz: no findings"
}

if [[ $mode == coverage ]]; then
  coverage_report
  exit 0
fi
configure_and_build fuzz "$build"
for name in "${targets[@]}"; do
  [[ -x "$build/fuzz/fuzz_$name" ]] || { echo "fuzz: no target '$name'" >&2; exit 2; }
done
case "$mode" in
  replay) replay || { echo "fuzz: FINDINGS in the committed inputs (see above)" >&2; exit 1; } ;;
  campaign) campaign ;;
  *)
    if ! timed; then
      echo "fuzz: FINDINGS (see above); reproduce with $build/fuzz/fuzz_<target> <input>" >&2
      exit 1
    fi
    echo "fuzz: no findings" ;;
esac
