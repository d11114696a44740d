#!/usr/bin/python3
"""Encodes the benchmark's pictures once with x264/x265 and stores each
access unit as a raw Annex B file in OUT_DIR.

Usage: make-fixtures.py OUT_DIR

Files: {h264,h265}_{1080p_I,1080p_P,360p_I,360p_P,720p_I,720p_P,2160p_I}.au, and two 4K
x264 streams of STREAM_FRAMES access units whose sizes vary from frame to
frame, as whole Annex B files: h264_2160p_intra.264 (every frame an I frame)
and h264_2160p_gop30.264 (an I frame every 30). A stamp file holds the
encoder settings; matching settings leave the directory alone.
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
    ("720p", "1280x720", "testsrc2", {"h264": ["-crf", "20"], "h265": ["-crf", "22"]}),
    ("2160p", "3840x2160", "mandelbrot", {"h264": ["-qp", "6"], "h265": ["-qp", "6"]}),
]
CODECS = {
    "h264": ["-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "30", "-f", "h264"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast",
             "-x265-params", "bframes=0:keyint=30:log-level=error", "-f", "hevc"],
}
FRAMES = 3
MAXMIXSIZE = 256800
# A zooming source: detail, and so frame size, changes with every frame.
STREAMS = [("intra", ["-g", "1", "-crf", "12"]), ("gop30", ["-g", "30", "-crf", "12"])]
STREAM_FRAMES = 60
STAMP = repr((PICTURES, CODECS, FRAMES, STREAMS, STREAM_FRAMES, 3))


def encode(size, source, codec, options, frames=FRAMES):
    with tempfile.NamedTemporaryFile(suffix="." + codec) as tmp:
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"{source}=size={size}:rate=25",
             "-frames:v", str(frames), "-pix_fmt", "yuv420p", *CODECS[codec], *options, tmp.name],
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
    for name, options in STREAMS:
        stream = encode("3840x2160", "mandelbrot", "h264", options, STREAM_FRAMES)
        sizes = [len(au) for au in access_units(stream, "h264")]
        if len(sizes) != STREAM_FRAMES:
            sys.exit(f"h264 2160p {name}: {len(sizes)} access units, expected {STREAM_FRAMES}")
        with open(os.path.join(out_dir, f"h264_2160p_{name}.264"), "wb") as f:
            f.write(stream)
        print(f"h264_2160p_{name}.264: {len(stream)} bytes, access units {min(sizes)} to {max(sizes)} bytes",
              file=sys.stderr)
    with open(stamp_path, "w") as f:
        f.write(STAMP)


if __name__ == "__main__":
    main()
