#!/usr/bin/env python3
"""Draws the product icon and writes it as a Windows .ico file (and optionally as C++ data).

The icon holds seven 32-bit BGRA images (256, 128, 64, 48, 32, 24 and 16 px) stored as
DIB entries. The drawing uses only arithmetic and square roots, so the output is the same
bytes on every run and every machine.

Usage: make-icon.py --ico OUT.ico [--cpp OUT.cpp]
"""

import argparse
import os
import struct
import sys

SIZES = (256, 128, 64, 48, 32, 24, 16)

# Colours, as (r, g, b) in 0..1.
def _rgb(hex_text):
    v = int(hex_text, 16)
    return ((v >> 16) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0)

TILE_TOP = _rgb("17889A")       # teal
TILE_BOTTOM = _rgb("0B3A63")    # deep blue
SCREEN_TOP = _rgb("2FC1CC")     # bright cyan
SCREEN_BOTTOM = _rgb("1780A8")
WHITE = _rgb("FFFFFF")
OUTLINE = _rgb("0A2F52")        # cursor outline, the tile's darkest blue
SHADOW = _rgb("04182C")
CURSOR = _rgb("FFB93F")         # amber accent

# The classic pointer arrow, tip at the origin, about 19 units tall.
ARROW = ((0.0, 0.0), (0.0, 16.0), (4.0, 12.6), (6.6, 18.6), (9.4, 17.4),
         (6.8, 11.6), (11.6, 11.6))
# The same arrow without its tail, for the smallest image.
ARROW_HEAD = ((0.0, 0.0), (0.0, 16.0), (4.2, 12.2), (11.6, 11.6))


# ---------------------------------------------------------------- geometry

class Layout:
    """Shapes of one image, in pixels of that image."""

    def __init__(self, tile, tile_r, monitor, monitor_r, screen, screen_r,
                 neck, base, base_r, arrow_tip, arrow_scale, outline, shadow,
                 arrow=ARROW):
        self.tile, self.tile_r = tile, tile_r
        self.monitor, self.monitor_r = monitor, monitor_r
        self.screen, self.screen_r = screen, screen_r
        self.neck = neck
        self.base, self.base_r = base, base_r
        self.arrow = arrow
        self.arrow_tip, self.arrow_scale = arrow_tip, arrow_scale
        self.outline = outline
        self.shadow = shadow    # offset and softness of the monitor's shadow, or None


def design_layout(size):
    """The master drawing on a 256 grid, scaled to size."""
    k = size / 256.0

    def box(x0, y0, x1, y1):
        return (x0 * k, y0 * k, x1 * k, y1 * k)

    # Edges sit on multiples of 4, so the 64 and 128 images stay on their pixel grid.
    return Layout(
        tile=box(12, 12, 244, 244), tile_r=54 * k,
        monitor=box(40, 52, 216, 172), monitor_r=18 * k,
        screen=box(56, 68, 200, 156), screen_r=6 * k,
        neck=box(112, 171, 144, 189),
        base=box(80, 188, 176, 204), base_r=8 * k,
        arrow_tip=(112 * k, 80 * k), arrow_scale=3.6 * k,
        outline=5.0 * k,
        shadow=(0.0, 8.0 * k, 10.0 * k))


def hinted_layout(size):
    """Small images, drawn on their pixel grid so the edges stay crisp."""
    if size == 48:
        return Layout(
            tile=(2, 2, 46, 46), tile_r=10,
            monitor=(7, 10, 41, 32), monitor_r=3,
            screen=(10, 13, 38, 29), screen_r=1,
            neck=(21, 31.5, 27, 35.5),
            base=(15, 35, 33, 38), base_r=1.5,
            arrow_tip=(21.0, 15.0), arrow_scale=0.66,
            outline=1.0, shadow=(0.0, 1.5, 2.0))
    if size == 32:
        return Layout(
            tile=(1, 1, 31, 31), tile_r=7,
            monitor=(5, 7, 27, 22), monitor_r=2,
            screen=(7, 9, 25, 20), screen_r=0.5,
            neck=(14, 22, 18, 24),
            base=(10, 24, 22, 26), base_r=1,
            arrow_tip=(14.0, 10.0), arrow_scale=0.5,
            outline=0.9, shadow=None)
    if size == 24:
        return Layout(
            tile=(1, 1, 23, 23), tile_r=5,
            monitor=(4, 5, 20, 16), monitor_r=1.5,
            screen=(5, 6, 19, 15), screen_r=0,
            neck=(11, 16, 13, 18),
            base=(8, 18, 16, 19), base_r=0.5,
            arrow_tip=(10.5, 7.0), arrow_scale=0.4,
            outline=0.8, shadow=None)
    if size == 16:
        return Layout(
            tile=(0, 0, 16, 16), tile_r=3.5,
            monitor=(2, 3, 14, 11), monitor_r=1,
            screen=(3, 4, 13, 10), screen_r=0,
            neck=(7, 11, 9, 12),
            base=(5, 12, 11, 13), base_r=0,
            arrow=ARROW_HEAD, arrow_tip=(7.0, 4.5), arrow_scale=0.3,
            outline=0.55, shadow=None)
    return design_layout(size)


