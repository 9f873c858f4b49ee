#!/usr/bin/env bash
# The main program's start-up against a bare Qt window (startup_bare: a program of its own, a
# QMainWindow linked with QtWidgets alone): from the exec of each process to its window's first
# paint (and, for the program, to the watcher's first lists), on the
# simulated default lab, with 0, 1000 and 10000 card records in the store. The program runs with
# no splash delay: its designed 1.0 s before showMainWindow comes on top and is reported apart.
# Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Not part of ctest.
#
#   bench/startup.sh [-b BUILD_DIR] [-n RUNS] [-c CARD_COUNTS]
#
#   -b  build dir holding bench/startup_bench and bench/startup_bare (default: build/bench;
#       configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and build the targets startup_bench and startup_bare)
#   -n  runs per case (default 10; the median and the lowest are printed, and the program's
#       medians over the bare window's)
#   -c  comma-separated store sizes (default 0,1000,10000)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
runs=10 counts=0,1000,10000

while getopts "b:n:c:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) counts=$OPTARG ;;
    *) sed -n '2,18p' "$0"; exit 2 ;;
  esac
done

bench="$build/bench/startup_bench"
bare="$build/bench/startup_bare"
for b in "$bench" "$bare"; do
  [ -x "$b" ] || { echo "startup.sh: $b is missing (build the targets startup_bench and startup_bare)" >&2; exit 1; }
done
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), QPA: $QT_QPA_PLATFORM, runs: $runs"

BENCH="$bench" BARE="$bare" RUNS="$runs" COUNTS="$counts" python3 - <<'PY'
import os, re, shutil, statistics, subprocess, tempfile, time

bench, bare, runs = os.environ["BENCH"], os.environ["BARE"], int(os.environ["RUNS"])
counts = [int(c) for c in os.environ["COUNTS"].split(",")]

def run(command):
    start = time.monotonic_ns()
    out = subprocess.run(command + [str(start)], capture_output=True, text=True, check=True, timeout=120).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)_ms=([\d.]+)", out)}

def line(name, values, against=None):
    text = f"{name:<34} median {statistics.median(values):8.1f} ms   lowest {min(values):8.1f} ms"
    if against:
        text += f"   {statistics.median(values) / statistics.median(against):5.2f}x bare"
    return text

minimal = [run([bare])["shown"] for _ in range(runs)]
print(line("bare Qt window: first paint", minimal))
for n in counts:
    # The first start after the store was written mends its per-cent life texts (a tenth of
    # the records, after the window's first paint); the second finds nothing to mend, as every
    # later start.
    shown, lists, again = [], [], []
    for _ in range(runs):
        work = tempfile.mkdtemp(prefix="startup_bench-")
        try:
            subprocess.run([bench, "populate", os.path.join(work, "store"), str(n)], check=True)
            r = run([bench, "program", work])
            shown.append(r["shown"]); lists.append(r["lists"])
            again.append(run([bench, "program", work])["shown"])
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(line(f"program, {n} cards: first paint", shown, minimal))
    print(line(f"program, {n} cards: first lists", lists))
    print(line(f"  next start: first paint", again, minimal))
print("the program's designed splash delay (1.0 s) comes on top of its figures")
PY
