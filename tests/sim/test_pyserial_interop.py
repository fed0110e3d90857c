"""pyserial's RFC 2217 client, an independent implementation, drives quenta-sim: modem
lines and the host purge's handshake, commands, one client at a time. Skipped without
pyserial (Debian: python3-serial)."""

import re
import socket
import time

import pytest

serial = pytest.importorskip("serial", reason="pyserial (python3-serial) is not installed")


def wait_for(predicate, seconds=3.0):
    """Polls a modem line, which pyserial reports as the server's notifications come."""
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def open_port(url):
    return serial.serial_for_url(url, baudrate=230400, parity=serial.PARITY_EVEN, timeout=2)


def transact(link, command, length):
    link.write(command + b"\r")
    reply = link.read(length)
    assert len(reply) == length, "%r: %d bytes instead of %d: %r" % (command, len(reply),
                                                                    length, reply)
    return reply


@pytest.mark.quenta_sim(verbose=True)
def test_lines_and_commands(quenta_sim_url):
    link = open_port(quenta_sim_url)
    try:
        assert link.dsr and link.cd, "DSR and DCD should be active"
        assert wait_for(lambda: link.cts), "CTS should be active"
        # The host purge's handshake: CTS follows RTS.
        link.rts = False
        assert wait_for(lambda: not link.cts), "CTS stayed active after RTS dropped"
        link.reset_input_buffer()
        link.rts = True
        assert wait_for(lambda: link.cts), "CTS did not return with RTS"

        assert re.fullmatch(rb"U[0-9A-F]{10}\r", transact(link, b"U", 12))
        assert transact(link, b"A07D0", 6) == b"A07D0\r"
        assert transact(link, b"V", 6) == b"V0114\r"
        row = transact(link, b"l2", 259)
        assert bytes.fromhex(row[2:258].decode()).startswith(b"> Amplitude   200.0 V"), row
    finally:
        link.close()
    assert quenta_sim_url.stop() == 0, quenta_sim_url.log()


@pytest.mark.quenta_sim(verbose=True)
def test_one_client_at_a_time(quenta_sim_url):
    link = open_port(quenta_sim_url)
    try:
        assert wait_for(lambda: link.cts), "CTS should be active"
        assert transact(link, b"A07D0", 6) == b"A07D0\r"
        # A second client is turned away while the first is connected.
        with socket.create_connection(("127.0.0.1", quenta_sim_url.port), timeout=3) as second:
            assert second.recv(64) == b"", "a second client was not refused"
        assert quenta_sim_url.wait_for("refused client"), "no refusal logged"
        assert transact(link, b"I", 3) == b"IY\r", "first client disturbed"
        # One that leaves makes way for the next, and the device keeps its settings.
        link.write(b"A00")
    finally:
        link.close()
    assert quenta_sim_url.wait_for("disconnected"), "no disconnect logged"
    link = open_port(quenta_sim_url)
    try:
        assert wait_for(lambda: link.cts), "CTS not active for the next client"
        assert transact(link, b"A", 6) == b"A07D0\r", "next client"
    finally:
        link.close()
    assert quenta_sim_url.stop() == 0, quenta_sim_url.log()
