"""telvar.Device against quenta-sim: every library function, the error families,
closing, threads, and finding the library and the simulator."""

import math
import os
import re
import subprocess
import sys
import threading
import time
from datetime import timedelta
from pathlib import Path

import pytest

import telvar
from telvar import _library
from telvar.errors import make_error
from telvar.testing import SimulatorError, find_quenta_sim, quenta_sim

TOP = Path(__file__).resolve().parents[2]

# What quenta-sim says about itself (its default configuration).
PRODUCT_NUMBER = 0x00051A2C
PRODUCT_ID = "QUENTA HV RF generator, simulated"
FIRMWARE = "1.20"
FIRMWARE_DATE = "Apr 20 2015"
WAIT_SECONDS = 60.0  # the longest any one wait may take under load


def settled(read, ok, seconds=5.0):
    """Reads until ok(reading): the simulated output follows a new setting within
    about 100 ms of real time."""
    deadline = time.monotonic() + seconds
    while True:
        value = read()
        if ok(value) or time.monotonic() > deadline:
            return value


# --- every function once ---------------------------------------------------------------

def test_library_version():
    version = telvar.library_version()
    assert (version.raw, version.major, version.minor, str(version)) == (0x0114, 1, 20, "1.20")


def test_identity_capability_uptime(quenta_device):
    identity = quenta_device.identity()
    assert identity == telvar.Identity(PRODUCT_NUMBER, PRODUCT_ID, telvar.Version(0x0114),
                                       FIRMWARE_DATE)
    assert str(identity.firmware_version) == FIRMWARE
    assert quenta_device.product_number() == PRODUCT_NUMBER
    assert quenta_device.product_id() == PRODUCT_ID
    assert quenta_device.firmware_version() == telvar.Version(0x0114)
    assert quenta_device.firmware_date() == FIRMWARE_DATE
    assert quenta_device.capability() == telvar.Capability(0.0, 400.0, 100.0)

    first = quenta_device.uptime()
    second = quenta_device.uptime()
    assert 0 <= first.milliseconds <= 996
    assert first.timedelta == timedelta(seconds=first.seconds, milliseconds=first.milliseconds)
    # The simulator started moments ago; its clock only moves forward.
    assert first.timedelta < timedelta(seconds=60)
    assert second.timedelta >= first.timedelta
    assert str(telvar.Uptime(3725, 996)) == "1:02:05.99"


def test_housekeeping(quenta_device):
    h = quenta_device.housekeeping()
    assert isinstance(h, telvar.Housekeeping)
    assert h.rail_12v == pytest.approx(12.0, abs=0.06)
    assert h.rail_5v == pytest.approx(5.0, abs=0.03)
    assert h.rail_3v == pytest.approx(3.3, abs=0.03)
    assert 20.0 < h.cpu_temperature < 60.0


def test_amplitude_and_rf_measurements(quenta_device):
    d = quenta_device
    assert d.amplitude == 0.0
    assert d.rf_enabled is False
    assert d.interlock_closed is True
    # 0.1 V steps: 12.34 V is sent as 123 tenths and confirmed as 12.3 V.
    assert d.set_amplitude(12.34) == pytest.approx(12.3)
    assert d.amplitude == pytest.approx(12.3)
    # The device clamps to its range and says so.
    assert d.set_amplitude(500.0) == pytest.approx(400.0)
    d.amplitude = 100.0
    assert d.amplitude == pytest.approx(100.0)
    assert d.set_rf_enabled(True) is True
    assert d.rf_enabled is True

    g = settled(d.rf_generator, lambda g: abs(g.amplitude1 - 100.0) < 0.2)
    assert g.amplitude1 == pytest.approx(100.0, abs=0.2)
    # The second pick-up reads 1.5 % low.
    assert g.amplitude2 / g.amplitude1 == pytest.approx(0.985, abs=0.003)
    assert isinstance(g.frequency, int)
    assert abs(g.frequency - 13_560_000) < 5_000
    assert 20.0 < g.heatsink_temperature < 90.0 and 20.0 < g.coil_temperature < 100.0
    # Supply at a quarter of full amplitude: 24 V + 68 V / 4, 0.12 A + 5.5 A / 16.
    p = d.power_supply()
    assert p.voltage == pytest.approx(41.0, abs=0.3)
    assert p.current == pytest.approx(0.464, abs=0.03)
    assert g.drain_voltage == pytest.approx(p.voltage, abs=0.3)
    assert 20.0 < p.heatsink_temperature < 90.0

    d.rf_enabled = False
    assert d.rf_enabled is False
    off = settled(d.rf_generator, lambda g: g.amplitude1 < 0.1)
    assert off.amplitude1 < 0.1


