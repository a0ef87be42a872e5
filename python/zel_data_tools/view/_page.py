"""The viewer's page: a map of a per-position statistic, a position's curves, the file's facts.

Built with Bokeh's own glyphs, tools and widgets; Python callbacks do the work on the server.
The only JavaScript is the download button's, which hands the CSV text that the server made
to the browser as a file.
"""

from __future__ import annotations

import csv
import html
import io
import re
from collections.abc import Callable
from typing import Any

import numpy as np

from .._info import SAMPLES
from .._plot import STATS, TITLES, WORDS
from ._data import Curves, GridMap, ViewData, sample_index

MAP_SIZE = 400  # pixels of the map's square frame
CURVES_WIDTH, CURVES_HEIGHT = 440, 400
HEADER_LINES_SHOWN = 400
SAMPLE_INDEX = "sample index"
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf")

# The one piece of JavaScript: the CSV text made on the server, saved by the browser.
DOWNLOAD_JS = """
const text = source.data.text[0], name = source.data.name[0];
const link = document.createElement("a");
link.href = URL.createObjectURL(new Blob([text], {type: "text/csv"}));
link.download = name;
link.click();
setTimeout(() => URL.revokeObjectURL(link.href), 1000);
"""

Report = Callable[[str], None]


def safe_name(text: str) -> str:
    """A piece of a file name: letters, digits, - _ . kept, anything else as _."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", text).lstrip(".") or "_"


def curves_csv(curves: Curves, channel: str, unit: str, x_label: str | None, row: int,
               column: int, names: dict[int, str]) -> str:
    """One line per segment and sample: row, column, segment, its name, the sample, the x
    value (when a channel is the x axis) and the value; an absent sample is an empty field."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    y_label = f"{channel} [{unit}]"
    writer.writerow(["row", "column", "segment", "segment name", "sample",
                     *([x_label] if x_label else []), y_label])

    def number(value: float) -> str:
        return "" if np.isnan(value) else repr(float(value))

    for k, segment in enumerate(curves.segments):
        for sample, value in enumerate(curves.values[k]):
            x = [number(curves.x[k][sample])] if curves.x is not None else []
            writer.writerow([row, column, segment, names.get(segment, ""), sample, *x,
                             number(value)])
    return out.getvalue()


def error_page(doc: Any, message: str) -> None:
    """A page that says only what went wrong."""
    from bokeh.models import Div

    doc.title = "zel view"
    doc.add_root(Div(text=f"<p style='color:#b00020'>{html.escape(message)}</p>",
                     name="message"))


