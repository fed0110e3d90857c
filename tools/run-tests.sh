#!/usr/bin/env bash
# Builds everything from nothing into build/ and runs every test. Installs the Debian
# packages the build and the tests need when run as root (else says which); QUENTA_JOBS
# caps the parallel jobs (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/debian-packages.sh

need_debian_packages run-tests "${quenta_packages_demo[@]}" "${quenta_packages_tests[@]}"

jobs=$(quenta_jobs)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTA_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
