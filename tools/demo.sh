#!/usr/bin/env bash
# The system at work on a machine without a device: installs the Debian packages it
# needs when run as root (else says which), builds the library, Ombrel and quenta-sim
# into build-demo/ (no tests), starts the simulated device on a free loopback port,
# lets Ombrel write a short test protocol through the Telvar library over RFC 2217,
# stops the simulator and shows the protocol file.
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
