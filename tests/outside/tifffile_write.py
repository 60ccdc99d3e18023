"""Outside writer for the directory-reading tests, built on Python's tifffile.

Usage: python3 tifffile_write.py <dir>

Writes files in both header forms and byte orders, stripped and tiled,
contiguous and separate planes, 8/16/32-bit integer and 32-bit float
samples, several pages, and SubIFDs; then reads each file back with tifffile
and prints one tab-separated description line per directory:

  file page width length samples bits photometric compression planar tiled
  tilewidth tilelength rowsperstrip chunks bytecounts(comma-separated)

A SubIFD is described with page "<page>/<k>" (the k-th SubIFD of the page).
"""
import os
import sys

import numpy
import tifffile


def describe(path, label, page):
    tags = page.tags
    def get(code, default):
        tag = tags.get(code)
        if tag is None:
            return default
        value = tag.value
        if isinstance(value, (tuple, list)):
            return int(value[0])
        return int(value)
    tiled = 322 in tags
    counts = list(page.databytecounts)
    length = get(257, 0)
    print("\t".join(str(v) for v in [
        path, label, get(256, 0), length, get(277, 1), get(258, 1), get(262, 0), get(259, 1),
        get(284, 1), 1 if tiled else 0, get(322, 0), get(323, 0), get(278, length),
        len(counts), ",".join(str(c) for c in counts)]))


def data(shape, dtype, seed):
    n = int(numpy.prod(shape))
    values = (numpy.arange(n, dtype=numpy.int64) * 37 + seed * 101) % 251
    return values.reshape(shape).astype(dtype)


def main(outdir):
    cases = []
    for bigtiff in (False, True):
        for byteorder in ("<", ">"):
            for dtype in (numpy.uint8, numpy.uint16, numpy.int32, numpy.float32):
                cases.append(dict(bigtiff=bigtiff, byteorder=byteorder, dtype=dtype))
            cases.append(dict(bigtiff=bigtiff, byteorder=byteorder, dtype=numpy.uint8,
                              tile=(16, 32)))
            cases.append(dict(bigtiff=bigtiff, byteorder=byteorder, dtype=numpy.uint16,
                              planar="separate", rgb=True))
            cases.append(dict(bigtiff=bigtiff, byteorder=byteorder, dtype=numpy.uint8,
                              rgb=True, compression="zlib"))
            cases.append(dict(bigtiff=bigtiff, byteorder=byteorder, dtype=numpy.float32,
                              tile=(32, 16), compression="zlib", planar="separate", rgb=True))
            cases.append(dict(bigtiff=bigtiff, byteorder=byteorder, dtype=numpy.uint8,
                              subifds=2))
    for i, case in enumerate(cases):
        path = os.path.join(outdir, "tf%d.tif" % i)
        with tifffile.TiffWriter(path, bigtiff=case["bigtiff"],
                                 byteorder=case["byteorder"]) as tw:
            for p, (h, w) in enumerate(((40, 50), (17, 9))):
                shape = (3, h, w) if case.get("planar") == "separate" else \
                        (h, w, 3) if case.get("rgb") else (h, w)
                kwargs = dict(photometric="rgb" if case.get("rgb") else "minisblack",
                              compression=case.get("compression"),
                              metadata=None)
                if case.get("planar"):
                    kwargs["planarconfig"] = case["planar"]
                if case.get("tile"):
                    kwargs["tile"] = case["tile"]
                else:
                    kwargs["rowsperstrip"] = 7
                if case.get("subifds"):
                    kwargs["subifds"] = case["subifds"]
                tw.write(data(shape, case["dtype"], p), **kwargs)
                for k in range(case.get("subifds") or 0):
                    # Reduced images, one per SubIFD.
                    sub = data((h // (2 << k) + 1, w // (2 << k) + 1), case["dtype"], p + k)
                    tw.write(sub, photometric="minisblack", rowsperstrip=3, subfiletype=1,
                             metadata=None)
        with tifffile.TiffFile(path) as tf:
            for p, page in enumerate(tf.pages):
                describe(path, str(p), page)
                for k, off in enumerate(page.subifds or ()):
                    tf.filehandle.seek(off)
                    sub = tifffile.TiffPage(tf, index=0)
                    describe(path, "%d/%d" % (p, k), sub)


if __name__ == "__main__":
    main(sys.argv[1])
