"""Judging a run against its plan: each check PASS, MARGINAL or FAIL, steps and runs
rolled up, and the run's verdict with its first cause as a sentence.

judge() is pure: it takes what the protocol and samples files hold so far and gives
every check that can be judged from them, so the same function follows a run live
and judges it at the end.
"""

from __future__ import annotations

import enum
import math
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple, Union

from ..protocol import End, Ending, Protocol, Sample, Step
from .plan import Bounds, Limit, Plan
from .quantities import (EACH, Quantity, housekeeping_statistic, sample_value,
                         statistic_value, step_statistic)


class Outcome(enum.Enum):
    PASS = "PASS"
    MARGINAL = "MARGINAL"
    FAIL = "FAIL"

    @property
    def rank(self) -> int:
        return _OUTCOME_RANK[self]


_OUTCOME_RANK = {Outcome.PASS: 0, Outcome.MARGINAL: 1, Outcome.FAIL: 2}


class Verdict(enum.Enum):
    """A run's verdict; the order is their severity, worst last."""

    PASS = "PASS"
    MARGINAL = "MARGINAL"
    FAIL = "FAIL"
    ERROR = "ERROR"
    ABORTED = "ABORTED"

    @property
    def exit_status(self) -> int:
        """The station's exit status when this is the worst verdict of its runs."""
        return EXIT_STATUS[self]


#: Exit status of `telvar-station run` by its worst verdict.
EXIT_STATUS: Dict[Verdict, int] = {Verdict.PASS: 0, Verdict.MARGINAL: 1, Verdict.FAIL: 2,
                                   Verdict.ERROR: 3, Verdict.ABORTED: 4}


def worst(verdicts: Sequence[Verdict]) -> Verdict:
    return max(verdicts, key=lambda v: EXIT_STATUS[v], default=Verdict.PASS)


Value = Union[float, str, None]


@dataclass(frozen=True)
class Check:
    """One judged check.

    kind: "identity", "housekeeping" or "step"; step and amplitude (the step's set
    amplitude as the device confirmed it) for step checks; value in the quantity's SI
    unit (a text for the firmware version and product identification), None when
    missing; bounds resolved to the quantity's unit; limit: the plan's key of the check.
    """

    kind: str
    quantity: str
    statistic: str
    value: Value
    unit: str
    bounds: Optional[Bounds]
    outcome: Outcome
    sentence: str
    limit: str
    step: Optional[int] = None
    amplitude: Optional[float] = None
    samples: Optional[int] = None  # with statistic "each": how many were judged


def judge_value(value: Optional[float], bounds: Bounds) -> Outcome:
    """FAIL outside the inclusive bounds or when the value is missing or not a number;
    MARGINAL inside them but outside the (inclusive) marginal band; PASS otherwise."""
    if value is None or not math.isfinite(value):
        return Outcome.FAIL
    if any(math.isnan(b) for b in (bounds.low, bounds.high, bounds.marginal_low,
                                   bounds.marginal_high) if b is not None):
        return Outcome.FAIL  # a relative bound without a set amplitude
    if (bounds.low is not None and value < bounds.low) or \
            (bounds.high is not None and value > bounds.high):
        return Outcome.FAIL
    if (bounds.marginal_low is not None and value < bounds.marginal_low) or \
            (bounds.marginal_high is not None and value > bounds.marginal_high):
        return Outcome.MARGINAL
    return Outcome.PASS


def _pair(value: float, bound: float, decimals: int) -> Tuple[str, str]:
    """Both numbers with as few decimals (from `decimals`) as tell them apart."""
    for d in range(decimals, 10):
        a, b = "%.*f" % (d, value), "%.*f" % (d, bound)
        if a != b:
            return a, b
    return repr(value), repr(bound)


