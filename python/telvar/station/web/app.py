"""The dashboard's routes: the pages (rack, history, runs, products, plans), a run's
files, the event stream of the rack page and the control calls.

    app = create_app(Settings(...), store, control)

Every page is rendered by Jinja2 with autoescaping, so a text that came from a device or
a plan is shown as text; the pages' scripts write such texts with textContent only.
"""

from __future__ import annotations

import json
import logging
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional

import jinja2
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import (FileResponse, HTMLResponse, JSONResponse, RedirectResponse,
                                 Response)
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from .. import record as rec
from ..ombrel import OmbrelNotFound
from ..quantities import STEP_QUANTITIES, STEP_BY_NAME
from ..report import render_report
from ..store import Store, StoreUnavailable
from ..verdict import Verdict
from . import inputs, queries
from .control import Control
from .feed import Feed
from .inputs import BadInput
from .live import EventStream, Hub, LiveRack, frame
from .security import REPORT_POLICY, SecurityHeaders, Token, same_origin

log = logging.getLogger("telvar.station.web")

HERE = Path(__file__).resolve().parent

#: A run's files the pages link to, with the type each is served as.
RUN_FILES = {
    rec.PROTOCOL: "text/plain; charset=windows-1252",
    rec.SAMPLES: "text/csv; charset=utf-8",
    rec.CONSOLE: "text/plain; charset=windows-1252",
    rec.RECORD: "application/json",
    rec.REPORT: "text/html; charset=utf-8",
}
DEFAULT_DRIFT_QUANTITY = "supply_A"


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

    # --- Pages ------------------------------------------------------------------------------

    async def rack_page(self, request: Request) -> Response:
        return self.page("rack.html", title="Rack", everyone=self.rack.everyone,
                         charts=self.settings.chartjs is not None)

    async def history_page(self, request: Request) -> Response:
        filters = inputs.history_filters(request.query_params)
        offset_text = inputs.single(request.query_params, "offset")
        offset = inputs.whole(offset_text, "offset", 0, 10_000_000) if offset_text else 0
        rows, more = await run_in_threadpool(queries.history, self.store, filters,
                                             queries.PAGE_ROWS, offset)
        stations = await run_in_threadpool(queries.stations, self.store)
        plans = await run_in_threadpool(queries.plans, self.store)
        shown = {k: request.query_params.get(k, "") for k in
                 ("product", "verdict", "from", "to", "station", "plan")}
        following = dict((k, v) for k, v in shown.items() if v)
        following["offset"] = str(offset + queries.PAGE_ROWS)
        return self.page("history.html", title="History", rows=rows, more=more, shown=shown,
                         stations=stations, plans=[p["name"] for p in plans],
                         searched=bool(filters), offset=offset, following=following)

    async def run_page(self, request: Request) -> Response:
        run_id = inputs.run_id(request.path_params["run_id"])
        found = await run_in_threadpool(self.store.find_runs, run_id)
        if not found:
            raise BadInput("no run %s in the results database" % run_id, 404)
        if len(found) > 1:
            raise BadInput("more than one run starts with %s: %s" % (run_id, ", ".join(found)))
        if found[0] != run_id:
            return RedirectResponse("/runs/%s" % found[0], status_code=302)
        detail = await run_in_threadpool(queries.run_detail, self.store, run_id)
        if detail is None:
            raise BadInput("no run %s in the results database" % run_id, 404)
        row = detail["row"]
        data = {"samples": detail["samples"], "checks": _chart_checks(detail["checks"]),
                "quantities": [{"name": q.name, "unit": q.unit, "electrical": q.electrical}
                               for q in STEP_QUANTITIES]}
        return self.page("run.html", title="Run %s" % run_id[:8], row=row,
                         record=detail["record"], checks=detail["checks"],
                         steps=detail["steps"], quantities=STEP_QUANTITIES,
                         files=self._files(row, detail["record"]), data=data,
                         charts=self.settings.chartjs is not None)

    def _files(self, row: Dict[str, Any], record: Optional[Dict[str, Any]]) -> List[Any]:
        """(name, here) for each of the run's files: whether this server can give it."""
        folder = Path(row["folder"]) if row.get("folder") else None
        out = []
        for name in RUN_FILES:
            here = folder is not None and (folder / name).is_file()
            if name in (rec.RECORD, rec.REPORT) and record is not None:
                here = True  # from the database
            out.append((name, here))
        return out

    async def run_file(self, request: Request) -> Response:
        run_id = inputs.run_id(request.path_params["run_id"])
        name = request.path_params["name"]
        if name not in RUN_FILES:
            raise BadInput("a run has no file %r (only %s)" % (name[:60], ", ".join(RUN_FILES)),
                           404)
        row = await run_in_threadpool(self.store.run, run_id)
        if row is None:
            raise BadInput("no run %s in the results database" % run_id, 404)
        folder = Path(row["folder"]) if row.get("folder") else None
        path = folder / name if folder is not None else None
        # The type in the headers: Starlette would add a second charset to a media type.
        headers = {"Content-Type": RUN_FILES[name]}
        if name == rec.REPORT:
            headers["Content-Security-Policy"] = REPORT_POLICY
        if path is not None and path.is_file():
            return FileResponse(str(path), headers=headers, filename=name,
                                content_disposition_type="inline")
        if name == rec.RECORD and row.get("record"):
            record = json.loads(row["record"])
            return Response(json.dumps(record, indent=2) + "\n", headers=headers)
        if name == rec.REPORT and row.get("record"):
            record = json.loads(row["record"])
            samples = await run_in_threadpool(self.store.samples, run_id)
            return Response(render_report(record, samples), headers=headers)
        where = "station %s keeps it in %s" % (row["station"], row["folder"]) \
            if row.get("folder") else "the run has no folder"
        raise BadInput("%s of run %s is not on this machine: %s" % (name, run_id[:8], where), 404)

    async def product_page(self, request: Request) -> Response:
        number = inputs.product_number(request.path_params["number"])
        rows, more = await run_in_threadpool(queries.history, self.store, {"product": number},
                                             1000)
        counts = {v.value: sum(r["verdict"] == v.value for r in rows) for v in Verdict}
        return self.page("product.html", title="Product %d" % number, number=number, rows=rows,
                         more=more, counts=counts)

    async def plans_page(self, request: Request) -> Response:
        found = await run_in_threadpool(queries.plans, self.store)
        return self.page("plans.html", title="Plans", plans=found)

    async def plan_page(self, request: Request) -> Response:
        name = inputs.text(request.path_params["name"], "plan")
        params = request.query_params
        quantity = inputs.single(params, "quantity") or DEFAULT_DRIFT_QUANTITY
        if quantity not in STEP_BY_NAME:
            raise BadInput("quantity: one of %s" % ", ".join(STEP_BY_NAME))
        days_text = inputs.single(params, "days")
        days = inputs.whole(days_text, "days", 1, 366) if days_text else 30
        found = [p for p in await run_in_threadpool(queries.plans, self.store)
                 if p["name"] == name]
        if not found:
            raise BadInput("no runs of a plan named %r in the results database" % name[:200], 404)
        days_rows = await run_in_threadpool(queries.yield_per_day, self.store, name, days)
        drift = await run_in_threadpool(queries.drift, self.store, name, quantity)
        totals = {v.value: sum(d[v.value] for d in days_rows) for v in Verdict}
        unit = STEP_BY_NAME[quantity].unit
        return self.page("plan.html", title="Plan %s" % name, plan=found[0], days=days,
                         quantity=quantity, quantities=STEP_QUANTITIES, yields=days_rows,
                         totals=totals, drift=drift, charts=self.settings.chartjs is not None,
                         data={"yield": days_rows, "drift": drift, "quantity": quantity,
                               "unit": unit})

    async def chartjs(self, request: Request) -> Response:
        if self.settings.chartjs is None:
            raise BadInput("Chart.js is not installed (Debian: libjs-chart.js)", 404)
        return FileResponse(str(self.settings.chartjs), media_type="text/javascript")

    # --- The rack's live feed and control -----------------------------------------------------

    async def events(self, request: Request) -> Any:
        peer = "%s:%s" % request.client if request.client else "?"
        client = self.hub.attach(peer)
        if client is None:
            raise BadInput("too many pages are watching this station (%d)"
                           % self.hub.max_clients, 503)
        client.push(frame(self.rack.snapshot()))
        return EventStream(self.hub, client)

    async def control_info(self, request: Request) -> Response:
        plans = await run_in_threadpool(self.control.plans)
        return JSONResponse({
            "station": self.settings.station, "token_required": self.settings.token.required,
            "devices": self.control.devices(),
            "plans": [{"file": p.file, "name": p.plan.name if p.plan else None,
                       "revision": p.plan.revision if p.plan else None,
                       "steps": p.plan.step_count() if p.plan else None,
                       "problem": p.problem} for p in plans]})

    def _authorize(self, request: Request) -> None:
        if not same_origin(request.headers.items()):
            raise BadInput("a page of another site may not control this station", 403)
        if not self.settings.token.allows(request.headers.get("authorization")):
            raise BadInput("control needs this station's token, sent as the header "
                           "\"Authorization: Bearer TOKEN\"", 401)

    async def start(self, request: Request) -> Response:
        self._authorize(request)
        body = await inputs.json_body(request)
        inputs.only_keys(body, ("plan", "devices", "operator"))
        try:
            rack = await run_in_threadpool(self.control.start, body)
        except OmbrelNotFound as error:
            raise BadInput(str(error), 503) from None
        log.warning("session %s started from %s: plan %s on %s", rack.session_id[:8],
                    request.client.host if request.client else "?", rack.plan.name,
                    ", ".join(p.name for p in rack.ports))
        return JSONResponse({"session": rack.session_id,
                             "runs": [{"run": r.run_id, "port": r.port.name}
                                      for r in rack.runs]}, status_code=201)

    async def stop(self, request: Request) -> Response:
        self._authorize(request)
        body = await inputs.json_body(request)
        inputs.only_keys(body, ("run",))
        run = body.get("run")
        run_id = inputs.run_id(inputs.text(run, "run")) if run is not None else None
        asked = self.control.stop(run_id)
        for one in asked:
            self.hub.broadcast(self.rack.restyle(one))
        return JSONResponse({"stopping": asked}, status_code=202)

    async def health(self, request: Request) -> Response:
        return JSONResponse({"station": self.settings.station,
                             "database": self.store.dialect, "following": "LISTEN/NOTIFY"
                             if self.feed.listening else "this server's own racks",
                             "database_problem": self.feed.problem or None,
                             "event_clients": len(self.hub.clients),
                             "event_clients_dropped": self.hub.dropped})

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


