#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [preset]   (default: ci = Clang, AddressSanitizer + UBSan, warnings as
# errors, the libFuzzer programs besides the tests)
# The ci preset compiles with -O1 -g1, the sanitizers' usual level: about half the compile time
# of -O2 -g, with line tables enough for symbolised reports.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
# The CPU seconds spent so far by the steps (user, system), after each phase: what the run costs
# and where, on any machine.
# (`times` in this shell: its second line is the steps', user and system.)
spent() { echo "test.sh: CPU spent after $1 (this shell; the steps):"; times; }

scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
spent "the $preset build"
ctest --preset "$preset" -j "$(nproc)"
spent "ctest"

# Threads under ThreadSanitizer: only the race binaries are built (the backup engine's and the
# copy manager's tests, the storage formats' and the device watcher's).
if [ "$preset" = ci ]; then
  cmake --preset tsan
  cmake --build --preset tsan -j "$(nproc)"
  build/tsan/tests/test_backup_race --gtest_filter='*Backup*:*CopyManager*'
  build/tsan/tests/test_storage_format_race --gtest_filter='*StorageFormatRace*'
  build/tsan/tests/test_watcher_race
  spent "the tsan build and run"
  # The libFuzzer programs, built above with the tests over the same libraries, a few seconds
  # each on their corpora.
  scripts/fuzz.sh 5 ci
  spent "the fuzz programs"
fi
