#!/usr/bin/env python3
"""Builds console-format test executables from small freestanding C or assembly programs.

The sources are compiled with the host gcc as a position-independent executable linked against a
throw-away stub library that defines every import, so the linker emits ordinary dynamic
relocations (RELATIVE, 64, GLOB_DAT, JUMP_SLOT). The linked file is then rewritten into the
console's layout:

  * ELF type 0xFE10 (dynamic executable), OS/ABI 9, no section headers;
  * the loadable segments, the TLS segment and the EH frame header as linked (16 KiB pages);
  * a process-parameter segment (0x61000001): 0x50 bytes, magic "ORBI", SDK version at byte 16;
  * a dynamic-library-data segment (0x61000000) that holds the string table, the symbol table,
    the relocations, the hash table and the dynamic table, which PT_DYNAMIC points into; every
    "address" tag of that table is an offset into the segment, except DT_SCE_PLTGOT, INIT, FINI;
  * imports as symbols named "NID#L#M" (NID of the name, base64 ids of library and module).

With --self the ELF is wrapped in a fake-signed SELF: magic 4F 15 3D 1D, a 32-byte header,
32-byte entries (props with the program-header index in bits 20 and up, file offset, file size,
memory size) for the loadable and library-data segments, then the ELF header and program headers.

Thread-local variables use the local-exec model: the executable's TLS block lies directly below
the thread pointer, at tp - AlignUp(TLS memory size, TLS alignment).
"""

import argparse
import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

NID_SUFFIX = bytes.fromhex("518D64A635DED8C1E6B039B1C3E55230")
ID_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"

PT_LOAD, PT_DYNAMIC, PT_TLS = 1, 2, 7
PT_GNU_EH_FRAME = 0x6474E550
PT_SCE_DYNLIBDATA, PT_SCE_PROCPARAM = 0x61000000, 0x61000001

DT_NULL, DT_NEEDED, DT_INIT, DT_FINI = 0, 1, 12, 13
DT_SCE_FINGERPRINT = 0x61000007
DT_SCE_ORIGINAL_FILENAME = 0x61000009
DT_SCE_MODULE_INFO = 0x6100000D
DT_SCE_NEEDED_MODULE = 0x6100000F
DT_SCE_MODULE_ATTR = 0x61000011
DT_SCE_EXPORT_LIB = 0x61000013
DT_SCE_IMPORT_LIB = 0x61000015
DT_SCE_IMPORT_LIB_ATTR = 0x61000019
DT_SCE_HASH = 0x61000025
DT_SCE_PLTGOT = 0x61000027
DT_SCE_JMPREL = 0x61000029
DT_SCE_PLTREL = 0x6100002B
DT_SCE_PLTRELSZ = 0x6100002D
DT_SCE_RELA = 0x6100002F
DT_SCE_RELASZ = 0x61000031
DT_SCE_RELAENT = 0x61000033
DT_SCE_STRTAB = 0x61000035
DT_SCE_STRSZ = 0x61000037
DT_SCE_SYMTAB = 0x61000039
DT_SCE_SYMENT = 0x6100003B
DT_SCE_HASHSZ = 0x6100003D
DT_SCE_SYMTABSZ = 0x6100003F
DT_RELA = 7

R_NONE, R_64, R_GLOB_DAT, R_JUMP_SLOT, R_RELATIVE = 0, 1, 6, 7, 8
PAGE = 0x4000


class BuildError(Exception):
    pass


def nid_of(name: str) -> str:
    digest = hashlib.sha1(name.encode() + NID_SUFFIX).digest()
    return base64.b64encode(digest[:8][::-1]).decode().rstrip("=").replace("/", "-")


def encode_id(value: int) -> str:
    text = ID_ALPHABET[value % 64]
    value //= 64
    while value:
        text = ID_ALPHABET[value % 64] + text
        value //= 64
    return text


def align_up(value: int, align: int) -> int:
    return (value + align - 1) // align * align if align > 1 else value


