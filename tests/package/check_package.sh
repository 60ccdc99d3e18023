#!/usr/bin/env bash
# Builds the Debian package from a build tree with scripts/package, checks its
# metadata and file list, unpacks it into a temporary root and runs the
# unpacked pixfold and tessera-info there.
# Arguments: build dir, source dir. Exit 77 (skipped) without dpkg-dev.
set -euo pipefail
build="$1"
src="$2"
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
    { echo "dpkg-dev is not installed: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
deb="$work/pixfold.deb"
"$src/scripts/package" --build-dir "$build" --output "$deb" >/dev/null

fail() { echo "package check: $*" >&2; exit 1; }
field() { dpkg-deb -f "$deb" "$1"; }
version="$( ("$build/pixfold" -h 2>&1 || true) | sed -n 's/^TESSERA, Version \([0-9.]*\).*/\1/p')"
[ "$(field Package)" = pixfold ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), the banner says $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture $(field Architecture)"
depends="$(field Depends)"
expected=(libc6 libjpeg62-turbo zlib1g)
grep -q TESSERA_HAVE_ZSTD:INTERNAL=ON "$build/CMakeCache.txt" && expected+=(libzstd1)
grep -q TESSERA_HAVE_JBIG:INTERNAL=ON "$build/CMakeCache.txt" && expected+=(libjbig0)
[ -x "$build/tessera-export" ] && expected+=(libpng16-16)
for dep in "${expected[@]}"; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for f in ./usr/bin/pixfold ./usr/bin/tessera-info ./usr/include/tessera.h \
    ./usr/share/man/man1/pixfold.1.gz ./usr/share/man/man1/tessera-info.1.gz; do
    grep -qx "$f" <<<"$files" || fail "no $f in the package"
done
grep -Eq '^\./usr/lib/(.*/)?libtessera\.a$' <<<"$files" || fail "no static archive"
grep -Eq '^\./usr/lib/(.*/)?pkgconfig/tessera\.pc$' <<<"$files" || fail "no pkg-config file"
if grep -vE '^\./(usr/.*)?$' <<<"$files"; then fail "files outside /usr (above)"; fi

# Unpacked into a root of its own, the programs run from there.
dpkg-deb -x "$deb" "$work/root"
# A 2 x 2 24-bit BMP: blue, green / red, white (rows bottom-up, padded to 8 bytes).
printf 'BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0' >"$work/in.bmp"
printf '\xff\0\0\0\xff\0\0\0\0\0\xff\xff\xff\xff\0\0' >>"$work/in.bmp"
"$work/root/usr/bin/pixfold" -c lzw "$work/in.bmp" "$work/out.tif" || fail "the unpacked pixfold failed"
"$work/root/usr/bin/tessera-info" --check "$work/out.tif" >"$work/check.txt" ||
    fail "the unpacked tessera-info failed: $(cat "$work/check.txt")"
grep -q "page 0: 1 strip decoded" "$work/check.txt" || fail "$(cat "$work/check.txt")"
"$work/root/usr/bin/tessera-info" "$work/out.tif" | grep "Size: 2 x 2" >/dev/null || fail "wrong size"
echo "package check passed"
