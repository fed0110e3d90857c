"""The results database on SQLite and on a real PostgreSQL server: a new database has
exactly the tables the package declares, one made by the first schema version is
upgraded with its runs kept, samples written twice are stored once, and history finds
runs by product, verdict, date and station."""

from datetime import datetime, timedelta

import sqlalchemy as sa
from alembic.autogenerate import compare_metadata
from alembic.migration import MigrationContext

from telvar.protocol import Sample
from telvar.station import schema
from telvar.station.record import iso
from telvar.station.store import Store


def record(run_id: str, product: int, verdict: str, started: datetime, station: str = "s1"):
    """The smallest record the store takes."""
    return {
        "run_id": run_id, "session_id": "session-" + station, "station": station,
        "host": "h", "operator": "o", "started": iso(started),
        "ended": iso(started + timedelta(minutes=1)),
        "plan": {"name": "p", "revision": "1", "sha256": "0" * 64, "path": "p.toml", "text": ""},
        "device": {"port": "3", "com": 3, "product_number": product, "product_id": "x",
                   "firmware_version": "1.20", "firmware_date": "d"},
        "protocol": {"ending": "completed"},
        "steps": [{"number": 1, "target_V": 100.0, "amplitude_V": 100.0, "outcome": verdict
                   if verdict != "ERROR" else None, "statistics": {}}],
        "checks": [{"kind": "step", "step": 1, "quantity": "supply_A", "statistic": "max",
                    "value": 1.0, "unit": "A", "low": None, "high": 1.5, "marginal_low": None,
                    "marginal_high": None, "outcome": "PASS", "sentence": "fine",
                    "limit": "limit[1]"}],
        "verdict": verdict, "cause": None if verdict == "PASS" else "because",
        "folder": "/nowhere",
    }


def sample(n: int) -> Sample:
    return Sample(time_ms=500 * n, step=1, target=100.0, amplitude=100.0, counted=n > 3,
                  amplitude1=100.0 + n, amplitude2=98.5, drain_voltage=41.0, frequency=13560000 + n,
                  rf_heatsink_temperature=30.0, coil_temperature=28.0, supply_voltage=41.0,
                  supply_current=0.46, supply_heatsink_temperature=29.0)


def differences(store: Store):
    with store.engine.connect() as connection:
        return compare_metadata(MigrationContext.configure(connection), store.metadata)


def test_a_new_database_has_the_declared_schema(db_url):
    store = Store(db_url)
    assert store.upgraded_from == 0
    assert differences(store) == []
    with store.engine.connect() as connection:
        assert schema.database_version(connection) == schema.SCHEMA_VERSION
    assert Store(db_url).upgraded_from == schema.SCHEMA_VERSION  # a second open changes nothing


def test_a_first_version_database_is_upgraded_with_its_runs(db_url):
    engine = sa.create_engine(db_url, future=True)
    with engine.begin() as connection:
        schema.upgrade(connection, target=1)
        v1 = schema.define_tables(sa.MetaData(), 1)
        now = datetime(2026, 1, 2, 3, 4, 5)
        connection.execute(sa.insert(v1["stations"]).values(name="old", host="h",
                                                            first_seen=now, last_seen=now))
        connection.execute(sa.insert(v1["runs"]).values(
            id="r1", station="old", port="3", product_number=334380, plan_name="p",
            plan_revision="1", plan_sha256="0" * 64, started=now, state="finished",
            verdict="PASS"))
    engine.dispose()
    store = Store(db_url)
    assert store.upgraded_from == 1
    assert differences(store) == []
    rows = store.history(product=334380)
    assert [(r.id, r.verdict, r.started) for r in rows] == [("r1", "PASS", now)]
    store.run_progress("r1", {"progress_step": 2})  # a column the upgrade added
    assert store.run("r1")["progress_step"] == 2


def test_samples_written_again_are_stored_once_and_a_finished_run_replaces_its_parts(db_url):
    store = Store(db_url)
    started = datetime(2026, 12, 13, 9, 0, 0)
    store.session_started({"id": "session-s1", "station": "s1", "started": started})
    store.run_started({"id": "r1", "session_id": "session-s1", "station": "s1", "port": "3",
                       "com": 3, "plan_name": "p", "plan_revision": "1",
                       "plan_sha256": "0" * 64, "started": started, "folder": "/x"})
    heard = []
    store.listeners.append(heard.append)
    assert store.add_samples("r1", [(n, sample(n)) for n in (1, 2, 3)]) == 3
    # A batch whose commit was not confirmed comes again with the next rows.
    assert store.add_samples("r1", [(n, sample(n)) for n in (2, 3, 4, 5)]) == 2
    assert store.samples("r1") == [sample(n) for n in range(1, 6)]
    assert heard[-1] == {"event": "samples", "run": "r1", "last": 5, "count": 2}
    done = record("r1", 334380, "FAIL", started)
    store.run_finished(done)
    store.run_finished(done)  # again: the same steps and checks, not twice as many
    assert store.count("checks", "r1") == 1 and store.count("steps", "r1") == 1
    assert store.run("r1")["state"] == "finished"
    # An upload brings every sample of the run folder.
    store.run_finished(done, [sample(n) for n in range(1, 8)])
    assert store.count("samples", "r1") == 7


def test_history_filters_and_finds_runs_by_prefix(db_url):
    store = Store(db_url)
    base = datetime(2026, 12, 1, 8, 0, 0)
    runs = [("a1", 334380, "PASS", 0, "s1"), ("a2", 334380, "FAIL", 1, "s2"),
            ("b1", 334381, "PASS", 2, "s1"), ("b2", 334380, "ERROR", 3, "s1")]
    for run_id, product, verdict, day, station in runs:
        store.run_finished(record(run_id, product, verdict, base + timedelta(days=day), station))
    assert [r.id for r in store.history(product=334380)] == ["b2", "a2", "a1"]
    assert [r.id for r in store.history(verdict="PASS")] == ["b1", "a1"]
    assert [r.id for r in store.history(since=base + timedelta(days=2))] == ["b2", "b1"]
    assert [r.id for r in store.history(station="s2")] == ["a2"]
    assert [r.id for r in store.history(product=334380, station="s1", limit=1)] == ["b2"]
    assert store.history(product=334380)[1].cause == "because"
    assert sorted(store.find_runs("a")) == ["a1", "a2"]
    assert store.find_runs("b2") == ["b2"]
    assert store.find_runs("%") == []
