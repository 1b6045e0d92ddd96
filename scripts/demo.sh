#!/usr/bin/env bash
# The plug-in at work without hardware: installs what the native build needs,
# builds the programs, and runs smd-host with q816_305c2.so against the simulator it
# starts on a pseudo-terminal.
#
#   scripts/demo.sh          mode 1: rule file examples/ini/q816_305c2.ini,
#                            the door opens, smoke comes and goes
#   scripts/demo.sh mode5    mode 5: threshold tables from the configuration,
#                            the mains fail and the batteries run down
#
# The host's events (alarms raised and cleared, analog reports, history rows)
# appear on the terminal; the plug-in's own diagnostics go to a log file.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-mode1}"
case "$mode" in
  mode1) site=site-mode1.json scenario=door-smoke.json rounds=6 ;;
  mode5) site=site-mode5.json scenario=mains-failure.json rounds=12 ;;
  *) echo "usage: $0 [mode1|mode5]" >&2; exit 2 ;;
esac

cd "$root"
scripts/install-deps.sh --native
cmake --preset default >/dev/null
# Every program the README names, the simulator too.
cmake --build build/default --target smd-host q816_305c2 q816-inspect q816-sim

out="build/default/demo"
mkdir -p "$out"
history="$out/$mode-history.db"
log="$out/$mode-plugin.log"
rm -f "$history" "$history-wal" "$history-shm"

echo
echo "== smd-host, $mode: examples/$site against examples/scenarios/$scenario, $rounds rounds"
echo "   (one round is eighteen exchanges at 9600 baud, about two seconds)"
echo
status=0
build/default/tools/smd_host/smd-host "examples/$site" \
  --simulate "examples/scenarios/$scenario" --rounds "$rounds" --interval 0 \
  --history "$history" >"$log" || status=$?

echo
echo "== history: $history ($(sqlite3 "$history" 'SELECT COUNT(*) FROM history') rows)"
echo "   the newest record:  build/default/tools/inspect/q816-inspect decode --db $history"
echo "   plug-in diagnostics: $log"
echo "   on a real line: set \"port\" in examples/$site and drop --simulate"
exit "$status"
