#!/usr/bin/env python3
"""Writes the seed corpus of the write_path fuzz target: a few scripts in the
target's input format (see fuzz/write_path_fuzzer.cpp), one per kind of page
the library writes: stripped rows with each scheme, whole strips, tiles, two
pages, and JPEG.  Usage: make_write_path_seeds.py OUTDIR"""
import os
import struct
import sys


def u8(v):
    return bytes([v & 0xFF])


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def count(v):
    # "usually small" form: a selector below 200, then the value (taken
    # modulo the menu's bound by the target).
    return u8(0) + u32(v)


BITS = [1, 2, 4, 8, 8, 8, 16, 16, 32, 64, 12, 0]
SCHEMES = {"none": 0, "lzw": 1, "adobe_deflate": 2, "deflate": 3, "packbits": 4, "jpeg": 5}


def page(width, length, bps=8, spp=1, photometric=1, planar=1, scheme="none",
         predictor=None, tiled=False, rps=None, ops=b"", nops=0, quality=75):
    s = u8(1 if tiled else 0)
    s += count(width - 1) + count(length)
    s += u8(BITS.index(bps)) + u8(spp - 1) + u8(photometric) + u8(planar)
    s += u8(SCHEMES[scheme])
    s += u8(1) + u8(predictor) if predictor else u8(0)
    if scheme == "jpeg":
        s += u8(quality) + u8(1) + u8(0)
    elif scheme in ("adobe_deflate", "deflate"):
        s += u8(7)
    if tiled:
        s += count(0) + count(0)  # 16 x 16 tiles
    elif rps is not None:
        s += u8(1) + count(rps)
    else:
        s += u8(0)
    s += u8(0)  # no further tag settings
    s += u8(nops) + ops
    s += u8(255)  # plain TIFFWriteDirectory
    return s


def scanlines(n, take=16):
    # op 0: rows in order, sample 0, n rows, each taking `take` input bytes
    out = u8(0) + u8(0) + u8(0) + u8(n - 1)
    for r in range(n):
        out += u8(take) + bytes((r * 37 + k * 11) & 0xFF for k in range(take))
    return out


def strip(take=32):
    return u8(3) + u8(0) + u8(1) + u8(take) + bytes((k * 13) & 0xFF for k in range(take))


def tile(take=32):
    return u8(6) + u8(take) + bytes((k * 7) & 0xFF for k in range(take)) + u8(0) + \
        count(0) + count(0) + u8(0)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "rows_none": u8(0) + u8(0) + page(8, 4, rps=2, ops=scanlines(4), nops=1),
        "rows_lzw_predictor": u8(0) + u8(0) + page(
            6, 3, spp=3, photometric=2, scheme="lzw", predictor=2, ops=scanlines(3), nops=1),
        "rows_deflate_16bit_bigendian": u8(1) + u8(0) + page(
            5, 2, bps=16, scheme="adobe_deflate", predictor=2, ops=scanlines(2), nops=1),
        "rows_packbits_bilevel": u8(0) + u8(0) + page(
            20, 3, bps=1, photometric=0, scheme="packbits", ops=scanlines(3), nops=1),
        "strips_separate_bigtiff": u8(2) + u8(0) + page(
            4, 4, spp=3, photometric=2, planar=2, rps=4,
            ops=strip() + strip() + strip(), nops=3),
        "tiles_lzw": u8(0) + u8(0) + page(
            20, 20, scheme="lzw", tiled=True, ops=tile() + tile(), nops=2),
        "jpeg_rgb": u8(0) + u8(0) + page(
            16, 16, spp=3, photometric=2, scheme="jpeg", rps=8, ops=scanlines(16, 48),
            nops=1),
        "two_pages": u8(0) + u8(1) + page(3, 2, ops=scanlines(2), nops=1) +
        page(2, 2, scheme="packbits", ops=scanlines(2), nops=1),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else
         os.path.join(os.path.dirname(__file__), "..", "corpus", "write_path"))
