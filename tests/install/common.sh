# Shared by the install tests: a staged install and a simulator to run consumers against.
# Each test script sets BUILD (the build tree), SOURCE and WORK (its own scratch folder).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A fresh scratch folder for this test.
fresh_work() {
  rm -rf "$WORK"
  mkdir -p "$WORK"
}

# DESTDIR install of the build tree under prefix /usr, as packagers do: STAGE/usr/...
stage_install() {
  STAGE=$WORK/stage
  DESTDIR=$STAGE "$CMAKE_COMMAND" --install "$BUILD" --prefix /usr >"$WORK/install.log" ||
    { cat "$WORK/install.log" >&2; fail "cmake --install"; }
}

# Starts STAGE's quenta-sim on a free loopback port; sets SIM_URL for TELVAR_COM<n>.
start_sim() {
  . "$SOURCE/tools/quenta-sim.sh"
  quenta_sim_start "$1" "$WORK/quenta-sim.log" || fail "quenta-sim did not start"
  trap quenta_sim_stop EXIT
  SIM_URL=$QUENTA_SIM_URL
}

# Fails unless FILE holds a line matching the extended regular expression.
expect_line() {
  grep -Eq -- "$2" "$1" || { cat "$1" >&2; fail "$1: no line matches '$2'"; }
}
