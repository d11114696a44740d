"""The library's messages: caught per call, handed to warnings as
LibraryWarning, never on the program's standard output (descriptor 1), on
any number of threads."""
import ctypes
import io
import threading
import warnings

import pytest

import sorvel


def h(text):
    return bytes.fromhex(text)


GROWING = "WARNNING:MAXMIXSIZE is not enough, realloc buffers!!!"
CHANNELS = "Warning channel_num more than 1 !!!"
ROW = "0102030405060708"
MESSAGES = [
    ("longer than MAXMIXSIZE", h("00000001 06 FB 02 4188 80 000001 6588") + bytes([0x11]) * (sorvel.MAXMIXSIZE + 10),
     [GROWING]),
    ("channel_num 2", h("00000001 06 FA 0C 02 00 77 01" + ROW + "80 000001 6588"), [CHANNELS]),
    # Printed twice in the call, one warning.
    ("two descriptions of 2 channels", h("00000001 06 FA 0C 02 00 77 01" + ROW + "FA 0C 02 00 78 01" + ROW
                                         + "80 000001 6588"), [CHANNELS]),
    ("no start code", h("0001 06 FB"),
     ["do not find any start prefix with 0x000001, check the stream file", "SEI parse failed!!!!"]),
    ("quiet frame", h("00000001 06 FB 01 41 80 000001 6588"), []),
]


def process(parser, frame):
    try:
        parser.process(frame, "h264")
    except sorvel.Error:
        pass


@pytest.mark.parametrize("name,frame,want", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_each_message_once_per_call(library, capfd, name, frame, want):
    with sorvel.Parser(library) as p:
        for _ in range(3):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                process(p, frame)
            assert [(w.category, str(w.message)) for w in caught] == [(sorvel.LibraryWarning, m) for m in want]
    assert capfd.readouterr().out == ""


def test_a_description_of_two_channels_prints_twice_in_one_call(library):
    # What the warning above folds: two messages in one call.
    from sorvel import _messages, _native
    frame = MESSAGES[2][1]
    lib, _ = _native.load(library)
    handle = lib.sorvel_parse_open()
    f, out = _native.Frame(0, ctypes.cast(frame, ctypes.c_void_p).value, len(frame)), _native.Out()
    code, pieces = _messages._catcher.call(lambda: lib.sorvel_parse_process(handle, ctypes.byref(f), ctypes.byref(out)))
    lib.sorvel_parse_close(handle)
    assert code == 0 and out.channel_num == 2
    assert pieces == [(CHANNELS + " \n").encode()] * 2


def test_warning_filters_apply(library, capfd):
    with sorvel.Parser(library) as p, warnings.catch_warnings():
        warnings.simplefilter("error", sorvel.LibraryWarning)
        with pytest.raises(sorvel.LibraryWarning, match="channel_num"):
            p.process(MESSAGES[1][1], 0)
        warnings.simplefilter("ignore", sorvel.LibraryWarning)
        assert p.process(MESSAGES[1][1], 0).description.channel_num == 2
    assert capfd.readouterr().out == ""


def test_messages_on_many_threads_each_go_to_their_call(library, capfd):
    # Six parsers on six threads, each on frames of its own message, and a
    # thread that prints through C's stdout all the while: every call warns
    # exactly its own messages, and descriptor 1 gets the printing thread's
    # lines, in order, and nothing else.
    libc = ctypes.CDLL(None)
    calls = 150
    seen = []
    lock = threading.Lock()
    start = threading.Barrier(7)

    def record(message, category, filename, lineno, file=None, line=None):
        with lock:
            seen.append((threading.get_ident(), category, str(message)))

    def work(frame, idents, i):
        idents[i] = threading.get_ident()
        with sorvel.Parser(library) as p:
            start.wait(30)
            for _ in range(calls):
                process(p, frame)

    lines = ["C stdio line %d\n" % i for i in range(2000)]

    def printer():
        start.wait(30)
        for text in lines:
            libc.printf(b"%s", text.encode())

    frames = [MESSAGES[k % len(MESSAGES)] for k in range(6)]
    idents = [None] * 6
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = record
        threads = [threading.Thread(target=work, args=(m[1], idents, i)) for i, m in enumerate(frames)]
        threads.append(threading.Thread(target=printer))
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads)
    libc.fflush(None)
    for ident, (name, _, want) in zip(idents, frames):
        got = [(c, m) for i, c, m in seen if i == ident]
        assert got == [(sorvel.LibraryWarning, m) for m in want] * calls, name
    assert len(seen) == sum(len(m[2]) for m in frames) * calls
    assert capfd.readouterr().out == "".join(lines)


def test_split_file_warns_each_frame_as_it_hands_it_out(library, capfd, tmp_path):
    # Frames are run several at a time: each one's messages still come just
    # ahead of it, and what the program prints through C's stdout between
    # frames goes to descriptor 1, not into a warning.
    quiet, loud = MESSAGES[4][1], MESSAGES[1][1]
    order = [quiet, loud, quiet, loud, loud, quiet]
    path = tmp_path / "s.264"
    path.write_bytes(b"".join(order))
    libc = ctypes.CDLL(None)
    for source in (path, io.BytesIO(path.read_bytes())):
        got = []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for k, r in enumerate(sorvel.split_file(source, "h264", library=library)):
                got.append([str(w.message) for w in caught])
                del caught[:]
                libc.printf(b"frame %d\n", k)
        libc.fflush(None)
        assert got == [[CHANNELS] if f is loud else [] for f in order], source
        assert capfd.readouterr().out == "".join("frame %d\n" % k for k in range(len(order)))
