"""zel convert against a loop by hand, as ratios measured in one run.

    python benchmarks/convert_bench.py              # 16 files of a 64 x 64 grid
    python benchmarks/convert_bench.py --quick      # 4 small files: proves it runs, checks values
    python benchmarks/convert_bench.py --s3         # and through a cluster over moto's S3 server

Every file (8 channels, 4 segments; see make_archives.py) becomes one group of a Zarr store.
Each batch runs in a fresh process, into a fresh store, with the same compression:
  loop by hand   on 1 CPU: for each file, the module's get_channel_data for every channel and
                 segment, each array written with zarr-python (the baseline)
  zel convert    on 2 CPUs: zel_data_tools.convert on Dask's local threads
  cluster, S3    (--s3) a distributed.LocalCluster of 2 worker processes converting from a
                 bucket of moto's S3 server into the same bucket; moto answers each request in
                 some 50 ms, so this row shows that it works and what it costs there, no more;
                 beside it, the bytes the workers fetched against the input files' size (each
                 worker reads the directories of its files, and every member once)
Speed-ups are the baseline's median time over each batch's; the target is printed beside it.
The store's size is compared with the input files' size.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_archives  # noqa: E402

TARGET = 1.8  # the batch on 2 CPUs against the loop by hand on one

# Run in a fresh process pinned to CPUS: prints the batch's time in seconds.
BY_HAND = """
import json, os, sys, time
import zarr, zel_data_reader, zel_data_tools, zel_data_tools._zarr
from zel_data_tools import _zarr
files, store = json.loads(sys.argv[1]), sys.argv[2]
zarr.config.set({"threading.max_workers": 1})
_zarr.quiet_consolidation()
start = time.perf_counter()
root = zarr.open_group(store, mode="w-", zarr_format=3)
for path in files:
    info = zel_data_tools.describe(path)
    module = zel_data_reader.ZelDataFIle(path)
    group = root.create_group(os.path.splitext(os.path.basename(path))[0])
    side = info.grid
    for channel in info.channels:
        array = group.create_array(channel.name, shape=(len(channel.segments), side, side, 100),
                                   chunks=(1, side, side, 100), dtype="float64",
                                   compressors=_zarr.compressors(), fill_value=float("nan"))
        for index, segment in enumerate(channel.segments):
            with zel_data_tools.quiet():
                array[index] = module.get_channel_data(channel.name, segment, channel.base_unit)
zarr.consolidate_metadata(store)
print(time.perf_counter() - start)
"""

BY_CONVERT = """
import json, sys, time
import dask.array, xarray, zarr, zel_data_tools, zel_data_tools._convert  # imports are no batch
files, store = json.loads(sys.argv[1]), sys.argv[2]
start = time.perf_counter()
result = zel_data_tools.convert(files, store)
assert result.ok, result.failed
print(time.perf_counter() - start)
"""

BY_CLUSTER = """
import json, logging, sys, time
import distributed, fsspec, zel_data_tools
class Moved(logging.Handler):
    # The remote reader logs each batch of ranges it fetches with its bytes, just before the
    # seconds it took: the sum is what this worker moved from the store. (Kept on the logger:
    # functions sent to the workers carry their own copies of this script's classes.)
    def emit(self, record):
        self.total += record.args[-2]
def count_moved():
    import zel_data_tools._convert  # imports are no batch
    log = logging.getLogger("zel_data_tools.remote")
    log.setLevel(logging.DEBUG)
    log.propagate = False
    counter = Moved()
    counter.total = 0
    log.addHandler(counter)
def moved_here():
    return sum(getattr(handler, "total", 0)
               for handler in logging.getLogger("zel_data_tools.remote").handlers)
def main():
    files, store, options = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \\
            distributed.Client(cluster) as client:
        client.run(count_moved)
        start = time.perf_counter()
        result = zel_data_tools.convert(files, store, storage_options=options,
                                        output_storage_options=options)
        took = time.perf_counter() - start
        moved = client.run(moved_here)
    assert result.ok, result.failed
    print(json.dumps(sorted(moved.values())))
    print(took)
if __name__ == "__main__":
    main()
"""


def run(script: str, cpus: int, *args: str) -> float:
    return float(run_lines(script, cpus, *args)[-1])


def run_lines(script: str, cpus: int, *args: str) -> list[str]:
    """What `script` printed, run in a fresh process pinned to `cpus` CPUs; its last line is
    the batch's time in seconds."""
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    pin = f"import os; os.sched_setaffinity(0, {set(allowed)!r})\n"
    env = {**os.environ, "ZEL_NUM_THREADS": str(cpus)}
    done = subprocess.run([sys.executable, "-c", pin + script, *args], capture_output=True,
                          text=True, env=env, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return done.stdout.strip().splitlines()


def size_of(folder: pathlib.Path) -> int:
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file())


