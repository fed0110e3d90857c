"""Hostile input: texts with markup from a device (its product identification and
firmware date) and from a plan (name, revision) are shown as text on every page;
malformed and oversized requests get a clear status and the server goes on; a client
that never reads its event stream holds up neither a run nor the other pages."""

import asyncio
import json
import socket
import threading
import time
from typing import Any, Dict, List

from conftest import FIXTURES, card_text, cards, live, reports, screenshot, until, wait_for
from telvar.station.store import Store
from telvar.station.web import live as live_module
from telvar.station.web.live import EventStream, Hub
from telvar.testing import quenta_sim

PRODUCT_ID = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">QUENTA & co'
FIRMWARE_DATE = "<b>x</b>"
PLAN_NAME = "<img src=x onerror=window.__pwned=3>Hostile"
PLAN = "markup.toml"

# Nothing but the dashboard's own scripts, and no image, on any page.
INJECTED = """
    return [window.__pwned === undefined,
            document.querySelectorAll("img, iframe, object, embed").length,
            Array.from(document.scripts).filter(
              (s) => !s.src.startsWith(location.origin + "/static/") &&
                     s.type !== "application/json").length];
"""


def start(server: Any, device: str, plan: str = PLAN) -> Dict[str, Any]:
    status, _, text = server.request("POST", "/api/sessions", {"plan": plan,
                                                               "devices": [device]})
    assert status == 201, text
    return json.loads(text)


def finished(db: str, run_id: str) -> Any:
    row = Store(db).run(run_id)
    return row if row and row["verdict"] else None


def test_device_and_plan_texts_with_markup_are_shown_as_text(serve, browser, tmp_path):
    db = "sqlite:///%s" % (tmp_path / "results.sqlite")
    with quenta_sim(seed=4, options=reports(320000, PRODUCT_ID, FIRMWARE_DATE)) as sim:
        server = serve("--db", db, "--listen", "127.0.0.1:0", "--device", sim,
                       "--plans", str(FIXTURES / "hostile"), "--out", str(tmp_path))
        live(browser, server.url)
        run_id = start(server, sim)["runs"][0]["run"]  # on loopback, without a token
        until(browser, lambda d: [c.get_attribute("data-state") for c in cards(d)]
              == ["finished"], 40, "the run's verdict")
        card = cards(browser)[0]
        assert card_text(card, ".c-identification") == PRODUCT_ID
        assert card_text(card, ".c-firmware") == "1.20 (%s   )" % FIRMWARE_DATE  # padded to 11
        assert card_text(card, ".c-plan") == PLAN_NAME + " rev. <b>r1</b>"
        assert browser.execute_script(INJECTED) == [True, 0, 0]
        screenshot(browser, "hostile-rack")
    assert finished(db, run_id)["product_id"] == PRODUCT_ID

    from selenium.webdriver.common.by import By
    pages = ["/runs/" + run_id, "/products/320000", "/history?product=320000", "/plans"]
    for page in pages:
        browser.get(server.url + page)
        assert browser.execute_script(INJECTED) == [True, 0, 0], page
        assert PLAN_NAME in browser.find_element(By.TAG_NAME, "main").text, page
    browser.get(server.url + "/runs/" + run_id)
    assert browser.find_element(By.ID, "product-id").text == PRODUCT_ID
    browser.find_element(By.CSS_SELECTOR, "#identity a[href^='/plans/']").click()
    until(browser, lambda d: d.find_elements(By.ID, "plan-name"), 10, "the plan's page")
    assert browser.find_element(By.ID, "plan-name").text == PLAN_NAME
    assert browser.execute_script(INJECTED) == [True, 0, 0]
    screenshot(browser, "hostile-plan")

    status, headers, text = server.request("GET", "/runs/%s/files/report.html" % run_id)
    assert status == 200 and "<script>window" not in text and "&lt;script&gt;" in text
    assert headers["content-security-policy"].startswith("default-src 'none'")


