"""telvar-station: the test station's command line (also python -m telvar.station).

    telvar-station check PLAN
    telvar-station run PLAN DEVICE... [--db URL] [--out DIR] [--station NAME] [--operator NAME]
    telvar-station history [--product N] [--verdict V] [--since DATE] [--station S] [--db URL]
    telvar-station show RUN [--json | --html FILE] [--db URL]
    telvar-station upload [DIR...] [--db URL]
    telvar-station serve [--db URL] [--listen HOST:PORT] [--device DEVICE]... [--plans DIR]

Exit status: the worst verdict of a run (0 PASS, 1 MARGINAL, 2 FAIL, 3 ERROR, 4 ABORTED);
10 a plan with errors; 11 the database cannot be reached; 12 nothing to show or no
Ombrel; 13 the dashboard cannot start; 64 a bad command line. docs/station.md has the
whole story.
"""

from __future__ import annotations

import argparse
import json
import signal
import sys
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, List, NoReturn, Optional, Sequence

from .live import PlainView, make_view, plain_line
from .ombrel import OmbrelNotFound
from .plan import PlanError, describe, load_plan
from .recovery import catch_up, upload
from .report import render_report
from .runner import Rack, pending_folders, station_name
from .store import Store, StoreUnavailable, default_url, redact
from .verdict import EXIT_STATUS, Verdict

EXIT_PLAN = 10
EXIT_DATABASE = 11
EXIT_NOT_FOUND = 12
EXIT_SERVE = 13
EXIT_USAGE = 64


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, "%s: error: %s\n" % (self.prog, message))


def _say(text: str) -> None:
    print("telvar-station: %s" % text, file=sys.stderr, flush=True)


def _open_store(url: Optional[str]) -> Store:
    return Store(url)


# --- check -------------------------------------------------------------------------------

def cmd_check(options: argparse.Namespace) -> int:
    try:
        plan = load_plan(options.plan)
    except PlanError as error:
        print(error, file=sys.stderr)
        return EXIT_PLAN
    sys.stdout.write(describe(plan))
    return 0


# --- run ---------------------------------------------------------------------------------

def cmd_run(options: argparse.Namespace) -> int:
    try:
        plan = load_plan(options.plan)
    except PlanError as error:
        print(error, file=sys.stderr)
        _say("the plan has errors: no device was started")
        return EXIT_PLAN
    url = options.db or default_url()
    station = options.station or station_name()
    store: Optional[Store] = None
    try:
        store = _open_store(url)
    except (StoreUnavailable, RuntimeError) as error:
        _say("the results database %s cannot be reached (%s): the runs go ahead and their "
             "records wait in their run folders for `telvar-station upload`"
             % (redact(url), error))
    if store is not None:
        catch_up(store, station, _say)

    def store_problem(text: str) -> None:
        if text:
            _say("results database: %s (kept, tried again)" % text)
        else:
            _say("results database: writing again")

    try:
        rack = Rack(plan, options.devices, out_dir=options.out, station=station,
                    operator=options.operator, store=store, store_url=url,
                    on_store_problem=store_problem)
    except ValueError as error:
        _say(str(error))
        return EXIT_USAGE
    except OmbrelNotFound as error:
        _say(str(error))
        return EXIT_NOT_FOUND
    print("Plan %s, revision %s, on %d device%s; run folders under %s"
          % (plan.name, plan.revision, len(rack.runs), "" if len(rack.runs) == 1 else "s",
             rack.folder), flush=True)
    view = make_view(rack.snapshot(), "%s rev. %s" % (plan.name, plan.revision))
    rack.subscribe(view)
    stops = _catch_stops(rack)
    try:
        with view:
            rack.start()
            while not rack.wait(0.2):
                pass
    finally:
        for number, handler in stops:
            signal.signal(number, handler)
    if not isinstance(view, PlainView):  # the table may have cut the causes short
        for state in rack.snapshot():
            print(plain_line(state))
    print("Verdict: %s. Summary: %s" % (rack.verdict.value, rack.summary_path))
    if rack.left_for_upload:
        _say("the results database did not get %d run%s: `telvar-station upload` (or the "
             "next run) stores %s" % (len(rack.left_for_upload),
                                       "" if len(rack.left_for_upload) == 1 else "s",
                                       "it" if len(rack.left_for_upload) == 1 else "them"))
    return rack.verdict.exit_status


