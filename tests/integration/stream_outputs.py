#!/usr/bin/python3
"""Network and HLS outputs of sorvel split and mux, read back by FFmpeg on
127.0.0.1.

One muxed stream per codec (x264/x265 main stream with B-frames, a key frame
every 10 frames, an embedded stream of another size, descriptions) is made
once for the whole file and split into raw files: what every case compares
with. Each case is a row of one table:

  net.CMD.PROTO.CODEC  CMD split sends the main and embedded streams, or mux
      sends the muxed stream, to PROTO: udp:// and srt:// (MPEG-TS; FFmpeg
      listening), rtp:// (FFmpeg reading the --sdp file the tool wrote),
      rtsp:// (publishing to `ffmpeg -rtsp_flags listen`), rtmp:// (FLV to
      `ffmpeg -listen 1`, H.264 only). FFmpeg copies what arrives into raw
      files; they decode (framemd5) to the frames of the raw split, and a
      muxed stream received splits into the raw split's embedded stream and
      descriptions. The udp split is sent at the input's pace (the default
      for a file): it takes the stream's duration.
  hls.CMD.SEGMENT.CODEC  mux -o DIR/index.m3u8, or split -o DIR/index.m3u8
      (main.m3u8, embedded.m3u8 and a master playlist naming both), with TS
      or fMP4 segments: every playlist ends with ENDLIST, holds several
      segments, each starting with a key frame (ffprobe); served over HTTP
      and read by `sorvel split http://.../index.m3u8` into the raw split's
      streams; run again without -y it is refused and left as it was.
  hls_live  a live input (a pipe held open): the playlist lists its first
      segments while the run goes, without ENDLIST, and has ENDLIST after.
  rtsp_stop  SIGINT while split publishes a live input over RTSP: the tool
      exits 130, the receiver gets its TEARDOWN and ends by itself with the
      frames sent, from the first, each the raw split's; a server that takes
      the connection and never answers holds the tool no longer than SIGINT.
  refusals  outputs the tool refuses, and what it says.
"""
import fcntl
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, H, TIMEOUT, W, X264, X265, Failure, case_arguments, check,
                     descriptions, encode, framemd5, run, run_any, units)
from transports import Children, Quiet, finish, free_port, udp_bound, wait_for

FRAMES = 30
RATE = 25
GOP = ":keyint=10:min-keyint=10"
MAIN = {"h264": X264 + ":bframes=2" + GOP, "h265": X265 + ":bframes=2:ctu=16" + GOP}
EMBEDDED = {"h264": X264 + ":bframes=1" + GOP, "h265": X265 + ":bframes=1:ctu=16" + GOP}
CODECS = ("h264", "h265")
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
PROTOCOLS = ("udp", "srt", "rtp", "rtsp", "rtmp")
CARRIES = {"rtmp": ("h264",)}  # the rest carry both
NET = [(cmd, proto, codec) for cmd in ("split", "mux") for proto in PROTOCOLS for codec in CODECS
       if codec in CARRIES.get(proto, CODECS)]
HLS = [(cmd, seg, codec) for cmd in ("mux", "split") for seg in ("ts", "fmp4") for codec in CODECS]
HLS_TIME = "0.4"  # with a key frame every 0.4 s: a segment each


def case_names():
    return (["net.%s.%s.%s" % row for row in NET] + ["hls.%s.%s.%s" % row for row in HLS] +
            ["hls_live", "rtsp_stop", "refusals"])


# --- the streams, made once for every case of this file ---

def fixture(a, codec):
    """The muxed stream, its raw split and the frames they decode to; the
    first case to ask makes them, the others wait for it."""
    # Named by what makes it: a changed recipe or tool makes it anew.
    st = os.stat(a.sorvel)
    recipe = repr((MAIN[codec], EMBEDDED[codec], FRAMES, st.st_mtime_ns, st.st_size)).encode()
    d = os.path.join(os.path.abspath(a.work), "fixture.%s.%s" % (codec, hashlib.sha1(recipe).hexdigest()[:12]))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(d, "frames.json")
        if not os.path.exists(done):
            ext = EXTENSION[codec]
            p = lambda n: os.path.join(d, n)
            encode(p("main_in." + ext), codec, MAIN[codec], "yuv420p", (W, H), "testsrc", FRAMES)
            encode(p("emb_in." + ext), codec, EMBEDDED[codec], "yuv420p", (EW, EH), "testsrc2", FRAMES)
            with open(p("in.jsonl"), "w") as f:
                f.write(descriptions(FRAMES, codec))
            run([a.sorvel, "mux", "--main", p("main_in." + ext), "--embedded", p("emb_in." + ext),
                 "--desc", p("in.jsonl"), "-o", p("muxed." + ext), "-q"])
            run([a.sorvel, "split", p("muxed." + ext), "-o", p("direct"), "-q"])
            frames = {"main": hashes(framemd5(p("direct/main." + ext), codec)),
                      "embedded": hashes(framemd5(p("direct/embedded." + ext), codec))}
            check(len(frames["main"]) == FRAMES and len(frames["embedded"]) == FRAMES, "the raw split decodes")
            with open(done + ".tmp", "w") as f:
                json.dump(frames, f)
            os.rename(done + ".tmp", done)
    frames = json.load(open(done))
    return d, frames


