#!/usr/bin/python3
"""The tracks of a container around the video stream, and what info says of
each access unit, checked with FFmpeg. Each case is a row of one table; the
muxed input (x264/x265 main stream with B-frames, an embedded stream, a
description on most frames) is made once per case folder.

  frames.CODEC  info --show-frames --json on the muxed stream in MP4: each
      access unit's pts, dts and key flag are ffprobe's packets', its
      picture type ffprobe's decoded frame's of that pts; on the raw stream
      the same types and key frames (IDR/IRAP), no times.
  keep.CODEC.CONTAINER  the muxed stream with AAC audio in the container,
      split with a main output in it: the audio is kept bit for bit
      (ffmpeg -map 0:a -c copy -f md5) with its packets' times, the video
      keeps the input's times and decodes to the raw split's main stream,
      and a note says what was kept.
  drop.CODEC  audio and a subtitle track in Matroska: kept by default,
      --no-audio keeps the subtitles alone, --video-only nothing, and a raw
      main output takes none and says nothing.
  tracks.CODEC.CONTAINER.INPUT  split -o both.CONTAINER --tracks from the raw
      or the MP4 muxed stream: ffprobe reads two video tracks (main first
      and default, each of its picture size, decoding to the raw split's
      pictures) and a text track whose cues, one per frame with a
      description at that frame's time, are the lines of desc.jsonl;
      split --tracks reads the file back into the same descriptions, byte
      for byte, and streams that decode alike; --stream picks one track.
"""
import json
import os
from fractions import Fraction

from streams import (EXTENSION, FFMPEG_FORMAT, X264, X265, case_arguments, check, descriptions, encode, run,
                     run_any)

CODECS = ("h264", "h265")
MAIN = {"h264": X264 + ":bframes=3:b-pyramid=normal:keyint=12", "h265": X265 + ":bframes=3:b-pyramid=1:keyint=12"}
EMBEDDED = {"h264": X264 + ":bframes=1", "h265": X265 + ":bframes=2"}
FRAMES = 30
W, H, EW, EH = 128, 64, 64, 64

# keep rows: codec, container
KEEPS = [("h264", "mkv"), ("h265", "mkv"), ("h264", "mp4"), ("h265", "mp4"), ("h264", "ts"), ("h265", "ts")]
# drop rows: arguments, the kinds of stream kept beside the video, whether a note is given
DROPS = [([], ["audio", "subtitle"]), (["--no-audio"], ["subtitle"]), (["--video-only"], [])]
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y"]

# tracks rows: codec, container, input
TRACKS = [("h264", "mkv", "raw"), ("h265", "mkv", "mp4"), ("h264", "mp4", "mp4"), ("h265", "mp4", "raw")]
TEXT_CODEC = {"mkv": "subrip", "mp4": "mov_text"}

CASES = (["tracks.%s.%s.%s" % r for r in TRACKS] + ["frames." + c for c in CODECS] + ["keep.%s.%s" % r for r in KEEPS] + ["drop." + c for c in CODECS])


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


