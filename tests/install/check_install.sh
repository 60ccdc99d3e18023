#!/usr/bin/env bash
# Installs the library into a fresh prefix and builds an outside program
# against it twice: with pkg-config, and with the CMake package config.
# Arguments: build dir, extra compiler/linker flags (sanitizers, may be empty).
set -euo pipefail
build="$1"
extra="${2:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/tessera.h"
test -f "$prefix/lib/libtessera.a" || test -f "$prefix/lib64/libtessera.a" ||
    ls "$prefix"/lib/*/libtessera.a >/dev/null

pcdir="$(dirname "$(find "$prefix" -name tessera.pc | head -1)")"
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046,SC2086
cc $extra -o "$work/outside" "$here/outside.c" $(pkg-config --cflags --libs tessera)
"$work/outside" "$work/out_pc.tif"

mkdir -p "$work/cmakeproj"
sed "s|@SRC@|$here/outside.c|" "$here/CMakeLists.txt.in" >"$work/cmakeproj/CMakeLists.txt"
cmake -S "$work/cmakeproj" -B "$work/cmakebuild" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/cmakebuild" >/dev/null
"$work/cmakebuild/outside_cmake" "$work/out_cmake.tif"
# The programs are installed beside the library, and the inspector reads
# what the outside program wrote.
test -x "$prefix/bin/pixfold"
test -x "$prefix/bin/tessera-info"
test -f "$prefix/share/man/man1/pixfold.1"
test -f "$prefix/share/man/man1/tessera-info.1"
"$prefix/bin/tessera-info" --check "$work/out_pc.tif" >/dev/null
# tessera-export is built only where libpng was found.
if [ -x "$build/tessera-export" ]; then
    test -x "$prefix/bin/tessera-export"
    test -f "$prefix/share/man/man1/tessera-export.1"
    "$prefix/bin/tessera-export" "$work/out_pc.tif" "$work/out_pc.png"
    test -s "$work/out_pc.png"
fi
echo "install check passed"
