#!/usr/bin/env bash
# The station dashboard: how long after a sample's write to the results database the rack
# page in a headless Chromium shows it (goal: p95 within 100 ms), with eight simulated
# devices, on SQLite (the dashboard's own rack) and on a throw-away PostgreSQL server
# (pg_virtualenv; the page fed through LISTEN/NOTIFY).
#   tools/bench-dashboard.sh [devices]      (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/bench-lib.sh
devices=${1:-8}
bench_build quenta-sim ombrel telvar
machine
py=/usr/bin/python3
export TELVAR_LIB=$PWD/$build/devicelib/libtelvar.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" bench/dashboard_latency.py "$build/sim/quenta-sim" "$build/tester/ombrel" \
  "sqlite:///$work/dashboard.sqlite" "$devices"
if command -v pg_virtualenv >/dev/null 2>&1; then
  pg_virtualenv "$py" "$PWD/bench/dashboard_latency.py" "$PWD/$build/sim/quenta-sim" \
    "$PWD/$build/tester/ombrel" postgresql:// "$devices"
else
  echo "(no pg_virtualenv: Debian's postgresql is not installed; PostgreSQL figures skipped)"
fi
