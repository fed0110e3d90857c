#!/usr/bin/python3
"""The results database at scale: `history --product N` over 100 000 stored runs
(generated), and the storage a 10-minute run takes (1200 samples, ten steps, 160
checks and its record).

    bench/station_history.py DB-URL [runs]

The URL names an empty database (sqlite:///PATH, or postgresql:// with the PG*
variables of pg_virtualenv). Prints "RESULT ..." lines.
"""

from __future__ import annotations

import os
import random
import statistics
import subprocess
import sys
import time
from datetime import datetime, timedelta
from pathlib import Path

import sqlalchemy as sa

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "python"))

from telvar.protocol import Sample  # noqa: E402
from telvar.station.record import iso  # noqa: E402
from telvar.station.store import Store  # noqa: E402

PRODUCTS = 40_000
STATIONS = ["line-%d" % n for n in range(1, 9)]


def generate(store: Store, count: int) -> None:
    """count finished runs over a year, a few per product number."""
    rng = random.Random(7)
    start = datetime(2026, 1, 1)
    with store.engine.begin() as connection:
        for name in STATIONS:
            connection.execute(sa.insert(store.t["stations"]).values(
                name=name, host=name, first_seen=start, last_seen=start))
        rows = []
        for n in range(count):
            started = start + timedelta(seconds=rng.randrange(365 * 86400))
            verdict = rng.choices(["PASS", "MARGINAL", "FAIL", "ERROR", "ABORTED"],
                                  [90, 4, 4, 1, 1])[0]
            rows.append(dict(
                id="%08x-0000-4000-8000-%012x" % (rng.getrandbits(32), n), session_id=None,
                station=rng.choice(STATIONS), operator="op", port="3", com=3,
                product_number=300000 + rng.randrange(PRODUCTS), product_id="QUENTA",
                firmware_version="1.20", firmware_date="Apr 20 2015", plan_name="QUENTA",
                plan_revision="1", plan_sha256="0" * 64, started=started,
                ended=started + timedelta(minutes=10), state="finished", verdict=verdict,
                cause=None if verdict == "PASS" else "step 3 (300 V): supply_A max 1.62 A > 1.50 A",
                ending="completed", folder="/runs/%d" % n, record=None))
            if len(rows) == 5000:
                connection.execute(sa.insert(store.t["runs"]), rows)
                rows = []
        if rows:
            connection.execute(sa.insert(store.t["runs"]), rows)


def size(store: Store) -> int:
    """Bytes the database takes."""
    with store.engine.connect() as connection:
        if store.dialect == "postgresql":
            return int(connection.execute(sa.text("SELECT pg_database_size(current_database())"))
                       .scalar())
        connection.execute(sa.text("PRAGMA wal_checkpoint(TRUNCATE)"))
        pages = connection.execute(sa.text("PRAGMA page_count")).scalar()
        page = connection.execute(sa.text("PRAGMA page_size")).scalar()
        return int(pages) * int(page)


def ten_minute_run(store: Store, run_id: str) -> None:
    """A run as a 10-minute sweep leaves it: ten steps of 60 s (1210 samples), 16 checks
    a step, its record with the plan text."""
    started = datetime(2027, 1, 1)
    plan_text = (TOP / "examples/station/quenta-sim.toml").read_text()
    store.run_started({"id": run_id, "session_id": None, "station": "line-1", "operator": "op",
                       "port": "3", "com": 3, "plan_name": "QUENTA", "plan_revision": "1",
                       "plan_sha256": "0" * 64, "started": started, "folder": "/runs/x"})
    samples = []
    for step in range(1, 11):
        for n in range(121):
            a = 40.0 * step
            samples.append(Sample(500 * len(samples), step, a, a, n > 10, a + 0.001 * n,
                                  a * 0.985, 41.0 + step, 13560280 + n, 30.0 + n / 100,
                                  28.0 + n / 100, 41.0 + step, 0.46 * step, 29.0))
    for first in range(0, len(samples), 2):  # as they arrive: two a second
        store.add_samples(run_id, list(enumerate(samples[first:first + 2], first + 1)))
    statistic = {"mean": 1.0, "deviation": 0.001, "above": 0.002, "below": 0.002}
    quantities = ["amplitude1_V", "amplitude2_V", "drain_V", "frequency_Hz", "rf_heatsink_degC",
                  "coil_degC", "supply_V", "supply_A", "supply_heatsink_degC"]
    checks = [{"kind": "step", "step": s, "amplitude_V": 40.0 * s, "quantity": q,
               "statistic": "mean", "value": 1.0, "unit": "V", "low": 0.9, "high": 1.1,
               "marginal_low": 0.95, "marginal_high": 1.05, "outcome": "PASS",
               "sentence": "step %d (%d V): %s mean 1.00 V within 0.90 to 1.10 V" % (s, 40 * s, q),
               "limit": "limit[1]", "samples": None}
              for s in range(1, 11) for q in quantities + quantities[:7]]
    record = {
        "run_id": run_id, "session_id": None, "station": "line-1", "host": "h", "operator": "op",
        "started": iso(started), "ended": iso(started + timedelta(minutes=10)),
        "plan": {"name": "QUENTA", "revision": "1", "sha256": "0" * 64, "path": "p.toml",
                 "text": plan_text},
        "device": {"port": "3", "com": 3, "product_number": 334380, "product_id": "QUENTA",
                   "firmware_version": "1.20", "firmware_date": "Apr 20 2015"},
        "protocol": {"ending": "completed"},
        "steps": [{"number": s, "target_V": 40.0 * s, "amplitude_V": 40.0 * s, "outcome": "PASS",
                   "samples": 121, "statistics": {q: statistic for q in quantities}}
                  for s in range(1, 11)],
        "checks": checks, "verdict": "PASS", "cause": None, "folder": "/runs/x",
    }
    store.run_finished(record)


def main() -> int:
    url = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    store = Store(url)
    t0 = time.monotonic()
    generate(store, count)
    print("%s: %d runs generated in %.1f s" % (store.dialect, count, time.monotonic() - t0))
    with store.engine.connect() as connection:
        if store.dialect == "postgresql":
            connection.execute(sa.text("ANALYZE"))
            connection.commit()
    rng = random.Random(11)
    times, found = [], []
    for _ in range(50):
        product = 300000 + rng.randrange(PRODUCTS)
        t = time.perf_counter()
        rows = store.history(product=product)
        times.append((time.perf_counter() - t) * 1000.0)
        found.append(len(rows))
    times.sort()
    print("RESULT history_%s runs=%d median_ms=%.2f max_ms=%.2f runs_per_product=%.1f"
          % (store.dialect, count, statistics.median(times), times[-1], statistics.mean(found)))
    # The command as an operator types it: Python's start and imports included.
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    t = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "telvar.station", "history", "--product",
                           "300123", "--db", url], env=env, capture_output=True, text=True)
    command_ms = (time.perf_counter() - t) * 1000.0
    print("RESULT history_command_%s ms=%.0f status=%d" % (store.dialect, command_ms,
                                                         done.returncode))
    before = size(store)
    for n in range(10):
        ten_minute_run(store, "ten-minute-%d" % n)
    per_run = (size(store) - before) / 10.0
    print("RESULT storage_%s bytes_per_10_minute_run=%.0f" % (store.dialect, per_run))
    return 0


if __name__ == "__main__":
    sys.exit(main())
