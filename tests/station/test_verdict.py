"""Verdicts: every statistic kind, bounds absolute and relative, marginal band edges
(inclusive), missing and non-finite values; the roll-up to steps and runs; how each
way a protocol ends becomes a verdict and cause; and a real protocol with its samples."""

import math
from typing import List, Optional

import pytest

from conftest import FIXTURES
from telvar.device import Capability, Version
from telvar.protocol import (End, Ending, HousekeepingStatistics, Protocol, Sample, Statistic,
                             Step, read_protocol, read_samples)
from telvar.station.plan import parse_plan
from telvar.station.quantities import STEP_QUANTITIES
from telvar.station.verdict import Outcome, RunEnd, Verdict, judge, verdict_of

HEAD = """[plan]
name = "t"
revision = "1"
[sweep]
start = 300
end = 400
step = 100
seconds = 6
"""

QUIET = Statistic(1.0, 0.0, 0.0, 0.0)


def step(amplitude: float, **statistics: Statistic) -> Step:
    values = {q.attribute: statistics.get(q.attribute, QUIET) for q in STEP_QUANTITIES}
    return Step(amplitude=amplitude, line=0, **values)


def protocol(steps: List[Step], ending: End = End.COMPLETED, product_number: int = 334380,
             firmware: int = 0x0114, housekeeping: Optional[Statistic] = None) -> Protocol:
    rail = housekeeping or Statistic(12.0, 0.002, 0.003, 0.003)
    return Protocol(
        path="p.txt", created_text="", created=None, product_number=product_number,
        product_id="QUENTA HV RF generator, simulated", firmware_version=Version(firmware),
        firmware_date="Apr 20 2015", capability=Capability(0.0, 400.0, 100.0),
        uptime_before=None, housekeeping=HousekeepingStatistics(rail, QUIET, QUIET, QUIET),
        interlock_closed=True, set_amplitude=0.0, steps=tuple(steps),
        testing_finished=ending is End.COMPLETED, uptime_after=None, ending=Ending(ending))


def sample(step_number: int, counted: bool, supply_current: float = 1.5,
           coil: float = 30.0) -> Sample:
    return Sample(time_ms=0, step=step_number, target=300.0, amplitude=300.0, counted=counted,
                  amplitude1=300.0, amplitude2=295.5, drain_voltage=75.0, frequency=13560000,
                  rf_heatsink_temperature=30.0, coil_temperature=coil, supply_voltage=75.0,
                  supply_current=supply_current, supply_heatsink_temperature=30.0)


def one_check(limit: str, statistics: dict, samples=(), amplitude: float = 300.0):
    plan = parse_plan(HEAD + "[[limit]]\nsteps = [1]\n" + limit, "p.toml")
    checks = judge(plan, protocol([step(amplitude, **statistics)]), list(samples)).checks
    assert len(checks) == 1
    return checks[0]


