"""The Win32 console backend under Wine: the console probe typed at in a pty, and fed
keys from a pipe and from a file; its report file lists the cursor queries, keys and
lines it got."""

import os
import subprocess

from terminal import Session
from wine import WAIT, read_report

# Each step: what is typed, and how many report lines it adds. Wine's terminal input
# passes an escape sequence on only when the next byte arrives (a lone Esc too), so
# every sequence is followed by a plain key.
STEPS = [
    (b"a", 1),
    (b"\x1b[A" b"b", 3),       # Up
    (b"\x1b[B" b"b", 3),       # Down
    (b"\x1b[D" b"b", 3),       # Left
    (b"\x1b[C" b"b", 3),       # Right
    (b"\x1b[5~" b"b", 3),      # PgUp
    (b"\x1b[6~" b"b", 3),      # PgDn
    (b"\x1b[5;3~" b"b", 3),    # Alt+PgUp
    (b"\x1b[6;3~" b"b", 3),    # Alt+PgDn
    (b"\x1b[6;5~" b"b", 3),    # Ctrl+PgDn
    (b"\r", 1),
    (b" ", 1),
    (b"L", 1),
    (b"hello\r", 1),
    (b"L", 1),
    (b"0123456789\r", 1),
    (b"\x1b\x1b", 1),
]
TYPED = [
    "cursor 1 1 1", "cursor 1 9 1", "cursor 1 3 1", "ready 0",
    "key 97",
    "key 0", "key 72", "key 98", "key 0", "key 80", "key 98",
    "key 0", "key 75", "key 98", "key 0", "key 77", "key 98",
    "key 0", "key 73", "key 98", "key 0", "key 81", "key 98",
    "key 0", "key 153", "key 98", "key 0", "key 161", "key 98",
    "key 0", "key 118", "key 98",
    "key 13", "key 32",
    "key 76", "line 1 0 [hello]",
    "key 76", "line 1 1 [0123456]",
    "key 27",
]

KEYS = b"ab\r\nL" + b"hello\r\n" + b"L0123456789\n" + b"z"
REDIRECTED = [
    "cursor 0 0 0", "cursor 0 0 0", "cursor 0 0 0",
    "key 97", "key 98", "key 13",
    "key 76", "line 1 0 [hello]",
    "key 76", "line 1 1 [0123456]",
    "key 122", "ended",
]


def test_typed_in_a_terminal(wine, work):
    report = os.path.join(work, "report.txt")
    with Session(wine.command + [report], answer_queries=False, controlling=False) as probe:
        probe.wait_until(lambda: any(line.startswith("ready") for line in read_report(report)),
                         lambda: "no 'ready' in the report: %r" % read_report(report), WAIT)
        count = len(read_report(report))
        for keys, added in STEPS:
            probe.send(keys)
            count += added
            probe.wait_until(lambda: len(read_report(report)) >= count,
                             lambda: "%r: report %r" % (keys, read_report(report)), WAIT)
        assert probe.finish(WAIT) == 0, "probe exited with %d" % probe.process.returncode
    assert read_report(report) == TYPED


def test_keys_from_a_pipe(wine, work):
    report = os.path.join(work, "report.txt")
    # Through a pipe, while the writer is still there for a moment.
    with Session(wine.command + [report], terminal=False) as probe:
        probe.send(KEYS)
        probe.wait_a_moment(0.5)
        probe.close_input()
        probe.finish(WAIT)
    assert [line for line in read_report(report) if not line.startswith("ready")] == REDIRECTED


def test_keys_from_a_file(wine, work):
    report = os.path.join(work, "report.txt")
    keys_file = os.path.join(work, "keys.txt")
    with open(keys_file, "wb") as f:
        f.write(KEYS)
    with open(keys_file, "rb") as stdin:
        wine([report], stdin=stdin, stdout=subprocess.DEVNULL)
    assert [line for line in read_report(report) if not line.startswith("ready")] == REDIRECTED

