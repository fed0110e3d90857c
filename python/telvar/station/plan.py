"""Test plans: a TOML file that names the sweep, the plan's name and revision, and the
checks (identity, housekeeping, limits per quantity and step).

    from telvar.station.plan import load_plan
    plan = load_plan("examples/station/quenta-sim.toml")

A plan with an error raises PlanError, which lists every problem with its file, line
and key; docs/station.md describes the format.
"""

from __future__ import annotations

import hashlib
import math
import os
import re
import tomllib
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from .quantities import (EACH, HOUSEKEEPING_BY_NAME, STATISTICS, STEP_BY_NAME, Quantity)
from .toml_lines import Key, key_lines, line_of

#: How long Ombrel lets the output settle before the electrical readings count.
FIRST_SETTLING_S = 5.0
LATER_SETTLING_S = 3.0
#: More steps than this is a typing error, not a test.
MAX_STEPS = 1000

RELATIVE_UNITS = ("%", "V")
#: The largest amplitude the wire carries (four hex digits of 0.1 V); Ombrel refuses more.
MAX_AMPLITUDE_V = 6553.5


@dataclass(frozen=True)
class PlanProblem:
    path: str
    line: int
    key: str
    message: str

    def __str__(self) -> str:
        where = "%s:%d" % (self.path, self.line) if self.line else self.path
        return "%s: %s: %s" % (where, self.key, self.message) if self.key else \
            "%s: %s" % (where, self.message)


class PlanError(ValueError):
    """The plan cannot be used; problems lists each with file, line and key."""

    def __init__(self, problems: Sequence[PlanProblem]) -> None:
        self.problems = tuple(sorted(problems, key=lambda p: p.line))
        super().__init__("\n".join(str(p) for p in self.problems))


@dataclass(frozen=True)
class Sweep:
    """Ombrel's -x START END STEP SECONDS."""

    start: float
    end: float
    step: float
    seconds: float

    def targets(self) -> Tuple[float, ...]:
        """The amplitudes the sweep asks for, as Ombrel walks them (the device may
        confirm slightly different ones)."""
        out: List[float] = []
        amplitude = self.start
        while (amplitude >= self.end if self.step < 0 else amplitude <= self.end) \
                and len(out) <= MAX_STEPS:
            out.append(round(amplitude, 9))
            amplitude += self.step
        return tuple(out)

    def ombrel_arguments(self) -> List[str]:
        return [_number_text(v) for v in (self.start, self.end, self.step, self.seconds)]

    def expected_seconds(self) -> float:
        """About how long the sweep takes (without identity and housekeeping)."""
        return len(self.targets()) * (self.seconds + 0.5)


@dataclass(frozen=True)
class Bounds:
    """Inclusive bounds and an optional marginal band inside them. relative is None
    (absolute), "%" (percent of the step's set amplitude) or "V" (volts added to it)."""

    low: Optional[float] = None
    high: Optional[float] = None
    marginal_low: Optional[float] = None
    marginal_high: Optional[float] = None
    relative: Optional[str] = None

    def resolve(self, amplitude: Optional[float]) -> "Bounds":
        """The bounds in the quantity's unit for a step of that set amplitude."""
        if self.relative is None:
            return self
        a = amplitude if amplitude is not None else math.nan

        def one(x: Optional[float]) -> Optional[float]:
            if x is None:
                return None
            return a * x / 100.0 if self.relative == "%" else a + x

        return Bounds(one(self.low), one(self.high), one(self.marginal_low),
                      one(self.marginal_high))

    def text(self, unit: str = "") -> str:
        """"11.9 to 12.1 V, marginal band 11.95 to 12.05 V", "at most 0.02 V", ..."""
        if self.relative == "%":
            unit = "% of the set amplitude"
        elif self.relative == "V":
            unit = "V from the set amplitude"
        text = _span(self.low, self.high, unit)
        if self.marginal_low is not None or self.marginal_high is not None:
            text += "; marginal outside " + _span(self.marginal_low, self.marginal_high, unit)
        return text


