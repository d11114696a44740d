#!/usr/bin/python3
"""sorvel's inputs beyond raw Annex B files: containers, standard input, a
URL, the stream a --stream names, and inputs it must refuse.

"same" cases: one muxed stream (x264/x265 and `sorvel mux`) as raw Annex B
under a raw name, under an unknown name, on standard input, and as MP4,
Matroska, MPEG-TS (also under a raw name and on standard input), FLV and
MPEG-TS over HTTP, each made with `ffmpeg -c copy`. `sorvel split` without
--codec gives the embedded stream of the raw file's split byte for byte, its
descriptions (plus pts and dts, the packets' times as ffprobe gives them,
for inputs with timestamps), its main stream unit for unit but for the
delimiters and repeated parameter sets the container added; `sorvel info`
the same counts. "stream" cases: a Matroska file with an audio stream and
both codecs' muxed streams, read by --stream or not. "options": what
--input-option does with an option libavformat takes, one it does not and
one without a value. "mux" cases: mux reads
containers and descriptions with pts and dts. "bad" cases: inputs refused
with a message and exit code 1 (or read as far as they go). "playlist"
cases: HLS playlists and concat lists, which read other files, are refused
when only their data says what they are, read when the user asks for them.
"module" cases: with /proc hidden, a module planted in the current directory
is never loaded.
"""
import http.server
import json
import os
import re
import shutil
import socket
import threading

from carriers import EMBEDDED, MAINS
from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, FRAMES, H, W, Failure, added_by_carrier, case_arguments, check,
                     descriptions, encode, main_difference, run, run_any)

CODECS = ("h264", "h265")
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
# FFmpeg 5.1 gives the packets of a raw stream with B-frames no pts; the MP4
# muxer makes them up, and every other container is made from the MP4.
TO_MP4 = FF + ["-f", "{fmt}", "-framerate", "25", "-i", "{raw}", "-c", "copy", "{dst}"]
FROM_MP4 = FF + ["-i", "{mp4}", "-c", "copy", "{dst}"]
FROM_MP4_AS = FF + ["-i", "{mp4}", "-c", "copy", "-f", "{container}", "{dst}"]

# form: (input file, how it is made from the muxed raw stream {raw} and its
# MP4 {mp4}, how sorvel reads it: "file", "stdin" or "http", has timestamps,
# codecs). Every form is read without --codec.
FORMS = {
    "raw": ("in.{ext}", [["cp", "{raw}", "{dst}"]], "file", False, CODECS),
    "raw_unknown_name": ("in.bin", [["cp", "{raw}", "{dst}"]], "file", False, CODECS),
    "raw_stdin": ("in.{ext}", [["cp", "{raw}", "{dst}"]], "stdin", False, CODECS),
    "mp4": ("in.mp4", [TO_MP4], "file", True, CODECS),
    "mkv": ("in.mkv", [FROM_MP4], "file", True, CODECS),
    "ts": ("in.ts", [FROM_MP4], "file", True, CODECS),
    "ts_raw_name": ("ts.{ext}", [FROM_MP4_AS], "file", True, CODECS),
    "ts_stdin": ("in.ts", [FROM_MP4], "stdin", True, CODECS),
    "flv": ("in.flv", [FROM_MP4], "file", True, ("h264",)),  # FFmpeg 5.1's FLV holds no H.265
    "ts_http": ("in.ts", [FROM_MP4], "http", True, CODECS),
}
CONTAINER_OF = {"ts_raw_name": "mpegts"}

COUNTS = ("codec", "access_units", "frames_with_embedded", "frames_with_description")


