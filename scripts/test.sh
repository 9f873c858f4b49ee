#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [preset]   (default: ci = AddressSanitizer + UBSan, warnings as errors)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}

scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"

# The backup engine's threads under ThreadSanitizer: only the drive tests' binary is built, and
# only its backup tests run.
if [ "$preset" = ci ]; then
  cmake --preset tsan
  cmake --build --preset tsan -j "$(nproc)"
  build/tsan/tests/test_drive --gtest_filter='*Backup*'
fi