class Page:
    """One browser session's document. Every read goes through `data`, the one file."""

    def __init__(self, doc: Any, data: ViewData, report: Report) -> None:
        self.doc, self.data, self.report = doc, data, report
        info = data.info
        self.channels = [c for c in info.channels if c.members and c.base_unit is not None
                         and c.layout_problem() is None]
        if not self.channels:
            raise LookupError("no channel of this file has data on a square grid")
        self.names = {s: data.segment_name(s) for s in info.segments}
        self.slots = max(len(c.segments) for c in self.channels)
        self.row = self.column = 0
        self.side = 1
        self._quiet = False  # set while one change sets other widgets, which then wait
        self._build()
        self.refresh_map()

    # --- layout ---------------------------------------------------------------------------

    def _build(self) -> None:
        from bokeh.layouts import column, row
        from bokeh.models import (
            BasicTicker,
            Button,
            ColorBar,
            ColumnDataSource,
            CustomJS,
            Div,
            FixedTicker,
            HoverTool,
            Legend,
            LegendItem,
            LinearColorMapper,
            PreText,
            Select,
            Spinner,
            TabPanel,
            Tabs,
            TextInput,
            Toggle,
        )
        from bokeh.palettes import Viridis256
        from bokeh.plotting import figure

        data, first = self.data, self.channels[0]
        self.doc.title = f"zel view: {data.shown}"
        self.title = Div(text="", name="title", styles={"font-size": "15px"})
        self.message = Div(text="", name="message", width=900)

        # The widgets.
        self.channel = Select(title="channel", name="channel", width=200,
                              options=[c.name for c in self.channels], value=first.name)
        self.segment = Select(title="segment", name="segment", width=200)
        self.unit = Select(title="unit", name="unit", width=200)
        self.stat = Select(title="statistic per position", name="stat", width=200,
                           options=[(s, WORDS[s]) for s in STATS], value="mean")
        self.x_choices: list[tuple[str, str] | None] = [None]
        self.x_axis = Select(title="x axis of the curves", name="x_axis", width=200)
        self.row_input = Spinner(title="row", name="row", low=0, step=1, value=0, width=95)
        self.column_input = Spinner(title="column", name="column", low=0, step=1, value=0,
                                    width=95)
        self.marks = Toggle(label="mark short positions", name="marks", active=True,
                            width=200)
        self.download = Button(label="download curves (CSV)", name="download", width=200,
                               button_type="primary")
        self.csv = ColumnDataSource(data={"text": [""], "name": ["curves.csv"]},
                                    name="csv_source")
        self.download.js_on_click(CustomJS(args={"source": self.csv}, code=DOWNLOAD_JS))
        self._set_channel_choices(first.name)

        # The map: column across, row up, row 0 at the bottom.
        self.mapper = LinearColorMapper(palette=Viridis256, nan_color="lightgrey")
        self.map_source = ColumnDataSource(name="map_source", data=self._map_data(None))
        self.map = figure(name="map", frame_width=MAP_SIZE, frame_height=MAP_SIZE,
                          tools="tap,pan,wheel_zoom,box_zoom,reset,save",
                          toolbar_location="right", x_axis_label="grid column",
                          y_axis_label="grid row (row 0 at the bottom)")
        self.map.grid.visible = False
        for axis in (self.map.xaxis, self.map.yaxis):  # rows and columns: whole numbers
            axis.ticker = BasicTicker(min_interval=1, num_minor_ticks=0)
        self.map.toolbar.logo = None
        self.image = self.map.image(image="image", x="x", y="y", dw="dw", dh="dh",
                                    source=self.map_source, color_mapper=self.mapper)
        self.map.add_tools(HoverTool(renderers=[self.image], tooltips=[
            ("position", "@position"), ("row", "@row"), ("column", "@column"),
            ("value", "@image{0.[000000]}"), ("samples", "@samples")]))
        self.short_source = ColumnDataSource(name="short_source", data={"x": [], "y": []})
        self.missing_source = ColumnDataSource(name="missing_source", data={"x": [], "y": []})
        short = self.map.rect("x", "y", width=0.82, height=0.82, source=self.short_source,
                              fill_alpha=0, line_color="#e8113a", line_width=1.5)
        self.short = short
        missing = self.map.rect("x", "y", width=1, height=1, source=self.missing_source,
                                fill_color="lightgrey", line_color="#555555", line_width=1)
        self.marks.js_link("active", short, "visible")
        self.selected_source = ColumnDataSource(name="selected_source",
                                                data={"x": [0], "y": [0]})
        self.selected = self.map.scatter("x", "y", marker="square", size=14, fill_alpha=0,
                                         line_color="white", line_width=3,
                                         source=self.selected_source)
        self.selected_edge = self.map.scatter("x", "y", marker="square", size=14, fill_alpha=0,
                                              line_color="black", line_width=1.2,
                                              source=self.selected_source)
        self.colour_bar = ColorBar(color_mapper=self.mapper, orientation="horizontal",
                                   title_standoff=4, height=14, padding=8,
                                   title_text_font_style="normal", title_text_font_size="12px")
        self.colour_ticks = BasicTicker()
        self.one_value_ticks = FixedTicker(ticks=[])
        self.map.add_layout(self.colour_bar, "below")
        self.short_item = LegendItem(label="", renderers=[short])
        self.missing_item = LegendItem(label="", renderers=[missing])
        self.map_legend = Legend(items=[], orientation="horizontal", location="center",
                                 label_text_font_size="11px", padding=2, margin=4)
        self.map.add_layout(self.map_legend, "below")
        self.map.on_event("tap", self._tapped)

        # The curves: one line per segment slot, named in the legend.
        self.curves = figure(name="curves", frame_width=CURVES_WIDTH,
                             frame_height=CURVES_HEIGHT,
                             tools="pan,wheel_zoom,box_zoom,reset,save",
                             toolbar_location="above", x_axis_label=SAMPLE_INDEX)
        self.curves.toolbar.logo = None
        self.curves.xaxis.name = "curves_x_axis"
        self.curve_sources = []
        items = []
        for k in range(self.slots):
            source = ColumnDataSource(name=f"curve_{k}", data={"x": [], "y": []})
            line = self.curves.line("x", "y", source=source, line_width=1.6,
                                    color=COLOURS[k % len(COLOURS)])
            self.curve_sources.append(source)
            items.append(LegendItem(label="", renderers=[line]))
        self.curve_items = items
        self.curves_legend = Legend(items=items, click_policy="hide", location="top_left",
                                    title="segment",
                                    label_text_font_size="11px", title_text_font_size="11px")
        self.curves.add_layout(self.curves_legend, "right")
        self.curves.add_tools(HoverTool(tooltips=[("x", "$x{0.[0000]}"),
                                                  ("value", "$y{0.[000000]}")],
                                        mode="mouse"))

        # What `zel info` shows, and the header with a search box.
        from .._info_table import info_table  # the table `zel info` prints, written once

        self.info_text = PreText(text=info_table(data.info), name="info", width=900)
        self.header_lines = data.header_lines()
        self.search = TextInput(title="search the header (keys and values)", name="search",
                                width=400, placeholder="such as conversion or segments.")
        self.header_text = PreText(text="", name="header", width=900, height=300)
        self._search(None, "", "")
        self.search.on_change("value_input", self._search)
        tabs = Tabs(tabs=[TabPanel(title="file", child=self.info_text),
                          TabPanel(title="header", child=column(self.search,
                                                                self.header_text))])

        for widget, handler in ((self.channel, self._channel_changed),
                                (self.segment, self._map_changed),
                                (self.unit, self._map_changed),
                                (self.stat, self._map_changed),
                                (self.x_axis, self._curves_changed),
                                (self.row_input, self._position_changed),
                                (self.column_input, self._position_changed)):
            widget.on_change("value", handler)
        controls = column(self.channel, self.segment, self.unit, self.stat,
                          row(self.row_input, self.column_input), self.x_axis, self.marks,
                          self.download, width=210)
        self.doc.add_root(column(self.title, self.message,
                                 row(controls, self.map, self.curves), tabs, name="page"))

    def _set_channel_choices(self, name: str) -> None:
        """The segments, units and x axes that `name` offers, its first segment and base
        unit chosen."""
        record = self.data.info.channel(name)
        self.segment.options = [(str(s), self.names.get(s, str(s))) for s in record.segments]
        self.segment.value = str(record.segments[0])
        self.unit.options = list(record.units)
        self.unit.value = record.base_unit or record.units[0]
        others = [(c.name, u) for c in self.channels if c.name != name for u in c.units]
        self.x_choices = [None, *others]
        self.x_axis.options = [("0", SAMPLE_INDEX)] + [
            (str(k), f"{c} [{u}]") for k, (c, u) in enumerate(others, start=1)]
        self.x_axis.value = "0"

    # --- the map --------------------------------------------------------------------------

    def _map_data(self, grid: GridMap | None) -> dict[str, Any]:
        side = grid.side if grid is not None else 1
        rows, columns = np.indices((side, side))
        values = grid.values if grid is not None else np.full((1, 1), np.nan)
        counts = grid.counts if grid is not None else np.zeros((1, 1), dtype=np.int64)
        return {"image": [values], "row": [rows], "column": [columns],
                "position": [rows * side + columns], "samples": [counts],
                "x": [-0.5], "y": [-0.5], "dw": [side], "dh": [side]}

    def refresh_map(self) -> None:
        channel, unit, stat = self.channel.value, self.unit.value, self.stat.value
        segment = int(self.segment.value)
        try:
            grid = self.data.grid_map(channel, segment, unit, stat)
        except OSError as error:
            self._failed(error)
            self.map_source.data = self._map_data(None)
            return
        self.message.text = ""
        side = grid.side
        self.map_source.data = self._map_data(grid)
        for axis_range in (self.map.x_range, self.map.y_range):
            axis_range.start, axis_range.end = -0.5, side - 0.5
        finite = grid.values[np.isfinite(grid.values)]
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        if high <= low:  # one value (a 1 x 1 grid, a constant): a range around it, one tick
            self.one_value_ticks.ticks = [low]
            self.colour_bar.ticker = self.one_value_ticks
            spread = abs(low) * 1e-6 or 1.0
            low, high = low - spread, high + spread
        else:
            self.colour_bar.ticker = self.colour_ticks
        self.mapper.low, self.mapper.high = low, high
        stat_unit = "samples" if stat == "count" else unit
        self.colour_bar.title = f"{WORDS[stat]} [{stat_unit}]"
        self.map.title.text = f"{TITLES[stat]} per position, segment {self.names[segment]}"
        short = np.argwhere((grid.counts > 0) & (grid.counts < SAMPLES))
        missing = np.argwhere(grid.counts == 0)
        self.short_source.data = {"x": short[:, 1], "y": short[:, 0]}
        self.missing_source.data = {"x": missing[:, 1], "y": missing[:, 0]}
        self.short_item.label = {"value": f"fewer than {SAMPLES} samples: {len(short)}"}
        self.missing_item.label = {"value": f"no samples: {len(missing)}"}
        self.map_legend.items = ([self.short_item] if len(short) else []) + (
            [self.missing_item] if len(missing) else [])
        self.marks.visible = bool(len(short))
        cell = MAP_SIZE / side
        # Outlines as thin as the cells are small, so that the values still show between
        # them however many positions are short.
        self.short.glyph.line_width = min(1.5, max(0.8, cell / 12))
        self.short.glyph.line_alpha = 1.0 if cell >= 12 else 0.8
        self.selected.glyph.size = self.selected_edge.glyph.size = max(14.0, cell + 4)
        self.row_input.high = self.column_input.high = side - 1
        self.title.text = (f"<b>{html.escape(self.data.shown)}</b>: {side} &times; {side} "
                           f"positions &middot; {html.escape(channel)} in "
                           f"{html.escape(unit)}")
        self.side = side
        self.row, self.column = min(self.row, side - 1), min(self.column, side - 1)
        self.refresh_curves()

    # --- the curves -----------------------------------------------------------------------

    def refresh_curves(self) -> None:
        channel, unit = self.channel.value, self.unit.value
        x_choice = self.x_choices[int(self.x_axis.value or 0)]
        row, column = self.row, self.column
        self.selected_source.data = {"x": [column], "y": [row]}
        try:
            curves = self.data.curves(channel, unit, row, column, x_choice)
        except OSError as error:
            self._failed(error)
            return
        x_label = None if x_choice is None else f"{x_choice[0]} [{x_choice[1]}]"
        for k, source in enumerate(self.curve_sources):
            item = self.curve_items[k]
            if k < len(curves.segments):
                x = sample_index() if curves.x is None else curves.x[k]
                source.data = {"x": x, "y": curves.values[k]}
                item.label = {"value": self.names[curves.segments[k]]}
                item.visible = True
            else:
                source.data = {"x": [], "y": []}
                item.visible = False
        self.curves.xaxis.axis_label = x_label or SAMPLE_INDEX
        self.curves.yaxis.axis_label = f"{channel} [{unit}]"
        self.curves.title.text = (f"position {row * self.side + column}: row {row}, "
                                  f"column {column}")
        self.csv.data = {
            "text": [curves_csv(curves, channel, unit, x_label, row, column, self.names)],
            "name": [f"{safe_name(self.data.shown.rsplit('/', 1)[-1])}-{safe_name(channel)}"
                     f"-row{row}-column{column}.csv"]}

    # --- callbacks ------------------------------------------------------------------------

    def _failed(self, error: OSError) -> None:
        text = str(error)
        self.message.text = f"<p style='color:#b00020'>{html.escape(text)}</p>"
        self.report(text)

    def _channel_changed(self, attr: str, old: Any, new: Any) -> None:
        self._quiet = True
        try:
            self._set_channel_choices(new)
        finally:
            self._quiet = False
        self.refresh_map()

    def _map_changed(self, attr: str, old: Any, new: Any) -> None:
        if not self._quiet:
            self.refresh_map()

    def _curves_changed(self, attr: str, old: Any, new: Any) -> None:
        if not self._quiet:
            self.refresh_curves()

    def _position_changed(self, attr: str, old: Any, new: Any) -> None:
        if self._quiet or new is None:
            return
        self.row = min(max(int(self.row_input.value or 0), 0), self.side - 1)
        self.column = min(max(int(self.column_input.value or 0), 0), self.side - 1)
        self.refresh_curves()

    def _tapped(self, event: Any) -> None:
        if event.x is None or event.y is None:
            return
        row, column = int(round(event.y)), int(round(event.x))
        if not (0 <= row < self.side and 0 <= column < self.side):
            return
        self.row, self.column = row, column
        self._quiet = True
        try:
            self.row_input.value, self.column_input.value = row, column
        finally:
            self._quiet = False
        self.refresh_curves()

    def _search(self, attr: str | None, old: Any, new: Any) -> None:
        wanted = str(new or "").lower()
        found = [line for line in self.header_lines if wanted in line.lower()]
        shown = found[:HEADER_LINES_SHOWN]
        more = len(found) - len(shown)
        tail = [f"... and {more} more lines: narrow the search"] if more else []
        total = len(self.header_lines)
        self.header_text.text = "\n".join(
            [f"{len(found)} of {total} header lines" if wanted else f"{total} header lines",
             *shown, *tail])
