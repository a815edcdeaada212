#!/usr/bin/env python3
"""Generates the GCN opcode enumeration, opcode names, instruction classes and format tables.

Usage: gen_gcn_tables.py <gcn_instructions.txt> <output folder>

Writes gcn_opcodes.inc (GCN_OPCODE(name, number) in table order), gcn_classes.inc
(GCN_CLASS(name, number)) and gcn_formats.inc (one constexpr InstFormat array per encoding).
Stops with a message on any inconsistency of the description, so a bad edit fails the build.
"""

import re
import sys
from pathlib import Path

# Instruction classes: a finer grouping than the category. Numbers are part of the decoded
# record; rules below assign one to every named opcode (first matching rule wins).
CLASSES = [
    (1, "ScalarArith"), (2, "ScalarAbs"), (3, "ScalarMov"), (4, "ScalarMovRel"),
    (5, "ScalarCmp"), (6, "ScalarSelect"), (7, "ScalarBitLogic"), (8, "ScalarBitManip"),
    (9, "ScalarBitField"), (10, "ScalarConv"), (11, "ScalarExecMask"), (12, "ScalarQuadMask"),
    (13, "VectorRegMov"), (14, "VectorMovRel"), (15, "VectorLane"), (16, "VectorBitLogic"),
    (17, "VectorBitField32"), (18, "VectorThreadMask"), (19, "VectorBitField64"),
    (20, "VectorFpArith16"), (21, "VectorFpArith32"), (22, "VectorFpRound32"),
    (23, "VectorFpField32"), (24, "VectorFpTran32"), (25, "VectorConvPromoted"),
    (26, "VectorFpGrad"), (27, "VectorFpCmp32"), (28, "VectorFpArith64"),
    (29, "VectorFpRound64"), (30, "VectorFpField64"), (31, "VectorFpTran64"),
    (32, "VectorFpCmp64"), (33, "VectorIntArith32"), (34, "VectorIntArith64"),
    (35, "VectorIntCmp32"), (36, "VectorIntCmp64"), (37, "VectorIntArith16"),
    (38, "VectorIntCmp16"), (39, "VectorConv"), (40, "VectorFpCmp16"), (41, "VectorMisc"),
    (42, "VectorPacked"), (43, "ScalarProgFlow"), (44, "ScalarSync"), (45, "ScalarInterrupt"),
    (46, "ScalarRegAccess"), (47, "ScalarProgCounter"), (48, "ScalarCacheInv"),
    (49, "ScalarMemTime"), (50, "ScalarMemRd"), (51, "VectorMemBufNoFmt"),
    (52, "VectorMemBufFmt"), (53, "VectorMemBufAtomic"), (54, "VectorMemImgNoSmp"),
    (55, "VectorMemImgUt"), (56, "VectorMemImgSmp"), (57, "VectorMemImgAtomic"),
    (58, "VectorMemL1Cache"), (59, "DsIdxRd"), (60, "DsIdxWr"), (61, "DsIdxWrXchg"),
    (62, "DsIdxCondXchg"), (63, "DsIdxWrap"), (64, "DsAtomicArith32"), (65, "DsAtomicArith64"),
    (66, "DsAtomicMinMax32"), (67, "DsAtomicMinMax64"), (68, "DsAtomicCmpSt32"),
    (69, "DsAtomicCmpSt64"), (70, "DsAtomicLogic32"), (71, "DsAtomicLogic64"),
    (72, "DsAppendConsume"), (73, "DsDataShareMisc"), (74, "DsOrderedCount"), (75, "GdsSync"),
    (76, "DsWriteSrc2"), (77, "VectorInterp"), (78, "Export"), (79, "DebugProfile"),
]
CLASS_BY_NAME = {name: num for num, name in CLASSES}

SCALAR = {"SOP2", "SOPK", "SOP1", "SOPC", "SOPP", "SMRD"}
VECTOR_ALU = {"VOPC", "VOP2", "VOP1", "VOP3", "VOP3P"}