def _catch_stops(rack: Rack) -> List[Any]:
    """Ctrl+C, SIGTERM (and SIGHUP, Ctrl+Break) stop every device safely, once."""
    names = ["SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK"]
    seen: List[int] = []
    old = []

    def handler(number: int, frame: Any) -> None:
        name = signal.Signals(number).name
        if seen:
            _say("%s: still stopping safely; waiting for Ombrel to switch RF off" % name)
            return
        seen.append(number)
        _say("%s: stopping every device safely (RF off, files closed)" % name)
        rack.stop(signal_name=name)

    for name in names:
        number = getattr(signal, name, None)
        if number is not None:
            try:
                old.append((number, signal.signal(number, handler)))
            except (OSError, ValueError):
                pass
    return old


# --- history, show, upload -----------------------------------------------------------------

def _since(text: str) -> datetime:
    """A date (local midnight) or a date and time, local unless it names its zone."""
    try:
        value = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a date such as 2026-12-13 or "
                                         "2026-12-13T08:00, got %r" % text) from None
    if value.tzinfo is None:
        value = value.astimezone()  # the local zone
    return value.astimezone(timezone.utc).replace(tzinfo=None)


def _local(moment: Optional[datetime]) -> str:
    if moment is None:
        return ""
    return moment.replace(tzinfo=timezone.utc).astimezone().strftime("%Y-%m-%d %H:%M:%S")


def cmd_history(options: argparse.Namespace) -> int:
    try:
        store = _open_store(options.db)
        rows = store.history(product=options.product, verdict=options.verdict,
                             since=options.since, station=options.station, plan=options.plan,
                             limit=options.limit)
    except StoreUnavailable as error:
        _say("the results database %s cannot be reached: %s" % (redact(options.db or default_url()),
                                                                error))
        return EXIT_DATABASE
    if options.json:
        print(json.dumps([{"run_id": r.id, "started": _local(r.started), "station": r.station,
                           "port": r.port, "product_number": r.product_number,
                           "plan": r.plan_name, "revision": r.plan_revision,
                           "verdict": r.verdict or r.state, "cause": r.cause,
                           "folder": r.folder} for r in rows], indent=1))
        return 0
    line = "%-8s  %-19s  %-12s  %-21s  %-9s  %-24s  %-8s  %s"
    print(line % ("RUN", "STARTED", "STATION", "DEVICE", "PRODUCT", "PLAN", "VERDICT", "CAUSE"))
    for r in rows:
        print(line
              % (r.id[:8], _local(r.started), r.station[:12],
                 r.port.replace("rfc2217://", "")[-21:],
                 "" if r.product_number is None else r.product_number,
                 ("%s (%s)" % (r.plan_name, r.plan_revision))[-24:],
                 r.verdict or r.state, r.cause or ""))
    return 0


def cmd_show(options: argparse.Namespace) -> int:
    try:
        store = _open_store(options.db)
        found = store.find_runs(options.run)
        if len(found) != 1:
            _say("%s: %s" % (options.run, "no such run" if not found else
                             "more than one run starts so: %s" % ", ".join(f[:12] for f in found)))
            return EXIT_NOT_FOUND
        row = store.run(found[0])
        samples = store.samples(found[0])
    except StoreUnavailable as error:
        _say("the results database cannot be reached: %s" % error)
        return EXIT_DATABASE
    assert row is not None
    if not row["record"]:
        _say("run %s has no record yet (%s)" % (found[0], row["state"]))
        return EXIT_NOT_FOUND
    record = json.loads(row["record"])
    if options.json:
        print(json.dumps(record, indent=2))
    elif options.html:
        Path(options.html).write_text(render_report(record, samples), encoding="utf-8")
        print(options.html)
    else:
        _print_record(record)
    return 0


def _print_record(record: Any) -> None:
    device = record["device"]
    print("Run %s: %s%s" % (record["run_id"], record["verdict"],
                            ": " + record["cause"] if record["cause"] else ""))
    print("Device %s, product number %s, %s, firmware %s (%s)"
          % (device["port"], device["product_number"], device["product_id"],
             device["firmware_version"], device["firmware_date"]))
    print("Plan %s, revision %s; station %s, operator %s; %s to %s"
          % (record["plan"]["name"], record["plan"]["revision"], record["station"],
             record["operator"], record["started"], record["ended"]))
    for check in record["checks"]:
        print("  %-8s %s" % (check["outcome"], check["sentence"]))
    print("Folder: %s" % record["folder"])


def cmd_upload(options: argparse.Namespace) -> int:
    folders = pending_folders(options.dirs)
    if not folders:
        print("nothing to upload")
        return 0
    try:
        store = _open_store(options.db)
        count, problems = upload(store, folders, lambda text: print(text))
    except StoreUnavailable as error:
        _say("the results database cannot be reached: %s" % error)
        return EXIT_DATABASE
    for problem in problems:
        _say(problem)
    print("uploaded %d run%s" % (count, "" if count == 1 else "s"))
    return 1 if problems else 0


