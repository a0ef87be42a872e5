"""quiet(): silence the module's diagnostic lines on file descriptor 1.

The module writes its lines to descriptor 1 itself, so the only way to silence them is to
point descriptor 1 at the null device for a while. What Python code prints meanwhile must not
go there. A print() looks its stream up once, then writes its text and its line end in two
calls and may flush in a third: any step that swapped the stream, or flushed it, while a
print() was between those calls would send the rest to the null device. So the streams are
not swapped per block:

- The first block puts a stand-in in place of each text stream that writes to descriptor 1
  (sys.stdout, the streams of logging handlers) and leaves it there for the life of the
  process. Outside blocks a stand-in writes to the stream it replaced; during a block, to a
  writer on a duplicate of the original descriptor ("saved").
- Every write and flush of a stand-in, and every change of where stand-ins write, happens
  under one lock (the switch lock). A block's entry, under that lock, flushes the replaced
  streams, routes the stand-ins to "saved" and points descriptor 1 at the null device; its
  exit, under the lock, flushes the stand-ins' writers, points descriptor 1 back and routes
  the stand-ins back. A write is thus wholly before or wholly after a switch, and every piece
  of a print() reaches the same open file, in order.

Blocks nest and overlap between threads: the outermost entry redirects, the last exit puts
back. A forked child gets new locks, and when the thread that forked is in no block, the
child puts descriptor 1 back itself (the threads whose blocks were open did not come along).
"""

from __future__ import annotations

import contextlib
import errno
import io
import logging
import os
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any, TextIO

_state_lock = threading.RLock()  # the blocks' count and the redirection below
_switch = threading.RLock()  # held by every stand-in's write and while their routes change
_depths: dict[int, int] = {}  # thread -> blocks it has open
_redirection: _Redirection | None = None


class _StandIn(io.TextIOBase):
    """Takes the place of a text stream on descriptor 1, from the first quiet() block on."""

    def __init__(self, replaced: Any) -> None:
        super().__init__()
        self._replaced = replaced
        self._writer: TextIO | None = None  # during a block: the writer on "saved"

    def _target(self) -> Any:
        return self._replaced if self._writer is None else self._writer

    def write(self, text: str) -> int:
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        with _switch:
            self._target().write(text)
        return len(text)

    def flush(self) -> None:
        with _switch:
            self._target().flush()

    def close(self) -> None:
        # Closing sys.stdout closes the stream it stands for, as it would without quiet().
        with _switch:
            self._replaced.close()

    @property
    def closed(self) -> bool:
        return bool(self._replaced.closed)

    def writable(self) -> bool:
        return True

    def fileno(self) -> int:
        number: int = self._replaced.fileno()
        return number

    def isatty(self) -> bool:
        return bool(self._replaced.isatty())

    @property
    def encoding(self) -> Any:  # type: ignore[override]
        return self._replaced.encoding

    @property
    def errors(self) -> Any:  # type: ignore[override]
        return self._replaced.errors

    @property
    def buffer(self) -> Any:
        return self._target().buffer

    def __getattr__(self, name: str) -> Any:
        if name == "_replaced":  # not set yet (copy, pickle): no recursion
            raise AttributeError(name)
        return getattr(self._replaced, name)

    def __del__(self) -> None:
        pass  # never closes what it stands for when collected


# Every stand-in ever made, one per stream replaced, kept for the life of the process: a
# thread may hold one it looked up long ago.
_stand_ins: list[_StandIn] = []

# A print() that looked up a stream just before its stand-in took its place may still be
# writing to it: a block that puts a stand-in in place waits this long (giving up the
# interpreter lock) before descriptor 1 moves, so that such a print() can end first.
_SETTLE_SECONDS = 0.02


def _stand_in_for(replaced: Any) -> _StandIn:
    for stand_in in _stand_ins:
        if stand_in._replaced is replaced:
            return stand_in
    stand_in = _StandIn(replaced)
    _stand_ins.append(stand_in)
    return stand_in


def _on_fd1(stream: Any) -> bool:
    try:
        return stream is not None and not stream.closed and stream.fileno() == 1
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return False


