#!/usr/bin/env bash
# What one paced uptime transaction costs, in the steady state: system calls and CPU
# time of the library's process over RFC 2217 and quenta-sim's CPU time and system
# calls serving it, and the same exchange over a pseudo-terminal with a paced device
# behind it (bench/bench_transaction.cpp). Medians of a few rounds; system calls are
# counted by the kernel (perf stat, raw_syscalls:sys_enter, which slows nothing down as
# strace would), as the difference between runs of COUNT transactions and of none. Run
# as root, or where perf may read the kernel's tracepoints.
#   tools/bench-cost.sh [--baseline BUILD] [count [rounds]]      (default 2000, 3)
# With --baseline, an older build's library and quenta-sim are measured in the same
# rounds, interleaved with this tree's: before-and-after figures from one run.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/bench-lib.sh
. tools/debian-packages.sh
need_debian_packages bench-cost "${quenta_packages_bench[@]}"
baseline_option "$@"
shift "$BASELINE_SHIFT"
count=${1:-2000}
rounds=${2:-3}
bench_build bench_transaction quenta-sim telvar
machine
program=$build/bench/bench_transaction
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# counter FILE: the words that run a command (its process only, not its children) with
# its system calls counted into FILE.
counter() {
  echo "perf stat -e raw_syscalls:sys_enter --no-inherit -x, -o $1 --"
}

# calls FILE: the count that counted wrote.
calls() {
  awk -F, '/raw_syscalls:sys_enter/ { print $1 }' "$1"
}

# One round of every figure for one build, appended to $work/<build>.<figure>.
round() {
  local which=$1 out n counting
  with_build "$which" start_sim --pace
  out=$(with_build "$which" "$program" net "$SIM_URL" "$SIM_PID" "$count")
  stop_sim
  result net cpu_us <<<"$out" >>"$work/$which.net_cpu"
  result net peer_cpu_us <<<"$out" >>"$work/$which.sim_cpu"
  result net ratio <<<"$out" >>"$work/$which.net_ratio"
  for n in 0 "$count"; do
    with_build "$which" start_sim --pace
    with_build "$which" $(counter "$work/client.$n") "$program" net "$SIM_URL" "$SIM_PID" "$n" \
      >/dev/null
    stop_sim
    with_build "$which" start_sim --pace
    perf stat -e raw_syscalls:sys_enter -x, -o "$work/sim.$n" -p "$SIM_PID" &
    counting=$!
    sleep 0.5  # perf is counting
    with_build "$which" "$program" net "$SIM_URL" "$SIM_PID" "$n" >/dev/null
    kill -INT "$counting"
    wait "$counting" 2>/dev/null || true
    stop_sim
    with_build "$which" $(counter "$work/tty.$n") "$program" tty "$n" >/dev/null
  done
  echo "$(calls "$work/client.$count") $(calls "$work/client.0") $count" |
    awk '{ printf "%.2f\n", ($1 - $2) / $3 }' >>"$work/$which.net_calls"
  echo "$(calls "$work/sim.$count") $(calls "$work/sim.0") $count" |
    awk '{ printf "%.2f\n", ($1 - $2) / $3 }' >>"$work/$which.sim_calls"
  echo "$(calls "$work/tty.$count") $(calls "$work/tty.0") $count" |
    awk '{ printf "%.2f\n", ($1 - $2) / $3 }' >>"$work/$which.tty_calls"
  out=$(with_build "$which" "$program" tty "$count")
  result tty cpu_us <<<"$out" >>"$work/$which.tty_cpu"
}

builds=(current)
[[ -n $BASELINE ]] && builds=(baseline current)
for r in $(seq "$rounds"); do
  for which in "${builds[@]}"; do round "$which"; done
done

echo "Per paced uptime transaction, median of $rounds rounds of $count:"
printf '%-44s' ""
for which in "${builds[@]}"; do printf '%12s' "$which"; done
echo
for figure in "net_calls:system calls of the library's process, RFC 2217" \
              "net_cpu:CPU of the library's process, RFC 2217 (us)" \
              "sim_calls:system calls of quenta-sim" \
              "sim_cpu:CPU of quenta-sim (us)" \
              "net_ratio:transactions against the wire limit" \
              "tty_calls:system calls of the library's process, pty" \
              "tty_cpu:CPU of the library's process, pty (us)"; do
  printf '%-44s' "${figure#*:}"
  for which in "${builds[@]}"; do printf '%12s' "$(median <"$work/$which.${figure%%:*}")"; done
  echo
done
