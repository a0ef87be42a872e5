"""
A remote read and what it costs
===============================

Wherever a path is taken, an fsspec URL works too. The tools fetch only the byte ranges they
need and count the requests they make (``ZelFile.stats``). To run without a network, the
sample is put on fsspec's in-memory file system, whose requests are counted as an object
store's would be: the open, then reads of one grid row and of a whole channel-segment.
"""

import pathlib

import fsspec
import matplotlib.pyplot as plt
import numpy as np

import zel_data_tools

# The sample file of the sources: the gallery runs the script from docs/gallery, a user from
# the repository's root.
sample = next(path for path in (pathlib.Path("examples/sample.zel"),
                                pathlib.Path("../../examples/sample.zel")) if path.exists())
fsspec.filesystem("memory").pipe("/bucket/sample.zel", sample.read_bytes())

with zel_data_tools.open("memory://bucket/sample.zel") as data:
    steps = [("open", data.stats.requests, data.stats.bytes)]
    row = data.read("height", 0, "micrometre", rows=slice(3, 4))
    steps.append(("one row", data.stats.requests, data.stats.bytes))
    whole = data.read("height", 0, "micrometre")
    steps.append(("whole segment", data.stats.requests, data.stats.bytes))

before_requests = before_bytes = 0
for name, requests, received in steps:
    count = requests - before_requests
    print(f"{name:14} {count} request{'s' if count != 1 else ''}, "
          f"{received - before_bytes} bytes")
    before_requests, before_bytes = requests, received
print(f"the file is {sample.stat().st_size} bytes")

# %%
# The values are those of the local file, bit for bit.

with zel_data_tools.open(sample) as local:
    assert np.array_equal(local.read("height", 0, "micrometre"), whole, equal_nan=True)

figure, axes = plt.subplots(figsize=(7, 4), layout="constrained")
for column in range(0, 8, 2):
    axes.plot(row[0, column], label=f"(3, {column})")
axes.set(xlabel="sample", ylabel="height [micrometre]", title="row 3 read from memory://")
axes.legend(title="position")
plt.show()
