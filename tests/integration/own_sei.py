#!/usr/bin/python3
"""A main stream's own SEI units that open access units, kept by split, by
sorveldemux and by the Python package, in every layout.

One case is a source and a layout. Sources: x264 open-GOP (recovery-point
SEI opening the open-GOP I pictures' access units, after an MP4 round trip),
x265 with HRD and VBV (picture-timing SEI opening every access unit), x265
with HDR mastering-display and content-light-level SEI. Layouts: mux's
default, --aud always, --aud never (the carriage first, then the main's own
SEI: what other producers write) and another producer's order (the main's
own SEI first, the carriage between them and the rest). The split main
stream must be the source's unit for unit but for delimiters mux added, the
same from sorveldemux (appsrc, one access unit a buffer) and split_file;
split --strip-sei gives the library's, which loses the leading own SEI where
no delimiter leads; the split main written as MP4 has the source's key
frames.
"""
import os
import subprocess
import sys

from streams import (EH, EW, EXTENSION, FFMPEG_FORMAT, H, W, X264, X265, Failure, added_by_producer, case_arguments, check,
                     descriptions, encode, is_aud, is_carriage, is_sei, main_difference, names, run, units)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "python"))
import sorvel  # noqa: E402

FRAMES = 30
MASTER = "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400"
# codec, encoder parameters, pixel format, through MP4, SEI payload type that must open access units
SOURCES = {
    "h264_open_gop": ("h264", X264 + ":open_gop=1:keyint=10:min-keyint=10:scenecut=0:bframes=2", "yuv420p", True, 6),
    "h265_hrd": ("h265", X265 + ":hrd=1:vbv-maxrate=500:vbv-bufsize=1000:keyint=10", "yuv420p", False, 1),
    "h265_hdr": ("h265", X265 + ":keyint=10:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:"
                 "colormatrix=bt2020nc:" + MASTER, "yuv420p10le", False, None),
}
LAYOUTS = {"auto": [], "always": ["--aud", "always"], "never": ["--aud", "never"], "own_first": []}
CAPS = {"h264": "video/x-h264", "h265": "video/x-h265"}


def own_first(codec, data):
    """Each access unit's carriage moved behind the main's own SEI units
    that follow it."""
    out, pending = [], None
    for sc, u in units(data):
        if is_carriage(codec, u):
            pending = (sc, u)
            continue
        if pending is not None and not is_sei(codec, u):
            out.append(pending)
            pending = None
        out.append((sc, u))
    if pending is not None:
        out.append(pending)
    return b"".join(b"\x00" * (sc - 1) + b"\x01" + u for sc, u in out)


def key_frames(path):
    p = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of", "csv=p=0",
             path])
    return sum("K" in line for line in p.stdout.decode().split())


def gst_main(plugin_dir, work, codec, path, out):
    """sorveldemux's main pad, fed one access unit a buffer (appsrc)."""
    env = dict(os.environ, GST_PLUGIN_PATH=plugin_dir, GST_REGISTRY_1_0=os.path.join(work, "registry.bin"))
    run([sys.executable, os.path.abspath(__file__), "--gst-feed", codec, path, out], env=env)
    return open(out, "rb").read()


