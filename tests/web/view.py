"""`sorvel view` in a real Chromium: a stream made now of flat-colour
pictures (x264 with B-frames) whose colour and boxes change per picture,
muxed with descriptions that give each access unit its picture's boxes; the
page opened on the file and on the same stream live over UDP. The browser's
checks are web/tests/view.mjs; this script makes the streams and says what
each frame must show."""
import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
import streams  # noqa: E402
from streams import check, run  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
W, H = 160, 120     # main pictures: the page shows them three times as large
EW, EH = 64, 64     # embedded pictures
FRAMES = 30
X264 = "bframes=3:b-adapt=0:keyint=10:min-keyint=10:scenecut=0:threads=1"


def colour(k, greens):
    """Flat colours far apart (a channel differs by 70 or more), none near
    the boxes' magenta: green is never low."""
    grid = [(r, g, b) for r in (40, 110, 180, 250) for g in greens for b in (40, 120, 200)]
    return grid[(k * 7) % len(grid)]


def boxes(p):
    """Picture p's rows: two boxes that move; the second row has the extra columns."""
    return [[8 + 2 * p, 8 + p, 40, 30], [110 - 2 * p, 70, 30, 24]]


def encode(path, size, colours):
    import numpy as np
    w, h = size
    raw = b"".join(np.full((h, w, 3), c, dtype=np.uint8).tobytes() for c in colours)
    mkv = path + ".mkv"
    run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % size, "-r", "25",
         "-i", "-", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-qp", "12",
         "-x264-params", X264, mkv], input=raw, stdin=None)
    run(["ffmpeg", "-v", "error", "-y", "-i", mkv, "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", path])
    # Each access unit's picture, in decode order: the rank of its pts.
    p = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0", mkv])
    pts = [int(x) for x in p.stdout.decode().split()]
    order = sorted(pts)
    return [order.index(t) for t in pts]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--screenshot", help="where to put the page's picture for the docs")
    ap.add_argument("--web", help="the page's build folder, for the example page (needs lib/sorvel.wasm)")
    a = ap.parse_args()
    node = shutil.which("node")
    if node is None:
        print("SKIP: no node (Debian: nodejs)")
        return 0
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("SKIP: no NumPy for /usr/bin/python3 (Debian: python3-numpy)")
        return 0
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    main_colours = [colour(p, (100, 170, 240)) for p in range(FRAMES)]
    emb_colours = [colour(p + 5, (110, 180, 250)) for p in range(FRAMES)]
    main_path, emb_path = os.path.join(work, "main.264"), os.path.join(work, "emb.264")
    picture = encode(main_path, (W, H), main_colours)
    encode(emb_path, (EW, EH), emb_colours)
    check(len(picture) == FRAMES, "the encoder gave %d pictures" % len(picture))
    check(picture != list(range(FRAMES)), "no B-frames: decode order is presentation order")
    frames = []
    with open(os.path.join(work, "desc.jsonl"), "w") as f:
        for k, p in enumerate(picture):
            rows = boxes(p)
            rows[0] += [p, 7]
            rows[1] += [p, 255 - p]
            f.write(json.dumps({"frame": k, "channel_num": 1, "desc_ext": 1, "desc_param": p, "rows": rows}) + "\n")
            # The embedded picture shown with it: the same presentation slot.
            frames.append({"frame": k, "picture": p, "colour": main_colours[p], "embedded": emb_colours[p],
                           "rows": rows})
    muxed = os.path.join(work, "muxed.264")
    run([a.sorvel, "mux", "--codec", "h264", "--main", main_path, "--embedded", emb_path, "--desc",
         os.path.join(work, "desc.jsonl"), "-o", muxed, "-y", "-q"])
    expect = os.path.join(work, "expect.json")
    with open(expect, "w") as f:
        json.dump({"size": [W, H], "frames": frames, "colours": main_colours, "embedded_colours": emb_colours}, f)
    # H.265 (64x64, x265's smallest safe size): the same descriptions; the
    # page plays it only where the browser decodes H.265.
    h265 = os.path.join(work, "h265")
    os.makedirs(h265)
    m265, e265 = os.path.join(h265, "main.265"), os.path.join(h265, "emb.265")
    for path in (m265, e265):
        streams.encode(path, "h265", streams.X265 + ":bframes=0", "yuv420p", (64, 64), "testsrc2", frames=FRAMES)
    muxed265 = os.path.join(h265, "muxed.265")
    run([a.sorvel, "mux", "--codec", "h265", "--main", m265, "--embedded", e265, "--desc",
         os.path.join(work, "desc.jsonl"), "-o", muxed265, "-y", "-q"])
    cmd = [node, os.path.join(REPO, "web", "tests", "view.mjs"), "--sorvel", a.sorvel, "--stream", muxed,
           "--stream265", muxed265, "--expect", expect]
    if a.screenshot:
        cmd += ["--screenshot", a.screenshot]
    if a.web and os.path.exists(os.path.join(a.web, "lib", "sorvel.wasm")):
        cmd += ["--web", a.web]
    else:
        print("SKIP example page: no WebAssembly library was built (emcc not found; Debian: emscripten)")
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=150)
    out = p.stdout.decode(errors="replace")
    print(out)
    check(p.returncode == 0, "the page's checks failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