def _sentence(where: str, quantity: Quantity, statistic: str, value: Optional[float],
              bounds: Bounds, outcome: Outcome, extra: str = "") -> str:
    head = "%s: %s %s" % (where, quantity.name, statistic)
    unit = quantity.unit
    if value is None:
        return head + " missing" + extra
    if not math.isfinite(value):
        return head + " is %s" % value + extra
    d = quantity.decimals
    if outcome is Outcome.PASS:
        return "%s %.*f %s %s" % (head, d, value, unit, _range_text(bounds, d, unit)) + extra
    if outcome is Outcome.FAIL:
        low, high, tag = bounds.low, bounds.high, ""
    else:
        low, high, tag = bounds.marginal_low, bounds.marginal_high, ", marginal"
    if low is not None and value < low:
        v, b = _pair(value, low, d)
        return "%s %s %s < %s %s%s" % (head, v, unit, b, unit, tag) + extra
    if high is not None and value > high:
        v, b = _pair(value, high, d)
        return "%s %s %s > %s %s%s" % (head, v, unit, b, unit, tag) + extra
    return "%s %.*f %s: no bound for a set amplitude" % (head, d, value, unit) + extra


def _range_text(bounds: Bounds, decimals: int, unit: str) -> str:
    if bounds.low is None:
        return "at most %.*f %s" % (decimals, bounds.high or 0.0, unit)
    if bounds.high is None:
        return "at least %.*f %s" % (decimals, bounds.low, unit)
    return "within %.*f to %.*f %s" % (decimals, bounds.low, decimals, bounds.high, unit)


def _number_check(limit: Limit, where: str, value: Optional[float], bounds: Bounds,
                  step: Optional[int] = None, amplitude: Optional[float] = None,
                  samples: Optional[int] = None, extra: str = "") -> Check:
    outcome = judge_value(value, bounds)
    return Check(kind=limit.kind, quantity=limit.quantity.name, statistic=limit.statistic,
                 value=value, unit=limit.quantity.unit, bounds=bounds, outcome=outcome,
                 sentence=_sentence(where, limit.quantity, limit.statistic, value, bounds,
                                    outcome, extra),
                 limit=limit.key, step=step, amplitude=amplitude, samples=samples)


def _each(limit: Limit, where: str, step: Step, number: int, bounds: Bounds,
          samples: Sequence[Sample]) -> Check:
    """Every counted sample of the step: the check takes the worst sample."""
    values = [v for v in (sample_value(s, limit.quantity) for s in samples) if v is not None]
    if not values:
        return _number_check(limit, where, None, bounds, number, step.amplitude, 0,
                             " (no counted sample)")

    def badness(v: float) -> Tuple[int, float]:
        outcome = judge_value(v, bounds)
        if not math.isfinite(v):
            return (outcome.rank, math.inf)
        edges = (bounds.low, bounds.high) if outcome is Outcome.FAIL else \
            (bounds.marginal_low, bounds.marginal_high) if outcome is Outcome.MARGINAL else \
            (bounds.low, bounds.high)
        low, high = edges
        excess = max((low - v) if low is not None else -math.inf,
                     (v - high) if high is not None else -math.inf)
        return (outcome.rank, excess)

    worst_value = max(values, key=badness)
    outcome = judge_value(worst_value, bounds)
    outside = sum(judge_value(v, bounds) is outcome for v in values)
    extra = "" if outcome is Outcome.PASS else " (%d of %d samples)" % (outside, len(values))
    if outcome is Outcome.PASS:
        extra = " (all %d samples)" % len(values)
    return _number_check(limit, where, worst_value, bounds, number, step.amplitude,
                         len(values), extra)


