#!/usr/bin/env bash
# The card progress panel: how many progress reports per second it absorbs while the main thread
# stays responsive (a 5 ms timer's lateness while a card reports in a tight loop; the panel's
# coalescing relay against one queued call per report), and the cancel latency of a card format
# from the click to the cancel message, for devices that check for a cancel every 1, 10 and
# 100 ms; and the lab card in the MOLA-KR42 reader formatted for real on the simulated machine,
# cancelled 20 and 200 ms after its panel showed. Not part of ctest.
#
#   bench/progress_panel.sh [-b BUILD_DIR] [-s SECONDS] [-r RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev seconds=2 runs=20
while getopts b:s:r: opt; do
  case $opt in
    b) build=$OPTARG ;; s) seconds=$OPTARG ;; r) runs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
bench=$build/bench/progress_panel_bench
[ -x "$bench" ] || { echo "progress_panel.sh: $bench is missing (cmake --build --preset dev --target progress_panel_bench)" >&2; exit 1; }
echo "card progress panel, $(date -u '+%Y-%m-%d %H:%M UTC'); flood ${seconds} s, cancel ${runs} runs"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
lab=$(mktemp -d "${TMPDIR:-/tmp}/panel-lab-XXXXXX")
trap 'rm -rf "$lab"' EXIT
cp resources/lab/lab.json "$lab/"
QT_QPA_PLATFORM=offscreen "$bench" "$seconds" "$runs" "$lab" 2>/dev/null | while read -r kind a b c d e f g; do
  case $kind in
    idle) printf 'idle main thread          5 ms timer late p50 %7s ms  p99 %7s ms  max %8s ms\n' "$a" "$b" "$c" ;;
    labcancel) printf 'lab card, full %-5s format cancelled %3s ms after it showed: click %6s ms, click to message %9s ms (%s; not cancelled it takes %s ms)\n' \
                 "$a" "$b" "$c" "$d" "$e" "$f" ;;
    flood) printf 'flood %-6s reports/s %11s  queued calls/s %9s  5 ms timer late p50 %7s ms  p99 %7s ms  max %8s ms  backlog %6s s\n' \
             "$a" "$b" "$c" "$d" "$e" "$f" "$g" ;;
    cancel) printf 'cancel, device checks every %3s ms: click p50 %6s ms max %6s ms; click to message p50 %8s ms max %8s ms\n' \
              "$a" "$b" "$c" "$d" "$e" ;;
  esac
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
