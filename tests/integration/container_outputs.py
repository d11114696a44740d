#!/usr/bin/python3
"""Container outputs of sorvel split and mux, checked with FFmpeg.

Each case is a row of one table. A muxed stream is made at test time (x264 or
x265 main stream with B-frames, an embedded stream of another size with its
own B-frames, a description per frame) and:

  split.CODEC.CONTAINER[.RATE][.INPUT]  split into containers (main and embedded): ffprobe
      reads the container, the codec, the frame count and the picture size;
      both decode (framemd5) to the frames of the raw split; the first packet
      is a key frame; the presentation times, sorted, step one frame at the
      frame rate (--framerate, else 25) and none comes before its decode
      time; the embedded output has the main one's decode and presentation
      times. INPUT: a long stream (130 frames, a key frame every 50) or
      one made twice over (`cat muxed muxed`), past the first blocks of the
      timer's queues.
  timed.CODEC.CONTAINER[.rate][.long]  a container input with timestamps (the
      muxed stream copied into it by FFmpeg) split into the same container:
      ffprobe gives the main output the input's pts and dts packet for
      packet, the embedded output the main one's presentation times, both
      decode to the raw split's pictures; --framerate leaves the times alone
      and says so.
  mux.CODEC.CONTAINER  mux -o into the container: FFmpeg copies it back to
      Annex B and split gives back the embedded stream and the descriptions
      of the raw split byte for byte, and a main stream that decodes alike.
  live.INPUT.MODE  where a split's outputs stand while it runs: from a pipe
      held open (the run waits on its input) and from a file cut short (the
      run fails at its end), by default and with --atomic / --write-in-place.
"""
import glob
import json
import os
import subprocess
import time
from fractions import Fraction

from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, FRAMES, H, W, X264, X265, Failure, case_arguments, check,
                     descriptions, encode, framemd5, run)

CODECS = ("h264", "h265")
# The main stream has deeper reordering than the embedded one: each output
# takes its own.
MAIN = {"h264": X264 + ":bframes=3:b-pyramid=normal", "h265": X265 + ":bframes=3:b-pyramid=1"}
EMBEDDED = {"h264": X264 + ":bframes=1", "h265": X265 + ":bframes=2"}
PROBE_CODEC = {"h264": "h264", "h265": "hevc"}
# container: what ffprobe calls the format
CONTAINERS = {"mp4": "mov,mp4,m4a,3gp,3g2,mj2", "mkv": "matroska,webm", "ts": "mpegts"}

# inputs beside the default (FRAMES frames, x264's and x265's key frame
# interval): (frames, copies, key frame interval)
INPUTS = {"long": (130, 1, 50), "concat": (60, 2, 50)}

# split rows: (codec, container, --framerate or None for the default 25, input or None)
SPLITS = ([(c, k, None, None) for c in CODECS for k in CONTAINERS] +
          [("h264", "mp4", "30000/1001", None), ("h265", "mkv", "50", None)] +
          [(c, k, None, i) for i in INPUTS for c in CODECS for k in CONTAINERS])

# timed rows: (codec, container, --framerate or None, input or None)
TIMED = ([(c, k, None, None) for c in CODECS for k in CONTAINERS] + [("h264", "mkv", "50", None)] +
         [("h264", "mp4", None, "long"), ("h265", "ts", None, "long"), ("h264", "mkv", None, "long")])
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y"]

# live rows: input, option, and where the main output must stand
#   pipe: while the run waits on the pipe: "final" (under main.ts, no
#         temporary file) or "temporary" (a temporary file with data, no main.ts)
#   file: after the run failed at the input's end: "old" (the earlier main.ts
#         untouched, no temporary file) or "written" (main.ts holds what was written)
LIVES = {
    "pipe.default": ("pipe", [], "final"),
    "pipe.atomic": ("pipe", ["--atomic"], "temporary"),
    "file.default": ("file", [], "old"),
    "file.write_in_place": ("file", ["--write-in-place"], "written"),
}

# A run that does not end within this is stuck (the pictures are tiny).
WAIT = 60


def case_names():
    tail = lambda r, i: ("" if r is None else "." + r) + ("" if i is None else "." + i)
    names = ["split.%s.%s%s" % (c, k, tail(r and r.replace("/", "_"), i)) for c, k, r, i in SPLITS]
    names += ["timed.%s.%s%s" % (c, k, tail(r and "rate", i)) for c, k, r, i in TIMED]
    names += ["mux.%s.%s" % (c, k) for c in CODECS for k in CONTAINERS]
    names += ["live." + n for n in LIVES]
    return names


