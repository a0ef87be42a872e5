"""Zarr stores: datasets written as Zarr format 3, compressed, in chunks of grid rows.

A store is a local folder or an fsspec URL (s3://, memory://, ...). A dataset is written
through xarray's ``to_zarr`` from Dask chunks of one segment and a block of grid rows each,
so that memory holds a few chunks whatever the file's size.

All or nothing. A local store is written under a temporary name in its destination's folder
and renamed into place once every file of it is on disk. An object store has no rename: its
arrays are written first and the root's metadata (the one key a reader opens first) last, and
a failure removes what was written. An existing store is replaced only when asked.
"""

from __future__ import annotations

import contextlib
import functools
import json
import os
import shutil
import tempfile
import warnings
from collections.abc import (AsyncGenerator, AsyncIterator, Callable, Iterable, Iterator,
                             Mapping, Sequence)
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from ._errors import MissingExtra, UsageError, ZelFileError
from ._output import OutputError
from .remote import is_url, local_path, shown

if TYPE_CHECKING:
    import xarray as xr

ROOT_METADATA = "zarr.json"
# Dask's local callbacks of one computation: (start, start_state, pretask, posttask, finish).
DaskCallbacks = tuple[Any, Any, Any, Any, Any]
WRITE_THREADS = 2  # chunks read and compressed at once by an export; the reader has its own
# Zstd inside Blosc with byte shuffle, level 3: on the 64 x 64 benchmark archive it keeps a
# third of the float64 values' size (0.57 of the data file) at about 250 MB/s on one core;
# plain Zstd 3 keeps 0.29 but writes at half the speed, LZ4 keeps 0.40.
COMPRESSION_LEVEL = 3


def check_zarr_extra() -> None:
    """MissingExtra unless zarr-python 3, xarray and Dask are installed."""
    try:
        import dask.array  # noqa: F401
        import xarray  # noqa: F401
        import zarr
    except ImportError:
        raise MissingExtra("Zarr output needs zarr (3 or newer), xarray and dask: "
                           "pip install 'zel-data-reader[zarr]'") from None
    if int(zarr.__version__.split(".")[0]) < 3:
        raise MissingExtra(f"Zarr output needs zarr 3 or newer, not {zarr.__version__}: "
                           "pip install 'zel-data-reader[zarr]'")


def compressors() -> list[Any]:
    from zarr.codecs import BloscCodec

    return [BloscCodec(cname="zstd", clevel=COMPRESSION_LEVEL, shuffle="shuffle")]


def quiet_consolidation() -> None:
    """Silences zarr's warning, at every write, that consolidated metadata is not yet part of
    its format 3: it is what xarray reads, and a user can do nothing about it.
    Installed for the whole process (idempotent): warnings.catch_warnings around writes would
    race with the writes of other threads, and zarr warns from its own event loop's thread."""
    from zarr.errors import ZarrUserWarning

    warnings.filterwarnings("ignore", message="Consolidated metadata is currently not part",
                            category=ZarrUserWarning)


# --- where a store goes -------------------------------------------------------------------


@dataclass(frozen=True)
class Place:
    """A store's location: a local folder (made absolute) or an fsspec URL."""

    given: str  # as the user named it (errors show it without credentials)
    url: str  # the absolute local path, or the URL
    options: dict[str, Any] | None  # fsspec storage options of a URL

    @property
    def remote(self) -> bool:
        return is_url(self.url)

    @property
    def shown(self) -> str:
        return shown(self.given)

    def fs(self) -> tuple[Any, str]:
        """(fsspec file system, path in it)."""
        import fsspec

        if self.remote:
            fs, path = fsspec.url_to_fs(self.url, **(self.options or {}))
            return fs, str(path).rstrip("/")
        return fsspec.filesystem("file"), self.url

    def store(self) -> Any:
        """What to_zarr and zarr open: a zarr store of a URL, or the local folder's path."""
        from zarr.storage import FsspecStore

        if self.remote:
            return FsspecStore.from_url(self.url, storage_options=dict(self.options or {}))
        return self.url


def place(location: str | os.PathLike[str], options: Mapping[str, Any] | None) -> Place:
    given = os.fspath(location)
    url = given
    if is_url(given) and local_path(given) is not None:
        url = local_path(given) or given
    if not is_url(url):
        url = os.path.abspath(os.path.expanduser(url)).rstrip(os.sep) or os.sep
        options = None
    return Place(given, url, dict(options) if options else None)


