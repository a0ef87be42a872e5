"""zel view in a real browser: page load to map drawn, click to curves drawn, in one run.

    python benchmarks/view_bench.py            # the 128 x 128 archive, 5 loads, 15 clicks
    python benchmarks/view_bench.py --quick    # a 16 x 16 archive, 2 loads, 4 clicks

`zel view --no-browser` serves a position-major archive of make_archives.py; Debian's
Chromium, driven by Selenium, loads the page and clicks positions on the map's canvas.

  load    from asking for the page to the map drawn (its image in the page, two animation
          frames later), measured from Python around the browser
  click   from the mouse's pointerdown on the map, in the browser's clock, to the curves
          drawn (the server's last update of the click arrived, two animation frames later)
  served  the server's side of a click alone, in this process: the page's update for a new
          position (the row read, the curves, the CSV), on a page whose map is cached as the
          served one's is
  row     the tools' read of what a click reads: one grid row of the channel in every
          segment, zel_data_tools.open(path).read(channel, None, unit, rows=slice(r, r + 1)),
          on an open file, as the server has it

Each click goes to a new row, so the server reads that row of the segments the map has not
cached. Times are medians; the click and its server side are given as ratios to the row
read (target: 1.5x). The browser's round trip (the event to the server over the websocket,
the changes back, two frames drawn) costs tens of milliseconds whatever is read, so the
target is met, if at all, by the server's side.
"""

from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zel_data_tools

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_archives  # noqa: E402

CHANNEL, UNIT = "amplitude", "volt"  # what the page shows first: the first channel, base unit

MAP_DRAWN = """
const done = arguments[arguments.length - 1];
const ready = () => {
  const doc = window.Bokeh && Bokeh.documents[0];
  const source = doc && doc.get_model_by_name("map_source");
  const map = source && Bokeh.index.find_one(doc.get_model_by_name("map"));
  return map && source.data.image[0].length === arguments[0] * arguments[0];
};
const wait = () => ready() ? requestAnimationFrame(() => requestAnimationFrame(done))
                           : setTimeout(wait, 2);
wait();
"""

# Marks the pointerdown on the map and the curves' last update after it (the CSV text, set
# after the lines), then two animation frames for the drawing.
ARM_CLICK = """
window.zelClick = {down: null, drawn: null};
document.addEventListener("pointerdown", () => { window.zelClick.down = performance.now(); },
                          {capture: true, once: true});
const csv = Bokeh.documents[0].get_model_by_name("csv_source");
if (!window.zelArmed) {
  window.zelArmed = true;
  csv.change.connect(() => {
    if (window.zelClick.down !== null && window.zelClick.drawn === null)
      requestAnimationFrame(() => requestAnimationFrame(() => {
        window.zelClick.drawn = performance.now(); }));
  });
}
"""

PLACE = """
const view = Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name("map"));
const box = view.el.getBoundingClientRect();
return [box.x + view.frame.x_scale.compute(arguments[1]),
        box.y + view.frame.y_scale.compute(arguments[0])];
"""


def browser() -> object:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--window-size=1400,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))


def click(driver: object, row: int, column: int) -> float:
    """Clicks (row, column) on the map; the milliseconds to the curves drawn."""
    from selenium.webdriver.common.action_chains import ActionChains

    driver.execute_script(ARM_CLICK)  # type: ignore[attr-defined]
    x, y = driver.execute_script(PLACE, row, column)  # type: ignore[attr-defined]
    actions = ActionChains(driver)  # type: ignore[arg-type]
    actions.w3c_actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    actions.w3c_actions.pointer_action.click()
    actions.perform()
    end = time.monotonic() + 30
    while time.monotonic() < end:
        found = driver.execute_script("return window.zelClick")  # type: ignore[attr-defined]
        if found["drawn"] is not None and found["down"] is not None:
            return float(found["drawn"] - found["down"])
        time.sleep(0.002)
    raise TimeoutError(f"the curves of ({row}, {column}) were not drawn within 30 s")


def served_clicks(path: Path, side: int, clicks: int) -> list[float]:
    """The milliseconds of the page's update for each new position, in this process."""
    from bokeh.document import Document

    from zel_data_tools.view import ViewData
    from zel_data_tools.view._page import Page

    data = ViewData(str(path))
    page = Page(Document(), data, print)
    times = []
    for k in range(clicks):
        page.row, page.column = (7 + 13 * k) % side, (3 + 5 * k) % side
        started = time.perf_counter()
        page.refresh_curves()
        times.append(1e3 * (time.perf_counter() - started))
    data.close()
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small grid, a few times")
    args = parser.parse_args()
    side, loads, clicks = (16, 2, 4) if args.quick else (128, 5, 15)

    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / f"position-major-{side}.zel"
        started = time.perf_counter()
        make_archives.write_archive(path, side, "position-major")
        print(f"view_bench: {path.name} written in {time.perf_counter() - started:.1f} s")
        code = ("import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler);"
                "from zel_data_tools.cli import main; sys.exit(main(sys.argv[1:]))")
        server = subprocess.Popen([sys.executable, "-c", code, "view", "--no-browser",
                                   str(path)], stdout=subprocess.PIPE, text=True)
        driver = browser()
        try:
            line = server.stdout.readline() if server.stdout else ""
            found = re.search(r"http://127\.0\.0\.1:\d+/\S*", line)
            assert found, line
            url = found[0]
            load_times = []
            for _ in range(loads):
                started = time.perf_counter()
                driver.get(url)  # type: ignore[attr-defined]
                driver.execute_async_script(MAP_DRAWN, side)  # type: ignore[attr-defined]
                load_times.append(1e3 * (time.perf_counter() - started))
            # The map's segment is cached now; a click reads the row of the others.
            click_times = [click(driver, (7 + 13 * k) % side, (3 + 5 * k) % side)
                           for k in range(clicks)]
        finally:
            driver.quit()  # type: ignore[attr-defined]
            server.send_signal(2)
            server.communicate(timeout=30)

        row_times = []
        with zel_data_tools.open(path) as data:
            for k in range(clicks):
                row = (7 + 13 * k) % side
                started = time.perf_counter()
                data.read(CHANNEL, None, UNIT, rows=slice(row, row + 1))
                row_times.append(1e3 * (time.perf_counter() - started))
        served_times = served_clicks(path, side, clicks)

    load, clicked, row_read, served = (statistics.median(t) for t in (
        load_times, click_times, row_times, served_times))
    print(f"view_bench: {side} x {side} grid, channel {CHANNEL}, {loads} loads, {clicks} clicks")
    print(f"  page load to map drawn      {load:8.1f} ms (median)")
    print(f"  click to curves drawn       {clicked:8.1f} ms (median)")
    print(f"  the server's side of it     {served:8.2f} ms (median)")
    print(f"  the tools' read of the row  {row_read:8.2f} ms (median)")
    print(f"  click / row read            {clicked / row_read:8.2f}x (target 1.5x)")
    print(f"  server's side / row read    {served / row_read:8.2f}x (target 1.5x)")


if __name__ == "__main__":
    main()
