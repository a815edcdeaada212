#!/usr/bin/python3
"""Reads a texture dump back with Pillow: the .dds (DX10 header) and, when there is one, the
.png of level 0, which must match Pillow's decode of the .dds within 1 per channel."""

import sys
from pathlib import Path

import numpy
from PIL import Image


def main(stem):
    dds = Image.open(stem + ".dds")
    dds.load()
    png_path = Path(stem + ".png")
    if not png_path.exists():
        print("no .png", file=sys.stderr)
        return 1
    png = Image.open(png_path)
    png.load()
    if dds.size != png.size:
        print(f"sizes differ: {dds.size} {png.size}", file=sys.stderr)
        return 1
    a = numpy.asarray(dds.convert("RGBA"), dtype=numpy.int32)
    b = numpy.asarray(png.convert("RGBA"), dtype=numpy.int32)
    worst = int(numpy.abs(a - b).max())
    if worst > 1:
        print(f"the .png differs from the .dds by up to {worst}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
