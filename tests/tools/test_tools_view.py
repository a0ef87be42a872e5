"""zel view: the server's gate, the page built from the file, and the page in a real browser."""

import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import numpy as np
import pytest

import zel_data_reader
import zel_data_tools
from zel_data_tools._plot import statistic

from conftest import SAMPLE
from local_servers import nginx, nginx_binary

pytest.importorskip("bokeh")

HEADER = SAMPLE.parent / "sample.zel"


def write_grid(path: Path, side: int, short: dict[int, int] | None = None,
               stored: int | None = None):
    """A file with the sample's header and the gauge (>f4) and height (>i4) channels on a
    side x side grid, segments 0 and 1; position p of `short` holds short[p] samples, and
    the gauge member of position `stored` in segment 1 is stored, not compressed."""
    with zipfile.ZipFile(HEADER) as sample:
        header = sample.read("shared-data/header.properties")
    rng = np.random.default_rng(side)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("shared-data/header.properties", header)
        for segment in (0, 1):
            for p in range(side * side):
                count = (short or {}).get(p, 100)
                for name, dtype in (("gauge", ">f4"), ("height", ">i4")):
                    values = (rng.normal(0.3, 0.1, count) if dtype == ">f4"
                              else rng.integers(-2000, 2000, count)).astype(dtype)
                    method = (zipfile.ZIP_STORED if (name, segment, p) == ("gauge", 1, stored)
                              else zipfile.ZIP_DEFLATED)
                    archive.writestr(f"positions/{p}/segments/{segment}/channels/{name}.dat",
                                     values.tobytes(), compress_type=method)
    return path


