"""telvar.protocol on protocol files: written by ombrel against quenta-sim, hand-made
endings, damaged files; the samples file, the tidy CSV and the plot."""

import csv
import os
import random
import re
import select
import signal
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from telvar.protocol import (FIGURE_SIZE_PX, HEADER_LINE, End, ProtocolError,
                             parse_protocol, plot, read_protocol, read_samples, samples_path,
                             steps_csv_header, write_steps_csv)
from telvar.errors import STATUS_TEXTS
from telvar.testing import quenta_sim

from conftest import FIXTURES, TOP

WAIT = 60.0  # seconds any one ombrel run may take

PRODUCT_ID = "QUENTA HV RF generator, simulated"


# --- protocols written by ombrel -------------------------------------------------------

def ombrel_run(ombrel, path, args, sim_options=None):
    """ombrel 3 -x path args... -T, without a terminal; returns its output."""
    with quenta_sim(**(sim_options or {})) as url:
        done = subprocess.run([ombrel, "3", "-x", path] + args + ["-T"],
                              env=dict(os.environ, TELVAR_COM3=url), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=WAIT)
    return done.stdout.decode("latin-1")


def read_until(fd, output, pattern, count=1):
    deadline = time.monotonic() + WAIT
    while len(re.findall(pattern, output[0])) < count:
        assert time.monotonic() < deadline, "no %r in:\n%s" % (pattern, output[0][-2000:])
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 65536).decode("latin-1")
            except OSError:
                data = ""
            output[0] += data
            # A terminal answers cursor queries (row 10).
            for _ in range(data.count("\x1b[6n")):
                os.write(fd, b"\x1b[10;1R")


