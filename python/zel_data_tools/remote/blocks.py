"""Bytes already fetched from remote objects, kept within one bound for the process.

Reads of one channel after another from a file whose channels' members lie side by side
fetch the same blocks again and again; kept here, each byte crosses the network once while
the file fits the bound. Blocks are kept per version of an object (its URL, size and version
token), so that a reopen of the same version finds them too; the least recently used go first.

Bytes being fetched are known here too (flights): a caller that needs bytes another thread is
fetching waits for them instead of asking the server again, as two chunks of a write read on
two threads do when they need the same blocks.
"""
from __future__ import annotations

import bisect
import os
import threading
from collections import OrderedDict
from collections.abc import Hashable
from dataclasses import dataclass, field

CACHE_VARIABLE = "ZEL_REMOTE_CACHE_MB"
DEFAULT_CACHE_MB = 256


def cache_limit() -> int:
    """The bound in bytes: ZEL_REMOTE_CACHE_MB megabytes (0 keeps nothing), else 256 MB."""
    value = os.environ.get(CACHE_VARIABLE, "").strip()
    megabytes = int(value) if value.isascii() and value.isdigit() else DEFAULT_CACHE_MB
    return megabytes * 1024 * 1024


class Flight:
    """Bytes [start, end) of one object version that one caller is fetching; `landed` is set
    when that fetch has ended, its bytes kept or not."""

    __slots__ = ("start", "end", "landed")

    def __init__(self, start: int, end: int) -> None:
        self.start, self.end = start, end
        self.landed = threading.Event()


@dataclass
class Claim:
    """What a caller of `claim` has to do for its ranges: `held` are kept pieces, `mine` the
    flights it fetches itself (then `land`s), `awaited` the flights of others whose bytes it
    takes from the kept blocks once they have landed."""

    held: list[tuple[int, bytes]] = field(default_factory=list)
    mine: list[Flight] = field(default_factory=list)
    awaited: list[Flight] = field(default_factory=list)


class FetchedBlocks:
    """Disjoint fetched pieces of each object version, at most `limit` bytes in all."""

    def __init__(self) -> None:
        self._starts: dict[Hashable, list[int]] = {}  # of each version, sorted
        self._pieces: OrderedDict[tuple[Hashable, int], bytes] = OrderedDict()  # LRU first
        self._held = 0
        # Of each version, the flights in the order of their (disjoint) ranges: their starts,
        # and themselves.
        self._flying: dict[Hashable, tuple[list[int], list[Flight]]] = {}
        self._lock = threading.Lock()

    def split(self, owner: Hashable, start: int,
              length: int) -> tuple[list[tuple[int, bytes]], list[tuple[int, int]]]:
        """Of the `length` bytes from `start` of `owner`: the parts held (offset, bytes) and
        the gaps (offset, length) that must be fetched, each list in the order of offsets."""
        with self._lock:
            return self._split(owner, start, length)

    def claim(self, owner: Hashable, ranges: list[tuple[int, int]]) -> Claim:
        """Of `ranges` (offset, length) of `owner`: the parts held, and the gaps, each either
        being fetched by another caller already or now claimed by this one. Every flight in
        `mine` must be handed to `land` when its fetch ends, whatever the outcome."""
        claim = Claim()
        seen: set[int] = set()  # ids of the flights in claim.mine and claim.awaited
        with self._lock:
            flights = self._flying.setdefault(owner, ([], []))
            for start, length in sorted(ranges):
                held, gaps = self._split(owner, start, length)
                claim.held += held
                for gap_start, gap_length in gaps:
                    _claim_gap(flights, gap_start, gap_start + gap_length, claim, seen)
            if not flights[0]:
                del self._flying[owner]
        return claim

    def land(self, owner: Hashable, flights: list[Flight]) -> None:
        """Ends the `flights` of `owner`: callers waiting for them look at the kept blocks."""
        if not flights:
            return
        with self._lock:
            starts, flying = self._flying[owner]
            for flight in flights:
                index = bisect.bisect_left(starts, flight.start)
                del starts[index], flying[index]
            if not flying:
                del self._flying[owner]
        for flight in flights:
            flight.landed.set()

    def _split(self, owner: Hashable, start: int,
               length: int) -> tuple[list[tuple[int, bytes]], list[tuple[int, int]]]:
        end = start + length
        held: list[tuple[int, bytes]] = []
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
        """Forgets every kept piece (flights in progress land as usual)."""
        with self._lock:
            self._starts.clear()
            self._pieces.clear()
            self._held = 0


def _claim_gap(flights: tuple[list[int], list[Flight]], at: int, end: int, claim: Claim,
               seen: set[int]) -> None:
    """Claims the parts of [at, end) that no flight covers, as new flights in `claim.mine`;
    the flights of others that cover the rest go to `claim.awaited` (each once)."""
    starts, flying = flights
    index = bisect.bisect_right(starts, at) - 1
    if index < 0 or flying[index].end <= at:
        index += 1  # flying[index]: the first flight that ends after `at`
    while at < end:
        if index < len(flying) and flying[index].start <= at:
            flight = flying[index]
            if id(flight) not in seen:
                seen.add(id(flight))
                claim.awaited.append(flight)
            at = flight.end
        else:
            stop = min(end, flying[index].start) if index < len(flying) else end
            flight = Flight(at, stop)
            starts.insert(index, at)
            flying.insert(index, flight)
            seen.add(id(flight))
            claim.mine.append(flight)
            at = stop
        index += 1


blocks = FetchedBlocks()
