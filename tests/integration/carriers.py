#!/usr/bin/python3
"""Muxed streams through the carriers they meet in practice, then split.

One case is a codec, a layout and a carrier. The main stream (x264/x265,
B-frames, several slices) is muxed with an embedded stream of another size
and a description per frame, in the layout's way; the muxed stream is split
directly, and carried (FFmpeg's MP4, Matroska and MPEG-TS muxers and back to
Annex B, FFmpeg's delimiter-inserting bitstream filter, GStreamer's parser)
and then split, or given to GStreamer's parser and the plugin's sorveldemux.
The carried split must give every embedded unit and every description of the
direct split byte for byte, the direct split's main stream unit for unit but
for delimiters and repeated parameter sets the carrier added, the same
decoded frames, and `sorvel info` the counts it gave before the carrier; less
only what KNOWN_LOSSES (the table in docs/format.md) says the carrier loses.
Every verdict is printed, so a failing case says all it lost; --report turns
the cases' results into a table.
"""
import argparse
import glob
import json
import os
import re
import shutil
import sys

from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, FRAMES, HRD264, HRD265, H, W, X264, X265, Failure,
                     added_by_carrier, added_by_producer, carriage_behind, carriage_place_problem, delimiter_ahead,
                     descriptions, encode, expected_start_code, framemd5, in_header_run, is_aud, is_carriage,
                     is_parameter_set, is_prefix_sei, is_vcl, main_difference, names, run, unit_list_difference,
                     units)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "gst", "tests"))
from pipelines import expected_descriptions, posted_descriptions  # noqa: E402

# Main streams: (x264 parameters, x265 parameters). All have B-frames and
# several slices; "sei" access units begin with buffering period / picture
# timing SEI, "aud" ones with the encoder's own delimiter.
MAINS = {
    "plain": (X264 + ":bframes=3:slices=3", X265 + ":bframes=3:ctu=16:slices=3"),
    "sei": (X264 + ":bframes=2:slices=2:" + HRD264, X265 + ":bframes=2:ctu=16:slices=2:" + HRD265),
    "aud": (X264 + ":bframes=2:slices=2:aud=1", X265 + ":bframes=2:ctu=16:slices=2:aud=1"),
}
# "sei_first": the "sei" main with the first access unit's SEI units moved
# ahead of its parameter sets, as some producers write it (and MP4 round
# trips give): the whole first access unit is SEI-led.
MAINS["sei_first"] = MAINS["sei"]
EMBEDDED = (X264 + ":bframes=2", X265 + ":bframes=2")

# layout: (main stream, mux options, where the carriage goes)
#   "first": every access unit begins with the carriage, no delimiter (what
#            other producers write, and mux's default where the main stream
#            has no delimiters), its own SEI units behind it where it has
#            them
#   "behind_aud": every access unit begins with a delimiter (the main
#            stream's own, or one mux adds), the carriage stands behind the
#            access unit's own parameter sets and SEI units, ahead of its
#            first slice
LAYOUTS = {
    "carriage_first": ("plain", [], "first"),
    "sei_led": ("sei", [], "first"),
    "aud_led": ("aud", [], "behind_aud"),
    "aud_always": ("plain", ["--aud", "always"], "behind_aud"),
    "sei_always": ("sei", ["--aud", "always"], "behind_aud"),
    "sei_first": ("sei_first", [], "first"),
    "sei_first_always": ("sei_first", ["--aud", "always"], "behind_aud"),
}

