#!/usr/bin/python3
"""`sorvel preview` and `sorvel info --plot`, through the real binary, their
PNG files read back with FFmpeg.

"flat" cases: a muxed stream whose main and embedded pictures are flat
colours (x264/x265 at test time, 8- and 10-bit), whose descriptions are known
boxes, and whose last frames carry no embedded data (`mux --pad`); read as a
raw file, on standard input or from MP4. Each main cell is --width wide at
the picture's aspect ratio and of the main colour, the embedded cell beside
it as high and of the embedded colour at its own aspect ratio, each box's
edges lie where its row says (scaled to the cell), and a frame without
embedded data has an empty cell. "layout": the sheet of the bundled sample
grows by one row height a frame and by the cells' sizes with --width.
"pipe": a pipe that stays open is read only as far as the last frame chosen.
"order" cases: main and embedded streams whose picture N has luma N*12+16,
coded with B-frames in a pyramid (or none, on one side): each row shows the
pictures coded in that access unit, whatever the reordering, and frame N's
boxes on its main picture, on the whole stream and on chosen frames.
"seek" cases: an MP4 whose index numbers its key frames is read from a key
frame before the first chosen one, and its sheet is byte for byte that of the
same stream in a fragmented MP4, which has no such index and is read from
the start; with the samples ahead of that key frame overwritten the sheet is
the same still (nothing before it was read), while a read from the start
fails on them. Open GOPs (x265's CRA pictures) and an embedded stream whose
key frames lie elsewhere start earlier, or at the start.
"bad": usage errors exit 2, other failures 1, each with a message. "plot":
the chart of a stream whose middle third has no embedded data shows a gap
there, and info's report is the same with --plot as without.
"""
import json
import os
import subprocess

import numpy as np

from streams import EXTENSION, FFMPEG_FORMAT, Failure, case_arguments, check, run, run_any

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "samples", "sample.264")

MW, MH = 128, 96  # main pictures
EW, EH = 96, 64   # embedded pictures: 3:2 against the main 4:3
MAIN_RGB, EMB_RGB = (200, 50, 50), (50, 80, 200)
FRAMES, EMBEDDED_FRAMES = 6, 4  # frames 4 and 5 have no embedded data
CELL_W = 256  # --width: the main picture at twice its size
TOLERANCE = 12  # per channel, after YUV and back
# Boxes in main-picture pixels (x, y, w, h), one frame's rows each.
BOXES = {0: [[16, 16, 32, 24], [64, 40, 40, 40]], 1: [[8, 60, 100, 20]], 4: [[90, 10, 20, 70]]}
CHOSEN = [0, 1, 4]
# The preview of a pipe left open ends within this (it takes well under a second).
PIPE_WAIT = 20

# name: (codec, pixel format, how sorvel reads it)
FLAT = {
    "h264": ("h264", "yuv420p", "file"),
    "h265": ("h265", "yuv420p", "file"),
    "h264_10bit": ("h264", "yuv420p10le", "file"),
    "h265_10bit": ("h265", "yuv420p10le", "file"),
    "h264_stdin": ("h264", "yuv420p", "stdin"),
    "h265_mp4": ("h265", "yuv420p", "mp4"),
}

# name: (codec, B-frames of the main stream, of the embedded one)
ORDER = {
    "h264": ("h264", 3, 3),
    "h265": ("h265", 3, 3),
    "h264_main_reordered": ("h264", 3, 0),
    "h265_embedded_reordered": ("h265", 0, 3),
}
ORDER_FRAMES = 16  # lumas 16 to 196
ORDER_MAIN, ORDER_EMB = (64, 64), (48, 32)
ORDER_W = 128  # --width: twice the main picture
ORDER_TOLERANCE = 6  # of a grey level; pictures one apart differ by 14
SHEET_RULE = 70  # the grey of the line above each row of a sheet
# (options, the frames they choose): each starts with frame 0, whose black
# pictures show where the cells are; 0,2,3,6 ends on a B-picture.
ORDER_SELECTIONS = ((["--frames", "0-15"], list(range(ORDER_FRAMES))), (["--frames", "0,2,3,6"], [0, 2, 3, 6]),
                    (["--every", "5", "--count", "3"], [0, 5, 10]))

