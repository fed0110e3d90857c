"""What every response carries and every request must pass: security headers (no
script but the dashboard's own files, no framing, no sniffing), the Host header when
the server listens on loopback only (a web page elsewhere cannot reach it by a name
of its own), and the control token."""

from __future__ import annotations

import ipaddress
import secrets
from pathlib import Path
from typing import Any, Callable, Iterable, List, Optional, Tuple

PAGE_POLICY = ("default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
               "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
               "form-action 'self'")
#: A run's self-contained report: its own inline style and figures, nothing else.
REPORT_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; " \
    "frame-ancestors 'none'"

_HEADERS: List[Tuple[bytes, bytes]] = [
    (b"x-content-type-options", b"nosniff"),
    (b"x-frame-options", b"DENY"),
    (b"referrer-policy", b"no-referrer"),
    (b"cross-origin-resource-policy", b"same-origin"),
]

#: The largest request line target and header block the dashboard reads.
MAX_TARGET = 8 * 1024
MAX_HEADERS = 16 * 1024
#: The shortest token a token file may hold.
MIN_TOKEN = 16


def host_name(header: str) -> str:
    """The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" ->
    "::1"."""
    header = header.strip().lower()
    if header.startswith("["):
        return header[1:header.find("]")] if "]" in header else header
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


def loopback_name(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class SecurityHeaders:
    """ASGI middleware: the headers above on every response, a content security
    policy unless the response set its own; 414 and 431 for a target or headers
    beyond MAX_TARGET and MAX_HEADERS, and (loopback_only) a 400 for a Host header
    that does not name this machine."""

    def __init__(self, app: Any, loopback_only: bool) -> None:
        self.app = app
        self.loopback_only = loopback_only

    async def __call__(self, scope: Any, receive: Callable[..., Any],
                       send: Callable[..., Any]) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = scope.get("headers") or []
        if len(scope.get("raw_path") or b"") + len(scope.get("query_string") or b"") \
                > MAX_TARGET:
            await _refuse(send, 414, "The address is longer than %d bytes.\n" % MAX_TARGET)
            return
        if sum(len(k) + len(v) + 4 for k, v in headers) > MAX_HEADERS:
            await _refuse(send, 431, "The request's headers are larger than %d bytes.\n"
                          % MAX_HEADERS)
            return
        if self.loopback_only:
            host = dict(headers).get(b"host", b"").decode("latin-1")
            if not loopback_name(host_name(host)):
                await _refuse(send, 400, "This dashboard listens on loopback only: open it "
                                         "as http://127.0.0.1 or http://localhost.\n")
                return

        async def send_with_headers(message: Any) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers") or [])
                names = {name.lower() for name, _ in headers}
                headers += [h for h in _HEADERS if h[0] not in names]
                if b"content-security-policy" not in names:
                    headers.append((b"content-security-policy", PAGE_POLICY.encode()))
                message = dict(message, headers=headers)
            await send(message)

        await self.app(scope, receive, send_with_headers)


async def _refuse(send: Callable[..., Any], status: int, text: str) -> None:
    body = text.encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode())] + _HEADERS})
    await send({"type": "http.response.body", "body": body})


class Token:
    """The control token; None: control is open (the server listens on loopback and
    no token file was given)."""

    def __init__(self, value: Optional[str]) -> None:
        self.value = value

    @property
    def required(self) -> bool:
        return self.value is not None

    def allows(self, authorization: Optional[str]) -> bool:
        """authorization: the request's Authorization header ("Bearer TOKEN")."""
        if self.value is None:
            return True
        if not authorization:
            return False
        scheme, _, given = authorization.strip().partition(" ")
        return scheme.lower() == "bearer" and secrets.compare_digest(
            given.strip().encode("utf-8", "replace"), self.value.encode())


def new_token() -> str:
    return secrets.token_urlsafe(24)


def read_token_file(path: str) -> str:
    """The token a file holds (its first line); ValueError when it is unreadable or too
    weak to guard a rack of high-voltage devices."""
    try:
        lines = Path(path).read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise ValueError("cannot read the token file %s: %s" % (path, error)) from None
    token = lines[0].strip() if lines else ""
    if len(token) < MIN_TOKEN or not token.isprintable() or " " in token:
        raise ValueError("the token file %s must hold one line of at least %d printable "
                         "characters without spaces" % (path, MIN_TOKEN))
    return token


def same_origin(headers: Iterable[Tuple[str, str]]) -> bool:
    """A browser's Origin, when it sends one, names the host the request went to: a
    page of another site cannot drive the control calls."""
    found = dict((k.lower(), v) for k, v in headers)
    origin = found.get("origin")
    if origin is None:
        return True
    _, _, rest = origin.partition("://")
    return rest.lower() == found.get("host", "").lower()
