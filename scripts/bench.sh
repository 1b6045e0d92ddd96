#!/usr/bin/env bash
# Builds the benchmarks (Release, in <build root>/bench) and runs them all,
# printing each figure under the command that produced it. Nothing here is a
# test: no figure is checked against a limit.
#
#   scripts/bench.sh                      every part (about three minutes)
#   scripts/bench.sh cpu codec            only these parts
#
# Parts:
#   instructions   instructions per round of the built plug-in, loaded with
#                  dlopen (bench/round_probe under callgrind), modes 1, 3, 5 at
#                  10 signals, the plug-in's and the framework's shares apart
#   growth         the same for 10 … 10,000 signals, modes 1 and 5, with the
#                  increase per decade of n
#   host-round     instructions of one whole round in smd-host (decode,
#                  encode, plug-in, events, history) on a paced line
#   status-write   instructions of one status file write (the supervising
#                  thread's, at most one a second), 8 devices on a paced line
#   syscalls       system calls of smd-host per round and device, paced line
#   cpu            time per round of plug-in and framework (no decoder)
#   codec          frame codec throughput
#   device-memory  heap of one configured device
#   host-memory    peak RSS of smd-host with 1 and 64 devices, paced
#   wall           round wall time / wire time at 9600 baud, five runs
#   mqtt           the MQTT publisher against a local mosquitto: instructions
#                  per device round (callgrind), messages per second with 64
#                  devices, wire bytes per round, outbox bytes per message
#   history-io     bytes the history writes per row (/proc/self/io), by batch size
# Instruction counts come from callgrind and do not depend on the machine's
# load; the times do.
#
# Environment:
#   JOBS=n               build parallelism (default: nproc)
#   Q816_BUILD_ROOT=dir  build trees (default: <repo>/build); this one is <dir>/bench
#   BENCH_MIN_TIME=s     seconds per Google Benchmark case (default 0.5)
#   BENCH_ROUNDS=n       rounds of the wall-time and host-memory runs (default 20)
#   BENCH_RUNS=n         runs of the wall-time figure (default 5)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${Q816_BUILD_ROOT:-$repo/build}/bench
jobs=${JOBS:-$(nproc)}
min_time=${BENCH_MIN_TIME:-0.5}
rounds=${BENCH_ROUNDS:-20}
runs=${BENCH_RUNS:-5}
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(instructions growth host-round status-write syscalls cpu codec device-memory
  host-memory wall mqtt history-io)

want() {
  local part
  for part in "${parts[@]}"; do [ "$part" = "$1" ] && return 0; done
  return 1
}

# Prints the command, then runs it.
run() {
  printf '\n$ %s\n' "$*"
  "$@"
}

heading() { printf '\n== %s ==\n' "$1"; }

# Prints the command, runs it with its output in a log; the log's tail on failure.
logged() {
  local log=$1
  shift
  printf '\n$ %s   > %s\n' "$*" "$log"
  "$@" > "$log" 2>&1 || { tail -n 40 "$log"; exit 2; }
}

heading "build"
mkdir -p "$build"
logged "$build/configure.log" cmake -S "$repo" -B "$build" -G Ninja -DQ816_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Release
# The programs that run against the simulator exist only in a tree with
# tools/sim (q816sim) and smd-host.
targets=(round_time_bench frame_codec_bench round_probe)
for optional in device_memory_bench round_wall_time host_memory mqtt_publish_bench smd-host \
  q816_305c2; do
  if cmake --build "$build" --target help 2> /dev/null | grep -qE "^(\.\.\. )?$optional(:|$| )"; then
    targets+=("$optional")
  fi
done
logged "$build/build.log" cmake --build "$build" -j"$jobs" --target "${targets[@]}"

b=$build/bench
status=0

