"""ombrel's safe stop end to end: SIGINT, SIGTERM and SIGHUP at seeded random moments of
a test protocol and of a cycle, in a pseudo-terminal and with pipes, and a hang-up of the
terminal. Afterwards RF is off and the amplitude is the restored one (read back by a
fresh ombrel), the file holds whole rows and the "interrupted" line, the trace file is
whole, the terminal is as before and the exit is by the signal. A second Ctrl+C during
the safe stop ends the program at once; a repeated hang-up does not.

The runs go side by side, each with a simulator of its own (a protocol spends 5 s on its
housekeeping readings); each is a case of its own. QUENTA_STOP_SEED picks other moments.
"""

import os
import random
import re
import signal
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from ombrel_runs import completed, read_back
from ombrel_texts import HEAD, ROW, STAMP, STOPPING, TAIL, protocol_lines
from telvar.testing import quenta_sim
from terminal import Session

SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}
SEED = int(os.environ.get("QUENTA_STOP_SEED", "20261212"))

# (kind, terminal, signal, earliest and latest moment in s). The protocol's
# housekeeping takes 5 s, then steps of 1.5 s: settling, samples and calls.
PLAN = [
    ("protocol", False, "SIGINT", 5.2, 9.0),
    ("protocol", True, "SIGTERM", 5.2, 9.0),
    ("protocol", False, "SIGHUP", 0.2, 4.8),
    ("protocol", True, "SIGINT", 0.2, 9.0),
    ("cycle", True, "SIGINT", 0.2, 1.5),
    ("cycle", False, "SIGTERM", 0.2, 1.5),
    ("cycle", True, "SIGHUP", 0.2, 1.5),
]
_rng = random.Random(SEED)
RUNS = [(kind, terminal, name, round(_rng.uniform(low, high), 2), False)
        for kind, terminal, name, low, high in PLAN]
RUNS.append(("protocol", True, "SIGHUP", round(_rng.uniform(5.2, 9.0), 2), True))


def run_id(run):
    kind, terminal, name, moment, hang_up = run
    return "%s %s %s at %.2f s" % (kind, "terminal" if terminal else "pipes",
                                   "hang-up" if hang_up else name, moment)


def check_stopped_file(path, name):
    """Whole lines of the layout, then an empty line and the line naming the stop; the
    number of rows."""
    lines = protocol_lines(path)
    assert lines[-1] == "", "no line end at the end of the file"
    lines = lines[:-1]
    assert lines[-2:] == ["", "Test protocol interrupted: " + name], \
        "the file does not end with the interrupted line:\n" + "\n".join(lines)
    for number, line in enumerate(lines[:-2]):
        patterns = [HEAD[number]] if number < len(HEAD) else [ROW] + TAIL
        assert any(re.fullmatch(p, line) for p in patterns), \
            "line %d %r does not belong there" % (number + 1, line)
    return sum(1 for line in lines if re.fullmatch(ROW, line))


def check_trace(path):
    """The trace file whole: its first line, entries of a blank line, a time stamp and
    message lines, and the entry of its closing last."""
    with open(path, encoding="latin-1") as trace:
        text = trace.read()
    entries = r"(?:\n%s\n[^\n]+\n(?:[^\n]+\n)*)*" % STAMP
    assert re.fullmatch(r"Debugging output file for PortNumber=7\n" + entries, text) and \
        text.endswith("\nFile closed by TELVAR_CloseDebugFile\n"), \
        "trace file not whole:\n" + text[-300:]


