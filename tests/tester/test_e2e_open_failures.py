"""The reasons ombrel gives for a port that does not open, end to end: the system's own
words on standard error and in Debug.txt, and a hint where one is certain; exit -2."""

import grp
import os
import re
import shutil
import fcntl

import pytest

from loopback import refused_url
from ombrel_texts import STAMP
from terminal import Session, run

CLEAN = {k: v for k, v in os.environ.items() if not k.startswith("TELVAR_COM")}


def open_failure(ombrel, work, env, com, target, reason, hint=None, user=None):
    """Runs ombrel with the trace on; the reason shows in Debug.txt and on stderr."""
    command = [ombrel, str(com), "-G", "-T"]
    if user is not None:
        os.chmod(work, 0o777)
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                   *command]
    done = run(command, env=env, cwd=work)
    assert done.code == 254, done
    detail = re.escape(target) + ": " + reason
    expected = "ombrel: COM%d: %s\n" % (com, detail)
    if hint:
        expected += "ombrel: hint: " + hint + "\n"
    assert re.fullmatch(expected, done.err), "standard error %r, expected %r" % (done.err,
                                                                                expected)
    with open(os.path.join(work, "Debug.txt"), encoding="latin-1") as trace:
        text = trace.read()
    own = re.escape("COMPort::Open: Cannot open the port \\\\.\\COM%d\n" % com)
    assert re.search(own + r"\n%s\nCOMPort::Open: %s\n" % (STAMP, detail), text), \
        "trace file:\n" + text


def test_no_listener(ombrel_path, work):
    url = refused_url()
    open_failure(ombrel_path, work, dict(CLEAN, TELVAR_COM3=url), 3, url, "Connection refused")


def test_unknown_host(ombrel_path, work):
    unknown = "rfc2217://no-such-host.invalid:7003"
    # Without a resolver at hand the lookup may fail for that reason instead.
    open_failure(ombrel_path, work, dict(CLEAN, TELVAR_COM3=unknown), 3, unknown,
                 "(Name or service not known|Temporary failure in name resolution|"
                 "No address associated with hostname)")


def test_missing_tty(ombrel_path, work):
    open_failure(ombrel_path, work, dict(CLEAN, TELVAR_COM3="/dev/ttyQUENTA-missing"), 3,
                 "/dev/ttyQUENTA-missing", "No such file or directory")


@pytest.mark.skipif(os.path.exists("/dev/ttyS8"), reason="this machine has a /dev/ttyS8")
def test_telvar_com9_unset_and_no_ttys8(ombrel_path, work):
    open_failure(ombrel_path, work, CLEAN, 9, "/dev/ttyS8", "No such file or directory")


def test_busy_simulator(ombrel_path, quenta_sim_factory, work):
    sim = quenta_sim_factory(verbose=True)
    with Session([ombrel_path, "3", "-Q"], env=sim.env(), terminal=False):
        assert sim.wait_for(" connected"), "the first client never connected"
        open_failure(ombrel_path, work, sim.env(), 3, sim,
                     re.escape("the server closed the connection before agreeing to COM "
                               "port control (is the port in use by another client?)"))
        # The simulator's log, stamped line by line, shows the refusal.
        assert sim.wait_for("refused client"), "no refusal in the simulator's log:\n" + sim.log()
        for line in sim.log().splitlines():
            assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} quenta-sim: ", line), \
                "log line without its time stamp: %r" % line


def test_tty_in_use_by_another_process(ombrel_path, work):
    master, slave = os.openpty()
    try:
        holder = os.open(os.ttyname(slave), os.O_RDWR | os.O_NOCTTY)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as another ombrel holds it
        open_failure(ombrel_path, work, dict(CLEAN, TELVAR_COM3=os.ttyname(slave)), 3,
                     os.ttyname(slave), "in use by another process")
        os.close(holder)
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root to run as another user (setpriv)")
def test_tty_without_permission(ombrel_path, work):
    master, slave = os.openpty()
    try:
        device = os.ttyname(slave)
        os.chmod(device, 0o660)
        env = dict(CLEAN, TELVAR_COM3=device)
        group = grp.getgrgid(os.stat(device).st_gid).gr_name
        # Read and write for the group: certain that joining it is the cure.
        open_failure(ombrel_path, work, env, 3, device, "Permission denied",
                     hint=re.escape("%s belongs to group '%s', which this user is not in: add "
                                    "the user to it (usermod -aG %s USER) and log in again"
                                    % (device, group, group)), user=65534)
        # Without group access no hint is certain.
        os.chmod(device, 0o600)
        open_failure(ombrel_path, work, env, 3, device, "Permission denied", user=65534)
    finally:
        os.close(master)
        os.close(slave)
