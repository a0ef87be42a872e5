"""
The sample with xarray
======================

``xarray.open_dataset(path, engine="zel")`` gives one variable per channel with the
dimensions ``(segment, row, column, sample)``, read lazily. Here the temperature's mean over
each position's samples in the approach segment, and the gauge's traces at one grid row in
force, both segments overlaid.
"""

import pathlib

import matplotlib.pyplot as plt
import xarray as xr

# The sample file of the sources: the gallery runs the script from docs/gallery, a user from
# the repository's root.
sample = next(path for path in (pathlib.Path("examples/sample.zel"),
                                pathlib.Path("../../examples/sample.zel")) if path.exists())

ds = xr.open_dataset(sample, engine="zel", units={"gauge": "force"})
print(ds["gauge"])

# %%
# A heat map: xarray draws the grid with row 0 at the bottom, as ``zel plot`` does.

figure, axes = plt.subplots(figsize=(6, 4.5), layout="constrained")
ds["temperature"].isel(segment=0).mean("sample").plot(ax=axes)
axes.set_title("temperature, mean per position (segment 0)")
plt.show()

# %%
# The traces of one position, both segments: the approach's ramp up, the retract's down.

figure, axes = plt.subplots(figsize=(6, 4), layout="constrained")
ds["gauge"].sel(row=4, column=4).plot.line(x="sample", hue="segment", ax=axes)
axes.set_title("gauge at (4, 4)")
plt.show()