# name: (codec, key frame interval of the main stream, of the embedded one,
# the frames chosen, the access unit the read starts at)
SEEK = {
    "h264": ("h264", 25, 25, "90,93", 75),
    "h265_open_gop": ("h265", 25, 25, "90", 50),  # a CRA's leading pictures refer to the GOP before
    "h264_embedded_keys_apart": ("h264", 25, 40, "78,90", 0),  # no key frame of both before 78
}
# At least one CTU each way: x265 3.5 now and then corrupts its heap on
# smaller pictures.
SEEK_FRAMES, SEEK_SIZE = 100, (64, 64)

# name: (arguments after `sorvel preview`, exit code, text the message holds)
BAD = {
    "list": (["{sample}", "-o", "{out}", "--frames", "3-x"], 2, "3-x"),
    "frames_and_every": (["{sample}", "-o", "{out}", "--frames", "1", "--every", "2"], 2, "--every"),
    "count_alone": (["{sample}", "-o", "{out}", "--count", "3"], 2, "--every"),
    "too_many": (["{sample}", "-o", "{out}", "--frames", "0-300"], 2, "at most 256"),
    "width": (["{sample}", "-o", "{out}", "--width", "8"], 2, "--width"),
    "no_output": (["{sample}"], 2, "--output"),
    "past_end": (["{sample}", "-o", "{out}", "--frames", "48-50"], 1, "48 frames, none of those chosen"),
    "output_dir": (["{sample}", "-o", "{work}/no/such/dir/sheet.png"], 1, "no/such/dir"),
    "input": (["{work}/missing.264", "-o", "{out}"], 1, "missing.264"),
}


def png_pixels(path):
    """The PNG as an array of rows of RGB pixels, decoded by FFmpeg."""
    p = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
             "json", path])
    s = json.loads(p.stdout)["streams"][0]
    w, h = s["width"], s["height"]
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]).stdout
    check(len(raw) == w * h * 3, "%s: %d bytes of pixels for %dx%d" % (path, len(raw), w, h))
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).astype(int)


def near(img, rgb, tol=TOLERANCE):
    return np.all(np.abs(img - np.array(rgb)) <= tol, axis=-1)


def runs(mask):
    """(first, last) of each run of True in a 1-D mask."""
    out, start = [], None
    for i, v in enumerate(list(mask) + [False]):
        if v and start is None:
            start = i
        elif not v and start is not None:
            out.append((start, i - 1))
            start = None
    return out


def flat_stream(path, codec, pix, size, rgb, frames):
    lib, key, params = (("libx264", "-x264-params", "threads=1") if codec == "h264" else
                        ("libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1"))
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "color=c=0x%02X%02X%02X:size=%dx%d:rate=25" % (rgb + size), "-frames:v", str(frames), "-pix_fmt", pix,
         "-c:v", lib, "-preset", "veryfast", key, params, "-f", FFMPEG_FORMAT[codec], path])


def sorvel_preview(sorvel, args, stdin=None, cwd=None):
    return run([sorvel, "preview"] + args, stdin=stdin, cwd=cwd)


def flat_case(sorvel, work, name):
    codec, pix, form = FLAT[name]
    ext = EXTENSION[codec]
    main, emb, desc = (os.path.join(work, n) for n in ("main." + ext, "emb." + ext, "desc.jsonl"))
    flat_stream(main, codec, pix, (MW, MH), MAIN_RGB, FRAMES)
    flat_stream(emb, codec, pix, (EW, EH), EMB_RGB, EMBEDDED_FRAMES)
    with open(desc, "w") as f:
        for frame, rows in BOXES.items():
            f.write(json.dumps({"frame": frame, "channel_num": 1, "desc_ext": 0, "desc_param": 0, "rows": rows}) + "\n")
    muxed = os.path.join(work, "muxed." + ext)
    run([sorvel, "mux", "--main", main, "--embedded", emb, "--desc", desc, "--pad", "-q", "-o", muxed])
    sheet = os.path.join(work, "sheet.png")
    args = ["-o", sheet, "--frames", ",".join(map(str, CHOSEN)), "--width", str(CELL_W), "--boxes"]
    if form == "stdin":
        with open(muxed, "rb") as f:
            sorvel_preview(sorvel, ["-"] + args, stdin=f)
    elif form == "mp4":
        mp4 = os.path.join(work, "muxed.mp4")
        run(["ffmpeg", "-v", "error", "-y", "-f", FFMPEG_FORMAT[codec], "-framerate", "25", "-i", muxed, "-c", "copy",
             mp4])
        sorvel_preview(sorvel, [mp4] + args)
    else:
        sorvel_preview(sorvel, [muxed] + args)
    img = png_pixels(sheet)
    check_flat_sheet(img, name)


