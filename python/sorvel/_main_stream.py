"""The main stream as the tools give it: the access unit less the carriage
units, in every layout. The library drops every SEI unit of a frame that an
SEI unit leads; behind a delimiter it keeps them already. The command-line
tool and the GStreamer plugin follow the same rule (tools/common's
main_stream), tested by the same table of cases (tests/data/main_stream.json).
"""
from __future__ import annotations

import re
from typing import Any, Callable, List, Tuple

from ._native import Codec

DESCRIPTION_TYPE = 250
LAST_CARRIAGE_TYPE = 255
_STOP_BYTE = 0x80
_START = re.compile(b"\x00\x00\x01")
_ESCAPE = re.compile(b"\x00\x00\x03")

# The tool's and the plugin's text (tools/common/main_stream.cpp).
MIXED_UNIT_WARNING = ("an SEI unit holds a message of payload type 250 to 255 behind one of another type: not read "
                      "as carriage, it stays in the main stream (warned once)")


class MixedUnitWarning(UserWarning):
    """An SEI unit with a message of type 250 to 255 behind one of another
    type: the library does not read it, and it stays in the main stream.
    Given once a run (a Parser, a split_file).

    >>> import warnings, sorvel
    >>> warnings.simplefilter("error", sorvel.MixedUnitWarning)
    """


def _type(codec: Codec, b0: int) -> int:
    return (b0 >> 1) & 0x3F if codec == Codec.H265 else b0 & 0x1F


def _is_sei(codec: Codec, t: int) -> bool:
    return t == (39 if codec == Codec.H265 else 6)


def _in_run(codec: Codec, t: int) -> bool:
    """Delimiters, parameter sets and SEI units: where the library reads
    carriage behind a delimiter."""
    if codec == Codec.H265:
        return 32 <= t <= 35 or t == 39
    return t in (6, 7, 8, 9, 13, 15)


def units(data: Any, lo: int, hi: int) -> List[Tuple[int, int, int]]:
    """(start, header, end) of the NAL units of data[lo:hi], as the tool
    finds them: zeros ahead of a start code belong to it."""
    found: List[Tuple[int, int, int]] = []
    floor = lo
    for m in _START.finditer(data, lo, hi):
        one = m.start() + 2
        start = m.start()
        while start > floor and data[start - 1] == 0:
            start -= 1
        if found:
            s, h, _ = found[-1]
            found[-1] = (s, h, start)
        found.append((start, one + 1, hi))
        floor = one + 1
    return found


def reads_as_carriage(codec: Codec, data: Any, header: int, end: int) -> bool:
    """An SEI unit whose first message has payload type 250 to 255, read as
    the library reads it: a last byte of 0x80 is the stop byte, another last
    byte loses its lowest set bit."""
    if end <= header or not _is_sei(codec, _type(codec, data[header])):
        return False
    h = header + (2 if codec == Codec.H265 else 1)
    if end < h:
        return False
    last = data[end - 1]
    data_end = end - 1 if last == _STOP_BYTE else end

    def at(i: int) -> int:
        return last & (last - 1) if i == end - 1 else data[i]

    if h >= data_end:
        return False
    first = at(h)
    if first != 0xFF:
        return first >= DESCRIPTION_TYPE
    return h + 1 < data_end and at(h + 1) == 0


def holds_carriage_behind_other(codec: Codec, data: Any, header: int, end: int) -> bool:
    """An SEI unit whose first message is of another type, with a message of
    type 250 to 255 behind it."""
    if end <= header or not _is_sei(codec, _type(codec, data[header])) or \
            reads_as_carriage(codec, data, header, end):
        return False
    raw = _ESCAPE.sub(b"\x00\x00", bytes(data[header + (2 if codec == Codec.H265 else 1):end]))
    pos, n, first = 0, len(raw), True

    def ff_coded() -> int:
        nonlocal pos
        value = 0
        while True:
            if pos >= n:
                return -1
            b = raw[pos]
            pos += 1
            value += b
            if b != 0xFF:
                return value

    while True:
        t = ff_coded()
        if t < 0:
            return False
        if not first and DESCRIPTION_TYPE <= t <= LAST_CARRIAGE_TYPE:
            return True
        first = False
        size = ff_coded()
        if size < 0 or pos + size > n:
            return False
        pos += size


class MainStream:
    """The rule, with its state of a run: `warn` turns true once, at the
    first frame that holds a mixed unit, for the caller to warn."""

    __slots__ = ("warned", "warn")

    def __init__(self) -> None:
        self.warned = False
        self.warn = False

    def _mixed(self) -> None:
        self.warned = self.warn = True

    def take(self, codec: Codec, data: Any, lo: int, hi: int, main_len: int, library_main: Callable[[], bytes],
             strip_sei: bool) -> bytes:
        """The main stream of the access unit data[lo:hi], given the length
        of the library's main stream and a function that copies it out;
        strip_sei: the library's main stream."""
        # The first unit's header: behind 00 00 01 or 00 00 00 01 nearly always.
        h = -1
        if hi - lo >= 4 and data[lo] == 0 and data[lo + 1] == 0:
            if data[lo + 2] == 1:
                h = lo + 3
            elif data[lo + 2] == 0 and data[lo + 3] == 1:
                h = lo + 4
        if h < 0:
            m = _START.search(data, lo, hi)
            h = m.start() + 3 if m is not None else hi
        if h >= hi:
            return library_main()
        t = _type(codec, data[h])
        if not _is_sei(codec, t):
            if not self.warned and _in_run(codec, t):
                for s, uh, e in units(data, lo, hi):
                    if e <= uh or not _in_run(codec, _type(codec, data[uh])):
                        break
                    if holds_carriage_behind_other(codec, data, uh, e):
                        self._mixed()
                        break
            return library_main()
        if main_len > hi - lo:
            return library_main()
        lead = hi - main_len
        kept = []
        for s, uh, e in units(data, lo, lead):
            if not self.warned and holds_carriage_behind_other(codec, data, uh, e):
                self._mixed()
            if not strip_sei and not reads_as_carriage(codec, data, uh, e):
                kept.append(bytes(data[s:e]))
        if not kept:
            return library_main()
        return b"".join(kept) + library_main()
