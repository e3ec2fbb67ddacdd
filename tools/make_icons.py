#!/usr/bin/env python3
"""Draws the Corvane Remote application icon and writes the PNG and ICO files.

The artwork is a monitor on a small stand with a pointer arrow on its screen,
white with a dark outline on a transparent background, so that it stands out on
light panels and taskbars as well as on dark ones. Every size is drawn from the geometry
directly rather than scaled from the largest image, so the small sizes get
whole-pixel strokes on whole-pixel edges and stay sharp. Below 32 px an
anti-aliased pointer turns into a grey smudge, so those sizes use pointers laid
out pixel by pixel instead.

Rendering is exact horizontally (each sub-row is a set of covered x-intervals,
whose overlap with every pixel is measured) and supersampled vertically, which
gives clean anti-aliasing on the curves and diagonals at little cost.

Only the standard library is used, and the output is byte-for-byte the same on
every run, so the generated files can be committed and rebuilt without churn.

Usage: make_icons.py [--out-dir DIR]   (default: the repository's resources/)
"""

from __future__ import annotations

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (256, 128, 64, 48, 32, 24, 16)

# Sub-rows per pixel row. Horizontal coverage is exact, so this only limits how
# finely the near-horizontal parts of curves are shaded.
SUBROWS = 16

Span = tuple[float, float]


# --- Geometry: every shape answers "which x-intervals do you cover at height y?"


def rounded_rect_span(y: float, left: float, top: float, right: float, bottom: float,
                      radius: float) -> list[Span]:
    if y < top or y >= bottom:
        return []
    radius = min(radius, (right - left) / 2, (bottom - top) / 2)
    inset = 0.0
    if radius > 0:
        if y < top + radius:
            dy = top + radius - y
        elif y > bottom - radius:
            dy = y - (bottom - radius)
        else:
            dy = 0.0
        inset = radius - math.sqrt(max(0.0, radius * radius - dy * dy))
    return [(left + inset, right - inset)]


def polygon_spans(y: float, points: list[tuple[float, float]]) -> list[Span]:
    """Even-odd scanline fill of a simple polygon."""
    xs = []
    n = len(points)
    for i in range(n):
        x0, y0 = points[i]
        x1, y1 = points[(i + 1) % n]
        if y0 == y1:
            continue
        # Half-open in y so a vertex shared by two edges is counted once.
        if (y0 <= y < y1) or (y1 <= y < y0):
            xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    xs.sort()
    return [(xs[i], xs[i + 1]) for i in range(0, len(xs) - 1, 2)]


def subtract(spans: list[Span], holes: list[Span]) -> list[Span]:
    out = []
    for a, b in spans:
        pieces = [(a, b)]
        for h0, h1 in holes:
            next_pieces = []
            for p0, p1 in pieces:
                if h1 <= p0 or h0 >= p1:
                    next_pieces.append((p0, p1))
                    continue
                if h0 > p0:
                    next_pieces.append((p0, h0))
                if h1 < p1:
                    next_pieces.append((h1, p1))
            pieces = next_pieces
        out.extend(pieces)
    return out


def union(spans: list[Span]) -> list[Span]:
    merged: list[Span] = []
    for a, b in sorted(s for s in spans if s[1] > s[0]):
        if merged and a <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


# Classic pointer outline, tip at the origin, in units of its own height.
_ARROW = [
    (0.0, 0.0),
    (0.0, 0.86),
    (0.22, 0.66),
    (0.37, 1.0),
    (0.52, 0.93),
    (0.37, 0.61),
    (0.64, 0.61),
]

# Pixel-drawn pointers for the sizes where the outline above is too small to
# read; "X" is a fully covered pixel, the first one being the tip.
_PIXEL_ARROWS = {
    16: [
        "X....",
        "XX...",
        "XXX..",
        "XXXX.",
        "XXXXX",
        "..XX.",
        "...X.",
    ],
    24: [
        "X......",
        "XX.....",
        "XXX....",
        "XXXX...",
        "XXXXX..",
        "XXXXXX.",
        "XXXX...",
        "X..XX..",
        "...XX..",
    ],
}