# carrier: (container, commands from {src} to {dst}, Annex B both); {tmp}
# is the container file, {fmt} FFmpeg's raw format, {parse}/{caps}
# GStreamer's parser and caps. The container "demux" is the plugin's
# sorveldemux: {dst} is its main stream, {emb} its embedded one, and its
# descriptions are the ones it posts. FFmpeg 5.1 gives the packets of a raw stream
# with B-frames no pts, which the Matroska and TS muxers refuse; setts gives
# each its dts as pts (timestamps only: the bitstream is untouched).
FF = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
RAW_IN = ["-f", "{fmt}", "-framerate", "25", "-i", "{src}"]
BACK = FF + ["-i", "{tmp}", "-c", "copy", "-f", "{fmt}", "{dst}"]
CARRIERS = {
    "mp4": ("mp4", [FF + RAW_IN + ["-c", "copy", "{tmp}"], BACK]),
    "mkv": ("mkv", [FF + RAW_IN + ["-c", "copy", "-bsf:v", "setts=pts=DTS", "{tmp}"], BACK]),
    "ts": ("ts", [FF + RAW_IN + ["-c", "copy", "-bsf:v", "setts=pts=DTS", "{tmp}"], BACK]),
    "aud_bsf": (None, [FF + RAW_IN + ["-c", "copy", "-bsf:v", "{fmt}_metadata=aud=insert", "-f", "{fmt}", "{dst}"]]),
    # h264parse/h265parse drop SEI units ahead of the stream's first SPS
    # (they cannot parse them yet), and a delimiter ahead of such a unit with
    # them. Behind a delimiter mux puts the carriage behind the parameter sets
    # and the own SEI, so only layouts without a delimiter lose it
    # (KNOWN_LOSSES).
    "gst": (None, [["gst-launch-1.0", "-q", "filesrc", "location={src}", "!", "{parse}", "!",
                    "{caps},stream-format=byte-stream,alignment=au", "!", "filesink", "location={dst}"]]),
    "gst_demux": ("demux", [["gst-launch-1.0", "-m", "filesrc", "location={src}", "!", "{parse}", "!", "sorveldemux",
                             "name=d", "post-messages=true", "d.main", "!", "queue", "!", "filesink",
                             "location={dst}", "d.embedded", "!", "queue", "!", "filesink", "location={emb}"]]),
}
GST = {"h264": ("h264parse", "video/x-h264"), "h265": ("h265parse", "video/x-h265")}
PLUGIN = {"dir": None, "preload": ""}  # --plugin-dir, --preload

# Losses of carriers that are not ours to mend: (carrier, layout) -> what the
# carried split must equal instead of the direct one. "ahead_of_first_sps":
# the muxed stream less every unit ahead of its first parameter set, which
# GStreamer's parsers drop: frame 0's carriage where it comes first (mux's
# layout without delimiters, readable by readers that drop the whole leading
# SEI run), and where frame 0 begins with its own SEI the delimiter and those
# SEI units, which they drop from the plain stream too. Behind a delimiter
# the carriage stands behind the parameter sets and is kept. docs/format.md
# has this table.
KNOWN_LOSSES = {(carrier, layout): "ahead_of_first_sps" for carrier in ("gst", "gst_demux")
                for layout in ("carriage_first", "sei_led", "sei_first", "sei_first_always")}

CODECS = ("h264", "h265")
VERDICTS = ("mux_layout", "direct", "units", "descriptions", "main", "decodes", "info")


def case_names():
    return ["%s.%s.%s" % (c, car, lay) for c in CODECS for car in CARRIERS for lay in LAYOUTS]


def carrier_commands(carrier, codec, src, dst, tmp, emb=None):
    container, commands = CARRIERS[carrier]
    parse, caps = GST[codec]
    fields = {"src": src, "dst": dst, "tmp": "%s.%s" % (tmp, container), "fmt": FFMPEG_FORMAT[codec],
              "parse": parse, "caps": caps, "emb": emb}
    return [[a.format(**fields) for a in cmd] for cmd in commands]


