"""Fixtures of the station's tests: the package of this checkout, quenta-sim and ombrel
from the build (QUENTA_SIM, OMBREL), a station data folder per test, the station's
command line as a child process, and a throw-away PostgreSQL server (Debian's
postgresql, run as the postgres user when the tests run as root)."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, Iterator, List, Optional

import pytest

TOP = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
PYTHON = TOP / "python"

if str(PYTHON) not in sys.path:
    sys.path.insert(0, str(PYTHON))

pytest.importorskip("sqlalchemy")
pytest.importorskip("alembic")


@pytest.fixture(scope="session")
def ombrel_path() -> str:
    path = os.environ.get("OMBREL") or str(TOP / "build" / "tester" / "ombrel")
    if not os.access(path, os.X_OK):
        pytest.skip("no ombrel program at %s (set OMBREL)" % path)
    return path


@pytest.fixture
def station_env(tmp_path: Path, ombrel_path: str) -> Dict[str, str]:
    """The environment of a station child process: its own data folder (default
    database, records waiting for upload) and the build's Ombrel."""
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    env["TELVAR_OMBREL"] = ombrel_path
    env["PYTHONPATH"] = str(PYTHON)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def station(args: List[str], env: Dict[str, str], **options: object) -> "subprocess.Popen[str]":
    """telvar-station ARGS as a child process, output captured as text."""
    return subprocess.Popen([sys.executable, "-m", "telvar.station"] + args, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **options)  # type: ignore[call-overload]


def run_station(args: List[str], env: Dict[str, str],
                timeout: float = 120) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, "-m", "telvar.station"] + args, env=env,
                          capture_output=True, text=True, timeout=timeout)


def wait_for(condition, timeout: float = 30.0, what: str = "condition"):  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s" % what)


def samples_rows(folder: Path) -> int:
    path = folder / "protocol.txt.samples.csv"
    if not path.exists():
        return 0
    return max(0, path.read_text().count("\n") - 1)


def run_folder(out: Path, url: str) -> Optional[Path]:
    """The run folder of the device at url in the (only) session under out."""
    label = url.replace("rfc2217://", "rfc2217-").replace(":", "-")
    found = glob.glob(str(out / "*" / label))
    return Path(found[0]) if found else None


# --- A throw-away PostgreSQL server ------------------------------------------------------

def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Postgres:
    """A PostgreSQL cluster in a scratch folder, trust authentication on 127.0.0.1."""

    def __init__(self) -> None:
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
        if not found:
            pytest.skip("PostgreSQL is not installed (Debian: postgresql)")
        self.bin = Path(found[-1]).parent
        self.folder = Path(tempfile.mkdtemp(prefix="station-pg-"))
        self.data = self.folder / "data"
        self.port = _free_port()
        self.process: Optional["subprocess.Popen[bytes]"] = None
        self.user: Optional[str] = None
        if os.geteuid() == 0:  # postgres refuses to run as root
            self.user = "postgres"
            entry = pwd.getpwnam("postgres")
            os.chown(self.folder, entry.pw_uid, entry.pw_gid)
        self._run([str(self.bin / "initdb"), "-D", str(self.data), "-A", "trust", "-U",
                   "station", "--no-sync", "-E", "UTF8"])
        self.databases = 0

    def _run(self, command: List[str]) -> None:
        done = subprocess.run(command, capture_output=True, user=self.user, cwd=self.folder)
        if done.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (command[0], done.stderr.decode()))

    def start(self) -> None:
        self.process = subprocess.Popen(
            [str(self.bin / "postgres"), "-D", str(self.data), "-p", str(self.port), "-h",
             "127.0.0.1", "-k", str(self.folder), "-F", "-c", "max_connections=40",
             # A chroot may lack a writable /dev/shm: dynamic shared memory in files.
             "-c", "dynamic_shared_memory_type=mmap"],
            stdout=subprocess.DEVNULL, stderr=open(self.folder / "server.log", "ab"),
            user=self.user, cwd=self.folder)
        wait_for(self._accepts, 30, "PostgreSQL to accept connections")

    def _accepts(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                pass
        except OSError:
            return False
        import psycopg2
        try:
            psycopg2.connect(host="127.0.0.1", port=self.port, user="station",
                             dbname="postgres", connect_timeout=2).close()
        except psycopg2.OperationalError:
            return False
        return True

    def stop(self) -> None:
        """Shuts the server down as an administrator would (fast: open sessions end)."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            self.process.wait(30)
        self.process = None

    def new_database(self) -> str:
        import psycopg2
        self.databases += 1
        name = "station_%d" % self.databases
        connection = psycopg2.connect(host="127.0.0.1", port=self.port, user="station",
                                      dbname="postgres")
        connection.autocommit = True
        connection.cursor().execute("CREATE DATABASE %s" % name)
        connection.close()
        return "postgresql://station@127.0.0.1:%d/%s" % (self.port, name)

    def remove(self) -> None:
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres() -> Iterator[Postgres]:
    pytest.importorskip("psycopg2")
    server = Postgres()
    server.start()
    try:
        yield server
    finally:
        server.remove()


@pytest.fixture(params=["sqlite", "postgresql"])
def db_url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    """A fresh, empty results database of each kind."""
    if request.param == "sqlite":
        return "sqlite:///" + str(tmp_path / "results.sqlite")
    server: Postgres = request.getfixturevalue("postgres")
    if server.process is None:
        server.start()
    return server.new_database()
