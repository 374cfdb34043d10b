#!/usr/bin/env python3
"""Draws the Quenmark icon and writes it as quenmark.ico (16, 24, 32, 48 and 256 pixels) and,
for Linux desktops, as PNG files in the hicolor theme's layout (SIZExSIZE/apps/quenmark.png).

    make-icon.py [ICO] [HICOLOR_DIR]

The mark: a teal rounded square holding a white ring with a short tail at its lower right,
a "Q" reduced to two strokes. Everything is computed per pixel with anti-aliasing, so the
file is reproducible from this script alone. Small sizes are stored as 32-bit bitmaps, the
256-pixel one as PNG, as Windows expects.
"""
import math
import os
import struct
import sys
import zlib

TEAL = (0x0E, 0x7C, 0x86)
DEEP = (0x08, 0x55, 0x5E)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(size, x, y, inside, samples=4):
    hits = 0
    for sy in range(samples):
        for sx in range(samples):
            px = (x + (sx + 0.5) / samples) / size
            py = (y + (sy + 0.5) / samples) / size
            hits += inside(px, py)
    return hits / (samples * samples)


def in_square(px, py, radius=0.2, margin=0.04):
    lo, hi = margin, 1 - margin
    cx = min(max(px, lo + radius), hi - radius)
    cy = min(max(py, lo + radius), hi - radius)
    return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2 and lo <= px <= hi and lo <= py <= hi


def in_ring(px, py):
    d = math.hypot(px - 0.47, py - 0.47)
    return 0.19 <= d <= 0.30


def in_tail(px, py):
    # A stroke from inside the ring's lower right out towards the corner.
    ax, ay, bx, by = 0.55, 0.55, 0.78, 0.78
    t = max(0.0, min(1.0, ((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
    return math.hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay))) <= 0.055


def render(size):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            back = coverage(size, x, y, in_square)
            mark = coverage(size, x, y, lambda px, py: in_ring(px, py) or in_tail(px, py))
            shade = y / max(1, size - 1)
            base = tuple(round(TEAL[i] * (1 - shade) + DEEP[i] * shade) for i in range(3))
            colour = tuple(round(base[i] * (1 - mark) + WHITE[i] * mark) for i in range(3))
            alpha = round(255 * max(back, mark * back))
            row.append(colour + (alpha,))
        rows.append(row)
    return rows


def bmp_frame(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def png_frame(size, rows):
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write_ico(path):
    sizes = [16, 24, 32, 48, 256]
    frames = [png_frame(s, render(s)) if s == 256 else bmp_frame(s, render(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(frames))
    offset = 6 + 16 * len(frames)
    for s, data in zip(sizes, frames):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(frames))


def write_hicolor(folder):
    # The sizes desktops look up for application icons in menus, docks and switchers.
    for s in [16, 24, 32, 48, 64, 128, 256]:
        apps = os.path.join(folder, f"{s}x{s}", "apps")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "quenmark.png"), "wb") as f:
            f.write(png_frame(s, render(s)))


if __name__ == "__main__":
    write_ico(sys.argv[1] if len(sys.argv) > 1 else "quenmark.ico")
    if len(sys.argv) > 2:
        write_hicolor(sys.argv[2])
