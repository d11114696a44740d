#!/usr/bin/python3
"""Muxed streams through the network transports video engineers use, on
127.0.0.1: RTSP, RTP over UDP, HLS over HTTP and SRT.

One case is a codec, a layout and a carrier. The main stream (x264/x265,
B-frames, two GOPs) is muxed with an embedded stream of another size and a
description per frame in the layout's way, split directly, and carried:
  rtsp_*   a server made with the GStreamer RTSP server library (a media
           factory that is not shared, so that every client gets the stream
           from its first frame) serving the muxed access units as they are,
           or through h264parse/h265parse as most servers run them; clients
           `sorvel split rtsp://`, rtspsrc and the depayloader into
           sorveldemux (with and without a parser), FFmpeg
  rtp_*    the payloader into udpsink, udpsrc and the depayloader into
           sorveldemux, or into a file that is split
  hls_*    FFmpeg's HLS muxer, TS and fMP4 segments, served over HTTP and
           read by `sorvel split http://.../x.m3u8`
  srt      FFmpeg sending MPEG-TS as the SRT listener, `sorvel split srt://`
           calling
The carried split must hold every frame from frame 0: the direct split's
embedded stream byte for byte, its descriptions, its main stream unit for
unit but for the delimiters and repeated parameter sets the carrier adds.
Where a parser stands ahead of the library it drops the units ahead of the
stream's first parameter set (KNOWN_LOSSES): the case then expects the split
of the muxed stream less those units, which is that loss and nothing more.
--report turns the cases' results into a table.
"""
import argparse
import difflib
import functools
import glob
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, HRD264, HRD265, H, TIMEOUT, W, X264, X265, Failure, annexb,
                     check, descriptions, encode, is_aud, is_carriage, is_parameter_set, is_sei, name, names, run,
                     units)

FRAMES = 30
GOP = ":keyint=15:min-keyint=15"
# Main streams: (x264 parameters, x265 parameters). "sei" access units
# begin with buffering period / picture timing SEI, "aud" ones with the
# encoder's own delimiter.
MAINS = {
    "plain": (X264 + ":bframes=2" + GOP, X265 + ":bframes=2:ctu=16" + GOP),
    "aud": (X264 + ":bframes=2:aud=1" + GOP, X265 + ":bframes=2:ctu=16:aud=1" + GOP),
    "sei": (X264 + ":bframes=2:" + HRD264 + GOP, X265 + ":bframes=2:ctu=16:" + HRD265 + GOP),
}
EMBEDDED = (X264 + ":bframes=2", X265 + ":bframes=2")
# layout: (main stream, mux options)
LAYOUTS = {
    "auto": ("plain", []),
    "always": ("plain", ["--aud", "always"]),
    "own_aud": ("aud", []),
    "sei_led": ("sei", []),
}
CODECS = ("h264", "h265")
CARRIERS = ("rtsp_split", "rtsp_gst", "rtsp_gst_parse", "rtsp_server_parse", "rtsp_ffmpeg",
            "rtp_gst", "rtp_gst_nal", "rtp_split", "hls_ts", "hls_fmp4", "srt")
# Carriers whose parser sees the muxed stream as it is, and the layouts in
# which that takes the first access unit's carriage (it stands ahead of the
# stream's first parameter set when no delimiter leads). Everywhere else
# nothing may be lost. (Behind the depayloader the SDP's parameter sets lead
# the stream, so a parser there drops nothing.)
PARSER_AHEAD = {"rtsp_server_parse"}
KNOWN_LOSSES = {("rtsp_server_parse", "auto"), ("rtsp_server_parse", "sei_led")}

PARSE = {"h264": "h264parse", "h265": "h265parse"}
PAY = {"h264": "rtph264pay", "h265": "rtph265pay"}
DEPAY = {"h264": "rtph264depay", "h265": "rtph265depay"}
CAPS = {"h264": "video/x-h264", "h265": "video/x-h265"}
ENCODING = {"h264": "H264", "h265": "H265"}
RATE = 25
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
# FFmpeg 5.1 gives the packets of a raw stream with B-frames no pts, which
# its TS muxer refuses; setts gives each its dts (timestamps only).
RAW_IN = ["-f", "{fmt}", "-framerate", str(RATE), "-i", "{src}", "-c", "copy", "-bsf:v", "setts=pts=DTS"]


