#!/usr/bin/env bash
# Builds the tests that drive the library from parallel threads with ThreadSanitizer
# (clang) into build-tsan/ and runs them: slots on eight threads against the fake
# backend and its simulated devices and against eight quenta-sim processes over RFC 2217
# (opens and closes racing too), the POSIX port table on pseudo-terminals, ports and
# slots failing side by side on the fake backend and on ptys, probing twelve ports at
# once on eight slots, and the pauses. Only these
# targets are built, to keep the run short.
# Arguments go to each test program (for example --gtest_repeat=5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer -g -O1"
# Warnings are the regular build's business.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DQUENTA_WERROR=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
tests=(
  tests/devicelib/test_devicelib_parallel
  tests/serial/test_serial_fake
  tests/serial/test_serial_posix_parallel
  tests/rfc2217/test_rfc2217_parallel
  tests/rfc2217/test_rfc2217_probe
  tests/soak/test_pause_bounds
)
cmake --build "$build" -j2 --target "${tests[@]##*/}"

# Any report fails the run.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
for test in "${tests[@]}"; do
  echo "== $test under ThreadSanitizer"
  "$build/$test" --gtest_brief=1 "$@"
done
