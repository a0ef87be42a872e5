"""Writes a small Zel data file for the examples and tests: by default examples/sample.zel.

    python examples/make_sample.py [OUT] [--side N] [--channels N] [--segments N]

By default the file is an 8 x 8 measurement grid with two segments (0 "approach" and
1 "retract") and four channels:

    channel      data type   raw values             base unit  further units
    gauge        float-data  volt, offset -1.25 mV  volt       millivolt, force (via millivolt)
    temperature  int32-data  16-bit counts          celsius    kelvin, fahrenheit
    height       int32-data  16-bit counts          nanometre  micrometre
    phase        float-data  degree                 degree     radian

--side sets the grid's side (positions side x side), --segments the number of segments
(even ones approach, odd ones retract), --channels the number of channels: the first N of
the four above, and beyond four, copies of them in the same order named gauge_2,
temperature_2, ... with their own noise. A file holds side x side x segments x channels
members of 400 bytes each before compression; the values of one segment are made in memory
(about 4 KB per position and channel).

Every position holds 100 values per channel and segment: a smooth signal that varies over
the grid and along the 100 samples, plus a little noise, quantised to a 16-bit converter's
steps. The header carries each channel's encoder scaling (raw value -> base unit) and its
chain of conversion steps; "force" is two steps away from its base unit:
volt -> millivolt -> force.

The output is deterministic: a fixed random seed, fixed member timestamps and attributes, and
members in a fixed order (segment, then grid position row by row, then channel), so that
running the script again with the same options gives the same bytes (with the same NumPy and
zlib).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import zipfile
from dataclasses import dataclass

import numpy as np

SAMPLES = 100
SEED = 20240611
DATE_TIME = (2024, 6, 11, 9, 30, 0)


@dataclass(frozen=True)
class Kind:
    """One kind of channel: its header entry, values as the header writes them."""

    name: str
    data_type: str
    scaling: tuple[str, str] | None  # the encoder's (offset, multiplier)
    base: str
    conversions: tuple[tuple[str, str, str, str], ...]  # (unit, from unit, offset, multiplier)


KINDS = (
    Kind("gauge", "float-data", ("-0.00125", "1.0004"), "volt",
         (("millivolt", "volt", "0", "1000"), ("force", "millivolt", "-3.5", "0.25"))),
    Kind("temperature", "int32-data", ("-40", "0.0025"), "celsius",
         (("kelvin", "celsius", "273.15", "1"), ("fahrenheit", "celsius", "32", "1.8"))),
    Kind("height", "int32-data", ("0", "0.5"), "nanometre",
         (("micrometre", "nanometre", "0", "0.001"),)),
    Kind("phase", "float-data", None, "degree",
         (("radian", "degree", "0", "0.017453292519943295"),)),
)


@dataclass(frozen=True)
class Channel:
    name: str
    kind: Kind


def channels(count: int) -> list[Channel]:
    """The first `count` channels: the kinds in order, then copies named NAME_2, NAME_3..."""
    chosen = []
    for index in range(count):
        kind = KINDS[index % len(KINDS)]
        copy = index // len(KINDS)
        chosen.append(Channel(kind.name if copy == 0 else f"{kind.name}_{copy + 1}", kind))
    return chosen


def segment_name(segment: int) -> str:
    name = ("approach", "retract")[segment % 2]
    return name if segment < 2 else f"{name}-{segment // 2 + 1}"


def header_text(side: int, segments: int, chosen: list[Channel]) -> str:
    lines = [
        f"# Zel data file: sample plate, {side} x {side} positions, {segments} segments",
        "file.format-version=1.2",
        "file.created=2024-06-11T09:30:00",
        "measurement.title=Sample plate",
        "measurement.operator=lab-3",
        f"grid.positions.x={side}",
        f"grid.positions.y={side}",
        "grid.step.x=0.5",
        "grid.step.y=0.5",
        "grid.step.unit=millimetre",
        f"segments.count={segments}",
        *(f"segments.{s}.name={segment_name(s)}" for s in range(segments)),
        f"segments.samples={SAMPLES}",
    ]
    for index, channel in enumerate(chosen):
        kind, entry = channel.kind, f"lcd-info.{index}"
        lines += [f"{entry}.channel.name={channel.name}", f"{entry}.type={kind.data_type}"]
        if kind.scaling is not None:
            lines += [f"{entry}.encoder.scaling.offset={kind.scaling[0]}",
                      f"{entry}.encoder.scaling.multiplier={kind.scaling[1]}"]
        lines.append(f"{entry}.conversion-set.conversions.base={kind.base}")
        for unit, slot, offset, multiplier in kind.conversions:
            step = f"{entry}.conversion-set.conversion.{unit}"
            lines += [f"{step}.base-calibration-slot={slot}", f"{step}.scaling.offset={offset}",
                      f"{step}.scaling.multiplier={multiplier}"]
    return "\n".join(lines) + "\n"


def quantise(x, step):
    """Rounds to the steps of a 16-bit converter and clips to its range."""
    return np.clip(np.round(x / step), -(2**15), 2**15 - 1) * step


def raw_values(kind: Kind, side: int, segment: int, rng) -> np.ndarray:
    """Raw values of one channel in one segment, shape (side, side, SAMPLES), big-endian in
    the channel's data type: '>f4' for float-data, '>i4' for int32-data."""
    shape = (side, side, SAMPLES)
    # Broadcast axes: rows (side, 1, 1), columns (1, side, 1), samples (1, 1, SAMPLES).
    i = np.arange(side, dtype=np.float64).reshape(side, 1, 1)
    j = np.arange(side, dtype=np.float64).reshape(1, side, 1)
    t = np.arange(SAMPLES).reshape(1, 1, SAMPLES) / (SAMPLES - 1)  # 0..1 along the samples
    scale = max(side - 1, 1)
    u, v = i / scale, j / scale  # 0..1 across the grid
    direction = 1.0 if segment % 2 == 0 else -1.0  # retract segments run the ramp backwards
    ramp = t if segment % 2 == 0 else 1.0 - t
    surface = 200.0 * (u - 0.5) ** 2 + 150.0 * (v - 0.5) ** 2
    surface = surface + 80.0 * np.sin(3 * u) * np.cos(2 * v)

    if kind.name == "gauge":
        # A ramp that bends as a load builds up, tilted across the plate; volts.
        gauge = 0.8 * ramp**1.5 + 0.05 * (u - v) + 0.02 * np.sin(6 * np.pi * t * direction)
        return quantise(gauge + rng.normal(0.0, 0.002, shape), 10.0 / 2**16).astype(">f4")
    if kind.name == "temperature":
        # About 23 C, warmer towards one corner, drifting slowly; 16-bit counts.
        celsius = 23.0 + 1.5 * np.exp(-((u - 0.8) ** 2 + (v - 0.3) ** 2) / 0.1) + 0.3 * t
        return np.round((celsius + 40.0) / 0.0025 + rng.normal(0.0, 4.0, shape)).astype(">i4")
    if kind.name == "height":
        # A gently curved surface with a bump, approached and left again; counts of 0.5 nm.
        nanometre = surface + 400.0 * (1.0 - ramp) + rng.normal(0.0, 1.5, shape)
        return np.round(nanometre / 0.5).astype(">i4")
    # phase: a slow swing around -10 degrees, stronger where the surface is high.
    phase = -10.0 + (2.0 + 0.02 * surface) * np.sin(2 * np.pi * t + u) * direction
    return quantise(phase + rng.normal(0.0, 0.05, shape), 360.0 / 2**16).astype(">f4")


