"""ombrel's test protocols end to end against quenta-sim, without a terminal: the file
line by line and what the device was set to, for a sweep up, a sweep down, a sweep the
device clamps and an open interlock."""

import os

from ombrel_runs import completed, settings
from ombrel_texts import check_layout


def test_short_protocol(ombrel_path, quenta_sim_factory, work):
    sim = quenta_sim_factory(verbose=True)
    completed(ombrel_path, sim, "-A", "7.5", "-T")
    before = len(sim.commands())
    path = os.path.join(work, "short.txt")
    out = completed(ombrel_path, sim, "-x", path, "1", "3", "1", "0", "-T")
    check_layout(path, ["0001.0", "0002.0", "0003.0"])
    assert "Test protocol finished\n" in out, out
    # RF on before the sweep, off after it, the amplitude found before restored.
    changes = [c for c in sim.commands()[before:] if c[:1] in ("A", "B") and len(c) > 1]
    assert changes == ["BY", "A000A", "A0014", "A001E", "BN", "A004B"]
    assert completed(ombrel_path, sim, "-a", "-e", "-T").startswith(
        "Communication port opened\nRF amplitude: 7.5V\nRF state: off\n")


def test_negative_step(ombrel_path, quenta_sim_factory, work):
    sim = quenta_sim_factory(verbose=True)
    path = os.path.join(work, "down.txt")
    completed(ombrel_path, sim, "-x", path, "3", "1", "-1", "0", "-T")
    check_layout(path, ["0003.0", "0002.0", "0001.0"])


def test_sweep_ends_where_the_device_clamps(ombrel_path, quenta_sim_factory, work):
    # The device clamps at its maximum: the sweep ends when the amplitude stays.
    sim = quenta_sim_factory(verbose=True)
    path = os.path.join(work, "clamp.txt")
    out = completed(ombrel_path, sim, "-x", path, "399", "1000", "0.5", "0", "-T")
    check_layout(path, ["0399.0", "0399.5", "0400.0", "0400.0"])
    assert "RF amplitude no longer changes (400.0V), sweep ended\n" in out, out
    assert settings(sim)[-2:] == ["BN", "A0000"]


def test_interlock_open(ombrel_path, quenta_sim_factory, work):
    sim = quenta_sim_factory(verbose=True, interlock="open")
    path = os.path.join(work, "open.txt")
    out = completed(ombrel_path, sim, "-x", path, "1", "3", "1", "0", "-T")
    check_layout(path, [], interlock_open=True)
    assert ("Interlock is open\nInterlock is open, voltage test skipped!\n"
            "Test protocol finished\n") in out, out
    assert settings(sim) == []
