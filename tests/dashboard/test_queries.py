"""The pages' reads on SQLite and on a real PostgreSQL server (history by product,
verdict, days, station and plan; yield per day; a quantity's drift across runs), what
the rack page keeps in view, and the checks of the listening address and the token."""

from datetime import date, datetime, timedelta
from typing import Any, Dict, List, Optional

import pytest
from starlette.datastructures import QueryParams

from telvar.station.record import iso
from telvar.station.store import Store
from telvar.station.web import queries
from telvar.station.web.address import is_loopback, parse_listen
from telvar.station.web.inputs import BadInput, history_filters, local_midnight_utc
from telvar.station.web.live import LiveRack, Owner
from telvar.station.web.security import Token, read_token_file

DAY = date(2026, 3, 10)


def at(day: int, hour: int) -> datetime:
    """Local time on DAY + day, as the database keeps it (naive UTC)."""
    return local_midnight_utc(DAY + timedelta(days=day)) + timedelta(hours=hour)


def record(n: int, started: datetime, verdict: str = "PASS", product: int = 1,
           station: str = "s1", plan: str = "p", means: Optional[Dict[int, Any]] = None):
    means = means if means is not None else {1: 0.5, 2: 1.5}
    return {
        "run_id": "run-%03d" % n, "session_id": "session-%03d" % n, "station": station,
        "host": "h", "operator": "o", "started": iso(started),
        "ended": iso(started + timedelta(minutes=1)),
        "plan": {"name": plan, "revision": "1", "sha256": "0" * 64, "path": "p.toml",
                 "text": ""},
        "device": {"port": "3", "com": 3, "product_number": product, "product_id": "x",
                   "firmware_version": "1.20", "firmware_date": "d"},
        "protocol": {"ending": "completed"},
        "steps": [{"number": step, "target_V": 100.0 * step, "amplitude_V": 100.0 * step,
                   "outcome": "PASS", "statistics": {"supply_A": {
                       "mean": mean, "deviation": 0.01, "above": 0.02, "below": 0.02}}}
                  for step, mean in means.items()],
        "checks": [], "verdict": verdict, "cause": None if verdict == "PASS" else "because",
        "folder": "/nowhere",
    }


@pytest.fixture
def store(db_url):
    store = Store(db_url)
    runs = [record(1, at(0, 9), product=334380),
            record(2, at(0, 23), "FAIL", product=334380, station="s2"),
            record(3, at(1, 1), "MARGINAL", product=7, plan="q"),
            record(4, at(2, 12), "PASS", product=334380, means={1: 0.6, 2: float("nan")}),
            record(5, at(2, 13), "ERROR", product=8, means={})]
    for r in runs:
        store.run_finished(r)
    return store


@pytest.mark.parametrize("query, expected", [
    ("", [5, 4, 3, 2, 1]),
    ("product=334380", [4, 2, 1]),
    ("verdict=fail", [2]),
    ("station=s2", [2]),
    ("plan=q", [3]),
    ("from=2026-03-10&to=2026-03-10", [2, 1]),   # a whole local day, its last hour too
    ("from=2026-03-11", [5, 4, 3]),
    ("to=2026-03-11&product=334380", [2, 1]),
    ("from=2026-03-13", []),
])
def test_history_finds_runs_by_product_verdict_days_station_and_plan(store, query, expected):
    rows, more = queries.history(store, history_filters(QueryParams(query)))
    assert [int(r["id"][-3:]) for r in rows] == expected and not more


def test_history_pages_through_older_runs(store):
    first, more = queries.history(store, {}, limit=2)
    second, more_again = queries.history(store, {}, limit=2, offset=2)
    last, no_more = queries.history(store, {}, limit=2, offset=4)
    assert [r["id"] for r in first + second + last] == ["run-%03d" % n for n in (5, 4, 3, 2, 1)]
    assert (more, more_again, no_more) == (True, True, False)


def test_yield_per_day_counts_each_verdict_on_each_local_day(store):
    days = queries.yield_per_day(store, "p", 4, today=DAY + timedelta(days=2))
    assert [(d["day"], d["PASS"], d["FAIL"], d["ERROR"], d["MARGINAL"]) for d in days] == [
        ("2026-03-09", 0, 0, 0, 0), ("2026-03-10", 1, 1, 0, 0), ("2026-03-11", 0, 0, 0, 0),
        ("2026-03-12", 1, 0, 1, 0)]
    assert [d["MARGINAL"] for d in queries.yield_per_day(store, "q", 2, today=DAY + timedelta(
        days=1))] == [0, 1]


def test_drift_gives_each_runs_step_means_oldest_first(store):
    found = queries.drift(store, "p", "supply_A")
    assert [(d["run"], d["means"]) for d in found] == [
        ("run-001", {"1": 0.5, "2": 1.5}), ("run-002", {"1": 0.5, "2": 1.5}),
        ("run-004", {"1": 0.6})]  # a mean that is not a number is left out; no steps, no run
    assert [d["run"] for d in queries.drift(store, "p", "supply_A", limit=2)] == ["run-004"]
    with pytest.raises(ValueError):
        queries.drift(store, "p", "no_such_quantity")