def test_readings_as_the_device_sent_them(quenta_device):
    # Each reading is the decimal of its wire form (0.1 V, 1 mV, 1 mA, 0.01 K) and prints
    # with its decimals, whatever the library's multiplication left in the last bits.
    d = quenta_device
    d.set_amplitude(123.4)
    d.rf_enabled = True
    settled(d.rf_generator, lambda g: abs(g.amplitude1 - 123.4) < 0.5)
    readings = [("amplitude", d.amplitude, 1), ("set_amplitude", d.set_amplitude(123.4), 1)]
    for record in (d.housekeeping(), d.rf_generator(), d.power_supply(), d.capability()):
        for name, value in vars(record).items():
            if name != "frequency":
                readings.append((name, value, round(-math.log10(value.resolution))))
    for name, value, decimals in readings:
        assert isinstance(value, telvar.Reading), name
        assert re.fullmatch(r"-?\d+\.\d{%d}" % decimals, repr(value)), (name, repr(value))
        assert float(repr(value)) == value, name
    assert not re.search(r"\.\d{4}", repr(d.rf_generator()))


def test_front_panel_and_display(quenta_device):
    d = quenta_device
    rows = d.display_text()
    assert rows[0] == "QUENTA RF generator"
    assert rows[2] == "> Amplitude   0.0 V"
    assert rows[3] == "  RF output   OFF"
    assert rows[7] == "Ready"
    memory = d.read_display()
    assert len(memory) == 1024
    assert d.read_display_row(2) == memory[256:384]
    assert telvar.decode_display_row(d.read_display_row(5)) == "  Firmware    1.20"

    d.press_key(telvar.Key.DOWN)
    rows = d.display_text()
    assert rows[3] == "> RF output   OFF" and rows[7] == "Last input: key 02"
    d.press_encoder()  # on "RF output" the button switches RF
    assert d.rf_enabled is True
    assert d.display_text()[7] == "Last input: encoder button"
    d.press_key(telvar.Key.RIGHT)
    d.press_key(telvar.Key.LEFT)  # RF output: left is off
    assert d.rf_enabled is False
    d.step_encoder(telvar.Encoder.UP)  # not editing: the menu moves up
    assert d.display_text()[2].startswith("> Amplitude")
    d.press_key(telvar.Key.ENTER)  # edit the amplitude
    d.turn_encoder(3, speed=1)  # +3 x 1 V
    d.turn_encoder(-2)  # -2 x 0.1 V
    assert d.display_text()[2] == "> Amplitude  [2.8 V]"
    assert d.amplitude == pytest.approx(2.8)
    d.step_encoder(telvar.Encoder.DOWN_FAST)
    assert d.display_text()[7] == "Last input: encoder 1"
    d.press_key(telvar.Key.UP)
    assert d.display_text()[7] == "Last input: key 10"


def test_link_management_and_slot_state(quenta_device):
    d = quenta_device
    d.purge()
    assert d.purge_device() is True
    assert d.device_buffer_empty() is True
    d.uptime()
    assert (d.status, d.status_text) == (0, "No error")
    assert (d.io_state, d.io_text) == (0, "No error")


@pytest.mark.quenta_sim(fault="V:wrong-echo")
def test_trace_file(quenta_sim_url, tmp_path):
    trace = tmp_path / "slot.trace"
    with telvar.Device(com=3, slot=2, url=quenta_sim_url, trace=trace) as d:
        with pytest.raises(telvar.CommunicationError):
            d.firmware_version()
        d.uptime()
    assert "PortNumber: 2, " in trace.read_text(encoding="latin-1")
    # Closed with the Device: the next Device's trace starts the file anew.
    with telvar.Device(com=3, slot=2, url=quenta_sim_url, trace=trace) as d:
        d.uptime()
    assert "PortNumber: 2, " not in trace.read_text(encoding="latin-1")
    with pytest.raises(telvar.TraceFileError) as caught:
        telvar.Device(com=3, slot=2, url=quenta_sim_url, trace=tmp_path / "no" / "dir").open()
    assert caught.value.code == -400


# --- errors ----------------------------------------------------------------------------

