"""Cuts an Annex B byte stream into access units.

Openers are the units that may come ahead of a picture's slices: access unit
delimiters, parameter sets, prefix SEI units and the other types that may
lead a picture (H.264: 6-9 and 14-18, prefix units and subset parameter sets
among them; H.265: 32-35, 39, 41-44 and 48-55). A first slice is one with
first_mb_in_slice 0 in H.264 (types 1-5; the first bit after the header is
set) or first_slice_segment_in_pic_flag in H.265. Once an access unit holds a slice:

- H.264: the first opener after its last slice begins the next access unit
  when the next slice is a first slice, and nothing when it is another slice
  of the same picture (openers may sit between two slices of one picture). A
  first slice with no opener ahead of it begins the next access unit itself.
  Coded slice extensions (20, 21: the other layers or views of SVC, MVC and
  3D-AVC) never begin an access unit but are slices of the one they are in.
- H.265: the first opener after its last slice begins the next access unit,
  else a first slice does. Units with nuh_layer_id above 0 never begin one;
  their slices belong to the access unit of the base-layer picture they
  follow.

Openers after the last slice of the stream begin an access unit of their own,
which holds no picture. Zero bytes before a start code belong to it. Bytes
ahead of the first start code belong to no access unit: they are skipped with
a warning (SkippedBytesWarning), as the command-line tool does.
"""

import warnings

from ._native import CODEC_H264, CODEC_H265


class SkippedBytesWarning(UserWarning):
    """Bytes ahead of the first start code, which belong to no access unit."""

_H264_OPENERS = frozenset([6, 7, 8, 9, 14, 15, 16, 17, 18])
_H265_OPENERS = frozenset([32, 33, 34, 35, 39, 41, 42, 43, 44] + list(range(48, 56)))
_CODEC_NAMES = {"h264": CODEC_H264, "avc": CODEC_H264, "264": CODEC_H264,
                "h265": CODEC_H265, "hevc": CODEC_H265, "265": CODEC_H265}


def codec_of(codec):
    """0/1, or a name such as "h264", "hevc"."""
    if isinstance(codec, str):
        try:
            return _CODEC_NAMES[codec.lower()]
        except KeyError:
            raise ValueError("unknown codec %r" % codec) from None
    # True and 1.0 equal 1 but are no codec numbers.
    if not isinstance(codec, (bool, float)) and codec in (CODEC_H264, CODEC_H265):
        return int(codec)
    raise ValueError("unknown codec %r" % (codec,))


def units(data):
    """(start, header) of every NAL unit: start is the first zero of its
    start code, header the index of its first byte after it."""
    found = []
    pos = 0
    while True:
        i = data.find(b"\x00\x00\x01", pos)
        if i < 0:
            return found
        start = i
        floor = found[-1][1] if found else 0
        while start > floor and data[start - 1] == 0:
            start -= 1
        found.append((start, i + 3))
        pos = i + 3


def _kind(data, header, codec):
    """(slice, first slice, opener) for the unit at `header`; units of H.265
    layers above 0 and H.264 slice extensions are slices that never begin an
    access unit."""
    if codec == CODEC_H264:
        kind = data[header] & 0x1F
        if 1 <= kind <= 5:
            return True, header + 1 < len(data) and data[header + 1] & 0x80 != 0, False
        return kind in (20, 21), False, kind in _H264_OPENERS
    kind = (data[header] >> 1) & 0x3F
    layer = ((data[header] & 1) << 5) | (data[header + 1] >> 3 if header + 1 < len(data) else 0)
    if kind <= 31:
        return True, layer == 0 and header + 2 < len(data) and data[header + 2] & 0x80 != 0, False
    return False, False, layer == 0 and kind in _H265_OPENERS


def access_units(data, codec):
    """Yields the access units of `data` (bytes, bytearray or mmap) as slices
    of it; codec is 0/1 or a name as for codec_of. Bytes ahead of the first
    start code are skipped, with a SkippedBytesWarning."""
    # Checked here, not at the first next(), so a wrong codec fails at once.
    codec = codec_of(codec)
    if isinstance(data, memoryview):
        data = data.tobytes()
    return _cut(data, codec)


def _cut(data, codec):
    seen_slice = False
    candidate = None  # H.264: where the next access unit begins if a first slice follows
    found = units(data)
    au_start = found[0][0] if found else len(data)
    if au_start > 0:
        warnings.warn("%d bytes ahead of the first start code skipped" % au_start, SkippedBytesWarning, stacklevel=3)
    for k, (start, header) in enumerate(found):
        if header >= (found[k + 1][0] if k + 1 < len(found) else len(data)):
            continue  # an empty unit: nothing to tell by
        is_slice, first_slice, opener = _kind(data, header, codec)
        cut = None
        if is_slice:
            if seen_slice and first_slice:
                cut = start if candidate is None else candidate
            candidate = None
            seen_slice = True
        elif opener and seen_slice and candidate is None:
            if codec == CODEC_H264:
                candidate = start
            else:
                cut = start
                seen_slice = False
        if cut is not None and cut > au_start:
            yield data[au_start:cut]
            au_start = cut
    if candidate is not None and candidate > au_start:
        yield data[au_start:candidate]
        au_start = candidate
    if au_start < len(data):
        yield data[au_start:]
