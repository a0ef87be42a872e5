"""zel plot: a heat map of a per-position statistic over the grid, beside a few traces.

The grid is drawn as xarray's ``.plot()`` draws a (row, column) array: column across, row up,
row 0 at the bottom. Positions that hold fewer than 100 samples (their statistic stands on
fewer values) are shown paler, in one layer over the map whatever the grid's size, and each
trace's legend entry says its role, its position and its sample count. The layout is fixed:
the map keeps its size whatever the names, units and legends, whose texts are wrapped to fit.
"""

from __future__ import annotations

import dataclasses
import os
import textwrap
import warnings
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._errors import MissingExtra, UsageError, ZelFileError
from ._file import ZelFile
from ._info import SAMPLES
from ._output import Outputs
from .remote import shown as shown_path
from ._text import escaped

WIDTH, HEIGHT = 11.0, 4.5  # inches; the picture is WIDTH * dpi by HEIGHT * dpi pixels
STATS = ("mean", "min", "max", "std", "range", "count")
WORDS = {"mean": "mean", "min": "lowest value", "max": "highest value",
         "std": "standard deviation", "range": "range (highest - lowest)",
         "count": "samples present"}
# The heat map's title, short enough to stay clear of the colour bar on any grid; the colour
# bar's label says the rest (WORDS).
TITLES = {"mean": "mean", "min": "lowest value", "max": "highest value",
          "std": "standard deviation", "range": "range", "count": "samples present"}
ROLES = {"mean": "mean", "min": "minimum", "max": "maximum", "std": "standard deviation",
         "range": "range", "count": "count"}  # "lowest ...", "highest ..."
RASTER = ("png", "jpg", "jpeg", "tif", "tiff", "webp", "raw", "rgba")

FloatArray = np.ndarray[Any, np.dtype[np.float64]]


@dataclass(frozen=True)
class PlotRequest:
    file: str
    channel: str
    output: str
    segment: int | None = None
    unit: str | None = None
    stat: str = "mean"
    positions: Sequence[tuple[int, int]] | None = None
    storage_options: Mapping[str, Any] | None = None  # for a FILE that is an fsspec URL
    dpi: int = 100


def _matplotlib() -> Any:
    try:
        import matplotlib

        matplotlib.use("Agg")  # no window: a command-line tool only writes files
        return matplotlib
    except ImportError:
        raise MissingExtra("zel plot needs matplotlib: pip install 'zel-data-reader[plot]'") \
            from None


def picture_format(output: str) -> str:
    """The picture format that `output`'s extension names, among those matplotlib writes."""
    _matplotlib()
    from matplotlib.figure import Figure

    formats = sorted(Figure().canvas.get_supported_filetypes())
    extension = os.path.splitext(output)[1].lower().lstrip(".")
    if extension not in formats:
        raise UsageError(f"plot: PICTURE must end in one of .{', .'.join(formats)}: "
                         f"{escaped(output)}")
    return extension


def statistic(values: FloatArray, stat: str) -> FloatArray:
    """The statistic of each position's samples, NaN fill ignored; NaN where all are NaN
    (but a count of 0)."""
    if stat == "count":
        counted: FloatArray = np.count_nonzero(~np.isnan(values), axis=-1).astype(np.float64)
        return counted
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN positions give NaN
        if stat == "range":
            result = np.nanmax(values, axis=-1) - np.nanmin(values, axis=-1)
        elif stat == "min":
            result = np.nanmin(values, axis=-1)
        elif stat == "max":
            result = np.nanmax(values, axis=-1)
        elif stat == "std":
            result = np.nanstd(values, axis=-1)
        else:
            result = np.nanmean(values, axis=-1)
    typed: FloatArray = np.asarray(result, dtype=np.float64)
    return typed