# ---------------------------------------------------------------- signed distances

def sd_round_box(px, py, box, r):
    x0, y0, x1, y1 = box
    cx, cy = (x0 + x1) * 0.5, (y0 + y1) * 0.5
    qx = abs(px - cx) - ((x1 - x0) * 0.5 - r)
    qy = abs(py - cy) - ((y1 - y0) * 0.5 - r)
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return (ox * ox + oy * oy) ** 0.5 + min(max(qx, qy), 0.0) - r


def sd_polygon(px, py, pts):
    x0, y0 = pts[0]
    d = (px - x0) ** 2 + (py - y0) ** 2
    s = 1.0
    n = len(pts)
    j = n - 1
    for i in range(n):
        xi, yi = pts[i]
        xj, yj = pts[j]
        ex, ey = xj - xi, yj - yi
        wx, wy = px - xi, py - yi
        t = (wx * ex + wy * ey) / (ex * ex + ey * ey)
        t = 0.0 if t < 0.0 else (1.0 if t > 1.0 else t)
        bx, by = wx - ex * t, wy - ey * t
        d = min(d, bx * bx + by * by)
        c1 = py >= yi
        c2 = py < yj
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            s = -s
        j = i
    return s * d ** 0.5


# ---------------------------------------------------------------- rendering

class Shape:
    """A filled shape: a distance function, a paint (colour or gradient) and an opacity."""

    def __init__(self, dist, paint, opacity=1.0, soft=0.0, bounds=None):
        self.dist = dist
        self.paint = paint
        self.opacity = opacity
        self.soft = soft        # extra edge width in pixels, for blurred shapes
        self.bounds = bounds    # (x0, y0, x1, y1) outside which coverage is zero


def vertical_gradient(y0, y1, top, bottom):
    def paint(x, y):
        t = (y - y0) / (y1 - y0)
        t = 0.0 if t < 0.0 else (1.0 if t > 1.0 else t)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))
    return paint


def solid(colour):
    return lambda x, y: colour


def coverage(shape, x, y, samples):
    """Area of the pixel whose top-left corner is (x, y) covered by the shape."""
    d = shape.dist(x + 0.5, y + 0.5)
    if shape.soft > 0.0:
        t = 0.5 - d / shape.soft
        t = 0.0 if t < 0.0 else (1.0 if t > 1.0 else t)
        return t * t * (3.0 - 2.0 * t)
    if d <= -0.75:
        return 1.0
    if d >= 0.75:
        return 0.0
    total = 0.0
    step = 1.0 / samples
    for j in range(samples):
        sy = y + (j + 0.5) * step
        for i in range(samples):
            sx = x + (i + 0.5) * step
            c = 0.5 - shape.dist(sx, sy) * samples
            total += 0.0 if c < 0.0 else (1.0 if c > 1.0 else c)
    return total / (samples * samples)


