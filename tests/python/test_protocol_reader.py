"""telvar.protocol on files made by hand: complete, CR LF, every ending, damaged and
foreign files; the samples file, the tidy CSV, the plot and the command line."""

import csv
import os
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from telvar.protocol import (FIGURE_SIZE_PX, HEADER_LINE, End, ProtocolError, parse_protocol,
                             plot, read_protocol, read_samples, steps_csv_header,
                             write_steps_csv)

TOP = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parent / "fixtures"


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
