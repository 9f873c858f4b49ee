#!/usr/bin/env bash
# The cancel latency of a storage format on its progress sheet: the click on the sheet's Cancel
# button to the outcome message, through the program's sheets (offscreen) on a lab's drive whose
# disk is a sparse image (sim backend). Full formats, so that the cancel lands while the medium
# is zero-filled; FAT32 and exFAT, both on the bar's sheet. Prints
# the medians per file system and cancel point; a run whose format had ended before the click
# is left out of the medians and counted. Not part of ctest.
#
#   bench/storage_sheet_cancel.sh [-b BUILD_DIR] [-w WORK_DIR] [-s SIZE] [-f FS[,FS...]]
#                                 [-c SEC[,SEC...]] [-r RUNS]
#
#   -b  build dir holding bench/storage_sheet_cancel_bench (default build/dev)
#   -w  directory for the image (default: $TMPDIR or /tmp)
#   -s  the disk's size, truncate(1) syntax (default 16G; a cancelled full format allocates
#       about what it zero-filled before the cancel, as unwritten extents)
#   -f  file systems (default fat32,exfat; hfs runs on the spinner's sheet, but its full
#       format's zero-fill of the first partition fails at once on a disk without partitions,
#       so no cancel lands)
#   -c  cancel points, seconds after the sheet shows (default 0.05,0.3)
#   -r  runs per file system and point (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev work=${TMPDIR:-/tmp} size=16G fss=fat32,exfat points=0.05,0.3 runs=5
while getopts b:w:s:f:c:r: opt; do
  case $opt in
    b) build=$OPTARG ;; w) work=$OPTARG ;; s) size=$OPTARG ;; f) fss=$OPTARG ;; c) points=$OPTARG ;; r) runs=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
  esac
done
bench=$build/bench/storage_sheet_cancel_bench
[ -x "$bench" ] || { echo "missing $bench (cmake --build --preset dev --target storage_sheet_cancel_bench)" >&2; exit 1; }

dir=$(mktemp -d "$work/sheet-cancel-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
truncate -s "$size" "$dir/probe"; bytes=$(stat -c %s "$dir/probe"); rm -f "$dir/probe"
mkdir -p "$dir/lab/media"
cat >"$dir/lab/lab.json" <<JSON
{
  "drives": [
    { "id": "qtr-bench", "vendor": "Tavo", "product": "QTR-S512", "bus": "usb", "serials": ["S0000BENCH"],
      "smartPath": "passThroughDriver",
      "disks": [ { "image": "media/disk.img", "sectorBytes": 512, "sizeBytes": $bytes } ] }
  ]
}
JSON

echo "storage format cancel on its sheet, click to message, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs); disk $size, $runs runs per row"
: >"$dir/results"
for fs in ${fss//,/ }; do
  for point in ${points//,/ }; do
    for ((i = 1; i <= runs; i++)); do
      rm -f "$dir/lab/media/disk.img"
      line=$("$bench" --lab "$dir/lab" --fs "$fs" --full --cancel-after "$point" 2>"$dir/err") || true
      [ -n "$line" ] || { tail -3 "$dir/err" >&2; line="fs=$fs cancel_after=$point code=failed"; }
      echo "$line" >>"$dir/results"
    done
  done
done
python3 - "$dir/results" <<'PY'
import statistics, sys
rows = [dict(kv.split("=", 1) for kv in line.split()) for line in open(sys.argv[1]) if line.strip()]
print(f"{'fs':<7}{'cancel-at':>10}{'click-ms':>10}{'message-ms':>12}{'max-ms':>9}{'gui-gap-ms':>12}  codes")
keys = []
for r in rows:
    k = (r["fs"], r["cancel_after"])
    if k not in keys: keys.append(k)
for k in keys:
    rs = [r for r in rows if (r["fs"], r["cancel_after"]) == k]
    ok = [r for r in rs if r.get("formatted_first") == "0" and "message_after_click_ms" in r]
    codes = ", ".join(r.get("code", "-") + ("(ended first)" if r.get("formatted_first") == "1" else "") for r in rs)
    if not ok:
        print(f"{k[0]:<7}{k[1] + 's':>10}{'-':>10}{'-':>12}{'-':>9}{'-':>12}  {codes}")
        continue
    med = lambda key: statistics.median(float(r[key]) for r in ok)
    mx = max(float(r["message_after_click_ms"]) for r in ok)
    print(f"{k[0]:<7}{k[1] + 's':>10}{med('click_return_ms'):>10.2f}{med('message_after_click_ms'):>12.1f}{mx:>9.1f}"
          f"{med('gui_max_gap_ms'):>12.1f}  {codes}")
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
