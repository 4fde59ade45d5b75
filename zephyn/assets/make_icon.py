#!/usr/bin/env python3
"""Draws the relay tool's application icon, icon.png (192 x 192 RGBA): a
breeze that carries a connection from one node to another on a deep teal
tile. Standard library only; run it again to regenerate the committed file."""

import math
import struct
import sys
import zlib

SIZE = 192


def clamp(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def rounded_rect(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    inside = min(max(qx, qy), 0)
    return outside + inside - radius


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = 0 if t < 0 else 1 if t > 1 else t
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def wave(n=80):
    """The breeze: one and a half periods of a sine between the two nodes."""
    pts = []
    for i in range(n + 1):
        t = i / n
        x = 62 + t * 58
        y = 96 - 18 * math.sin(t * math.pi * 2)
        pts.append((x, y))
    return pts


def triangle_sd(px, py, pts):
    """Approximate signed distance to a convex triangle."""
    d = -1e9
    mx = sum(p[0] for p in pts) / 3
    my = sum(p[1] for p in pts) / 3
    for i in range(3):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % 3]
        ex, ey = bx - ax, by - ay
        length = math.hypot(ex, ey)
        nx, ny = ey / length, -ex / length
        if (mx - ax) * nx + (my - ay) * ny > 0:  # make the normal point outwards
            nx, ny = -nx, -ny
        d = max(d, (px - ax) * nx + (py - ay) * ny)
    return d


def render():
    curve = wave()
    lines = [(curve[i], curve[i + 1]) for i in range(len(curve) - 1)]
    # Wind streaks above and below the breeze.
    streaks = [((58, 52), (112, 52)), ((80, 140), (134, 140))]
    arrow = [(140, 96), (118, 83), (118, 109)]
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            px, py = x + 0.5, y + 0.5
            tile = clamp(0.5 - rounded_rect(px, py, 96, 96, 92, 40))
            if tile == 0:
                row += b"\0\0\0\0"
                continue
            # Diagonal gradient from teal to deep blue.
            g = (px + py) / (2 * SIZE)
            r = (20 * (1 - g) + 30 * g)
            gr = (150 * (1 - g) + 64 * g)
            b = (136 * (1 - g) + 175 * g)
            # A soft light in the upper left.
            glow = clamp(1 - math.hypot(px - 50, py - 40) / 150) * 0.18
            r, gr, b = r + (255 - r) * glow, gr + (255 - gr) * glow, b + (255 - b) * glow

            fg = 0.0
            fg = max(fg, clamp(0.5 - (math.hypot(px - 44, py - 96) - 17)))  # source node
            fg = max(fg, clamp(0.5 - (abs(math.hypot(px - 160, py - 96) - 12) - 5)))  # target ring
            d = min(segment_distance(px, py, a[0], a[1], c[0], c[1]) for a, c in lines)
            fg = max(fg, clamp(0.5 - (d - 5.5)))
            for a, c in streaks:
                fg = max(fg, 0.55 * clamp(0.5 - (segment_distance(px, py, a[0], a[1], c[0], c[1]) - 3.5)))
            fg = max(fg, clamp(0.5 - triangle_sd(px, py, arrow)))

            r, gr, b = (r + (255 - r) * fg, gr + (255 - gr) * fg, b + (255 - b) * fg)
            row += bytes([round(r), round(gr), round(b), round(255 * tile)])
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "icon.png"
    with open(out, "wb") as f:
        f.write(png(render()))
