#!/usr/bin/env bash
# The card tab's selection fill over a card volume of FILES files (default: 10000 and 100000):
# generates a card-shaped tree (clips under QLROOT/CLIP and RVXM/CLPR, sidecar files, sparse
# sizes 0..1 MiB), then runs card_tab_fill_bench over it and prints, per size, how long the main
# thread is held and how long until the details are filled, with the volume walks on the tab's
# worker and with everything on the main thread. Not part of ctest.
#
#   bench/card_tab_fill.sh [-b BUILD_DIR] [-n FILES[,FILES...]] [-r RUNS] [-w WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev sizes=10000,100000 runs=5 work=${TMPDIR:-/tmp}
while getopts b:n:r:w: opt; do
  case $opt in
    b) build=$OPTARG ;; n) sizes=$OPTARG ;; r) runs=$OPTARG ;; w) work=$OPTARG ;;
    *) exit 2 ;;
  esac
done
bench=$build/bench/card_tab_fill_bench
[ -x "$bench" ] || { echo "card_tab_fill.sh: $bench is missing (cmake --build --preset dev --target card_tab_fill_bench)" >&2; exit 1; }
echo "card tab selection fill, $(date -u '+%Y-%m-%d %H:%M UTC'), median of $runs runs"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
printf '%-8s %-7s %12s %12s %14s %s\n' files where held-s filled-s size "latest clip"
for files in ${sizes//,/ }; do
  root=$(mktemp -d "$work/cardfill-XXXXXX")
  python3 - "$root" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(2)
for i in range(files):
    r = rng.random()
    if r < 0.4:
        folder, name = os.path.join(root, "QLROOT", "CLIP"), "C%06d.MXF" % i
    elif r < 0.6:
        folder, name = os.path.join(root, "RVXM", "CLPR"), "C%06d.MP4" % i
    else:
        folder = os.path.join(root, "QLROOT", "SUB", "d%02d" % rng.randrange(50))
        name = "s%06d.%s" % (i, rng.choice(["xml", "bin", "BIM"]))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.truncate(rng.randrange(1 << 20))
PY
  find "$root" -printf '%s\n' >/dev/null  # warm the entry and inode caches
  while read -r where held filled size date; do
    printf '%-8s %-7s %12s %12s %14s %s\n' "$files" "$where" "$held" "$filled" "${size//_/ }" "${date//_/ }"
  done < <(QT_QPA_PLATFORM=offscreen "$bench" "$root" "$runs")
  rm -rf "$root"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