def check_flat_sheet(img, name):
    scale = CELL_W / MW
    cell_h = round(MH * scale)
    main_mask = near(img, MAIN_RGB)
    # Rows of the sheet: runs of image rows that hold main-coloured pixels.
    bands = [b for b in runs(main_mask.any(axis=1)) if b[1] - b[0] + 1 >= cell_h // 2]
    check(len(bands) == len(CHOSEN), "%s: %d main cells, not %d" % (name, len(bands), len(CHOSEN)))
    emb_cols = None
    for frame, (top, bottom) in zip(CHOSEN, bands):
        where = "%s, frame %d" % (name, frame)
        check(bottom - top + 1 == cell_h, "%s: main cell %d high, not %d" % (where, bottom - top + 1, cell_h))
        cols = runs(main_mask[top:bottom + 1].any(axis=0))
        left, right = cols[0][0], cols[-1][1]
        check(right - left + 1 == CELL_W, "%s: main cell %d wide, not %d" % (where, right - left + 1, CELL_W))
        cell = img[top:bottom + 1, left:right + 1]
        boxes = BOXES.get(frame, [])
        check_boxes(cell, boxes, scale, where)
        # Away from the boxes the cell is the main colour.
        inside = np.ones(cell.shape[:2], bool)
        for x, y, w, h in boxes:
            inside[max(0, round(y * scale) - 2):round((y + h) * scale) + 2,
                   max(0, round(x * scale) - 2):round((x + w) * scale) + 2] = False
        check(main_mask[top:bottom + 1, left:right + 1][inside].all(), "%s: main cell not all %s" % (where, MAIN_RGB))

        band = img[top:bottom + 1, right + 1:]
        emb = near(band, EMB_RGB)
        if frame < EMBEDDED_FRAMES:
            ys, xs = np.nonzero(emb)
            check(len(xs) > 0, "%s: no embedded picture" % where)
            h, w = ys.max() - ys.min() + 1, xs.max() - xs.min() + 1
            want_w = round(cell_h * EW / EH)
            check(h == cell_h, "%s: embedded cell %d high, not %d" % (where, h, cell_h))
            check(abs(w - want_w) <= 1, "%s: embedded cell %d wide, not %d (3:2)" % (where, w, want_w))
            check(emb[ys.min():ys.max() + 1, xs.min():xs.max() + 1].all(), "%s: embedded cell not all %s" %
                  (where, EMB_RGB))
            emb_cols = (xs.min(), xs.max())
        else:
            check(not emb.any(), "%s: embedded colour in a frame without embedded data" % where)
            check(emb_cols is not None, "%s: no frame with embedded data before it" % where)
            # An empty cell: one grey where the others have their picture,
            # text inside it.
            empty = band[:, emb_cols[0]:emb_cols[1] + 1]
            corner = empty[2, 2]
            check(corner[0] == corner[1] == corner[2], "%s: empty cell's colour %s is no grey" % (where, corner))
            background = img[1, 1]
            check(any(corner != background), "%s: no empty cell, only background" % where)
            share = near(empty, corner, 0).mean()
            check(0.8 < share < 1, "%s: empty cell %.0f%% of one grey (a label expected)" % (where, 100 * share))


def check_boxes(cell, boxes, scale, where, rgb=MAIN_RGB):
    """Each box's edges differ from the picture's colour where its row puts
    them, and the picture goes on just inside and outside them."""
    main = near(cell, rgb)
    h_cell, w_cell = main.shape
    for x, y, w, h in boxes:
        x0, y0 = round(x * scale), round(y * scale)
        x1, y1 = x0 + round(w * scale) - 1, y0 + round(h * scale) - 1  # last column and row of the box
        my, mx = (y0 + y1) // 2, (x0 + x1) // 2
        for px, py, edge in ((x0, my, "left"), (x1, my, "right"), (mx, y0, "top"), (mx, y1, "bottom")):
            check(not main[py, px], "%s: box %s: no %s edge at %d,%d" % (where, (x, y, w, h), edge, px, py))
        check(main[my, mx], "%s: box %s filled, not outlined" % (where, (x, y, w, h)))
        for px, py, side in ((x0 - 1, my, "left"), (x1 + 1, my, "right"), (mx, y0 - 1, "top"), (mx, y1 + 1, "bottom")):
            if 0 <= px < w_cell and 0 <= py < h_cell:
                check(main[py, px], "%s: box %s reaches past its %s edge" % (where, (x, y, w, h), side))


def ramp_stream(work, name, codec, size, bframes):
    """An Annex B stream whose picture N has luma N*12+16, and the display
    place of the picture each access unit codes (from MP4's timestamps)."""
    mp4 = os.path.join(work, name + ".mp4")
    if codec == "h264":
        enc = ["-c:v", "libx264", "-bf", str(bframes), "-x264-params",
               "threads=1:b-pyramid=normal:b-adapt=0:scenecut=0"]
    else:
        enc = ["-c:v", "libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1:bframes=%d:b-pyramid=1:"
               "b-adapt=0:scenecut=0" % bframes]
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=black:size=%dx%d:rate=25" % size, "-frames:v",
         str(ORDER_FRAMES), "-vf", "geq=lum='N*12+16':cb=128:cr=128", "-pix_fmt", "yuv420p", "-preset", "veryfast"] +
        enc + [mp4])
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of", "csv=p=0",
               mp4]).stdout.decode().split()
    pts = [int(p) for p in out]
    check(len(pts) == ORDER_FRAMES, "%s: %d packets, not %d" % (name, len(pts), ORDER_FRAMES))
    order = sorted(pts)
    shown = [order.index(p) for p in pts]
    if bframes:
        # A pyramid: some B-picture comes ahead of an earlier one in display order.
        check(any(shown[k] > shown[k + 1] and shown[k] < max(shown[:k]) for k in range(1, len(shown) - 1)),
              "%s: no B-pyramid in decode order %s" % (name, shown))
    else:
        check(shown == list(range(ORDER_FRAMES)), "%s: reordered without B-frames: %s" % (name, shown))
    raw = os.path.join(work, name + "." + EXTENSION[codec])
    run(["ffmpeg", "-v", "error", "-y", "-i", mp4, "-c", "copy", "-f", FFMPEG_FORMAT[codec], raw])
    return raw, shown


