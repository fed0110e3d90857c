"""A rack of five simulated devices at once, on SQLite and on a real PostgreSQL server:
two good ones, one that reads 0.5 A high (--offset), one with the interlock open and one
whose simulator is killed mid-run. Each verdict and cause as expected, every record
valid against its schema, and the database holding the same runs and every sample."""

import json
import subprocess
import sys
from contextlib import ExitStack
from pathlib import Path

import pytest

from conftest import FIXTURES, run_folder, run_station, samples_rows, station, wait_for
from telvar.protocol import read_samples
from telvar.station import record as rec
from telvar.station.store import Store
from telvar.testing import quenta_sim

PLAN = FIXTURES / "rack.toml"


def test_a_rack_of_five(tmp_path: Path, station_env, db_url):
    pytest.importorskip("jsonschema")
    out = tmp_path / "out"
    with ExitStack() as stack:
        sims = {
            "good": stack.enter_context(quenta_sim(seed=1)),
            "also good": stack.enter_context(quenta_sim(seed=2)),
            "bad": stack.enter_context(quenta_sim(seed=3, offset={"supply_A": 0.5})),
            "interlock": stack.enter_context(quenta_sim(seed=4, interlock="open")),
            "lost": stack.enter_context(quenta_sim(seed=5)),
        }
        child = station(["run", str(PLAN)] + list(sims.values()) +
                        ["--db", db_url, "--out", str(out), "--station", "rack-test",
                         "--operator", "tester"], station_env)
        # The device goes away in its first step.
        wait_for(lambda: (run_folder(out, sims["lost"]) or tmp_path).joinpath(
            rec.SAMPLES).exists() and samples_rows(run_folder(out, sims["lost"])) >= 2,
            60, "samples of the device to lose")
        sims["lost"].kill()
        stdout, stderr = child.communicate(timeout=120)
    assert child.returncode == 3, stdout + stderr  # the worst verdict: ERROR

    records = {}
    for name, url in sims.items():
        folder = run_folder(out, url)
        records[name] = rec.read_json(folder / rec.RECORD)
        rec.validate(records[name])
        assert (folder / rec.REPORT).read_text().count("<svg") == (9 if name != "interlock" else 0)
        assert not (folder / rec.PENDING).exists()
    verdicts = {name: (r["verdict"], r["cause"]) for name, r in records.items()}
    assert verdicts["good"] == ("PASS", None)
    assert verdicts["also good"] == ("PASS", None)
    assert verdicts["bad"][0] == "FAIL"
    assert verdicts["bad"][1].startswith("step 1 (100 V): supply_A max 0.9")
    assert verdicts["bad"][1].endswith(" A > 0.53 A")
    assert verdicts["interlock"] == ("ERROR", "interlock open: Ombrel skipped the amplitude test")
    assert verdicts["lost"][0] == "ERROR"
    assert verdicts["lost"][1].startswith("device call failed during step 1 (100 V): Error at TELVAR_")
    assert records["good"]["counts"] == {"pass": 30, "marginal": 0, "fail": 0}
    good = records["good"]
    assert [len(step["checks"]) for step in good["steps"]] == [11, 11]
    assert all(good["checks"][i]["step"] == step["number"]
               for step in good["steps"] for i in step["checks"])
    assert records["good"]["operator"] == "tester" and records["good"]["station"] == "rack-test"
    assert records["good"]["software"]["ombrel"] == records["good"]["software"]["library"] == "1.20"
    assert "rack-test" in stdout and "report: " in stdout

    summary = rec.read_json(next(out.glob("*/summary.json")))
    assert summary["verdict"] == "ERROR" and len(summary["runs"]) == 5

    # The database holds the same runs, verdicts and every sample of the files.
    store = Store(db_url)
    rows = store.history(station="rack-test")
    assert sorted((r.id, r.verdict, r.cause) for r in rows) == sorted(
        (r["run_id"], r["verdict"], r["cause"]) for r in records.values())
    for name, r in records.items():
        stored = store.run(r["run_id"])
        assert stored is not None and json.loads(stored["record"]) == r
        file_samples = read_samples(Path(r["folder"]) / rec.SAMPLES)
        assert store.samples(r["run_id"]) == file_samples, name
        assert r["samples"] == len(file_samples)
        assert store.count("checks", r["run_id"]) == len(r["checks"])
    assert len(store.history(product=334380, station="rack-test")) == 5

    # The same runs through the command line.
    bad = records["bad"]
    listed = run_station(["history", "--verdict", "fail", "--product", "334380", "--station",
                          "rack-test", "--db", db_url], station_env)
    assert listed.returncode == 0, listed.stderr
    assert [line.split()[0] for line in listed.stdout.splitlines()[1:]] == [bad["run_id"][:8]]
    assert bad["cause"] in listed.stdout
    shown = run_station(["show", bad["run_id"][:8], "--json", "--db", db_url], station_env)
    assert shown.returncode == 0 and json.loads(shown.stdout) == bad
    page = tmp_path / "bad.html"
    shown = run_station(["show", bad["run_id"], "--html", str(page), "--db", db_url], station_env)
    assert shown.returncode == 0 and page.read_text().count("<svg") == 9
    assert run_station(["show", "f" * 40, "--db", db_url], station_env).returncode == 12


def test_an_identity_failure_stops_the_device_before_the_sweep(tmp_path: Path, station_env):
    plan = tmp_path / "wrong-unit.toml"
    plan.write_text(PLAN.read_text().replace("product_number = [300000, 399999]",
                                             "product_number = [1, 99]"))
    out = tmp_path / "out"
    with quenta_sim(seed=1, verbose=True) as url:
        done = subprocess.run([sys.executable, "-m", "telvar.station", "run", str(plan), url,
                               "--out", str(out), "--db", "sqlite:///" + str(tmp_path / "r.db")],
                              env=station_env, capture_output=True, text=True, timeout=60)
        log = url.log()
    assert done.returncode == 2, done.stdout + done.stderr  # FAIL
    record = rec.read_json(run_folder(out, url) / rec.RECORD)
    assert record["verdict"] == "FAIL"
    assert record["cause"] == ("identity: product number 334380 is outside 1 to 99 (the run "
                               "was stopped before the sweep)")
    assert record["protocol"]["stopped_by"] == "identity" and record["steps"] == []
    assert 'command "N"' in log and 'command "BY"' not in log  # RF was never switched on
