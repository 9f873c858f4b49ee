#!/usr/bin/env bash
# A storage disk's whole-disk formats (StorageDisk::execFormat, FAT32 and exFAT, quick and
# full) beside mkfs.fat -F 32 and mkfs.exfat on the same medium, timed with hyperfine (medians),
# their peak memory (/usr/bin/time -v), each result checked with fsck.fat -n / fsck.exfat -n,
# and the cancel latency of a full format. Not part of ctest. Needs root (loop devices).
# The quick formats are counted two ways:
#   (i)  whole processes (the table): our bench process, which loads the device model and with
#        it QtCore and ICU, against the mkfs process;
#   (ii) the format call inside a running program, as the product pays for it (the rotation
#        after the table, bench/format_rotation.py, ROTATIONS rounds): execFormat's call plus
#        one fsync of the medium as the bench process times it, against the mkfs process less
#        the same binary's bare start (mkfs.fat --help, mkfs.exfat -V); the whole processes of
#        that rotation beside it. The Linux side writes no partition table (see below), which
#        only makes it faster: sfdisk alone, for the same one-partition MBR, takes longer than
#        either format (it sleeps 250 ms and calls sync()).
#
#   bench/storage_format.sh [-b BUILD_DIR] [-w WORK_DIR] [-s SIZE] [-F FULL_SIZES] [-r RUNS]
#                           [-R FULL_RUNS] [-c CANCEL_AFTER] [-n CANCEL_RUNS] [-t TARGETS]
#                           [-N ROTATIONS]
#
#   -b  build dir holding bench/storage_format_bench (default: build/bench; a Release build:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and the target storage_format_bench)
#   -w  directory for the images (default: $TMPDIR or /tmp), on a file system with sparse files
#   -s  size of the quick formats' media, truncate(1) syntax (default 64G)
#   -F  sizes of the full formats' media, comma separated (default 4G,64G). A full format
#       zero-fills its medium with zero ranges, and on ext4 a zeroed range of a sparse image
#       is allocated (as unwritten extents): a size is skipped, with a message, when the work
#       dir's file system has less than the size plus 16 GiB free
#   -r  runs per quick command (default 10)
#   -R  runs per full command (default 3)
#   -c  cancel points of a full FAT32 format on the first full size, seconds after the start,
#       comma separated (default 0.25,1)
#   -n  runs per cancel point (default 3)
#   -N  rounds of the quick formats' rotation (default 21; 0: none)
#   -t  targets, comma separated (default image,loop):
#       image  a sparse image as the disk of a lab's one USB drive (sim backend: the simulated
#              machine's device layer over the image); the Linux tools format the same image.
#              The simulated disk zeroes a range by punching a hole, next to free on a sparse
#              image, where mkfs writes its zeros: its ratios say little about a real device
#       allocated  the same with every block of the image allocated (fallocate) before each
#              run, as on a medium that holds data: the simulated disk's zeroing frees blocks,
#              mkfs's zeros fill allocated ones (needs the size plus 16 GiB free, else skipped)
#       loop   a loop device over a sparse image (linux backend: the real machine's tree and
#              device layer); the Linux tools format the same device
#
# Medium before each run: a new sparse image (image), or the loop device's whole range
# discarded, which punches its image's blocks out again, and its partitions re-read (loop).
# Every command ends with its medium flushed (sync of the image; a loop device is flushed at
# its last close). Full runs of the Linux tools zero the medium first with fallocate -z (what
# a full format adds), then run the mkfs. Our format writes a master boot record and one
# partition; the Linux tools format the medium as one volume, as they are usually run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
size=64G
full_sizes=4G,64G
runs=10
full_runs=3
cancel_points=0.25,1
cancel_runs=3
targets=image,loop
rotations=21

while getopts "b:w:s:F:r:R:c:n:t:N:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    s) size=$OPTARG ;;
    F) full_sizes=$OPTARG ;;
    r) runs=$OPTARG ;;
    R) full_runs=$OPTARG ;;
    c) cancel_points=$OPTARG ;;
    n) cancel_runs=$OPTARG ;;
    t) targets=$OPTARG ;;
    N) rotations=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
  esac
done

bench="$build/bench/storage_format_bench"
[ -x "$bench" ] || { echo "missing $bench (build the target storage_format_bench)" >&2; exit 1; }
PATH="$PATH:/usr/sbin:/sbin"
for t in hyperfine mkfs.fat mkfs.exfat fsck.fat fsck.exfat fallocate losetup blkdiscard blockdev sfdisk blkid python3 truncate; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }
[[ ",$targets," == *,loop,* ]] && [ "$(id -u)" -ne 0 ] && { echo "loop devices need root (or -t image)" >&2; exit 1; }

