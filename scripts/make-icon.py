#!/usr/bin/env python3
"""Draws the worker's program icon, src/worker/zent-gpu-worker.ico.

A green "Z" on a dark rounded square, at the sizes Windows asks for
(16, 24, 32, 48 and 256 pixels; the largest as PNG, the others as 32-bit
bitmaps). Drawn by this script rather than by hand so that the file can be
made again; run it after changing the drawing and commit the result.
"""
import struct
import sys
import zlib

BACK = (17, 24, 39)     # #111827
MARK = (22, 163, 74)    # #16A34A, the tray's "mining" green
SUPER = 4               # samples per pixel along each axis


def inside(x, y):
    """Which colour covers the point (x, y) of the unit square: None, BACK or MARK."""
    r = 0.18  # corner radius
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    left, right, top, bottom, bar = 0.24, 0.76, 0.22, 0.78, 0.13
    if left <= x <= right and (top <= y <= top + bar or bottom - bar <= y <= bottom):
        return MARK
    if top + bar <= y <= bottom - bar:
        # The diagonal from the top bar's right end to the bottom bar's left end.
        t = (y - (top + bar)) / ((bottom - bar) - (top + bar))
        centre = right - 0.06 - t * (right - left - 0.12)
        if abs(x - centre) <= 0.085 and left <= x <= right:
            return MARK
    return BACK


def pixels(size):
    """Rows top-down of (r, g, b, a), supersampled."""
    rows = []
    n = SUPER * SUPER
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = inside((px + (sx + 0.5) / SUPER) / size, (py + (sy + 0.5) / SUPER) / size)
                    if c is None:
                        continue
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 1
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], 255 * acc[3] // n))
        rows.append(row)
    return rows


def bmp_entry(size):
    rows = pixels(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    color = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4  # the AND mask: all zero, the alpha decides
    return header + color + bytes(stride * size)


def png_entry(size):
    rows = pixels(size)
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(out):
    sizes = [16, 24, 32, 48, 256]
    images = [png_entry(s) if s == 256 else bmp_entry(s) for s in sizes]
    head = struct.pack("<HHH", 0, 1, len(sizes))
    offset = len(head) + 16 * len(sizes)
    entries = b""
    for s, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(head + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/worker/zent-gpu-worker.ico")