def case_names():
    return ["%s.%s.%s" % (c, car, lay) for c in CODECS for car in CARRIERS for lay in LAYOUTS]


# --- the sending side in a child process: GStreamer in Python ---

def serve(mode, path, codec, port):
    """mode "rtsp": an RTSP server on 127.0.0.1 at a port of the system's
    choosing, printed once it listens; "rtsp_parse" the same through the
    parser; "rtp": the stream once to 127.0.0.1:port, then exit."""
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtspServer
    Gst.init(None)
    aus = [bytes(a) for a in annexb.access_units(open(path, "rb").read(), codec)]
    caps = "%s,stream-format=byte-stream,alignment=au,framerate=%d/1" % (CAPS[codec], RATE)

    def push(src):
        for i, au in enumerate(aus):
            b = Gst.Buffer.new_wrapped(au)
            b.pts = b.dts = i * Gst.SECOND // RATE
            b.duration = Gst.SECOND // RATE
            src.emit("push-buffer", b)
        src.emit("end-of-stream")

    if mode == "rtp":
        # The whole stream fits the receiver's socket buffer: no pacing.
        pipe = Gst.parse_launch("appsrc name=src format=time caps=%s ! %s ! udpsink host=127.0.0.1 port=%d sync=false"
                                % (caps, PAY[codec], port))
        pipe.set_state(Gst.State.PLAYING)
        push(pipe.get_by_name("src"))
        msg = pipe.get_bus().timed_pop_filtered(TIMEOUT * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        pipe.set_state(Gst.State.NULL)
        sys.exit(0 if msg is not None and msg.type == Gst.MessageType.EOS else "the RTP sender did not finish")
    factory = GstRtspServer.RTSPMediaFactory()
    if mode == "rtsp_parse":
        factory.set_launch("( filesrc location=%s ! %s ! %s name=pay0 pt=96 )" % (path, PARSE[codec], PAY[codec]))
    else:
        factory.set_launch("( appsrc name=src format=time caps=%s ! %s name=pay0 pt=96 )" % (caps, PAY[codec]))
        factory.connect("media-configure", lambda f, media: push(media.get_element().get_by_name("src")))
    # A media of its own for every client: each one gets frame 0.
    factory.set_shared(False)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    server.get_mount_points().add_factory("/x", factory)
    server.attach(None)
    print(server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


# --- child processes, bounded ---

class Children:
    """Processes a case starts; all killed when it ends, however it ends."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(cmd, **kw)
        p.cmd = cmd
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()


def finish(p, timeout=TIMEOUT):
    """Standard output and error of a child that must end by itself and well."""
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure("TIMED OUT after %d s: %s" % (timeout, " ".join(p.cmd)))
    if p.returncode != 0:
        raise Failure("FAILED (%d): %s\n%s" % (p.returncode, " ".join(p.cmd), err.decode(errors="replace")))
    return out, err


def wait_for(cond, what, timeout=TIMEOUT, procs=()):
    deadline = time.monotonic() + timeout
    while not cond():
        for p in procs:
            if p.poll() is not None:
                raise Failure("%s ended (%d) before %s: %s" % (" ".join(p.cmd), p.returncode, what,
                                                               p.stderr.read().decode(errors="replace")))
        if time.monotonic() > deadline:
            raise Failure("TIMED OUT after %d s waiting until %s" % (timeout, what))
        time.sleep(0.02)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_bound(port):
    """Someone has 127.0.0.1:port open for UDP."""
    want = ":%04X" % port
    with open("/proc/net/udp") as f:
        return any(l.split()[1].endswith(want) for l in f.readlines()[1:])


def read_line(p, what):
    """The first line a child prints, or a failure after the time limit."""
    got = []
    t = threading.Thread(target=lambda: got.append(p.stdout.readline()), daemon=True)
    t.start()
    t.join(TIMEOUT)
    check(bool(got) and got[0].strip(), "%s printed nothing: %s" % (what, " ".join(p.cmd)))
    return got[0].decode().strip()


# --- the carriers ---

class Case:
    def __init__(self, a, work, codec, carrier, layout):
        self.sorvel, self.plugin_dir, self.work = a.sorvel, a.plugin_dir, work
        self.codec, self.carrier, self.layout = codec, carrier, layout
        self.ext = EXTENSION[codec]
        self.children = Children()
        self.pipeline = []
        self.env = dict(os.environ, GST_PLUGIN_PATH=self.plugin_dir or "",
                        GST_REGISTRY_1_0=self.p("gst-registry.bin"))

    def p(self, n):
        return os.path.join(self.work, n)

    def show(self, cmd):
        self.pipeline.append(" ".join(cmd).replace(self.work + os.sep, "").replace(self.sorvel, "sorvel")
                             .replace(sys.executable + " " + os.path.abspath(__file__), "transports.py"))

    def start(self, cmd, **kw):
        self.show(cmd)
        return self.children.start(cmd, **kw)

    def split(self, src, out, extra=()):
        cmd = [self.sorvel, "split", "--codec", self.codec, src, "-o", self.p(out), "-q"] + list(extra)
        finish(self.start(cmd))
        read = lambda n: open(self.p(os.path.join(out, n)), "rb").read()
        desc = [json.loads(l) for l in read("desc.jsonl").decode().splitlines()]
        for d in desc:  # a network input's own timestamps; the order is checked
            d.pop("pts", None)
            d.pop("dts", None)
        return read("main." + self.ext), read("embedded." + self.ext), desc

    def rtsp_server(self, parse=False):
        p = self.start([sys.executable, os.path.abspath(__file__), "--serve", "rtsp_parse" if parse else "rtsp",
                        "--case", self.codec, "--src", self.muxed], env=self.env)
        return "rtsp://127.0.0.1:%s/x" % read_line(p, "the RTSP server")

    def demux(self, src):
        """src (gst-launch-1.0 words, ending in an access-unit-aligned
        byte-stream) into sorveldemux, each pad to a file."""
        return src + ["!", "sorveldemux", "name=d", "post-messages=true",
                      "d.main", "!", "queue", "!", "filesink", "buffer-mode=unbuffered",
                      "location=" + self.p("main." + self.ext),
                      "d.embedded", "!", "queue", "!", "filesink", "buffer-mode=unbuffered",
                      "location=" + self.p("embedded." + self.ext)]

    def gst_until(self, args, last_file, then):
        """gst-launch-1.0 -e on udpsrc, which does not end by itself: once
        `last_file` ends with the stream's last unit (all of it got through),
        SIGINT has it send end-of-stream and finish its files. `then(p)`
        runs once the pipeline is started."""
        p = self.start(["gst-launch-1.0", "-e", "-m"] + args, env=self.env)
        out = []
        reader = threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True)
        reader.start()
        last_unit = units(self.direct[0])[-1][1]

        def through():
            try:
                with open(last_file, "rb") as f:
                    f.seek(max(0, os.path.getsize(last_file) - len(last_unit)))
                    return f.read() == last_unit
            except FileNotFoundError:
                return False
        try:
            then(p)
            wait_for(through, "the stream's last unit reached " + os.path.basename(last_file), procs=[p])
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        # The reader has all of standard output first: finish() reads it too,
        # and would take what comes last (sorveldemux's messages at the end
        # of stream, for a stream it cuts itself).
        reader.join(TIMEOUT)
        finish(p)
        return out[0].decode(errors="replace") if out else ""

    def demux_outputs(self, text):
        read = lambda n: open(self.p(n), "rb").read()
        return read("main." + self.ext), read("embedded." + self.ext), posted_descriptions(text)

    # Each carrier gives (main, embedded, descriptions).

    def rtsp_split(self):
        url = self.rtsp_server()
        return self.split(url, "carried", ["--input-option", "rtsp_transport=tcp", "--frames", str(FRAMES)])

    def rtsp_gst(self, parse=False, server_parse=False):
        url = self.rtsp_server(server_parse)
        src = ["rtspsrc", "location=" + url, "protocols=tcp", "latency=100", "!", DEPAY[self.codec]]
        if parse:
            src += ["!", PARSE[self.codec]]
        # The server's end of stream ends rtspsrc's too.
        p = self.start(["gst-launch-1.0", "-e", "-m"] + self.demux(src), env=self.env)
        try:
            out, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("TIMED OUT after %d s: %s" % (TIMEOUT, " ".join(p.cmd)))
        text = out.decode(errors="replace")
        # On a busy machine the server may have closed the connection when
        # rtspsrc, shutting down after the end of stream, sends its PAUSE:
        # an error after everything was written.
        errors = re.findall(r"^ERROR: from element (\S+): (.*)$", err.decode(errors="replace"), re.M)
        after_eos = ('Got EOS from element "pipeline0"' in text and bool(errors) and
                     all("GstRTSPSrc" in e and m == "Could not write to resource." for e, m in errors))
        if p.returncode != 0 and not after_eos:
            raise Failure("FAILED (%d): %s\n%s%s" % (p.returncode, " ".join(p.cmd), text[-2000:],
                                                     err.decode(errors="replace")))
        return self.demux_outputs(text)

    def rtsp_gst_parse(self):
        return self.rtsp_gst(parse=True)

    def rtsp_server_parse(self):
        return self.rtsp_gst(server_parse=True)

    def rtsp_ffmpeg(self):
        url = self.rtsp_server()
        carried = self.p("carried." + self.ext)
        finish(self.start(FF + ["-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-frames:v", str(FRAMES),
                                "-f", FFMPEG_FORMAT[self.codec], carried]))
        return self.split(carried, "carried")

    def rtp(self, into_file, alignment="au"):
        port = free_port(socket.SOCK_DGRAM)
        caps = ("application/x-rtp,media=video,clock-rate=90000,encoding-name=%s,payload=96" % ENCODING[self.codec])
        src = ["udpsrc", "address=127.0.0.1", "port=%d" % port, "buffer-size=1048576", "caps=" + caps, "!",
               "rtpjitterbuffer", "latency=100", "!", DEPAY[self.codec], "!",
               CAPS[self.codec] + ",stream-format=byte-stream,alignment=" + alignment]
        # What the depayloader gives goes to a file, where the stream's last
        # unit tells that all of it is past udpsrc (sorveldemux may hold the
        # last access unit of a NAL-aligned stream until the end of stream).
        carried = self.p("carried." + self.ext)
        tofile = ["!", "filesink", "buffer-mode=unbuffered", "location=" + carried]
        args = src + tofile if into_file else self.demux(src + ["!", "tee", "name=t", "!", "queue"] + tofile +
                                                         ["t.", "!", "queue"])
        sender = []

        def start_sender(p):
            # The receiver first, the sender once its port is open.
            wait_for(lambda: udp_bound(port), "udpsrc listens on port %d" % port, procs=[p])
            sender.append(self.start([sys.executable, os.path.abspath(__file__), "--serve", "rtp", "--case",
                                      self.codec, "--src", self.muxed, "--port", str(port)], env=self.env))
        text = self.gst_until(args, carried, start_sender)
        finish(sender[0])
        if into_file:
            return self.split(carried, "carried")
        return self.demux_outputs(text)

    def rtp_gst(self):
        return self.rtp(False)

    def rtp_gst_nal(self):
        return self.rtp(False, "nal")

    def rtp_split(self):
        return self.rtp(True)

    def hls(self, segments):
        d = self.p("hls")
        os.makedirs(d)
        cmd = FF + [a.format(fmt=FFMPEG_FORMAT[self.codec], src=self.muxed) for a in RAW_IN] + [
            "-f", "hls", "-hls_time", "0.5", "-hls_playlist_type", "vod", "-hls_segment_type", segments,
            "-hls_segment_filename", os.path.join(d, "s%d." + ("ts" if segments == "mpegts" else "m4s")),
            os.path.join(d, "x.m3u8")]
        finish(self.start(cmd))
        handler = functools.partial(Quiet, directory=d)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        t = threading.Thread(target=server.serve_forever, daemon=True)
        t.start()
        try:
            return self.split("http://127.0.0.1:%d/x.m3u8" % server.server_address[1], "carried")
        finally:
            server.shutdown()
            server.server_close()

    def hls_ts(self):
        return self.hls("mpegts")

    def hls_fmp4(self):
        return self.hls("fmp4")

    def srt(self):
        if "srt" not in ffmpeg_protocols():
            raise Skip("this FFmpeg has no srt protocol")
        port = free_port(socket.SOCK_DGRAM)
        # Live mode, at full speed: without timed delivery and too-late drops
        # (a busy machine is late, and a receiver's held packets go with a
        # connection that closes), lingering until everything is sent. The
        # tool takes the connection's end for an error: it stops after the
        # last frame.
        opts = "tsbpd=0&tlpktdrop=0"
        sender = self.start(FF + [a.format(fmt=FFMPEG_FORMAT[self.codec], src=self.muxed) for a in RAW_IN] +
                            ["-f", "mpegts", "srt://127.0.0.1:%d?mode=listener&pkt_size=1316&linger=%d&%s" % (
                                port, TIMEOUT, opts)])
        wait_for(lambda: udp_bound(port), "FFmpeg listens for SRT on port %d" % port, procs=[sender])
        got = self.split("srt://127.0.0.1:%d?mode=caller&%s" % (port, opts), "carried", ["--frames", str(FRAMES)])
        finish(sender)
        return got


class Skip(Exception):
    pass


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@functools.lru_cache()
def ffmpeg_protocols():
    text = run(["ffmpeg", "-hide_banner", "-protocols"]).stdout.decode()
    return set(text.split("Input:")[1].split("Output:")[0].split())


def posted_descriptions(text):
    """The descriptions gst-launch-1.0 -m printed, in order, as records
    without the frame index (the message has a timestamp instead)."""
    pattern = re.compile(r"sorvel-description, channel_num=\(uint\)(\d+), desc_ext=\(uint\)(\d+), "
                         r"desc_param=\(uint\)(\d+), rows=(?:\(\w+\))?<(.*)>, timestamp")
    out = []
    for m in pattern.finditer(text):
        rows = [[int(v) for v in re.findall(r"\(uint\)(\d+)", r)] for r in re.findall(r"<([^<>]*)>", m.group(4))]
        out.append({"channel_num": int(m.group(1)), "desc_ext": int(m.group(2)), "desc_param": int(m.group(3)),
                    "rows": rows})
    return out


# --- what the carrier may lose, and the comparison ---

def parser_head_loss(codec, data):
    """The stream as h264parse/h265parse give it back: without the SEI units
    and delimiters ahead of its first parameter set (they cannot read SEI
    before it), and which of those were carriage."""
    us = units(data)
    k = next((i for i, (_, u) in enumerate(us) if is_parameter_set(codec, u)), 0)
    dropped = [u for _, u in us[:k] if is_sei(codec, u) or is_aud(codec, u)]
    kept = [(sc, u) for sc, u in us[:k] if u not in dropped] + us[k:]
    return b"".join(b"\0" * (sc - 1) + b"\1" + u for sc, u in kept), sum(is_carriage(codec, u) for u in dropped)


def layout_problem(codec, data, main_in, always):
    """None when mux put each carriage where readers after every carrier find
    it: first in an access unit without a delimiter (mux adds none unless
    told to), else right ahead of its first slice, behind the delimiter and
    the access unit's own SEI and parameter sets; else the first place it
    does not."""
    aus = aus_of(codec, data)
    if len(aus) != FRAMES:
        return "%d access units, %d frames" % (len(aus), FRAMES)
    own = sum(is_aud(codec, u) for _, u in units(main_in))
    added = sum(is_aud(codec, u) for _, u in units(data)) - own
    if added != (FRAMES - own if always else 0):
        return "mux added %d delimiters to the main stream's %d" % (added, own)
    for f, au in enumerate(aus):
        us = [u for _, u in units(au)]
        k = next((i for i, u in enumerate(us) if is_carriage(codec, u)), None)
        if k is None:
            return "access unit %d has no carriage" % f
        ahead = us[:k]
        if is_aud(codec, us[0]):
            good = (all(is_sei(codec, u) or is_parameter_set(codec, u) for u in ahead[1:])
                    and k + 1 < len(us) and not is_sei(codec, us[k + 1]) and not is_parameter_set(codec, us[k + 1]))
        else:
            good = k == 0
        if not good:
            return "access unit %d: [%s]" % (f, names(codec, us, 0, k + 3))
    return None


def direct_problem(codec, direct, main_in, emb_in, desc_in):
    """The direct split against what went into mux: the embedded units and
    descriptions, and the main stream with its own SEI, less the
    delimiters mux added."""
    main, emb, desc = direct
    if [u for _, u in units(emb)] != [u for _, u in units(emb_in)]:
        return "embedded units differ from mux's input"
    if desc != [json.loads(l) for l in desc_in.splitlines()]:
        return "descriptions differ from mux's input"
    same, what = main_problem(codec, main, main_in)
    return None if same and "parameter sets" not in what else "main stream against the encoder's: " + what


def aus_of(codec, data):
    return [bytes(a) for a in annexb.access_units(data, codec)]


def kept(got, want):
    """How many items of `want` `got` holds, in order."""
    return sum(b.size for b in difflib.SequenceMatcher(None, want, got, autojunk=False).get_matching_blocks())


def main_problem(codec, got, want):
    """None and what the carrier added when `got` holds the units of `want`
    with nothing but delimiters and parameter sets of the stream's own put in
    between; else what differs."""
    g = [u for _, u in units(got)]
    w = [u for _, u in units(want)]
    own_sets = {u for u in w if is_parameter_set(codec, u)}
    added = {"delimiters": 0, "parameter sets": 0}
    i = j = 0
    while i < len(g):
        if j < len(w) and g[i] == w[j]:
            j += 1
        elif is_aud(codec, g[i]):
            added["delimiters"] += 1
        elif g[i] in own_sets:
            added["parameter sets"] += 1
        else:
            return False, ("unit %d (%s) where unit %d (%s) was expected; around it: got [%s], expected [%s]" %
                           (i, name(codec, g[i]), j, name(codec, w[j]) if j < len(w) else "end",
                            names(codec, g, max(0, i - 3), i + 4), names(codec, w, max(0, j - 3), j + 4)))
        i += 1
    if j < len(w):
        return False, "%d units missing from unit %d of the expected stream on: [%s]" % (
            len(w) - j, j, names(codec, w, j, j + 8))
    return True, ", ".join("%d %s added" % (n, k) for k, n in added.items() if n) or "identical"


def run_case(a, work, codec, carrier, layout):
    c = Case(a, work, codec, carrier, layout)
    ci, ext, p = CODECS.index(codec), c.ext, c.p
    res = {"case": "%s.%s.%s" % (codec, carrier, layout), "codec": codec, "carrier": carrier, "layout": layout,
           "verdicts": {}, "notes": {}, "pipeline": c.pipeline}
    verdict = lambda key, problem: (res["verdicts"].__setitem__(key, problem is None),
                                    problem is None or res["notes"].__setitem__(key, problem))
    try:
        if carrier.startswith(("rtsp", "rtp")) and not a.plugin_dir:
            raise Skip("no --plugin-dir: the GStreamer plugin is not built, or built with sanitizers")
        main_name, mux_opts = LAYOUTS[layout]
        c.show(encode(p("main_in." + ext), codec, MAINS[main_name][ci], "yuv420p", (W, H), "testsrc", FRAMES))
        c.show(encode(p("emb_in." + ext), codec, EMBEDDED[ci], "yuv420p", (EW, EH), "testsrc2", FRAMES))
        with open(p("in.jsonl"), "w") as f:
            f.write(descriptions(FRAMES, res["case"]))
        c.muxed = p("muxed." + ext)
        mux = [c.sorvel, "mux", "--codec", codec, "--main", p("main_in." + ext), "--embedded", p("emb_in." + ext),
               "--desc", p("in.jsonl"), "-o", c.muxed, "-q"] + mux_opts
        run(mux)
        c.show(mux)
        verdict("layout", layout_problem(codec, open(c.muxed, "rb").read(), open(p("main_in." + ext), "rb").read(),
                                         layout == "always"))
        c.direct = c.split(c.muxed, "direct")
        verdict("direct", direct_problem(codec, c.direct, open(p("main_in." + ext), "rb").read(),
                                         open(p("emb_in." + ext), "rb").read(), open(p("in.jsonl")).read()))
        c.pipeline.clear()  # the carrier's commands from here on
        check(len(aus_of(codec, c.direct[1])) == FRAMES and len(c.direct[2]) > 0, "the direct split has every frame")

        expected = c.direct
        if carrier in PARSER_AHEAD:
            _, lost = parser_head_loss(codec, open(c.muxed, "rb").read())
            verdict("loss", None if bool(lost) == ((carrier, layout) in KNOWN_LOSSES) else
                    "the parser drops %d carriage units ahead of the first parameter set: %s" % (
                        lost, "not the documented loss" if lost else "the documented loss does not occur"))
            if lost:
                # Frame 0's embedded access unit and description go with its
                # carriage; the main stream loses what the parser drops of it.
                check(lost == 1, "%d carriage units ahead of the first parameter set" % lost)
                res["notes"]["known_loss"] = "frame 0's carriage, ahead of the stream's first parameter set"
                expected = (parser_head_loss(codec, c.direct[0])[0],
                            b"".join(aus_of(codec, c.direct[1])[1:]),
                            [d for d in c.direct[2] if d["frame"] != 0])
            else:
                expected = (parser_head_loss(codec, c.direct[0])[0],) + c.direct[1:]
        got = getattr(c, carrier)()
    except Skip as e:
        res["skipped"] = str(e)
        return res
    finally:
        c.children.close()

    main, emb, desc = got
    if carrier.startswith(("rtsp_gst", "rtsp_server", "rtp_gst")):
        strip = lambda ds: [{k: d[k] for k in ("channel_num", "desc_ext", "desc_param", "rows")} for d in ds]
        want_desc, all_desc = strip(expected[2]), strip(c.direct[2])
    else:
        want_desc, all_desc = expected[2], c.direct[2]
    g_aus, d_aus = aus_of(codec, emb), aus_of(codec, c.direct[1])
    res["embedded_kept"] = [kept(g_aus, d_aus), len(d_aus)]
    res["descriptions_kept"] = [kept([json.dumps(d, sort_keys=True) for d in desc],
                                     [json.dumps(d, sort_keys=True) for d in all_desc]), len(all_desc)]
    verdict("embedded", None if emb == expected[1] else
            "%d of %d embedded access units (%d expected), %d bytes, %d expected" % (
                res["embedded_kept"][0], len(d_aus), len(aus_of(codec, expected[1])), len(emb), len(expected[1])))
    verdict("descriptions", None if desc == want_desc else
            "%d of %d descriptions, %d expected" % (res["descriptions_kept"][0], len(all_desc), len(want_desc)))
    same, what = main_problem(codec, main, expected[0])
    res["main"] = what
    verdict("main", None if same else what)
    n = len(aus_of(codec, main))
    verdict("frames", None if n == FRAMES else "%d main access units, %d frames" % (n, FRAMES))
    return res


VERDICTS = ("layout", "direct", "loss", "frames", "embedded", "descriptions", "main")


def report(results_dir):
    rows = [json.load(open(f)) for f in sorted(glob.glob(os.path.join(results_dir, "*.json")))]
    rows.sort(key=lambda r: (CARRIERS.index(r["carrier"]), list(LAYOUTS).index(r["layout"]), r["codec"]))
    frac = lambda v: "%d/%d" % tuple(v) if v else "-"
    print("| carrier | layout | codec | embedded AUs kept | descriptions kept | main equal | verdict |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        if r.get("skipped") or r.get("error"):
            print("| %s | %s | %s | - | - | - | %s |" % (r["carrier"], r["layout"], r["codec"],
                                                        "skipped: " + r["skipped"] if r.get("skipped") else "ERROR"))
            continue
        main = ("yes (%s)" % r["main"]) if r["verdicts"].get("main") else "no: " + r["main"]
        ok = all(r["verdicts"].values())
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            r["carrier"], r["layout"], r["codec"], frac(r.get("embedded_kept")), frac(r.get("descriptions_kept")),
            main, ("ok" + (" (known loss)" if "known_loss" in r["notes"] else "")) if ok else
            "FAILED: " + ", ".join(k for k in VERDICTS if not r["verdicts"].get(k, True))))
    seen = set()
    for r in rows:
        if r["carrier"] not in seen and r["pipeline"]:
            seen.add(r["carrier"])
            print("\n%s (%s %s):" % (r["carrier"], r["codec"], r["layout"]))
            for cmd in r["pipeline"]:
                print("  $ " + cmd)
    for r in rows:
        if r.get("error"):
            print("\n%s: %s" % (r["case"], r["error"]))
        elif not all(r["verdicts"].values()):
            print("\n%s:" % r["case"])
            for k in VERDICTS:
                if not r["verdicts"].get(k, True):
                    print("  %s: %s" % (k, r["notes"][k]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel")
    ap.add_argument("--plugin-dir")
    ap.add_argument("--work")
    ap.add_argument("--case", help="codec.carrier.layout")
    ap.add_argument("--list", action="store_true", help="print the case names")
    ap.add_argument("--report", metavar="DIR", help="table of the results under DIR")
    ap.add_argument("--serve", choices=("rtsp", "rtsp_parse", "rtp"), help=argparse.SUPPRESS)
    ap.add_argument("--src", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.serve:
        serve(a.serve, a.src, a.case, a.port)
        return
    if a.list:
        print(";".join(case_names()))
        return
    if a.report:
        report(a.report)
        return
    codec, carrier, layout = a.case.split(".")
    check(codec in CODECS and carrier in CARRIERS and layout in LAYOUTS, "no case " + a.case)
    a.sorvel = os.path.abspath(a.sorvel)
    work = os.path.join(os.path.abspath(a.work), a.case)
    subprocess.run(["rm", "-rf", work])
    os.makedirs(work)
    results = os.path.join(os.path.abspath(a.work), "results")
    os.makedirs(results, exist_ok=True)
    try:
        res = run_case(a, work, codec, carrier, layout)
    except Failure as e:
        res = {"case": a.case, "codec": codec, "carrier": carrier, "layout": layout, "verdicts": {}, "notes": {},
               "error": str(e), "pipeline": []}
    with open(os.path.join(results, a.case + ".json"), "w") as f:
        json.dump(res, f, indent=1)
    for cmd in res["pipeline"]:
        print("$ " + cmd)
    if res.get("skipped"):
        print("skipped: " + res["skipped"])
        return
    for k in VERDICTS:
        if k in res["verdicts"]:
            print("%-13s %s" % (k, "ok" if res["verdicts"][k] else "LOST: " + res["notes"][k]))
    if res.get("error"):
        sys.exit("FAILED: " + res["error"])
    if not all(res["verdicts"].values()):
        sys.exit("FAILED: " + ", ".join(k for k in VERDICTS if not res["verdicts"].get(k, True)))
    print("ok", a.case, "(%s)" % res["main"])


if __name__ == "__main__":
    main()
