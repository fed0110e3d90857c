#!/usr/bin/env bash
# Builds everything from nothing into build/ and runs every test. Installs the Debian
# packages the build and the tests need when run as root (else says which); QUENTA_JOBS
# caps the parallel jobs (default: the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/debian-packages.sh

# Build: cmake ninja-build g++ libgtest-dev libgmock-dev. Tests: python3-serial (RFC 2217
# peers), pkgconf, make, dpkg-dev and file (the installed tree, the examples, the .deb).
need_debian_packages run-tests cmake ninja-build g++ libgtest-dev libgmock-dev \
  python3-serial pkgconf make dpkg-dev file \
  python3-pytest python3-matplotlib ser2net python3-pip python3-setuptools

jobs=$(quenta_jobs)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENTA_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
