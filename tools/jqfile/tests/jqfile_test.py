#!/usr/bin/env python3
"""End-to-end tests of the jqfile tool.

They run the built jqfile on files made by the library's writer (through
"jqfile demo" and its recording child) and on files crafted here, and
compare what it prints with what a second host, read_frames, gets from the
shared library.

    jqfile_test.py JQFILE READ_FRAMES [unittest arguments]
"""
import fcntl
import json
import math
import os
import pty
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

JQFILE = None
READ_FRAMES = None
# The randomized robustness rounds; fewer under the sanitizers, where every
# start of the tool is slow.
SCALE = float(os.environ.get("JQFILE_TEST_SCALE", "1"))
SVG = "{http://www.w3.org/2000/svg}"


def run(*args, timeout=60, stdin=subprocess.DEVNULL):
    """Runs jqfile; a crash (a signal) fails the test at once."""
    proc = subprocess.run([JQFILE, *map(str, args)], capture_output=True, text=True,
                          errors="replace", timeout=timeout, stdin=stdin)
    if proc.returncode < 0:
        raise AssertionError(f"jqfile {args} died of signal {-proc.returncode}: {proc.stderr}")
    return proc


def run_json(*args):
    proc = run(*args)
    return proc, json.loads(proc.stdout)


class Library:
    """What the shared library reports, through read_frames."""

    def __init__(self, mode, *files):
        out = subprocess.run([READ_FRAMES, mode, *map(str, files)], capture_output=True,
                             text=True, timeout=60, check=True).stdout.split("\n")
        words = out[0].split()
        assert words[0] == "info", out[0]
        self.seconds, self.duration_ms, self.size, self.ntsc = map(int, words[1:])
        self.frames = []
        for line in out[1:]:
            if line.startswith("end "):
                self.end = int(line.split()[1])
                break
            f = line.split()
            if f[0] == "-6":
                self.frames.append({"result": -6, "time_ms": int(f[2]), "kind": "missing"})
                continue
            frame = {"result": 0, "type": int(f[1]), "time_ms": int(f[2]), "length": int(f[3]),
                     "stream_value": int(f[4]), "frame_no": int(f[5]), "hash": f[6]}
            frame["kind"] = ("A" if frame["type"] == 13 else
                             "placeholder" if frame["length"] == 12 else
                             "I" if frame["type"] == 14 else "P")
            self.frames.append(frame)

    def count(self, kind):
        return sum(1 for f in self.frames if f["kind"] == kind)

    def gaps(self):
        """Runs of placeholders or missing-frame reports: (start_ms, frames)."""
        runs, current = [], None
        for f in self.frames:
            if f["kind"] in ("placeholder", "missing"):
                if current is None:
                    current = [f["time_ms"], 0]
                    runs.append(current)
                current[1] += 1
            elif f["kind"] != "A":
                current = None
        return [tuple(r) for r in runs]


def record(kind, frame_no, size):
    payload = bytes((frame_no * 7 + i) & 255 for i in range(size))
    return b"\x00\x00\x01" + bytes([kind]) + struct.pack("<II", size, frame_no) + payload


def write_stream(path, first, count, skip=(), audio=False, header=True):
    """A stream file: a stream header (type code 2), a key frame every 25."""
    data = b"JQDV" + bytes([2, 2]) + struct.pack(">H", 0x0102) + bytes(8) if header else b""
    for i in range(count):
        n = first + i
        if n in skip:
            continue
        data += record(14 if i % 25 == 0 else 11, n, 3000 if i % 25 == 0 else 400 + i % 50)
        if audio:
            data += record(13, n, 80)
    with open(path, "wb") as f:
        f.write(data)
    return path


def header_fields(path):
    with open(path, "rb") as f:
        h = f.read(80)
    return {"entries": struct.unpack_from("<I", h, 44)[0],
            "index_offset": struct.unpack_from("<Q", h, 56)[0],
            "file_end": struct.unpack_from("<Q", h, 64)[0]}


def is_finalized(path):
    h = header_fields(path)
    size = os.path.getsize(path)
    return h["index_offset"] != 0 and size >= h["file_end"] and size >= h["index_offset"]


def record_and_kill(path, entries):
    """Runs the demo's recording child and kills it once its sidecar holds
    `entries` index entries: an unfinished container with a sidecar."""
    sidecar = path.replace("mp6", "idx0")
    child = subprocess.Popen([JQFILE, "demo", "--record-child", path])
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(sidecar) and os.path.getsize(sidecar) // 8 >= entries:
            break
        time.sleep(0.002)
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert os.path.getsize(sidecar) // 8 >= entries
    return path


class Fixture:
    """Files every test class shares, made once per test process."""
    made = None

    @classmethod
    def get(cls):
        if cls.made is None:
            cls.made = Fixture()
        return cls.made

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="jqfile-test-")
        demo = os.path.join(self.dir, "demo")
        proc = run("demo", demo, timeout=120)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        self.demo_output = proc.stdout
        self.gapped = os.path.join(demo, "camera1.mp6")   # a 25-frame gap at 6 s
        self.clean = os.path.join(demo, "camera2.mp6")    # no gap
        self.repaired = os.path.join(demo, "crashed.mp6")  # repaired by the demo
        self.svg = os.path.join(demo, "camera1-timeline.svg")
        self.stream1 = write_stream(self.path("s1.dat"), 5000, 100, audio=True)
        self.stream2 = write_stream(self.path("s2.dat"), 5100, 75, audio=True)
        self.stream_gap = write_stream(self.path("gap.dat"), 700, 100, skip=range(740, 746))
        self.torn = self.path("torn.mp6")
        shutil.copy(self.clean, self.torn)
        # Cut the index off and the last records short: unfinished, no sidecar.
        with open(self.torn, "r+b") as f:
            f.truncate(header_fields(self.clean)["index_offset"] - 1500)
        self.garbage = self.path("garbage.mp6")
        with open(self.garbage, "wb") as f:
            f.write(random.Random(7).randbytes(20000))
        self.zeros = self.path("zeros.mp6")
        with open(self.zeros, "wb") as f:
            f.write(bytes(4096))

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, source, name):
        target = self.path(name)
        shutil.copy(source, target)
        return target