class Import:
    def __init__(self, text: str):
        kind = "func"
        if text.endswith(":object"):
            text, kind = text[: -len(":object")], "object"
        parts = text.split("@")
        if len(parts) not in (2, 3) or not all(parts):
            raise BuildError(f"bad import '{text}': use NAME@LIBRARY[@MODULE][:object]")
        self.name = parts[0]
        self.library = parts[1]
        self.module = parts[2] if len(parts) == 3 else parts[1]
        self.kind = kind
        if not self.name.isidentifier():
            raise BuildError(f"bad import name '{self.name}': it must be a C identifier")
        self.nid = nid_of(self.name)
        self.c_name = self.name


class LinkedElf:
    """The few parts of a host x86-64 ELF file this tool reads."""

    def __init__(self, data: bytes):
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 2:
            raise BuildError("linked output is not a 64-bit ELF file")
        (self.type, _, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.phdrs = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
                      for i in range(phnum)]
        self.sections = {}
        raw = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
               for i in range(shnum)]
        names = raw[shstrndx]
        for sh in raw:
            self.sections[self.cstr(names[4] + sh[0])] = sh

    def cstr(self, offset: int) -> str:
        end = self.data.index(b"\0", offset)
        return self.data[offset:end].decode()

    def section_bytes(self, name: str) -> bytes:
        sh = self.sections.get(name)
        if sh is None:
            return b""
        return self.data[sh[4]:sh[4] + sh[5]]

    def dynsyms(self):
        sh = self.sections.get(".dynsym")
        if sh is None:
            return []
        strtab = self.sections[".dynstr"][4]
        out = []
        for off in range(sh[4], sh[4] + sh[5], 24):
            name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", self.data, off)
            end = self.data.index(b"\0", strtab + name)
            out.append((self.data[strtab + name:end].decode(), info, shndx, value))
        return out

    def symbol_value(self, wanted: str):
        """The value of a defined symbol of the static symbol table, or None."""
        sh = self.sections.get(".symtab")
        if sh is None:
            return None
        strtab = self.sections[".strtab"][4]
        for off in range(sh[4], sh[4] + sh[5], 24):
            name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", self.data, off)
            end = self.data.index(b"\0", strtab + name)
            if shndx != 0 and self.data[strtab + name:end].decode() == wanted:
                return value
        return None

    def relas(self, name: str):
        raw = self.section_bytes(name)
        return [struct.unpack_from("<QQq", raw, i) for i in range(0, len(raw), 24)]


def run(cmd):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise BuildError(f"command failed: {' '.join(cmd)}\n{result.stdout}{result.stderr}")


def link(args, imports, workdir: str) -> LinkedElf:
    stub_c = os.path.join(workdir, "imports_stub.c")
    with open(stub_c, "w") as f:
        for imp in imports:
            if imp.kind == "object":
                f.write(f"char {imp.c_name}[64];\n")
            else:
                f.write(f"void {imp.c_name}(void) {{}}\n")
    stub_so = os.path.join(workdir, "libimports_stub.so")
    run([args.cc, "-shared", "-fPIC", "-nostdlib", "-o", stub_so, stub_c,
         "-Wl,-soname,libimports_stub.so"])

    param_s = os.path.join(workdir, "process_param.s")
    with open(param_s, "w") as f:
        f.write('.section .sce_process_param,"aw",@progbits\n.balign 8\n'
                f'.long 0x50, 0\n.ascii "ORBI"\n.long 3\n.long {args.sdk_version:#x}\n'
                '.fill 0x50 - 20, 1, 0\n')

    flags = ["-fPIC", "-nostdlib", "-ffreestanding", "-fno-stack-protector",
             "-fcf-protection=none", "-fno-builtin", "-O1"] + args.cflags
    objects = []
    for i, src in enumerate(args.sources + [param_s]):
        obj = os.path.join(workdir, f"{i}_{os.path.basename(src)}.o")
        run([args.cc] + flags + ["-c", src, "-o", obj])
        objects.append(obj)

    out = os.path.join(workdir, "linked.elf")
    run([args.cc, "-pie", "-nostdlib", "-Wl,-z,now", "-Wl,-z,noseparate-code",
         f"-Wl,-z,max-page-size={PAGE:#x}", f"-Wl,-z,common-page-size={PAGE:#x}",
         "-Wl,--no-dynamic-linker", "-Wl,--hash-style=gnu", f"-Wl,-e,{args.entry}",
         "-Wl,--build-id=none"] + args.ldflags + ["-o", out] + objects + [stub_so])
    with open(out, "rb") as f:
        return LinkedElf(f.read())


