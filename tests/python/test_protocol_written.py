"""telvar.protocol on protocol files that ombrel writes against quenta-sim: a complete
sweep, interlock open, a zero-step sweep ended by Space, SIGINT, a simulator killed, a
query never answered; their samples files, and the command line on one of them."""

import os
import re
import signal
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from telvar.errors import STATUS_TEXTS
from telvar.protocol import FIGURE_SIZE_PX, End, read_protocol, read_samples, samples_path
from telvar.testing import quenta_sim
from terminal import Session, run

TOP = Path(__file__).resolve().parents[2]
WAIT = 60.0  # seconds any one ombrel run may take

PRODUCT_ID = "QUENTA HV RF generator, simulated"


def ombrel_run(ombrel, path, args, sim_options=None):
    """ombrel 3 -x path args... -T, without a terminal; returns its output."""
    with quenta_sim(**(sim_options or {})) as url:
        return run([ombrel, "3", "-x", path] + args + ["-T"], env=url.env(), wait=WAIT,
                   merge=True).out


def ombrel_zero_step(ombrel, path):
    """A zero-step sweep in a pseudo-terminal, ended by Space after three passes."""
    with quenta_sim() as url, \
            Session([ombrel, "3", "-x", path, "2", "2", "0", "0", "-T"], env=url.env()) as run_:
        run_.wait_for(r"Setting RF amplitude: \+002\.0V", 3, wait=WAIT)
        run_.send(b" ")
        run_.wait_for(r"Program finished", wait=WAIT)
        run_.finish(WAIT)
        return run_.text


def ombrel_signalled(ombrel, path, how):
    """A sweep 1..9 V ended after its third step: by SIGINT, or by the simulator dying."""
    with quenta_sim() as url, \
            Session([ombrel, "3", "-x", path, "1", "9", "1", "0", "-T"], env=url.env(),
                    terminal=False, stdin=b"") as run_:
        run_.wait_for(r"Setting RF amplitude: \+004\.0V", wait=WAIT)
        if how == "sigint":
            run_.signal(signal.SIGINT)
        else:
            url.kill()
        run_.finish(WAIT)
        return run_.text + run_.errors


@pytest.fixture(scope="module")
def written(ombrel_path, tmp_path_factory):
    """Protocols written by ombrel, all runs at once (each needs 5 s of housekeeping)."""
    work = tmp_path_factory.mktemp("protocols")
    paths = {name: str(work / (name + ".txt"))
             for name in ("complete", "interlock", "zero", "interrupted", "lost", "fault")}
    with ThreadPoolExecutor(max_workers=len(paths)) as pool:
        jobs = {
            "complete": pool.submit(ombrel_run, ombrel_path, paths["complete"],
                                    ["10", "30", "10", "1"]),
            "interlock": pool.submit(ombrel_run, ombrel_path, paths["interlock"],
                                     ["1", "3", "1", "0"], {"interlock": "open"}),
            "zero": pool.submit(ombrel_zero_step, ombrel_path, paths["zero"]),
            "interrupted": pool.submit(ombrel_signalled, ombrel_path, paths["interrupted"],
                                       "sigint"),
            "lost": pool.submit(ombrel_signalled, ombrel_path, paths["lost"], "kill"),
            # The device never answers the sweep's first RF-generator query.
            "fault": pool.submit(ombrel_run, ombrel_path, paths["fault"], ["1", "9", "1", "0"],
                                 {"fault": "G:no-answer"}),
        }
        outputs = {name: job.result() for name, job in jobs.items()}
    return paths, outputs


def test_complete_protocol(written):
    paths, outputs = written
    assert "Test protocol finished\n" in outputs["complete"]
    p = read_protocol(paths["complete"])
    assert p.ending.kind is End.COMPLETED and p.complete
    assert p.created is not None and p.created.year >= 2020
    assert (p.product_number, p.product_id, str(p.firmware_version), p.firmware_date) == \
        (0x51A2C, PRODUCT_ID, "1.20", "Apr 20 2015")
    assert (p.capability.min_amplitude, p.capability.max_amplitude,
            p.capability.max_supply_voltage) == (0.0, 400.0, 100.0)
    assert p.housekeeping.rail_12v.mean == pytest.approx(12.0, abs=0.06)
    assert p.housekeeping.rail_12v.deviation < 0.02  # millivolts in the file, volts here
    assert p.interlock_closed is True and p.set_amplitude == 0.0
    assert [s.amplitude for s in p.steps] == [10.0, 20.0, 30.0]
    assert p.testing_finished
    assert p.uptime_after.timedelta > p.uptime_before.timedelta

    # One sample per 500 ms: 1 s steps take 3 samples each, none settled.
    samples = read_samples(samples_path(paths["complete"]))
    assert [s.step for s in samples] == [1, 1, 1, 2, 2, 2, 3, 3, 3]
    assert [s.target for s in samples[::3]] == [10.0, 20.0, 30.0]
    assert [s.amplitude for s in samples[::3]] == [10.0, 20.0, 30.0]
    assert not any(s.counted for s in samples)
    assert [b.time_ms - a.time_ms for a, b in zip(samples, samples[1:3])] == [500, 500]
    for number, step in enumerate(p.steps, 1):
        taken = [s for s in samples if s.step == number]
        # Temperatures count from the first sample: the row's means are the samples'.
        for quantity in ("rf_heatsink_temperature", "coil_temperature",
                         "supply_heatsink_temperature"):
            mean = sum(getattr(s, quantity) for s in taken) / len(taken)
            assert getattr(step, quantity).mean == pytest.approx(mean, abs=0.006)
        # Unsettled electrical readings do not count: the row shows 0.
        assert step.amplitude1.mean == 0.0 and step.frequency.mean == 0.0
    # The frequency of a sample is in hertz.
    assert abs(samples[-1].frequency - 13_560_000) < 5_000


