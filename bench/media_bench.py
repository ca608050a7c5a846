#!/usr/bin/env python3
"""jqfile import and export against FFmpeg's own remux of the same video.

Makes a camera-like source (default 600 s of 1280x720 at 25 frames per
second, H.264, a key frame every 2 s; `--bframes` codes three B-frames in a
pyramid), then times in rounds, paired and in alternating order:

  import      `jqfile import SOURCE.mp4 -o REC.mp6`
              against `ffmpeg -i SOURCE.mp4 -c copy -f h264 X.h264`
              (the floor: the same video demuxed and written as a stream)
  export mp4  `jqfile export REC.mp6 -o X.mp4`
              against `ffmpeg -i SOURCE.mp4 -c copy X.mp4`
  export mkv  `jqfile export REC.mp6 -o X.mkv`
              against `ffmpeg -i SOURCE.mp4 -c copy X.mkv`

The outputs go to `--out DIR` (default: the material's folder; give a tmpfs
folder such as /dev/shm to leave the disk out). Prints each round's ratio,
the median of the ratios with their range, the medians of the times and of
the CPU time (user + system) of both sides.

    bench/media_bench.py --jqfile build-plain/tools/jqfile/jqfile [--seconds 600]
        [--size 1280x720] [--rounds 7] [--keep DIR] [--out DIR] [--bframes]

Run by hand, on an otherwise quiet machine; not a test.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def timed(args, before=None):
    """Wall time and the child's CPU time (user + system) of one run."""
    if before:
        before()
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    run(args)
    wall = time.perf_counter() - start
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    return wall, cpu


def remove(*paths):
    for path in paths:
        for name in (path, path + ".idx"):
            if os.path.exists(name):
                os.remove(name)


def pair(name, ours_cmd, floor_cmd, rounds, before=None):
    timed(floor_cmd, before)  # the page cache holds both inputs from here on
    timed(ours_cmd, before)
    ratios, ours_t, floor_t, ours_c, floor_c = [], [], [], [], []
    for i in range(rounds):
        if i % 2 == 0:
            floor = timed(floor_cmd, before)
            ours = timed(ours_cmd, before)
        else:
            ours = timed(ours_cmd, before)
            floor = timed(floor_cmd, before)
        ratios.append(ours[0] / floor[0])
        ours_t.append(ours[0])
        floor_t.append(floor[0])
        ours_c.append(ours[1])
        floor_c.append(floor[1])
        print(f"  {name} round {i + 1}: ffmpeg {floor[0]:.3f} s, jqfile {ours[0]:.3f} s, "
              f"ratio {ours[0] / floor[0]:.2f}", flush=True)
    m = statistics.median
    print(f"{name}: ffmpeg {m(floor_t):.3f} s (cpu {m(floor_c):.3f} s), jqfile {m(ours_t):.3f} s "
          f"(cpu {m(ours_c):.3f} s), ratio {m(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})",
          flush=True)
    return m(ratios)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jqfile", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", help="folder for the material (kept, and reused when present)")
    parser.add_argument("--out", help="folder for the outputs (default: the material's)")
    parser.add_argument("--bframes", action="store_true", help="a source with B-frames")
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="jqfile-media-bench-")
    os.makedirs(folder, exist_ok=True)
    out = args.out or folder
    os.makedirs(out, exist_ok=True)
    kind = "bf" if args.bframes else "p"
    source = os.path.join(folder, f"camera-{args.size}-{args.seconds}s-{kind}.mp4")
    recording = os.path.join(folder, f"camera-{args.size}-{args.seconds}s-{kind}.mp6")
    try:
        if not os.path.exists(source):
            print(f"encoding {args.seconds} s of {args.size} ...", flush=True)
            codec = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0",
                     "-b:v", "2M"]
            if args.bframes:
                codec += ["-bf", "3", "-x264-params", "b-pyramid=normal"]
            run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 f"testsrc2=size={args.size}:rate=25:duration={args.seconds}",
                 *codec, "-pix_fmt", "yuv420p", source])
        if not os.path.exists(recording):
            run([args.jqfile, "import", source, "-o", recording])
        print(f"source {source}: {os.path.getsize(source) / 2**20:.1f} MiB; outputs in {out}")
        imported = os.path.join(out, "import-jqfile.mp6")
        results = {}
        # An import writes a new file: the one before is removed first on both sides.
        results["import"] = pair(
            "import", [args.jqfile, "import", source, "-o", imported],
            ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-c", "copy", "-f", "h264",
             os.path.join(out, "remux-ffmpeg.h264")], args.rounds,
            before=lambda: remove(imported, os.path.join(out, "remux-ffmpeg.h264")))
        for form in ("mp4", "mkv"):
            results["export " + form] = pair(
                "export " + form, [args.jqfile, "export", recording, "-o", os.path.join(out, "export-jqfile." + form)],
                ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-c", "copy",
                 os.path.join(out, "remux-ffmpeg." + form)], args.rounds)
        print("medians: " + ", ".join(f"{k} {v:.2f}x" for k, v in results.items()))
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
        for name in ("import-jqfile.mp6", "remux-ffmpeg.h264", "export-jqfile.mp4", "export-jqfile.mkv",
                     "remux-ffmpeg.mp4", "remux-ffmpeg.mkv"):
            remove(os.path.join(out, name))


if __name__ == "__main__":
    sys.exit(main())