@pytest.mark.parametrize("fault, code", [
    ("A:wrong-echo", -13),
    ("A:short", -11),
    ("A:no-answer", -10),
])
def test_reply_faults_raise_communication_errors(fault, code):
    with quenta_sim(fault=fault) as url, telvar.Device(com=3, url=url) as d:
        with pytest.raises(telvar.CommunicationError) as caught:
            d.amplitude
        error = caught.value
        assert (error.code, error.function) == (code, "TELVAR_Get_Amplitude")
        assert error.status_text == telvar.STATUS_TEXTS[code]
        assert isinstance(error.io_state, int) and 0 <= error.io_state <= 12
        assert error.io_text
        assert error.status_text in str(error) and "TELVAR_Get_Amplitude" in str(error)
        # The slot keeps the failure's status; other commands still work.
        assert d.status == code
        assert d.uptime().seconds >= 0
        assert d.status == 0


def test_killed_simulator():
    with quenta_sim() as url, telvar.Device(com=3, url=url) as d:
        d.uptime()
        url.kill()
        with pytest.raises(telvar.TelvarError) as caught:
            d.uptime()
        assert isinstance(caught.value, (telvar.CommunicationError, telvar.NotConnectedError))
        assert caught.value.code == d.status < 0
        assert caught.value.io_text == d.io_text
        # The port as opened, and the system's words (a close or a reset, as it comes).
        reason = caught.value.os_reason
        assert reason == d.os_reason
        assert reason.startswith("%s: " % url) and len(reason) > len(url) + 2
        assert str(caught.value).endswith("; system: " + reason)
    assert not d.is_open


@pytest.mark.quenta_sim(interlock="open")
def test_interlock_open_keeps_rf_off(quenta_device):
    d = quenta_device
    assert d.interlock_closed is False
    d.amplitude = 200.0
    assert d.set_rf_enabled(True) is True
    time.sleep(0.2)  # the output would have settled within 100 ms
    assert d.rf_generator().amplitude1 < 0.1
    assert d.display_text()[4] == "  Interlock   OPEN"


def test_device_that_is_never_ready_fails_to_open_and_releases_the_slot():
    # Ten repairs of about two seconds each: the slowest test here.
    with quenta_sim(cts="stuck-inactive") as url:
        device = telvar.Device(com=3, slot=1, url=url)
        with pytest.raises(telvar.NotReadyError) as caught:
            device.open()
        assert caught.value.code == -101 and caught.value.function == "TELVAR_Open"
        assert "slot 1" in str(caught.value)
        assert not device.is_open
    # The port was closed again: the slot opens on a working device.
    with quenta_sim() as url, telvar.Device(com=3, slot=1, url=url) as d:
        assert d.product_number() == PRODUCT_NUMBER


def test_argument_errors(quenta_device):
    d = quenta_device
    with pytest.raises(telvar.ArgumentError) as caught:
        d.read_display_row(8)
    assert caught.value.code == -15 and caught.value.function == "TELVAR_ReadDisplayRow"
    with pytest.raises(telvar.ArgumentError):
        d.set_amplitude(float("nan"))
    # Checked before the library would truncate them to its integer types.
    for call in (lambda: d.step_encoder(16), lambda: d.press_key(256), lambda: d.press_key(-1),
                 lambda: d.read_display_row(70000), lambda: d.turn_encoder(1, speed=8),
                 lambda: d.press_key("UP")):
        with pytest.raises(telvar.ArgumentError):
            call()
    assert isinstance(caught.value, ValueError)
    with pytest.raises(telvar.ArgumentError) as caught:
        telvar.Device(slot=8)
    assert caught.value.code == -200
    with pytest.raises(telvar.ArgumentError):
        telvar.Device(com=256)
    assert d.uptime().seconds >= 0


@pytest.mark.parametrize("code, family", [
    (-100, telvar.NotConnectedError), (-101, telvar.NotReadyError),
    (-102, telvar.NotReadyError), (-2, telvar.CommunicationError),
    (-14, telvar.CommunicationError), (-15, telvar.ArgumentError),
    (-200, telvar.ArgumentError), (-400, telvar.TraceFileError),
    (-401, telvar.TraceFileError), (-1, telvar.TelvarError),
])
def test_status_families(code, family):
    error = make_error(code, io_state=3, io_text="x", function="TELVAR_X")
    assert type(error) is family
    assert error.status_text == telvar.status_text(code)
    assert (error.code, error.io_state, error.io_text) == (code, 3, "x")


def test_calls_on_a_device_that_is_not_open(quenta_sim_url):
    # Before open(), after close(), after an open that failed: the error says so, and the
    # library is not called.
    never = telvar.Device(com=3, slot=4)
    with telvar.Device(com=3, slot=4, url=quenta_sim_url) as closed:
        closed.uptime()
    failed = telvar.Device(com=7, slot=5, url="rfc2217://127.0.0.1:1")
    with pytest.raises(telvar.CommunicationError):
        failed.open()
    for d in (never, closed, failed):
        with pytest.raises(telvar.NotOpenError, match="not open") as caught:
            d.uptime()
        error = caught.value
        assert isinstance(error, telvar.TelvarError)
        assert str(error) == ("TELVAR_GetUptime: %s is not open: use it in a with block or "
                              "call open()" % d._name())
        assert (error.function, error.io_state) == ("TELVAR_GetUptime", None)
    assert closed.status == 0  # the slot saw no call


