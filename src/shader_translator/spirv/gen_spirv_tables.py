#!/usr/bin/env python3
"""Turns the SPIR-V core grammar and the extended-instruction-set grammars into the builder's
opcode table and its typed instruction wrappers.

Usage: gen_spirv_tables.py OUTPUT_DIR CORE_GRAMMAR [TAG=SET_NAME=GRAMMAR ...]

Writes:
  spirv_opcodes.inc       SPIRV_OPCODE(name, opcode, has_type, has_result, min_words, max_words)
  spirv_ext_opcodes.inc   SPIRV_EXT_OPCODE(tag, set_name, name, opcode, min_words, max_words)
  spirv_wrappers.inc      member declarations of the typed wrappers (inside the Module class)
  spirv_wrappers_impl.inc their definitions
"""
import json
import os
import sys

UNBOUNDED = 0xFFFF

# Instructions the module writes through its own calls (types, constants, sections, functions,
# labels, variables, phis, extended instructions), so no generic wrapper is made for them.
HAND_WRITTEN_CLASSES = {"Type-Declaration", "Constant-Creation", "Annotation", "Mode-Setting",
                        "Debug", "Extension", "Function", "Reserved", "@exclude"}
HAND_WRITTEN_OPS = {"OpVariable", "OpPhi", "OpLabel", "OpExtInst", "OpNop", "OpLine",
                    "OpNoLine", "OpFunctionCall"}


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Kinds:
    def __init__(self, grammar):
        self.category = {}
        self.has_params = {}
        for k in grammar["operand_kinds"]:
            self.category[k["kind"]] = k["category"]
            self.has_params[k["kind"]] = any(e.get("parameters") for e in k.get("enumerants", []))

    def words(self, kind):
        """(minimum, maximum) words one operand of this kind takes."""
        cat = self.category.get(kind, "Id")
        if kind in ("LiteralString", "LiteralContextDependentNumber"):
            return 1, UNBOUNDED
        if cat == "Composite":
            return 2, 2
        if cat in ("ValueEnum", "BitEnum") and self.has_params.get(kind):
            return 1, UNBOUNDED
        return 1, 1

    def cpp_type(self, kind):
        cat = self.category.get(kind, "Id")
        if cat == "Id":
            return "Id"
        if kind == "LiteralString":
            return "std::string_view"
        if kind in ("LiteralContextDependentNumber",) or cat == "Composite":
            return "std::span<const u32>"
        if cat == "Literal":
            return "u32"
        if cat == "ValueEnum":
            return "spv::" + kind
        if cat == "BitEnum":
            return "spv::" + kind + "Mask"
        raise ValueError(kind)


def shape(kinds, operands):
    lo = hi = 0
    for op in operands:
        if op["kind"] in ("IdResultType", "IdResult"):
            continue
        a, b = kinds.words(op["kind"])
        q = op.get("quantifier")
        if q == "?":
            hi += b
        elif q == "*":
            hi = UNBOUNDED
        else:
            lo += a
            hi += b
    return lo, min(hi, UNBOUNDED)


def param_name(op, index):
    raw = op.get("name", op["kind"]).strip("'")
    out = "".join(c if c.isalnum() else "_" for c in raw.split("\n")[0]).strip("_").lower()
    if not out or out[0].isdigit():
        out = "operand"
    return f"{out}_{index}"