def ombrel_zero_step(ombrel, path):
    """A zero-step sweep in a pseudo-terminal, ended by Space after three passes."""
    with quenta_sim() as url:
        master, slave = os.openpty()
        process = subprocess.Popen([ombrel, "3", "-x", path, "2", "2", "0", "0", "-T"],
                                   env=dict(os.environ, TELVAR_COM3=url), stdin=slave,
                                   stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        output = [""]
        try:
            read_until(master, output, r"Setting RF amplitude: \+002\.0V", 3)
            os.write(master, b" ")
            read_until(master, output, r"Program finished")
            process.wait(WAIT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(master)
    return output[0].replace("\r\n", "\n")


def ombrel_signalled(ombrel, path, how):
    """A sweep 1..9 V ended after its third step: by SIGINT, or by the simulator dying."""
    with quenta_sim() as url:
        process = subprocess.Popen([ombrel, "3", "-x", path, "1", "9", "1", "0", "-T"],
                                   env=dict(os.environ, TELVAR_COM3=url),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        output = [""]
        try:
            read_until(process.stdout.fileno(), output, r"Setting RF amplitude: \+004\.0V")
            if how == "sigint":
                process.send_signal(signal.SIGINT)
            else:
                url.kill()
            rest, _ = process.communicate(timeout=WAIT)
            output[0] += rest.decode("latin-1")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return output[0]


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


# --- hand-made endings -----------------------------------------------------------------

def fixture(name):
    return str(FIXTURES / name)


def test_fixture_complete_and_crlf():
    p = read_protocol(fixture("complete.txt"))
    assert p.ending.kind is End.COMPLETED and len(p.steps) == 3
    row = p.steps[0]
    assert row.line == 27 and row.amplitude == 10.0
    assert row.rf_heatsink_temperature.mean == pytest.approx(30.2)
    assert row.rf_heatsink_temperature.deviation == pytest.approx(0.0082)  # 8.2 mK
    assert row.rf_heatsink_temperature.above == pytest.approx(0.01)
    assert p.housekeeping.cpu_temperature.deviation == pytest.approx(0.0185)
    assert p.housekeeping.rail_12v.below == pytest.approx(0.0046)
    assert str(p.uptime_after) == "0:00:09.52"
    # Written in text mode on Windows: the same protocol.
    crlf = read_protocol(fixture("complete_crlf.txt"))
    assert crlf.steps == p.steps and crlf.ending == p.ending


@pytest.mark.parametrize("name, kind, steps, last_field", [
    ("cut_after_row.txt", End.CUT_SHORT, 1, "set_amplitude"),
    ("stopped_after_row.txt", End.STOPPED, 2, "set_amplitude"),
    ("stopped_in_identity.txt", End.STOPPED, 0, "product_number"),
    ("interrupted_after_row.txt", End.INTERRUPTED, 1, "set_amplitude"),
    ("interrupted_before_sweep.txt", End.INTERRUPTED, 0, "set_amplitude"),
    ("interlock_open.txt", End.INTERLOCK_OPEN, 0, "interlock_closed"),
])
def test_fixture_endings(name, kind, steps, last_field):
    p = read_protocol(fixture(name))
    assert p.ending.kind is kind
    assert len(p.steps) == steps
    assert getattr(p, last_field) is not None
    assert p.uptime_after is None


def test_stop_and_interrupt_lines_are_read():
    p = read_protocol(fixture("stopped_after_row.txt"))
    assert (p.ending.label, p.ending.status_text, p.ending.io_text) == (
        "TELVAR_Get_RFGData", "Device not connected", "Error reading the status lines of the port")
    p = read_protocol(fixture("stopped_in_identity.txt"))
    assert p.ending.label == "TELVAR_Prod_ID" and p.product_id is None
    assert read_protocol(fixture("interrupted_after_row.txt")).ending.signal == "SIGINT"
    assert read_protocol(fixture("interrupted_before_sweep.txt")).ending.signal == "CTRL_C_EVENT"


def complete_bytes():
    with open(fixture("complete.txt"), "rb") as f:
        return f.read()


def cut_after_line(number):
    """The complete fixture up to and including line `number`."""
    return b"\n".join(complete_bytes().split(b"\n")[:number]) + b"\n"


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM", "SIGHUP", "CTRL_C_EVENT",
                                         "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT"])
def test_every_signal_name(signal_name):
    data = cut_after_line(28) + b"\nTest protocol interrupted: " + signal_name.encode() + b"\n"
    p = parse_protocol(data)
    assert p.ending.kind is End.INTERRUPTED and p.ending.signal == signal_name
    assert len(p.steps) == 2


@pytest.mark.parametrize("after_line", [1, 3, 4, 5, 6, 11, 13, 19, 21, 23, 26, 29, 30, 32])
def test_stop_after_every_item(after_line):
    # Wherever a run can fail, the stop line may follow what was written.
    stop = (b"\nTest protocol stopped: Error at TELVAR_X: Wrong command received, "
            b"I/O Error Message: No error\n")
    p = parse_protocol(cut_after_line(after_line) + stop)
    assert p.ending.kind is End.STOPPED and p.ending.label == "TELVAR_X"
    assert parse_protocol(cut_after_line(after_line)).ending.kind is End.CUT_SHORT


# --- damaged and foreign files ---------------------------------------------------------

def error_of(data):
    with pytest.raises(ProtocolError) as caught:
        parse_protocol(data, "f.txt")
    return caught.value


def test_truncated_inside_a_line():
    data = complete_bytes()
    cut = data.index(b"0020.0V") + 20
    error = error_of(data[:cut])
    assert error.line == 28 and "cut off" in str(error) and str(error).startswith("f.txt:28:")


@pytest.mark.parametrize("cut_line", [8, 9, 15, 16, 25])
def test_cut_inside_a_block(cut_line):
    # Ombrel writes these blocks in one go: a file that ends inside one is damaged.
    error = error_of(cut_after_line(cut_line))
    assert error.line == cut_line and "should follow" in str(error)


def test_wrong_encodings():
    text = complete_bytes().decode("cp1252")
    error = error_of(text.encode("utf-8"))
    assert error.line == 16 and "UTF-8" in str(error) and "12V housekeeping" in str(error)
    error = error_of(text.encode("utf-16"))
    assert error.line == 1 and "UTF-16" in str(error)
    # 0x81 has no character in Windows-1252.
    error = error_of(complete_bytes().replace(b"Product number", b"Product \x81number"))
    assert error.line == 3 and "0x81" in str(error)
    # Where the layout allows any text, the byte is still refused.
    error = error_of(complete_bytes().replace(b"QUENTA HV", b"QUENTA\x8d HV"))
    assert error.line == 4 and "0x8D" in str(error)
    # The first line that does not fit wins, whichever way it does not.
    damaged = complete_bytes().replace(b"Interlock is closed", b"Interlock \x81")
    error = error_of(damaged.replace(b"Product number", b"Product count"))
    assert error.line == 3


def test_foreign_text():
    with open(TOP / "README.md", "rb") as f:
        error = error_of(f.read())
    assert error.line == 1 and "Test protocol created at" in str(error)
    with open(fixture("complete.txt.samples.csv"), "rb") as f:
        assert error_of(f.read()).line == 1
    assert error_of(b"").line == 0
    assert "empty" in str(error_of(b""))
    assert error_of(b"\n\n").line == 1


@pytest.mark.parametrize("line, replacement", [
    (3, b"Product number: twelve"),
    (10, b"\tMaximum amplitude: V"),
    (16, b"\t12V: 11.998V \xb1 2.62mV"),
    (21, b"Interlock is ajar"),
    (26, HEADER_LINE.replace("Current", "Curent").encode()),
    (28, b"0020.0V\tgarbage"),
    (33, b"Test protocol done"),
    (34, b"Test protocol done"),
])
def test_first_line_that_does_not_fit_is_named(line, replacement):
    lines = complete_bytes().split(b"\n")
    lines[line - 1] = replacement
    error = error_of(b"\n".join(lines))
    assert error.line == line
    assert error.text == replacement.decode("cp1252")


def test_nothing_may_follow_the_end():
    assert error_of(complete_bytes() + b"extra\n").line == 35
    stopped = cut_after_line(28) + b"\nTest protocol interrupted: SIGINT\nmore\n"
    assert error_of(stopped).line == 31


def test_damage_never_raises_anything_else():
    data = complete_bytes()
    for cut in range(len(data)):
        try:
            parse_protocol(data[:cut])
        except ProtocolError:
            pass
    rng = random.Random(15)
    for _ in range(1500):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        try:
            parse_protocol(bytes(damaged))
        except ProtocolError:
            pass


# --- samples file ----------------------------------------------------------------------

def test_samples_fixture():
    samples = read_samples(fixture("complete.txt.samples.csv"))
    assert len(samples) == 9
    first = samples[0]
    assert (first.time_ms, first.step, first.target, first.amplitude, first.counted) == \
        (5018, 1, 10.0, 10.0, False)
    assert (first.frequency, first.supply_voltage, first.supply_current) == \
        (13559988, 24.012, 0.122)


@pytest.mark.parametrize("damage, line", [
    (lambda t: t.replace("time_ms,", "time,"), 1),
    (lambda t: t.replace("5518,1,", "5518,one,"), 3),
    (lambda t: t.replace("6018,1,10.0000,10.0,0,", "6018,1,10.0000,10.0,2,"), 4),
    (lambda t: t.replace("6518,2,20.0000,20.0,0,10.108,", "6518,2,20.0000,20.0,0,"), 5),
    (lambda t: t[:-10], 10),
    (lambda t: "", 1),
])
def test_damaged_samples(tmp_path, damage, line):
    with open(fixture("complete.txt.samples.csv"), encoding="utf-8") as f:
        text = f.read()
    path = tmp_path / "x.samples.csv"
    path.write_text(damage(text), encoding="utf-8")
    with pytest.raises(ProtocolError) as caught:
        read_samples(path)
    assert caught.value.line == line


# --- tidy CSV, plot, command line ------------------------------------------------------

def test_steps_csv(tmp_path):
    p = read_protocol(fixture("complete.txt"))
    out = tmp_path / "steps.csv"
    write_steps_csv(p, out)
    with open(out, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == steps_csv_header() and len(rows[0]) == 3 + 9 * 4
    assert len(rows) == 4
    record = dict(zip(rows[0], rows[1]))
    assert record["amplitude_V"] == "10" and record["line"] == "27"
    assert float(record["rf_heatsink_temperature_sd_degC"]) == pytest.approx(0.0082)
    assert float(record["frequency_mean_Hz"]) == 0.0


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.mark.parametrize("name, samples", [("complete.txt", True), ("complete.txt", False),
                                           ("interlock_open.txt", False),
                                           ("stopped_after_row.txt", False)])
def test_plot(tmp_path, name, samples):
    pytest.importorskip("matplotlib")
    p = read_protocol(fixture(name))
    out = tmp_path / "figure.png"
    plot(p, out, read_samples(fixture("complete.txt.samples.csv")) if samples else None)
    assert png_size(out) == FIGURE_SIZE_PX
    assert out.stat().st_size > 20_000


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    # No display: the figure must not need one.
    env.pop("DISPLAY", None)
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


def test_command_line_refuses_what_is_not_a_protocol(tmp_path):
    done = run_cli(fixture("complete.txt.samples.csv"), "--csv", tmp_path / "x.csv")
    assert done.returncode == 1
    assert done.stderr.startswith("telvar.protocol: %s:1: expected 'Test protocol created at"
                                  % fixture("complete.txt.samples.csv"))
    assert not (tmp_path / "x.csv").exists()
    done = run_cli(tmp_path / "missing.txt")
    assert done.returncode == 1 and "No such file" in done.stderr
    bad_samples = tmp_path / "bad.csv"
    bad_samples.write_text("nope\n", encoding="utf-8")
    done = run_cli(fixture("complete.txt"), "--plot", tmp_path / "f.png", "--samples",
                   bad_samples)
    assert done.returncode == 1 and "bad.csv:1:" in done.stderr
