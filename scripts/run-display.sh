#!/usr/bin/env bash
# Builds the display program KivReaderWriterDisplay (debug build in build/dev, installing missing
# packages first) and starts it on a simulated lab: the one named, else the display lab (the
# default lab with a KW500 chain on Thunderbolt and a KW500 on USB), copied on first use into
# $XDG_DATA_HOME/orlune/lab-display (or ~/.local/share/orlune/lab-display).
# Usage: scripts/run-display.sh [lab folder]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target KivReaderWriterDisplay

if [ $# -ge 1 ]; then
  lab=$1
else
  data=${XDG_DATA_HOME:-${HOME:?neither XDG_DATA_HOME nor HOME is set}/.local/share}
  lab=$data/orlune/lab-display
  if [ ! -f "$lab/lab.json" ]; then
    mkdir -p "$lab"
    cp resources/lab-display/lab.json "$lab/lab.json"
    echo "the display lab is copied to $lab"
  fi
fi
ORLUNE_RESOURCES=$repo/resources exec build/dev/src/display/KivReaderWriterDisplay "$lab"