def _identity_checks(plan: Plan, protocol: Protocol) -> List[Check]:
    out: List[Check] = []
    identity = plan.identity
    if identity.firmware is not None and protocol.firmware_version is not None:
        version = str(protocol.firmware_version)
        ok = version in identity.firmware
        out.append(Check("identity", "firmware_version", "one of", version, "",
                         None, Outcome.PASS if ok else Outcome.FAIL,
                         "identity: firmware version %s %s %s"
                         % (version, "is one of" if ok else "is not one of",
                            ", ".join(identity.firmware)),
                         "identity.firmware"))
    if identity.product_id is not None and protocol.product_id is not None:
        ok = re.fullmatch(identity.product_id, protocol.product_id) is not None
        out.append(Check("identity", "product_id", "matches", protocol.product_id, "", None,
                         Outcome.PASS if ok else Outcome.FAIL,
                         "identity: product identification %r %s %r"
                         % (protocol.product_id, "matches" if ok else "does not match",
                            identity.product_id),
                         "identity.product_id"))
    if identity.product_number is not None and protocol.product_number is not None:
        low, high = identity.product_number
        number = protocol.product_number
        ok = low <= number <= high
        out.append(Check("identity", "product_number", "in", float(number), "",
                         Bounds(float(low), float(high)), Outcome.PASS if ok else Outcome.FAIL,
                         "identity: product number %d is %s %d to %d"
                         % (number, "within" if ok else "outside", low, high),
                         "identity.product_number"))
    return out


@dataclass
class Judgement:
    """The checks judged so far, in the order the run reaches them."""

    checks: List[Check] = field(default_factory=list)
    steps: int = 0  # step rows judged

    @property
    def outcome(self) -> Outcome:
        return max((c.outcome for c in self.checks), key=lambda o: o.rank,
                   default=Outcome.PASS)

    def counts(self) -> Tuple[int, int, int]:
        """Passed, marginal, failed."""
        return (sum(c.outcome is Outcome.PASS for c in self.checks),
                sum(c.outcome is Outcome.MARGINAL for c in self.checks),
                sum(c.outcome is Outcome.FAIL for c in self.checks))

    def first(self, outcome: Outcome) -> Optional[Check]:
        return next((c for c in self.checks if c.outcome is outcome), None)

    def identity_failed(self) -> bool:
        return any(c.kind == "identity" and c.outcome is Outcome.FAIL for c in self.checks)

    def step_outcome(self, step: int) -> Optional[Outcome]:
        outcomes = [c.outcome for c in self.checks if c.step == step]
        return max(outcomes, key=lambda o: o.rank) if outcomes else None


def judge(plan: Plan, protocol: Optional[Protocol], samples: Sequence[Sample] = (),
          complete: bool = False) -> Judgement:
    """Every check the files allow so far. With complete (the protocol ended normally),
    a step the plan checks but the protocol lacks fails as missing."""
    result = Judgement()
    if protocol is None:
        return result
    result.checks += _identity_checks(plan, protocol)
    if protocol.housekeeping is not None:
        for limit in plan.housekeeping:
            value = statistic_value(housekeeping_statistic(protocol.housekeeping,
                                                           limit.quantity), limit.statistic)
            result.checks.append(_number_check(limit, "housekeeping", value, limit.bounds))
    by_step: Dict[int, List[Sample]] = {}
    for sample in samples:
        by_step.setdefault(sample.step, []).append(sample)
    for number, step in enumerate(protocol.steps, 1):
        where = "step %d (%s V)" % (number, "%g" % step.amplitude)
        for limit in plan.limits:
            if not limit.applies_to(number):
                continue
            bounds = limit.bounds.resolve(step.amplitude)
            if limit.statistic == EACH:
                result.checks.append(_each(limit, where, step, number, bounds,
                                           by_step.get(number, [])))
            else:
                value = statistic_value(step_statistic(step, limit.quantity), limit.statistic)
                result.checks.append(_number_check(limit, where, value, bounds, number,
                                                   step.amplitude))
    result.steps = len(protocol.steps)
    if complete and protocol.ending.kind is End.COMPLETED:
        targets = plan.sweep.targets()
        for number in range(len(protocol.steps) + 1, len(targets) + 1):
            where = "step %d (%s V)" % (number, "%g" % targets[number - 1])
            for limit in plan.limits:
                if limit.applies_to(number):
                    result.checks.append(_number_check(
                        limit, where, None, limit.bounds.resolve(targets[number - 1]), number,
                        None, extra=" (the protocol has no such step)"))
    return result