def cmd_serve(options: argparse.Namespace) -> int:
    try:  # the dashboard's libraries only when it is asked for
        from .web.server import serve
    except ImportError as error:
        _say("the dashboard needs Starlette, uvicorn and Jinja2 (Debian: python3-starlette "
             "python3-uvicorn python3-jinja2): %s" % error)
        return EXIT_SERVE
    return serve(options)


# --- The parser ----------------------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    p = _Parser(prog="telvar-station", description="A test station: runs a plan on a rack "
                "of QUENTA devices at once (one Ombrel each), judges every step against the "
                "plan's limits and keeps records and results.",
                epilog="Exit status: the worst verdict (0 PASS, 1 MARGINAL, 2 FAIL, 3 ERROR, "
                       "4 ABORTED); 10 plan errors; 11 database unreachable; 12 not found; "
                       "13 the dashboard cannot start; 64 bad command line.")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    db_help = "results database: sqlite:///PATH or postgresql://USER@HOST/DB (default: %s)" \
        % default_url()

    c = sub.add_parser("check", help="validate a plan and show what it runs and checks")
    c.add_argument("plan")
    c.set_defaults(handler=cmd_check)

    r = sub.add_parser("run", help="run a plan on devices at once")
    r.add_argument("plan")
    r.add_argument("devices", nargs="+", metavar="DEVICE",
                   help="COM number, tty path, rfc2217://HOST:PORT or product:N (the port "
                        "whose device reports product number N)")
    r.add_argument("--db", help=db_help)
    r.add_argument("--out", default=".", help="where the session folder goes (default: .)")
    r.add_argument("--station", help="this station's name (default: the host name)")
    r.add_argument("--operator", help="who runs the test (default: the user)")
    r.set_defaults(handler=cmd_run)

    h = sub.add_parser("history", help="list stored runs, newest first")
    h.add_argument("--product", type=int, help="product number")
    h.add_argument("--verdict", type=str.upper, choices=[v.value for v in Verdict])
    h.add_argument("--since", type=_since, help="date or date and time (local)")
    h.add_argument("--station")
    h.add_argument("--plan", help="plan name")
    h.add_argument("--limit", type=int, default=100, help="at most this many (0: all)")
    h.add_argument("--json", action="store_true", help="as JSON")
    h.add_argument("--db", help=db_help)
    h.set_defaults(handler=cmd_history)

    s = sub.add_parser("show", help="one run: summary, --json record or --html report")
    s.add_argument("run", help="run id or its first characters")
    group = s.add_mutually_exclusive_group()
    group.add_argument("--json", action="store_true", help="print the JSON record")
    group.add_argument("--html", metavar="FILE", help="write the HTML report")
    s.add_argument("--db", help=db_help)
    s.set_defaults(handler=cmd_show)

    u = sub.add_parser("upload", help="store records the database did not get")
    u.add_argument("dirs", nargs="*", metavar="DIR",
                   help="folders to search for runs waiting for upload (default: those the "
                        "station noted)")
    u.add_argument("--db", help=db_help)
    u.set_defaults(handler=cmd_upload)

    v = sub.add_parser("serve", help="the dashboard in a browser: the rack live, history, "
                                     "runs, products and plans")
    v.add_argument("--db", help=db_help)
    v.add_argument("--listen", default="127.0.0.1:8080", metavar="HOST:PORT",
                   help="where the dashboard listens (default: 127.0.0.1:8080; port 0: any "
                        "free port). Beyond loopback, control needs a token")
    v.add_argument("--station", help="this station's name (default: the host name)")
    v.add_argument("--device", action="append", default=[], metavar="DEVICE",
                   help="a device of this station the page may start and stop (COM number, "
                        "tty path or rfc2217://HOST:PORT; repeatable)")
    v.add_argument("--plans", default=".", metavar="DIR",
                   help="the plans the page offers: the *.toml files in DIR (default: .)")
    v.add_argument("--out", default=".", help="where sessions started from the page put "
                                              "their folders (default: .)")
    v.add_argument("--operator", help="who runs the tests (default: the user; the page may "
                                      "name another)")
    v.add_argument("--token-file", metavar="FILE",
                   help="the control token, the first line of FILE (default: a new token, "
                        "printed at the start, when listening beyond loopback)")
    v.set_defaults(handler=cmd_serve)
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    options = parser().parse_args(argv)
    status: int = options.handler(options)
    return status


__all__ = ["EXIT_DATABASE", "EXIT_NOT_FOUND", "EXIT_PLAN", "EXIT_SERVE", "EXIT_STATUS",
           "EXIT_USAGE", "main", "parser"]
