"""The library prints fixed messages through C stdio's ``stdout``. They are
caught per call and handed to Python's warnings, so they never run into the
program's own standard output.

While at least one library call runs, the C variable ``stdout`` points at an
unbuffered stream of our own (``fopencookie``); the last call to end points
it back. Descriptor 1 is never touched, so data a program writes there,
from Python or from C, is never redirected, not even for a moment. The
stream is unbuffered, so every ``fputs`` of the library reaches the write
function at once and inside the call, on the thread that makes it; that
thread is the one the text belongs to. Text written through ``stdout`` on
any other thread in the meantime is written on to the real stdout at once,
in the order it came. Nothing is held back between calls, so nothing can be
lost or reordered. A run of calls on one thread with only the package's own
code between them may share one redirection (enter, leave): each call's text
is taken from the list as the call returns.

The C++ code has one catcher of its own (tools/common/library_output.h, for
the tool and the GStreamer plugin); this one must be Python, as the package
loads the shared library alone, through ctypes, and nothing else of ours.
"""
from __future__ import annotations

import ctypes
import threading
import warnings
from typing import Any, Callable, Dict, List, Optional, TypeVar


class LibraryWarning(UserWarning):
    """A message the library printed during a call, one per distinct message
    and call; the text is the message without its blanks at either end.

    >>> import warnings, sorvel
    >>> warnings.simplefilter("ignore", sorvel.LibraryWarning)
    """


T = TypeVar("T")
_WRITE = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class _CookieIo(ctypes.Structure):
    _fields_ = [("read", ctypes.c_void_p), ("write", _WRITE), ("seek", ctypes.c_void_p), ("close", ctypes.c_void_p)]


class _Catcher:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        # The calling thread's list, while it is in a call.
        self._local = threading.local()
        self._running = 0
        self._saved: Optional[int] = None
        self._stream: Optional[int] = None
        try:
            libc = ctypes.CDLL(None)
            self._stdout = ctypes.c_void_p.in_dll(libc, "stdout")
            fopencookie = libc.fopencookie
            self._fwrite = libc.fwrite
            self._fflush = libc.fflush
            setvbuf = libc.setvbuf
        except (OSError, AttributeError, ValueError, TypeError):
            return  # no glibc-like stdio: the messages go where stdout goes
        fopencookie.argtypes = [ctypes.c_void_p, ctypes.c_char_p, _CookieIo]
        fopencookie.restype = ctypes.c_void_p
        self._fwrite.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
        self._fflush.argtypes = [ctypes.c_void_p]
        setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
        self._write_fn = _WRITE(self._write)  # kept alive as long as the stream
        stream = fopencookie(None, b"w", _CookieIo(None, self._write_fn, None, None))
        if stream:
            setvbuf(stream, None, 2, 0)  # _IONBF
            self._stream = stream

    def _write(self, _cookie: Optional[int], data: Optional[int], size: int) -> int:
        caught = getattr(self._local, "caught", None)
        if caught is not None:
            caught.append(ctypes.string_at(data, size))
        elif self._saved:
            # Another thread's text, printed while a call runs: it goes out.
            self._fwrite(data, 1, size, self._saved)
            self._fflush(self._saved)
        return size

    def enter(self, caught: Optional[List[Any]] = None) -> "tuple[List[Any], Optional[List[Any]]]":
        """Points C's stdout at the stream, for library calls on this thread
        until leave(); text they print lands in the list returned first
        (`caught`, when given: its append is called with each piece)."""
        if caught is None:
            caught = []
        local = self._local
        outer = getattr(local, "caught", None)
        local.caught = caught
        if self._stream is not None:
            with self._lock:
                if self._running == 0:
                    self._saved = self._stdout.value
                    self._stdout.value = self._stream
                self._running += 1
        return caught, outer

    def leave(self, outer: Optional[List[bytes]]) -> None:
        if self._stream is not None:
            with self._lock:
                self._running -= 1
                if self._running == 0:
                    self._stdout.value = self._saved
        self._local.caught = outer

    def call(self, fn: Callable[..., T], *args: Any) -> "tuple[T, List[bytes]]":
        if self._stream is None:
            return fn(*args), []
        caught, outer = self.enter()
        try:
            result = fn(*args)
        finally:
            self.leave(outer)
        return result, caught


_catcher = _Catcher()


def capturing() -> bool:
    """Whether messages are caught (glibc-like stdio), else they go where
    stdout goes."""
    return _catcher._stream is not None


def messages(pieces: List[bytes]) -> List[str]:
    """The distinct messages in what one call printed, in their order: cut
    at line ends, blanks and tabs trimmed, empty pieces left out."""
    seen: Dict[str, None] = {}
    for piece in pieces:
        for line in piece.decode("latin-1").split("\n"):
            line = line.strip(" \t\r")
            if line:
                seen.setdefault(line, None)
    return list(seen)


def warn(pieces: List[bytes], stacklevel: int) -> None:
    """One warning per distinct message in what one call printed."""
    for text in messages(pieces):
        warnings.warn(text, LibraryWarning, stacklevel=stacklevel + 1)


def call(stacklevel: int, fn: Callable[..., T], *args: Any) -> T:
    """Runs one library call; warns once per distinct message it printed."""
    result, pieces = _catcher.call(fn, *args)
    if pieces:
        warn(pieces, stacklevel + 1)
    return result


enter = _catcher.enter
leave = _catcher.leave