def hashes(lines):
    """framemd5's picture hashes, in order: the frames, whatever their times."""
    return [l.split(",")[-1].strip() for l in lines]


def desc_rows(path):
    """Descriptions without their times (a network input has its own)."""
    out = []
    for line in open(path).read().splitlines():
        d = json.loads(line)
        d.pop("pts", None)
        d.pop("dts", None)
        out.append(d)
    return out


def unit_list(path):
    return [u for _, u in units(open(path, "rb").read())]


def tcp_listening(port):
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        return any(l.split()[1].endswith(want) and l.split()[3] == "0A" for l in f.readlines()[1:])


def rtp_port():
    """An even port whose odd neighbour (RTCP) is free too."""
    for _ in range(50):
        p = free_port(socket.SOCK_DGRAM) & ~1
        try:
            for q in (p, p + 1):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.bind(("127.0.0.1", q))
            return p
        except OSError:
            continue
    raise Failure("no pair of free UDP ports")


def ffmpeg_protocols():
    text = run(["ffmpeg", "-hide_banner", "-protocols"]).stdout.decode()
    return set(text.split("Output:")[1].split())


class Skip(Exception):
    pass


# --- network outputs ---

class UdpCapture:
    """The datagrams sent to a port of the system's choosing, kept as they
    came (FFmpeg reads them after: a UDP receiver of its own would wait past
    the last frame, which carries no end, until its timeout)."""

    def __init__(self, out):
        self.out, self.proto = out, "udp"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(("127.0.0.1", 0))
        self.url = "udp://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.data = []
        self.sender_gone = False
        self.thread = threading.Thread(target=self.take, daemon=True)
        self.thread.start()

    def take(self):
        # Once the sender has exited, everything it sent is in the socket's
        # buffer: the first wait that finds it empty is the end.
        self.sock.settimeout(0.2)
        while True:
            sender_gone = self.sender_gone
            try:
                self.data.append(self.sock.recv(65536))
            except socket.timeout:
                if sender_gone:
                    return

    def ready(self, sdp_port=None):
        pass

    def finish(self):
        self.sender_gone = True
        self.thread.join(TIMEOUT)
        check(not self.thread.is_alive(), "the UDP capture did not end")
        self.sock.close()
        with open(self.out, "wb") as f:
            f.write(b"".join(self.data))


class Receiver:
    """FFmpeg listening for one stream on PROTO, copying it into `out`."""

    def __init__(self, children, proto, codec, out, sdp=None):
        self.out, self.proto = out, proto
        fmt = FFMPEG_FORMAT[codec]
        if proto == "rtp":
            # The port is the session description's; FFmpeg ends at the RTCP goodbye.
            self.port = None
            args = ["-protocol_whitelist", "file,udp,rtp", "-i", sdp]
        else:
            kind = socket.SOCK_STREAM if proto in ("rtsp", "rtmp") else socket.SOCK_DGRAM
            self.port = free_port(kind)
            self.url = {"udp": "udp://127.0.0.1:%d", "srt": "srt://127.0.0.1:%d", "rtsp": "rtsp://127.0.0.1:%d/x",
                        "rtmp": "rtmp://127.0.0.1:%d/live/x"}[proto] % self.port
            listen = {"udp": "?timeout=%d" % (TIMEOUT * 1000000), "srt": "?mode=listener"}.get(proto, "")
            args = (["-rtsp_flags", "listen"] if proto == "rtsp" else ["-listen", "1"] if proto == "rtmp" else [])
            args += ["-i", self.url + listen]
        # UDP carries no end: the receiver stops at the last frame.
        frames = ["-frames:v", str(FRAMES)] if proto == "udp" else []
        # Each packet written out as it comes: a case can wait for the first.
        self.p = children.start(FF + args + ["-map", "0:v", "-c", "copy"] + frames +
                                ["-flush_packets", "1", "-f", fmt, out])

    def ready(self, sdp_port=None):
        port = sdp_port if self.proto == "rtp" else self.port
        listening = tcp_listening if self.proto in ("rtsp", "rtmp") else udp_bound
        wait_for(lambda: listening(port), "FFmpeg listens on port %d" % port, procs=[self.p])

    def finish(self):
        _, err = finish(self.p)
        return err


