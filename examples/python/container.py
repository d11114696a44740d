"""Splits the video stream of a container (MP4, Matroska, MPEG-TS) with PyAV
(Debian's python3-av) handing its packets over as Annex B: the raw H.264 and
H.265 muxers turn MP4's and Matroska's length-prefixed units and parameter
sets into start codes. Prints one line per frame:
python3 container.py IN.mp4"""
import io
import sys

import av

import sorvel

# snippet: python-container
def annexb_chunks(path):
    """The first video stream of a container, as Annex B bytes a packet at a time."""
    with av.open(path) as src:
        video = src.streams.video[0]
        codec = "hevc" if video.codec_context.name == "hevc" else "h264"
        buf = io.BytesIO()
        out = av.open(buf, "w", format=codec)
        raw = out.add_stream(template=video)
        for packet in src.demux(video):
            if packet.size == 0:
                continue  # the demuxer's end
            packet.stream = raw
            out.mux(packet)
            yield buf.getvalue()
            buf.seek(0)
            buf.truncate()
        out.close()
        yield buf.getvalue()


def split_container(path):
    with av.open(path) as probe:
        codec = probe.streams.video[0].codec_context.name
    return sorvel.split_file(annexb_chunks(path), codec="h265" if codec == "hevc" else "h264")
# end snippet


if __name__ == "__main__":
    for number, frame in enumerate(split_container(sys.argv[1])):
        print(number, len(frame.main), len(frame.embedded), frame.description.rows)
