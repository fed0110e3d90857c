#!/usr/bin/env bash
# The staged install's file list, soname links, a header that stands alone (C89 with
# -pedantic-errors, C++17) and is all a consumer of the package sees, pkg-config's answer, the version everywhere, and Ombrel
# running from the tree on the tree's own library.
# Usage: install_tree.sh BUILD SOURCE WORK
BUILD=$1 SOURCE=$2 WORK=$3
. "$(dirname "$0")/common.sh"
fresh_work
stage_install
cd "$STAGE"

# The exact file list; documentation beyond the README may grow.
expected=(
  ./usr/bin/ombrel
  ./usr/bin/quenta-sim
  ./usr/include/telvar/telvar.h
  ./usr/lib/cmake/Telvar/TelvarConfig.cmake
  ./usr/lib/cmake/Telvar/TelvarConfigVersion.cmake
  "./usr/lib/cmake/Telvar/TelvarTargets-$(tr 'A-Z' 'a-z' <<<"${BUILD_TYPE:-noconfig}").cmake"
  ./usr/lib/cmake/Telvar/TelvarTargets.cmake
  ./usr/lib/libtelvar.so
  ./usr/lib/libtelvar.so.1
  ./usr/lib/libtelvar.so.1.20.0
  ./usr/lib/pkgconfig/telvar.pc
  ./usr/share/doc/telvar/README.md
)
[[ -d $SOURCE/python/telvar ]] && expected+=(./usr/bin/telvar-station)
for license in "$SOURCE"/LICENSE* "$SOURCE"/COPYING*; do
  [[ -e $license ]] && expected+=("./usr/share/doc/telvar/${license##*/}")
done
diff -u <(printf '%s\n' "${expected[@]}" | sort) \
  <(find . \( -type f -o -type l \) ! -path './usr/share/doc/telvar/docs/*' \
      ! -path './usr/lib/python3/dist-packages/telvar/*' | sort) ||
  fail "the installed files differ from the expected list (- expected, + installed)"
if [[ -d $SOURCE/python/telvar ]]; then
  [[ -f usr/lib/python3/dist-packages/telvar/__init__.py ]] || fail "the Python package is missing"
  # The station's command runs on the package beside it (with Debian's SQLAlchemy).
  if /usr/bin/python3 -c 'import sqlalchemy, alembic' 2>/dev/null; then
    env -u PYTHONPATH ./usr/bin/telvar-station check "$SOURCE/examples/station/quenta-sim.toml" \
      >"$WORK/station_check.txt" || fail "telvar-station check from the tree"
    grep -q "^Plan: QUENTA sim 100-300 V, revision 1" "$WORK/station_check.txt" ||
      fail "telvar-station check printed: $(cat "$WORK/station_check.txt")"
    grep -q "dist-packages/telvar/station/record.schema.json" <(find . -name record.schema.json) ||
      fail "the record schema is not installed"
  fi
fi
if [[ -d $SOURCE/docs ]]; then
  for doc in "$SOURCE"/docs/*.md; do
    [[ -f ./usr/share/doc/telvar/docs/${doc##*/} ]] || fail "docs/${doc##*/} not installed"
  done
fi

# Soname and links.
[[ -f usr/lib/libtelvar.so.1.20.0 && ! -L usr/lib/libtelvar.so.1.20.0 ]] ||
  fail "libtelvar.so.1.20.0 is not a file"
[[ $(readlink usr/lib/libtelvar.so.1) == libtelvar.so.1.20.0 ]] || fail "libtelvar.so.1 link"
[[ $(readlink usr/lib/libtelvar.so) == libtelvar.so.1 ]] || fail "libtelvar.so link"
soname=$(LC_ALL=C readelf -d usr/lib/libtelvar.so.1.20.0 | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libtelvar.so.1 ]] || fail "soname is '$soname'"

# The header alone, as C89 and as C++17, with everything it declares used.
cat >"$WORK/use_header.c" <<'CODE'
#include <telvar/telvar.h>
int main(void) {
    unsigned short version = TELVAR_Version();
    double amplitude = 0;
    (void)TELVAR_Get_Amplitude(0, &amplitude);
    return version == 0 ? 1 : 0;
}
CODE
cp "$WORK/use_header.c" "$WORK/use_header.cpp"
"$CC" -std=c89 -pedantic-errors -Wall -Wextra -Werror -I usr/include \
  -c "$WORK/use_header.c" -o "$WORK/use_header_c.o" || fail "telvar.h as C89"
