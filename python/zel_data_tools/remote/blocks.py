"""Bytes already fetched from remote objects, kept within one bound for the process.

Reads of one channel after another from a file whose channels' members lie side by side
fetch the same blocks again and again; kept here, each byte crosses the network once while
the file fits the bound. Blocks are kept per version of an object (its URL, size and version
token), so that a reopen of the same version finds them too; the least recently used go first.
"""
from __future__ import annotations

import bisect
import os
import threading
from collections import OrderedDict
from collections.abc import Hashable

CACHE_VARIABLE = "ZEL_REMOTE_CACHE_MB"
DEFAULT_CACHE_MB = 256


def cache_limit() -> int:
    """The bound in bytes: ZEL_REMOTE_CACHE_MB megabytes (0 keeps nothing), else 256 MB."""
    value = os.environ.get(CACHE_VARIABLE, "").strip()
    megabytes = int(value) if value.isascii() and value.isdigit() else DEFAULT_CACHE_MB
    return megabytes * 1024 * 1024


class FetchedBlocks:
    """Disjoint fetched pieces of each object version, at most `limit` bytes in all."""

    def __init__(self) -> None:
        self._starts: dict[Hashable, list[int]] = {}  # of each version, sorted
        self._pieces: OrderedDict[tuple[Hashable, int], bytes] = OrderedDict()  # LRU first
        self._held = 0
        self._lock = threading.Lock()

    def split(self, owner: Hashable, start: int,
              length: int) -> tuple[list[tuple[int, bytes]], list[tuple[int, int]]]:
        """Of the `length` bytes from `start` of `owner`: the parts held (offset, bytes) and
        the gaps (offset, length) that must be fetched, each list in the order of offsets."""
        end = start + length
        held: list[tuple[int, bytes]] = []
        with self._lock:
            starts = self._starts.get(owner, [])
            first = max(bisect.bisect_right(starts, start) - 1, 0)
            for offset in starts[first:bisect.bisect_left(starts, end)]:
                body = self._pieces[(owner, offset)]
                lo, hi = max(offset, start), min(offset + len(body), end)
                if lo < hi:
                    self._pieces.move_to_end((owner, offset))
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

    def add(self, owner: Hashable, offset: int, body: bytes) -> None:
        """Keeps `body` unless it overlaps a piece held or exceeds the bound alone."""
        limit = cache_limit()
        if not body or len(body) > limit:
            return
        with self._lock:
            starts = self._starts.setdefault(owner, [])
            index = bisect.bisect_right(starts, offset)
            if index and starts[index - 1] + len(self._pieces[(owner, starts[index - 1])]) > offset:
                return
            if index < len(starts) and starts[index] < offset + len(body):
                return
            starts.insert(index, offset)
            self._pieces[(owner, offset)] = body
            self._held += len(body)
            while self._held > limit:
                (old_owner, old_offset), dropped = self._pieces.popitem(last=False)
                old_starts = self._starts[old_owner]
                old_starts.pop(bisect.bisect_left(old_starts, old_offset))
                if not old_starts:
                    del self._starts[old_owner]
                self._held -= len(dropped)

    def clear(self) -> None:
        with self._lock:
            self._starts.clear()
            self._pieces.clear()
            self._held = 0


blocks = FetchedBlocks()
