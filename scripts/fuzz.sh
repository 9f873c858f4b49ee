#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz (Clang, ASan + UBSan; preset fuzz builds only these
# programs and the libraries they need, preset ci has them besides the tests) and runs each
# briefly on its corpus, so that none stops compiling or crashes on what it was last seen to take.
# Fails when a program fails to build or reports anything (a crash, a sanitizer report, a broken
# contract, an input over the time-out).
# Usage: scripts/fuzz.sh [seconds per program] [preset]   (defaults 5, fuzz)
# Corpora live in build/<preset>/corpus/<program>; a program puts its own seed into an empty one.
# Reports of a failed run are in build/<preset>/logs/<program>.log, the input in build/<preset>/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
preset=${2:-fuzz}
out=build/$preset
# A bound on the runs too (far above what a program manages in that time today), so that a
# faster machine does not turn the step into a longer one.
runs=$((seconds * 400000))

cmake --preset "$preset"
cmake --build --preset "$preset" --target fuzzers -j "$(nproc)"

mkdir -p "$out/logs" "$out/crashes"
run() {
  local program=$1 name
  name=$(basename "$program")
  mkdir -p "$out/corpus/$name"
  # stdout closed: the code under test may print; libFuzzer and the sanitizers report on stderr.
  if "$program" -max_total_time="$seconds" -runs="$runs" -timeout=20 -close_fd_mask=1 \
       -artifact_prefix="$out/crashes/$name-" "$out/corpus/$name" >"$out/logs/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -E "^Done [0-9]+ runs" "$out/logs/$name.log" | tail -n 1)"
  else
    echo "fuzz: $name FAILED ($out/logs/$name.log):"
    tail -n 60 "$out/logs/$name.log"
    return 1
  fi
}

# One program per core at a time.
failed=0
running=0
while read -r program; do
  [ -n "$program" ] || continue
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run "$program" &
  running=$((running + 1))
done < "$out/fuzzers.txt"
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
