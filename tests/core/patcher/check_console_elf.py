#!/usr/bin/env python3
"""Checks a console executable made by make_console_elf (and its SELF copy) with readelf and a
small independent reader of the console's dynamic table."""

import hashlib
import base64
import struct
import subprocess
import sys

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def nid(name):
    digest = hashlib.sha1(name.encode() + bytes.fromhex("518D64A635DED8C1E6B039B1C3E55230")).digest()
    return base64.b64encode(digest[:8][::-1]).decode().rstrip("=").replace("/", "-")


def program_headers(data, base=0):
    phoff, = struct.unpack_from("<Q", data, base + 32)
    phnum, = struct.unpack_from("<H", data, base + 56)
    return [struct.unpack_from("<IIQQQQQQ", data, base + phoff + 56 * i) for i in range(phnum)]


def main(elf_path, self_path):
    header = subprocess.run(["readelf", "-h", "-l", "-W", elf_path], capture_output=True,
                            text=True).stdout
    check("OS Specific: (fe10)" in header, "ELF type is not 0xFE10")
    check("UNIX - FreeBSD" in header, "OS/ABI is not 9")
    for kind in ("LOOS+0x1000000", "LOOS+0x1000001", "TLS", "DYNAMIC", "LOAD"):
        check(kind in header, f"no {kind} program header")

    data = open(elf_path, "rb").read()
    phdrs = program_headers(data)
    by_type = {p[0]: p for p in phdrs}
    lib = by_type[0x61000000]
    blob = data[lib[2]:lib[2] + lib[5]]
    dyn_ph = by_type[2]
    check(lib[2] <= dyn_ph[2] and dyn_ph[2] + dyn_ph[5] <= lib[2] + lib[5],
          "the dynamic table is not inside the library data segment")
    dyn = data[dyn_ph[2]:dyn_ph[2] + dyn_ph[5]]
    tags = {}
    for i in range(0, len(dyn), 16):
        tag, value = struct.unpack_from("<qQ", dyn, i)
        tags.setdefault(tag, []).append(value)
    strtab = blob[tags[0x61000035][0]:tags[0x61000035][0] + tags[0x61000037][0]]

    def string(offset):
        return strtab[offset:strtab.index(b"\0", offset)].decode()

    check(sorted(string(v & 0xFFFFFFFF) for v in tags[0x61000015]) == ["libSceTest", "libkernel"],
          "import libraries")
    check(sorted(string(v & 0xFFFFFFFF) for v in tags[0x6100000F]) ==
          ["libSceTest", "libSceTestModule", "libkernel"], "needed modules")

    symtab = blob[tags[0x61000039][0]:tags[0x61000039][0] + tags[0x6100003F][0]]
    names = [string(struct.unpack_from("<I", symtab, i)[0]) for i in range(24, len(symtab), 24)]
    check(len(names) == 3, f"symbol count {len(names)}")
    nids = {name.split("#")[0] for name in names}
    for imported in ("sceKernelGetpid", "sceTestAdd", "g_test_counter"):
        check(nid(imported) in nids, f"no NID for {imported}")
    check(all(len(n.split("#")) == 3 for n in names), "symbol names are not NID#L#M")

    types = set()
    for rel_tag, size_tag in ((0x6100002F, 0x61000031), (0x61000029, 0x6100002D)):
        start, size = tags[rel_tag][0], tags[size_tag][0]
        for i in range(start, start + size, 24):
            _, info, _ = struct.unpack_from("<QQq", blob, i)
            types.add(info & 0xFFFFFFFF)
    check({1, 6, 7, 8} <= types, f"relocation types {sorted(types)}")

    param = by_type[0x61000001]
    check(data[param[2] + 8:param[2] + 12] == b"ORBI", "process parameters magic")
    check(struct.unpack_from("<I", data, param[2] + 16)[0] == 0x05050031, "SDK version")
    tls = by_type[7]
    check(tls[6] >= 36 and tls[5] == 4, "TLS segment sizes")

    # The SELF: same ELF header and program headers, entries pointing at the same bytes.
    wrapped = open(self_path, "rb").read()
    check(wrapped[:4] == bytes.fromhex("4F153D1D"), "SELF magic")
    count, = struct.unpack_from("<H", wrapped, 24)
    elf_at = 32 + 32 * count
    check(wrapped[elf_at:elf_at + 4] == b"\x7fELF", "ELF header after the SELF entries")
    self_phdrs = program_headers(wrapped, elf_at)
    check([p[0] for p in self_phdrs] == [p[0] for p in phdrs], "SELF program headers")
    for i in range(count):
        props, offset, filesz, memsz = struct.unpack_from("<QQQQ", wrapped, 32 + 32 * i)
        index = props >> 20
        ph = self_phdrs[index]
        check(filesz == ph[5], f"entry {i} size")
        check(wrapped[offset:offset + filesz] == data[phdrs[index][2]:phdrs[index][2] + ph[5]],
              f"entry {i} bytes")
    self_param = [p for p in self_phdrs if p[0] == 0x61000001][0]
    load = [p for p in self_phdrs if p[0] == 1 and p[3] <= self_param[3] < p[3] + p[6]][0]
    entry = [struct.unpack_from("<QQQQ", wrapped, 32 + 32 * i) for i in range(count)
             if self_phdrs[struct.unpack_from("<Q", wrapped, 32 + 32 * i)[0] >> 20] == load][0]
    at = entry[1] + self_param[3] - load[3]
    version, = struct.unpack_from("<I", wrapped, at + 16)
    check(version == 0x05050031, f"SDK version {version:#x}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
