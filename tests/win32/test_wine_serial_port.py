"""The Win32 serial backend on a real handle under Wine: test_win32_serial_port.exe on a
pty that Wine presents as COM41, with an echoing peer (bytes only: Wine has no modem
lines on a pty)."""

import os

from wine import PtyPort


def test_serial_port_on_a_pty(wine, build_dir):
    with PtyPort(build_dir, 41):
        result = wine([], env=dict(os.environ, QUENTA_TEST_PORT=r"\\.\COM41"))
    assert result.returncode == 0, "exited with %d" % result.returncode