# (encodings or None for any, regular expression on the name, class name)
CLASS_RULES = [
    (SCALAR, r"^S_(ADD|SUB|ADDC|SUBB|MIN|MAX)_|^S_MUL_I32$|^S_(ADDK|MULK)_", "ScalarArith"),
    (SCALAR, r"^S_ABS", "ScalarAbs"),
    (SCALAR, r"^S_(C?MOVK?|MOV_FED|MOV_REGRD)_", "ScalarMov"),
    (SCALAR, r"^S_MOVREL", "ScalarMovRel"),
    (SCALAR, r"^S_(CMPK?|BITCMP[01])_", "ScalarCmp"),
    (SCALAR, r"^S_CSELECT", "ScalarSelect"),
    (SCALAR, r"_SAVEEXEC_", "ScalarExecMask"),
    (SCALAR, r"^S_(AND|OR|XOR|ANDN2|ORN2|NAND|NOR|XNOR|NOT|WQM)_", "ScalarBitLogic"),
    (SCALAR, r"^S_(BFM|BFE)_", "ScalarBitField"),
    (SCALAR, r"^S_(BREV|BCNT[01]|FF[01]|FLBIT|BITSET[01]|LSHL|LSHR|ASHR)_", "ScalarBitManip"),
    (SCALAR, r"^S_SEXT_", "ScalarConv"),
    (SCALAR, r"^S_QUADMASK", "ScalarQuadMask"),
    (SCALAR, r"^S_(INCPERFLEVEL|DECPERFLEVEL|TTRACEDATA)$", "DebugProfile"),
    (SCALAR, r"^S_(BRANCH|CBRANCH_|ENDPGM)", "ScalarProgFlow"),
    (SCALAR, r"^S_(NOP|BARRIER|WAITCNT|SLEEP|SETPRIO)$", "ScalarSync"),
    (SCALAR, r"^S_(SENDMSG|SENDMSGHALT|TRAP|SETHALT|SETKILL|RFE_B64)$", "ScalarInterrupt"),
    (SCALAR, r"^S_(GETREG|SETREG)|^S_SETVSKIP$", "ScalarRegAccess"),
    (SCALAR, r"^S_(GETPC|SETPC|SWAPPC)_", "ScalarProgCounter"),
    (SCALAR, r"^S_(ICACHE|DCACHE)_INV$", "ScalarCacheInv"),
    (SCALAR, r"^S_MEMTIME$", "ScalarMemTime"),
    (SCALAR, r"^S_(BUFFER_)?LOAD_", "ScalarMemRd"),
    (VECTOR_ALU, r"^V_(PK_|MAD_MIX)", "VectorPacked"),
    (VECTOR_ALU, r"^V_CMPS?X?_.*_F16$", "VectorFpCmp16"),
    (VECTOR_ALU, r"^V_CMPS?X?_.*_F32$", "VectorFpCmp32"),
    (VECTOR_ALU, r"^V_CMPS?X?_.*_F64$", "VectorFpCmp64"),
    (VECTOR_ALU, r"^V_CMPX?_.*_[IU]16$", "VectorIntCmp16"),
    (VECTOR_ALU, r"^V_CMPX?_.*_[IU]32$", "VectorIntCmp32"),
    (VECTOR_ALU, r"^V_CMPX?_.*_[IU]64$", "VectorIntCmp64"),
    (VECTOR_ALU, r"^V_(MOV_B32|MOV_FED_B32|CNDMASK_B32|NOP)$", "VectorRegMov"),
    (VECTOR_ALU, r"^V_MOVREL", "VectorMovRel"),
    (VECTOR_ALU, r"^V_(READLANE|WRITELANE|READFIRSTLANE)_", "VectorLane"),
    (VECTOR_ALU, r"^V_MBCNT_", "VectorThreadMask"),
    (VECTOR_ALU, r"^V_CVT_", "VectorConv"),
    (VECTOR_ALU, r"^V_(AND|OR|XOR|NOT|OR3|AND_OR|LSHL_OR)_B32$", "VectorBitLogic"),
    (VECTOR_ALU, r"^V_(LSHL|LSHR|ASHR)_[BI]64$", "VectorBitField64"),
    (VECTOR_ALU, r"^V_(BFE|BFI|BFM|BFREV|FFBH|FFBL|BCNT|ALIGNBIT|ALIGNBYTE|LSHL|LSHLREV|LSHR|"
                 r"LSHRREV|ASHR|ASHRREV)_[BIU]32", "VectorBitField32"),
    (VECTOR_ALU, r"^V_(LSHLREV|LSHRREV|ASHRREV|ADD_NC|SUB_NC|MAD)_[BIU]16$", "VectorIntArith16"),
    (VECTOR_ALU, r"^V_(MAD_U64_U32|MAD_I64_I32)$", "VectorIntArith64"),
    (VECTOR_ALU, r"^V_CUBE", "VectorFpGrad"),
    (VECTOR_ALU, r"^V_(FRACT|TRUNC|CEIL|RNDNE|FLOOR)_F32$", "VectorFpRound32"),
    (VECTOR_ALU, r"^V_(FRACT|TRUNC|CEIL|RNDNE|FLOOR)_F64$", "VectorFpRound64"),
    (VECTOR_ALU, r"^V_FREXP_.*_F32$", "VectorFpField32"),
    (VECTOR_ALU, r"^V_FREXP_.*_F64$", "VectorFpField64"),
    (VECTOR_ALU, r"^V_(EXP|LOG|RCP|RSQ|SQRT|SIN|COS)(_CLAMP|_LEGACY|_IFLAG)?_F32$",
     "VectorFpTran32"),
    (VECTOR_ALU, r"^V_(EXP|LOG)_LEGACY_F32$", "VectorFpTran32"),
    (VECTOR_ALU, r"^V_(RCP|RSQ|SQRT)(_CLAMP)?_F64$", "VectorFpTran64"),
    (VECTOR_ALU, r"^V_(RCP|SQRT)_F16$", "VectorFpArith16"),
    (VECTOR_ALU, r"^V_CLREXCP$", "VectorMisc"),
    (VECTOR_ALU, r"_F16$", "VectorFpArith16"),
    (VECTOR_ALU, r"_F32$", "VectorFpArith32"),
    (VECTOR_ALU, r"_F64$", "VectorFpArith64"),
    (VECTOR_ALU, r"_[IU](32|24|8)$|^V_(ADD3|LSHL_ADD|ADD_LSHL|SUB_CO)_U32$|^V_SAD_U16$",
     "VectorIntArith32"),
    ({"VINTRP"}, r"", "VectorInterp"),
    ({"EXP"}, r"", "Export"),
    ({"MUBUF"}, r"^BUFFER_ATOMIC_", "VectorMemBufAtomic"),
    ({"MUBUF", "MTBUF"}, r"_FORMAT_", "VectorMemBufFmt"),
    ({"MUBUF"}, r"^BUFFER_WBINVL1", "VectorMemL1Cache"),
    ({"MUBUF"}, r"^BUFFER_(LOAD|STORE)_", "VectorMemBufNoFmt"),
    ({"MIMG"}, r"^IMAGE_ATOMIC_", "VectorMemImgAtomic"),
    ({"MIMG"}, r"^IMAGE_(SAMPLE|GATHER4)", "VectorMemImgSmp"),
    ({"MIMG"}, r"^IMAGE_GET_", "VectorMemImgUt"),
    ({"MIMG"}, r"^IMAGE_(LOAD|STORE)", "VectorMemImgNoSmp"),
    ({"DS"}, r"^DS_GWS_", "GdsSync"),
    ({"DS"}, r"^DS_(APPEND|CONSUME)$", "DsAppendConsume"),
    ({"DS"}, r"^DS_ORDERED_COUNT$", "DsOrderedCount"),
    ({"DS"}, r"^DS_(NOP|SWIZZLE_B32)$", "DsDataShareMisc"),
    ({"DS"}, r"^DS_WRITE_SRC2_", "DsWriteSrc2"),
    ({"DS"}, r"^DS_READ", "DsIdxRd"),
    ({"DS"}, r"^DS_WRITE", "DsIdxWr"),
    ({"DS"}, r"^DS_WRXCHG", "DsIdxWrXchg"),
    ({"DS"}, r"^DS_CONDXCHG", "DsIdxCondXchg"),
    ({"DS"}, r"^DS_WRAP_", "DsIdxWrap"),
    ({"DS"}, r"^DS_(ADD|SUB|RSUB|INC|DEC)_.*32$", "DsAtomicArith32"),
    ({"DS"}, r"^DS_(ADD|SUB|RSUB|INC|DEC)_.*64$", "DsAtomicArith64"),
    ({"DS"}, r"^DS_(MIN|MAX)_.*32$", "DsAtomicMinMax32"),
    ({"DS"}, r"^DS_(MIN|MAX)_.*64$", "DsAtomicMinMax64"),
    ({"DS"}, r"^DS_CMPST_.*32$", "DsAtomicCmpSt32"),
    ({"DS"}, r"^DS_CMPST_.*64$", "DsAtomicCmpSt64"),
    ({"DS"}, r"^DS_(AND|OR|XOR|MSKOR)_.*32$", "DsAtomicLogic32"),
    ({"DS"}, r"^DS_(AND|OR|XOR|MSKOR)_.*64$", "DsAtomicLogic64"),
]