def sdp_port(path):
    for line in open(path).read().splitlines():
        if line.startswith("m=video "):
            return int(line.split()[1])
    raise Failure(path + ": no video line")


def net_case(a, work, cmd, proto, codec):
    if proto not in ffmpeg_protocols() and proto != "rtsp":
        raise Skip("this FFmpeg writes no %s://" % proto)
    d, frames = fixture(a, codec)
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    children = Children()
    try:
        streams = ("main", "embedded") if cmd == "split" else ("muxed",)
        if proto == "rtp":
            # The receiver reads the session description: a first run makes
            # it (its packets go nowhere), the receiver listens on its port,
            # the second run sends to it and writes the same description.
            urls = {s: "rtp://127.0.0.1:%d" % rtp_port() for s in streams}
            sdps = {s: p(s + ".sdp") for s in streams}
        else:
            urls, sdps = {}, {}
        recv = {}
        for s in streams:
            if proto == "rtp":
                continue
            got = p("got_%s.%s" % (s, "ts" if proto == "udp" else ext))
            recv[s] = UdpCapture(got) if proto == "udp" else Receiver(children, proto, codec, got)
            urls[s] = recv[s].url

        def send(timed=False):
            if cmd == "split":
                args = [a.sorvel, "split", os.path.join(d, "muxed." + ext), "--main", urls["main"],
                        "--embedded", urls["embedded"], "-q"]
                if proto == "rtp":
                    args += ["--sdp", sdps["main"], "--embedded-sdp", sdps["embedded"], "-y"]
            else:
                args = [a.sorvel, "mux", "--main", os.path.join(d, "main_in." + ext), "--embedded",
                        os.path.join(d, "emb_in." + ext), "--desc", os.path.join(d, "in.jsonl"),
                        "-o", urls["muxed"], "-q"]
                if proto == "rtp":
                    args += ["--sdp", sdps["muxed"], "-y"]
            # A file goes out at its own pace unless told; one case keeps it.
            if not timed:
                args.append("--no-realtime")
            t = time.monotonic()
            finish(children.start(args))
            return time.monotonic() - t

        if proto == "rtp":
            send()
            first = {s: open(sdps[s]).read() for s in streams}
            for s in streams:
                recv[s] = Receiver(children, proto, codec, p("got_%s.%s" % (s, ext)), sdps[s])
        for s in streams:
            recv[s].ready(sdp_port(sdps[s]) if proto == "rtp" else None)
        # RTP at a camera's pace: the receiver keeps up, and has only the
        # last frames to read when the goodbye comes.
        timed = (cmd, proto) == ("split", "udp") or proto == "rtp"
        took = send(timed)
        for s in streams:
            recv[s].finish()
        if proto == "rtp":
            for s in streams:
                check(open(sdps[s]).read() == first[s], "%s: the session description changed between runs" % s)
        if timed:
            span = (FRAMES - 1) / RATE
            check(took >= span * 0.9, "paced: %.2f s for %.2f s of frames" % (took, span))
    finally:
        children.close()

    if cmd == "split":
        for s in streams:
            got = hashes(received_frames(p, s, proto, codec))
            check(got == frames[s], "%s over %s: %d frames received, %d of them the raw split's (of %d)" % (
                s, proto, len(got), sum(x == y for x, y in zip(got, frames[s])), len(frames[s])))
    else:
        # What arrived is still a muxed stream: it splits as the file did.
        run([a.sorvel, "split", p("got_muxed." + ("ts" if proto == "udp" else ext)), "-o", p("back"), "-q"])
        check_split_back(p("back"), d, frames, codec, proto)
    return "%s over %s: every frame" % (" and ".join(streams), proto)


