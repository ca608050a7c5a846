#!/usr/bin/env python3
"""End-to-end tests of jqfile serve: a real server on a port-0 loopback
address over a folder of recordings made here, driven by hostile requests,
by 32 streaming clients at once, and by a real headless chromium.

    serve_test.py --jqfile PATH --material DIR --artefacts DIR CASE

CASE "material" makes the recordings in DIR (FFmpeg encodes, jqfile
imports); "security", "load" and "browser" each serve a copy of them from a
temporary folder of their own, and check that no recording changed.
Every wait is bounded; the browser case keeps a screenshot of each page in
the artefacts folder.
"""
import argparse
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SCALE = float(os.environ.get("JQFILE_TEST_SCALE", "1"))  # < 1: a slow (sanitizer) build
RECORDINGS = ["synthetic.mp6", "h264.mp6", "h265.mp6", "gap.mp6", "unfinished.mp6", "bframes.mp6"]


def run(args, **kw):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))}: exit {proc.returncode}\n{proc.stderr}")
    return proc


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def ffmpeg(*args):
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args])


def encode(out, codec, seconds=10, size="320x240", vf=None):
    """A moving test pattern, a key frame every second; "h264" codes no
    B-frames, "h264-bf3" three between references, "h265" three as well."""
    args = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration={seconds}"]
    if vf:
        args += ["-vf", vf, "-fps_mode", "passthrough"]
    if codec == "h264":
        args += ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25",
                 "-sc_threshold", "0", "-bf", "0"]
    elif codec == "h264-bf3":
        args += ["-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "3",
                 "-x264-params", "b-pyramid=none"]
    else:
        args += ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                 "keyint=25:min-keyint=25:scenecut=0:bframes=3:open-gop=0:log-level=error"]
    ffmpeg(*args, "-pix_fmt", "yuv420p", out)


def ffprobe_duration(path):
    out = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
               path]).stdout
    return float(out.strip())


def digests(folder):
    result = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                result[name] = hashlib.sha256(f.read()).hexdigest()
    return result


