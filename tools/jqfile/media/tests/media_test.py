#!/usr/bin/env python3
"""End-to-end tests of jqfile export, import and thumbs through real codecs.

FFmpeg (libx264, libx265) makes the material, jqfile records it into
container files and writes it back out, and FFmpeg decodes the original and
every export: the decoded pictures must be identical, frame for frame.

    media_test.py --jqfile PATH --material DIR CASE

CASE "material" makes the shared source files in DIR; every other case reads
them and works in a temporary folder of its own.
"""
import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

SIZE = "320x240"
SECONDS = 10


def run(args, expect=0, **kw):
    try:
        proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120, **kw)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{' '.join(map(str, args))}: still running after 120 s\n"
                             f"stdout: {e.stdout}\nstderr: {e.stderr}")
    if expect is not None and proc.returncode != expect:
        raise AssertionError(f"{' '.join(map(str, args))}: exit {proc.returncode}, expected {expect}\n"
                             f"stdout: {proc.stdout}\nstderr: {proc.stderr}")
    return proc


def ffmpeg(*args):
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args])


def encode(out, codec, rate="25", gop=50, vf=None, extra=()):
    """SECONDS of a moving test pattern, key frames every `gop` frames.
    Codecs "h264" and "h265" code no B-frames; "h264-bf3" codes three
    between references, "h264-pyramid" three with the middle one a reference,
    "h265-bf" as libx265 does by default (B-frames, open groups of pictures)."""
    args = ["-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate={rate}:duration={SECONDS}"]
    if vf:
        args += ["-vf", vf, "-fps_mode", "passthrough"]
    if codec in ("h264-bf3", "h264-pyramid"):
        pyramid = "normal" if codec == "h264-pyramid" else "none"
        args += ["-c:v", "libx264", "-preset", "veryfast", "-g", str(gop), "-bf", "3",
                 "-x264-params", f"b-pyramid={pyramid}"]
    elif codec == "h265-bf":
        args += ["-c:v", "libx265", "-x265-params", f"keyint={gop}:log-level=error"]
    elif codec == "h264":
        args += ["-c:v", "libx264", "-preset", "ultrafast", "-g", str(gop), "-keyint_min", str(gop),
                 "-sc_threshold", "0", "-bf", "0"]
    else:
        args += ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                 f"keyint={gop}:min-keyint={gop}:scenecut=0:bframes=0:open-gop=0:log-level=error"]
    ffmpeg(*args, "-pix_fmt", "yuv420p", *extra, out)


def remux(src, out):
    ffmpeg("-i", src, "-c", "copy", out)


