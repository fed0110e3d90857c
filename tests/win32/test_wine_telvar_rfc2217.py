"""telvar.dll over a network port under Wine: test_win32_rfc2217.exe against quenta-sim.
The program asks for the server to go away by creating "stop-server" in its folder, and
learns that it has gone from "server-stopped"."""

import os
import subprocess
import time

from loopback import refused_url
from wine import WAIT


def test_library_over_rfc2217(wine, linux_sim, work):
    sim = linux_sim()
    env = sim.env()
    del env["TELVAR_COM3"]  # the program sets its own
    env["QUENTA_SIM_URL"] = sim
    env["QUENTA_REFUSED_URL"] = refused_url()
    process = subprocess.Popen(wine.command, stdin=subprocess.DEVNULL, env=env, cwd=work)
    try:
        deadline = time.monotonic() + WAIT
        while process.poll() is None:
            assert time.monotonic() < deadline, "no end within %g s" % WAIT
            if os.path.exists(os.path.join(work, "stop-server")) and sim.process.poll() is None:
                sim.stop()
                open(os.path.join(work, "server-stopped"), "w").close()
            time.sleep(0.02)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, "exit %d" % process.returncode