# --- The run's verdict -----------------------------------------------------------------

@dataclass(frozen=True)
class RunEnd:
    """How a device's run ended, as far as the station knows.

    ending: the protocol file's own account (None: no protocol to read).
    exit_status: Ombrel's (negative: ended by that signal; None: unknown).
    stopped_by: "operator" (a stop asked of the station), "identity" (the station
    stopped the run because an identity check failed) or None.
    signal: what the station sent Ombrel to stop it.
    detail: what Ombrel said on standard error, last line first.
    station_lost: the station itself ended without finishing the run.
    """

    ending: Optional[Ending]
    exit_status: Optional[int]
    stopped_by: Optional[str] = None
    signal: str = ""
    detail: str = ""
    station_lost: bool = False


def _exit_text(status: Optional[int]) -> str:
    if status is None:
        return "exit status unknown"
    if status < 0:
        return "killed by signal %d" % -status
    meaning = {254: ": the port did not open", 255: ": bad command line or library too old",
               1: ": a device operation failed"}.get(status, "")
    return "exit status %d%s" % (status, meaning)


def _ombrel_said(end: RunEnd) -> str:
    return ": %s" % end.detail if end.detail else ""


def verdict_of(judgement: Judgement, end: RunEnd, during: str = "") -> Tuple[Verdict, str]:
    """The run's verdict and its cause (a sentence; "" for PASS). during names where the
    run was ("step 2 (200 V)") for an aborted run's sentence."""
    ending = end.ending
    at = " during %s" % during if during else ""
    if end.stopped_by == "identity":
        first = judgement.first(Outcome.FAIL)
        return Verdict.FAIL, (first.sentence if first else "identity check failed") + \
            " (the run was stopped before the sweep)"
    if end.station_lost:
        how = ""
        if ending is not None and ending.kind is End.INTERRUPTED:
            how = "; Ombrel stopped safely on %s" % ending.signal
        return Verdict.ABORTED, "the station ended without finishing the run%s%s" % (at, how)
    if end.stopped_by == "operator":
        return Verdict.ABORTED, "stopped by the operator%s%s" % (
            " (%s)" % end.signal if end.signal else "", at)
    if ending is None:
        return Verdict.ERROR, "Ombrel wrote no test protocol (%s)%s" % (
            _exit_text(end.exit_status), _ombrel_said(end))
    if ending.kind is End.INTERLOCK_OPEN:
        return Verdict.ERROR, "interlock open: Ombrel skipped the amplitude test"
    if ending.kind is End.STOPPED:
        return Verdict.ERROR, "device call failed%s: Error at %s: %s, I/O Error Message: %s" % (
            at, ending.label, ending.status_text, ending.io_text)
    if ending.kind is End.INTERRUPTED:
        return Verdict.ABORTED, "Ombrel was interrupted by %s%s" % (ending.signal, at)
    if ending.kind is End.CUT_SHORT:
        return Verdict.ERROR, "Ombrel ended without finishing the protocol%s (%s)%s" % (
            at, _exit_text(end.exit_status), _ombrel_said(end))
    if end.exit_status not in (0, None):
        return Verdict.ERROR, "Ombrel reported a failure after the protocol (%s)%s" % (
            _exit_text(end.exit_status), _ombrel_said(end))
    outcome = judgement.outcome
    if outcome is Outcome.FAIL:
        first = judgement.first(Outcome.FAIL)
        return Verdict.FAIL, first.sentence if first else ""
    if outcome is Outcome.MARGINAL:
        first = judgement.first(Outcome.MARGINAL)
        return Verdict.MARGINAL, first.sentence if first else ""
    return Verdict.PASS, ""