def frame_hashes(path):
    """The MD5 of every decoded picture, in output order."""
    out = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"]).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def probe(path):
    """Frame count, frame rates and durations ffprobe reports for the video stream."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
               "stream=nb_read_frames,r_frame_rate,avg_frame_rate,width,height:format=duration",
               "-of", "default=noprint_wrappers=1", path]).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def packet_times(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
               "packet=pts_time,flags", "-of", "csv=p=0", path]).stdout
    rows = [line.split(",") for line in out.splitlines() if line]
    return [(float(r[0]), "K" in r[1]) for r in rows]


def decode_errors(path):
    return run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"]).stderr


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def near(a, b, tol):
    return abs(float(a) - float(b)) <= tol


class Case:
    def __init__(self, jqfile, material):
        self.jqfile = jqfile
        self.m = material
        self.tmp = tempfile.mkdtemp(prefix="jqfile-media-")

    def src(self, name):
        return os.path.join(self.m, name)

    def out(self, name):
        return os.path.join(self.tmp, name)

    def jq(self, *args, expect=0):
        return run([self.jqfile, *map(str, args)], expect=expect)


def case_material(c):
    os.makedirs(c.m, exist_ok=True)
    encode(c.src("h264.mp4"), "h264")
    remux(c.src("h264.mp4"), c.src("h264.ts"))
    encode(c.src("h265.mkv"), "h265")
    remux(c.src("h265.mkv"), c.src("h265.h265"))
    # Frames 60-64 and 150-151 dropped: their times are missing from the stream.
    encode(c.src("dropped.mp4"), "h264",
           vf="select='not(between(n\\,60\\,64))*not(between(n\\,150\\,151))'")
    encode(c.src("ntsc.mp4"), "h264", rate="30000/1001", gop=30)
    encode(c.src("rate24.mp4"), "h264", rate="24", gop=48)
    for codec in ("h264-bf3", "h264-pyramid", "h265-bf"):
        encode(c.src(codec + ".mp4"), codec)
        remux(c.src(codec + ".mp4"), c.src(codec + ".mkv"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25:duration=2", "-c:v", "libx265",
           "-x265-params", "log-level=error", "-pix_fmt", "yuv422p10le", c.src("h265-422-10.mkv"))
    encode(c.src("bf-dropped.mp4"), "h264-pyramid",
           vf="select='not(between(n\\,60\\,64))*not(between(n\\,150\\,151))'")


def roundtrip(c, sources, codec, elementary):
    """Each source imported; exported as the elementary stream, MP4 and MKV;
    every export decodes to exactly the original's pictures."""
    original = None
    for source in sources:
        hashes = frame_hashes(c.src(source))
        check(len(hashes) == 250, f"{source}: {len(hashes)} frames decoded")
        original = original or hashes
        check(hashes == original, f"{source}: decodes differently from the other source")
        recording = c.out(source + ".mp6")
        c.jq("import", c.src(source), "-o", recording)
        for form in (elementary, "mp4", "mkv"):
            exported = c.out(f"{source}.{form}")
            summary = c.jq("export", recording, "-o", exported).stdout
            check(f"250 frames (5 key), {codec}, 25 fps" in summary, f"{exported}: summary {summary!r}")
            check(frame_hashes(exported) == original, f"{exported}: decoded pictures differ from the original")
            if form == elementary:
                continue
            info = probe(exported)
            check(info["nb_read_frames"] == "250", f"{exported}: {info}")
            check(info["r_frame_rate"] == "25/1" and info["avg_frame_rate"] == "25/1", f"{exported}: {info}")
            check(near(info["duration"], SECONDS, 0.05), f"{exported}: {info}")


def stream_list_from(container, first, second):
    """The frame records of a container file split into two stream files at
    the third key frame, as a recorder changes files."""
    with open(container, "rb") as f:
        data = f.read()
    index_offset = int.from_bytes(data[56:64], "little")
    records = data[80:index_offset]
    pos, keys = 0, 0
    while pos < len(records):
        check(records[pos:pos + 3] == b"\0\0\1", f"no record at {pos}")
        if records[pos + 3] == 14:
            keys += 1
            if keys == 3:
                break
        pos += 12 + int.from_bytes(records[pos + 4:pos + 8], "little")
    with open(first, "wb") as f:
        f.write(records[:pos])
    with open(second, "wb") as f:
        f.write(records[pos:])


def case_roundtrip_h264(c):
    # MP4 (length-prefixed, parameter sets out of band) and MPEG-TS (Annex-B).
    roundtrip(c, ["h264.mp4", "h264.ts"], "h264", "h264")
    original = frame_hashes(c.src("h264.mp4"))
    recording = c.out("h264.mp4.mp6")
    # Key frames only: their own times.
    keys = c.out("keys.mkv")
    c.jq("export", recording, "--keyframes", "-o", keys)
    packets = packet_times(keys)
    check([t for t, _ in packets] == [0, 2, 4, 6, 8] and all(k for _, k in packets), f"{packets}")
    check(frame_hashes(keys) == original[0::50], "the key frames differ")
    # The same records as a stream list of two files.
    first, second = c.out("part1.264"), c.out("part2.264")
    stream_list_from(recording, first, second)
    exported = c.out("list.mp4")
    summary = c.jq("export", first, second, "-o", exported).stdout
    check("250 frames (5 key)" in summary, summary)
    check(frame_hashes(exported) == original, "the stream list's export differs")
    check(probe(exported)["r_frame_rate"] == "25/1", "the stream list's export lost its rate")


def case_roundtrip_h265(c):
    # Matroska (hvcC) and a bare Annex-B elementary stream.
    roundtrip(c, ["h265.mkv", "h265.h265"], "h265", "h265")


