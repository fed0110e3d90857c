#!/usr/bin/env python3
"""ombrel.exe and telvar.dll under Wine against quenta-sim, through a network serial port
(TELVAR_COM<n>=rfc2217://127.0.0.1:PORT).

quenta-sim and the Linux ombrel come from a Linux build of the same tree (the cross
build cannot build them); without them the test is skipped (exit 77). The texts and
patterns are those of the Linux end-to-end tests, so both builds are held to the same
output; a test protocol is also run by both and the files compared line by line.

Usage: wine_ombrel_e2e.py --runner WINE_RUN --ombrel-exe PATH --ombrel PATH --sim PATH
                          [--program TEST_EXE] GROUP
"""

import argparse
import os
import re
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tester"))
import ombrel_e2e as e2e  # noqa: E402  (texts and patterns of the Linux runs)
import e2e_protocol as protocol  # noqa: E402
from quenta_sim_process import QuentaSim  # noqa: E402  (put on the path by ombrel_e2e)

WAIT = 60.0  # Wine starts slowly on a loaded machine
SKIP = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def Sim(path, *options):
    return QuentaSim(path, "--verbose", *options, failure=Failure, wait=e2e.WAIT)


def environment(url):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TELVAR_COM")}
    env["TELVAR_COM3"] = url
    return env


def run(command, url, cwd):
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=environment(url), cwd=cwd,
                              timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("%s: no end within %g s" % (" ".join(command), WAIT))
    return done.returncode, e2e.normalise(done.stdout), e2e.normalise(done.stderr)


# ---- single-shot switches in the three modes ---------------------------------------------

def group_single_shot(options, work):
    literal = e2e.literal
    # (switches, progress line in debug mode, result pattern)
    operations = [
        (["-b"], "Getting the buffer status of the device...\n", None),
        (["-V"], "Getting the firmware version:\n", literal("Firmware version: 1.20\n")),
        (["-N"], "Getting the product number:\n", literal("Product number: 334380\n")),
        (["-H"], "Getting the housekeeping data:\n", e2e.HOUSEKEEPING),
        (["-f"], "Getting the RF-generator data:\n", e2e.RFG),
        (["-A", "100.04"], "Setting the amplitude:\n", literal("RF amplitude set to 100.0V\n")),
        (["-a"], "Getting the RF amplitude:\n", literal("RF amplitude: 100.0V\n")),
        (["-E", "Y"], "Setting the RF state:\n", literal("RF state set to on \n")),
        (["-e"], "Getting the RF state:\n", literal("RF state: on \n")),
        (["-E", "n"], "Setting the RF state:\n", literal("RF state set to off\n")),
    ]
    sim = Sim(options.sim)
    failures = 0
    try:
        for switches, progress, result in operations:
            if result is None:  # the buffer state words differ between the modes
                modes = [
                    ("plain", [], literal(e2e.OPENED + "Buffer is empty\n" + e2e.CLOSED)),
                    ("quiet", ["-Q"], ""),
                    ("debug", ["-g"], literal(e2e.DEBUG_OPEN + progress +
                                              "Buffer of the device is empty\n" +
                                              e2e.DEBUG_CLOSE)),
                ]
            else:
                modes = [
                    ("plain", [], literal(e2e.OPENED) + result + literal(e2e.CLOSED)),
                    ("quiet", ["-Q"], result),
                    ("debug", ["-g"], literal(e2e.DEBUG_OPEN + progress) + result +
                     literal(e2e.DEBUG_CLOSE)),
                ]
            for mode, switch, pattern in modes:
                arguments = ["3", *switch, *switches, "-T"]
                code, out, err = run([options.runner, options.ombrel_exe, *arguments],
                                     sim.url, work)
                name = "ombrel.exe %s (%s)" % (" ".join(switches), mode)
                if code == 0 and re.fullmatch(pattern, out) and err == "":
                    print("ok   " + name)
                else:
                    failures += 1
                    print("FAIL %s: exit %d\n%r\nexpected (pattern) %r\nstandard error %r"
                          % (name, code, out, pattern, err))
    finally:
        sim.stop()
    # Nothing listening: the port does not open, and the reason is Winsock's in the
    # words of the POSIX build.
    url = "rfc2217://127.0.0.1:%d" % e2e.free_port()
    code, out, err = run([options.runner, options.ombrel_exe, "3", "-b"], url, work)
    expected = "ombrel: COM3: %s: Connection refused\n" % url
    if code == 254 and out == "Error opening the port\n" and err == expected:
        print("ok   open refused")
    else:
        failures += 1
        print("FAIL open refused: exit %d, output %r, standard error %r (expected %r)"
              % (code, out, err, expected))
    check(failures == 0, "%d case(s) failed" % failures)


