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
  local bin=$1 log=$WORK/quenta-sim.log port=
  "$bin" --listen 127.0.0.1:0 2>"$log" &
  SIM_PID=$!
  trap 'kill "$SIM_PID" 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log")
    [[ -n $port ]] && break
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n $port ]] || { cat "$log" >&2; fail "quenta-sim did not start"; }
  SIM_URL=rfc2217://127.0.0.1:$port
}

# Fails unless FILE holds a line matching the extended regular expression.
expect_line() {
  grep -Eq -- "$2" "$1" || { cat "$1" >&2; fail "$1: no line matches '$2'"; }
}
