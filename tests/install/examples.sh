#!/usr/bin/env bash
# The two example consumers, built the way their READMEs say against a staged install
# (the C one with make and pkg-config, the C++ one with CMake's find_package), then run
# against the staged quenta-sim.
# Usage: examples.sh BUILD SOURCE WORK
BUILD=$1 SOURCE=$2 WORK=$3
. "$(dirname "$0")/common.sh"
fresh_work
stage_install

# C: a copy of the folder, as a user would take it.
cp -r "$SOURCE/examples/c" "$WORK/c"
PKG_CONFIG_SYSROOT_DIR=$STAGE PKG_CONFIG_LIBDIR=$STAGE/usr/lib/pkgconfig \
  make -C "$WORK/c" CC="$CC" PKG_CONFIG="$PKG_CONFIG" \
  CFLAGS="-O2 -std=c89 -Wall -Wextra -pedantic-errors -Werror" >"$WORK/c.log" 2>&1 ||
  { cat "$WORK/c.log" >&2; fail "examples/c did not build"; }

# C++ with CMake, same generator and compiler as this build.
"$CMAKE_COMMAND" -S "$SOURCE/examples/cmake" -B "$WORK/cmake" -G "$GENERATOR" \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  -DCMAKE_PREFIX_PATH="$STAGE/usr" >"$WORK/cmake.log" 2>&1 &&
  "$CMAKE_COMMAND" --build "$WORK/cmake" >>"$WORK/cmake.log" 2>&1 ||
  { cat "$WORK/cmake.log" >&2; fail "examples/cmake did not build"; }

start_sim "$STAGE/usr/bin/quenta-sim"
major_minor=${VERSION%.*}

# The C program finds the staged library the usual way a user points at one.
LD_LIBRARY_PATH=$STAGE/usr/lib TELVAR_COM3=$SIM_URL "$WORK/c/uptime" 3 >"$WORK/c.out" 2>&1 ||
  { cat "$WORK/c.out" >&2; fail "examples/c: uptime 3 failed"; }
expect_line "$WORK/c.out" "^Telvar $major_minor\$"
expect_line "$WORK/c.out" '^Uptime: [0-9]+\.[0-9]{3} s$'
expect_line "$WORK/c.out" '^12 V rail: 1[12]\.[0-9]{3} V$'
expect_line "$WORK/c.out" '^CPU: [0-9]+\.[0-9]{2} degC$'
# The library in use is the staged one.
LD_LIBRARY_PATH=$STAGE/usr/lib ldd "$WORK/c/uptime" >"$WORK/c.ldd"
grep -qF "=> $STAGE/usr/lib/libtelvar.so.1 " "$WORK/c.ldd" ||
  { cat "$WORK/c.ldd" >&2; fail "examples/c does not load the staged libtelvar.so.1"; }

# The CMake-built program carries the staged library's path itself.
env -u LD_LIBRARY_PATH TELVAR_COM3=$SIM_URL "$WORK/cmake/telvar_status" 3 >"$WORK/cmake.out" 2>&1 ||
  { cat "$WORK/cmake.out" >&2; fail "examples/cmake: telvar_status 3 failed"; }
expect_line "$WORK/cmake.out" "^Telvar $major_minor\$"
expect_line "$WORK/cmake.out" '^Device: .+, number [0-9]+$'
expect_line "$WORK/cmake.out" '^Firmware: [0-9]+\.[0-9]{2} of .+$'
expect_line "$WORK/cmake.out" '^Amplitude: [0-9]+\.[0-9] V$'

# A port that does not open is reported, not hidden.
if LD_LIBRARY_PATH=$STAGE/usr/lib TELVAR_COM4=rfc2217://127.0.0.1:1 "$WORK/c/uptime" 4 \
    >"$WORK/c_fail.out" 2>&1; then
  fail "examples/c succeeded without a device"
fi
expect_line "$WORK/c_fail.out" '^COM4: '
echo "examples OK"
cat "$WORK/c.out" "$WORK/cmake.out"