# ---- a test protocol of two steps, Windows against Linux -----------------------------------

def masked(line):
    """A protocol line with its time stamps and measured values as # (the set amplitude
    of a row stays)."""
    if re.match(r"\d{4}\.\dV\t", line):
        amplitude, rest = line.split("\t", 1)
        return amplitude + "\t" + re.sub(r"-?\d+", "#", rest)
    if line.startswith(("Test protocol created at", "Device uptime:", "\t12V:", "\t5V:",
                        "\t3V:", "\tCPU:")):
        return re.sub(r"-?\d+", "#", line)
    return line


def protocol_run(command, sim_path, work, name):
    sim = Sim(sim_path)
    try:
        path = os.path.join(work, name)
        code, out, err = run(command + ["3", "-x", name, "1", "2", "1", "0", "-T"], sim.url,
                             work)
        check(code == 0, "%s: exit %d\n%s%s" % (command[-1], code, out, err))
        check(out.endswith("Test protocol finished\n" + e2e.CLOSED), out[-500:])
        with open(path, "rb") as f:
            data = f.read()
        settings = [c for c in sim.commands() if c[:1] in ("A", "B") and len(c) > 1]
        return data, settings
    finally:
        sim.stop()


def group_protocol(options, work):
    windows, windows_settings = protocol_run([options.runner, options.ombrel_exe],
                                             options.sim, work, "windows.txt")
    linux, linux_settings = protocol_run([options.ombrel], options.sim, work, "linux.txt")
    # A text file on each system: CR LF line ends on Windows.
    check(b"\r\n" not in linux, "CR LF in the Linux protocol file")
    check(windows.count(b"\n") == windows.count(b"\r\n"), "bare LF in the Windows protocol file")
    path = os.path.join(work, "windows-lf.txt")
    with open(path, "wb") as f:
        f.write(windows.replace(b"\r\n", b"\n"))
    protocol.check_layout(path, ["0001.0", "0002.0"])
    win_lines = windows.replace(b"\r\n", b"\n").decode("latin-1").split("\n")
    linux_lines = linux.decode("latin-1").split("\n")
    check(len(win_lines) == len(linux_lines),
          "%d lines on Windows, %d on Linux" % (len(win_lines), len(linux_lines)))
    for number, (w, l) in enumerate(zip(win_lines, linux_lines), 1):
        check(masked(w) == masked(l), "line %d differs:\n  Windows: %r\n  Linux:   %r"
              % (number, w, l))
    check(windows_settings == linux_settings,
          "the device was set differently:\n  Windows: %r\n  Linux:   %r"
          % (windows_settings, linux_settings))
    print("ok   protocol of two steps, %d lines as on Linux" % len(win_lines))


# ---- keys in a Wine console ---------------------------------------------------------------

def screen_text(raw):
    """What Wine's console drew on the terminal, as plain text: it writes a blank as
    erase-and-step-right and hides the cursor around every character."""
    text = raw.decode("latin-1").replace("\x1b[K\x1b[1C", " ")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r\r\n", "\n").replace("\r\n", "\n")


