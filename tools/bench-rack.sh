#!/usr/bin/env bash
# A rack on this machine: N paced quenta-sims (N = 1, 2, 4, 8), one thread per slot in
# one process running uptime transactions for a fixed time; the aggregate rate against
# N times the single-port wire limit, and the CPU per transaction of the library's
# process and of the simulators.
#   tools/bench-rack.sh [--baseline BUILD] [seconds [quenta-sim pacing options...]]
#   (default 5 s and --pace)
# With --baseline, an older build's library and quenta-sim run each rack too, right
# before this tree's: before-and-after figures from one run.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/bench-lib.sh
baseline_option "$@"
shift "$BASELINE_SHIFT"
seconds=${1:-5}
shift || true
pacing=("$@")
[[ ${#pacing[@]} -gt 0 ]] || pacing=(--pace)
bench_build bench_rack quenta-sim
machine
echo "simulators: quenta-sim ${pacing[*]}"
builds=(current)
[[ -n $BASELINE ]] && builds=(baseline current)
for n in 1 2 4 8; do
  for which in "${builds[@]}"; do
    args=()
    pids=()
    for i in $(seq "$n"); do
      with_build "$which" start_sim --seed "$i" "${pacing[@]}"
      args+=("$SIM_URL" "$SIM_PID")
      pids+=("$SIM_PID")
    done
    [[ -n $BASELINE ]] && echo "-- $which"
    with_build "$which" "$build/bench/bench_rack" "$seconds" "${args[@]}" ||
      echo "(bench_rack failed: $?)"
    for pid in "${pids[@]}"; do
      SIM_PID=$pid
      stop_sim
    done
  done
done
