#!/usr/bin/python3
"""The plugin's elements in gst-launch-1.0 pipelines, against the tool and
FFmpeg.

One case is a codec and a pipeline:
  decode   a muxed file through h264parse/h265parse and sorveldemux, both
           pads decoded by avdec_h264/avdec_h265: the decoded frames equal
           FFmpeg's framemd5 of the streams that went into the mux, and the
           posted descriptions are the muxed ones
  mpegts   the muxed file through mpegtsmux and tsdemux, then demuxed: the
           embedded stream and descriptions of a direct `sorvel split`, the
           main stream's units but for the delimiters and parameter sets
           the carrier adds
  encode   videotestsrc twice, x264enc/x265enc, sorvelmux with desc-location:
           the bytes `sorvel mux` writes for the two encoders' streams, and
           `sorvel split` gives both streams and the descriptions back
  live     the same from live sources, no file of the encoders' own: every
           frame carries its embedded access unit and description
  remux    the muxed file demuxed and muxed again, the descriptions through
           the meta: `sorvel split` finds what it found in the muxed file
  readme   the README's two pipelines as written, the mux one first: split
           of the muxed file gives what the demux one wrote
  times    an MP4 whose main and embedded streams both have B-frames,
           through qtdemux and sorveldemux: the embedded buffers' pts, dts
           and duration are those of `sorvel split --embedded e.mp4`, and,
           after avdec_h264/avdec_h265, its pictures' pts rise, start where
           the main stream's do and are those of `--embedded e.mkv`, frame
           for frame (times from each side's first main pts: qtdemux starts
           the presentation at the first decode time, libavformat at 0)

The muxed files come from `sorvel mux --aud always`: behind the delimiter and
the parameter sets that follow it, where h264parse and h265parse keep the
first access unit's carriage (they drop SEI units ahead of the stream's first
SPS).
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, FRAMES, H, W, X264, X265, added_by_carrier, added_by_producer, check,
                     descriptions, encode, expected_start_code, framemd5, main_difference, run, unit_list_difference,
                     units)

CODECS = ("h264", "h265")
PIPELINES = ("decode", "mpegts", "encode", "live", "remux", "times")
PARSE = {"h264": "h264parse", "h265": "h265parse"}
DECODE = {"h264": "avdec_h264", "h265": "avdec_h265"}
CAPS = {"h264": "video/x-h264", "h265": "video/x-h265"}
MAIN = (X264 + ":bframes=2:keyint=5", X265 + ":bframes=2:keyint=5:ctu=16")
EMBEDDED = (X264 + ":bframes=2", X265 + ":bframes=2")


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def case_names():
    # The README's pipelines are H.264 ones.
    return (["%s.%s" % (c, p) for c in CODECS for p in PIPELINES + tuple(UNPARSED) + tuple(ENCODES)[1:]]
            + ["h264.readme"])


PRELOAD = []  # sanitizer runtimes a sanitized plugin needs in gst-launch-1.0


def gst_env(plugin_dir, work):
    # A GStreamer-CRITICAL is a bug: it ends the run.
    env = dict(os.environ, GST_PLUGIN_PATH=plugin_dir, GST_REGISTRY_1_0=os.path.join(work, "registry.bin"),
               G_DEBUG="fatal-criticals")
    if PRELOAD:
        env["LD_PRELOAD"] = ":".join(PRELOAD)
        # GStreamer's tool keeps what it allocated at exit; the plugin's own
        # leaks are the harness tests' to find.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def launch(args, env):
    """gst-launch-1.0 with -m: the run's output, for its messages."""
    return run(["gst-launch-1.0", "-m"] + args, env=env).stdout.decode(errors="replace")


DESCRIPTION = re.compile(r"sorvel-description, channel_num=\(uint\)(\d+), desc_ext=\(uint\)(\d+), "
                         r"desc_param=\(uint\)(\d+), rows=(?:\(\w+\))?<(.*)>, timestamp")


def posted_descriptions(text):
    """The header and rows of each description gst-launch-1.0 -m printed, in
    order."""
    out = []
    for m in DESCRIPTION.finditer(text):
        rows = [[int(v) for v in re.findall(r"\(uint\)(\d+)", r)] for r in re.findall(r"<([^<>]*)>", m.group(4))]
        out.append({"channel_num": int(m.group(1)), "desc_ext": int(m.group(2)), "desc_param": int(m.group(3)),
                    "rows": rows})
    return out


