#!/usr/bin/python3
"""Prints each frame's description as sorveldemux attaches it to the main
stream's buffers, read in a pad probe, as JSON Lines like `sorvel split
--desc` writes them:

    GST_PLUGIN_PATH=... descriptions.py muxed.264
"""
import json
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

def on_main_buffer(pad, info, frames):
    buf = info.get_buffer()
    # snippet: gst-python
    meta = buf.get_custom_meta("SorvelDescriptionMeta")
    if meta is not None:
        s = meta.get_structure()
        rows = [list(row) for row in s.get_value("rows")]  # Gst.ValueArray of Gst.ValueArray
        print(json.dumps({"frame": frames[0], "channel_num": s.get_value("channel_num"),
                          "desc_ext": s.get_value("desc_ext"), "desc_param": s.get_value("desc_param"),
                          "rows": rows}, separators=(",", ":")))
    # end snippet
    frames[0] += 1
    return Gst.PadProbeReturn.OK


def main():
    path = sys.argv[1]
    parser = "h265parse" if path.endswith((".265", ".h265", ".hevc")) else "h264parse"
    Gst.init(None)
    pipeline = Gst.parse_launch("filesrc name=src ! %s ! sorveldemux name=demux demux.main ! fakesink" % parser)
    pipeline.get_by_name("src").set_property("location", path)
    frames = [0]
    pad = pipeline.get_by_name("demux").get_static_pad("main")
    pad.add_probe(Gst.PadProbeType.BUFFER, on_main_buffer, frames)

    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is None:
        sys.exit("descriptions.py: no end of stream within 60 s")
    if msg.type == Gst.MessageType.ERROR:
        err, debug = msg.parse_error()
        sys.exit("descriptions.py: %s (%s)" % (err.message, debug))


if __name__ == "__main__":
    main()
