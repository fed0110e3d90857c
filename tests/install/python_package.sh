#!/usr/bin/env bash
# The Python package as installed: from the staged tree it loads the tree's own
# libtelvar.so.1 (no TELVAR_LIB, no build tree, not on the loader's path), reads a
# device through `python -m telvar` and a protocol through `python -m telvar.protocol`;
# and `pip install ./python` works without a network.
# Usage: python_package.sh BUILD SOURCE WORK
BUILD=$1 SOURCE=$2 WORK=$3
. "$(dirname "$0")/common.sh"
# The interpreter CMake found for the tests (Debian's, which sees pip and setuptools).
PYTHON=${PYTHON:-/usr/bin/python3}
[[ -x $PYTHON ]] || { echo "no $PYTHON: nothing to check"; exit 0; }
[[ -d $SOURCE/python/telvar ]] || { echo "no Python package in this checkout"; exit 0; }
fresh_work
stage_install
start_sim "$STAGE/usr/bin/quenta-sim"
PACKAGES=$STAGE/usr/lib/python3/dist-packages
FIXTURES=$SOURCE/tests/python/fixtures

# Python with only the given folder added, away from the checkout and the build.
python_from() {
  local folder=$1
  shift
  (cd "$WORK" && env -u TELVAR_LIB -u LD_LIBRARY_PATH -u QUENTA_SIM PYTHONPATH="$folder" \
    PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1 "$PYTHON" "$@")
}

origin=$(python_from "$PACKAGES" -c 'import telvar, telvar._library as l; print(telvar.__file__); print(l.library().origin); print(telvar.__version__)') ||
  fail "the staged package does not load its library"
[[ $origin == "$PACKAGES/telvar/__init__.py"$'\n'"$STAGE/usr/lib/libtelvar.so.1"$'\n'"$VERSION" ]] ||
  fail "the staged package, its library and its version are: $origin"

python_from "$PACKAGES" -m telvar 3 --url "$SIM_URL" >"$WORK/alive.txt" 2>&1 ||
  { cat "$WORK/alive.txt" >&2; fail "python -m telvar from the staged tree"; }
expect_line "$WORK/alive.txt" '^Library version: 1\.20$'
expect_line "$WORK/alive.txt" '^Product identification: QUENTA HV RF generator, simulated$'
expect_line "$WORK/alive.txt" '^Interlock: closed$'

python_from "$PACKAGES" -m telvar.protocol "$FIXTURES/stopped_after_row.txt" \
  --csv "$WORK/steps.csv" >"$WORK/protocol.txt" 2>&1 ||
  { cat "$WORK/protocol.txt" >&2; fail "python -m telvar.protocol from the staged tree"; }
expect_line "$WORK/protocol.txt" '^Steps: 2$'
expect_line "$WORK/protocol.txt" '^Ended: stopped'
[[ $(wc -l <"$WORK/steps.csv") == 3 ]] || fail "steps.csv: $(cat "$WORK/steps.csv")"

# pip from the source folder with no index: the build backend must be there already
# (Debian: python3-setuptools), hence no build isolation. A copy keeps the checkout clean.
if "$PYTHON" -m pip --version >/dev/null 2>&1 && "$PYTHON" -c 'import setuptools' 2>/dev/null; then
  # The version comes from the checkout's CMakeLists.txt, next to python/.
  mkdir -p "$WORK/checkout"
  cp "$SOURCE/CMakeLists.txt" "$WORK/checkout/"
  cp -r "$SOURCE/python" "$WORK/checkout/python"
  "$PYTHON" -m pip install --no-index --no-build-isolation --disable-pip-version-check \
    --target "$WORK/pip" "$WORK/checkout/python" >"$WORK/pip.log" 2>&1 ||
    { cat "$WORK/pip.log" >&2; fail "pip install ./python without a network"; }
  expect_line "$WORK/pip/telvar-$VERSION.dist-info/METADATA" "^Version: $VERSION\$"
  [[ -f $WORK/pip/telvar/py.typed ]] || fail "pip installed no py.typed"
  [[ ! -e $WORK/pip/telvar/_version.py ]] || fail "pip installed the install's version file"
  [[ $(python_from "$WORK/pip" -c 'import telvar; print(telvar.__version__)') == "$VERSION" ]] ||
    fail "the pip-installed package does not know its version"
  grep -A1 '^\[pytest11\]' "$WORK"/pip/telvar-*.dist-info/entry_points.txt |
    grep -q '^telvar = telvar.pytest_plugin$' || fail "no pytest11 entry point after pip install"
  [[ ! -e $WORK/pip/telvar/_installed.py ]] || fail "pip installed the install's layout file"
  python_from "$WORK/pip" -m telvar.protocol "$FIXTURES/complete.txt" >"$WORK/pip-protocol.txt" 2>&1 ||
    { cat "$WORK/pip-protocol.txt" >&2; fail "python -m telvar.protocol after pip install"; }
  expect_line "$WORK/pip-protocol.txt" '^Steps: 3$'
  # A pip-installed package finds the library the system's loader finds.
  (cd "$WORK" && env -u TELVAR_LIB PYTHONPATH="$WORK/pip" LD_LIBRARY_PATH="$STAGE/usr/lib" \
    PYTHONDONTWRITEBYTECODE=1 "$PYTHON" -m telvar 3 --url "$SIM_URL") >"$WORK/pip-alive.txt" 2>&1 ||
    { cat "$WORK/pip-alive.txt" >&2; fail "python -m telvar after pip install"; }
  expect_line "$WORK/pip-alive.txt" '^Library version: 1\.20$'
else
  echo "pip or setuptools missing (Debian: python3-pip python3-setuptools): pip install not checked"
fi
echo "Python package OK"