def test_interlock_open_protocol(written):
    paths, _ = written
    p = read_protocol(paths["interlock"])
    assert p.ending.kind is End.INTERLOCK_OPEN and p.complete
    assert p.interlock_closed is False and p.steps == () and p.set_amplitude is None
    assert read_samples(samples_path(paths["interlock"])) == []


def test_zero_step_stopped_by_space(written):
    paths, outputs = written
    assert "Test protocol finished\n" in outputs["zero"]
    p = read_protocol(paths["zero"])
    assert p.ending.kind is End.COMPLETED
    assert len(p.steps) >= 3 and {s.amplitude for s in p.steps} == {2.0}
    samples = read_samples(samples_path(paths["zero"]))
    # Duration 0: one sample per pass, each pass a new step.
    assert [s.step for s in samples] == list(range(1, len(p.steps) + 1))


# The stop line repeats the console's error report word for word.
CONSOLE_ERROR = re.compile(r"^Error at (\S+): (.*), I/O Error Message: (.*)$", re.M)


def test_protocol_interrupted_by_sigint(written):
    paths, _ = written
    p = read_protocol(paths["interrupted"])
    assert p.ending.kind is End.INTERRUPTED and p.ending.signal == "SIGINT"
    assert not p.complete and not p.testing_finished and p.uptime_after is None
    assert [s.amplitude for s in p.steps][:3] == [1.0, 2.0, 3.0]
    with open(paths["interrupted"], "rb") as f:
        assert f.read().endswith(b"\n\nTest protocol interrupted: SIGINT\n")
    # Every row of the samples file is whole, and belongs to a row of the protocol or
    # to the step under way when the signal came.
    samples = read_samples(samples_path(paths["interrupted"]))
    steps = [s.step for s in samples]
    assert steps == sorted(steps) and set(steps) >= {1, 2, 3}
    assert set(steps) <= set(range(1, len(p.steps) + 2))
    for sample in samples:
        assert sample.target == sample.amplitude == float(sample.step)


@pytest.mark.parametrize("name", ["lost", "fault"])
def test_protocol_stopped_by_a_failure(written, name):
    paths, outputs = written
    p = read_protocol(paths[name])
    assert p.ending.kind is End.STOPPED
    assert not p.complete and not p.testing_finished and p.uptime_after is None
    reports = CONSOLE_ERROR.findall(outputs[name])
    assert reports, outputs[name][-2000:]
    assert (p.ending.label, p.ending.status_text, p.ending.io_text) == reports[-1]
    assert p.ending.status_text in STATUS_TEXTS.values()
    samples = read_samples(samples_path(paths[name]))
    if name == "fault":
        assert (p.ending.label, p.ending.status_text, p.ending.io_text) == (
            "TELVAR_Get_RFGData", "Error receiving command", "Error reading data from the port")
        assert p.set_amplitude == 0.0 and p.steps == () and samples == []
    else:
        # The simulator died during the fourth step: a call of the sweep fails.
        assert p.ending.label in ("TELVAR_Set_Amplitude", "TELVAR_Get_RFGData",
                                  "TELVAR_Get_PowerData")
        assert [s.amplitude for s in p.steps][:3] == [1.0, 2.0, 3.0]
        assert {s.step for s in samples} >= {1, 2, 3}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    env.pop("DISPLAY", None)  # no display: the figure must not need one
    return subprocess.run([sys.executable, "-m", "telvar.protocol"] + [str(a) for a in args],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          universal_newlines=True)


def test_command_line_on_a_protocol_written_by_ombrel(written, tmp_path):
    pytest.importorskip("matplotlib")
    paths, _ = written
    csv_out, png_out = tmp_path / "steps.csv", tmp_path / "figure.png"
    done = run_cli(paths["complete"], "--csv", csv_out, "--plot", png_out)
    assert done.returncode == 0, done.stderr
    assert "Steps: 3\nEnded: completed\n" in done.stdout
    with open(csv_out, encoding="utf-8") as f:
        assert len(f.read().splitlines()) == 4
    assert png_size(png_out) == FIGURE_SIZE_PX