def order_box(frame):
    """Frame N's one box, in a place of its own."""
    return [4 + 3 * frame, 8 + frame, 12, 16]


def grey_of(picture):
    """The grey level libswscale makes of luma N*12+16 (limited range)."""
    return (picture * 12) * 255 / 219


def order_case(sorvel, work, name):
    codec, main_bf, emb_bf = ORDER[name]
    main, main_shown = ramp_stream(work, "main", codec, ORDER_MAIN, main_bf)
    emb, emb_shown = ramp_stream(work, "emb", codec, ORDER_EMB, emb_bf)
    desc = os.path.join(work, "desc.jsonl")
    with open(desc, "w") as f:
        for frame in range(ORDER_FRAMES):
            f.write(json.dumps({"frame": frame, "channel_num": 1, "desc_ext": 0, "desc_param": 0,
                                "rows": [order_box(frame)]}) + "\n")
    muxed = os.path.join(work, "muxed." + EXTENSION[codec])
    run([sorvel, "mux", "--main", main, "--embedded", emb, "--desc", desc, "-q", "-o", muxed])
    for i, (selection, frames) in enumerate(ORDER_SELECTIONS):
        sheet = os.path.join(work, "sheet_%d.png" % i)
        sorvel_preview(sorvel, [muxed, "-o", sheet, "--width", str(ORDER_W), "--boxes"] + selection)
        check_order_sheet(png_pixels(sheet), frames, main_shown, emb_shown, "%s %s" % (name, " ".join(selection)))