def expected_descriptions(desc_text):
    return [{k: d[k] for k in ("channel_num", "desc_ext", "desc_param", "rows")}
            for d in map(json.loads, desc_text.splitlines())]


def raw_md5s(path, w, h):
    """MD5 of each I420 picture, as framemd5 lists them."""
    size = w * h * 3 // 2
    data = open(path, "rb").read()
    check(len(data) % size == 0, "%s: %d bytes, not whole %dx%d pictures" % (path, len(data), w, h))
    return [hashlib.md5(data[i:i + size]).hexdigest() for i in range(0, len(data), size)]


def make_inputs(sorvel, work, codec, aud="always"):
    ci, ext = CODECS.index(codec), EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    encode(p("main." + ext), codec, MAIN[ci], "yuv420p", (W, H), "testsrc")
    encode(p("emb." + ext), codec, EMBEDDED[ci], "yuv420p", (EW, EH), "testsrc2")
    desc_text = descriptions(FRAMES, "gst-" + codec)
    with open(p("in.jsonl"), "w") as f:
        f.write(desc_text)
    run([sorvel, "mux", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
         "--desc", p("in.jsonl"), "--aud", aud, "-o", p("muxed." + ext), "-q"])
    return p("muxed." + ext), desc_text


def demux_args(codec, src_args, main_out, emb_out, decode):
    tail = (["!", PARSE[codec], "!", DECODE[codec], "!", "video/x-raw,format=I420"] if decode else [])
    return (src_args + ["!", PARSE[codec], "!", "sorveldemux", "name=d", "post-messages=true",
                        "d.main", "!", "queue"] + tail + ["!", "filesink", "location=" + main_out,
                        "d.embedded", "!", "queue"] + tail + ["!", "filesink", "location=" + emb_out])


def case_decode(sorvel, plugin_dir, work, codec):
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    muxed, desc_text = make_inputs(sorvel, work, codec)
    out = launch(demux_args(codec, ["filesrc", "location=" + muxed], p("main.yuv"), p("emb.yuv"), True),
                 gst_env(plugin_dir, work))
    md5 = lambda path: [l.split(",")[-1].strip() for l in framemd5(path, codec)]
    want_main, want_emb = md5(p("main." + ext)), md5(p("emb." + ext))
    check(len(want_main) == FRAMES and len(want_emb) == FRAMES, "FFmpeg decodes every frame of the inputs")
    check(raw_md5s(p("main.yuv"), W, H) == want_main, "main pad decodes to the main stream's frames")
    check(raw_md5s(p("emb.yuv"), EW, EH) == want_emb, "embedded pad decodes to the embedded stream's frames")
    check(posted_descriptions(out) == expected_descriptions(desc_text), "posted descriptions are the muxed ones")


def case_mpegts(sorvel, plugin_dir, work, codec):
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    muxed, desc_text = make_inputs(sorvel, work, codec)
    env = gst_env(plugin_dir, work)
    run(["gst-launch-1.0", "-q", "filesrc", "location=" + muxed, "!", PARSE[codec], "!",
         CAPS[codec] + ",stream-format=byte-stream,alignment=au", "!", "mpegtsmux", "!",
         "filesink", "location=" + p("muxed.ts")], env=env)
    out = launch(demux_args(codec, ["filesrc", "location=" + p("muxed.ts"), "!", "tsdemux"],
                            p("ts-main." + ext), p("ts-emb." + ext), False), env)
    run([sorvel, "split", "--codec", codec, muxed, "-o", p("direct"), "-q"])
    direct = lambda n: open(p("direct/" + n), "rb").read()
    got_emb = open(p("ts-emb." + ext), "rb").read()
    check(got_emb == direct("embedded." + ext),
          "embedded stream after MPEG-TS: " + str(unit_list_difference(codec, got_emb, direct("embedded." + ext))))
    check(posted_descriptions(out) == expected_descriptions(desc_text), "posted descriptions are the muxed ones")
    d = main_difference(codec, open(p("ts-main." + ext), "rb").read(), direct("main." + ext), added_by_carrier(codec))
    check(d is None, "main stream after MPEG-TS: %s" % d)
    check(len(framemd5(p("ts-main." + ext), codec)) == FRAMES, "main stream after MPEG-TS decodes every frame")