def build_shapes(lay):
    shapes = []
    tx0, ty0, tx1, ty1 = lay.tile
    shapes.append(Shape(lambda x, y: sd_round_box(x, y, lay.tile, lay.tile_r),
                        vertical_gradient(ty0, ty1, TILE_TOP, TILE_BOTTOM),
                        bounds=lay.tile))

    def monitor_dist(x, y):
        return min(sd_round_box(x, y, lay.monitor, lay.monitor_r),
                   sd_round_box(x, y, lay.neck, 0.0),
                   sd_round_box(x, y, lay.base, lay.base_r))

    if lay.shadow is not None:
        dx, dy, blur = lay.shadow
        shapes.append(Shape(lambda x, y: monitor_dist(x - dx, y - dy) + blur * 0.25,
                            solid(SHADOW), opacity=0.35, soft=blur,
                            bounds=lay.tile))
    shapes.append(Shape(monitor_dist, solid(WHITE)))
    sx0, sy0, sx1, sy1 = lay.screen
    shapes.append(Shape(lambda x, y: sd_round_box(x, y, lay.screen, lay.screen_r),
                        vertical_gradient(sy0, sy1, SCREEN_TOP, SCREEN_BOTTOM),
                        bounds=lay.screen))

    ax, ay = lay.arrow_tip
    k = lay.arrow_scale
    arrow = tuple((ax + px * k, ay + py * k) for px, py in lay.arrow)
    shapes.append(Shape(lambda x, y: sd_polygon(x, y, arrow) - lay.outline, solid(OUTLINE)))
    shapes.append(Shape(lambda x, y: sd_polygon(x, y, arrow), solid(CURSOR)))
    return shapes


def render(size):
    """Returns size*size straight-alpha (r, g, b, a) tuples of floats, top row first."""
    lay = hinted_layout(size)
    shapes = build_shapes(lay)
    samples = 4 if size <= 64 else 3
    pixels = []
    for y in range(size):
        for x in range(size):
            pr = pg = pb = pa = 0.0     # premultiplied
            for sh in shapes:
                if sh.bounds is not None:
                    bx0, by0, bx1, by1 = sh.bounds
                    pad = sh.soft + 1.0
                    if x + 1 < bx0 - pad or x > bx1 + pad or y + 1 < by0 - pad or y > by1 + pad:
                        continue
                a = coverage(sh, x, y, samples) * sh.opacity
                if a <= 0.0:
                    continue
                cr, cg, cb = sh.paint(x + 0.5, y + 0.5)
                inv = 1.0 - a
                pr = cr * a + pr * inv
                pg = cg * a + pg * inv
                pb = cb * a + pb * inv
                pa = a + pa * inv
            pixels.append((pr, pg, pb, pa))
    return pixels


def to_bgra(pixels):
    """Straight-alpha 8-bit BGRA bytes, top row first."""
    out = bytearray()
    for pr, pg, pb, pa in pixels:
        a8 = int(pa * 255.0 + 0.5)
        if a8 <= 0:
            out += b"\0\0\0\0"
            continue
        def ch(v):
            c = int(v / pa * 255.0 + 0.5)
            return 0 if c < 0 else (255 if c > 255 else c)
        out += bytes((ch(pb), ch(pg), ch(pr), min(a8, 255)))
    return bytes(out)


# ---------------------------------------------------------------- .ico writing

def dib_entry(size, bgra):
    """BITMAPINFOHEADER, bottom-up 32-bit pixels, then the 1-bpp AND mask."""
    row = size * 4
    xor = b"".join(bgra[(size - 1 - y) * row:(size - y) * row] for y in range(size))
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        bits = bytearray(mask_row)
        for x in range(size):
            if bgra[(y * size + x) * 4 + 3] == 0:
                bits[x >> 3] |= 0x80 >> (x & 7)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + bytes(mask)


def build_ico(images):
    """images: list of (size, dib bytes) in directory order."""
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def make_ico():
    return build_ico([(s, dib_entry(s, to_bgra(render(s)))) for s in SIZES])


def cpp_source(data):
    lines = [
        "// Generated by tools/make-icon.py; do not edit.",
        '#include "resources/tray_icon.h"',
        "",
        "namespace qva {",
        "namespace {",
        "alignas(4) constexpr std::uint8_t iconBytes[%d] = {" % len(data),
    ]
    per_line = 24
    for i in range(0, len(data), per_line):
        lines.append("    " + ",".join(str(b) for b in data[i:i + per_line]) + ",")
    lines += [
        "};",
        "}  // namespace",
        "",
        "const std::span<const std::uint8_t> trayIconICO{iconBytes, sizeof iconBytes};",
        "}  // namespace qva",
        "",
    ]
    return "\n".join(lines)


def write_file(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description="Draw the product icon.")
    ap.add_argument("--ico", required=True, help="the .ico file to write")
    ap.add_argument("--cpp", help="also write a C++ source defining qva::trayIconICO")
    args = ap.parse_args(argv)
    ico = make_ico()
    write_file(args.ico, ico)
    if args.cpp:
        write_file(args.cpp, cpp_source(ico).encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