def _stream_handlers() -> list[logging.StreamHandler[Any]]:
    loggers: list[Any] = [logging.getLogger(), *list(logging.Logger.manager.loggerDict.values())]
    found: dict[int, logging.StreamHandler[Any]] = {}
    for logger in loggers:
        for handler in list(getattr(logger, "handlers", ())):
            if isinstance(handler, logging.StreamHandler) and _on_fd1(handler.stream):
                found[id(handler)] = handler
    return list(found.values())


def _install_stand_ins() -> bool:
    """Puts stand-ins in place of the streams on descriptor 1 that have none (the first
    block, or code that put an original stream back since); True when it put any."""
    installed = False
    stdout = sys.stdout
    if _on_fd1(stdout) and not isinstance(stdout, _StandIn):
        sys.stdout = _stand_in_for(stdout)
        installed = True
    for handler in _stream_handlers():
        if not isinstance(handler.stream, _StandIn):
            handler.setStream(_stand_in_for(handler.stream))  # under the handler's lock
            installed = True
    return installed


def _writer(replaced: Any, saved: int) -> TextIO:
    """A text stream on the saved descriptor that writes as `replaced` does."""
    writer = open(  # noqa: SIM115 (closed when the block ends)
        saved, "w", closefd=False,
        encoding=getattr(replaced, "encoding", None) or "utf-8",
        errors=getattr(replaced, "errors", None) or "strict")
    writer.reconfigure(line_buffering=bool(getattr(replaced, "line_buffering", False)),
                       write_through=bool(getattr(replaced, "write_through", False)))
    return writer


class _Redirection:
    """The outermost block's state: the saved descriptor and the stand-ins routed to it."""

    def __init__(self) -> None:
        self.saved = -1  # a duplicate of descriptor 1; -1 when descriptor 1 was closed
        self.routed: list[tuple[_StandIn, TextIO]] = []
        # Replaced streams that wrote through or by lines: (stream, line_buffering, through).
        self.buffering: list[tuple[Any, bool, bool]] = []

    def enter(self) -> None:
        """Redirects descriptor 1, or raises having changed nothing of the caller's."""
        try:
            self.saved = os.dup(1)
        except OSError as error:
            if error.errno != errno.EBADF:
                raise
            self.saved = -1  # closed: during the block it is the null device, then closed again
        devnull = -1
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            if self.saved >= 0:
                if _install_stand_ins():
                    time.sleep(_SETTLE_SECONDS)
                self._prepare()
            with _switch:
                for stand_in, writer in self.routed:
                    stand_in._replaced.flush()
                    stand_in._writer = writer
                try:
                    if devnull != 1:
                        os.dup2(devnull, 1)
                except BaseException:
                    self._route_back()
                    raise
        except BaseException:
            self._close()
            if devnull >= 0 and devnull != 1:
                os.close(devnull)
            raise
        if devnull != 1:
            os.close(devnull)

    def _prepare(self) -> None:
        for stand_in in _stand_ins:
            replaced = stand_in._replaced
            if not _on_fd1(replaced):
                continue
            self.routed.append((stand_in, _writer(replaced, self.saved)))
            # Code that kept the replaced stream itself (sys.__stdout__, say) may write to
            # it during the block: what it writes waits in the stream's buffer until the
            # block ends, unless it flushes.
            line = bool(getattr(replaced, "line_buffering", False))
            through = bool(getattr(replaced, "write_through", False))
            if (line or through) and hasattr(replaced, "reconfigure"):
                replaced.reconfigure(line_buffering=False, write_through=False)
                self.buffering.append((replaced, line, through))

    def _route_back(self) -> None:
        with _switch:
            for stand_in, _ in self.routed:
                stand_in._writer = None

    def exit(self) -> None:
        try:
            with _switch:
                try:
                    for _, writer in self.routed:
                        with contextlib.suppress(OSError, ValueError):
                            writer.flush()
                finally:
                    if self.saved >= 0:
                        os.dup2(self.saved, 1)
                    else:
                        os.close(1)
                    self._route_back()
                    for stand_in, _ in self.routed:
                        # What was written to a replaced stream itself during the block goes
                        # out now, if it is still in its buffer.
                        with contextlib.suppress(OSError, ValueError):
                            stand_in._replaced.flush()
        finally:
            self._close()

    def _close(self) -> None:
        for _, writer in self.routed:
            with contextlib.suppress(OSError, ValueError):
                writer.close()
        self.routed = []
        for replaced, line, through in self.buffering:
            with contextlib.suppress(OSError, ValueError):
                replaced.reconfigure(line_buffering=line, write_through=through)
        self.buffering = []
        if self.saved >= 0:
            os.close(self.saved)
            self.saved = -1


