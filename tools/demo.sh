#!/usr/bin/env bash
# The system at work on a machine without a device: installs the Debian packages it
# needs when run as root (else says which), builds the library, Ombrel and quenta-sim
# into build-demo/ (no tests), starts the simulated device on a free loopback port,
# lets Ombrel write a short test protocol through the Telvar library over RFC 2217,
# stops the simulator and shows the protocol file. Then the test station runs the example
# plan (examples/station/quenta-sim.toml) on two simulated devices at once, one of them a
# bad unit (quenta-sim --offset), and shows both verdicts and where the reports are.
#
#   tools/demo.sh [start_V end_V step_V duration_s]    (default: 50 150 50 6)
#
# QUENTA_BUILD_DIR names another build directory than build-demo/; QUENTA_JOBS caps the
# parallel compilations (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/debian-packages.sh
build=${QUENTA_BUILD_DIR:-build-demo}

start=${1:-50} end=${2:-150} step=${3:-50} duration=${4:-6}

need_debian_packages demo "${quenta_packages_demo[@]}"

missing=()
for tool in cmake ninja c++; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "demo: missing ${missing[*]} (CMake, Ninja and a C++17 compiler are needed)" >&2
  exit 1
fi

echo "== Building the library, Ombrel and quenta-sim into $build/"
started=$SECONDS
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENTA_BUILD_TESTS=OFF -DQUENTA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(quenta_jobs)" --target ombrel quenta-sim
echo "(built in $((SECONDS - started)) s)"

work=$build/demo
mkdir -p "$work"
protocol=$work/protocol.txt
simlog=$work/quenta-sim.log
rm -f "$protocol"

echo
echo "== Starting quenta-sim on a free loopback port"
. tools/quenta-sim.sh
quenta_sim_start "$build"/sim/quenta-sim "$simlog" || { echo "demo: quenta-sim did not start" >&2; exit 1; }
trap quenta_sim_stop EXIT
port=$QUENTA_SIM_PORT
echo "quenta-sim listens on 127.0.0.1:$port"

echo
echo "== ombrel 3 -x $protocol $start $end $step $duration -T   (COM3 = rfc2217://127.0.0.1:$port)"
TELVAR_COM3=rfc2217://127.0.0.1:$port "$build"/tester/ombrel 3 -x "$protocol" "$start" "$end" "$step" "$duration" -T

echo
echo "== Stopping quenta-sim"
quenta_sim_stop
trap - EXIT

echo
echo "== $protocol"
if [[ ! -s $protocol ]]; then
  echo "demo: no protocol was written" >&2
  exit 1
fi
# The file's plus-minus and degree signs are Windows-1252 bytes.
if command -v iconv >/dev/null 2>&1; then
  iconv -f WINDOWS-1252 -t UTF-8 "$protocol"
else
  cat "$protocol"
fi

# A picture of the same protocol, where Debian's matplotlib is at hand.
py=/usr/bin/python3
[[ -x $py ]] || py=$(command -v python3 || true)
if [[ -n $py ]] && "$py" -c 'import matplotlib' 2>/dev/null; then
  echo
  echo "== $work/protocol.png"
  PYTHONPATH=python "$py" -m telvar.protocol "$protocol" --plot "$work/protocol.png"
  echo "(the figure: $work/protocol.png)"
fi

# --- The test station: a plan with limits on two devices at once -------------------------
plan=examples/station/quenta-sim.toml
if [[ ! -x $py ]] || ! "$py" -c 'import sqlalchemy, alembic' 2>/dev/null; then
  echo
  echo "demo: the test station needs python3-sqlalchemy and python3-alembic (run as root to install them)" >&2
  exit 1
fi
station=$work/station
rm -rf "$station"
mkdir -p "$station"

echo
echo "== Two simulated devices for the test station; the second reads its supply current 0.5 A high"
sims=()
ports=()
for offset in "" "--offset supply_A=0.5"; do
  log=$station/quenta-sim-$((${#sims[@]} + 1)).log
  # shellcheck disable=SC2086 # the offset is two words or none
  quenta_sim_start "$build"/sim/quenta-sim "$log" --seed $((${#sims[@]} + 1)) $offset ||
    { echo "demo: quenta-sim did not start" >&2; exit 1; }
  sims+=("$QUENTA_SIM_PID")
  ports+=("$QUENTA_SIM_PORT")
done
trap 'kill "${sims[@]}" 2>/dev/null; wait "${sims[@]}" 2>/dev/null || true' EXIT
echo "quenta-sim listens on 127.0.0.1:${ports[0]} (good) and 127.0.0.1:${ports[1]} (--offset supply_A=0.5)"

built=$(cd "$build" && pwd)
results=sqlite:///$(cd "$station" && pwd)/results.sqlite
run_station() {
  TELVAR_LIB=$built/devicelib/libtelvar.so TELVAR_OMBREL=$built/tester/ombrel \
    PYTHONPATH=python "$py" -m telvar.station "$@"
}
echo
echo "== telvar-station run $plan rfc2217://127.0.0.1:${ports[0]} rfc2217://127.0.0.1:${ports[1]}"
status=0
run_station run "$plan" "rfc2217://127.0.0.1:${ports[0]}" "rfc2217://127.0.0.1:${ports[1]}" \
  --out "$station" --db "$results" --station demo || status=$?
kill "${sims[@]}" 2>/dev/null
wait "${sims[@]}" 2>/dev/null || true
trap - EXIT
echo "(exit status $status: the worst verdict, 2 = FAIL)"

echo
echo "== telvar-station history --station demo"
run_station history --station demo --db "$results"
echo "(reports: $station/*/*/report.html, the session's summary: $station/*/summary.html)"
if [[ $status != 2 ]]; then
  echo "demo: expected one PASS and one FAIL (exit status 2), got exit status $status" >&2
  exit 1
fi
