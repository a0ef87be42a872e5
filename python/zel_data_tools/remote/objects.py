"""Data files behind fsspec URLs: the engine says which byte ranges it needs, this fetches them.

The engine does no network I/O. Opening asks it where the central directory lies (from the
object's tail) and then opens the archive from the fetched pieces; a read asks it for the merged
ranges of the members it needs, fetches them concurrently and hands them back to be inflated
with the interpreter lock released. Requests (in ``_fetch``) are pinned to the version opened
and checked; they run on fsspec's event loop, and a caller waits for them in short slices, so
that Ctrl-C cancels them. URLs in messages and logs carry no credentials (``_url``).
"""
from __future__ import annotations

import asyncio
import bisect
import concurrent.futures
import errno
import logging
import threading
import time
import zlib
from collections.abc import Coroutine, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import Any, TypeVar

from . import _engine
from ._blocks import blocks
from ._errors import ZelFileError, ZelFileNotFoundError, ZelPermissionError, file_error
from ._fetch import (
    NO_RANGES,
    AnyFetcher,
    Failure,
    Version,
    fetcher_for,
    unknown_http_options,
    with_retries,
    with_timeouts,
)
from ._lru import Lru
from ._url import LOCAL_PROTOCOLS, is_url, local_path, problem, public_url, scrubbed, shown

__all__ = ["LOCAL_PROTOCOLS", "RemoteObject", "is_url", "local_path", "public_url", "shown"]

log = logging.getLogger("zel_data_tools.remote")
T = TypeVar("T")

