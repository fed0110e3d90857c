#!/usr/bin/env bash
# The Debian package: made by `cpack -G DEB`, its fields and file list checked, then
# unpacked into a throw-away root (dpkg -x), where Ombrel prints its usage screen on the
# package's own library and quenta-sim starts.
# Usage: deb_package.sh BUILD SOURCE WORK
BUILD=$1 SOURCE=$2 WORK=$3
. "$(dirname "$0")/common.sh"
fresh_work
# CPack's Debian generator finds the binaries with file(1) and their dependencies with
# dpkg-shlibdeps; tools/run-tests.sh installs both.
for tool in file dpkg-shlibdeps; do
  command -v $tool >/dev/null || fail "$tool is missing (Debian: file, dpkg-dev)"
done

(cd "$BUILD" && "$CPACK_COMMAND" -G DEB -B "$WORK/out") >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$WORK"/out/*.deb)
[[ ${#debs[@]} == 1 ]] || fail "cpack made ${#debs[@]} packages, not one"
deb=${debs[0]}
[[ ${deb##*/} == "telvar_${VERSION}_$(dpkg --print-architecture).deb" ]] || fail "package file ${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == telvar ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$VERSION" ]] || fail "Version: $(field Version)"
depends=$(field Depends)
for dep in libc6 libstdc++6 libgcc-s1; do
  [[ $depends == *"$dep ("* ]] || fail "Depends lacks $dep: $depends"
done
[[ $depends != *telvar* ]] || fail "the package depends on itself: $depends"
# The library's shlibs entry and the ldconfig trigger come with it.
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - >"$WORK/control.txt"
expect_line "$WORK/control.txt" '^\./shlibs$'
dpkg-deb -I "$deb" shlibs >"$WORK/shlibs"
expect_line "$WORK/shlibs" "^libtelvar 1 telvar \(>= $VERSION\)\$"

# Contents: paths, kinds and links.
dpkg-deb -c "$deb" | awk '{ e = substr($1, 1, 1) " " $6; if ($7 != "") e = e " " $7 " " $8; print e }' >"$WORK/contents.txt"
for entry in \
  '- ./usr/bin/ombrel' '- ./usr/bin/quenta-sim' '- ./usr/include/telvar/telvar.h' \
  '- ./usr/lib/libtelvar.so.1.20.0' 'l ./usr/lib/libtelvar.so.1 -> libtelvar.so.1.20.0' \
  'l ./usr/lib/libtelvar.so -> libtelvar.so.1' '- ./usr/lib/pkgconfig/telvar.pc' \
  '- ./usr/lib/cmake/Telvar/TelvarConfig.cmake' '- ./usr/lib/cmake/Telvar/TelvarConfigVersion.cmake' \
  '- ./usr/lib/cmake/Telvar/TelvarTargets.cmake' '- ./usr/share/doc/telvar/README.md' \
  '- ./usr/bin/telvar-station'; do
  grep -qxF -- "$entry" "$WORK/contents.txt" || { cat "$WORK/contents.txt" >&2; fail "missing: $entry"; }
done
# Nothing from the build machine or outside the prefix.
if grep -v ' \./usr/' "$WORK/contents.txt" | grep -vx 'd \./'; then fail "files outside /usr"; fi
if grep -Eq '/(tests?|bench|_CPack_Packages)/|gtest|\.a$' "$WORK/contents.txt"; then
  fail "test or build files in the package"
fi

# Unpacked into a throw-away root: the programs run there on the package's library.
root=$WORK/root
# The version word as the library and Ombrel show it: 1.20.0 is 1.20, 1.5.0 would be 1.05.
word=$(printf '%d.%02d' "${VERSION%%.*}" "$(cut -d. -f2 <<<"$VERSION")")
dpkg -x "$deb" "$root"
grep -qx 'prefix=/usr' "$root/usr/lib/pkgconfig/telvar.pc" || fail "telvar.pc prefix"
set +e
env -u LD_LIBRARY_PATH "$root/usr/bin/ombrel" >"$WORK/usage.txt" 2>&1
status=$?
set -e
# No COM number is a bad command line: the usage screen and -1.
[[ $status == 255 ]] || { cat "$WORK/usage.txt" >&2; fail "ombrel alone exited with $status"; }
expect_line "$WORK/usage.txt" "^ombrel ver\. ${word//./\\.}, compilation date: "
expect_line "$WORK/usage.txt" '^Usage: ombrel'
env -u LD_LIBRARY_PATH ldd "$root/usr/bin/ombrel" >"$WORK/ombrel.ldd"
grep -qF "=> $root/usr/bin/../lib/libtelvar.so.1 " "$WORK/ombrel.ldd" ||
  { cat "$WORK/ombrel.ldd" >&2; fail "ombrel from the package does not load the package's library"; }
"$root/usr/bin/quenta-sim" --help >"$WORK/sim_help.txt" 2>&1 || fail "quenta-sim --help"

# One version: the package's (above), Ombrel's version line (above), the library's
# TELVAR_Version and the Python package's are all CMake's project version.
if [[ -d $root/usr/lib/python3/dist-packages/telvar ]]; then
  versions=$(cd "$WORK" && env -u TELVAR_LIB -u LD_LIBRARY_PATH \
    PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
    PYTHONNOUSERSITE=1 "${PYTHON:-/usr/bin/python3}" \
    -c 'import telvar; print(telvar.__version__, telvar.library_version())') ||
    fail "the package's Python package does not load"
  [[ $versions == "$VERSION $word" ]] ||
    fail "Python package and library versions are '$versions', not '$VERSION $word'"
fi
echo "package OK: ${deb##*/}, Depends: $depends"
