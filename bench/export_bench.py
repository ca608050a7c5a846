#!/usr/bin/env python3
"""jqfile export to MP4 against FFmpeg's own remux of the same video.

Makes a camera-like recording (default 600 s of 1280x720 at 25 frames per
second, H.264, a key frame every 2 s), records it with `jqfile import`, then
times, round by round and in alternating order, `jqfile export REC -o X.mp4`
against `ffmpeg -i SOURCE.mp4 -c copy Y.mp4` (the floor: a remux of the same
video from an MP4). Prints each round's ratio and the median of the ratios.

    bench/export_bench.py --jqfile build-plain/tools/jqfile/jqfile [--seconds 600]
        [--size 1280x720] [--rounds 7] [--keep DIR]

Run by hand, on an otherwise quiet machine; not a test.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def timed(args):
    start = time.perf_counter()
    run(args)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jqfile", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", help="folder for the material (kept, and reused when present)")
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="jqfile-export-bench-")
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(folder, f"camera-{args.size}-{args.seconds}s.mp4")
    recording = os.path.join(folder, f"camera-{args.size}-{args.seconds}s.mp6")
    try:
        if not os.path.exists(source):
            print(f"encoding {args.seconds} s of {args.size} ...", flush=True)
            run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 f"testsrc2=size={args.size}:rate=25:duration={args.seconds}",
                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-sc_threshold", "0",
                 "-b:v", "2M", "-pix_fmt", "yuv420p", source])
        if not os.path.exists(recording):
            run([args.jqfile, "import", source, "-o", recording])
        mib = os.path.getsize(recording) / 2**20
        print(f"recording {recording}: {mib:.1f} MiB")
        out_ff = os.path.join(folder, "remux-ffmpeg.mp4")
        out_jq = os.path.join(folder, "export-jqfile.mp4")
        ffmpeg_cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source, "-c", "copy", out_ff]
        jqfile_cmd = [args.jqfile, "export", recording, "-o", out_jq]
        timed(ffmpeg_cmd)  # warm the page cache for both inputs
        timed(jqfile_cmd)
        ratios = []
        for i in range(args.rounds):
            if i % 2 == 0:
                floor = timed(ffmpeg_cmd)
                ours = timed(jqfile_cmd)
            else:
                ours = timed(jqfile_cmd)
                floor = timed(ffmpeg_cmd)
            ratios.append(ours / floor)
            print(f"round {i + 1}: ffmpeg -c copy {floor:.3f} s, jqfile export {ours:.3f} s, "
                  f"ratio {ours / floor:.2f}", flush=True)
        print(f"median ratio jqfile export / ffmpeg -c copy: {statistics.median(ratios):.2f} "
              f"(limit 1.5)")
        return 0 if statistics.median(ratios) <= 1.5 else 1
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
