#!/usr/bin/env python3
"""Reads a param.sfo file and prints its entries as JSON, written from the file format alone:
a 20-byte header ("\\0PSF", version, key table offset, data table offset, entry count), then
16-byte entries (key offset u16, format u16, length u32, maximum u32, data offset u32), all
little-endian. Text values are printed without their NUL, integers as numbers, raw bytes as
hexadecimal.

It also writes one, laid out the same way: entries sorted by key, the key table padded to four
bytes, each text stored with its NUL in a slot of its length rounded up to four bytes (integers
take four).

Usage: sfo.py <param.sfo>   (exit status 1 when the file is not a valid parameter file)
       sfo.py --write <param.sfo> s:KEY=TEXT... i:KEY=NUMBER...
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


def build(entries):
    """The bytes of a param.sfo holding entries, a list of (key, value) with text or int values."""
    entries = sorted(entries, key=lambda e: e[0])
    keys = b""
    data = b""
    table = b""
    for key, value in entries:
        if isinstance(value, int):
            fmt, raw, maximum = 0x0404, struct.pack("<I", value), 4
        else:
            raw = value.encode() + b"\0"
            fmt, maximum = 0x0204, (len(raw) + 3) & ~3
        table += struct.pack("<HHIII", len(keys), fmt, len(raw), maximum, len(data))
        keys += key.encode() + b"\0"
        data += raw.ljust(maximum, b"\0")
    keys = keys.ljust((len(keys) + 3) & ~3, b"\0")
    key_table = 20 + len(table)
    data_table = key_table + len(keys)
    header = b"\0PSF" + struct.pack("<IIII", 0x101, key_table, data_table, len(entries))
    return header + table + keys + data


def write_main(path, items):
    entries = []
    for item in items:
        kind, _, rest = item.partition(":")
        key, eq, value = rest.partition("=")
        if kind not in ("s", "i") or not key or not eq:
            print(f"sfo.py: bad entry {item!r} (s:KEY=TEXT or i:KEY=NUMBER)", file=sys.stderr)
            sys.exit(2)
        entries.append((key, int(value, 0) if kind == "i" else value))
    with open(path, "wb") as f:
        f.write(build(entries))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--write":
        write_main(sys.argv[2], sys.argv[3:])
        return
    try:
        with open(sys.argv[1], "rb") as f:
            entries = parse(f.read())
    except (OSError, ValueError, struct.error, UnicodeDecodeError) as e:
        print(f"sfo.py: {e}", file=sys.stderr)
        sys.exit(1)
    json.dump(entries, sys.stdout)


if __name__ == "__main__":
    main()
