#!/usr/bin/env python3
"""Checks the sprite art's noise and kind layers as read back from the device.

The folder given holds noise.bin (the seven levels of layer 17, BC3 blocks level after
level), kinds.bin (level 0 of layer 16) and expected_kinds.bin (the 1,024 kinds). Each level
is wrapped in a DXT5 .dds and decoded by Pillow; the noise must be NumPy's from the 32-bit
Mersenne Twister seeded with 1234567 within what a BC3 alpha block can hold, and the kind
layer must show each kind in its block. Exits non-zero with a line saying what differs."""

import io
import struct
import sys
from pathlib import Path

import numpy as np
from PIL import Image

F = np.float32


def dds(width, height, blocks):
    header = struct.pack(
        "<4s7I44s8I5I",
        b"DDS ", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, height, width, len(blocks), 0, 0,
        b"\0" * 44,
        32, 0x4, int.from_bytes(b"DXT5", "little"), 0, 0, 0, 0, 0,
        0x1000, 0, 0, 0, 0)
    return Image.open(io.BytesIO(header + blocks)).convert("RGBA")


def noise(side):
    stream = np.random.RandomState(1234567).randint(0, 2**32, size=256, dtype=np.uint32)
    grid = ((stream >> 8).astype(F) * F(2.0**-24)).reshape(16, 16)
    c = F(16) / F(side)
    centres = (c * (np.arange(side, dtype=F) + F(0.5))).astype(F)
    base = np.floor(centres)
    i0 = base.astype(int) % 16
    i1 = (i0 + 1) % 16
    t = (centres - base).astype(F)
    t = (t * t * (F(3) - F(2) * t)).astype(F)
    fy, fx = t[:, None], t[None, :]
    y0, y1, x0, x1 = i0[:, None], i1[:, None], i0[None, :], i1[None, :]
    top = grid[y0, x0] + fx * (grid[y0, x1] - grid[y0, x0])
    bottom = grid[y1, x0] + fx * (grid[y1, x1] - grid[y1, x0])
    value = (top + fy * (bottom - top)).astype(F)
    return np.floor(F(255) * value + F(0.5)).astype(int)


def fail(text):
    print(text)
    sys.exit(1)


def main():
    folder = Path(sys.argv[1])
    data = (folder / "noise.bin").read_bytes()
    at = 0
    for level in range(7):
        side = 512 >> level
        size = side * side
        decoded = np.asarray(dds(side, side, data[at:at + size]))
        at += size
        if decoded[..., :3].any():
            fail(f"noise level {level}: colour not zero")
        expected = noise(side)
        blocks = expected.reshape(side // 4, 4, side // 4, 4)
        span = blocks.max(axis=(1, 3)) - blocks.min(axis=(1, 3))
        allowed = np.repeat(np.repeat(span / 14 + 1, 4, axis=0), 4, axis=1)
        error = np.abs(decoded[..., 3].astype(int) - expected)
        if (error > allowed).any():
            y, x = np.argwhere(error > allowed)[0]
            fail(f"noise level {level} at ({x}, {y}): {decoded[y, x, 3]} against {expected[y, x]}")
        # Seamless: the first and last columns and rows are neighbours in the grid's wrap.
        if level == 0 and abs(int(expected[0, 0]) - int(expected[0, -1])) > 40:
            fail("noise does not wrap")
    kinds = np.frombuffer((folder / "expected_kinds.bin").read_bytes(), np.uint8)
    decoded = np.asarray(dds(512, 512, (folder / "kinds.bin").read_bytes()))
    if decoded[..., :3].any():
        fail("kind layer: colour not zero")
    alpha = decoded[..., 3]
    expected = np.zeros((512, 512), np.uint8)
    for b, kind in enumerate(kinds):
        row, column = b // 128, b % 128
        expected[4 * row:4 * row + 4, 4 * column:4 * column + 4] = kind
        if alpha[4 * row + 1, 4 * column + 1] != kind:
            fail(f"kind {b}: {alpha[4 * row + 1, 4 * column + 1]} against {kind}")
    if (alpha != expected).any():
        y, x = np.argwhere(alpha != expected)[0]
        fail(f"kind layer at ({x}, {y}): {alpha[y, x]} against {expected[y, x]}")
    print("sprite art layers as expected")


if __name__ == "__main__":
    main()