def tearDownModule():
    if Fixture.made is not None:
        shutil.rmtree(Fixture.made.dir, ignore_errors=True)


class Base(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture.get()


class InfoTest(Base):
    def test_figures_match_the_library(self):
        fx = self.fx
        cases = [("clean", [fx.clean], "container", True), ("repaired", [fx.repaired], "container", True),
                 ("gaps", [fx.gapped], "container", True), ("torn tail", [fx.torn], "container", False),
                 ("stream list", [fx.stream1, fx.stream2], "stream_list", None),
                 ("stream gap", [fx.stream_gap], "stream", None)]
        for name, files, kind, finalized in cases:
            with self.subTest(name):
                args = ["info", "--json"] + (["--list"] if len(files) > 1 else []) + files
                proc, doc = run_json(*args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                info = doc["recordings"][0]
                lib = Library("forward", *files)
                self.assertEqual(info["kind"], kind)
                self.assertEqual(info.get("finalized"), finalized)
                self.assertEqual(info["duration_ms"], lib.duration_ms)
                self.assertEqual(info["duration_s"], lib.seconds)
                self.assertEqual(info["size_bytes"], lib.size)
                self.assertEqual(info["standard"], "NTSC" if lib.ntsc else "PAL")
                self.assertEqual(info["video_frames"], lib.count("I") + lib.count("P"))
                self.assertEqual(info["key_frames"], lib.count("I"))
                self.assertEqual(info["audio_frames"], lib.count("A"))
                self.assertEqual(info["placeholders"], lib.count("placeholder"))
                self.assertEqual(info["missing_reports"], lib.count("missing"))
                self.assertEqual(info["gaps"], len(lib.gaps()))
                self.assertEqual(info["largest_record_bytes"],
                                 max(f.get("length", 0) for f in lib.frames))
                self.assertEqual(info["type_code"], 2)
                self.assertEqual(info["end_result"], lib.end)

    def test_info_leaves_an_unfinished_file_as_it_is(self):
        torn = self.fx.copy(self.fx.torn, "torn-info.mp6")
        with open(torn, "rb") as f:
            before = f.read()
        self.assertEqual(run("info", torn).returncode, 0)
        with open(torn, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_unreadable_inputs_are_named_and_exit_2(self):
        fx = self.fx
        proc, doc = run_json("info", "--json", fx.clean, fx.garbage, fx.zeros, fx.path("none.mp6"))
        self.assertEqual(proc.returncode, 2)
        errors = [r.get("error", "") for r in doc["recordings"]]
        self.assertEqual(errors[0], "")
        self.assertIn("garbage.mp6: not a recording (no JQDV header, no frame records)", errors[1])
        self.assertIn("zeros.mp6: not a recording", errors[2])
        self.assertIn("none.mp6: no such file", errors[3])

    def test_parallel_walk_gives_the_sequential_answer(self):
        demo = os.path.dirname(self.fx.clean)
        _, one = run_json("info", "--json", "-r", demo)
        proc, many = run_json("info", "--json", "-r", "-j", "4", demo)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(one, many)
        # The walk takes the three recordings and passes over the picture.
        self.assertEqual(len(one["recordings"]), 3)


class FramesTest(Base):
    def compare(self, lines, lib_frames):
        self.assertEqual(len(lines), len(lib_frames))
        for mine, theirs in zip(lines, lib_frames):
            self.assertEqual(mine["kind"], theirs["kind"])
            self.assertEqual(mine["time_ms"], theirs["time_ms"])
            self.assertEqual(mine["result"], theirs["result"])
            if theirs["result"] == 0:
                self.assertEqual(mine["length"], theirs["length"])
                self.assertEqual(mine["stream_value"], theirs["stream_value"])
                self.assertEqual(mine["frame_no"], theirs["frame_no"])

    def frames_json(self, *args):
        proc = run("frames", "--json", *args)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = [json.loads(line) for line in proc.stdout.splitlines()]
        return lines[:-1], lines[-1]

    def test_every_mode_delivers_what_the_library_delivers(self):
        fx = self.fx
        cases = [("forward", [], "forward", [fx.gapped]),
                 ("keys", ["--keyframes"], "keys", [fx.clean]),
                 ("backward", ["--backward"], "backward", [fx.clean]),
                 ("stream forward", [], "forward", [fx.stream_gap]),
                 ("stream list", [], "forward", [fx.stream1, fx.stream2]),
                 ("stream backward", ["--backward"], "backward", [fx.stream1, fx.stream2])]
        for name, options, mode, files in cases:
            with self.subTest(name):
                lines, end = self.frames_json(*options, *files)
                lib = Library(mode, *files)
                self.compare(lines, lib.frames)
                self.assertEqual(end["end_result"], lib.end)
                self.assertEqual(end["frames"], len(lines))

    def test_seek_and_count(self):
        lines, end = self.frames_json("--from", "3", "--count", "5", self.fx.clean)
        self.assertEqual(len(lines), 5)
        self.assertEqual(end["end"], "count reached")
        self.assertEqual((lines[0]["kind"], lines[0]["time_ms"]), ("I", 3000))
        back, _ = self.frames_json("--backward", "--from", "5", self.fx.clean)
        self.assertEqual([l["time_ms"] for l in back], [5000, 4000, 3000, 2000, 1000, 0])
        stream_back, _ = self.frames_json("--backward", "--from", "2", self.fx.stream1)
        self.assertEqual([l["time_ms"] for l in stream_back], [2000, 1000, 0])

    def test_csv_has_a_header_and_a_row_a_frame(self):
        proc = run("frames", "--csv", "--keyframes", self.fx.clean)
        rows = proc.stdout.splitlines()
        self.assertEqual(rows[0], "index,kind,time_ms,length,frame_no,stream_value,result")
        self.assertEqual(len(rows) - 1, Library("keys", self.fx.clean).count("I"))
        self.assertTrue(all(r.split(",")[1] == "I" for r in rows[1:]))

    def test_a_damaged_index_entry_costs_no_frame(self):
        bad = self.fx.copy(self.fx.clean, "bad-entry.mp6")
        h = header_fields(bad)
        with open(bad, "r+b") as f:  # the key entry 50 points far beyond the file
            f.seek(h["index_offset"] + 50 * 8)
            f.write(struct.pack("<I", 0x7FFFFFF0))
        before = open(bad, "rb").read()
        # The library reads past the damaged index by the records themselves.
        proc = run("frames", "--keyframes", "--csv", bad)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(len(proc.stdout.splitlines()) - 1, Library("keys", self.fx.clean).count("I"))
        self.assertEqual(open(bad, "rb").read(), before)


class VerifyTest(Base):
    def test_exit_codes_and_summaries(self):
        fx = self.fx
        bad = fx.copy(fx.clean, "verify-bad.mp6")
        with open(bad, "r+b") as f:
            f.seek(header_fields(bad)["index_offset"] + 75 * 8)  # a key entry
            f.write(struct.pack("<I", 0x7FFFFFF0))
        cases = [("clean", [fx.clean], 0), ("repaired", [fx.repaired], 0), ("gaps", [fx.gapped], 0),
                 ("streams", [fx.stream1, fx.stream2, fx.stream_gap], 0),
                 ("torn tail", [fx.torn], 1), ("bad index entry", [bad], 1),
                 ("garbage", [fx.garbage], 2), ("zeros and clean", [fx.zeros, fx.clean], 2),
                 ("damaged and clean", [fx.clean, bad], 1)]
        for name, files, code in cases:
            with self.subTest(name):
                proc = run("verify", *files)
                self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                summaries = [l for l in proc.stdout.splitlines() if not l.startswith("  ")]
                self.assertEqual(len([s for s in summaries if s.startswith(tuple(files))]),
                                 len(files))

    def test_json_of_an_unfinished_file_tells_what_a_repair_recovers(self):
        proc, doc = run_json("verify", "--json", self.fx.torn)
        self.assertEqual(proc.returncode, 1)
        result = doc["files"][0]
        self.assertEqual(result["status"], "damaged")
        self.assertTrue(result["unfinished"])
        lib = Library("forward", self.fx.torn)
        self.assertEqual(result["repair"]["video_frames"], lib.count("I") + lib.count("P"))
        self.assertEqual(result["repair"]["duration_ms"], lib.duration_ms)
        self.assertGreater(result["repair"]["lost_bytes"], 0)
        self.assertEqual((doc["clean"], doc["damaged"], doc["unreadable"]), (0, 1, 0))

    def test_progress_only_on_a_terminal(self):
        proc = run("verify", self.fx.clean, self.fx.gapped)
        self.assertEqual(proc.stderr, "")
        master, slave = pty.openpty()
        try:
            subprocess.run([JQFILE, "verify", self.fx.clean, self.fx.gapped],
                           stdout=subprocess.DEVNULL, stderr=slave, timeout=60)
            os.close(slave)
            seen = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(master)
        self.assertIn(b"verify [", seen)
        self.assertIn(b"%", seen)


class GapsTest(Base):
    def test_gaps_are_what_the_library_reports(self):
        for name, files in (("container", [self.fx.gapped]), ("stream", [self.fx.stream_gap]),
                            ("no gap", [self.fx.clean])):
            with self.subTest(name):
                proc, doc = run_json("gaps", "--json", *files)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                lib = Library("forward", *files)
                self.assertEqual([(g["start_ms"], g["frames"]) for g in doc["gaps"]], lib.gaps())
                self.assertEqual(doc["missing_frames"],
                                 lib.count("placeholder") + lib.count("missing"))
        # The demo's camera leaves out one second's frames; whatever the
        # library makes of them, they are reported as at least one gap.
        self.assertGreaterEqual(len(Library("forward", self.fx.gapped).gaps()), 1)

    def test_text_lists_start_and_length(self):
        proc = run("gaps", self.fx.stream_gap)
        self.assertIn("1 gap, 6 missing frames", proc.stdout)
        self.assertIn("1600", proc.stdout)
        self.assertIn("0.240 s", proc.stdout)


class RepairTest(Base):
    def test_dry_run_touches_nothing(self):
        crashed = record_and_kill(self.fx.path("dry.mp6"), 120)
        sidecar = crashed.replace("mp6", "idx0")
        with open(crashed, "rb") as f:
            data = f.read()
        with open(sidecar, "rb") as f:
            side = f.read()
        proc, doc = run_json("repair", "--dry-run", "--json", crashed)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(doc["dry_run"])
        self.assertFalse(doc["was_finalized"])
        self.assertGreaterEqual(doc["recovered"]["video_frames"], 120)
        self.assertGreaterEqual(doc["sidecar_entries_before"], 120)
        with open(crashed, "rb") as f:
            self.assertEqual(f.read(), data)
        with open(sidecar, "rb") as f:
            self.assertEqual(f.read(), side)

    def test_repair_writes_back_what_the_library_then_reads(self):
        crashed = record_and_kill(self.fx.path("real.mp6"), 200)
        proc, doc = run_json("repair", "--json", crashed)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(doc["written_back"])
        self.assertTrue(doc["sidecar_deleted"])
        self.assertTrue(is_finalized(crashed))
        self.assertFalse(os.path.exists(crashed.replace("mp6", "idx0")))
        lib = Library("forward", crashed)
        self.assertEqual(doc["recovered"]["video_frames"], lib.count("I") + lib.count("P"))
        self.assertEqual(doc["recovered"]["duration_ms"], lib.duration_ms)
        self.assertEqual(run("verify", crashed).returncode, 0)
        again = run("repair", crashed)
        self.assertEqual(again.returncode, 0)
        self.assertIn("finalized already", again.stdout)

    def test_a_file_held_open_for_writing_is_repaired_in_memory_only(self):
        torn = self.fx.copy(self.fx.torn, "held.mp6")
        with open(torn, "r+b") as held:
            # A writer of the library holds a write lock on its file.
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            proc, doc = run_json("repair", "--json", torn)
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(doc["written_back"])
        self.assertFalse(is_finalized(torn))

    def test_streams_and_garbage_are_refused(self):
        proc = run("repair", self.fx.stream1)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("s1.dat: a stream file, not a container", proc.stderr)
        self.assertEqual(run("repair", self.fx.garbage).returncode, 2)


class CutTest(Base):
    def test_clip_reads_back_frame_for_frame(self):
        clip = self.fx.path("clip.mp6")
        proc = run("cut", self.fx.clean, "--from", "2.5", "--to", "5", "-o", clip)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        source = Library("forward", self.fx.clean).frames
        # From the key frame at 2 s (the last at or before 2.5 s) up to, not
        # including, the video frame at 5 s; the audio after 4.96 s too.
        start = next(i for i, f in enumerate(source) if f["kind"] == "I" and f["time_ms"] == 2000)
        stop = next(i for i, f in enumerate(source) if f["kind"] != "A" and f["time_ms"] >= 5000)
        expected = source[start:stop]
        got = Library("forward", clip)
        # The audio after the clip's last video frame is delivered too.
        self.assertEqual(len(got.frames), len(expected))
        for mine, theirs in zip(got.frames, expected):
            self.assertEqual((mine["kind"], mine["length"], mine["hash"]),
                             (theirs["kind"], theirs["length"], theirs["hash"]))
            if mine["kind"] != "A":
                self.assertEqual(mine["time_ms"], theirs["time_ms"] - 2000)
        self.assertTrue(is_finalized(clip))
        self.assertEqual(run("verify", clip).returncode, 0)

    def test_a_stream_list_becomes_one_container(self):
        out = self.fx.path("joined.mp6")
        proc = run("cut", self.fx.stream1, self.fx.stream2, "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        source = [f for f in Library("forward", self.fx.stream1, self.fx.stream2).frames
                  if f["kind"] != "missing"]
        got = Library("forward", out)
        self.assertEqual([(f["kind"], f["length"], f["hash"]) for f in got.frames],
                         [(f["kind"], f["length"], f["hash"]) for f in source[:len(got.frames)]])
        # Every record comes back, the audio after the last video frame too.
        self.assertEqual(len(got.frames), len(source))
        self.assertEqual(got.duration_ms, 175 * 40)

    def test_bad_ranges_and_outputs_are_refused(self):
        fx = self.fx
        for name, args, code in (("to before from", ["--from", "5", "--to", "2"], 3),
                                 ("negative", ["--from", "-1"], 3),
                                 ("output is the input", ["-o", fx.clean], 3),
                                 ("no key before to", ["--from", "0", "--to", "0.01"], None)):
            with self.subTest(name):
                argv = ["cut", fx.clean] + args
                if "-o" not in args:
                    argv += ["-o", fx.path("refused.mp6")]
                proc = run(*argv)
                if code is None:  # the key frame at 0 s is the clip's only frame
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                else:
                    self.assertEqual(proc.returncode, code, proc.stderr)
        proc = run("cut", fx.clean, "-o", os.path.join(fx.dir, "no-such-dir", "x.mp6"))
        self.assertEqual(proc.returncode, 4, proc.stderr)


class PlotTest(Base):
    def check_svg(self, root, files):
        lib = Library("forward", *files)
        last_second = max(f["time_ms"] for f in lib.frames if f["kind"] in ("I", "P")) // 1000
        bars = [r for r in root.iter(SVG + "rect") if r.get("class") == "bar"]
        bands = [r for r in root.iter(SVG + "rect") if r.get("class") == "gap"]
        ticks = [l for l in root.iter(SVG + "line") if l.get("class") == "key"]
        self.assertEqual(len(bars), last_second + 1)
        self.assertEqual(len(bands), len(lib.gaps()))
        self.assertEqual(len(ticks), lib.count("I"))

    def test_bars_bands_and_ticks(self):
        for name, files in (("gaps", [self.fx.gapped]), ("clean", [self.fx.clean]),
                            ("stream gap", [self.fx.stream_gap])):
            with self.subTest(name):
                out = self.fx.path(name.replace(" ", "-") + ".svg")
                proc = run("plot", *files, "-o", out)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.check_svg(ET.parse(out).getroot(), files)
        self.check_svg(ET.parse(self.fx.svg).getroot(), [self.fx.gapped])  # the demo's

    def test_html_page_holds_the_picture_and_the_info_table(self):
        odd = self.fx.copy(self.fx.gapped, 'odd "<&>\'.mp6')
        out = self.fx.path("page.html")
        proc = run("plot", "--html", odd, "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        root = ET.parse(out).getroot()
        self.assertEqual(root.find("head/title").text, odd)
        self.check_svg(root.find("body/" + SVG + "svg"), [odd])
        cells = {tr.find("th").text: tr.find("td").text for tr in root.iter("tr")}
        self.assertEqual(cells["video_frames"],
                         str(Library("forward", odd).count("I") + Library("forward", odd).count("P")))


class RobustnessTest(Base):
    """Bad arguments and bad files: a message and a non-zero exit, never a
    crash or a hang (every run has a time limit)."""

    def test_bad_arguments_and_inputs(self):
        fx = self.fx
        fifo = fx.path("fifo.mp6")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        folder = fx.path("a-folder")
        os.makedirs(folder, exist_ok=True)
        inputs = {"fifo": (fifo, "is a FIFO"), "folder": (folder, "is a directory"),
                  "zeros": (fx.zeros, "not a recording"), "garbage": (fx.garbage, "not a recording"),
                  "missing": (fx.path("missing.mp6"), "no such file"),
                  "device": ("/dev/zero", "is a device")}
        commands = [["info"], ["frames"], ["verify"], ["gaps"], ["repair"], ["plot", "-o",
                    fx.path("x.svg")], ["cut", "-o", fx.path("x.mp6")], ["info", "--list", fx.stream1]]
        for command in commands:
            for name, (path, words) in inputs.items():
                if command[-1] == fx.stream1 and name in ("zeros", "garbage"):
                    continue  # a later file of a stream list is read as it comes
                with self.subTest(command=command[0], input=name):
                    proc = run(*command, path, timeout=20)
                    self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                    self.assertIn(path, proc.stderr + proc.stdout)
                    self.assertIn(words, proc.stderr + proc.stdout)
        for argv in (["frob"], ["info"], ["frames", "--count", "0", fx.clean],
                     ["frames", "--from", "1000", fx.clean], ["cut", "--from", "8", fx.clean, "-o",
                     fx.path("past.mp6")], ["frames", "--from", "-1", fx.clean],
                     ["frames", "--count", "x", fx.clean], ["info", "-j", "0", fx.clean],
                     ["frames", "--json", "--csv", fx.clean], ["plot", fx.clean],
                     ["cut", fx.clean], ["repair", fx.clean, fx.clean], ["demo", "a", "b"],
                     ["info", "--no-such-option", fx.clean], []):
            with self.subTest(argv=argv):
                proc = run(*argv, timeout=20)
                self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
                self.assertNotEqual(proc.stderr, "")

    def test_help_and_version(self):
        self.assertEqual(run("--version").stdout.strip(), run("--version").stdout.strip())
        self.assertTrue(run("--version").stdout.startswith("jqfile "))
        top = run("--help")
        self.assertEqual(top.returncode, 0)
        headline = top.stdout.split("Usage:")[0]
        for command in ("info", "frames", "verify", "gaps", "repair", "cut", "plot", "export",
                        "import", "thumbs", "demo"):
            with self.subTest(command):
                self.assertIn(command, headline)
                if command in ("export", "import", "thumbs") and not have_media():
                    continue
                proc = run(command, "--help")
                self.assertEqual(proc.returncode, 0)
                self.assertIn("Example: jqfile " + command, proc.stdout)
                # The codes are listed once, in the top-level help.
                self.assertIn("Exit codes: jqfile --help lists them.", proc.stdout)
        for code in ("0 ", "1 ", "2 ", "3 ", "4 ", "130 "):
            self.assertIn("\n  " + code, top.stdout)
        proc = run("bogus")
        self.assertEqual(proc.returncode, 3)
        self.assertIn("unknown subcommand bogus (one of: info, frames, verify", proc.stderr)
        self.assertNotIn("record-child", run("demo", "--help").stdout)

    def test_damaged_copies_never_crash_or_hang(self):
        """Bounded: 60 damaged copies (fewer under the sanitizers) of a recording (bytes flipped in the
        header, the index and the records; cut short), through every
        subcommand; none changes the copy."""
        rng = random.Random(20261224)
        with open(self.fx.gapped, "rb") as f:
            original = f.read()
        index = header_fields(self.fx.gapped)["index_offset"]
        for case in range(max(12, int(60 * SCALE))):
            data = bytearray(original)
            for _ in range(rng.randint(1, 8)):
                where = rng.choice([rng.randrange(80), rng.randrange(index, len(data)),
                                    rng.randrange(len(data))])
                data[where] = rng.randrange(256)
            if case % 4 == 0:
                data = data[:rng.randrange(1, len(data))]
            path = self.fx.path(f"damaged{case % 3}.mp6")
            with open(path, "wb") as f:
                f.write(data)
            out = self.fx.path("damaged-out")
            commands = [["info", "--json"], ["verify"], ["frames", "--count", "3000"], ["gaps"],
                        ["cut", "-y", "-o", out + ".mp6"], ["plot", "-y", "-o", out + ".svg"],
                        ["repair", "--rebuild-index", "-y", "-o", out + "-r.mp6"]]
            if have_media():
                commands += [["export", "-y", "-o", out + ".mp4"], ["thumbs", "-y", "-o", out]]
            before = digest(path)
            for command in commands:
                with self.subTest(case=case, command=command[0]):
                    proc = run(*command, path, timeout=30)
                    self.assertIn(proc.returncode, (0, 1, 2), proc.stderr)
            self.assertEqual(digest(path), before)


    def test_random_arguments_never_crash_or_hang(self):
        """Bounded: 150 argument lists drawn from the tool's own words (fewer
        under the sanitizers), on copies of the test files."""
        fx = self.fx
        rng = random.Random(1224)
        folder = fx.path("random-args")
        os.makedirs(folder, exist_ok=True)
        files = [fx.copy(p, os.path.join("random-args", os.path.basename(p)))
                 for p in (fx.clean, fx.torn, fx.stream1, fx.garbage, fx.zeros)]
        commands = ["info", "frames", "verify", "gaps", "repair", "cut", "plot", "export", "import",
                    "thumbs"]
        words = commands + ["--json", "--csv", "-y", "-n", "--rebuild-index", "--every", "--width",
                            "--keyframes", "--fill-gaps", "--audio", os.path.join(folder, "out.mp4"),
                            os.path.join(folder, "thumbs"),
                 "--list", "-r", "-j", "2", "--keyframes", "--backward", "--from", "--to",
                 "--count", "3", "-1", "0", "1e9", "nan", "--dry-run", "--html", "-o",
                 os.path.join(folder, "out.mp6"), os.path.join(folder, "out.svg"), folder,
                 "--help", "--", "", "x" * 300] + files * 3
        for case in range(max(30, int(150 * SCALE))):
            argv = [rng.choice(commands)] + [rng.choice(words) for _ in range(rng.randint(0, 6))]
            with self.subTest(case=case, argv=argv):
                proc = run(*argv, timeout=30)
                self.assertIn(proc.returncode, (0, 1, 2, 3, 4), proc.stderr)
                if proc.returncode in (2, 3, 4):  # verify names it in its summary line
                    self.assertNotEqual(proc.stderr + proc.stdout, "")


def digest(*paths):
    """The bytes of each path that exists (None for one that does not)."""
    out = []
    for p in paths:
        if os.path.exists(p):
            with open(p, "rb") as f:
                out.append(f.read())
        else:
            out.append(None)
    return out


_media = None


def have_media():
    """Whether the tool was built with export, import and thumbs."""
    global _media
    if _media is None:
        _media = " export" in run("--help").stdout
    return _media


class SafetyTest(Base):
    """No subcommand harms an input: read-only ones leave every byte as it
    was, writing ones refuse an output that is an input or exists."""

    def writers(self, out):
        """Subcommands that write, each with an output inside `out`."""
        cases = [["cut", "-o", os.path.join(out, "c.mp6")],
                 ["plot", "-o", os.path.join(out, "p.svg")],
                 ["repair", "-o", os.path.join(out, "r.mp6")]]
        if have_media():
            cases += [["export", "-o", os.path.join(out, "e.mp4")],
                      ["thumbs", "-o", os.path.join(out, "thumbs")]]
        return cases

    def test_read_only_subcommands_change_no_input_byte(self):
        fx = self.fx
        unfinished = record_and_kill(fx.path("ro-unfinished.mp6"), 60)
        locked = fx.copy(unfinished, "ro-locked.mp6")
        shutil.copy(unfinished.replace("mp6", "idx0"), locked.replace("mp6", "idx0"))
        for p in (locked, locked.replace("mp6", "idx0")):
            os.chmod(p, 0o444)
        stale = fx.copy(fx.clean, "ro-stale.mp6")
        with open(stale.replace("mp6", "idx0"), "wb") as f:
            f.write(bytes(160))  # a sidecar a finalization did not delete
        inputs = {"unfinished": [unfinished], "read-only": [locked], "torn": [fx.copy(fx.torn, "ro-torn.mp6")],
                  "stale sidecar": [stale], "stream list": [fx.stream1, fx.stream2]}
        commands = [["info"], ["frames"], ["verify"], ["gaps"], ["repair", "--dry-run"]]
        for name, files in inputs.items():
            watched = files + [f.replace("mp6", "idx0") for f in files if "mp6" in f]
            for n, command in enumerate(commands + self.writers(fx.path(f"ro-out-{name}"))):
                if command[0] == "repair" and len(files) > 1:
                    continue  # one container
                os.makedirs(fx.path(f"ro-out-{name}"), exist_ok=True)
                with self.subTest(input=name, command=command[0]):
                    before = digest(*watched)
                    argv = command[:1] + (["--list"] if command == ["info"] and len(files) > 1 else []) \
                        + command[1:] + files
                    proc = run(*argv, timeout=60)
                    self.assertIn(proc.returncode, (0, 1, 2), proc.stdout + proc.stderr)
                    self.assertEqual(digest(*watched), before, f"{argv} changed an input")
                    if len(command) > 1 and command[1] == "-o":
                        shutil.rmtree(command[2], ignore_errors=True) if os.path.isdir(command[2]) \
                            else os.path.exists(command[2]) and os.remove(command[2])
        for p in (locked, locked.replace("mp6", "idx0")):
            os.chmod(p, 0o644)

    def test_an_output_that_is_an_input_is_refused(self):
        fx = self.fx
        folder = fx.path("same")
        os.makedirs(folder, exist_ok=True)
        source = fx.copy(fx.clean, "same/in.mp6")
        link = os.path.join(folder, "link.mp6")
        hard = os.path.join(folder, "hard.mp6")
        if not os.path.exists(link):
            os.symlink(source, link)
        if not os.path.exists(hard):
            os.link(source, hard)
        commands = [["cut"], ["plot"], ["repair"]] + ([["export"], ["import"]] if have_media() else [])
        for command in commands:
            for how, out in (("name", source), ("symlink", link), ("hard link", hard)):
                with self.subTest(command=command[0], output=how):
                    before = digest(source)
                    proc = run(*command, source, "-o", out, "-y")
                    self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
                    self.assertIn("is an input", proc.stderr)
                    self.assertTrue(proc.stderr.startswith(f"jqfile {command[0]}: "), proc.stderr)
                    self.assertEqual(digest(source), before)
        # The output's sidecar name is the input: refused too.
        sidecar_input = fx.copy(fx.stream1, "same/x.idx0")
        proc = run("cut", sidecar_input, "-o", os.path.join(folder, "x.mp6"))
        self.assertEqual(proc.returncode, 3, proc.stderr)

    def test_existing_outputs_need_y_and_the_final_name_is_whole_or_absent(self):
        fx = self.fx
        out = fx.path("exists.svg")
        with open(out, "w") as f:
            f.write("keep me")
        proc = run("plot", fx.clean, "-o", out)
        self.assertEqual(proc.returncode, 3, proc.stderr)
        self.assertIn("exists (give -y", proc.stderr)
        self.assertEqual(digest(out), [b"keep me"])
        self.assertEqual(run("plot", fx.clean, "-o", out, "-n").returncode, 3)
        self.assertEqual(run("plot", fx.clean, "-o", out, "-y", "-n").returncode, 3)
        proc = run("plot", fx.clean, "-o", out, "-y")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ET.parse(out)
        # No temporary file is left beside the outputs.
        self.assertEqual([n for n in os.listdir(fx.dir) if n.startswith(".jqfile-")], [])
        # A clip that cannot be made leaves nothing under its name.
        proc = run("cut", fx.garbage, "-o", fx.path("never.mp6"))
        self.assertEqual(proc.returncode, 2)
        self.assertFalse(os.path.exists(fx.path("never.mp6")))

    def test_interrupted_cut_leaves_a_whole_file_or_none(self):
        """SIGINT, SIGTERM and SIGKILL at random points of a cut of a long
        stream list: the final name holds a file verify calls clean, or
        nothing."""
        fx = self.fx
        long_list = [write_stream(fx.path(f"long{i}.dat"), 10000 + 6000 * i, 6000, audio=True)
                     for i in range(4)]
        rng = random.Random(77)
        for case in range(max(4, int(9 * SCALE))):
            sig = (signal.SIGINT, signal.SIGTERM, signal.SIGKILL)[case % 3]
            out = fx.path(f"interrupted{case}.mp6")
            with self.subTest(case=case, signal=sig):
                child = subprocess.Popen([JQFILE, "cut", *long_list, "-o", out],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                time.sleep(rng.uniform(0.0, 0.25))
                child.send_signal(sig)
                child.wait(timeout=30)
                if os.path.exists(out):
                    self.assertEqual(run("verify", out).returncode, 0)
                elif sig != signal.SIGKILL:
                    # Its handler's code, or the signal itself before the
                    # handler was installed (nothing written yet).
                    self.assertIn(child.returncode, (128 + sig, -sig))
                left = [n for n in os.listdir(fx.dir) if n.startswith(".jqfile-")]
                if sig != signal.SIGKILL:
                    self.assertEqual(left, [])
                for n in left:  # what SIGKILL leaves under temporary names
                    os.remove(fx.path(n))

    def test_fifos_and_devices_never_make_a_subcommand_wait(self):
        fx = self.fx
        fifo = fx.path("safety-fifo.mp6")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        out = fx.path("fifo-out")
        os.makedirs(out, exist_ok=True)
        commands = [["info"], ["frames"], ["verify"], ["gaps"], ["repair"], ["repair", "--rebuild-index", "-o",
                    os.path.join(out, "r.mp6")]] + self.writers(out)
        if have_media():
            commands.append(["import", "-o", os.path.join(out, "i.mp6")])
        for command in commands:
            for path, words in ((fifo, "is a FIFO"), ("/dev/zero", "is a device")):
                with self.subTest(command=command, input=path):
                    start = time.monotonic()
                    proc = run(*command, path, timeout=10)
                    self.assertLess(time.monotonic() - start, 1.0)
                    self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                    self.assertIn(path + ": " + words, proc.stderr + proc.stdout)
            if len(command) > 1 and command[1] == "-o" or "-o" in command:
                with self.subTest(command=command, output="fifo"):
                    target = command[command.index("-o") + 1]
                    argv = list(command)
                    argv[argv.index("-o") + 1] = fifo
                    source = fx.clean
                    start = time.monotonic()
                    proc = run(*argv, source, timeout=10)
                    self.assertLess(time.monotonic() - start, 1.0)
                    self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
                    self.assertIn("is a FIFO", proc.stderr)
                    self.assertFalse(os.path.exists(target))


def corrupt(path, edits):
    """Applies (offset, bytes) edits to a file in place."""
    with open(path, "r+b") as f:
        for offset, data in edits:
            f.seek(offset)
            f.write(data)
    return path


def record_offsets(data, start, end):
    """(offset, type, length) of every record in data[start:end]."""
    out, at = [], start
    while at + 12 <= end and data[at:at + 3] == b"\x00\x00\x01":
        length = struct.unpack_from("<I", data, at + 4)[0]
        out.append((at, data[at + 3], length))
        at += 12 + length
    return out


class DamageTest(Base):
    """verify names each damage; cut and repair deal with it."""

    def findings(self, path):
        proc, doc = run_json("verify", "--json", path)
        return proc, doc["files"][0]

    def test_verify_names_each_damage(self):
        fx = self.fx
        with open(fx.clean, "rb") as f:
            clean = f.read()
        h = header_fields(fx.clean)
        records = record_offsets(clean, 80, h["index_offset"])
        video = [r for r in records if r[1] in (11, 14)]
        stream = fx.path("dmg-stream.dat")
        with open(stream, "wb") as f:
            f.write(b"JQDV" + bytes([2, 2]) + struct.pack(">H", 0x0102) + bytes(8)
                    + clean[80:h["index_offset"]])
        stream_records = record_offsets(open(stream, "rb").read(), 16, os.path.getsize(stream))
        second_key = [r for r in stream_records if r[1] == 14][1]
        rng = random.Random(5)
        flipped = sorted(rng.sample(range(1, h["entries"]), 20))
        cases = [
            ("header marker", "clean.mp6", [(17, bytes([clean[17] ^ 0x40]))], [("header", None)]),
            ("start code", "clean.mp6", [(82, b"\x00")], [("index_entry", 0), ("skipped_bytes", None)]),
            ("zeroed index", "clean.mp6", [(h["index_offset"], bytes(8 * h["entries"]))],
             [("index_entry", 0), ("unindexed_record", None)]),
            ("flipped entries", "clean.mp6",
             [(h["index_offset"] + 8 * k, struct.pack("<I", 0x7FFF0000 + k)) for k in flipped],
             [("index_entry", k) for k in flipped]),
            ("stale sidecar", "clean.mp6", [], [("stale_sidecar", None)]),
            ("entry count", "clean.mp6", [(44, struct.pack("<I", 0xFFFFFFFF))], [("header", None)]),
            ("zeros over the middle", "clean.mp6", [(100000, bytes(65536))],
             [("index_entry", None), ("skipped_bytes", None)]),
            ("random bytes over the middle", "clean.mp6",
             [(100000, random.Random(9).randbytes(65536))], [("index_entry", None)]),
            ("3 header bytes of a record", "clean.mp6", [(video[40][0], b"\xff\xff\xff")],
             [("index_entry", 40), ("skipped_bytes", None)]),
            ("a zero tail", "clean.mp6", "zero tail", [("after_file_end", None)]),
            ("payload cut out", "clean.mp6", "cut out", [("skipped_bytes", None)]),  # now short of its file end
            ("torn stream tail", "stream", "torn", [("torn_record", None)]),
            ("zeros over a stream key frame", "stream", [(second_key[0], bytes(200))],
             [("skipped_bytes", None)]),
        ]
        for name, base, edits, expected in cases:
            with self.subTest(name):
                if base == "stream":
                    target = fx.copy(stream, "dmg-" + name.replace(" ", "-") + ".dat")
                else:
                    target = fx.copy(fx.clean, "dmg-" + name.replace(" ", "-") + ".mp6")
                if edits == "torn":
                    with open(target, "r+b") as f:
                        f.truncate(os.path.getsize(target) - 100)
                elif edits == "zero tail":
                    with open(target, "ab") as f:
                        f.write(bytes(1 << 20))
                elif edits == "cut out":  # 300 bytes of record 60's payload, the rest moved up
                    at = video[60][0] + 12 + 100
                    with open(target, "wb") as f:
                        f.write(clean[:at] + clean[at + 300:])
                else:
                    corrupt(target, edits)
                if name == "stale sidecar":
                    with open(target.replace("mp6", "idx0"), "wb") as f:
                        f.write(bytes(16))
                proc, result = self.findings(target)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertEqual(result["status"], "damaged")
                got = [(f["kind"], f["entry"]) for f in result["findings"]]
                for kind, entry in expected:
                    if entry is None:
                        self.assertIn(kind, [k for k, _ in got], got)
                    else:
                        self.assertIn((kind, entry), got)
                for f in result["findings"]:
                    self.assertEqual(set(f), {"kind", "entry", "time_ms", "offset", "detail"})
                text = run("verify", target).stdout
                self.assertIn(f"damaged: {len(result['findings'])} finding", text)
        # The clean files stay clean.
        for path in (fx.clean, fx.gapped, fx.repaired, fx.stream1, fx.stream_gap):
            with self.subTest(clean=path):
                proc, result = self.findings(path)
                self.assertEqual((proc.returncode, result["findings"]), (0, []))

    def test_cut_over_a_refused_record_returns_at_once_with_true_counts(self):
        broken = corrupt(self.fx.copy(self.fx.clean, "cut-broken.mp6"), [(82, b"\x00")])
        out = self.fx.path("cut-broken-clip.mp6")
        start = time.monotonic()
        proc = run("cut", broken, "-o", out)
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        clip = Library("forward", out)
        video = clip.count("I") + clip.count("P")
        self.assertIn(f"{out}: {video} video frames ({clip.count('I')} key), {clip.count('A')} audio",
                      proc.stdout)

    def test_repair_to_a_new_file_and_rebuild_index(self):
        fx = self.fx
        # An unfinished file: -o writes the repair elsewhere, the file and its sidecar stay.
        crashed = record_and_kill(fx.path("to-new.mp6"), 100)
        watched = [crashed, crashed.replace("mp6", "idx0")]
        before = digest(*watched)
        out = fx.path("to-new-repaired.mp6")
        proc, doc = run_json("repair", crashed, "-o", out, "--json")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(digest(*watched), before)
        self.assertTrue(is_finalized(out))
        lib = Library("forward", out)
        self.assertEqual(doc["recovered"]["video_frames"], lib.count("I") + lib.count("P"))
        self.assertGreaterEqual(doc["recovered"]["video_frames"], 100)
        self.assertEqual(run("verify", out).returncode, 0)
        # A finalized file with a zeroed index: plain repair says what is
        # wrong; --rebuild-index recovers every record.
        h = header_fields(fx.clean)
        zeroed = corrupt(fx.copy(fx.clean, "zeroed.mp6"), [(h["index_offset"], bytes(8 * h["entries"]))])
        before = digest(zeroed)
        proc = run("repair", zeroed)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("--rebuild-index", proc.stdout)
        self.assertEqual(run("repair", "--rebuild-index", zeroed).returncode, 3)
        rebuilt = fx.path("zeroed-rebuilt.mp6")
        proc, doc = run_json("repair", "--rebuild-index", zeroed, "-o", rebuilt, "--json")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(digest(zeroed), before)
        theirs = [(f["kind"], f["hash"]) for f in Library("forward", fx.clean).frames]
        mine = [(f["kind"], f["hash"]) for f in Library("forward", rebuilt).frames]
        self.assertEqual(mine, theirs)
        self.assertEqual(run("verify", rebuilt).returncode, 0)


class DemoTest(Base):
    def test_demo_tells_each_step_and_where_the_files_are(self):
        out = self.fx.demo_output
        for words in ("1. Record", "2. Kill a recording process", "3. Repair",
                      "4. Play the files", "5. Draw", "Summary", "killed by signal 9",
                      "finalized now: yes", "camera1-timeline.svg"):
            self.assertIn(words, out)
        self.assertTrue(is_finalized(self.fx.repaired))
        self.assertEqual(run("verify", self.fx.gapped, self.fx.clean, self.fx.repaired).returncode, 0)


if __name__ == "__main__":
    JQFILE, READ_FRAMES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=1)