def raw(port: int, data: bytes) -> bytes:
    """Sends bytes as they are and returns the answer's first line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0]


def chunked(size: int) -> bytes:
    body = b'{"plan": "' + b"x" * size + b'"}'
    return (b"POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
            b"\r\nTransfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(body) + body
            + b"\r\n0\r\n\r\n")


def test_malformed_and_oversized_requests_are_refused_and_the_server_goes_on(serve, tmp_path):
    db = "sqlite:///%s" % (tmp_path / "results.sqlite")
    device = "rfc2217://127.0.0.1:9"  # never started: every request here is refused first
    server = serve("--db", db, "--listen", "127.0.0.1:0", "--device", device,
                   "--plans", str(FIXTURES / "plans"))
    json_type = {"Content-Type": "application/json"}
    good = {"plan": "short.toml", "devices": [device]}
    cases = [
        ("GET", "/history?product=abc", None, {}, 400, "product: expected a whole number"),
        ("GET", "/history?product=1&product=2", None, {}, 400, "product: given 2 times"),
        ("GET", "/history?product=" + "9" * 30, None, {}, 400, "product"),
        ("GET", "/history?from=2026-02-30", None, {}, 400, "from: expected a date"),
        ("GET", "/history?from=2026-03-02&to=2026-03-01", None, {}, 400, "comes after"),
        ("GET", "/history?verdict=GREAT", None, {}, 400, "verdict: one of PASS"),
        ("GET", "/history?station=%01", None, {}, 400, "no control characters"),
        ("GET", "/history?offset=-1", None, {}, 400, "offset"),
        ("GET", "/runs/not-a-run!", None, {}, 400, "not a run id"),
        ("GET", "/runs/0123abcd", None, {}, 404, "no run 0123abcd"),
        ("GET", "/runs/0123abcd/files/..%2f..%2fetc%2fpasswd", None, {}, 404, "no such page"),
        ("GET", "/runs/0123abcd/files/passwd", None, {}, 404, "a run has no file"),
        ("GET", "/products/-1", None, {}, 400, "product"),
        ("GET", "/plans/x?quantity=nope", None, {}, 400, "quantity: one of"),
        ("GET", "/plans/x?days=100000", None, {}, 400, "days"),
        ("GET", "/nowhere", None, {}, 404, "no such page"),
        ("DELETE", "/", None, {}, 405, "does not take DELETE"),
        ("GET", "/api/sessions", None, {}, 405, "does not take GET"),
        ("POST", "/api/sessions", json.dumps(good), {"Content-Type": "text/plain"}, 415,
         "application/json"),
        ("POST", "/api/sessions", "{bad", json_type, 400, "not JSON"),
        ("POST", "/api/sessions", b"\xff\xfe", json_type, 400, "not JSON"),
        ("POST", "/api/sessions", [1, 2], {}, 400, "not a JSON object"),
        ("POST", "/api/sessions", dict(good, extra=1), {}, 400, "unknown field 'extra'"),
        ("POST", "/api/sessions", dict(good, plan="../../etc/passwd"), {}, 400, "no plan"),
        ("POST", "/api/sessions", dict(good, plan=["short.toml"]), {}, 400, "plan: expected"),
        ("POST", "/api/sessions", dict(good, devices=[]), {}, 400, "choose one device"),
        ("POST", "/api/sessions", dict(good, devices=["rfc2217://evil:1"]), {}, 400,
         "not a device of this station"),
        ("POST", "/api/sessions", dict(good, devices=[device, device]), {}, 400, "each device"),
        ("POST", "/api/sessions", dict(good, operator="o" * 500), {}, 400, "at most 100"),
        ("POST", "/api/sessions", dict(good, operator="a\nb"), {}, 400, "control characters"),
        ("POST", "/api/sessions", json.dumps({"plan": "x" * 20000}), json_type, 413, "larger"),
        ("POST", "/api/stop", {"run": "zzz"}, {}, 400, "not a run id"),
        ("POST", "/api/stop", {"run": "0123abcd"}, {}, 404, "not running on this station"),
        ("POST", "/api/stop", {"run": 7}, {}, 400, "run: expected a text"),
    ]
    for method, path, body, headers, status, words in cases:
        got, answer_headers, text = server.request(method, path, body, headers)
        assert (got, words in text) == (status, True), (method, path, got, text)
        assert answer_headers["x-content-type-options"] == "nosniff"

    port = server.port
    assert raw(port, b"HELLO\r\n\r\n").startswith(b"HTTP/1.1 400")
    assert raw(port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 100_000
               + b"\r\n\r\n").startswith(b"HTTP/1.1 431")
    assert raw(port, b"GET /history?plan=" + b"a" * 10_000 + b" HTTP/1.1\r\nHost: 127.0.0.1"
               b"\r\n\r\n").startswith(b"HTTP/1.1 414")
    assert raw(port, b"GET /\x00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startswith(b"HTTP/1.1 400")
    assert raw(port, chunked(100_000)).startswith(b"HTTP/1.1 413")
    # On loopback, a name that is not this machine's (a rebound DNS name) is refused.
    assert raw(port, b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n").startswith(b"HTTP/1.1 400")
    with socket.create_connection(("127.0.0.1", port)) as s:  # half a request, then gone
        s.sendall(b"POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n")
    assert server.request("GET", "/")[0] == 200
    assert server.request("GET", "/api/control")[0] == 200
    assert server.process.poll() is None


def event_reader(port: int, events: List[Dict[str, Any]], stop: threading.Event) -> None:
    """A page that reads its event stream: every message, until stop."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        stream = s.makefile("rb")
        while not stop.is_set():
            line = stream.readline()
            if not line:
                return
            if line.startswith(b"data: "):
                events.append(json.loads(line[6:]))


