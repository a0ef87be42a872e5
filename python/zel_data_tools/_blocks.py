"""Bytes already fetched from one version of a remote object, kept within a bound.

Reads of one channel after another from a file whose channels' members lie side by side
fetch the same blocks again and again; kept here, each byte crosses the network once while
the file fits the bound. The least recently used blocks go first.
"""
from __future__ import annotations

import bisect
import os
import threading
from collections import OrderedDict

CACHE_VARIABLE = "ZEL_REMOTE_CACHE_MB"
DEFAULT_CACHE_MB = 256


def cache_limit() -> int:
    """The bound in bytes: ZEL_REMOTE_CACHE_MB megabytes (0 keeps nothing), else 256 MB."""
    value = os.environ.get(CACHE_VARIABLE, "").strip()
    megabytes = int(value) if value.isascii() and value.isdigit() else DEFAULT_CACHE_MB
    return megabytes * 1024 * 1024


class FetchedBlocks:
    """Disjoint fetched pieces of one object version, at most `limit` bytes in all."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._starts: list[int] = []  # sorted
        self._pieces: OrderedDict[int, bytes] = OrderedDict()  # least recently used first
        self._held = 0
        self._lock = threading.Lock()

    def split(self, start: int, length: int) -> tuple[list[tuple[int, bytes]],
                                                       list[tuple[int, int]]]:
        """Of the `length` bytes from `start`: the parts held (offset, bytes) and the gaps
        (offset, length) that must be fetched, each list in the order of the offsets."""
        end = start + length
        held: list[tuple[int, bytes]] = []
        with self._lock:
            first = max(bisect.bisect_right(self._starts, start) - 1, 0)
            for offset in self._starts[first:bisect.bisect_left(self._starts, end)]:
                body = self._pieces[offset]
                lo, hi = max(offset, start), min(offset + len(body), end)
                if lo < hi:
                    self._pieces.move_to_end(offset)
                    held.append((lo, body if (lo, hi) == (offset, offset + len(body))
                                 else body[lo - offset:hi - offset]))
        gaps = []
        at = start
        for offset, body in held:
            if offset > at:
                gaps.append((at, offset - at))
            at = offset + len(body)
        if at < end:
            gaps.append((at, end - at))
        return held, gaps

    def add(self, offset: int, body: bytes) -> None:
        """Keeps `body` unless it overlaps a piece held or exceeds the bound alone."""
        if not body or len(body) > self.limit:
            return
        with self._lock:
            index = bisect.bisect_right(self._starts, offset)
            before = self._starts[index - 1] if index else None
            if before is not None and before + len(self._pieces[before]) > offset:
                return
            if index < len(self._starts) and self._starts[index] < offset + len(body):
                return
            self._starts.insert(index, offset)
            self._pieces[offset] = body
            self._held += len(body)
            while self._held > self.limit:
                oldest, dropped = self._pieces.popitem(last=False)
                self._starts.pop(bisect.bisect_left(self._starts, oldest))
                self._held -= len(dropped)
