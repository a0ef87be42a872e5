"""Remote reads from servers that misbehave as real ones do: objects replaced after the open,
answers naming other bytes, transient and lasting failures, silence, dropped connections.
A server of our own on 127.0.0.1 misbehaves on command; nginx and moto show what they can."""
from __future__ import annotations

import io
import logging
import signal
import subprocess
import sys
import textwrap
import time
import traceback
import zipfile
from pathlib import Path

import pytest

import zel_data_tools
from zel_data_tools import ZelFileError

pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

from local_servers import free_port, misbehaving, moto_bucket  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.zel"


@pytest.fixture(autouse=True)
def fresh_cache():
    from zel_data_tools import remote
    remote.clear_cache()


@pytest.fixture
def quick_retries(monkeypatch):
    """Retries given up after a second: a test of a server that never answers stays short."""
    from zel_data_tools.remote import fetcher
    monkeypatch.setattr(fetcher, "RETRY_SECONDS", 1.0)


@pytest.fixture
def small_blocks(monkeypatch):
    """Requests of at most 16 KiB: a read is many ranges."""
    from zel_data_tools.remote import reading
    monkeypatch.setattr(reading, "MAX_BLOCK", 16 * 1024)


def one_segment(data: bytes) -> bytes:
    """The sample with segment 0 alone: about 106 KiB, so that an open's head and tail
    ranges overlap."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, \
            zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            if "/segments/1/" not in info.filename:
                target.writestr(info.filename, source.read(info.filename))
    return out.getvalue()


def local_values(data: bytes, tmp_path: Path, channel: str = "gauge", segment: int = 0):
    path = tmp_path / "local.zel"
    path.write_bytes(data)
    with zel_data_tools.open(path) as local:
        return local.read(channel, segment).tobytes()


def chain_texts(error: BaseException) -> str:
    """Everything a traceback of `error` shows, and the text of every error it links to."""
    texts = traceback.format_exception(type(error), error, error.__traceback__)
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        texts += [str(error), repr(error)]
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


# --- the version opened, or an error -------------------------------------------------------

def rewritten(data: bytes, same_size: bool) -> bytes:
    """Other values in an archive of the same size (or not)."""
    flipped = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo("positions/0/segments/0/channels/gauge.dat")
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    flipped[start + 5] ^= 0x55
    return bytes(flipped) if same_size else bytes(flipped) + b"\0" * 100


@pytest.mark.parametrize("fault, same_size", [
    (None, True),  # the server honours If-Match: 412
    ("ignore-if-match", True),  # a proxy drops If-Match: the answer's ETag tells
    ("ignore-if-match", False),  # and its Content-Range's total
])
def test_a_replaced_object_is_never_read(fault, same_size):
    data = SAMPLE.read_bytes()
    with misbehaving(data) as server, zel_data_tools.open(server.url()) as remote:
        server.replace(rewritten(data, same_size))
        server.always = fault
        with pytest.raises(ZelFileError, match="the file changed since it was opened") as raised:
            remote.read("gauge", 0)
    assert raised.value.filename == server.url()


def test_an_object_overwritten_on_s3_is_never_read():
    s3fs = pytest.importorskip("s3fs")
    pytest.importorskip("boto3")
    data = SAMPLE.read_bytes()
    with moto_bucket() as options:
        fs = s3fs.S3FileSystem(**options)
        fs.pipe("zel/f.zel", data)
        with zel_data_tools.open("s3://zel/f.zel", storage_options=options) as remote:
            fs.pipe("zel/f.zel", rewritten(data, same_size=True))
            with pytest.raises(ZelFileError, match="changed since it was opened"):
                remote.read("gauge", 0)
        with pytest.raises(FileNotFoundError, match="no bucket 'nothere'"):
            zel_data_tools.open("s3://nothere/f.zel", storage_options=options)
        with pytest.raises(ZelFileError, match="an? storage option.*'colour'"):
            zel_data_tools.open("s3://zel/f.zel", storage_options={**options, "colour": 1})


@pytest.mark.parametrize("fault, message", [
    ("shifted", "with bytes"),  # a 206 naming other bytes than asked
    ("longer", "bytes"),  # more bytes than its Content-Range names
])
def test_an_answer_for_other_bytes_is_an_error_naming_the_url(fault, message):
    with misbehaving(SAMPLE.read_bytes()) as server, \
            zel_data_tools.open(server.url()) as remote:
        server.always = fault
        with pytest.raises(ZelFileError, match=message) as raised:
            remote.read("gauge", 0)
    assert raised.value.filename == server.url()
    assert "changed" not in raised.value.message


# --- transient failures: retried, Retry-After honoured -------------------------------------

@pytest.mark.parametrize("faults", [
    ["503", "503"], ["408"], ["425"], ["429"], ["drop"], ["cut"], ["understated"],
    ["500", "502", "504"],
])
def test_the_open_and_reads_retry_transient_failures(faults, tmp_path, small_blocks):
    data = SAMPLE.read_bytes()
    with misbehaving(data) as server:
        server.faults = list(faults)  # the open's first requests fail
        with zel_data_tools.open(server.url()) as remote:
            server.faults = list(faults)  # and then the read's
            got = remote.read("gauge", 0).tobytes()
    assert got == local_values(data, tmp_path)


def test_a_retry_after_is_honoured():
    with misbehaving(SAMPLE.read_bytes()) as server, \
            zel_data_tools.open(server.url()) as remote:
        server.faults, server.retry_after = ["503"], "0.6"
        started = time.monotonic()
        remote.read("gauge", 0)
    assert time.monotonic() - started >= 0.6


def test_a_server_that_sends_less_than_asked_is_asked_for_the_rest(tmp_path):
    data = SAMPLE.read_bytes()
    with misbehaving(data) as server:
        server.always = "short"  # well-formed 206s, each with half the bytes asked
        with zel_data_tools.open(server.url()) as remote:
            assert remote.read("gauge", 0).tobytes() == local_values(data, tmp_path)


def test_a_url_signed_for_get_alone_opens_without_head(tmp_path):
    data = SAMPLE.read_bytes()
    with misbehaving(data) as server:
        server.always = "no-head"
        with zel_data_tools.open(server.url(query="?X-Amz-Signature=abc")) as remote:
            assert remote.read("gauge", 0).tobytes() == local_values(data, tmp_path)


def test_a_file_whose_head_and_tail_ranges_overlap_reads_the_local_values(tmp_path):
    data = one_segment(SAMPLE.read_bytes())
    assert 64 * 1024 < len(data) < 128 * 1024
    with misbehaving(data) as server, zel_data_tools.open(server.url()) as remote:
        for channel in ("gauge", "height", "phase", "temperature"):
            assert (remote.read(channel, 0).tobytes()
                    == local_values(data, tmp_path, channel)), channel


# --- lasting failures, worded by kind -----------------------------------------------------

@pytest.mark.parametrize("fault, kind, message", [
    ("403", PermissionError, "forbidden"),
    ("404", FileNotFoundError, "not found"),
    ("500", ZelFileError, "HTTP 500"),
    ("418", ZelFileError, "HTTP 418"),
    ("no-ranges", ZelFileError, "does not serve byte ranges.*copy it"),
])
def test_an_open_that_fails_says_why(fault, kind, message):
    with misbehaving(SAMPLE.read_bytes()) as server:
        server.always = fault
        with pytest.raises(kind, match=message) as raised:
            zel_data_tools.open(server.url())
    assert isinstance(raised.value, ZelFileError)
    assert raised.value.filename == server.url()
    assert raised.value.__cause__ is not None  # the failure, kept


def test_nothing_listening_is_cannot_connect_and_silence_is_a_timeout(quick_retries):
    with pytest.raises(ZelFileError, match="cannot connect"):
        zel_data_tools.open(f"http://127.0.0.1:{free_port()}/f.zel")
    with misbehaving(SAMPLE.read_bytes()) as server:
        remote = zel_data_tools.open(server.url(), {"client_kwargs": {"timeout": 0.3}})
        server.always = "silent"
        started = time.monotonic()
        with pytest.raises(ZelFileError, match="timed out"), remote:
            remote.read("gauge", 0)
        with pytest.raises(ZelFileError, match="timed out"):
            zel_data_tools.open(server.url("other.zel"), {"client_kwargs": {"timeout": 0.3}})
        assert time.monotonic() - started < 30


def test_the_default_timeouts_end_a_silent_request_within_two_minutes(monkeypatch):
    """Every attempt but the last starts within RETRY_SECONDS; the last waits at most a
    Retry-After and then the connect and read timeouts."""
    from zel_data_tools.remote import fetcher as _fetch
    assert (_fetch.RETRY_SECONDS + _fetch.MAX_RETRY_AFTER + _fetch.CONNECT_SECONDS
            + _fetch.READ_SECONDS) < 120
    timeout = _fetch.with_timeouts("http", {})["client_kwargs"]["timeout"]
    assert (timeout.sock_connect, timeout.sock_read) == (_fetch.CONNECT_SECONDS,
                                                         _fetch.READ_SECONDS)
    config = _fetch.with_timeouts("s3", {"config_kwargs": {"read_timeout": 5}})["config_kwargs"]
    assert (config["connect_timeout"], config["read_timeout"]) == (_fetch.CONNECT_SECONDS, 5)


@pytest.mark.parametrize("url, options, message", [
    ("http://127.0.0.1:abc/f.zel", {}, "not a valid URL"),
    ("{url}", {"anon": True}, "anon are not ones that http:/{2} URLs take"),
])
def test_a_wrong_url_or_option_is_a_clear_error(url, options, message):
    with misbehaving(SAMPLE.read_bytes()) as server:
        with pytest.raises(ZelFileError, match=message):
            zel_data_tools.open(url.format(url=server.url()), storage_options=options)


def test_a_truncated_object_gives_the_local_error(tmp_path):
    data = SAMPLE.read_bytes()[:150_000]
    path = tmp_path / "cut.zel"
    path.write_bytes(data)
    with pytest.raises(ZelFileError) as local:
        zel_data_tools.open(path)
    with misbehaving(data) as server, pytest.raises(ZelFileError) as remote:
        zel_data_tools.open(server.url())
    assert remote.value.message == local.value.message
    assert type(remote.value) is type(local.value)


def test_a_tail_served_early_is_fetched_again_by_offset(tmp_path):
    data = SAMPLE.read_bytes()
    with misbehaving(data) as server:
        server.faults = ["early-tail"] * 3
        with zel_data_tools.open(server.url()) as remote:
            assert remote.read("gauge", 1).tobytes() == local_values(data, tmp_path,
                                                                      segment=1)


# --- credentials and addresses -------------------------------------------------------------

@pytest.mark.parametrize("fault", ["404", "403", "503", "shifted"])
def test_no_credential_or_query_in_any_message_or_log(fault, caplog):
    from zel_data_tools.remote import clear_cache
    secret = "s3cr3t-token"
    with misbehaving(SAMPLE.read_bytes()) as server:
        url = server.url(auth=f"alice:{secret}@", query=f"?X-Amz-Signature={secret}")
        caplog.set_level(logging.DEBUG, logger="zel_data_tools")
        with zel_data_tools.open(url) as remote:
            assert secret not in repr(remote) and secret not in remote.path
            server.always = fault
            with pytest.raises(ZelFileError) as at_read:
                remote.read("gauge", 0)
        clear_cache()  # an open that fetches the directory again
        with pytest.raises(ZelFileError) as at_open:
            zel_data_tools.open(url)
    for raised in (at_read, at_open):
        assert secret not in chain_texts(raised.value)
        assert "alice" not in chain_texts(raised.value)
    lines = [r.getMessage() for r in caplog.records if r.name.startswith("zel_data_tools")]
    assert lines and all(secret not in line for line in lines)


def test_a_dataset_over_a_url_with_credentials_shows_none():
    xr = pytest.importorskip("xarray")
    secret = "s3cr3t-token"
    with misbehaving(SAMPLE.read_bytes()) as server:
        url = server.url(auth=f"alice:{secret}@", query=f"?X-Amz-Signature={secret}")
        with xr.open_dataset(url, engine="zel", storage_options={}) as dataset:
            assert dataset.encoding["source"] == server.url()
            assert secret not in repr(dataset) and secret not in repr(dataset.attrs)
            dataset["gauge"].isel(segment=0, row=0).load()


def test_an_ipv6_url_reads_and_keeps_its_brackets(tmp_path):
    import socket
    if not socket.has_ipv6:
        pytest.skip("no IPv6 here")
    data = SAMPLE.read_bytes()
    try:
        server_context = misbehaving(data, host="::1")
        server = server_context.__enter__()
    except OSError:
        pytest.skip("::1 cannot be bound here")
    try:
        url = server.url()
        with zel_data_tools.open(url) as remote:
            assert remote.path == url and "[::1]" in url
            assert remote.read("gauge", 0).tobytes() == local_values(data, tmp_path)
        server.always = "404"
        with pytest.raises(FileNotFoundError, match=r"\[::1\]"):
            zel_data_tools.open(url)
    finally:
        server_context.__exit__(None, None, None)


# --- Ctrl-C ---------------------------------------------------------------------------------

READS = {
    # A read split into many requests: when it ends, no thread of its own is left.
    "read": """
        remote = zel_data_tools.open(url)
        reading.MAX_BLOCK = 16 * 1024
        start = lambda: remote.read("gauge")
        check = lambda: [t.name for t in threading.enumerate() if t is not
                         threading.main_thread() and not t.daemon and t.is_alive()]
    """,
    # Dask's threads go on with their tasks after Ctrl-C: the exit must not wait for them.
    "read_many": """
        stack = zel_data_tools.read_many([url, url + "?again"], "gauge", 0)
        start = lambda: stack.compute(scheduler="threads")
        check = lambda: []
    """,
}


@pytest.mark.parametrize("read", sorted(READS))
def test_ctrl_c_ends_a_remote_read_at_once_with_nothing_left_running(read):
    """Every request of the read is left unanswered: SIGINT ends it within a second or two,
    and the process exits without waiting for the requests."""
    if read == "read_many":
        pytest.importorskip("dask")
    child = textwrap.dedent("""
        import signal, sys, threading
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import zel_data_tools
        from zel_data_tools.remote import reading
        url = sys.argv[1]
    """) + textwrap.dedent(READS[read]) + textwrap.dedent("""
        print("opened", flush=True)
        sys.stdin.readline()
        try:
            start()
        except KeyboardInterrupt:
            print("interrupted", check(), flush=True)
            raise
    """)
    with misbehaving(SAMPLE.read_bytes()) as server:
        process = subprocess.Popen([sys.executable, "-c", child, server.url()],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            assert process.stdout.readline().strip() == "opened"
            server.always = "silent"
            process.stdin.write("go\n")
            process.stdin.flush()
            time.sleep(1.0)
            process.send_signal(signal.SIGINT)
            started = time.monotonic()
            out, err = process.communicate(timeout=60)
            took = time.monotonic() - started
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert "KeyboardInterrupt" in err
    assert "interrupted []" in out
    assert took < 5


# --- fetched blocks ---------------------------------------------------------------------

def test_fetched_blocks_keep_the_latest_within_the_bound_and_name_the_gaps(monkeypatch):
    from zel_data_tools.remote import blocks as _blocks
    monkeypatch.setenv("ZEL_REMOTE_CACHE_MB", "1")
    kept = _blocks.FetchedBlocks()
    half = 512 * 1024
    kept.add("a", 0, b"x" * half)
    kept.add("a", half, b"y" * half)
    kept.add("a", 100, b"z" * 10)  # overlaps a piece held: left out
    held, gaps = kept.split("a", 10, half)
    assert held == [(10, b"x" * (half - 10)), (half, b"y" * 10)] and gaps == []
    assert kept.split("b", 10, 5) == ([], [(10, 5)])  # another version holds nothing
    kept.split("a", half, 1)  # the y piece used last
    kept.add("b", 0, b"w" * 10)  # past the bound: the least recently used piece goes
    held, gaps = kept.split("a", 0, 2 * half)
    assert [offset for offset, _ in held] == [half] and gaps == [(0, half)]
    assert kept.split("b", 0, 10) == ([(0, b"w" * 10)], [])


def test_bytes_being_fetched_are_awaited_not_claimed_twice():
    from zel_data_tools.remote import blocks as _blocks
    kept = _blocks.FetchedBlocks()
    kept.add("a", 0, b"h" * 10)
    first = kept.claim("a", [(0, 100), (50, 100)])  # its two ranges overlap: claimed once
    assert first.held == [(0, b"h" * 10)]
    assert [(f.start, f.end) for f in first.mine] == [(10, 100), (100, 150)]
    assert first.awaited == []
    second = kept.claim("a", [(140, 20), (5, 10)])
    assert [(f.start, f.end) for f in second.mine] == [(150, 160)]
    assert second.awaited == first.mine and second.held == [(5, b"h" * 5)]
    assert kept.claim("b", [(0, 10)]).awaited == []  # another version's flights are its own
    kept.land("a", first.mine)
    assert first.mine[0].landed.is_set() and not second.mine[0].landed.is_set()
    third = kept.claim("a", [(10, 150)])  # landed, not kept: claimed again
    assert [(f.start, f.end) for f in third.mine] == [(10, 150)]
    assert third.awaited == second.mine
