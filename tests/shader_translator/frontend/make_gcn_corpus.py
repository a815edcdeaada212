#!/usr/bin/env python3
"""Builds the GCN decoder test corpus with an independent assembler.

Usage: make_gcn_corpus.py <llvm-mc> <gcn_instructions.txt> <corpus.txt>

For every opcode name of the instruction description it writes assembly candidates in several
operand shapes (register widths, literal and inline constants, 32- and 64-bit forms) and lets
llvm-mc keep the ones it accepts. Bonaire (Sea Islands) encodes the bulk; gfx900 gives SDWA
and DPP words and gfx1030 the packed-math (VOP3P) words, whose layouts match ours.

Each corpus line is "<target>\t<words in hex>\t<instruction text as llvm-mc prints it>".
"""

import itertools
import re
import subprocess
import sys
from pathlib import Path

D, S0, S1, S2 = 10, 20, 30, 40
LITERAL = "0x12345678"


def sreg(base, n):
    if n == 1:
        return f"s{base}"
    align = min(n, 4)
    base = (base + align - 1) // align * align
    return f"s[{base}:{base + n - 1}]"


def vreg(base, n):
    return f"v{base}" if n == 1 else f"v[{base}:{base + n - 1}]"


def read_names(path):
    names = {}
    encoding = None
    for line in Path(path).read_text().splitlines():
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if line[0] == "encoding":
            encoding = line[1]
            names[encoding] = []
        else:
            names[encoding].append(line[1].lower())
    return names


def scalar_lines(enc, m):
    widths = (1, 2)
    if enc == "SOP2":
        for a, b, c in itertools.product(widths, repeat=3):
            yield f"{m} {sreg(D, a)}, {sreg(S0, b)}, {sreg(S1, c)}"
            yield f"{m} {sreg(D, a)}, {LITERAL}, {sreg(S1, c)}"
            yield f"{m} {sreg(D, a)}, -7, 33"
        yield f"{m} {sreg(D, 2)}, {sreg(S0, 2)}"
    elif enc == "SOPK":
        yield f"{m} {sreg(D, 1)}, 0x1234"
        yield f"{m} {sreg(D, 2)}, 0x1234"
        yield f"{m} {sreg(D, 1)}, hwreg(1, 0, 32)"
        yield f"{m} hwreg(1, 0, 32), {sreg(D, 1)}"
        yield f"{m} hwreg(1, 0, 32), {LITERAL}"
    elif enc == "SOP1":
        for a, b in itertools.product(widths, repeat=2):
            yield f"{m} {sreg(D, a)}, {sreg(S0, b)}"
            yield f"{m} {sreg(D, a)}, {LITERAL}"
            yield f"{m} {sreg(D, a)}, -3"
        for a in widths:
            yield f"{m} {sreg(D, a)}"
        yield f"{m} vcc_hi, {LITERAL}"
        yield f"{m} exec, {sreg(S0, 2)}"
    elif enc == "SOPC":
        for a, b in itertools.product(widths, repeat=2):
            yield f"{m} {sreg(S0, a)}, {sreg(S1, b)}"
        yield f"{m} {LITERAL}, {sreg(S1, 1)}"
        yield f"{m} m0, 5"
    elif enc == "SOPP":
        yield m
        yield f"{m} 0x1234"
        if m == "s_waitcnt":
            yield f"{m} vmcnt(1) expcnt(2) lgkmcnt(3)"
        if m.startswith("s_sendmsg"):
            yield f"{m} sendmsg(MSG_INTERRUPT)"
    elif enc == "SMRD":
        for n in (1, 2, 4, 8, 16):
            for base in (2, 4):
                yield f"{m} {sreg(D + 6, n)}, {sreg(S0, base)}, 0x10"
                yield f"{m} {sreg(D + 6, n)}, {sreg(S0, base)}, s5"
                yield f"{m} {sreg(D + 6, n)}, {sreg(S0, base)}, 0x12345"
        yield f"{m} {sreg(D, 2)}"
        yield f"{m} vcc, {sreg(S0, 2)}, 0x0"
        yield m


