"""Where the viewer listens, and the names a browser may use for it."""

from __future__ import annotations

import ipaddress
import socket

LOOPBACK = "127.0.0.1"


def every_interface(address: str) -> bool:
    """Whether listening on `address` listens on every interface (empty, or unspecified)."""
    try:
        return address == "" or ipaddress.ip_address(address).is_unspecified
    except ValueError:  # a host name
        return False


def host_name(address: str, port: int) -> str:
    return f"[{address}]:{port}" if ":" in address else f"{address}:{port}"


def served_hosts(address: str, port: int) -> list[str]:
    """The host:port names a browser may use for this server (Host and Origin headers)."""
    names = {LOOPBACK, "localhost", "::1"}
    if not every_interface(address):
        names.add(address)
    else:  # every interface: the machine's own names too
        names.update({socket.gethostname(), socket.getfqdn()})
    return sorted(host_name(name.lower(), port) for name in names)
