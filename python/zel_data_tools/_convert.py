"""zel convert: many data files into one Zarr store, one group per file, in parallel on Dask.

    convert(["runs/*.zel", "s3://bucket/campaign/*.zel"], "s3://bucket/campaign.zarr")

Each file becomes the group named after it (see group_name), holding what
``xarray.open_dataset(FILE, engine="zel")`` gives, written by one Dask task: on local threads
by default, on a ``distributed`` cluster when one is given or active. A task opens its file
and the store itself (paths, URLs and storage options travel with it, nothing else), so the
workers need no shared disk when the files and the store are URLs.

A file that cannot be converted does not stop the others: its group is removed and its error
listed in the result. The root group's attribute "zel_converted" maps each group written whole
to its file, and is updated as each group is done: running the same conversion again skips
those groups and redoes any other (an interrupted one included). The root's consolidated
metadata is rebuilt once the batch has run.
"""

from __future__ import annotations

import contextlib
import glob
import os
import re
import sys
import threading
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from ._errors import UsageError
from ._file import available_threads
from ._output import OutputError
from .remote import absolute, is_remote, is_url, shown
from ._zarr import (ROOT_METADATA, Place, check_replaceable, check_zarr_extra, consolidate,
                    exists, place, read_root, remove, row_block, store_errors,
                    write_dataset, write_root)

if TYPE_CHECKING:
    import xarray as xr

MARK = "zel_converted"  # root attribute: {group: the file it holds}, for groups written whole
_MAGIC = re.compile(r"[*?[]")
_UNSAFE = re.compile(r"[^A-Za-z0-9_.-]")