def _span(low: Optional[float], high: Optional[float], unit: str) -> str:
    tail = " " + unit if unit else ""
    if low is None:
        return "at most %s%s" % (_bound_text(high), tail)
    if high is None:
        return "at least %s%s" % (_bound_text(low), tail)
    return "%s to %s%s" % (_bound_text(low), _bound_text(high), tail)


@dataclass(frozen=True)
class Limit:
    """One check of a quantity's statistic: housekeeping (steps None, kind
    "housekeeping") or per step (steps None = every step)."""

    kind: str  # "housekeeping" or "step"
    quantity: Quantity
    statistic: str
    bounds: Bounds
    steps: Optional[Tuple[int, ...]]
    key: str   # e.g. "limit[3]", for messages
    line: int

    def applies_to(self, step: int) -> bool:
        return self.steps is None or step in self.steps


@dataclass(frozen=True)
class IdentityChecks:
    firmware: Optional[Tuple[str, ...]] = None
    product_id: Optional[str] = None  # regular expression for the whole text
    product_number: Optional[Tuple[int, int]] = None

    def count(self) -> int:
        return sum(x is not None for x in (self.firmware, self.product_id, self.product_number))


@dataclass(frozen=True)
class Plan:
    path: str
    text: str
    sha256: str
    name: str
    revision: str
    description: str
    sweep: Sweep
    identity: IdentityChecks
    housekeeping: Tuple[Limit, ...]
    limits: Tuple[Limit, ...]

    def step_count(self) -> int:
        return len(self.sweep.targets())


# --- Loading --------------------------------------------------------------------------

def _number_text(value: float) -> str:
    return ("%.10g" % value) if value != int(value) else "%d" % int(value)


def _bound_text(value: Optional[float]) -> str:
    return "-" if value is None else _number_text(value)


def key_text(path: Key) -> str:
    """("limit", 2, "max") -> "limit[3].max" (tables of an array count from 1)."""
    out = ""
    for part in path:
        if isinstance(part, int):
            out += "[%d]" % (part + 1)
        else:
            out += ("." if out else "") + part
    return out


class _Checker:
    """Collects the problems of one plan file, each with its line and key."""

    def __init__(self, path: str, text: str) -> None:
        self.path = path
        self.lines = key_lines(text)
        self.problems: List[PlanProblem] = []

    def problem(self, path: Key, message: str) -> None:
        self.problems.append(PlanProblem(self.path, line_of(self.lines, path), key_text(path),
                                         message))

    def table(self, data: Mapping[str, Any], path: Key, allowed: Sequence[str],
              required: Sequence[str] = ()) -> None:
        for key in data:
            if key not in allowed:
                self.problem(path + (key,), "unknown key (expected one of %s)"
                             % ", ".join(allowed))
        for key in required:
            if key not in data:
                self.problem(path + (key,) if path else (key,),
                             "missing" if path else "missing table [%s]" % key)

    def number(self, data: Mapping[str, Any], path: Key, key: str,
               required: bool = False) -> Optional[float]:
        if key not in data:
            if required:
                self.problem(path + (key,), "missing (a number)")
            return None
        value = data[key]
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value):
            self.problem(path + (key,), "expected a finite number, got %r" % (value,))
            return None
        return float(value)

    def text(self, data: Mapping[str, Any], path: Key, key: str,
             required: bool = False) -> Optional[str]:
        if key not in data:
            if required:
                self.problem(path + (key,), "missing (a text)")
            return None
        value = data[key]
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return str(value)  # revision = 3 is as good as "3"
        if not isinstance(value, str):
            self.problem(path + (key,), "expected a text, got %r" % (value,))
            return None
        return value


def load_plan(path: Union[str, "os.PathLike[str]"]) -> Plan:
    """Reads and checks a plan file; raises PlanError naming every problem."""
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError as error:
        raise PlanError([PlanProblem(name, 0, "", "cannot read the plan: %s"
                                     % (error.strerror or error))]) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise PlanError([PlanProblem(name, line, "", "not UTF-8 text (byte 0x%02X)"
                                     % data[error.start])]) from None
    return parse_plan(text, name)


_TOML_LINE = re.compile(r"\(at line (\d+), column \d+\)")


