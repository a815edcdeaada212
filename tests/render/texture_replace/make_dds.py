#!/usr/bin/python3
"""Writes the texture-pack test pictures: DirectDraw Surface files with the DX10 header, in
the published layout (magic, 124-byte header, 20-byte DX10 header, the levels of layer 0
largest first), each level filled from its own seed so that levels differ."""

import struct
import sys
from pathlib import Path

BLOCK = {71: (8, 4), 72: (8, 4), 80: (8, 4), 81: (8, 4), 74: (16, 4), 75: (16, 4),
         77: (16, 4), 78: (16, 4), 83: (16, 4), 84: (16, 4), 95: (16, 4), 96: (16, 4),
         98: (16, 4), 99: (16, 4), 28: (4, 1), 29: (4, 1), 87: (4, 1), 91: (4, 1),
         24: (4, 1), 41: (4, 1), 49: (2, 1), 61: (1, 1), 10: (8, 1)}


def level_size(dxgi, width, height, level):
    size, extent = BLOCK[dxgi]
    w = max(1, width >> level)
    h = max(1, height >> level)
    return size * ((w + extent - 1) // extent) * ((h + extent - 1) // extent)


def write(path, width, height, dxgi, header_mips, data_levels, code=b"DX10", seed=1):
    header = bytearray(148)
    header[0:4] = b"DDS "
    struct.pack_into("<IIIIIII", header, 4, 124, 0x000A1007, height, width,
                     level_size(dxgi, width, height, 0) if dxgi in BLOCK else 0, 0,
                     header_mips)
    struct.pack_into("<II", header, 76, 32, 4)
    header[84:88] = code
    struct.pack_into("<I", header, 108, 0x401008 if header_mips > 1 else 0x1000)
    struct.pack_into("<IIIII", header, 128, dxgi, 3, 0, 1, 0)
    data = bytearray()
    for level in range(data_levels):
        n = level_size(dxgi, width, height, level)
        s = seed * 131 + level * 17
        data += bytes((s + i * 7 + (i >> 8)) & 0xFF for i in range(n))
    Path(path).write_bytes(bytes(header) + bytes(data))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    # Same-size pictures.
    write(out / "bc7_64.dds", 64, 64, 98, 7, 7, seed=2)
    write(out / "rgba8_64_9mips.dds", 64, 64, 28, 9, 7, seed=3)
    write(out / "rgba8_64_short.dds", 64, 64, 28, 4, 2, seed=4)
    write(out / "bc1_64.dds", 64, 64, 71, 7, 7, seed=5)
    # Pictures of other sizes for a 64 x 64 BC1 texture.
    write(out / "bc1_128.dds", 128, 128, 71, 8, 8, seed=6)
    write(out / "bc1_256_14mips.dds", 256, 256, 71, 14, 9, seed=7)
    write(out / "bc1_8.dds", 8, 8, 71, 4, 4, seed=8)
    write(out / "bc1_256x128.dds", 256, 128, 71, 1, 1, seed=9)
    write(out / "bc1_512.dds", 512, 512, 71, 1, 1, seed=10)
    write(out / "bc1_32768.dds", 32768, 32768, 71, 1, 0, seed=11)
    write(out / "bc1_128_short.dds", 128, 128, 71, 8, 3, seed=12)
    write(out / "bc7_128.dds", 128, 128, 98, 8, 8, seed=13)
    # Headers for the scan.
    write(out / "rgba8_2048.dds", 2048, 2048, 28, 1, 0, seed=14)
    write(out / "rgba8_1024x2048.dds", 1024, 2048, 28, 1, 0, seed=15)
    write(out / "dxt1_code.dds", 64, 64, 71, 1, 1, code=b"DXT1", seed=16)
    (out / "short.dds").write_bytes(b"DDS " + bytes(100))


if __name__ == "__main__":
    main(sys.argv[1])
