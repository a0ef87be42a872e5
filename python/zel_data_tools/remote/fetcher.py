"""Requests for the size, version and byte ranges of one object behind a URL.

Every range is asked of the version that was opened: over HTTP with ``If-Match`` and its ETag,
over S3 with the version id (where the bucket keeps versions) and ``IfMatch``; each answer's
``Content-Range`` must name the bytes asked and the size opened, and its ETag the version
opened. Transient failures (statuses 408, 425, 429 and 5xx, dropped connections, bodies cut
short, timeouts) are retried with backoff, honouring ``Retry-After``, within a bounded time.
Failures are worded by kind in a ``Failure`` whose text never holds the URL's credentials.
"""
from __future__ import annotations

import asyncio
import inspect
import re
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

from .urls import scrubbed

CONNECT_SECONDS = 10.0  # to open a connection
READ_SECONDS = 20.0  # of silence while an answer is awaited or arrives
RETRIES = 4  # attempts after the first for a request that failed transiently
BACKOFF_SECONDS = 0.05  # doubled after each failed attempt
MAX_RETRY_AFTER = 10.0  # the longest wait a server's Retry-After gets
RETRY_SECONDS = 75.0  # no retry starts this long after the first attempt: with the wait
# before it and its timeouts, a silent server fails a request within two minutes
TRANSIENT_STATUS = frozenset({408, 425, 429, 500, 502, 503, 504})
HEAD_REFUSED = frozenset({403, 405, 501})  # a HEAD a GET may still pass (a signed URL)
NO_RANGES = ("it does not serve byte ranges; serve the file with a server that does, or "
             "copy it to a local disk and open it there")
CHANGED = "the file changed since it was opened"


class Failure(Exception):
    """A request's failure in words that hold no URL: the cause our errors carry.

    `kind` is one of "not_found", "forbidden", "changed", "option", "connect", "timeout",
    "dropped", "short", "status", "other"; `transient` whether asking again may help."""

    def __init__(self, text: str, kind: str = "other", transient: bool = False,
                 retry_after: float | None = None) -> None:
        super().__init__(text)
        self.text = text
        self.kind = kind
        self.transient = transient
        self.retry_after = retry_after


@dataclass
class Version:
    """What an object was when it was opened."""

    size: int
    etag: str | None = None
    version_id: str | None = None
    modified: str | None = None

    @property
    def token(self) -> str | None:
        return self.etag or self.version_id or self.modified


def _retry_after(value: str | None) -> float | None:
    if value is None:
        return None
    try:
        return max(float(value.strip()), 0.0)
    except ValueError:
        return None  # an HTTP date: the backoff decides


def status_failure(status: int, reason: str = "", retry_after: float | None = None) -> Failure:
    """A failure for an answer with `status`, worded by its kind."""
    if status == 404:
        return Failure("not found (HTTP 404)", "not_found")
    if status in (401, 403):
        return Failure(f"forbidden (HTTP {status}): check the credentials (key and secret, "
                       "or the signed URL)", "forbidden")
    if status == 412:
        return Failure(f"{CHANGED} (it has another version now)", "changed")
    if status == 416:
        return Failure(f"{CHANGED}: it is shorter now", "changed")
    text = f"HTTP {status}" + (f" {reason}" if reason else "")
    return Failure(f"the server answered {text}", "status", status in TRANSIENT_STATUS,
                   retry_after)