class Viewer:
    """`zel view --no-browser` on a free port, in a child process with Python's own SIGINT
    handling (a child of a background job starts with SIGINT ignored)."""

    def __init__(self, path, *options):
        code = ("import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler);"
                "from zel_data_tools.cli import main; sys.exit(main(sys.argv[1:]))")
        self.process = subprocess.Popen(
            [sys.executable, "-c", code, "view", "--no-browser", str(path), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"(http://(127\.[0-9.]+):(\d+)/)\?token=(\S+)", line)
        assert found, line + self.process.stderr.read()
        self.base, self.host, self.token = found[1], found[2], found[4]
        self.port = int(found[3])
        self.url = f"{self.base}?token={self.token}"

    def get(self, path, headers=None):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()

    def stop(self):
        """Ctrl-C; returns (status, stdout, stderr)."""
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err


def listening_addresses(port):
    """The local addresses of the sockets listening on `port`, from /proc/net/tcp(6)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, hex_port = local.split(":")
            if int(hex_port, 16) == port and state == "0A":
                found.append(address)
    return found


# --- the gate -----------------------------------------------------------------------------


def test_every_request_needs_the_token_and_this_servers_name(sample):
    viewer = Viewer(sample)
    try:
        cookie = f"zel-view-{viewer.port}={viewer.token}"
        refused = {
            "no token": viewer.get("/"),
            "wrong token": viewer.get("/?token=" + viewer.token[:-1] + "x"),
            "static file without token": viewer.get("/static/js/bokeh.min.js"),
            "websocket without token": viewer.get("/ws", {"Upgrade": "websocket"}),
            "wrong cookie": viewer.get("/", {"Cookie": f"zel-view-{viewer.port}=nothing"}),
            "another port's cookie": viewer.get("/", {"Cookie": f"zel-view-1={viewer.token}"}),
            "another host name": viewer.get("/", {"Cookie": cookie,
                                                  "Host": f"example.org:{viewer.port}"}),
        }
        assert {why: status for why, (status, _, _) in refused.items()} == dict.fromkeys(
            refused, 403)
        # The token in the query sets a cookie and leads to the page without it.
        status, headers, _ = viewer.get(f"/?token={viewer.token}")
        assert status == 302 and headers["Location"] == "/"
        assert re.match(f"zel-view-{viewer.port}={viewer.token};", headers["Set-Cookie"])
        assert "httponly" in headers["Set-Cookie"].lower()
        assert "samesite=strict" in headers["Set-Cookie"].lower()
        status, _, page = viewer.get("/", {"Cookie": cookie})
        assert status == 200 and b"bokeh" in page
        # With the token, Bokeh's websocket still wants an Origin of this server.
        upgrade = {"Cookie": cookie, "Connection": "Upgrade", "Upgrade": "websocket",
                   "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        assert viewer.get("/ws", {**upgrade, "Origin": "http://127.0.0.1:1"})[0] == 403
        assert viewer.get("/static/js/bokeh.min.js", {"Cookie": cookie})[0] == 200
        # Bokeh's own static handler keeps to its folder, whatever the path asks.
        status, _, body = viewer.get("/static/../../../../../../etc/passwd",
                                     {"Cookie": cookie})
        assert status != 200 and b"root:" not in body
        # Only the loopback interface listens.
        assert listening_addresses(viewer.port) == ["0100007F"]
    finally:
        code, out, err = viewer.stop()
    assert code == 0 and "stopped" in out
    assert err.count("zel: warning: refused GET") == len(refused)
    assert "example.org" in err and "wrong token" in err and "no token" in err
    assert viewer.token not in err  # a refusal is logged without the token that came


def test_another_address_is_served_only_when_asked_with_a_warning(sample):
    viewer = Viewer(sample, "--address", "127.0.0.2")
    try:
        assert viewer.host == "127.0.0.2"
        assert listening_addresses(viewer.port) == ["0200007F"]
        assert viewer.get(f"/?token={viewer.token}")[0] == 302
    finally:
        code, _, err = viewer.stop()
    assert code == 0 and "zel: warning: serving on 127.0.0.2" in err


@pytest.mark.parametrize("address, everywhere", [
    ("", True), ("::", True), ("127.0.0.2", False), ("::1", False), ("viewer-host", False)])
def test_the_names_a_browser_may_use_follow_where_the_server_listens(address, everywhere):
    from zel_data_tools.view._hosts import served_hosts
    hosts = served_hosts(address, 5006)
    loopback = {"127.0.0.1:5006", "localhost:5006", "[::1]:5006"}
    assert loopback <= set(hosts)
    own = f"{socket.gethostname().lower()}:5006"
    if own not in loopback:  # the machine's own name, only when listening everywhere
        assert (own in hosts) == everywhere
    if not everywhere:
        assert (f"[{address}]:5006" if ":" in address else f"{address}:5006") in hosts


@pytest.mark.parametrize("name, message", [
    ("missing.zel", "No such file"),
    ("not-a-zip.zel", "not"),
])
def test_a_file_that_cannot_be_opened_is_one_line_and_nothing_is_served(tmp_path, run_zel,
                                                                        name, message):
    path = tmp_path / name
    if name == "not-a-zip.zel":
        path.write_bytes(b"plain text, no archive\n" * 10)
    done = run_zel("view", "--no-browser", path)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"zel: error: {path}: ") and message in done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.splitlines()) == 1


@pytest.mark.parametrize("option", [["--port", "70000"], ["--port", "web"]])
def test_a_wrong_port_is_a_usage_error(run_zel, sample, option):
    done = run_zel("view", sample, *option)
    assert done.returncode == 2 and "zel: error:" in done.stderr


def test_a_file_behind_a_url_is_opened_once_and_each_map_read_once(tmp_path):
    """Each session shows the first position's curves, read as a row; the map comes from the
    server's cache, the directory from its one open."""
    if nginx_binary() is None:  # as in the Debian roots, which have no web server
        pytest.skip("nginx is missing: scripts/setup.sh installs nginx-light")
    with nginx(tmp_path) as server:
        (server.root / "sample.zel").write_bytes(SAMPLE.read_bytes())
        viewer = Viewer(server.url("sample.zel"))
        try:
            cookie = {"Cookie": f"zel-view-{viewer.port}={viewer.token}"}
            assert server.requests() != []  # opened before the address was printed
            opened = server.mark()
            assert viewer.get("/", cookie)[0] == 200  # a session: the map, and a row
            first = server.requests(opened)
            read = server.mark()
            assert viewer.get("/", cookie)[0] == 200  # another: the map from the cache
            again = server.requests(read)
            # The second session fetched only what the first one's row read fetched: neither
            # the directory nor the map's members again.
            assert {r.range for r in again} < {r.range for r in first}
        finally:
            code, _, err = viewer.stop()
    assert code == 0 and "Traceback" not in err


# --- the page, built in this process ------------------------------------------------------


def page_of(path):
    from bokeh.document import Document

    from zel_data_tools.view import ViewData
    from zel_data_tools.view._page import Page

    lines = []
    data = ViewData(str(path))
    doc = Document()
    return Page(doc, data, lines.append), data, lines


def test_short_and_missing_positions_are_marked_and_their_curves_break(tmp_path):
    path = write_grid(tmp_path / "short.zel", 4, short={1: 60, 6: 0, 9: 99})
    page, data, _ = page_of(path)
    assert sorted(zip(page.short_source.data["y"], page.short_source.data["x"])) == [
        (0, 1), (2, 1)]
    assert list(zip(page.missing_source.data["y"], page.missing_source.data["x"])) == [(1, 2)]
    assert [item.label["value"] for item in page.map_legend.items] == [
        "fewer than 100 samples: 2", "no samples: 1"]
    assert np.isnan(page.map_source.data["image"][0][1, 2])
    page.row_input.value, page.column_input.value = 0, 1
    y = page.curve_sources[0].data["y"]
    assert np.isfinite(y[:60]).all() and np.isnan(y[60:]).all()
    # The CSV leaves absent samples empty and names the segments as the header does.
    lines = page.csv.data["text"][0].splitlines()
    assert lines[0] == "row,column,segment,segment name,sample,gauge [volt]"
    assert lines[1].startswith("0,1,0,0: approach,0,") and lines[61] == "0,1,0,0: approach,60,"
    assert len(lines) == 1 + 2 * 100
    data.close()


def test_a_one_position_grid_gets_a_colour_range_around_its_value(tmp_path):
    page, data, _ = page_of(write_grid(tmp_path / "one.zel", 1))
    value = page.map_source.data["image"][0][0, 0]
    assert page.mapper.low < value < page.mapper.high
    assert page.mapper.high - page.mapper.low < 1e-5
    data.close()


def test_a_damaged_channel_is_a_message_in_the_page_and_on_the_terminal(tmp_path):
    page, data, lines = page_of(write_grid(tmp_path / "damaged.zel", 2, stored=3))
    assert page.message.text == ""
    page.segment.value = "1"  # the gauge's stored member
    assert "stored without compression" in page.message.text
    assert "damaged.zel" in page.message.text and lines and "stored" in lines[-1]
    page.channel.value = "height"  # another channel reads again, and the message goes
    assert page.message.text == "" and np.isfinite(page.map_source.data["image"][0]).all()
    data.close()


def test_file_text_is_shown_as_text_not_markup(tmp_path):
    # A header value is the file's, not ours: it must never become part of the page's HTML.
    path = tmp_path / "markup.zel"
    with zipfile.ZipFile(SAMPLE) as sample, zipfile.ZipFile(path, "w") as copy:
        for item in sample.infolist():
            data = sample.read(item)
            if item.filename == "shared-data/header.properties":
                data += b"measurement.note=<img src=x onerror=alert(1)>\n"
            copy.writestr(item, data)
    page, data, _ = page_of(path)
    assert "<img src=x" in page.header_text.text  # a PreText: shown as the characters
    assert type(page.header_text).__name__ == "PreText"
    data.close()


def test_the_cache_keeps_to_its_bound_and_a_click_reads_a_row(tmp_path):
    from zel_data_tools.view import ViewData

    path = write_grid(tmp_path / "grid.zel", 16)
    one = 16 * 16 * 100 * 8
    data = ViewData(str(path), cache_bytes=2 * one)
    for segment in (0, 1):
        data.values("gauge", segment, "volt")
    data.values("gauge", 0, "millivolt")
    assert len(data.cache) == 2 and data.cache.nbytes == 2 * one
    with zel_data_tools.open(path) as reader:
        expected = reader.read("gauge", [0, 1], "millivolt")[:, 3, 7]
    assert np.array_equal(data.position("gauge", "millivolt", 3, 7), expected,
                          equal_nan=True)
    data.close()


# --- in the browser -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    if not Path("/usr/bin/chromium").exists():
        pytest.skip("Debian's chromium is not installed (scripts/setup.sh installs it)")
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--window-size=1400,1000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not ours to sanitize: a sanitized run's preloaded runtimes stay with the
    # server under test.
    clean = {key: value for key, value in os.environ.items()
             if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(options=options,
                              service=Service("/usr/bin/chromedriver", env=clean))
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    path = Path(tmp_path_factory.mktemp("view")) / "sample.zel"
    path.write_bytes(SAMPLE.read_bytes())
    viewer = Viewer(path)
    yield viewer, path
    viewer.stop()


def wait_for(driver, script, timeout=20):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout).until(lambda d: d.execute_script(script))


FIND = "Bokeh.documents[0].get_model_by_name({!r})"  # a model of the page, by its name
MODEL = "return " + FIND
# An array of the page as a list, NaN as a string (JSON has no NaN).
VALUES = ("const a = Bokeh.documents[0].get_model_by_name({!r}).data[{!r}]; "
          "const v = {}; return Array.from(v, x => Number.isNaN(x) ? 'NaN' : x);")


def page_values(driver, source, column, pick="a[0]"):
    return np.array([np.nan if x == "NaN" else x for x in
                     driver.execute_script(VALUES.format(source, column, pick))])


def choose(driver, name, value):
    """Sets a widget's value in the page, as a user's choice does."""
    driver.execute_script(f"Bokeh.documents[0].get_model_by_name({name!r}).value = "
                          "arguments[0]", value)


def eventually(check, timeout=10.0):
    """Whether `check()` holds within `timeout` seconds (the server answers a choice)."""
    end = time.monotonic() + timeout
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def click_position(driver, row, column):
    """A click with the mouse on the map's canvas, at the centre of (row, column)."""
    from selenium.webdriver.common.action_chains import ActionChains

    x, y = driver.execute_script(
        "const view = Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name('map'));"
        "const box = view.el.getBoundingClientRect();"
        "return [box.x + view.frame.x_scale.compute(arguments[1]),"
        "        box.y + view.frame.y_scale.compute(arguments[0])];", row, column)
    actions = ActionChains(driver)
    actions.w3c_actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    actions.w3c_actions.pointer_action.click()
    actions.perform()


@pytest.mark.browser
def test_the_page_shows_the_readers_values_and_a_clicked_positions_curves(browser, served):
    viewer, path = served
    browser.get(viewer.url)
    wait_for(browser, "return window.Bokeh !== undefined && Bokeh.documents.length > 0 && "
             "Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name('map')) != null")
    with zel_data_tools.open(path) as reader:
        def expected_map(channel, segment, unit, stat):
            return statistic(reader.read(channel, segment, unit), stat).ravel()

        def shown_map():
            return page_values(browser, "map_source", "image")

        assert np.array_equal(shown_map(), expected_map("gauge", 0, "volt", "mean"))
        module = zel_data_reader.ZelDataFIle(str(path))

        def module_values(channel, segment, unit):
            with zel_data_tools.quiet():
                return module.get_channel_data(channel, segment, unit)

        click_position(browser, 5, 2)
        wait_for(browser, MODEL.format("curves") + ".title.text.includes('row 5, column 2')")
        for k, segment in enumerate((0, 1)):
            assert np.array_equal(page_values(browser, f"curve_{k}", "y", "a"),
                                  module_values("gauge", segment, "volt")[5, 2])
        # From the selected position, the arrow keys in the row and column boxes move on.
        from selenium.webdriver.common.keys import Keys

        row_box = browser.execute_script(
            f"return Bokeh.index.find_one({FIND.format('row')}).input_el")
        row_box.click()
        row_box.send_keys(Keys.ARROW_DOWN)
        wait_for(browser, MODEL.format("curves") + ".title.text.includes('row 4, column 2')")
        assert np.array_equal(page_values(browser, "curve_1", "y", "a"),
                              module_values("gauge", 1, "volt")[4, 2])
        # Every choice reaches the map and the curves.
        for widget, value, (channel, segment, unit, stat) in [
                ("channel", "temperature", ("temperature", 0, "celsius", "mean")),
                ("segment", "1", ("temperature", 1, "celsius", "mean")),
                ("unit", "kelvin", ("temperature", 1, "kelvin", "mean")),
                ("stat", "std", ("temperature", 1, "kelvin", "std"))]:
            choose(browser, widget, value)
            expected = expected_map(channel, segment, unit, stat)
            assert eventually(lambda wanted=expected: np.array_equal(shown_map(), wanted)), \
                widget
        assert np.array_equal(page_values(browser, "curve_1", "y", "a"),
                              module_values("temperature", 1, "kelvin")[4, 2])
        # Another channel as x axis: the gauge against the height, position by position.
        choose(browser, "channel", "gauge")
        assert eventually(lambda: not any(label.startswith("gauge") for _, label in
                                          browser.execute_script(MODEL.format("x_axis")
                                                                 + ".options")))
        options = browser.execute_script(MODEL.format("x_axis") + ".options")
        height = next(value for value, label in options if label == "height [nanometre]")
        choose(browser, "x_axis", height)
        wait_for(browser, MODEL.format("curves_x_axis") + ".axis_label === "
                 "'height [nanometre]'")
        assert np.array_equal(page_values(browser, "curve_0", "x", "a"),
                              module_values("height", 0, "nanometre")[4, 2])
        assert np.array_equal(page_values(browser, "curve_0", "y", "a"),
                              module_values("gauge", 0, "volt")[4, 2])
        csv_text = browser.execute_script(MODEL.format("csv_source") + ".data.text[0]")
        assert csv_text.splitlines()[0] == ("row,column,segment,segment name,sample,"
                                            "height [nanometre],gauge [volt]")
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []
    # The cookie the page set does not open another viewer's door.
    status = viewer.get("/", {"Cookie": f"zel-view-{viewer.port}=x"})[0]
    assert status == 403


def test_the_notebook_view_shows_the_same_page(sample, monkeypatch):
    import bokeh.io

    shown = []
    monkeypatch.setattr(bokeh.io, "show", lambda app, notebook_url: shown.append(app))
    monkeypatch.setattr(bokeh.io, "output_notebook", lambda **options: None)
    zel_data_tools.view(str(sample))
    (app,) = shown
    doc = app.create_document()
    image = doc.get_model_by_name("map_source").data["image"][0]
    with zel_data_tools.open(sample) as reader:
        assert np.array_equal(image, statistic(reader.read("gauge", 0, "volt"), "mean"))