"$CXX" -std=c++17 -pedantic-errors -Wall -Wextra -Werror -I usr/include \
  -c "$WORK/use_header.cpp" -o "$WORK/use_header_cpp.o" || fail "telvar.h as C++17"
if grep -q '#include' usr/include/telvar/telvar.h; then fail "telvar.h includes other files"; fi

# pkg-config on the staged tree: the sysroot is put in front of the installed paths.
pc_out=$(PKG_CONFIG_SYSROOT_DIR=$STAGE PKG_CONFIG_LIBDIR=$STAGE/usr/lib/pkgconfig \
  "$PKG_CONFIG" --cflags --libs telvar) || fail "pkg-config --cflags --libs telvar"
[[ $pc_out == *"-L$STAGE/usr/lib -ltelvar"* ]] || fail "pkg-config gives '$pc_out'"
pc_version=$(PKG_CONFIG_LIBDIR=$STAGE/usr/lib/pkgconfig "$PKG_CONFIG" --modversion telvar)
[[ $pc_version == "$VERSION" ]] || fail "telvar.pc version $pc_version, not $VERSION"
# A program linked by pkg-config's flags alone.
"$CC" -o "$WORK/use_header" "$WORK/use_header.c" $pc_out || fail "linking with pkg-config's flags"
LD_LIBRARY_PATH=$STAGE/usr/lib "$WORK/use_header" || fail "TELVAR_Version() is 0"

# The package config, found by a consumer that asks for this version.
mkdir -p "$WORK/consumer"
cat >"$WORK/consumer/CMakeLists.txt" <<CODE
cmake_minimum_required(VERSION 3.16)
project(find_telvar LANGUAGES NONE)
find_package(Telvar ${VERSION%.*} CONFIG REQUIRED)
get_target_property(includes Telvar::telvar INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "Telvar \${Telvar_VERSION} at \${Telvar_DIR}, includes \${includes}")
CODE
"$CMAKE_COMMAND" -S "$WORK/consumer" -B "$WORK/consumer/build" -DCMAKE_PREFIX_PATH="$STAGE/usr" \
  >"$WORK/consumer.log" 2>&1 || { cat "$WORK/consumer.log" >&2; fail "find_package(Telvar)"; }
expect_line "$WORK/consumer.log" "Telvar $VERSION at $STAGE/usr/lib/cmake/Telvar, includes $STAGE/usr/include\$"
# A later major version is another interface.
sed -i "s/find_package(Telvar [0-9.]*/find_package(Telvar $((${VERSION%%.*} + 1)).0/" \
  "$WORK/consumer/CMakeLists.txt"
if "$CMAKE_COMMAND" -S "$WORK/consumer" -B "$WORK/consumer/build2" \
    -DCMAKE_PREFIX_PATH="$STAGE/usr" >/dev/null 2>&1; then
  fail "find_package accepted a request for the next major version"
fi

# Through the package, a consumer sees telvar.h and none of the library's own headers.
"$CMAKE_COMMAND" -S "$SOURCE/tests/devicelib/interface_headers" -B "$WORK/interface_headers" \
  -G "$GENERATOR" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$STAGE/usr" \
  >"$WORK/interface_headers.log" 2>&1 ||
  { cat "$WORK/interface_headers.log" >&2; fail "the package shows more than telvar.h"; }

# Ombrel from the tree runs on the tree's library (its runpath), not the build's, and
# its version line is the project's.
resolved=$(env -u LD_LIBRARY_PATH ldd usr/bin/ombrel | sed -n 's/.*libtelvar\.so\.1 => \([^ ]*\).*/\1/p')
[[ $resolved == "$STAGE/usr/bin/../lib/libtelvar.so.1" ]] ||
  fail "ombrel loads libtelvar.so.1 from '$resolved'"
env -u LD_LIBRARY_PATH usr/bin/ombrel >"$WORK/usage.txt" 2>&1 || true
expect_line "$WORK/usage.txt" "^ombrel ver\. ${VERSION%.*}, compilation date: "
echo "install tree OK: $(find . -type f -o -type l | wc -l) files"
