#!/usr/bin/env bash
# The card object's own FAT32 and exFAT writers on a fresh image of a card geometry (2048-byte
# sectors, 8 MiB erase blocks), beside the system's mkfs.fat and mkfs.exfat on an image of the
# same size. Not part of ctest. Prints, per medium and size:
#   (i)  whole processes, timed with hyperfine (medians): our bench process (which loads the
#        device model, QtCore and ICU with it) against the mkfs process; the writers' write
#        calls, bytes written and throughput over those bytes;
#   (ii) the same counted as the product pays for a format, the writer's call inside a running
#        program: in one rotation (bench/format_rotation.py, ROTATIONS rounds) the writer's call
#        as the bench process times it (its one fsync included), against the mkfs process's
#        wall time less the same binary's bare start (mkfs.fat --help, mkfs.exfat -V), the
#        whole processes of that rotation beside it.
#
#   bench/card_writers.sh [-b BUILD_DIR] [-w WORK_DIR] [-s SIZES_GB] [-r RUNS] [-n ROTATIONS]
#                         [-m MEDIA]
#
#   -b  build dir holding bench/card_writers_bench (default: build/bench; a Release build:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and the target card_writers_bench)
#   -w  directory for the image (default: $TMPDIR or /tmp), on a file system with sparse files
#   -s  card sizes in decimal GB, comma separated (default 64,256)
#   -r  runs per command under hyperfine (default 10)
#   -n  rounds of the rotation (default 21)
#   -m  media, comma separated (default sparse):
#       sparse     a new sparse image before every run. The simulated card zeroes a range by
#                  punching a hole, which on a sparse image costs next to nothing, where mkfs
#                  writes its zeros: the ratios say little about a real card
#       allocated  a new image with every block allocated (fallocate) before every run: the
#                  card's zeroing frees blocks and mkfs's zeros fill allocated ones, as on a
#                  medium that holds data. Skipped for a size when the work dir's file system
#                  has less than the size plus 16 GiB free
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
sizes=64,256
runs=10
rotations=21
media=sparse

while getopts "b:w:s:r:n:m:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    s) sizes=$OPTARG ;;
    r) runs=$OPTARG ;;
    n) rotations=$OPTARG ;;
    m) media=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
  esac
done

bench="$build/bench/card_writers_bench"
[ -x "$bench" ] || { echo "missing $bench (build the target card_writers_bench)" >&2; exit 1; }
PATH="$PATH:/usr/sbin:/sbin"
for t in hyperfine mkfs.fat mkfs.exfat python3 fallocate; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

image="$work/card_writers_bench.$$.img"
json="$work/card_writers_bench.$$.json"
trap 'rm -f "$image" "$json"' EXIT

echo "card writers against mkfs.fat and mkfs.exfat, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs); $runs runs per command"
for medium in ${media//,/ }; do
for gb in ${sizes//,/ }; do
  blocks=$(( gb * 1000000000 / 8388608 ))
  bytes=$(( blocks * 8388608 ))
  case $medium in
    sparse) prepare="rm -f '$image' && truncate -s $bytes '$image'" ;;
    allocated)
      if (( $(df -B1 --output=avail "$work" | tail -1 | tr -d ' ') < bytes + (16 << 30) )); then
        echo "$gb GB card, allocated image: skipped (too little room in $work)"; continue
      fi
      prepare="rm -f '$image' && fallocate -l $bytes '$image'" ;;
    *) echo "card_writers.sh: -m: unknown medium \"$medium\" (sparse, allocated)" >&2; exit 2 ;;
  esac
  # -N: no shell around the measured commands (the preparation gets one of its own).
  hyperfine -N --style none --runs "$runs" --export-json "$json" --prepare "sh -c \"$prepare\"" \
    -n fat32 "$bench fat32 $image 2048 4096 $blocks" \
    -n mkfs.fat "mkfs.fat -F 32 -S 2048 -s 16 -n UNTITLED $image" \
    -n exfat "$bench exfat $image 2048 4096 $blocks" \
    -n mkfs.exfat "mkfs.exfat -c 512K $image" >/dev/null
  eval "$prepare"; fat=$("$bench" fat32 "$image" 2048 4096 "$blocks")
  eval "$prepare"; exf=$("$bench" exfat "$image" 2048 4096 "$blocks")
  python3 - "$json" "$gb" "$medium" "$fat" "$exf" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
gb, medium = sys.argv[2], sys.argv[3]
ours = {line.split()[0]: line.split() for line in sys.argv[4:]}
print(f"\n{gb} GB card, {medium} image")
print(f"{'command':<12}{'median-s':>10}{'writes':>9}{'MiB-written':>13}{'MiB/s':>9}")
for name, mine in (("fat32", "fat32"), ("mkfs.fat", None), ("exfat", "exfat"), ("mkfs.exfat", None)):
    median = results[name]["median"]
    if mine:
        writes, written = int(ours[mine][2]), int(ours[mine][3])
        print(f"{name:<12}{median:>10.4f}{writes:>9}{written / 2**20:>13.1f}{written / 2**20 / median:>9.1f}")
    else:
        print(f"{name:<12}{median:>10.4f}{'-':>9}{'-':>13}{'-':>9}")
print(f"(i) whole processes: fat32 / mkfs.fat: {results['fat32']['median'] / results['mkfs.fat']['median']:.2f}x; "
      f"exfat / mkfs.exfat: {results['exfat']['median'] / results['mkfs.exfat']['median']:.2f}x")
PY
  echo
  "$here/format_rotation.py" --runs "$rotations" --prepare "$prepare" --label "$gb GB card, $medium image, fat32" \
    --ours "$bench fat32 $image 2048 4096 $blocks" \
    --tool "$(command -v mkfs.fat) -F 32 -S 2048 -s 16 -n UNTITLED $image" --tool-bare "$(command -v mkfs.fat) --help"
  "$here/format_rotation.py" --runs "$rotations" --prepare "$prepare" --label "$gb GB card, $medium image, exfat" \
    --ours "$bench exfat $image 2048 4096 $blocks" \
    --tool "$(command -v mkfs.exfat) -c 512K $image" --tool-bare "$(command -v mkfs.exfat) -V"
done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
