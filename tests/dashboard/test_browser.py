"""The dashboard in a real browser (headless Chromium through Selenium) against a rack
of two simulators, one of them out of limits (--offset coil_degC=50), served beyond
loopback so control needs the token:

- starting without the token is refused on the page and starts nothing; with it, every
  card shows its device's identity, its values change while the sweep runs, and the
  verdict banners end PASS and FAIL with the cause;
- history finds the failed run by its product number and its page draws every sample
  with its bounds; product and plan pages;
- stopping a device from the page leaves its RF off (read back) and the run ABORTED;
- the control calls refuse a missing or wrong token, and another site's page.

Screenshots of each page go under the build folder.
"""

import json
from contextlib import ExitStack
from typing import Any, Dict

import pytest

from conftest import (FIXTURES, Server, card_text, cards, live, reports, screenshot,
                      stopped_cleanly, until)
from telvar.station.store import Store
from telvar.testing import quenta_sim

GOOD, BAD = 300001, 300002


@pytest.fixture(scope="module")
def rack(module_env: Dict[str, str], tmp_path_factory: pytest.TempPathFactory):
    """Two simulators and a dashboard for them on every address (0.0.0.0)."""
    folder = tmp_path_factory.mktemp("rack")
    url = "sqlite:///%s" % (folder / "results.sqlite")
    with ExitStack() as stack:
        good = stack.enter_context(quenta_sim(seed=1, options=reports(GOOD)))
        bad = stack.enter_context(quenta_sim(seed=2, options=reports(BAD),
                                             offset={"coil_degC": 50.0}))
        server = Server(["--db", url, "--listen", "0.0.0.0:0", "--station", "rack-1",
                         "--plans", str(FIXTURES / "plans"), "--out", str(folder / "out"),
                         "--device", good, "--device", bad], module_env)
        try:
            yield {"server": server, "good": good, "bad": bad, "db": url}
        finally:
            stopped_cleanly(server)


def by_product(driver: Any) -> Dict[int, Any]:
    return {int(card_text(c, ".c-product")): c for c in cards(driver)}


def start_from_page(driver: Any, plan: str, devices: Any) -> None:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.ID, "plan")).select_by_value(plan)
    for box in driver.find_elements(By.CSS_SELECTOR, "#devices input"):
        if (box.get_attribute("value") in devices) != box.is_selected():
            box.click()
    driver.find_element(By.ID, "start").click()


def message(driver: Any) -> Any:
    from selenium.webdriver.common.by import By
    return driver.find_element(By.ID, "control-message")


@pytest.fixture(scope="module")
def session(rack, browser):
    """The page's session on both devices: what the page showed on the way."""
    from selenium.webdriver.common.by import By
    server = rack["server"]
    seen: Dict[str, Any] = {}
    live(browser, server.url)
    assert browser.find_element(By.ID, "token-label").is_displayed()
    start_from_page(browser, "short.toml", [rack["good"], rack["bad"]])
    until(browser, lambda d: "refused" in message(d).get_attribute("class"), 20,
          "the refusal of a start without the token")
    seen["refusal"] = message(browser).text
    seen["busy"] = [d["busy"] for d in json.loads(server.request("GET", "/api/control")[2])
                    ["devices"]]
    screenshot(browser, "rack-refused")

    browser.find_element(By.ID, "token").send_keys(server.token)
    start_from_page(browser, "short.toml", [rack["good"], rack["bad"]])
    until(browser, lambda d: len(cards(d)) == 2 and all(
        card_text(c, ".c-firmware") != "…" for c in cards(d)), 30, "two cards with identities")
    seen["identities"] = {n: (card_text(c, ".c-identification"), card_text(c, ".c-firmware"),
                              card_text(c, ".c-plan")) for n, c in by_product(browser).items()}

    def amplitude(d: Any) -> str:
        return card_text(by_product(d)[GOOD], '.v[data-q="amplitude1_V"]')

    first = until(browser, lambda d: amplitude(d) != "–" and amplitude(d), 30, "a first sample")
    seen["values"] = [first, until(browser, lambda d: amplitude(d) != first and amplitude(d),
                                   30, "the value to change")]
    seen["running"] = card_text(by_product(browser)[GOOD], ".c-step")
    screenshot(browser, "rack-running")
    until(browser, lambda d: all(c.get_attribute("data-state") == "finished" for c in cards(d)),
          60, "both verdicts")
    seen["verdicts"] = {n: (card_text(c, ".banner"), card_text(c, ".c-cause"))
                        for n, c in by_product(browser).items()}
    screenshot(browser, "rack")
    seen["runs"] = {n: c.get_attribute("data-run") for n, c in by_product(browser).items()}
    return seen


def test_a_start_without_the_token_is_refused_on_the_page(session):
    assert "token" in session["refusal"] and session["refusal"].startswith("Not started")
    assert session["busy"] == [False, False]


def test_the_cards_show_identity_live_values_and_verdicts(session):
    for number in (GOOD, BAD):
        assert session["identities"][number] == ("QUENTA HV RF generator, simulated",
                                                 "1.20 (Apr 20 2015)", "Dashboard short rev. 1")
    assert session["values"][0] != session["values"][1]
    assert session["running"].startswith("step ") and "/2 at " in session["running"]
    assert session["verdicts"][GOOD] == ("PASS", "")
    banner, cause = session["verdicts"][BAD]
    assert banner == "FAIL"
    assert cause.startswith("step 1 (100 V): coil_degC max 7") and cause.endswith(
        " degC > 60.00 degC")


