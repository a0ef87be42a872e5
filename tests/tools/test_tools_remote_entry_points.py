"""Every entry point over a URL that needs storage options (moto's S3 server, which the
client reaches only with a key, a secret and the endpoint): each export format, plot,
read_many and xarray."""
from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest

import zel_data_tools

pytest.importorskip("s3fs")
pytest.importorskip("moto")

from local_servers import moto_bucket  # noqa: E402

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample.zel"


@pytest.fixture(scope="module")
def bucket():
    """s3://zel/sample.zel on moto, and the storage options that reach it."""
    pytest.importorskip("boto3")
    with moto_bucket() as options:
        import s3fs
        s3fs.S3FileSystem(**options).put(str(SAMPLE), "zel/sample.zel")
        yield "s3://zel/sample.zel", options


@pytest.fixture
def no_aws_environment(monkeypatch, tmp_path):
    """No credentials but the storage options': none from the environment or a config."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "none"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))


def option_arguments(options):
    return ["--storage-option", f"key={options['key']}",
            "--storage-option", f"secret={options['secret']}",
            "--storage-option",
            f"client_kwargs.endpoint_url={options['client_kwargs']['endpoint_url']}",
            "--storage-option", "client_kwargs.region_name=us-east-1"]


def exported_gauge(path: Path, kind: str) -> np.ndarray:
    if kind == "npz":
        with np.load(path) as npz:
            return npz["gauge/1"]
    if kind == "npy":
        return np.load(path)
    if kind == "nc":
        xr = pytest.importorskip("xarray")
        with xr.open_dataset(path, engine="netcdf4") as dataset:
            return dataset["gauge"].sel(segment=1).values
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["nc", "npz", "csv", "npy"])
def test_every_export_format_passes_the_storage_options(bucket, kind, run_zel, tmp_path,
                                                        no_aws_environment):
    if kind == "nc":
        pytest.importorskip("netCDF4")
    url, options = bucket
    out = tmp_path / f"out.{kind}"
    done = run_zel("export", url, "gauge", "-o", out, "--segment", "1",
                   *option_arguments(options))
    assert done.returncode == 0, done.stderr
    with zel_data_tools.open(SAMPLE) as local:
        expected = local.read("gauge", 1)
    if kind == "csv":
        text = out.read_text()
        assert text.count("\n") >= expected.shape[0] * expected.shape[1]
    else:
        assert np.array_equal(exported_gauge(out, kind), expected)
    if kind == "nc":  # and without them, the client finds no credentials
        failed = run_zel("export", url, "gauge", "-o", tmp_path / "none.nc")
        assert failed.returncode != 0 and "credentials" in failed.stderr


def test_plot_passes_the_storage_options(bucket, run_zel, tmp_path, no_aws_environment):
    pytest.importorskip("matplotlib")
    url, options = bucket
    done = run_zel("plot", url, "gauge", "-o", tmp_path / "gauge.png", *option_arguments(options))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "gauge.png").read_bytes()[:4] == b"\x89PNG"


def test_read_many_takes_one_path_as_one_file(bucket):
    pytest.importorskip("dask")
    url, options = bucket
    one = zel_data_tools.read_many(str(SAMPLE), "gauge", 0)
    remote = zel_data_tools.read_many(url, "gauge", 0, storage_options=options)
    assert one.shape[0] == remote.shape[0] == 1
    assert one.compute().tobytes() == remote.compute(scheduler="sync").tobytes()


def test_the_zel_engine_claims_zel_urls_even_with_a_query():
    pytest.importorskip("xarray")
    from zel_data_tools.xarray_backend import ZelBackendEntrypoint
    claims = ZelBackendEntrypoint().guess_can_open
    assert claims("s3://zel/sample.zel") and claims("https://127.0.0.1/f.zel?X-Amz-Signature=abc")
    assert not claims("https://127.0.0.1/f.nc?x=.zel")
