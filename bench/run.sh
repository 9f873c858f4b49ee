#!/usr/bin/env bash
# Formats the same sparse image with the usual Debian tool and with kivformat, several times,
# and prints per format and side the median wall time, the bytes and calls written and read,
# the ratios against the Debian tool, and for the facade side the time of each step of its
# flow. Not part of ctest.
#
#   bench/run.sh [-b BUILD_DIR] [-n REPS] [-s SIZE] [-w WORK_DIR] [-f FORMATS] [-k SIDES]
#
#   -b  build dir holding tools/kivformat (default: build/bench; configure it as Release:
#       cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_SANITIZE=OFF)
#   -n  repetitions per side and format (default 9); the median is printed
#   -s  image size, truncate(1) syntax (default 64G)
#   -w  directory for the image, the lab and the helper (default: $TMPDIR or /tmp); the image
#       is sparse, so only what the formatters write takes room
#   -f  formats, comma separated (default fat32,exfat,udf,startup); startup compares the bare
#       start of the programs (kivformat --help against mkfs.fat --help, no image)
#   -k  kivformat sides, comma separated (default linux,facade,sim; see below). The Debian
#       tool's side always runs.
#
# Sides (every one formats the same image, of size SIZE):
#   debian       the Debian tool
#   ours-linux   kivformat's writer alone (udf, fat32, exfat commands) with --backend=linux:
#                the image through the product's own device layer (LinuxDeviceNodes, the one
#                that formats real devices), nothing around the writer
#   ours-facade  kivformat's facade commands (disk, card): the engine's whole format flow
#                (unmount, checks, writing, partition re-read, mount, status check) through
#                KivUtility. There is no real disk or card to run it on here, so it runs on
#                the simulated machine (sim backend) whose disk or card medium is the image:
#                its device calls go through the test simulator, and the unmount, re-read and
#                mount are the simulator's
#   ours-sim     kivformat's writer alone with --backend=sim: the same device layer as the
#                facade side, so ours-facade minus ours-sim is what the flow adds
#
# Commands (label ORLUNE everywhere; 512-byte sectors for FAT32 and exFAT, 2048 for UDF):
#   format  debian                            ours-linux / ours-sim (writer alone)
#   fat32   mkfs.fat -F 32 -S 512 IMG         kivformat fat32 IMG
#   exfat   mkfs.exfat IMG                    kivformat exfat IMG
#   udf     mkudffs -b 2048 --media-type=hd   kivformat udf IMG --erase-block 4096
#           IMG                               --page-group 64
#   startup mkfs.fat --help                   kivformat --help (one kivformat side, "ours")
#   the writers with --backend=linux (the image's own size) or --backend=sim --size SIZE;
#   format  ours-facade (whole flow, sim backend)
#   fat32   kivformat disk IMG --fs fat32 --timings
#   exfat   kivformat disk IMG --fs exfat --timings
#   udf     kivformat card --lab LAB --card card-a --timings
#   where LAB is a lab of one card (card-a of resources/lab/lab.json, in the PCIe slot, with
#   page groups of 64 and erase blocks of 4096 sectors as the writer's), its capacity the
#   image's size and its medium the image (which lies in the lab's folder, as a lab wants its
#   media). kivformat writes a master boot record and a
#   partition for FAT32 and exFAT; the Debian tools format the image as one volume.
#
# Every run starts on a new, empty sparse image and ends with an fsync of the image taken by
# bench/measure (and kivformat's own flush, its default, on our side), so every side pays for putting its bytes
# on the disk. The sides run alternately, in reversed order every other repetition, so a change
# of machine load hits them all. The load average (/proc/loadavg) is printed at the start and
# at the end.
#
# Output: per format and side the medians of wall (fork to after the final fsync), run (fork to
# exit) and sync (the final fsync) in ms, the bytes and calls the formatter wrote (console
# output left out) and read, ms per GiB written; then ours/Debian for the wall time and for the
# wall time per byte written; then what the flow adds (ours-facade - ours-sim); then the
# medians of the facade flow's steps in ms (from its --timings time line); then every run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build/bench"
reps=9
size=64G
work="${TMPDIR:-/tmp}"
formats=fat32,exfat,udf,startup
sides_wanted=linux,facade,sim

while getopts "b:n:s:w:f:k:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) reps=$OPTARG ;;
    s) size=$OPTARG ;;
    w) work=$OPTARG ;;
    f) formats=$OPTARG ;;
    k) sides_wanted=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 2 ;;
  esac
done

kivformat="$build/tools/kivformat"
[ -x "$kivformat" ] || { echo "run.sh: no $kivformat (build the kivformat target first)" >&2; exit 2; }
for t in mkfs.fat mkfs.exfat mkudffs truncate; do
  command -v "$t" >/dev/null || { echo "run.sh: $t is not installed" >&2; exit 2; }
done

