#!/usr/bin/python3
"""End-to-end runs of ombrel's safe stop, its exit status and the reasons it gives for a
port that does not open, against quenta-sim.

signals: SIGINT, SIGTERM and SIGHUP at seeded random moments of a test protocol and of
a cycle, in a pseudo-terminal and with pipes, runs side by side, each with a simulator
of its own. Afterwards RF is off and the amplitude is the restored one (read back by a
fresh ombrel), the file holds whole rows and the "interrupted" line, the trace file is
whole, the terminal is as before and the exit is by the signal.

Usage: e2e_safe_stop.py --ombrel PATH --sim PATH [--seed N] GROUP
"""

import argparse
import concurrent.futures
import fcntl
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

from e2e_protocol import HEAD, ROW, TAIL, WAIT, Failure, Simulator, check, protocol_lines

STOPPING = ("\nStopping safely: the device call in flight ends, RF goes off, the files are "
            "closed. Press Ctrl+C again to quit at once.\n")
SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}
STAMP = r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}"


class Ombrel:
    """One ombrel run on COM3: in a pseudo-terminal that is its controlling terminal
    and answers cursor queries, or with pipes (standard input held open)."""

    def __init__(self, ombrel, args, env, cwd, terminal):
        self.terminal = terminal
        self.out = b""
        self.err = b""
        if terminal:
            self.master, self.slave = os.openpty()
            self.before = termios.tcgetattr(self.slave)
            self.process = subprocess.Popen(
                [ombrel, "3", *args], env=env, cwd=cwd, stdin=self.slave, stdout=self.slave,
                stderr=self.slave, start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            self.streams = [self.master]
        else:
            self.process = subprocess.Popen([ombrel, "3", *args], env=env, cwd=cwd,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
            self.streams = [self.process.stdout.fileno(), self.process.stderr.fileno()]

    def pump(self, timeout):
        ready, _, _ = select.select(self.streams, [], [], timeout)
        for stream in ready:
            try:
                data = os.read(stream, 65536)
            except OSError:  # the terminal of a program that has ended
                data = b""
            if not data:
                self.streams.remove(stream)
                continue
            if self.terminal:
                for _ in re.finditer(rb"\x1b\[6n", data):
                    os.write(self.master, b"\x1b[12;1R")
                self.out += data
            elif stream == self.process.stdout.fileno():
                self.out += data
            else:
                self.err += data
        return bool(ready)

    def text(self):
        return self.out.decode("latin-1").replace("\r\n", "\n")

    def wait_for(self, pattern):
        deadline = time.monotonic() + WAIT
        while not re.search(pattern, self.text()):
            check(time.monotonic() < deadline and self.process.poll() is None,
                  "no %r in:\n%s" % (pattern, self.text()))
            self.pump(0.05)

    def finish(self):
        deadline = time.monotonic() + WAIT
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                raise Failure("no end within %g s:\n%s" % (WAIT, self.text()))
            self.pump(0.05)
        while self.streams and self.pump(0.05):
            pass
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.terminal:
            os.close(self.master)
            os.close(self.slave)
        else:
            self.process.stdin.close()
            self.process.stdout.close()
            self.process.stderr.close()


def quick(ombrel, env, *args, cwd=None):
    """A run without a terminal: exit code, standard output, standard error."""
    done = subprocess.run([ombrel, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
    return (done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1"))


def read_back(ombrel, sim):
    """The amplitude and the RF state the device holds, read by a fresh ombrel."""
    code, out, _ = quick(ombrel, sim.env, "3", "-a", "-e", "-T")
    check(code == 0, "read-back ended with %d:\n%s" % (code, out))
    amplitude = re.search(r"RF amplitude: (-?\d+\.\d)V\n", out)
    state = re.search(r"RF state: (on |off)\n", out)
    check(amplitude and state, "read-back printed:\n" + out)
    return amplitude.group(1), state.group(1)


def check_stopped_file(path, name):
    """Whole lines of the layout, then an empty line and the line naming the stop."""
    lines = protocol_lines(path)
    check(lines[-1] == "", "no line end at the end of the file")
    lines = lines[:-1]
    check(lines[-2:] == ["", "Test protocol interrupted: " + name],
          "the file does not end with the interrupted line:\n" + "\n".join(lines))
    for number, line in enumerate(lines[:-2]):
        patterns = [HEAD[number]] if number < len(HEAD) else [ROW] + TAIL
        check(any(re.fullmatch(p, line) for p in patterns),
              "line %d %r does not belong there" % (number + 1, line))
    return sum(1 for line in lines if re.fullmatch(ROW, line))


def check_trace(path):
    """The trace file whole: its first line, entries of a blank line, a time stamp and
    message lines, and the entry of its closing last."""
    with open(path, encoding="latin-1") as trace:
        text = trace.read()
    entries = r"(?:\n%s\n[^\n]+\n(?:[^\n]+\n)*)*" % STAMP
    check(re.fullmatch(r"Debugging output file for PortNumber=7\n" + entries, text) and
          text.endswith("\nFile closed by TELVAR_CloseDebugFile\n"),
          "trace file not whole:\n" + text[-300:])


def stopped_run(ombrel, sim_path, kind, terminal, name, moment, hang_up=False):
    """One run stopped `moment` seconds in; returns a line for the log."""
    sim = Simulator(sim_path)
    work = tempfile.mkdtemp(prefix="ombrel-stop-")
    run = None
    try:
        # A known amplitude and RF on, so that the stop is seen to switch it off.
        code, out, _ = quick(ombrel, sim.env, "3", "-Q", "-A", "12.3", "-E", "Y", "-T")
        check(code == 0, "setting up: %d\n%s" % (code, out))
        path = os.path.join(work, "protocol.txt")
        args = (["-G", "-x", path, "10", "30", "10", "1", "-T"] if kind == "protocol"
                else ["-G", "-W", "5", "15", "0.4", "-T"])
        run = Ombrel(ombrel, args, sim.env, work, terminal)
        run.wait_for(r"Test protocol created at|press SPACE to stop")
        deadline = time.monotonic() + moment
        while time.monotonic() < deadline:
            run.pump(max(0.0, deadline - time.monotonic()))
        if hang_up:
            os.close(run.master)  # the terminal goes away: the kernel sends SIGHUP
            run.streams = []
            run.master = os.open("/dev/null", os.O_RDONLY)
        else:
            run.process.send_signal(SIGNALS[name])
        code = run.finish()
        check(code == -SIGNALS[name], "exit %d, expected %d:\n%s" % (code, -SIGNALS[name],
                                                                    run.text()))
        if not hang_up:
            errors = run.text() if terminal else run.err.decode("latin-1")
            check(STOPPING in errors and errors.endswith("Interrupted: RF switched off\n"),
                  "standard error:\n" + errors)
        if terminal and not hang_up:
            after = termios.tcgetattr(run.slave)
            check([after[i] for i in (0, 1, 3, 6)] == [run.before[i] for i in (0, 1, 3, 6)],
                  "terminal not restored")
        amplitude, state = read_back(ombrel, sim)
        check(state == "off", "RF is %s after the stop" % state)
        if kind == "protocol":
            rows = check_stopped_file(path, name)
            check(amplitude == "12.3", "amplitude %s, not the 12.3 V read before" % amplitude)
            what = "%d rows" % rows
        else:
            # A cycle restores nothing: the amplitude stays where Space would leave it.
            check(amplitude in ("5.0", "15.0"), "amplitude %s after the cycle" % amplitude)
            what = "amplitude %s" % amplitude
        check_trace(os.path.join(work, "Debug.txt"))
        return "%-8s %-8s %-7s at %.2f s: RF off, %s" % (
            kind, "terminal" if terminal else "pipes", "hang-up" if hang_up else name,
            moment, what)
    finally:
        if run is not None:
            run.close()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def second_ctrl_c(ombrel, sim_path):
    """A second Ctrl+C while the safe stop waits on a device that does not answer the
    RF command: the program ends at once, terminal restored."""
    sim = Simulator(sim_path, "--fault", "B:no-answer")
    run = Ombrel(ombrel, ["-W", "5", "15", "0.4", "-T"], sim.env, None, True)
    try:
        run.wait_for(r"RF amplitude: ")
        run.process.send_signal(signal.SIGINT)
        run.wait_for(re.escape(STOPPING.strip()))
        time.sleep(0.3)  # the RF command is sent and its answer awaited
        check(run.process.poll() is None, "the safe stop did not wait for the device")
        sent = time.monotonic()
        run.process.send_signal(signal.SIGINT)
        code = run.finish()
        took = time.monotonic() - sent
        check(code == -signal.SIGINT, "exit %d" % code)
        check(took < 1.0, "the second Ctrl+C took %.2f s" % took)
        check("Interrupted:" not in run.text(), "the safe stop ran on:\n" + run.text())
        after = termios.tcgetattr(run.slave)
        check([after[i] for i in (0, 1, 3, 6)] == [run.before[i] for i in (0, 1, 3, 6)],
              "terminal not restored")
        return "second Ctrl+C during the safe stop: ended in %.2f s" % took
    finally:
        run.close()
        sim.stop()


def group_signals(options):
    rng = random.Random(options.seed)
    # (kind, terminal, signal, earliest and latest moment in s). The protocol's
    # housekeeping takes 5 s, then steps of 1.5 s: settling, samples and calls.
    plan = [
        ("protocol", False, "SIGINT", 5.2, 9.0),
        ("protocol", True, "SIGTERM", 5.2, 9.0),
        ("protocol", False, "SIGHUP", 0.2, 4.8),
        ("protocol", True, "SIGINT", 0.2, 9.0),
        ("cycle", True, "SIGINT", 0.2, 1.5),
        ("cycle", False, "SIGTERM", 0.2, 1.5),
        ("cycle", True, "SIGHUP", 0.2, 1.5),
    ]
    runs = [(kind, terminal, name, round(rng.uniform(low, high), 2), False)
            for kind, terminal, name, low, high in plan]
    runs.append(("protocol", True, "SIGHUP", round(rng.uniform(5.2, 9.0), 2), True))
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs) + 1) as pool:
        futures = [pool.submit(stopped_run, options.ombrel, options.sim, *run) for run in runs]
        futures.append(pool.submit(second_ctrl_c, options.ombrel, options.sim))
        runs.append("second Ctrl+C")
        for run, future in zip(runs, futures):
            try:
                print("ok   " + future.result())
            except Failure as failure:
                failures += 1
                print("FAIL %s: %s" % (run, failure))
    return failures


def status_case(options, sim_options, args, expected, last):
    """One run against a simulator of its own: its exit code and the file's last line."""
    sim = Simulator(options.sim, *sim_options)
    work = tempfile.mkdtemp(prefix="ombrel-status-")
    args = [a.replace("@", work) for a in args]
    try:
        code, out, _ = quick(options.ombrel, sim.env, *args)
        check(code == expected, "exit %d:\n%s" % (code, out))
        if last is not None:
            lines = protocol_lines(os.path.join(work, "p.txt"))
            check(re.fullmatch(last, lines[-2]), "file ends with %r" % lines[-2])
        return "%d: %s %s" % (expected, " ".join(sim_options), " ".join(args))
    finally:
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def device_lost_case(options):
    """The device lost during a protocol: reported, the file says so, status 1."""
    sim = Simulator(options.sim)
    work = tempfile.mkdtemp(prefix="ombrel-status-")
    path = os.path.join(work, "p.txt")
    run = Ombrel(options.ombrel, ["-G", "-x", path, "1", "2", "1", "0", "-T"], sim.env, work,
                 False)
    try:
        run.wait_for(r"Device uptime: ")
        sim.process.kill()
        code = run.finish()
        check(code == 1, "exit %d after the device was lost:\n%s" % (code, run.text()))
        lines = protocol_lines(path)
        check(lines[-2].startswith("Test protocol stopped: Error at TELVAR_"),
              "file ends with %r" % lines[-2])
        # The trace says how the port failed, not only which status line it missed.
        with open(os.path.join(work, "Debug.txt"), encoding="latin-1") as trace:
            text = trace.read()
        check(re.search(r"\nCOMPort::\w[\w-]*: rfc2217://127\.0\.0\.1:\d+: connection lost "
                        r"\((closed by the server|Connection reset by peer)\)\n", text),
              "no 'connection lost' in the trace:\n" + text[-600:])
        return "1: simulator killed during a protocol"
    finally:
        run.close()
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def group_exit_status(options):
    failures = 0
    path = "@/p.txt"  # in a folder of the case's own
    # (simulator options, arguments, exit code, last line of the protocol file or None)
    cases = [
        ([], ["3", "-T"], 0, None),
        ([], ["3", "-a", "-x", path, "1", "1", "1", "0", "-T"], 0, "Test protocol finished"),
        ([], ["3", "-J"], 255, None),
        (["--fault", "A:wrong-echo"], ["3", "-a", "-T"], 1, None),
        (["--fault", "B:no-answer"], ["3", "-E", "Y", "-T"], 1, None),
        (["--fault", "A:wrong-echo"], ["3", "-W", "1", "2", "0.2", "-T"], 1, None),
        (["--fault", "G:no-answer"], ["3", "-x", path, "1", "2", "1", "0", "-T"], 1,
         r"Test protocol stopped: Error at TELVAR_Get_RFGData: [^,]+, I/O Error Message: .+"),
        ([], ["3", "-x", "@/missing/p.txt", "1", "2", "1", "0", "-T"], 1, None),
    ]
    # Side by side: the protocols spend 5 s on their housekeeping readings.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases) + 1) as pool:
        futures = [pool.submit(status_case, options, *c) for c in cases]
        futures.append(pool.submit(device_lost_case, options))
        cases.append("device lost")
        for case, future in zip(cases, futures):
            try:
                print("ok   " + future.result())
            except Failure as failure:
                failures += 1
                print("FAIL %s: %s" % (case, failure))
    # A port that does not open keeps its -2.
    code, _, _ = quick(options.ombrel, dict(os.environ, TELVAR_COM3="/dev/ttyQUENTA-missing"),
                       "3", "-T")
    if code == 254:
        print("ok   254: port does not open")
    else:
        failures += 1
        print("FAIL port does not open: exit %d" % code)
    return failures


def open_failure(ombrel, env, com, target, reason, hint=None, user=None):
    """Runs ombrel with the trace on; the reason shows in Debug.txt and on stderr."""
    work = tempfile.mkdtemp(prefix="ombrel-open-")
    try:
        command = [ombrel, str(com), "-G", "-T"]
        if user is not None:
            os.chmod(work, 0o777)
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                       *command]
        done = subprocess.run(command, env=env, cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        errors = done.stderr.decode("latin-1")
        check(done.returncode == 254, "exit %d" % done.returncode)
        detail = re.escape(target) + ": " + reason
        expected = "ombrel: COM%d: %s\n" % (com, detail)
        if hint:
            expected += "ombrel: hint: " + hint + "\n"
        check(re.fullmatch(expected, errors), "standard error %r, expected %r" % (errors,
                                                                                 expected))
        with open(os.path.join(work, "Debug.txt"), encoding="latin-1") as trace:
            text = trace.read()
        own = re.escape("COMPort::Open: Cannot open the port \\\\.\\COM%d\n" % com)
        check(re.search(own + r"\n%s\nCOMPort::Open: %s\n" % (STAMP, detail), text),
              "trace file:\n" + text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_open_failures(options):
    failures = 0
    clean = {k: v for k, v in os.environ.items() if not k.startswith("TELVAR_COM")}

    def case(name, function):
        nonlocal failures
        try:
            result = function()
            print("ok   " + name + (" (%s)" % result if result else ""))
        except Failure as failure:
            failures += 1
            print("FAIL %s: %s" % (name, failure))

    url = "rfc2217://127.0.0.1:%d" % free_port()
    case("no listener", lambda: open_failure(options.ombrel, dict(clean, TELVAR_COM3=url), 3,
                                             url, "Connection refused"))
    unknown = "rfc2217://no-such-host.invalid:7003"
    # Without a resolver at hand the lookup may fail for that reason instead.
    case("unknown host", lambda: open_failure(
        options.ombrel, dict(clean, TELVAR_COM3=unknown), 3, unknown,
        "(Name or service not known|Temporary failure in name resolution|"
        "No address associated with hostname)"))
    case("missing tty", lambda: open_failure(
        options.ombrel, dict(clean, TELVAR_COM3="/dev/ttyQUENTA-missing"), 3,
        "/dev/ttyQUENTA-missing", "No such file or directory"))
    if not os.path.exists("/dev/ttyS8"):
        case("TELVAR_COM9 unset and /dev/ttyS8 absent", lambda: open_failure(
            options.ombrel, clean, 9, "/dev/ttyS8", "No such file or directory"))

    def busy():
        sim = Simulator(options.sim)
        holder = Ombrel(options.ombrel, ["-Q"], sim.env, None, False)
        try:
            deadline = time.monotonic() + WAIT
            while " connected" not in sim.log_text():
                check(time.monotonic() < deadline, "the first client never connected")
                time.sleep(0.02)
            open_failure(options.ombrel, sim.env, 3, sim.env["TELVAR_COM3"],
                         re.escape("the server closed the connection before agreeing to COM "
                                   "port control (is the port in use by another client?)"))
            # The simulator's log, stamped line by line, shows the refusal.
            log = sim.log_text()
            check("refused client" in log, "no refusal in the simulator's log:\n" + log)
            for line in log.splitlines():
                check(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} quenta-sim: ", line),
                      "log line without its time stamp: %r" % line)
        finally:
            holder.close()
            sim.stop()
    case("busy simulator", busy)

    def tty_in_use():
        master, slave = os.openpty()
        try:
            holder = os.open(os.ttyname(slave), os.O_RDWR | os.O_NOCTTY)
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as another ombrel holds it
            open_failure(options.ombrel, dict(clean, TELVAR_COM3=os.ttyname(slave)), 3,
                         os.ttyname(slave), "in use by another process")
            os.close(holder)
        finally:
            os.close(master)
            os.close(slave)
    case("tty in use by another process", tty_in_use)

    def no_permission():
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            return "skipped: needs root to run as another user (setpriv)"
        master, slave = os.openpty()
        try:
            device = os.ttyname(slave)
            info = os.stat(device)
            os.chmod(device, 0o660)
            env = dict(clean, TELVAR_COM3=device)
            group = __import__("grp").getgrgid(info.st_gid).gr_name
            # Read and write for the group: certain that joining it is the cure.
            open_failure(options.ombrel, env, 3, device, "Permission denied",
                         hint=re.escape("%s belongs to group '%s', which this user is not in: "
                                        "add the user to it (usermod -aG %s USER) and log in "
                                        "again" % (device, group, group)), user=65534)
            # Without group access no hint is certain.
            os.chmod(device, 0o600)
            open_failure(options.ombrel, env, 3, device, "Permission denied", user=65534)
            return None
        finally:
            os.close(master)
            os.close(slave)
    case("tty without permission", no_permission)
    return failures


GROUPS = {
    "signals": group_signals,
    "exit_status": group_exit_status,
    "open_failures": group_open_failures,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ombrel", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("group", choices=sorted(GROUPS))
    options = parser.parse_args()
    options.ombrel = os.path.abspath(options.ombrel)
    options.sim = os.path.abspath(options.sim)
    try:
        failures = GROUPS[options.group](options)
    except Failure as failure:
        print("FAIL setup: %s" % failure)
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