def test_history_finds_the_run_by_product_and_its_page_draws_the_samples(rack, session,
                                                                        browser):
    from selenium.webdriver.common.by import By
    server = rack["server"]
    browser.get(server.url + "/history")
    field = browser.find_element(By.NAME, "product")
    field.send_keys(str(BAD))
    field.submit()
    until(browser, lambda d: "product=%d" % BAD in d.current_url, 10)
    rows = browser.find_elements(By.CSS_SELECTOR, "table.runs tbody tr")
    assert [r.get_attribute("data-run") for r in rows] == [session["runs"][BAD]]
    screenshot(browser, "history")
    rows[0].find_element(By.CSS_SELECTOR, "td a").click()

    run_id = session["runs"][BAD]
    until(browser, lambda d: d.current_url.endswith("/runs/" + run_id), 10)
    stored = Store(rack["db"]).count("samples", run_id)
    assert stored > 0
    drawn = until(browser, lambda d: d.execute_script("""
        const figures = document.querySelectorAll("#charts figure");
        if (figures.length !== 9) return null;
        return Array.from(figures, (f) => {
          const chart = Chart.getChart(f.querySelector("canvas"));
          return [f.dataset.quantity, chart.data.datasets.map((s) => s.data.length)];
        });"""), 20, "nine charts")
    drawn = dict(drawn)
    assert all(lengths[0] == stored for lengths in drawn.values()), drawn
    assert drawn["coil_degC"][1] > 0 and drawn["coil_degC"][2] > 0  # bounds, marginal band
    assert browser.find_element(By.ID, "verdict").text == "FAIL"
    links = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "#files a")]
    assert links == ["protocol.txt", "protocol.txt.samples.csv", "console.log", "record.json",
                     "report.html"]
    screenshot(browser, "run")
    status, headers, text = server.request("GET", "/runs/%s/files/record.json" % run_id)
    assert status == 200 and '"verdict": "FAIL"' in text

    browser.find_element(By.CSS_SELECTOR, "#identity a[href^='/products/']").click()
    until(browser, lambda d: d.current_url.endswith("/products/%d" % BAD), 10)
    assert "FAIL" in browser.find_element(By.CSS_SELECTOR, "table.runs").text
    screenshot(browser, "product")
    browser.get(server.url + "/plans/Dashboard%20short?quantity=coil_degC")
    bars = until(browser, lambda d: d.execute_script(
        "const c = Chart.getChart(document.getElementById('yield-chart'));"
        "return c && c.data.datasets.map((s) => s.data.reduce((a, b) => a + b, 0));"), 10)
    assert bars[:3] == [1, 0, 1]  # PASS, MARGINAL, FAIL
    screenshot(browser, "plan")


def test_stopping_a_device_from_the_page_leaves_rf_off_and_the_run_aborted(rack, session,
                                                                          browser):
    import telvar
    from selenium.webdriver.common.by import By
    server = rack["server"]
    live(browser, server.url)
    start_from_page(browser, "long.toml", [rack["good"]])

    def running(d: Any) -> Any:
        found = [c for c in cards(d) if c.get_attribute("data-state") == "running"
                 and c.get_attribute("data-samples")]
        return found[0] if found else None

    card = until(browser, running, 40, "the long run's first samples")
    run_id = card.get_attribute("data-run")
    card.find_element(By.CSS_SELECTOR, ".c-stop").click()
    until(browser, lambda d: d.find_element(
        By.CSS_SELECTOR, 'article[data-run="%s"]' % run_id).get_attribute("data-verdict")
        == "ABORTED", 40, "the ABORTED banner")
    stopped = browser.find_element(By.CSS_SELECTOR, 'article[data-run="%s"]' % run_id)
    assert card_text(stopped, ".c-cause").startswith("stopped by the operator (SIGINT) during step ")
    screenshot(browser, "rack-stopped")
    with telvar.Device(com=3, url=rack["good"]) as device:
        assert device.rf_enabled is False
    assert Store(rack["db"]).run(run_id)["verdict"] == "ABORTED"


@pytest.mark.parametrize("headers, status", [
    ({}, 401),
    ({"Authorization": "Bearer not-the-token"}, 401),
    ({"Authorization": "Basic TOKEN"}, 401),
    ({"Authorization": "Bearer TOKEN", "Origin": "http://evil.example"}, 403),
    ({"Authorization": "Bearer TOKEN"}, 202),
])
def test_control_beyond_loopback_needs_the_token(rack, headers, status):
    server = rack["server"]
    sent = {k: v.replace("TOKEN", server.token) for k, v in headers.items()}
    got, answer_headers, text = server.request("POST", "/api/stop", {}, sent)
    assert got == status, text
    if status == 401:
        assert answer_headers["www-authenticate"] == "Bearer"
    assert server.request("GET", "/")[0] == 200  # watching needs none
    assert server.request("GET", "/history")[0] == 200
