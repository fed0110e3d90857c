"""The dashboard's application: its routes, middleware and error handlers.

    app = create_app(Settings(...), store, control)
"""

from __future__ import annotations

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from ..store import Store, StoreUnavailable
from .api import Api
from .control import Control
from .dashboard import HERE, Dashboard, Settings
from .inputs import BadInput
from .pages import Pages
from .security import SecurityHeaders


def create_app(settings: Settings, store: Store, control: Control) -> Starlette:
    d = Dashboard(settings, store, control)
    pages, api = Pages(d), Api(d)
    routes = [
        Route("/", pages.rack),
        Route("/history", pages.history),
        Route("/runs/{run_id}", pages.run),
        Route("/runs/{run_id}/files/{name}", pages.run_file),
        Route("/products/{number}", pages.product),
        Route("/plans", pages.plans),
        Route("/plans/{name:path}", pages.plan),
        Route("/events", api.events),
        Route("/api/control", api.control_info),
        Route("/api/sessions", api.start, methods=["POST"]),
        Route("/api/stop", api.stop, methods=["POST"]),
        Route("/api/health", api.health),
        Route("/static/vendor/chart.js", pages.chartjs),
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
