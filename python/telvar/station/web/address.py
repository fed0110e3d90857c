"""Where the dashboard listens: HOST:PORT, and whether that is loopback only."""

from __future__ import annotations

import ipaddress
from typing import Tuple

DEFAULT_LISTEN = "127.0.0.1:8080"


def parse_listen(text: str) -> Tuple[str, int]:
    """"127.0.0.1:8080", "[::1]:8080", "0.0.0.0:0" (port 0: any free port) to
    (host, port); ValueError with the reason otherwise."""
    host, colon, port_text = text.rpartition(":")
    if not colon or not host:
        raise ValueError("expected HOST:PORT, such as 127.0.0.1:8080, got %r" % text)
    if host.startswith("["):
        if not host.endswith("]"):
            raise ValueError("an IPv6 address goes in brackets: [::1]:8080, got %r" % text)
        host = host[1:-1]
        ipaddress.IPv6Address(host)  # ValueError names it
    elif ":" in host:
        raise ValueError("an IPv6 address goes in brackets: [%s]:%s" % (host, port_text))
    if not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise ValueError("the port is 0 to 65535, got %r" % port_text)
    return host, int(port_text)


def is_loopback(host: str) -> bool:
    """Only this machine can connect. A host name other than localhost counts as
    reachable from the network, whatever it resolves to today."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def url_host(host: str) -> str:
    return "[%s]" % host if ":" in host else host
