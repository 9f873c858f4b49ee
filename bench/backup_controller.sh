#!/usr/bin/env bash
# The backup controller's two paths against the plain tools: a generated card-like tree
# (bench/gencard.py: clips of tens of MiB, sidecars, thumbnails, a small-file tree, hidden
# entries) backed up to three new folders with verification,
#   new     backup_controller_bench --path new   (the source read once, hashed while copied,
#           each copy read back)
#   queue   backup_controller_bench --path queue (one copier per folder, then the listed files
#           of the source and of each copy hashed)
#   plain   cp -a SRC/. Di/ for the three folders in turn, sync, then md5sum of every file of
#           the source and of each copy, the lists compared (the copies are read back from
#           the page cache)
#   peer    the plain tools at their fairest: the three cp -a at once with md5sum of the
#           source beside them, sync; then the copies' cached pages dropped (not timed: the
#           whole page cache when root and -k is not given, else each copied file's with dd
#           iflag=nocache) and md5sum -c of the source's list in the three copies at once, so
#           that the copies are read back from the medium as the controller's are
# and prints per side the wall seconds, MB/s, the peak resident set (KiB, /usr/bin/time %M), the
# ratios against plain and against peer and,
# for the controller, the progress reports per GiB and the window updates they became. Caches
# are dropped before every run when root. Every run is checked with diff -r. Not part of ctest.
#
#   bench/backup_controller.sh [-b BUILD_DIR] [-s MIB] [-n REPS] [-w WORK_DIR] [-k] [-d] [-c LO-HI]
#
#   -b  build dir with bench/backup_controller_bench (default build/bench: configure it as
#       Release, cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF)
#   -s  tree size in MiB (default 2048)
#   -c  clips of LO to HI MiB, as many as fit (gencard.py --clip-mib; default: a few large clips)
#   -n  runs per side (default 1; the median is printed)
#   -w  folder for the tree and the copies (default $TMPDIR or /tmp; needs 4.2 x the size free)
#   -k  keep the page cache (on a shared machine: dropping it slows everyone's work)
#   -d  the three destinations on devices of their own: three loop devices over files in
#       /dev/shm, each with its own ext4 (needs root and about 6.5 x the size of free memory: the plain copies sit in the page cache and in the files below it);
#       the tree stays in the work folder. Without -d the copies go to the work folder's disk.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
size=2048
reps=1
work="${TMPDIR:-/tmp}"
keep=0
devices=0
clips=()
while getopts "b:s:n:w:kdc:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    s) size=$OPTARG ;;
    n) reps=$OPTARG ;;
    w) work=$OPTARG ;;
    k) keep=1 ;;
    d) devices=1 ;;
    c) clips=(--clip-mib "$OPTARG") ;;
    *) sed -n '2,26p' "$0"; exit 2 ;;
  esac
done
bench="$build/bench/backup_controller_bench"
[[ -x $bench ]] || { echo "backup_controller.sh: no $bench (build the target backup_controller_bench)" >&2; exit 2; }
need_kib=$((size * 1024 * (devices ? 12 : 42) / 10))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
((free_kib >= need_kib)) || { echo "backup_controller.sh: skipped: $work has too little room"; exit 0; }

dir=$(mktemp -d "$work/backup-controller-bench.XXXXXX")
loops=()
cleanup() {
  local i
  for i in 1 2 3; do mountpoint -q "$dir/d$i" && umount "$dir/d$i"; done
  for i in "${loops[@]}"; do losetup -d "$i"; done
  rm -f "/dev/shm/$(basename "$dir")"-d?.img
  rm -rf "$dir"
}
trap cleanup EXIT
if ((devices)); then
  # Each destination an ext4 of its own on a loop device over memory: three devices with their
  # own queues, journals and flushes, none shared with the tree's disk.
  shm_kib=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
  mem_kib=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
  ((shm_kib >= size * 1024 * 33 / 10 && mem_kib >= size * 1024 * 65 / 10)) || {
    echo "backup_controller.sh: skipped: too little memory for -d"; exit 0; }
  for i in 1 2 3; do
    img="/dev/shm/$(basename "$dir")-d$i.img"
    truncate -s "$((size * 11 / 10 + 64))M" "$img"
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$img"
    loops+=("$(losetup -f --show "$img")")
    mkdir "$dir/d$i"
    mount "${loops[-1]}" "$dir/d$i"
  done
fi
src="$dir/card"
python3 "$here/gencard.py" "$src" --size "$size" "${clips[@]}" >/dev/null
bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
files=$(find "$src" -type f | wc -l)
if ((keep == 0)) && [[ -w /proc/sys/vm/drop_caches ]]; then drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }; caches=dropped
else drop() { sync; }; caches="not dropped"; fi

echo "backup controller against cp -a + md5sum (in turn: plain; at once, read back from the medium: peer), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs"
if ((devices)); then where="3 destinations on loop devices over /dev/shm (ext4 each: ${loops[*]})"; else where="3 destinations on the disk of $work"; fi
echo "tree: $files files, $bytes bytes in $work; $where; verification on; caches $caches before each run"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