def test_second_device_on_a_slot_is_refused(quenta_device):
    other = telvar.Device(com=quenta_device.com, slot=quenta_device.slot,
                          url="rfc2217://127.0.0.1:1")
    with pytest.raises(telvar.CommunicationError, match="in use") as caught:
        other.open()
    assert caught.value.code == -2
    # The first one's port is untouched.
    assert quenta_device.product_number() == PRODUCT_NUMBER


def test_open_failure_names_the_port():
    # Nothing listens on port 1 of the loopback address.
    d = telvar.Device(com=7, slot=5, url="rfc2217://127.0.0.1:1")
    with pytest.raises(telvar.CommunicationError) as caught:
        d.open()
    assert caught.value.code == -2
    assert "COM7 at rfc2217://127.0.0.1:1 on slot 5" in str(caught.value)
    assert "TELVAR_COM7" not in os.environ
    # The operating system's own reason, kept by the slot after the failed open.
    reason = "rfc2217://127.0.0.1:1: Connection refused"
    assert caught.value.os_reason == reason
    assert str(caught.value).endswith("; system: " + reason)
    assert d.os_reason == reason


@pytest.mark.quenta_sim(fault="A:wrong-echo")
def test_failures_without_a_system_reason(quenta_device):
    # A wrong reply is the device's doing: the system has nothing to say.
    with pytest.raises(telvar.CommunicationError) as caught:
        quenta_device.amplitude
    assert caught.value.code == -13
    assert caught.value.os_reason == "" and "system:" not in str(caught.value)
    assert quenta_device.os_reason == ""


# --- closing, threads ------------------------------------------------------------------

def test_context_manager_closes_on_exceptions(quenta_sim_url):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with telvar.Device(com=3, slot=3, url=quenta_sim_url) as d:
            d.amplitude = 5.0
            raise Boom()
    assert not d.is_open
    # The simulator takes one client at a time: a new open works only if the old one
    # let go.
    with telvar.Device(com=3, slot=3, url=quenta_sim_url) as again:
        assert again.amplitude == pytest.approx(5.0)
    # A library error inside the block propagates too, and the port is closed.
    with pytest.raises(telvar.ArgumentError):
        with telvar.Device(com=3, slot=3, url=quenta_sim_url) as d:
            d.read_display_row(9)
    assert not d.is_open
    with telvar.Device(com=3, slot=3, url=quenta_sim_url) as again:
        assert again.uptime().seconds >= 0


def test_threads_share_one_device(quenta_device):
    failures = []
    count = 30

    def worker(n):
        try:
            for i in range(count):
                # Each set returns its own confirmation, whatever the others do.
                volts = (n * count + i) % 400
                assert quenta_device.set_amplitude(volts) == pytest.approx(volts)
                assert quenta_device.housekeeping().rail_5v == pytest.approx(5.0, abs=0.03)
                assert quenta_device.product_id() == PRODUCT_ID
                assert len(quenta_device.read_display_row(i % 8)) == 128
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures, failures
    assert quenta_device.status == 0