def vector_lines(enc, m):
    widths = (1, 2)
    if enc == "VOPC":
        for a, b in itertools.product(widths, repeat=2):
            yield f"{m}_e32 vcc, {vreg(S0, a)}, {vreg(S1, b)}"
            yield f"{m}_e32 vcc, {sreg(S0, a)}, {vreg(S1, b)}"
            yield f"{m}_e32 vcc, {LITERAL}, {vreg(S1, b)}"
            yield f"{m}_e64 {sreg(D, 2)}, {vreg(S0, a)}, {vreg(S1, b)}"
            yield f"{m}_e64 {sreg(D, 2)}, -{vreg(S0, a)}, |{vreg(S1, b)}|"
            yield f"{m}_e64 {sreg(D, 2)}, {vreg(S0, a)}, 0.5"
    elif enc == "VOP1":
        yield f"{m}"
        yield f"{m}_e64"
        for a, b in itertools.product(widths, repeat=2):
            yield f"{m}_e32 {vreg(D, a)}, {vreg(S0, b)}"
            yield f"{m}_e32 {vreg(D, a)}, {sreg(S0, b)}"
            yield f"{m}_e32 {vreg(D, a)}, {LITERAL}"
            yield f"{m}_e64 {vreg(D, a)}, -{vreg(S0, b)} clamp"
            yield f"{m}_e64 {vreg(D, a)}, |{vreg(S0, b)}| mul:4"
            yield f"{m}_e64 {vreg(D, a)}, {vreg(S0, b)}"
        yield f"{m}_e32 {sreg(D, 1)}, {vreg(S0, 1)}"
        yield f"{m}_e64 {sreg(D, 1)}, {vreg(S0, 1)}"
    elif enc == "VOP2":
        for a, b, c in itertools.product(widths, repeat=3):
            yield f"{m}_e32 {vreg(D, a)}, {vreg(S0, b)}, {vreg(S1, c)}"
            yield f"{m}_e32 {vreg(D, a)}, {LITERAL}, {vreg(S1, c)}"
            yield f"{m}_e32 {vreg(D, a)}, 7, {vreg(S1, c)}"
            yield f"{m}_e64 {vreg(D, a)}, {vreg(S0, b)}, {vreg(S1, c)}"
            yield f"{m}_e64 {vreg(D, a)}, -{vreg(S0, b)}, |{vreg(S1, c)}| clamp mul:2"
        yield f"{m}_e32 {vreg(D, 1)}, vcc, {vreg(S0, 1)}, {vreg(S1, 1)}"
        yield f"{m}_e32 {vreg(D, 1)}, vcc, {vreg(S0, 1)}, {vreg(S1, 1)}, vcc"
        yield f"{m}_e32 {vreg(D, 1)}, {vreg(S0, 1)}, {vreg(S1, 1)}, vcc"
        yield f"{m}_e64 {vreg(D, 1)}, {sreg(D + 2, 2)}, {vreg(S0, 1)}, {vreg(S1, 1)}"
        yield f"{m}_e64 {vreg(D, 1)}, {sreg(D + 2, 2)}, {vreg(S0, 1)}, {vreg(S1, 1)}, {sreg(S2, 2)}"
        yield f"{m}_e64 {vreg(D, 1)}, {vreg(S0, 1)}, {vreg(S1, 1)}, {sreg(S2, 2)}"
        yield f"{m} {sreg(D, 1)}, {vreg(S0, 1)}, {sreg(S1, 1)}"
        yield f"{m} {vreg(D, 1)}, {sreg(S0, 1)}, 5"
        yield f"{m} {vreg(D, 1)}, {vreg(S0, 1)}, 0x41000000, {vreg(S1, 1)}"
        yield f"{m} {vreg(D, 1)}, {vreg(S0, 1)}, {vreg(S1, 1)}, 0x41000000"
    elif enc == "VOP3":
        for a, b, c, d in itertools.product(widths, repeat=4):
            yield f"{m} {vreg(D, a)}, {vreg(S0, b)}, {vreg(S1, c)}, {vreg(S2, d)}"
            yield f"{m} {vreg(D, a)}, {sreg(S0, b)}, {vreg(S1, c)}, {vreg(S2, d)}"
            yield (f"{m} {vreg(D, a)}, -{vreg(S0, b)}, |{vreg(S1, c)}|, -|{vreg(S2, d)}| "
                   "clamp div:2")
        for a, b, c in itertools.product(widths, repeat=3):
            yield f"{m} {vreg(D, a)}, {vreg(S0, b)}, {vreg(S1, c)}"
            yield f"{m} {vreg(D, a)}, -{vreg(S0, b)}, {vreg(S1, c)} mul:2"
        yield f"{m} {vreg(D, 4)}, {vreg(S0, 2)}, {vreg(S1, 1)}, {vreg(S2, 4)}"
        for a, d in itertools.product(widths, repeat=2):
            yield (f"{m} {vreg(D, a)}, {sreg(D + 2, 2)}, {vreg(S0, 1)}, {vreg(S1, 1)}, "
                   f"{vreg(S2, d)}")
            yield f"{m} {vreg(D, a)}, vcc, {vreg(S0, a)}, {vreg(S1, a)}, {vreg(S2, a)}"
    elif enc == "VINTRP":
        yield f"{m} {vreg(D, 1)}, {vreg(S0, 1)}, attr3.y"
        yield f"{m} {vreg(D, 1)}, p20, attr5.w"