def exception_failure(error: BaseException, url: str) -> Failure:
    """A failure for an exception of a client library, worded by kind, its text scrubbed."""
    if isinstance(error, Failure):
        return error
    name = type(error).__name__
    text = scrubbed(str(error).splitlines()[0] if str(error) else name, url)[:300]
    status = getattr(error, "status", None) or getattr(error, "code", None)
    if isinstance(status, int) and 100 <= status < 600:
        return status_failure(status)
    if isinstance(error, TypeError) and "unexpected keyword argument" in text:
        # A storage option handed on to a client that does not take it.
        return Failure(f"a storage option that this protocol does not take: {text}", "option")
    if isinstance(error, FileNotFoundError):
        return Failure("not found", "not_found")
    if isinstance(error, PermissionError):
        return Failure("forbidden: check the credentials (key and secret)", "forbidden")
    if "Credentials" in name or "credentials" in text.lower() and "Unable" in text:
        return Failure(f"no credentials: {text}; give key and secret in the storage options, "
                       "or anon=True for a public bucket", "forbidden")
    if isinstance(error, (asyncio.TimeoutError, TimeoutError)) or "Timeout" in name:
        return Failure(f"timed out ({name})", "timeout", True)
    if "Connector" in name or "EndpointConnection" in name or isinstance(
            error, ConnectionRefusedError):
        return Failure(f"cannot connect: {text}", "connect", True)
    if ("Disconnected" in name or "Payload" in name or "ConnectionClosed" in name
            or isinstance(error, ConnectionError) or "ClientOSError" in name):
        return Failure(f"the connection was dropped ({name})", "dropped", True)
    return Failure(f"{text} ({name})" if name not in text else text)


def _content_range(value: str | None) -> tuple[int, int, int | None] | None:
    """(first, last, total or None) of a ``Content-Range: bytes first-last/total``."""
    match = re.fullmatch(r"\s*bytes\s+(\d+)-(\d+)/(\d+|\*)\s*", value or "")
    if match is None:
        return None
    total = None if match[3] == "*" else int(match[3])
    return int(match[1]), int(match[2]), total


def checked_part(answered: str | None, etag: str | None, start: int, length: int,
                 version: Version | None) -> int:
    """How many bytes an answer for `length` bytes from `start` holds: its Content-Range must
    name them or their first part (a server may send less than asked), and the size and ETag
    of the version opened (`version` None: any). Raises a Failure otherwise."""
    found = _content_range(answered)
    if found is None:
        raise Failure(f"the server answered a request for bytes {start}-{start + length - 1} "
                      f"without saying which bytes it sent (Content-Range {answered!r})")
    first, last, total = found
    if version is not None and total is not None and total != version.size:
        raise Failure(f"{CHANGED}: it holds {total} bytes now, not {version.size}", "changed")
    if version is not None and version.etag and etag and etag != version.etag:
        raise Failure(f"{CHANGED} (its ETag is {etag} now, not {version.etag})", "changed")
    if first != start or not first <= last < start + length:
        raise Failure(f"the server answered a request for bytes {start}-{start + length - 1} "
                      f"with bytes {first}-{last}")
    return last - first + 1


def checked_body(body: bytes, named: int, start: int) -> bytes:
    """`body`, which must hold the `named` bytes from `start` that its answer announced: fewer
    is a connection cut short (worth asking again), more an answer that cannot be trusted."""
    if len(body) > named:
        raise Failure(f"the server answered a request for bytes {start}-{start + named - 1} "
                      f"with {len(body)} bytes")
    if len(body) < named:
        raise Failure(f"{len(body)} of {named} bytes arrived", "short", True)
    return body


class Fetcher:
    """Requests of one protocol: the object's version, and one attempt at a range."""

    def __init__(self, fs: Any, path: str, url: str) -> None:
        self.fs = fs
        self.path = path
        self.url = url

    async def version(self) -> Version:
        raise NotImplementedError

    async def part(self, start: int, length: int, version: Version | None) -> bytes:
        """The `length` bytes from `start` of the version (None: as the object is now), or
        their first part when the server sends less than asked."""
        raise NotImplementedError

    async def prefix(self, length: int) -> tuple[bytes, Version | None]:
        """The first `length` bytes (fewer when the object is smaller) and the version that
        the answer names (None when it names none)."""
        raise NotImplementedError

    async def suffix(self, length: int) -> tuple[int, bytes, Version | None]:
        """The last `length` bytes (fewer when the object is smaller): their offset, the
        bytes, and the version that the answer names (None when it names none)."""
        raise NotImplementedError


