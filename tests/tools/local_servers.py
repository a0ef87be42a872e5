"""Real servers on 127.0.0.1 for the remote-read tests and the benchmark: nginx serving a
folder with byte ranges and an access log, moto's S3 server, and a small HTTP server of our
own that misbehaves on command. Each starts on a free port and stops when its context ends."""
from __future__ import annotations

import contextlib
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

SBIN = os.pathsep.join((os.environ.get("PATH", ""), "/usr/sbin", "/sbin"))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def _wait_listening(port: int, process: subprocess.Popen[bytes], what: str) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} stopped at once (exit {process.returncode})")
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


def _stop(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@dataclass
class Request:
    method: str
    uri: str
    range: str
    status: int
    bytes: int
    started: float  # seconds since the epoch, when nginx read the request
    ended: float  # and when it logged it, the response sent


def round_trips(requests: list[Request], apart: float) -> int:
    """The longest chain of requests each of which reached the server more than `apart`
    seconds after the one before it ended: the round trips a client waited for in turn."""
    ordered = sorted(requests, key=lambda r: r.started)
    chain: list[int] = []  # of each request, the longest chain that ends with it
    for request in ordered:
        chain.append(1 + max((length for before, length in zip(ordered, chain)
                              if request.started - before.ended > apart), default=0))
    return max(chain, default=0)


@dataclass
class Nginx:
    root: Path  # the served folder
    port: int
    log: Path

    def url(self, name: str, *, location: str = "") -> str:
        return f"http://127.0.0.1:{self.port}{location}/{name}"

    def _settled_size(self) -> int:
        """The access log's size once it has stopped growing: nginx writes a request's line
        after the response has gone out, so on a busy machine a line can come late."""
        size = -1
        for _ in range(100):
            now = self.log.stat().st_size if self.log.exists() else 0
            if now == size:
                return size
            size = now
            time.sleep(0.1)
        return size

    def mark(self) -> int:
        """Where the access log ends now, with the requests made so far in it: requests()
        from here on."""
        return self._settled_size()

    def requests(self, since: int = 0) -> list[Request]:
        self._settled_size()
        with self.log.open("rb") as log:
            log.seek(since)
            lines = log.read().decode().splitlines()
        out = []
        for line in lines:
            method, uri, quoted, status, sent, ended, took = line.rsplit(" ", 6)[-7:]
            out.append(Request(method, uri, quoted.strip('"'), int(status), int(sent),
                               float(ended) - float(took), float(ended)))
        return out


def nginx_binary() -> str | None:
    return shutil.which("nginx", path=SBIN)


@contextlib.contextmanager
def nginx(folder: Path) -> Iterator[Nginx]:
    """nginx serving `folder` at / (ranges honoured) and at /whole/ (ranges ignored)."""
    binary = nginx_binary()
    if binary is None:
        raise RuntimeError("nginx is not installed (scripts/setup.sh installs nginx-light)")
    state = folder / ".nginx"
    root = folder / "data"
    for path in (state, root):
        path.mkdir(parents=True, exist_ok=True)
    port = free_port()
    log = state / "access.log"
    user = "user root;" if os.geteuid() == 0 else ""  # workers must read the test's folder
    (state / "nginx.conf").write_text(f"""
{user}
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format counted '$request_method $uri "$http_range" $status $body_bytes_sent '
                       '$msec $request_time';
    access_log {log} counted;
    client_body_temp_path {state}/body; proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi; uwsgi_temp_path {state}/uwsgi; scgi_temp_path {state}/scgi;
    keepalive_requests 100000;
    types {{ application/zip zel zip; }}
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location /whole/ {{ alias {root}/; max_ranges 0; }}
    }}
}}
""")
    process = subprocess.Popen([binary, "-p", str(state), "-c", str(state / "nginx.conf"),
                                "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        _wait_listening(port, process, "nginx")
        yield Nginx(root, port, log)
    finally:
        _stop(process)


@contextlib.contextmanager
def delay_proxy(upstream: int, rtt_ms: float) -> Iterator[int]:
    """A proxy on 127.0.0.1 in front of `upstream` that adds `rtt_ms` to every round trip (and
    to every new connection, as a handshake does); yields its port."""
    port = free_port()
    script = Path(__file__).resolve().parents[2] / "benchmarks" / "delay_proxy.py"
    process = subprocess.Popen([sys.executable, str(script), "--listen", f"127.0.0.1:{port}",
                                "--upstream", f"127.0.0.1:{upstream}", "--rtt-ms", str(rtt_ms),
                                "--max-seconds", "3600"], stderr=subprocess.DEVNULL)
    try:
        _wait_listening(port, process, "the delay proxy")
        yield port
    finally:
        _stop(process)


@contextlib.contextmanager
def moto_s3() -> Iterator[str]:
    """moto's S3 server; yields its endpoint URL."""
    port = free_port()
    binary = shutil.which("moto_server", path=os.path.dirname(sys.executable))
    command = ([binary] if binary else [sys.executable, "-m", "moto.server"]) + [
        "-H", "127.0.0.1", "-p", str(port)]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        _wait_listening(port, process, "moto_server")
        yield f"http://127.0.0.1:{port}"
    finally:
        _stop(process)


@contextlib.contextmanager
def moto_bucket(bucket: str = "zel") -> Iterator[dict[str, Any]]:
    """moto's S3 server with an empty bucket; yields the storage options that reach it (the
    caller skips first where boto3 or s3fs is missing)."""
    import boto3

    with moto_s3() as endpoint:
        boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                     aws_access_key_id="testing",
                     aws_secret_access_key="testing").create_bucket(Bucket=bucket)
        yield {"key": "testing", "secret": "testing",
               "client_kwargs": {"endpoint_url": endpoint, "region_name": "us-east-1"}}


class Misbehaving(http.server.ThreadingHTTPServer):
    """An HTTP server on 127.0.0.1 (or ::1) serving one object at any path, with byte ranges,
    an ETag and If-Match, which misbehaves on command.

    `faults` holds faults for the next requests, one each, in order; `always` a fault for every
    request after them. A fault is a status ("403", "503", ...; 429 and 503 carry
    `retry_after`), "drop" (close the connection unanswered), "silent" (send nothing until
    the server stops), "no-ranges" (the whole object, 200), "shifted" (the bytes one past the
    ones asked, and a Content-Range naming them), "longer" (10 bytes more than the
    Content-Range names), "short" (the first half of the range, a well-formed 206), "cut" (a
    206 promising the range, half of it sent, the connection closed), "understated" (a 206
    naming the range, with half of it and a Content-Length that counts half), "ignore-if-match" (a
    proxy that drops If-Match), "early-tail" (a request for the last bytes answered with the
    bytes 4 KiB before them, labelled as asked), "no-head" (a HEAD is forbidden, a GET served,
    as for a URL signed for GET). `log` holds (method, range, status)."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, data: bytes, host: str = "127.0.0.1") -> None:
        self.data = data
        self.etag = '"v1"'
        self.faults: list[str] = []
        self.always: str | None = None
        self.retry_after = "0"
        self.log: list[tuple[str, str, int]] = []
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        type(self).address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, 0), _MisbehavingHandler)

    def replace(self, data: bytes) -> None:
        """The object rewritten: new bytes, a new ETag."""
        with self.lock:
            self.data = data
            self.etag = f'"v{int(self.etag.strip(chr(34))[1:]) + 1}"'

    def fault(self) -> str | None:
        with self.lock:
            return self.faults.pop(0) if self.faults else self.always

    def url(self, name: str = "f.zel", auth: str = "", query: str = "") -> str:
        host, port = self.server_address[:2]
        host = f"[{host}]" if ":" in host else host
        return f"http://{auth}{host}:{port}/{name}{query}"


class _MisbehavingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: Misbehaving

    def log_message(self, *args: object) -> None:
        pass

    def _answer(self, status: int, body: bytes = b"", headers: tuple[tuple[str, str], ...] = (),
                length: int | None = None) -> None:
        self.server.log.append((self.command, self.headers.get("Range", ""), status))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("ETag", self.server.etag)
        self.send_header("Accept-Ranges", "bytes")
        if status in (429, 503):
            self.send_header("Retry-After", self.server.retry_after)
        for key, value in headers:
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _misbehaved(self, fault: str | None) -> bool:
        if fault is None:
            return False
        if fault.isdigit():
            self._answer(int(fault))
            return True
        if fault == "drop":
            self.server.log.append((self.command, self.headers.get("Range", ""), 0))
            self.close_connection = True
            return True
        if fault == "silent":
            self.server.stopping.wait()
            self.close_connection = True
            return True
        return False

    def do_HEAD(self) -> None:
        fault = self.server.fault()
        if fault == "no-head":
            self._answer(403)
        elif not self._misbehaved(fault):
            self._answer(200, length=len(self.server.data))

    def do_GET(self) -> None:
        fault = self.server.fault()
        if self._misbehaved(fault):
            return
        with self.server.lock:
            data, etag = self.server.data, self.server.etag
        wanted = self.headers.get("If-Match")
        if wanted is not None and wanted != etag and fault != "ignore-if-match":
            self._answer(412)
            return
        asked = self.headers.get("Range")
        if asked is None or fault == "no-ranges":
            self._answer(200, data)
            return
        first, _, last = asked.removeprefix("bytes=").partition("-")
        if first:
            start, stop = int(first), min(int(last) + 1, len(data))
        else:
            start, stop = max(len(data) - int(last), 0), len(data)
        if start >= len(data):
            self._answer(416)
            return
        body = data[start:stop]
        named = (start, stop)
        if fault == "shifted":
            named = (start + 1, min(stop + 1, len(data)))
            body = data[named[0]:named[1]]
        elif fault == "longer":
            body += b"\0" * 10
        elif fault == "short" and stop - start > 1:
            named = (start, start + (stop - start) // 2)
            body = data[named[0]:named[1]]
        elif fault == "early-tail" and not first:
            body = data[max(start - 4096, 0):max(stop - 4096, 0)]
        content_range = (("Content-Range", f"bytes {named[0]}-{named[1] - 1}/{len(data)}"),)
        if fault == "understated":  # the range named, half of it sent and counted
            self._answer(206, body[:len(body) // 2], content_range)
            return
        if fault == "cut":
            self._answer(206, body[:len(body) // 2], content_range, len(body))
            self.close_connection = True
            return
        self._answer(206, body, content_range)


@contextlib.contextmanager
def misbehaving(data: bytes, host: str = "127.0.0.1") -> Iterator[Misbehaving]:
    """A Misbehaving server serving `data`, stopped when the context ends."""
    server = Misbehaving(data, host)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.stopping.set()
        server.shutdown()
        server.server_close()
        thread.join()
