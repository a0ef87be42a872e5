"""
The picture of ``zel plot``
===========================

``zel plot FILE CHANNEL`` draws a heat map of one statistic of each grid position beside the
traces of a few positions. Here it draws the sample's gauge in millivolt, first the mean of
each position and then its range (``--stat range``).
"""

import pathlib
import subprocess
import sys
import tempfile

import matplotlib.pyplot as plt

from zel_data_tools import describe

# The sample file of the sources: the gallery runs the script from docs/gallery, a user from
# the repository's root.
sample = next(path for path in (pathlib.Path("examples/sample.zel"),
                                pathlib.Path("../../examples/sample.zel")) if path.exists())
print(describe(sample).channel_names)

# %%
# The command writes the picture; ``python -m zel_data_tools`` is the ``zel`` command. Each
# picture is shown here as the file it wrote.

folder = pathlib.Path(tempfile.mkdtemp())


def draw(stat: str) -> None:
    picture = folder / f"gauge-{stat}.png"
    subprocess.run([sys.executable, "-m", "zel_data_tools", "plot", str(sample), "gauge",
                    "--unit", "millivolt", "--stat", stat, "-o", str(picture)], check=True)
    figure = plt.figure(figsize=(11, 4.5), dpi=100)
    figure.figimage(plt.imread(picture))
    plt.show()


draw("mean")

# %%
# ``--stat range`` maps each position's highest sample less its lowest.

draw("range")
