#!/usr/bin/env bash
# Every benchmark, one after the other (some minutes). Figures are best taken on an
# otherwise idle machine.
#   tools/bench-all.sh [--baseline BUILD]
# --baseline goes to the commands that measure an older build alongside this tree
# (bench-cost and bench-rack), for before-and-after figures from one run.
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=()
[[ ${1:-} == --baseline ]] && baseline=(--baseline "$2")
for bench in wire overhead resources failure station dashboard cost rack; do
  echo "######## tools/bench-$bench.sh"
  case $bench in
    cost | rack) "tools/bench-$bench.sh" "${baseline[@]}" ;;
    *) "tools/bench-$bench.sh" ;;
  esac
done