class HttpFetcher(Fetcher):
    """HTTP(S) requests made on fsspec's session, with its options."""

    async def _session(self) -> Any:
        return await self.fs.set_session()

    def _options(self, headers: dict[str, str]) -> dict[str, Any]:
        options = dict(self.fs.kwargs)
        options["headers"] = {**options.get("headers", {}), **headers,
                              "Accept-Encoding": "identity"}
        return options

    async def version(self) -> Version:
        session = await self._session()
        options = self._options({})
        options.setdefault("allow_redirects", True)
        async with session.head(self.fs.encode_url(self.url), **options) as answer:
            headers = answer.headers
            if answer.status >= 400 and answer.status not in HEAD_REFUSED:
                raise status_failure(answer.status, answer.reason or "",
                                     _retry_after(headers.get("Retry-After")))
            size = headers.get("Content-Length") if answer.status < 400 else None
        if size is None or not size.isdigit():
            # No size in the HEAD's answer, or no HEAD allowed (a URL signed for GET): the
            # first byte's Content-Range gives the size.
            _, _, found = await self._get("bytes=0-0", 1)
            if found is None:
                raise Failure("the server does not tell the size of the file")
            return found
        return Version(int(size), _strong(headers.get("ETag")), None,
                       headers.get("Last-Modified"))

    async def _get(self, wanted: str, most: int,
                   version: Version | None = None) -> tuple[bytes, str | None, Version | None]:
        """The body of a GET for the range `wanted` (at most `most` bytes read), its
        Content-Range, and the version its headers name."""
        session = await self._session()
        headers = {"Range": wanted}
        if version is not None and version.etag:
            headers["If-Match"] = version.etag
        elif version is not None and version.modified:
            headers["If-Unmodified-Since"] = version.modified
        async with session.get(self.fs.encode_url(self.url), **self._options(headers)) as answer:
            if answer.status == 200:
                raise Failure(NO_RANGES, "no_ranges")
            if answer.status != 206:
                raise status_failure(answer.status, answer.reason or "",
                                     _retry_after(answer.headers.get("Retry-After")))
            answered = answer.headers.get("Content-Range")
            found = _content_range(answered)
            named = None
            if found is not None and found[2] is not None:
                named = Version(found[2], _strong(answer.headers.get("ETag")))
            body = await _body(answer.content, most + 1)
        return body, answered, named

    async def part(self, start: int, length: int, version: Version | None) -> bytes:
        body, answered, named = await self._get(f"bytes={start}-{start + length - 1}", length,
                                                version)
        return checked_body(body, checked_part(answered, named.etag if named else None, start,
                                               length, version), start)

    async def prefix(self, length: int) -> tuple[bytes, Version | None]:
        body, answered, named = await self._get(f"bytes=0-{length - 1}", length)
        found = _content_range(answered)
        if found is None or found[0] != 0 or named is None:
            raise Failure(f"the server answered a request for the first bytes with "
                          f"Content-Range {answered!r}")
        return body, named

    async def suffix(self, length: int) -> tuple[int, bytes, Version | None]:
        body, answered, named = await self._get(f"bytes=-{length}", length)
        found = _content_range(answered)
        if found is None or named is None:
            raise Failure(f"the server answered a request for the last bytes with "
                          f"Content-Range {answered!r}")
        return found[0], body, named


async def _body(stream: Any, most: int) -> bytes:
    """The body until its end, or its first `most` bytes (one more than a range asked shows
    an answer longer than asked, without reading the whole object)."""
    chunks = []
    got = 0
    while got < most:
        chunk = await stream.read(most - got)
        if not chunk:
            break
        chunks.append(chunk)
        got += len(chunk)
    return chunks[0] if len(chunks) == 1 else b"".join(chunks)


def _strong(etag: str | None) -> str | None:
    """An ETag that If-Match can compare (a weak one never matches)."""
    return etag if etag and not etag.startswith("W/") else None