# A part whose program this tree does not build is named and skipped.
have() {
  [ -x "$b/$1" ] && return 0
  printf '\n(skipped: %s is not built here; it needs %s)\n' "$1" "$2"
  return 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/q816-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Instructions per round of round_probe: prints the callgrind command, the
# probe's own line (what the controller saw) and the shares.
probe() {
  local mode=$1 signals=$2 probe_rounds=$3 out=$scratch/probe.$1.$2
  run valgrind --tool=callgrind --instr-atstart=no --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$out" "$b/round_probe" --mode "$mode" --signals "$signals" \
    --rounds "$probe_rounds" 2> "$out.log" || { tail -n 20 "$out.log"; return 1; }
  printf '$ awk -f bench/callgrind_shares.awk %s\n' "$(basename "$out")"
  awk -v plugin='q816_305c2[.]so$' -v framework='libsmd[a-z]*[.]so' -v probe='round_probe$' \
    -v rounds="$probe_rounds" -f "$repo/bench/callgrind_shares.awk" "$out"
}

# The plug-in's and the framework's instructions per round together.
probe_total() {
  awk -v plugin='q816_305c2[.]so$' -v framework='libsmd[a-z]*[.]so' -v probe='round_probe$' \
    -v rounds="$2" -f "$repo/bench/callgrind_shares.awk" "$1" |
    awk '/together/ { print $(NF - 1) }'
}

if want instructions && have round_probe "valgrind/callgrind.h"; then
  heading "instructions per round, the plug-in loaded with dlopen (RefreshStatus, 18 responses through deliverResponse, RoundDone), forty alarms mapped"
  for mode in 1 3 5; do probe "$mode" 10 20 || status=1; done
fi

if want growth && have round_probe "valgrind/callgrind.h"; then
  heading "growth in signals, plug-in and framework together (mode 3 reads nothing that depends on n)"
  for mode in 1 5; do
    previous=
    for n in 10 100 1000 10000; do
      probe_rounds=$((n >= 10000 ? 2 : n >= 1000 ? 5 : 20))
      out=$scratch/growth.$mode.$n
      printf '\n$ valgrind --tool=callgrind --instr-atstart=no --compress-strings=no --compress-pos=no %s --mode %s --signals %s --rounds %s\n' \
        "$b/round_probe" "$mode" "$n" "$probe_rounds"
      valgrind --tool=callgrind --instr-atstart=no --compress-strings=no --compress-pos=no \
        --callgrind-out-file="$out" "$b/round_probe" --mode "$mode" --signals "$n" \
        --rounds "$probe_rounds" > /dev/null 2> "$out.log" || { tail -n 20 "$out.log"; status=1; continue; }
      total=$(probe_total "$out" "$probe_rounds")
      if [ -n "$previous" ]; then
        awk -v m="$mode" -v n="$n" -v t="$total" -v p="$previous" 'BEGIN {
          printf "mode %s  n %6d  %12d instr/round  %8.1f per signal  +%d over the decade (%.1f per added signal)\n",
            m, n, t, t / n, t - p, (t - p) / (n - n / 10) }'
      else
        awk -v m="$mode" -v n="$n" -v t="$total" 'BEGIN {
          printf "mode %s  n %6d  %12d instr/round  %8.1f per signal\n", m, n, t, t / n }'
      fi
      previous=$total
    done
  done
fi

# smd-host under a wrapper against one paced multidrop line, for few and for
# more rounds: the difference is what the added rounds cost, without the
# start and the first round.
few=2
more=7
if want host-round && have host_memory "tools/sim and tools/smd_host"; then
  heading "one whole round in smd-host (PortPoller::pollOnce and finishRound: decode, encode, plug-in, events, history), paced line, instructions"
  # The first rounds after the start, and the later ones. Symbols are bound
  # at the start, as in the programs the packages ship (hardening=+all links
  # them with BIND_NOW): the first call of each one costs the round it falls
  # in nothing.
  later=27
  for r in $few $more $later; do
    run "$b/host_memory" --devices 1 --lines 1 --paced --rounds "$r" --wrap \
      "env LD_BIND_NOW=1 valgrind --tool=callgrind --collect-atstart=no --toggle-collect=*PortPoller::pollOnce* --toggle-collect=*PortPoller::finishRound* --callgrind-out-file=$scratch/host.$r" > "$scratch/host.$r.log" || {
      cat "$scratch/host.$r.log"; status=1; }
  done
  for span in "$few $more early" "$more $later later"; do
    read -r from to label <<<"$span"
    awk -v from="$from" -v to="$to" -v label="$label" '/^summary:/ { s[FILENAME] = $2 } END {
      for (f in s) if (f ~ "[.]" from "$") a = s[f]; else b = s[f]
      printf "rounds %d to %d (%s): %.0f instr per round\n", from + 1, to, label, (b - a) / (to - from) }' \
      "$scratch/host.$from" "$scratch/host.$to"
  done