def default_positions(grid: FloatArray, stat: str) -> list[tuple[str, tuple[int, int]]]:
    """(role, position): the centre, then where the statistic is lowest and highest. A
    position with two roles is listed once, with both."""
    side = grid.shape[0]
    if side == 1:
        return [("the only position", (0, 0))]
    chosen: dict[tuple[int, int], list[str]] = {(side // 2, side // 2): ["centre"]}
    if np.isfinite(grid).any():
        masked = np.where(np.isfinite(grid), grid, np.nan)
        for role, index in ((f"lowest {ROLES[stat]}", np.nanargmin(masked)),
                            (f"highest {ROLES[stat]}", np.nanargmax(masked))):
            row, column = np.unravel_index(int(index), grid.shape)
            chosen.setdefault((int(row), int(column)), []).append(role)
    return [(", ".join(roles), position) for position, roles in chosen.items()]


def _counted(count: int, noun: str) -> str:
    """"1 position", "3 positions"."""
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


# Where a trace's number may stand beside its circle, in points from the circle's centre.
_LABEL_OFFSETS = ((6, 6), (-14, 6), (6, -14), (-14, -14), (10, -4), (-18, -4), (-4, 10),
                  (-4, -18), (17, 6), (6, 17), (17, -14), (-14, 17))
_LABEL_CLEARANCE = 11.0  # points between two numbers' anchors
_LABEL_SIZE = 8.0  # points a number takes from its anchor


def label_offsets(positions: Sequence[tuple[int, int]], side: int,
                  cell: float) -> list[tuple[int, int]]:
    """An offset (in points) for the number of each trace's circle, so that numbers of
    neighbouring positions do not cover each other: each number goes to the first place,
    inside the grid and towards its middle first, that keeps clear of the numbers already
    placed."""
    low, high = -cell / 2, (side - 0.5) * cell - _LABEL_SIZE  # the grid's edges
    placed: list[tuple[float, float]] = []
    offsets: list[tuple[int, int]] = []
    for row, column in positions:
        inward = (1 if column <= side / 2 else -1, 1 if row <= side / 2 else -1)
        anchors = {(dx, dy): (column * cell + dx, row * cell + dy) for dx, dy in _LABEL_OFFSETS}
        # Inside the grid first, then towards its middle.
        candidates = sorted(_LABEL_OFFSETS, key=lambda o: (
            not all(low <= a <= high for a in anchors[o]),
            (o[0] * inward[0] < 0) + (o[1] * inward[1] < 0)))
        chosen = candidates[0]
        for dx, dy in candidates:
            x, y = column * cell + dx, row * cell + dy
            if all(abs(x - px) >= _LABEL_CLEARANCE or abs(y - py) >= _LABEL_CLEARANCE
                   for px, py in placed):
                chosen = (dx, dy)
                break
        placed.append((column * cell + chosen[0], row * cell + chosen[1]))
        offsets.append(chosen)
    return offsets


def _plain(text: str) -> str:
    """A text from the file as matplotlib shows it verbatim: "$" starts no formula."""
    return escaped(text).replace("$", r"\$")


def _wrapped(text: str, width: int, lines: int) -> str:
    """`text` in lines of at most `width` characters (long words broken), at most `lines`
    of them, shortened with an ellipsis when it needs more."""
    wrapper = textwrap.TextWrapper(width=max(width, 4), max_lines=lines, placeholder=" …",
                                   break_long_words=True, break_on_hyphens=True)
    return "\n".join(wrapper.wrap(text)) or text


def _fit(text: Any, whole: str, room: float, along: Callable[[Any], float], renderer: Any,
         lines: int = 3) -> None:
    """Sets `text` (a label or title artist) to `whole`, wrapped until its extent along its
    reading direction (`along` of its window extent) fits `room` pixels."""
    width = max(len(whole), 1)
    for _ in range(12):
        text.set_text(_wrapped(whole, width, lines))
        extent = along(text.get_window_extent(renderer))
        if extent <= room or width <= 4:
            return
        width = min(width - 1, int(width * room / extent))


def _outlines(mask: np.ndarray[Any, Any]) -> Any:
    """One path of the squares of the cells where `mask` holds, in the map's coordinates."""
    from matplotlib.path import Path

    rows, columns = np.nonzero(mask)
    if not len(rows):
        return Path(np.zeros((0, 2)))
    corners = np.array([(-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5), (0.0, 0.0)])
    vertices = corners[None, :, :] + np.stack([columns, rows], axis=-1)[:, None, :]
    codes = np.array([Path.MOVETO, Path.LINETO, Path.LINETO, Path.LINETO, Path.CLOSEPOLY])
    return Path(vertices.reshape(-1, 2), np.tile(codes, len(rows)))


# The layout, in inches (left, bottom, width, height) of a WIDTH x HEIGHT figure: the title
# on top in up to two lines; the map, square, with its column label and key below it and
# its colour bar (label in up to two lines) to its right; the traces, with their label in up
# to three lines on the left and their legend on the right.
_MAP = (0.78, 0.88, 2.82, 2.82)
_BAR_GAP, _BAR_WIDTH = 0.12, 0.14
_TRACES = (5.95, 0.55, 2.6, 3.15)


def _inches(left: float, bottom: float, width: float, height: float
            ) -> tuple[float, float, float, float]:
    """A rectangle in inches as a fraction of the figure."""
    return left / WIDTH, bottom / HEIGHT, width / WIDTH, height / HEIGHT


@dataclass
class Drawn:
    """The figure and the parts of it that tests and callers look at."""

    figure: Any
    canvas: Any
    heat_axes: Any
    colorbar: Any
    trace_axes: Any


# Cells this many points wide or more get a hatched outline when short; on smaller cells the
# hatching would cover the colour, and a paler wash alone marks them.
_HATCHED_CELL = 8.0
_CIRCLE = 9.0  # points across a trace's circle on the map
_DASHES = ("--", ":", "-.")  # traces with the same values as an earlier one


def draw(values: FloatArray, stat: str, traces: Sequence[tuple[str, tuple[int, int]]], *,
         title: str, name: str, unit: str, dpi: int = 100) -> Drawn:
    """The picture: the map of `stat` over the grid of `values` (side, side, SAMPLES) and
    the traces at the positions of `traces`. `title`, `name` and `unit` are shown verbatim."""
    matplotlib = _matplotlib()
    from matplotlib import patheffects
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch, PathPatch
    from matplotlib.ticker import MaxNLocator

    side = values.shape[0]
    grid = statistic(values, stat)
    counts = np.count_nonzero(~np.isnan(values), axis=-1)
    name, unit = _plain(name), _plain(unit)
    stat_unit = "samples" if stat == "count" else unit

    fig = Figure(figsize=(WIDTH, HEIGHT), dpi=dpi)
    canvas = FigureCanvasAgg(fig)
    # A fixed layout: the map, its colour bar and the traces keep their places and sizes
    # whatever the names, units, legends and keys; the texts are fitted to their room.
    heat_axes = fig.add_axes(_inches(*_MAP))
    trace_axes = fig.add_axes(_inches(*_TRACES))
    x, y, size, _ = _MAP
    colour_axes = fig.add_axes(_inches(x + size + _BAR_GAP, y + size * 0.05, _BAR_WIDTH,
                                       size * 0.9))

    # --- the map
    cmap = matplotlib.colormaps["viridis"].with_extremes(bad="lightgrey")
    image = heat_axes.imshow(np.ma.masked_invalid(grid), origin="lower",
                             interpolation="nearest", cmap=cmap)
    heat_axes.set_xlabel("grid column")
    heat_axes.set_ylabel("grid row (row 0 at the bottom)")
    heat_axes.set_title(f"{TITLES[stat]} per position", fontsize="medium")
    for axis in (heat_axes.xaxis, heat_axes.yaxis):
        axis.set_major_locator(MaxNLocator(nbins="auto", integer=True, min_n_ticks=1))
    colorbar = fig.colorbar(image, cax=colour_axes)
    # A "1e7" above the bar starts at its left edge and runs right, clear of the map.
    colorbar.ax.yaxis.get_offset_text().set(x=0.0, horizontalalignment="left")
    finite = grid[np.isfinite(grid)]
    if not finite.size:
        image.set_clim(0.0, 1.0)
        colorbar.set_ticks([])
    elif finite.min() == finite.max():
        # One value: a bar around it with that value alone marked, not a range of nothing.
        only = float(finite[0])
        spread = abs(only) * 0.01 or 1.0
        image.set_clim(only - spread, only + spread)
        colorbar.set_ticks([only], labels=[f"{only:.6g}"])

    # Positions whose statistic stands on fewer samples than the others: a paler wash over
    # their cells, whatever the grid's size, and on cells large enough a hatched outline.
    cell = size * 72 / side  # points per grid cell (fewer when the view reaches past it)
    key: list[Any] = []
    short = (counts > 0) & (counts < SAMPLES)
    if short.any():
        wash = np.zeros((side, side, 4))
        wash[short] = (1.0, 1.0, 1.0, 0.55)
        heat_axes.imshow(wash, origin="lower", interpolation="nearest")
        hatched = cell >= _HATCHED_CELL
        if hatched:
            heat_axes.add_patch(PathPatch(_outlines(short), facecolor="none", hatch="////",
                                          edgecolor="black", linewidth=0.8))
        key.append(Patch(facecolor=(1.0, 1.0, 1.0), edgecolor="black", linewidth=0.8,
                         hatch="////" if hatched else None,
                         label=f"fewer than {SAMPLES} samples, shown paler "
                         f"({_counted(int(short.sum()), 'position')})"))
    empty = int((counts == 0).sum())
    if empty:
        key.append(Patch(facecolor="lightgrey", edgecolor="black", linewidth=0.8,
                         label=f"no samples ({_counted(empty, 'position')})"))
    if key:
        # Under the map's column label, out of the map's way.
        fig.legend(handles=key, loc="upper left", fontsize="small", frameon=False,
                   bbox_to_anchor=(x - 0.6, y - 0.45), bbox_transform=fig.dpi_scale_trans,
                   borderaxespad=0.0)

    # --- the traces
    colours = matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]
    samples = np.arange(SAMPLES)
    offsets = label_offsets([position for _, position in traces], side, cell)
    drawn: list[tuple[int, FloatArray]] = []  # (number, values) of the traces drawn
    not_drawn: list[str] = []
    for number, ((role, (row, column)), offset) in enumerate(zip(traces, offsets), start=1):
        colour = colours[(number - 1) % len(colours)]
        count = int(counts[row, column])
        trace = values[row, column]
        label = (_wrapped(f"{number}: {role}", 30, 3)
                 + f"\n({row}, {column}), {count} samples")
        if count == 0:
            not_drawn.append(f"{number} ({row}, {column})")
        else:
            same = [n for n, other in drawn if np.array_equal(trace, other, equal_nan=True)]
            style = _DASHES[(len(same) - 1) % len(_DASHES)] if same else "-"
            if same:
                label += f"\nsame values as {same[0]}"
            trace_axes.plot(samples, trace, linewidth=1.6 if same else 1.2, linestyle=style,
                            color=colour, marker="." if count < SAMPLES else None,
                            markersize=3, label=label)
            drawn.append((number, trace))
        heat_axes.plot(column, row, marker="o", markersize=_CIRCLE, markerfacecolor="none",
                       markeredgecolor=colour, markeredgewidth=2)
        heat_axes.annotate(str(number), (column, row), xytext=offset,
                           textcoords="offset points", color="white", fontweight="bold",
                           annotation_clip=False,
                           path_effects=[patheffects.withStroke(linewidth=2, foreground="black")])
    # Circles at the grid's edge stay whole: the view reaches past the grid by a circle's
    # radius when one sits there.
    reach = (_CIRCLE / 2 + 1.5) / cell - 0.5
    edge = any(min(row, column, side - 1 - row, side - 1 - column) < reach + 0.5
               for _, (row, column) in traces)
    if edge and reach > 0:
        heat_axes.set_xlim(-0.5 - reach, side - 0.5 + reach)
        heat_axes.set_ylim(-0.5 - reach, side - 0.5 + reach)
    trace_axes.set_xlabel("sample")
    trace_axes.set_title(f"traces of {_counted(len(traces), 'position')}", fontsize="medium")
    note = f"no samples, not drawn: {', '.join(not_drawn)}" if not_drawn else ""
    if drawn:
        trace_axes.legend(title="position (row, column)" + (f"\n{note}" if note else ""),
                          fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1.0),
                          borderaxespad=0.0)
    else:
        trace_axes.set_xlim(0, SAMPLES - 1)
        trace_axes.set_yticks([])
        trace_axes.text(0.5, 0.5, _wrapped(note, 30, 4), transform=trace_axes.transAxes,
                        ha="center", va="center")
    trace_axes.grid(True, alpha=0.3)

    # --- texts from the file, fitted to their room
    def height_of(box: Any) -> float:
        return float(box.height)

    def width_of(box: Any) -> float:
        return float(box.width)

    suptitle = fig.suptitle(title, y=1.0 - 0.08 / HEIGHT, va="top")
    renderer = canvas.get_renderer()  # type: ignore[no-untyped-call]
    _fit(suptitle, title, fig.bbox.width * 0.96, width_of, renderer, lines=2)
    colorbar.set_label(" ")
    _fit(colorbar.ax.yaxis.label, f"{WORDS[stat]} [{stat_unit}]",
         colorbar.ax.bbox.height * 0.98, height_of, renderer, lines=2)
    trace_axes.set_ylabel(" ")
    _fit(trace_axes.yaxis.label, f"{name} [{unit}]", trace_axes.bbox.height * 0.98, height_of,
         renderer)
    # The traces' label stands where their tick labels leave it: when long tick labels on
    # both sides bring it against the colour bar's label, the traces move right (the map
    # stays as it is).
    canvas.draw()  # type: ignore[no-untyped-call]
    clash = (colorbar.ax.yaxis.label.get_window_extent(renderer).x1 + 6 * dpi / 72
             - trace_axes.yaxis.label.get_window_extent(renderer).x0)
    if clash > 0:
        box = trace_axes.get_position()
        moved = clash / fig.bbox.width
        trace_axes.set_position((box.x0 + moved, box.y0, box.width - moved, box.height))
    return Drawn(fig, canvas, heat_axes, colorbar, trace_axes)