class Mine(Owner):
    def __init__(self, sessions: List[str]) -> None:
        self.mine = sessions

    def owns_session(self, session_id: str) -> bool:
        return session_id in self.mine


def session(name: str, station: str, started: datetime, ended: Optional[datetime] = None):
    return {"id": name, "station": station, "operator": "o", "plan_name": "p",
            "plan_revision": "1", "plan_sha256": "0" * 64, "started": started, "ended": ended,
            "verdict": "PASS" if ended else None}


def card(run: str, session_id: str) -> Dict[str, Any]:
    return {"id": run, "session_id": session_id, "station": "A", "port": "3",
            "product_number": 1, "product_id": "x", "firmware_version": "1.20",
            "firmware_date": "d", "plan_name": "p", "plan_revision": "1", "plan_sha256": "0",
            "started": NOW, "ended": None, "state": "running", "verdict": None, "cause": None,
            "progress_step": 1, "updated": NOW, "operator": "o"}


NOW = datetime(2026, 3, 10, 12, 0)


def test_the_rack_page_keeps_each_stations_running_sessions_or_its_newest():
    rack = LiveRack(Mine([]), everyone=True, clock=lambda: NOW)
    hour = timedelta(hours=1)
    assert rack.set_session(session("old", "A", NOW - 3 * hour, NOW - 2 * hour))
    assert rack.set_session(session("running", "A", NOW - 5 * hour))
    assert rack.set_session(session("B", "B", NOW - 4 * hour, NOW - 3 * hour))
    assert rack.set_session(session("stale", "C", NOW - 30 * hour)) == []  # beyond the day
    assert rack.set_card(card("r1", "old"), []) and rack.set_card(card("r2", "nowhere"), []) == []
    told = rack.set_session(session("new", "A", NOW - hour))
    assert told[-1] == {"type": "drop", "sessions": ["old"]}
    assert sorted(rack.sessions) == ["B", "new", "running"] and rack.cards == {}

    assert rack.set_card(card("r3", "new"), [{"outcome": "FAIL"}, {"outcome": "PASS"}])[0][
        "card"]["counts"] == {"PASS": 1, "MARGINAL": 0, "FAIL": 1}
    rows = [[n, n / 2.0] + [0.0] * 13 for n in (1, 2, 3)]
    assert rack.add_samples("r3", rows[:2])[0]["rows"] == rows[:2]
    assert rack.add_samples("r3", rows)[0]["rows"] == rows[2:]  # each sample once
    assert rack.add_samples("r3", rows) == [] and rack.last_seq("r3") == 3

    own = LiveRack(Mine(["mine"]), everyone=False, clock=lambda: NOW)  # SQLite: its own only
    assert own.set_session(session("theirs", "A", NOW)) == []
    assert own.set_session(session("mine", "A", NOW - 40 * hour))


@pytest.mark.parametrize("text, expected", [
    ("127.0.0.1:8080", ("127.0.0.1", 8080, True)),
    ("[::1]:0", ("::1", 0, True)),
    ("localhost:80", ("localhost", 80, True)),
    ("0.0.0.0:8080", ("0.0.0.0", 8080, False)),
    ("[::]:8080", ("::", 8080, False)),
    ("192.168.1.20:8080", ("192.168.1.20", 8080, False)),
    ("station-7:8080", ("station-7", 8080, False)),  # a name may resolve anywhere tomorrow
    ("8080", None), ("127.0.0.1:", None), ("127.0.0.1:65536", None), ("::1:8080", None),
    ("[::1:8080", None), ("[nonsense]:80", None),
])
def test_the_listening_address_and_whether_it_is_loopback(text, expected):
    if expected is None:
        with pytest.raises(ValueError):
            parse_listen(text)
        return
    host, port = parse_listen(text)
    assert (host, port, is_loopback(host)) == expected


def test_the_token_comes_in_its_header_only_and_a_token_file_must_hold_a_strong_one(tmp_path):
    token = Token("s3cret-s3cret-s3cret")
    assert [token.allows(h) for h in (None, "", "Bearer s3cret-s3cret-s3cret",
                                      "bearer  s3cret-s3cret-s3cret ", "Bearer s3cret",
                                      "Basic s3cret-s3cret-s3cret", "Bearer \u00e9")] == [
        False, False, True, True, False, False, False]
    assert Token(None).allows(None) and not Token(None).required
    for content, good in (("a-token-of-twenty-chars\n", True), ("short\n", False),
                          ("with a space in it, long\n", False), ("", False)):
        path = tmp_path / "token"
        path.write_text(content)
        if good:
            assert read_token_file(str(path)) == content.strip()
        else:
            with pytest.raises(ValueError):
                read_token_file(str(path))
    with pytest.raises(ValueError):
        read_token_file(str(tmp_path / "missing"))


def test_bad_history_parameters_say_what_was_expected():
    for query, words in (("product=12a", "whole number"), ("verdict=ok", "one of PASS"),
                         ("to=yesterday", "a date such as")):
        with pytest.raises(BadInput) as refused:
            history_filters(QueryParams(query))
        assert words in str(refused.value) and refused.value.status == 400
