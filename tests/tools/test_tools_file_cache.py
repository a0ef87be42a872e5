"""The per-process cache of open files: one key for a file however its path is spelt."""

import numpy as np
import pytest

from zel_archive import channel_entry, channel_members, write_zel
from zel_data_tools import _cache


@pytest.mark.parametrize("spelt", ["~/{name}", "file://~/{name}", "file://{home}/{name}",
                                   "{name}"])
def test_a_file_is_found_and_forgotten_however_its_path_is_spelt(tmp_path, monkeypatch, spelt):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    name = "cached.zel"
    write_zel(tmp_path / name, channel_entry("0", "gauge"),
              channel_members(np.zeros((2, 2, 100)), 0, "gauge"))
    path = spelt.format(home=tmp_path, name=name)
    _cache.clear()
    try:
        data = _cache.open_file(path)
        assert _cache.open_file(str(tmp_path / name)) is data
        _cache.forget(path)
        again = _cache.open_file(str(tmp_path / name))
        assert again is not data
        assert np.array_equal(again.read("gauge", 0), np.zeros((2, 2, 100)))
    finally:
        _cache.clear()
