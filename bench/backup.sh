#!/usr/bin/env bash
# Backs up a generated card-shaped tree to three destination folders with verification, with
# kivbackup and with two plain-tool baselines on the same data, several times, and prints per
# side the medians of the copy and the verification wall times, MB/s, the bytes read from the
# source and the peak memory, then the ratios against kivbackup. Not part of ctest.
#
#   bench/backup.sh [-b BUILD_DIR] [-n REPS] [-s MIB] [-w WORK_DIR] [-S SEED]
#
#   -b  build dir holding tools/kivbackup (default: build/bench; configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and build the targets kivbackup and md5_speed; without md5_speed the engine's MD5 rate
#       and its file read and hash are not printed)
#   -n  runs per side (default 3); the median is printed
#   -s  size of the generated source tree in MiB (default 1024; bench/gencard.py)
#   -w  directory for the source and the three destinations (default: $TMPDIR or /tmp); it
#       needs about 4.2 x the size free, else the benchmark is skipped (exit 0)
#   -S  seed of the generated tree (default 1)
#
# Sides (destinations D1 D2 D3 are new, empty folders in every run):
#   kivbackup  kivbackup SRC D1 D2 D3 --verify --progress: the source is read once; every
#              destination file is flushed before it is closed and verification reads the media
#   naive      copy: cp -a SRC/. Di/ then sync, for D1, D2, D3 in turn;
#              verify: md5sum of every source file, then of every file of each copy, and the
#              lists compared (cmp)
#   parallel   copy: the three cp -a at once, then sync;
#              verify: md5sum of every source file, then md5sum -c of that list in the three
#              copies at once
# The baselines' sync puts their bytes on the disk as kivbackup's flushes do; their
# verification reads whatever the page cache still holds of the copies (they do not drop it).
# The baselines hash hidden files too; kivbackup verifies the files whose path does not begin
# with "." (a hidden top-level folder is copied, not verified).
#
# Figures per run:
#   copy, verify  wall seconds of each phase. kivbackup's are read off its progress lines: the
#                 copy ends at the first "verify" line (so it includes the flush of the last
#                 files, and at most 1 % of the verification)
#   MB/s          source bytes (decimal MB) / phase seconds; total = source bytes / (copy+verify)
#   src-read      bytes the side read from the source, as the kernel's read counter rchar of the
#                 processes (/proc/PID/io, children included once reaped): kivbackup's at its
#                 "copy 100%" line (before any verification read), the baselines' over their cp
#                 runs and their md5sum of the source. rchar and not read_bytes: read_bytes counts
#                 only what missed the page cache, so a second cp of a tree that fits in memory
#                 would read "nothing"; rchar is what the program asked for, which is what a
#                 source larger than memory (a real card) costs in device reads. Caches are
#                 dropped before each run, so the first reading of the source is from the disk.
#   peak          the largest resident set of the side's processes (KiB, /usr/bin/time %M)
# Caches: as root, sync and "echo 3 > /proc/sys/vm/drop_caches" before every run; otherwise the
# output says that the caches were not dropped. The sides run in turn, in reversed order every
# other run, so a change of machine load hits them all. The load average is printed at the start
# and at the end. Every run is checked: diff -r of the source against each destination.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
reps=3
size=1024
seed=1

while getopts "b:n:s:w:S:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) reps=$OPTARG ;;
    s) size=$OPTARG ;;
    w) work=$OPTARG ;;
    S) seed=$OPTARG ;;
    *) sed -n '2,48p' "$0"; exit 2 ;;
  esac
done