def layout_problem(codec, data, where, sei_main):
    """None when every access unit of the muxed stream has its carriage where
    the layout puts it; else the first place it does not. A main stream of
    SEI-led access units must have its own SEI beside the carriage."""
    us = [u for _, u in units(data)]
    carriages = [k for k, u in enumerate(us) if is_carriage(codec, u)]
    if len(carriages) != FRAMES:
        return "%d carriage units for %d frames" % (len(carriages), FRAMES)
    beside = 0
    for k in carriages:
        problem = carriage_place_problem(codec, us, k)
        if problem:
            return problem
        aud = delimiter_ahead(codec, us, k) is not None
        if aud != (where == "behind_aud"):
            return "carriage at unit %d %s: [%s]" % (k, "behind a delimiter" if aud else "without a delimiter ahead",
                                                     names(codec, us, max(0, k - 1), k + 3))
        beside += any(is_prefix_sei(codec, us[j]) and not is_carriage(codec, us[j]) for j in (k - 1, k + 1)
                      if 0 <= j < len(us))
    stray = [k for k, u in enumerate(us) if is_aud(codec, u) and (k == 0 or not in_header_run(codec, us[k - 1]))
             and carriage_behind(codec, us, k) is None]
    if stray:
        k = stray[0]
        return "%d delimiters without the carriage behind them, the first at unit %d: [%s]" % (
            len(stray), k, names(codec, us, max(0, k - 1), k + 3))
    if sei_main and beside == 0:
        return "no access unit has SEI of its own beside the carriage"
    return None


def split(sorvel, codec, src, out):
    run([sorvel, "split", "--codec", codec, src, "-o", out, "-q"])
    ext = EXTENSION[codec]
    read = lambda n, mode="rb": open(os.path.join(out, n), mode).read()
    return read("main." + ext), read("embedded." + ext), read("desc.jsonl", "r")


def info(sorvel, codec, path):
    j = json.loads(run([sorvel, "info", "--codec", codec, "--json", path]).stdout)
    return {k: j[k] for k in ("access_units", "frames_with_embedded", "frames_with_description")}


def mux_supports(sorvel, options):
    text = run([sorvel, "mux", "--help"]).stdout.decode()
    return all(re.search(r"(?<![\w-])%s\b" % re.escape(o), text) for o in options if o.startswith("--"))


def direct_problem(codec, orig_main, orig_emb, desc_text, main, emb, desc):
    """The direct split against what went into mux, so that a carrier is
    compared with a reference that holds everything."""
    eu, gu = units(orig_emb), units(emb)
    if [u for _, u in eu] != [u for _, u in gu]:
        return "embedded stream: " + unit_list_difference(codec, emb, orig_emb)
    for k, ((sc, u), (gsc, _)) in enumerate(zip(eu, gu)):
        if gsc != expected_start_code(sc, u, codec):
            return "embedded unit %d: start code %d, had %d" % (k, gsc, sc)
    if desc != desc_text:
        return "descriptions differ from mux's input"
    d = main_difference(codec, main, orig_main, added_by_producer(codec))
    return "main stream against the encoder's: " + d if d else None


def desc_difference(got, want):
    if got == want:
        return None
    g, w = got.splitlines(), want.splitlines()
    frame = lambda l: json.loads(l)["frame"]
    missing = [frame(l) for l in w if l not in g]
    extra = [frame(l) for l in g if l not in w]
    return "descriptions of frames %s missing, %s extra (%d lines, %d expected)" % (missing, extra, len(g), len(w))


def from_first_parameter_set(codec, data):
    start, pos = None, 0
    for sc, u in units(data):
        at = data.index(u, pos) - sc
        if is_parameter_set(codec, u):
            start = at
            break
        pos = at + sc + len(u)
    return data if start is None else data[start:]


def sei_ahead_of_parameter_sets(codec, data):
    """The stream with its first access unit's SEI units moved ahead of its
    parameter sets (the first access unit ends at its first slice)."""
    us = units(data)
    k = next(k for k, (_, u) in enumerate(us) if is_vcl(codec, u))
    head = [u for _, u in us[:k]]
    moved = [u for u in head if is_prefix_sei(codec, u)] + [u for u in head if not is_prefix_sei(codec, u)]
    return b"".join(b"\0\0\0\1" + u for u in moved) + data[data.index(us[k][1]) - us[k][0]:]