class Server:
    """jqfile serve in the background; its address from its first line."""

    def __init__(self, jqfile, folder, *extra):
        self.proc = subprocess.Popen([jqfile, "serve", folder, *extra], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        check(ready, "jqfile serve printed nothing in 20 s")
        self.first_line = self.proc.stdout.readline().rstrip("\n")
        prefix = "jqfile serve: "
        check(self.first_line.startswith(prefix) and self.first_line.endswith(f" ({folder})"),
              f"first line: {self.first_line!r}")
        self.url = self.first_line[len(prefix):self.first_line.rindex(" (")]
        parsed = urllib.parse.urlsplit(self.url)
        self.port = parsed.port
        self.token = urllib.parse.parse_qs(parsed.query).get("token", [""])[0]
        self.base = f"http://127.0.0.1:{self.port}"

    def request(self, target, method="GET", headers=None, timeout=10, read_limit=1 << 20):
        return raw_request(self.port, target, method, headers, timeout, read_limit)

    def json(self, target):
        status, _, body = self.request(target)
        check(status == 200, f"{target}: {status} {body[:200]!r}")
        return json.loads(body)

    def wait_for_recordings(self, count, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            listing = self.json("/api/recordings")["recordings"]
            if len(listing) >= count:
                return listing
            time.sleep(0.2)
        raise AssertionError(f"the server lists fewer than {count} recordings after {seconds} s")

    def stop(self):
        """SIGINT ends it cleanly: exit 0, "stopped" as its last line."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("jqfile serve did not stop within 30 s of SIGINT")
        check(self.proc.returncode == 0, f"jqfile serve exit {self.proc.returncode}: {err}")
        check(out.strip().endswith("jqfile serve: stopped"), f"its last words: {out!r}")


def raw_request(port, target, method="GET", headers=None, timeout=10, read_limit=1 << 20):
    """One request as written (no client library re-encodes the target);
    returns (status, headers, body)."""
    head = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    head.update(headers or {})
    text = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in head.items())
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(text.encode("latin-1") + b"\r\n")
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < read_limit and time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            data += chunk
            if complete(data):
                break  # an error answer may leave the connection open until it idles out
    if not data:
        return 0, {}, b""
    header_end = data.find(b"\r\n\r\n")
    lines = data[:header_end].decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    body = data[header_end + 4:]
    if fields.get("transfer-encoding") == "chunked":
        body = dechunk(body)
    return status, fields, body


def complete(data):
    """True once a response with a Content-Length has arrived whole."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(data) - end - 4 >= int(value)
    return False


def dechunk(body):
    out = b""
    while body:
        size_end = body.find(b"\r\n")
        if size_end < 0:
            break
        size = int(body[:size_end].split(b";")[0], 16)
        if size == 0:
            break
        out += body[size_end + 2:size_end + 2 + size]
        body = body[size_end + 2 + size + 2:]
    return out


class Case:
    def __init__(self, options):
        self.jqfile = options.jqfile
        self.material = options.material
        self.artefacts = options.artefacts
        self.tmp = tempfile.mkdtemp(prefix="jqfile-serve-test-")
        self.folder = os.path.join(self.tmp, "recordings")

    def copy_recordings(self, extra=()):
        os.makedirs(self.folder)
        for name in RECORDINGS + list(extra):
            shutil.copy(os.path.join(self.material, name), os.path.join(self.folder, name))
        self.before = digests(self.folder)

    def check_unchanged(self):
        after = digests(self.folder)
        for name, digest in self.before.items():
            check(after.get(name) == digest, f"{name} changed while it was served")

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---- material ----

def case_material(c):
    m = c.material
    os.makedirs(m, exist_ok=True)
    src = os.path.join(m, "src")
    os.makedirs(src, exist_ok=True)
    encode(os.path.join(src, "h264.mp4"), "h264")
    encode(os.path.join(src, "h265.mp4"), "h265")
    # Frames 100-124 dropped: a one-second gap at 4 s.
    encode(os.path.join(src, "gap.mp4"), "h264", vf="select='not(between(n\\,100\\,124))'")
    # B-frames, and frames 150-162 dropped: a gap at 6 s.
    encode(os.path.join(src, "bframes.mp4"), "h264-bf3", vf="select='not(between(n\\,150\\,162))'")
    # Long and large enough that a stream outlasts the socket buffers.
    encode(os.path.join(src, "long.mp4"), "h264", seconds=120, size="640x480")
    for name in ("h264", "h265", "gap", "long", "bframes"):
        run([c.jqfile, "import", "-y", os.path.join(src, name + ".mp4"), "-o",
             os.path.join(m, name + ".mp6")])
    demo = os.path.join(m, "demo")
    run([c.jqfile, "demo", demo])
    shutil.copy(os.path.join(demo, "camera2.mp6"), os.path.join(m, "synthetic.mp6"))
    # A container whose writer never closed it: cut short, no index.
    with open(os.path.join(m, "h264.mp6"), "rb") as f:
        data = f.read()
    with open(os.path.join(m, "unfinished.mp6"), "wb") as f:
        f.write(data[:len(data) * 6 // 10])
    info = json.loads(run([c.jqfile, "info", "--json"] +
                          [os.path.join(m, n) for n in RECORDINGS]).stdout)
    with open(os.path.join(m, "info.json"), "w") as f:
        json.dump(info, f)


def expected_info(c):
    with open(os.path.join(c.material, "info.json")) as f:
        rows = json.load(f)["recordings"]
    return {os.path.basename(r["file"]): r for r in rows}


# ---- security ----

def case_security(c):
    c.copy_recordings()
    folder = c.folder
    outside = os.path.join(c.tmp, "outside")
    os.makedirs(outside)
    secret = b"TOP-SECRET-OUTSIDE-THE-FOLDER"
    # A real recording outside the folder, so that only the path rules keep it out.
    shutil.copy(os.path.join(c.material, "h264.mp6"), os.path.join(outside, "secret.mp6"))
    with open(os.path.join(outside, "secret.txt"), "wb") as f:
        f.write(secret)
    secret_bytes = open(os.path.join(outside, "secret.mp6"), "rb").read()[100:164]
    os.symlink(os.path.join(outside, "secret.mp6"), os.path.join(folder, "link-out.mp6"))
    os.symlink(outside, os.path.join(folder, "linkdir"))
    os.makedirs(os.path.join(folder, "sub"))
    with open(os.path.join(folder, "notes.txt"), "wb") as f:
        f.write(b"not a recording\n")
    server = Server(c.jqfile, folder, "--listen", "127.0.0.1:0")
    try:
        listing = server.wait_for_recordings(len(RECORDINGS))
        names = sorted(r["path"] for r in listing)
        check(names == sorted(RECORDINGS), f"listed: {names}")  # no link out, no notes.txt
        for row in listing:
            mtime = int(os.stat(os.path.join(folder, row["path"])).st_mtime)
            check(row["modified_s"] == mtime, f"{row['path']}: modified {row['modified_s']}, {mtime}")

        refused = (403, 404)
        table = []
        spellings = ["../outside/secret.mp6", "..%2foutside%2fsecret.mp6",
                     "%2e%2e%2foutside%2fsecret.mp6", "%2E%2E/outside/secret.mp6",
                     "sub/../../outside/secret.mp6", "sub%2f..%2f..%2foutside%2fsecret.mp6",
                     "%252e%252e%252foutside%252fsecret.mp6", "..%252foutside%252fsecret.mp6",
                     "..%5coutside%5csecret.mp6", "....//outside/secret.mp6",
                     "%c0%ae%c0%ae/outside/secret.mp6", urllib.parse.quote(outside + "/secret.mp6", safe=""),
                     "/etc/passwd", "%2fetc%2fpasswd", "//etc/passwd", "link-out.mp6",
                     "linkdir/secret.mp6", "linkdir%2fsecret.mp6", "linkdir/secret.txt",
                     "h264.mp6%00", "h264.mp6%00.txt", "%00", "notes.txt", "sub", ".", "",
                     "a" * 8192, "sub/" * 1500 + "h264.mp6"]
        for endpoint in ("/api/recording", "/api/timeline.svg", "/api/thumb", "/stream",
                         "/export", "/export/manifest"):
            for spelling in spellings:
                extra = "&from=0&to=2" if endpoint == "/export" else ""
                table.append(("GET", f"{endpoint}?path={spelling}{extra}", refused + (414,)))
        # Traversal in the request's own path: no route serves files from disk.
        for target in ["/../../etc/passwd", "/static/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
                       "/static/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/recording/../../etc/passwd",
                       "/" + "a" * 9000]:
            table.append(("GET", target, (400, 403, 404, 414)))
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
            table.append((method, "/api/recordings", (405,)))
            table.append((method, "/stream?path=h264.mp6", (405,)))
        table.append(("TRACE", "/", (400, 405)))
        table.append(("FOO", "/", (400, 405, 501)))
        for method, target, allowed in table:
            status, headers, body = server.request(target, method)
            check(status in allowed, f"{method} {target[:120]}: {status}, expected one of {allowed}")
            check(secret not in body and secret_bytes not in body and b"root:" not in body,
                  f"{method} {target[:120]}: bytes from outside the folder came back")
            if status == 405:
                check(headers.get("allow") == "GET, HEAD", f"{method} {target}: Allow {headers}")

        # A page of another site, its name resolved to 127.0.0.1: refused.
        status, _, _ = server.request("/api/recordings", headers={"Host": "attacker.example"})
        check(status == 403, f"a foreign Host header: {status}")
        status, _, _ = server.request("/api/recordings", headers={"Host": f"localhost:{server.port}"})
        check(status == 200, f"Host localhost: {status}")

        # Downloads honour one range and refuse bad ones.
        clip = "/export?path=h264.mp6&from=2&to=6"
        status, headers, whole = server.request(clip)
        check(status == 200 and len(whole) == int(headers["content-length"]), f"export: {status}")
        check(hashlib.sha256(whole).hexdigest() == headers["x-content-sha256"], "export: SHA-256")
        # Its manifest, by its SHA-256: the clip's digest in it; no other name finds it.
        manifest_sha = headers["x-manifest-sha256"]
        status, headers, body = server.request("/export/manifest?sha256=" + manifest_sha)
        check(status == 200 and hashlib.sha256(body).hexdigest() == manifest_sha, f"the manifest: {status}")
        manifest = json.loads(body)
        check(manifest["output"]["sha256"] == hashlib.sha256(whole).hexdigest() and
              manifest["inputs"][0]["sha256"] == c.before["h264.mp6"], f"the manifest's digests: {manifest}")
        check("token" not in body.decode() and manifest["clip"]["start_key_frame_ms"] == 2000,
              f"the manifest: {manifest}")
        for bad in ["0" * 64, manifest_sha.upper(), manifest_sha[:63], manifest_sha + "0",
                    "../" + manifest_sha, manifest_sha + "%00"]:
            status, _, _ = server.request("/export/manifest?sha256=" + bad)
            check(status == 404, f"a manifest named {bad}: {status}")
        status, headers, part = server.request(clip, headers={"Range": "bytes=100-299"})
        check(status == 206 and part == whole[100:300], f"a range: {status}, {len(part)} bytes")
        status, _, part = server.request(clip, headers={"Range": f"bytes=-{len(whole) + 10}"})
        check(status == 416 or (status == 206 and part == whole), f"a suffix longer than the file: {status}")
        status, _, part = server.request(clip, headers={"Range": "bytes=-100"})
        check(status == 206 and part == whole[-100:], f"the last 100 bytes: {status}, {len(part)}")
        for bad in ["bytes=300-100", f"bytes={len(whole) + 5}-", "bytes=0-1,5-6", "bytes=abc",
                    "bytes=" + ",".join(f"{i}-{i}" for i in range(200)), "chars=0-5"]:
            status, _, body = server.request(clip, headers={"Range": bad})
            check(status in (416, 200) and (status != 200 or body == whole),
                  f"Range {bad[:40]}: {status}")
        for query in ["from=6&to=2", "from=-1&to=3", "from=nan&to=3", "from=0&to=1e9", "from=0"]:
            status, _, _ = server.request(f"/export?path=h264.mp6&{query}")
            check(status == 400, f"export {query}: {status}")

        # The good road works, with HEAD too.
        status, _, _ = server.request("/api/recording?path=h264.mp6", "HEAD")
        check(status == 200, f"HEAD: {status}")
        for name in RECORDINGS:
            status, _, _ = server.request("/api/recording?path=" + urllib.parse.quote(name))
            check(status == 200, f"{name}: {status}")
    finally:
        server.stop()

    # Any address but loopback: a token is made and every request needs it.
    server = Server(c.jqfile, folder, "--listen", "0.0.0.0:0")
    try:
        check(len(server.token) == 32, f"no token printed: {server.first_line}")
        status, _, body = server.request("/api/recordings")
        check(status == 401 and b"h264" not in body, f"no token: {status}")
        status, _, _ = server.request("/stream?path=h264.mp6")
        check(status == 401, f"no token, stream: {status}")
        status, _, _ = server.request("/api/recordings?token=" + "0" * 32)
        check(status == 401, f"a wrong token: {status}")
        status, headers, _ = server.request("/?token=" + server.token)
        check(status == 200 and "jqfile_token=" in headers.get("set-cookie", ""), f"token: {status}")
        cookie = headers["set-cookie"].split(";")[0]
        status, _, _ = server.request("/api/recordings", headers={"Cookie": cookie})
        check(status == 200, f"the token's cookie: {status}")
        status, _, _ = server.request("/api/recordings", headers={"X-Jqfile-Token": server.token})
        check(status == 200, f"the token's header: {status}")
    finally:
        server.stop()
    # A token given on the command line stays out of the clips' manifests.
    token = "5ec7e7" * 6
    server = Server(c.jqfile, folder, "--listen", "0.0.0.0:0", "--token", token)
    try:
        deadline = time.monotonic() + 20  # until the server has found the recordings
        while (server.request("/api/recording?path=h264.mp6&token=" + token)[0] != 200 and
               time.monotonic() < deadline):
            time.sleep(0.2)
        status, headers, _ = server.request("/export?path=h264.mp6&from=0&to=1&token=" + token)
        check(status == 200, f"an export with the token: {status}")
        status, _, body = server.request(f"/export/manifest?sha256={headers['x-manifest-sha256']}&token={token}")
        check(status == 200 and token.encode() not in body and b"(withheld)" in body,
              f"the manifest of a server with a token: {status} {body[:400]!r}")
    finally:
        server.stop()
    c.check_unchanged()
    check(open(os.path.join(outside, "secret.txt"), "rb").read() == secret, "secret.txt changed")


# ---- stream ----

def presentation_times(path):
    """Packet presentation times in seconds, in the file's order."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
               "-of", "csv=p=0", path]).stdout
    return [float(line) for line in out.split() if line.strip()]


def case_stream(c):
    """The player's stream outside a browser: sources with B-frames (H.264
    remuxed, H.265 remuxed and transcoded) come in decoding order with
    presentation times that, placed at the stream's origin, are the source's
    own, gaps kept; every picture decodes."""
    c.copy_recordings()
    server = Server(c.jqfile, c.folder, "--listen", "127.0.0.1:0")
    src = os.path.join(c.material, "src")
    try:
        server.wait_for_recordings(len(RECORDINGS))
        for name, query, want_frames in (("bframes.mp6", "from=0", 237), ("bframes.mp6", "from=3.5", None),
                                         ("h265.mp6", "from=0", 250),
                                         ("h265.mp6", "from=2&transcode=1", 200)):
            target = f"/stream?path={name}&{query}"
            status, headers, body = server.request(target, timeout=20, read_limit=64 << 20)
            check(status == 200, f"{target}: {status} {body[:200]!r}")
            saved = os.path.join(c.tmp, "stream.mp4")
            with open(saved, "wb") as f:
                f.write(body)
            errors = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", saved, "-f", "null", "-"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            check(errors.returncode == 0 and errors.stderr.strip() == "",
                  f"{target}: decode errors: {errors.stderr[:300]}")
            times = presentation_times(saved)
            shown = sorted(times)
            check(all(b > a for a, b in zip(shown, shown[1:])), f"{target}: presentation times repeat")
            check(want_frames is None or len(times) == want_frames, f"{target}: {len(times)} frames")
            start = int(headers["x-stream-start-ms"]) / 1000
            origin = float(headers["x-stream-origin-ms"]) / 1000
            transcoded = "transcode=1" in query
            check(transcoded == (times == shown), f"{target}: decoding order {times[:8]}")
            check(origin == start if transcoded else origin < start, f"{target}: origin {origin}, start {start}")
            # On the recording's clock, the source's own presentation times.
            got = [round(t + origin, 3) for t in shown]
            want = [round(t, 3) for t in sorted(presentation_times(os.path.join(src, name.replace(".mp6", ".mp4"))))
                    if t >= start - 0.0005]
            differ = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            check(got == want, f"{target}: {len(got)} times against the source's {len(want)}, from "
                               f"picture {differ}: {got[differ:differ + 4]} against {want[differ:differ + 4]}")
            if name == "bframes.mp6" and query == "from=0":
                steps = sorted({round(b - a, 3) for a, b in zip(got, got[1:])})
                check(steps == [0.04, 0.56], f"{target}: the steps between pictures {steps}")
            print(f"stream: {target}: {len(times)} pictures, origin {origin:.3f} s, start {start:.3f} s")
    finally:
        server.stop()
    c.check_unchanged()


# ---- load ----

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def case_load(c):
    c.copy_recordings(extra=["long.mp6"])
    slots = 4
    server = Server(c.jqfile, c.folder, "--listen", "127.0.0.1:0", "--streams", str(slots))
    try:
        server.wait_for_recordings(len(RECORDINGS) + 1)
        base_rss = rss_kib(server.proc.pid)
        results = []
        lock = threading.Lock()
        start = threading.Barrier(33)
        hold = 3.0  # each served client reads slowly this long, then vanishes

        def client(i):
            target = "/stream?path=long.mp6&from=%d" % (i % 40)
            if i % 8 == 0:
                target = "/stream?path=h265.mp6&transcode=1"
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            start.wait(timeout=20)
            sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
            head = b""
            deadline = time.monotonic() + 10
            while b"\r\n\r\n" not in head and time.monotonic() < deadline:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                head += chunk
            status = int(head.split(b" ")[1]) if head else 0
            retry = b"Retry-After: 2" in head
            got = len(head)
            if status == 200:
                end = time.monotonic() + hold
                while time.monotonic() < end:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    got += len(chunk)
                    time.sleep(0.02)
            # Killed mid-stream: the connection reset, nothing said.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            sock.close()
            with lock:
                results.append((status, retry, got))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        start.wait(timeout=20)
        latencies, peak_rss, running_seen = [], base_rss, 0
        deadline = time.monotonic() + hold + 8
        while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
            t0 = time.monotonic()
            status, _, body = server.request("/", timeout=5)
            latencies.append(time.monotonic() - t0)
            check(status == 200 and b"Recordings" in body, f"the library page under load: {status}")
            status_json = server.json("/api/status")
            running_seen = max(running_seen, status_json["slots_in_use"])
            check(status_json["slots_in_use"] <= slots, f"more streams than slots: {status_json}")
            peak_rss = max(peak_rss, rss_kib(server.proc.pid))
            time.sleep(0.1)
        for t in threads:
            t.join(timeout=10)
        check(not any(t.is_alive() for t in threads), "clients still running after their time")
        served = [r for r in results if r[0] == 200]
        refused = [r for r in results if r[0] == 503]
        check(len(results) == 32 and len(served) + len(refused) == 32,
              f"statuses: {sorted(r[0] for r in results)}")
        check(1 <= len(served) <= slots + 4, f"{len(served)} served with {slots} slots")
        check(all(r[1] for r in refused), "a 503 without Retry-After")
        check(all(r[2] > 100000 for r in served), f"a served client got little: {[r[2] for r in served]}")
        check(1 <= running_seen <= slots, f"{running_seen} streams ran at once, {slots} slots")
        worst = max(latencies)
        check(worst < 0.2 / SCALE, f"the page took {worst * 1000:.0f} ms under load")
        growth_mib = (peak_rss - base_rss) / 1024
        check(growth_mib < 256 / SCALE, f"memory grew by {growth_mib:.0f} MiB under load")
        # Every client is gone: no stream's work may go on.
        deadline = time.monotonic() + 5
        status_json = server.json("/api/status")
        while time.monotonic() < deadline and (status_json["streams_running"] or status_json["slots_in_use"]):
            time.sleep(0.1)
            status_json = server.json("/api/status")
        check(status_json["streams_running"] == 0 and status_json["slots_in_use"] == 0,
              f"work left running after its clients went: {status_json}")
        # A client that takes nothing more loses its stream after 10 s: the
        # slot is free again and the stream ends without its last chunk, so
        # that a player knows it is short.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(f"GET /stream?path=long.mp6 HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode())
        check(sock.recv(64).startswith(b"HTTP/1.1 200"), "the stalled client's stream")
        stalled_at = time.monotonic()
        deadline = stalled_at + 25
        while time.monotonic() < deadline and server.json("/api/status")["slots_in_use"] != 0:
            time.sleep(0.25)
        held = time.monotonic() - stalled_at
        check(server.json("/api/status")["slots_in_use"] == 0, f"a stalled client held its slot for {held:.0f} s")
        tail = b""
        sock.settimeout(10)
        try:
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                tail = (tail + chunk)[-16:]
        except (ConnectionResetError, socket.timeout):
            pass
        sock.close()
        check(not tail.endswith(b"0\r\n\r\n"), "the dropped stream ended as if it were whole")
        print(f"load: a stalled client lost its stream after {held:.1f} s")
        print(f"load: {len(served)} served, {len(refused)} refused, {running_seen} at once, page at most "
              f"{worst * 1000:.0f} ms, memory +{growth_mib:.0f} MiB")
    finally:
        server.stop()
    c.check_unchanged()


# ---- browser ----

def chromium_driver(download_dir, profile_dir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile_dir}", "--window-size=1280,800",
                 "--autoplay-policy=no-user-gesture-required", "--disable-dev-shm-usage"]:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    options.add_experimental_option("prefs", {"download.default_directory": download_dir,
                                              "download.prompt_for_download": False,
                                              "profile.default_content_setting_values.automatic_downloads": 1})
    driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")),
                              options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(15)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow",
                                                        "downloadPath": download_dir})
    return driver


def wait_until(driver, script, seconds, what):
    """Polls a script until it returns something true; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    value = None
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"{what}: not within {seconds} s (last: {value!r})")


VIDEO = "const v = document.getElementById('player');"


def case_browser(c):
    c.copy_recordings()
    os.makedirs(c.artefacts, exist_ok=True)
    downloads = os.path.join(c.tmp, "downloads")
    os.makedirs(downloads)
    expected = expected_info(c)
    server = Server(c.jqfile, c.folder, "--listen", "127.0.0.1:0")
    driver = None
    try:
        server.wait_for_recordings(len(RECORDINGS))
        driver = chromium_driver(downloads, os.path.join(c.tmp, "profile"))

        def shot(name):
            driver.save_screenshot(os.path.join(c.artefacts, name + ".png"))

        # The library: every recording with its duration and state.
        driver.get(server.base + "/")
        wait_until(driver, f"return document.querySelectorAll('#library tbody tr').length === {len(RECORDINGS)}",
                   20, "the library lists the recordings")
        rows = driver.execute_script("""return [...document.querySelectorAll('#library tbody tr')].map(r =>
            [r.dataset.path, r.querySelector('.duration').dataset.ms, r.querySelector('.state').textContent])""")
        states = {"synthetic.mp6": "finalized", "h264.mp6": "finalized", "h265.mp6": "finalized",
                  "bframes.mp6": "finalized",
                  "gap.mp6": "finalized", "unfinished.mp6": "unfinished"}
        for path, ms, state in rows:
            check(int(ms) == expected[path]["duration_ms"], f"{path}: {ms} ms in the library")
            check(state == states[path], f"{path}: state {state}")
        check(expected["unfinished.mp6"]["duration_ms"] == 6000, "the unfinished recording's length")
        wait_until(driver, "return [...document.querySelectorAll('img.thumb')].filter(i => i.complete && i.naturalWidth > 0).length >= 4",
                   30, "the thumbnails of the real recordings")
        shot("library-1280x800")
        driver.find_element("id", "filter").send_keys("unfin")
        wait_until(driver, "return document.querySelectorAll('#library tbody tr').length === 1", 5, "the filter")
        driver.find_element("id", "filter").clear()
        driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")
        driver.find_element("css selector", "th[data-key=duration_ms]").click()
        order = driver.execute_script("return [...document.querySelectorAll('#library tbody tr')].map(r => r.dataset.path)")
        check(order[0] == "unfinished.mp6" and order[1] == "synthetic.mp6", f"sorted by duration: {order}")
        # A recorder writes a new file into the folder: it shows up.
        shutil.copy(os.path.join(c.material, "gap.mp6"), os.path.join(c.folder, "new.mp6"))
        wait_until(driver, f"return document.querySelectorAll('#library tbody tr').length === {len(RECORDINGS) + 1}",
                   15, "the new file in the library")
        os.unlink(os.path.join(c.folder, "new.mp6"))

        # H.264: plays at the source's size; a click at 70 % of the timeline seeks there.
        driver.get(server.base + "/recording?path=h264.mp6")
        wait_until(driver, VIDEO + "return v.currentTime > 2", 30, "the H.264 video plays past 2 s")
        facts = driver.execute_script(VIDEO + "return [v.videoWidth, v.videoHeight, v.error && v.error.message]")
        check(facts[0] == 320 and facts[1] == 240 and facts[2] is None, f"the H.264 video: {facts}")
        wait_until(driver, "return document.querySelectorAll('#strip img').length === 10 && [...document.querySelectorAll('#strip img')].every(i => i.complete && i.naturalWidth > 0)",
                   20, "the key-frame strip")
        shot("recording-h264-1280x800")
        click_timeline(driver, 0.7)
        clicked = float(wait_until(driver, "return document.body.dataset.clickedAt", 5, "the click"))
        check(abs(clicked - 7.0) < 0.1, f"the click landed at {clicked} s")
        keys = server.json("/api/recording?path=h264.mp6")["key_frames_ms"]
        key = max(k for k in keys if k <= clicked * 1000 + 0.5) / 1000
        check(clicked - key < 1.0, f"the key frame at or before {clicked} s is at {key} s")
        wait_until(driver, f"return Number(document.body.dataset.streamStart) === {key}", 10,
                   f"a stream from the key frame at {key} s")
        now = float(wait_until(driver, VIDEO + f"return !v.seeking && v.currentTime >= {key} && v.currentTime", 15,
                               "the player at the click"))
        check(now < key + 1.0 + 2.0, f"the player is at {now} s after a click at {clicked} s")
        print(f"browser: a click at {clicked:.3f} s played from the key frame at {key} s")

        # Export this clip: a download that ffprobe reads, its SHA-256 on the page.
        driver.execute_script("document.getElementById('clip-from').value = '2';"
                              "document.getElementById('clip-to').value = '6';")
        driver.find_element("id", "export").click()
        sha = wait_until(driver, "const e = document.getElementById('export-sha'); return e && e.textContent", 30,
                         "the export's SHA-256")
        name = driver.execute_script("return document.body.dataset.exported")
        saved = os.path.join(downloads, name)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(saved):
            time.sleep(0.2)
        check(os.path.exists(saved), f"no download {name} in {os.listdir(downloads)}")
        time.sleep(0.5)  # the browser renames the file when it is complete
        check(hashlib.sha256(open(saved, "rb").read()).hexdigest() == sha, "the download's SHA-256")
        length = ffprobe_duration(saved)
        check(abs(length - 4.0) < 0.1, f"the clip lasts {length} s")
        # Its manifest: a second download, its SHA-256 on the page; beside
        # the clip, jqfile hash finds the clip and the recording unchanged.
        manifest_sha = driver.execute_script("return document.getElementById('manifest-sha').textContent")
        driver.find_element("id", "manifest-link").click()
        manifest = saved + ".manifest.json"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not os.path.exists(manifest):
            time.sleep(0.2)
        check(os.path.exists(manifest), f"no download {name}.manifest.json in {os.listdir(downloads)}")
        time.sleep(0.5)
        check(hashlib.sha256(open(manifest, "rb").read()).hexdigest() == manifest_sha,
              "the manifest's SHA-256")
        facts = json.load(open(manifest))
        check(facts["output"] == {"path": name, "size": os.path.getsize(saved), "sha256": sha},
              f"the manifest's clip: {facts['output']}")
        proc = subprocess.run([c.jqfile, "hash", manifest], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        check(proc.returncode == 0 and proc.stdout.count(": OK") == 2, f"jqfile hash: {proc.stdout}{proc.stderr}")

        # A long pause: the server drops the stalled stream after 10 s; the
        # page starts a new one where the player runs short, and plays on.
        shutil.copy(os.path.join(c.material, "long.mp6"), os.path.join(c.folder, "long.mp6"))
        server.wait_for_recordings(len(RECORDINGS) + 1)
        driver.get(server.base + "/recording?path=long.mp6")
        wait_until(driver, VIDEO + "return v.currentTime > 1", 30, "the long recording plays")
        paused = driver.execute_script(VIDEO + "v.pause(); return v.currentTime")
        paused_at = time.monotonic()
        deadline = paused_at + 30
        while time.monotonic() < deadline and server.json("/api/status")["slots_in_use"] != 0:
            time.sleep(0.5)
        check(server.json("/api/status")["slots_in_use"] == 0, "the paused player's stream still runs")
        print(f"browser: the paused player's stream was dropped after {time.monotonic() - paused_at:.1f} s")
        # The player may hold much of the recording (what it read before the
        # pause and what the sockets still held when the server gave up), so
        # the check is that it plays on to the end: past what the lost stream
        # carried only through a new one. A new source resets the playback
        # rate to the default one, so both are raised.
        held = driver.execute_script(VIDEO + "return v.buffered.length ? "
                                     "v.buffered.end(v.buffered.length - 1) : v.currentTime")
        driver.execute_script(VIDEO + "v.defaultPlaybackRate = 8; v.playbackRate = 8; v.play()")
        wait_until(driver, VIDEO + "return v.ended || v.currentTime > 116", 60,
                   "playing on to the end past the stream that the pause lost")
        cut, cut_at, resumed = driver.execute_script(
            "const d = document.body.dataset; return [d.cut, d.cutAt, d.resumed]")
        check(not cut or float(cut_at or 0) > 110 or int(resumed or 0) >= 1,
              f"the page saw its stream cut at {cut_at} s but started no new one "
              f"(held {held:.1f} s, paused at {paused:.1f} s)")
        print(f"browser: after the pause the player held {held:.1f} s; its stream was cut {cut or 0} time(s) "
              f"(last at {cut_at} s), {resumed or 0} new stream(s)")
        os.unlink(os.path.join(c.folder, "long.mp6"))

        # The gap: its band on the timeline at the gap's time; playing goes on past it.
        driver.get(server.base + "/recording?path=gap.mp6")
        wait_until(driver, "return document.querySelector('#timeline rect.gap')", 15, "the gap band")
        band = driver.execute_script("""const svg = document.querySelector('#timeline svg');
            const axis = svg.querySelector('#axes line.axis');
            const x1 = +axis.getAttribute('x1'), x2 = +axis.getAttribute('x2');
            const r = svg.querySelector('rect.gap');
            return [x1, x2, +r.getAttribute('x'), +r.getAttribute('width')]""")
        gaps = server.json("/api/recording?path=gap.mp6")["gaps"]["gaps"]
        check(len(gaps) == 1 and gaps[0]["start_ms"] == 4000, f"gaps: {gaps}")
        seconds = server.json("/api/recording?path=gap.mp6")["timeline_seconds"]
        want = band[0] + 4.0 / seconds * (band[1] - band[0])
        check(abs(band[2] - want) < 1.0, f"the gap band at x={band[2]}, the gap's time at x={want}")
        check(driver.execute_script("return document.querySelectorAll('#gaps tbody tr').length") == 1,
              "the gaps table")
        wait_until(driver, VIDEO + "return v.currentTime > 5.5", 30, "playing past the gap")
        shot("recording-gap-1280x800")

        # H.265: plays (here through the server's transcoding) or says why not.
        driver.get(server.base + "/recording?path=h265.mp6")
        mode = wait_until(driver, "return document.body.dataset.player", 15, "the H.265 page decides")
        if mode in ("direct", "transcoded"):
            wait_until(driver, VIDEO + "return v.currentTime > 2", 30, f"the H.265 video plays ({mode})")
            width = driver.execute_script(VIDEO + "return v.videoWidth")
            check(width == 320, f"the H.265 video is {width} wide")
        else:
            note = driver.find_element("id", "play-note").text
            check("cannot" in note, f"the H.265 page says: {note!r}")
        wait_until(driver, "return document.querySelectorAll('#strip img').length > 0", 20, "H.265 thumbnails")
        shot("recording-h265-1280x800")
        print(f"browser: H.265 playback: {mode}")

        # B-frames: the stream carries the pictures reordered; the first one
        # is shown at the key frame's time.
        driver.get(server.base + "/recording?path=bframes.mp6")
        wait_until(driver, VIDEO + "return v.currentTime > 2", 30, "the B-frame video plays past 2 s")
        facts = driver.execute_script(VIDEO + "return [v.videoWidth, v.error && v.error.message, v.buffered.start(0)]")
        check(facts[0] == 320 and facts[1] is None, f"the B-frame video: {facts}")
        check(abs(facts[2]) < 0.005, f"the B-frame video's first picture at {facts[2]} s, not at 0")

        # The unfinished recording plays; the synthetic one says why it cannot.
        driver.get(server.base + "/recording?path=unfinished.mp6")
        wait_until(driver, VIDEO + "return v.currentTime > 2", 30, "the unfinished recording plays")
        driver.get(server.base + "/recording?path=synthetic.mp6")
        wait_until(driver, "return document.body.dataset.player === 'unplayable'", 15, "the synthetic page")
        check("cannot be played" in driver.find_element("id", "play-note").text, "the synthetic page's note")
        check(driver.execute_script("return document.querySelectorAll('#info tr').length") > 10, "the info table")

        # A narrow window: nothing wider than the window.
        driver.set_window_size(400, 800)
        for target, name in (("/", "library-400x800"), ("/recording?path=h264.mp6", "recording-h264-400x800")):
            driver.get(server.base + target)
            wait_until(driver, "return document.querySelector('#library tbody tr, #timeline svg')", 15, name)
            time.sleep(0.5)
            widths = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
            check(widths[0] <= widths[1] + 1, f"{name}: the page is {widths[0]} wide in {widths[1]}")
            shot(name)
        wait_until(driver, VIDEO + "return v.currentTime > 1", 30, "the narrow player plays")
    finally:
        if driver is not None:
            driver.quit()
        server.stop()
    c.check_unchanged()


def click_timeline(driver, fraction):
    """A real mouse click at `fraction` of the timeline's time axis."""
    from selenium.webdriver.common.action_chains import ActionChains
    svg = driver.find_element("css selector", "#timeline svg")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", svg)
    offsets = driver.execute_script("""const svg = arguments[0], f = arguments[1];
        const axis = svg.querySelector('#axes line.axis');
        const ctm = svg.getScreenCTM();
        const p = svg.createSVGPoint();
        p.x = +axis.getAttribute('x1') + f * (+axis.getAttribute('x2') - +axis.getAttribute('x1'));
        p.y = +axis.getAttribute('y1') - 20;
        const s = p.matrixTransform(ctm);
        const r = svg.getBoundingClientRect();
        return [s.x - (r.left + r.width / 2), s.y - (r.top + r.height / 2)];""", svg, fraction)
    ActionChains(driver).move_to_element_with_offset(svg, int(round(offsets[0])),
                                                     int(round(offsets[1]))).click().perform()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jqfile", required=True)
    parser.add_argument("--material", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("case", choices=["material", "security", "stream", "load", "browser"])
    options = parser.parse_args()
    c = Case(options)
    started = time.monotonic()
    try:
        globals()["case_" + options.case](c)
    finally:
        c.close()
    print(f"serve {options.case}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
