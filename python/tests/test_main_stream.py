"""The main stream: the access unit less the carriage, as the tool and the
plugin give it, on the table of cases their tests read too
(tests/data/main_stream.json); strip_sei=True gives the library's."""
import io
import json
import os
import warnings

import pytest

import sorvel
from conftest import REPO

with open(os.path.join(REPO, "tests", "data", "main_stream.json"), encoding="utf-8") as f:
    CASES = json.load(f)


def mixed_warnings(caught):
    return [w for w in caught if w.category is sorvel.MixedUnitWarning]


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_process_keeps_the_own_sei_unless_strip_sei(library, case):
    au = bytes.fromhex(case["access_unit"])
    for strip, want in ((False, case["main"]), (True, case["main_strip_sei"])):
        with sorvel.Parser(library) as p, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = [p.process(au, case["codec"], strip_sei=strip).main for _ in range(2)]
        assert got == [bytes.fromhex(want)] * 2, strip
        mixed = mixed_warnings(caught)
        # Once for the parser, where the frame comes twice.
        assert len(mixed) == (1 if case["mixed"] else 0), strip
        if mixed:
            assert str(mixed[0].message) == sorvel.MIXED_UNIT_WARNING
            assert mixed[0].filename == __file__


def as_access_units(cases, codec):
    """The cases the cutter gives back one by one when they follow each other."""
    taken = []
    for c in cases:
        aus = [bytes.fromhex(t["access_unit"]) for t in taken + [c]]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", sorvel.SkippedBytesWarning)
            if [bytes(a) for a in sorvel.access_units(b"".join(aus), codec)] == aus:
                taken.append(c)
    return taken


@pytest.mark.parametrize("codec", ["h264", "h265"])
def test_split_file_gives_the_same_main_streams(library, codec, tmp_path):
    cases = as_access_units([c for c in CASES if c["codec"] == codec], codec)
    assert len(cases) >= 4 and any(c["mixed"] for c in cases)
    data = b"".join(bytes.fromhex(c["access_unit"]) for c in cases)
    path = tmp_path / ("in." + codec[1:])
    path.write_bytes(data)
    for strip, key in ((False, "main"), (True, "main_strip_sei")):
        want = [bytes.fromhex(c[key]) for c in cases]
        for name, source in (("path", str(path)), ("BytesIO", io.BytesIO(data)),
                             ("chunks", (data[i:i + 7] for i in range(0, len(data), 7)))):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                got = [r.main for r in sorvel.split_file(source, codec, library=library, strip_sei=strip)]
            assert got == want, (name, strip)
            assert len(mixed_warnings(caught)) == 1, (name, strip)


def test_strip_sei_is_a_keyword():
    with pytest.raises(TypeError):
        sorvel.split_file("x.264", "h264", None, None, False, True)
