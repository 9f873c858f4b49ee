#!/usr/bin/env bash
# Generates a tree of FILES regular files (default 100000; sparse, sizes 0..1 MiB, in nested
# folders, some in ".Trashes" and named "._.*"), then runs dirwalk_bench over it and find(1)
# on the same tree, checks that the sums and the longest path agree, and prints both times.
# Not part of ctest.
#
#   bench/dirwalk.sh [-b BUILD_DIR] [-n FILES] [-r RUNS] [-w WORK_DIR]
#
#   -b  build dir holding bench/dirwalk_bench (default: build/dev)
#   -n  number of files (default 100000)
#   -r  runs per walk; the median is printed (default 5)
#   -w  folder for the tree (default: $TMPDIR or /tmp); removed afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev files=100000 runs=5 work=${TMPDIR:-/tmp}
while getopts b:n:r:w: opt; do
  case $opt in
    b) build=$OPTARG ;; n) files=$OPTARG ;; r) runs=$OPTARG ;; w) work=$OPTARG ;;
    *) exit 2 ;;
  esac
done
bench=$build/bench/dirwalk_bench
[ -x "$bench" ] || { echo "dirwalk.sh: $bench is missing (cmake --build --preset dev --target dirwalk_bench)" >&2; exit 1; }
root=$(mktemp -d "$work/dirwalk-XXXXXX")
trap 'rm -rf "$root"' EXIT

python3 - "$root" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(files):
    # About 1 % in ".Trashes", 1 % named "._.*" at the top, the rest 3 levels deep.
    r = rng.random()
    if r < 0.01:
        folder = os.path.join(root, ".Trashes", "501")
        name = "t%06d.MXF" % i
    elif r < 0.02:
        folder = root
        name = "._.%06d" % i
    else:
        folder = os.path.join(root, "d%02d" % rng.randrange(50), "e%02d" % rng.randrange(40), "f%d" % rng.randrange(5))
        name = "clip%06d.%s" % (i, rng.choice(["MXF", "MP4", "xml", "bin"]))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.truncate(rng.randrange(1 << 20))
PY

echo "dirwalk bench, $(date -u '+%Y-%m-%d %H:%M UTC'), $files files, median of $runs runs"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
# Warm the caches (entries and inodes) once so that both sides walk the same cached tree.
find "$root" -printf '%s\n' >/dev/null

ours=$("$bench" "$root" "$runs")
# find_side NAME COMMAND: runs COMMAND $runs times; sets find_s_NAME (median wall seconds) and
# find_out_NAME (its output).
find_side() {
  local name=$1 cmd=$2 t=() s e out=
  for ((i = 0; i < runs; i++)); do
    s=$(date +%s.%N); out=$(sh -c "$cmd"); e=$(date +%s.%N)
    t+=("$(echo "$e - $s" | bc -l)")
  done
  printf -v "find_out_$name" '%s' "$out"
  printf -v "find_s_$name" '%s' "$(printf '%s\n' "${t[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.4f", a[int((NR+1)/2)]}')"
}
q=$(printf '%q' "$root")
find_side all "find $q -mindepth 1 -type f -printf '%s\n' | awk '{s+=\$1} END {printf \"%.0f\", s}'"
find_side backup "find $q -mindepth 1 -type f ! -path $q/'.Trashes*' ! -path $q/'._.*' -printf '%s\n' | awk '{s+=\$1} END {printf \"%.0f\", s}'"
find_side len "find $q -printf '%p\n' | awk '{ if (length(\$0) > m) m = length(\$0) } END {print m}'"

printf '%-28s %16s %16s %10s %10s\n' walk ours find ours-s find-s
status=0
while read -r name result secs; do
  case $name in
    getDirectorySize) want=$find_out_all tf=$find_s_all ;;
    getDirectorySizeForBackup) want=$find_out_backup tf=$find_s_backup ;;
    getDirectoryPathLength) want=$find_out_len tf=$find_s_len ;;
  esac
  printf '%-28s %16s %16s %10s %10s\n' "$name" "$result" "$want" "$secs" "$tf"
  [ "$result" = "$want" ] || { echo "MISMATCH: $name" >&2; status=1; }
done <<<"$ours"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
