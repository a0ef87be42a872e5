"""Zarr stores: zel export -o OUT.zarr and zel convert, against a local folder, fsspec's memory
file system, moto's S3 server and a distributed cluster of worker processes. A store must open
as the dataset the zel engine gives, and be whole or absent."""

import io
import json
import shutil
import sys
from pathlib import Path

import pytest
from conftest import SAMPLE, grid_values
from test_tools_cli import damaged
from zel_archive import channel_entry, channel_members, write_zel

xr = pytest.importorskip("xarray")
zarr = pytest.importorskip("zarr")
fsspec = pytest.importorskip("fsspec")
if int(zarr.__version__.split(".")[0]) < 3:
    pytest.skip("zarr 3 is needed", allow_module_level=True)

from zel_data_tools import _convert, cli, convert  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))
import make_archives  # noqa: E402

from local_servers import moto_bucket  # noqa: E402,I001


def zel(*args, capsys):
    """The zel command in this process: (status, stdout, stderr)."""
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def opened(path, **keywords):
    return xr.open_dataset(path, engine="zel", **keywords)


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith((".part", ".old")))


@pytest.fixture
def memory():
    """A fresh folder of fsspec's memory file system."""
    fs = fsspec.filesystem("memory")
    root = "/zel-zarr-tests"
    if fs.exists(root):
        fs.rm(root, recursive=True)
    yield fs, f"memory://{root}"
    if fs.exists(root):
        fs.rm(root, recursive=True)


# --- zel export -o OUT.zarr ---------------------------------------------------------------


@pytest.mark.parametrize("where", ["folder", "memory", "no-extension"])
def test_the_store_opens_as_the_engines_dataset(sample, tmp_path, memory, capsys, where):
    out = {"folder": tmp_path / "out.zarr", "memory": f"{memory[1]}/out.zarr",
           "no-extension": tmp_path / "store"}[where]
    extra = ["--format", "zarr"] if where == "no-extension" else []
    status, stdout, err = zel("export", sample, "-o", out, *extra, capsys=capsys)
    assert status == 0, err
    assert stdout.startswith(f"wrote {out}: gauge segment 0 in volt;")
    with opened(sample) as expected, xr.open_zarr(str(out)) as written:
        xr.testing.assert_identical(written, expected)
        for name in expected.data_vars:
            assert written[name].values.tobytes() == expected[name].values.tobytes()
        assert written["gauge"].encoding["chunks"] == (1, 8, 8, 100)
        [codec] = written["gauge"].encoding["compressors"]
        assert type(codec).__name__ == "BloscCodec" and codec.cname.value == "zstd"
    fs, path = fsspec.url_to_fs(str(out))
    root = json.loads(fs.cat_file(f"{path}/zarr.json"))
    assert root["zarr_format"] == 3
    assert "gauge" in root["consolidated_metadata"]["metadata"]
    if where != "memory":
        assert leftovers(tmp_path) == []


def test_a_selection_is_the_engines_dataset_of_that_selection(sample, tmp_path, capsys):
    out = tmp_path / "sel.zarr"
    status, _, err = zel("export", sample, "gauge", "phase", "--unit", "gauge=millivolt",
                         "--segment", "1", "-o", out, capsys=capsys)
    assert status == 0, err
    with opened(sample, units={"gauge": "millivolt"},
                drop_variables=["height", "temperature"]) as whole:
        expected = whole.sel(segment=[1])
        with xr.open_zarr(out) as written:
            xr.testing.assert_identical(written, expected)
            assert written["gauge"].attrs["units"] == "millivolt"


def test_chunks_are_blocks_of_rows_and_progress_counts_them(sample, tmp_path, monkeypatch):
    from zel_data_tools import _export

    counted = []
    monkeypatch.setattr(_export, "BLOCK_POSITIONS", 24)  # 3 rows of the 8 x 8 grid
    monkeypatch.setattr(_export.Reads, "advance", lambda self, rows: counted.append(rows))
    request = _export.ExportRequest(file=str(sample), output=str(tmp_path / "p.zarr"),
                                    channels=["gauge", "height"])
    assert _export.export(request, report=lambda line: None, warn=pytest.fail) == 0
    # 2 channels x 2 segments x rows 0-2, 3-5, 6-7
    assert sorted(counted) == sorted([3, 3, 2] * 4)
    with xr.open_zarr(tmp_path / "p.zarr") as written, opened(sample) as expected:
        assert written["gauge"].encoding["chunks"] == (1, 3, 8, 100)
        xr.testing.assert_identical(written, expected[["gauge", "height"]])