def _holds_store(fs: Any, path: str) -> bool:
    return bool(fs.exists(f"{path}/{ROOT_METADATA}") or fs.exists(f"{path}/.zgroup"))


def exists(where: Place) -> bool:
    fs, path = where.fs()
    return bool(fs.exists(path))


def check_replaceable(where: Place, overwrite: bool) -> None:
    """Fails unless nothing stands at `where`, or a Zarr store does and `overwrite` is set:
    a folder or prefix that holds no store is never replaced."""
    fs, path = where.fs()
    if not fs.exists(path):
        if not where.remote:
            parent = os.path.dirname(path)
            if not os.path.isdir(parent):
                raise OutputError(where.shown, f"cannot write: there is no folder {parent}")
        return
    if not _holds_store(fs, path):
        raise OutputError(where.shown, "exists and holds no Zarr store; it is not replaced, "
                          "name another store")
    if not overwrite:
        raise OutputError(where.shown, "a Zarr store exists there; give --overwrite to "
                          "replace it")


# --- writing ------------------------------------------------------------------------------


def row_block(side: int, positions: int) -> int:
    """Rows per chunk: the rows a read of about `positions` positions takes."""
    return max(1, positions // max(side, 1))


def chunked(dataset: xr.Dataset, rows: int) -> tuple[xr.Dataset, dict[str, dict[str, Any]]]:
    """The dataset in Dask chunks of one segment and `rows` grid rows, and the encoding that
    stores each chunk as one compressed Zarr chunk."""
    plain = dataset.drop_encoding()
    chunks = {"segment": 1, "row": rows, "column": -1, "sample": -1}
    data = plain.chunk({dim: size for dim, size in chunks.items() if dim in plain.dims})
    encoding: dict[str, dict[str, Any]] = {}
    for name, variable in data.data_vars.items():
        sizes = tuple(1 if dim == "segment" else min(rows, n) if dim == "row" else n
                      for dim, n in zip(variable.dims, variable.shape))
        encoding[str(name)] = {"chunks": sizes, "compressors": compressors()}
    return data, encoding


class Cancelled(Exception):
    """A write stopped between two chunks because its batch was interrupted."""


def write_dataset(dataset: xr.Dataset, store: Any, *, rows: int, group: str | None = None,
                  mode: str = "w-", threads: int = 1, callbacks: Sequence[DaskCallbacks] = (),
                  stop: Callable[[], bool] | None = None) -> None:
    """Writes `dataset` into `store` (under `group`) with consolidated metadata: the metadata
    at once, then the chunks on `threads` threads (1: on this one), with the Dask
    `callbacks` of this write alone. Raises Cancelled before a chunk once `stop()` is true.
    When a chunk fails, the chunks being written finish before the error is raised, so that
    nothing writes into the store once the caller cleans it up.

    A group's metadata is consolidated in the group alone: xarray would consolidate the whole
    store, rewriting the root's metadata, which other groups' writers and the batch's driver
    write too."""
    import zarr

    data, encoding = chunked(dataset, rows)
    quiet_consolidation()
    writes = data.to_zarr(store, group=group, mode=mode,  # type: ignore[call-overload]
                          zarr_format=3, consolidated=group is None, encoding=encoding,
                          compute=False)
    if group is not None:
        zarr.consolidate_metadata(store, path=group)

    def check(key: object, dsk: object, state: object) -> None:
        if stop is not None and stop():
            raise Cancelled("interrupted")

    # Callbacks given to the call, never activated for the process: other threads compute too.
    chosen = [*callbacks, (None, None, check, None, None)]
    if threads <= 1:
        writes.compute(scheduler="synchronous", callbacks=chosen)
        return
    pool = ThreadPoolExecutor(threads)
    try:
        writes.compute(scheduler="threads", pool=pool, callbacks=chosen)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def fsync_tree(folder: str) -> None:
    """Every file and folder below `folder` on disk, so that a rename publishes whole files."""
    for top, _, files in os.walk(folder):
        for name in [*files, "."]:
            handle = os.open(os.path.join(top, name), os.O_RDONLY)
            try:
                os.fsync(handle)
            finally:
                os.close(handle)


@contextlib.contextmanager
def local_staging(where: Place, overwrite: bool) -> Iterator[str]:
    """A temporary folder beside the store, renamed onto it when the block ends well and
    removed when it does not (Ctrl-C included). A store replaced is set aside first and put
    back if the rename fails."""
    target = where.url
    folder, base = os.path.split(target)
    staging = tempfile.mkdtemp(prefix=f".{base[:80]}.", suffix=".part", dir=folder)
    try:
        os.chmod(staging, 0o777 & ~_umask())  # a new folder's permissions, not mkdtemp's
        yield staging
        fsync_tree(staging)
        old = None
        if os.path.lexists(target):
            check_replaceable(where, overwrite)  # still what it was when the export began
            old = tempfile.mkdtemp(prefix=f".{base[:80]}.", suffix=".old", dir=folder)
            os.rename(target, os.path.join(old, "store"))
        try:
            os.rename(staging, target)
        except BaseException:
            if old is not None:
                os.rename(os.path.join(old, "store"), target)
            raise
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
        _sync_folder(folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _sync_folder(folder: str) -> None:
    with contextlib.suppress(OSError):
        handle = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(handle)
        finally:
            os.close(handle)


def remove(where: Place, prefix: str | None = None) -> None:
    """Removes the store at `where` (or its group `prefix`), whatever part of it stands."""
    fs, path = where.fs()
    if prefix:
        path = f"{path}/{prefix}"
    with contextlib.suppress(FileNotFoundError):
        if fs.exists(path):
            fs.rm(path, recursive=True)


@contextlib.contextmanager
def remote_staging(where: Place, overwrite: bool) -> Iterator[Any]:
    """A store over the URL whose root metadata waits in memory until the block ends well;
    anything written is removed when it does not. Replacing a remote store removes the old
    one first (an object store cannot swap two prefixes): a failed overwrite leaves none."""
    if exists(where):
        check_replaceable(where, overwrite)
        remove(where)
    store = HeldRoot(where.store())
    try:
        yield store
        store.publish()
    except BaseException:
        remove(where)
        raise


@functools.cache
def held_root_class() -> type:
    """The class of HeldRoot, made once zarr is imported."""
    from zarr.abc.store import ByteRequest
    from zarr.core.buffer import Buffer, BufferPrototype
    from zarr.storage import WrapperStore

    class _HeldRoot(WrapperStore[Any]):
        """A store whose root metadata is kept in memory, and answered from there, until
        publish() writes it: readers see no store until every array is complete. Copies
        that zarr makes (read-only views) share the held metadata."""

        def __init__(self, store: Any, held: dict[str, Buffer] | None = None) -> None:
            super().__init__(store)
            self._held: dict[str, Buffer] = {} if held is None else held

        def _with_store(self, store: Any) -> Any:
            return type(self)(store, self._held)

        async def get(self, key: str, prototype: BufferPrototype,
                      byte_range: ByteRequest | None = None) -> Buffer | None:
            if key == ROOT_METADATA:
                held = self._held.get(key)
                return None if held is None else prototype.buffer.from_bytes(held.to_bytes())
            found: Buffer | None = await self._store.get(key, prototype, byte_range)
            return found

        async def _get_many(self, requests: Iterable[tuple[str, BufferPrototype,
                                                          ByteRequest | None]]
                            ) -> AsyncGenerator[tuple[str, Buffer | None], None]:
            for key, prototype, byte_range in requests:
                yield key, await self.get(key, prototype, byte_range)

        async def exists(self, key: str) -> bool:
            if key == ROOT_METADATA:
                return key in self._held
            return bool(await self._store.exists(key))

        async def set(self, key: str, value: Buffer) -> None:
            if key == ROOT_METADATA:
                self._held[key] = value
            else:
                await self._store.set(key, value)

        async def set_if_not_exists(self, key: str, value: Buffer) -> None:
            if key == ROOT_METADATA:
                self._held.setdefault(key, value)
            else:
                await self._store.set_if_not_exists(key, value)

        async def delete(self, key: str) -> None:
            if key == ROOT_METADATA:
                self._held.pop(key, None)
            else:
                await self._store.delete(key)

        async def _listed(self, keys: AsyncIterator[str], root: bool) -> AsyncIterator[str]:
            async for key in keys:
                if key != ROOT_METADATA:
                    yield key
            if root and ROOT_METADATA in self._held:
                yield ROOT_METADATA

        def list(self) -> AsyncIterator[str]:
            return self._listed(self._store.list(), True)

        def list_prefix(self, prefix: str) -> AsyncIterator[str]:
            return self._listed(self._store.list_prefix(prefix), prefix == "")

        def list_dir(self, prefix: str) -> AsyncIterator[str]:
            return self._listed(self._store.list_dir(prefix), prefix.strip("/") == "")

        def publish(self) -> None:
            """Writes the root metadata, last."""
            from zarr.core.sync import sync

            held = self._held.get(ROOT_METADATA)
            if held is not None:
                sync(self._store.set(ROOT_METADATA, held))

    return _HeldRoot


def HeldRoot(store: Any) -> Any:  # noqa: N802 (a class, made when zarr is imported)
    return held_root_class()(store)


# --- the root's attributes, for batches ---------------------------------------------------


def read_root(where: Place) -> dict[str, Any] | None:
    """The root's metadata as JSON, or None when there is none."""
    fs, path = where.fs()
    try:
        raw = fs.cat_file(f"{path}/{ROOT_METADATA}")
    except FileNotFoundError:
        return None
    value = json.loads(raw)
    return value if isinstance(value, dict) else None


def write_root(where: Place, attributes: Mapping[str, Any]) -> None:
    """Writes the root group's metadata with `attributes` and without consolidated metadata
    (stale once groups change; consolidate again when they are done)."""
    fs, path = where.fs()
    if not where.remote:
        os.makedirs(path, exist_ok=True)
    body = {"zarr_format": 3, "node_type": "group", "attributes": dict(attributes)}
    fs.pipe_file(f"{path}/{ROOT_METADATA}", json.dumps(body, indent=2).encode())


def consolidate(where: Place) -> None:
    import zarr

    quiet_consolidation()
    zarr.consolidate_metadata(where.store())



# --- zel export -o OUT.zarr ---------------------------------------------------------------


def selected_dataset(path: str, storage_options: dict[str, Any] | None,
                     channels: Iterable[str], units: Mapping[str, str],
                     segments: Iterable[int]) -> xr.Dataset:
    """What ``xarray.open_dataset(path, engine="zel", units=units)`` gives, limited to the
    channels in `units` and to `segments`: the dataset an export writes."""
    import xarray as xr

    dropped = [name for name in channels if name not in units]
    with warnings.catch_warnings():
        # What the dataset would warn about, the choice of channels has said already.
        warnings.simplefilter("ignore", UserWarning)
        dataset = xr.open_dataset(path, engine="zel", units=dict(units),
                                  drop_variables=dropped, storage_options=storage_options)
    keep = [name for name, variable in dataset.data_vars.items()
            if variable.attrs.get("zel_channel", name) in units]
    return dataset[keep].sel(segment=sorted(set(segments)))


def _counting_rows(advance: Callable[[int], None], rows: int, side: int) -> DaskCallbacks:
    """Dask callbacks that advance the progress by the rows of each chunk stored."""
    def stored(key: object, result: object, dsk: object, state: object,
               worker_id: object) -> None:
        if isinstance(key, tuple) and len(key) == 5 and str(key[0]).startswith("store"):
            advance(min(rows, side - int(key[2]) * rows))

    return (None, None, None, stored, None)


def export_dataset(dataset: xr.Dataset, output: str,
                   output_options: Mapping[str, Any] | None, *, overwrite: bool,
                   rows: int, advance: Any, expect: Any) -> None:
    """Writes `dataset` as the store `output`, whole or not at all (see the module's text),
    counting rows on the progress through `expect(total)` and `advance(rows)`."""
    where = place(output, output_options)
    with store_errors(where):
        check_replaceable(where, overwrite)
        side = int(dataset.sizes.get("row", 0))
        expect(sum(int(v.shape[0]) * side for v in dataset.data_vars.values()))
        progress = _counting_rows(advance, rows, side)
        staging = local_staging(where, overwrite) if not where.remote else \
            remote_staging(where, overwrite)
        with staging as store:
            write_dataset(dataset, store, rows=rows, threads=WRITE_THREADS,
                          callbacks=[progress])


@contextlib.contextmanager
def store_errors(where: Place) -> Iterator[None]:
    """Errors of the store's system and libraries (a full disk, no credentials, a bucket
    that is not there) as OutputErrors naming the store; errors about the file being read
    stay what they are."""
    try:
        yield
    except (ZelFileError, OutputError, UsageError, KeyboardInterrupt, MemoryError):
        raise
    except OSError as error:
        raise OutputError(where.shown, f"cannot write: {error.strerror or error}") from None
    except Exception as error:  # zarr's, fsspec's and the cloud SDKs' own  # noqa: BLE001
        text = str(error) or type(error).__name__
        raise OutputError(where.shown, f"cannot write Zarr: {text}") from None
