#!/usr/bin/env bash
# The main program's start-up against a bare Qt window (startup_bare: a program of its own, a
# QMainWindow linked with QtWidgets alone): from the exec of each process to its window's first
# paint (and, for the program, to the watcher's first lists), on the simulated default lab and on
# this machine's own devices (the Linux backend), with 0, 1000 and 10000 card records in the
# store. The program runs with no splash delay: its designed 1.0 s before showMainWindow comes on
# top and is reported apart. For the program, the median of each phase is printed too (from the
# exec: QApplication made, the machine made, the window and tabs made, the start: splash and store).
# Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise. Not part of ctest.
#
#   bench/startup.sh [-b BUILD_DIR] [-n RUNS] [-c CARD_COUNTS] [-m MACHINES]
#
#   -b  build dir holding bench/startup_bench and bench/startup_bare (default: build/bench;
#       configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF
#       and build the targets startup_bench and startup_bare)
#   -n  runs per case (default 10; the median and the lowest are printed, and the program's
#       medians over the bare window's)
#   -c  comma-separated store sizes (default 0,1000,10000)
#   -m  comma-separated machines: sim (the default lab), linux (this machine's devices);
#       default sim,linux
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
runs=10 counts=0,1000,10000 machines=sim,linux

while getopts "b:n:c:m:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) counts=$OPTARG ;;
    m) machines=$OPTARG ;;
    *) sed -n '2,22p' "$0"; exit 2 ;;
  esac
done

bench="$build/bench/startup_bench"
bare="$build/bench/startup_bare"
for b in "$bench" "$bare"; do
  [ -x "$b" ] || { echo "startup.sh: $b is missing (build the targets startup_bench and startup_bare)" >&2; exit 1; }
done
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), QPA: $QT_QPA_PLATFORM, runs: $runs"

BENCH="$bench" BARE="$bare" RUNS="$runs" COUNTS="$counts" MACHINES="$machines" python3 - <<'PY'
import os, re, shutil, statistics, subprocess, tempfile, time

bench, bare, runs = os.environ["BENCH"], os.environ["BARE"], int(os.environ["RUNS"])
counts = [int(c) for c in os.environ["COUNTS"].split(",")]
machines = os.environ["MACHINES"].split(",")
for m in machines:
    if m not in ("sim", "linux"):
        raise SystemExit(f"startup.sh: unknown machine {m} (sim or linux)")

def run(command):
    start = time.monotonic_ns()
    out = subprocess.run(command + [str(start)], capture_output=True, text=True, check=True, timeout=120).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)_ms=([\d.]+)", out)}

def line(name, values, against=None):
    text = f"{name:<40} median {statistics.median(values):8.1f} ms   lowest {min(values):8.1f} ms"
    if against:
        text += f"   {statistics.median(values) / statistics.median(against):5.2f}x bare"
    return text

phases = ("app", "machine", "window", "start", "shown")
minimal = [run([bare])["shown"] for _ in range(runs)]
print(line("bare Qt window: first paint", minimal))
for machine in machines:
    mode = "program" if machine == "sim" else "program-linux"
    for n in counts:
        # The first start after the store was written mends its per-cent life texts (a tenth of
        # the records, after the window's first paint); the second finds nothing to mend, as
        # every later start.
        first, again = [], []
        for _ in range(runs):
            work = tempfile.mkdtemp(prefix="startup_bench-")
            try:
                subprocess.run([bench, "populate", os.path.join(work, "store"), str(n)], check=True)
                first.append(run([bench, mode, work]))
                again.append(run([bench, mode, work]))
            finally:
                shutil.rmtree(work, ignore_errors=True)
        name = f"program ({machine}), {n} cards"
        print(line(f"{name}: first paint", [r["shown"] for r in first], minimal))
        print(line(f"{name}: first lists", [r["lists"] for r in first]))
        print(line(f"  next start: first paint", [r["shown"] for r in again], minimal))
        print("  next start, phases (median ms from the exec): " +
              ", ".join(f"{p} {statistics.median(r[p] for r in again):.1f}" for p in phases))
print("the program's designed splash delay (1.0 s) comes on top of its figures")
PY
