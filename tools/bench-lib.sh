# Shared by the tools/bench-*.sh commands (sourced, not run): the build, quenta-sim on a
# free loopback port, and the machine the figures come from.
build=${BUILD_DIR:-build-bench}

bench_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTA_WERROR=ON >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

. tools/quenta-sim.sh

# start_sim [quenta-sim options...]: sets SIM_URL and SIM_PID. SIM_PROGRAM runs another
# quenta-sim (a baseline's).
start_sim() {
  local log
  log=$(mktemp)
  quenta_sim_start "${SIM_PROGRAM:-$build/sim/quenta-sim}" "$log" "$@" || {
    rm -f "$log"
    return 1
  }
  rm -f "$log"
  SIM_URL=$QUENTA_SIM_URL
  SIM_PID=$QUENTA_SIM_PID
}

stop_sim() {
  quenta_sim_stop "$SIM_PID"
}

# --baseline BUILD, as a bench command's first arguments: an older build folder (with
# its libtelvar.so and quenta-sim) to measure alongside this tree, with this tree's
# bench programs, for before-and-after figures from the same machine in the same run.
# Sets BASELINE and shifts the caller's arguments by BASELINE_SHIFT.
baseline_option() {
  BASELINE=""
  BASELINE_SHIFT=0
  if [[ ${1:-} == --baseline ]]; then
    BASELINE=$(cd "$2" && pwd)
    BASELINE_SHIFT=2
    [[ -x $BASELINE/sim/quenta-sim && -e $BASELINE/devicelib/libtelvar.so ]] || {
      echo "$2: no quenta-sim and libtelvar.so of a build there" >&2
      exit 2
    }
  fi
}

# with_build current|baseline COMMAND...: runs COMMAND with that build's library and
# quenta-sim (SIM_PROGRAM).
with_build() {
  local which=$1
  shift
  if [[ $which == baseline ]]; then
    SIM_PROGRAM=$BASELINE/sim/quenta-sim LD_LIBRARY_PATH=$BASELINE/devicelib "$@"
  else
    SIM_PROGRAM=$build/sim/quenta-sim "$@"
  fi
}

# median: the median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'),"\
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# result NAME KEY < output: the value of KEY on the RESULT line that starts with NAME.
result() {
  grep "^RESULT $1" | tr ' ' '\n' | grep "^$2=" | head -1 | cut -d= -f2
}
