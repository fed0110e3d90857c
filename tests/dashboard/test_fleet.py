"""A line of stations on one real PostgreSQL server (started by the tests): two
stations, each its own `telvar-station run`, show up together on one dashboard's rack
page while they run, fed by LISTEN/NOTIFY; history covers both; and after the database
server restarts, the page follows new runs again."""

from contextlib import ExitStack
from typing import Any, Dict, List

from conftest import FIXTURES, card_text, cards, live, reports, screenshot, station, until
from telvar.testing import quenta_sim

PLAN = str(FIXTURES / "plans" / "short.toml")


def stations_shown(driver: Any) -> Dict[str, List[Any]]:
    shown: Dict[str, List[Any]] = {}
    for card in cards(driver):
        shown.setdefault(card.get_attribute("data-station"), []).append(card)
    return shown


def run_station(name: str, sim: str, db: str, out: str, env: Dict[str, str]) -> Any:
    return station(["run", PLAN, sim, "--db", db, "--station", name, "--out", out], env)


def test_two_stations_on_one_database_show_up_live_on_one_page(postgres, serve, browser,
                                                              station_env, tmp_path):
    db = postgres.new_database()
    server = serve("--db", db, "--listen", "127.0.0.1:0", "--station", "line-watch",
                   "--plans", str(FIXTURES / "plans"))
    live(browser, server.url)
    with ExitStack() as stack:
        sims = [stack.enter_context(quenta_sim(seed=n, options=reports(310000 + n),
                                               offset={"coil_degC": 50.0} if n == 2 else None))
                for n in (1, 2)]
        children = [run_station("line-%s" % name, sim, db, str(tmp_path / name), station_env)
                    for name, sim in zip("AB", sims)]
        # Both stations' cards, each gaining samples while its run goes on.
        until(browser, lambda d: sorted(stations_shown(d)) == ["line-A", "line-B"], 40,
              "both stations' cards")
        counts = {}
        for name in ("line-A", "line-B"):
            first = until(browser, lambda d: int(stations_shown(d)[name][0].get_attribute(
                "data-samples") or 0), 40, "samples of %s" % name)
            counts[name] = (first, until(browser, lambda d: (
                int(stations_shown(d)[name][0].get_attribute("data-samples") or 0) > first
                and stations_shown(d)[name][0].get_attribute("data-state") == "running"
                and int(stations_shown(d)[name][0].get_attribute("data-samples"))), 40,
                "more samples of %s while it runs" % name))
        # The plan is in this dashboard's plans folder: it counts the runs down.
        assert all(card_text(c, ".c-left").endswith(" s left") for c in cards(browser))
        screenshot(browser, "fleet-running")
        outcomes = [child.communicate(timeout=120) for child in children]
    assert [child.returncode for child in children] == [0, 2], outcomes
    until(browser, lambda d: all(c.get_attribute("data-state") == "finished"
                                 for c in cards(d)), 30, "both verdicts")
    shown = stations_shown(browser)
    assert card_text(shown["line-A"][0], ".banner") == "PASS"
    assert card_text(shown["line-B"][0], ".banner") == "FAIL"
    assert card_text(shown["line-B"][0], ".c-product") == "310002"
    assert all(counts[n][1] > counts[n][0] for n in counts)
    screenshot(browser, "fleet")
    status, _, text = server.request("GET", "/history")
    assert status == 200 and "line-A" in text and "line-B" in text

    # The database server restarts: the page is told of the next run all the same.
    postgres.stop()
    postgres.start()
    with quenta_sim(seed=3, options=reports(310003)) as sim:
        child = run_station("line-C", sim, db, str(tmp_path / "C"), station_env)
        until(browser, lambda d: "line-C" in stations_shown(d), 60, "the station after the "
                                                                    "restart")
        child.communicate(timeout=120)
    until(browser, lambda d: card_text(stations_shown(d)["line-C"][0], ".banner") == "PASS", 30,
          "its verdict")
    assert "LISTEN connection" in server.log() and "listening again" in server.log()
