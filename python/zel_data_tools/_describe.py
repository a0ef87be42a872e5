"""describe(): what a data file holds, as ``zel info`` shows it."""

from __future__ import annotations

import dataclasses
import os
from typing import Any

from ._file import ZelFile
from .remote import shown
from ._info import SAMPLES, ChannelInfo, FileInfo

__all__ = ["SAMPLES", "ChannelInfo", "FileInfo", "describe"]


def describe(path_or_file: str | os.PathLike[str] | ZelFile,
             storage_options: dict[str, Any] | None = None) -> FileInfo:
    """Summarize a data file as ``zel info`` shows it.

    The channels, units and member counts come from the native reader's one walk of the
    central directory; no member's data is read.

    Parameters
    ----------
    path_or_file : str, os.PathLike or ZelFile
        A path, an fsspec URL, or an open file.
    storage_options : dict, optional
        Options for the fsspec file system of a URL.

    Returns
    -------
    FileInfo
        The channels, units, segments, grid and member count.

    Raises
    ------
    ZelFileError
        Naming the file when it cannot be opened (an OSError).

    Examples
    --------
    >>> import zel_data_tools
    >>> info = zel_data_tools.describe("examples/sample.zel")
    >>> info.grid, info.channel("gauge").base_unit
    (8, 'volt')
    """
    if isinstance(path_or_file, ZelFile):
        return path_or_file.info
    with ZelFile._for_info(path_or_file, storage_options) as data:
        # Named as the caller named it: the summary is read now, from the file opened now.
        return dataclasses.replace(data.info, file=shown(os.fspath(path_or_file)))
