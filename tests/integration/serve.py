#!/usr/bin/python3
"""sorvel serve on 127.0.0.1, a port of the system's choosing, against real
clients: FFmpeg, ffprobe, and rtspsrc with the depayloader.

One muxed stream a codec (x264/x265, B-frames, closed GOPs of GOP frames,
an embedded stream of another size, descriptions), made once for every
case and split once: the reference. Cases:
  CODEC.MOUNT   --loop; FFmpeg as the first client decodes every frame from
                the first, round after round, to the frames of split's
                output for the mount (/muxed: the main stream's, which the
                decoder reads past the carriage); ffprobe joins late and
                sees the mount's codec and size; rtspsrc joins later still
                and starts at a key frame, its frames the reference's from
                there on; /muxed's is split again to the same descriptions;
                SIGINT with the clients attached: each ends by itself, serve
                exits 0 with its summary; /main also writes --desc.
  CODEC.end     no --loop: the end of the input ends the client's stream
                (/embedded, every frame once) and serve, exit 0.
  CODEC.pipe    a live input: the stream into serve's standard input at its
                rate once serve listens (it listens before the first byte);
                a client joins at a key frame and gets every frame from
                there to the end; the pipe's end ends serve, exit 0.
  auth          digest credentials: none and a wrong password refused
                (401), the right one accepted; the password in no output.
  slow          a client that stops reading once it has asked for /main
                does not hold back another one, which gets every frame
                from its key frame on at the file's own rate.
  usage         arguments refused before anything listens (exit 2).
"""
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from streams import (annexb, EH, EW, EXTENSION, FFMPEG_FORMAT, H, TIMEOUT, W, X264, X265, Failure, case_arguments, check,
                     descriptions, encode, framemd5, run, run_any)

FRAMES = 40
GOP = 10
MAINS = {"h264": X264 + ":bframes=2:keyint=%d:min-keyint=%d" % (GOP, GOP),
         "h265": X265 + ":bframes=2:ctu=16:keyint=%d:min-keyint=%d:open-gop=0" % (GOP, GOP)}
EMBEDDED = {"h264": X264 + ":bframes=2:keyint=%d:min-keyint=%d" % (GOP, GOP),
            "h265": X265 + ":bframes=2:ctu=16:keyint=%d:min-keyint=%d:open-gop=0" % (GOP, GOP)}