def with_audio(work, mp4, container, subtitles=False):
    """The muxed MP4's video with a tone (AAC), and subtitles, in `container`."""
    out = os.path.join(work, "av." + container)
    cmd = FF + ["-i", mp4, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1.2"]
    maps = ["-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac"]
    if subtitles:
        srt = os.path.join(work, "subs.srt")
        with open(srt, "w") as f:
            f.write("1\n00:00:00,000 --> 00:00:00,500\none\n\n2\n00:00:00,600 --> 00:00:01,000\ntwo\n")
        cmd += ["-i", srt]
        maps += ["-map", "2:s", "-c:s", "srt" if container == "mkv" else "mov_text"]
    run(cmd + maps + [out])
    return out


def stream_kinds(path):
    return [s["codec_type"] for s in ffprobe(path, "-show_entries", "stream=codec_type")["streams"]]


def packet_list(path, select):
    return [(p.get("pts"), p.get("dts"), p.get("duration")) for p in
            ffprobe(path, "-select_streams", select, "-show_entries", "packet=pts,dts,duration")["packets"]]


def md5(path, select):
    return run(FF + ["-i", path, "-map", "0:" + select, "-c", "copy", "-f", "md5", "-"]).stdout.decode().strip()


def decoded(path, fmt=None):
    p = run(FF[:-1] + ["-threads", "1"] + (["-f", fmt] if fmt else []) + ["-i", path, "-map", "0:v", "-f",
                                                                          "framemd5", "-"])
    return [l.split(",")[-1].strip() for l in p.stdout.decode().splitlines() if l and not l.startswith("#")]


def keep_case(sorvel, work, codec, container):
    _, mp4 = make_muxed(sorvel, work, codec)
    src = with_audio(work, mp4, container)
    out = os.path.join(work, "main." + container)
    p = run([sorvel, "split", src, "--main", out, "--embedded", os.path.join(work, "emb." + container)])
    note = [l for l in p.stderr.decode().splitlines() if "kept" in l]
    check(note == ["sorvel: %s: kept the input's 1: audio aac (--no-audio, --video-only drop them)" % out],
          "note %s" % note)
    check(stream_kinds(out) == ["video", "audio"], "%s holds %s" % (out, stream_kinds(out)))
    check(md5(out, "a") == md5(src, "a"), "the audio differs from the input's")
    check(packet_list(out, "a") == packet_list(src, "a"), "the audio packets' times differ from the input's")
    check(len(packet_list(src, "a")) > 40, "too little audio to tell")
    check(sorted(packet_list(out, "v")) == sorted(packet_list(src, "v")),
          "the video's times differ from the input's")
    check(decoded(out) == decoded(os.path.join(work, "raw", "main." + EXTENSION[codec]), FFMPEG_FORMAT[codec]),
          "the main output does not decode to the raw split's pictures")
    check(stream_kinds(os.path.join(work, "emb." + container)) == ["video"], "the embedded output took a track")


def drop_case(sorvel, work, codec):
    _, mp4 = make_muxed(sorvel, work, codec)
    src = with_audio(work, mp4, "mkv", subtitles=True)
    check(stream_kinds(src) == ["video", "audio", "subtitle"], "input %s" % stream_kinds(src))
    for args, kinds in DROPS:
        out = os.path.join(work, "main.mkv")
        p = run([sorvel, "split", src, "--main", out, "-y"] + args)
        check(stream_kinds(out) == ["video"] + kinds, "%s: %s" % (args, stream_kinds(out)))
        for k, kind in enumerate(kinds):
            want = {"audio": "a", "subtitle": "s"}[kind]
            check(md5(out, want) == md5(src, want), "%s: the %s differs from the input's" % (args, kind))
        check(("kept the input's" in p.stderr.decode()) == bool(kinds), "%s: %s" % (args, p.stderr.decode()))
    p = run([sorvel, "split", src, "--main", os.path.join(work, "alone." + EXTENSION[codec])])
    check("kept" not in p.stderr.decode(), "a raw output kept tracks: %s" % p.stderr.decode())


def cues(path):
    """(pts_time, text) of each cue of the text track, in file order, from
    ffprobe's dump of the packets; MP4's empty fillers left out."""
    found = []
    for p in ffprobe(path, "-select_streams", "s", "-show_packets", "-show_data")["packets"]:
        data = b"".join(bytes.fromhex(line[10:49].replace(" ", "")) for line in p["data"].splitlines() if line)
        if path.endswith(".mp4"):
            data = data[2:2 + int.from_bytes(data[:2], "big")]
        if data:
            found.append((seconds(p["pts_time"]), data.decode()))
    return found


def tracks_case(sorvel, work, codec, container, source):
    raw, mp4 = make_muxed(sorvel, work, codec)
    src = raw if source == "raw" else mp4
    direct = os.path.join(work, "direct")
    run([sorvel, "split", "-q", src, "-o", direct])
    both = os.path.join(work, "both." + container)
    p = run([sorvel, "split", src, "-o", both, "--tracks"])
    check("wrote %s (main, embedded, " % both in p.stderr.decode(), p.stderr.decode())
    streams = ffprobe(both, "-show_entries", "stream=codec_type,codec_name,width,height:stream_disposition=default")
    got = [(s["codec_type"], s["codec_name"], s.get("width"), s.get("height")) for s in streams["streams"]]
    name = FFMPEG_FORMAT[codec]
    check(got == [("video", name, W, H), ("video", name, EW, EH), ("subtitle", TEXT_CODEC[container], None, None)],
          "%s holds %s" % (both, got))
    check(streams["streams"][0]["disposition"]["default"] == 1 and streams["streams"][1]["disposition"]["default"] == 0,
          "the main track is not the default one")
    ext = EXTENSION[codec]
    for k, part in enumerate(("main", "embedded")):
        pics = run(FF[:-1] + ["-threads", "1", "-i", both, "-map", "0:v:%d" % k, "-f", "framemd5", "-"]).stdout
        pics = [l.split(",")[-1].strip() for l in pics.decode().splitlines() if l and not l.startswith("#")]
        check(pics == decoded(os.path.join(direct, "%s.%s" % (part, ext)), name) and len(pics) == FRAMES,
              "track %d does not decode to the %s stream's pictures" % (k, part))
    with open(os.path.join(direct, "desc.jsonl")) as f:
        lines = f.read().splitlines()
    texts = cues(both)
    check(sorted((t for _, t in texts), key=lambda t: json.loads(t)["frame"]) == lines and len(lines) > 10,
          "the cues are not the lines of desc.jsonl: %d cues, %d lines" % (len(texts), len(lines)))
    main_pts = [seconds(q["pts_time"]) for q in ffprobe(both, "-select_streams", "v:0", "-show_entries",
                                                        "packet=pts_time")["packets"]]
    at = {json.loads(t)["frame"]: pts for pts, t in texts}
    check(all(abs(at[f] - main_pts[f]) <= Fraction(1, 1000) for f in at),
          "cues not at their frames' times: %s" % [(f, float(at[f]), float(main_pts[f])) for f in sorted(at)[:4]])
    back = os.path.join(work, "back")
    run([sorvel, "split", "-q", both, "--tracks", "-o", back])
    with open(os.path.join(back, "desc.jsonl")) as f:
        check(f.read().splitlines() == lines, "the descriptions read back differ from desc.jsonl")
    for part in ("main", "embedded"):
        check(decoded(os.path.join(back, "%s.%s" % (part, ext)), name) ==
              decoded(os.path.join(direct, "%s.%s" % (part, ext)), name), "the %s stream read back differs" % part)
    picked = os.path.join(work, "picked." + ext)
    run([sorvel, "split", "-q", both, "--stream", "1", "--main", picked])
    with open(picked, "rb") as a, open(os.path.join(back, "embedded." + ext), "rb") as b:
        check(a.read() == b.read(), "--stream 1 does not give the embedded track")
    bad = run_any([sorvel, "split", "-q", src, "-o", os.path.join(work, "both.ts"), "--tracks"])
    check(bad.returncode == 2 and b"Matroska (.mkv) or MP4" in bad.stderr and not os.path.exists(
        os.path.join(work, "both.ts")), "-o both.ts --tracks: %d %s" % (bad.returncode, bad.stderr))


def main():
    a, work = case_arguments(CASES)
    if work is None:
        return
    kind, codec = a.case.split(".", 1)
    if kind == "frames":
        frames_case(a.sorvel, work, codec)
    elif kind == "tracks":
        tracks_case(a.sorvel, work, *codec.split("."))
    elif kind == "keep":
        keep_case(a.sorvel, work, *codec.split("."))
    elif kind == "drop":
        drop_case(a.sorvel, work, codec)
    print("ok", a.case)


if __name__ == "__main__":
    main()