@dataclass
class ConvertResult:
    """What a batch did: groups written now, groups found written whole before (skipped),
    and the inputs that failed with their errors."""

    store: str
    written: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[tuple[str, str]] = field(default_factory=list)  # (input, error)
    warnings: list[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.failed


def expand(inputs: Iterable[str | os.PathLike[str]],
           storage_options: Mapping[str, Any] | None = None
           ) -> tuple[list[str], list[tuple[str, str]]]:
    """The files that `inputs` name, in order and each once (local paths made absolute, glob
    patterns expanded, sorted), and the patterns that match no file, with a message."""
    found: list[str] = []
    unmatched: list[tuple[str, str]] = []
    for item in inputs:
        text = os.fspath(item)
        if not _MAGIC.search(text):
            found.append(absolute(text))
            continue
        if is_remote(text):
            import fsspec

            try:
                fs, pattern = fsspec.url_to_fs(text, **dict(storage_options or {}))
                matches = [fs.unstrip_protocol(name) for name in sorted(fs.glob(pattern))
                           if fs.isfile(name)]
            except Exception as error:  # noqa: BLE001 (no credentials, no bucket, ...)
                unmatched.append((shown(text), f"cannot list: {error or type(error).__name__}"))
                continue
        else:
            local = absolute(text)
            matches = [name for name in sorted(glob.glob(local)) if os.path.isfile(name)]
        if not matches:
            unmatched.append((shown(text), "no file matches this pattern"))
        found.extend(matches)
    return list(dict.fromkeys(found)), unmatched


def group_name(source: str) -> str:
    """The group of a file: its name without the last extension, each character other than
    ASCII letters, digits, "_", "." and "-" made "_", with "f" put in front of a name that
    does not begin with a letter or digit (run-3.zel -> run-3, .hidden.zel -> f.hidden)."""
    base = source.split("?", 1)[0].rstrip("/").rsplit("/", 1)[-1]
    stem = os.path.splitext(base)[0] if "." in base.lstrip(".") else base
    name = _UNSAFE.sub("_", stem)
    if not name or not name[0].isalnum():
        name = "f" + name
    return name


def groups(sources: Sequence[str]) -> dict[str, str]:
    """{group: source}; a UsageError naming the files when two would share a group."""
    by_group: dict[str, list[str]] = {}
    for source in sources:
        by_group.setdefault(group_name(source), []).append(source)
    clashes = {name: found for name, found in by_group.items() if len(found) > 1}
    if clashes:
        lines = "; ".join(f"{name}: {', '.join(map(shown, found))}"
                          for name, found in sorted(clashes.items()))
        raise UsageError(f"files of the same name would share a group of the store ({lines}); "
                         "convert them into separate stores")
    return {name: found[0] for name, found in by_group.items()}


# --- one file: a Dask task ----------------------------------------------------------------


@dataclass(frozen=True)
class Outcome:
    group: str
    source: str
    error: str | None  # None: the group is written whole
    warnings: tuple[str, ...] = ()


def convert_one(source: str, storage_options: dict[str, Any] | None, where: Place,
                group: str, units: dict[str, str] | None,
                stop: Callable[[], bool] | None = None) -> Outcome:
    """Writes the dataset of `source` as `group` of the store; on any failure removes the
    group and returns the error's text. Runs in a Dask task: every argument pickles, but
    `stop`, given on local threads only, which ends the write between two chunks."""
    from ._export import BLOCK_POSITIONS

    try:
        dataset, notes = _opened(source, storage_options if is_url(source) else None, units)
        with dataset:
            if not dataset.data_vars:
                raise ValueError(f"{shown(source)}: no channel can be read")
            rows = row_block(int(dataset.sizes["row"]), BLOCK_POSITIONS)
            # The batch's parallelism is one task per file: chunks run in this task.
            write_dataset(dataset, where.store(), rows=rows, group=group, mode="w", stop=stop)
    except Exception as error:  # noqa: BLE001 (listed at the end of the batch)
        with contextlib.suppress(Exception):
            remove(where, group)
        text = str(error) or type(error).__name__
        if not text.startswith(shown(source)):
            text = f"{shown(source)}: {text}"
        return Outcome(group, source, text)
    return Outcome(group, source, None, tuple(notes))


# warnings.catch_warnings changes the process's filters: tasks on threads take turns.
_WARNINGS_LOCK = threading.Lock()


def _opened(source: str, storage_options: dict[str, Any] | None,
            units: dict[str, str] | None) -> tuple[xr.Dataset, list[str]]:
    """The dataset of `source` and the warnings its opening gave (channels left out, ...):
    those that name the file, for warnings of other threads may land here too."""
    import xarray as xr

    with _WARNINGS_LOCK, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        dataset = xr.open_dataset(source, engine="zel", units=units,
                                  storage_options=storage_options)
    notes = [str(w.message) for w in caught if str(w.message).startswith(source)]
    return dataset, notes


# --- the batch ----------------------------------------------------------------------------


def _active_client() -> Any:
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:  # no client is active
        return None


@contextlib.contextmanager
def _client(scheduler: Any) -> Iterator[Any]:
    """The distributed client to run on: `scheduler` (a Client, or an address to connect to),
    else the active client, else None (local threads)."""
    if scheduler is None:
        yield _active_client()
    elif isinstance(scheduler, str):
        from distributed import Client

        with Client(scheduler) as client:  # type: ignore[no-untyped-call]
            yield client
    else:
        yield scheduler


def _run(tasks: list[tuple[str, str]], call: Callable[..., Outcome], scheduler: Any,
         done: Callable[[Outcome], None]) -> None:
    """Runs call(group, source[, stop]) for every task on Dask, calling `done` with each
    outcome as it arrives (on this thread)."""
    with _client(scheduler) as client:
        if client is None:
            _run_on_threads(tasks, call, done)
            return
        from distributed import as_completed

        futures = {client.submit(call, group, source, pure=False): (group, source)
                   for group, source in tasks}
        try:
            for future in as_completed(futures):  # type: ignore[no-untyped-call]
                group, source = futures[future]
                try:
                    done(future.result())
                except Exception as error:  # noqa: BLE001 (a worker lost, say)
                    done(Outcome(group, source, f"{shown(source)}: {error}"))
        except BaseException:
            # Tasks not started yet are dropped; a running one finishes its file.
            client.cancel(list(futures))
            raise


def _run_on_threads(tasks: list[tuple[str, str]], call: Callable[..., Outcome],
                    done: Callable[[Outcome], None]) -> None:
    """Dask's threaded scheduler on a pool of our own: when the batch ends early (Ctrl-C),
    the files being written stop at their next chunk and remove their groups before this
    returns, so that nothing writes into the store after it."""
    from dask.base import compute
    from dask.delayed import delayed as deferred

    keys = {f"zel-convert-{index}": task for index, task in enumerate(tasks)}
    stopping = threading.Event()

    def finished(key: object, result: object, dsk: object, state: object,
                 worker_id: object) -> None:
        if key in keys and isinstance(result, Outcome):
            done(result)

    graph = [deferred(call, pure=False)(group, source, stopping.is_set, dask_key_name=key)
             for key, (group, source) in keys.items()]
    pool = ThreadPoolExecutor(available_threads())
    try:
        compute(*graph, scheduler="threads", pool=pool,  # type: ignore[no-untyped-call]
                callbacks=[(None, None, None, finished, None)])
    except BaseException:
        stopping.set()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def convert(inputs: Iterable[str | os.PathLike[str]] | str, store: str | os.PathLike[str], *,
            storage_options: Mapping[str, Any] | None = None,
            output_storage_options: Mapping[str, Any] | None = None,
            units: Mapping[str, str] | None = None, scheduler: Any = None,
            overwrite: bool = False) -> ConvertResult:
    """Converts many data files into one Zarr store, one group per file (see the module).

    `inputs`: paths, fsspec URLs or glob patterns of either, read with `storage_options`;
    `store`: a local folder or an fsspec URL, written with `output_storage_options`;
    `units`: {channel: unit} for every file (default: base units); `scheduler`: a
    ``distributed.Client`` or a scheduler's address (default: the active client, else local
    threads); `overwrite`: replace an existing store rather than resume it.
    Returns a ConvertResult; raises UsageError when two files would share a group and
    OutputError when the store cannot be written.
    """
    check_zarr_extra()
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    sources, unmatched = expand([inputs] if isinstance(inputs, (str, os.PathLike)) else inputs,
                                storage_options)
    if not sources:
        raise UsageError("; ".join(f"{pattern}: {why}" for pattern, why in unmatched)
                         or "no input given")
    named = groups(sources)
    where = place(store, output_storage_options)
    result = ConvertResult(where.shown, failed=list(unmatched))
    with store_errors(where):
        marks = _marks_to_resume(where, overwrite)
    todo: list[tuple[str, str]] = []
    for group, source in named.items():
        if marks.get(group) == shown(source):
            result.skipped.append(group)
        elif group in marks:
            result.failed.append((shown(source), f"the store's group {group} holds "
                                  f"{marks[group]} already"))
        else:
            todo.append((group, source))
    options = dict(storage_options) if storage_options else None
    chosen_units = dict(units) if units else None
    with store_errors(where):
        write_root(where, {MARK: marks})  # before any group: workers must not create the root
        _remove_unfinished(where, marks)
    bar = tqdm(total=len(todo), desc="zel convert", unit="file", file=sys.stderr,
               disable=None, delay=0.5, leave=False)

    def call(group: str, source: str, stop: Callable[[], bool] | None = None) -> Outcome:
        return convert_one(source, options, where, group, chosen_units, stop)

    def done(outcome: Outcome) -> None:
        bar.update(1)
        result.warnings.extend(outcome.warnings)
        if outcome.error is None:
            marks[outcome.group] = shown(outcome.source)
            with store_errors(where):
                write_root(where, {MARK: marks})
            result.written.append(outcome.group)
        else:
            result.failed.append((shown(outcome.source), outcome.error))

    try:
        _run(todo, call, scheduler, done)
    finally:
        bar.close()
    with store_errors(where):
        consolidate(where)
    result.written.sort()
    result.skipped.sort()
    result.failed.sort()
    return result


def _remove_unfinished(where: Place, marks: Mapping[str, str]) -> None:
    """Removes what an interrupted run left of groups it did not finish."""
    fs, path = where.fs()
    for entry in fs.ls(path, detail=False):
        name = str(entry).rstrip("/").rsplit("/", 1)[-1]
        if name not in marks and name != ROOT_METADATA:
            remove(where, name)


def _marks_to_resume(where: Place, overwrite: bool) -> dict[str, str]:
    """The groups written whole by an earlier run into the store at `where` (none with
    `overwrite`, which removes the store); an OutputError when something else stands there."""
    if not exists(where):
        check_replaceable(where, overwrite)
        return {}
    root = read_root(where)
    attributes = root.get("attributes") if root else None
    marks = attributes.get(MARK) if isinstance(attributes, dict) else None
    if overwrite or not isinstance(marks, dict):
        if not overwrite:
            raise OutputError(where.shown, "exists and was not written by zel convert; give "
                              "--overwrite to replace it, or name another store")
        check_replaceable(where, True)
        remove(where)
        return {}
    return {str(group): str(source) for group, source in marks.items()}