dir=$(mktemp -d "$work/storage-format-bench.XXXXXX")
loops=()
cleanup() {
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
results="$dir/results"   # one line per measured command: key=value
: >"$results"
rotation="$dir/rotation"  # the rotations' reports
: >"$rotation"
label=ORLUNE

bytes_of() { local f="$dir/size-probe"; truncate -s "$1" "$f"; stat -c %s "$f"; rm -f "$f"; }
free_bytes() { df -B1 --output=avail "$work" | tail -1 | tr -d ' '; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# A lab of one USB drive (an ordinary one of the maker's) whose one disk is media/disk.img.
make_lab() {
  local lab=$1 bytes=$2
  mkdir -p "$lab/media"
  cat >"$lab/lab.json" <<EOF
{
  "drives": [
    { "id": "qtr-bench", "vendor": "Tavo", "product": "QTR-S512", "bus": "usb", "serials": ["S0000BENCH"],
      "smartPath": "passThroughDriver",
      "disks": [ { "image": "media/disk.img", "sectorBytes": 512, "sizeBytes": $bytes } ] }
  ]
}
EOF
}

# The medium of target at size: its node or image, the command that makes it new, and ours.
# Sets medium, prepare, ours (without --fs/--full).
setup_target() {
  local target=$1 bytes=$2
  case $target in
    image | allocated)
      local lab="$dir/lab-$bytes"
      make_lab "$lab" "$bytes"
      medium="$lab/media/disk.img"
      prepare="rm -f '$medium' && truncate -s $bytes '$medium'"
      [ "$target" = allocated ] && prepare="rm -f '$medium' && fallocate -l $bytes '$medium'"
      ours="$bench --lab $lab"
      flush="sync '$medium'"
      ;;
    loop)
      local img="$dir/loop-$bytes.img"
      truncate -s "$bytes" "$img"
      medium=$(losetup --find --show --partscan "$img")
      loops+=("$medium")
      prepare="blkdiscard -f '$medium' >/dev/null 2>&1 && (blockdev --rereadpt '$medium' 2>/dev/null || true)"
      ours="$bench --device $medium"
      flush="true"
      ;;
  esac
}

# The Linux tool's command line for fs on the medium.
tool_of() {
  case $1 in
    fat32) echo "mkfs.fat -F 32 -n $label '$medium'" ;;
    exfat) echo "mkfs.exfat -L $label '$medium'" ;;
  esac
}

# fsck -n of what a run left on the medium: partition 1 when there is a partition table (ours),
# else the whole medium (the Linux tools). Prints "fsck=ok|FAIL type=<blkid TYPE>".
check_medium() {
  local fs=$1 node=$medium start="" count="" l="" rc=0 out type
  local table
  table=$(sfdisk -J "$medium" 2>/dev/null || true)
  if [ -n "$table" ]; then
    read -r start count < <(python3 -c '
import json, sys
parts = json.loads(sys.argv[1])["partitiontable"].get("partitions", [])
print(parts[0]["start"], parts[0]["size"]) if parts else print()' "$table") || true
  fi
  if [ -n "$start" ]; then
    l=$(losetup --find --show --read-only --offset $((start * 512)) --sizelimit $((count * 512)) "$medium")
    node=$l
  fi
  case $fs in
    fat32) out=$(fsck.fat -n "$node" 2>&1) || rc=$? ;;
    exfat) out=$(fsck.exfat -n "$node" 2>&1) || rc=$? ;;
  esac
  type=$(blkid -p -o value -s TYPE "$node" 2>/dev/null || true)
  [ -n "$l" ] && losetup -d "$l"
  if [ "$rc" -eq 0 ]; then echo "fsck=ok type=${type:-none}${start:+ partition_start=$start}"
  else echo "fsck=FAIL type=${type:-none}"; printf '%s\n' "$out" | tail -5 | sed 's/^/    fsck: /' >&2; fi
}

# One run of a command on a new medium under /usr/bin/time: its peak memory, then the check.
# Appends "peak_kib=N <check>"; for ours also the bench line. Answers 1 when the command failed.
checked_run() {
  local fs=$1 cmd=$2 rc=0
  eval "$prepare"
  /usr/bin/time -v -o "$dir/time" sh -c "$cmd && $flush" >"$dir/out" 2>"$dir/err" || rc=$?
  local peak
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time")
  if [ "$rc" -ne 0 ]; then
    echo "peak_kib=$peak rc=$rc $(grep -h '^fs=' "$dir/out" || true)"
    sed 's/^/    /' "$dir/err" | tail -5 >&2
    return 1
  fi
  echo "peak_kib=$peak $(check_medium "$fs") $(grep -h '^fs=' "$dir/out" || true)"
}

