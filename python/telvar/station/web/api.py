"""The rack page's event stream and the control calls: start a session, stop one run
or all (with the token when the server listens beyond loopback), what the page may
offer, and the server's health."""

from __future__ import annotations

import logging
from typing import Any

from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

from ..ombrel import OmbrelNotFound
from . import inputs
from .dashboard import Dashboard
from .inputs import BadInput
from .live import EventStream, frame
from .security import same_origin

log = logging.getLogger("telvar.station.web")


class Api:
    def __init__(self, dashboard: Dashboard) -> None:
        self.d = dashboard

    async def events(self, request: Request) -> Any:
        peer = "%s:%s" % request.client if request.client else "?"
        client = self.d.hub.attach(peer)
        if client is None:
            raise BadInput("too many pages are watching this station (%d)"
                           % self.d.hub.max_clients, 503)
        client.push(frame(self.d.rack.snapshot()))
        return EventStream(self.d.hub, client)

    async def control_info(self, request: Request) -> Response:
        plans = await run_in_threadpool(self.d.control.plans)
        return JSONResponse({
            "station": self.d.settings.station, "token_required": self.d.settings.token.required,
            "devices": self.d.control.devices(),
            "plans": [{"file": p.file, "name": p.plan.name if p.plan else None,
                       "revision": p.plan.revision if p.plan else None,
                       "steps": p.plan.step_count() if p.plan else None,
                       "problem": p.problem} for p in plans]})

    def _authorize(self, request: Request) -> None:
        if not same_origin(request.headers.items()):
            raise BadInput("a page of another site may not control this station", 403)
        if not self.d.settings.token.allows(request.headers.get("authorization")):
            raise BadInput("control needs this station's token, sent as the header "
                           "\"Authorization: Bearer TOKEN\"", 401)

    async def start(self, request: Request) -> Response:
        self._authorize(request)
        body = await inputs.json_body(request)
        inputs.only_keys(body, ("plan", "devices", "operator"))
        try:
            rack = await run_in_threadpool(self.d.control.start, body)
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
        asked = self.d.control.stop(run_id)
        for one in asked:
            self.d.hub.broadcast(self.d.rack.restyle(one))
        return JSONResponse({"stopping": asked}, status_code=202)

    async def health(self, request: Request) -> Response:
        return JSONResponse({"station": self.d.settings.station,
                             "database": self.d.store.dialect, "following": "LISTEN/NOTIFY"
                             if self.d.feed.listening else "this server's own racks",
                             "database_problem": self.d.feed.problem or None,
                             "event_clients": len(self.d.hub.clients),
                             "event_clients_dropped": self.d.hub.dropped})
