#!/usr/bin/env bash
# Builds the main program OrluneUtility and the developer tools (debug build in build/dev,
# installing missing packages first) and starts the main program on the simulated default lab.
# The lab is copied on first use into $XDG_DATA_HOME/orlune/lab (or ~/.local/share/orlune/lab),
# where its sparse images are made; `build/dev/tools/kivlab insert|remove|connect|disconnect LAB
# ...` from another terminal changes it while the window runs.
# Usage: scripts/run.sh [OrluneUtility arguments]     (default: --backend=sim)
#        scripts/run.sh --backend=linux               this machine's cards, readers and drives
#        scripts/run.sh kivformat [kivformat arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target OrluneUtility KivReaderWriterDisplay kivformat kivdevices kivlab kivbackup
if [ "${1:-}" = kivformat ]; then
  shift
  if [ $# -eq 0 ]; then set -- card --card card-a --progress; fi
  exec build/dev/tools/kivformat "$@"
fi
case " $* " in *" --backend"*) ;; *) set -- --backend=sim "$@" ;; esac
# Run from the build tree: the build tree's resource folder (the source tree's resources and the
# help document), and the system settings file the build wrote (it holds the threshold table's
# digest an installation puts in /etc/xdg).
export ORLUNE_RESOURCE_DIR="$PWD/build/dev/resources"
export XDG_CONFIG_DIRS="$PWD/build/dev/settings${XDG_CONFIG_DIRS:+:$XDG_CONFIG_DIRS}"
# Tools > Show Reader/Writer Display starts the build tree's display program (not the installed
# one), which reads the source tree's resources.
export ORLUNE_DISPLAY_PROGRAM="$PWD/build/dev/src/display/KivReaderWriterDisplay"
export ORLUNE_RESOURCES="$PWD/resources"
exec build/dev/src/app/OrluneUtility "$@"