# Times ours against the Linux tool for one target, size, fs and mode (quick or full).
measure() {
  local target=$1 bytes=$2 fs=$3 mode=$4 n=$5
  local full_flag="" pre="" ours_cmd tool_cmd line ours_ok=1
  if [ "$mode" = full ]; then full_flag=" --full"; pre="fallocate -z -l $bytes '$medium' && "; fi
  ours_cmd="$ours --fs $fs$full_flag && $flush"
  tool_cmd="$pre$(tool_of "$fs") >/dev/null && $flush"
  echo "  $target $mode $fs ($bytes bytes)"
  line=$(checked_run "$fs" "$ours --fs $fs$full_flag") || ours_ok=0
  echo "    ours:  $line"
  echo "target=$target bytes=$bytes mode=$mode fs=$fs side=ours-check $line" >>"$results"
  line=$(checked_run "$fs" "$pre$(tool_of "$fs") >/dev/null") || true
  echo "    linux: $line"
  echo "target=$target bytes=$bytes mode=$mode fs=$fs side=linux-check $line" >>"$results"
  local json="$dir/hf.json" args=()
  args+=(-n linux "$tool_cmd")
  if [ "$ours_ok" -eq 1 ]; then args+=(-n ours "$ours_cmd")
  else echo "    ours failed: timed alone is the Linux tool" ; fi
  hyperfine --style none --runs "$n" --export-json "$json" --prepare "$prepare" "${args[@]}" >/dev/null
  python3 - "$json" "$target" "$bytes" "$mode" "$fs" >>"$results" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = r["times"]
    print(f"target={sys.argv[2]} bytes={sys.argv[3]} mode={sys.argv[4]} fs={sys.argv[5]} side={r['command']} "
          f"median={r['median']:.4f} min={min(t):.4f} max={max(t):.4f} runs={len(t)}")
PY
}

# The quick format of fs on the target's medium in one rotation with the Linux tool and its
# bare start (appended to $rotation).
measure_rotation() {
  local target=$1 bytes=$2 fs=$3 tool bare
  case $fs in
    fat32) tool="$(command -v mkfs.fat) -F 32 -n $label $medium"; bare="$(command -v mkfs.fat) --help" ;;
    exfat) tool="$(command -v mkfs.exfat) -L $label $medium"; bare="$(command -v mkfs.exfat) -V" ;;
  esac
  echo "  $target quick $fs: rotation of $rotations rounds"
  "$here/format_rotation.py" --runs "$rotations" --prepare "$prepare" --label "$target $(( bytes / 1073741824 )) GiB quick $fs" \
    --ours "$ours --fs $fs" --tool "$tool" --tool-bare "$bare" >>"$rotation"
}

# Cancel latency of ours: a full format cancelled cancel_after seconds after its start.
measure_cancel() {
  local target=$1 bytes=$2 fs=$3 point=$4 i line
  for ((i = 1; i <= cancel_runs; i++)); do
    eval "$prepare"
    line=$($ours --fs "$fs" --full --cancel-after "$point" 2>"$dir/err") || true
    [ -n "$line" ] || { sed 's/^/    /' "$dir/err" | tail -3 >&2; line="failed"; }
    echo "    cancel at ${point}s: $line"
    echo "target=$target bytes=$bytes mode=cancel fs=$fs side=ours point=$point $line" >>"$results"
  done
}

quick_bytes=$(bytes_of "$size")
echo "storage disk formats against mkfs.fat -F 32 and mkfs.exfat, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the start: $(loadavg) ($(nproc) CPUs); work dir $work ($(findmnt -no FSTYPE -T "$work")), $(( $(free_bytes) / 1073741824 )) GiB free"
echo "quick: $size ($quick_bytes bytes), $runs runs; full: $full_sizes, $full_runs runs; cancel points: $cancel_points s, $cancel_runs runs"

IFS=, read -r -a target_list <<<"$targets"
IFS=, read -r -a full_list <<<"$full_sizes"
IFS=, read -r -a cancel_list <<<"$cancel_points"
for target in "${target_list[@]}"; do
  case $target in image | allocated | loop) ;; *) echo "-t: unknown target \"$target\" (image, allocated, loop)" >&2; exit 2 ;; esac
  if [ "$target" = allocated ] && [ "$(free_bytes)" -lt $((quick_bytes + 16 * 1073741824)) ]; then
    echo "  allocated: skipped, $(( $(free_bytes) / 1073741824 )) GiB free in $work"
    continue
  fi
  setup_target "$target" "$quick_bytes"
  for fs in fat32 exfat; do measure "$target" "$quick_bytes" "$fs" quick "$runs"; done
  if [ "$rotations" -gt 0 ]; then
    for fs in fat32 exfat; do measure_rotation "$target" "$quick_bytes" "$fs"; done
  fi
  first_full=1
  for s in "${full_list[@]}"; do
    fb=$(bytes_of "$s")
    if [ "$(free_bytes)" -lt $((fb + 16 * 1073741824)) ]; then
      echo "  $target full $s: skipped, $(( $(free_bytes) / 1073741824 )) GiB free in $work (a full format allocates the whole medium)"
      echo "target=$target bytes=$fb mode=full fs=- side=skipped" >>"$results"
      continue
    fi
    setup_target "$target" "$fb"
    for fs in fat32 exfat; do measure "$target" "$fb" "$fs" full "$full_runs"; done
    if [ "$first_full" -eq 1 ]; then
      for point in "${cancel_list[@]}"; do measure_cancel "$target" "$fb" fat32 "$point"; done
      first_full=0
    fi
    eval "$prepare"
  done
