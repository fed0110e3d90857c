"""A console program run as a user runs it, for the end-to-end tests: in a
pseudo-terminal that is its controlling terminal (so Ctrl+C, a hang-up and cursor
queries work as at a console), or with pipes; its output read as it comes, every wait
bounded.

    with Session([ombrel, "3"], env=url.env()) as ombrel:
        ombrel.expect(OPENED + HINT)     # exactly this comes next (a regular expression)
        ombrel.send(b"a")
        ombrel.wait_for(r"RF amplitude") # anywhere in the output so far
        assert ombrel.finish() == 0

The terminal answers cursor queries (ESC [6n) with row 12 and the column the text
before the query on its line leaves. Output is compared as text: Latin-1, CR LF as LF,
ombrel's compilation date as <date>. (pexpect matches on the raw bytes and cannot answer
the queries, which ombrel waits for.)
"""

from __future__ import annotations

import fcntl
import os
import re
import select
import struct
import subprocess
import termios
import time
from typing import Callable, Dict, List, Optional, Sequence

#: Seconds any one awaited step may take before the case fails.
WAIT = 20.0
CURSOR_ROW = 12

_ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
_DATE = re.compile(r"compilation date: [A-Z][a-z]{2} [ 0-9]\d \d{4}")


def normalise(raw: bytes) -> str:
    """Output as the tests compare it."""
    return _DATE.sub("compilation date: <date>", raw.decode("latin-1").replace("\r\n", "\n"))


def plain(text: str) -> str:
    """A terminal's text without its escape sequences."""
    return _ESCAPE.sub("", text)


class Run:
    """A finished run without a terminal: exit code, standard output and error."""

    def __init__(self, code: int, out: str, err: str) -> None:
        self.code, self.out, self.err = code, out, err

    def __repr__(self) -> str:
        return "exit %d\nstandard output:\n%s\nstandard error:\n%s" % (self.code, self.out,
                                                                      self.err)


def run(command: Sequence[str], env: Optional[Dict[str, str]] = None, cwd: Optional[str] = None,
        stdin: bytes = b"", wait: float = WAIT, merge: bool = False) -> Run:
    """Runs a program to its end without a terminal; `stdin` is all its input. With
    merge, standard error goes to standard output."""
    try:
        done = subprocess.run(list(command), input=stdin, env=env, cwd=cwd,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT if merge else subprocess.PIPE,
                              timeout=wait)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s: no end within %g s" % (" ".join(command), wait)) from None
    return Run(done.returncode, normalise(done.stdout), normalise(done.stderr or b""))


