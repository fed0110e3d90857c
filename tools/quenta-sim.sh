# Sourced by the shell scripts that need a simulated device (tools/demo.sh, the
# benchmarks, the install tests, the fresh-machine check): quenta-sim on a free
# loopback port, found by the "listening on HOST:PORT" line of its log.
#
# quenta_sim_start PROGRAM LOG [OPTIONS...]
#   starts PROGRAM --listen 127.0.0.1:0 OPTIONS..., its standard error in the file LOG,
#   and waits (at most 10 s) until it listens; sets QUENTA_SIM_PID, QUENTA_SIM_PORT and
#   QUENTA_SIM_URL (rfc2217://127.0.0.1:PORT). Returns 1, with the log on standard
#   error, when it does not start.
# quenta_sim_stop [PID]
#   ends it (SIGTERM, the way a user does) and waits for it; PID defaults to the last
#   one started.

quenta_sim_start() {
  local program=$1 log=$2 _
  shift 2
  "$program" --listen 127.0.0.1:0 "$@" 2>"$log" &
  QUENTA_SIM_PID=$!
  QUENTA_SIM_PORT=
  for _ in $(seq 200); do
    QUENTA_SIM_PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log")
    [[ -n $QUENTA_SIM_PORT ]] && break
    kill -0 "$QUENTA_SIM_PID" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z $QUENTA_SIM_PORT ]]; then
    echo "quenta-sim did not start:" >&2
    cat "$log" >&2
    quenta_sim_stop "$QUENTA_SIM_PID"
    return 1
  fi
  QUENTA_SIM_URL=rfc2217://127.0.0.1:$QUENTA_SIM_PORT
}

quenta_sim_stop() {
  local pid=${1:-${QUENTA_SIM_PID:-}}
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
