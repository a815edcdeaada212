#!/usr/bin/env python3
"""The directory search worked out independently: lists a title folder's slot folders, keeps
those whose lower-cased name fully matches the lower-cased pattern ("_" one character, "%" any
run), sorts them by one key with Python's stable sort and reverses the list for descending
order. Prints the names as a JSON list.

Usage: search_oracle.py <title folder> <JSON list of [pattern or null, key 0-5, order 0-1]>
prints one list of names per query.
"""
import json
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "support"))
import sfo  # noqa: E402

BLOCK = 32768


def folder_size(path):
    total = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            if os.path.isfile(full) and not os.path.islink(full):
                total += os.path.getsize(full)
    return total


def search(folder, pattern, key, order):
    names = []
    if os.path.isdir(folder):
        for entry in os.scandir(folder):
            if not entry.is_dir() or entry.name.startswith("sce_"):
                continue
            if not os.path.exists(os.path.join(entry.path, "sce_sys", "param.sfo")):
                continue
            names.append(entry.name)
    if pattern:
        rx = "".join("." if c == "_" else ".*" if c == "%" else re.escape(c)
                     for c in pattern.lower())
        names = [n for n in names if re.fullmatch(rx, n.lower(), re.S)]
    values = {}
    for n in names:
        path = os.path.join(folder, n, "sce_sys", "param.sfo")
        entries = {e["key"]: e["value"] for e in sfo.parse(open(path, "rb").read())}
        user = entries.get("SAVEDATA_LIST_PARAM", 0)
        user = user - (1 << 32) if user >= 1 << 31 else user
        raw = entries.get("SAVEDATA_BLOCKS")
        total = struct.unpack("<Q", bytes.fromhex(raw))[0] if raw and len(raw) >= 16 else 32768
        blocks = struct.unpack("<i", struct.pack("<I", total & 0xFFFFFFFF))[0]
        blocks = min(max(blocks, 96), 32768)  # the console's range of slot sizes
        used = folder_size(os.path.join(folder, n)) // BLOCK
        free = max(blocks - used, 0)
        mtime = int(os.stat(path).st_mtime)
        values[n] = {0: n.encode(), 1: user, 2: blocks, 3: mtime, 5: free}
    if key != 4:
        names = sorted(names, key=lambda n: values[n][key])
    if order == 1:
        names.reverse()
    return names


def main():
    folder = sys.argv[1]
    queries = json.loads(sys.argv[2])
    json.dump([search(folder, p, k, o) for p, k, o in queries], sys.stdout)


if __name__ == "__main__":
    main()