def check_order_sheet(img, frames, main_shown, emb_shown, name):
    rules = [y for y in range(img.shape[0]) if (img[y] == SHEET_RULE).all(axis=-1).mean() > 0.8]
    check(len(rules) == len(frames), "%s: %d rows, not %d" % (name, len(rules), len(frames)))
    # Frame 0's pictures are black: where the cells lie in every row.
    band = img[rules[0] + 1:rules[1]]
    ys, xs = np.nonzero((band <= 10).all(axis=-1))
    check(len(xs) > 0, "%s: frame 0's pictures are not black" % name)
    cols = runs(np.isin(np.arange(img.shape[1]), xs))
    check(len(cols) == 2, "%s: frame 0: %d black cells, not 2 (main, embedded)" % (name, len(cols)))
    top, cell_h = ys.min(), ys.max() - ys.min() + 1
    (m0, m1), (e0, e1) = cols
    want_h = round(ORDER_W * ORDER_MAIN[1] / ORDER_MAIN[0])
    check(cell_h == want_h and m1 - m0 + 1 == ORDER_W, "%s: main cell %dx%d, not %dx%d" %
          (name, m1 - m0 + 1, cell_h, ORDER_W, want_h))
    want_ew = round(want_h * ORDER_EMB[0] / ORDER_EMB[1])
    check(abs(e1 - e0 + 1 - want_ew) <= 1, "%s: embedded cell %d wide, not %d" % (name, e1 - e0 + 1, want_ew))
    scale = ORDER_W / ORDER_MAIN[0]
    for frame, rule in zip(frames, rules):
        y0 = rule + 1 + top
        for what, (c0, c1), shown in (("main", (m0, m1), main_shown), ("embedded", (e0, e1), emb_shown)):
            where = "%s, frame %d's %s cell" % (name, frame, what)
            cell = img[y0:y0 + cell_h, c0:c1 + 1]
            level = float(np.median(cell))
            want = grey_of(shown[frame])
            check(abs(level - want) <= ORDER_TOLERANCE, "%s shows picture %d (grey %.0f), not picture %d, the one "
                  "its access unit codes" % (where, round(level * 219 / 255 / 12), level, shown[frame]))
            # One flat picture (an empty cell has a label), and on the main
            # one nothing but frame N's box.
            rgb = (round(want),) * 3
            flat = np.ones(cell.shape[:2], bool)
            if what == "main":
                x, y, w, h = (round(v * scale) for v in order_box(frame))
                flat[y - 2:y + h + 2, x - 2:x + w + 2] = False
            check(near(cell, rgb, ORDER_TOLERANCE)[flat].all(), "%s: not one picture of grey %d" % (where, rgb[0]))
            if what == "main":
                check_boxes(cell, [order_box(frame)], scale, where, rgb)


def keyed_stream(path, codec, size, keyint, source):
    if codec == "h264":
        enc = ["-c:v", "libx264", "-bf", "3", "-x264-params",
               "threads=1:keyint=%d:min-keyint=%d:scenecut=0:b-pyramid=normal" % (keyint, keyint)]
    else:  # x265 closes no GOP but the first: CRA key frames
        enc = ["-c:v", "libx265", "-x265-params", "log-level=error:pools=1:frame-threads=1:keyint=%d:min-keyint=%d:"
               "scenecut=0:bframes=3:b-pyramid=1" % (keyint, keyint)]
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=size=%dx%d:rate=25" % ((source,) + size),
         "-frames:v", str(SEEK_FRAMES), "-pix_fmt", "yuv420p", "-preset", "veryfast"] + enc +
        ["-f", FFMPEG_FORMAT[codec], path])