def make_muxed(sorvel, work, codec, source=None):
    """The main and embedded streams, the descriptions and the muxed stream
    (the input `source` names: its frames, copies and key frame interval),
    and its raw split; the muxed stream's name and frame count. main.EXT and
    emb.EXT hold one copy."""
    frames, copies, keyint = INPUTS[source] if source else (FRAMES, 1, None)
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    gop = "" if keyint is None else ":keyint=%d" % keyint
    encode(p("main." + ext), codec, MAIN[codec] + gop, "yuv420p", (W, H), "testsrc", frames)
    encode(p("emb." + ext), codec, EMBEDDED[codec] + gop, "yuv420p", (EW, EH), "testsrc2", frames)
    with open(p("in.jsonl"), "w") as f:
        f.write(descriptions(frames, codec))
    run([sorvel, "mux", "-q", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
         "--desc", p("in.jsonl"), "-o", p("muxed." + ext)])
    if copies > 1:
        with open(p("muxed." + ext), "rb") as f:
            one = f.read()
        with open(p("muxed." + ext), "wb") as f:
            f.write(one * copies)
    run([sorvel, "split", "-q", "--codec", codec, p("muxed." + ext), "-o", p("raw")])
    return p("muxed." + ext), frames * copies


def probe(path):
    j = json.loads(run(["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-show_format", "-of", "json",
                        path]).stdout)
    check(len(j["streams"]) == 1, "%s: %d streams" % (path, len(j["streams"])))
    return j["format"]["format_name"], j["streams"][0]


def packets(path):
    """(pts_time, dts_time, flags) of each packet in file order; None for N/A."""
    j = json.loads(run(["ffprobe", "-v", "error", "-show_entries", "packet=pts_time,dts_time,flags", "-of", "json",
                        path]).stdout)
    t = lambda v: None if v in (None, "N/A") else Fraction(v)
    return [(t(p.get("pts_time")), t(p.get("dts_time")), p["flags"]) for p in j["packets"]]


def decoded(path, codec=None):
    """The md5 of each decoded picture, in output order (the timestamps of
    framemd5's lines are in each file's own time base)."""
    if codec is not None:
        return [l.split(",")[-1].strip() for l in framemd5(path, codec)]
    p = run(["ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-map", "0:v", "-f", "framemd5", "-"])
    return [l.split(",")[-1].strip() for l in p.stdout.decode().splitlines() if l and not l.startswith("#")]


def check_output(path, container, codec, size, raw, rate, frames):
    fmt, st = probe(path)
    check(fmt == CONTAINERS[container], "%s: ffprobe reads %s, not %s" % (path, fmt, container))
    check(st["codec_name"] == PROBE_CODEC[codec], "%s: codec %s" % (path, st["codec_name"]))
    check((st["width"], st["height"]) == size, "%s: %dx%d, not %dx%d" % (path, st["width"], st["height"], *size))
    check(int(st["nb_read_packets"]) == frames, "%s: %s packets, not %d" % (path, st["nb_read_packets"], frames))
    got, want = decoded(path), decoded(raw, codec)
    check(len(want) == frames and got == want,
          "%s: %d pictures decoded, the raw split %d, first %d equal" % (
              path, len(got), len(want), next((k for k, (a, b) in enumerate(zip(got, want)) if a != b),
                                              min(len(got), len(want)))))
    ps = packets(path)
    check(ps[0][2].startswith("K"), "%s: the first packet is no key frame (%s)" % (path, ps[0][2]))
    pts = [p for p, _, _ in ps]
    check(None not in pts, "%s: packets without a presentation time" % path)
    one = 1 / Fraction(rate)
    steps = {b - a for a, b in zip(sorted(pts), sorted(pts)[1:])}
    # Matroska keeps milliseconds.
    tolerance = Fraction(1, 1000) if container == "mkv" else Fraction(1, 90000)
    check(all(abs(s - one) <= tolerance for s in steps),
          "%s: presentation times step %s, not %s" % (path, sorted(set(map(float, steps))), float(one)))
    early = [k for k, (p, d, _) in enumerate(ps) if d is not None and p < d]
    check(not early, "%s: packets %s presented before they are decoded" % (path, early))