fresh() {
  if ((devices)); then local i; for i in 1 2 3; do find "$dir/d$i" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +; fstrim "$dir/d$i" 2>/dev/null || true; done
  else rm -rf "$dir"/d1 "$dir"/d2 "$dir"/d3; mkdir "$dir"/d1 "$dir"/d2 "$dir"/d3; fi
  drop
}
check() {  # folder holding each copy below d1..d3
  local d
  for d in "$dir"/d1 "$dir"/d2 "$dir"/d3; do
    diff -r -q -x lost+found "$src" "$d/$1" >/dev/null || { echo "backup_controller.sh: $d/$1 differs from the source" >&2; exit 1; }
  done
}

# The copies' cached pages: gone before the peer reads them back.
drop_copies() {
  if ((keep == 0)) && [[ -w /proc/sys/vm/drop_caches ]]; then sync; echo 3 >/proc/sys/vm/drop_caches
  else find "$dir"/d1 "$dir"/d2 "$dir"/d3 -type f -exec dd iflag=nocache count=0 status=none if={} \; ; fi
}

declare -A walls peaks extra
for ((r = 0; r < reps; ++r)); do
  for side in new queue peer plain; do
    fresh
    if [[ $side == peer ]]; then
      t0=$EPOCHREALTIME
      /usr/bin/time -f %M -o "$dir/time" bash -c '
        (cd "$1" && find . -type f -print0 | xargs -0 md5sum) >"$1.md5" & s=0
        for d in "${@:2}"; do cp -a "$1/." "$d/" & done
        for j in $(jobs -p); do wait "$j" || s=1; done; sync; exit $s' _ "$src" "$dir"/d1 "$dir"/d2 "$dir"/d3
      peak=$(tail -n 1 "$dir/time")
      t1=$EPOCHREALTIME
      drop_copies
      t2=$EPOCHREALTIME
      /usr/bin/time -f %M -o "$dir/time" bash -c '
        s=0; for d in "${@:2}"; do (cd "$d" && md5sum -c --quiet "$1") & done
        for j in $(jobs -p); do wait "$j" || s=1; done; exit $s' _ "$src.md5" "$dir"/d1 "$dir"/d2 "$dir"/d3 || {
        echo "backup_controller.sh: peer: a copy does not match the source" >&2; exit 1; }
      wall=$(awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$EPOCHREALTIME" 'BEGIN { printf "%.3f", (b - a) + (d - c) }')
      peak=$(( peak > $(tail -n 1 "$dir/time") ? peak : $(tail -n 1 "$dir/time") ))
      echo "$peak" >"$dir/time"
      rm -f "$src.md5"
      check .
    elif [[ $side == plain ]]; then
      t0=$EPOCHREALTIME
      /usr/bin/time -f %M -o "$dir/time" bash -c '
        for d in "${@:2}"; do cp -a "$1/." "$d/" || exit 1; done; sync
        (cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$1.md5"
        for d in "${@:2}"; do (cd "$d" && find . -type f -print0 | sort -z | xargs -0 md5sum) | cmp -s - "$1.md5" || exit 1; done' \
        _ "$src" "$dir"/d1 "$dir"/d2 "$dir"/d3
      wall=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
      rm -f "$src.md5"
      check .
    else
      line=$(/usr/bin/time -f %M -o "$dir/time" "$bench" --path "$side" "$src" "$dir"/d1 "$dir"/d2 "$dir"/d3) || {
        echo "backup_controller.sh: $side failed: $line" >&2; exit 1; }
      wall=$(sed -n 's/.* wall=\([^ ]*\).*/\1/p' <<<"$line")
      inc=$(sed -n 's/.* increments=\([^ ]*\).*/\1/p' <<<"$line")
      upd=$(sed -n 's/.* updates=\([^ ]*\).*/\1/p' <<<"$line")
      extra[$side]=$(awk -v i="$inc" -v u="$upd" -v b="$bytes" 'BEGIN { g = b / 1073741824; printf "%.0f reports/GiB, %.0f window updates/GiB", i / g, u / g }')
      check backup
    fi
    walls[$side]+="$wall "
    peaks[$side]=$(tail -n 1 "$dir/time")
  done
done

median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
plain=$(median "${walls[plain]}")
peer=$(median "${walls[peer]}")
printf '%-6s %9s %9s %10s %9s %9s  %s\n' side wall_s MB/s peak_KiB vs_plain vs_peer progress
for side in new queue peer plain; do
  m=$(median "${walls[$side]}")
  printf '%-6s %9.2f %9.1f %10s %8.2fx %8.2fx  %s\n' "$side" "$m" "$(awk -v b="$bytes" -v s="$m" 'BEGIN { print b / 1e6 / s }')" \
    "${peaks[$side]}" "$(awk -v p="$plain" -v s="$m" 'BEGIN { print p / s }')" \
    "$(awk -v p="$peer" -v s="$m" 'BEGIN { print p / s }')" "${extra[$side]:-}"
done
echo "vs_plain, vs_peer: that side's wall time over this one's (above 1: this one is faster)"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
