#!/usr/bin/env bash
# The check and the repair of generated Kiv UDF volumes against the size and shape of their
# tree, printing per run the time and the peak memory per file, the device I/O apart from the
# rest (the walk). Not part of ctest.
#
#   bench/repair.sh [-b BUILD_DIR] [-w WORK_DIR] [-n COUNTS] [-s SHAPES]
#
#   -b  build dir holding bench/repair_bench (default: build/bench; configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and build the target repair_bench)
#   -w  directory for the images (default: $TMPDIR or /tmp); each is a sparse 3 GiB image of
#       the smallest card geometry (2 MiB erase blocks), removed after its runs
#   -n  file counts, comma separated (default 100,1000,10000,100000)
#   -s  shapes, comma separated (default wide,deep): wide puts every file in one directory,
#       deep spreads them over min(files, 1000) nested directories
#
# Runs per shape and count, each in a process of its own under /usr/bin/time -v:
#   check           what `kivformat check` does on the clean volume: the engine's check of its
#                   mount information (what the card file system answers), then the repair's
#                   reading of the whole volume without writing (tree, metadata, bitmaps)
#   repair-clean    the facade's repair of the clean volume (the walk; nothing found dirty)
#   repair-damaged  the facade's repair of the volume with an open integrity descriptor and one
#                   wrong information length (the main metadata copy is rewritten too)
# Columns: seconds of the operation; us/file of it; work us/file (the operation less its I/O
# replayed alone on the image); the I/O's calls, MiB and seconds; the peak resident memory of
# the process in KiB and in bytes per file; the operation's answer.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
counts=100,1000,10000,100000
shapes=wide,deep

while getopts "b:w:n:s:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    n) counts=$OPTARG ;;
    s) shapes=$OPTARG ;;
    *) sed -n '2,27p' "$0"; exit 2 ;;
  esac
done

bench="$build/bench/repair_bench"
[[ -x $bench ]] || { echo "repair.sh: no $bench (build the target repair_bench)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "repair.sh: /usr/bin/time is needed for the peak memory" >&2; exit 2; }

dir=$(mktemp -d "$work/repair-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
image="$dir/card.img"

# key=value of a report line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

run() {  # shape files op image
  local shape=$1 files=$2 op=$3 img=$4 line peak rc=0
  line=$(/usr/bin/time -v -o "$dir/time" "$bench" "${op%%-*}" "$img") || rc=$?
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time")
  awk -v shape="$shape" -v files="$files" -v op="$op" -v s="$(field seconds "$line")" \
      -v io_calls="$(field io_calls "$line")" -v io_bytes="$(field io_bytes "$line")" \
      -v io_s="$(field io_seconds "$line")" -v peak="$peak" -v answer="$(field answer "$line")" 'BEGIN {
    printf "%-5s %7d %-15s %9.4f %9.2f %9.2f %8d %9.1f %8.4f %9d %9.0f  %s\n",
      shape, files, op, s, s * 1e6 / files, (s - io_s) * 1e6 / files, io_calls, io_bytes / 1048576, io_s,
      peak, peak * 1024 / files, answer }'
  return 0
}

printf "%-5s %7s %-15s %9s %9s %9s %8s %9s %8s %9s %9s  %s\n" shape files op seconds us/file \
  work-us/f io-calls io-MiB io-s peak-KiB B/file answer
IFS=, read -ra shape_list <<<"$shapes"
IFS=, read -ra count_list <<<"$counts"
for shape in "${shape_list[@]}"; do
  for files in "${count_list[@]}"; do
    "$bench" make "$image" "$shape" "$files" >/dev/null
    run "$shape" "$files" check "$image"
    run "$shape" "$files" repair-clean "$image"
    "$bench" make "$image" "$shape" "$files" --damage >/dev/null
    run "$shape" "$files" repair-damaged "$image"
    rm -f "$image"
  done
done