# sorveldemux with no parser ahead of it, or one that gives NAL units: it
# cuts the access units itself, and nothing of any layout is lost. Each: the
# muxed file's --aud, how it reaches the element, and whether the main
# stream comes out byte for byte (else unit for unit, less what the carrier adds).
UNPARSED = {
    "raw_auto": ("auto", "filesrc", True),
    "raw_always": ("always", "filesrc", True),
    "odd_chunks": ("auto", "filesrc blocksize=37", True),
    "tsdemux": ("auto", "tsdemux", False),
    "nal": ("always", "parser alignment=nal", False),
}


def case_unparsed(sorvel, plugin_dir, work, codec, variant):
    aud, carrier, exact = UNPARSED[variant]
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    muxed, desc_text = make_inputs(sorvel, work, codec, aud)
    src = ["filesrc", "location=" + muxed]
    if carrier == "filesrc blocksize=37":
        src.append("blocksize=37")
    elif carrier == "tsdemux":
        # FFmpeg's MPEG-TS muxer keeps every unit (GStreamer's wants a parser
        # ahead); the raw stream's times it cannot guess with B-frames.
        run(["ffmpeg", "-v", "error", "-r", "25", "-f", FFMPEG_FORMAT[codec], "-i", muxed, "-c", "copy",
             "-bsf:v", "setts=dts=N/(25*TB):pts=(N+2)/(25*TB)", "-f", "mpegts", p("muxed.ts")])
        src = ["filesrc", "location=" + p("muxed.ts"), "!", "tsdemux"]
    elif carrier == "parser alignment=nal":
        src += ["!", PARSE[codec], "!", CAPS[codec] + ",alignment=nal"]
    args = (src + ["!", "sorveldemux", "name=d", "post-messages=true",
                   "d.main", "!", "queue", "!", "filesink", "location=" + p("got-main." + ext),
                   "d.embedded", "!", "queue", "!", "filesink", "location=" + p("got-emb." + ext)])
    out = launch(args, gst_env(plugin_dir, work))
    main, emb, desc = split(sorvel, codec, muxed, p("direct"))
    got_main, got_emb = open(p("got-main." + ext), "rb").read(), open(p("got-emb." + ext), "rb").read()
    check(got_emb == emb, "embedded stream: %s" % unit_list_difference(codec, got_emb, emb))
    check(desc == desc_text and posted_descriptions(out) == expected_descriptions(desc),
          "posted descriptions are split's")
    if exact:
        check(got_main == main, "main stream is split's: %s" % main_difference(codec, got_main, main,
                                                                             lambda u, seen: False))
    else:
        d = main_difference(codec, got_main, main, added_by_carrier(codec))
        check(d is None, "main stream: %s" % d)


ENCODER = {"h264": "x264enc speed-preset=ultrafast threads=1 key-int-max=5",
           "h265": "x265enc speed-preset=ultrafast key-int-max=5 option-string=pools=1:frame-threads=1"}
BFRAMES = {"h264": " bframes=%d", "h265": ":bframes=%d"}

# sorvelmux on two encoders: B-frames of each (main, embedded) and frames.
# Whatever their reordering, decode order pairs every frame as sorvel mux does.
ENCODES = {"encode": (2, 2, FRAMES), "encode_b0_b2": (0, 2, 60), "encode_b2_b0": (2, 0, 60)}
LIVE = " tune=zerolatency"


def source(pattern, size, live, frames=FRAMES):
    return ("videotestsrc num-buffers=%d pattern=%s is-live=%s ! video/x-raw,width=%d,height=%d,framerate=25/1"
            % (frames, pattern, "true" if live else "false", size[0], size[1])).split()


def encoder(codec, live, bframes=2):
    return (ENCODER[codec] + (LIVE if live else BFRAMES[codec] % bframes)).split()


def split(sorvel, codec, path, out):
    run([sorvel, "split", "--codec", codec, path, "-o", out, "-q"])
    ext = EXTENSION[codec]
    read = lambda n, mode="rb": open(os.path.join(out, n), mode).read()
    return read("main." + ext), read("embedded." + ext), read("desc.jsonl", "r")