class S3Fetcher(Fetcher):
    """S3 requests made through s3fs's client, with its options and credentials."""

    def _key(self) -> tuple[str, str]:
        bucket, key, _ = self.fs.split_path(self.path)
        return bucket, key

    async def version(self) -> Version:
        bucket, key = self._key()
        try:
            answer = await self.fs._call_s3("head_object", Bucket=bucket, Key=key)
        except FileNotFoundError:
            raise await self._missing(bucket) from None
        version_id = answer.get("VersionId")
        return Version(int(answer["ContentLength"]), answer.get("ETag") or None,
                       version_id if version_id not in (None, "null") else None,
                       str(answer.get("LastModified") or "") or None)

    async def _missing(self, bucket: str) -> Failure:
        """Not found, saying whether the bucket itself is missing."""
        try:
            await self.fs._call_s3("head_bucket", Bucket=bucket)
        except FileNotFoundError:
            return Failure(f"not found: there is no bucket {bucket!r}", "not_found")
        except Exception:  # noqa: BLE001 (the key is missing either way)
            pass
        return Failure("not found", "not_found")

    async def _get(self, wanted: str, version: Version | None) -> tuple[bytes, dict[str, Any]]:
        bucket, key = self._key()
        pinned: dict[str, str] = {}
        if version is not None and version.etag:
            pinned["IfMatch"] = version.etag
        if version is not None and version.version_id:
            pinned["VersionId"] = version.version_id
        try:
            answer = await self.fs._call_s3("get_object", Bucket=bucket, Key=key, Range=wanted,
                                            **pinned)
        except OSError as error:
            code = getattr(error.__cause__, "response", {}).get("Error", {}).get("Code")
            if code in ("PreconditionFailed", "412"):
                raise status_failure(412) from None
            if code in ("InvalidRange", "416"):
                raise status_failure(416) from None
            raise
        try:
            body = await answer["Body"].read()
        finally:
            answer["Body"].close()
        return body, answer

    async def part(self, start: int, length: int, version: Version | None) -> bytes:
        body, answer = await self._get(f"bytes={start}-{start + length - 1}", version)
        return checked_body(body, checked_part(answer.get("ContentRange"), answer.get("ETag"),
                                               start, length, version), start)

    async def prefix(self, length: int) -> tuple[bytes, Version | None]:
        body, answer = await self._get(f"bytes=0-{length - 1}", None)
        found = _content_range(answer.get("ContentRange"))
        if found is None or found[0] != 0 or found[2] is None:
            return body, None
        return body, Version(found[2], answer.get("ETag") or None)

    async def suffix(self, length: int) -> tuple[int, bytes, Version | None]:
        body, answer = await self._get(f"bytes=-{length}", None)
        found = _content_range(answer.get("ContentRange"))
        if found is None or found[2] is None:
            return 0, body, None  # the whole object: no range header in the answer
        return found[0], body, Version(found[2], answer.get("ETag") or None)


class AnyFetcher(Fetcher):
    """Any other fsspec file system: ranges by ``cat_file``, the version from ``info``."""

    async def _call(self, name: str, *args: Any, **kwargs: Any) -> Any:
        if getattr(self.fs, "async_impl", False):
            return await getattr(self.fs, "_" + name)(*args, **kwargs)
        return await asyncio.get_running_loop().run_in_executor(
            None, lambda: getattr(self.fs, name)(*args, **kwargs))

    async def version(self) -> Version:
        details = await self._call("info", self.path)
        size = details.get("size")
        if not isinstance(size, int) or size < 0:
            raise Failure("the server does not tell the size of the file")
        token = (details.get("ETag") or details.get("etag") or details.get("mtime")
                 or details.get("LastModified") or details.get("last_modified")
                 or details.get("created"))
        return Version(size, None, None, str(token) if token is not None else None)

    async def part(self, start: int, length: int, version: Version | None) -> bytes:
        body = bytes(await self._call("cat_file", self.path, start=start, end=start + length))
        if len(body) > length:
            raise Failure(f"the file system answered a request for bytes {start}-"
                          f"{start + length - 1} with {len(body)} bytes")
        return body

    async def prefix(self, length: int) -> tuple[bytes, Version | None]:
        raise Failure("no unsized ranges")  # the open asks by offset, the size known

    async def suffix(self, length: int) -> tuple[int, bytes, Version | None]:
        raise Failure("no unsized ranges")


