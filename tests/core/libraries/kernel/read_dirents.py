#!/usr/bin/env python3
"""Checks a dump of directory entry records against the host folder they list.

usage: read_dirents.py DUMP FOLDER BLOCK

DUMP holds what the kernel's getdents calls returned, back to back. Each record is: u32 file
number, u16 record length, u8 type (4 directory, 8 file), u8 name length, the name, a NUL and
padding up to the record length. Records never cross a BLOCK-byte boundary and the last record
of a block reaches to its end. Exits 0 when the names, types and lengths agree with os.listdir.
"""
import os
import struct
import sys


def main():
    dump_path, folder, block = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = open(dump_path, "rb").read()
    problems = []
    if len(data) % block:
        problems.append(f"dump of {len(data)} bytes is not whole {block}-byte blocks")
    seen = {}
    at = 0
    while at + 8 <= len(data):
        fileno, reclen, kind, namlen = struct.unpack_from("<IHBB", data, at)
        name = data[at + 8 : at + 8 + namlen].decode()
        if reclen < 8 + namlen + 1:
            problems.append(f"{name}: record length {reclen} too short")
            break
        if data[at + 8 + namlen] != 0:
            problems.append(f"{name}: name not NUL-terminated")
        if at // block != (at + reclen - 1) // block:
            problems.append(f"{name}: record crosses a block boundary")
        end = at + reclen
        next_fits = end < len(data) and end % block + 8 <= block
        if end % block != 0 and not next_fits:
            problems.append(f"{name}: last record does not reach the block end")
        if name in seen:
            problems.append(f"{name}: listed twice")
        seen[name] = kind
        at = end
    host = os.listdir(folder)
    if sorted(seen) != sorted(host):
        problems.append(f"names {sorted(seen)} != {sorted(host)}")
    for name in host:
        want = 4 if os.path.isdir(os.path.join(folder, name)) else 8
        if seen.get(name) != want:
            problems.append(f"{name}: type {seen.get(name)} != {want}")
    for p in problems:
        print(p)
    print(f"{len(seen)} records checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
