"""Producer side for the tests: carries the access units of one stream, and
a description per frame, in SEI units ahead of another stream's frames."""
import sys

from sorvel.annexb import access_units, units


def nal_units(au):
    """NAL units of one access unit, without start codes or the zeros
    ahead of them."""
    found = units(au)
    ends = [s for s, _ in found[1:]] + [len(au)]
    return [bytes(au[h:e]) for (_, h), e in zip(found, ends)]


def escape(rbsp, hdr):
    out = bytearray(rbsp[:hdr])
    zeros = 0
    for b in rbsp[hdr:]:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def unescape(ebsp, hdr):
    out = bytearray(ebsp[:hdr])
    zeros = 0
    for b in ebsp[hdr:]:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def ff_coded(value):
    return b"\xff" * (value // 255) + bytes([value % 255])


def message(payload_type, payload):
    return ff_coded(payload_type) + ff_coded(len(payload)) + payload


def description(channel_num, ext, param, rows):
    body = bytearray([channel_num, ext, param, len(rows)])
    for r in rows:
        for v in r[:4]:
            body += v.to_bytes(2, "big")
        if ext:
            body += bytes(r[4:6])
    return bytes(body)


def is_slice(unit, codec):
    return (unit[0] & 0x1F) in range(1, 6) if codec == 0 else (unit[0] >> 1) & 0x3F <= 31


def strip_leading_sei(au, codec):
    """The access unit from its first unit that is not an SEI unit on."""
    for start, header in units(au):
        if header >= len(au):
            break
        kind = au[header] & 0x1F if codec == 0 else (au[header] >> 1) & 0x3F
        if kind != (6 if codec == 0 else 39):
            return bytes(au[start:])
    return b""


def rows_for(frame_no):
    """A frame's description rows: every column moves with the frame."""
    return [[(frame_no * 257 + r) & 0xFFFF, r, 65535 - frame_no, 0x1234, frame_no & 0xFF, r & 0xFF]
            for r in range(1 + frame_no % 3)]


def mux(main, embedded, codec):
    """Returns (muxed stream, expected main stream, expected embedded stream,
    descriptions). Slices travel as payload type 255, other units as 251."""
    hdr = 1 if codec == 0 else 2
    sei_header = b"\x06" if codec == 0 else b"\x4e\x01"
    muxed, want_main, want_emb, descs = bytearray(), bytearray(), bytearray(), []
    emb_aus = list(access_units(embedded, codec))
    for i, au in enumerate(access_units(main, codec)):
        ext = i % 2
        rows = rows_for(i)
        msgs = [message(250, description(1, ext, i & 0xFF, rows))]
        descs.append((1, ext, i & 0xFF, [r if ext else r[:4] + [0, 0] for r in rows]))
        for unit in nal_units(emb_aus[i]) if i < len(emb_aus) else []:
            if is_slice(unit, codec):
                msgs.append(message(255, unescape(unit, hdr)))
                want_emb += (b"\x00\x00\x00\x01" if unit[hdr] & 0x80 else b"\x00\x00\x01") + unit
            else:
                msgs.append(message(251, unescape(unit, hdr)))
                want_emb += b"\x00\x00\x00\x01" + unit
        muxed += b"\x00\x00\x00\x01" + sei_header + escape(sei_header + b"".join(msgs) + b"\x80", hdr)[hdr:]
        muxed += au
        want_main += strip_leading_sei(au, codec)
    return bytes(muxed), bytes(want_main), bytes(want_emb), descs


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: mux.py h264|h265 MAIN EMBEDDED OUT")
    c = 0 if sys.argv[1] == "h264" else 1
    with open(sys.argv[2], "rb") as m, open(sys.argv[3], "rb") as e:
        stream = mux(m.read(), e.read(), c)[0]
    with open(sys.argv[4], "wb") as o:
        o.write(stream)