IFS=, read -r -a format_list <<<"$formats"
for format in "${format_list[@]}"; do
  case $format in
    fat32 | exfat | udf | startup) ;;
    *) echo "run.sh: -f: unknown format \"$format\" (fat32, exfat, udf, startup)" >&2; exit 2 ;;
  esac
done
sides=(debian)
IFS=, read -r -a side_list <<<"$sides_wanted"
for s in "${side_list[@]}"; do
  case $s in
    linux | facade | sim) sides+=("ours-$s") ;;
    *) echo "run.sh: -k: unknown side \"$s\" (linux, facade, sim)" >&2; exit 2 ;;
  esac
done

dir=$(mktemp -d "$work/orlune-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
measure="$dir/measure"
c++ -O2 -std=c++20 -o "$measure" "$here/measure.cpp"
# The image lies in the facade's lab folder: a lab names its media by paths inside it.
lab="$dir/lab"
mkdir -p "$lab"
image="$lab/image.img"
results="$dir/results"
: >"$results"
label=ORLUNE

truncate -s "$size" "$image"
size_bytes=$(stat -c %s "$image")
rm -f "$image"

# The facade's card: card-a of resources/lab/lab.json, in the PCIe slot, as big as the image
# and with the image as its medium.
cat >"$lab/lab.json" <<EOF
{
  "drivers": { "/Library/Extensions/kivudf_fs.kext": "5.2.0", "com.tavo.pci.Kiv": "3.0.0" },
  "pcie": { "slot": { "card": "card-a" }, "controller": "WqController" },
  "cards": [
    { "id": "card-a", "product": "Kiv-PRO 64GB", "series": "Kiv PRO", "model": "KIV-S64",
      "capacityBytes": $size_bytes, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 4096,
      "serial": "0123456789ABCDEF", "writeProtected": false, "life": 12, "spareRate": 3,
      "mediaFormatVersion": 16, "manufactured": "2023-04-12T09:30:00", "image": "$(basename "$image")" }
  ]
}
EOF

# The command of one side, one argument a line.
command_of() {
  local format=$1 side=$2
  if [ "$format" = startup ]; then
    case $side in
      ours) printf '%s\n' "$kivformat" --help ;;
      debian) printf '%s\n' mkfs.fat --help ;;
    esac
    return
  fi
  case $side in
    ours-linux | ours-sim)
      local backend=${side#ours-}
      local args=("$kivformat" "$format" "$image" "--backend=$backend" --label "$label")
      # The sim backend needs the size; linux takes the image file's own.
      [ "$backend" = sim ] && args+=(--size "$size")
      [ "$format" = udf ] && args+=(--erase-block 4096 --page-group 64)
      printf '%s\n' "${args[@]}"
      ;;
    ours-facade)
      case $format in
        udf) printf '%s\n' "$kivformat" card --lab "$lab" --card card-a --label "$label" --timings ;;
        *) printf '%s\n' "$kivformat" disk "$image" --fs "$format" --label "$label" --timings ;;
      esac
      ;;
    debian)
      case $format in
        fat32) printf '%s\n' mkfs.fat -F 32 -S 512 -n "$label" "$image" ;;
        exfat) printf '%s\n' mkfs.exfat -L "$label" "$image" ;;
        udf) printf '%s\n' mkudffs -b 2048 --media-type=hd -l "$label" "$image" ;;
      esac
      ;;
  esac
}

# The steps of one facade run, in ms, from its time line ("timing MS TEXT"), as key=value.
facade_steps() {
  awk -v format="$1" '
  $1 == "timing" {
    text = $0; sub(/^timing [^ ]+ /, "", text)
    if (!(text in at)) at[text] = $2 + 0
    n = split("doFormat start|getProductId|mountFAT", prefixes, "|")
    for (i = 1; i <= n; i++) if (index(text, prefixes[i]) == 1 && !(prefixes[i] "*" in at)) at[prefixes[i] "*"] = $2 + 0
  }
  function step(name, from, to) {
    if (!(from in at) || !(to in at)) { printf " %s=NA", name; return }
    printf " %s=%.3f", name, at[to] - at[from]
  }
  END {
    step("total", "doFormat start*", "doFormat end")
    if (format == "udf") {
      step("status1", "open for get mount info first", "close for get mount info first")
      step("unmount", "unmount", "open")
      step("checks", "open", "getProductId*")
      step("former", "getProductId*", "cmd.doPart2Format strat")
      step("write", "cmd.doPart2Format strat", "cmd.doPart2Format end")
      step("close", "cmd.doPart2Format end", "mount")
      step("mount", "mount", "progress 75%")
      step("status2", "open for get mount info last", "progress 100%")
    } else {
      step("prepare", "doFormat start*", "unmount")
      step("unmount", "unmount", "open")
      step("open", "open", "progress 5%")
      step("write", "progress 30%", "progress 60%")
      step("reread", "close", "mountFAT*")
      step("mount", "mountFAT*", "progress 80%")
    }
  }' "$dir/console"
}

