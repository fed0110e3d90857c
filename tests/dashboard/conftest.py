"""Fixtures of the dashboard's tests: `telvar-station serve` as a child process, a
headless Chromium driven by Selenium, plain HTTP requests, and what the station's
tests already have (Ombrel from the build, the station's command, a throw-away
PostgreSQL server), taken from their conftest.

Screenshots go to DASHBOARD_ARTIFACTS (CTest: the build folder's dashboard/screenshots).
"""

from __future__ import annotations

import http.client
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

import pytest

HERE = Path(__file__).resolve().parent
TOP = HERE.parents[1]
FIXTURES = HERE / "fixtures"

# The station's fixtures (Ombrel, the command, PostgreSQL), under a name of their own.
_spec = importlib.util.spec_from_file_location("station_conftest",
                                               TOP / "tests" / "station" / "conftest.py")
assert _spec is not None and _spec.loader is not None
station_conftest = importlib.util.module_from_spec(_spec)
sys.modules["station_conftest"] = station_conftest
_spec.loader.exec_module(station_conftest)
from station_conftest import (db_url, ombrel_path, postgres, station,  # noqa: E402,F401
                              station_env, wait_for)

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
pytest.importorskip("jinja2")

ARTIFACTS = Path(os.environ.get("DASHBOARD_ARTIFACTS") or TOP / "build" / "dashboard-screenshots")


def reports(number: int, product_id: Optional[str] = None,
            firmware_date: Optional[str] = None) -> List[str]:
    """quenta-sim's options for what the simulated device reports of itself."""
    options = ["--product-number", str(number)]
    if product_id is not None:
        options += ["--product-id", product_id]
    if firmware_date is not None:
        options += ["--firmware-date", firmware_date]
    return options


class Server:
    """`telvar-station serve ARGS` with its output collected; url and token once it
    listens."""

    def __init__(self, args: List[str], env: Dict[str, str]) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "telvar.station", "serve"] + args, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out: List[str] = []
        self.err: List[str] = []
        self._readers = [threading.Thread(target=self._drain, args=(s, lines), daemon=True)
                         for s, lines in ((self.process.stdout, self.out),
                                          (self.process.stderr, self.err))]
        for reader in self._readers:
            reader.start()
        line = wait_for(lambda: next((ln for ln in self.out if ln.startswith("Dashboard of")),
                                     None) or self.process.poll() is not None, 30,
                        "the dashboard to listen")
        if self.process.poll() is not None:
            self._readers[1].join(5)
            raise AssertionError("serve ended at once: %s" % "".join(self.err))
        self.url = line.split(" on ", 1)[1].split()[0].rstrip("/")
        self.host, port = self.url.split("//", 1)[1].rsplit(":", 1)
        self.port = int(port)
        token = [ln for ln in self.out if ln.startswith("Control token")]
        self.token: Optional[str] = token[0].rsplit(": ", 1)[1].strip() if token else None

    @staticmethod
    def _drain(stream: Any, lines: List[str]) -> None:
        for line in stream:
            lines.append(line)

    def log(self) -> str:
        return "".join(self.err)

    def stop(self) -> int:
        """Ctrl+C, as an operator ends it; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(90)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for reader in self._readers:
            reader.join(5)
        return self.process.returncode

    def request(self, method: str, path: str, body: Any = None,
                headers: Optional[Dict[str, str]] = None) -> Tuple[int, Dict[str, str], str]:
        return request(self.port, method, path, body, headers)


def request(port: int, method: str, path: str, body: Any = None,
            headers: Optional[Dict[str, str]] = None) -> Tuple[int, Dict[str, str], str]:
    """One HTTP request to 127.0.0.1:port; a dict or list body goes as JSON."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    sent = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
        sent.setdefault("Content-Type", "application/json")
    connection.request(method, path, body=body, headers=sent)
    response = connection.getresponse()
    text = response.read().decode("utf-8", "replace")
    found = {k.lower(): v for k, v in response.getheaders()}
    connection.close()
    return response.status, found, text


def environment(folder: Path, ombrel: str) -> Dict[str, str]:
    """A station child's environment, with its data folder (default database, records
    waiting for upload) in folder."""
    env = dict(os.environ)
    env.update(XDG_DATA_HOME=str(folder / "data"), TELVAR_OMBREL=ombrel,
               PYTHONPATH=str(TOP / "python"), PYTHONDONTWRITEBYTECODE="1")
    return env


@pytest.fixture(scope="module")
def module_env(tmp_path_factory: pytest.TempPathFactory, ombrel_path: str) -> Dict[str, str]:
    return environment(tmp_path_factory.mktemp("station"), ombrel_path)


def stopped_cleanly(server: Server) -> None:
    server.stop()
    assert "Traceback" not in server.log(), server.log()


@pytest.fixture
def serve(station_env: Dict[str, str]) -> Iterator[Any]:
    """serve(ARGS...) starts a dashboard; each is stopped (Ctrl+C) at the test's end."""
    started: List[Server] = []

    def start(*args: str) -> Server:
        server = Server(list(args), station_env)
        started.append(server)
        return server

    yield start
    for server in started:
        stopped_cleanly(server)


def chromium_driver() -> Any:
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    binary = shutil.which("chromium") or "/usr/bin/chromium"
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not (os.access(binary, os.X_OK) and os.access(driver_path, os.X_OK)):
        pytest.skip("no chromium with chromium-driver (Debian: chromium chromium-driver)")
    profile = tempfile.mkdtemp(prefix="dashboard-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    # Headless, and nothing that reaches for the network on its own (the lab's network
    # is closed); root (CI, the fresh-machine chroot) needs --no-sandbox, a chroot may
    # lack /dev/shm.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + profile, "--window-size=1400,1000"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.profile = profile
    return driver


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    driver = chromium_driver()
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(driver.profile, ignore_errors=True)


def screenshot(driver: Any, name: str) -> Path:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / ("%s.png" % name)
    driver.save_screenshot(str(path))
    return path


def until(driver: Any, condition: Any, timeout: float = 30, what: str = "") -> Any:
    """WebDriverWait on a page condition (a function of the driver). An element the
    page replaced meanwhile (a card of a session that gave way) is asked again."""
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, timeout, poll_frequency=0.1,
                         ignored_exceptions=[StaleElementReferenceException]).until(condition,
                                                                                    what)


def cards(driver: Any) -> List[Any]:
    from selenium.webdriver.common.by import By
    return driver.find_elements(By.CSS_SELECTOR, "article.card")


def card_text(card: Any, part: str) -> str:
    """The text of a part of a card (.c-product, .c-identification, .c-cause, ...)."""
    from selenium.webdriver.common.by import By
    return str(card.find_element(By.CSS_SELECTOR, part).get_attribute("textContent"))


def live(driver: Any, url: str) -> None:
    """Opens the rack page and waits until its event stream is up."""
    from selenium.webdriver.common.by import By
    driver.get(url + "/")
    until(driver, lambda d: d.find_element(By.ID, "feed-state").get_attribute("data-state")
          == "live", 30, "the rack page's event stream")
