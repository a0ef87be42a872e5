"""The viewer's server: Bokeh's, embedded, behind a gate that wants a token on every request.

The gate stands between Tornado's HTTP server and Bokeh's application, so that no request
reaches Bokeh (its pages, its static files, its websocket) without it:

- the Host header must name this server (a page of another site that resolves its own name
  to 127.0.0.1 is refused);
- the request must carry the token: in the query (``?token=...``, as the printed address has
  it), which sets a cookie and redirects to the same page without the token, or in that
  cookie, which the browser then sends with Bokeh's own requests and its websocket;
- Bokeh itself checks the websocket's Origin against the same hosts.

Tokens are compared in constant time; a refused request gets 403 and a line on the terminal
(without the token it carried).
"""

from __future__ import annotations

import hmac
import secrets
from collections.abc import Callable
from typing import Any
from urllib.parse import urlencode

from tornado import httputil
from tornado.routing import Router
from tornado.web import Application as TornadoApplication
from tornado.web import RequestHandler

from ._hosts import LOOPBACK, every_interface, host_name, served_hosts

Report = Callable[[str], None]


class _Refused(RequestHandler):
    def prepare(self) -> None:
        self.set_status(403)
        self.set_header("Content-Type", "text/plain; charset=utf-8")
        self.finish("403: this server wants the token from the address that zel view "
                    "printed\n")


class _Admitted(RequestHandler):
    """The token came in the query: keep it in a cookie, and show the page without it."""

    def initialize(self, cookie: str, token: str) -> None:
        self.cookie, self.token = cookie, token

    def prepare(self) -> None:
        self.set_cookie(self.cookie, self.token, path="/", httponly=True, samesite="Strict")
        rest = {key: values for key, values in self.request.query_arguments.items()
                if key != "token"}
        query = urlencode([(key, value) for key, values in rest.items() for value in values])
        self.redirect(self.request.path + (f"?{query}" if query else ""))


class TokenGate(Router):
    """Routes a request to Bokeh's application when it carries the token and names this
    server; anything else to a 403."""

    def __init__(self, app: TornadoApplication, token: str, hosts: list[str], cookie: str,
                 report: Report) -> None:
        self.app, self.hosts, self.cookie, self.report = app, set(hosts), cookie, report
        self._token = token.encode()

    def _matches(self, given: str | bytes | None) -> bool:
        if given is None:
            return False
        raw = given if isinstance(given, bytes) else given.encode("utf-8", "surrogateescape")
        return hmac.compare_digest(raw, self._token)

    def find_handler(self, request: httputil.HTTPServerRequest,
                     **kwargs: Any) -> httputil.HTTPMessageDelegate | None:
        why = self._refusal(request)
        if why is None:
            cookie = request.cookies.get(self.cookie)
            if cookie is not None and self._matches(cookie.value):
                return self.app.find_handler(request, **kwargs)
            return self.app.get_handler_delegate(
                request, _Admitted, {"cookie": self.cookie,
                                     "token": self._token.decode()})
        self.report(f"refused {request.method} {request.path} from {request.remote_ip}: {why}")
        return self.app.get_handler_delegate(request, _Refused)

    def _refusal(self, request: httputil.HTTPServerRequest) -> str | None:
        """Why `request` is refused, or None when it carries the token (in the query or the
        cookie); an admitted request may still have to be redirected to set the cookie."""
        if request.host.lower() not in self.hosts:
            return f"Host {request.host!r} is not this server"
        given = request.query_arguments.get("token")
        if given:
            return None if len(given) == 1 and self._matches(given[0]) else "wrong token"
        cookie = request.cookies.get(self.cookie)
        if cookie is None:
            return "no token"
        return None if self._matches(cookie.value) else "wrong token"


class ViewServer:
    """Bokeh's server for `application` on `address`:`port` (0: a free port), behind the
    token gate. `url` is the address to open, token included."""

    def __init__(self, application: Any, *, port: int = 0, address: str = LOOPBACK,
                 report: Report) -> None:
        from bokeh.server.server import BaseServer
        from bokeh.server.tornado import BokehTornado
        from bokeh.server.util import bind_sockets
        from tornado.httpserver import HTTPServer
        from tornado.ioloop import IOLoop

        sockets, self.port = bind_sockets(address, port)
        self.address = address
        self.token = secrets.token_urlsafe(32)
        hosts = served_hosts(address, self.port)
        bokeh = BokehTornado({"/": application}, extra_websocket_origins=hosts,
                             use_index=False, redirect_root=False)
        # Cookies are shared by every port of a host: the port keeps two viewers apart.
        gate = TokenGate(bokeh, self.token, hosts, f"zel-view-{self.port}", report)
        http = HTTPServer(gate, xheaders=False)
        http.add_sockets(sockets)
        self._server = BaseServer(IOLoop.current(), bokeh, http)
        shown = LOOPBACK if every_interface(address) else address
        self.url = f"http://{host_name(shown, self.port)}/?token={self.token}"

    @property
    def io_loop(self) -> Any:
        return self._server.io_loop

    def start(self) -> None:
        self._server.start()

    def stop(self) -> None:
        self._server.stop()
        self._server.unlisten()
