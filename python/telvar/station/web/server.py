"""telvar-station serve: the dashboard's command. Checks the options, opens the results
database, catches up as every station start does (runs it left unfinished, records
waiting for upload), binds the listening socket and runs the application under uvicorn.

Ctrl+C (or SIGTERM, SIGHUP) stops this station's running devices safely first (RF off,
runs ABORTED), lets the pages see it, then ends the event streams and the server.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import socket
import sys
from pathlib import Path
from typing import Any, List, Optional

import uvicorn

from ..recovery import catch_up
from ..runner import station_name
from ..store import Store, StoreUnavailable, default_url, redact
from .address import is_loopback, parse_listen, url_host
from .app import create_app
from .dashboard import Dashboard, Settings
from .control import Control
from .security import Token, new_token, read_token_file

#: Where Debian's libjs-chart.js puts Chart.js (TELVAR_CHARTJS names another file).
CHARTJS_PLACES = ("/usr/share/javascript/chart.js/chart.min.js",
                  "/usr/share/javascript/chart.js/chart.js")
#: How long open connections get to end once the server stops.
CLOSE_GRACE_S = 2.0
#: Exit status, as the command documents them.
EXIT_DATABASE = 11
EXIT_SERVE = 13
EXIT_USAGE = 64


def _say(text: str) -> None:
    print("telvar-station: %s" % text, file=sys.stderr, flush=True)


def find_chartjs() -> Optional[Path]:
    for place in [os.environ.get("TELVAR_CHARTJS", "")] + list(CHARTJS_PLACES):
        if place and Path(place).is_file():
            return Path(place)
    return None


def bind(host: str, port: int) -> socket.socket:
    """The listening socket (OSError with the reason when it cannot be had)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if host.lower() == "localhost":
        host, family = "127.0.0.1", socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if sys.platform != "win32":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


def serve(options: argparse.Namespace) -> int:
    try:
        host, port = parse_listen(options.listen)
    except ValueError as error:
        _say("--listen: %s" % error)
        return EXIT_USAGE
    loopback = is_loopback(host)
    token: Optional[str] = None
    if options.token_file:
        try:
            token = read_token_file(options.token_file)
        except ValueError as error:
            _say(str(error))
            return EXIT_USAGE
    elif not loopback:
        token = new_token()
    plans_dir = Path(options.plans)
    if not plans_dir.is_dir():
        _say("--plans: %s is not a folder" % plans_dir)
        return EXIT_USAGE
    url = options.db or default_url()
    station = options.station or station_name()
    try:
        store = Store(url)
    except (StoreUnavailable, RuntimeError) as error:
        _say("the results database %s cannot be reached: %s" % (redact(url), error))
        return EXIT_DATABASE
    try:
        control = Control(station, options.device, plans_dir, Path(options.out), store,
                          on_store_problem=_store_problem, operator=options.operator)
    except ValueError as error:
        _say("--device %s" % error)
        return EXIT_USAGE
    catch_up(store, station, _say)
    try:
        sock = bind(host, port)
    except OSError as error:
        _say("cannot listen on %s: %s" % (options.listen, error.strerror or error))
        return EXIT_SERVE

    chartjs = find_chartjs()
    settings = Settings(station=station, database=redact(url), token=Token(token),
                        loopback_only=loopback, chartjs=chartjs)
    app = create_app(settings, store, control)
    config = uvicorn.Config(app, log_level="warning", access_log=False, http="h11",
                            ws="none", lifespan="on", timeout_keep_alive=30)
    _logging()  # after uvicorn's own configuration, which the config object makes
    server = DashboardServer(config, app.state.dashboard)
    bound = sock.getsockname()
    print("Dashboard of station %s on http://%s:%d/ (results database %s%s)"
          % (station, url_host(host), bound[1], redact(url),
             ", live across stations" if store.dialect == "postgresql" else ""), flush=True)
    if options.token_file:  # never printed: whoever may control has the file
        print("Control needs the token of %s" % options.token_file, flush=True)
    elif token is not None:
        print("Control token (the page asks for it; send it as the header "
              "\"Authorization: Bearer TOKEN\"): %s" % token, flush=True)
    if chartjs is None:
        _say("Chart.js is not installed (Debian: libjs-chart.js): the pages show no charts")
    server.run(sockets=[sock])
    store.close()
    return 0


def _store_problem(text: str) -> None:
    if text:
        _say("results database: %s (kept, tried again)" % text)
    else:
        _say("results database: writing again")


class _BadRequestsInOneLine(logging.Filter):
    """uvicorn logs a malformed request with the parser's traceback: the line is enough."""

    def filter(self, record: logging.LogRecord) -> bool:
        if record.getMessage() == "Invalid HTTP request received.":
            record.exc_info = None
            record.exc_text = None
        return True


def _logging() -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("telvar-station: %(message)s"))
    log = logging.getLogger("telvar.station.web")
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    logging.getLogger("uvicorn.error").addFilter(_BadRequestsInOneLine())


class DashboardServer(uvicorn.Server):  # type: ignore[misc]
    """uvicorn's server, ending the way a station ends: the devices first."""

    def __init__(self, config: uvicorn.Config, dashboard: Dashboard) -> None:
        super().__init__(config)
        self.dashboard = dashboard

    def install_signal_handlers(self) -> None:
        super().install_signal_handlers()
        hangup = getattr(signal, "SIGHUP", None)
        if hangup is not None and sys.platform != "win32":
            try:
                asyncio.get_event_loop().add_signal_handler(hangup, self.handle_exit, hangup,
                                                            None)
            except (NotImplementedError, RuntimeError):
                pass

    def handle_exit(self, sig: Any, frame: Any) -> None:
        if not self.should_exit:
            _say("%s: stopping this station's devices safely (RF off), then the dashboard"
                 % signal.Signals(sig).name)
        super().handle_exit(sig, frame)

    async def shutdown(self, sockets: Optional[List[socket.socket]] = None) -> None:
        control = self.dashboard.control
        if control.racks:
            loop = asyncio.get_running_loop()
            done = loop.run_in_executor(None, control.finish)
            while not done.done() and not self.force_exit:
                await asyncio.wait({done}, timeout=0.2)
        self.dashboard.hub.close_all()
        asyncio.get_running_loop().call_later(CLOSE_GRACE_S, self._abort_connections)
        await super().shutdown(sockets)

    def _abort_connections(self) -> None:
        # A client that stopped reading keeps its connection past any close.
        for connection in list(self.server_state.connections):
            transport = getattr(connection, "transport", None)
            if transport is not None:
                transport.abort()
