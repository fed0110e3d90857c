"""Loopback addresses for the tests."""

import socket


def free_port() -> int:
    """A loopback port nothing listens on right now (the kernel's pick)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def refused_url() -> str:
    """A network serial port URL whose connection is refused."""
    return "rfc2217://127.0.0.1:%d" % free_port()