def plot(request: PlotRequest, *, report: Callable[[str], None]) -> int:
    kind = picture_format(request.output)
    options = dict(request.storage_options) if request.storage_options else None
    with ZelFile._for_info(request.file, options) as data:
        info = data.info
        info = dataclasses.replace(info, file=shown_path(request.file))  # errors name it as given
        channel = request.channel
        unit = info.unit(channel, request.unit)
        segment = info.segment(channel, request.segment)
        values = data.read(channel, segment, unit)
        identity = data.identity[:2]
    side = values.shape[0]
    stat = request.stat
    counts = np.count_nonzero(~np.isnan(values), axis=-1)
    if request.positions:
        traces = [("chosen", (row, column)) for row, column in request.positions]
    else:
        traces = default_positions(statistic(values, stat), stat)
    for _, (row, column) in traces:
        if not (0 <= row < side and 0 <= column < side):
            raise ZelFileError(shown_path(request.file), f"no position ({row}, {column}) in the "
                               f"{side} x {side} grid; rows and columns run from 0 to "
                               f"{side - 1}")
    title = (f"{os.path.basename(shown_path(request.file))}: {channel} in {unit}, "
             f"segment {segment}")
    drawn = draw(values, stat, traces, title=title, name=channel, unit=unit, dpi=request.dpi)
    with Outputs(inputs=[identity]) as outputs, outputs.file(request.output) as stream:
        drawn.figure.savefig(stream, format=kind, dpi=request.dpi)
    if kind in RASTER:
        size = f"{round(WIDTH * request.dpi)} x {round(HEIGHT * request.dpi)} pixels"
    else:
        size = f"{WIDTH:g} x {HEIGHT:g} inches"
    shown = ", ".join(f"{role} ({r}, {c}) of {counts[r, c]} samples" for role, (r, c) in traces)
    report(f"wrote {escaped(request.output)} ({size}): {WORDS[stat]} of {escaped(channel)} "
           f"in {escaped(unit)} over the {side} x {side} grid, segment {segment}; "
           f"traces of {shown}")
    return 0