def test_an_existing_store_is_replaced_only_when_asked(sample, tmp_path, capsys):
    out = tmp_path / "out.zarr"
    assert zel("export", sample, "gauge", "-o", out, capsys=capsys)[0] == 0
    before = sorted(p.relative_to(out) for p in out.rglob("*"))
    status, _, err = zel("export", sample, "height", "-o", out, capsys=capsys)
    assert status == 1
    assert err == (f"zel: error: {out}: a Zarr store exists there; give --overwrite to "
                   "replace it\n")
    assert sorted(p.relative_to(out) for p in out.rglob("*")) == before
    assert zel("export", sample, "height", "-o", out, "--overwrite", capsys=capsys)[0] == 0
    with xr.open_zarr(out) as written:
        assert list(written.data_vars) == ["height"]
    assert leftovers(tmp_path) == []
    # A folder that holds no store is never replaced, --overwrite or not.
    folder = tmp_path / "mine.zarr"
    folder.mkdir()
    (folder / "notes.txt").write_text("precious")
    status, _, err = zel("export", sample, "-o", folder, "--overwrite", capsys=capsys)
    assert status == 1 and "holds no Zarr store; it is not replaced" in err
    assert (folder / "notes.txt").read_text() == "precious"


@pytest.mark.parametrize("where", ["folder", "memory"])
def test_a_failed_write_leaves_nothing(sample, tmp_path, memory, capsys, where):
    damaged(sample, "corrupt")  # gauge's first member cannot be inflated
    out = tmp_path / "out.zarr" if where == "folder" else f"{memory[1]}/out.zarr"
    status, _, err = zel("export", sample, "-o", out, capsys=capsys)
    assert status == 1 and err.startswith(f"zel: error: {sample}: "), err
    if where == "folder":
        assert sorted(p.name for p in tmp_path.iterdir()) == ["sample.zel"]
    else:
        assert not memory[0].exists("/zel-zarr-tests/out.zarr")


def test_a_failed_overwrite_keeps_the_old_local_store(sample, tmp_path, capsys):
    out = tmp_path / "out.zarr"
    assert zel("export", sample, "height", "-o", out, capsys=capsys)[0] == 0
    damaged(sample, "corrupt")
    assert zel("export", sample, "-o", out, "--overwrite", capsys=capsys)[0] == 1
    with xr.open_zarr(out) as kept:
        assert list(kept.data_vars) == ["height"]
    assert leftovers(tmp_path) == []


def test_a_remote_store_gets_its_root_metadata_last_and_is_replaced_only_when_asked(
        sample, memory, capsys):
    fs, url = memory
    assert zel("export", sample, "-o", f"{url}/s.zarr", capsys=capsys)[0] == 0
    files = fs.find("/zel-zarr-tests/s.zarr", detail=True)
    root = files.pop("/zel-zarr-tests/s.zarr/zarr.json")
    assert files and all(f["created"] <= root["created"] for f in files.values())
    status, _, err = zel("export", sample, "height", "-o", f"{url}/s.zarr", capsys=capsys)
    assert status == 1 and "a Zarr store exists there; give --overwrite" in err
    assert fs.find("/zel-zarr-tests/s.zarr", detail=True).keys() == {*files, root["name"]}
    assert zel("export", sample, "height", "-o", f"{url}/s.zarr", "--overwrite",
               capsys=capsys)[0] == 0
    with xr.open_zarr(f"{url}/s.zarr") as written:
        assert list(written.data_vars) == ["height"]
    assert not fs.exists("/zel-zarr-tests/s.zarr/gauge")


def test_the_input_cannot_sit_inside_the_store_it_replaces(sample, tmp_path, capsys):
    store = tmp_path / "s.zarr"
    assert zel("export", sample, "gauge", "-o", store, capsys=capsys)[0] == 0
    inside = shutil.copy(sample, store / "sample.zel")
    status, _, err = zel("export", inside, "-o", store, "--overwrite", capsys=capsys)
    assert status == 1 and "holds the file being read" in err
    assert Path(inside).exists()


# --- zel convert --------------------------------------------------------------------------


