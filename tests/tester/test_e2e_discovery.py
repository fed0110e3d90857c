"""Ombrel finding and naming ports, end to end against quenta-sim: --port NAME does what
a COMNumber with TELVAR_COM<n> does, without the variable; a handshake that gives up is
explained on standard error; --list --probe finds the devices behind every port at once,
leaving a busy one alone."""

import os
import re
import socket
import time

from loopback import refused_url
from terminal import run

# Without TELVAR_COM<n>: every port here is named.
CLEAN = {k: v for k, v in os.environ.items() if not k.startswith("TELVAR_COM")}
SWITCHES = ["-n", "-p", "-v", "-d", "-T"]


def test_port_by_name_is_the_port_by_number(ombrel_path, quenta_sim_factory):
    sim = quenta_sim_factory(options=["--product-number", "4711"])
    by_name = run([ombrel_path, "--port", sim, *SWITCHES], env=CLEAN)
    assert by_name.code == 0 and by_name.err == "", by_name
    assert "Product number: 4711\n" in by_name.out
    by_number = run([ombrel_path, "3", *SWITCHES], env=sim.env())
    assert by_number.code == 0 and by_number.out == by_name.out, by_number


def test_names_that_are_no_port_and_ports_that_are_not_there(ombrel_path):
    bad = run([ombrel_path, "--port", "tcp://lab-pi:2217", "-T"], env=CLEAN)
    assert (bad.code, bad.out) == (254, "Wrong argument passed to the function\n"), bad
    assert bad.err == ("ombrel: 'tcp://lab-pi:2217' is not a port name: COM3, a device path "
                       "such as /dev/ttyUSB0, or rfc2217://HOST:PORT\n")
    url = refused_url()
    refused = run([ombrel_path, "--port", url, "-T"], env=CLEAN)
    assert (refused.code, refused.out) == (254, "Error opening the port\n"), refused
    assert refused.err == "ombrel: %s: %s: Connection refused\n" % (url, url)


def test_why_there_is_no_device(ombrel_path, quenta_sim_factory):
    # CTS that stays on when RTS drops, as on a UART with nothing behind it.
    sim = quenta_sim_factory(cts="stuck-active")
    done = run([ombrel_path, "--port", sim, "-u", "-T"], env=CLEAN, wait=120)
    assert (done.code, done.out) == (254, "Device state could not be set to not ready\n"), done
    assert done.err == ("ombrel: %s: CTS stayed on for 1 s after RTS dropped: nothing drives "
                        "it as a device does; usually a port without modem lines, a loopback "
                        "plug or a virtual port\n" % sim)


def outcome_of(lines, port):
    """The probe's line under a port of the list."""
    at = next((i for i, line in enumerate(lines) if line.startswith(port + " ")), None)
    assert at is not None and at + 1 < len(lines), "%s not listed:\n%s" % (port, "\n".join(lines))
    return lines[at + 1].strip()


def test_probe_finds_the_devices_behind_every_port(ombrel_path, quenta_sim_factory):
    first = quenta_sim_factory(options=["--product-number", "101", "--product-id", "Unit A"])
    second = quenta_sim_factory(options=["--product-number", "102", "--product-id", "Unit B"])
    held = quenta_sim_factory()
    nobody = refused_url()
    with socket.create_connection(("127.0.0.1", held.port)):
        deadline = time.monotonic() + 20
        while held.connections() == 0:
            assert time.monotonic() < deadline, "the holder never connected"
            time.sleep(0.02)
        done = run([ombrel_path, "--list", "--probe", first, second, held, nobody], env=CLEAN,
                   wait=120)
    assert done.code == 0 and done.err == "", done
    lines = done.out.splitlines()
    assert outcome_of(lines, first) == "QUENTA device 101: Unit A, firmware 1.20, Apr 20 2015"
    assert outcome_of(lines, second).startswith("QUENTA device 102: Unit B, ")
    assert re.match(r"busy: .*in use by another client", outcome_of(lines, held))
    assert outcome_of(lines, nobody) == "absent: %s: Connection refused" % nobody
    assert lines[-1] == "2 QUENTA devices found"
    # This machine's own ports are probed too: each says what was found there.
    found = re.compile(r" +(QUENTA device \d+|busy|absent|no device|no answer)[: ]")
    for i, line in enumerate(lines[:-1]):
        if line.startswith(("/dev/", "COM")):
            assert any(found.match(rest) for rest in lines[i + 1:i + 6]), line
