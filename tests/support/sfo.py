#!/usr/bin/env python3
"""Reads a param.sfo file and prints its entries as JSON, written from the file format alone:
a 20-byte header ("\\0PSF", version, key table offset, data table offset, entry count), then
16-byte entries (key offset u16, format u16, length u32, maximum u32, data offset u32), all
little-endian. Text values are printed without their NUL, integers as numbers, raw bytes as
hexadecimal.

Usage: sfo.py <param.sfo>   (exit status 1 when the file is not a valid parameter file)
"""
import json
import struct
import sys


def parse(data):
    if len(data) < 20 or data[:4] != b"\0PSF":
        raise ValueError("not a param.sfo")
    _, key_table, data_table, count = struct.unpack_from("<IIII", data, 4)
    entries = []
    for i in range(count):
        key_off, fmt, length, maximum, data_off = struct.unpack_from("<HHIII", data, 20 + 16 * i)
        key_start = key_table + key_off
        key_end = data.index(b"\0", key_start)
        key = data[key_start:key_end].decode()
        start = data_table + data_off
        if length > maximum or start + maximum > len(data):
            raise ValueError(f"entry {key} runs past the file")
        raw = data[start:start + length]
        if fmt == 0x0204:
            value = raw.rstrip(b"\0").decode()
        elif fmt == 0x0404:
            value = struct.unpack("<I", raw)[0]
        elif fmt == 0x0004:
            value = raw.hex()
        else:
            raise ValueError(f"entry {key} has format {fmt:#x}")
        entries.append({"key": key, "format": fmt, "max": maximum, "value": value})
    return entries


def main():
    try:
        with open(sys.argv[1], "rb") as f:
            entries = parse(f.read())
    except (OSError, ValueError, struct.error, UnicodeDecodeError) as e:
        print(f"sfo.py: {e}", file=sys.stderr)
        sys.exit(1)
    json.dump(entries, sys.stdout)


if __name__ == "__main__":
    main()
