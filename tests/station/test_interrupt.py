"""Nothing lost: SIGINT and SIGTERM to the station mid-sweep and kill -9 of the station
leave RF off on every device and the runs recorded ABORTED with every sample; a
PostgreSQL restart during a run loses no sample; a database that is down keeps the
record in the run folder until `telvar-station upload`."""

import os
import signal
from contextlib import ExitStack
from pathlib import Path
from typing import List

import pytest

import telvar
from conftest import FIXTURES, run_folder, run_station, samples_rows, station, wait_for
from telvar.protocol import read_protocol, read_samples
from telvar.station import record as rec
from telvar.station.store import Store
from telvar.testing import quenta_sim

PLAN = FIXTURES / "rack.toml"


def rf_is_off(url: str) -> bool:
    """Read back from the device itself, once Ombrel has let it go."""
    wait_for(lambda: url.log().count("disconnected") >= url.log().count(" connected"), 30,
             "Ombrel to let the device go")
    with telvar.Device(com=3, url=url) as device:
        return not device.rf_enabled


def all_samples_stored(store: Store, record: dict) -> None:
    file_samples = read_samples(Path(record["folder"]) / rec.SAMPLES)
    assert file_samples, "the run took no sample"
    assert store.samples(record["run_id"]) == file_samples
    assert record["samples"] == len(file_samples)


def started_sweeps(out: Path, urls: List[str], rows: int = 2) -> None:
    wait_for(lambda: all(run_folder(out, u) and samples_rows(run_folder(out, u)) >= rows
                         for u in urls), 60, "every device in its sweep")


@pytest.mark.parametrize("name", ["SIGINT", "SIGTERM"])
def test_a_signal_stops_every_device_safely(tmp_path: Path, station_env, name: str):
    out = tmp_path / "out"
    db = "sqlite:///" + str(tmp_path / "r.sqlite")
    with ExitStack() as stack:
        urls = [stack.enter_context(quenta_sim(seed=n)) for n in (1, 2)]
        child = station(["run", str(PLAN)] + urls + ["--db", db, "--out", str(out)], station_env)
        started_sweeps(out, urls)
        child.send_signal(getattr(signal, name))
        stdout, stderr = child.communicate(timeout=60)
        assert child.returncode == 4, stdout + stderr  # ABORTED
        assert "%s: stopping every device safely" % name in stderr
        store = Store(db)
        for url in urls:
            assert rf_is_off(url)
            folder = run_folder(out, url)
            record = rec.read_json(folder / rec.RECORD)
            assert record["verdict"] == "ABORTED"
            assert record["cause"] == "stopped by the operator (%s) during step 1 (100 V)" % name
            assert read_protocol(folder / rec.PROTOCOL).ending.signal == "SIGINT"
            assert store.run(record["run_id"])["verdict"] == "ABORTED"
            all_samples_stored(store, record)


def test_a_killed_station_leaves_the_device_safe_and_its_run_aborted(tmp_path: Path,
                                                                       station_env):
    out = tmp_path / "out"
    with quenta_sim(seed=1) as url, quenta_sim(seed=2, interlock="open") as other:
        child = station(["run", str(PLAN), url, "--out", str(out), "--station", "bench-7"],
                        station_env)
        started_sweeps(out, [url])
        os.kill(child.pid, signal.SIGKILL)
        child.communicate(timeout=30)
        # Ombrel heard of its parent's death and stopped safely on its own.
        assert rf_is_off(url)
        folder = run_folder(out, url)
        assert read_protocol(folder / rec.PROTOCOL).ending.signal == "SIGHUP"
        assert not (folder / rec.RECORD).exists()
        # The next start of that station records the run it left.
        done = run_station(["run", str(PLAN), other, "--out", str(tmp_path / "next"),
                            "--station", "bench-7"], station_env)
        assert done.returncode == 3, done.stdout + done.stderr  # the new run: interlock open
        assert "of a station that ended without finishing it: ABORTED" in done.stderr
    record = rec.read_json(folder / rec.RECORD)
    assert record["verdict"] == "ABORTED"
    assert record["cause"].startswith("the station ended without finishing the run during "
                                      "step 1 (100 V); Ombrel stopped safely on SIGHUP")
    store = Store("sqlite:///" + str(tmp_path / "data" / "telvar" / "station.sqlite"))
    assert store.run(record["run_id"])["verdict"] == "ABORTED"
    all_samples_stored(store, record)
    history = run_station(["history", "--station", "bench-7"], station_env)
    assert history.returncode == 0
    assert record["run_id"][:8] in history.stdout and "ABORTED" in history.stdout


def test_a_postgresql_restart_during_a_run_loses_no_sample(tmp_path: Path, station_env,
                                                           postgres):
    out = tmp_path / "out"
    db = postgres.new_database()
    with quenta_sim(seed=1) as url:
        child = station(["run", str(PLAN), url, "--db", db, "--out", str(out)], station_env)
        try:
            started_sweeps(out, [url], rows=3)
            postgres.stop()
            stopped_at = samples_rows(run_folder(out, url))
            wait_for(lambda: samples_rows(run_folder(out, url)) >= stopped_at + 3, 30,
                     "samples while the database is down")
        finally:
            postgres.start()
        stdout, stderr = child.communicate(timeout=90)
    assert child.returncode == 0, stdout + stderr
    assert "results database: writing again" in stderr
    record = rec.read_json(run_folder(out, url) / rec.RECORD)
    assert not (run_folder(out, url) / rec.PENDING).exists()
    store = Store(db)
    assert store.run(record["run_id"])["verdict"] == "PASS"
    all_samples_stored(store, record)


def test_a_database_down_keeps_the_record_for_upload(tmp_path: Path, station_env, postgres):
    out = tmp_path / "out"
    db = postgres.new_database()
    with quenta_sim(seed=1) as url:
        child = station(["run", str(PLAN), url, "--db", db, "--out", str(out)], station_env)
        try:
            started_sweeps(out, [url])
            postgres.stop()
            stdout, stderr = child.communicate(timeout=120)
        finally:
            postgres.start()
    assert child.returncode == 0, stdout + stderr  # the unit passed all the same
    assert "the results database did not get 1 run" in stderr
    folder = run_folder(out, url)
    assert (folder / rec.PENDING).exists()
    record = rec.read_json(folder / rec.RECORD)
    store = Store(db)
    assert store.run(record["run_id"])["state"] == "running"

    done = run_station(["upload", "--db", db], station_env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "uploaded 1 run" in done.stdout
    assert not (folder / rec.PENDING).exists()
    stored = store.run(record["run_id"])
    assert (stored["state"], stored["verdict"]) == ("finished", "PASS")
    all_samples_stored(store, record)
    again = run_station(["upload", "--db", db], station_env)
    assert "nothing to upload" in again.stdout