def run_case(sorvel, work, codec, carrier, layout):
    main_name, mux_opts, where = LAYOUTS[layout]
    ci = CODECS.index(codec)
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    res = {"case": "%s.%s.%s" % (codec, carrier, layout), "codec": codec, "carrier": carrier, "layout": layout,
           "verdicts": {}, "notes": {}, "pipeline": []}
    # The commands as run, in the case's directory with sorvel on the path.
    show = lambda cmd: " ".join(cmd).replace(work + os.sep, "").replace(sorvel, "sorvel")
    verdict = lambda key, problem: (res["verdicts"].__setitem__(key, problem is None),
                                    problem is None or res["notes"].__setitem__(key, problem))

    res["pipeline"].append(show(encode(p("main." + ext), codec, MAINS[main_name][ci], "yuv420p", (W, H), "testsrc")))
    if main_name == "sei_first":
        data = open(p("main." + ext), "rb").read()
        with open(p("main." + ext), "wb") as f:
            f.write(sei_ahead_of_parameter_sets(codec, data))
        res["pipeline"].append("(the first access unit's SEI units moved ahead of its parameter sets)")
    res["pipeline"].append(show(encode(p("emb." + ext), codec, EMBEDDED[ci], "yuv420p", (EW, EH), "testsrc2")))
    desc_text = descriptions(FRAMES, res["case"])
    with open(p("in.jsonl"), "w") as f:
        f.write(desc_text)
    if not mux_supports(sorvel, mux_opts):
        raise Failure("sorvel mux has no %s: layout %s cannot be made" % (" ".join(mux_opts), layout))
    muxed = p("muxed." + ext)
    mux = [sorvel, "mux", "--codec", codec, "--main", p("main." + ext), "--embedded", p("emb." + ext),
           "--desc", p("in.jsonl"), "-o", muxed, "-q"] + mux_opts
    run(mux)
    res["pipeline"].append(show(mux))
    verdict("mux_layout", layout_problem(codec, open(muxed, "rb").read(), where, main_name.startswith("sei")))

    d_main, d_emb, d_desc = split(sorvel, codec, muxed, p("direct"))
    verdict("direct", direct_problem(codec, open(p("main." + ext), "rb").read(), open(p("emb." + ext), "rb").read(),
                                     desc_text, d_main, d_emb, d_desc))

    demux = CARRIERS[carrier][0] == "demux"
    carried = p("carried/main." + ext) if demux else p("carried." + ext)
    os.makedirs(p("carried"), exist_ok=True)
    # GStreamer's plugin registry in the case's directory, not under $HOME.
    env = dict(os.environ, GST_REGISTRY_1_0=p("gst-registry.bin"))
    if demux:
        env.update(GST_PLUGIN_PATH=PLUGIN["dir"])
        if PLUGIN["preload"]:
            env.update(LD_PRELOAD=PLUGIN["preload"], ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for cmd in carrier_commands(carrier, codec, muxed, carried, p("carrier"), p("carried/embedded." + ext)):
        posted = run(cmd, env=env).stdout.decode(errors="replace")
        res["pipeline"].append(show(cmd))
    if demux:
        c_main, c_emb = (open(p("carried/%s.%s" % (n, ext)), "rb").read() for n in ("main", "embedded"))
        c_desc = posted_descriptions(posted)
    else:
        res["pipeline"].append(show([sorvel, "split", "--codec", codec, carried, "-o", p("carried"), "-q"]))
        c_main, c_emb, c_desc = split(sorvel, codec, carried, p("carried"))
    direct_counts = (len(units(d_emb)), d_desc.count("\n"))
    loss = KNOWN_LOSSES.get((carrier, layout))
    expected = muxed
    if loss == "ahead_of_first_sps":
        expected = p("expected." + ext)
        with open(expected, "wb") as f:
            f.write(from_first_parameter_set(codec, open(muxed, "rb").read()))
        d_main, d_emb, d_desc = split(sorvel, codec, expected, p("expected"))
        res["notes"]["known_loss"] = "the units ahead of the stream's first parameter set"

    verdict("units", None if c_emb == d_emb else
            (unit_list_difference(codec, c_emb, d_emb) or "same units, other start codes"))
    if demux:
        verdict("descriptions", None if c_desc == expected_descriptions(d_desc) else
                "%d descriptions posted, %d expected" % (len(c_desc), d_desc.count("\n")))
    else:
        verdict("descriptions", desc_difference(c_desc, d_desc))
    res["kept"] = {"units": [len(units(c_emb)), direct_counts[0]],
                   "descriptions": [len(c_desc) if demux else c_desc.count("\n"), direct_counts[1]]}
    verdict("main", main_difference(codec, c_main, d_main, added_by_carrier(codec)))
    fd = framemd5(p(("expected" if loss else "direct") + "/main." + ext), codec)
    fc = framemd5(p("carried/main." + ext), codec)
    verdict("decodes", None if fd == fc and len(fd) == FRAMES else
            "%d frames decoded, %d from the direct split, first %d equal" % (
                len(fc), len(fd), next((k for k, (a, b) in enumerate(zip(fd, fc)) if a != b), min(len(fd), len(fc)))))
    if not demux:  # sorveldemux gives no muxed stream to count
        before, after = info(sorvel, codec, expected), info(sorvel, codec, carried)
        verdict("info", None if before == after else "before the carrier %s, after %s" % (before, after))
    return res


def report(results_dir):
    rows = [json.load(open(f)) for f in sorted(glob.glob(os.path.join(results_dir, "*.json")))]
    mark = lambda r, k: "yes" if r["verdicts"].get(k) else ("NO" if k in r["verdicts"] else "-")
    kept = lambda r, k: "%d/%d" % tuple(r["kept"][k]) if "kept" in r else "-"
    print("| carrier | codec | layout | units kept | descriptions kept | " + " | ".join(VERDICTS) + " |")
    print("|" + "---|" * (5 + len(VERDICTS)))
    for r in sorted(rows, key=lambda r: (list(CARRIERS).index(r["carrier"]), r["codec"], list(LAYOUTS).index(r["layout"]))):
        print("| %s | %s | %s | %s | %s | %s |" % (r["carrier"], r["codec"], r["layout"], kept(r, "units"),
                                                  kept(r, "descriptions"), " | ".join(mark(r, k) for k in VERDICTS)))
    for r in rows:
        if r.get("error") or r["notes"]:
            print("\n%s:" % r["case"])
            if r.get("error"):
                print("  error: " + r["error"])
            for k, v in r["notes"].items():
                print("  %s: %s" % (k, v))
            for cmd in r["pipeline"]:
                print("  $ " + cmd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sorvel")
    ap.add_argument("--work")
    ap.add_argument("--case", help="codec.carrier.layout")
    ap.add_argument("--list", action="store_true", help="print the case names")
    ap.add_argument("--report", metavar="DIR", help="table of the results under DIR")
    ap.add_argument("--plugin-dir", help="the built GStreamer plugin's directory, for sorveldemux")
    ap.add_argument("--preload", default="", help="libraries for LD_PRELOAD in gst-launch-1.0, : between them")
    a = ap.parse_args()
    if a.list:
        print(";".join(case_names()))
        return
    if a.report:
        report(a.report)
        return
    codec, carrier, layout = a.case.split(".")
    if CARRIERS[carrier][0] == "demux":
        plugin = os.path.join(a.plugin_dir or "", "libgstsorvel.so")
        if not os.path.exists(plugin):
            print("skipped: no GStreamer plugin built (%s)" % plugin)
            return
        PLUGIN.update(dir=os.path.abspath(a.plugin_dir), preload=a.preload)
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    results = os.path.join(a.work, "results")
    os.makedirs(results, exist_ok=True)
    try:
        res = run_case(a.sorvel, work, codec, carrier, layout)
    except Failure as e:
        res = {"case": a.case, "codec": codec, "carrier": carrier, "layout": layout, "verdicts": {}, "notes": {},
               "error": str(e), "pipeline": []}
    with open(os.path.join(results, a.case + ".json"), "w") as f:
        json.dump(res, f, indent=1)
    for cmd in res["pipeline"]:
        print("$ " + cmd)
    for k in VERDICTS:
        if k in res["verdicts"]:
            print("%-13s %s" % (k, "ok" if res["verdicts"][k] else "LOST: " + res["notes"][k]))
    if res.get("error"):
        sys.exit("FAILED: " + res["error"])
    if not all(res["verdicts"].values()):
        sys.exit("FAILED: " + ", ".join(k for k in VERDICTS if not res["verdicts"].get(k, True)))
    print("ok", a.case)


if __name__ == "__main__":
    main()