def stopped_run(ombrel, kind, terminal, name, moment, hang_up):
    """One run stopped `moment` seconds in, checked."""
    with quenta_sim(verbose=True) as sim, tempfile.TemporaryDirectory(prefix="ombrel-stop-") as work:
        # A known amplitude and RF on, so that the stop is seen to switch it off.
        completed(ombrel, sim, "-Q", "-A", "12.3", "-E", "Y", "-T")
        path = os.path.join(work, "protocol.txt")
        args = (["-G", "-x", path, "10", "30", "10", "1", "-T"] if kind == "protocol"
                else ["-G", "-W", "5", "15", "0.4", "-T"])
        with Session([ombrel, "3", *args], env=sim.env(), cwd=work, terminal=terminal) as run:
            run.wait_for(r"Test protocol created at|press SPACE to stop")
            run.wait_a_moment(moment)
            if hang_up:
                run.hang_up()  # the terminal goes away: the kernel sends SIGHUP
            else:
                run.signal(SIGNALS[name])
            code = run.finish()
            assert code == -SIGNALS[name], "exit %d, expected %d:\n%s" % (
                code, -SIGNALS[name], run.text)
            if not hang_up:
                errors = run.text if terminal else run.errors
                assert STOPPING in errors and errors.endswith("Interrupted: RF switched off\n"), \
                    "standard error:\n" + errors
                if terminal:
                    assert run.terminal_restored(), "terminal not restored"
        amplitude, state = read_back(ombrel, sim)
        assert state == "off", "RF is %s after the stop" % state
        if kind == "protocol":
            check_stopped_file(path, name)
            assert amplitude == "12.3", "amplitude %s, not the 12.3 V read before" % amplitude
        else:
            # A cycle restores nothing: the amplitude stays where Space would leave it.
            assert amplitude in ("5.0", "15.0"), "amplitude %s after the cycle" % amplitude
        check_trace(os.path.join(work, "Debug.txt"))


def second_ctrl_c(ombrel):
    """A second Ctrl+C while the safe stop waits on a device that does not answer the RF
    command: the program ends at once, terminal restored."""
    with quenta_sim(verbose=True, fault="B:no-answer") as sim, \
            Session([ombrel, "3", "-W", "5", "15", "0.4", "-T"], env=sim.env()) as run:
        run.wait_for(r"RF amplitude: ")
        run.signal(signal.SIGINT)
        run.wait_for(re.escape(STOPPING.strip()))
        run.wait_a_moment(0.3)  # the RF command is sent and its answer awaited
        assert run.process.poll() is None, "the safe stop did not wait for the device"
        sent = time.monotonic()
        run.signal(signal.SIGINT)
        code = run.finish()
        took = time.monotonic() - sent
        assert code == -signal.SIGINT, "exit %d" % code
        assert took < 1.0, "the second Ctrl+C took %.2f s" % took
        assert "Interrupted:" not in run.text, "the safe stop ran on:\n" + run.text
        assert run.terminal_restored(), "terminal not restored"


def repeated_hang_up(ombrel):
    """SIGHUP again during the safe stop, as the kernel sends the parent-death signal of
    a killed test station (once for each of its threads): one safe stop, RF off, the file
    whole."""
    # Replies held 200 ms, as a USB adapter's latency timer does: the safe stop's calls are
    # still running when the second notice comes.
    with quenta_sim(pace=True, options=["--latency-timer", "200"]) as sim, \
            tempfile.TemporaryDirectory(prefix="ombrel-stop-") as work:
        completed(ombrel, sim, "-Q", "-A", "12.3", "-E", "Y", "-T")
        path = os.path.join(work, "protocol.txt")
        with Session([ombrel, "3", "-x", path, "10", "30", "10", "1", "-T"], env=sim.env(),
                     cwd=work, terminal=False) as run:
            run.wait_for(r"Testing RF amplitude:")
            run.signal(signal.SIGHUP)
            run.wait_until(lambda: STOPPING.strip() in run.errors,
                           lambda: "no safe stop began:\n" + run.errors)
            run.signal(signal.SIGHUP)
            code = run.finish()
            assert code == -signal.SIGHUP, "exit %d:\n%s" % (code, run.text)
            assert run.errors.endswith("Interrupted: RF switched off\n"), run.errors
        assert read_back(ombrel, sim) == ("12.3", "off")
        check_stopped_file(path, "SIGHUP")


@pytest.fixture(scope="module")
def outcomes(ombrel_path):
    """Every run started at once; each case waits for its own."""
    with ThreadPoolExecutor(max_workers=len(RUNS) + 1) as pool:
        futures = {run: pool.submit(stopped_run, ombrel_path, *run) for run in RUNS}
        futures["second Ctrl+C"] = pool.submit(second_ctrl_c, ombrel_path)
        futures["repeated hang-up"] = pool.submit(repeated_hang_up, ombrel_path)
        yield futures


@pytest.mark.parametrize("run", RUNS, ids=[run_id(run) for run in RUNS])
def test_safe_stop(outcomes, run):
    outcomes[run].result()


def test_second_ctrl_c_during_the_safe_stop_ends_at_once(outcomes):
    outcomes["second Ctrl+C"].result()


def test_a_repeated_hang_up_is_one_safe_stop(outcomes):
    outcomes["repeated hang-up"].result()
