"""Ombrel's safe stop under Wine: a program that sends itself CTRL_C_EVENT during a test
protocol on the fake backend, in a pty (a console to send it to); its report file
tells what happened."""

import os

from terminal import Session
from wine import WAIT, read_report


def test_ctrl_c_event_stops_the_protocol_safely(wine, work):
    report = os.path.join(work, "report.txt")
    with Session(wine.command + [report], answer_queries=False, controlling=False) as probe:
        code = probe.finish(WAIT)
    lines = read_report(report)
    print("\n".join(lines))
    assert code == 0 and lines and not any(line.startswith("FAIL") for line in lines), \
        "exit %d, report:\n%s" % (code, "\n".join(lines))
