#!/usr/bin/python3
"""mux then split on real encoder output and on the third-party streams.

For each case: split gives back the main stream (plus the delimiters mux
inserted), every embedded NAL unit byte for byte with its start code wherever
the carriage can say it, and the descriptions; FFmpeg decodes the split
streams to the same frames (framemd5) as the originals.
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys

W, H = 128, 96  # main pictures
EW, EH = 96, 64  # embedded pictures, another size
FRAMES = 10

X264 = "threads=1"
X265 = "log-level=error:pools=1:frame-threads=1"
HRD264 = "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=1000"
HRD265 = "hrd=1:vbv-maxrate=500:vbv-bufsize=1000"

# name: (codec, encoder parameters, pixel format, main AUs begin with SEI)
CASES = {
    "h264_cabac_bframes": ("h264", X264 + ":bframes=3:cabac=1", "yuv420p", False),
    "h264_cavlc": ("h264", X264 + ":bframes=0:cabac=0", "yuv420p", False),
    "h264_slices": ("h264", X264 + ":slices=4:bframes=2", "yuv420p", False),
    "h264_interlaced_hrd": ("h264", X264 + ":interlaced=1:" + HRD264, "yuv420p", True),
    "h265_bframes": ("h265", X265 + ":bframes=3", "yuv420p", False),
    "h265_10bit": ("h265", X265 + ":bframes=2", "yuv420p10le", False),
    "h265_wpp_slices_hrd": ("h265", X265 + ":ctu=16:wpp=1:slices=3:" + HRD265, "yuv420p", True),
}

# Delimiters as mux writes them; H.265 ones carry the picture's temporal id.
AUD = {"h264": re.compile(b"\x00\x00\x00\x01\x09\xf0"), "h265": re.compile(b"\x00\x00\x00\x01\x46[\x01-\x07]\x50")}
HEADER_LEN = {"h264": 1, "h265": 2}


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if p.returncode != 0:
        sys.exit("FAILED (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr.decode(errors="replace")))
    return p


def units(data):
    """(start code length, unit bytes) for every NAL unit; zeros that run into
    a start code belong to it."""
    out, i, n, starts = [], 0, len(data), []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        s = j
        while s > i and data[s - 1] == 0:
            s -= 1
        starts.append((s, j + 3))
        i = j + 3
    for k, (s, h) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else n
        out.append((h - s, data[h:end]))
    return out


def framemd5(path, codec):
    fmt = "h264" if codec == "h264" else "hevc"
    p = run(["ffmpeg", "-v", "error", "-threads", "1", "-f", fmt, "-i", path, "-map", "0:v", "-f", "framemd5", "-"])
    return [l for l in p.stdout.decode().splitlines() if l and not l.startswith("#")]


def encode(path, codec, params, pix, size, source):
    lib, fmt, key = ("libx264", "h264", "-x264-params") if codec == "h264" else ("libx265", "hevc", "-x265-params")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%dx%d:rate=25" % (source, size[0], size[1]),
         "-frames:v", str(FRAMES), "-pix_fmt", pix, "-c:v", lib, "-preset", "veryfast", key, params, "-f", fmt, path])


def descriptions(frames, seed):
    rnd = random.Random(seed)
    lines = []
    for f in range(frames):
        if f % 4 == 3:
            continue  # frames without a description
        ext = rnd.choice([0, 0, 5])
        cols = 6 if ext else 4
        rows = [[rnd.randrange(65536) for _ in range(4)] + [rnd.randrange(256) for _ in range(cols - 4)]
                for _ in range(rnd.choice([0, 1, 3, 255 if f == 0 else 2]))]
        lines.append(json.dumps({"frame": f, "channel_num": 1, "desc_ext": ext, "desc_param": rnd.randrange(256),
                                 "rows": rows}, separators=(",", ":")))
    return "".join(l + "\n" for l in lines)


def check(cond, what):
    if not cond:
        sys.exit("FAILED: " + what)


def expected_start_code(sc, unit, codec):
    # 255 says 4 when the first bit after the header is set, else 3; 251 says 4.
    h = HEADER_LEN[codec]
    implied = 4 if len(unit) <= h or unit[h] & 0x80 else 3
    return sc if sc == implied else 4


def roundtrip(sorvel, work, codec, main, emb, desc_text, sei_led):
    ext = "264" if codec == "h264" else "265"
    muxed = os.path.join(work, "muxed." + ext)
    args = [sorvel, "mux", "--codec", codec, "--main", main, "--embedded", emb, "-o", muxed]
    if desc_text is not None:
        with open(os.path.join(work, "in.jsonl"), "w") as f:
            f.write(desc_text)
        args += ["--desc", os.path.join(work, "in.jsonl")]
    summary = run(args).stderr.decode()
    out = os.path.join(work, "out")
    run([sorvel, "split", "--codec", codec, muxed, "-o", out, "-q"])

    orig_main, orig_emb = open(main, "rb").read(), open(emb, "rb").read()
    got_main = open(os.path.join(out, "main." + ext), "rb").read()
    got_emb = open(os.path.join(out, "embedded." + ext), "rb").read()
    got_desc = open(os.path.join(out, "desc.jsonl")).read()

    check(not AUD[codec].search(orig_main), "the original main stream already holds delimiters")
    auds = len(AUD[codec].findall(got_main))
    check(("%d delimiters inserted" % auds) in summary, "delimiter count %d not in mux summary: %s" % (auds, summary))
    check((auds > 0) == sei_led, "delimiters inserted: %d, main AUs beginning with SEI expected: %s" % (auds, sei_led))
    check(AUD[codec].sub(b"", got_main) == orig_main, "main stream differs from the original")

    eu, gu = units(orig_emb), units(got_emb)
    check(len(eu) == len(gu), "embedded units: %d in, %d out" % (len(eu), len(gu)))
    for k, ((sc, u), (gsc, g)) in enumerate(zip(eu, gu)):
        check(u == g, "embedded unit %d differs" % k)
        check(gsc == expected_start_code(sc, u, codec), "embedded unit %d: start code %d, had %d" % (k, gsc, sc))
    check(got_desc == (desc_text or ""), "descriptions differ")

    check(framemd5(os.path.join(out, "main." + ext), codec) == framemd5(main, codec), "main frames differ")
    check(framemd5(os.path.join(out, "embedded." + ext), codec) == framemd5(emb, codec), "embedded frames differ")

    info = json.loads(run([sorvel, "info", "--codec", codec, "--json", main]).stdout)
    check(info["access_units"] == len(framemd5(main, codec)), "info counts %d access units" % info["access_units"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--case")
    ap.add_argument("--thirdparty", help="a third-party stream, muxed into itself")
    a = ap.parse_args()
    name = a.case or os.path.basename(a.thirdparty)
    work = os.path.join(a.work, name)
    os.makedirs(work, exist_ok=True)
    if a.case:
        codec, params, pix, sei_led = CASES[a.case]
        ext = "264" if codec == "h264" else "265"
        main_path, emb_path = os.path.join(work, "main." + ext), os.path.join(work, "emb." + ext)
        encode(main_path, codec, params, pix, (W, H), "testsrc")
        encode(emb_path, codec, params, pix, (EW, EH), "testsrc2")
        roundtrip(a.sorvel, work, codec, main_path, emb_path, descriptions(FRAMES, a.case), sei_led)
    else:
        codec = "h265" if "/h265/" in a.thirdparty else "h264"
        data = open(a.thirdparty, "rb").read()
        # Which main access units begin with SEI is known from the stream's notes.
        sei_led = os.path.basename(a.thirdparty) in ("test-25fps.h264", "test-25fps-interlaced.h264",
                                                     "h265-dsc-signed.h265")
        check(len(data) > 0, "empty stream")
        roundtrip(a.sorvel, work, codec, a.thirdparty, a.thirdparty, None, sei_led)
    print("ok", name)


if __name__ == "__main__":
    main()