@pytest.fixture
def batch(tmp_path):
    """Four small files under two folders, all named apart."""
    folder = tmp_path / "in"
    folder.mkdir()
    for index, name in enumerate(["run-1.zel", "run-2.zel", "run 3.zel"]):
        make_archives.write_archive(folder / name, 4 + index, make_archives.LAYOUTS[index % 2])
    shutil.copy(SAMPLE, folder / "sample.zel")
    return folder


def assert_groups_are_the_files(store, files):
    for path in files:
        group = _convert.group_name(str(path))
        with xr.open_zarr(store, group=group) as written, opened(path) as expected:
            xr.testing.assert_identical(written, expected)


def test_a_batch_with_a_damaged_file_writes_the_others_and_says_which_failed(
        batch, tmp_path, capsys):
    damaged(batch / "sample.zel", "corrupt")
    store = tmp_path / "all.zarr"
    status, out, err = zel("convert", batch / "*.zel", "-o", store, capsys=capsys)
    assert status == 1
    assert out == f"wrote {store}: 3 group(s): run-1, run-2, run_3\n"
    lines = err.splitlines()
    assert lines[0].startswith(f"zel: error: {batch / 'sample.zel'}: ")
    assert lines[1:] == ["zel: error: 1 input(s) failed; run the command again to retry them"]
    assert_groups_are_the_files(store, sorted(batch.glob("run*.zel")))
    with xr.open_datatree(store, engine="zarr") as tree:
        assert sorted(tree.children) == ["run-1", "run-2", "run_3"]
    # Again, with the file mended: the groups written are skipped, the failed one is written.
    shutil.copy(SAMPLE, batch / "sample.zel")
    status, out, err = zel("convert", batch / "*.zel", "-o", store, capsys=capsys)
    assert (status, err) == (0, "")
    assert out.splitlines() == ["skipped 3 group(s) written whole before: run-1, run-2, run_3",
                                f"wrote {store}: 1 group(s): sample"]
    assert_groups_are_the_files(store, sorted(batch.glob("*.zel")))


def test_an_interrupted_batch_is_resumed(batch, tmp_path, monkeypatch):
    store = tmp_path / "all.zarr"
    real = _convert.convert_one

    def interrupted(source, storage_options, where, group, units, stop=None):
        if group == "run-2":  # half written, then Ctrl-C
            shutil.copytree(batch.parent / "in", Path(where.url) / group / "junk")
            raise KeyboardInterrupt
        return real(source, storage_options, where, group, units, stop)

    monkeypatch.setattr(_convert, "convert_one", interrupted)
    with pytest.raises(KeyboardInterrupt):
        convert([batch / "*.zel"], store)
    marked = set(json.loads((store / "zarr.json").read_text())["attributes"]["zel_converted"])
    assert "run-2" not in marked and (store / "run-2" / "junk").exists()
    monkeypatch.setattr(_convert, "convert_one", real)
    result = convert([batch / "*.zel"], store)
    assert result.ok and set(result.skipped) == marked
    assert set(result.written) == {"run-1", "run-2", "run_3", "sample"} - marked
    assert not (store / "run-2" / "junk").exists()
    assert_groups_are_the_files(store, sorted(batch.glob("*.zel")))


def test_names_that_would_share_a_group_are_refused(batch, tmp_path, capsys):
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(batch / "run-1.zel", other / "run-1.zel")
    status, out, err = zel("convert", batch / "run-1.zel", other / "run-1.zel", "-o",
                           tmp_path / "s.zarr", capsys=capsys)
    assert status == 2 and out == ""
    assert "would share a group of the store (run-1: " in err
    assert not (tmp_path / "s.zarr").exists()


def test_patterns_that_match_nothing_are_named(batch, tmp_path, capsys):
    store = tmp_path / "s.zarr"
    status, out, err = zel("convert", tmp_path / "none" / "*.zel", "-o", store, capsys=capsys)
    assert (status, out) == (2, "")
    assert f"{tmp_path}/none/*.zel: no file matches this pattern" in err
    assert not store.exists()
    status, out, err = zel("convert", batch / "run-1.zel", tmp_path / "none*.zel", "-o", store,
                           capsys=capsys)
    assert status == 1 and out == f"wrote {store}: 1 group(s): run-1\n"
    assert err.splitlines()[0] == (f"zel: error: {tmp_path}/none*.zel: no file matches this "
                                   "pattern")


