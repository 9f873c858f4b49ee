# The flow mode of bench/run.sh (-m flow), sourced by it: kivformat's facade commands (the
# engine's whole format flows) against its writer-only commands on the same media. Uses run.sh's
# variables: kivformat, measure, dir, image, results, reps, size, formats, label.

# A lab of one card: card-a of resources/lab/lab.json, in the PCIe slot.
lab="$dir/lab"
mkdir -p "$lab/media"
cat >"$lab/lab.json" <<'EOF'
{
  "drivers": { "/Library/Extensions/kivudf_fs.kext": "5.2.0", "com.tavo.pci.Kiv": "3.0.0" },
  "pcie": { "slot": { "card": "card-a" }, "controller": "WqController" },
  "cards": [
    { "id": "card-a", "product": "Kiv-PRO 64GB", "series": "Kiv PRO", "model": "KIV-S64",
      "capacityBytes": 64000000000, "pageBytes": 2048, "pageGroupPages": 64, "eraseBlockPages": 4096,
      "serial": "0123456789ABCDEF", "writeProtected": false, "life": 12, "spareRate": 3,
      "mediaFormatVersion": 16, "manufactured": "2023-04-12T09:30:00", "image": "media/card-a.img" }
  ]
}
EOF
card_image="$lab/media/card-a.img"
card_bytes=64000000000
card_label=QUELN_UDF

# The medium of a format and its size.
flow_medium() {
  case $1 in
    udf) printf '%s %s\n' "$card_image" "$card_bytes" ;;
    *) printf '%s %s\n' "$image" "$size" ;;
  esac
}

flow_command_of() {
  local format=$1 side=$2
  case $format/$side in
    fat32/writer | exfat/writer)
      printf '%s\n' "$kivformat" "$format" "$image" --size "$size" --label "$label" --fsync ;;
    fat32/facade | exfat/facade)
      printf '%s\n' "$kivformat" disk "$image" --fs "$format" --label "$label" --fsync --timings ;;
    udf/writer)
      printf '%s\n' "$kivformat" udf "$card_image" --size "$card_bytes" --erase-block 4096 --page-group 64 \
        --label "$card_label" --fsync ;;
    udf/facade)
      printf '%s\n' "$kivformat" card --lab "$lab" --card card-a --fsync --timings ;;
    *) echo "run.sh: -m flow: unknown format \"$format\" (fat32, exfat, udf)" >&2; exit 2 ;;
  esac
}

# The steps of one facade run, in ms, from its time line ("timing MS TEXT"), as key=value.
flow_steps() {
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

flow_run_once() {
  local format=$1 side=$2 rep=$3 medium bytes line steps=""
  local -a cmd
  mapfile -t cmd < <(flow_command_of "$format" "$side")
  read -r medium bytes < <(flow_medium "$format")
  rm -f "$medium"
  truncate -s "$bytes" "$medium"
  line=$("$measure" --fsync "$medium" --log "$dir/console" -- "${cmd[@]}")
  case $line in
    *" rc=0") ;;
    *) echo "run.sh: $format $side failed: $line" >&2; cat "$dir/console" >&2; exit 1 ;;
  esac
  [ "$side" = facade ] && steps=$(flow_steps "$format")
  echo "$format $side $rep $line$steps" >>"$results"
}

IFS=, read -r -a format_list <<<"$formats"
echo "mode flow: disk image $size, card 64 GB (lab card-a), $reps runs per side, work dir $work"
for ((rep = 1; rep <= reps; rep++)); do
  for format in "${format_list[@]}"; do
    if ((rep % 2)); then order=(writer facade); else order=(facade writer); fi
    for side in "${order[@]}"; do flow_run_once "$format" "$side" "$rep"; done
  done
done
rm -f "$image" "$card_image"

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
  printf "\n%-7s %-7s %9s %9s %12s %7s %12s %7s\n", "format", "side", "wall s", "run s", "written", "calls", "read", "calls"
  for (k = 1; k <= nkeys; k++) {
    key = keys[k]; split(key, p, " ")
    wall[key] = median(v[key, "wall"])
    printf "%-7s %-7s %9.4f %9.4f %12d %7d %12d %7d\n", p[1], p[2], wall[key], median(v[key, "run"]),
      median(v[key, "wchar"]) - median(v[key, "console"]), median(v[key, "syscw"]) - 1,
      median(v[key, "rchar"]), median(v[key, "syscr"])
  }
  printf "\n%-7s %22s %14s\n", "format", "facade - writer (ms)", "facade/writer"
  for (i = 1; i <= nformats; i++) {
    f = formats[i]; w = f " writer"; c = f " facade"
    if (!(w in wall) || !(c in wall)) continue
    printf "%-7s %22.1f %13.2fx\n", f, (wall[c] - wall[w]) * 1000, wall[c] / wall[w]
  }
  printf "\nsteps of the facade runs (medians, ms)\n"
  split("total prepare status1 unmount open checks former write close reread mount status2", order, " ")
  for (i = 1; i <= nformats; i++) {
    f = formats[i]; c = f " facade"
    line = sprintf("%-7s", f)
    for (j = 1; j in order; j++) if ((c, order[j]) in names) line = line sprintf(" %s=%.3f", order[j], median(v[c, order[j]]))
    print line
  }
}' "$results"
echo
echo "raw runs:"
sort -k1,1 -k2,2 -k3,3n "$results"
