#!/usr/bin/env bash
# The test station: eight simulated devices at once (the station's own CPU as a share
# of one core, and how long after a sample reached its samples file it was in the
# database), then `history --product N` over 100 000 generated runs and the storage of
# a 10-minute run, on SQLite and on a throw-away PostgreSQL server (pg_virtualenv).
#   tools/bench-station.sh [devices]      (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/bench-lib.sh
devices=${1:-8}
bench_build quenta-sim ombrel telvar
machine
py=/usr/bin/python3
export TELVAR_LIB=$PWD/$build/devicelib/libtelvar.so
"$py" bench/station_rack.py "$build/sim/quenta-sim" "$build/tester/ombrel" "$devices"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" bench/station_history.py "sqlite:///$work/history.sqlite"
if command -v pg_virtualenv >/dev/null 2>&1; then
  # pg_virtualenv makes a cluster for the one command and sets PGHOST, PGPORT, PGUSER...
  # (as root it runs the server as the postgres user).
  pg_virtualenv "$py" "$PWD/bench/station_history.py" postgresql://
else
  echo "(no pg_virtualenv: Debian's postgresql is not installed; PostgreSQL figures skipped)"
fi
