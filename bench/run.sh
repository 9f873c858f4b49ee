#!/usr/bin/env bash
# Formats the same sparse image with kivformat and with the usual Debian tool, several times,
# and prints the median wall time of each side, their ratio, and the bytes and write calls of
# each side. Not part of ctest.
#
#   bench/run.sh [-m MODE] [-b BUILD_DIR] [-n REPS] [-s SIZE] [-w WORK_DIR] [-f FORMATS] [-k BACKENDS]
#
#   -m  tools (default): kivformat's writers against the Debian tools, as below;
#       flow: the engine's whole format flows through its facade against its writers alone
#       (see "Mode flow" below; -k does not apply)
#   -b  build dir holding tools/kivformat (default: build/bench; configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF)
#   -n  repetitions per side and format (default 9); the median is printed
#   -s  image size, truncate(1) syntax (default 64G)
#   -w  directory for the image and the helper (default: $TMPDIR or /tmp); the image is
#       sparse, so only what the formatters write takes room
#   -f  formats, comma separated (default fat32,exfat,udf,startup; with -m flow fat32,exfat,udf);
#       startup compares the bare start of the programs (kivformat --help against
#       mkfs.fat --help, no image)
#   -k  kivformat backends, comma separated (default linux,sim): linux writes the image
#       through the product's own device layer, sim through the test simulator
#
# Every run starts on a new, empty sparse image and ends with an fsync of the image taken by
# bench/measure (and kivformat --fsync on our side), so both sides pay for putting their bytes
# on the disk. The sides run alternately, so a change of machine load hits both.
#
# Pairs compared (512-byte sectors for FAT32 and exFAT, 2048 for UDF):
#   fat32  kivformat fat32 IMAGE --fsync          mkfs.fat -F 32 -S 512 IMAGE
#   exfat  kivformat exfat IMAGE --fsync          mkfs.exfat IMAGE
#   udf    kivformat udf IMAGE --fsync            mkudffs -b 2048 IMAGE
#          --erase-block 4096 --page-group 64
# all labelled ORLUNE, kivformat with --backend=linux (the image's own size) or --backend=sim
# --size SIZE. kivformat writes a master boot record and a partition for FAT32 and exFAT; the
# Debian tools format the image as one volume.
#
# Output: per format and side the medians of wall (fork to after the final fsync), run (fork
# to exit) and sync (the final fsync) in seconds, the bytes and write calls of the formatter
# (console output left out), seconds per GiB written; then ours/Debian for the wall time and
# for the wall time per byte written; then every run.
#
# Mode flow (-m flow; formats fat32, exfat, udf): the same medium formatted by kivformat's
# writer-only command and by its facade command, alternately, both on the simulated machine
# (sim backend), each run on a new sparse image and ended by an fsync:
#   fat32  kivformat fat32 IMAGE --size SIZE --fsync    kivformat disk IMAGE --fs fat32 --fsync
#   exfat  kivformat exfat IMAGE --size SIZE --fsync    kivformat disk IMAGE --fs exfat --fsync
#   udf    kivformat udf CARD --size 64000000000        kivformat card --lab LAB --card card-a
#          --erase-block 4096 --page-group 64 --fsync   --fsync
# FAT32 and exFAT labelled ORLUNE, UDF QUELN_UDF (the card objects' label). LAB is a lab of one
# card, card-a of resources/lab/lab.json (64 GB, in the PCIe slot), and CARD its image. The facade
# runs also print their time line (--timings), from which the time of each step of the flow is
# taken. Output: per format and side the medians of wall, run, bytes written and write calls, bytes
# read; what the facade adds to the wall time; then the medians of the flow's steps in ms; then
# every run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
reps=9
size=64G
work="${TMPDIR:-/tmp}"
formats=
backends=linux,sim
mode=tools

while getopts "m:b:n:s:w:f:k:h" opt; do
  case $opt in
    m) mode=$OPTARG ;;
    b) build=$OPTARG ;;
    n) reps=$OPTARG ;;
    s) size=$OPTARG ;;
    w) work=$OPTARG ;;
    f) formats=$OPTARG ;;
    k) backends=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
  esac
done

case $mode in
  tools) formats=${formats:-fat32,exfat,udf,startup} ;;
  flow) formats=${formats:-fat32,exfat,udf} ;;
  *) echo "run.sh: -m: \"$mode\" is neither tools nor flow" >&2; exit 2 ;;
esac

kivformat="$build/tools/kivformat"
[ -x "$kivformat" ] || { echo "run.sh: no $kivformat (build the kivformat target first)" >&2; exit 2; }
needed="truncate"
[ "$mode" = tools ] && needed="mkfs.fat mkfs.exfat mkudffs truncate"
for t in $needed; do
  command -v "$t" >/dev/null || { echo "run.sh: $t is not installed" >&2; exit 2; }
done

