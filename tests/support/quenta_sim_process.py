"""quenta-sim as a child process of the end-to-end scripts: on a free loopback port,
its standard error in a log file that the checks read.

    sim = QuentaSim(path, "--verbose", "--interlock", "open", failure=Failure)
    ... run against sim.url or with sim.env ...
    sim.stop()

Shared by the scripts under tests/ (they add this folder to sys.path); the user-facing
launcher with keyword options is telvar.testing.quenta_sim.
"""

import os
import re
import signal
import subprocess
import tempfile
import time

START_WAIT = 10.0  # seconds quenta-sim may take to listen or to stop

_LISTENING = re.compile(r"listening on 127\.0\.0\.1:(\d+)")


class QuentaSim:
    """quenta-sim on a free loopback port.

    Attributes:
        port, url: where it listens ("rfc2217://127.0.0.1:PORT").
        env: this process's environment with TELVAR_COM3 set to url.
        process: its subprocess.Popen.
    """

    def __init__(self, path, *options, failure=RuntimeError, wait=START_WAIT):
        self._wait = wait
        log = tempfile.NamedTemporaryFile(prefix="quenta-sim-", suffix=".log", delete=False)
        self._log_path = log.name
        self._last_log = ""
        try:
            self.process = subprocess.Popen([path, "--listen", "127.0.0.1:0", *options],
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log)
        except OSError:
            os.unlink(log.name)
            raise
        finally:
            log.close()
        deadline = time.monotonic() + wait
        while True:
            found = _LISTENING.search(self.log_text())
            if found:
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                text = self.log_text()
                self.kill()
                raise failure("quenta-sim did not start: " + text)
            time.sleep(0.01)
        self.port = int(found.group(1))
        self.url = "rfc2217://127.0.0.1:%d" % self.port
        self.env = dict(os.environ, TELVAR_COM3=self.url)

    def log_text(self):
        """What quenta-sim wrote to standard error so far."""
        if self._log_path is None:
            return self._last_log
        with open(self._log_path, encoding="latin-1") as log:
            return log.read()

    def commands(self):
        """Every command line the device received, in order (needs --verbose)."""
        return re.findall(r'command "([^"]*)" ->', self.log_text())

    def connections(self):
        """How many clients have connected so far."""
        return self.log_text().count(" connected")

    def kill(self):
        """Gone at once, the way a device is pulled out: no goodbye on the line."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=self._wait)
        self._remove_log()

    def stop(self):
        """Ends it the way a user would (SIGTERM), or kills it if it lingers. Its exit
        status; None when it had to be killed."""
        status = self.process.poll()
        if status is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(timeout=self._wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._remove_log()
        return status

    def _remove_log(self):
        # The log stays readable through log_text().
        if self._log_path is not None:
            self._last_log = self.log_text()
            os.unlink(self._log_path)
            self._log_path = None