def same_units(codec, got, want, what):
    """The units of `want` as split gives them back: the same payloads, each
    behind the start code its payload type implies."""
    check(unit_list_difference(codec, got, want) is None,
          "%s: %s" % (what, unit_list_difference(codec, got, want)))
    for k, ((sc, u), (gsc, _)) in enumerate(zip(units(want), units(got))):
        check(gsc == expected_start_code(sc, u, codec), "%s: unit %d behind a %d-byte start code" % (what, k, gsc))


def case_encode(sorvel, plugin_dir, work, codec, variant="encode"):
    main_b, emb_b, frames = ENCODES[variant]
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    desc_text = descriptions(frames, "gst-encode-" + codec)
    with open(p("in.jsonl"), "w") as f:
        f.write(desc_text)
    run(["gst-launch-1.0", "-q", "sorvelmux", "name=m", "desc-location=" + p("in.jsonl"), "!",
         "filesink", "location=" + p("muxed." + ext)]
        + source("smpte", (W, H), False, frames) + ["!"] + encoder(codec, False, main_b) + ["!", "tee", "name=tm",
        "!", "queue", "!", "m.main", "tm.", "!", "queue", "!", "filesink", "location=" + p("main." + ext)]
        + source("ball", (EW, EH), False, frames) + ["!"] + encoder(codec, False, emb_b) + ["!", "tee", "name=te",
        "!", "queue", "!", "m.embedded", "te.", "!", "queue", "!", "filesink", "location=" + p("emb." + ext)],
        env=gst_env(plugin_dir, work))
    run([sorvel, "mux", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
         "--desc", p("in.jsonl"), "-o", p("tool." + ext), "-q"])
    muxed = open(p("muxed." + ext), "rb").read()
    check(muxed == open(p("tool." + ext), "rb").read(), "sorvelmux writes what sorvel mux writes")
    info = json.loads(run([sorvel, "info", "--codec", codec, "--json", p("muxed." + ext)]).stdout)
    check(info["access_units"] == frames and info["frames_with_embedded"] == frames,
          "every one of the %d frames carries its embedded access unit: %s" % (frames, info))
    main, emb, desc = split(sorvel, codec, p("muxed." + ext), p("split"))
    same_units(codec, emb, open(p("emb." + ext), "rb").read(), "embedded stream")
    check(desc == desc_text, "descriptions are desc-location's")
    d = main_difference(codec, main, open(p("main." + ext), "rb").read(), added_by_producer(codec))
    check(d is None, "main stream: %s" % d)


def case_live(sorvel, plugin_dir, work, codec):
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    desc_text = descriptions(FRAMES, "gst-live-" + codec)
    with open(p("in.jsonl"), "w") as f:
        f.write(desc_text)
    # The latency covers encoders that start late on a loaded machine (past
    # it a main access unit goes out without its embedded one).
    run(["gst-launch-1.0", "-q", "sorvelmux", "name=m", "latency=2000000000", "desc-location=" + p("in.jsonl"), "!",
         "filesink", "location=" + p("muxed." + ext)]
        + source("smpte", (W, H), True) + ["!"] + encoder(codec, True) + ["!", "queue", "!", "m.main"]
        + source("ball", (EW, EH), True) + ["!"] + encoder(codec, True) + ["!", "queue", "!", "m.embedded"],
        env=gst_env(plugin_dir, work))
    info = json.loads(run([sorvel, "info", "--codec", codec, "--json", p("muxed." + ext)]).stdout)
    check(info["access_units"] == FRAMES, "%d access units, want %d" % (info["access_units"], FRAMES))
    check(info["frames_with_embedded"] == FRAMES, "%d frames carry embedded access units, want %d" % (
        info["frames_with_embedded"], FRAMES))
    main, emb, desc = split(sorvel, codec, p("muxed." + ext), p("split"))
    check(desc == desc_text, "descriptions are desc-location's")
    check(len(framemd5(p("split/main." + ext), codec)) == FRAMES, "the main stream decodes every frame")
    check(len(framemd5(p("split/embedded." + ext), codec)) == FRAMES, "the embedded stream decodes every frame")


