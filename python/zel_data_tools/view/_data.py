"""What the viewer reads: the one file it was started on, through the tools' native reader.

A map needs one channel-segment in one unit, read whole (on every core) and kept for the
session in a cache bounded by bytes; a position's curves need only that position's row of
each segment, read alone unless every segment is cached already. The file is opened once,
which for a URL means one walk of its directory for the whole session.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._file import ZelFile
from .._info import SAMPLES, FileInfo
from .._plot import STATS, statistic
from ..remote import shown as shown_path

FloatArray = np.ndarray[Any, np.dtype[np.float64]]

CACHE_BYTES = 512 * 2**20  # channel-segments kept for the session (13 MB each at 128 x 128)


@dataclass(frozen=True)
class GridMap:
    """A per-position statistic over the grid: `values[row, column]`, and how many samples
    each position holds (fewer than SAMPLES: short; none: missing)."""

    values: FloatArray
    counts: np.ndarray[Any, np.dtype[np.int64]]

    @property
    def side(self) -> int:
        return int(self.values.shape[0])


@dataclass(frozen=True)
class Curves:
    """One position's samples in every segment of a channel: `values[k]` is segment
    `segments[k]`; `x` the values of the channel chosen as x axis, same shape (None: the
    sample index)."""

    segments: tuple[int, ...]
    values: FloatArray
    x: FloatArray | None


class ChannelSegments:
    """(channel, segment, unit) -> values, most recently used kept, at most `limit` bytes
    (one entry is always kept, however large)."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._entries: OrderedDict[tuple[str, int, str], FloatArray] = OrderedDict()

    def get(self, key: tuple[str, int, str]) -> FloatArray | None:
        found = self._entries.get(key)
        if found is not None:
            self._entries.move_to_end(key)
        return found

    def put(self, key: tuple[str, int, str], values: FloatArray) -> None:
        self._entries[key] = values
        self._entries.move_to_end(key)
        while len(self._entries) > 1 and self.nbytes > self.limit:
            self._entries.popitem(last=False)

    @property
    def nbytes(self) -> int:
        return sum(values.nbytes for values in self._entries.values())

    def __len__(self) -> int:
        return len(self._entries)


class ViewData:
    """The file a viewer shows. Every method raises ZelFileError (an OSError naming the file)
    when the file cannot be read; the file is never chosen by a caller after construction."""

    def __init__(self, path: str, storage_options: Mapping[str, Any] | None = None,
                 cache_bytes: int = CACHE_BYTES) -> None:
        self.shown = shown_path(path)  # no credentials of a URL
        self._file = ZelFile._for_info(path, dict(storage_options) if storage_options else None)
        self._lock = threading.Lock()  # sessions of one server, or a notebook's threads
        self.cache = ChannelSegments(cache_bytes)
        self._header: dict[str, str] | None = None
        try:
            self.info: FileInfo = self._file.info
        except BaseException:
            self._file.close()
            raise

    def close(self) -> None:
        self._file.close()

    @property
    def header(self) -> dict[str, str]:
        if self._header is None:
            self._header = self._file.header
        return self._header

    def header_lines(self) -> list[str]:
        """Every header key and value as "key = value", sorted by key."""
        return [f"{key} = {value}" for key, value in sorted(self.header.items())]

    def segment_name(self, segment: int) -> str:
        """"0: approach" where the header names the segment (segments.N.name), else "0"."""
        name = self.header.get(f"segments.{segment}.name")
        return f"{segment}: {name}" if name else str(segment)

    def values(self, channel: str, segment: int, unit: str) -> FloatArray:
        """One channel-segment, (side, side, SAMPLES), read once per session while it fits
        the cache."""
        key = (channel, segment, unit)
        with self._lock:
            found = self.cache.get(key)
            if found is None:
                found = self._file.read(channel, segment, unit)
                found.flags.writeable = False
                self.cache.put(key, found)
            return found

    def grid_map(self, channel: str, segment: int, unit: str, stat: str) -> GridMap:
        if stat not in STATS:
            raise ValueError(f"no statistic {stat!r}; there are {', '.join(STATS)}")
        values = self.values(channel, segment, unit)
        counts = np.count_nonzero(~np.isnan(values), axis=-1).astype(np.int64)
        return GridMap(statistic(values, stat), counts)

    def position(self, channel: str, unit: str, row: int, column: int) -> FloatArray:
        """(segments, SAMPLES): the position's samples in every segment of the channel, from
        the cache where every segment is there, else from a read of that one grid row."""
        segments = self.info.channel(channel).segments
        with self._lock:
            cached = [self.cache.get((channel, s, unit)) for s in segments]
            if all(c is not None for c in cached):
                return np.stack([c[row, column] for c in cached if c is not None])
            rows = self._file.read(channel, list(segments), unit, rows=slice(row, row + 1))
        return np.ascontiguousarray(rows[:, 0, column])

    def curves(self, channel: str, unit: str, row: int, column: int,
               x: tuple[str, str] | None) -> Curves:
        """The curves of one position; `x`, a (channel, unit), gives the x axis's values in
        the segments they share with `channel` (None: the sample index)."""
        segments = self.info.channel(channel).segments
        values = self.position(channel, unit, row, column)
        if x is None:
            return Curves(tuple(segments), values, None)
        x_segments = self.info.channel(x[0]).segments
        x_values = self.position(x[0], x[1], row, column)
        shared = [k for k, s in enumerate(segments) if s in x_segments]
        x_rows = [x_segments.index(segments[k]) for k in shared]
        return Curves(tuple(segments[k] for k in shared), values[shared], x_values[x_rows])


def sample_index() -> FloatArray:
    return np.arange(SAMPLES, dtype=np.float64)