done

python3 - "$results" <<'PY'
import sys, statistics
rows = [dict(kv.split("=", 1) for kv in line.split() if "=" in kv) for line in open(sys.argv[1])]
def gib(b): return f"{int(b) / 2**30:g} GiB"
print()
print(f"{'target':<9}{'size':>9} {'mode':<6}{'fs':<7}{'ours-s':>9}{'linux-s':>9}{'ratio':>8}{'ours-KiB':>10}{'linux-KiB':>10}  fsck (ours / linux)")
keys = []
for r in rows:
    if r.get("side") in ("ours", "linux") and r["mode"] in ("quick", "full"):
        k = (r["target"], r["bytes"], r["mode"], r["fs"])
        if k not in keys: keys.append(k)
def find(k, side):
    for r in rows:
        if (r["target"], r["bytes"], r["mode"], r["fs"]) == k and r["side"] == side: return r
    return {}
for k in keys:
    o, l = find(k, "ours"), find(k, "linux")
    oc, lc = find(k, "ours-check"), find(k, "linux-check")
    om = float(o["median"]) if o else None
    lm = float(l["median"]) if l else None
    ratio = f"{om / lm:.2f}x" if om and lm else "-"
    print(f"{k[0]:<9}{gib(k[1]):>9} {k[2]:<6}{k[3]:<7}{(f'{om:.4f}' if om else 'failed'):>9}{(f'{lm:.4f}' if lm else '-'):>9}"
          f"{ratio:>8}{oc.get('peak_kib', '-'):>10}{lc.get('peak_kib', '-'):>10}  "
          f"{oc.get('fsck', '-')}/{oc.get('type', '-')} / {lc.get('fsck', '-')}/{lc.get('type', '-')}")
cancels = {}
for r in rows:
    if r["mode"] == "cancel":
        cancels.setdefault((r["target"], r["bytes"], r.get("point")), []).append(r)
if cancels:
    print()
    print(f"{'target':<7}{'size':>9} {'cancel-at':>10}{'cancel-return-ms':>18}{'result-after-ms':>17}  results")
    for (t, b, p), rs in cancels.items():
        done = [r for r in rs if r.get("finished_before_cancel") == "0" and "cancel_return_ms" in r]
        if not done:
            print(f"{t:<7}{gib(b):>9} {p + 's':>10}{'-':>18}{'-':>17}  "
                  + ", ".join(r.get("result", "failed") + ("(ended first)" if r.get("finished_before_cancel") == "1" else "") for r in rs))
            continue
        cr = statistics.median(float(r["cancel_return_ms"]) for r in done)
        ra = statistics.median(float(r["result_after_cancel_ms"]) for r in done)
        print(f"{t:<7}{gib(b):>9} {p + 's':>10}{cr:>18.1f}{ra:>17.1f}  " + ", ".join(r.get("result", "-") for r in rs))
# Full formats at two sizes or more: the time per GiB between the smallest and the largest, and
# the 64 GiB time it extrapolates to.
slopes = {}
for k in keys:
    if k[2] != "full": continue
    for side in ("ours", "linux"):
        r = find(k, side)
        if r: slopes.setdefault((k[0], k[3], side), []).append((int(k[1]), float(r["median"])))
lines = []
for (t, fs, side), pts in slopes.items():
    if len(pts) < 2: continue
    pts.sort()
    (b0, s0), (b1, s1) = pts[0], pts[-1]
    per = (s1 - s0) / ((b1 - b0) / 2**30)
    lines.append(f"{t:<7}{fs:<7}{side:<7}{per:>10.4f}{s0 + per * (64 * 2**30 - b0) / 2**30:>14.2f}")
if lines:
    print()
    print(f"{'target':<7}{'fs':<7}{'side':<7}{'full s/GiB':>10}{'64 GiB est. s':>14}")
    print("\n".join(lines))
skipped = [r for r in rows if r.get("side") == "skipped"]
for r in skipped:
    print(f"{r['target']} full {gib(r['bytes'])}: skipped (free space)")
PY
if [ -s "$rotation" ]; then
  echo
  echo "the quick formats counted both ways, (i) whole processes and (ii) the format call in a running program:"
  cat "$rotation"
fi
echo "load average at the end: $(loadavg)"