def member_name(side: int, segment: int, i: int, j: int, channel: str) -> str:
    return f"positions/{i * side + j}/segments/{segment}/channels/{channel}.dat"


def write_member(archive, name, data):
    info = zipfile.ZipInfo(name, date_time=DATE_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3  # as written on a POSIX system, wherever the script runs
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)


def write_sample(out: pathlib.Path, side: int = 8, channel_count: int = 4,
                 segments: int = 2) -> None:
    """Writes the file described above to `out`."""
    chosen = channels(channel_count)
    rng = np.random.default_rng(SEED)
    with zipfile.ZipFile(out, "w") as archive:
        header = header_text(side, segments, chosen)
        write_member(archive, "shared-data/header.properties", header.encode("utf-8"))
        for segment in range(segments):
            raw = [raw_values(channel.kind, side, segment, rng) for channel in chosen]
            for i in range(side):
                for j in range(side):
                    for channel, values in zip(chosen, raw):
                        write_member(archive, member_name(side, segment, i, j, channel.name),
                                     values[i, j].tobytes())


def _at_least_one(text: str) -> int:
    number = int(text)
    if number < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {number}")
    return number


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Writes a small Zel data file (by default examples/sample.zel).")
    parser.add_argument("out", nargs="?", type=pathlib.Path,
                        default=pathlib.Path(__file__).with_name("sample.zel"),
                        help="the file to write (default: examples/sample.zel)")
    parser.add_argument("--side", type=_at_least_one, default=8,
                        help="positions along each side of the grid (default 8)")
    parser.add_argument("--channels", type=_at_least_one, default=4,
                        help="number of channels (default 4)")
    parser.add_argument("--segments", type=_at_least_one, default=2,
                        help="number of segments (default 2)")
    args = parser.parse_args(argv)
    write_sample(args.out, args.side, args.channels, args.segments)
    print(f"wrote {args.out} ({args.out.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
