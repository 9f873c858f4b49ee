#!/usr/bin/env bash
# The library tabs at 10^3, 10^4 and 10^5 records (reload after an edit saved to the store,
# selection, sort, on Qt's offscreen platform) and the card library's CSV export at 10^4 and 10^5 records against sqlite3's own
# CSV output of the same rows and columns (dates formatted in SQL, local time): wall time with
# hyperfine (repeated runs with medians when it is missing) and peak memory with
# /usr/bin/time -v. Not part of ctest.
#
#   bench/library.sh [-b BUILD_DIR] [-w WORK_DIR] [-n RUNS] [-c COUNTS]
#
#   -b  build dir holding bench/library_bench (default: build/bench, configured as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF)
#   -w  directory for the stores and CSV files (default: $TMPDIR or /tmp)
#   -n  runs per measurement (default 7)
#   -c  record counts, comma separated (default 1000,10000,100000); the export runs at those of
#       10^4 and more, or at the largest when none is
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
runs=7
counts=1000,10000,100000

while getopts "b:w:n:c:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) counts=$OPTARG ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done

bench="$build/bench/library_bench"
[ -x "$bench" ] || { echo "no $bench: build the target library_bench" >&2; exit 1; }
dir=$(mktemp -d "$work/library-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"

# The same columns as the export, in its order (dates as the export writes them).
cat > "$dir/export.sql" <<'SQL'
SELECT ZMEDIANAME, ZMODELNAME, ZSERIES, ZNEWREWRITINGLIFE,
  strftime('%m/%d/%Y %H:%M', ZLATESTMEDIAINFO + 978307200, 'unixepoch', 'localtime'),
  strftime('%m/%d/%Y %H:%M', ZLATESTBACKUPDATE + 978307200, 'unixepoch', 'localtime'),
  ZBAKUUPDIRECTORY1, ZBAKUUPDIRECTORY2, ZBAKUUPDIRECTORY3, ZFREECOLUMN1, ZCOMMENT
  FROM ZKIVINFORMATION ORDER BY Z_PK;
SQL

peak() {  # peak resident set of a command, in MiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}'
}

IFS=, read -ra count_list <<<"$counts"
largest=$(printf '%s\n' "${count_list[@]}" | sort -n | tail -n 1)
for n in "${count_list[@]}"; do
  store="$dir/store-$n"
  "$bench" populate "$store" "$n" >/dev/null
  "$bench" tab "$store" "$runs"
  if [ "$n" -ge 10000 ] || { [ "$largest" -lt 10000 ] && [ "$n" = "$largest" ]; }; then
    file="$store/Orlune Utility/kivdata/kivdata"
    ours="'$bench' export '$store' '$dir/ours-$n.csv' >/dev/null"
    theirs="sqlite3 -csv -header '$file' < '$dir/export.sql' > '$dir/sqlite-$n.csv'"
    if command -v hyperfine >/dev/null; then
      hyperfine -w 1 -r "$runs" -n "export $n" "$ours" -n "sqlite3 $n" "$theirs" 2>/dev/null |
        grep -E "Time \(|±|faster|export|sqlite3" | sed 's/^/  /'
    else
      for side in ours theirs; do
        times=()
        for _ in $(seq "$runs"); do
          s=$(date +%s%N)
          if [ $side = ours ]; then sh -c "$ours"; else sh -c "$theirs"; fi
          times+=($(( ($(date +%s%N) - s) / 1000000 )))
        done
        echo "  $side $n: median $(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p") ms"
      done
    fi
    echo "  peak memory $n: export $(peak sh -c "exec $ours") MiB, sqlite3 $(peak sh -c "exec $theirs") MiB," \
         "files $(stat -c %s "$dir/ours-$n.csv") and $(stat -c %s "$dir/sqlite-$n.csv") bytes"
  fi
  rm -rf "$store"
done