run_once() {
  local format=$1 side=$2 rep=$3 line steps=""
  local -a cmd
  mapfile -t cmd < <(command_of "$format" "$side")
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
  [ "$side" = ours-facade ] && steps=$(facade_steps "$format")
  echo "$format $side $rep $line$steps" >>"$results"
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "kivformat ($kivformat) against the Debian tools, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average at the start: $(loadavg) ($(nproc) CPUs)"
echo "image $size ($size_bytes bytes), $reps runs per side, work dir $work"
echo "sides: debian = the Debian tool; ours-linux = kivformat's writer alone, linux backend (the"
echo "  product's device layer); ours-facade = kivformat's whole format flow through the engine's"
echo "  facade (disk/card commands) on the simulated machine over the image; ours-sim = the writer"
echo "  alone on the simulated machine (the facade's device layer); startup: ours = kivformat --help"
for ((rep = 1; rep <= reps; rep++)); do
  for format in "${format_list[@]}"; do
    if [ "$format" = startup ]; then
      # The backend is not chosen before the help is printed: one kivformat side.
      format_sides=(debian ours)
    else
      format_sides=("${sides[@]}")
    fi
    # Alternate the order of the sides from one repetition to the next.
    order=("${format_sides[@]}")
    if ((rep % 2 == 0)); then order=(); for ((i = ${#format_sides[@]} - 1; i >= 0; i--)); do order+=("${format_sides[i]}"); done; fi
    for side in "${order[@]}"; do run_once "$format" "$side" "$rep"; done
  done
done
rm -f "$image"

awk '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
  key = $1 " " $2
  if (!(key in seen)) { seen[key] = 1; keys[++nkeys] = key }
  if (!($1 in fseen)) { fseen[$1] = 1; formats[++nformats] = $1 }
  for (f = 4; f <= NF; f++) { split($f, kv, "="); v[key, kv[1]] = v[key, kv[1]] " " kv[2]; names[key, kv[1]] = 1 }
}
END {
  printf "\n%-7s %-11s %9s %9s %8s %12s %7s %12s %7s %10s\n", "format", "side", "wall ms", "run ms", "sync ms",
    "written", "calls", "read", "calls", "ms per GiB"
  for (k = 1; k <= nkeys; k++) {
    key = keys[k]; split(key, p, " ")
    wall[key] = median(v[key, "wall"]) * 1000; run = median(v[key, "run"]) * 1000; sync = median(v[key, "sync"]) * 1000
    if (p[1] == "startup") {  # no image: the write figures are console output only
      printf "%-7s %-11s %9.3f %9.3f %8s %12s %7s %12s %7s %10s\n", p[1], p[2], wall[key], run, "-", "-", "-", "-", "-", "-"
      continue
    }
    # Bytes and calls of the formatter itself: the console output (one write call: it goes to a
    # file, so it is buffered until the exit) left out.
    bytes[key] = median(v[key, "wchar"]) - median(v[key, "console"])
    printf "%-7s %-11s %9.2f %9.2f %8.2f %12d %7d %12d %7d %10.1f\n", p[1], p[2], wall[key], run, sync, bytes[key],
      median(v[key, "syscw"]) - 1, median(v[key, "rchar"]), median(v[key, "syscr"]), wall[key] / (bytes[key] / 1073741824)
  }
  printf "\n%-7s %-11s %12s %20s\n", "format", "side", "time ratio", "time-per-byte ratio"
  for (k = 1; k <= nkeys; k++) {
    key = keys[k]; split(key, p, " ")
    d = p[1] " debian"
    if (p[2] == "debian" || !(d in wall)) continue
    if (p[1] == "startup") { printf "%-7s %-11s %11.2fx %20s\n", p[1], p[2], wall[key] / wall[d], "-"; continue }
    printf "%-7s %-11s %11.2fx %19.2fx\n", p[1], p[2], wall[key] / wall[d], (wall[key] / bytes[key]) / (wall[d] / bytes[d])
  }
  header = 0
  for (i = 1; i <= nformats; i++) {
    f = formats[i]; w = f " ours-sim"; c = f " ours-facade"
    if (!(w in wall) || !(c in wall)) continue
    if (!header++) printf "\nwhat the flow adds (same device layer)\n%-7s %22s %17s\n", "format", "facade - sim (ms)", "facade / sim"
    printf "%-7s %22.2f %16.2fx\n", f, wall[c] - wall[w], wall[c] / wall[w]
  }
  split("total prepare status1 unmount open checks former write close reread mount status2", order, " ")
  header = 0
  for (i = 1; i <= nformats; i++) {
    f = formats[i]; c = f " ours-facade"
    if (!(c in wall)) continue
    if (!header++) printf "\nsteps of the facade runs (medians, ms)\n"
    line = sprintf("%-7s", f)
    for (j = 1; j in order; j++) if ((c, order[j]) in names) line = line sprintf(" %s=%.3f", order[j], median(v[c, order[j]]))
    print line
  }
}' "$results"
echo
echo "load average at the end: $(loadavg)"
echo
echo "raw runs:"
sort -k1,1 -k2,2 -k3,3n "$results"