def split_case(sorvel, work, codec, container, rate, source):
    muxed, frames = make_muxed(sorvel, work, codec, source)
    ext = EXTENSION[codec]
    out = os.path.join(work, "out")
    cmd = [sorvel, "split", "-q", muxed, "-o", out, "--main-format", container, "--embedded-format", container]
    run(cmd + (["--framerate", rate] if rate else []))
    names = sorted(os.listdir(out))
    check(names == sorted(["main." + container, "embedded." + container, "desc.jsonl"]), "-o wrote %s" % names)
    with open(os.path.join(out, "desc.jsonl")) as a, open(os.path.join(work, "raw", "desc.jsonl")) as b:
        check(a.read() == b.read(), "descriptions differ from the raw split's")
    # The outputs' names alone choose the same forms.
    named = os.path.join(work, "named")
    os.makedirs(named)
    run([sorvel, "split", "-q", muxed, "--main", os.path.join(named, "m." + container), "--embedded",
         os.path.join(named, "e." + container)] + (["--framerate", rate] if rate else []))
    for a, b in (("out/main." + container, "named/m." + container),
                 ("out/embedded." + container, "named/e." + container)):
        with open(os.path.join(work, a), "rb") as fa, open(os.path.join(work, b), "rb") as fb:
            check(fa.read() == fb.read(), "%s and %s differ" % (a, b))
    rate = rate or "25"
    check_output(os.path.join(out, "main." + container), container, codec, (W, H),
                 os.path.join(work, "raw", "main." + ext), rate, frames)
    check_output(os.path.join(out, "embedded." + container), container, codec, (EW, EH),
                 os.path.join(work, "raw", "embedded." + ext), rate, frames)
    # In step: the embedded stream (reordering less deep than the main one)
    # is decoded at the main stream's decode times and presented at its
    # presentation times.
    m, e = packets(os.path.join(out, "main." + container)), packets(os.path.join(out, "embedded." + container))
    check(sorted(p for p, _, _ in m) == sorted(p for p, _, _ in e),
          "embedded presentation times %s, the main stream's %s" % (
              [float(p) for p, _, _ in e[:4]], [float(p) for p, _, _ in m[:4]]))
    # Matroska keeps no decode times (ffprobe's are the demuxer's guesses).
    if container != "mkv":
        check([d for _, d, _ in m] == [d for _, d, _ in e], "embedded decode times differ from the main stream's")


def packet_times(path):
    """pts and dts of each packet as ffprobe gives them, N/A included."""
    j = json.loads(run(["ffprobe", "-v", "error", "-show_entries", "packet=pts,dts,pts_time,dts_time", "-of", "json",
                        path]).stdout)
    return [(p.get("pts_time", "N/A"), p.get("dts_time", "N/A")) for p in j["packets"]]


def timed_case(sorvel, work, codec, container, rate, source):
    _, frames = make_muxed(sorvel, work, codec, source)
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    # The timed input: mux's MP4 (FFmpeg 5.1 copies a raw stream with
    # B-frames with made-up times that drop its first pictures), copied by
    # FFmpeg into the other containers.
    mp4 = p("timed.mp4")
    run([sorvel, "mux", "-q", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
         "--desc", p("in.jsonl"), "-o", mp4])
    src = mp4 if container == "mp4" else p("timed." + container)
    if src != mp4:
        run(FF + ["-i", mp4, "-c", "copy", src])
    out = p("out")
    cmd = [sorvel, "split", src, "-o", out, "--main-format", container, "--embedded-format", container]
    got = run(cmd + (["--framerate", rate] if rate else []))
    said = got.stderr.decode()
    if rate:
        check("--framerate: the input has timestamps of its own" in said, "no word on --framerate: %r" % said)
    check("out of order" not in said, "times mended: %r" % said)
    main, emb = os.path.join(out, "main." + container), os.path.join(out, "embedded." + container)
    want, have = packet_times(src), packet_times(main)
    first = next((k for k, (a, b) in enumerate(zip(want, have)) if a != b), None)
    check(len(want) == len(have) == frames and first is None,
          "main output's (pts, dts) %s, the input's %s (%d and %d packets)" % (
              have[first or 0], want[first or 0], len(have), len(want)))
    m, e = packets(main), packets(emb)
    check(sorted(x for x, _, _ in m) == sorted(x for x, _, _ in e),
          "embedded presentation times %s, the main stream's %s" % (
              [float(x) for x, _, _ in e[:4]], [float(x) for x, _, _ in m[:4]]))
    for path, raw in ((main, "main." + ext), (emb, "embedded." + ext)):
        pictures, ref = decoded(path), decoded(p("raw/" + raw), codec)
        check(len(ref) == frames and pictures == ref, "%s decodes to other pictures than the raw split's" % path)


