"""Every input of a request, checked: query parameters of the pages and the JSON bodies
of the control calls. A bad one raises BadInput with the status and a sentence that
says what was expected; the server answers with those and goes on."""

from __future__ import annotations

import json
import re
from datetime import date, datetime, time, timedelta, timezone
from typing import Any, Dict, Mapping, Optional, Sequence

from ..verdict import Verdict

#: The largest request body the control calls accept, in bytes.
MAX_BODY = 16 * 1024
#: The longest text field (a station, plan or operator name).
MAX_TEXT = 200
#: Run ids are UUIDs; a page accepts one whole, or its first characters.
_RUN_ID = re.compile(r"[0-9a-fA-F-]{1,36}")
_PRODUCT = re.compile(r"\d{1,18}")  # fits the database's 64-bit column


class BadInput(ValueError):
    """A request refused: status (400, 413, 415, ...) and the reason."""

    def __init__(self, message: str, status: int = 400) -> None:
        super().__init__(message)
        self.status = status


def text(value: Any, name: str, limit: int = MAX_TEXT) -> str:
    if not isinstance(value, str):
        raise BadInput("%s: expected a text" % name)
    if len(value) > limit:
        raise BadInput("%s: at most %d characters" % (name, limit))
    if any(ord(c) < 32 or ord(c) == 127 for c in value):
        raise BadInput("%s: no control characters" % name)
    return value


def product_number(value: str) -> int:
    if not _PRODUCT.fullmatch(value):
        raise BadInput("product: expected a whole number such as 334380, got %r"
                       % value[:40])
    return int(value)


def verdict(value: str) -> str:
    found = value.upper()
    if found not in {v.value for v in Verdict}:
        raise BadInput("verdict: one of %s, got %r"
                       % (", ".join(v.value for v in Verdict), value[:40]))
    return found


def day(value: str, name: str) -> date:
    try:
        return date.fromisoformat(value)
    except ValueError:
        raise BadInput("%s: expected a date such as 2026-12-13, got %r"
                       % (name, value[:40])) from None


def local_midnight_utc(when: date) -> datetime:
    """The start of a local day, as the database keeps times: UTC without a zone."""
    local = datetime.combine(when, time()).astimezone()
    return local.astimezone(timezone.utc).replace(tzinfo=None)


def run_id(value: str) -> str:
    if not _RUN_ID.fullmatch(value):
        raise BadInput("not a run id: %r" % value[:40])
    return value.lower()


def whole(value: str, name: str, lowest: int, highest: int) -> int:
    if not value.isdigit() or not lowest <= int(value) <= highest:
        raise BadInput("%s: a whole number from %d to %d, got %r"
                       % (name, lowest, highest, value[:40]))
    return int(value)


def single(params: Any, name: str) -> Optional[str]:
    """A query parameter given at most once; None when absent or empty."""
    values = params.getlist(name)
    if len(values) > 1:
        raise BadInput("%s: given %d times" % (name, len(values)))
    if not values or values[0] == "":
        return None
    return text(values[0], name)


def history_filters(params: Any) -> Dict[str, Any]:
    """product, verdict, from and to (local dates, inclusive), station and plan."""
    found: Dict[str, Any] = {}
    value = single(params, "product")
    if value is not None:
        found["product"] = product_number(value.strip())
    value = single(params, "verdict")
    if value is not None:
        found["verdict"] = verdict(value)
    for name in ("station", "plan"):
        value = single(params, name)
        if value is not None:
            found[name] = value
    value = single(params, "from")
    if value is not None:
        found["since"] = local_midnight_utc(day(value, "from"))
    value = single(params, "to")
    if value is not None:
        found["until"] = local_midnight_utc(day(value, "to") + timedelta(days=1))
    if "since" in found and "until" in found and found["since"] >= found["until"]:
        raise BadInput("from: the first day comes after the last")
    return found


async def json_body(request: Any, limit: int = MAX_BODY) -> Dict[str, Any]:
    """The request's JSON object, read no further than limit bytes."""
    kind = request.headers.get("content-type", "").split(";")[0].strip().lower()
    if kind != "application/json":
        raise BadInput("send the request as application/json", 415)
    declared = request.headers.get("content-length")
    if declared is not None and (not declared.isdigit() or int(declared) > limit):
        raise BadInput("the request body is larger than %d bytes" % limit, 413)
    body = bytearray()
    async for chunk in request.stream():
        body += chunk
        if len(body) > limit:
            raise BadInput("the request body is larger than %d bytes" % limit, 413)
    try:
        data = json.loads(bytes(body).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise BadInput("the request body is not JSON: %s" % error) from None
    if not isinstance(data, dict):
        raise BadInput("the request body is not a JSON object")
    return data


def only_keys(data: Mapping[str, Any], allowed: Sequence[str]) -> None:
    unknown = sorted(set(data) - set(allowed))
    if unknown:
        raise BadInput("unknown field%s %s (expected %s)"
                       % ("" if len(unknown) == 1 else "s",
                          ", ".join(repr(k[:40]) for k in unknown[:5]), ", ".join(allowed)))