def _chart_checks(checks: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The step checks whose bounds a chart of samples can draw."""
    return [{"step": c["step"], "quantity": c["quantity"], "statistic": c["statistic"],
             "low": c.get("low"), "high": c.get("high"), "marginal_low": c.get("marginal_low"),
             "marginal_high": c.get("marginal_high"), "outcome": c["outcome"]}
            for c in checks if c.get("step") is not None
            and c["statistic"] in ("mean", "each", "max", "min")]


def create_app(settings: Settings, store: Store, control: Control) -> Starlette:
    d = Dashboard(settings, store, control)
    routes = [
        Route("/", d.rack_page),
        Route("/history", d.history_page),
        Route("/runs/{run_id}", d.run_page),
        Route("/runs/{run_id}/files/{name}", d.run_file),
        Route("/products/{number}", d.product_page),
        Route("/plans", d.plans_page),
        Route("/plans/{name:path}", d.plan_page),
        Route("/events", d.events),
        Route("/api/control", d.control_info),
        Route("/api/sessions", d.start, methods=["POST"]),
        Route("/api/stop", d.stop, methods=["POST"]),
        Route("/api/health", d.health),
        Route("/static/vendor/chart.js", d.chartjs),
        Mount("/static", StaticFiles(directory=str(HERE / "static")), name="static"),
    ]
    app = Starlette(routes=routes,
                    middleware=[Middleware(SecurityHeaders, loopback_only=settings.loopback_only)],
                    exception_handlers={BadInput: d.on_bad_input,
                                        StoreUnavailable: d.on_store_unavailable,
                                        HTTPException: d.on_http, Exception: d.on_error},
                    on_startup=[d.feed.start], on_shutdown=[d.feed.stop])
    app.state.dashboard = d
    return app
