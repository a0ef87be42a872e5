"""Paths and URLs of data files: which are URLs, which of them are local, where a local one
leads, and how messages show them.

Messages, reprs and log lines show a URL without what may hold credentials: the user and
password, the query (signed URLs carry their token there) and the fragment.
"""
from __future__ import annotations

import os
import re
from urllib.parse import urlsplit

LOCAL_PROTOCOLS = frozenset({"file", "local"})


def is_url(path: object) -> bool:
    """Whether `path` is a URL that fsspec reads rather than a local path."""
    if not isinstance(path, str) or "://" not in path:
        return False
    protocol = path.split("://", 1)[0]
    return protocol.replace("+", "").replace("-", "").replace(".", "").isalnum()


def local_path(url: str) -> str | None:
    """The local path of a file:// URL, else None."""
    protocol, rest = url.split("://", 1)
    if protocol.lower() in LOCAL_PROTOCOLS:
        return os.path.expanduser(rest)
    return None


def is_remote(path: str | os.PathLike[str]) -> bool:
    """Whether `path` is a URL read through fsspec (file:// URLs are local paths)."""
    named = os.fspath(path)
    return is_url(named) and local_path(named) is None


def as_given(path: str | os.PathLike[str]) -> str:
    """A local path as errors name it: a file:// URL undone and ``~`` expanded."""
    named = os.fspath(path)
    if is_url(named):
        named = local_path(named) or named
    return os.path.expanduser(named)


def absolute(path: str | os.PathLike[str]) -> str:
    """Where `path` leads, as caches key it: a local path made absolute (``~`` and file://
    undone), a remote URL as it is."""
    return os.fspath(path) if is_remote(path) else os.path.abspath(as_given(path))


def shown(path: str) -> str:
    """How messages name a file given as `path`: as given, but a URL without credentials."""
    return public_url(path) if is_url(path) else path


def public_url(url: str) -> str:
    """`url` without what may hold credentials: user and password, query and fragment. The
    host keeps its brackets (an IPv6 address) and the port stays as written."""
    scheme, _, rest = url.partition("://")
    rest = rest.split("#", 1)[0].split("?", 1)[0]
    authority, slash, path = rest.partition("/")
    host = authority.rpartition("@")[2]
    # Joined by hand: urlunsplit drops the "//" of an empty host (memory:///f.zel).
    return f"{scheme}://{host}{slash}{path}" if scheme else url


def problem(url: str) -> str | None:
    """What is wrong with the host or port of `url`, in words; None when nothing is."""
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 (raises ValueError for a port that is not a number)
    except ValueError as error:
        return f"not a valid URL: {error}"
    return None


_USERINFO = re.compile(r"(?<=://)[^/@\s'\"]*@")
_QUERY = re.compile(r"\?[^\s'\"]*")


def scrubbed(text: str, url: str) -> str:
    """`text` (another library's message, which may quote the URL) with the URL shown as
    public_url shows it and any other user info or query left out."""
    text = text.replace(url, public_url(url))
    return _QUERY.sub("", _USERINFO.sub("", text))