def case_dropped_frames(c):
    """A source with dropped frames keeps the same gaps in the MP4's timestamps."""
    recording = c.out("dropped.mp6")
    summary = c.jq("import", c.src("dropped.mp4"), "-o", recording).stdout
    check("243 frames" in summary and "2 gaps (7 missing frames)" in summary, summary)
    for form in ("mp4", "mkv"):
        exported = c.out("dropped." + form)
        c.jq("export", recording, "-o", exported)
        want = [t for t, _ in packet_times(c.src("dropped.mp4"))]
        got = [t for t, _ in packet_times(exported)]
        check(len(got) == 243, f"{exported}: {len(got)} packets")
        check(all(near(a, b, 0.002) for a, b in zip(want, got)), f"{exported}: times {got[55:70]}")
        check(near(got[60] - got[59], 6 * 0.04, 0.002), f"{exported}: the first gap is {got[60] - got[59]} s")
        check(frame_hashes(exported) == frame_hashes(c.src("dropped.mp4")), f"{exported}: pictures differ")
    # --fill-gaps closes the gaps: one frame period between all frames.
    closed = c.out("closed.mp4")
    summary = c.jq("export", recording, "--fill-gaps", "-o", closed).stdout
    check("7 missing frames, closed" in summary, summary)
    times = [t for t, _ in packet_times(closed)]
    check(len(times) == 243 and all(near(t, i * 0.04, 0.002) for i, t in enumerate(times)), f"{times[55:70]}")


def check_presentation(path, want_times, original):
    """Decodes to `original` without an error; presentation times one per
    picture, strictly increasing in presentation order, as in `want_times`."""
    check(frame_hashes(path) == original, f"{path}: decoded pictures differ from the original")
    errors = decode_errors(path)
    check(errors == "", f"{path}: decoding errors: {errors}")
    got = sorted(t for t, _ in packet_times(path))
    check(all(b > a for a, b in zip(got, got[1:])), f"{path}: presentation times repeat")
    first = got[0]  # MPEG-TS starts its clock later
    check(len(got) == len(want_times) and
          all(near(a - first, b - want_times[0], 0.002) for a, b in zip(got, want_times)),
          f"{path}: presentation times {got[:12]} against {want_times[:12]}")


def case_bframes(c):
    """Sources that reorder their pictures (H.264 with three B-frames, with a
    B-frame pyramid, H.265 as libx265 codes it), from MP4 and from Matroska
    (no decoding times on its first packets): the same recording from both,
    and every export decodes to the source's pictures in their order."""
    for codec in ("h264-bf3", "h264-pyramid", "h265-bf"):
        original = frame_hashes(c.src(codec + ".mp4"))
        want = sorted(t for t, _ in packet_times(c.src(codec + ".mp4")))
        check(len(original) == 250, f"{codec}: {len(original)} frames decoded")
        summaries = set()
        for container in ("mp4", "mkv"):
            source = f"{codec}.{container}"
            recording = c.out(source + ".mp6")
            summaries.add(c.jq("import", "-y", c.src(source), "-o", recording).stdout.split(": ", 1)[1])
            for form in ("mp4", "mkv", "ts"):
                exported = c.out(f"{source}.{form}")
                c.jq("export", "-y", recording, "-o", exported)
                check_presentation(exported, want, original)
            if container == "mp4":
                # The MP4 export carries the source's own times.
                got = [t for t, _ in packet_times(c.out(source + ".mp4"))]
                check(got == [t for t, _ in packet_times(c.src(source))], f"{source}: times differ")
        check(len(summaries) == 1 and "250 frames" in summaries.pop(), f"{codec}: {summaries}")
        name = "h265" if codec.startswith("h265") else "h264"
        # The elementary stream is written as the records hold it.
        c.jq("export", "-y", c.out(codec + ".mp4.mp6"), "-o", c.out("es." + name))
        check(frame_hashes(c.out("es." + name)) == original, f"{codec}: the elementary stream differs")


def case_bframes_dropped(c):
    """Frames missing from a B-frame source stay missing slots in the export's
    presentation times."""
    source = c.src("bf-dropped.mp4")
    recording = c.out("bf-dropped.mp6")
    summary = c.jq("import", "-y", source, "-o", recording).stdout
    check("243 frames" in summary and "2 gaps (7 missing frames)" in summary, summary)
    want = sorted(t for t, _ in packet_times(source))
    for form in ("mp4", "mkv"):
        exported = c.out("bf-dropped." + form)
        c.jq("export", "-y", recording, "-o", exported)
        check_presentation(exported, want, frame_hashes(source))