TYPES = {
    "any": "Any", "u16": "Uint16", "u32": "Uint32", "u64": "Uint64", "i16": "Sint16",
    "i32": "Sint32", "i64": "Sint64", "f16": "Float16", "f32": "Float32", "f64": "Float64",
}
SUFFIX_TYPES = {
    "B16": "Uint16", "U16": "Uint16", "B32": "Uint32", "U32": "Uint32", "U24": "Uint32",
    "U8": "Uint32", "B64": "Uint64", "U64": "Uint64", "I16": "Sint16", "I32": "Sint32",
    "I24": "Sint32", "I8": "Sint32", "I64": "Sint64", "F16": "Float16", "F32": "Float32",
    "F64": "Float64",
}
CATEGORIES = {"Undefined", "ScalarALU", "ScalarMemory", "VectorALU", "VectorMemory",
              "FlowControl", "DataShare", "VectorInterpolation", "Export", "DebugProfile"}
ENCODING_ORDER = ["SOP2", "SOPK", "SOP1", "SOPC", "SOPP", "VOPC", "VOP2", "VOP1", "VOP3",
                  "VINTRP", "SMRD", "DS", "MUBUF", "MTBUF", "MIMG", "EXP", "VOP3P"]
# Where the 32-bit vector encodings sit in the VOP3 raw opcode space.
PROMOTED = {"VOPC": 0, "VOP2": 256, "VOP1": 384}


