"""Plan files: the example plan reads and `check` shows it; each broken plan is refused
with its file, line and key; a plan with an error never starts a device."""

from pathlib import Path

import pytest

from conftest import TOP, run_station
from telvar.station.plan import PlanError, load_plan, parse_plan

EXAMPLE = TOP / "examples" / "station" / "quenta-sim.toml"

HEAD = """[plan]
name = "t"
revision = "1"

[sweep]
start = 100
end = 200
step = 100
seconds = 6
"""  # lines 1 to 9

# (what is broken, text after HEAD from line 10, line, key, words of the message)
BROKEN = [
    ("unknown top-level table", "[limits]\nx = 1\n", 10, "limits", "unknown key"),
    ("unknown quantity", "[[limit]]\nquantity = \"supply_current\"\nstatistic = \"mean\"\n"
     "max = 1\n", 11, "limit[1].quantity", "unknown quantity 'supply_current'"),
    ("unknown statistic", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"median\"\nmax = 1\n",
     12, "limit[1].statistic", "unknown statistic 'median'"),
    ("each on housekeeping", "[[housekeeping]]\nquantity = \"rail_5V\"\nstatistic = \"each\"\n"
     "max = 5.1\n", 12, "housekeeping[1].statistic", "unknown statistic 'each'"),
    ("no bound", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\n", 10,
     "limit[1].min", "needs min, max or both"),
    ("bound not a number", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\n"
     "max = \"1.5 A\"\n", 13, "limit[1].max", "expected a finite number"),
    ("min above max", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\nmin = 2\n"
     "max = 1\n", 14, "limit[1].max", "max 1 is below min 2"),
    ("marginal band outside", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\n"
     "min = 1\nmax = 2\nmarginal_max = 2.5\n", 15, "limit[1].marginal_max",
     "outside the bounds 1 to 2"),
    ("relative unit", "[[limit]]\nquantity = \"amplitude1_V\"\nstatistic = \"mean\"\n"
     "relative = \"percent\"\nmin = 99\n", 13, "limit[1].relative", "expected \"%\""),
    ("deviation in volts from the amplitude", "[[limit]]\nquantity = \"amplitude1_V\"\n"
     "statistic = \"deviation\"\nrelative = \"V\"\nmax = 1\n", 13, "limit[1].relative",
     "a deviation is a spread"),
    ("a step the sweep lacks", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\n"
     "max = 1\nsteps = [1, 3]\n", 14, "limit[1].steps", "steps 1 to 2, not 3"),
    ("second limit's typo", "[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\nmax = 1\n"
     "\n[[limit]]\nquantity = \"supply_A\"\nstatistic = \"mean\"\nmaxx = 1\n", 18,
     "limit[2].maxx", "unknown key"),
    ("firmware", "[identity]\nfirmware = [\"1.2\"]\n", 11, "identity.firmware",
     "expected a list of versions"),
    ("product number range", "[identity]\nproduct_number = [5, 1]\n", 11,
     "identity.product_number", "expected [LOWEST, HIGHEST]"),
    ("product id pattern", "[identity]\nproduct_id = \"QUENTA (\"\n", 11, "identity.product_id",
     "not a regular expression"),
    ("TOML syntax", "[[limit]]\nquantity = supply_A\n", 11, "quantity", "not valid TOML"),
]