A = "supply_current"
SUPPLY = 'quantity = "supply_A"\n'
CASES = [
    # (name, limit, statistics, outcome, sentence)
    ("mean inside", SUPPLY + 'statistic = "mean"\nmin = 1.40\nmax = 1.60\n',
     {A: Statistic(1.45, 0.01, 0.02, 0.02)}, Outcome.PASS,
     "step 1 (300 V): supply_A mean 1.45 A within 1.40 to 1.60 A"),
    ("mean on the lower bound", SUPPLY + 'statistic = "mean"\nmin = 1.40\nmax = 1.60\n',
     {A: Statistic(1.40, 0.01, 0.02, 0.02)}, Outcome.PASS, None),
    ("mean below", SUPPLY + 'statistic = "mean"\nmin = 1.40\nmax = 1.60\n',
     {A: Statistic(1.399, 0.0, 0.0, 0.0)}, Outcome.FAIL,
     "step 1 (300 V): supply_A mean 1.399 A < 1.400 A"),
    ("max is mean plus above", SUPPLY + 'statistic = "max"\nmax = 1.50\n',
     {A: Statistic(1.50, 0.05, 0.12, 0.08)}, Outcome.FAIL,
     "step 1 (300 V): supply_A max 1.62 A > 1.50 A"),
    ("min is mean minus below", SUPPLY + 'statistic = "min"\nmin = 1.40\n',
     {A: Statistic(1.45, 0.05, 0.12, 0.10)}, Outcome.FAIL,
     "step 1 (300 V): supply_A min 1.35 A < 1.40 A"),
    ("deviation", SUPPLY + 'statistic = "deviation"\nmax = 0.01\n',
     {A: Statistic(1.45, 0.02, 0.0, 0.0)}, Outcome.FAIL,
     "step 1 (300 V): supply_A deviation 0.02 A > 0.01 A"),
    ("on the marginal edge", SUPPLY + 'statistic = "mean"\nmax = 1.6\nmarginal_max = 1.55\n',
     {A: Statistic(1.55, 0, 0, 0)}, Outcome.PASS, None),
    ("past the marginal edge", SUPPLY + 'statistic = "mean"\nmax = 1.6\nmarginal_max = 1.55\n',
     {A: Statistic(1.551, 0, 0, 0)}, Outcome.MARGINAL,
     "step 1 (300 V): supply_A mean 1.551 A > 1.550 A, marginal"),
    ("on the bound past the band", SUPPLY + 'statistic = "mean"\nmax = 1.6\nmarginal_max = 1.55\n',
     {A: Statistic(1.6, 0, 0, 0)}, Outcome.MARGINAL, None),
    ("below the lower band", SUPPLY + 'statistic = "mean"\nmin = 1\nmarginal_min = 1.2\n',
     {A: Statistic(1.1, 0, 0, 0)}, Outcome.MARGINAL,
     "step 1 (300 V): supply_A mean 1.10 A < 1.20 A, marginal"),
    ("percent of the set amplitude", 'quantity = "amplitude1_V"\nstatistic = "mean"\n'
     'relative = "%"\nmin = 99.5\nmax = 100.5\nmarginal_max = 100.1\n',
     {"amplitude1": Statistic(300.5, 0, 0, 0)}, Outcome.MARGINAL,
     "step 1 (300 V): amplitude1_V mean 300.50 V > 300.30 V, marginal"),
    ("percent for a deviation", 'quantity = "amplitude1_V"\nstatistic = "deviation"\n'
     'relative = "%"\nmax = 0.1\n',
     {"amplitude1": Statistic(300.0, 0.31, 0, 0)}, Outcome.FAIL,
     "step 1 (300 V): amplitude1_V deviation 0.31 V > 0.30 V"),
    ("volts from the set amplitude", 'quantity = "amplitude2_V"\nstatistic = "mean"\n'
     'relative = "V"\nmin = -6\nmax = -2\n',
     {"amplitude2": Statistic(293.9, 0, 0, 0)}, Outcome.FAIL,
     "step 1 (300 V): amplitude2_V mean 293.90 V < 294.00 V"),
    ("not a number", SUPPLY + 'statistic = "mean"\nmax = 1.6\n',
     {A: Statistic(math.nan, 0, 0, 0)}, Outcome.FAIL, "step 1 (300 V): supply_A mean is nan"),
    ("infinite", SUPPLY + 'statistic = "max"\nmax = 1.6\n',
     {A: Statistic(1.0, 0, math.inf, 0)}, Outcome.FAIL, "step 1 (300 V): supply_A max is inf"),
]


@pytest.mark.parametrize("name,limit,statistics,outcome,sentence", CASES,
                         ids=[c[0] for c in CASES])
def test_a_check_from_the_protocol_statistics(name, limit, statistics, outcome, sentence):
    check = one_check(limit, statistics)
    assert check.outcome is outcome
    if sentence is not None:
        assert check.sentence == sentence


def test_each_judges_every_counted_sample_and_names_the_worst():
    limit = SUPPLY + 'statistic = "each"\nmin = 1.4\nmax = 1.6\n'
    samples = [sample(1, False, 9.0), sample(1, True, 1.5), sample(1, True, 1.65),
               sample(1, True, 1.7), sample(1, True, 1.55)]
    check = one_check(limit, {}, samples)
    assert check.outcome is Outcome.FAIL and check.samples == 4  # the uncounted 9 A is not judged
    assert check.value == 1.7
    assert check.sentence == "step 1 (300 V): supply_A each 1.70 A > 1.60 A (2 of 4 samples)"
    passing = one_check(limit, {}, samples[:2])
    assert passing.outcome is Outcome.PASS and passing.samples == 1
    # Temperatures count from the first sample, settled or not.
    coil = one_check('quantity = "coil_degC"\nstatistic = "each"\nmax = 40\n', {},
                     [sample(1, False, coil=41.0), sample(1, True, coil=30.0)])
    assert coil.outcome is Outcome.FAIL and coil.samples == 2
    none = one_check(limit, {}, [sample(1, False)])
    assert none.outcome is Outcome.FAIL and none.sentence.endswith("missing (no counted sample)")
    nan = one_check(limit, {}, [sample(1, True, math.nan), sample(1, True, 1.5)])
    assert nan.outcome is Outcome.FAIL and nan.sentence.startswith("step 1 (300 V): supply_A each is nan")