DEPAY = {"h264": "rtph264depay", "h265": "rtph265depay"}
PARSE = {"h264": "h264parse", "h265": "h265parse"}
CAPS = {"h264": "video/x-h264", "h265": "video/x-h265"}
CODEC_NAME = {"h264": "h264", "h265": "hevc"}
MOUNTS = ("main", "embedded", "muxed")
SIZE = {"main": (W, H), "embedded": (EW, EH), "muxed": (W, H)}
CASES = (["%s.%s" % (c, m) for c in ("h264", "h265") for m in MOUNTS] + ["h264.end", "h265.end", "h264.pipe", "h265.pipe", "auth", "slow", "usage"])
# GLib's and GStreamer's allocations for the life of the process, for a
# sanitized build's LeakSanitizer.
SERVE_ENV = dict(os.environ, LSAN_OPTIONS="suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                          "gstreamer.lsan"))
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-threads", "1"]


def fixture(a, codec):
    """The muxed stream of `codec` and its split, made once for every case
    (cases run side by side: the first makes it, the others wait on the lock)."""
    d = os.path.join(os.path.dirname(os.path.abspath(a.work)), "serve_fixture", codec)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(d, "done.json")
        # Made again by another build of the tool.
        made_by = "%s %d" % (a.sorvel, os.stat(a.sorvel).st_mtime_ns)
        if not os.path.exists(done) or json.load(open(done)).get("made_by") != made_by:
            ext = EXTENSION[codec]
            p = lambda n: os.path.join(d, n)
            encode(p("main_in." + ext), codec, MAINS[codec], "yuv420p", (W, H), "testsrc", FRAMES)
            encode(p("emb_in." + ext), codec, EMBEDDED[codec], "yuv420p", (EW, EH), "testsrc2", FRAMES)
            with open(p("in.jsonl"), "w") as f:
                f.write(descriptions(FRAMES, codec + "serve"))
            run([a.sorvel, "mux", "--codec", codec, "--main", p("main_in." + ext), "--embedded", p("emb_in." + ext),
                 "--desc", p("in.jsonl"), "-o", p("muxed." + ext), "-q", "-y"])
            run([a.sorvel, "split", p("muxed." + ext), "-o", p("split"), "-q", "-y"])
            ref = {"main": hashes(framemd5(p("split/main." + ext), codec)),
                   "embedded": hashes(framemd5(p("split/embedded." + ext), codec))}
            ref["muxed"] = ref["main"]
            check(all(len(v) == FRAMES for v in ref.values()), "the split decodes to %d frames a stream" % FRAMES)
            desc = [json.loads(l) for l in open(p("split/desc.jsonl"))]
            with open(done, "w") as f:
                json.dump({"muxed": p("muxed." + ext), "ref": ref, "desc": desc, "made_by": made_by}, f)
        return json.load(open(done))


def hashes(lines):
    return [l.split(",")[-1].strip() for l in lines if l and not l.startswith("#")]


def rows_only(ds):
    return [{k: d[k] for k in ("channel_num", "desc_ext", "desc_param", "rows")} for d in ds]


class Run:
    """Child processes of a case, all killed when it ends, however it ends."""

    def __init__(self, work):
        self.work, self.procs = work, []

    def p(self, n):
        return os.path.join(self.work, n)

    def start(self, cmd, err_file=None, out_file=None, **kw):
        kw["stdin"] = kw.get("stdin") or subprocess.DEVNULL
        kw["stdout"] = open(out_file, "wb") if out_file else subprocess.DEVNULL
        kw["stderr"] = open(err_file, "wb") if err_file else subprocess.DEVNULL
        proc = subprocess.Popen(cmd, **kw)
        proc.cmd, proc.err_file = cmd, err_file
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()

    def serve(self, a, src, *extra, stdin=subprocess.DEVNULL):
        """serve started; its URL base once it listens."""
        proc = self.start([a.sorvel, "serve", src, "--rtsp", "127.0.0.1:0"] + list(extra), self.p("serve.err"),
                          env=SERVE_ENV, stdin=stdin)
        m = []
        wait_for(lambda: m.append(re.search(r"serving rtsp://127\.0\.0\.1:(\d+)/main", text(self.p("serve.err"))))
                 or m[-1], "serve listens", procs=[proc])
        return proc, "rtsp://127.0.0.1:%s/" % m[-1].group(1)


def text(path):
    try:
        return open(path, "rb").read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def wait_for(cond, what, timeout=TIMEOUT, procs=()):
    deadline = time.monotonic() + timeout
    while not cond():
        for proc in procs:
            if proc.poll() is not None:
                raise Failure("%s ended (%d) before %s:\n%s" % (" ".join(proc.cmd), proc.returncode, what,
                                                              text(proc.err_file) if proc.err_file else ""))
        if time.monotonic() > deadline:
            raise Failure("TIMED OUT after %d s waiting until %s" % (timeout, what))
        time.sleep(0.02)


def ended(proc, what, timeout=TIMEOUT):
    """The exit code of a child that must end by itself, in time."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end within %d s: %s" % (what, timeout, " ".join(proc.cmd)))


def gst_ended_well(r, proc, name):
    """gst-launch-1.0 -e ended by the end of its stream. The server may
    close the connection while rtspsrc, shutting down after the end of
    stream, sends its PAUSE: an error after everything was written, which
    transports.py allows too."""
    code = ended(proc, "rtspsrc at the end of the stream")
    out, err = text(r.p(name + ".out")), text(r.p(name + ".err"))
    errors = re.findall(r"^ERROR: from element (\S+): (.*)$", err, re.M)
    after_eos = ('Got EOS from element "pipeline0"' in out and bool(errors) and
                 all("GstRTSPSrc" in e and m == "Could not write to resource." for e, m in errors))
    check(code == 0 or after_eos, "gst-launch-1.0 ends well (%d):\n%s%s" % (code, out[-2000:], err))


def frames_in(path):
    return len(hashes(text(path).splitlines()))


def cyclic_start(got, ref):
    """Where in `ref`, repeated, `got` runs as one piece; None if nowhere."""
    for s in range(len(ref)):
        if all(g == ref[(s + i) % len(ref)] for i, g in enumerate(got)):
            return s
    return None


def stopped_run(got, ref, start):
    """`got` is `ref` repeated from `start`, but for a stop's cut: pictures
    of the last units served that wait for a later reference never came, so
    the last few pictures may skip a few of their places."""
    if start is None:
        return False
    n = len(got)
    while n > 0 and cyclic_start(got[:n], ref) != start:
        n -= 1
    pos = start + n
    for g in got[n:]:
        ahead = [ref[(pos + k) % len(ref)] for k in range(4)]
        if g not in ahead:
            return False
        pos += ahead.index(g) + 1
    return n > 0 and len(got) - n <= 3


def ffmpeg_client(r, url, out):
    # Every frame decoded, as it comes: FFmpeg gives the stream's first
    # packet no pts, and its default frame-rate rule drops the B-frames
    # presented between it and the next (they seem to go back in time).
    return r.start(FF + ["-rtsp_transport", "tcp", "-i", url, "-map", "0:v", "-fps_mode", "passthrough", "-f",
                         "framemd5", "-flush_packets", "1", out], r.p(os.path.basename(out) + ".err"))


def ffprobe(url, *extra):
    return run_any(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                    "stream=codec_name,width,height", "-of", "json"] + list(extra) + [url])


def mount_case(a, r, codec, mount):
    fx = fixture(a, codec)
    ref = fx["ref"][mount]
    extra = ["--loop"] + (["--desc", r.p("desc.jsonl")] if mount == "main" else [])
    server, base = r.serve(a, fx["muxed"], *extra)
    url = base + mount
    # The first client: the file starts for it, from its first frame.
    first = ffmpeg_client(r, url, r.p("first.md5"))
    wait_for(lambda: frames_in(r.p("first.md5")) >= GOP + 3, "the first client has %d frames" % (GOP + 3),
             procs=[server, first])
    probe = ffprobe(url)
    check(probe.returncode == 0, "ffprobe on %s: %s" % (url, probe.stderr.decode(errors="replace")))
    streams = json.loads(probe.stdout)["streams"]
    want = {"codec_name": CODEC_NAME[codec], "width": SIZE[mount][0], "height": SIZE[mount][1]}
    check([{k: s[k] for k in want} for s in streams] == [want], "ffprobe sees %s, not %s" % (streams, want))
    # A late client: rtspsrc, the depayloader, the parser into a file.
    late_es = r.p("late." + EXTENSION[codec])
    late = r.start(["gst-launch-1.0", "-e", "rtspsrc", "location=" + url, "protocols=tcp", "latency=100", "!",
                    DEPAY[codec], "!", PARSE[codec], "!", CAPS[codec] + ",stream-format=byte-stream,alignment=au",
                    "!", "filesink", "buffer-mode=unbuffered", "location=" + late_es], r.p("late.err"), r.p("late.out"))
    starts = lambda: text(r.p("serve.err")).count("/%s: a client starts" % mount)
    wait_for(lambda: starts() >= 3, "the late client starts", procs=[server, first, late])
    have = frames_in(r.p("first.md5"))
    # Past a round's end, and time enough for the late client's frames.
    wait_for(lambda: frames_in(r.p("first.md5")) >= max(FRAMES + GOP, have + 2 * GOP),
             "the first client goes on into the next round", procs=[server, first, late])
    server.send_signal(signal.SIGINT)
    check(ended(server, "serve after SIGINT") == 0, "serve exits 0 after SIGINT:\n" + text(r.p("serve.err")))
    check(ended(first, "FFmpeg at the end of the stream") == 0, "FFmpeg ends well:\n" + text(r.p("first.md5.err")))
    gst_ended_well(r, late, "late")
    log = text(r.p("serve.err"))
    joined = [int(n) for n in re.findall(r"/%s: a client starts at frame (\d+)" % mount, log)]
    check(len(joined) == 3 and joined[0] == 0 and joined[2] >= GOP and joined[2] % GOP == 0,
          "the first client starts at frame 0, the late one at a later key frame: %s" % joined)
    check(re.search(r"interrupted \(SIGINT\): served \d+ frames .*/%s: 3 clients" % mount, log),
          "serve's summary:\n" + log)

    got = hashes(text(r.p("first.md5")).splitlines())
    check(len(got) > FRAMES and got[:FRAMES] == ref and stopped_run(got, ref, 0),
          "the first client's %d frames are the reference's from frame 0, round after round" % len(got))
    late_got = hashes(framemd5(late_es, codec))
    s = next((k for k in range(0, FRAMES, GOP) if late_got[:1] == ref[k:k + 1]), None)
    check(len(late_got) >= GOP and stopped_run(late_got, ref, s) and s % GOP == 0,
          "the late client's %d frames start at a key frame of the reference: at %s" % (len(late_got), s))
    if mount == "muxed":
        resplit = r.p("resplit")
        run([a.sorvel, "split", late_es, "--codec", codec, "-o", resplit, "-q"])
        got_desc = rows_only([json.loads(l) for l in open(os.path.join(resplit, "desc.jsonl"))])
        by_frame = {d["frame"]: d for d in fx["desc"]}
        want_desc = rows_only([by_frame[(s + i) % FRAMES] for i in range(len(late_got)) if (s + i) % FRAMES in by_frame])
        # Decode order: the units a stop left waiting were not served.
        check(len(got_desc) >= len(want_desc) - 3 and got_desc == want_desc[:len(got_desc)],
              "the late client's /muxed holds the descriptions from frame %d on" % s)
    if mount == "main":
        served = [json.loads(l) for l in open(r.p("desc.jsonl"))]
        check(rows_only(served[:len(fx["desc"])]) == rows_only(fx["desc"]) and
              [d["frame"] for d in served[:len(fx["desc"])]] == [d["frame"] for d in fx["desc"]],
              "--desc holds the descriptions of the first round")
        pts = [d.get("pts") for d in served]
        check(all(isinstance(p, (int, float)) for p in pts) and sorted(pts) == sorted(set(pts)),
              "each description has its own pts")


def end_case(a, r, codec):
    fx = fixture(a, codec)
    server, base = r.serve(a, fx["muxed"])
    client = ffmpeg_client(r, base + "embedded", r.p("client.md5"))
    check(ended(server, "serve at the end of its input") == 0, "serve exits 0:\n" + text(r.p("serve.err")))
    check(ended(client, "FFmpeg at the end of the stream") == 0, "FFmpeg ends well:\n" + text(r.p("client.md5.err")))
    got = hashes(text(r.p("client.md5")).splitlines())
    check(got == fx["ref"]["embedded"], "/embedded decodes to split's %d frames, got %d" % (FRAMES, len(got)))
    log = text(r.p("serve.err"))
    check(re.search(r"input ended: served %d frames .*/embedded: 1 client, %d units sent, 0 dropped" % (
        FRAMES, FRAMES), log), "serve's summary:\n" + log)


def pipe_case(a, r, codec):
    fx = fixture(a, codec)
    ref = fx["ref"]["embedded"]
    server, base = r.serve(a, "-", "--codec", codec, stdin=subprocess.PIPE)
    client = ffmpeg_client(r, base + "embedded", r.p("client.md5"))
    aus = [bytes(x) for x in annexb.access_units(open(fx["muxed"], "rb").read(), codec)]

    def feed():
        start = time.monotonic()
        try:
            for i, au in enumerate(aus):
                time.sleep(max(0.0, start + i / 25.0 - time.monotonic()))
                server.stdin.write(au)
                server.stdin.flush()
        except BrokenPipeError:
            pass
        finally:
            server.stdin.close()
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    check(ended(server, "serve at the end of its pipe") == 0, "serve exits 0:\n" + text(r.p("serve.err")))
    check(ended(client, "FFmpeg at the end of the stream") == 0, "FFmpeg ends well:\n" + text(r.p("client.md5.err")))
    t.join(TIMEOUT)
    got = hashes(text(r.p("client.md5")).splitlines())
    k = next((k for k in range(0, FRAMES, GOP) if got[:1] == ref[k:k + 1]), None)
    check(k is not None and got == ref[k:], "/embedded from a key frame to the end: %d frames, from %s" % (len(got), k))
    check(re.search(r"input ended: served %d frames" % FRAMES, text(r.p("serve.err"))),
          "serve's summary:\n" + text(r.p("serve.err")))


def auth_case(a, r):
    fx = fixture(a, "h264")
    password = "s3cret-%d" % os.getpid()
    with open(r.p("pw"), "w") as f:
        f.write(password + "\n")
    server, base = r.serve(a, fx["muxed"], "--loop", "--user", "viewer", "--password-file", r.p("pw"))
    port_url = base[len("rtsp://"):]
    for who, url in (("no credentials", base + "main"), ("a wrong password", "rtsp://viewer:wrong@" + port_url + "main")):
        p = ffprobe(url)
        check(p.returncode != 0 and b"401" in p.stderr, "%s refused with 401: %s" % (who, p.stderr.decode()))
    p = ffprobe("rtsp://viewer:%s@%smain" % (password, port_url))
    check(p.returncode == 0 and json.loads(p.stdout)["streams"][0]["codec_name"] == "h264",
          "the right password accepted: " + p.stderr.decode(errors="replace"))
    late_es = r.p("late.264")
    late = r.start(["gst-launch-1.0", "-e", "rtspsrc", "location=" + base + "embedded", "user-id=viewer",
                    "user-pw=" + password, "protocols=tcp", "!", DEPAY["h264"], "!", "filesink",
                    "buffer-mode=unbuffered", "location=" + late_es], r.p("late.err"), r.p("late.out"))
    wait_for(lambda: os.path.exists(late_es) and os.path.getsize(late_es) > 0, "rtspsrc with credentials gets data",
             procs=[server, late])
    server.send_signal(signal.SIGTERM)
    check(ended(server, "serve after SIGTERM") == 0, "serve exits 0 after SIGTERM")
    gst_ended_well(r, late, "late")
    log = text(r.p("serve.err"))
    check(password not in log and "interrupted (SIGTERM)" in log, "the summary, without the password:\n" + log)


def stalled_client(url):
    """An RTSP client over TCP that asks for the stream and reads no more,
    on a socket with a small receive buffer: the server's sends to it soon
    wait."""
    m = re.match(r"rtsp://([\d.]+):(\d+)(/.*)", url)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.settimeout(TIMEOUT)
    s.connect((m.group(1), int(m.group(2))))
    f = s.makefile("rb")

    def ask(lines):
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        status, head = f.readline().decode(), {}
        for line in iter(lambda: f.readline().decode().strip(), ""):
            k, v = line.split(":", 1)
            head[k.lower()] = v.strip()
        check(" 200 " in status, "the stalled client's request answered with %s" % status.strip())
        return head, f.read(int(head.get("content-length", 0)))

    _, sdp = ask(["DESCRIBE %s RTSP/1.0" % url, "CSeq: 1", "Accept: application/sdp"])
    control = re.search(rb"a=control:(\S+)", sdp.split(b"m=video")[1]).group(1).decode()
    head, _ = ask(["SETUP %s RTSP/1.0" % (control if control.startswith("rtsp:") else url + "/" + control), "CSeq: 2",
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
    s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, head["session"].split(";")[0])).encode())
    return s


def slow_case(a, r):
    fx = fixture(a, "h264")
    ref = fx["ref"]["main"]
    server, base = r.serve(a, fx["muxed"], "--loop", "--client-queue", "5")
    stalled = stalled_client(base + "main")
    try:
        started = time.monotonic()
        fast = ffmpeg_client(r, base + "main", r.p("fast.md5"))
        want = 2 * FRAMES
        # Its rate: the file's own (25 fps), with room for a busy machine.
        limit = want / 25.0 * 2 + 10
        wait_for(lambda: frames_in(r.p("fast.md5")) >= want, "the other client has %d frames" % want,
                 timeout=limit, procs=[server, fast])
        server.send_signal(signal.SIGINT)
        check(ended(server, "serve after SIGINT") == 0, "serve exits 0:\n" + text(r.p("serve.err")))
        ended(fast, "FFmpeg at the end of the stream")
    finally:
        stalled.close()
    got = hashes(text(r.p("fast.md5")).splitlines())
    s = next((k for k in range(0, FRAMES, GOP) if got[:1] == ref[k:k + 1]), None)
    check(s is not None and stopped_run(got, ref, s), "the other client decodes clean from a key frame")
    log = text(r.p("serve.err"))
    check(re.search(r"/main: 2 clients", log), "both clients were served:\n" + log)
    print("the other client had %d frames in %.1f s" % (len(got), time.monotonic() - started))


def usage_case(a, r):
    fx = fixture(a, "h264")
    with open(r.p("empty"), "w"):
        pass
    cases = [
        (["--rtsp", "0.0.0.0:0"], "--public opens it"),
        (["--rtsp", "127.0.0.1"], "not HOST:PORT"),
        (["--rtsp", "127.0.0.1:70000"], "the port is not 0 to 65535"),
        (["--user", "u"], "--user and --password-file go together"),
        (["--user", "u", "--password-file", r.p("empty")], "its first line is empty"),
    ]
    for args, says in cases:
        p = run_any([a.sorvel, "serve", fx["muxed"]] + args, timeout=TIMEOUT, env=SERVE_ENV)
        err = p.stderr.decode(errors="replace")
        check(p.returncode == 2 and says in err, "serve %s: exit 2 saying %r, got %d: %s" % (
            " ".join(args), says, p.returncode, err))
    # A pipe is live: there is no file to repeat.
    p = run_any([a.sorvel, "serve", "-", "--codec", "h264", "--loop", "--rtsp", "127.0.0.1:0"],
                stdin=open(fx["muxed"], "rb"), env=SERVE_ENV)
    check(p.returncode == 2 and b"--loop repeats a file" in p.stderr, "--loop on a pipe refused: %s" % p.stderr)


def main():
    a, work = case_arguments(CASES)
    if work is None:
        return 0
    r = Run(work)
    try:
        if a.case == "auth":
            auth_case(a, r)
        elif a.case == "slow":
            slow_case(a, r)
        elif a.case == "usage":
            usage_case(a, r)
        else:
            codec, what = a.case.split(".")
            if what == "end":
                end_case(a, r, codec)
            elif what == "pipe":
                pipe_case(a, r, codec)
            else:
                mount_case(a, r, codec, what)
    finally:
        r.close()
    print("ok: " + a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
