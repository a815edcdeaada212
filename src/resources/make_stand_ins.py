#!/usr/bin/env python3
"""Draws the built-in pictures and the trophy sound. They are our own simple artwork, made
here so the program ships nothing it has no right to. Run it from this folder to rebuild
bronze.png, gold.png, platinum.png, silver.png, vantor.png and trophy.wav."""

import math
import struct
import zlib


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


def clamp(v):
    return max(0, min(255, int(v)))


def medal(base):
    """A round medal with a lighter rim and a five-pointed star, transparent outside."""
    size = 200
    c = (size - 1) / 2

    def star_inside(dx, dy, outer, inner):
        angle = math.atan2(dx, -dy) % (2 * math.pi / 5)
        half = math.pi / 5
        t = abs(angle - half) / half  # 1 at a point, 0 between points
        limit = inner + (outer - inner) * t
        return math.hypot(dx, dy) <= limit

    def pixel(x, y):
        dx, dy = x - c, y - c
        r = math.hypot(dx, dy)
        if r > 96:
            return (0, 0, 0, 0)
        shade = 0.75 + 0.35 * (-(dx + dy) / (2 * 96))
        if r > 84:
            shade += 0.25
        elif star_inside(dx, dy, 60, 26):
            shade += 0.45
        alpha = 255 if r <= 95 else clamp(255 * (96 - r))
        return (clamp(base[0] * shade), clamp(base[1] * shade), clamp(base[2] * shade), alpha)

    return size, pixel


def icon():
    """A light V on a dark rounded square."""
    size = 256

    def pixel(x, y):
        corner = 40
        cx = min(max(x, corner), size - 1 - corner)
        cy = min(max(y, corner), size - 1 - corner)
        if math.hypot(x - cx, y - cy) > corner:
            return (0, 0, 0, 0)
        u = x / (size - 1)
        v = y / (size - 1)
        # The two strokes of the V meet at the bottom middle.
        left = abs((u - 0.22) - (v - 0.2) * 0.4) < 0.07
        right = abs((0.78 - u) - (v - 0.2) * 0.4) < 0.07
        if 0.2 <= v <= 0.82 and (left or right):
            return (clamp(230 - 40 * v), clamp(160 + 60 * v), 60, 255)
        return (clamp(24 + 20 * v), clamp(28 + 18 * u), clamp(52 + 30 * v), 255)

    return size, pixel


def write_wav(path):
    rate, seconds = 44100, 1.85
    frames = int(rate * seconds)
    notes = [(0.0, 1318.51), (0.12, 1975.53), (0.24, 2637.02)]  # a rising chime
    data = bytearray()
    for i in range(frames):
        t = i / rate
        sample = 0.0
        for start, freq in notes:
            if t >= start:
                age = t - start
                sample += 0.28 * math.exp(-age * 3.2) * math.sin(2 * math.pi * freq * age)
        fade = min(1.0, (seconds - t) / 0.05)
        value = max(-32767, min(32767, int(sample * fade * 32767)))
        # A slight pan: the left channel a touch louder at the start.
        left = int(value * (0.9 + 0.1 * math.cos(t * 3)))
        data.extend(struct.pack("<hh", left, value))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


if __name__ == "__main__":
    for name, color in [("bronze", (176, 110, 60)), ("silver", (180, 184, 192)),
                        ("gold", (214, 170, 40)), ("platinum", (170, 196, 214))]:
        size, pixel = medal(color)
        write_png(name + ".png", size, size, pixel)
    size, pixel = icon()
    write_png("vantor.png", size, size, pixel)
    write_wav("trophy.wav")
