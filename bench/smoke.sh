#!/usr/bin/env bash
# One bench script of bench/ run once at its smallest size against a build: a smoke run that
# checks the script still runs to its end and prints its table. No timing is judged. The test
# command runs every script this way (ctest entries bench_smoke.<script>, label bench).
#
#   bench/smoke.sh SCRIPT BUILD_DIR
#
# SCRIPT: a bench script's name without .sh. BUILD_DIR holds the bench binaries (bench/) and the
# tools (tools/). Scripts that need root for a part (loop devices) run that part only as root
# with a free loop device.
# The work files go to a temporary folder of their own, removed at the end.
set -euo pipefail

[ $# -eq 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
script=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-smoke-$script.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work QT_QPA_PLATFORM=offscreen
# In a sanitized build the benches end without tearing down what lives to the end (a smoke run
# is no leak test; the tests proper are).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
root=0
[ "$(id -u)" -eq 0 ] && root=1

# The smallest run of each script, and a line its table must print (an extended regex).
case $script in
  backup) args=(-n 1 -s 16 -w "$work") expect='^kivbackup +[0-9.]+ ' ;;
  backup_controller) args=(-s 16 -n 1 -k -w "$work") expect='^peer +[0-9.]+ ' ;;
  card_tab_fill) args=(-n 100 -r 1 -w "$work") expect='^100 +' ;;
  card_writers) args=(-s 1 -r 2 -n 2 -m "sparse,allocated" -w "$work") expect='\(ii\) format call' ;;
  dirwalk) args=(-n 100 -r 1 -w "$work") expect='[0-9]' ;;
  display_reload) args=(-c 100 -n 1 -r 1 -w "$work") expect='[0-9]' ;;
  library) args=(-c 100 -n 1 -w "$work") expect='reload_after_edit_ms=' ;;
  progress_panel) args=(-s 0.2 -r 1) expect='^cancel, device checks' ;;
  repair) args=(-n 100 -s wide -w "$work") expect='^wide +100 check ' ;;
  run) args=(-n 1 -s 4G -w "$work") expect='^udf +ours-facade' ;;
  startup) args=(-n 1 -c 0 -m sim) expect='^program \(sim\), 0 cards: first paint' ;;
  storage_format)
    targets=image,allocated
    ((root)) && losetup -f >/dev/null 2>&1 && targets=image,allocated,loop
    args=(-s 1G -F "" -r 2 -N 2 -c "" -n 1 -t "$targets" -w "$work") expect='exfat' ;;
  storage_sheet_cancel) args=(-s 1G -c 0.05 -r 1 -w "$work") expect='[0-9]' ;;
  store) args=(-c 10 -r 10 -o 10 -s 10 -q 10 -w "$work") expect='[0-9]' ;;
  *) echo "smoke.sh: no smoke run for \"$script\"" >&2; exit 2 ;;
esac

out="$work/out"
rc=0
"$here/$script.sh" -b "$build" "${args[@]}" >"$out" 2>&1 || rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then echo "smoke.sh: $script.sh ended with status $rc" >&2; exit 1; fi
grep -Eq "$expect" "$out" || { echo "smoke.sh: $script.sh printed no table (no line matching $expect)" >&2; exit 1; }
if grep -q "skipped" "$out"; then echo "smoke.sh: $script.sh skipped a part (see above)"; fi
echo "smoke.sh: $script.sh ran to its end"
