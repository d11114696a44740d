#!/usr/bin/python3
"""The tracks of a container around the video stream, and what info says of
each access unit, checked with FFmpeg. Each case is a row of one table; the
muxed input (x264/x265 main stream with B-frames, an embedded stream, a
description on most frames) is made once per case folder.

  frames.CODEC  info --show-frames --json on the muxed stream in MP4: each
      access unit's pts, dts and key flag are ffprobe's packets', its
      picture type ffprobe's decoded frame's of that pts; on the raw stream
      the same types and key frames (IDR/IRAP), no times.
"""
import json
import os
from fractions import Fraction

from streams import EXTENSION, X264, X265, case_arguments, check, descriptions, encode, run

CODECS = ("h264", "h265")
MAIN = {"h264": X264 + ":bframes=3:b-pyramid=normal:keyint=12", "h265": X265 + ":bframes=3:b-pyramid=1:keyint=12"}
EMBEDDED = {"h264": X264 + ":bframes=1", "h265": X265 + ":bframes=2"}
FRAMES = 30
W, H, EW, EH = 128, 64, 64, 64

CASES = ["frames." + c for c in CODECS]


def make_muxed(sorvel, work, codec):
    """The muxed stream, raw and in MP4, and its raw split in work/raw."""
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    encode(p("main." + ext), codec, MAIN[codec], "yuv420p", (W, H), "testsrc", FRAMES)
    encode(p("emb." + ext), codec, EMBEDDED[codec], "yuv420p", (EW, EH), "testsrc2", FRAMES)
    with open(p("in.jsonl"), "w") as f:
        f.write(descriptions(FRAMES, codec))
    run([sorvel, "mux", "-q", "--main", p("main." + ext), "--embedded", p("emb." + ext), "--desc", p("in.jsonl"),
         "-o", p("muxed." + ext)])
    run([sorvel, "mux", "-q", "--main", p("main." + ext), "--embedded", p("emb." + ext), "--desc", p("in.jsonl"),
         "-o", p("muxed.mp4")])
    run([sorvel, "split", "-q", p("muxed." + ext), "-o", p("raw")])
    return p("muxed." + ext), p("muxed.mp4")


def ffprobe(path, *args):
    return json.loads(run(["ffprobe", "-v", "error", "-of", "json", *args, path]).stdout)


def seconds(v):
    return None if v in (None, "N/A") else Fraction(v)


def show_frames(sorvel, path):
    out = run([sorvel, "info", "--show-frames", "--json", path]).stdout.decode()
    return [json.loads(l) for l in out.splitlines()]


def frames_case(sorvel, work, codec):
    raw, mp4 = make_muxed(sorvel, work, codec)
    rows = show_frames(sorvel, mp4)
    packets = ffprobe(mp4, "-select_streams", "v:0", "-show_entries", "packet=pts_time,dts_time,flags")["packets"]
    check(len(rows) == len(packets) == FRAMES, "%d rows, %d packets" % (len(rows), len(packets)))
    types = {seconds(f["pts_time"]): f["pict_type"] for f in
             ffprobe(mp4, "-select_streams", "v:0", "-show_entries", "frame=pts_time,pict_type")["frames"]}
    check(len(set(types.values()) & {"I", "P", "B"}) == 3, "the stream has not all picture types: %s" % types)
    for r, p in zip(rows, packets):
        got = (Fraction(r["pts"]).limit_denominator(90000), Fraction(r["dts"]).limit_denominator(90000), r["key"],
               r["type"])
        want = (seconds(p["pts_time"]), seconds(p["dts_time"]), p["flags"].startswith("K"),
                types[seconds(p["pts_time"])])
        check(got == want, "frame %d: info says %s, ffprobe %s" % (r["frame"], got, want))
    plain = show_frames(sorvel, raw)
    check([(r["key"], r["type"]) for r in plain] == [(r["key"], r["type"]) for r in rows],
          "the raw stream's key frames and types differ from the MP4's")
    check(all("pts" not in r and "dts" not in r for r in plain), "times for a raw stream")
    text = run([sorvel, "info", "--show-frames", mp4]).stdout.decode().splitlines()
    check(text[0].split()[:5] == ["frame", "pts", "dts", "key", "type"], "header %r" % text[0])
    check([l.split()[3:5] for l in text[1:]] == [["K" if r["key"] else "-", r["type"]] for r in rows],
          "the text listing's key and type columns differ from --json's")


def main():
    a, work = case_arguments(CASES)
    if work is None:
        return
    kind, codec = a.case.split(".", 1)
    if kind == "frames":
        frames_case(a.sorvel, work, codec)
    print("ok", a.case)


if __name__ == "__main__":
    main()
