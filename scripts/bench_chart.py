#!/usr/bin/env python3
"""Draws the benchmark chart: pixfold and its peers side by side, one group of
bars per compression scheme, as an SVG file.

    scripts/bench_chart.py SAMPLES OUT.svg [--note TEXT] [--figures FILE]

SAMPLES is the file scripts/bench collects its measurements in, one run per
line: "key wall_s cpu_s peak_rss_kib exit_status output_bytes" (lines that
are empty or start with '#' are skipped).  As in the bench's tables, a key's
figure is its best (smallest) wall time over the runs that exited with 0.
Bars whose key has no such run are left out, and so are groups left empty,
so a partial run (BENCH_ONLY=...) still gives a chart of what it measured.
--figures FILE also writes the figures drawn, in the same format (the best
wall time of each bar; the other columns 0), so the chart can be drawn
again from them alone.

The time axis is logarithmic (the JDK's process times and pixfold's differ
by up to two orders of magnitude); every bar carries its time in seconds.
Python 3 standard library only.
"""
import math
import os
import sys
from xml.sax.saxutils import escape

PIXFOLD = "pixfold"

# (group title, [(bar label, sample key), ...]); pixfold's bar first.
GROUPS = [
    ("No compression (photo)", [
        (PIXFOLD + " -c none", "none.big"),
        ("dd bs=1M (plain copy)", "dd1m.big"),
        ("JDK javax.imageio (process)", "jdk-none.big"),
    ]),
    ("PackBits (photo)", [
        (PIXFOLD + " -c packbits", "photo.packbits"),
        ("JDK javax.imageio (process)", "photo.jdk-packbits"),
    ]),
    ("LZW (photo)", [
        (PIXFOLD + " -c lzw", "photo.lzw"),
        ("JDK javax.imageio (process)", "photo.jdk-lzw"),
    ]),
    ("Deflate (photo)", [
        (PIXFOLD + " -c zip", "photo.zip"),
        ("zlib alone, same strips", "photo.zlib"),
    ]),
    ("Deflate with predictor 2 (photo)", [
        (PIXFOLD + " -c zip:2", "photo.zip:2"),
        ("zlib alone, differenced", "photo.zlib:2"),
    ]),
    ("JPEG, quality 75 (photo)", [
        (PIXFOLD + " -c jpeg", "photo.jpeg"),
        ("cjpeg (PPM input)", "photo.cjpeg"),
    ]),
    ("CCITT Group 4 (text page)", [
        (PIXFOLD + " -c g4", "fax.g4"),
        ("JDK javax.imageio (process)", "fax.jdk-t6"),
    ]),
]


def best_walls(path):
    """Best wall time of every key with at least one run that exited with 0."""
    best = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) < 5:
                raise ValueError(f"{path}:{number}: expected key, wall, cpu, rss, status")
            key, wall, status = fields[0], float(fields[1]), fields[4]
            if status != "0" or wall <= 0:
                continue
            if key not in best or wall < best[key]:
                best[key] = wall
    return best


def seconds(v):
    if v >= 1:
        return f"{v:.2f} s"
    if v >= 0.1:
        return f"{v:.3f} s"
    return f"{v * 1000:.0f} ms" if v >= 0.01 else f"{v * 1000:.1f} ms"


def decade_label(v):
    if v >= 1:
        return f"{v:.0f} s"
    if v >= 0.1:
        return f"{v:.1f} s"
    return f"{v * 1000:.0f} ms" if v >= 0.001 else f"{v * 1e6:.0f} \u00b5s"