def parse_plan(text: str, path: str = "<plan>") -> Plan:
    """Checks a plan's text; raises PlanError naming every problem."""
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        message = str(error)
        found = _TOML_LINE.search(message)
        line = int(found.group(1)) if found else 0
        key = ""
        if line:
            bare = text.splitlines()[line - 1] if line <= len(text.splitlines()) else ""
            key = bare.split("=", 1)[0].strip() if "=" in bare else ""
        raise PlanError([PlanProblem(path, line, key, "not valid TOML: %s"
                                     % _TOML_LINE.sub("", message).strip())]) from None
    c = _Checker(path, text)
    c.table(document, (), ("plan", "sweep", "identity", "housekeeping", "limit"),
            ("plan", "sweep"))
    head = _table(c, document, "plan")
    c.table(head, ("plan",), ("name", "revision", "description"), ("name", "revision"))
    plan_name = c.text(head, ("plan",), "name") or ""
    revision = c.text(head, ("plan",), "revision") or ""
    description = c.text(head, ("plan",), "description") or ""
    sweep = _sweep(c, _table(c, document, "sweep"))
    identity = _identity(c, _table(c, document, "identity"))
    steps = len(sweep.targets()) if sweep else 0
    housekeeping = _limits(c, document, "housekeeping", HOUSEKEEPING_BY_NAME, steps)
    limits = _limits(c, document, "limit", STEP_BY_NAME, steps)
    if c.problems or sweep is None:
        raise PlanError(c.problems)
    return Plan(path=path, text=text, sha256=hashlib.sha256(text.encode("utf-8")).hexdigest(),
                name=plan_name, revision=revision, description=description, sweep=sweep,
                identity=identity, housekeeping=tuple(housekeeping), limits=tuple(limits))


def _table(c: _Checker, document: Mapping[str, Any], key: str) -> Mapping[str, Any]:
    value = document.get(key, {})
    if not isinstance(value, dict):
        c.problem((key,), "expected a table [%s]" % key)
        return {}
    return value


def _sweep(c: _Checker, data: Mapping[str, Any]) -> Optional[Sweep]:
    path: Key = ("sweep",)
    c.table(data, path, ("start", "end", "step", "seconds"))
    values = [c.number(data, path, k, required=bool(data))
              for k in ("start", "end", "step", "seconds")]
    if any(v is None for v in values):
        return None
    start, end, step, seconds = (float(v) for v in values if v is not None)
    sweep = Sweep(start, end, step, seconds)
    if step == 0:
        c.problem(path + ("step",), "0 repeats the start amplitude until SPACE; a station "
                                    "run needs a sweep that ends")
        return None
    if seconds <= 0:
        c.problem(path + ("seconds",), "each step must be held for some time, got %s"
                  % _number_text(seconds))
        return None
    if not sweep.targets():
        c.problem(path + ("step",), "the sweep from %s V by %s V never reaches %s V: it runs "
                  "no step" % (_number_text(start), _number_text(step), _number_text(end)))
        return None
    if len(sweep.targets()) > MAX_STEPS:
        c.problem(path + ("step",), "more than %d steps" % MAX_STEPS)
        return None
    for key, value in (("start", start), ("end", end)):
        if not 0 <= value <= MAX_AMPLITUDE_V:
            c.problem(path + (key,), "an amplitude lies from 0 to %s V (what the wire carries), "
                      "got %s" % (_number_text(MAX_AMPLITUDE_V), _number_text(value)))
    return sweep


