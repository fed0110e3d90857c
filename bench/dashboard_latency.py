#!/usr/bin/python3
"""The dashboard's live rack: how long after a sample is committed to the results
database the rack page in a browser shows it (goal: p95 within 100 ms).

    bench/dashboard_latency.py QUENTA_SIM OMBREL DB-URL [devices] [plan]

The dashboard runs in this process as `telvar-station serve` would (its application
under uvicorn, its own Control) and starts a session of the plan (default: the example
plan) on `devices` simulators from its control call, as the page's Start does. Each
sample's write time is when the station's writer hands its batch to the database (the
delay counts the write and its commit too); the store's listener also tells when the
batch was committed. A headless Chromium shows the rack page, where a MutationObserver
notes when each card's last sample changes (performance.timeOrigin + now(), the same
clock). With PostgreSQL the page is fed through LISTEN/NOTIFY, as a line's dashboard
is. Prints "RESULT dashboard ..." lines.
"""

from __future__ import annotations

import http.client
import json
import shutil
import statistics
import sys
import tempfile
import threading
import time
from contextlib import ExitStack
from pathlib import Path
from typing import Any, Dict, List

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "python"))

import uvicorn  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from telvar.station.store import Store, redact  # noqa: E402
from telvar.station.web.app import create_app  # noqa: E402
from telvar.station.web.dashboard import Settings  # noqa: E402
from telvar.station.web.control import Control  # noqa: E402
from telvar.station.web.security import Token  # noqa: E402
from telvar.station.web.server import bind, find_chartjs  # noqa: E402
from telvar.testing import quenta_sim  # noqa: E402

OBSERVER = """
window.benchSeen = [];
new MutationObserver((changes) => {
  const now = performance.timeOrigin + performance.now();
  for (const change of changes)
    window.benchSeen.push([change.target.dataset.run, Number(change.target.dataset.lastSeq), now]);
}).observe(document.getElementById("sessions"),
           { subtree: true, attributes: true, attributeFilter: ["data-last-seq"] });
"""


def browser() -> Any:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + tempfile.mkdtemp(prefix="bench-chromium-"),
                     "--window-size=1400,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or
                                            "/usr/bin/chromedriver"), options=options)


def percentile(values: List[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def main() -> int:
    sim, ombrel, url = sys.argv[1], sys.argv[2], sys.argv[3]
    devices = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    plan = Path(sys.argv[5] if len(sys.argv) > 5 else TOP / "examples/station/quenta-sim.toml")
    work = Path(tempfile.mkdtemp(prefix="dashboard-bench-"))
    (work / "plans").mkdir()
    shutil.copy(plan, work / "plans" / plan.name)
    store = Store(url)
    written: Dict[str, Dict[int, float]] = {}
    committed: Dict[str, Dict[int, float]] = {}
    lock = threading.Lock()
    add_samples_many = store.add_samples_many

    def write(batches: Any) -> int:
        now = time.time()
        with lock:
            for run_id, samples in batches.items():
                for seq, _ in samples:  # a write tried again: its last try
                    written.setdefault(run_id, {})[seq] = now
        return add_samples_many(batches)

    def heard(event: Dict[str, Any]) -> None:
        if event["event"] == "samples":
            now = time.time()
            with lock:
                times = committed.setdefault(event["run"], {})
                for seq in range(event["last"] - event["count"] + 1, event["last"] + 1):
                    times[seq] = now

    store.add_samples_many = write  # type: ignore[assignment]
    store.listeners.append(heard)  # before the dashboard's own
    with ExitStack() as stack:
        urls = [stack.enter_context(quenta_sim(seed=n, program=sim))
                for n in range(1, devices + 1)]
        control = Control("bench", urls, work / "plans", work / "runs", store, program=ombrel)
        app = create_app(Settings(station="bench", database=redact(url), token=Token(None),
                                  loopback_only=True, chartjs=find_chartjs()), store, control)
        server = uvicorn.Server(uvicorn.Config(app, log_level="warning", http="h11",
                                               ws="none", lifespan="on"))
        sock = bind("127.0.0.1", 0)
        port = sock.getsockname()[1]
        thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
        thread.start()
        driver = browser()
        stack.callback(driver.quit)
        driver.get("http://127.0.0.1:%d/" % port)
        WebDriverWait(driver, 30).until(lambda d: d.execute_script(
            "return document.getElementById('feed-state').dataset.state") == "live")
        driver.execute_script(OBSERVER)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("POST", "/api/sessions", json.dumps(
            {"plan": plan.name, "devices": urls}), {"Content-Type": "application/json"})
        answer = connection.getresponse()
        if answer.status != 201:
            raise RuntimeError("the session did not start: %s" % answer.read().decode())
        began = time.monotonic()
        for rack in control.racks.values():
            rack.wait()
        wall = time.monotonic() - began
        time.sleep(1.0)  # the last samples' way to the page
        seen = driver.execute_script("return window.benchSeen")
        server.should_exit = True
        thread.join(30)

    shown: Dict[str, Dict[int, float]] = {}
    for run, last, at in seen:
        times = shown.setdefault(run, {})
        first = max(times, default=0) + 1
        for seq in range(first, last + 1):  # a batch appears at once
            times[seq] = at / 1000.0
    def delays(since: Dict[str, Dict[int, float]]) -> List[float]:
        return [(shown[run][seq] - t) * 1000 for run, times in since.items()
                for seq, t in times.items() if seq in shown.get(run, {})]

    ms = delays(written)
    missing = sum(len(times) for times in written.values()) - len(ms)
    after_commit = delays(committed)
    print("RESULT dashboard database=%s devices=%d samples=%d missing=%d wall_s=%.1f "
          "median_ms=%.1f p95_ms=%.1f p99_ms=%.1f max_ms=%.1f commit_to_page_median_ms=%.1f"
          % (store.dialect, devices, len(ms), missing, wall, statistics.median(ms),
             percentile(ms, 0.95), percentile(ms, 0.99), max(ms),
             statistics.median(after_commit)))
    print("load average %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    shutil.rmtree(work, ignore_errors=True)
    return 0 if missing == 0 and percentile(ms, 0.95) <= 100 else 1


if __name__ == "__main__":
    sys.exit(main())
