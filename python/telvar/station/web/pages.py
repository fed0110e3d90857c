"""The dashboard's pages: the rack (its cards are drawn by rack.js from the event
stream), history, a run with its charts and files, a product, the plans and a plan's
yield and drift. Every page is rendered by Jinja2 with autoescaping, so a text that came
from a device or a plan is shown as text."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict, List, Optional

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, RedirectResponse, Response

from .. import record as rec
from ..quantities import STEP_BY_NAME, STEP_QUANTITIES
from ..report import render_report
from ..verdict import Verdict
from . import inputs, queries
from .dashboard import Dashboard
from .inputs import BadInput
from .security import REPORT_POLICY

#: A run's files the pages link to, with the type each is served as.
RUN_FILES = {
    rec.PROTOCOL: "text/plain; charset=windows-1252",
    rec.SAMPLES: "text/csv; charset=utf-8",
    rec.CONSOLE: "text/plain; charset=windows-1252",
    rec.RECORD: "application/json",
    rec.REPORT: "text/html; charset=utf-8",
}
DEFAULT_DRIFT_QUANTITY = "supply_A"


class Pages:
    def __init__(self, dashboard: Dashboard) -> None:
        self.d = dashboard

    async def rack(self, request: Request) -> Response:
        return self.d.page("rack.html", title="Rack", everyone=self.d.rack.everyone,
                         charts=self.d.settings.chartjs is not None)

    async def history(self, request: Request) -> Response:
        filters = inputs.history_filters(request.query_params)
        offset_text = inputs.single(request.query_params, "offset")
        offset = inputs.whole(offset_text, "offset", 0, 10_000_000) if offset_text else 0
        rows, more = await run_in_threadpool(queries.history, self.d.store, filters,
                                             queries.PAGE_ROWS, offset)
        stations = await run_in_threadpool(queries.stations, self.d.store)
        plans = await run_in_threadpool(queries.plans, self.d.store)
        shown = {k: request.query_params.get(k, "") for k in
                 ("product", "verdict", "from", "to", "station", "plan")}
        following = dict((k, v) for k, v in shown.items() if v)
        following["offset"] = str(offset + queries.PAGE_ROWS)
        return self.d.page("history.html", title="History", rows=rows, more=more, shown=shown,
                         stations=stations, plans=[p["name"] for p in plans],
                         searched=bool(filters), offset=offset, following=following)

    async def run(self, request: Request) -> Response:
        run_id = inputs.run_id(request.path_params["run_id"])
        found = await run_in_threadpool(self.d.store.find_runs, run_id)
        if not found:
            raise BadInput("no run %s in the results database" % run_id, 404)
        if len(found) > 1:
            raise BadInput("more than one run starts with %s: %s" % (run_id, ", ".join(found)))
        if found[0] != run_id:
            return RedirectResponse("/runs/%s" % found[0], status_code=302)
        detail = await run_in_threadpool(queries.run_detail, self.d.store, run_id)
        if detail is None:
            raise BadInput("no run %s in the results database" % run_id, 404)
        row = detail["row"]
        data = {"samples": detail["samples"], "checks": _chart_checks(detail["checks"]),
                "quantities": [{"name": q.name, "unit": q.unit, "electrical": q.electrical}
                               for q in STEP_QUANTITIES]}
        return self.d.page("run.html", title="Run %s" % run_id[:8], row=row,
                         record=detail["record"], checks=detail["checks"],
                         steps=detail["steps"], quantities=STEP_QUANTITIES,
                         files=self._files(row, detail["record"]), data=data,
                         charts=self.d.settings.chartjs is not None)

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
        row = await run_in_threadpool(self.d.store.run, run_id)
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
            samples = await run_in_threadpool(self.d.store.samples, run_id)
            return Response(render_report(record, samples), headers=headers)
        where = "station %s keeps it in %s" % (row["station"], row["folder"]) \
            if row.get("folder") else "the run has no folder"
        raise BadInput("%s of run %s is not on this machine: %s" % (name, run_id[:8], where), 404)

    async def product(self, request: Request) -> Response:
        number = inputs.product_number(request.path_params["number"])
        rows, more = await run_in_threadpool(queries.history, self.d.store, {"product": number},
                                             1000)
        counts = {v.value: sum(r["verdict"] == v.value for r in rows) for v in Verdict}
        return self.d.page("product.html", title="Product %d" % number, number=number, rows=rows,
                         more=more, counts=counts)

    async def plans(self, request: Request) -> Response:
        found = await run_in_threadpool(queries.plans, self.d.store)
        return self.d.page("plans.html", title="Plans", plans=found)

    async def plan(self, request: Request) -> Response:
        name = inputs.text(request.path_params["name"], "plan")
        params = request.query_params
        quantity = inputs.single(params, "quantity") or DEFAULT_DRIFT_QUANTITY
        if quantity not in STEP_BY_NAME:
            raise BadInput("quantity: one of %s" % ", ".join(STEP_BY_NAME))
        days_text = inputs.single(params, "days")
        days = inputs.whole(days_text, "days", 1, 366) if days_text else 30
        found = [p for p in await run_in_threadpool(queries.plans, self.d.store)
                 if p["name"] == name]
        if not found:
            raise BadInput("no runs of a plan named %r in the results database" % name[:200], 404)
        days_rows = await run_in_threadpool(queries.yield_per_day, self.d.store, name, days)
        drift = await run_in_threadpool(queries.drift, self.d.store, name, quantity)
        totals = {v.value: sum(d[v.value] for d in days_rows) for v in Verdict}
        unit = STEP_BY_NAME[quantity].unit
        return self.d.page("plan.html", title="Plan %s" % name, plan=found[0], days=days,
                         quantity=quantity, quantities=STEP_QUANTITIES, yields=days_rows,
                         totals=totals, drift=drift, charts=self.d.settings.chartjs is not None,
                         data={"yield": days_rows, "drift": drift, "quantity": quantity,
                               "unit": unit})

    async def chartjs(self, request: Request) -> Response:
        if self.d.settings.chartjs is None:
            raise BadInput("Chart.js is not installed (Debian: libjs-chart.js)", 404)
        return FileResponse(str(self.d.settings.chartjs), media_type="text/javascript")


def _chart_checks(checks: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The step checks whose bounds a chart of samples can draw."""
    return [{"step": c["step"], "quantity": c["quantity"], "statistic": c["statistic"],
             "low": c.get("low"), "high": c.get("high"), "marginal_low": c.get("marginal_low"),
             "marginal_high": c.get("marginal_high"), "outcome": c["outcome"]}
            for c in checks if c.get("step") is not None
            and c["statistic"] in ("mean", "each", "max", "min")]