def received_frames(p, s, proto, codec):
    if proto != "udp":
        return framemd5(p("got_%s.%s" % (s, EXTENSION[codec])), codec)
    out = run(["ffmpeg", "-v", "error", "-threads", "1", "-f", "mpegts", "-i", p("got_%s.ts" % s), "-map", "0:v",
               "-f", "framemd5", "-"])
    return [l for l in out.stdout.decode().splitlines() if l and not l.startswith("#")]


def check_split_back(back, d, frames, codec, how):
    ext = EXTENSION[codec]
    got_emb, want_emb = unit_list(os.path.join(back, "embedded." + ext)), unit_list(
        os.path.join(d, "direct", "embedded." + ext))
    check(got_emb == want_emb, "%s: %d embedded units split back, %d expected%s" % (
        how, len(got_emb), len(want_emb), "" if len(got_emb) != len(want_emb) else ", some differ"))
    check(desc_rows(os.path.join(back, "desc.jsonl")) == desc_rows(os.path.join(d, "direct", "desc.jsonl")),
          "%s: the descriptions split back differ" % how)
    got_main = hashes(framemd5(os.path.join(back, "main." + ext), codec))
    check(got_main == frames["main"], "%s: the main stream split back decodes to %d frames, %d the raw split's" % (
        how, len(got_main), sum(x == y for x, y in zip(got_main, frames["main"]))))


# --- HLS ---

class Server:
    """A directory over HTTP on 127.0.0.1, at a port of the system's choosing."""

    def __init__(self, root):
        handler = lambda *args, **kw: Quiet(*args, directory=root, **kw)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def playlist_segments(path):
    """The segments a media playlist lists, and its init section."""
    lines = open(path).read().splitlines()
    segs = [l for l in lines if l and not l.startswith("#")]
    init = [l.split('URI="')[1].rstrip('"') for l in lines if l.startswith("#EXT-X-MAP:")]
    return segs, init[0] if init else None


def check_playlist(path, seg, codec):
    text = open(path).read()
    name = os.path.basename(path)
    check(text.rstrip().endswith("#EXT-X-ENDLIST"), name + ": no ENDLIST at the end")
    segs, init = playlist_segments(path)
    check(len(segs) >= 2, "%s: %d segments, several expected" % (name, len(segs)))
    check((init is not None) == (seg == "fmp4"), "%s: init section %s for %s segments" % (name, init, seg))
    d = os.path.dirname(path)
    total = 0
    for s in segs:
        check(s.endswith(".m4s" if seg == "fmp4" else ".ts"), "%s: segment %s" % (name, s))
        probe = os.path.join(d, s)
        if init:  # a fragment reads behind its init section
            probe = os.path.join(d, s + ".probe.mp4")
            with open(probe, "wb") as f:
                f.write(open(os.path.join(d, init), "rb").read() + open(os.path.join(d, s), "rb").read())
        out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                   "-of", "csv=p=0", probe]).stdout.decode().split()
        if init:
            os.remove(probe)
        check(out and out[0].startswith("K"), "%s: segment %s starts with %s, not a key frame" % (
            name, s, out[0] if out else "nothing"))
        total += len(out)
    check(total == FRAMES, "%s: %d frames in its segments, %d expected" % (name, total, FRAMES))
    probe = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path])
    check(probe.stdout.decode().split()[0] == {"h264": "h264", "h265": "hevc"}[codec],
          name + ": ffprobe reads " + probe.stdout.decode().strip())


