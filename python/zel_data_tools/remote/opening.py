"""Opening a data file behind a URL: the engine says where the directory lies, this fetches it.

The engine does no network I/O. Opening asks it where the central directory lies (from the
object's tail, fetched with the object's version where the protocol allows) and then opens the
archive from the fetched pieces, which the archive keeps (they are not kept among the fetched
blocks). The archive of each object version is remembered and shared by every open of that
version, so that a reopen costs the one request that learns the version and the directory's
bytes are held once: closing a file lets go of the archive rather than closing it.
"""
from __future__ import annotations

from typing import Any

from .. import _engine
from .._errors import ZelFileError, file_error
from .._lru import Lru
from . import pieces as pieces_module
from .blocks import blocks
from .fetcher import Failure
from .objects import HEAD_BYTES, TAIL_BYTES, RemoteObject
from .pieces import lacking, merged, uncovered, within

DIRECTORY_PARTS = 3  # with the info, the tail and the head: at most 6 requests to open


def open_object(url: str, storage_options: dict[str, Any] | None,
                ends: bool = True) -> RemoteObject:
    """The object behind `url` with its size and version. Unless a directory of the URL is
    remembered (then a reopen of the same version costs this one request) or `ends` is false
    (an open that needs no directory), its first and last bytes come in the same round."""
    return RemoteObject(url, storage_options, ends and not _remembers(url))


CACHE_ENTRIES = 8
_cache: Lru[tuple[str, int, str], _engine.Archive] = Lru(CACHE_ENTRIES)


def open_archive(remote: RemoteObject) -> _engine.Archive:
    """The engine's archive over the object, shared: the one remembered when the same URL was
    opened at the same size and version, else one opened from fetched pieces. Its users never
    close it (the cache may hand it out again); they let go of it."""
    key = (remote.url, remote.size, remote.version) if remote.version is not None else None
    remembered = _cache.get(key, lambda archive: not archive.closed) if key is not None else None
    if remembered is not None:
        return remembered
    pieces = _open_pieces(remote)
    for _ in range(pieces_module.MISSING_ROUNDS):
        try:
            archive = _engine.open_fetched(remote.public, remote.size, pieces)
            break
        except _engine.MissingBytes as missing:
            # The header member lies outside the head: fetch it (and whatever else is needed).
            lacked = lacking(remote.public, remote.size, missing)
            pieces = merged(pieces + _fetched(remote, lacked))
    else:
        raise ZelFileError(remote.public, "the open kept needing more bytes")
    if pieces and pieces[0][0] == 0:
        # The head holds the first members too: reads find them among the fetched blocks.
        remote.keep(*pieces[0])
    if key is not None:
        _cache.put(key, archive)
    return archive


def _fetched(remote: RemoteObject, ranges: list[tuple[int, int]]) -> list[tuple[int, bytes]]:
    """The open's ranges, fetched; the archive opened from them holds them, the fetched blocks
    do not."""
    return remote.fetch(ranges, keep=False)


def _remembers(url: str) -> bool:
    """Whether a directory of some version of `url` is remembered."""
    return _cache.any_key(lambda key: key[0] == url)


def clear_cache() -> None:
    """Forgets every remembered directory (the next open of each URL fetches it again) and
    every fetched block."""
    _cache.clear()
    blocks.clear()


def _open_pieces(remote: RemoteObject) -> list[tuple[int, bytes]]:
    """The pieces an open needs: the head, the tail and the central directory. The head
    and tail come from the first round when it brought them, else they are fetched now;
    the directory's place is known only from the tail."""
    size = remote.size
    ends, remote.ends = remote.ends, None
    if ends is not None:
        try:
            _engine.directory_range(size, ends)
        except _engine.MissingBytes:
            pass  # fetched by _with_directory
        except OSError:
            ends = None  # no end records where the suffix range put them: ask by offset
    if ends is not None:
        try:
            return _with_directory(remote, ends)
        except ZelFileError:
            pass  # the end is asked for again by offset, pinned to the version opened
    if size <= TAIL_BYTES + HEAD_BYTES:
        return _fetched(remote, [(0, size)])
    tail_start = size - TAIL_BYTES
    return _with_directory(remote, _fetched(remote, [(0, HEAD_BYTES),
                                                     (tail_start, TAIL_BYTES)]))

def _with_directory(remote: RemoteObject,
                    pieces: list[tuple[int, bytes]]) -> list[tuple[int, bytes]]:
    """`pieces` (which hold the object's end) and the central directory's bytes that they
    lack, fetched in a few parts side by side."""
    size = remote.size
    head_length, tail_start = min(HEAD_BYTES, size), size - min(TAIL_BYTES, size)
    ends = ([(0, size)] if tail_start <= head_length else
            [(0, head_length), (tail_start, size - tail_start)])
    missing = [gap for wanted in ends for gap in uncovered(wanted, pieces)]
    if missing:  # the first round did not bring them both
        pieces = merged(pieces + _fetched(remote, missing))
    for _ in range(pieces_module.MISSING_ROUNDS):
        try:
            directory, length = _engine.directory_range(size, pieces)
            break
        except _engine.MissingBytes as missing_bytes:
            # The end records lie before the tail (a Zip64 record far from the end).
            wanted = within(missing_bytes.args, size)
            if wanted is None:
                raise remote.error(Failure("not a ZIP archive: its end records lie outside "
                                           "the file")) from None
            pieces = merged(pieces + _fetched(remote, [wanted]))
        except OSError as error:
            raise file_error(remote.public, error) from None
    else:
        raise ZelFileError(remote.public, "the open kept needing more bytes")
    needed = uncovered((directory, length), pieces)
    parts = []
    for offset, part_length in needed:
        step = max(-(-part_length // DIRECTORY_PARTS), 1 << 20)
        parts += [(start, min(step, offset + part_length - start))
                  for start in range(offset, offset + part_length, step)]
    return merged(pieces + _fetched(remote, parts))