def gst_feed(codec, path, out):
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    pipe = Gst.parse_launch("appsrc name=src format=time caps=%s,stream-format=byte-stream,alignment=au ! "
                            "sorveldemux name=d d.main ! queue ! filesink location=%s d.embedded ! queue ! fakesink"
                            % (CAPS[codec], out))
    src = pipe.get_by_name("src")
    pipe.set_state(Gst.State.PLAYING)
    for k, au in enumerate(sorvel.access_units(open(path, "rb").read(), codec)):
        buf = Gst.Buffer.new_wrapped(bytes(au))
        buf.pts = buf.dts = k * Gst.SECOND // 25
        check(src.emit("push-buffer", buf) == Gst.FlowReturn.OK, "push-buffer failed at %d" % k)
    src.emit("end-of-stream")
    msg = pipe.get_bus().timed_pop_filtered(30 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipe.set_state(Gst.State.NULL)
    if msg is None or msg.type != Gst.MessageType.EOS:
        raise Failure("FAILED: no EOS from sorveldemux: %s" % (str(msg.parse_error()) if msg else "timed out",))


def run_case(a, work, source, layout):
    codec, params, pix, via_mp4, opener = SOURCES[source]
    ext = EXTENSION[codec]
    p = lambda n: os.path.join(work, n)
    main = p("main." + ext)
    if via_mp4:
        cmd = encode(p("og.264"), codec, params, pix, (W, H), "testsrc", FRAMES)
        run(cmd[:-3] + ["-f", "mp4", p("og.mp4")])
        run(["ffmpeg", "-v", "error", "-y", "-i", p("og.mp4"), "-c", "copy", "-f", FFMPEG_FORMAT[codec], main])
    else:
        encode(main, codec, params, pix, (W, H), "testsrc", FRAMES)
    encode(p("emb." + ext), codec, X264 if codec == "h264" else X265, "yuv420p", (EW, EH), "testsrc2", FRAMES)
    src = open(main, "rb").read()
    # What the case is about: own SEI units leading access units.
    aus = [[u for _, u in units(bytes(x))] for x in sorvel.access_units(src, codec)]
    check(len(aus) == FRAMES, "%d access units" % len(aus))
    if opener is not None:
        led = [k for k, us in enumerate(aus) if is_sei(codec, us[0]) and
               any(is_sei(codec, u) and u[2 if codec == "h265" else 1] == opener for u in us)]
        check(len(led) >= 2, "SEI of type %d opens %d access units: %s" % (opener, len(led), names(codec, aus[1])))
    else:
        check(any(is_sei(codec, u) and u[2] == 137 for us in aus for u in us), "no mastering-display SEI")

    with open(p("in.jsonl"), "w") as f:
        f.write(descriptions(FRAMES, source + layout))
    muxed = p("muxed." + ext)
    run([a.sorvel, "mux", "-q", "--codec", codec, "--main", main, "--embedded", p("emb." + ext), "--desc",
         p("in.jsonl"), "-o", muxed] + LAYOUTS[layout])
    if layout == "own_first":
        data = own_first(codec, open(muxed, "rb").read())
        with open(muxed, "wb") as f:
            f.write(data)
    lead_own = sum(1 for x in sorvel.access_units(open(muxed, "rb").read(), codec)
                   if (lambda us: not is_aud(codec, us[0]) and sum(is_sei(codec, u) for u in us[:3]) >= 2)(
                       [u for _, u in units(bytes(x))]))

    split_main = p("split." + ext)
    run([a.sorvel, "split", "-q", "--codec", codec, muxed, "--main", split_main, "--embedded", p("e." + ext)])
    got = open(split_main, "rb").read()
    d = main_difference(codec, got, src, added_by_producer(codec))
    check(d is None, "split: " + str(d))
    payloads = lambda path: [u for _, u in units(open(path, "rb").read())]
    check(payloads(p("e." + ext)) == payloads(p("emb." + ext)), "embedded units differ")

    stripped = p("stripped." + ext)
    run([a.sorvel, "split", "-q", "--strip-sei", "--codec", codec, muxed, "--main", stripped])
    lib_main = open(stripped, "rb").read()
    lib_diff = main_difference(codec, lib_main, src, added_by_producer(codec))
    if opener is not None and layout != "always":
        check(lib_diff is not None, "--strip-sei kept the leading own SEI (%d access units)" % lead_own)
    elif layout == "always":
        check(lib_main == got, "--strip-sei differs behind a delimiter")

    if a.library:
        py = b"".join(r.main for r in sorvel.split_file(muxed, codec, library=a.library))
        check(py == got, "split_file's main stream differs from split's")
        py_lib = b"".join(r.main for r in sorvel.split_file(muxed, codec, library=a.library, strip_sei=True))
        check(py_lib == lib_main, "split_file(strip_sei=True) differs from split --strip-sei")
    else:
        print("split_file not checked: no --library")

    if a.plugin_dir and os.path.exists(a.plugin_dir):
        check(gst_main(a.plugin_dir, work, codec, muxed, p("gst." + ext)) == got,
              "sorveldemux's main stream differs from split's")
    else:
        print("sorveldemux not checked: no built plugin (%s)" % a.plugin_dir)

    run([a.sorvel, "split", "-q", "--codec", codec, muxed, "--main", p("m.mp4")])
    run(["ffmpeg", "-v", "error", "-y", "-f", FFMPEG_FORMAT[codec], "-framerate", "25", "-i", main, "-c", "copy",
         p("src.mp4")])
    want, have = key_frames(p("src.mp4")), key_frames(p("m.mp4"))
    check(have == want, "the split main as MP4 has %d key frames, the source %d" % (have, want))
    if via_mp4:
        check(want == key_frames(p("og.mp4")), "the source's round trip changed its key frames")
    print("ok %s.%s: %d key frames, %d access units led by own SEI in the muxed stream" % (
        source, layout, want, lead_own))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--gst-feed":
        gst_feed(*sys.argv[2:])
        return
    def more(ap):
        ap.add_argument("--plugin-dir")
        ap.add_argument("--library", help="the library's directory, for the Python package")

    names_ = ["%s.%s" % (s, l) for s in SOURCES for l in LAYOUTS]
    a, work = case_arguments(names_, more)
    if work is None:
        return
    source, layout = a.case.split(".")
    try:
        run_case(a, work, source, layout)
    except Failure as e:
        sys.exit(str(e))


if __name__ == "__main__":
    main()