def group_keys(options, work):
    sim = Sim(options.sim)
    master, slave = os.openpty()
    process = subprocess.Popen([options.runner, options.ombrel_exe, "3"], stdin=slave,
                               stdout=slave, stderr=slave, env=environment(sim.url),
                               cwd=work, start_new_session=True)
    os.close(slave)
    raw = bytearray()

    def expect(pattern):
        deadline = time.monotonic() + WAIT
        while not re.search(pattern, screen_text(bytes(raw))):
            check(time.monotonic() < deadline,
                  "no %r on the console:\n%s" % (pattern, screen_text(bytes(raw))[-2000:]))
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    raw.extend(os.read(master, 65536))
                except OSError:
                    pass

    try:
        expect(re.escape(e2e.OPENED + e2e.HINT))
        # Each key, and what it adds to the screen.
        steps = [
            (b"?", e2e.literal(e2e.HELP)),
            (b"b", e2e.literal("Buffer is empty\n")),
            (b"v", e2e.literal("Firmware version: 1.20\n")),
            # (Wine's console draws a tab as a cursor move, so no lines with tabs here.)
            (b"p", e2e.literal("Product identification: QUENTA HV RF generator, simulated\n")),
            (b"i", e2e.literal("Interlock is closed\n")),
            (b"Q", e2e.literal("Quiet mode is on\n")),
            (b"q", e2e.literal("Quiet mode is off\n")),
            (b"a", e2e.literal("RF amplitude: 0.0V\n")),
            # A prompt: line input with echo.
            (b"A", e2e.literal("Enter the new RF amplitude in V: ")),
            (b"150\r", e2e.literal("150\nRF amplitude set to 150.0V\n")),
            (b"a", e2e.literal("RF amplitude: 150.0V\n")),
            # Wine passes a lone Esc on only when the next byte arrives.
            (b"\x1b\x1b", e2e.literal(e2e.CLOSED)),
        ]
        for keys, pattern in steps:
            before = len(screen_text(bytes(raw)))
            os.write(master, keys)
            deadline = time.monotonic() + WAIT
            while not re.search(pattern, screen_text(bytes(raw))[before:]):
                check(time.monotonic() < deadline, "key %r: no %r in:\n%s"
                      % (keys, pattern, screen_text(bytes(raw))[before:]))
                ready, _, _ = select.select([master], [], [], 0.05)
                if ready:
                    try:
                        raw.extend(os.read(master, 65536))
                    except OSError:
                        pass
            print("ok   key %r" % keys)
        process.wait(timeout=WAIT)
        check(process.returncode == 0, "exit %d" % process.returncode)
        print("ok   Esc ends the loop, exit 0")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
        sim.stop()


# ---- the library itself: a test program of telvar.dll -------------------------------------

def group_library(options, work):
    check(options.program, "--program missing")
    sim = Sim(options.sim)
    try:
        env = environment(sim.url)
        del env["TELVAR_COM3"]  # the program sets its own
        env["QUENTA_SIM_URL"] = sim.url
        env["QUENTA_REFUSED_URL"] = "rfc2217://127.0.0.1:%d" % e2e.free_port()
        # The program asks for the server to go away by creating "stop-server" in its
        # folder, and learns that it has gone from "server-stopped".
        process = subprocess.Popen([options.runner, options.program], stdin=subprocess.DEVNULL,
                                   env=env, cwd=work)
        deadline = time.monotonic() + WAIT
        while process.poll() is None:
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise Failure("%s: no end within %g s" % (options.program, WAIT))
            if os.path.exists(os.path.join(work, "stop-server")) and sim.process.poll() is None:
                sim.stop()
                open(os.path.join(work, "server-stopped"), "w").close()
            time.sleep(0.02)
        check(process.returncode == 0, "%s: exit %d" % (options.program, process.returncode))
    finally:
        sim.stop()


GROUPS = {"single_shot": group_single_shot, "protocol": group_protocol, "keys": group_keys,
          "library": group_library}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--ombrel-exe", required=True)
    parser.add_argument("--program", help="a test program of telvar.dll (group library)")
    parser.add_argument("--ombrel", required=True, help="the Linux ombrel")
    parser.add_argument("--sim", required=True, help="the Linux quenta-sim")
    parser.add_argument("group", choices=sorted(GROUPS))
    options = parser.parse_args()
    needed = [options.sim] + ([options.ombrel] if options.group == "protocol" else [])
    for path in needed:
        if not os.access(path, os.X_OK):
            print("SKIP: %s not found; build the Linux tree first (cmake -S . -B build && "
                  "cmake --build build), or set QUENTA_SIM_LINUX and QUENTA_OMBREL_LINUX" % path)
            return SKIP
    with tempfile.TemporaryDirectory(prefix="wine-ombrel-") as work:
        try:
            GROUPS[options.group](options, work)
        except (Failure, e2e.Failure, protocol.Failure) as failure:
            print("FAIL %s: %s" % (options.group, failure))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
