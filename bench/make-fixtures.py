#!/usr/bin/python3
"""Encodes the benchmark's pictures once with x264/x265 and stores each
access unit as a raw Annex B file in OUT_DIR.

Usage: make-fixtures.py OUT_DIR

Files: {h264,h265}_{1080p_I,1080p_P,360p_I,360p_P,2160p_I}.au. A stamp file
holds the encoder settings; matching settings leave the directory alone.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from sorvel.annexb import access_units  # noqa: E402  the tool's rules, in Python

# (name, size, source, encoder options per codec). A moving high-detail
# source, so that the P frame carries real residual data and the 4K intra
# picture at low qp is well above the library's default buffer size.
PICTURES = [
    ("1080p", "1920x1080", "testsrc2", {"h264": ["-crf", "16"], "h265": ["-crf", "18"]}),
    ("360p", "640x360", "testsrc2", {"h264": ["-crf", "23"], "h265": ["-crf", "25"]}),
    ("2160p", "3840x2160", "mandelbrot", {"h264": ["-qp", "6"], "h265": ["-qp", "6"]}),
]
CODECS = {
    "h264": ["-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "30", "-f", "h264"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast",
             "-x265-params", "bframes=0:keyint=30:log-level=error", "-f", "hevc"],
}
FRAMES = 3
MAXMIXSIZE = 256800
STAMP = repr((PICTURES, CODECS, FRAMES, 2))


def encode(size, source, codec, options):
    with tempfile.NamedTemporaryFile(suffix="." + codec) as tmp:
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"{source}=size={size}:rate=25",
             "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", *CODECS[codec], *options, tmp.name],
            check=True)
        with open(tmp.name, "rb") as f:
            return f.read()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    stamp_path = os.path.join(out_dir, "stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read() == STAMP:
        return
    os.makedirs(out_dir, exist_ok=True)
    for codec in CODECS:
        for name, size, source, options in PICTURES:
            aus = list(access_units(encode(size, source, codec, options[codec]), codec))
            if len(aus) != FRAMES:
                sys.exit(f"{codec} {name}: {len(aus)} access units, expected {FRAMES}")
            picks = {"I": aus[0]} if name == "2160p" else {"I": aus[0], "P": aus[1]}
            for kind, au in picks.items():
                if name == "2160p" and len(au) <= MAXMIXSIZE:
                    sys.exit(f"{codec} 2160p I frame has {len(au)} bytes, not above {MAXMIXSIZE}")
                with open(os.path.join(out_dir, f"{codec}_{name}_{kind}.au"), "wb") as f:
                    f.write(au)
                print(f"{codec}_{name}_{kind}.au: {len(au)} bytes", file=sys.stderr)
    with open(stamp_path, "w") as f:
        f.write(STAMP)


if __name__ == "__main__":
    main()