tool="$build/tools/kivbackup"
[[ -x $tool ]] || { echo "backup.sh: no $tool (build the target kivbackup)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "backup.sh: /usr/bin/time is needed for the peak memory" >&2; exit 2; }

need_kib=$((size * 1024 * 42 / 10))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
  echo "backup.sh: skipped: $work has $((free_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed"
  exit 0
fi

dir=$(mktemp -d "$work/backup-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
src="$dir/card"
dests=("$dir/d1" "$dir/d2" "$dir/d3")
measure="$dir/measure"
c++ -O2 -std=c++20 -o "$measure" "$here/measure.cpp"

python3 "$here/gencard.py" "$src" --size "$size" --seed "$seed"
src_bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')
src_files=$(find "$src" -type f | wc -l)

if [[ -w /proc/sys/vm/drop_caches ]]; then
  caches="dropped before every run"
  drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }
else
  caches="NOT dropped (not root): the source is read from the page cache after the first run"
  drop_caches() { sync; }
fi

# key=value of a measure line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# One measured step of a baseline's phase (copy or verify), reading the source (src) or not
# (dst): adds its wall time to acc_copy or acc_verify, its rchar to acc_read when it reads the
# source, raises acc_peak; sets step_wall. A non-zero status fails the benchmark.
step() {
  local phase=$1 reads=$2 line rc peak
  shift 2
  line=$(/usr/bin/time -f %M -o "$dir/time" "$measure" --log "$dir/console" -- "$@")
  rc=$(field rc "$line")
  if [[ $rc != 0 ]]; then
    echo "backup.sh: step failed (status $rc): $*" >&2
    cat "$dir/console" >&2
    exit 1
  fi
  step_wall=$(field wall "$line")
  peak=$(tail -n 1 "$dir/time")
  if [[ $phase == copy ]]; then
    acc_copy=$(awk -v a="$acc_copy" -v b="$step_wall" 'BEGIN { print a + b }')
  else
    acc_verify=$(awk -v a="$acc_verify" -v b="$step_wall" 'BEGIN { print a + b }')
  fi
  [[ $reads == src ]] && acc_read=$((acc_read + $(field rchar "$line")))
  ((peak > acc_peak)) && acc_peak=$peak
  return 0
}

# Per run: copy verify src_read peak, appended to $dir/<side>.
record() { echo "$2 $3 $4 $5" >>"$dir/$1"; }

run_kivbackup() {
  local fifo="$dir/progress" line kpid="" t0 t_copy="" t_end rchar="" rc=0 fd
  rm -f "$fifo"
  mkfifo "$fifo"
  t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$dir/time" "$tool" "$src" "${dests[@]}" --verify --progress >"$fifo" 2>"$dir/console" &
  local tpid=$!
  exec {fd}<"$fifo"
  while IFS= read -r line <&"$fd"; do
    [[ -n $kpid ]] || kpid=$(pgrep -P "$tpid" || true)
    case $line in
      "copy 100%")
        # The engine's thread and the reader are in this process; it has not exited yet.
        [[ -n $kpid ]] && rchar=$(awk '$1 == "rchar:" { print $2 }' "/proc/$kpid/io")
        ;;
      verify*) [[ -n $t_copy ]] || t_copy=$EPOCHREALTIME ;;
    esac
    last=$line
  done
  exec {fd}<&-
  wait "$tpid" || rc=$?
  t_end=$EPOCHREALTIME
  if [[ $rc != 0 || $last != 1 ]]; then
    echo "backup.sh: kivbackup ended with status $rc, last line \"$last\"" >&2
    cat "$dir/console" >&2
    exit 1
  fi
  [[ -n $t_copy ]] || t_copy=$t_end
  record kivbackup "$(awk -v a="$t0" -v b="$t_copy" 'BEGIN { printf "%.3f", b - a }')" \
    "$(awk -v a="$t_copy" -v b="$t_end" 'BEGIN { printf "%.3f", b - a }')" "${rchar:-0}" "$(tail -n 1 "$dir/time")"
}

run_naive() {
  local slowest=0 d
  acc_copy=0 acc_verify=0 acc_read=0 acc_peak=0
  for d in "${dests[@]}"; do
    step copy src bash -c 'cp -a "$1/." "$2/" && sync' _ "$src" "$d"
    awk -v a="$slowest" -v b="$step_wall" 'BEGIN { exit !(b > a) }' && slowest=$step_wall
  done
  echo "$slowest" >>"$dir/naive-slowest-cp"
  step verify src bash -c 'cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum >"$2"' _ "$src" "$dir/src.md5"
  step verify dst bash -c 'for d in "${@:2}"; do (cd "$d" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$d.md5" && cmp "$1" "$d.md5" || exit 1; done' \
    _ "$dir/src.md5" "${dests[@]}"
  record naive "$acc_copy" "$acc_verify" "$acc_read" "$acc_peak"
  rm -f "$dir"/d?.md5
}

run_parallel() {
  acc_copy=0 acc_verify=0 acc_read=0 acc_peak=0
  step copy src bash -c 'for d in "${@:2}"; do cp -a "$1/." "$d/" & done; s=0; for j in $(jobs -p); do wait "$j" || s=1; done; sync; exit $s' \
    _ "$src" "${dests[@]}"
  step verify src bash -c 'cd "$1" && find . -type f -print0 | xargs -0 md5sum >"$2"' _ "$src" "$dir/src.md5"
  step verify dst bash -c 'for d in "${@:2}"; do (cd "$d" && md5sum -c --quiet "$1") & done; s=0; for j in $(jobs -p); do wait "$j" || s=1; done; exit $s' \
    _ "$dir/src.md5" "${dests[@]}"
  record parallel "$acc_copy" "$acc_verify" "$acc_read" "$acc_peak"
}

one_run() {  # side
  rm -rf "${dests[@]}"
  mkdir "${dests[@]}"
  drop_caches
  "run_$1"
  local d
  for d in "${dests[@]}"; do
    diff -r -q "$src" "$d" >/dev/null || { echo "backup.sh: $1: $d differs from the source" >&2; exit 1; }
  done
}

