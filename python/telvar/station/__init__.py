"""The test station: plans with limits, verdicts, records and a results database, on a
rack of devices at once.

    from telvar.station import Rack, load_plan
    rack = Rack(load_plan("plan.toml"), ["3", "rfc2217://127.0.0.1:7003"], out_dir="runs")
    rack.start()
    rack.wait()
    print(rack.verdict)

Each device runs Ombrel's own test protocol in an Ombrel process of its own; the station
follows the protocol and samples files, judges them against the plan (telvar.station.plan,
telvar.station.verdict), writes a JSON record and an HTML report per run
(telvar.station.record, telvar.station.report) and stores runs, checks and samples in
SQLite or PostgreSQL (telvar.station.store). Command line: telvar-station (cli.py).
"""

from .plan import Plan, PlanError, load_plan, parse_plan
from .runner import DeviceState, Rack
from .store import Store, StoreUnavailable
from .verdict import Outcome, Verdict

__all__ = ["DeviceState", "Outcome", "Plan", "PlanError", "Rack", "Store",
           "StoreUnavailable", "Verdict", "load_plan", "parse_plan"]