@pytest.mark.parametrize("what,text,line,key,words", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_broken_plan_names_file_line_and_key(tmp_path: Path, what: str, text: str, line: int,
                                               key: str, words: str) -> None:
    path = tmp_path / "plan.toml"
    path.write_text(HEAD + text)
    with pytest.raises(PlanError) as caught:
        load_plan(path)
    found = [p for p in caught.value.problems if p.key == key]
    assert found, str(caught.value)
    assert (found[0].path, found[0].line) == (str(path), line), str(caught.value)
    assert words in found[0].message
    assert "%s:%d: %s: %s" % (path, line, key, found[0].message) in str(caught.value)


@pytest.mark.parametrize("sweep,key,words", [
    ("start = 100\nend = 200\nstep = 0\nseconds = 6", "sweep.step", "needs a sweep that ends"),
    ("start = 300\nend = 200\nstep = 100\nseconds = 6", "sweep.step", "runs no step"),
    ("start = 100\nend = 200\nstep = 100\nseconds = 0", "sweep.seconds", "held for some time"),
    ("start = 100\nend = 200\nstep = 100", "sweep.seconds", "missing"),
    ("start = 100\nend = 7000\nstep = 100\nseconds = 6", "sweep.end",
     "from 0 to 6553.5 V (what the wire carries), got 7000"),
])
def test_a_sweep_that_cannot_run_is_refused(sweep: str, key: str, words: str) -> None:
    with pytest.raises(PlanError) as caught:
        parse_plan("[plan]\nname = \"t\"\nrevision = 1\n[sweep]\n" + sweep + "\n", "p.toml")
    assert caught.value.problems[0].key == key
    assert words in caught.value.problems[0].message


def test_every_problem_is_listed() -> None:
    text = HEAD + ("[[limit]]\nquantity = \"nope\"\nstatistic = \"mean\"\nmax = 1\n"
                   "[[housekeeping]]\nquantity = \"rail_5V\"\nstatistic = \"mean\"\n")
    with pytest.raises(PlanError) as caught:
        parse_plan(text, "p.toml")
    assert [(p.line, p.key) for p in caught.value.problems] == [
        (11, "limit[1].quantity"), (14, "housekeeping[1].min")]


def test_the_example_plan_checks_everything_and_check_shows_it(station_env) -> None:
    plan = load_plan(EXAMPLE)
    assert plan.identity.count() == 3
    steps = plan.step_count()
    quantities = {limit.quantity.name for limit in plan.limits}
    for number in range(1, steps + 1):
        covered = {lm.quantity.name for lm in plan.limits if lm.applies_to(number)}
        assert covered == quantities and len(covered) == 9
    amplitudes = [lm for lm in plan.limits if lm.quantity.name.startswith("amplitude")]
    assert all(lm.bounds.relative == "%" for lm in amplitudes)
    done = run_station(["check", str(EXAMPLE)], station_env)
    assert done.returncode == 0, done.stderr
    assert "3 steps (ombrel -x FILE 100 300 100 6)" in done.stdout
    assert "supply_A max (step 2): 1.4 to 1.6 A; marginal outside at most 1.55 A" in done.stdout


def test_a_plan_with_an_error_never_starts_a_device(tmp_path: Path, station_env) -> None:
    from telvar.testing import quenta_sim
    path = tmp_path / "plan.toml"
    path.write_text(HEAD + BROKEN[1][1])
    with quenta_sim() as url:
        done = run_station(["check", str(path)], station_env)
        assert done.returncode == 10
        assert "%s:11: limit[1].quantity: unknown quantity" % path in done.stderr
        done = run_station(["run", str(path), url, "--out", str(tmp_path / "out")],
                           station_env)
        assert done.returncode == 10
        assert "no device was started" in done.stderr
        assert "connected" not in url.log()
    assert not (tmp_path / "out").exists()


def test_the_documented_example_is_the_shipped_one() -> None:
    doc = (TOP / "docs" / "station.md").read_text()
    block = doc.split("```toml\n", 1)[1].split("```", 1)[0]
    assert block == EXAMPLE.read_text()


@pytest.mark.parametrize("args,status", [
    (["run", str(EXAMPLE)], 64),                  # no device
    (["run", str(EXAMPLE), "COM0"], 64),          # no such COM number
    (["history", "--since", "yesterday"], 64),
    (["check", "/nonexistent/plan.toml"], 10),
])
def test_command_line_errors(station_env, args, status) -> None:
    done = run_station(args, station_env)
    assert done.returncode == status, done.stdout + done.stderr