median() {  # file column
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "kivbackup ($tool) against cp -a and md5sum, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
echo "source: $src_files files, $src_bytes bytes (seed $seed), 3 destinations, verification on, $reps runs per side, work dir $work"
echo "page cache: $caches"
# The MD5 ceiling of one core, for comparison with the MB/s of the copy (openssl prints 1000s of
# bytes per second).
openssl_md5=$(openssl speed -seconds 2 -bytes 1048576 md5 2>/dev/null | awk '$1 == "md5" { sub(/k$/, "", $2); printf "%.0f", $2 / 1000 }' || true)
[[ -n $openssl_md5 ]] && echo "openssl speed md5 (one core, 1 MiB blocks): $openssl_md5 MB/s"
# The engine's own digest on one core (bench/md5_speed.cpp, built with the tests), over as many
# MiB as the tree holds, at most 1 GiB.
if [[ -x $build/bench/md5_speed ]]; then
  ours_md5=$("$build/bench/md5_speed" --mib $((size < 1024 ? size : 1024)) | awk '{ print $2 }')
  if [[ -n $openssl_md5 ]]; then
    echo "kivbackup's MD5 (one core, 1 MiB pieces): $ours_md5 MB/s, $(awk -v a="$ours_md5" -v b="$openssl_md5" 'BEGIN { printf "%.2f", a / b }') x openssl's (target: within 5 %)"
  else
    echo "kivbackup's MD5 (one core, 1 MiB pieces): $ours_md5 MB/s"
  fi
fi
big=$(find "$src" -type f -printf '%s %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
cat "$big" >/dev/null
md5sum_rate=$( { /usr/bin/time -f %e md5sum "$big" >/dev/null; } 2>&1 | awk -v b="$(stat -c %s "$big")" '{ printf "%.0f", b / 1e6 / $1 }')
echo "md5sum (one core, largest clip from the page cache): $md5sum_rate MB/s"
# A file read from the disk and hashed: the engine's verification read (md5_speed FILE: O_DIRECT,
# 1 MiB aligned pieces) against md5sum, the file's cached pages dropped before each.
if [[ -x $build/bench/md5_speed ]]; then
  sync
  drop_file() { dd if="$big" iflag=nocache count=0 status=none; }
  drop_file
  md5sum_cold=$( { /usr/bin/time -f %e md5sum "$big" >/dev/null; } 2>&1 | awk -v b="$(stat -c %s "$big")" '{ printf "%.0f", b / 1e6 / ($1 > 0 ? $1 : 0.01) }')
  drop_file
  ours_file=$("$build/bench/md5_speed" "$big" | awk '{ print $2 }')
  echo "largest clip ($(stat -c %s "$big") bytes) read from the disk and hashed: kivbackup's verification read $ours_file MB/s, md5sum $md5sum_cold MB/s ($(awk -v a="$ours_file" -v b="$md5sum_cold" 'BEGIN { printf "%.2f", a / b }') x)"
fi

sides=(kivbackup naive parallel)
for ((r = 0; r < reps; r++)); do
  order=("${sides[@]}")
  ((r % 2)) && order=(parallel naive kivbackup)
  for side in "${order[@]}"; do one_run "$side"; done
done

printf "\n%-10s %8s %8s %8s %9s %9s %9s %12s %6s %9s\n" side copy-s verify-s total-s copy-MB/s verif-MB/s total-MB/s src-read-B xS peak-KiB
for side in "${sides[@]}"; do
  c=$(median "$dir/$side" 1) v=$(median "$dir/$side" 2) rd=$(median "$dir/$side" 3) pk=$(median "$dir/$side" 4)
  awk -v side="$side" -v c="$c" -v v="$v" -v rd="$rd" -v pk="$pk" -v s="$src_bytes" 'BEGIN {
    printf "%-10s %8.2f %8.2f %8.2f %9.1f %9.1f %9.1f %12.0f %6.2f %9d\n", side, c, v, c + v,
      s / 1e6 / c, s / 1e6 / v, s / 1e6 / (c + v), rd, rd / s, pk }'
  echo "$side $c $v" >>"$dir/medians"
done
slowest=$(median "$dir/naive-slowest-cp" 1)
echo
awk -v slowest="$slowest" '{ c[$1] = $2; v[$1] = $3 } END {
  ours = c["kivbackup"] + v["kivbackup"]
  printf "total time against kivbackup: naive %.2fx, parallel %.2fx (target: naive at least 2x)\n",
    (c["naive"] + v["naive"]) / ours, (c["parallel"] + v["parallel"]) / ours
  printf "copy time against kivbackup:  naive %.2fx, parallel %.2fx\n", c["naive"] / c["kivbackup"], c["parallel"] / c["kivbackup"]
  printf "kivbackup copy / slowest single cp -a + sync (%.2f s): %.2fx (target: at most 1.2x)\n",
    slowest, c["kivbackup"] / slowest
  printf "kivbackup copy / the three cp -a + sync (%.2f s): %.2fx (the destinations share one disk: its plain write time of all three copies)\n",
    c["naive"], c["kivbackup"] / c["naive"] }' "$dir/medians"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
