"""What the Wine tests share: a pty that Wine presents as a COM port, the report files of
the probe programs, and the console text Wine draws."""

import os
import re
import select
import threading
import tty
from typing import List

#: Wine starts slowly on a loaded machine.
WAIT = 60.0


class PtyPort:
    """A pty whose slave Wine sees as COM<number>; echoes what the program writes."""

    def __init__(self, build_dir: str, number: int) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        devices = os.path.join(build_dir, "wine-prefix", "dosdevices")
        os.makedirs(devices, exist_ok=True)
        self.link = os.path.join(devices, "com%d" % number)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(os.ttyname(self.slave), self.link)
        self.received = bytearray()
        self.running = True
        self.thread = threading.Thread(target=self._echo, daemon=True)
        self.thread.start()

    def _echo(self) -> None:
        while self.running:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            self.received += data
            os.write(self.master, data)

    def __enter__(self) -> "PtyPort":
        return self

    def __exit__(self, *exception: object) -> None:
        self.running = False
        self.thread.join(timeout=5)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)


def read_report(path: str) -> List[str]:
    """The lines a probe program has written to its report file so far."""
    try:
        with open(path, encoding="ascii", errors="replace") as report:
            return report.read().splitlines()
    except FileNotFoundError:
        return []


def screen_text(raw: bytes) -> str:
    """What Wine's console drew on the terminal, as plain text: it writes a blank as
    erase-and-step-right and hides the cursor around every character."""
    text = raw.decode("latin-1").replace("\x1b[K\x1b[1C", " ")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r\r\n", "\n").replace("\r\n", "\n")