def _identity(c: _Checker, data: Mapping[str, Any]) -> IdentityChecks:
    path: Key = ("identity",)
    c.table(data, path, ("firmware", "product_id", "product_number"))
    firmware: Optional[Tuple[str, ...]] = None
    if "firmware" in data:
        value = data["firmware"]
        if isinstance(value, str):
            value = [value]
        if not isinstance(value, list) or not value or not all(
                isinstance(v, str) and re.fullmatch(r"\d+\.\d\d", v) for v in value):
            c.problem(path + ("firmware",), "expected a list of versions such as [\"1.20\"], "
                                            "got %r" % (value,))
        else:
            firmware = tuple(value)
    product_id = c.text(data, path, "product_id")
    if product_id is not None:
        try:
            re.compile(product_id)
        except re.error as error:
            c.problem(path + ("product_id",), "not a regular expression: %s" % error)
            product_id = None
    number: Optional[Tuple[int, int]] = None
    if "product_number" in data:
        value = data["product_number"]
        if isinstance(value, int) and not isinstance(value, bool):
            value = [value, value]
        if not (isinstance(value, list) and len(value) == 2 and all(
                isinstance(v, int) and not isinstance(v, bool) for v in value)
                and value[0] <= value[1]):
            c.problem(path + ("product_number",), "expected [LOWEST, HIGHEST] whole numbers "
                                                  "(or one number), got %r" % (value,))
        else:
            number = (value[0], value[1])
    return IdentityChecks(firmware, product_id, number)


_LIMIT_KEYS = ("quantity", "statistic", "min", "max", "marginal_min", "marginal_max",
               "relative", "steps")


def _limits(c: _Checker, document: Mapping[str, Any], kind: str,
            quantities: Mapping[str, Quantity], steps: int) -> List[Limit]:
    tables = document.get(kind, [])
    if not isinstance(tables, list):
        c.problem((kind,), "expected tables [[%s]]" % kind)
        return []
    out: List[Limit] = []
    for index, data in enumerate(tables):
        path: Key = (kind, index)
        if not isinstance(data, dict):
            c.problem(path, "expected a table [[%s]]" % kind)
            continue
        limit = _limit(c, data, path, kind, quantities, steps)
        if limit is not None:
            out.append(limit)
    return out


def _limit(c: _Checker, data: Mapping[str, Any], path: Key, kind: str,
           quantities: Mapping[str, Quantity], steps: int) -> Optional[Limit]:
    housekeeping = kind == "housekeeping"
    allowed = _LIMIT_KEYS[:6] if housekeeping else _LIMIT_KEYS
    count = len(c.problems)
    c.table(data, path, allowed, ("quantity", "statistic"))
    quantity: Optional[Quantity] = None
    name = c.text(data, path, "quantity")
    if name is not None:
        quantity = quantities.get(name)
        if quantity is None:
            c.problem(path + ("quantity",), "unknown quantity %r (one of %s)"
                      % (name, ", ".join(quantities)))
    statistic = c.text(data, path, "statistic")
    kinds = STATISTICS if housekeeping else STATISTICS + (EACH,)
    if statistic is not None and statistic not in kinds:
        c.problem(path + ("statistic",), "unknown statistic %r (one of %s)"
                  % (statistic, ", ".join(kinds)))
    relative = c.text(data, path, "relative")
    if relative is not None and relative not in RELATIVE_UNITS:
        c.problem(path + ("relative",), "expected \"%%\" (percent of the step's set "
                                        "amplitude) or \"V\" (volts from it), got %r"
                  % relative)
    if relative == "V" and statistic == "deviation":
        c.problem(path + ("relative",), "a deviation is a spread: give it absolute bounds or "
                                        "bounds in % of the set amplitude")
    keys = ("min", "max", "marginal_min", "marginal_max")
    low, high, marginal_low, marginal_high = (c.number(data, path, k) for k in keys)
    if low is None and high is None and "min" not in data and "max" not in data:
        c.problem(path + ("min",), "a check needs min, max or both")
    _check_bounds(c, path, low, high, marginal_low, marginal_high)
    step_list = None if housekeeping else _steps(c, data, path, steps)
    if len(c.problems) > count or quantity is None or statistic is None:
        return None
    line = line_of(c.lines, path)
    return Limit(kind="housekeeping" if housekeeping else "step", quantity=quantity,
                 statistic=statistic,
                 bounds=Bounds(low, high, marginal_low, marginal_high, relative),
                 steps=step_list, key=key_text(path), line=line)


