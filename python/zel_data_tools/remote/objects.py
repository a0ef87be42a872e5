"""One object behind an fsspec URL, as it was opened: its size and version, and its bytes.

Requests (in ``fetcher``) are pinned to the version opened and checked; they run on fsspec's
event loop, and a caller waits for them in short slices, so that Ctrl-C cancels them. Bytes
fetched before for the same version come from the kept blocks (``blocks``). URLs in messages
and logs carry no credentials (``urls``).
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import concurrent.futures.thread  # its exit hook registered before ours: see _exiting
import errno
import logging
import threading
import time
import zlib
from collections.abc import Coroutine, Sequence
from dataclasses import dataclass, field
from typing import Any, TypeVar

from .._errors import ZelFileError, ZelFileNotFoundError, ZelPermissionError
from .blocks import Flight, blocks
from .fetcher import (
    NO_RANGES,
    AnyFetcher,
    Failure,
    Version,
    fetcher_for,
    unknown_http_options,
    with_retries,
    with_timeouts,
)
from .pieces import cut, disjoint, merged
from .urls import problem, public_url, scrubbed

log = logging.getLogger("zel_data_tools.remote")
T = TypeVar("T")

TAIL_BYTES = 65536 + 98  # the largest comment and both Zip64 end records
HEAD_BYTES = 65536  # the header member is usually the archive's first
WAIT_SLICE = 0.1  # seconds a caller waits for requests at a time, so that Ctrl-C is heard


@dataclass
class FetchStats:
    """What a remote file has cost: requests made (retries included) and bytes received."""

    requests: int = 0
    bytes: int = 0
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False, compare=False)

    def add(self, requests: int, received: int) -> None:
        with self._lock:
            self.requests += requests
            self.bytes += received


# Set when the interpreter begins to exit (after Ctrl-C ended the main thread, say): reads
# still waiting on other threads (a Dask task's) cancel their requests and end, so that the
# exit does not wait for them. Such hooks run last registered first: ours is registered after
# the thread pools' (imported above), which joins their threads, so that it runs before it.
_exiting = threading.Event()
if hasattr(threading, "_register_atexit"):
    threading._register_atexit(_exiting.set)


def _waited(future: concurrent.futures.Future[T], stop: threading.Event | None = None) -> T:
    """The future's result, waited for in short slices; the future is cancelled (its requests
    with it) when the wait ends otherwise: Ctrl-C, `stop` set by another thread, or the
    interpreter's exit."""
    try:
        while not future.done():
            concurrent.futures.wait([future], timeout=WAIT_SLICE)
            if (stop is not None and stop.is_set()) or _exiting.is_set():
                raise concurrent.futures.CancelledError
        return future.result()
    except BaseException:
        future.cancel()
        raise


