"""ombrel.exe's interactive loop in a Wine console against quenta-sim: each key, and
what it adds to the screen, held to the texts of the Linux end-to-end tests. One
session: each key's screen follows from the ones before."""

import re

from ombrel_texts import CLOSED, HELP, HINT, OPENED, literal
from terminal import Session
from wine import WAIT, screen_text

# Each key, and what it adds to the screen.
STEPS = [
    (b"?", literal(HELP)),
    (b"b", literal("Buffer is empty\n")),
    (b"v", literal("Firmware version: 1.20\n")),
    # (Wine's console draws a tab as a cursor move, so no lines with tabs here.)
    (b"p", literal("Product identification: QUENTA HV RF generator, simulated\n")),
    (b"i", literal("Interlock is closed\n")),
    (b"Q", literal("Quiet mode is on\n")),
    (b"q", literal("Quiet mode is off\n")),
    (b"a", literal("RF amplitude: 0.0V\n")),
    # A prompt: line input with echo.
    (b"A", literal("Enter the new RF amplitude in V: ")),
    (b"150\r", literal("150\nRF amplitude set to 150.0V\n")),
    (b"a", literal("RF amplitude: 150.0V\n")),
    # Wine passes a lone Esc on only when the next byte arrives.
    (b"\x1b\x1b", literal(CLOSED)),
]


def test_keys_then_esc(wine, linux_sim, work):
    sim = linux_sim()
    with Session(wine.command + ["3"], env=sim.env(), cwd=work, answer_queries=False,
                 controlling=False, screen=screen_text) as ombrel:
        ombrel.wait_for(re.escape(OPENED + HINT), wait=WAIT)
        for keys, pattern in STEPS:
            before = len(ombrel.text)
            ombrel.send(keys)
            ombrel.wait_until(lambda: bool(re.search(pattern, ombrel.text[before:])),
                              lambda: "key %r: no %r in:\n%s" % (keys, pattern,
                                                                 ombrel.text[before:]), WAIT)
        assert ombrel.finish(WAIT) == 0, "Esc ends the loop with %d" % ombrel.process.returncode
