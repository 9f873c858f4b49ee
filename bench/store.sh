#!/usr/bin/env bash
# The library store's hot paths on a fresh store: the card-insertion path (fetch the card by
# serial, add a reading, save), the newest-reading query of every card, and the serial lookups
# over the storage records; beside them the disk's floor for a save (one-row commits of plain
# sqlite3 in the same journal mode). Prints the machine's load, the figures and the store's size.
# Not part of ctest.
#
#   bench/store.sh [-b BUILD_DIR] [-w WORK_DIR] [-c CARDS] [-r READINGS] [-o OPS] [-s STORAGE] [-q QUERIES]
#
#   -b  build dir holding bench/store_bench (default: build/bench; configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and build the target store_bench)
#   -w  directory for the store (default: $TMPDIR or /tmp); on a disk, not tmpfs, for the
#       saves' real cost (every save syncs the file)
#   -c  cards (default 1000), -r readings per card (default 1000): the store before the insert
#       path, written with one save per card
#   -o  insert-path operations, one save each (default 1000)
#   -s  storage records, two serials each (default 10000), -q lookups of each kind (default 200)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
cards=1000 readings=1000 ops=1000 storage=10000 queries=200

while getopts "b:w:c:r:o:s:q:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    c) cards=$OPTARG ;;
    r) readings=$OPTARG ;;
    o) ops=$OPTARG ;;
    s) storage=$OPTARG ;;
    q) queries=$OPTARG ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done

bench="$build/bench/store_bench"
[[ -x $bench ]] || { echo "store.sh: no $bench (build the target store_bench)" >&2; exit 2; }

dir=$(mktemp -d "$work/store-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT

echo "store_bench ($bench), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
echo "store: $dir ($(df -T "$dir" | awk 'NR==2 {print $2}'))"
"$bench" "$dir" "$cards" "$readings" "$ops" "$storage" "$queries"
# The floor of a save: one-row commits in journal mode DELETE on the same disk, by Python's sqlite3.
python3 - "$dir/floor" <<'PY'
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA journal_mode = DELETE")
c.execute("CREATE TABLE t (a)")
ts = []
for i in range(200):
    t = time.perf_counter()
    c.execute("BEGIN"); c.execute("INSERT INTO t VALUES (?)", (i,)); c.execute("COMMIT")
    ts.append((time.perf_counter() - t) * 1e6)
ts.sort()
print("phase=floor commits=200 p50_us=%.1f p99_us=%.1f (plain sqlite3, one row a commit)" % (ts[100], ts[197]))
PY
echo "store file: $(stat -c %s "$dir/Orlune Utility/kivdata/kivdata") bytes"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
