"""The table `zel info` prints for a file, also shown by the viewer's file panel."""

from __future__ import annotations

from collections.abc import Iterator, Sequence

from ._info import SAMPLES, ChannelInfo, FileInfo
from ._text import escaped, shown


def _joined(items: Iterator[object] | Sequence[object]) -> str:
    return ", ".join(str(item) for item in items) or "-"


def _samples_text(channel: ChannelInfo) -> str:
    """A channel's samples per position: "100", or the range and the positions short."""
    found = channel.sample_range()
    if found is None:
        return "-"
    fewest, most = found
    if fewest == most:
        return str(fewest)
    return f"{fewest} to {most} ({channel.short_text()})"


def info_table(info: FileInfo) -> str:
    """What `zel info` prints for one file: its grid, segments and a table of its channels."""
    if info.grid is not None:
        each = info.samples_each
        if each == SAMPLES:
            grid = f"{info.grid} x {info.grid} positions, {each} samples each"
        elif each is not None:
            why = (f"reads fill them up to {SAMPLES} with NaN" if each < SAMPLES else
                   f"more than the {SAMPLES} a position holds: they cannot be read")
            grid = f"{info.grid} x {info.grid} positions, {each} samples each ({why})"
        else:
            grid = (f"{info.grid} x {info.grid} positions, samples per position vary (see "
                    "samples below)")
    elif not any(channel.members for channel in info.channels):
        grid = "none: no channel has data members"
    else:
        grid = "irregular: the channels' member counts differ (see members below)"
    lines = [
        f"file      {escaped(info.file)}",
        f"members   {info.members}",
        f"grid      {grid}",
        f"segments  {_joined(info.segments)}",
    ]
    crlf = info.crlf_warning()
    if crlf is not None:
        lines.append(f"header    {crlf}")
    lines.append("")
    head: tuple[str, ...] = ("channel", "data type", "base unit", "units", "segments")
    rows: list[tuple[str, ...]] = [
        (shown(c.name), shown(c.data_type or "?"), shown(c.base_unit or "?"),
         _joined([shown(u) for u in c.units]), _joined(c.segments)) for c in info.channels]
    if info.samples_each != SAMPLES and any(c.members for c in info.channels):
        head += ("samples",)
        rows = [row + (_samples_text(c),) for row, c in zip(rows, info.channels)]
    if info.grid is None:
        head += ("members per segment",)
        rows = [row + (_joined([f"{s}:{n}" for s, n in c.members.items()]),)
                for row, c in zip(rows, info.channels)]
    widths = [max(len(row[i]) for row in [head, *rows]) for i in range(len(head))]
    for row in [head, *rows]:
        lines.append("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    if not rows:
        lines.append("(the header lists no channels)")
    return "\n".join(lines)
