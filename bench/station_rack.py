#!/usr/bin/python3
"""The test station with eight devices at once: the station's own CPU (its process, not
the Ombrels nor the simulators) as a share of one core, and how long after a sample's
row reached its samples file the row was committed to the results database.

    bench/station_rack.py QUENTA_SIM OMBREL [devices] [plan] [db-url]

A watcher process of its own notes when each row appears (it polls the files every
2 ms); the store tells the benchmark when each batch is committed. Prints
"RESULT station ..." lines.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import ExitStack
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "python"))

from telvar.station import Rack, Store, load_plan  # noqa: E402
from telvar.station.live import PlainView  # noqa: E402
from telvar.testing import quenta_sim  # noqa: E402

WATCHER = r"""
import json, os, sys, time
folders = sys.argv[1:]
seen = {f: [] for f in folders}
stop = os.path.join(os.path.dirname(folders[0]), "stop-watching")
while not os.path.exists(stop):
    for f in folders:
        path = os.path.join(f, "protocol.txt.samples.csv")
        try:
            with open(path, "rb") as file:
                rows = file.read().count(b"\n") - 1
        except OSError:
            continue
        now = time.monotonic()
        while len(seen[f]) < rows:
            seen[f].append(now)
    time.sleep(0.002)
json.dump(seen, sys.stdout)
"""


def main() -> int:
    sim, ombrel = sys.argv[1], sys.argv[2]
    devices = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    plan = load_plan(sys.argv[4] if len(sys.argv) > 4 else TOP / "examples/station/quenta-sim.toml")
    work = Path(tempfile.mkdtemp(prefix="station-bench-"))
    url = sys.argv[5] if len(sys.argv) > 5 else "sqlite:///" + str(work / "results.sqlite")
    store = Store(url)
    committed: dict = {}
    lock = threading.Lock()

    def heard(event: dict) -> None:
        if event["event"] == "samples":
            now = time.monotonic()
            with lock:
                times = committed.setdefault(event["run"], {})
                for seq in range(event["last"] - event["count"] + 1, event["last"] + 1):
                    times[seq] = now

    store.listeners.append(heard)
    with ExitStack() as stack:
        urls = [stack.enter_context(quenta_sim(seed=n, program=sim)) for n in range(1, devices + 1)]
        rack = Rack(plan, urls, out_dir=work, station="bench", store=store, program=ombrel)
        rack.subscribe(PlainView(open(os.devnull, "w")))
        folders = [str(run.folder) for run in rack.runs]
        for folder in folders:
            os.makedirs(folder, exist_ok=True)
        watcher = subprocess.Popen([sys.executable, "-c", WATCHER] + folders,
                                   stdout=subprocess.PIPE, text=True)
        cpu0, wall0 = time.process_time(), time.monotonic()
        rack.start()
        rack.wait()
        cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
        Path(rack.folder, "stop-watching").touch()
        seen = json.loads(watcher.communicate()[0])
    latencies = []
    for run in rack.runs:
        rows = seen[str(run.folder)]
        times = committed.get(run.run_id, {})
        for seq, first_seen in enumerate(rows, 1):
            if seq in times:
                latencies.append((times[seq] - first_seen) * 1000.0)
    latencies.sort()
    samples = sum(len(run.samples) for run in rack.runs)
    verdicts = ",".join(run.verdict.value for run in rack.runs if run.verdict)
    print("devices %d, plan %s (%d steps of %g s), %d samples, verdicts %s"
          % (devices, plan.name, plan.step_count(), plan.sweep.seconds, samples, verdicts))
    print("RESULT station cpu_percent=%.2f cpu_s=%.2f wall_s=%.1f" % (100.0 * cpu / wall, cpu, wall))
    if latencies:
        print("RESULT station_latency samples=%d stored=%d median_ms=%.1f p99_ms=%.1f max_ms=%.1f"
              % (samples, len(latencies), latencies[len(latencies) // 2],
                 latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))], latencies[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