def case_remux(sorvel, plugin_dir, work, codec):
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    muxed, desc_text = make_inputs(sorvel, work, codec)
    run(["gst-launch-1.0", "-q", "filesrc", "location=" + muxed, "!", PARSE[codec], "!", "sorveldemux", "name=d",
         "sorvelmux", "name=m", "aud=always", "!", "filesink", "location=" + p("remuxed." + ext),
         "d.main", "!", "queue", "!", "m.main", "d.embedded", "!", "queue", "!", "m.embedded"],
        env=gst_env(plugin_dir, work))
    want = split(sorvel, codec, muxed, p("direct"))
    got = split(sorvel, codec, p("remuxed." + ext), p("again"))
    check(got[1] == want[1], "embedded stream: %s" % unit_list_difference(codec, got[1], want[1]))
    check(got[2] == want[2] == desc_text, "descriptions travel through the meta")
    d = main_difference(codec, got[0], want[0], added_by_carrier(codec))
    check(d is None, "main stream: %s" % d)


def readme_pipelines():
    """The gst-launch-1.0 commands of the first sh block of the README's
    GStreamer section (readme_examples.py runs its sorvel commands)."""
    section = open(README).read().split("\n## GStreamer\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1).replace("\\\n", " ")
    commands = [shlex.split(l) for l in block.splitlines() if l.strip() and not l.lstrip().startswith("#")]
    return [c for c in commands if c[0] == "gst-launch-1.0"]


def case_readme(sorvel, plugin_dir, work, codec):
    commands = readme_pipelines()
    mux = [c for c in commands if "sorvelmux" in c]
    demux = [c for c in commands if "sorveldemux" in c]
    check(len(mux) == 1 and len(demux) == 1 and len(commands) == 2, "the README has one mux and one demux pipeline")
    frames = int(re.search(r"num-buffers=(\d+)", " ".join(mux[0])).group(1))
    desc_text = descriptions(frames, "readme-gst")
    with open(os.path.join(work, "desc.jsonl"), "w") as f:
        f.write(desc_text)
    env = gst_env(plugin_dir, work)
    for cmd in mux + demux:
        run(cmd, env=env, cwd=work)
    main, emb, desc = split(sorvel, codec, os.path.join(work, "muxed.264"), os.path.join(work, "split"))
    # No parser in between: byte for byte.
    got_main = open(os.path.join(work, "main.264"), "rb").read()
    check(got_main == main, "the demux pipeline's main stream is split's: %s"
          % main_difference(codec, got_main, main, lambda u, seen: False))
    check(emb == open(os.path.join(work, "embedded.264"), "rb").read(), "the demux pipeline's embedded stream is split's")
    check(desc == desc_text, "the mux pipeline carries desc.jsonl")
    info = json.loads(run([sorvel, "info", "--codec", codec, "--json", os.path.join(work, "muxed.264")]).stdout)
    check(info["access_units"] == frames and info["frames_with_embedded"] == frames,
          "every one of the %d frames carries an embedded access unit: %s" % (frames, info))


# Each named fakesink's buffers as (pts, dts, duration) in ns, None for
# none; a bounded wait for the end.
COLLECT = r"""
import json, sys
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
pipe = Gst.parse_launch(sys.argv[1])
none = lambda t: None if t == Gst.CLOCK_TIME_NONE else t
out = {}
for name in sys.argv[2:]:
    out[name] = []
    sink = pipe.get_by_name(name)
    sink.set_property("signal-handoffs", True)
    sink.connect("handoff", lambda s, b, p, times=out[name]: times.append((none(b.pts), none(b.dts), none(b.duration))))
pipe.set_state(Gst.State.PLAYING)
msg = pipe.get_bus().timed_pop_filtered(60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
pipe.set_state(Gst.State.NULL)
if msg is None or msg.type != Gst.MessageType.EOS:
    sys.exit("no EOS within 60 s: %s" % (msg.parse_error() if msg else "time-out"))
print(json.dumps(out))
"""


def seconds_ns(text):
    return None if text in ("N/A", "") else round(float(text) * 1e9)


def probe(path, what):
    """ffprobe's packets (pts, dts, duration) or frames (pts) of a file, in
    ns, in its order."""
    entries = "packet=pts_time,dts_time,duration_time" if what == "packet" else "frame=pts_time"
    out = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", entries, "-of", "csv=p=0",
               path]).stdout.decode()
    return [tuple(seconds_ns(v) for v in line.split(",")[:3 if what == "packet" else 1])
            for line in out.splitlines() if line.strip()]


# Deeper reordering in the embedded stream than in the main one, so their
# orders differ.
TIMES_MAIN = (X264 + ":bframes=2:keyint=8", X265 + ":bframes=2:keyint=8:ctu=16")
TIMES_EMBEDDED = (X264 + ":bframes=3:b-pyramid=normal", X265 + ":bframes=4:b-pyramid=1:ctu=16")
TIMES_FRAMES = 16