class StringTable:
    def __init__(self):
        self.data = bytearray(b"\0")
        self.offsets = {}

    def add(self, text: str) -> int:
        if text not in self.offsets:
            self.offsets[text] = len(self.data)
            self.data += text.encode() + b"\0"
        return self.offsets[text]


def build_dynlibdata(args, imports, linked: LinkedElf):
    """Returns (segment bytes, offset of the dynamic table inside it)."""
    libraries, modules = [], []
    for imp in imports:
        if imp.library not in libraries:
            libraries.append(imp.library)
        if imp.module not in modules:
            modules.append(imp.module)
    # Id 0 is the executable's own module; imported ones count from 1.
    lib_id = {name: i + 1 for i, name in enumerate(libraries)}
    mod_id = {name: i + 1 for i, name in enumerate(modules)}

    strings = StringTable()
    for mod in modules:
        strings.add(mod + ".prx")
    for name in modules + libraries:
        strings.add(name)
    module_name = strings.add(args.module_name)
    original_name = strings.add(args.module_name + ".elf")

    by_name = {imp.c_name: imp for imp in imports}
    symtab = bytearray(24)  # index 0: the null symbol
    new_index = {}
    for imp in imports:
        label = f"{imp.nid}#{encode_id(lib_id[imp.library])}#{encode_id(mod_id[imp.module])}"
        info = 0x11 if imp.kind == "object" else 0x12  # STB_GLOBAL, STT_OBJECT / STT_FUNC
        new_index[imp.c_name] = len(symtab) // 24
        symtab += struct.pack("<IBBHQQ", strings.add(label), info, 0, 0, 0, 0)
    for name in args.exports:
        value = linked.symbol_value(name)
        if value is None:
            raise BuildError(f"export '{name}' is not defined by the sources")
        # Defined by the module itself (library and module id 0), found by the NID of its name.
        symtab += struct.pack("<IBBHQQ", strings.add(f"{nid_of(name)}#A#A"), 0x12, 0, 1, value, 0)
    nsyms = len(symtab) // 24

    dynsyms = linked.dynsyms()

    def convert(relas):
        out = bytearray()
        for offset, info, addend in relas:
            rtype, sym = info & 0xFFFFFFFF, info >> 32
            if rtype == R_NONE:
                continue
            if sym == 0:
                if rtype != R_RELATIVE:
                    raise BuildError(f"relocation type {rtype} without a symbol at {offset:#x}")
                out += struct.pack("<QQq", offset, R_RELATIVE, addend)
                continue
            name, _, shndx, value = dynsyms[sym]
            if shndx != 0:
                # A symbol the executable defines itself: bind it here, base-relative.
                base_addend = addend if rtype == R_64 else 0
                out += struct.pack("<QQq", offset, R_RELATIVE, value + base_addend)
                continue
            if name not in by_name:
                raise BuildError(f"'{name}' is used but not imported (add --import {name}@LIB)")
            if rtype not in (R_64, R_GLOB_DAT, R_JUMP_SLOT):
                raise BuildError(f"unsupported relocation type {rtype} against '{name}'")
            out += struct.pack("<QQq", offset, (new_index[name] << 32) | rtype, addend)
        return out

    rela = convert(linked.relas(".rela.dyn"))
    jmprel = convert(linked.relas(".rela.plt"))
    used = {dynsyms[info >> 32][0] for _, info, _ in
            linked.relas(".rela.dyn") + linked.relas(".rela.plt") if info >> 32}
    for imp in imports:
        if imp.c_name not in used:
            print(f"make_console_elf: warning: import '{imp.name}' is never used", file=sys.stderr)

    # One bucket holding a chain through every symbol.
    chains = [0] + [i + 1 if i + 1 < nsyms else 0 for i in range(1, nsyms)]
    hash_table = struct.pack(f"<II I {nsyms}I", 1, nsyms, 1 if nsyms > 1 else 0, *chains)

    blob = bytearray(24)  # the fingerprint
    def place(data: bytes, align: int = 8) -> int:
        blob.extend(b"\0" * (align_up(len(blob), align) - len(blob)))
        offset = len(blob)
        blob.extend(data)
        return offset

    strtab_off = place(bytes(strings.data), 1)
    symtab_off = place(bytes(symtab))
    jmprel_off = place(bytes(jmprel))
    rela_off = place(bytes(rela))
    hash_off = place(hash_table)

    pltgot = linked.sections.get(".got.plt", linked.sections.get(".got"))
    dyn = [
        (DT_SCE_HASH, hash_off), (DT_SCE_HASHSZ, len(hash_table)),
        (DT_SCE_STRTAB, strtab_off), (DT_SCE_STRSZ, len(strings.data)),
        (DT_SCE_SYMTAB, symtab_off), (DT_SCE_SYMTABSZ, len(symtab)), (DT_SCE_SYMENT, 24),
        (DT_SCE_RELA, rela_off), (DT_SCE_RELASZ, len(rela)), (DT_SCE_RELAENT, 24),
        (DT_SCE_PLTGOT, pltgot[3] if pltgot else 0),
        (DT_SCE_JMPREL, jmprel_off), (DT_SCE_PLTRELSZ, len(jmprel)), (DT_SCE_PLTREL, DT_RELA),
    ]
    for section, tag in ((".init", DT_INIT), (".fini", DT_FINI)):
        if section in linked.sections:
            dyn.append((tag, linked.sections[section][3]))
    for mod in modules:
        dyn.append((DT_NEEDED, strings.offsets[mod + ".prx"]))
    for mod in modules:
        dyn.append((DT_SCE_NEEDED_MODULE,
                    (mod_id[mod] << 48) | (0x0101 << 32) | strings.offsets[mod]))
    if args.exports:
        # The module's own library (id 0) carries its exports, under the module's name.
        dyn.append((DT_SCE_EXPORT_LIB, (0x0001 << 32) | module_name))
    for lib in libraries:
        dyn.append((DT_SCE_IMPORT_LIB, (lib_id[lib] << 48) | (0x0001 << 32) | strings.offsets[lib]))
        dyn.append((DT_SCE_IMPORT_LIB_ATTR, (lib_id[lib] << 48) | 0x9))
    dyn += [(DT_SCE_FINGERPRINT, 0), (DT_SCE_ORIGINAL_FILENAME, original_name),
            (DT_SCE_MODULE_INFO, (0x0101 << 32) | module_name), (DT_SCE_MODULE_ATTR, 0),
            (DT_NULL, 0)]
    dyn_off = place(b"".join(struct.pack("<qQ", t, v) for t, v in dyn))
    return bytes(blob), dyn_off, len(dyn) * 16