dir=$(mktemp -d "$work/orlune-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
measure="$dir/measure"
c++ -O2 -std=c++20 -o "$measure" "$here/measure.cpp"
image="$dir/image.img"
results="$dir/results"
: >"$results"

label=ORLUNE

if [ "$mode" = flow ]; then
  # shellcheck source=bench/flow.sh
  . "$here/flow.sh"
  exit 0
fi

# The command of one side: "ours-<backend>" or "debian".
command_of() {
  local format=$1 side=$2
  if [ "$format" = startup ]; then
    case $side in
      ours-*) printf '%s\n' "$kivformat" --help ;;
      debian) printf '%s\n' mkfs.fat --help ;;
    esac
    return
  fi
  case $side in
    ours-*)
      local backend=${side#ours-}
      local args=("$kivformat" "$format" "$image" "--backend=$backend" --label "$label" --fsync)
      # The sim backend needs the size; linux takes the image file's own.
      [ "$backend" = sim ] && args+=(--size "$size")
      [ "$format" = udf ] && args+=(--erase-block 4096 --page-group 64)
      printf '%s\n' "${args[@]}"
      ;;
    debian)
      case $format in
        fat32) printf '%s\n' mkfs.fat -F 32 -S 512 -n "$label" "$image" ;;
        exfat) printf '%s\n' mkfs.exfat -L "$label" "$image" ;;
        udf) printf '%s\n' mkudffs -b 2048 -l "$label" "$image" ;;
      esac
      ;;
  esac
}

run_once() {
  local format=$1 side=$2 rep=$3
  local -a cmd
  mapfile -t cmd < <(command_of "$format" "$side")
  local line
  if [ "$format" = startup ]; then
    line=$("$measure" --log "$dir/console" -- "${cmd[@]}")
  else
    rm -f "$image"
    truncate -s "$size" "$image"
    line=$("$measure" --fsync "$image" --log "$dir/console" -- "${cmd[@]}")
  fi
  case $line in
    *" rc=0") ;;
    *) echo "run.sh: $format $side failed: $line" >&2; cat "$dir/console" >&2; exit 1 ;;
  esac
  echo "$format $side $rep $line" >>"$results"
}

IFS=, read -r -a format_list <<<"$formats"
IFS=, read -r -a backend_list <<<"$backends"
sides=(debian)
for b in "${backend_list[@]}"; do sides+=("ours-$b"); done

echo "image $size, $reps runs per side, work dir $work"
for ((rep = 1; rep <= reps; rep++)); do
  for format in "${format_list[@]}"; do
    # Alternate the order of the sides from one repetition to the next.
    if ((rep % 2)); then order=("${sides[@]}"); else order=(); for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[i]}"); done; fi
    for side in "${order[@]}"; do
      # One start of kivformat is enough: the backend is not chosen before the help is printed.
      if [ "$format" = startup ] && [ "$side" != debian ] && [ "$side" != "${sides[1]}" ]; then continue; fi
      run_once "$format" "$side" "$rep"
    done
  done
done
rm -f "$image"

# Medians per format and side, then the ratios against the Debian tool.
awk '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
  key = $1 " " $2
  if (!(key in seen)) { seen[key] = 1; keys[++nkeys] = key }
  for (f = 4; f <= NF; f++) { split($f, kv, "="); v[key, kv[1]] = v[key, kv[1]] " " kv[2] }
}
END {
  printf "\n%-7s %-11s %9s %9s %9s %12s %7s %12s\n", "format", "side", "wall s", "run s", "sync s", "bytes", "calls", "s per GiB"
  for (k = 1; k <= nkeys; k++) {
    key = keys[k]; split(key, p, " ")
    wall[key] = median(v[key, "wall"]); run = median(v[key, "run"]); sync = median(v[key, "sync"])
    # Bytes and calls of the formatter itself: the console output (one write call) left out.
    bytes[key] = median(v[key, "wchar"]) - median(v[key, "console"]); calls = median(v[key, "syscw"]) - 1
    if (p[1] == "startup") {  # no image: the write figures are console output only
      printf "%-7s %-11s %9.4f %9.4f %9s %12s %7s %12s\n", p[1], p[2], wall[key], run, "-", "-", "-", "-"
      continue
    }
    printf "%-7s %-11s %9.4f %9.4f %9.4f %12d %7d %12.3f\n", p[1], p[2], wall[key], run, sync, bytes[key], calls, wall[key] / (bytes[key] / 1073741824)
  }
  printf "\n%-7s %-11s %16s %22s\n", "format", "side", "time ratio", "time-per-byte ratio"
  for (k = 1; k <= nkeys; k++) {
    key = keys[k]; split(key, p, " ")
    if (p[2] == "debian") continue
    d = p[1] " debian"
    if (p[1] == "startup") { printf "%-7s %-11s %15.2fx %22s\n", p[1], p[2], wall[key] / wall[d], "-"; continue }
    printf "%-7s %-11s %15.2fx %21.2fx\n", p[1], p[2], wall[key] / wall[d], (wall[key] / bytes[key]) / (wall[d] / bytes[d])
  }
}' "$results"
echo
echo "raw runs:"
sort -k1,1 -k2,2 -k3,3n "$results"
