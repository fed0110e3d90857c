#!/usr/bin/env bash
# The Windows build's install: telvar.dll, its import library, telvar.h and ombrel.exe,
# the header alone as C89 for the target (dllimport), and a C program linked through
# the import library alone that imports the functions from telvar.dll.
# Usage: windows_tree.sh BUILD SOURCE WORK
BUILD=$1 SOURCE=$2 WORK=$3
. "$(dirname "$0")/common.sh"
fresh_work
stage_install
cd "$STAGE/usr"

for file in bin/telvar.dll bin/ombrel.exe lib/libtelvar.dll.a include/telvar/telvar.h \
  lib/cmake/Telvar/TelvarConfig.cmake lib/pkgconfig/telvar.pc share/doc/telvar/README.md; do
  [[ -f $file ]] || fail "$file not installed"
done
if find . -name '*.so*' -o -name quenta-sim | grep .; then fail "Linux files in the tree"; fi
[[ $(find include -type f) == include/telvar/telvar.h ]] || fail "include/ holds more than telvar.h"

cat >"$WORK/use_header.c" <<'CODE'
#include <telvar/telvar.h>
int main(void) {
    unsigned int seconds = 0;
    unsigned short milliseconds = 0;
    return TELVAR_Version() == 0 || TELVAR_GetUptime(0, &seconds, &milliseconds) == 0;
}
CODE
"$CC" -std=c89 -pedantic-errors -Wall -Wextra -Werror -I include \
  -o "$WORK/use_header.exe" "$WORK/use_header.c" -L lib -ltelvar || fail "telvar.h and libtelvar.dll.a"
"$OBJDUMP" -p "$WORK/use_header.exe" >"$WORK/imports.txt"
expect_line "$WORK/imports.txt" 'DLL Name: telvar\.dll'
expect_line "$WORK/imports.txt" '\bTELVAR_GetUptime$'
echo "Windows install tree OK"
