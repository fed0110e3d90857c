"""`telvar-station serve` as a command: what it refuses to start with (and its exit
status), when it prints a control token and when control needs one, and Ctrl+C in the
middle of a run it started: the device's safe stop (RF read back off) and the run
ABORTED before the server ends."""

import json
import socket
import subprocess
import sys
from pathlib import Path

from conftest import FIXTURES, Server, reports, wait_for
from telvar.station.store import Store
from telvar.testing import quenta_sim


def serve_status(args, env, timeout=30):
    done = subprocess.run([sys.executable, "-m", "telvar.station", "serve"] + args, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stderr


def test_serve_refuses_to_start_with_what_it_cannot_use(station_env, tmp_path):
    db = "sqlite:///%s" % (tmp_path / "results.sqlite")
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    (tmp_path / "weak").write_text("short\n")
    cases = [
        (["--listen", "8080"], 64, "--listen: expected HOST:PORT"),
        (["--listen", "::1:8080"], 64, "in brackets"),
        (["--listen", "127.0.0.1:%d" % taken.getsockname()[1]], 13, "cannot listen on"),
        (["--db", "postgresql://nobody@127.0.0.1:1/none"], 11, "cannot be reached"),
        (["--token-file", str(tmp_path / "missing")], 64, "cannot read the token file"),
        (["--token-file", str(tmp_path / "weak")], 64, "at least 16"),
        (["--device", "nonsense"], 64, "expected a COM number"),
        (["--device", "3", "--device", "COM3"], 64, "the same device"),
        (["--plans", str(tmp_path / "nowhere")], 64, "is not a folder"),
    ]
    for args, status, words in cases:
        if "--db" not in args:
            args = args + ["--db", db]
        if "--listen" not in args:
            args = args + ["--listen", "127.0.0.1:0"]
        got, stderr = serve_status(args, station_env)
        assert (got, words in stderr) == (status, True), (args, got, stderr)
    taken.close()


def test_a_token_is_printed_beyond_loopback_and_a_token_file_guards_loopback_too(
        serve, tmp_path):
    db = "sqlite:///%s" % (tmp_path / "results.sqlite")
    assert serve("--db", db, "--listen", "127.0.0.1:0").token is None
    beyond = serve("--db", db, "--listen", "0.0.0.0:0")
    assert beyond.token and len(beyond.token) >= 24
    assert beyond.request("POST", "/api/stop", {})[0] == 401
    (tmp_path / "token").write_text("the-line-token-of-bench-1\n")
    guarded = serve("--db", db, "--listen", "127.0.0.1:0", "--token-file",
                    str(tmp_path / "token"))
    assert guarded.token is None and "Control needs the token of " in "".join(guarded.out)
    assert guarded.request("POST", "/api/stop", {})[0] == 401
    assert guarded.request("POST", "/api/stop", {}, {
        "Authorization": "Bearer the-line-token-of-bench-1"})[0] == 202


def test_ctrl_c_stops_the_runs_it_started_safely_before_it_ends(station_env, tmp_path):
    import telvar
    db = "sqlite:///%s" % (tmp_path / "results.sqlite")
    with quenta_sim(seed=6, options=reports(340000)) as sim:
        server = Server(["--db", db, "--listen", "127.0.0.1:0", "--device", sim, "--plans",
                         str(FIXTURES / "plans"), "--out", str(tmp_path)], station_env)
        try:
            status, _, text = server.request("POST", "/api/sessions",
                                             {"plan": "long.toml", "devices": [sim]})
            assert status == 201, text
            run_id = json.loads(text)["runs"][0]["run"]
            wait_for(lambda: Store(db).count("samples", run_id) > 0, 40, "the first samples")
        finally:
            assert server.stop() == 0
        assert "stopping this station's devices safely" in server.log()
        row = Store(db).run(run_id)
        assert row["verdict"] == "ABORTED"
        assert row["cause"].startswith("stopped by the operator (SIGINT) during step ")
        assert (Path(row["folder"]) / "record.json").exists()
        with telvar.Device(com=3, url=sim) as device:
            assert device.rf_enabled is False


def test_serve_lists_its_options(station_env):
    done = subprocess.run([sys.executable, "-m", "telvar.station", "serve", "--help"],
                          env=station_env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    for option in ("--db", "--listen", "--device", "--plans", "--out", "--station",
                   "--operator", "--token-file"):
        assert option in done.stdout
