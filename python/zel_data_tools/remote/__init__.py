"""Data files behind fsspec URLs: the engine says which byte ranges it needs, this fetches them.

The engine does no network I/O; these modules do, each with one concern, lower ones never
importing higher ones:

    urls      which paths are URLs and which are local, where a local path leads, and URLs
              shown without credentials
    fetcher   one request at a time: the version, a range pinned to it, checks and retries
    blocks    fetched bytes kept within one bound for the process
    pieces    fetched (offset, bytes) pieces and the ranges they lack
    objects   one object as opened: its size and version, its ranges fetched concurrently
    opening   the open: the directory located and fetched, remembered per version
    reading   a read's ranges fetched in groups and its rows decoded as they arrive

The rest of the package uses the names below.
"""
from __future__ import annotations

from .objects import FetchStats, RemoteObject
from .opening import clear_cache, open_archive, open_object
from .reading import read_rows
from .urls import LOCAL_PROTOCOLS, absolute, as_given, is_remote, is_url, local_path, shown

__all__ = ["LOCAL_PROTOCOLS", "FetchStats", "RemoteObject", "absolute", "as_given",
           "clear_cache", "is_remote", "is_url", "local_path", "open_archive", "open_object",
           "read_rows", "shown"]