def case_times(sorvel, plugin_dir, work, codec):
    ci, ext = CODECS.index(codec), EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    encode(p("main." + ext), codec, TIMES_MAIN[ci], "yuv420p", (W, H), "testsrc", TIMES_FRAMES)
    encode(p("emb." + ext), codec, TIMES_EMBEDDED[ci], "yuv420p", (EW, EH), "testsrc2", TIMES_FRAMES)
    run([sorvel, "mux", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
         "-o", p("muxed.mp4"), "-q"])
    run([sorvel, "split", p("muxed.mp4"), "--main", p("m.mp4"), "--embedded", p("e.mp4"), "-q"])
    run([sorvel, "split", p("muxed.mp4"), "--embedded", p("e.mkv"), "-q"])
    tool_units = probe(p("e.mp4"), "packet")
    tool_pictures = [f[0] for f in probe(p("e.mkv"), "frame")]
    tool_start = min(u[0] for u in probe(p("m.mp4"), "packet"))

    def branch(pad, name):
        # The pad's buffers, and its pictures after a decoder.
        return ("d.%s ! tee name=t%s t%s. ! queue ! fakesink name=%s_units t%s. ! queue ! %s ! "
                "fakesink name=%s_pictures " % (pad, name, name, name, name, DECODE[codec], name))

    desc = ("filesrc location=%s ! qtdemux ! %s ! sorveldemux name=d " % (p("muxed.mp4"), PARSE[codec])
            + branch("main", "main") + branch("embedded", "emb"))
    names = ["main_units", "main_pictures", "emb_units", "emb_pictures"]
    got = json.loads(run([sys.executable, "-c", COLLECT, desc] + names, env=gst_env(plugin_dir, work)).stdout)
    check(all(len(got[n]) == TIMES_FRAMES for n in names),
          "every unit and picture comes out: %s" % {k: len(v) for k, v in got.items()})
    start = got["main_pictures"][0][0]
    check(start == min(u[0] for u in got["main_units"]), "the main pictures start at the main stream's first pts")
    units = [(u[0] - start, u[1] - start, u[2]) for u in got["emb_units"]]
    want = [(u[0] - tool_start, u[1] - tool_start, u[2]) for u in tool_units]
    check(units == want, "embedded buffers (pts, dts, duration) as the tool's e.mp4:\n%s\n%s" % (units, want))
    pictures = [f[0] for f in got["emb_pictures"]]
    check(all(a < b for a, b in zip(pictures, pictures[1:])), "decoded embedded pts rise: %s" % pictures)
    check(pictures[0] == start, "decoded embedded pictures start where the main ones do: %d, %d" % (pictures[0], start))
    check([t - start for t in pictures] == [t - tool_start for t in tool_pictures],
          "decoded embedded pts as the tool's e.mkv:\n%s\n%s" % (pictures, tool_pictures))
    check(pictures == [f[0] for f in got["main_pictures"]], "embedded pictures at the main pictures' times")
    check(any(a[0] > b[0] for a, b in zip(got["emb_units"], got["emb_units"][1:])) and units != sorted(units),
          "the embedded stream reorders (else this case shows nothing)")


CASES = {"decode": case_decode, "mpegts": case_mpegts, "encode": case_encode, "live": case_live,
         "remux": case_remux, "readme": case_readme, "times": case_times}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel")
    ap.add_argument("--plugin-dir")
    ap.add_argument("--work")
    ap.add_argument("--case", help="codec.pipeline")
    ap.add_argument("--preload", default="", help="libraries for LD_PRELOAD in gst-launch-1.0, : between them")
    ap.add_argument("--list", action="store_true", help="print the case names")
    a = ap.parse_args()
    if a.list:
        print(";".join(case_names()))
        return
    PRELOAD.extend(x for x in a.preload.split(":") if x)
    codec, pipeline = a.case.split(".")
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    args = (os.path.abspath(a.sorvel), os.path.abspath(a.plugin_dir), work, codec)
    if pipeline in UNPARSED:
        case_unparsed(*args, pipeline)
    elif pipeline in ENCODES:
        case_encode(*args, pipeline)
    else:
        CASES[pipeline](*args)
    print("ok", a.case)


if __name__ == "__main__":
    main()