def hls_case(a, work, cmd, seg, codec):
    d, frames = fixture(a, codec)
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    out = p("hls/index.m3u8")
    if cmd == "mux":
        args = [a.sorvel, "mux", "--main", os.path.join(d, "main_in." + ext), "--embedded",
                os.path.join(d, "emb_in." + ext), "--desc", os.path.join(d, "in.jsonl"), "-o", out]
    else:
        args = [a.sorvel, "split", os.path.join(d, "muxed." + ext), "-o", out]
    args += ["--hls-time", HLS_TIME, "--hls-segment", seg, "-q"]
    run(args)
    playlists = [out] if cmd == "mux" else [p("hls/main.m3u8"), p("hls/embedded.m3u8")]
    for pl in playlists:
        check_playlist(pl, seg, codec)
    if cmd == "split":
        master = open(out).read().splitlines()
        check([l for l in master if l and not l.startswith("#")] == ["main.m3u8", "embedded.m3u8"],
              "the master playlist names %s" % master)
        check(all(int(l.split("BANDWIDTH=")[1].split(",")[0]) > 0 for l in master if "BANDWIDTH=" in l),
              "the master playlist's bandwidths are measured")
        check(desc_rows(p("hls/desc.jsonl")) == desc_rows(os.path.join(d, "direct", "desc.jsonl")),
              "split -o DIR/index.m3u8: its descriptions differ from the raw split's")

    server = Server(p("hls"))
    try:
        url = "http://127.0.0.1:%d/index.m3u8" % server.port
        if cmd == "mux":
            run([a.sorvel, "split", url, "-o", p("back"), "-q"])
            check_split_back(p("back"), d, frames, codec, "HLS " + seg)
        else:
            # Each variant of the master playlist, as a stream of the input.
            for stream, what in ((0, "main"), (1, "embedded")):
                back = p("back_%s.%s" % (what, ext))
                run([a.sorvel, "split", url, "--stream", str(stream), "--main", back, "-q"])
                got = hashes(framemd5(back, codec))
                check(got == frames[what], "%s over HLS %s: %d frames, %d of them the raw split's" % (
                    what, seg, len(got), sum(x == y for x, y in zip(got, frames[what]))))
    finally:
        server.close()

    # Again, without -y: refused, the playlist as it was.
    before = {n: open(p("hls/" + n), "rb").read() for n in os.listdir(p("hls"))}
    again = run_any(args)
    check(again.returncode != 0 and b"already exists" in again.stderr,
          "a second run without -y: exit %d, %s" % (again.returncode, again.stderr.decode(errors="replace")))
    check({n: open(p("hls/" + n), "rb").read() for n in os.listdir(p("hls"))} == before,
          "a refused run changed the playlist's directory")
    run(args + ["-y"])
    check_playlist(playlists[0], seg, codec)
    return "%s playlists, every segment from a key frame, read back whole" % len(playlists)


def hls_live_case(a, work):
    codec = "h264"
    d, _ = fixture(a, codec)
    # The stream twice over: more than the units the tool reads of a pipe
    # before it starts (its codec check) come ahead of the cut.
    data = open(os.path.join(d, "muxed.264"), "rb").read() * 2
    pl = os.path.join(work, "live", "index.m3u8")
    children = Children()
    try:
        p = children.start([a.sorvel, "split", "-", "--codec", codec, "--main", pl, "--hls-time", HLS_TIME,
                            "-q"], stdin=subprocess.PIPE)
        # Three quarters: the first segments are complete, the run goes on.
        cut = len(data) * 3 // 4
        p.stdin.write(data[:cut])
        p.stdin.flush()

        def listed():
            try:
                return len(playlist_segments(pl)[0]) >= 1
            except FileNotFoundError:
                return False
        wait_for(listed, "the live playlist lists a segment", procs=[p])
        text = open(pl).read()
        check("#EXT-X-ENDLIST" not in text, "the playlist of a run still going ends: " + text)
        check(p.poll() is None, "the run ended with its input open")
        p.stdin.write(data[cut:])
        p.stdin.close()
        p.stdin = None  # closed: communicate() has nothing more to send
        finish(p)
    finally:
        children.close()
    check(open(pl).read().rstrip().endswith("#EXT-X-ENDLIST"), "the finished playlist has no ENDLIST")
    got = sum(len(run(["ffprobe", "-v", "error", "-show_entries", "packet=flags", "-of", "csv=p=0",
                       os.path.join(os.path.dirname(pl), s)]).stdout.split()) for s in playlist_segments(pl)[0])
    check(got == 2 * FRAMES, "the live playlist's segments hold %d frames, %d expected" % (got, 2 * FRAMES))
    return "listed while running, ended at the end"


