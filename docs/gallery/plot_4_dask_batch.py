"""
A batch of files with Dask
==========================

``zel_data_tools.read_many(paths, channel, segment, unit)`` stacks one channel-segment of many
files into a lazy Dask array, one chunk per file, whose reads run in parallel. The example
makes six small files from the sample, each with the gauge's raw values scaled a little more,
as a series of runs would drift, and reduces the stack per file.
"""

import pathlib
import tempfile
import zipfile

import matplotlib.pyplot as plt
import numpy as np

import zel_data_tools

# The sample file of the sources: the gallery runs the script from docs/gallery, a user from
# the repository's root.
sample = next(path for path in (pathlib.Path("examples/sample.zel"),
                                pathlib.Path("../../examples/sample.zel")) if path.exists())


def write_run(path: pathlib.Path, scale: float) -> None:
    """The sample with its gauge's raw values (big-endian float32) multiplied by `scale`."""
    with zipfile.ZipFile(sample) as source, zipfile.ZipFile(path, "w") as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename.endswith("/channels/gauge.dat"):
                data = (np.frombuffer(data, ">f4") * np.float32(scale)).astype(">f4").tobytes()
            target.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)


folder = pathlib.Path(tempfile.mkdtemp())
paths = []
for run in range(6):
    paths.append(folder / f"run-{run}.zel")
    write_run(paths[-1], 1.0 + 0.05 * run)

stack = zel_data_tools.read_many(paths, "gauge", 0, "millivolt")
print(stack)

# %%
# Each file's mean over the grid and the samples, and its highest position, computed by Dask's
# threaded scheduler.

means = stack.mean(axis=(1, 2, 3)).compute(scheduler="threads")
peaks = stack.max(axis=(1, 2, 3)).compute(scheduler="threads")
for path, mean, peak in zip(paths, means, peaks):
    print(f"{path.name}: mean {mean:.1f} mV, highest {peak:.1f} mV")

figure, axes = plt.subplots(figsize=(7, 4), layout="constrained")
axes.plot(range(len(paths)), means, "o-", label="mean")
axes.plot(range(len(paths)), peaks, "s-", label="highest")
axes.set(xlabel="run", ylabel="gauge [millivolt]", title="six runs read with read_many")
axes.legend()
plt.show()
