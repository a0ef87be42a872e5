"""Reading rows of a data file behind a URL: the engine plans the byte ranges of the members a
read needs, this fetches them in groups, a few in flight, and decodes rows as they arrive."""
from __future__ import annotations

import bisect
import threading
from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any

from .. import _engine
from .._errors import ZelFileError
from . import pieces as pieces_module
from .objects import RemoteObject
from .pieces import lacking, merged

# Two members closer than MAX_GAP are fetched with one request. A request costs about a round
# trip shared by the requests in flight; bytes cost their transfer time. At 20 ms and some
# 10 requests in flight, 64 KiB costs about what a request does on a link of 30 MB/s or more.
MAX_GAP = 64 * 1024
MAX_BLOCK = 8 * 1024 * 1024  # bounds a request's memory and lets requests run side by side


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
    for _ in range(pieces_module.MISSING_ROUNDS):
        try:
            archive.read(channel, segments, unit, rows.start, rows.step, len(rows), threads,
                         out, pieces)
            return
        except _engine.MissingBytes as missing:
            # Members whose local headers are longer than their directory records say.
            pieces = merged(pieces + remote.fetch(lacking(remote.public, remote.size, missing)))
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