fi

if want status-write && have host_memory "tools/sim and tools/smd_host"; then
  heading "status file writes of smd-host (StatusBoard::writeIfDue and markStopped, supervising thread), 8 devices, paced line, instructions"
  run "$b/host_memory" --devices 8 --lines 1 --paced --rounds 3 --wrap \
    "valgrind --tool=callgrind --collect-atstart=no --toggle-collect=*StatusBoard::writeIfDue* --toggle-collect=*StatusBoard::markStopped* --callgrind-out-file=$scratch/status" > "$scratch/status.log" || {
    cat "$scratch/status.log"; status=1; }
  # The writes are the calls of writeLocked from the two.
  total=$(awk '/^summary:/ { print $2 }' "$scratch/status")
  callgrind_annotate --auto=no --inclusive=yes --tree=caller "$scratch/status" 2> /dev/null |
    awk -v total="$total" '/< .*StatusBoard::(writeIfDue|markStopped)/ {
        if (match($0, /\(([0-9,]+)x\)/)) { n = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", n); writes += n } }
      END { if (writes == 0) exit 1
        printf "8 devices, 3 rounds each: %d writes, %.0f instr per write, %.0f per device and write\n",
          writes, total / writes, total / writes / 8 }' || status=1
fi

if want syscalls && have host_memory "tools/sim and tools/smd_host"; then
  heading "system calls of smd-host per round and device, paced line (strace -f -c)"
  # One device bears the whole of the host's own calls (the status file once
  # a second, the history's batch every five seconds); on eight lines they
  # are shared, and what is left is each line's exchanges: a command's
  # write, the wait for its whole answer and the answer's read. The lone
  # device once more with a history batch a minute long: what the batch
  # costs it, and what the rest of the host's work does.
  later=27
  for rig in "1 -" "1 60000" "8 -"; do
    read -r devices batch <<<"$rig"
    batch_args=()
    label_batch=""
    if [ "$batch" != - ]; then
      batch_args=(--history-batch-ms "$batch")
      label_batch=", historyBatchMs $batch"
    fi
    tag=$devices.$batch
    for r in $few $more $later; do
      run "$b/host_memory" --devices "$devices" --lines "$devices" --paced --rounds "$r" \
        "${batch_args[@]}" --wrap "strace -f -c -o $scratch/calls.$tag.$r" \
        > "$scratch/calls.$tag.$r.log" || { cat "$scratch/calls.$tag.$r.log"; status=1; }
    done
    for span in "$few $more early" "$more $later later"; do
      read -r from to label <<<"$span"
      awk -v from="$from" -v to="$to" -v devices="$devices" -v label="$label$label_batch" '
        # % time, seconds, usecs/call, calls, [errors,] syscall
        $NF == "total" { total[FILENAME] = $4 }
        $NF !~ /^(total|syscall|-+)$/ && NF >= 5 { n[FILENAME, $NF] = $4; names[$NF] = 1 }
        END {
          for (f in total) if (f ~ "[.]" from "$") a = f; else b = f
          d = (to - from) * devices
          printf "%d device(s) on %d line(s), rounds %d to %d (%s), per round and device: %.1f system calls (",
            devices, devices, from + 1, to, label, (total[b] - total[a]) / d
          # The largest shares, in order.
          for (name in names) share[name] = (n[b, name] - n[a, name]) / d
          for (shown = 0; shown < 6; shown++) {
            best = ""
            for (name in share) if (best == "" || share[name] > share[best]) best = name
            if (best == "" || share[best] < 0.5) break
            printf "%s%s %.0f", shown ? ", " : "", best, share[best]
            delete share[best]
          }
          printf ")\n" }' \
        "$scratch/calls.$tag.$from" "$scratch/calls.$tag.$to"
    done
  done
fi

if want cpu; then
  heading "time per round, plug-in and framework (RefreshStatus, 18 responses through deliverResponse, RoundDone; no decoder); see bench/round_time_bench.cpp"
  run "$b/round_time_bench" --benchmark_min_time="$min_time" || status=1
fi

if want codec; then
  heading "frame codec: full = 128-byte payload (274 wire bytes), short = 1 info byte (20)"
  run "$b/frame_codec_bench" --benchmark_min_time="$min_time" || status=1
fi

if want device-memory && have device_memory_bench "tools/smd_host"; then
  heading "heap of one configured device, plug-in and host controller together, counted at malloc (usable bytes)"
  run "$b/device_memory_bench" --benchmark_min_time=0.1 || status=1
fi

if want history-io; then
  heading "history bytes written per row: 10,000 rows of 611 bytes, on the build tree's file system"
  mkdir -p "$build/history-io"
  run "$b/history_write_bytes" "$build/history-io" || status=1
fi

if want host-memory && have host_memory "tools/sim and tools/smd_host"; then
  heading "smd-host peak RSS (getrusage of the child), lines paced at 9600 baud as in the field"
  run "$b/host_memory" --devices 1 --lines 1 --paced --rounds 3 || status=1
  # Eight devices per line: a round of a line takes eight device rounds.
  run "$b/host_memory" --devices 64 --lines 8 --paced --rounds 2 || status=1
  # The built-in simulator is paced at 9600 baud: three rounds, six seconds.
  run "$b/host_memory" --devices 1 --simulate quiet --rounds 3 || status=1
fi

if want wall && have round_wall_time "tools/sim and tools/smd_host"; then
  heading "round wall time at 9600 baud against the simulator, over a pty: $runs runs"
  for i in $(seq "$runs"); do
    run "$b/round_wall_time" --rounds "$rounds" --baud 9600 | tee "$scratch/wall.$i" || status=1
  done
  cat "$scratch"/wall.* | awk '/^ratio wall/ { print $NF }' | sort -n |
    awk '{ v[NR] = $1 } END {
      if (NR == 0) exit 1
      printf "wall / wire over %d runs: min %.4f, median %.4f, max %.4f\n", NR, v[1],
        NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }' || status=1