class RemoteObject:
    """One object behind a URL, as it was when it was opened: its size and version."""

    def __init__(self, url: str, storage_options: dict[str, Any] | None,
                 ends: bool = True) -> None:
        """Learns the object's size and version. With `ends` (an open that needs the directory,
        which is not remembered), the object's first and last bytes are fetched in the same
        round trip where the protocol allows (`_first_round`)."""
        self.url = url
        self.public = public_url(url)
        self.storage_options = dict(storage_options or {})
        self.stats = FetchStats()
        # The head and tail fetched beside the size, checked: the open's first pieces.
        self.ends: list[tuple[int, bytes]] | None = None
        wrong = problem(url)
        if wrong is not None:
            raise ZelFileError(self.public, wrong)
        self.fs, self.path = self._file_system()
        self.fetcher = fetcher_for(self.fs, self.path, url)
        import fsspec.asyn

        self._loop = getattr(self.fs, "loop", None) or fsspec.asyn.get_loop()
        version, first_ends = self._run(self._first_round(ends),
                                        "cannot open: ")
        self.pinned = version
        self.size = version.size
        # What tells this version of the object from a rewritten one.
        self.version = version.token
        # Whose fetched blocks are this object's: those of its version, or its own alone.
        self._blocks_owner: object = ((url, self.size, self.version)
                                      if self.version is not None else object())
        if first_ends is not None:
            self.ends = self._checked_ends(*first_ends)

    def _file_system(self) -> tuple[Any, str]:
        import fsspec

        protocol = self.url.split("://", 1)[0].lower()
        failure = None
        options = with_timeouts(protocol, self.storage_options)
        try:
            if protocol in ("http", "https"):
                # The URL as it is: an IPv6 host's "::" is no chain of file systems.
                fs, path = fsspec.filesystem(protocol, **options), self.url
            else:
                fs, path = fsspec.core.url_to_fs(self.url, **options)
            unknown = (unknown_http_options(fs) if protocol in ("http", "https")
                       and hasattr(fs, "set_session") else [])
            if unknown:
                failure = Failure(f"the storage options {', '.join(unknown)} are not ones that "
                                  f"{protocol}:// URLs take", "option")
        except (TypeError, ValueError) as error:
            failure = Failure("a storage option that this protocol does not take: "
                              f"{scrubbed(str(error), self.url)}", "option")
        except ImportError as error:
            failure = Failure(f"{protocol}:// URLs need a package that is not installed: "
                              f"{scrubbed(str(error), self.url)}")
        if failure is not None:
            raise self.error(failure, "cannot open: ") from failure
        return fs, path

    def error(self, failure: Failure, doing: str = "") -> ZelFileError:
        """Our error for `failure`: a FileNotFoundError for a missing object, a PermissionError
        for a forbidden one, else a ZelFileError; it names the URL without credentials."""
        if failure.kind == "changed":
            doing = ""
        if failure.kind == "not_found":
            return ZelFileNotFoundError(self.public, doing + failure.text, None, errno.ENOENT)
        if failure.kind == "forbidden":
            return ZelPermissionError(self.public, doing + failure.text, None, errno.EACCES)
        return ZelFileError(self.public, doing + failure.text)

    def _run(self, work: Coroutine[Any, Any, T], doing: str = "",
             stop: threading.Event | None = None) -> T:
        """`work` run on the file system's event loop; a Failure becomes our error."""
        future = asyncio.run_coroutine_threadsafe(work, self._loop)
        failure = None
        try:
            return _waited(future, stop)
        except Failure as error:
            failure = error
        # Raised here, outside the handler: the failure is the cause, and nothing else rides
        # along as context.
        raise self.error(failure, doing) from failure

    def _count(self, tally: FetchStats | None = None) -> None:
        self.stats.add(1, 0)
        if tally is not None:
            tally.add(1, 0)

    async def _first_round(self, with_ends: bool) -> tuple[Version, tuple[Any, Any] | None]:
        """The object's version and, with `with_ends`, the answers to a request for its first
        HEAD_BYTES and one for its last TAIL_BYTES (a suffix range, which needs no size), all
        three in flight together. Protocols without suffix ranges (and every open of a URL
        whose directory is remembered) ask for the version alone."""
        fetcher = self.fetcher
        info = with_retries(fetcher.version, self.url, self._count)
        if not with_ends or isinstance(fetcher, AnyFetcher):
            return await info, None
        started = time.perf_counter()
        answers = await asyncio.gather(info, fetcher.suffix(TAIL_BYTES),
                                       fetcher.prefix(HEAD_BYTES), return_exceptions=True)
        version, tail, head = answers
        received = ((len(tail[1]) if isinstance(tail, tuple) else 0)
                    + (len(head[0]) if isinstance(head, tuple) else 0))
        self.stats.add(2, received)
        if not isinstance(version, Version):
            raise version if isinstance(version, BaseException) else AssertionError(version)
        log.debug("%s: size and 2 ranges, 3 requests, %d bytes in %.3f s", self.public,
                  received, time.perf_counter() - started)
        return version, (_same_version(version, head, 0), _same_version(version, tail, None))

    def _checked_ends(self, head: Any, tail: Any) -> list[tuple[int, bytes]]:
        """The head and tail that arrived whole, as pieces. One that failed or came short is
        left out (the open fetches it again, with retries); one longer than asked is an error."""
        pieces = []
        for wanted, answer in ((HEAD_BYTES, head), (TAIL_BYTES, tail)):
            if answer is None:
                continue
            offset, body = answer
            expected = min(wanted, self.size - offset)
            if len(body) < expected or expected == 0:
                continue
            if len(body) > expected:
                raise self.error(Failure(f"the server answered a request for {wanted} bytes "
                                         f"with {len(body)} bytes: {NO_RANGES}"))
            pieces.append((offset, body))
        return merged(pieces)

    @property
    def identity(self) -> tuple[int, int, int, int, int]:
        """What stands for a local file's (device, inode, size, times): the size and a
        checksum of the version, so that a task can tell that it reads the object opened."""
        return (0, 0, self.size, zlib.crc32((self.version or "").encode()), 0)

    @property
    def version_key(self) -> bytes:
        """The version as bytes that tell every version apart, none included."""
        return b"" if self.version is None else b"v" + self.version.encode()

    async def _part(self, start: int, length: int, tally: FetchStats) -> bytes:
        """The `length` bytes from `start`: one attempt, which asks for the rest as long as
        the server sends less than asked (each answer checked by the fetcher, which never
        gives more than asked). What it costs is added to `tally` and to the object's stats."""
        parts: list[bytes] = []
        got = 0
        while got < length:
            if parts:
                self._count(tally)
            body = await self.fetcher.part(start + got, length - got, self.pinned)
            self.stats.add(0, len(body))
            tally.add(0, len(body))
            if not body:
                raise Failure(f"{got} of {length} bytes arrived", "short", True)
            parts.append(body)
            got += len(body)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    async def _parts(self, wanted: list[tuple[int, int]], tally: FetchStats) -> list[bytes]:
        """Every range of `wanted`, concurrently, each retried on its own; the first range's
        failure (in the order of `wanted`) when any fails."""
        async def one(start: int, length: int) -> bytes:
            body: bytes = await with_retries(lambda: self._part(start, length, tally),
                                             self.url, lambda: self._count(tally))
            return body

        tasks = [asyncio.ensure_future(one(start, length)) for start, length in wanted]
        try:
            await asyncio.wait(tasks)
        finally:
            for task in tasks:
                task.cancel()
        for task in tasks:
            error = task.exception()
            if error is not None:
                raise error
        return [task.result() for task in tasks]

    def fetch(self, ranges: Sequence[tuple[int, int]], stop: threading.Event | None = None,
              keep: bool = True) -> list[tuple[int, bytes]]:
        """The bytes of each (offset, length), fetched concurrently, each checked to be whole;
        bytes fetched before for this version come from the kept blocks, bytes that another
        thread is fetching are waited for, and those fetched now are kept too, unless not
        `keep` (the open's, which its archive holds). A set `stop` (or Ctrl-C) cancels the
        requests in flight."""
        wanted = [(offset, length) for offset, length in ranges if length > 0]
        if not wanted:
            return []
        started = time.perf_counter()
        tally = FetchStats()  # this call's own requests and bytes (others run beside it)
        owner = self._blocks_owner
        claim = blocks.claim(owner, wanted)
        pieces = list(claim.held)
        try:
            pieces += self._fetched([(f.start, f.end - f.start) for f in claim.mine], stop,
                                    keep, tally)
        finally:
            blocks.land(owner, claim.mine)
        if claim.awaited:
            pieces += self._landed(claim.awaited, stop, keep, tally)
        pieces = disjoint(pieces)
        starts = [offset for offset, _ in pieces]
        out = [(offset, cut(pieces, starts, offset, length)) for offset, length in wanted]
        log.debug("%s: %d ranges, %d requests, %d bytes in %.3f s", self.public, len(wanted),
                  tally.requests, tally.bytes, time.perf_counter() - started)
        return out

    def keep(self, offset: int, body: bytes) -> None:
        """Keeps bytes fetched without `fetch` among the fetched blocks of this version."""
        blocks.add(self._blocks_owner, offset, body)

    def _fetched(self, gaps: list[tuple[int, int]], stop: threading.Event | None,
                 keep: bool, tally: FetchStats) -> list[tuple[int, bytes]]:
        """The `gaps` fetched from the server (kept with `keep`), as (offset, bytes)."""
        if not gaps:
            return []
        bodies = self._run(self._parts(gaps, tally), stop=stop)
        if keep:
            for (offset, _), body in zip(gaps, bodies):
                blocks.add(self._blocks_owner, offset, body)
        return [(offset, body) for (offset, _), body in zip(gaps, bodies)]

    def _landed(self, flights: list[Flight], stop: threading.Event | None,
                keep: bool, tally: FetchStats) -> list[tuple[int, bytes]]:
        """The bytes of other threads' `flights`, once they have landed: from the kept blocks,
        or fetched here where they were not kept (a failed fetch, a full cache)."""
        for flight in flights:
            while not flight.landed.wait(WAIT_SLICE):
                if (stop is not None and stop.is_set()) or _exiting.is_set():
                    raise concurrent.futures.CancelledError
        pieces: list[tuple[int, bytes]] = []
        gaps: list[tuple[int, int]] = []
        for flight in flights:
            held, missing = blocks.split(self._blocks_owner, flight.start,
                                         flight.end - flight.start)
            pieces += held
            gaps += missing
        return pieces + self._fetched(gaps, stop, keep, tally)


def _same_version(version: Version, answer: Any,
                  offset: int | None) -> tuple[int, bytes] | None:
    """A first-round answer (body, version) at `offset`, or (offset, body, version) when
    `offset` is None, as a piece when it arrived and names the version opened; else None."""
    if not isinstance(answer, tuple):
        return None  # failed: asked again, pinned, with retries
    if offset is None:
        offset, answer = answer[0], answer[1:]
    body, named = answer
    if named is None:
        # An answer without a range: the whole object, when it is as large as the version.
        return (0, body) if len(body) == version.size else None
    if (named.size, named.etag) != (version.size, version.etag):
        return None  # another version than the one opened
    return offset, body