class IconArt:
    """The artwork laid out for one pixel size."""

    def __init__(self, size: int):
        s = float(size)
        # One sixteenth of the size, but never below one whole pixel, and always
        # whole pixels so straight strokes land exactly on the pixel grid.
        self.stroke = w = float(max(1, round(s / 16)))

        def snap(v: float) -> float:
            return float(round(v))

        # Monitor bezel: the frame is the outer rounded rectangle minus the
        # inner one, which keeps the stroke width exact along the straight
        # sides and concentric in the corners.
        self.left = snap(s * 0.02)
        self.right = s - self.left
        self.top = snap(s * 0.08)
        self.bottom = snap(s * 0.72)
        self.radius = s * 0.07
        self.inner_radius = max(0.0, self.radius - w)

        # Stand: a neck down from the bezel to a rounded foot.
        neck_w = max(w, snap(s * 0.12))
        if (size - neck_w) % 2:
            neck_w += 1  # keep the neck centred on whole pixels
        self.neck = ((s - neck_w) / 2, self.bottom, (s + neck_w) / 2,
                     snap(s * 0.86))
        foot_half = snap(s * 0.25)
        self.foot = (s / 2 - foot_half, self.neck[3], s / 2 + foot_half,
                     self.neck[3] + w)

        # Pointer, its tip on a pixel corner so its vertical edge is crisp.
        screen_h = (self.bottom - w) - (self.top + w)
        tip_x = snap(s * 0.40)
        self.pixel_arrow = _PIXEL_ARROWS.get(size)
        if self.pixel_arrow:
            self.arrow = []
            self.tip = (int(tip_x),
                        int(self.top + w) + (int(screen_h) - len(self.pixel_arrow)) // 2)
        else:
            arrow_h = screen_h * 0.72
            tip_y = snap(self.top + w + (screen_h - arrow_h) / 2)
            self.arrow = [(tip_x + x * arrow_h, tip_y + y * arrow_h) for x, y in _ARROW]

    def spans(self, y: float) -> list[Span]:
        w = self.stroke
        frame = subtract(
            rounded_rect_span(y, self.left, self.top, self.right, self.bottom, self.radius),
            rounded_rect_span(y, self.left + w, self.top + w, self.right - w,
                              self.bottom - w, self.inner_radius))
        parts = frame
        parts += rounded_rect_span(y, *self.neck, 0.0)
        parts += rounded_rect_span(y, *self.foot, w / 2)
        if self.pixel_arrow:
            row = math.floor(y) - self.tip[1]
            if 0 <= row < len(self.pixel_arrow):
                parts += [(self.tip[0] + c, self.tip[0] + c + 1.0)
                          for c, ch in enumerate(self.pixel_arrow[row]) if ch == "X"]
        else:
            parts += polygon_spans(y, self.arrow)
        return union(parts)


def render(size: int) -> bytes:
    """Returns straight-alpha RGBA rows: the white shape over its dark outline."""
    art = IconArt(size)
    coverage = [[0.0] * size for _ in range(size)]
    for py in range(size):
        row = coverage[py]
        for sub in range(SUBROWS):
            y = py + (sub + 0.5) / SUBROWS
            for a, b in art.spans(y):
                a = max(0.0, a)
                b = min(float(size), b)
                if b <= a:
                    continue
                first = int(math.floor(a))
                last = min(size - 1, int(math.ceil(b)) - 1)
                for px in range(first, last + 1):
                    overlap = min(b, px + 1.0) - max(a, float(px))
                    if overlap > 0:
                        row[px] += overlap / SUBROWS
    outline = dilate(coverage, outline_radius(size))
    out = bytearray()
    for row, outer_row in zip(coverage, outline):
        for c, d in zip(row, outer_row):
            # The white shape over its dark outline ("over" in straight alpha).
            alpha = c + d * (1 - c)
            if alpha <= 0:
                # Fully transparent pixels stay white, so naive (non-premultiplied)
                # scaling by other software pulls in no colour of its own.
                out += bytes((255, 255, 255, 0))
                continue
            value = (255 * c + OUTLINE * d * (1 - c)) / alpha
            v = max(0, min(255, round(value)))
            out += bytes((v, v, v, max(0, min(255, round(alpha * 255)))))
    return bytes(out)


# The outline's grey: dark enough to stand out from a light panel by far more
# than 3:1, while the white shape stands out from a dark one.
OUTLINE = 0x1C


def outline_radius(size: int) -> float:
    """Half a stroke wide, and at least one pixel: visible at 16 px too."""
    return float(max(1, round(size / 32)))


def dilate(coverage: list[list[float]], radius: float) -> list[list[float]]:
    """Grey-scale dilation by a disc with a soft (anti-aliased) edge."""
    size = len(coverage)
    reach = int(math.ceil(radius + 1))
    weights = []
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            w = min(1.0, max(0.0, radius + 1 - math.hypot(dx, dy)))
            if w > 0:
                weights.append((dy, dx, w))
    out = [[0.0] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            best = 0.0
            for dy, dx, w in weights:
                yy, xx = y + dy, x + dx
                if 0 <= yy < size and 0 <= xx < size:
                    v = coverage[yy][xx] * w
                    if v > best:
                        best = v
            out[y][x] = best
    return out


# --- File formats


def png_bytes(size: int, rgba: bytes) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    # 8-bit depth, colour type 6 (RGBA), default compression/filter, no interlace.
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images: list[tuple[int, bytes]]) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, data in images:
        # A size byte of 0 means 256. Planes and bit count are filled in because
        # resource compilers copy them into the icon group instead of looking
        # inside PNG data.
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in images)


def main(argv: list[str]) -> int:
    default_out = Path(__file__).resolve().parent.parent / "resources"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out-dir", type=Path, default=default_out)
    args = parser.parse_args(argv)

    icons_dir = args.out_dir / "icons"
    icons_dir.mkdir(parents=True, exist_ok=True)
    images = []
    for size in SIZES:
        data = png_bytes(size, render(size))
        (icons_dir / f"app-{size}.png").write_bytes(data)
        images.append((size, data))
    (args.out_dir / "app.ico").write_bytes(ico_bytes(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
