"""Ombrel against hostile input, end to end: command lines and prompt replies with huge
numbers, NaN, text, very long file names, names in missing folders, control bytes;
each with the exact output and exit code expected. Nothing hangs."""

import re

import pytest

from ombrel_texts import CLOSED, HINT, OPENED, WRONG_ARGUMENT
from terminal import Session, run

# The usage screen alone: the device is not even opened.
USAGE = (r"(?!.*Communication port)" + re.escape("ombrel ver. 1.20, compilation date: ") +
         r".*" + re.escape("Usage: ombrel COMNumber [switches]\n") + r".*")

# (arguments, exit code, expected output as a regex of the whole output)
COMMAND_LINES = [
    (["99999999999999999999"], 255, USAGE),
    (["3", "-A", "volts", "-T"], 255, USAGE),
    (["3", "-A"], 255, USAGE),
    (["3", "-E", "maybe", "-T"], 255, USAGE),
    (["3", "-A", "1e400", "-T"], 1, re.escape(OPENED + WRONG_ARGUMENT + CLOSED)),
    (["3", "-A", "nan", "-T"], 1, re.escape(OPENED + WRONG_ARGUMENT + CLOSED)),
    (["3", "-A", "-inf", "-T"], 1, re.escape(OPENED + WRONG_ARGUMENT + CLOSED)),
    # Finite, but far above what the wire carries: refused, never wrapped.
    (["3", "-A", "1e300", "-T"], 1, re.escape(OPENED + WRONG_ARGUMENT + CLOSED)),
    (["3", "-W", "0", "1", "nan", "-T"], 0,
     re.escape(OPENED + "Wrong period specified: nan, must be >= 0.ls\n" + CLOSED)),
    (["3", "-W", "0", "1", "-1e308", "-T"], 0,
     re.escape(OPENED) + r"Wrong period specified: -1\d{308}\.0, must be >= 0\.ls\n" +
     re.escape(CLOSED)),
    (["3", "-x", "/nonexistent/dir/p.txt", "0", "1", "1", "0", "-T"], 1,
     re.escape(OPENED + "Cannot open the data file /nonexistent/dir/p.txt\n" + CLOSED)),
    (["3", "-x", "n" * 5000, "0", "1", "1", "0", "-T"], 1,
     re.escape(OPENED + "Cannot open the data file " + "n" * 5000 + "\n" + CLOSED)),
    # Amplitudes that are not numbers: the protocol is refused before it starts.
    (["3", "-x", "nan.txt", "nan", "nan", "nan", "nan", "-T"], 1,
     re.escape(OPENED + CLOSED)),
    (["-3", "-T"], 254,
     re.escape("Wrong COMNumber specified: -3, allowed range: 1..255\nError opening the port\n")),
    (["3", "-T", "-J", "\xff"], 0, re.escape(OPENED + CLOSED)),
]

# (keys and lines on standard input, exit code, expected output after the greeting, as a
# regex). Replies that end in a device error or a file that cannot be opened give 1.
PROMPT_REPLIES = [
    (b"Anan\n", 1, re.escape("Enter the new RF amplitude in V: " + WRONG_ARGUMENT)),
    (b"A1e999\n", 1, re.escape("Enter the new RF amplitude in V: " + WRONG_ARGUMENT)),
    (b"Avolts\n", 0,
     re.escape("Enter the new RF amplitude in V: Invalid input: not a number\n")),
    (b"A\n", 0, re.escape("Enter the new RF amplitude in V: Invalid input: not a number\n")),
    # A number longer than the reply line: refused, not cut into another number.
    (b"A" + b"9" * 100000 + b"\n", 0,
     re.escape("Enter the new RF amplitude in V: Invalid input: too long\n")),
    (b"A", 0, re.escape("Enter the new RF amplitude in V: \nInvalid input: end of input\n")),
    (b"E99999999999\n", 0, re.escape("Enter the new RF state (0 for off, 1 for on): "
                                     "Invalid input: not a number\n")),
    (b"E-1\n", 0, re.escape("Enter the new RF state (0 for off, 1 for on): ")),
    (b"w0\n1\nnan\n", 0, re.escape("Enter the minimum RF amplitude in V: Enter the maximum RF "
                                   "amplitude in V: Enter the period in s: Wrong period "
                                   "specified: nan, must be >= 0.ls\n")),
    (b"x" + b"f" * 300 + b"\n0\n1\n1\n0\n", 0,
     re.escape("Enter the filename for the test protocol: Invalid input: file name longer "
               "than 259 characters\n")),
    (b"xmissing/dir/p.txt\n0\n1\n1\n0\n", 1,
     re.escape("Enter the filename for the test protocol: Enter the minimum RF amplitude in V: "
               "Enter the maximum RF amplitude in V: Enter the RF amplitude step in V: "
               "Enter the step duration in s: Cannot open the data file missing/dir/p.txt\n")),
    (b"\x00\x00\x00\xff\xfe\x01\x7f\x1b[99~\x1b", 0, r""),
]


def short(text):
    return text if len(text) <= 24 else text[:16] + "...(%d)" % len(text)


@pytest.mark.parametrize("args, exit_code, pattern", COMMAND_LINES,
                         ids=[" ".join(short(a) for a in case[0]) for case in COMMAND_LINES])
def test_command_line(ombrel_path, quenta_sim_url, work, args, exit_code, pattern):
    done = run([ombrel_path, *args], env=quenta_sim_url.env(), cwd=work, wait=30)
    assert done.code == exit_code and re.fullmatch(pattern, done.out, re.S), done


@pytest.mark.parametrize("keys, exit_code, pattern", PROMPT_REPLIES,
                         ids=[short(repr(case[0])) for case in PROMPT_REPLIES])
def test_prompt_reply(ombrel_path, quenta_sim_url, work, keys, exit_code, pattern):
    done = run([ombrel_path, "3"], env=quenta_sim_url.env(), cwd=work, stdin=keys)
    expected = re.escape(OPENED + HINT) + pattern + re.escape(CLOSED)
    assert done.code == exit_code and re.fullmatch(expected, done.out, re.S), done


def test_huge_period_waits_for_space(ombrel_path, quenta_sim_url, work):
    # A period of 1e300 s: the cycle waits for Space, which a terminal can give.
    with Session([ombrel_path, "3", "-W", "0", "1", "1e300"], env=quenta_sim_url.env(),
                 cwd=work) as ombrel:
        ombrel.wait_for(re.escape("Press SPACE to stop...\nRF amplitude: 1.0V\n"))
        ombrel.send(b" ")
        # Ombrel drops the keys typed while the cycle ends: Esc waits for the loop.
        ombrel.wait_for(re.escape("Cycle stopped\n" + HINT))
        ombrel.send(b"\x1b")
        ombrel.wait_for(re.escape(CLOSED))
        assert ombrel.finish() == 0