def fetcher_for(fs: Any, path: str, url: str) -> Fetcher:
    protocol = fs.protocol if isinstance(fs.protocol, str) else fs.protocol[0]
    if protocol in ("http", "https") and hasattr(fs, "set_session"):
        return HttpFetcher(fs, path, url)
    if protocol in ("s3", "s3a") and hasattr(fs, "_call_s3"):
        return S3Fetcher(fs, path, url)
    return AnyFetcher(fs, path, url)


def with_timeouts(protocol: str, options: dict[str, Any]) -> dict[str, Any]:
    """`options` with our timeouts for connecting and for silence, unless they set their own
    (HTTP: client_kwargs.timeout, an aiohttp.ClientTimeout or seconds; S3:
    config_kwargs.connect_timeout and read_timeout)."""
    options = dict(options)
    if protocol in ("http", "https"):
        import aiohttp

        client = dict(options.get("client_kwargs") or {})
        seconds = client.get("timeout")
        if isinstance(seconds, (int, float)) and not isinstance(seconds, bool):
            # A number (as a command line gives it): the longest wait to connect and between
            # bytes, as ours are.
            client["timeout"] = aiohttp.ClientTimeout(total=None, sock_connect=seconds,
                                                      sock_read=seconds)
        client.setdefault("timeout", aiohttp.ClientTimeout(
            total=None, sock_connect=CONNECT_SECONDS, sock_read=READ_SECONDS))
        options["client_kwargs"] = client
    elif protocol in ("s3", "s3a"):
        config = dict(options.get("config_kwargs") or {})
        config.setdefault("connect_timeout", CONNECT_SECONDS)
        config.setdefault("read_timeout", READ_SECONDS)
        config.setdefault("retries", {"max_attempts": 1})  # retried here, the time bounded
        options["config_kwargs"] = config
    return options


_HTTP_TAKES: frozenset[str] | None = None


def unknown_http_options(fs: Any) -> list[str]:
    """The options an HTTP file system hands to every request that a request does not take
    (such as anon=True, which only S3 takes)."""
    global _HTTP_TAKES
    if _HTTP_TAKES is None:
        import aiohttp
        _HTTP_TAKES = frozenset(inspect.signature(aiohttp.ClientSession._request).parameters)
    return sorted(key for key in getattr(fs, "kwargs", {}) if key not in _HTTP_TAKES)


async def with_retries(attempt: Callable[[], Awaitable[Any]], url: str,
                       count: Callable[[], None]) -> Any:
    """`attempt()`'s answer, asked again after transient failures (with backoff, honouring
    Retry-After) until RETRIES more attempts or RETRY_SECONDS have passed; `count` is called
    for every attempt. Raises the last Failure."""
    delay = BACKOFF_SECONDS
    started = time.monotonic()
    for tries in range(RETRIES + 1):
        count()
        failure: Failure
        try:
            return await attempt()
        except asyncio.CancelledError:
            raise
        except Exception as error:  # noqa: BLE001 (worded by kind below)
            failure = exception_failure(error, url)
        if (not failure.transient or tries == RETRIES
                or time.monotonic() - started > RETRY_SECONDS):
            text = failure.text + (f" (after {tries + 1} attempts)" if tries else "")
            # A fresh error, raised outside the handler: no other library's text (which may
            # quote the URL with its credentials) rides along as its context.
            raise Failure(text, failure.kind)
        wait = min(max(delay, failure.retry_after or 0.0), MAX_RETRY_AFTER)
        await asyncio.sleep(wait)
        delay *= 2
    raise AssertionError("unreachable")