TAIL_BYTES = 65536 + 98  # the largest comment and both Zip64 end records
HEAD_BYTES = 65536  # the header member is usually the archive's first
DIRECTORY_PARTS = 3  # with the info, the tail and the head: at most 6 requests to open
# Two members closer than MAX_GAP are fetched with one request. A request costs about a round
# trip shared by the requests in flight; bytes cost their transfer time. At 20 ms and some
# 10 requests in flight, 64 KiB costs about what a request does on a link of 30 MB/s or more.
MAX_GAP = 64 * 1024
MAX_BLOCK = 8 * 1024 * 1024  # bounds a request's memory and lets requests run side by side
MISSING_ROUNDS = 8  # fetches of bytes an open or read found missing, before giving up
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
# exit does not wait for them.
_exiting = threading.Event()
if hasattr(threading, "_register_atexit"):  # runs before threads are joined, as executors'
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
        """Learns the object's size and version. Unless a directory of the URL is remembered
        (then a reopen of the same version costs this one request) or `ends` is false (an open
        that needs no directory), the object's first and last bytes are fetched in the same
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
        version, first_ends = self._run(self._first_round(ends and not _remembers(url)),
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

    def _count(self) -> None:
        self.stats.add(1, 0)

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
        return _merged(pieces)

    @property
    def identity(self) -> tuple[int, int, int, int, int]:
        """What stands for a local file's (device, inode, size, times): the size and a
        checksum of the version, so that a task can tell that it reads the object opened."""
        return (0, 0, self.size, zlib.crc32((self.version or "").encode()), 0)

    @property
    def version_key(self) -> bytes:
        """The version as bytes that tell every version apart, none included."""
        return b"" if self.version is None else b"v" + self.version.encode()

    async def _part(self, start: int, length: int) -> bytes:
        """The `length` bytes from `start`: one attempt, which asks for the rest as long as
        the server sends less than asked (each answer checked by the fetcher, which never
        gives more than asked)."""
        parts: list[bytes] = []
        got = 0
        while got < length:
            if parts:
                self._count()
            body = await self.fetcher.part(start + got, length - got, self.pinned)
            self.stats.add(0, len(body))
            if not body:
                raise Failure(f"{got} of {length} bytes arrived", "short", True)
            parts.append(body)
            got += len(body)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    async def _parts(self, wanted: list[tuple[int, int]]) -> list[bytes]:
        """Every range of `wanted`, concurrently, each retried on its own; the first range's
        failure (in the order of `wanted`) when any fails."""
        async def one(start: int, length: int) -> bytes:
            body: bytes = await with_retries(lambda: self._part(start, length), self.url,
                                             self._count)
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

    def fetch(self, ranges: Sequence[tuple[int, int]],
              stop: threading.Event | None = None) -> list[tuple[int, bytes]]:
        """The bytes of each (offset, length), fetched concurrently, each checked to be whole;
        bytes fetched before for this version come from the kept blocks. A set `stop` (or
        Ctrl-C) cancels the requests in flight."""
        wanted = [(offset, length) for offset, length in ranges if length > 0]
        if not wanted:
            return []
        started = time.perf_counter()
        before = (self.stats.requests, self.stats.bytes)
        splits = [blocks.split(self._blocks_owner, offset, length) for offset, length in wanted]
        gaps = sorted({gap for _, missing in splits for gap in missing})
        bodies = dict(zip(gaps, self._run(self._parts(gaps), stop=stop))) if gaps else {}
        for (offset, _), body in bodies.items():
            blocks.add(self._blocks_owner, offset, body)
        out = []
        for (offset, _), (held, missing) in zip(wanted, splits):
            parts = sorted(held + [(gap[0], bodies[gap]) for gap in missing])
            out.append((offset, parts[0][1] if len(parts) == 1 else
                        b"".join(body for _, body in parts)))
        log.debug("%s: %d ranges, %d requests, %d bytes in %.3f s", self.public, len(wanted),
                  self.stats.requests - before[0], self.stats.bytes - before[1],
                  time.perf_counter() - started)
        return out

    # --- opening --------------------------------------------------------------------------

    def open_pieces(self) -> list[tuple[int, bytes]]:
        """The pieces an open needs: the head, the tail and the central directory. The head
        and tail come from the first round when it brought them, else they are fetched now;
        the directory's place is known only from the tail."""
        size = self.size
        ends, self.ends = self.ends, None
        if ends is not None:
            try:
                _engine.directory_range(size, ends)
            except _engine.MissingBytes:
                pass  # fetched by _with_directory
            except OSError:
                ends = None  # no end records where the suffix range put them: ask by offset
        if ends is not None:
            try:
                return self._with_directory(ends)
            except ZelFileError:
                pass  # the end is asked for again by offset, pinned to the version opened
        if size <= TAIL_BYTES + HEAD_BYTES:
            return self.fetch([(0, size)])
        tail_start = size - TAIL_BYTES
        return self._with_directory(self.fetch([(0, HEAD_BYTES), (tail_start, TAIL_BYTES)]))

    def _with_directory(self, pieces: list[tuple[int, bytes]]) -> list[tuple[int, bytes]]:
        """`pieces` (which hold the object's end) and the central directory's bytes that they
        lack, fetched in a few parts side by side."""
        size = self.size
        head_length, tail_start = min(HEAD_BYTES, size), size - min(TAIL_BYTES, size)
        ends = ([(0, size)] if tail_start <= head_length else
                [(0, head_length), (tail_start, size - tail_start)])
        missing = [gap for wanted in ends for gap in _uncovered(wanted, pieces)]
        if missing:  # the first round did not bring them both
            pieces = _merged(pieces + self.fetch(missing))
        for _ in range(MISSING_ROUNDS):
            try:
                directory, length = _engine.directory_range(size, pieces)
                break
            except _engine.MissingBytes as missing_bytes:
                # The end records lie before the tail (a Zip64 record far from the end).
                wanted = _within(missing_bytes.args, size)
                if wanted is None:
                    raise self.error(Failure("not a ZIP archive: its end records lie outside "
                                             "the file")) from None
                pieces = _merged(pieces + self.fetch([wanted]))
            except OSError as error:
                raise file_error(self.public, error) from None
        else:
            raise ZelFileError(self.public, "the open kept needing more bytes")
        needed = _uncovered((directory, length), pieces)
        parts = []
        for offset, part_length in needed:
            step = max(-(-part_length // DIRECTORY_PARTS), 1 << 20)
            parts += [(start, min(step, offset + part_length - start))
                      for start in range(offset, offset + part_length, step)]
        return _merged(pieces + self.fetch(parts))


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


def _within(wanted: tuple[int, ...], size: int) -> tuple[int, int] | None:
    """The (offset, length) the engine asked for, clipped to the object; None when none of it
    lies within."""
    offset, length = int(wanted[0]), int(wanted[1])
    end = min(offset + length, size)
    return (offset, end - offset) if 0 <= offset < end else None


def _uncovered(wanted: tuple[int, int], pieces: list[tuple[int, bytes]]) -> list[tuple[int, int]]:
    """The parts of `wanted` (offset, length) that no piece holds."""
    start, end = wanted[0], wanted[0] + wanted[1]
    gaps = []
    for offset, body in sorted(pieces):
        if offset + len(body) <= start or offset >= end:
            continue
        if offset > start:
            gaps.append((start, offset - start))
        start = max(start, offset + len(body))
    if start < end:
        gaps.append((start, end - start))
    return gaps


def _merged(pieces: list[tuple[int, bytes]]) -> list[tuple[int, bytes]]:
    """Pieces that overlap or touch joined, so that none overlaps another (the engine's rule)."""
    out: list[tuple[int, bytes]] = []
    for offset, body in sorted(pieces, key=lambda piece: piece[0]):
        if out and offset <= out[-1][0] + len(out[-1][1]):
            last_offset, last = out[-1]
            overlap = last_offset + len(last) - offset
            if overlap < len(body):
                out[-1] = (last_offset, last + body[overlap:])
            continue
        out.append((offset, body))
    return out


# --- the parsed index, kept per object version ------------------------------------------

CACHE_ENTRIES = 8
_cache: Lru[tuple[str, int, str], list[tuple[int, bytes]]] = Lru(CACHE_ENTRIES)


def open_archive(remote: RemoteObject) -> _engine.Archive:
    """The engine's archive over the object: the pieces of its open, from the cache when the
    same URL was opened at the same size and version, else fetched."""
    key = (remote.url, remote.size, remote.version) if remote.version is not None else None
    pieces = _cache.get(key) if key is not None else None
    if pieces is None:
        pieces = remote.open_pieces()
    for _ in range(MISSING_ROUNDS):
        try:
            archive = _engine.open_fetched(remote.public, remote.size, pieces)
            break
        except _engine.MissingBytes as missing:
            # The header member lies outside the head: fetch it (and whatever else is needed).
            pieces = _merged(pieces + remote.fetch(_missing(remote, missing)))
    else:
        raise ZelFileError(remote.public, "the open kept needing more bytes")
    if key is not None:
        _cache.put(key, pieces)
    return archive


def _missing(remote: RemoteObject, missing: _engine.MissingBytes) -> list[tuple[int, int]]:
    """Every byte range the engine lacks, within the object; when one lies past its end, the
    error the local reader gives for a file that ends there."""
    wanted = []
    for lacking in missing.ranges:
        within = _within(lacking, remote.size)
        if within is None:
            offset, length = int(lacking[0]), int(lacking[1])
            raise ZelFileError(remote.public, TRUNCATED.format(first=offset,
                                                               last=offset + length - 1,
                                                               size=remote.size))
        wanted.append(within)
    return wanted


TRUNCATED = ("the file is truncated: it ends at {size} bytes, before bytes {first}-{last} "
             "that its directory points to")


def _remembers(url: str) -> bool:
    """Whether a directory of some version of `url` is remembered."""
    return _cache.any_key(lambda key: key[0] == url)


def clear_cache() -> None:
    """Forgets every remembered directory (the next open of each URL fetches it again) and
    every fetched block."""
    _cache.clear()
    blocks.clear()


def read_rows(remote: RemoteObject, archive: _engine.Archive, channel: str,
              segments: list[int], unit: str, rows: range, threads: int, out: Any) -> None:
    """Fills `out` as archive.read does, from the members' bytes fetched from the object.

    The planned ranges are fetched in groups, a few in flight at a time, and the rows whose
    members have all arrived are decoded while later groups are still coming. A read that
    fails anywhere is done again whole over every fetched byte, so that its error is the one
    the local reader meets first."""
    ranges = archive.plan(channel, segments, rows.start, rows.step, len(rows), MAX_GAP,
                          MAX_BLOCK)
    pieces = _streamed(remote, archive, channel, segments, unit, rows, threads, out, ranges)
    if pieces is None:
        return
    for _ in range(MISSING_ROUNDS):
        try:
            archive.read(channel, segments, unit, rows.start, rows.step, len(rows), threads,
                         out, pieces)
            return
        except _engine.MissingBytes as missing:
            # Members whose local headers are longer than their directory records say.
            pieces = _merged(pieces + remote.fetch(_missing(remote, missing)))
    raise ZelFileError(remote.public, "the read kept needing more bytes")


GROUPS_IN_FLIGHT = 6  # measured: 6 beat 2 and 3 on whole-file reads at 20 ms, one read alike


def _streamed(remote: RemoteObject, archive: _engine.Archive, channel: str,
              segments: list[int], unit: str, rows: range, threads: int, out: Any,
              ranges: list[tuple[int, int]]) -> list[tuple[int, bytes]] | None:
    """Fetches `ranges` and decodes rows as their bytes arrive: None when every row was read,
    else the fetched pieces, for a read of the whole request (which then reports the error
    in the local reader's order)."""
    spans = _row_spans(archive, channel, segments, rows) if len(ranges) > 1 else None
    if spans is None:
        return remote.fetch(ranges)
    groups = _groups(ranges)
    first_range = [0]  # of each group, the index of its first range, then one past the last
    for group in groups:
        first_range.append(first_range[-1] + len(group))
    range_group = [g for g, group in enumerate(groups) for _ in group]
    starts = [offset for offset, _ in ranges]
    # Of each (segment index, row index): the groups that hold its members.
    needs = {key: {range_group[i] for i in _overlapping(ranges, starts, lo, hi)}
             for key, (lo, hi) in spans.items()}
    grid = out.reshape((len(segments), len(rows)) + out.shape[-2:])
    arrived: dict[int, list[tuple[int, bytes]]] = {}
    failures: dict[int, BaseException] = {}
    decoding = True
    pool = ThreadPoolExecutor(GROUPS_IN_FLIGHT, thread_name_prefix="zel-fetch")
    stop = threading.Event()  # set when the read ends early: the requests in flight end too
    try:
        futures = {pool.submit(remote.fetch, group, stop): g for g, group in enumerate(groups)}
        for done in as_completed(futures):
            g = futures[done]
            try:
                arrived[g] = done.result()
            except Exception as error:  # noqa: BLE001 (raised below, the earliest first)
                failures[g] = error
                decoding = False
                continue
            if not decoding:
                continue
            ready = sorted(key for key, wanted in needs.items() if wanted <= arrived.keys())
            for key in ready:
                del needs[key]
            try:
                for segment_index, first, count in _runs(ready):
                    lo = spans[(segment_index, first)][0]
                    hi = max(spans[(segment_index, i)][1] for i in range(first, first + count))
                    archive.read(channel, [segments[segment_index]], unit,
                                 rows[first], rows.step, count, threads,
                                 grid[segment_index, first:first + count],
                                 _clipped(arrived, lo, hi))
            except (OSError, ValueError, _engine.MissingBytes):
                decoding = False  # read again whole below, for the local reader's error
    finally:
        stop.set()  # the fetches running end within a wait slice: nothing is left running
        pool.shutdown(wait=True, cancel_futures=True)
    if failures:
        raise failures[min(failures)]
    if decoding and not needs:
        return None
    return [piece for g in sorted(arrived) for piece in arrived[g]]


def _row_spans(archive: _engine.Archive, channel: str, segments: list[int],
               rows: range) -> dict[tuple[int, int], tuple[int, int]] | None:
    """Of each (segment index, row index) of the request, where its members lie: from the
    first byte of the first to the last of the last. None when a row has members that cannot
    be located (the whole read reports them)."""
    spans = {}
    found = archive.row_spans(channel, segments, rows.start, rows.step, len(rows))
    for i, span in enumerate(found):
        if span is None:
            return None
        spans[divmod(i, len(rows))] = span
    return spans


def _groups(ranges: list[tuple[int, int]]) -> list[list[tuple[int, int]]]:
    """`ranges` in runs of neighbours of up to MAX_BLOCK bytes (a larger range alone)."""
    groups: list[list[tuple[int, int]]] = []
    size = 0
    for wanted in ranges:
        if groups and size + wanted[1] <= MAX_BLOCK:
            groups[-1].append(wanted)
            size += wanted[1]
        else:
            groups.append([wanted])
            size = wanted[1]
    return groups


def _overlapping(ranges: list[tuple[int, int]], starts: list[int], lo: int,
                 hi: int) -> range:
    """The indices of the ascending, disjoint `ranges` that meet [lo, hi)."""
    first = max(bisect.bisect_right(starts, lo) - 1, 0)
    if ranges[first][0] + ranges[first][1] <= lo:
        first += 1
    return range(first, bisect.bisect_left(starts, hi))


def _runs(keys: list[tuple[int, int]]) -> list[tuple[int, int, int]]:
    """Sorted (segment index, row index) keys as (segment index, first row index, count) of
    consecutive rows."""
    runs: list[tuple[int, int, int]] = []
    for segment_index, index in keys:
        if runs and runs[-1][0] == segment_index and runs[-1][1] + runs[-1][2] == index:
            runs[-1] = (segment_index, runs[-1][1], runs[-1][2] + 1)
        else:
            runs.append((segment_index, index, 1))
    return runs


def _clipped(arrived: dict[int, list[tuple[int, bytes]]], lo: int,
             hi: int) -> list[tuple[int, memoryview]]:
    """The arrived bytes within [lo, hi), as views (the engine copies only those)."""
    pieces = []
    for group in arrived.values():
        for offset, body in group:
            start, stop = max(offset, lo), min(offset + len(body), hi)
            if start < stop:
                pieces.append((start, memoryview(body)[start - offset:stop - offset]))
    return pieces