class Session:
    """One run of a console program whose output is read as it comes.

    terminal=True: a pseudo-terminal of 24 rows and 100 columns is its standard input,
    output and error and (unless controlling=False) its controlling terminal, in a
    session of its own. screen turns what it wrote into text (Wine's console draws
    differently); answer_queries=False leaves cursor queries unanswered.
    terminal=False: pipes; standard error is kept apart (errors), standard input stays
    open until close_input() unless `stdin` gives all of it.
    """

    def __init__(self, command: Sequence[str], env: Optional[Dict[str, str]] = None,
                 cwd: Optional[str] = None, terminal: bool = True,
                 stdin: Optional[bytes] = None, answer_queries: bool = True,
                 controlling: bool = True, screen: Callable[[bytes], str] = normalise) -> None:
        self.command = list(command)
        self.terminal = terminal
        self.answer_queries = answer_queries
        self.screen = screen
        self.raw = b""
        self.raw_errors = b""
        self.seen = 0  # the text up to here was matched by expect() already
        self.master: Optional[int] = None
        self.slave: Optional[int] = None
        if terminal:
            self.master, self.slave = os.openpty()
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            self.before = termios.tcgetattr(self.slave)
            self.process = subprocess.Popen(
                self.command, stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env,
                cwd=cwd, start_new_session=True,
                preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if controlling else None)
            self.streams = {self.master: "out"}
        else:
            self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=env, cwd=cwd)
            assert self.process.stdout and self.process.stderr
            self.streams = {self.process.stdout.fileno(): "out",
                            self.process.stderr.fileno(): "err"}
            if stdin is not None:
                self.send(stdin)
                self.close_input()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    # --- output

    @property
    def text(self) -> str:
        """Everything written so far (a terminal's standard error included)."""
        return self.screen(self.raw)

    @property
    def errors(self) -> str:
        """Standard error so far (pipes only)."""
        return normalise(self.raw_errors)

    def rest(self) -> str:
        """The text after what expect() has matched."""
        return self.text[self.seen:]

    def pump(self, timeout: float) -> bool:
        """Reads what is there within timeout seconds; True when something came."""
        if not self.streams:
            time.sleep(max(0.0, timeout))
            return False
        ready, _, _ = select.select(list(self.streams), [], [], max(0.0, timeout))
        for stream in ready:
            try:
                data = os.read(stream, 65536)
            except OSError:  # the terminal of a program that has ended
                data = b""
            if not data:
                del self.streams[stream]
                continue
            if self.streams[stream] == "err":
                self.raw_errors += data
                continue
            if self.terminal and self.answer_queries:
                self._answer_queries(data)
            self.raw += data
        return bool(ready)

    def _answer_queries(self, data: bytes) -> None:
        for query in re.finditer(rb"\x1b\[6n", data):
            line = (self.raw + data[:query.start()]).rsplit(b"\n", 1)[-1]
            line = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", line).rsplit(b"\r", 1)[-1]
            assert self.master is not None
            os.write(self.master, b"\x1b[%d;%dR" % (CURSOR_ROW, len(line) + 1))

    def wait_until(self, done: Callable[[], bool], what: Callable[[], str],
                   wait: float = WAIT) -> None:
        """Reads (and answers) output until done() is true; fails with what() after
        wait seconds, or when the program has ended and done() is still false."""
        deadline = time.monotonic() + wait
        while not done():
            left = deadline - time.monotonic()
            ended = self.process.poll() is not None
            if left <= 0 or (not self.pump(min(left, 0.05)) and ended and not self.pump(0)):
                if done():
                    return
                raise AssertionError(what())

    def expect(self, pattern: str, wait: float = WAIT) -> str:
        """Waits until the text after what was matched before begins with pattern (a
        regular expression); consumes and returns what it matched."""
        found: List["re.Match[str]"] = []

        def done() -> bool:
            match = re.match(pattern, self.rest())
            found[:] = [match] if match else []
            return bool(match)

        self.wait_until(done, lambda: "expected (pattern):\n%r\ngot:\n%r" % (pattern, self.rest()),
                    wait)
        self.seen += found[0].end()
        return found[0].group(0)

    def wait_for(self, pattern: str, count: int = 1, wait: float = WAIT) -> "re.Match[str]":
        """Waits until pattern occurs count times anywhere in the text; the last one."""
        found: List["re.Match[str]"] = []

        def done() -> bool:
            found[:] = list(re.finditer(pattern, self.text))
            return len(found) >= count

        self.wait_until(done, lambda: "no %r (x%d) in:\n%s" % (pattern, count, self.text[-3000:]),
                    wait)
        return found[count - 1]

    def expect_quiet(self, wait: float = 0.3) -> None:
        """Nothing more is written for a while."""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            self.pump(deadline - time.monotonic())
        assert not self.rest(), "expected no output, got %r" % self.rest()

    def wait_a_moment(self, seconds: float) -> None:
        """Reads (and answers) output for a while."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(deadline - time.monotonic())

    # --- input and the end

    def send(self, data: bytes) -> None:
        if self.master is not None:
            os.write(self.master, data)
        else:
            assert self.process.stdin is not None
            self.process.stdin.write(data)
            self.process.stdin.flush()

    def close_input(self) -> None:
        if self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()

    def signal(self, number: int) -> None:
        self.process.send_signal(number)

    def hang_up(self) -> None:
        """The terminal goes away: the kernel sends the program SIGHUP."""
        assert self.master is not None
        os.close(self.master)
        self.streams.clear()
        self.master = None

    def finish(self, wait: float = WAIT) -> int:
        """Waits for the end and reads all output; the exit code (minus the signal's
        number for a program a signal ended)."""
        deadline = time.monotonic() + wait
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                self.process.wait()
                raise AssertionError("%s: no end within %g s; output:\n%s"
                                     % (os.path.basename(self.command[0]), wait,
                                        self.text[-3000:]))
            self.pump(0.05)
        while self.streams and self.pump(0.05):
            pass
        return self.process.returncode

    def ends(self, exit_code: int, rest: str = "", wait: float = WAIT) -> None:
        """The program ends with exit_code (minus a signal's number), writes nothing
        after what expect() matched but rest (a regular expression), and leaves the
        terminal as it found it."""
        code = self.finish(wait)
        assert re.fullmatch(rest, self.rest()), "unexpected output at the end: %r" % self.rest()
        assert code == exit_code, "exit %d, expected %d" % (code, exit_code)
        if self.slave is not None:
            assert self.terminal_restored(), "terminal not restored"

    def terminal_restored(self) -> bool:
        """The terminal's input, output and local modes and control characters are as
        they were before the program started."""
        assert self.slave is not None
        after = termios.tcgetattr(self.slave)
        return all(after[i] == self.before[i] for i in (0, 1, 3, 6))

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