def _enter() -> None:
    global _redirection
    thread = threading.get_ident()
    with _state_lock:
        if not _depths:
            redirection = _Redirection()
            redirection.enter()  # raises with nothing changed
            _redirection = redirection
        _depths[thread] = _depths.get(thread, 0) + 1


def _exit() -> None:
    global _redirection
    thread = threading.get_ident()
    with _state_lock:
        _depths[thread] -= 1
        if _depths[thread] == 0:
            del _depths[thread]
        if _depths:
            return
        redirection, _redirection = _redirection, None
        if redirection is not None:
            redirection.exit()


def _before_fork() -> None:
    _state_lock.acquire()
    _switch.acquire()


def _after_fork_in_parent() -> None:
    _switch.release()
    _state_lock.release()


def _after_fork_in_child() -> None:
    global _state_lock, _switch, _depths, _redirection
    # The locks may have been held by threads that the child does not have.
    _state_lock, _switch = threading.RLock(), threading.RLock()
    thread = threading.get_ident()
    _depths = {thread: _depths[thread]} if thread in _depths else {}
    if not _depths and _redirection is not None:
        redirection, _redirection = _redirection, None
        with contextlib.suppress(OSError):
            redirection.exit()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                        after_in_child=_after_fork_in_child)


@contextlib.contextmanager
def quiet() -> Iterator[None]:
    """Silence zel_data_reader's diagnostic lines for the duration of a ``with`` block.

    The module writes a line to the process's file descriptor 1 when it converts through a
    chain of units and when it reads channel data, bypassing ``sys.stdout``. Inside the
    block, descriptor 1 points to the null device, while what Python code prints keeps going
    where it went before, in order and from every thread. For that, the first block puts
    stand-ins in place of ``sys.stdout`` and of the streams of ``logging`` handlers that
    wrote to descriptor 1, and leaves them there: outside a block they write to the stream
    they replaced, inside one to a duplicate of the original descriptor. (The tools' own
    reader, ``zel_data_tools.open``, writes nothing to descriptor 1 and needs no quiet().)

    What it cannot do: it acts on the whole process, on the descriptor, so whatever else
    writes to descriptor 1 meanwhile is silenced too: C libraries, child processes started
    in the block, ``os.write(1, ...)``, and writes to the original ``sys.stdout`` object (or
    ``sys.__stdout__``) through a reference that some code kept, other than logging
    handlers, when it is flushed before the block ends (an explicit flush, or unbuffered
    output: ``python -u``, PYTHONUNBUFFERED). A ``print()`` that another thread began on
    the original stream just before its stand-in took its place is given a few
    milliseconds to end before descriptor 1 moves; one that waits longer than that in the
    middle (on a full pipe, say) may lose the rest.

    Blocks may be nested and may overlap between threads: the descriptor is restored when
    the last of them ends. When entering fails (no descriptor left, for example) the
    OSError is raised and the descriptor and streams are as they were.

    Examples
    --------
    >>> import zel_data_reader
    >>> from zel_data_tools import quiet
    >>> data = zel_data_reader.ZelDataFIle("examples/sample.zel")
    >>> with quiet():
    ...     values = data.get_channel_data("gauge", 0, "force")
    >>> values.shape
    (8, 8, 100)
    """
    _enter()
    try:
        yield
    finally:
        _exit()
