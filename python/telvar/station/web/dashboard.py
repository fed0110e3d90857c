"""What the dashboard's routes share: its settings, the store, this station's control,
the live rack with its feed and event-stream clients, the templates, and the answers
to requests it refuses (a page, or JSON for the API and the event stream)."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Optional

import jinja2
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse, Response

from ..store import Store
from ..verdict import Verdict
from . import queries
from .control import Control
from .feed import Feed
from .inputs import BadInput
from .live import Hub, LiveRack
from .security import Token

log = logging.getLogger("telvar.station.web")

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Settings:
    station: str
    database: str           # the URL without its password, for the pages
    token: Token
    loopback_only: bool
    chartjs: Optional[Path]  # Chart.js (Debian's libjs-chart.js), None: pages without charts


class Dashboard:
    """The application's parts, shared by its routes."""

    def __init__(self, settings: Settings, store: Store, control: Control) -> None:
        self.settings = settings
        self.store = store
        self.control = control
        self.hub = Hub()
        self.rack = LiveRack(control, everyone=store.dialect == "postgresql")
        self.feed = Feed(store, self.rack, self.hub, self._known_sweep)
        self.templates = jinja2.Environment(
            loader=jinja2.FileSystemLoader(str(HERE / "templates")), autoescape=True,
            trim_blocks=True, lstrip_blocks=True, undefined=jinja2.StrictUndefined)
        self.templates.filters["local"] = queries.local
        self.templates.filters["num"] = _number
        self.templates.globals.update(station=settings.station, database=settings.database,
                                      verdicts=[v.value for v in Verdict])

    def _known_sweep(self, sha256: str) -> Optional[Dict[str, Any]]:
        for found in self.control.plans():
            if found.plan is not None and found.plan.sha256 == sha256:
                return found.sweep()
        return None

    # --- Responses --------------------------------------------------------------------------

    def page(self, name: str, status: int = 200, **values: Any) -> HTMLResponse:
        text = self.templates.get_template(name).render(**values)
        return HTMLResponse(text, status_code=status)

    def refused(self, request: Request, status: int, message: str) -> Response:
        if _wants_json(request):
            headers = {"WWW-Authenticate": "Bearer"} if status == 401 else None
            return JSONResponse({"error": message}, status_code=status, headers=headers)
        return self.page("error.html", status=status, status_code=status, message=message,
                         title="Error %d" % status)

    # --- Errors -------------------------------------------------------------------------------

    async def on_bad_input(self, request: Request, error: Exception) -> Response:
        assert isinstance(error, BadInput)
        return self.refused(request, error.status, str(error))

    async def on_store_unavailable(self, request: Request, error: Exception) -> Response:
        return self.refused(request, 503, "the results database cannot be reached: %s" % error)

    async def on_http(self, request: Request, error: Exception) -> Response:
        assert isinstance(error, HTTPException)
        messages = {404: "no such page", 405: "this address does not take %s" % request.method}
        return self.refused(request, error.status_code,
                            messages.get(error.status_code, str(error.detail)))

    async def on_error(self, request: Request, error: Exception) -> Response:
        log.exception("%s %s failed", request.method, request.url.path)
        return self.refused(request, 500, "the dashboard failed on this request (its log "
                                          "says why); it goes on serving")


def _number(value: Any, digits: int = 3) -> str:
    return "" if value is None else "%.*g" % (digits, value)


def _wants_json(request: Request) -> bool:
    return request.url.path.startswith(("/api/", "/events"))