def case_mp4_flags(c):
    """H.265 in MP4 is tagged hvc1; --faststart puts the index first; the
    Matroska video track is the default track."""
    recording = c.out("h265.mp6")
    c.jq("import", "-y", c.src("h265-bf.mp4"), "-o", recording)
    fast = c.out("fast.mp4")
    c.jq("export", "-y", recording, "--faststart", "-o", fast)
    mkv = c.out("x.mkv")
    c.jq("export", "-y", recording, "-o", mkv)
    for path, tag in ((fast, "hvc1"), (mkv, None)):
        out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_tag_string:stream_disposition=default", "-of", "default=noprint_wrappers=1",
                   path]).stdout
        fields = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        check(fields.get("DISPOSITION:default") == "1", f"{path}: {fields}")
        check(tag is None or fields.get("codec_tag_string") == tag, f"{path}: {fields}")
    with open(fast, "rb") as f:
        head = f.read(64)
    ftyp = int.from_bytes(head[0:4], "big")
    check(head[4:8] == b"ftyp" and head[ftyp + 4:ftyp + 8] == b"moov", f"the index is not first: {head!r}")
    check(frame_hashes(fast) == frame_hashes(c.src("h265-bf.mp4")), "the faststart export differs")


def case_info_stream_facts(c):
    """info names the codec, profile, level, picture size and chroma format
    from the first key frame's parameter sets, as ffprobe finds them in the
    source; a payload that is neither codec says so."""
    table = [("h264-pyramid.mp4", "h264 High level 1.3, 320x240, 4:2:0 8-bit"),
             ("h265-bf.mkv", "h265 Main level 2, 320x240, 4:2:0 8-bit"),
             ("h265-422-10.mkv", "h265 Rext level 2, 352x288, 4:2:2 10-bit")]
    for source, text in table:
        recording = c.out(source + ".mp6")
        c.jq("import", "-y", c.src(source), "-o", recording)
        out = c.jq("info", recording).stdout
        check(f"  video:         {text}\n" in out, f"{source}: {out}")
        video = json.loads(c.jq("info", "--json", recording).stdout)["recordings"][0]["video"]
        ff = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream=profile,level,width,height,pix_fmt", "-of", "json", c.src(source)]).stdout
        ff = json.loads(ff)["streams"][0]
        scale = 30 if video["codec"] == "h265" else 10
        check(video["profile"] == ff["profile"] and float(video["level"]) * scale == ff["level"] and
              (video["width"], video["height"]) == (ff["width"], ff["height"]), f"{source}: {video} {ff}")
    folder = c.out("demo")
    c.jq("demo", folder)
    out = c.jq("info", os.path.join(folder, "camera1.mp6")).stdout
    check("  video:         not H.264 or H.265" in out, out)
    info = json.loads(c.jq("info", "--json", os.path.join(folder, "camera1.mp6")).stdout)
    check(info["recordings"][0]["video"] is None, f"{info}")


def case_segmented_import(c):
    """A source longer than a segment becomes several files, each finalized
    and starting at a key frame, that export back to the source's pictures;
    the summary lists every file."""
    original = frame_hashes(c.src("h264-pyramid.mp4"))
    for args, names in ((["--segment-time", 4, "-o", c.out("cam_%03d.mp6")],
                         ["cam_000.mp6", "cam_001.mp6", "cam_002.mp6"]),
                        (["--segment-size", "150K", "-o", c.out("day.mp6")],
                         ["day.mp6", "day_001.mp6", "day_002.mp6"])):
        summary = c.jq("import", "-y", c.src("h264-pyramid.mp4"), *args).stdout
        lines = summary.splitlines()
        check(len(lines) == 4 and lines[3].startswith("3 files: 250 frames (5 key), 10 s"), summary)
        got = []
        for line, name in zip(lines, names):
            path = c.out(name)
            check(line.startswith(path + ": "), summary)
            if "--segment-size" in args:
                check(os.path.getsize(path) <= 150 * 1024, f"{path}: {os.path.getsize(path)} bytes")
            check("clean (container" in c.jq("verify", path).stdout, f"{path} is not clean")
            exported = c.out(name + ".mkv")
            c.jq("export", "-y", path, "-o", exported)
            check(packet_times(exported)[0][1], f"{exported} does not start with a key frame")
            got += frame_hashes(exported)
        check(got == original, f"{args}: the files' pictures differ from the source's")
    r = c.jq("import", "-y", c.src("h264.mp4"), "-o", c.out("bad_%s.mp6"), expect=3)
    check("integer conversion" in r.stderr, r.stderr)