fi

if want mqtt && have mqtt_publish_bench "host/runtime and the mosquitto broker"; then
  heading "MQTT publisher: rounds of 64 devices (record and values) against a local mosquitto"
  run "$b/mqtt_publish_bench" --devices 64 --rounds 200 || status=1
  run "$b/mqtt_publish_bench" --devices 64 --rounds 200 --flush-ms 1000 || status=1
  run "$b/mqtt_publish_bench" --devices 64 --rounds 200 --no-broker || status=1
  # Paced as in the field: what reaches the disk while the broker keeps up.
  run "$b/mqtt_publish_bench" --devices 64 --rounds 10 --interval-ms 1000 || status=1
  if command -v valgrind > /dev/null; then
    heading "MQTT publisher: instructions per device round (all threads: messages, outbox, libmosquitto, acknowledgements)"
    for pacing in "--rounds 40" "--rounds 10 --interval-ms 1000"; do
      out=$scratch/mqtt.callgrind
      # shellcheck disable=SC2086
      printf '\n$ valgrind --tool=callgrind --instr-atstart=no %s --devices 64 %s\n' \
        "$b/mqtt_publish_bench" "$pacing"
      # shellcheck disable=SC2086
      valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
        "$b/mqtt_publish_bench" --devices 64 $pacing > /dev/null 2> "$scratch/mqtt.log" || status=1
      rounds_done=$(awk '{ for (i = 1; i < NF; ++i) if ($i == "--rounds") print $(i + 1) }' <<< "$pacing")
      awk -v r="$rounds_done" '/^==[0-9]+== Collected :/ {
        printf "instructions/round %.0f\n", $NF / (64 * r) }' "$scratch/mqtt.log"
    done
  fi
fi

exit $status