def test_a_client_that_never_reads_its_events_holds_nothing_up(serve, tmp_path):
    db = "sqlite:///%s" % (tmp_path / "results.sqlite")
    with quenta_sim(seed=5, options=reports(330000)) as sim:
        server = serve("--db", db, "--listen", "127.0.0.1:0", "--device", sim,
                       "--plans", str(FIXTURES / "plans"), "--out", str(tmp_path))
        stalled = []
        for _ in range(3):  # they ask for the stream and never read a byte of it
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            stalled.append(s)
        events: List[Dict[str, Any]] = []
        stop = threading.Event()
        reader = threading.Thread(target=event_reader, args=(server.port, events, stop),
                                  daemon=True)
        reader.start()
        wait_for(lambda: events, 10, "the reading page's snapshot")
        began = time.monotonic()
        run_id = start(server, sim, "short.toml")["runs"][0]["run"]
        row = wait_for(lambda: finished(db, run_id), 60, "the run's verdict")
        took = time.monotonic() - began
        assert row["verdict"] == "PASS"
        assert took < 30  # as long as without them: a short plan takes about 11 s
        wait_for(lambda: any(e["type"] == "card" and e["card"]["run"] == run_id and
                             e["card"]["state"] == "finished" for e in events), 10,
                 "the finished card on the reading page")
        seqs = [r[0] for e in events if e["type"] == "samples" and e["run"] == run_id
                for r in e["rows"]]
        assert seqs == list(range(1, Store(db).count("samples", run_id) + 1))
        assert server.request("GET", "/api/health")[0] == 200
        stop.set()
        for s in stalled:
            s.close()


def test_the_hub_drops_a_client_that_stops_reading(monkeypatch):
    """No network: a full queue drops its client at once; a write the client does not
    take within the time limit ends its stream."""

    async def scenario() -> None:
        hub = Hub(queue_limit=3)
        reading, stalled = hub.attach("reading"), hub.attach("stalled")
        got = []
        for n in range(5):
            hub.broadcast([{"type": "n", "n": n}])
            got.append(await reading.next(1))
        assert [json.loads(g[6:])["n"] for g in got] == [0, 1, 2, 3, 4]
        assert stalled.closed and stalled.overflowed and await stalled.next(1) is None
        assert hub.clients == {reading} and hub.dropped == 1

        monkeypatch.setattr(live_module, "SEND_TIMEOUT_S", 0.2)
        slow = hub.attach("slow")
        slow.push("data: {}\n\n")
        sent = []

        async def send(message: Any) -> None:
            sent.append(message["type"])
            if message["type"] == "http.response.body":
                await asyncio.Event().wait()  # the client never takes it

        async def receive() -> Any:
            await asyncio.Event().wait()

        await asyncio.wait_for(EventStream(hub, slow)({"type": "http"}, receive, send), 5)
        assert sent == ["http.response.start", "http.response.body"]
        assert slow not in hub.clients and hub.dropped == 2 and slow.closed

    asyncio.run(scenario())
