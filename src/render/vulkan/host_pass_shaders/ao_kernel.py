#!/usr/bin/env python3
"""Writes the occlusion shader's kernel include: the 192 specialisation constants (64 offset
pairs at ids 0-127, 64 heights at ids 128-191) and the 64 unrolled tap calls.

Usage: ao_kernel.py OUTPUT"""

import sys

TAPS = 64


def main():
    lines = ["// Written at build time by ao_kernel.py: the occlusion kernel as specialisation",
             "// constants and its unrolled taps.", ""]
    for k in range(2 * TAPS):
        lines.append(f"layout(constant_id = {k}) const float K{k} = 0.0;")
    for t in range(TAPS):
        k = 2 * TAPS + t
        lines.append(f"layout(constant_id = {k}) const float K{k} = 0.0;")
    lines += ["", "void Taps() {"]
    for t in range(TAPS):
        lines.append(f"    Tap(K{2 * t}, K{2 * t + 1}, K{2 * TAPS + t});")
    lines += ["}", ""]
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
