"""Writes TIFF files with tifffile for the reading tests, each beside a dump
of the samples it was given (host byte order, the array's C order: rows of
interleaved samples, or one plane after the other for separate planes).

usage: tifffile_writer.py OUTDIR
Prints one line per file written: NAME; cases tifffile cannot write on this
machine are left out and named on stderr."""
import sys

import numpy as np
import tifffile

out = sys.argv[1]
rng = np.random.default_rng(5)


def smooth(shape, dtype):
    """Gradients with noise: compressible, yet every sample differs."""
    idx = np.indices(shape).sum(axis=0)
    noise = rng.integers(0, 7, size=shape)
    if np.issubdtype(dtype, np.floating):
        return (idx * 0.75 - 20.5 + noise * 0.125).astype(dtype)
    info = np.iinfo(dtype)
    span = min(int(info.max) - int(info.min), 1 << 20)
    return (int(info.min) + (idx * 37 + noise) % span).astype(dtype)


cases = [
    ("u8_gray_none", smooth((23, 37), np.uint8), dict()),
    ("u8_rgb_deflate_pred2", smooth((23, 37, 3), np.uint8),
     dict(photometric="rgb", compression="zlib", predictor=2)),
    ("u8_gray_strips7", smooth((40, 19), np.uint8), dict(rowsperstrip=7, compression="zlib")),
    ("u16_gray_be_deflate_pred2", smooth((21, 33), np.uint16),
     dict(byteorder=">", compression="zlib", predictor=2)),
    ("u16_rgb_le_none", smooth((9, 11, 3), np.uint16), dict(photometric="rgb")),
    ("u32_gray_deflate_pred2", smooth((17, 29), np.uint32), dict(compression="zlib", predictor=2)),
    ("u32_gray_be_deflate_pred2", smooth((17, 29), np.uint32),
     dict(byteorder=">", compression="zlib", predictor=2)),
    ("i16_gray_be_none", smooth((15, 14), np.int16), dict(byteorder=">")),
    ("f32_gray_be_deflate", smooth((19, 23), np.float32), dict(byteorder=">", compression="zlib")),
    ("f32_gray_pred3", smooth((19, 23), np.float32), dict(compression="zlib", predictor=3)),
    ("f32_gray_be_pred3", smooth((19, 23), np.float32),
     dict(byteorder=">", compression="zlib", predictor=3)),
    ("f64_gray_be_none", smooth((7, 9), np.float64), dict(byteorder=">")),
    ("bigtiff_u16_rgb_tiled_deflate", smooth((40, 50, 3), np.uint16),
     dict(bigtiff=True, photometric="rgb", tile=(16, 32), compression="zlib")),
    ("bigtiff_be_u8_gray_pred2", smooth((30, 31), np.uint8),
     dict(bigtiff=True, byteorder=">", compression="zlib", predictor=2)),
    ("u8_rgb_separate_be", smooth((3, 25, 27), np.uint8),
     dict(photometric="rgb", planarconfig="separate", byteorder=">")),
    ("u16_rgb_separate_tiled_deflate", smooth((3, 40, 36), np.uint16),
     dict(photometric="rgb", planarconfig="separate", tile=(16, 16), compression="zlib",
          predictor=2)),
]

for name, data, kw in cases:
    path = f"{out}/{name}.tif"
    try:
        tifffile.imwrite(path, data, **kw)
    except Exception as e:  # e.g. a codec this machine's tifffile lacks
        print(f"skipped {name}: {type(e).__name__}: {e}", file=sys.stderr)
        continue
    np.ascontiguousarray(data).astype(data.dtype.newbyteorder("=")).tofile(f"{out}/{name}.raw")
    print(name)
