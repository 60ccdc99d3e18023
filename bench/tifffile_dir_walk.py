"""Python's tifffile doing what bench_dir_walk measures: opening a many-page
file and reaching its last page's directory, and the first and last
directories parsed again and again on one open file.

Usage: python3 tifffile_dir_walk.py <file> [repeats]; prints
"<name> <best ms> <runs>".
"""
import sys
import time

import tifffile


def main(path, repeats):
    walk = float("inf")
    for _ in range(10):
        t0 = time.perf_counter()
        with tifffile.TiffFile(path) as tf:
            page = tf.pages[len(tf.pages) - 1]
            assert page.shape
        walk = min(walk, (time.perf_counter() - t0) * 1000)
    with tifffile.TiffFile(path) as tf:
        last = len(tf.pages) - 1
        offsets = [tf.pages[0].offset, tf.pages[last].offset]
        repeated = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            for _ in range(repeats):
                for index, off in zip((0, last), offsets):
                    tf.filehandle.seek(off)
                    tifffile.TiffPage(tf, index=index)
            repeated = min(repeated, (time.perf_counter() - t0) * 1000 / repeats)
    print("walk_to_last %.4f 10" % walk)
    print("set_first_then_last %.5f %d" % (repeated, repeats))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
