"""Cuts an Annex B byte stream into access units.

A new access unit begins, once the previous one holds a slice, at the first
of: an access unit delimiter, a parameter set, a prefix SEI unit, one of the
reserved types that may lead a picture, or the first slice of a new picture
(first_mb_in_slice 0 in H.264, first_slice_segment_in_pic_flag in H.265).
Zero bytes before a start code belong to it.
"""

_H264_LEADING = frozenset([6, 7, 8, 9, 14, 15, 16, 17, 18])
_H265_LEADING = frozenset([32, 33, 34, 35, 39, 41, 42, 43, 44] + list(range(48, 56)))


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


def _begins_picture(data, header, codec):
    """Whether the unit at `header` is a slice, and whether it is a first one."""
    if codec == 0:
        kind = data[header] & 0x1F
        if 1 <= kind <= 5:
            return True, header + 1 < len(data) and data[header + 1] & 0x80 != 0
        return False, kind in _H264_LEADING
    kind = (data[header] >> 1) & 0x3F
    if kind <= 31:
        return True, header + 2 < len(data) and data[header + 2] & 0x80 != 0
    return False, kind in _H265_LEADING


def access_units(data, codec):
    """Yields the access units of `data` (bytes, bytearray or mmap) as slices
    of it. Bytes ahead of the first start code stay with the first access
    unit."""
    if isinstance(data, memoryview):
        data = data.tobytes()
    au_start = 0
    seen_slice = False
    for start, header in units(data):
        if header >= len(data):
            break
        is_slice, leads = _begins_picture(data, header, codec)
        if seen_slice and leads and start > au_start:
            yield data[au_start:start]
            au_start = start
            seen_slice = False
        if is_slice:
            seen_slice = True
    if au_start < len(data):
        yield data[au_start:]
