"""Writes TIFF files with tifffile for the RGBA page tests
(tests/rgba_independent_test.cpp): every kind of page tifffile writes
without its optional codec package, in both byte orders, strips and tiles,
contiguous and separate planes, uncompressed and Deflate (with horizontal
differencing).

usage: tifffile_rgba.py OUTDIR
Prints one line per file written: NAME (the file is OUTDIR/NAME.tif); a case
tifffile cannot write on this machine is left out and named on stderr."""
import sys

import numpy as np
import tifffile

out = sys.argv[1]
H, W = 23, 37


def pattern(shape, top):
    """Integers 0..top spread over the picture, reaching both ends."""
    idx = np.indices(shape)
    v = idx[0] * 1231 + idx[1] * 977 + (idx[0] * idx[1] * 37) % 613
    for k in range(2, len(shape)):
        v = v + idx[k] * 4099
    v = (v * (top // 255 + 1) * 7 + (idx[1] * 31 + idx[0] * 17) % 97) % (top + 1)
    flat = v.reshape(-1)
    flat[0], flat[-1] = 0, top
    return v


def u(shape, dtype):
    return pattern(shape, int(np.iinfo(dtype).max)).astype(dtype)


def floats(shape, dtype):
    """-0.2 to 1.2: both clamps are reached."""
    return (pattern(shape, 100000) / 100000.0 * 1.4 - 0.2).astype(dtype)


def with_alpha(colour, associated, axis=-1):
    """Colour samples and an alpha sample (transparent and opaque pixels
    among them); associated colour never above alpha."""
    dtype = colour.dtype
    top = int(np.iinfo(dtype).max)
    shape = list(colour.shape)
    shape[axis] = 1
    a = pattern(tuple(shape), top)
    a.reshape(-1)[:5] = 0
    if associated:
        colour = (colour.astype(np.int64) % (a + 1)).astype(dtype)
    return np.concatenate([colour, a.astype(dtype)], axis=axis)


def palette(bits):
    n = 1 << bits
    i = np.arange(n, dtype=np.int64)
    return np.stack([i * 65535 // (n - 1), (i * 9973) % 65536,
                     65535 - (i * 5413) % 65536]).astype(np.uint16)


RGB = dict(photometric="rgb")
SEP = dict(photometric="rgb", planarconfig="separate")
DEFLATE = dict(compression="zlib")
PRED = dict(compression="zlib", predictor=2)

cases = [
    # Gray, 8 and 16 bits, every compression tifffile writes on its own.
    ("gray8_none_strips7", u((H, W), np.uint8), dict(rowsperstrip=7)),
    ("gray8_deflate", u((H, W), np.uint8), DEFLATE),
    ("gray8_deflate_pred2_be", u((H, W), np.uint8), dict(PRED, byteorder=">")),
    ("gray8_deflate32946", u((H, W), np.uint8), dict(compression=32946)),
    ("gray8_deflate_tiled", u((H, W), np.uint8), dict(DEFLATE, tile=(16, 16))),
    ("miniswhite8_none", u((H, W), np.uint8), dict(photometric="miniswhite")),
    ("bilevel_miniswhite", u((H, W), np.uint8) > 100, dict()),
    ("gray16_none_le", u((H, W), np.uint16), dict(byteorder="<")),
    ("gray16_deflate_pred2_be", u((H, W), np.uint16), dict(PRED, byteorder=">")),
    ("gray32_none_le", u((H, W), np.uint32), dict(byteorder="<")),
    ("gray32_deflate_pred2_be", u((H, W), np.uint32), dict(PRED, byteorder=">")),
    ("float32_gray_le", floats((H, W), np.float32), dict(byteorder="<")),
    ("float32_gray_deflate_be", floats((H, W), np.float32), dict(DEFLATE, byteorder=">")),
    ("float64_gray_be", floats((H, W), np.float64), dict(byteorder=">")),
    ("float32_rgb_separate", floats((3, H, W), np.float32), SEP),
    # RGB and RGBA, contiguous and separate planes.
    ("rgb8_deflate_pred2", u((H, W, 3), np.uint8), dict(RGB, **PRED)),
    ("rgb8_separate_be", u((3, H, W), np.uint8), dict(SEP, byteorder=">")),
    ("rgb8_separate_tiled_deflate", u((3, H, W), np.uint8), dict(SEP, tile=(16, 16), **DEFLATE)),
    ("rgb16_none_be", u((H, W, 3), np.uint16), dict(RGB, byteorder=">")),
    ("rgb16_separate_tiled_pred2", u((3, H, W), np.uint16), dict(SEP, tile=(16, 32), **PRED)),
    ("rgb16_separate_tiled", u((3, H, W), np.uint16), dict(SEP, tile=(16, 32), **DEFLATE)),
    ("rgb32_none", u((H, W, 3), np.uint32), RGB),
    ("rgb8_extra_unspecified", u((H, W, 4), np.uint8), dict(RGB, extrasamples=["unspecified"])),
    ("rgba8_unassoc", with_alpha(u((H, W, 3), np.uint8), False),
     dict(RGB, extrasamples=["unassalpha"])),
    ("rgba8_assoc_deflate", with_alpha(u((H, W, 3), np.uint8), True),
     dict(RGB, extrasamples=["assocalpha"], **DEFLATE)),
    ("rgba8_unassoc_separate", with_alpha(u((3, H, W), np.uint8), False, axis=0),
     dict(SEP, extrasamples=["unassalpha"])),
    ("rgba8_assoc_separate_tiled", with_alpha(u((3, H, W), np.uint8), True, axis=0),
     dict(SEP, extrasamples=["assocalpha"], tile=(16, 16))),
    ("rgba16_unassoc_be", with_alpha(u((H, W, 3), np.uint16), False),
     dict(RGB, extrasamples=["unassalpha"], byteorder=">")),
    ("rgba16_assoc_separate", with_alpha(u((3, H, W), np.uint16), True, axis=0),
     dict(SEP, extrasamples=["assocalpha"])),
    # Gray with alpha.
    ("graya8_unassoc", with_alpha(u((H, W, 1), np.uint8), False),
     dict(photometric="minisblack", planarconfig="contig", extrasamples=["unassalpha"])),
    ("graya16_assoc_separate", with_alpha(u((1, H, W), np.uint16), True, axis=0),
     dict(photometric="minisblack", planarconfig="separate", extrasamples=["assocalpha"])),
    # Palettes of 8 and 16-bit indices.
    ("palette8_deflate", u((H, W), np.uint8), dict(photometric="palette", colormap=palette(8),
                                                  **DEFLATE)),
    ("palette16_none", u((H, W), np.uint16), dict(photometric="palette", colormap=palette(16))),
    # CMYK, contiguous and separate, 8 and 16 bits, and with alpha.
    ("cmyk8_none", u((H, W, 4), np.uint8), dict(photometric="separated", planarconfig="contig")),
    ("cmyk8_separate_deflate", u((4, H, W), np.uint8),
     dict(photometric="separated", planarconfig="separate", **DEFLATE)),
    ("cmyk16_pred2_be", u((H, W, 4), np.uint16),
     dict(photometric="separated", planarconfig="contig", byteorder=">", **PRED)),
    ("cmyk16_none", u((H, W, 4), np.uint16), dict(photometric="separated", planarconfig="contig")),
    ("cmyka8_unassoc", with_alpha(u((H, W, 4), np.uint8), False),
     dict(photometric="separated", planarconfig="contig", extrasamples=["unassalpha"])),
    # YCbCr samples as they are (no subsampling, default reference range).
    ("ycbcr8_none", u((H, W, 3), np.uint8), dict(photometric="ycbcr")),
    # BigTIFF, and a classic twin of the same picture.
    ("rgb8_tiled_deflate", u((H, W, 3), np.uint8), dict(RGB, tile=(16, 16), **DEFLATE)),
    ("bigtiff_rgb8_tiled_deflate", u((H, W, 3), np.uint8),
     dict(RGB, bigtiff=True, tile=(16, 16), **DEFLATE)),
    ("bigtiff_gray16_be", u((H, W), np.uint16), dict(bigtiff=True, byteorder=">")),
    # Kinds the library refuses: signed integers, 16-bit floats.
    ("int16_gray", u((H, W), np.uint16).astype(np.int16), dict()),
    ("float16_gray", floats((H, W), np.float16), dict()),
]

for name, data, kw in cases:
    try:
        tifffile.imwrite(f"{out}/{name}.tif", data, **kw)
    except Exception as e:  # e.g. a codec this machine's tifffile lacks
        print(f"skipped {name}: {type(e).__name__}: {e}", file=sys.stderr)
        continue
    print(name)