def draw(best, note):
    groups = []
    for title, bars in GROUPS:
        present = [(label, best[key]) for label, key in bars if key in best]
        if present:
            groups.append((title, present))
    if not groups:
        raise ValueError("no figures for any bar of the chart")

    values = [v for _, bars in groups for _, v in bars]
    lo = 10 ** math.floor(math.log10(min(values)))
    hi = 10 ** math.ceil(math.log10(max(values)))
    if hi <= lo:
        hi = lo * 10

    width = 820
    label_x = 16            # bar labels, right-aligned at bar_x - 8
    bar_x = 260             # where the axis starts
    bar_w = width - bar_x - 90
    bar_h = 16
    gap = 4
    group_gap = 14
    top = 58

    def x_of(v):
        return bar_x + bar_w * (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))

    height = top + sum(22 + len(b) * (bar_h + gap) + group_gap for _, b in groups) + 40
    out = []
    add = out.append
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">')
    add(f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>')
    add(f'<text x="{label_x}" y="22" font-size="15" font-weight="bold">'
        'Converting one BMP: time per run (shorter is faster; logarithmic scale)</text>')
    if note:
        add(f'<text x="{label_x}" y="40" fill="#555555">{escape(note)}</text>')

    # Decade grid lines with their labels, above and below the bars.
    bottom = height - 34
    decade = lo
    while decade <= hi * 1.0001:
        x = x_of(decade)
        add(f'<line x1="{x:.1f}" y1="{top - 6}" x2="{x:.1f}" y2="{bottom}" stroke="#dddddd"/>')
        add(f'<text x="{x:.1f}" y="{bottom + 16}" text-anchor="middle" fill="#555555">'
            f'{decade_label(decade)}</text>')
        decade *= 10

    y = top
    for title, bars in groups:
        add(f'<text x="{label_x}" y="{y + 13}" font-weight="bold">{escape(title)}</text>')
        y += 22
        for label, v in bars:
            mine = label.startswith(PIXFOLD)
            colour = "#2f6db5" if mine else "#b0b0b0"
            x1 = x_of(v)
            add(f'<text x="{bar_x - 8}" y="{y + bar_h - 4}" text-anchor="end">{escape(label)}</text>')
            add(f'<rect x="{bar_x}" y="{y}" width="{max(x1 - bar_x, 1):.1f}" height="{bar_h}" '
                f'fill="{colour}"><title>{escape(label)}: {v:.3f} s</title></rect>')
            add(f'<text x="{x1 + 5:.1f}" y="{y + bar_h - 4}">{seconds(v)}</text>')
            y += bar_h + gap
        y += group_gap
    add(f'<text x="{bar_x}" y="{height - 6}" fill="#555555">wall time, best of the runs</text>')
    add('</svg>')
    return "\n".join(out) + "\n"


def write_replacing(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def figures_text(best, note):
    lines = ["# The figures of the benchmark chart, drawn by scripts/bench_chart.py:",
             "# key, best wall s, then CPU s, peak RSS KiB, exit status and output bytes",
             "# (0: the chart needs the wall time alone)."]
    if note:
        lines.append("# Note: " + note)
    for _, bars in GROUPS:
        for _, key in bars:
            if key in best:
                lines.append(f"{key} {best[key]:.6g} 0 0 0 0")
    return "\n".join(lines) + "\n"


def take_option(args, name):
    """Removes "name VALUE" from args; returns VALUE, None when absent."""
    if name not in args:
        return None
    i = args.index(name)
    if i + 1 >= len(args):
        raise ValueError(f"{name} needs a value")
    value = args[i + 1]
    del args[i:i + 2]
    return value


def main(argv):
    args = argv[1:]
    try:
        note = take_option(args, "--note") or ""
        figures = take_option(args, "--figures")
    except ValueError as e:
        print(f"bench_chart.py: {e}", file=sys.stderr)
        return 2
    if len(args) != 2:
        print("usage: bench_chart.py SAMPLES OUT.svg [--note TEXT] [--figures FILE]",
              file=sys.stderr)
        return 2
    try:
        best = best_walls(args[0])
        write_replacing(args[1], draw(best, note))
        if figures is not None:
            write_replacing(figures, figures_text(best, note))
    except (OSError, ValueError) as e:
        print(f"bench_chart.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
