"""Encodes a moving square with PyAV, attaches its box to every frame as a
description, writes a playable MP4 through PyAV and reads the boxes back
with split_file:  python3 boxes_mp4.py OUT.mp4"""
import struct
from fractions import Fraction
import sys

import av
import numpy as np

import sorvel

WIDTH, HEIGHT, FRAMES, SIDE = 128, 64, 24, 16


def box(n):
    """The square's box in frame n: x, y, width, height."""
    return (n * 4) % (WIDTH - SIDE), (n * 2) % (HEIGHT - SIDE), SIDE, SIDE


def picture(n):
    rgb = np.zeros((HEIGHT, WIDTH, 3), dtype=np.uint8)
    x, y, w, h = box(n)
    rgb[y:y + h, x:x + w] = (255, 200, 0)
    return av.VideoFrame.from_ndarray(rgb, format="rgb24").reformat(format="yuv420p")


def annexb(packet_bytes, extradata):
    """An MP4 sample (4-byte lengths) as Annex B, the parameter sets of the
    avcC record ahead of it."""
    out = bytearray()
    if extradata:
        # avcC: 5 bytes, SPS count, (length, SPS)..., PPS count, (length, PPS)...
        at = 5
        for count_mask in (0x1F, 0xFF):
            count = extradata[at] & count_mask
            at += 1
            for _ in range(count):
                (n,) = struct.unpack_from(">H", extradata, at)
                out += b"\x00\x00\x00\x01" + extradata[at + 2:at + 2 + n]
                at += 2 + n
    at = 0
    while at + 4 <= len(packet_bytes):
        (n,) = struct.unpack_from(">I", packet_bytes, at)
        out += b"\x00\x00\x00\x01" + packet_bytes[at + 4:at + 4 + n]
        at += 4 + n
    return bytes(out)


def main(path):
    encoder = av.CodecContext.create("libx264", "w")
    encoder.width, encoder.height, encoder.pix_fmt = WIDTH, HEIGHT, "yuv420p"
    encoder.time_base = Fraction(1, 25)
    encoder.options = {"bframes": "2", "keyint": "12"}

    output = av.open(path, "w")
    stream = output.add_stream("h264", rate=25)
    stream.width, stream.height, stream.pix_fmt = WIDTH, HEIGHT, "yuv420p"
    written = []  # the boxes in decode order
    # snippet: python-mux
    with sorvel.Muxer("h264", aud="auto") as muxer:
        def write(packets):
            for p in packets:
                frame_no = p.pts  # one tick a frame
                muxed = muxer.mux(bytes(p), rows=[box(frame_no)])  # Annex B from libx264
                out = av.Packet(muxed)
                out.pts, out.dts, out.time_base, out.stream = p.pts, p.dts, encoder.time_base, stream
                output.mux(out)
                written.append(box(frame_no))
        for n in range(FRAMES):
            f = picture(n)
            f.pts = n
            write(encoder.encode(f))
        write(encoder.encode(None))
    # end snippet
    output.close()

    # Back: the MP4 plays, and every sample carries its box.
    with av.open(path) as back:
        decoded = sum(1 for _ in back.decode(video=0))
    with av.open(path) as back:
        extradata = back.streams.video[0].codec_context.extradata
        chunks = [annexb(bytes(p), extradata if p.is_keyframe else b"") for p in back.demux(video=0) if p.size]
    read = [tuple(int(v) for v in f.description.rows[0][:4]) for f in sorvel.split_file(iter(chunks), "h264")]
    print("frames decoded %d, boxes written %d, read back %d" % (decoded, len(written), len(read)))
    if decoded != FRAMES or read != written:
        sys.exit("the boxes did not come back")


if __name__ == "__main__":
    main(sys.argv[1])