def seek_case(sorvel, work, name):
    codec, main_key, emb_key, frames, start = SEEK[name]
    ext = EXTENSION[codec]
    main, emb, desc, muxed = (os.path.join(work, n) for n in ("main." + ext, "emb." + ext, "desc.jsonl",
                                                               "muxed." + ext))
    keyed_stream(main, codec, SEEK_SIZE, main_key, "testsrc")
    keyed_stream(emb, codec, SEEK_SIZE, emb_key, "testsrc2")
    with open(desc, "w") as f:
        for frame in range(SEEK_FRAMES):
            f.write(json.dumps({"frame": frame, "channel_num": 1, "desc_ext": 0, "desc_param": 0,
                                "rows": [order_box(frame % 16)]}) + "\n")
    run([sorvel, "mux", "--main", main, "--embedded", emb, "--desc", desc, "-q", "-o", muxed])
    # The same name in each folder, read from there: a sheet's title names
    # its input. FFmpeg's edit list shifts an MP4's times by the B-frame
    # delay, which a fragmented one does not: the one compared has none.
    sheets = {}
    for form, flags in (("indexed", []), ("no_edit_list", ["-use_editlist", "0"]),
                        ("fragmented", ["-movflags", "frag_keyframe+empty_moov"])):
        folder = os.path.join(work, form)
        os.mkdir(folder)
        run(["ffmpeg", "-v", "error", "-y", "-f", FFMPEG_FORMAT[codec], "-framerate", "25", "-i", muxed, "-c", "copy"] +
            flags + [os.path.join(folder, "clip.mp4")])
        sheets[form] = os.path.join(folder, "sheet.png")
        sorvel_preview(sorvel, ["clip.mp4", "-o", "sheet.png", "--boxes", "--frames", frames], cwd=folder)
    indexed, no_edit_list, fragmented = (open(sheets[f], "rb").read() for f in ("indexed", "no_edit_list",
                                                                                 "fragmented"))
    check(no_edit_list == fragmented, "%s: the indexed MP4's sheet differs from the one read from the start" % name)
    chosen = [int(f) for f in frames.split(",")]
    img = png_pixels(sheets["indexed"])
    check(len([y for y in range(img.shape[0]) if (img[y] == SHEET_RULE).all(axis=-1).mean() > 0.8]) == len(chosen),
          "%s: not %d rows" % (name, len(chosen)))
    if start == 0:
        return
    # Samples ahead of the start overwritten: a length field of 0xFFFFFFFF
    # each, which no read can turn into NAL units.
    mp4 = os.path.join(work, "indexed", "clip.mp4")
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size", "-of", "csv=p=0",
               mp4]).stdout.decode().split()
    packets = [tuple(int(v) for v in line.split(",")) for line in out]
    check(len(packets) == SEEK_FRAMES, "%s: %d samples, not %d" % (name, len(packets), SEEK_FRAMES))
    with open(mp4, "r+b") as f:
        for pos, size in packets[:start]:
            f.seek(pos)
            f.write(b"\xff" * size)
    sorvel_preview(sorvel, ["clip.mp4", "-o", "sheet.png", "-y", "--boxes", "--frames", frames],
                   cwd=os.path.dirname(mp4))
    check(open(sheets["indexed"], "rb").read() == indexed,
          "%s: with the samples before %d overwritten the sheet differs: read from before %d" % (name, start, start))
    p = run_any([sorvel, "preview", mp4, "-o", os.path.join(work, "from_start.png"), "--frames", "0"])
    check(p.returncode == 1, "%s: the overwritten samples read from the start: exit %d, not 1" % (name, p.returncode))


def layout_case(sorvel, work):
    def size(*args):
        out = os.path.join(work, "sheet_%d.png" % len(os.listdir(work)))
        sorvel_preview(sorvel, [SAMPLE, "-o", out] + list(args))
        img = png_pixels(out)
        return img.shape[1], img.shape[0]

    w8, h8 = size()  # the first 8 frames, --width 320
    w2, h2 = size("--frames", "0,1")
    w4, h4 = size("--every", "10", "--count", "4")
    check(w8 == w2 == w4, "widths differ with the number of frames: %d %d %d" % (w8, w2, w4))
    row = (h8 - h4) // 4
    check(h8 - h4 == 4 * row and h4 - h2 == 2 * row and row > 240, "heights %d %d %d: not one row height a frame" %
          (h2, h4, h8))
    # The sample's pictures: main 320x240, embedded 160x120.
    w_small, h_small = size("--frames", "0,1", "--width", "160")
    check(h2 - h_small == 2 * 120, "--width 160: %d high, not %d" % (h_small, h2 - 240))
    check(w2 - w_small == 160 + 160, "--width 160: %d wide, not %d (main and embedded cell)" % (w_small, w2 - 320))