def mux_case(sorvel, work, codec, container):
    make_muxed(sorvel, work, codec)
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    out = p("muxed." + container)
    run([sorvel, "mux", "-q", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
         "--desc", p("in.jsonl"), "-o", out])
    fmt, st = probe(out)
    check(fmt == CONTAINERS[container] and int(st["nb_read_packets"]) == FRAMES,
          "%s: %s with %s packets" % (out, fmt, st["nb_read_packets"]))
    run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", out, "-c", "copy", "-f", FFMPEG_FORMAT[codec],
         p("back." + ext)])
    run([sorvel, "split", "-q", "--codec", codec, p("back." + ext), "-o", p("back")])
    for n in ("embedded." + ext, "desc.jsonl"):
        with open(p("back/" + n), "rb") as a, open(p("raw/" + n), "rb") as b:
            check(a.read() == b.read(), "%s after the trip through %s differs from the raw split's" % (n, container))
    got, want = decoded(p("back/main." + ext), codec), decoded(p("raw/main." + ext), codec)
    check(len(want) == FRAMES and got == want, "main stream after the trip decodes to other pictures")


def wait_for(what, cond, proc):
    deadline = time.monotonic() + WAIT
    while not cond():
        if proc.poll() is not None:
            raise Failure("sorvel ended (%d) before %s: %s" % (proc.returncode, what, proc.stderr.read().decode()))
        if time.monotonic() > deadline:
            raise Failure("no %s within %d s" % (what, WAIT))
        time.sleep(0.05)


def live_case(sorvel, work, name):
    source, options, want = LIVES[name]
    codec = "h264"
    muxed, _ = make_muxed(sorvel, work, codec)
    data = open(muxed, "rb").read()
    out = os.path.join(work, "out")
    os.makedirs(out)
    main_ts = os.path.join(out, "main.ts")
    temporaries = lambda: glob.glob(os.path.join(out, ".main.ts.*"))
    size = lambda path: os.path.getsize(path) if os.path.exists(path) else 0
    if source == "file":
        with open(main_ts, "wb") as f:
            f.write(b"old main\n")
        cut = os.path.join(work, "cut.264")
        with open(cut, "wb") as f:
            f.write(data + b"\x00\x00\x00\x01\x67\x64\x00")  # ends inside a parameter set
        # --strict: the run fails at the input's end.
        p = subprocess.run([sorvel, "split", "-q", "-y", "--strict", cut, "--main", main_ts] + options,
                           stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        check(p.returncode == 1 and b"ends in the middle" in p.stderr, "exit %d: %s" % (p.returncode, p.stderr))
        check(not temporaries(), "temporary files left: %s" % temporaries())
        kept = open(main_ts, "rb").read()
        if want == "old":
            check(kept == b"old main\n", "the earlier main.ts was replaced by a failed run")
        else:
            check(kept[:1] == b"\x47", "main.ts does not hold what was written (%r...)" % kept[:8])
            got = decoded(main_ts)
            check(got == decoded(os.path.join(work, "raw", "main.264"), codec),
                  "main.ts decodes to %d pictures, not the raw split's %d" % (len(got), FRAMES))
        return
    fifo = os.path.join(work, "in.264")
    os.mkfifo(fifo)
    proc = subprocess.Popen([sorvel, "split", "-q", "--codec", codec, fifo, "--main", main_ts] + options,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        with open(fifo, "wb") as w:
            # The reader takes its first 64 KiB before it cuts; the last access
            # unit waits for the end of the input.
            reps = 1 + (1 << 17) // len(data)
            w.write(data * reps)
            w.flush()
            if want == "final":
                wait_for("main.ts with data", lambda: size(main_ts) > 0, proc)
                check(not temporaries(), "main.ts written in place, yet temporary files: %s" % temporaries())
            else:
                wait_for("a temporary file with data", lambda: any(size(t) > 0 for t in temporaries()), proc)
                check(not os.path.exists(main_ts), "main.ts exists before the run is complete")
            check(proc.poll() is None, "sorvel ended while its input was open")
        proc.wait(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check(proc.returncode == 0, "exit %d: %s" % (proc.returncode, proc.stderr.read().decode()))
    check(not temporaries(), "temporary files left: %s" % temporaries())
    _, st = probe(main_ts)
    check(int(st["nb_read_packets"]) == FRAMES * reps, "main.ts holds %s packets, not %d" % (
        st["nb_read_packets"], FRAMES * reps))


def main():
    a, work = case_arguments(case_names())
    if work is None:
        return
    kind, rest = a.case.split(".", 1)
    if kind in ("split", "timed"):
        codec, container, *more = rest.split(".")
        source = more.pop() if more and more[-1] in INPUTS else None
        if kind == "split":
            split_case(a.sorvel, work, codec, container, more[0].replace("_", "/") if more else None, source)
        else:
            timed_case(a.sorvel, work, codec, container, "50" if more else None, source)
    elif kind == "mux":
        codec, container = rest.split(".")
        mux_case(a.sorvel, work, codec, container)
    else:
        live_case(a.sorvel, work, rest)
    print("ok", a.case)


if __name__ == "__main__":
    main()
