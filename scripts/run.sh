#!/usr/bin/env bash
# Builds the developer tools kivformat, kivdevices, kivlab and kivbackup (debug build in
# build/dev, installing missing packages first) and runs kivformat.
# Without arguments it formats card-a of the default lab, copied on first use into
# $XDG_DATA_HOME/orlune/lab (or ~/.local/share/orlune/lab), where its sparse images are made.
# Usage: scripts/run.sh [kivformat arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target kivformat kivdevices kivlab kivbackup
if [ $# -eq 0 ]; then set -- card --card card-a --progress; fi
exec build/dev/tools/kivformat "$@"