def build_elf(args, imports, linked: LinkedElf):
    """Returns (ELF file bytes, program headers as lists, indexes of SELF-covered headers)."""
    blob, dyn_off, dyn_size = build_dynlibdata(args, imports, linked)
    param = linked.sections.get(".sce_process_param")
    if param is None:
        raise BuildError("the process parameters were not linked")

    phdrs = []  # [type, flags, offset(set below), vaddr, filesz, memsz, align, source bytes]
    for p_type, p_flags, p_offset, p_vaddr, _, p_filesz, p_memsz, p_align in linked.phdrs:
        if p_type == PT_LOAD:
            data = linked.data[p_offset:p_offset + p_filesz]
            phdrs.append([PT_LOAD, p_flags, 0, p_vaddr, p_filesz, p_memsz, PAGE, data])
    for p_type, p_flags, p_offset, p_vaddr, _, p_filesz, p_memsz, p_align in linked.phdrs:
        if p_type in (PT_TLS, PT_GNU_EH_FRAME):
            phdrs.append([p_type, 4, None, p_vaddr, p_filesz, p_memsz, p_align, None])
    phdrs.append([PT_SCE_PROCPARAM, 4, None, param[3], 0x50, 0x50, 8, None])
    phdrs.append([PT_SCE_DYNLIBDATA, 4, 0, 0, len(blob), 0, 16, blob])
    phdrs.append([PT_DYNAMIC, 6, None, 0, dyn_size, dyn_size, 8, None])

    header_size = 64 + 56 * len(phdrs)
    out = bytearray(header_size)
    for ph in phdrs:
        if ph[7] is None:
            continue
        start = align_up(len(out), PAGE) + (ph[3] % PAGE if ph[0] == PT_LOAD else 0)
        out.extend(b"\0" * (start - len(out)))
        ph[2] = start
        out.extend(ph[7])
    loads = [ph for ph in phdrs if ph[0] == PT_LOAD]
    for ph in phdrs:
        if ph[2] is not None:
            continue
        if ph[0] == PT_DYNAMIC:
            ph[2] = phdrs[-2][2] + dyn_off
            continue
        # Inside a loadable segment: its file offset follows from the virtual address.
        for load in loads:
            if load[3] <= ph[3] and ph[3] + ph[4] <= load[3] + load[4]:
                ph[2] = load[2] + ph[3] - load[3]
                break
        else:
            ph[2] = 0 if ph[4] == 0 else None
            if ph[2] is None:
                raise BuildError(f"segment type {ph[0]:#x} lies outside the file data")

    ident = b"\x7fELF" + bytes([2, 1, 1, 9]) + bytes(8)
    struct.pack_into("<16sHHIQQQIHHHHHH", out, 0, ident, 0xFE10, 62, 1, linked.entry, 64, 0, 0,
                     64, 56, len(phdrs), 64, 0, 0)
    for i, ph in enumerate(phdrs):
        struct.pack_into("<IIQQQQQQ", out, 64 + 56 * i, ph[0], ph[1], ph[2], ph[3], ph[3],
                         ph[4], ph[5], ph[6])
    covered = [i for i, ph in enumerate(phdrs) if ph[7] is not None]
    return bytes(out), phdrs, covered


