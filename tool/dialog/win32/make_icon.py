#!/usr/bin/env python3
"""Draws the application icon and writes it as tressel.ico (Python standard library only).

The picture: a twisted three-strand cord (a tress) in light strands over a teal tile. It is
drawn, not scaled, at every size the shell asks for, so the small sizes stay sharp. Sizes up
to 64 are stored as 32-bit bitmaps with alpha, 256 as PNG, as the icon format allows.

Usage: tool/dialog/win32/make_icon.py [output.ico]   (default: tressel.ico beside this script)
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
TILE_TOP = (22, 128, 140)
TILE_BOTTOM = (9, 72, 86)
OUTLINE = (6, 44, 52)
STRAND_LIGHT = (246, 252, 250)
STRAND_SHADE = (150, 205, 205)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, color, alpha):
    """Source-over compositing of a straight-alpha colour onto a premultiplied pixel."""
    r, g, b, a = dst
    return (color[0] * alpha + r * (1 - alpha), color[1] * alpha + g * (1 - alpha),
            color[2] * alpha + b * (1 - alpha), alpha + a * (1 - alpha))


def render(size):
    samples = 4 if size <= 64 else 3
    margin = max(0.5, size * 0.04)
    radius = size * 0.22
    # Strand geometry, in pixels: a cord across the tile, two turns.
    half_width = max(1.0, size * 0.062)
    outline = max(0.55, size * 0.028)
    amplitude = size * 0.19
    turns = 1.0
    centre_y = size / 2
    left, right = margin + size * 0.14, size - margin - size * 0.14
    k = 2 * math.pi * turns / (right - left)
    phases = (0.0, 2 * math.pi / 3, 4 * math.pi / 3)

    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    y = py + (sy + 0.5) / samples
                    pixel = (0.0, 0.0, 0.0, 0.0)
                    # The tile: a rounded square with a vertical gradient.
                    qx = max(abs(x - size / 2) - (size / 2 - margin - radius), 0.0)
                    qy = max(abs(y - size / 2) - (size / 2 - margin - radius), 0.0)
                    if math.hypot(qx, qy) <= radius:
                        pixel = over(pixel, mix(TILE_TOP, TILE_BOTTOM, y / size), 1.0)
                        # The strands, back to front by their depth on the helix.
                        if left - half_width <= x <= right + half_width:
                            cx = min(max(x, left), right)
                            strands = []
                            for phase in phases:
                                angle = k * (cx - left) + phase
                                f = centre_y + amplitude * math.sin(angle)
                                slope = amplitude * k * math.cos(angle)
                                distance = abs(y - f) / math.sqrt(1 + slope * slope)
                                if x != cx:
                                    distance = math.hypot(distance, x - cx)
                                strands.append((math.cos(angle), distance))
                            for depth, distance in sorted(strands):
                                if distance <= half_width + outline:
                                    pixel = over(pixel, OUTLINE, 1.0)
                                if distance <= half_width:
                                    light = 0.5 + 0.5 * depth
                                    edge = distance / half_width
                                    pixel = over(pixel, mix(STRAND_SHADE, STRAND_LIGHT, light * (1 - 0.5 * edge * edge)), 1.0)
                    for i in range(4):
                        acc[i] += pixel[i]
            n = samples * samples
            a = acc[3] / n
            if a > 0:
                row.append(tuple(int(round(min(255, acc[i] / n / a))) for i in range(3)) + (int(round(a * 255)),))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def bitmap_entry(pixels):
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(pixels):  # bottom-up
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4  # the AND mask: unused with alpha, but required
    return header + bytes(colour) + bytes(mask_row * size)


def png_entry(pixels):
    size = len(pixels)
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "tressel.ico")
    images = []
    for size in SIZES:
        pixels = render(size)
        images.append((size, png_entry(pixels) if size >= 256 else bitmap_entry(pixels)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    with open(out, "wb") as f:
        f.write(directory + body)
    # A preview for people: the 256 image as PNG beside the icon, when asked for.
    if os.environ.get("TRESSEL_ICON_PREVIEW"):
        with open(os.environ["TRESSEL_ICON_PREVIEW"], "wb") as f:
            f.write(images[-1][1])


if __name__ == "__main__":
    main()