def memory_lines(enc, m):
    if enc == "DS":
        yield m
        yield f"{m} gds"
        yield f"{m} offset:4 gds"
        for w in (1, 2, 4):
            for tail in ("", " offset:16", " offset0:4 offset1:8", " gds"):
                yield f"{m} {vreg(D, w)}{tail}"
                yield f"{m} {vreg(S0, 1)}, {vreg(S1, w)}{tail}"
                yield f"{m} {vreg(S0, 1)}, {vreg(S1, w)}, {vreg(S2, w)}{tail}"
                yield f"{m} {vreg(D, w)}, {vreg(S0, 1)}{tail}"
                yield f"{m} {vreg(D, w)}, {vreg(S0, 1)}, {vreg(S1, w)}{tail}"
                yield f"{m} {vreg(D, w)}, {vreg(S0, 1)}, {vreg(S1, w)}, {vreg(S2, w)}{tail}"
                yield f"{m} {vreg(D, 2 * w)}, {vreg(S0, 1)}{tail}"
                yield f"{m} {vreg(D, 2 * w)}, {vreg(S0, 1)}, {vreg(S1, w)}, {vreg(S2, w)}{tail}"
    elif enc in ("MUBUF", "MTBUF"):
        fmt = " format:22" if enc == "MTBUF" else ""
        yield m
        for w in (1, 2, 3, 4):
            yield f"{m} {vreg(D, w)}, {vreg(S0, 1)}, s[8:11], s5{fmt} offen offset:16"
            yield f"{m} {vreg(D, w)}, off, s[8:11], 0{fmt} offset:4 glc"
            yield f"{m} {vreg(D, w)}, {vreg(S0, 2)}, s[8:11], m0{fmt} idxen offen"
            yield f"{m} {vreg(D, w)}, {vreg(S0, 1)}, s[8:11], s5{fmt} offen offset:16 glc"
    elif enc == "MIMG":
        for dw, aw in itertools.product((1, 2, 3, 4), (1, 2, 3, 4)):
            yield f"{m} {vreg(D, dw)}, {vreg(S0, aw)}, s[8:15], s[16:19] dmask:0xf"
            yield f"{m} {vreg(D, dw)}, {vreg(S0, aw)}, s[8:15], s[16:19] dmask:0x1"
            yield f"{m} {vreg(D, dw)}, {vreg(S0, aw)}, s[8:15] dmask:0xf unorm"
            yield f"{m} {vreg(D, dw)}, {vreg(S0, aw)}, s[8:15] dmask:0x1 unorm glc"
            yield f"{m} {vreg(D, dw)}, {vreg(S0, aw)}, s[8:15] dmask:0x3 unorm glc"
    elif enc == "EXP":
        yield f"exp mrt0 {vreg(D, 1)}, {vreg(S0, 1)}, {vreg(S1, 1)}, {vreg(S2, 1)} done vm"
        yield f"exp pos0 {vreg(D, 1)}, {vreg(S0, 1)}, {vreg(S1, 1)}, {vreg(S2, 1)}"
        yield f"exp param3 {vreg(D, 1)}, off, {vreg(S1, 1)}, off"


# Names llvm-mc spells differently for the same opcode.
LLVM_SPELLINGS = {
    "v_qsad_u8": "v_qsad_pk_u16_u8",
    "v_mqsad_u8": "v_mqsad_pk_u16_u8",
}


def llvm_spellings(m):
    yield LLVM_SPELLINGS.get(m, m)
    # Integer compares: LG is spelled NE and TRU is spelled T.
    if re.match(r"^v_cmpx?_(lg|tru)_[iu](32|64)$", m):
        yield m.replace("_lg_", "_ne_").replace("_tru_", "_t_")


def bonaire_source(names):
    lines = []
    for enc, ops in names.items():
        if enc in ("VOP3P",):
            continue
        for m in (s for op in ops for s in llvm_spellings(op)):
            if enc in ("SOP2", "SOPK", "SOP1", "SOPC", "SOPP", "SMRD"):
                lines.extend(scalar_lines(enc, m))
            elif enc in ("VOPC", "VOP1", "VOP2", "VINTRP"):
                lines.extend(vector_lines(enc, m))
            elif enc == "VOP3":
                lines.extend(vector_lines(enc, m))
            else:
                lines.extend(memory_lines(enc, m))
    # The VOP3 forms of the 32-bit vector opcodes are covered by their _e64 candidates.
    return lines