def wrapper(kinds, prefix, inst, ext_tag=None):
    """(declaration, definition) of one typed wrapper."""
    operands = inst.get("operands", [])
    has_type = any(o["kind"] == "IdResultType" for o in operands)
    has_result = any(o["kind"] == "IdResult" for o in operands)
    params, pushes = [], []
    if has_type:
        params.append("Id result_type")
    for i, op in enumerate(operands):
        kind = op["kind"]
        if kind in ("IdResultType", "IdResult"):
            continue
        t = kinds.cpp_type(kind)
        n = param_name(op, i)
        q = op.get("quantifier")
        if q == "*":
            elem = "Id" if t == "Id" else ("u32" if t in ("u32",) else None)
            if elem is None and t == "std::span<const u32>":
                params.append(f"std::span<const u32> {n} = {{}}")
                pushes.append(f"PushWords(ops, {n});")
            elif elem == "Id":
                params.append(f"std::span<const Id> {n} = {{}}")
                pushes.append(f"PushIds(ops, {n});")
            elif elem == "u32":
                params.append(f"std::span<const u32> {n} = {{}}")
                pushes.append(f"PushWords(ops, {n});")
            else:
                params.append(f"std::span<const {t}> {n} = {{}}")
                pushes.append(f"for (const auto& v : {n}) PushOperand(ops, v);")
            continue
        if q == "?":
            params.append(f"std::optional<{t}> {n} = std::nullopt")
            pushes.append(f"if ({n}) PushOperand(ops, *{n});")
        else:
            params.append(f"{t} {n}")
            pushes.append(f"PushOperand(ops, {n});")
        if kinds.category.get(kind) in ("ValueEnum", "BitEnum") and kinds.has_params.get(kind):
            pa = f"{n}_args"
            params.append(f"std::span<const u32> {pa} = {{}}")
            pushes.append(f"PushWords(ops, {pa});")
    # Defaulted parameters must come last: once one is defaulted, the rest are too.
    seen_default = False
    fixed = []
    for p in params:
        if "=" in p:
            seen_default = True
        elif seen_default:
            p = p + " = {}"
        fixed.append(p)
    params = fixed
    name = prefix + inst["opname"].removeprefix("Op")
    ret = "Id" if has_result else "void"
    decl = f"{ret} {name}({', '.join(params)});"
    plain = [p.split(" = ")[0] for p in params]
    body = ["std::vector<u32> ops;"] + pushes
    if ext_tag is None:
        call = f"Emit(spv::Op::{inst['opname']}, {'result_type' if has_type else 'Id{}'}, ops, {'true' if has_result else 'false'})"
    else:
        call = f"ExtInst(result_type, ExtSet::{ext_tag}, {inst['opcode']}, ops)"
    body.append(f"return {call};" if has_result else f"{call};")
    defn = f"{ret} Module::{name}({', '.join(plain)}) {{\n    " + "\n    ".join(body) + "\n}\n"
    return decl, defn


def main():
    out_dir, core_path = sys.argv[1], sys.argv[2]
    core = load(core_path)
    kinds = Kinds(core)
    os.makedirs(out_dir, exist_ok=True)

    table, decls, defs = [], [], []
    seen_codes, seen_names = set(), set()
    for inst in core["instructions"]:
        name = inst["opname"]
        if name in seen_names:
            continue
        seen_names.add(name)
        operands = inst.get("operands", [])
        has_type = any(o["kind"] == "IdResultType" for o in operands)
        has_result = any(o["kind"] == "IdResult" for o in operands)
        if inst["opcode"] not in seen_codes:
            seen_codes.add(inst["opcode"])
            lo, hi = shape(kinds, operands)
            table.append(f"SPIRV_OPCODE({name}, {inst['opcode']}, {int(has_type)}, "
                         f"{int(has_result)}, {lo}, {hi})")
        if inst.get("class") in HAND_WRITTEN_CLASSES or name in HAND_WRITTEN_OPS:
            continue
        if has_result and not has_type:
            continue
        d, f = wrapper(kinds, "Op", inst)
        decls.append(d)
        defs.append(f)

    ext_table, ext_enum = [], []
    for arg in sys.argv[3:]:
        tag, set_name, path = arg.split("=", 2)
        grammar = load(path)
        ext_enum.append(f"SPIRV_EXT_SET({tag}, \"{set_name}\")")
        for inst in grammar["instructions"]:
            lo, hi = shape(kinds, inst.get("operands", []))
            ext_table.append(f"SPIRV_EXT_OPCODE({tag}, {inst['opname']}, {inst['opcode']}, "
                             f"{lo}, {hi})")
            ext_inst = dict(inst)
            ext_inst["operands"] = [{"kind": "IdResultType"}, {"kind": "IdResult"}] + \
                inst.get("operands", [])
            d, f = wrapper(kinds, "Op" + tag, ext_inst, ext_tag=tag)
            decls.append(d)
            defs.append(f)

    def write(name, lines):
        text = "// Generated by gen_spirv_tables.py; do not edit.\n" + "\n".join(lines) + "\n"
        path = os.path.join(out_dir, name)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    write("spirv_opcodes.inc", table)
    write("spirv_ext_sets.inc", ext_enum)
    write("spirv_ext_opcodes.inc", ext_table)
    write("spirv_wrappers.inc", decls)
    write("spirv_wrappers_impl.inc", defs)


if __name__ == "__main__":
    main()
