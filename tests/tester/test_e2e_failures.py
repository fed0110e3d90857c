"""ombrel end to end when the device fails: a port that does not open, a device that
goes away mid-run, a command whose reply is wrong once or always, replies garbled at
random. Every failure is reported and the run ends normally."""

import re

import pytest

from loopback import refused_url
from ombrel_texts import CLOSED, HINT, OPENED, error_report, literal
from terminal import Session, run


@pytest.mark.parametrize("mode, output", [
    ([], "Error opening the port\n"),
    (["-g"], "Checking the DLL Version...\nDLL Version: 1.20\nOpening the communication "
             "port...\nError opening the port\n"),
], ids=["short error report, -2", "debug mode"])
def test_open_fails(ombrel_path, mode, output):
    url = refused_url()
    done = run([ombrel_path, "3", *mode, "-b"], env={"TELVAR_COM3": url})
    assert (done.code, done.out, done.err) == (
        254, output, "ombrel: COM3: %s: Connection refused\n" % url)


def test_device_gone_error_reports_then_a_normal_end(ombrel_path, quenta_sim_url):
    with Session([ombrel_path, "3"], env=quenta_sim_url.env()) as ombrel:
        ombrel.expect(literal(OPENED + HINT))
        ombrel.send(b"a")
        ombrel.expect(literal("RF amplitude: 0.0V\n"))
        quenta_sim_url.stop()
        for key, label in [(b"a", "TELVAR_Get_Amplitude"), (b"v", "TELVAR_FW_Ver"),
                           (b"p", "TELVAR_prod_ID"), (b"h", "TELVAR_Get_HousekeepingData")]:
            ombrel.send(key)
            ombrel.expect(error_report(label), wait=30)
        ombrel.send(b"b")
        ombrel.expect(r"[A-Za-z][^\n]*\n", wait=30)  # the short error report
        ombrel.send(b"\x1b")
        ombrel.expect(r"(?:[A-Za-z][^\n]*\n)?" + literal(CLOSED))
        ombrel.ends(1)


# One command made to fail: the library repairs and tries once more. A fault that stays
# fails the retry too, and its status is reported; one that happens once is hidden. The
# device's log shows the echoes it sent, so the retry is seen to happen.
@pytest.mark.parametrize("fault, pattern, echoes, exit_code", [
    ("A:wrong-echo", literal("Error at TELVAR_Get_Amplitude: Wrong command received, "
                             "I/O Error Message: No error\n"), ["a", "a"], 1),
    ("A:wrong-echo:1", literal("RF amplitude: 0.0V\n"), ["a", "A"], 0),
], ids=["always a wrong echo: error report, normal end", "a wrong echo once: the retry hides it"])
def test_command_fault(ombrel_path, quenta_sim_factory, fault, pattern, echoes, exit_code):
    sim = quenta_sim_factory(fault=fault, verbose=True)
    done = run([ombrel_path, "3", "-a", "-T"], env=sim.env())
    assert done.code == exit_code and re.fullmatch(literal(OPENED) + pattern + literal(CLOSED),
                                                   done.out), done
    sim.stop()
    assert re.findall(r'command "A" -> "(.)0000', sim.log()) == echoes


@pytest.mark.quenta_sim(fault_rate=0.15, seed=7)
def test_garbled_replies(ombrel_path, quenta_sim_url):
    # Repair and retry hide most faults, and whatever gets through is reported on one
    # line; the run always ends normally. Corrupted values may pass as numbers, so only
    # the lines' forms are checked.
    operations = ["-a", "-v", "-h", "-f", "-s"] * 4
    done = run([ombrel_path, "3", "-Q", *operations, "-T"], env=quenta_sim_url.env())
    assert done.code in (0, 1) and done.err == "", done
    starts = ("RF amplitude: ", "Firmware version: ", "Housekeeping data:\t",
              "RF-generator data:\t", "Power supply data:\t", "Error at TELVAR_")
    lines = [line for line in done.out.splitlines()
             if not line.startswith("\tHeatsink temperature: ")]
    assert len(lines) == len(operations) and all(line.startswith(starts) for line in lines), \
        "one line per operation expected, got:\n" + done.out