def same_values(files: list[str], store: pathlib.Path) -> None:
    import xarray as xr

    for path in files:
        group = pathlib.Path(path).stem
        with xr.open_zarr(store, group=group) as written, \
                xr.open_dataset(path, engine="zel") as expected:
            xr.testing.assert_identical(written, expected)


def members_bytes(path: str) -> int:
    """The bytes of `path`'s members as they lie in the file: each one's local header and its
    compressed data (a data descriptor after it, where one is written, included)."""
    import zipfile

    with zipfile.ZipFile(path) as archive:
        first = min((info.header_offset for info in archive.infolist()), default=0)
        return archive.start_dir - first


def s3_batch(files: list[str], tmp: pathlib.Path) -> tuple[float, list[int]]:
    """The batch through a LocalCluster over moto's S3 server (started and stopped here): its
    time, and the bytes each worker fetched from the store."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "tools"))
    import boto3
    import fsspec
    from local_servers import moto_s3

    with moto_s3() as endpoint:
        options = {"key": "bench", "secret": "bench",
                   "client_kwargs": {"endpoint_url": endpoint, "region_name": "us-east-1"}}
        boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                     aws_access_key_id="bench",
                     aws_secret_access_key="bench").create_bucket(Bucket="bench")
        fs = fsspec.filesystem("s3", **options)
        for path in files:
            fs.put(path, f"bench/in/{pathlib.Path(path).name}")
        *_, moved, took = run_lines(BY_CLUSTER, len(os.sched_getaffinity(0)),
                                    json.dumps(["s3://bench/in/*.zel"]), "s3://bench/out.zarr",
                                    json.dumps(options))
        return float(took), json.loads(moved)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=64)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--s3", action="store_true",
                        help="also convert through a LocalCluster over moto's S3 server")
    args = parser.parse_args()
    side, count, repeat = (8, 4, 1) if args.quick else (args.side, args.files, args.repeat)
    cpus = len(os.sched_getaffinity(0))
    if cpus < 2:
        print(f"{cpus} CPU: the batch needs 2 to be compared; nothing measured")
        return 0

    with tempfile.TemporaryDirectory(prefix="zel-bench-convert-") as folder:
        tmp = pathlib.Path(folder)
        first = tmp / "in" / "file-00.zel"
        first.parent.mkdir()
        make_archives.write_archive(first, side, "position-major")
        files = [str(first)]
        for index in range(1, count):
            files.append(str(shutil.copy(first, tmp / "in" / f"file-{index:02}.zel")))
        input_size = sum(os.path.getsize(p) for p in files)
        listed = json.dumps(files)
        times: dict[str, list[float]] = {"loop by hand, 1 CPU": [], "zel convert, 2 CPUs": []}
        for round_ in range(repeat):
            hand, tools = tmp / f"hand-{round_}.zarr", tmp / f"tools-{round_}.zarr"
            times["loop by hand, 1 CPU"].append(run(BY_HAND, 1, listed, str(hand)))
            times["zel convert, 2 CPUs"].append(run(BY_CONVERT, 2, listed, str(tools)))
        same_values(files, tools)
        sizes = {"loop by hand": size_of(hand), "zel convert": size_of(tools)}
        moved: list[int] = []
        if args.s3:
            took, moved = s3_batch(files, tmp)
            times["cluster of 2 processes, S3"] = [took]
        members = sum(members_bytes(path) for path in files)

    median = {label: statistics.median(values) for label, values in times.items()}
    baseline = median["loop by hand, 1 CPU"]
    print(f"{count} files of {side} x {side} positions, 8 channels, 4 segments "
          f"({input_size / 2**20:.1f} MiB); median of {repeat} runs, each in a fresh process")
    failed = False
    for label, seconds in median.items():
        speedup = baseline / seconds
        verdict = ""
        if label.startswith("zel convert"):
            met = speedup >= TARGET
            failed |= not met
            verdict = f"  target >= {TARGET:.1f}x {'met' if met else 'MISSED'}"
        print(f"{label:30} {seconds:8.2f} s  {speedup:5.2f}x{verdict}")
    for label, size in sizes.items():
        print(f"store of the {label:13} {size / 2**20:8.1f} MiB = {size / input_size:.2f} of the "
              "input files")
    if moved:
        # Each worker opens its files (the directory, the head and the tail) and reads every
        # member once: at most the whole files, give or take the 8 bytes past the last member
        # that a read takes in case a data descriptor lies there.
        share = sum(moved) / input_size
        within = share <= 1.001
        failed |= not within
        print(f"the workers fetched {' + '.join(f'{m / 2**20:.1f}' for m in moved)} MiB = "
              f"{share:.4f} of the input files (the members {members / input_size:.3f})  "
              f"target <= 1.001 {'met' if within else 'MISSED'}")
    if args.quick:
        return 0  # a smoke run on small files proves only that it runs and agrees
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