class Error(Exception):
    pass


def parse(path):
    encodings = {}
    current = None
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{number}"
        words = line.split()
        if words[0] == "encoding":
            keys = dict(w.split("=", 1) for w in words[2:])
            current = {
                "name": words[1], "base": int(keys["base"]), "rows": int(keys["rows"]),
                "cat": keys["cat"], "src": int(keys["src"]), "types": keys.get("types"),
                "ops": [],
            }
            if current["cat"] not in CATEGORIES:
                raise Error(f"{where}: unknown category {current['cat']}")
            encodings[current["name"]] = current
            continue
        if current is None:
            raise Error(f"{where}: opcode before the first encoding")
        raw, name = int(words[0]), words[1]
        attrs = {"all": {}, "e32": {}, "e64": {}}
        for word in words[2:]:
            scope = "all"
            if word.startswith(("e32:", "e64:")):
                scope, word = word[:3], word[4:]
            key, _, value = word.partition("=")
            if key not in ("cat", "src", "types", "class", "empty"):
                raise Error(f"{where}: unknown attribute {word}")
            if key == "cat" and value not in CATEGORIES:
                raise Error(f"{where}: unknown category {value}")
            attrs[scope][key] = value
        current["ops"].append({"raw": raw, "name": name, "attrs": attrs, "where": where})
    return encodings


def suffix_types(name):
    found = [SUFFIX_TYPES[t] for t in name.split("_")[1:] if t in SUFFIX_TYPES]
    if not found:
        return None
    return found[-1], found[0]


