"""Fetched pieces of an object: (offset, bytes) pairs, and the byte ranges they lack."""
from __future__ import annotations

import bisect

from .. import _engine
from .._errors import ZelFileError

MISSING_ROUNDS = 8  # fetches of bytes an open or read found missing, before giving up
TRUNCATED = ("the file is truncated: it ends at {size} bytes, before bytes {first}-{last} "
             "that its directory points to")


def within(wanted: tuple[int, ...], size: int) -> tuple[int, int] | None:
    """The (offset, length) the engine asked for, clipped to the object; None when none of it
    lies within."""
    offset, length = int(wanted[0]), int(wanted[1])
    end = min(offset + length, size)
    return (offset, end - offset) if 0 <= offset < end else None


def uncovered(wanted: tuple[int, int], pieces: list[tuple[int, bytes]]) -> list[tuple[int, int]]:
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


def merged(pieces: list[tuple[int, bytes]]) -> list[tuple[int, bytes]]:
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


def lacking(public: str, size: int, missing: _engine.MissingBytes) -> list[tuple[int, int]]:
    """Every byte range the engine lacks, within an object of `size` bytes; when one lies
    past its end, the error the local reader gives for a file that ends there."""
    wanted = []
    for lacking_range in missing.ranges:
        inside = within(lacking_range, size)
        if inside is None:
            offset, length = int(lacking_range[0]), int(lacking_range[1])
            raise ZelFileError(public, TRUNCATED.format(first=offset, last=offset + length - 1,
                                                        size=size))
        wanted.append(inside)
    return wanted


def disjoint(pieces: list[tuple[int, bytes]]) -> list[tuple[int, bytes]]:
    """Pieces in the order of offsets with their overlaps cut away (the bytes of one version
    are the same in every piece that holds them); touching pieces stay apart."""
    out: list[tuple[int, bytes]] = []
    end = -1
    for offset, body in sorted(pieces, key=lambda piece: piece[0]):
        stop = offset + len(body)
        if stop <= end:
            continue
        if offset < end:
            offset, body = end, body[end - offset:]
        out.append((offset, body))
        end = stop
    return out


def cut(pieces: list[tuple[int, bytes]], starts: list[int], offset: int, length: int) -> bytes:
    """The `length` bytes from `offset`, taken from disjoint `pieces` (whose offsets are
    `starts`), which must hold them all."""
    end = offset + length
    index = bisect.bisect_right(starts, offset) - 1
    parts = []
    at = offset
    while at < end:
        if index < 0 or index >= len(pieces) or not starts[index] <= at < starts[index] + len(
                pieces[index][1]):
            raise RuntimeError(f"bytes {at}-{end - 1} were neither kept nor fetched")
        start, body = pieces[index]
        stop = min(end, start + len(body))
        parts.append(body if (at, stop) == (start, start + len(body))
                     else body[at - start:stop - start])
        at = stop
        index += 1
    return parts[0] if len(parts) == 1 else b"".join(parts)