def gfx900_source():
    """SDWA and DPP forms; the test puts our own opcode into the first word."""
    return [
        "v_mov_b32_sdwa v10, v20 dst_sel:BYTE_1 dst_unused:UNUSED_PRESERVE src0_sel:WORD_1",
        "v_mov_b32_sdwa v10, -v20 dst_sel:WORD_0 dst_unused:UNUSED_SEXT src0_sel:BYTE_2",
        "v_cvt_f32_i32_sdwa v10, sext(v20) dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:BYTE_3",
        "v_add_f32_sdwa v10, -v20, |v30| clamp dst_sel:BYTE_0 dst_unused:UNUSED_PAD "
        "src0_sel:WORD_1 src1_sel:BYTE_2",
        "v_add_f32_sdwa v10, s20, v30 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD "
        "src1_sel:WORD_0",
        "v_mul_f32_sdwa v10, v20, s30 dst_sel:DWORD dst_unused:UNUSED_PAD src0_sel:DWORD "
        "src1_sel:BYTE_1",
        "v_cmp_eq_f32_sdwa vcc, v20, v30 src0_sel:WORD_1 src1_sel:BYTE_0",
        "v_cmp_lt_f32_sdwa s[10:11], -v20, |v30| src0_sel:DWORD src1_sel:WORD_1",
        "v_mov_b32_dpp v10, v20 quad_perm:[1,0,3,2] row_mask:0xa bank_mask:0x5",
        "v_mov_b32_dpp v10, v20 row_shl:1 row_mask:0xf bank_mask:0xf bound_ctrl:0",
        "v_mov_b32_dpp v10, v20 row_shr:15 row_mask:0x3 bank_mask:0xc",
        "v_mov_b32_dpp v10, v20 row_ror:7 row_mask:0xf bank_mask:0xf",
        "v_mov_b32_dpp v10, v20 row_mirror row_mask:0xf bank_mask:0xf",
        "v_mov_b32_dpp v10, v20 row_half_mirror row_mask:0xf bank_mask:0xf",
        "v_add_f32_dpp v10, -v20, |v30| quad_perm:[0,0,0,0] row_mask:0xf bank_mask:0xf",
        "v_mul_f32_dpp v10, |v20|, -v30 row_shr:3 row_mask:0x1 bank_mask:0x2",
    ]


def gfx1030_source(names):
    lines = []
    for m in names.get("VOP3P", []):
        m = m.replace("v_mad_mix", "v_fma_mix")
        lines.append(f"{m} v10, v20, v30")
        lines.append(f"{m} v10, v20, v30, v40")
        lines.append(f"{m} v10, v20, s30 op_sel:[1,0] op_sel_hi:[0,1] clamp")
        lines.append(f"{m} v10, s20, v30, v40 op_sel:[0,1,1] op_sel_hi:[1,0,1]")
        lines.append(f"{m} v10, v20, v30, v40 op_sel:[1,0,0] op_sel_hi:[0,0,1] clamp")
        # Negation only exists for the float forms.
        if m.endswith("_f16") and "mix" not in m:
            lines.append(f"{m} v10, v20, s30 neg_lo:[1,0] neg_hi:[0,1]")
            lines.append(f"{m} v10, v20, v30, v40 neg_lo:[0,0,1] neg_hi:[1,1,0]")
        if "mix" in m:
            lines.append(f"{m} v10, -v20, |v30|, -|v40|")
    return lines


ENCODING_RE = re.compile(r"^\s*(.*?)\s*; encoding: \[(.*)\]")


def assemble(llvm_mc, cpu, lines):
    result = subprocess.run(
        [llvm_mc, "-arch=amdgcn", f"-mcpu={cpu}", "-show-encoding"],
        input="\n".join(lines) + "\n", capture_output=True, text=True)
    out = []
    seen = set()
    for line in result.stdout.splitlines():
        match = ENCODING_RE.match(line)
        if not match:
            continue
        text, data = match.groups()
        data = [int(b, 16) for b in data.split(",")]
        if len(data) % 4:
            continue
        words = " ".join(f"{int.from_bytes(bytes(data[i:i + 4]), 'little'):08x}"
                         for i in range(0, len(data), 4))
        text = re.sub(r"\s+", " ", text)
        if (text, words) in seen:
            continue
        seen.add((text, words))
        out.append(f"{cpu}\t{words}\t{text}")
    return out


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    llvm_mc, description, target = sys.argv[1:]
    names = read_names(description)
    corpus = []
    corpus += assemble(llvm_mc, "bonaire", bonaire_source(names))
    corpus += assemble(llvm_mc, "gfx900", gfx900_source())
    corpus += assemble(llvm_mc, "gfx1030", gfx1030_source(names))
    if not corpus:
        print("make_gcn_corpus.py: llvm-mc accepted nothing", file=sys.stderr)
        return 1
    Path(target).write_text("\n".join(corpus) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
