"""ombrel's exit status end to end against quenta-sim: 0 for a run that went well, -1
for a bad command line, 1 for a run in which the device failed (and the protocol file
says how it ended), -2 for a port that does not open.

The runs go side by side, each with a simulator of its own (a protocol spends 5 s on its
housekeeping readings); each is a case of its own."""

import os
import re
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from ombrel_texts import protocol_lines
from telvar.testing import quenta_sim
from terminal import Session, run

P = "@/p.txt"  # in a folder of the case's own

# (simulator options, arguments, exit code, last line of the protocol file or None)
CASES = [
    ({}, ["3", "-T"], 0, None),
    ({}, ["3", "-a", "-x", P, "1", "1", "1", "0", "-T"], 0, "Test protocol finished"),
    ({}, ["3", "-J"], 255, None),
    ({"fault": "A:wrong-echo"}, ["3", "-a", "-T"], 1, None),
    ({"fault": "B:no-answer"}, ["3", "-E", "Y", "-T"], 1, None),
    ({"fault": "A:wrong-echo"}, ["3", "-W", "1", "2", "0.2", "-T"], 1, None),
    ({"fault": "G:no-answer"}, ["3", "-x", P, "1", "2", "1", "0", "-T"], 1,
     r"Test protocol stopped: Error at TELVAR_Get_RFGData: [^,]+, I/O Error Message: .+"),
    ({}, ["3", "-x", "@/missing/p.txt", "1", "2", "1", "0", "-T"], 1, None),
]
IDS = ["%d: %s%s" % (code, " ".join("--%s %s" % o for o in options.items()) + " " * bool(options),
                     " ".join(args)) for options, args, code, _ in CASES]


def status_case(ombrel, options, args, expected, last):
    """One run against a simulator of its own: its exit code and the file's last line."""
    with quenta_sim(verbose=True, **options) as sim, \
            tempfile.TemporaryDirectory(prefix="ombrel-status-") as work:
        done = run([ombrel, *[a.replace("@", work) for a in args]], env=sim.env())
        assert done.code == expected, done
        if last is not None:
            lines = protocol_lines(os.path.join(work, "p.txt"))
            assert re.fullmatch(last, lines[-2]), "file ends with %r" % lines[-2]


def device_lost(ombrel):
    """The device lost during a protocol: reported, the file says so, status 1, and the
    trace says how the port failed, not only which status line it missed."""
    with quenta_sim(verbose=True) as sim, \
            tempfile.TemporaryDirectory(prefix="ombrel-status-") as work:
        path = os.path.join(work, "p.txt")
        with Session([ombrel, "3", "-G", "-x", path, "1", "2", "1", "0", "-T"], env=sim.env(),
                     cwd=work, terminal=False) as ombrel_run:
            ombrel_run.wait_for(r"Device uptime: ")
            sim.kill()
            code = ombrel_run.finish()
            assert code == 1, "exit %d after the device was lost:\n%s" % (code, ombrel_run.text)
        lines = protocol_lines(path)
        assert lines[-2].startswith("Test protocol stopped: Error at TELVAR_"), \
            "file ends with %r" % lines[-2]
        with open(os.path.join(work, "Debug.txt"), encoding="latin-1") as trace:
            text = trace.read()
        assert re.search(r"\nCOMPort::\w[\w-]*: rfc2217://127\.0\.0\.1:\d+: connection lost "
                         r"\((closed by the server|Connection reset by peer)\)\n", text), \
            "no 'connection lost' in the trace:\n" + text[-600:]


@pytest.fixture(scope="module")
def outcomes(ombrel_path):
    """Every run started at once; each case waits for its own."""
    with ThreadPoolExecutor(max_workers=len(CASES) + 1) as pool:
        futures = [pool.submit(status_case, ombrel_path, *case) for case in CASES]
        futures.append(pool.submit(device_lost, ombrel_path))
        yield futures


@pytest.mark.parametrize("number", range(len(CASES)), ids=IDS)
def test_exit_status(outcomes, number):
    outcomes[number].result()


def test_device_lost_during_a_protocol_exits_with_1(outcomes):
    outcomes[-1].result()


def test_port_that_does_not_open_exits_with_minus_2(ombrel_path):
    assert run([ombrel_path, "3", "-T"],
               env=dict(os.environ, TELVAR_COM3="/dev/ttyQUENTA-missing")).code == 254