def wrap_self(elf: bytes, phdrs, covered) -> bytes:
    count = len(covered)
    elf_at = 32 + 32 * count
    headers_end = elf_at + 64 + 56 * len(phdrs)
    out = bytearray(headers_end)
    out[elf_at:headers_end] = elf[:64 + 56 * len(phdrs)]
    entries = []
    for index in covered:
        ph = phdrs[index]
        start = align_up(len(out), 16)
        out.extend(b"\0" * (start - len(out)))
        out.extend(elf[ph[2]:ph[2] + ph[4]])
        entries.append((0x2804 | (index << 20), start, ph[4], ph[4]))
    header_size = align_up(headers_end, 16)
    struct.pack_into("<4sBBBBIHHQHHI", out, 0, b"\x4f\x15\x3d\x1d", 0, 1, 1, 0x12, 0x101,
                     header_size, 0, len(out), count, 0x22, 0)
    for i, entry in enumerate(entries):
        struct.pack_into("<QQQQ", out, 32 + 32 * i, *entry)
    return bytes(out)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sources", nargs="+", help="C or assembly sources")
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--cc", default="gcc")
    parser.add_argument("--import", dest="imports", action="append", default=[],
                        metavar="NAME@LIBRARY[@MODULE][:object]")
    parser.add_argument("--export", dest="exports", action="append", default=[],
                        metavar="NAME", help="a function the module exports under its NID")
    parser.add_argument("--entry", default="_start")
    parser.add_argument("--module-name", default=None)
    parser.add_argument("--sdk-version", type=lambda s: int(s, 0), default=0x04508101)
    parser.add_argument("--self", dest="make_self", action="store_true",
                        help="wrap the executable as a fake-signed SELF")
    parser.add_argument("--cflag", dest="cflags", action="append", default=[])
    parser.add_argument("--ldflag", dest="ldflags", action="append", default=[],
                        help="passed to the link (e.g. -Wl,--section-start=NAME=ADDRESS to "
                             "place code at an offset of the image)")
    args = parser.parse_args(argv)
    if args.module_name is None:
        args.module_name = os.path.splitext(os.path.basename(args.output))[0]
    try:
        imports = [Import(text) for text in args.imports]
        with tempfile.TemporaryDirectory(prefix="make_console_elf") as workdir:
            linked = link(args, imports, workdir)
            elf, phdrs, covered = build_elf(args, imports, linked)
        data = wrap_self(elf, phdrs, covered) if args.make_self else elf
        with open(args.output, "wb") as f:
            f.write(data)
    except BuildError as error:
        print(f"make_console_elf: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