def wait_until(ok, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while not ok():
        assert time.monotonic() < deadline, "condition not met within %s s" % seconds
        time.sleep(0.01)


def test_threads_on_two_slots_get_their_own_replies():
    # Each slot sets values of its own and reads them back, interleaved with the
    # other slot's: a reply delivered to the wrong slot shows as a wrong value.
    results = {}
    with quenta_sim(seed=1) as a, quenta_sim(seed=2) as b, \
            telvar.Device(com=3, slot=0, url=a) as da, telvar.Device(com=4, slot=1, url=b) as db:
        assert _library.slots_run_in_parallel()

        def worker(device, name, base):
            got = []
            for v in range(base, base + 20):
                got.append((device.set_amplitude(v), device.amplitude))
            results[name] = got

        threads = [threading.Thread(target=worker, args=(da, "a", 1)),
                   threading.Thread(target=worker, args=(db, "b", 101))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert results["a"] == [(pytest.approx(v), pytest.approx(v)) for v in range(1, 21)]
        assert results["b"] == [(pytest.approx(v), pytest.approx(v)) for v in range(101, 121)]
        assert da.status == db.status == 0


@pytest.mark.parametrize("serialise", [None, True])
def test_slow_call_on_one_slot_and_the_other_slot(monkeypatch, serialise):
    # Slot 0's device leaves one "A" unanswered: that call waits out the reply time-out
    # and a repair (about 1.6 s). Once the simulator has the command, slot 1 runs
    # its calls. In parallel they are done before the slow call returns; with one lock
    # for all slots they cannot start until it has.
    monkeypatch.setattr(_library, "SERIALISE_ALL_SLOTS", serialise)
    with quenta_sim(seed=1, fault="A:no-answer:1", verbose=True) as slow_url, \
            quenta_sim(seed=2) as fast_url, \
            telvar.Device(com=3, slot=0, url=slow_url) as slow, \
            telvar.Device(com=4, slot=1, url=fast_url) as fast:
        slow_done = threading.Event()
        slow_result = []

        def slow_call():
            slow_result.append(slow.amplitude)
            slow_done.set()

        worker = threading.Thread(target=slow_call)
        worker.start()
        try:
            wait_until(lambda: '"A" -> no reply' in slow_url.log())
            fast_values = [fast.set_amplitude(v) for v in (5, 6, 7)]
            finished_first = not slow_done.is_set()
        finally:
            worker.join(WAIT_SECONDS)
        assert fast_values == [pytest.approx(v) for v in (5, 6, 7)]
        assert finished_first is (serialise is None)
        # The slow call still got its own reply, after the repair.
        assert slow_result == [0.0] and slow.status == 0


# --- finding things, the alive check ---------------------------------------------------

def test_library_not_found_names_every_place(monkeypatch, tmp_path):
    monkeypatch.delenv("TELVAR_LIB", raising=False)
    monkeypatch.setattr(_library, "source_tree", lambda: tmp_path)
    (tmp_path / "python" / "telvar").mkdir(parents=True)
    monkeypatch.setattr(_library, "_system_names", lambda: ["libtelvar-none.so.1"])
    with pytest.raises(telvar.LibraryNotFoundError) as caught:
        _library.find_library()
    message = str(caught.value)
    assert "TELVAR_LIB: not set" in message
    assert str(tmp_path / "build" / "devicelib") in message
    assert "system: libtelvar-none.so.1" in message


def test_telvar_lib_that_does_not_load(monkeypatch, tmp_path):
    monkeypatch.setenv("TELVAR_LIB", str(tmp_path / "libnothing.so"))
    with pytest.raises(telvar.LibraryNotFoundError, match="TELVAR_LIB="):
        _library.find_library()


def test_library_from_the_build_tree(monkeypatch):
    monkeypatch.delenv("TELVAR_LIB", raising=False)
    if not _library._build_tree_candidates():
        pytest.skip("no library in this checkout's build tree")
    library, origin = _library.find_library()
    assert origin.startswith(str(TOP / "build" / "devicelib"))
    assert library.TELVAR_Version() == 0x0114


def test_quenta_sim_lookup(monkeypatch, tmp_path):
    monkeypatch.setenv("QUENTA_SIM", str(tmp_path / "missing"))
    with pytest.raises(SimulatorError, match="QUENTA_SIM="):
        find_quenta_sim()
    monkeypatch.setenv("QUENTA_SIM", str(tmp_path / "missing"))
    with pytest.raises(SimulatorError):
        with quenta_sim():
            pass


def test_bad_simulator_option_is_reported():
    with pytest.raises(SimulatorError, match="unknown fault"):
        with quenta_sim(fault="A:melt"):
            pass


def run_module(*args):
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    return subprocess.run([sys.executable, "-m", "telvar"] + list(args), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          universal_newlines=True)


def test_alive_check(quenta_sim_url):
    done = run_module("3", "--url", quenta_sim_url)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Library version: 1.20"
    assert "Product identification: %s" % PRODUCT_ID in lines
    assert "Firmware: 1.20, Apr 20 2015" in lines
    assert any(line.startswith("Uptime: 0:00:") for line in lines)
    assert any(line.startswith("Housekeeping: 12V 1") for line in lines)
    assert "Interlock: closed" in lines


def test_alive_check_failures(tmp_path):
    done = run_module("3", "--url", "rfc2217://127.0.0.1:1")
    assert done.returncode == 1
    assert done.stderr.startswith("telvar: TELVAR_Open: Error opening the port (-2)")
    env_lib = dict(os.environ, TELVAR_LIB=str(tmp_path / "none.so"),
                   PYTHONPATH=str(TOP / "python"))
    done = subprocess.run([sys.executable, "-m", "telvar", "3"], env=env_lib,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          universal_newlines=True)
    assert done.returncode == 2 and "TELVAR_LIB=" in done.stderr
