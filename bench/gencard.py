#!/usr/bin/env python3
"""Writes a seeded pseudo-random folder tree shaped like a camera card, for the backup benchmark.

    bench/gencard.py DIR [--size MIB] [--seed N] [--clip-mib LO-HI]

DIR must not exist. About SIZE MiB (default 1024) in all:
  PRIVATE/M4ROOT/CLIP/    the clip files (C0001.MP4 ...), about 90 % of the size, each with a
                          sidecar XML (C0001M01.XML): a few large ones (2 to 6, their sizes
                          around an equal share), or with --clip-mib as many as fit of sizes
                          drawn evenly from LO to HI MiB (the last one takes what is left)
  PRIVATE/M4ROOT/THMBNL/  one thumbnail per clip (C0001T01.JPG, 64-192 KiB)
  ._C0001.MP4 ...         resource-fork files beside the clips (4 KiB)
  .Spotlight-V100/        a hidden top-level folder with a few small files
  DCIM/1xxORLUN/          a small-file tree: files of 1-64 KiB, about 8 % of the size
The same SIZE and SEED always give the same tree, byte for byte.
"""
import argparse
import os
import random
import sys

MIB = 1 << 20


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def main():
    p = argparse.ArgumentParser(description="card-shaped test tree")
    p.add_argument("dir")
    p.add_argument("--size", type=int, default=1024, help="MiB in all (default 1024)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--clip-mib", default=None, help="clip sizes LO-HI in MiB (default: a few large clips)")
    a = p.parse_args()
    clip_range = None
    if a.clip_mib is not None:
        try:
            lo, hi = (int(x) for x in a.clip_mib.split("-"))
        except ValueError:
            sys.exit("gencard.py: --clip-mib takes LO-HI, whole MiB")
        if not 1 <= lo <= hi:
            sys.exit("gencard.py: --clip-mib needs 1 <= LO <= HI")
        clip_range = (lo, hi)
    if a.size < 4:
        sys.exit("gencard.py: --size must be at least 4 (MiB)")
    if os.path.exists(a.dir):
        sys.exit(f"gencard.py: {a.dir} exists already")
    rng = random.Random(a.seed)
    total = a.size * MIB
    small_budget = total * 8 // 100
    clips = max(2, min(6, a.size // 256 + 2))
    sidecar_room = 200 * 1024  # a clip's thumbnail (at most 192 KiB), XML and resource fork
    drawn = []
    if clip_range:
        room = total - small_budget - 3 * 8192
        while True:
            n = rng.randint(*clip_range) * MIB
            if sum(drawn) + n + sidecar_room * (len(drawn) + 1) > room:
                break
            drawn.append(n)
        # What a last draw could not fill becomes one more clip, smaller than that draw.
        if room - sum(drawn) - sidecar_room * (len(drawn) + 1) >= MIB:
            drawn.append(MIB)
        clips = max(1, len(drawn))

    clip_dir = os.path.join(a.dir, "PRIVATE", "M4ROOT", "CLIP")
    thumb_dir = os.path.join(a.dir, "PRIVATE", "M4ROOT", "THMBNL")
    hidden = os.path.join(a.dir, ".Spotlight-V100", "Store-V2")
    for d in (clip_dir, thumb_dir, hidden):
        os.makedirs(d)

    written = 0
    for i in range(1, 4):
        n = rng.randint(512, 8192)
        write_random(os.path.join(hidden, f"store{i}.db"), n, rng)
        written += n

    # Clip sizes vary around their share; the last one takes what is left of the big budget.
    small_files = []
    thumbs_and_sidecars = 0
    for i in range(1, clips + 1):
        name = f"C{i:04d}"
        xml = (f'<?xml version="1.0" encoding="UTF-8"?>\n<NonRealTimeMeta lastUpdate="2026-12-12">\n'
               f'  <Duration value="{rng.randint(100, 90000)}"/>\n  <VideoFrame captureFps="{rng.choice([24, 25, 30, 50, 60])}p"/>\n'
               f'  <Device serialNo="{rng.randint(10**6, 10**7)}"/>\n</NonRealTimeMeta>\n').encode()
        with open(os.path.join(clip_dir, name + "M01.XML"), "wb") as f:
            f.write(xml)
        n = rng.randint(64, 192) * 1024
        write_random(os.path.join(thumb_dir, name + "T01.JPG"), n, rng)
        write_random(os.path.join(clip_dir, "._" + name + ".MP4"), 4096, rng)
        thumbs_and_sidecars += len(xml) + n + 4096
    written += thumbs_and_sidecars
    big_budget = total - small_budget - written
    shares = drawn if clip_range else [rng.uniform(0.6, 1.4) for _ in range(clips)]
    scale = 1 if clip_range else big_budget / sum(shares)
    left = big_budget
    for i in range(1, clips + 1):
        n = max(0, left) if i == clips else min(left, int(shares[i - 1] * scale))
        write_random(os.path.join(clip_dir, f"C{i:04d}.MP4"), n, rng)
        left -= n

    folder = 0
    left = small_budget
    while left > 0:
        folder += 1
        d = os.path.join(a.dir, "DCIM", f"{99 + folder}ORLUN")
        os.makedirs(d)
        for k in range(1, 201):
            n = min(left, rng.randint(1, 64) * 1024)
            write_random(os.path.join(d, f"DSC{k:05d}.ARW"), n, rng)
            left -= n
            if left <= 0:
                break


if __name__ == "__main__":
    main()
