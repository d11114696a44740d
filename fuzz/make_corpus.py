#!/usr/bin/python3
"""Writes the seed inputs of the frame targets (see frame_script.h):
frames built the way a producer codes them, and frames cut from the real
streams in tests/data/thirdparty, alone and carried inside SEI units."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data", "thirdparty")
# The producer side the Python tests use codes messages the same way.
sys.path[:0] = [os.path.join(ROOT, "python"), os.path.join(ROOT, "python", "tests")]
from mux import description as description_body, escape, message, unescape  # noqa: E402
from sorvel.annexb import units  # noqa: E402


def description(ch, ext, param, rows):
    return message(250, description_body(ch, ext, param, rows))


def embedded(ptype, unit, codec):
    return message(ptype, unescape(unit, 2 if codec else 1))


def sei_unit(codec, messages):
    head = b"\x4e\x01" if codec else b"\x06"
    return head + escape(head + b"".join(messages) + b"\x80", len(head))[len(head):]


def annexb(units, sc=4):
    return b"".join((b"\x00" * (sc - 3) + b"\x00\x00\x01") + u for u in units)


def nal_units(stream):
    """Units of an Annex B stream, without start codes."""
    found = units(stream)
    ends = [s for s, _ in found[1:]] + [len(stream)]
    return [stream[h:e] for (_, h), e in zip(found, ends)]


def script(codec, frames):
    out = bytearray([codec])
    for ctrl, data in frames:
        out += bytes([ctrl]) + struct.pack("<H", len(data)) + data
    return bytes(out)


def real(path, count, cap=1200):
    with open(os.path.join(DATA, path), "rb") as f:
        units = nal_units(f.read(400000))
    return [u[:cap] for u in units[:count]]


def seeds():
    slice264, slice265 = b"\x65\x88\x84\x21", b"\x26\x01\xaf\x09"
    rows = [(1, 2, 3, 0x1234, 5, 6), (0xFFFF, 0, 0x0100, 7, 255, 0)]
    emb264 = [b"\x67\x42\x00\x1e\x00\x00\x03\x01", b"\x68\xce\x38\x80", b"\x65\x00\x00\x00\x01\xb8"]
    emb265 = [b"\x40\x01\x0c\x01\xff\xff", b"\x42\x01\x01\x00\x00\x03\x00", b"\x26\x01\x00\x00\x03\x02"]
    out = {}
    for codec, main, emb in ((0, slice264, emb264), (1, slice265, emb265)):
        msgs = [description(1, 0, 9, rows)] + [embedded(251 + i, u, codec) for i, u in enumerate(emb)]
        msgs.append(embedded(255, emb[-1], codec))
        frame = annexb([sei_unit(codec, msgs), main])
        plain = annexb([main], 3)
        ext = annexb([sei_unit(codec, [description(3, 1, 0, rows * 3)]), main])
        two = annexb([sei_unit(codec, msgs[:2]), sei_unit(codec, msgs[2:]), main], 3)
        only_sei = annexb([sei_unit(codec, msgs)])
        stop = annexb([sei_unit(codec, [message(5, b"\x11" * 16)] + msgs), main])
        # Carriers put a delimiter first; the main stream's own SEI stays.
        aud = b"\x09\xf0" if codec == 0 else b"\x46\x02\x50"
        user = sei_unit(codec, [message(5, b"\x22" * 16)])
        delimited = annexb([aud, sei_unit(codec, msgs[:2]), user, sei_unit(codec, msgs[2:]), main])
        delimited_end = annexb([aud, user, sei_unit(codec, msgs)], 3)
        sets = [b"\x67\x42\xc0\x1e", b"\x68\xce\x38\x80"] if codec == 0 else [b"\x40\x01\x0c", b"\x42\x01\x01", b"\x44\x01\xc0"]
        delimited_sets = annexb([aud] + sets + [sei_unit(codec, msgs), user, main])
        # RTP depayloaders put the session's parameter sets ahead of the
        # access unit's delimiter; parsers may drop all but SPS, PPS onwards.
        set_led = annexb(sets + [aud] + sets + [sei_unit(codec, msgs), user, main])
        set_led_plain = annexb(sets + [user, sei_unit(codec, msgs[:2]), main], 3)
        n = f"h26{4 + codec}"
        out[f"{n}_parameter_set_led"] = script(codec, [(0, set_led), (0, set_led_plain), (0, annexb(sets))])
        out[f"{n}_delimited"] = script(codec, [(0, delimited), (0, delimited_end), (0, annexb([aud])), (0, delimited_sets)])
        out[f"{n}_sei_frame"] = script(codec, [(0, frame)])
        out[f"{n}_plain_then_sei"] = script(codec, [(0, plain), (0, frame), (0, ext)])
        out[f"{n}_two_sei_units"] = script(codec, [(0, two), (0, only_sei)])
        out[f"{n}_other_sei_first"] = script(codec, [(0, stop), (0, frame)])
        out[f"{n}_no_start_code"] = script(codec, [(0, b"\x00\x00\x02\x65"), (0, frame), (0x0D, frame)])
        out[f"{n}_grow_shrink"] = script(codec, [(0, frame), (0x1F, frame), (0x0F, ext), (0, frame)])
        out[f"{n}_exact_capacity"] = script(codec, [(0x0E, frame), (0, two)])
        # A huge frame, then windows of short ones: the buffers shrink, once
        # with every shrink refused a block.
        out[f"{n}_huge_then_shrink"] = script(codec, [(0x0C, frame), (0xFB, frame), (0x7B, frame), (0x0F, ext)])
        out[f"{n}_wrong_codec"] = script(1 - codec, [(0, frame), (0, ext)])
    out["invalid_codec"] = script(0xF3, [(0, annexb([slice264]))])
    out["empty_frames"] = script(0, [(0, b""), (0x0D, b""), (0, b"\x00\x00\x01")])

    # Real streams, and their units carried inside SEI units of another frame.
    for codec, path in ((0, "h264/test-25fps.h264"), (0, "h264/cars_320x240.h264"),
                        (0, "h264/test_cif_P_CABAC_slice.264"), (1, "h265/bear.h265"),
                        (1, "h265/h265-dsc-signed.h265"), (1, "h265/counter.hvc")):
        units = real(path, 6)
        name = os.path.splitext(os.path.basename(path))[0]
        out[f"real_{name}"] = script(codec, [(0, annexb(units[:3])), (0, annexb(units[3:], 3))])
        carried = [embedded(251 + (i % 5), u, codec) for i, u in enumerate(units[:4])]
        carrier = annexb([sei_unit(codec, [description(1, 0, 0, rows)] + carried), units[-1][:200]])
        out[f"carried_{name}"] = script(codec, [(0, carrier)])
    return out


def tool_seeds():
    """Streams for the access-unit reader, lines for the description parser
    (see tool_input_fuzzer.cpp)."""
    out = {}
    for codec, path in ((0, "h264/test-25fps.h264"), (0, "h264/test_cif_P_CABAC_slice.264"),
                        (0, "h264/SVA_CL1_E.264"), (1, "h265/counter.hvc"),
                        (1, "h265/h265-dsc-signed.h265"), (1, "h265/seed-multi-slice-per-frame.hevc")):
        with open(os.path.join(DATA, path), "rb") as f:
            head = f.read(3000)
        name = os.path.splitext(os.path.basename(path))[0]
        out[f"stream_{name}"] = bytes([codec << 1, 7, 0]) + head
        out[f"stream_limited_{name}"] = bytes([(codec << 1) | 4, 131, 9]) + b"\x17\x00" + head[:1500]
    lines = [
        b'{"frame":0,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3,4]]}',
        b'{"frame":7,"channel_num":2,"desc_ext":1,"desc_param":9,"rows":[[65535,0,1,2,255,0],[1,1,1,1,1,1]]}\r',
        b'{"frame":1,"channel_num":0,"desc_ext":0,"desc_param":0,"rows":[]}',
        b'{"frame":18446744073709551615,"channel_num":255,"desc_ext":255,"desc_param":255,"rows":[]}',
        b'{"frame":2,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3]]}',
        b'{"frame":-1,"channel_num":1.5,"rows":{}}',
        b'[1,2,3]', b'', b'{"frame":3,"extra":true}',
    ]
    for codec in (0, 1):
        out[f"lines_h26{4 + codec}"] = bytes([(codec << 1) | 1, 0, 0]) + b"\n".join(lines)
    return out


def main():
    for target in sys.argv[1:] or ["api_sequence", "differential", "tool_input"]:
        d = os.path.join(ROOT, "fuzz", "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in (tool_seeds() if target == "tool_input" else seeds()).items():
            with open(os.path.join(d, "seed_" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
