#!/usr/bin/env bash
# Builds the benchmarks (Release, in <build root>/bench) and runs them all,
# printing each figure under the command that produced it. Nothing here is a
# test: no figure is checked against a limit.
#
#   scripts/bench.sh                      every part (about three minutes)
#   scripts/bench.sh cpu codec            only these parts
#
# Parts: cpu (plug-in CPU per round, modes 1, 3, 5), codec (frame codec
# throughput), device-memory (heap bytes of one configured device),
# host-memory (peak RSS of smd-host with 1 and 64 simulated devices),
# wall (round wall time at 9600 baud against the simulator).
#
# Environment:
#   JOBS=n               build parallelism (default: nproc)
#   Q816_BUILD_ROOT=dir  build trees (default: <repo>/build); this one is <dir>/bench
#   BENCH_MIN_TIME=s     seconds per Google Benchmark case (default 0.5)
#   BENCH_ROUNDS=n       rounds of the wall-time and host-memory runs (default 20)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${Q816_BUILD_ROOT:-$repo/build}/bench
jobs=${JOBS:-$(nproc)}
min_time=${BENCH_MIN_TIME:-0.5}
rounds=${BENCH_ROUNDS:-20}
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(cpu codec device-memory host-memory wall)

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
targets=(round_cpu_bench frame_codec_bench)
for optional in device_memory_bench round_wall_time host_memory smd-host q816_305c2; do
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

if want cpu; then
  heading "plug-in CPU per round (RefreshStatus, 18 responses, RoundDone); n per mode: see bench/round_cpu_bench.cpp"
  run "$b/round_cpu_bench" --benchmark_min_time="$min_time" || status=1
fi

if want codec; then
  heading "frame codec: full = 128-byte payload (274 wire bytes), short = 1 info byte (20)"
  run "$b/frame_codec_bench" --benchmark_min_time="$min_time" || status=1
fi

if want device-memory && have device_memory_bench "tools/smd_host"; then
  heading "heap bytes of one configured device object (operator new, bytes asked for)"
  run "$b/device_memory_bench" --benchmark_min_time=0.1 || status=1
fi

if want host-memory && have host_memory "tools/sim and tools/smd_host"; then
  heading "smd-host peak RSS (getrusage of the child)"
  run "$b/host_memory" --devices 1 --lines 1 --rounds "$rounds" || status=1
  run "$b/host_memory" --devices 64 --lines 8 --rounds "$rounds" || status=1
  # The built-in simulator is paced at 9600 baud: three rounds, six seconds.
  run "$b/host_memory" --devices 1 --simulate quiet --rounds 3 || status=1
fi

if want wall && have round_wall_time "tools/sim and tools/smd_host"; then
  heading "round wall time at 9600 baud against the simulator, over a pty"
  run "$b/round_wall_time" --rounds "$rounds" --baud 9600 || status=1
fi

exit $status
