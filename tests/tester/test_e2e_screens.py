"""ombrel's live screens and cycling end to end against quenta-sim: the keypad and the
display readout, the running uptime, the amplitude cycle; the device's command log
shows what reached it."""

import re

from ombrel_runs import completed
from ombrel_texts import amplitude_command
from terminal import Session, plain


def display(ombrel_path, sim):
    """The whole display memory as ombrel -L prints it."""
    return completed(ombrel_path, sim, "-L", "-T").split("\n")[1]


def test_keypad_and_display(ombrel_path, quenta_sim_factory):
    sim = quenta_sim_factory(verbose=True)
    whole = display(ombrel_path, sim)
    assert re.fullmatch(r"[0-9A-F]{2048}", whole), whole
    keys = [("\x1b[A", "K10", "148"), ("\x1b[B", "K02", "150"), ("\x1b[D", "K01", "14B"),
            ("\x1b[C", "K08", "14D"), ("\r", "K04", "00D"), (" ", "E", "020"),
            ("\x1b[6~", "E0", "151"), ("\x1b[6;3~", "E1", "1A1"),
            ("\x1b[6;5~", "E2", "176"), ("\x1b[5~", "E8", "149"),
            ("\x1b[5;3~", "E9", "199"), ("\x1b[5;5~", "EA", "184")]
    with Session([ombrel_path, "3", "-g", "-K", "-T"], env=sim.env()) as ombrel:
        ombrel.wait_for(r"Press 'Esc' to quit, arrow keys")
        for key, command, code in keys:
            ombrel.send(key.encode("latin-1"))
            ombrel.wait_for("KeyCode: " + code)
            ombrel.wait_until(lambda: command in sim.commands(),
                              lambda: "device did not see " + command)
        ombrel.send(b"\x1b")
        assert ombrel.finish() == 0
        assert "Keypad simulation stopped\n" in plain(ombrel.text), ombrel.text
    panel = [c for c in sim.commands() if c[:1] in ("K", "E")]
    assert panel == [k[1] for k in keys]
    # The keys moved the device's menu: the display memory reads differently.
    assert display(ombrel_path, sim) != whole, "display unchanged"
    out = completed(ombrel_path, sim, "-l", "-T").split("\n")
    for row in range(8):
        assert re.fullmatch(r"LDC row %d: [0-9A-F]{256}" % row, out[1 + row]), out[1 + row]
    assert "".join(line[11:] for line in out[1:9]) == display(ombrel_path, sim), \
        "rows differ from the whole"


def test_uptime_until_esc(ombrel_path, quenta_sim_factory):
    sim = quenta_sim_factory(verbose=True)
    with Session([ombrel_path, "3", "-U", "-T"], env=sim.env()) as ombrel:
        ombrel.wait_for(r"Press 'Esc' to quit")
        ombrel.wait_for(r"\d+\.\d\d sec\.", 20)
        ombrel.send(b"x")  # swallowed
        ombrel.send(b"\x1b")
        assert ombrel.finish() == 0
        screen = plain(ombrel.text)
    assert "Device uptime: " in screen, screen
    assert len([c for c in sim.commands() if c == "U"]) >= 20, "too few refreshes"
    assert screen.endswith("sec.\nCommunication port closed\nProgram finished\n"), screen[-300:]


def test_cycle_until_space(ombrel_path, quenta_sim_factory):
    sim = quenta_sim_factory(verbose=True)
    with Session([ombrel_path, "3", "-W", "1", "2", "0.2", "-T"], env=sim.env()) as ombrel:
        ombrel.wait_for(r"Press SPACE to stop\.\.\.")
        ombrel.wait_for(r"RF amplitude: \d\.\dV", 5)
        ombrel.send(b" ")
        assert ombrel.finish() == 0
        screen = plain(ombrel.text)
    assert "Cycle stopped\n" in screen, screen
    shown = re.findall(r"RF amplitude: (\d\.\d)V", screen)
    sets = [c for c in sim.commands() if c.startswith("A") and len(c) > 1]
    assert sets[:4] == ["A0014", "A000A", "A0014", "A000A"]
    # The amplitude stays at the value sent last.
    assert sets[-1] == amplitude_command(float(shown[-1]))
    assert completed(ombrel_path, sim, "-a", "-T").split("\n")[1] == \
        "RF amplitude: %sV" % shown[-1]