def case_manifest(c):
    """export --manifest and cut --manifest write the facts and every file's
    SHA-256 beside the output; jqfile hash checks them, and fails (exit 1) once
    one byte of the output changed or a file is gone. The export's tags name
    the source and the clip's start."""
    recording = c.out("dropped.mp6")
    c.jq("import", c.src("dropped.mp4"), "-o", recording)
    clip = c.out("clip.mp4")
    facts = json.loads(c.jq("export", recording, "--from", 3, "--to", 7, "--manifest", "--json", "-o", clip).stdout)
    with open(clip + ".manifest.json") as f:
        manifest = json.load(f)
    check(manifest == facts, "--json differs from the manifest")
    with open(recording, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    check(manifest["inputs"] == [{"path": recording, "size": os.path.getsize(recording), "sha256": want}],
          f"{manifest['inputs']}")
    check(manifest["output"]["size"] == os.path.getsize(clip), f"{manifest['output']}")
    check(manifest["clip"]["start_s"] == 2.0 and manifest["clip"]["from_s"] == 3.0, f"{manifest['clip']}")
    check(manifest["frames"]["video"] == len(packet_times(clip)), f"{manifest['frames']}")
    check(manifest["frames"]["missing"] == 7 and
          manifest["gaps"] == [{"at_s": 0.4, "frames": 5}, {"at_s": 4.0, "frames": 2}],
          f"{manifest['frames']} {manifest['gaps']}")
    check(manifest["command_line"][1:] == ["export", recording, "--from", "3", "--to", "7", "--manifest",
                                           "--json", "-o", clip], f"{manifest['command_line']}")
    tags = run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title,comment", "-of",
                "default=noprint_wrappers=1", clip]).stdout
    check("TAG:title=dropped.mp6" in tags and "clip from 2.000 s" in tags, tags)
    r = c.jq("hash", clip + ".manifest.json")
    check(r.stdout.count(": OK") == 2, r.stdout)
    with open(clip, "r+b") as f:
        f.seek(os.path.getsize(clip) // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 1]))
    r = c.jq("hash", clip + ".manifest.json", expect=1)
    check(f"{clip}: CHANGED" in r.stdout and f"{recording}: OK" in r.stdout, r.stdout)

    cut = c.out("cut.mp6")
    facts = json.loads(c.jq("cut", recording, "--from", 2, "--to", 5, "--manifest", "--json", "-o", cut).stdout)
    check(facts["frames"]["key"] == 2 and facts["output"]["path"] == cut, f"{facts}")
    c.jq("hash", cut + ".manifest.json")
    os.rename(recording, recording + ".moved")
    r = c.jq("hash", cut + ".manifest.json", expect=1)
    check(f"{recording}: MISSING" in r.stdout, r.stdout)
    r = c.jq("hash", clip, expect=0)
    with open(clip, "rb") as f:
        check(r.stdout == f"{hashlib.sha256(f.read()).hexdigest()}  {clip}\n", r.stdout)
    # Lengths around the 64-byte blocks and the 56-byte padding boundary.
    for n in (0, 1, 55, 56, 63, 64, 65, 119, 120, 1 << 20):
        path = c.out(f"bytes{n}")
        data = bytes((i * 7 + n) & 0xFF for i in range(n))
        with open(path, "wb") as f:
            f.write(data)
        check(c.jq("hash", path).stdout.split()[0] == hashlib.sha256(data).hexdigest(), f"{n} bytes")
    not_manifest = c.out("x.manifest.json")
    with open(not_manifest, "w") as f:
        f.write("{}")
    c.jq("hash", not_manifest, expect=2)


def case_killed_import(c):
    """An import killed halfway leaves an unfinished file; the library repairs
    it, and the export decodes without an error, identical up to the cut."""
    recording = c.out("killed.mp6")
    proc = subprocess.Popen([c.jqfile, "import", c.src("h264.mp4"), "-o", recording, "--speed", "4"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    target = os.path.getsize(c.src("h264.mp4")) * 0.4
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        if os.path.exists(recording) and os.path.getsize(recording) > target:
            break
        time.sleep(0.01)
    check(proc.poll() is None, "the import ended before it could be killed")
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    exported = c.out("killed.mp4")
    before = file_bytes(recording, recording.replace("mp6", "idx0"))
    c.jq("export", recording, "-o", exported)
    c.jq("thumbs", recording, "-o", c.out("killed-thumbs"))
    check(file_bytes(recording, recording.replace("mp6", "idx0")) == before,
          "export or thumbs changed the unfinished recording or its sidecar")
    decode = run(["ffmpeg", "-nostdin", "-v", "error", "-i", exported, "-f", "null", "-"])
    check(decode.stderr == "", f"decoding errors: {decode.stderr}")
    got = frame_hashes(exported)
    original = frame_hashes(c.src("h264.mp4"))
    check(50 <= len(got) < 250, f"{len(got)} frames left after the cut")
    check(got == original[:len(got)], "the pictures before the cut differ from the original")


def case_ntsc_clip(c):
    """29.97 frames per second keeps its rate; a clip starts on a key frame and
    lasts its length give or take one key-frame interval (1.001 s)."""
    recording = c.out("ntsc.mp6")
    summary = c.jq("import", c.src("ntsc.mp4"), "-o", recording).stdout
    check("29.97 fps (type code 7)" in summary, summary)
    exported = c.out("ntsc.mp4")
    c.jq("export", recording, "-o", exported)
    info = probe(exported)
    check(info["r_frame_rate"] == "30000/1001" and info["nb_read_frames"] == "300", f"{info}")
    check(near(info["duration"], 300 * 1001 / 30000, 0.01), f"{info}")
    original = frame_hashes(c.src("ntsc.mp4"))
    check(frame_hashes(exported) == original, "the pictures differ from the original")

    clip = c.out("clip.mp4")
    c.jq("export", recording, "--from", 3, "--to", 6, "-o", clip)
    packets = packet_times(clip)
    check(packets[0][1], "the clip does not start on a key frame")
    length = len(packets) * 1001 / 30000
    check(abs(length - 3) <= 1.001, f"the clip lasts {length} s")
    check(probe(clip)["r_frame_rate"] == "30000/1001", "the clip lost its rate")
    # On the recording's clock (100/3 ms a frame) frame 90, a key frame, lies
    # at 3.000 s and frame 179 is the last before 6 s.
    check(frame_hashes(clip) == original[90:180], "the clip's pictures differ")

    # The same clip cut on import, on the source's clock (1001/30 ms a frame):
    # the key frame at or before 3 s is frame 60 (2.002 s), the last before 6 s 179.
    imported_clip = c.out("clip.mp6")
    c.jq("import", c.src("ntsc.mp4"), "--from", 3, "--to", 6, "-o", imported_clip)
    clip2 = c.out("clip2.h264")
    c.jq("export", imported_clip, "-o", clip2)
    check(frame_hashes(clip2) == original[60:180], "the clip cut on import differs")


def case_thumbs(c):
    """One PNG per key frame, readable by FFmpeg at the thumbnail size."""
    recording = c.out("h264.mp6")
    c.jq("import", c.src("h264.mp4"), "-o", recording)
    folder = c.out("thumbs")
    listing = c.jq("thumbs", recording, "-o", folder).stdout
    names = sorted(os.listdir(folder))
    check(names == [f"thumb-0000{s:02d}.000.png" for s in (0, 2, 4, 6, 8)], f"{names}")
    check(listing.splitlines()[1].startswith("00:00:02.000"), listing)
    for name in names:
        info = probe(os.path.join(folder, name))
        check(info["width"] == "160" and info["height"] == "120", f"{name}: {info}")
    listing = json.loads(c.jq("thumbs", recording, "-o", c.out("json"), "--json").stdout)
    check([t["time_s"] for t in listing["thumbnails"]] == [0, 2, 4, 6, 8] and listing["failed"] == 0,
          f"{listing}")
    c.jq("thumbs", recording, "-o", c.out("every"), "--every", 3, "--width", 80)
    check(len(os.listdir(c.out("every"))) == 3, "--every 3 over key frames 2 s apart takes 0, 4 and 8 s")
    c.jq("thumbs", recording, "-o", c.out("sheet"), "--sheet", "--columns", 5)
    sheet = probe(os.path.join(c.out("sheet"), "sheet.png"))
    check(sheet["width"] == str(5 * 164), f"sheet {sheet}")


def case_refusals(c):
    """Bad input and bad arguments: a message naming the problem and the exit
    codes of the tool (2 unusable input, 3 bad arguments)."""
    recording = c.out("h265.mp6")
    # A rate that is neither 25 nor 29.97: refused unless a type code is given.
    r = c.jq("import", c.src("rate24.mp4"), "-o", c.out("r24.mp6"), expect=2)
    check("24.000 frames per second" in r.stderr and "--type-code" in r.stderr, r.stderr)
    check(not os.path.exists(c.out("r24.mp6")), "a refused import left a file")
    r = c.jq("import", c.src("rate24.mp4"), "-o", c.out("r24.mp6"), "--type-code", 2)
    check("type code 2" in r.stdout, r.stdout)
    # Not video at all.
    text = c.out("notes.txt")
    with open(text, "w") as f:
        f.write("not a video\n")
    r = c.jq("import", text, "-o", c.out("x.mp6"), expect=2)
    check("notes.txt" in r.stderr, r.stderr)
    r = c.jq("import", c.out("missing.mp4"), "-o", c.out("x.mp6"), expect=2)
    check("missing.mp4" in r.stderr, r.stderr)
    # Export: the form follows the name, and an elementary stream must match the codec.
    c.jq("import", c.src("h265.mkv"), "-o", recording)
    r = c.jq("export", recording, "-o", c.out("x.avi"), expect=3)
    check("unknown output form" in r.stderr, r.stderr)
    r = c.jq("export", recording, "-o", c.out("x.h264"), expect=3)
    check("h265" in r.stderr, r.stderr)
    r = c.jq("export", text, "-o", c.out("x.mp4"), expect=2)
    check("not a recording" in r.stderr, r.stderr)
    r = c.jq("export", recording, "--from", 6, "--to", 3, "-o", c.out("x.mp4"), expect=3)
    check("--to" in r.stderr, r.stderr)
    # A start past the end is refused in the same words everywhere.
    r = c.jq("export", recording, "--from", 1000, "-o", c.out("x.mp4"), expect=3)
    check("--from 1000 s lies past the end" in r.stderr, r.stderr)
    r = c.jq("import", c.src("h264.mp4"), "--from", 1000, "-o", c.out("late.mp6"), expect=3)
    check("--from 1000 s lies past the end" in r.stderr and not os.path.exists(c.out("late.mp6")), r.stderr)


def case_audio_and_foreign_payload(c):
    """The demo's synthetic camera: audio records and a payload that is not
    H.264 or H.265. Export refuses to guess the codec; with --codec it remuxes,
    and --audio writes the audio payloads with their stream values beside."""
    folder = c.out("demo")
    c.jq("demo", folder)
    recording = os.path.join(folder, "camera1.mp6")
    r = c.jq("export", recording, "-o", c.out("x.mp4"), expect=2)
    check("give --codec" in r.stderr, r.stderr)
    r = c.jq("thumbs", recording, "-o", c.out("thumbs"), expect=2)
    check("give --codec" in r.stderr, r.stderr)
    raw = c.out("audio.raw")
    r = c.jq("export", recording, "--codec", "h264", "-o", c.out("x.h264"), "--audio", raw)
    with open(raw + ".txt") as f:
        fields = dict(line.split(" ", 1) for line in f.read().splitlines() if not line.startswith("#"))
    records = int(fields["records"])
    check(records > 0 and f"{records} audio records" in r.stdout, f"{fields} {r.stdout}")
    check(int(fields["bytes"]) == os.path.getsize(raw), f"{fields}")
    check(fields["stream_value"].split()[-1] == str(records), f"{fields}")


def file_bytes(*paths):
    out = []
    for path in paths:
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def case_interrupted_export(c):
    """SIGINT, SIGTERM and SIGKILL at random points of an export: the final
    name holds a file FFmpeg reads whole, or nothing; the input is unchanged."""
    import random
    long_source = c.out("long.mp4")
    # 600 s: long enough that most signals land in the middle of the export.
    ffmpeg("-stream_loop", "59", "-i", c.src("h264.mp4"), "-c", "copy", long_source)
    recording = c.out("long.mp6")
    c.jq("import", long_source, "-o", recording)
    before = file_bytes(recording)
    start = time.monotonic()
    c.jq("export", recording, "-o", c.out("whole.mp4"))
    whole = time.monotonic() - start
    rng = random.Random(21)
    handled = 0
    for case in range(12):
        sig = (signal.SIGINT, signal.SIGTERM, signal.SIGKILL)[case % 3]
        out = c.out(f"cut{case}.mp4")
        proc = subprocess.Popen([c.jqfile, "export", recording, "-o", out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole * 1.2))
        proc.send_signal(sig)
        proc.wait(timeout=30)
        if os.path.exists(out):
            probe = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", out], expect=None)
            check(probe.returncode == 0 and probe.stderr == "",
                  f"{sig.name}: {out} is not whole: {probe.stderr}")
        elif sig != signal.SIGKILL:
            check(proc.returncode in (128 + sig, -sig), f"{sig.name}: exit {proc.returncode}")
        handled += proc.returncode == 128 + sig
        left = [n for n in os.listdir(c.tmp) if n.startswith(".jqfile-")]
        check(sig == signal.SIGKILL or not left, f"{sig.name} left {left}")
        for name in left:
            os.remove(c.out(name))
    check(handled > 0, "no signal came in the middle of an export")
    check(file_bytes(recording) == before, "an interrupted export changed its input")
    # An existing output is kept unless -y; with -y it is replaced whole.
    r = c.jq("export", recording, "-o", c.out("whole.mp4"), expect=3)
    check("exists (give -y" in r.stderr, r.stderr)
    c.jq("export", recording, "-o", c.out("whole.mp4"), "-y")


def case_verify_decode(c):
    """verify --decode lists the frames whose payload was overwritten, by
    entry, time and offset; a whole recording decodes clean."""
    import json
    import struct
    recording = c.out("decode.mp6")
    c.jq("import", c.src("h264.mp4"), "-o", recording)
    r = c.jq("verify", "--decode", recording)
    check(": clean (" in r.stdout, r.stdout)
    with open(recording, "rb") as f:
        data = bytearray(f.read())
    index = struct.unpack_from("<Q", data, 56)[0]
    offsets = {}
    for entry in (50, 100):  # key frames: no concealment hides them
        offset, word = struct.unpack_from("<II", data, index + 8 * entry)
        offsets[entry] = offset
        size = word & 0x1FFFFF
        data[offset + 52:offset + size - 8] = b"\x55" * (size - 60)
    bad = c.out("decode-bad.mp6")
    with open(bad, "wb") as f:
        f.write(data)
    r = c.jq("verify", "--decode", "--json", bad, expect=1)
    result = json.loads(r.stdout)["files"][0]
    found = {f["entry"]: f for f in result["findings"] if f["kind"] == "undecodable"}
    for entry, offset in offsets.items():
        check(entry in found, f"entry {entry} not listed: {result['findings']}")
        check(found[entry]["offset"] == offset and found[entry]["time_ms"] == entry * 40, f"{found[entry]}")
    check(result["decode"]["undecodable"] == len(found), f"{result['decode']}")
    r = c.jq("verify", "--decode", bad, expect=1)
    check(f"damaged: {len(found)} frames undecodable" in r.stdout, r.stdout)
    check(r.stderr == "", r.stderr)


def case_thumbs_progress(c):
    """On a terminal, thumbs's bar moves and is cleared before each line it
    prints, so no line is printed over it."""
    import pty
    import re
    recording = c.out("progress.mp6")
    c.jq("import", c.src("h264.mp4"), "-o", recording)
    master, slave = pty.openpty()
    proc = subprocess.run([c.jqfile, "thumbs", recording, "-o", c.out("thumbs")], stdout=slave,
                          stderr=slave, timeout=60)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    check(proc.returncode == 0, f"exit {proc.returncode}")
    lines = re.findall(rb"(.)(\d\d:\d\d:\d\d\.\d\d\d)  ", seen)
    check(len(lines) == 5, f"{seen!r}")
    # Every result line starts on a cleared line: after the erase sequence
    # or at the start, never right after a bar's percent sign.
    for before, _ in lines:
        check(before in (b"K", b"\n"), f"a line printed over the bar: {seen!r}")
    percents = [int(p) for p in re.findall(rb"(\d+)%", seen)]
    check(percents and max(percents) > 0, f"the bar never moved: {seen!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jqfile", required=True)
    parser.add_argument("--material", required=True)
    parser.add_argument("case")
    args = parser.parse_args()
    case = globals().get("case_" + args.case)
    if case is None:
        print(f"unknown case {args.case}", file=sys.stderr)
        return 2
    c = Case(args.jqfile, args.material)
    try:
        case(c)
    except AssertionError as e:
        print(f"FAILED {args.case}: {e}", file=sys.stderr)
        return 1
    finally:
        subprocess.run(["rm", "-rf", c.tmp])
    print(f"passed {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