def free_port():
    """A port on 127.0.0.1 that nothing listens on: bound, then closed."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Served:
    """A directory served over HTTP on 127.0.0.1, for the time of a with."""

    def __init__(self, directory):
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=directory)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class Muxed:
    """A main stream, an embedded stream and descriptions muxed by sorvel,
    as raw Annex B and as MP4, and what sorvel gives on the raw file."""

    def __init__(self, sorvel, work, codec):
        self.sorvel, self.work, self.codec = sorvel, work, codec
        os.makedirs(work, exist_ok=True)
        ci = CODECS.index(codec)
        self.ext = EXTENSION[codec]
        self.main, self.emb = self.path("main." + self.ext), self.path("emb." + self.ext)
        encode(self.main, codec, MAINS["plain"][ci], "yuv420p", (W, H), "testsrc")
        encode(self.emb, codec, EMBEDDED[ci], "yuv420p", (EW, EH), "testsrc2")
        self.desc_text = descriptions(FRAMES, "containers." + codec)
        self.desc = self.path("in.jsonl")
        with open(self.desc, "w") as f:
            f.write(self.desc_text)
        self.raw = self.path("muxed." + self.ext)
        run([sorvel, "mux", "--codec", codec, "--main", self.main, "--embedded", self.emb, "--desc", self.desc,
             "-o", self.raw, "-q"])
        self.mp4 = self.make("muxed.mp4", [TO_MP4])
        self.ref = split(sorvel, ["--codec", codec, self.raw], self.path("ref"), codec)
        self.ref_info = info(sorvel, ["--codec", codec, self.raw])
        check(self.ref[2] == self.desc_text, "the raw split's descriptions are not mux's")

    def path(self, name):
        return os.path.join(self.work, name)

    def make(self, name, commands, container=None, raw=None, mp4=None):
        """The file `name` made by `commands` from the muxed stream (or `raw`)
        and its MP4 (or `mp4`)."""
        dst = self.path(name.format(ext=self.ext))
        fields = {"raw": raw or self.raw, "mp4": mp4 or getattr(self, "mp4", None), "dst": dst,
                  "fmt": FFMPEG_FORMAT[self.codec], "container": container}
        for cmd in commands:
            run([a.format(**fields) for a in cmd])
        return dst


def split(sorvel, args, out, codec, **kw):
    run([sorvel, "split"] + args + ["-o", out, "-q"], **kw)
    ext = EXTENSION[codec]
    read = lambda n, mode="rb": open(os.path.join(out, n), mode).read()
    return read("main." + ext), read("embedded." + ext), read("desc.jsonl", "r")


def info(sorvel, args, **kw):
    j = json.loads(run([sorvel, "info", "--json"] + args, **kw).stdout)
    return {k: j[k] for k in COUNTS}


def without_times(desc_text):
    lines = []
    for l in desc_text.splitlines():
        d = json.loads(l)
        d.pop("pts", None)
        d.pop("dts", None)
        lines.append(json.dumps(d, separators=(",", ":")))
    return "".join(l + "\n" for l in lines)


def packet_times(path):
    """(pts, dts) in seconds of each packet of the first video stream, None
    where the container has none."""
    p = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time",
             "-of", "json", path])
    t = lambda v: None if v in (None, "N/A") else float(v)
    return [(t(k.get("pts_time")), t(k.get("dts_time"))) for k in json.loads(p.stdout)["packets"]]


def packet_places(path):
    """(byte offset, size) of each packet of the first video stream."""
    p = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size", "-of", "json",
             path])
    return [(int(k["pos"]), int(k["size"])) for k in json.loads(p.stdout)["packets"]]


def times_problem(desc_text, times):
    """None when every description line has the pts and dts of its frame's
    packet (and no key where the packet has no time); else the first that
    does not."""
    for l in desc_text.splitlines():
        d = json.loads(l)
        want = times[d["frame"]]
        for key, w in zip(("pts", "dts"), want):
            got = d.get(key)
            if (got is None) != (w is None) or (w is not None and abs(got - w) > 1e-6):
                return "frame %d: %s %s, the packet's %s" % (d["frame"], key, got, w)
    return None


def same_case(m, form):
    name, commands, how, timed, _ = FORMS[form]
    path = m.make(name, commands, CONTAINER_OF.get(form))
    codec = m.codec
    if how == "stdin":
        with open(path, "rb") as f:
            got = split(m.sorvel, ["-"], m.path("got"), codec, stdin=f)
        with open(path, "rb") as f:
            got_info = info(m.sorvel, ["-"], stdin=f)
    elif how == "http":
        with Served(m.work) as base:
            got = split(m.sorvel, [base + os.path.basename(path)], m.path("got"), codec)
            got_info = info(m.sorvel, [base + os.path.basename(path)])
    else:
        got = split(m.sorvel, [path], m.path("got"), codec)
        got_info = info(m.sorvel, [path])
    main, emb, desc = got
    check(emb == m.ref[1], "embedded stream differs from the raw split's: %d bytes, %d expected" % (
        len(emb), len(m.ref[1])))
    check(without_times(desc) == m.ref[2], "descriptions differ from the raw split's:\n%s\nexpected:\n%s" % (
        desc, m.ref[2]))
    if timed:
        problem = times_problem(desc, packet_times(path))
        check(problem is None, "pts/dts: %s" % problem)
    else:
        check(desc == m.ref[2], "a raw input's descriptions have times: %s" % desc.splitlines()[0])
    diff = main_difference(codec, main, m.ref[0], added_by_carrier(codec))
    check(diff is None, "main stream against the raw split's: %s" % diff)
    check(got_info == m.ref_info, "info gives %s, on the raw file %s" % (got_info, m.ref_info))


def stream_case(sorvel, work):
    """An audio stream, then the H.265 muxed stream, then the H.264 one."""
    m = {c: Muxed(sorvel, os.path.join(work, c), c) for c in CODECS}
    multi = "multi.mkv"
    run(FF + ["-f", "lavfi", "-i", "sine=duration=0.4", "-i", m["h265"].mp4, "-i", m["h264"].mp4,
              "-map", "0", "-map", "1", "-map", "2", "-c:a", "aac", "-c:v", "copy", multi], cwd=work)
    streams = "(streams: 0: audio aac, 1: video hevc, 2: video h264)"
    # --stream arguments: the stream read, or the message
    table = [
        ([], "h265"),
        (["--stream", "1"], "h265"),
        (["--stream", "2"], "h264"),
        (["--stream", "0"], "multi.mkv: stream 0 is audio aac, not H.264 or H.265 video " + streams),
        (["--stream", "3"], "multi.mkv: no stream 3 " + streams),
        (["--stream", "2", "--codec", "h265"], "multi.mkv: stream 2 is h264, not h265 (check --codec)"),
    ]
    for k, (args, want) in enumerate(table):
        out = os.path.join(work, "out%d" % k)
        if want in CODECS:
            main, emb, desc = split(sorvel, args + [multi], out, want, cwd=work)
            ref = m[want].ref
            check(emb == ref[1] and without_times(desc) == ref[2], "%s: not the %s stream" % (args, want))
            check(info(sorvel, args + [multi], cwd=work) == m[want].ref_info, "%s: info counts differ" % args)
        else:
            refused(sorvel, ["split"] + args + [multi, "-o", out], re.escape(want), cwd=work)
            check(not os.path.exists(out), "%s: left %s behind" % (args, out))


def refused(sorvel, args, pattern, **kw):
    """sorvel exits 1 with one message, which `pattern` (a regex) matches
    after "sorvel: "."""
    p = run_any([sorvel] + args, **kw)
    err = p.stderr.decode(errors="replace")
    check(p.returncode == 1, "sorvel %s: exit %d, expected 1\n%s" % (" ".join(args), p.returncode, err))
    check(re.fullmatch("sorvel: " + pattern + "\n", err) is not None,
          "sorvel %s: says %r, expected %r" % (" ".join(args), err, pattern))


def mux_case(m):
    """mux reads its main and embedded streams from containers, and
    descriptions that have pts and dts; split gives back what went in."""
    main_mp4 = m.make("main.mp4", [TO_MP4], raw=m.main)
    emb_mkv = m.make("emb.mkv", [FROM_MP4], mp4=m.make("emb.mp4", [TO_MP4], raw=m.emb))
    timed = m.path("timed.jsonl")
    with open(timed, "w") as f:
        for k, l in enumerate(m.desc_text.splitlines()):
            d = json.loads(l)
            f.write(json.dumps(dict(frame=d.pop("frame"), pts=0.04 * k, dts=-0.08 + 0.04 * k, **d)) + "\n")
    out = m.path("from_containers." + m.ext)
    run([m.sorvel, "mux", "--main", main_mp4, "--embedded", emb_mkv, "--desc", timed, "-o", out, "-q"])
    main, emb, desc = split(m.sorvel, [out], m.path("back"), m.codec)
    # The mp4toannexb filters put the parameter sets of the container's
    # header ahead of key frames again: the embedded stream has them twice.
    diff = main_difference(m.codec, emb, open(m.emb, "rb").read(), added_by_carrier(m.codec))
    check(diff is None, "embedded stream against the encoder's: %s" % diff)
    check(desc == m.desc_text, "descriptions differ from mux's input:\n%s" % desc)
    diff = main_difference(m.codec, main, open(m.main, "rb").read(), added_by_carrier(m.codec))
    check(diff is None, "main stream against the encoder's: %s" % diff)


def options_case(m):
    """--input-option reaches libavformat: one it takes changes nothing the
    tool gives, one it does not take gets a warning, one without a value is
    a usage error."""
    # (option, exit code, standard error)
    table = [
        ("formatprobesize=4096", 0, ""),
        ("fflags=+genpts", 0, ""),
        ("no_such_option=1", 0, "sorvel: warning: muxed.mp4: --input-option no_such_option: not an option of this input\n"),
        ("no_value", 2, None),
    ]
    for option, code, err in table:
        p = run_any([m.sorvel, "info", "--json", "muxed.mp4", "--input-option", option], cwd=m.work)
        check(p.returncode == code, "--input-option %s: exit %d, expected %d" % (option, p.returncode, code))
        if err is not None:
            check(p.stderr.decode() == err, "--input-option %s: says %r" % (option, p.stderr.decode()))
        if code == 0:
            j = json.loads(p.stdout)
            check({k: j[k] for k in COUNTS} == m.ref_info, "--input-option %s: info gives %s" % (option, j))


# --- inputs refused (or read as far as they go) ---

SRT = "srt"


def protocols():
    text = run(["ffmpeg", "-hide_banner", "-protocols"]).stdout.decode()
    return set(text.split("Input:")[1].split("Output:")[0].split())


def bad_case(sorvel, work, name):
    p = lambda n: os.path.join(work, n)
    if name.startswith("refused_"):
        scheme = name[len("refused_"):]
        if scheme == SRT and scheme not in protocols():
            print("skipped: this FFmpeg has no %s protocol" % scheme)
            return
        url = "%s://127.0.0.1:%d/x" % (scheme, free_port())
        # SRT gives no reason of its own.
        reason = r"Connection refused( \(.*\))?" if scheme != SRT else ".*"
        refused(sorvel, ["info", url], re.escape(url) + ": cannot open: " + reason, cwd=work)
        return
    if name == "audio_only":
        run(FF + ["-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "aac", p("a.m4a")])
        refused(sorvel, ["split", "a.m4a", "-o", "out"], re.escape("a.m4a: no H.264 or H.265 video stream "
                                                                  "(streams: 0: audio aac)"), cwd=work)
    elif name == "no_video":
        with open(p("s.srt"), "w") as f:
            f.write("1\n00:00:00,000 --> 00:00:00,100\nhello\n")
        run(FF + ["-f", "lavfi", "-i", "sine=duration=0.2", "-i", p("s.srt"), "-map", "0", "-map", "1",
                  "-c:a", "flac", "-c:s", "srt", p("n.mkv")])
        refused(sorvel, ["info", "n.mkv"], re.escape("n.mkv: no H.264 or H.265 video stream "
                                                     "(streams: 0: audio flac, 1: subtitle subrip)"), cwd=work)
    elif name == "other_codec":
        run(FF + ["-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.2", "-c:v", "mpeg4", p("v.mp4")])
        refused(sorvel, ["split", "v.mp4", "-o", "out"], re.escape("v.mp4: no H.264 or H.265 video stream "
                                                                  "(streams: 0: video mpeg4)"), cwd=work)
    elif name == "not_a_stream":
        with open(p("x.dat"), "wb") as f:
            f.write(bytes(range(1, 256)) * 64)
        refused(sorvel, ["split", "x.dat", "-o", "out"], re.escape(
            "x.dat: neither a raw H.264/H.265 stream (no start code) nor a container libavformat knows"), cwd=work)
    elif name.startswith("truncated_mp4"):
        for codec in CODECS:
            m = Muxed(sorvel, p(codec), codec)
            whole = m.mp4
            if name == "truncated_mp4_index_first":
                whole = m.make("faststart.mp4", [FROM_MP4[:-1] + ["-movflags", "faststart", "{dst}"]])
            # Cut inside the packet in the middle of the stream.
            packets = packet_places(whole)
            k = len(packets) // 2
            pos, size = packets[k]
            cut = p(codec + "/cut.mp4")
            with open(whole, "rb") as f, open(cut, "wb") as g:
                g.write(f.read(pos + size // 2))
            if name == "truncated_mp4_index_last":
                # The index at the end is lost: nothing can be read.
                refused(sorvel, ["split", cut, "-o", p("out")], re.escape(cut) +
                        r": cannot open: Invalid data found when processing input( \(.*\))?", cwd=work)
            else:
                # The frames before the cut are read; split --strict refuses a
                # stream cut short as it does a raw one, info counts what it
                # read and names the access unit.
                refused(sorvel, ["split", "--strict", cut, "-o", p("out")],
                        re.escape(cut) + r": the stream ends in the middle of access unit %d \(cut short\?\)" % k,
                        cwd=work)
                j = json.loads(run([sorvel, "info", "--json", cut]).stdout)
                check(j["access_units"] == k and j["frames_with_embedded"] == k and j["anomalies"]["ends_mid_unit"]
                      and j["anomalies"]["incomplete_access_unit"] == k,
                      "info on the file cut in packet %d: %s" % (k, j))
            check(not os.path.exists(p("out")), "a refused split left its outputs")
            if name == "truncated_mp4_index_first":
                # Without --strict split writes the k access units before the
                # cut, the same as the whole file's first k, and says so.
                split(sorvel, ["--frames", str(k), whole], p(codec + "/first"), codec, cwd=work)
                r = run_any([sorvel, "split", cut, "-o", p(codec + "/kept")], cwd=work)
                err = r.stderr.decode(errors="replace")
                check(r.returncode == 0, "split of the file cut short: exit %d\n%s" % (r.returncode, err))
                want = "sorvel: warning: %s: the stream ends in the middle of access unit %d (cut short?): dropped it" % (
                    cut, k)
                check(err.startswith(want), "split of the file cut short says %r" % err)
                ext = EXTENSION[codec]
                for n in ("main." + ext, "embedded." + ext, "desc.jsonl"):
                    got = open(os.path.join(p(codec + "/kept"), n), "rb").read()
                    ref = open(os.path.join(p(codec + "/first"), n), "rb").read()
                    check(got == ref, "%s of the file cut short differs from the first %d frames' one" % (n, k))
                shutil.rmtree(p(codec + "/kept"))
    elif name == "truncated_ts":
        # MPEG-TS hands out the PES packet a file ends in as it is: cut
        # after its first TS packet (188 bytes), frame k, whose carriage is
        # longer, holds its delimiter and part of its carriage, no picture. split drops it, says so and gives the
        # first k frames; --strict refuses the file; info names frame k.
        for codec in CODECS:
            m = Muxed(sorvel, p(codec), codec)
            ts = m.make("in.ts", [FROM_MP4])
            rows = [json.loads(l) for l in run([sorvel, "info", "--show-frames", "--json", m.raw]).stdout.splitlines()]
            k = next(r["frame"] for r in rows[len(rows) // 2:] if r["embedded"] > 250)
            pos = packet_places(ts)[k][0]
            cut = p(codec + "/cut.ts")
            with open(ts, "rb") as f, open(cut, "wb") as g:
                g.write(f.read(pos + 188))
            refused(sorvel, ["split", "--strict", cut, "-o", p("out")],
                    re.escape(cut) + r": the stream ends in the middle of access unit %d \(cut short\?\)" % k)
            check(not os.path.exists(p("out")), "a refused split left its outputs")
            first = split(sorvel, ["--frames", str(k), ts], p(codec + "/first"), codec)
            r = run_any([sorvel, "split", cut, "-o", p(codec + "/kept")])
            err = r.stderr.decode(errors="replace")
            want = "sorvel: warning: %s: the stream ends in the middle of access unit %d (cut short?): dropped it" % (
                cut, k)
            check(r.returncode == 0 and err.startswith(want), "split of the cut file: exit %d, %r" % (r.returncode, err))
            kept = split(sorvel, ["-y", cut], p(codec + "/kept"), codec)  # over the run above
            check(kept == first, "split of the cut file differs from the first %d frames of the whole one" % k)
            j = json.loads(run([sorvel, "info", "--json", cut]).stdout)
            check(j["access_units"] == k + 1 and j["anomalies"]["incomplete_access_unit"] == k,
                  "info on the file cut in frame %d: %s" % (k, j))
    else:
        raise Failure("no bad case " + name)


BAD = ["audio_only", "no_video", "other_codec", "not_a_stream", "truncated_mp4_index_last",
       "truncated_mp4_index_first", "truncated_ts"] + ["refused_" + s for s in ("rtsp", "http", "rtmp", "tcp", SRT)]


# --- what an input may make the tool read or load ---

HLS_REFUSED = ": an HLS playlist (libavformat's hls), which sorvel reads only when asked for (--input-format hls, " \
              "or a name ending .m3u8)"
CONCAT_REFUSED = ": a list of files to concatenate (libavformat's concat), which sorvel reads only when asked for " \
                 "(--input-format concat)"
PLAYLIST = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n{segment}\n#EXT-X-ENDLIST\n"

# A playlist or a list of files reads the media it names: what the data
# asks for is refused, what the user asks for is read. file: the input's
# text, made in the case's folder; how: "file", "stdin" or "http" (the
# folder served); args: more of sorvel's; want: "read" (the listed file's
# frames) or the message (after "sorvel: ", a regular expression).
PLAYLISTS = {
    "hls_named_mp4": dict(file=("sub/x.mp4", PLAYLIST.format(segment="../secret.ts")), how="file",
                          want=re.escape("sub/x.mp4" + HLS_REFUSED)),
    "concat_named_mp4": dict(file=("c.mp4", "ffconcat version 1.0\nfile 'secret.mp4'\n"), how="file",
                             want=re.escape("c.mp4" + CONCAT_REFUSED)),
    "hls_stdin": dict(file=("sub/x.mp4", PLAYLIST.format(segment="../secret.ts")), how="stdin",
                      want=re.escape("standard input" + HLS_REFUSED)),
    "concat_stdin": dict(file=("c.mp4", "ffconcat version 1.0\nfile 'secret.mp4'\n"), how="stdin",
                         want=re.escape("standard input" + CONCAT_REFUSED)),
    "hls_http_named_mp4": dict(file=("sub/x.mp4", PLAYLIST.format(segment="../secret.ts")), how="http",
                               want=r"http://127\.0\.0\.1:\d+/sub/x\.mp4" + re.escape(HLS_REFUSED)),
    # What the user asks for.
    "hls_m3u8": dict(file=("sub/list.m3u8", PLAYLIST.format(segment="../secret.ts")), how="file", want="read"),
    "hls_http_m3u8": dict(file=("sub/list.m3u8", PLAYLIST.format(segment="../secret.ts")), how="http", want="read"),
    "hls_asked": dict(file=("sub/x.mp4", PLAYLIST.format(segment="../secret.ts")), how="file",
                      args=["--input-format", "hls"], want="read"),
    "concat_asked": dict(file=("c.mp4", "ffconcat version 1.0\nfile 'secret.mp4'\n"), how="file",
                         args=["--input-format", "concat"], want="read"),
    "hls_asked_stdin": dict(file=("sub/x.mp4", PLAYLIST.format(segment="../secret.ts")), how="stdin",
                            args=["--input-format", "hls"],
                            want=re.escape("standard input: an HLS playlist is not read from a pipe: give its file "
                                           "name or URL")),
    # A local playlist opens local files only, unless told otherwise.
    "hls_local_names_url": dict(file=("list.m3u8", PLAYLIST.format(segment="{base}secret.ts")), how="file",
                                want=re.escape("list.m3u8: cannot open: Protocol 'http' not on "
                                                           "whitelist 'file'! (the input's name asks for no other; "
                                                           "--input-option protocol_whitelist=LIST sets them)")),
    "hls_local_names_url_allowed": dict(file=("list.m3u8", PLAYLIST.format(segment="{base}secret.ts")), how="file",
                                        args=["--input-option", "protocol_whitelist=file,http,tcp"],
                                        want="read"),
    "unknown_format": dict(file=("c.mp4", "x"), how="file", args=["--input-format", "no_such_format"],
                           want=re.escape("--input-format no_such_format: not a format libavformat reads")),
}


def playlist_case(m, name):
    case = PLAYLISTS[name]
    m.make("secret.mp4", [["cp", "{mp4}", "{dst}"]])
    m.make("secret.ts", [FROM_MP4])
    rel, text = case["file"]
    os.makedirs(os.path.dirname(m.path(rel)), exist_ok=True)
    with Served(m.work) as base:
        with open(m.path(rel), "w") as f:
            f.write(text.format(base=base))
        source = {"file": rel, "stdin": "-", "http": base + rel}[case["how"]]
        args = [source] + case.get("args", [])
        for command in (["split"] + args + ["-o", "out"], ["info", "--json"] + args):
            with open(m.path(rel) if case["how"] == "stdin" else os.devnull, "rb") as f:
                if case["want"] != "read":
                    refused(m.sorvel, command, case["want"], cwd=m.work, stdin=f)
                    check(not os.path.exists(m.path("out")), "%s: left outputs" % command[0])
                elif command[0] == "split":
                    _, emb, desc = split(m.sorvel, command[1:-2], m.path("out"), m.codec, cwd=m.work, stdin=f)
                    check(emb == m.ref[1] and without_times(desc) == m.ref[2], "split: not the listed file's frames")
                else:
                    got = info(m.sorvel, command[2:], cwd=m.work, stdin=f)
                    check(got == m.ref_info, "info gives %s, on the listed file %s" % (got, m.ref_info))


def hidden_proc(cmd, cwd):
    """`cmd` in a mount namespace whose /proc is an empty tmpfs, as in a
    sandbox without /proc: /proc/self/exe cannot be read."""
    return run_any(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /proc && test ! -e /proc/self/exe && '
                    'exec "$@"', "sh"] + cmd, cwd=cwd)


def module_case(m, name, planted):
    """A module planted in the current directory is never loaded, even when
    /proc/self/exe cannot be read: the tool finds its own module from its
    absolute name, and run by a relative name refuses to guess."""
    if shutil.which("unshare") is None:
        print("skipped: no unshare (util-linux) to hide /proc")
        return
    probe = hidden_proc([m.sorvel, "--version"], m.work)
    if probe.returncode != 0:
        print("skipped: cannot run the tool with /proc hidden (unshare -rm and a tmpfs mount over /proc; a "
              "sanitizer build needs /proc): %s" % (probe.stderr.decode(errors="replace").strip().splitlines() or [""])[-1])
        return
    plant = m.path("plant")
    os.makedirs(plant)
    shutil.copy(planted, os.path.join(plant, os.path.basename(planted)))
    tool = m.sorvel if name == "planted_cwd" else os.path.relpath(m.sorvel, plant)
    p = hidden_proc([tool, "info", "--json", "../muxed.mp4"], plant)
    err = p.stderr.decode(errors="replace")
    check("PLANTED" not in err, "the tool loaded the module planted in the current directory:\n" + err)
    if name == "planted_cwd":
        check(p.returncode == 0, "info with /proc hidden: exit %d\n%s" % (p.returncode, err))
        j = json.loads(p.stdout)
        check({k: j[k] for k in COUNTS} == m.ref_info, "info with /proc hidden gives %s" % j)
    elif p.returncode != 0:
        # The compiled-in library directory holds no module of this build.
        want = ("sorvel: ../muxed.mp4: not a raw H.264/H.265 stream from its first byte, and sorvel's libavformat "
                "module, which reads containers, did not load: .* \\(the tool cannot tell where its own file is: "
                "/proc/self/exe is unreadable and it was not run by an absolute name; the module is never looked "
                "for in the current directory\\)\n")
        check(p.returncode == 1 and re.fullmatch(want, err) is not None,
              "run by a relative name with /proc hidden: exit %d, says %r" % (p.returncode, err))


def case_names():
    names = ["same.%s.%s" % (c, f) for f in FORMS for c in FORMS[f][4]]
    names += ["playlist." + p for p in PLAYLISTS] + ["module.planted_cwd", "module.planted_relative_tool"]
    names += ["stream.multi", "options.h264"] + ["mux.%s" % c for c in CODECS] + ["bad.%s" % b for b in BAD]
    return names


def main():
    a, work = case_arguments(case_names(), lambda ap: ap.add_argument("--planted"))
    if work is None:
        return
    sorvel = a.sorvel
    kind, rest = a.case.split(".", 1)
    if kind == "same":
        codec, form = rest.split(".")
        same_case(Muxed(sorvel, work, codec), form)
    elif kind == "stream":
        stream_case(sorvel, work)
    elif kind == "mux":
        mux_case(Muxed(sorvel, work, rest))
    elif kind == "options":
        options_case(Muxed(sorvel, work, rest))
    elif kind == "playlist":
        playlist_case(Muxed(sorvel, work, "h264"), rest)
    elif kind == "module":
        module_case(Muxed(sorvel, work, "h264"), rest, a.planted)
    else:
        bad_case(sorvel, work, rest)
    print("ok", a.case)


if __name__ == "__main__":
    main()