def pipe_case(sorvel, work):
    """The writer keeps the pipe open: the preview ends all the same."""
    with open(SAMPLE, "rb") as f:
        data = f.read()
    out = os.path.join(work, "sheet.png")
    p = subprocess.Popen([sorvel, "preview", "-", "-o", out, "--frames", "2,5"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        p.stdin.write(data)  # less than a pipe holds
        p.stdin.flush()
        rc = p.wait(timeout=PIPE_WAIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise Failure("FAILED: preview waited on an open pipe past the frames it needs")
    finally:
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
    err = p.stderr.read().decode(errors="replace")
    check(rc == 0, "preview of a pipe: exit %d: %s" % (rc, err))
    img = png_pixels(out)
    check(img.shape[0] > 2 * 240, "two rows expected, the sheet is %d high" % img.shape[0])


def bad_case(sorvel, work, name):
    args, code, text = BAD[name]
    fill = {"sample": SAMPLE, "out": os.path.join(work, "sheet.png"), "work": work}
    p = run_any([sorvel, "preview"] + [a.format(**fill) for a in args])
    err = p.stderr.decode(errors="replace")
    check(p.returncode == code, "%s: exit %d, not %d: %s" % (name, p.returncode, code, err))
    check(text in err, "%s: %r not in the message: %s" % (name, text, err))
    check(not os.path.exists(fill["out"]), "%s: a sheet was written" % name)


# info --plot: the embedded panel's bars, and the main stream's.
PLOT_MAIN, PLOT_EMB = (40, 110, 220), (230, 120, 20)


def plot_case(sorvel, work):
    codec = "h264"
    main, emb, muxed = (os.path.join(work, n) for n in ("main.264", "emb.264", "muxed.264"))
    flat_stream(main, codec, "yuv420p", (MW, MH), MAIN_RGB, 10)
    flat_stream(emb, codec, "yuv420p", (EW, EH), EMB_RGB, 10)
    run([sorvel, "mux", "--main", main, "--embedded", emb, "-q", "-o", muxed])
    # Frames 10 to 19 without embedded data: a dropout.
    gapped = os.path.join(work, "gapped.264")
    with open(gapped, "wb") as out:
        for part in (muxed, main, muxed):
            with open(part, "rb") as f:
                out.write(f.read())
    plot = os.path.join(work, "plot.png")
    with_plot = run([sorvel, "info", gapped, "--plot", plot]).stdout
    without = run([sorvel, "info", gapped]).stdout
    check(with_plot == without, "info's report differs with --plot:\n%s\n%s" % (with_plot, without))
    img = png_pixels(plot)
    check(img.shape[1] == 800, "chart %d wide, not 800" % img.shape[1])
    main_cols = near(img, PLOT_MAIN, 0).any(axis=0)
    emb_cols = near(img, PLOT_EMB, 0).any(axis=0)
    xs = np.nonzero(main_cols)[0]
    check(len(xs) > 0, "no main stream bars")
    left, right = xs.min(), xs.max() + 2  # the last bar leaves its last column empty
    per = (right - left) / 30
    for frame in range(30):
        x = int(left + (frame + 0.5) * per)
        check(main_cols[x], "no main stream bar for frame %d (column %d)" % (frame, x))
        dropped = 10 <= frame < 20
        check(emb_cols[x] != dropped, "frame %d: embedded bar %s" % (frame, "where none" if dropped else "missing"))
    # Every bar stands apart: 30 frames, 30 runs.
    check(len(runs(emb_cols)) == 20, "%d embedded bars, not 20" % len(runs(emb_cols)))
    bad = run_any([sorvel, "info", gapped, "--plot", os.path.join(work, "no", "such", "plot.png")])
    check(bad.returncode == 1 and b"no/such" in bad.stderr, "a bad --plot path: exit %d" % bad.returncode)


def case_names():
    return (["flat." + n for n in FLAT] + ["order." + n for n in ORDER] + ["seek." + n for n in SEEK] +
            ["layout", "pipe", "plot"] +
            ["bad." + b for b in BAD])


def main():
    a, work = case_arguments(case_names())
    if work is None:
        return
    sorvel = a.sorvel
    kind, _, rest = a.case.partition(".")
    if kind == "flat":
        flat_case(sorvel, work, rest)
    elif kind == "order":
        order_case(sorvel, work, rest)
    elif kind == "seek":
        seek_case(sorvel, work, rest)
    elif kind == "layout":
        layout_case(sorvel, work)
    elif kind == "pipe":
        pipe_case(sorvel, work)
    elif kind == "plot":
        plot_case(sorvel, work)
    else:
        bad_case(sorvel, work, rest)
    print("ok", a.case)


if __name__ == "__main__":
    main()
