"""An interactive look at one data file in the browser (needs the ``[view]`` extra: Bokeh).

    application(data)            the Bokeh application that shows a ViewData
    ViewData(path)               the one file a viewer reads, with its cache
    ViewServer(app, port=...)    Bokeh's server behind a token, on 127.0.0.1 by default
    serve(path, ...)             what ``zel view`` runs: open, serve, print the address, wait
    view(path)                   the same page inline in a notebook

``zel_data_tools.view`` is the function `view`, which the package imports from here; so that
``import zel_data_tools`` stays light, nothing here imports NumPy, Tornado or Bokeh until
it is used.
"""

from __future__ import annotations

import webbrowser
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Callable

from .._errors import MissingExtra
from ._hosts import LOOPBACK

if TYPE_CHECKING:
    from ._data import ViewData
    from ._server import ViewServer

__all__ = ["ViewData", "ViewServer", "application", "serve", "view"]


def __getattr__(name: str) -> Any:
    if name == "ViewData":
        from ._data import ViewData

        return ViewData
    if name == "ViewServer":
        from ._server import ViewServer

        return ViewServer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _bokeh() -> None:
    try:
        import bokeh  # noqa: F401
    except ImportError:
        raise MissingExtra("zel view needs Bokeh: pip install 'zel-data-reader[view]'") \
            from None


def application(data: ViewData, report: Callable[[str], None] | None = None) -> Any:
    """A Bokeh Application whose every session shows `data`'s file. `report` gets a line for
    each read that failed (the page shows it too)."""
    _bokeh()
    from bokeh.application import Application
    from bokeh.application.handlers.function import FunctionHandler

    from ._page import Page, error_page

    def make_document(doc: Any) -> None:
        try:
            Page(doc, data, report or (lambda line: None))
        except (OSError, LookupError) as error:
            if report is not None:
                report(str(error))
            error_page(doc, f"{data.shown}: {error}" if isinstance(error, LookupError)
                       else str(error))

    return Application(FunctionHandler(make_document))


def serve(path: str, storage_options: Mapping[str, Any] | None = None, *, port: int = 0,
          address: str = LOOPBACK, browser: bool = True,
          say: Callable[[str], None] = print, warn: Callable[[str], None] = print) -> int:
    """Serves the page of the file at `path` until Ctrl-C; returns 0. Raises ZelFileError
    (an OSError) when the file cannot be opened, before anything is served."""
    _bokeh()
    from ._data import ViewData
    from ._server import ViewServer

    if address != LOOPBACK:
        warn(f"serving on {address}, not only on this machine's loopback: anyone who can "
             "reach it and has the address with its token can read the file")
    data = ViewData(path, storage_options)
    try:
        server = ViewServer(application(data, report=warn), port=port, address=address,
                            report=warn)
        server.start()
        say(f"zel view: {data.shown} at {server.url}")
        say("zel view: press Ctrl-C to stop")
        if browser:
            try:
                webbrowser.open(server.url)
            except webbrowser.Error:
                pass
        try:
            server.io_loop.start()
        except KeyboardInterrupt:
            say("zel view: stopped")
        finally:
            server.stop()
    finally:
        data.close()
    return 0


def view(path: str, storage_options: Mapping[str, Any] | None = None, *,
         notebook_url: str = "localhost:8888") -> None:
    """Shows the page of the file at `path` inline in a Jupyter notebook (`notebook_url`:
    where the notebook's server is, as Bokeh's ``show`` takes it)."""
    _bokeh()
    from bokeh.io import output_notebook, show

    from ._data import ViewData

    output_notebook(hide_banner=True)
    show(application(ViewData(path, storage_options)), notebook_url=notebook_url)
