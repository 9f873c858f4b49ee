#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the media checks need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config python3
  # the ci build and its fuzzing programs (scripts/fuzz.sh): Clang with its libFuzzer and
  # sanitizer runtimes, and lld, which links the sanitized binaries in a fraction of ld's time
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libssl-dev zlib1g-dev libsqlite3-dev
  libudev-dev libsystemd-dev libblkid-dev nlohmann-json3-dev
  # the observable wrappers, the model and the programs (QtCore; Widgets for the programs)
  qt6-base-dev
  # private D-Bus buses for the disk-arbitration tests
  dbus
  # independent checks of written media, partition tools
  fdisk gdisk dosfstools exfatprogs udftools 7zip mtools
  # independent readers of IDENTIFY and SMART sectors
  libatasmart-bin hdparm
  # loop devices and a foreign file system for the Linux end-to-end tests
  mount e2fsprogs
  # reads the library store as the display program does
  sqlite3
  # the installed layout's checks: the uninstall script, the desktop entries and the help document
  shellcheck desktop-file-utils poppler-utils
  # the bench scripts' smoke runs (bench/smoke.sh): hyperfine and GNU time; strace counts
  # kivformat's flushes in its tests
  hyperfine time strace
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