def class_of(encoding, name):
    for encs, pattern, cls in CLASS_RULES:
        if (encs is None or encoding in encs) and re.search(pattern, name):
            return CLASS_BY_NAME[cls]
    raise Error(f"no class rule matches {name} ({encoding})")


def make_row(encoding, defaults, op, attrs):
    """One format row: (class, category, src_count, dst_count, src_type, dst_type)."""
    category = attrs.get("cat", defaults["cat"])
    src = int(attrs.get("src", defaults["src"]))
    if "empty" in attrs:
        return (0, category, src, 0, "Undefined", "Undefined")
    type_pair = attrs.get("types", defaults["types"])
    if type_pair:
        s, _, d = type_pair.partition("/")
        types = (TYPES[s], TYPES[d])
    else:
        types = suffix_types(op["name"])
        if types is None:
            raise Error(f"{op['where']}: {op['name']} needs types= or empty")
    cls = int(attrs["class"]) if "class" in attrs else class_of(encoding, op["name"])
    return (cls, category, src, 1, types[0], types[1])


def build(encodings):
    if list(encodings) != ENCODING_ORDER:
        raise Error(f"encodings must appear in the order {ENCODING_ORDER}")
    tables = {}
    names = []  # (global opcode, name) in table order
    seen_numbers = {}
    for enc in ENCODING_ORDER:
        info = encodings[enc]
        rows = [None] * info["rows"]
        for op in info["ops"]:
            number = info["base"] + op["raw"]
            if number in seen_numbers:
                raise Error(f"{op['where']}: opcode {number} already named {seen_numbers[number]}")
            seen_numbers[number] = op["name"]
            names.append((number, op["name"]))
            if op["raw"] >= info["rows"]:
                continue  # named, but past the end of the encoding's table
            attrs = dict(op["attrs"]["all"], **op["attrs"]["e32"])
            rows[op["raw"]] = make_row(enc, info, op, attrs)
        tables[enc] = rows

    # VOP3 rows of the promoted 32-bit opcodes: the 32-bit row's description with e64 overrides.
    vop3 = tables["VOP3"]
    for enc, offset in PROMOTED.items():
        info = encodings[enc]
        for op in info["ops"]:
            attrs = dict(op["attrs"]["all"], **op["attrs"]["e64"])
            c = offset + op["raw"]
            if vop3[c] is not None:
                raise Error(f"{op['where']}: VOP3 row {c} given twice")
            vop3[c] = make_row("VOP3", info, op, attrs)
    names_seen = set()
    for _, name in names:
        if name in names_seen:
            raise Error(f"name {name} appears twice")
        names_seen.add(name)
    return tables, names


def write(out_dir, tables, names):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    header = "// Generated by gen_gcn_tables.py from gcn_instructions.txt; do not edit.\n"
    opcodes = [header] + [f"GCN_OPCODE({name}, {number})\n" for number, name in names]
    classes = [header] + [f"GCN_CLASS({name}, {num})\n" for num, name in CLASSES]
    formats = [header]
    for enc in ENCODING_ORDER:
        rows = tables[enc]
        formats.append(f"constexpr std::array<InstFormat, {len(rows)}> kFormat{enc} = {{{{\n")
        for raw, row in enumerate(rows):
            if row is None:
                formats.append("    {},\n")
                continue
            cls, cat, src, dst, st, dt = row
            formats.append(f"    {{InstClass({cls}), InstCategory::{cat}, {src}, {dst}, "
                           f"OperandType::{st}, OperandType::{dt}}}, // {raw}\n")
        formats.append("}};\n\n")
    for file, lines in (("gcn_opcodes.inc", opcodes), ("gcn_classes.inc", classes),
                        ("gcn_formats.inc", formats)):
        text = "".join(lines)
        target = out / file
        if not target.exists() or target.read_text() != text:
            target.write_text(text)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        tables, names = build(parse(sys.argv[1]))
    except (Error, KeyError, ValueError) as error:
        print(f"gen_gcn_tables.py: {error}", file=sys.stderr)
        return 1
    write(sys.argv[2], tables, names)
    return 0


if __name__ == "__main__":
    sys.exit(main())