@pytest.mark.parametrize("source, group", [
    ("/d/run-3.zel", "run-3"), ("s3://b/x/a b.zel?versionId=7", "a_b"),
    ("/d/.hidden.zel", "f.hidden"), ("/d/__init__.zel", "f__init__"),
    ("/d/r\u00e9sum\u00e9.zel", "r_sum_"), ("/d/noext", "noext"), ("/d/a.b.zel", "a.b"),
])
def test_group_names_keep_to_a_safe_alphabet(source, group):
    assert _convert.group_name(source) == group


def test_a_store_not_written_by_convert_is_left_alone(batch, tmp_path, capsys):
    store = tmp_path / "s.zarr"
    assert zel("export", batch / "sample.zel", "-o", store, capsys=capsys)[0] == 0
    status, _, err = zel("convert", batch / "run-1.zel", "-o", store, capsys=capsys)
    assert status == 1 and "was not written by zel convert; give --overwrite" in err
    status, _, err = zel("convert", batch / "run-1.zel", "-o", store, "--overwrite",
                         capsys=capsys)
    assert status == 0, err
    assert_groups_are_the_files(store, [batch / "run-1.zel"])


# --- S3 and a cluster of worker processes -------------------------------------------------


def tiny_file(seed):
    buffer = io.BytesIO()
    write_zel(buffer, channel_entry("0", "gauge"), channel_members(grid_values(2, seed), 0,
                                                                   "gauge"))
    return buffer.getvalue()


@pytest.fixture(scope="module")
def s3():
    """moto's S3 server with a bucket "zel" holding under in/ the sample and a.zel, b.zel of
    one channel on a 2 x 2 grid (moto takes some 50 ms a request: the files are small);
    yields the storage options."""
    pytest.importorskip("s3fs")
    pytest.importorskip("moto")
    pytest.importorskip("boto3")
    with moto_bucket() as options:
        fs = fsspec.filesystem("s3", **options)
        fs.put(str(SAMPLE), "zel/in/sample.zel")
        for seed, name in enumerate("ab"):
            fs.pipe(f"zel/in/{name}.zel", tiny_file(seed))
        yield options


def test_export_from_s3_to_s3_with_separate_options(s3, capsys):
    source_options = [f"--storage-option={k}={json.dumps(v)}" for k, v in s3.items()]
    output_options = [f"--output-storage-option={k}={json.dumps(v)}" for k, v in s3.items()]
    status, _, err = zel("export", "s3://zel/in/sample.zel", "-o", "s3://zel/out/s.zarr",
                         *source_options, *output_options, capsys=capsys)
    assert status == 0, err
    with xr.open_zarr("s3://zel/out/s.zarr", storage_options=s3) as written, \
            opened(SAMPLE) as expected:
        xr.testing.assert_identical(written.drop_attrs(), expected.drop_attrs())
        assert written.attrs["zel_file"] == "s3://zel/in/sample.zel"
    # Without the output's options the store cannot be reached: an error, nothing written.
    status, _, err = zel("export", "s3://zel/in/sample.zel", "-o", "s3://zel/out/t.zarr",
                         *source_options, capsys=capsys)
    assert status == 1 and err.startswith("zel: error: s3://zel/out/t.zarr: "), err


def test_a_cluster_of_worker_processes_converts_from_s3_into_s3(s3, tmp_path):
    distributed = pytest.importorskip("distributed")
    store = "s3://zel/batch.zarr"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        first = convert(["s3://zel/in/[ab].zel"], store, storage_options=s3,
                        output_storage_options=s3, scheduler=cluster.scheduler_address)
        assert first.ok and first.written == ["a", "b"]
        with distributed.Client(cluster):  # the active client, taken without being named
            second = convert(["s3://zel/in/*.zel"], store, storage_options=s3,
                             output_storage_options=s3)
        assert second.ok, second.failed
        assert (second.skipped, second.written) == (["a", "b"], ["sample"])
    for group, expected in (("sample", SAMPLE), ("b", tiny_file(1))):
        if isinstance(expected, bytes):
            (tmp_path / "b.zel").write_bytes(expected)
            expected = tmp_path / "b.zel"
        with xr.open_zarr(store, group=group, storage_options=s3) as written, \
                opened(expected) as local:
            xr.testing.assert_identical(written.drop_attrs(), local.drop_attrs())
            assert written.attrs["zel_file"] == f"s3://zel/in/{group}.zel"
