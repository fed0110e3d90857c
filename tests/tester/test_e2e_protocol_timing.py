"""ombrel's test protocols on the clock, end to end against quenta-sim: a settled step of
6 s, a zero-step sweep that Space ends (in a pseudo-terminal), and a sweep that SIGINT
ends with its rows kept."""

import os
import re
import signal
import time

from ombrel_runs import completed, settings
from ombrel_texts import check_layout, protocol_lines
from terminal import Session


def test_settled_step(ombrel_path, quenta_sim_factory, work):
    sim = quenta_sim_factory(verbose=True)
    path = os.path.join(work, "settled.txt")
    started = time.monotonic()
    completed(ombrel_path, sim, "-x", path, "100", "100", "1", "6", "-T")
    elapsed = time.monotonic() - started
    (row,) = check_layout(path, ["0100.0"])
    # Settled readings count: amplitude 1 follows the set amplitude.
    assert 90 < float(row.group("amplitude1")) < 110, row.group("amplitude1")
    assert float(row.group("frequency")) > 0
    # Ten housekeeping readings and 13 samples, 500 ms apart.
    assert elapsed > 11, "took only %.1f s" % elapsed


def test_zero_step_ends_on_space(ombrel_path, quenta_sim_factory, work):
    sim = quenta_sim_factory(verbose=True)
    path = os.path.join(work, "zero.txt")
    with Session([ombrel_path, "3", "-x", path, "2", "2", "0", "0", "-T"],
                 env=sim.env()) as ombrel:
        ombrel.wait_for(r"Zero step specified, press SPACE to stop the infinite loop\.\.\.")
        ombrel.wait_for(r"Setting RF amplitude: \+002\.0V", 3)
        ombrel.send(b" ")
        assert ombrel.finish() == 0
        assert "Test protocol finished\n" in ombrel.text, ombrel.text
    rows = [line for line in protocol_lines(path) if line.startswith("0002.0V\t")]
    assert len(rows) >= 3, "%d rows" % len(rows)
    check_layout(path, ["0002.0"] * len(rows))
    assert settings(sim)[-2:] == ["BN", "A0000"]


def test_interrupted_run_keeps_its_rows(ombrel_path, quenta_sim_url, work):
    path = os.path.join(work, "interrupted.txt")
    with Session([ombrel_path, "3", "-x", path, "1", "9", "1", "0", "-T"],
                 env=quenta_sim_url.env(), terminal=False, stdin=b"") as ombrel:
        ombrel.wait_for(re.escape("Setting RF amplitude: +004.0V"))
        ombrel.signal(signal.SIGINT)
        ombrel.finish()
    # Ctrl+C ends the program, but the rows measured so far are in the file.
    rows = [line[:7] for line in protocol_lines(path) if re.match(r"\d{4}\.\dV\t", line)]
    assert rows[:3] == ["0001.0V", "0002.0V", "0003.0V"]