def rtsp_stop_case(a, work):
    codec = "h264"
    d, frames = fixture(a, codec)
    data = open(os.path.join(d, "muxed.264"), "rb").read() * 2
    got = os.path.join(work, "got.264")
    children = Children()
    try:
        recv = Receiver(children, "rtsp", codec, got)
        recv.ready()
        p = children.start([a.sorvel, "split", "-", "--codec", codec, "--main", recv.url, "-q"],
                           stdin=subprocess.PIPE)
        p.stdin.write(data[:len(data) * 3 // 4])
        p.stdin.flush()
        wait_for(lambda: os.path.exists(got) and os.path.getsize(got) > 0, "the receiver writes its first frames",
                 procs=[p, recv.p])
        p.send_signal(signal.SIGINT)
        try:
            p.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("the tool did not stop at SIGINT")
        check(p.returncode == 130, "SIGINT: exit %d, %s" % (p.returncode, p.stderr.read().decode(errors="replace")))
        recv.finish()  # ends by itself: the tool's TEARDOWN
    finally:
        children.close()
    # A server that takes the connection and says nothing: the stop ends the wait.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        silent.settimeout(TIMEOUT)
        p = children.start([a.sorvel, "split", os.path.join(d, "muxed.264"), "--main",
                            "rtsp://127.0.0.1:%d/x" % silent.getsockname()[1], "-q"])
        try:
            conn, _ = silent.accept()
        except socket.timeout:
            raise Failure("the tool did not connect to the silent server")
        with conn:
            p.send_signal(signal.SIGINT)
            try:
                _, err = p.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                raise Failure("a silent RTSP server held the tool past SIGINT")
    children.close()
    err = err.decode(errors="replace")
    check(p.returncode == 130 and "interrupted (SIGINT)" in err, "SIGINT at a silent server: exit %d, %s" % (
        p.returncode, err))
    hs = hashes(framemd5(got, codec))
    want = frames["main"] * 2
    check(0 < len(hs) <= len(want) and hs == want[:len(hs)], "%d frames received, %d of them the raw split's" % (
        len(hs), sum(x == y for x, y in zip(hs, want))))
    return "%d frames before the stop, the receiver ended by itself" % len(hs)


REFUSALS = [
    # (command after `sorvel`, what it must say)
    (["split", "{muxed265}", "--main", "rtmp://127.0.0.1:1/live/x"], "RTMP carries H.264 only"),
    (["split", "{muxed}", "--main", "gopher://127.0.0.1:1/x"], "no output over gopher://"),
    (["split", "{muxed}", "--main", "udp://127.0.0.1:9", "--sdp", "{work}/x.sdp"],
     "a session description is written for an rtp:// output"),
    (["split", "{muxed}", "-o", "{work}/h/index.m3u8", "--main", "{work}/m.264"], "a master playlist names HLS"),
    (["mux", "--main", "{main}", "--embedded", "{emb}", "-o", "{work}/x.mkv", "--format", "hls"],
     "writes files of its own"),
    (["split", "{muxed}", "--main", "{muxed}"], "is the input"),
    (["split", "{work}/index0.ts", "--main", "{work}/index.m3u8"], "segments would replace it"),
    (["mux", "--main", "{main}", "--embedded", "{work}/idx_init.mp4", "-o", "{work}/idx.m3u8", "--hls-segment",
      "fmp4"], "segments would replace it"),
    (["split", "{muxed}", "--main", "{work}/same.m3u8", "--embedded", "{work}/same.m3u8"], "are one file"),
]


def refusals_case(a, work):
    d, _ = fixture(a, "h264")
    d5, _ = fixture(a, "h265")
    names = {"muxed": os.path.join(d, "muxed.264"), "muxed265": os.path.join(d5, "muxed.265"),
             "main": os.path.join(d, "main_in.264"), "emb": os.path.join(d, "emb_in.264"), "work": work}
    # Inputs named as a playlist's segments would be.
    shutil.copy(names["muxed"], os.path.join(work, "index0.ts"))
    shutil.copy(names["emb"], os.path.join(work, "idx_init.mp4"))
    for args, says in REFUSALS:
        argv = [a.sorvel] + [x.format(**names) for x in args]
        p = run_any(argv)
        err = p.stderr.decode(errors="replace")
        check(p.returncode != 0 and says in err, "%s: exit %d, %r (expected %r)" % (
            " ".join(argv), p.returncode, err.strip(), says))
    check(not os.path.exists(os.path.join(work, "h")), "a refused -o DIR/index.m3u8 left its directory")
    check(open(os.path.join(work, "index0.ts"), "rb").read() == open(names["muxed"], "rb").read(),
          "an input named as a segment was written over")
    return "%d refusals" % len(REFUSALS)


def main():
    a, work = case_arguments(case_names())
    if work is None:
        return
    kind, _, rest = a.case.partition(".")
    try:
        if kind == "net":
            print("ok", a.case, net_case(a, work, *rest.split(".")))
        elif kind == "hls":
            print("ok", a.case, hls_case(a, work, *rest.split(".")))
        elif kind == "hls_live":
            print("ok", a.case, hls_live_case(a, work))
        elif kind == "rtsp_stop":
            print("ok", a.case, rtsp_stop_case(a, work))
        else:
            print("ok", a.case, refusals_case(a, work))
    except Skip as e:
        print("skipped: " + str(e))


if __name__ == "__main__":
    main()
