#!/usr/bin/env bash
# The display program's reload latency: 1, 4 and 8 simulated readers (from 4 on a KW500 chain on
# Thunderbolt among them), each with a card, against main-program stores of 10^3, 10^4 and 10^5
# registered cards with READINGS rewriting-life readings each. Prints the machine's load and
# one line per combination: how long a reload holds the window's thread (held), until every
# card's volume and name are in (filled), and what the window's thread slept. Not part of ctest.
#
#   bench/display_reload.sh [-b BUILD_DIR] [-w WORK_DIR] [-r READINGS] [-n RUNS] [-c CARDS]
#
#   -b  build dir holding bench/display_reload_bench (default: build/bench, configured as
#       Release: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF)
#   -w  directory for the labs and stores (default: $TMPDIR or /tmp)
#   -r  readings per card (default 10), -n reloads measured per combination (default 5)
#   -c  store sizes in registered cards, comma separated (default 1000,10000,100000)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
work="${TMPDIR:-/tmp}"
readings=10 runs=5 counts=1000,10000,100000

while getopts "b:w:r:n:c:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    w) work=$OPTARG ;;
    r) readings=$OPTARG ;;
    n) runs=$OPTARG ;;
    c) counts=$OPTARG ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
  esac
done

bench="$build/bench/display_reload_bench"
[ -x "$bench" ] || { echo "no $bench: build the target display_reload_bench" >&2; exit 1; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
for cards in ${counts//,/ }; do
  for readers in 1 4 8; do
    "$bench" "$readers" "$cards" "$readings" "$runs" "$work"
  done
done
