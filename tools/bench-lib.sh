# Shared by the tools/bench-*.sh commands (sourced, not run): the build, quenta-sim on a
# free loopback port, and the machine the figures come from.
build=${BUILD_DIR:-build-bench}

bench_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTA_WERROR=ON >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

. tools/quenta-sim.sh

# start_sim [quenta-sim options...]: sets SIM_URL and SIM_PID.
start_sim() {
  local log
  log=$(mktemp)
  quenta_sim_start "$build/sim/quenta-sim" "$log" "$@" || { rm -f "$log"; return 1; }
  rm -f "$log"
  SIM_URL=$QUENTA_SIM_URL
  SIM_PID=$QUENTA_SIM_PID
}

stop_sim() {
  quenta_sim_stop "$SIM_PID"
}

machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'),"\
       "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# result NAME KEY < output: the value of KEY on the RESULT line that starts with NAME.
result() {
  grep "^RESULT $1" | tr ' ' '\n' | grep "^$2=" | head -1 | cut -d= -f2
}
