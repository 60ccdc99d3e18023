#!/usr/bin/env bash
# Installs the library into a fresh prefix and builds an outside program
# against it: with pkg-config and with the CMake package, each against the
# shared library and against the static archive. The shared library must
# carry its soname and export the functions of tessera.h and nothing else.
# Arguments: build dir, extra compiler/linker flags (sanitizers, may be empty).
set -euo pipefail
# (grep reads its whole input below, never -q: under pipefail a reader that
# stops early fails the writer with SIGPIPE.)
build="$1"
extra="${2:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/tessera.h"
libdir="$(dirname "$(find "$prefix" -name libtessera.a | head -1)")"
test -f "$libdir/libtessera.a"
# The soname carries the major number of the version banner.
major="$( ("$prefix/bin/pixfold" -h 2>&1 || true) | sed -n 's/^TESSERA, Version \([0-9]*\)\..*/\1/p')"
test -n "$major"
shared=0
if [ -e "$libdir/libtessera.so" ]; then
    shared=1
    readelf -d "$libdir/libtessera.so" | grep "Library soname: \[libtessera.so.${major}\]" >/dev/null
    # Every symbol the shared library defines is a function of the header.
    grep -E '^[A-Za-z_][^(]*[ *]_?TIFF[A-Za-z0-9_]*\(' "$prefix/include/tessera.h" |
        grep -v '^typedef' | sed -E 's/^[^(]*[ *](_?TIFF[A-Za-z0-9_]*)\(.*/\1/' |
        sort -u >"$work/api.txt"
    nm -D --defined-only "$libdir/libtessera.so" | awk '{print $3}' | sed 's/@.*//' | sort -u >"$work/exported.txt"
    if ! comm -23 "$work/exported.txt" "$work/api.txt" | diff /dev/null - >&2; then
        echo "libtessera.so exports symbols that are not in tessera.h (above)" >&2
        exit 1
    fi
    test "$(wc -l <"$work/exported.txt")" -gt 100
fi

# The public header is the only one installed.
ls "$prefix/include" >"$work/headers.txt"
diff <(echo tessera.h) "$work/headers.txt" >&2

pcdir="$(dirname "$(find "$prefix" -name tessera.pc | head -1)")"
export PKG_CONFIG_PATH="$pcdir"
export LD_LIBRARY_PATH="$libdir"
# shellcheck disable=SC2046,SC2086
cc $extra -o "$work/outside" "$here/outside.c" $(pkg-config --cflags --libs tessera)
"$work/outside" "$work/out_pc.tif"
# shellcheck disable=SC2046,SC2086
cc $extra -o "$work/outside_static" "$here/outside.c" $(pkg-config --cflags --libs tessera-static)
"$work/outside_static" "$work/out_pc_static.tif"
if [ "$shared" = 1 ]; then
    ldd "$work/outside" | grep "libtessera.so.${major} => $libdir/" >/dev/null
    ! ldd "$work/outside_static" | grep libtessera >/dev/null
fi

mkdir -p "$work/cmakeproj"
sed "s|@SRC@|$here/outside.c|" "$here/CMakeLists.txt.in" >"$work/cmakeproj/CMakeLists.txt"
cmake -S "$work/cmakeproj" -B "$work/cmakebuild" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/cmakebuild" >/dev/null
"$work/cmakebuild/outside_cmake" "$work/out_cmake.tif"
"$work/cmakebuild/outside_cmake_static" "$work/out_cmake_static.tif"
if [ "$shared" = 1 ]; then
    ldd "$work/cmakebuild/outside_cmake" | grep "libtessera.so.${major}" >/dev/null
fi
# Neither way gives an outside program the internal header.
# shellcheck disable=SC2046
if cc -fsyntax-only "$here/internal.c" $(pkg-config --cflags tessera) 2>"$work/internal_pc.txt"; then
    echo "tif_internal.h is reachable through pkg-config's flags" >&2
    exit 1
fi
grep "tif_internal.h" "$work/internal_pc.txt" >/dev/null
mkdir -p "$work/internalproj"
sed "s|@SRC@|$here/internal.c|" "$here/CMakeLists.txt.in" >"$work/internalproj/CMakeLists.txt"
cmake -S "$work/internalproj" -B "$work/internalbuild" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
if cmake --build "$work/internalbuild" --target outside_cmake >"$work/internal_cmake.txt" 2>&1; then
    echo "tif_internal.h is reachable through the CMake package" >&2
    exit 1
fi
grep "tif_internal.h" "$work/internal_cmake.txt" >/dev/null
# The programs and their manual pages are installed beside the library, and
# the inspector reads what the outside programs wrote.
test -x "$prefix/bin/pixfold"
test -x "$prefix/bin/tessera-info"
test -f "$prefix/share/man/man1/pixfold.1"
test -f "$prefix/share/man/man1/tessera-info.1"
"$prefix/bin/tessera-info" --check "$work/out_pc.tif" "$work/out_pc_static.tif" \
    "$work/out_cmake.tif" "$work/out_cmake_static.tif" >/dev/null
# tessera-export is built only where libpng was found.
if [ -x "$build/tessera-export" ]; then
    test -x "$prefix/bin/tessera-export"
    test -f "$prefix/share/man/man1/tessera-export.1"
    "$prefix/bin/tessera-export" "$work/out_pc.tif" "$work/out_pc.png"
    test -s "$work/out_pc.png"
fi
echo "install check passed"