def _check_bounds(c: _Checker, path: Key, low: Optional[float], high: Optional[float],
                  marginal_low: Optional[float], marginal_high: Optional[float]) -> None:
    if low is not None and high is not None and low > high:
        c.problem(path + ("max",), "max %s is below min %s" % (_number_text(high),
                                                               _number_text(low)))
    # The marginal band lies inside the bounds.
    for key, value in (("marginal_min", marginal_low), ("marginal_max", marginal_high)):
        if value is None:
            continue
        if (low is not None and value < low) or (high is not None and value > high):
            c.problem(path + (key,), "%s is outside the bounds %s to %s: the marginal band "
                      "lies inside them" % (_number_text(value), _bound_text(low),
                                            _bound_text(high)))
    if marginal_low is not None and marginal_high is not None and marginal_low > marginal_high:
        c.problem(path + ("marginal_max",), "marginal_max %s is below marginal_min %s"
                  % (_number_text(marginal_high), _number_text(marginal_low)))


def _steps(c: _Checker, data: Mapping[str, Any], path: Key,
           steps: int) -> Optional[Tuple[int, ...]]:
    if "steps" not in data:
        return None
    value = data["steps"]
    if isinstance(value, int) and not isinstance(value, bool):
        value = [value]
    if not isinstance(value, list) or not value or not all(
            isinstance(v, int) and not isinstance(v, bool) for v in value):
        c.problem(path + ("steps",), "expected a list of step numbers (from 1), got %r"
                  % (value,))
        return None
    beyond = [v for v in value if v < 1 or (steps and v > steps)]
    if beyond:
        c.problem(path + ("steps",), "the sweep has steps 1 to %d, not %s"
                  % (steps, ", ".join(str(v) for v in beyond)))
        return None
    return tuple(sorted(set(value)))


def describe(plan: Plan) -> str:
    """What the plan runs and checks, as `telvar-station check` prints it."""
    lines: List[str] = []
    add = lines.append
    add("Plan: %s, revision %s" % (plan.name, plan.revision))
    add("File: %s (SHA-256 %s)" % (plan.path, plan.sha256))
    if plan.description:
        add("About: %s" % plan.description)
    s = plan.sweep
    targets = plan.sweep.targets()
    add("Sweep: %s V to %s V in steps of %s V, %s s each: %d step%s (ombrel -x FILE %s)"
        % (_number_text(s.start), _number_text(s.end), _number_text(s.step),
           _number_text(s.seconds), len(targets), "" if len(targets) == 1 else "s",
           " ".join(s.ombrel_arguments())))
    for number, target in enumerate(targets, 1):
        settle = FIRST_SETTLING_S if number == 1 else LATER_SETTLING_S
        note = ""
        if s.seconds < settle:
            note = "  (shorter than its %g s settling: its electrical statistics read 0)" % settle
        add("  step %d: %s V%s" % (number, _number_text(target), note))
    identity = plan.identity
    add("Identity checks:%s" % (" none" if identity.count() == 0 else ""))
    if identity.firmware is not None:
        add("  firmware version one of %s" % ", ".join(identity.firmware))
    if identity.product_id is not None:
        add("  product identification matches %r" % identity.product_id)
    if identity.product_number is not None:
        add("  product number %d to %d" % identity.product_number)
    add("Housekeeping checks: %s" % ("none" if not plan.housekeeping else len(plan.housekeeping)))
    for limit in plan.housekeeping:
        add("  %s %s: %s" % (limit.quantity.name, limit.statistic,
                             limit.bounds.text(limit.quantity.unit)))
    per_step = sum(1 for n in range(1, len(targets) + 1) for limit in plan.limits
                   if limit.applies_to(n))
    add("Step checks: %d limit%s, %d check%s over the sweep"
        % (len(plan.limits), "" if len(plan.limits) == 1 else "s", per_step,
           "" if per_step == 1 else "s"))
    for limit in plan.limits:
        where = "every step" if limit.steps is None else \
            "step%s %s" % ("" if len(limit.steps) == 1 else "s",
                           ", ".join(str(n) for n in limit.steps))
        add("  %s %s (%s): %s" % (limit.quantity.name, limit.statistic, where,
                                  limit.bounds.text(limit.quantity.unit)))
    return "\n".join(lines) + "\n"


def plan_summary(plan: Plan) -> Dict[str, Any]:
    """The plan as a record keeps it."""
    return {"name": plan.name, "revision": plan.revision, "sha256": plan.sha256,
            "path": plan.path, "text": plan.text}
