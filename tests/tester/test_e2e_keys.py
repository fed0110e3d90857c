"""ombrel's interactive loop in a pseudo-terminal against quenta-sim: keys, prompts with
line editing, quiet mode, Ctrl+C, a bad switch after the keypad, an open that fails;
the terminal is always left as it was."""

import signal

import pytest

from loopback import refused_url
from ombrel_texts import CLOSED, HELP, HINT, OPENED, RFG, STOPPING, USAGE, literal
from terminal import Session


QUIET = None  # nothing is printed

# The loop, key by key: what is typed, and what comes next (a regular expression).
SESSION = [
    (b"?", literal(HELP)),
    (b"B", literal("Buffer is empty\n")),
    # Arrows, page keys, function keys, Alt+letter, T, digits and Enter do nothing.
    (b"\x1b[A\x1b[B\x1b[5;5~\x1b[6;3~\x1bOP\x1b[15~\x1b[1;5D" b"\x1bbtT7\r", QUIET),
    (b"A", literal("Enter the new RF amplitude in V: ")),
    (b"150\r", literal("150\nRF amplitude set to 150.0V\n")),
    (b"a", literal("RF amplitude: 150.0V\n")),
    (b"E", literal("Enter the new RF state (0 for off, 1 for on): ")),
    (b"2\r", literal("2\n")),
    (b"", QUIET),
    (b"e", literal("RF state: off\n")),
    (b"E", literal("Enter the new RF state (0 for off, 1 for on): ")),
    # Line editing at the prompt: the backspaced character is gone.
    (b"9\x7f1\r", r"9[^\n]*1\n" + literal("RF state set to on \n")),
    (b"E", literal("Enter the new RF state (0 for off, 1 for on): ")),
    (b"on\r", literal("on\nInvalid input: not a number\n")),
    (b"Q", literal("Quiet mode is on\n")),
    (b"b", QUIET),
    (b"f", RFG),
    (b"q", literal("Quiet mode is off\n")),
    (b"u", r"Device uptime: [0-9:.]+ sec\.\n"),
    (b"\x1b", literal(CLOSED)),
]


def test_keys_in_the_loop_then_esc(ombrel_path, quenta_sim_url):
    with Session([ombrel_path, "3"], env=quenta_sim_url.env()) as ombrel:
        ombrel.expect(literal(OPENED + HINT))
        for keys, shown in SESSION:
            ombrel.send(keys)
            if shown is QUIET:
                ombrel.expect_quiet()
            else:
                ombrel.expect(shown)
        ombrel.ends(0)


def test_quiet_from_the_start_no_hint_no_closing_lines(ombrel_path, quenta_sim_url):
    with Session([ombrel_path, "3", "-Q", "-v"], env=quenta_sim_url.env()) as ombrel:
        ombrel.expect(literal("Firmware version: 1.20\n"))
        ombrel.send(b"i")
        ombrel.expect(literal("Interlock is closed\n"))
        ombrel.send(b"\x1b")
        ombrel.ends(0)


@pytest.mark.parametrize("keys, prompt", [
    (b"", None),
    (b"w", "Enter the minimum RF amplitude in V: "),
], ids=["in the loop", "at a prompt"])
def test_ctrl_c_restores_the_terminal(ombrel_path, quenta_sim_url, keys, prompt):
    with Session([ombrel_path, "3"], env=quenta_sim_url.env()) as ombrel:
        ombrel.expect(literal(OPENED + HINT))
        ombrel.send(keys)
        if prompt:
            ombrel.expect(literal(prompt))
        else:
            ombrel.wait_a_moment(0.1)
        ombrel.send(b"\x03")
        # At a prompt the terminal itself echoes the Ctrl+C. The loop touched no RF, so
        # nobody knows whether it is off.
        ombrel.ends(-signal.SIGINT, rest=r"(?:\^C)?" + literal(STOPPING) + r"\n?" +
                    literal("Interrupted: RF may still be on!\n"))


def test_bad_switch_after_the_keypad_ends_with_minus_1(ombrel_path, quenta_sim_url):
    # The keypad simulation holds the keyboard raw; the bad switch after it ends the run
    # with -1, and the terminal is as it was.
    with Session([ombrel_path, "3", "-k", "-J"], env=quenta_sim_url.env()) as ombrel:
        ombrel.expect(literal(OPENED) + r"Press 'Esc' to quit[^\n]*\n")
        ombrel.send(b"\x1b[A")
        ombrel.send(b"\x1b")
        ombrel.expect(literal("Keypad simulation stopped\nombrel: unknown switch -J\n" + USAGE))
        ombrel.ends(255)


def test_open_fails_on_a_terminal(ombrel_path):
    url = refused_url()
    with Session([ombrel_path, "3"], env={"TELVAR_COM3": url}) as ombrel:
        ombrel.expect(literal("Error opening the port\n"))
        ombrel.ends(254, rest=literal("ombrel: COM3: %s: Connection refused\n" % url))