def test_checks_roll_up_and_the_first_failure_is_the_cause():
    plan = parse_plan(HEAD + """
[identity]
firmware = ["1.20"]
product_number = [300000, 399999]
[[housekeeping]]
quantity = "rail_12V"
statistic = "mean"
min = 11.9
max = 12.1
marginal_max = 12.05
[[limit]]
quantity = "supply_A"
statistic = "mean"
max = 1.6
""", "p.toml")
    steps = [step(300, supply_current=Statistic(1.5, 0, 0, 0)),
             step(400, supply_current=Statistic(1.7, 0, 0, 0))]
    marginal_rail = Statistic(12.07, 0.0, 0.0, 0.0)
    result = judge(plan, protocol(steps, housekeeping=marginal_rail), [], complete=True)
    assert [c.outcome for c in result.checks] == [
        Outcome.PASS, Outcome.PASS, Outcome.MARGINAL, Outcome.PASS, Outcome.FAIL]
    assert result.step_outcome(1) is Outcome.PASS and result.step_outcome(2) is Outcome.FAIL
    assert result.counts() == (3, 1, 1)
    end = RunEnd(Ending(End.COMPLETED), 0)
    assert verdict_of(result, end) == (Verdict.FAIL, "step 2 (400 V): supply_A mean 1.70 A > 1.60 A")
    only_marginal = judge(plan, protocol(steps[:1], housekeeping=marginal_rail), [])
    assert verdict_of(only_marginal, end) == (
        Verdict.MARGINAL, "housekeeping: rail_12V mean 12.070 V > 12.050 V, marginal")
    good = judge(plan, protocol(steps[:1]), [])
    assert verdict_of(good, end) == (Verdict.PASS, "")
    # A completed protocol without a step the plan checks: that check is missing.
    short = judge(plan, protocol(steps[:1]), [], complete=True)
    assert short.checks[-1].outcome is Outcome.FAIL
    assert short.checks[-1].sentence == \
        "step 2 (400 V): supply_A mean missing (the protocol has no such step)"
    wrong = judge(plan, protocol(steps, product_number=12, firmware=0x0113), [])
    assert wrong.identity_failed()
    assert [c.sentence for c in wrong.checks[:2]] == [
        "identity: firmware version 1.19 is not one of 1.20",
        "identity: product number 12 is outside 300000 to 399999"]
    assert verdict_of(wrong, RunEnd(Ending(End.INTERRUPTED, signal="SIGINT"), 130,
                                    stopped_by="identity"))[0] is Verdict.FAIL


ENDINGS = [
    ("interlock open", RunEnd(Ending(End.INTERLOCK_OPEN), 0), Verdict.ERROR,
     "interlock open: Ombrel skipped the amplitude test"),
    ("a device call failed", RunEnd(Ending(End.STOPPED, "TELVAR_Get_RFGData",
                                           "Device not connected", "No error"), 1),
     Verdict.ERROR, "device call failed during step 2 (200 V): Error at TELVAR_Get_RFGData: "
                    "Device not connected, I/O Error Message: No error"),
    ("interrupted by someone", RunEnd(Ending(End.INTERRUPTED, signal="SIGHUP"), 129),
     Verdict.ABORTED, "Ombrel was interrupted by SIGHUP during step 2 (200 V)"),
    ("killed", RunEnd(Ending(End.CUT_SHORT), -9), Verdict.ERROR,
     "Ombrel ended without finishing the protocol during step 2 (200 V) (killed by signal 9)"),
    ("port did not open", RunEnd(None, 254, detail="ombrel: COM101: Connection refused"),
     Verdict.ERROR, "Ombrel wrote no test protocol (exit status 254: the port did not open): "
                    "ombrel: COM101: Connection refused"),
    ("failure after a complete protocol", RunEnd(Ending(End.COMPLETED), 1), Verdict.ERROR,
     "Ombrel reported a failure after the protocol (exit status 1: a device operation failed)"),
    ("stopped by the operator", RunEnd(Ending(End.INTERRUPTED, signal="SIGINT"), 130,
                                       stopped_by="operator", signal="SIGTERM"),
     Verdict.ABORTED, "stopped by the operator (SIGTERM) during step 2 (200 V)"),
    ("the station was killed", RunEnd(Ending(End.INTERRUPTED, signal="SIGHUP"), None,
                                      station_lost=True),
     Verdict.ABORTED, "the station ended without finishing the run during step 2 (200 V); "
                      "Ombrel stopped safely on SIGHUP"),
]


@pytest.mark.parametrize("name,end,verdict,cause", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_how_a_run_ends_gives_its_verdict(name, end, verdict, cause):
    plan = parse_plan(HEAD, "p.toml")
    passing = judge(plan, protocol([step(300)]), [])
    assert verdict_of(passing, end, "step 2 (200 V)") == (verdict, cause)


def test_a_real_protocol_and_its_samples():
    run = read_protocol(FIXTURES / "sweep.txt")
    samples = read_samples(FIXTURES / "sweep.txt.samples.csv")
    plan = parse_plan("""[plan]
name = "t"
revision = "1"
[sweep]
start = 100
end = 200
step = 100
seconds = 6
[[limit]]
quantity = "amplitude1_V"
statistic = "each"
relative = "%"
min = 99.9
max = 100.1
[[limit]]
quantity = "supply_A"
statistic = "max"
steps = [2]
max = 1.49
""", "p.toml")
    result = judge(plan, run, samples, complete=True)
    each = [c for c in result.checks if c.statistic == "each"]
    # Samples that count: 3 in the first step (settling 5 s of 6), 7 in the second (3 s).
    assert [c.samples for c in each] == [3, 7]
    assert all(c.outcome is Outcome.PASS for c in each)
    assert result.checks[-1].sentence == "step 2 (200 V): supply_A max 1.495 A > 1.490 A"
    assert verdict_of(result, RunEnd(run.ending, 0))[0] is Verdict.FAIL
