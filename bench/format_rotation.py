#!/usr/bin/env python3
"""One of our format benches beside a Linux tool, in one rotation, both ways of counting.

    format_rotation.py --runs N --prepare SHELL --ours CMD --tool CMD --tool-bare CMD [--label TEXT]

Each round, in this order: PREPARE (a new medium; not timed), our bench once (CMD, a process
that prints call_s=SECONDS: its format call inside the process, from the call to the medium
flushed); PREPARE; the tool (its process, ending with its own fsync); the tool's bare start
(the same binary printing its usage or version: the dynamic loader and libc start, nothing
written); /bin/true. Commands are run without a shell
(split like a shell would); the wall times are taken around each process.

Prints, as medians over the rounds:
  (i)  whole processes: our process's wall time against the tool's;
  (ii) the format call inside a running program: our call_s against the tool's wall time less
       its bare start (the median of the per-round differences); for comparison only, also our
       call less its re-read of the partition table (reread_s: on the simulated machine its
       libblkid probes of the disk and the new partitions, which Linux does in the kernel's
       partition scan and udev's probes after the call).
Exit status 1 when a command failed.
"""
import argparse
import re
import shlex
import statistics
import subprocess
import sys
import time


def wall(cmd):
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return time.perf_counter() - start, done.returncode, done.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--prepare", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--tool-bare", required=True)
    ap.add_argument("--label", default="")
    a = ap.parse_args()
    ours, tool, bare = shlex.split(a.ours), shlex.split(a.tool), shlex.split(a.tool_bare)

    rows = {k: [] for k in ("ours", "call", "call_less_reread", "tool", "bare", "true", "net")}
    parts = {}  # the parts of our call_s the bench reports
    for _ in range(a.runs):
        subprocess.run(a.prepare, shell=True, check=True)
        t, rc, out = wall(ours)
        m = re.search(r"call_s=([0-9.]+)", out)
        if rc != 0 or not m:
            print(f"ours failed (status {rc}): {out.strip()}", file=sys.stderr)
            return 1
        rows["ours"].append(t)
        rows["call"].append(float(m.group(1)))
        found = dict(re.findall(r"\b(flush_s|reread_s|table_s|sync_s)=([0-9.]+)", out))
        for key, value in found.items():
            parts.setdefault(key, []).append(float(value))
        if "reread_s" in found:
            rows["call_less_reread"].append(float(m.group(1)) - float(found["reread_s"]))
        subprocess.run(a.prepare, shell=True, check=True)
        t, rc, _ = wall(tool)
        if rc != 0:
            print(f"{a.tool} failed (status {rc})", file=sys.stderr)
            return 1
        b, _, _ = wall(bare)  # a usage or version print may answer non-zero
        rows["tool"].append(t)
        rows["bare"].append(b)
        rows["net"].append(t - b)
        rows["true"].append(wall(["/bin/true"])[0])

    med = {k: statistics.median(v) * 1000 for k, v in rows.items() if v}
    lo = {k: min(v) * 1000 for k, v in rows.items() if v}
    hi = {k: max(v) * 1000 for k, v in rows.items() if v}
    name = shlex.split(a.tool)[0].rsplit("/", 1)[-1]
    label = f"{a.label}: " if a.label else ""
    print(f"{label}{a.runs} rounds; ms, median [min-max]")
    def line(what, k):
        print(f"  {what:<44}{med[k]:>8.2f}  [{lo[k]:.2f}-{hi[k]:.2f}]")
    line("ours, whole process", "ours")
    line("ours, format call in the process (call_s)", "call")
    if parts:
        print("    of which (medians): " + ", ".join(
            f"{k} {statistics.median(v) * 1000:.2f}" for k, v in sorted(parts.items())))
    line(f"{name}, whole process", "tool")
    line(f"{name}, bare start (usage/version)", "bare")
    line(f"{name} less its bare start (paired)", "net")
    line("/bin/true", "true")
    print(f"  (i)  whole processes: ours / {name} = {med['ours'] / med['tool']:.2f}x")
    print(f"  (ii) format call: call_s / ({name} less bare start) = {med['call'] / med['net']:.2f}x")
    if "call_less_reread" in med:
        print(f"       for comparison only, call_s less the machine's re-read of the partition table "
              f"({med['call_less_reread']:.2f} ms) / ({name} less bare start) = "
              f"{med['call_less_reread'] / med['net']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
