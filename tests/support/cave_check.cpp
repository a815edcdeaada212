#include "support/cave_check.h"

#include <Zydis/Zydis.h>
#include <algorithm>

namespace Test {

bool CaveFacts::Lists(const std::string& instruction) const {
    return std::find(listing.begin(), listing.end(), instruction) != listing.end();
}

std::set<std::string> CaveFacts::WrittenOutside(const std::set<std::string>& allowed) const {
    std::set<std::string> outside;
    for (const auto& reg : written) {
        if (!allowed.contains(reg)) {
            outside.insert(reg);
        }
    }
    return outside;
}

namespace {

std::string RegisterName(ZydisRegister reg) {
    const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
    if (cls == ZYDIS_REGCLASS_XMM || cls == ZYDIS_REGCLASS_YMM || cls == ZYDIS_REGCLASS_ZMM) {
        return "xmm" + std::to_string(ZydisRegisterGetId(reg));
    }
    if (cls == ZYDIS_REGCLASS_FLAGS) {
        return "flags";
    }
    const ZydisRegister wide = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
    const char* name = ZydisRegisterGetString(wide != ZYDIS_REGISTER_NONE ? wide : reg);
    return name != nullptr ? name : "?";
}

} // namespace

CaveFacts DecodeCave(const u8* code, std::size_t size) {
    CaveFacts facts;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(code);
    s64 depth = 0;
    std::size_t at = 0;
    while (at < size) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code + at, size - at, &insn, ops))) {
            facts.decoded = false;
            break;
        }
        const uintptr_t address = begin + at;
        char text[256];
        ZydisFormatterFormatInstruction(&formatter, &insn, ops, insn.operand_count_visible, text,
                                        sizeof(text), address, nullptr);
        facts.listing.emplace_back(text);

        for (u32 i = 0; i < insn.operand_count; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type != ZYDIS_OPERAND_TYPE_REGISTER ||
                (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0) {
                continue;
            }
            const std::string name = RegisterName(op.reg.value);
            if (name != "rsp" && name != "rip") {
                facts.written.insert(name);
            }
        }
        if (insn.cpu_flags != nullptr && (insn.cpu_flags->modified | insn.cpu_flags->set_0 |
                                          insn.cpu_flags->set_1 | insn.cpu_flags->undefined) != 0) {
            facts.written.insert("flags");
        }

        switch (insn.mnemonic) {
        case ZYDIS_MNEMONIC_PUSH:
        case ZYDIS_MNEMONIC_PUSHFQ:
            depth += 8;
            break;
        case ZYDIS_MNEMONIC_POP:
        case ZYDIS_MNEMONIC_POPFQ:
            depth -= 8;
            break;
        case ZYDIS_MNEMONIC_LEA:
            if (ops[0].reg.value == ZYDIS_REGISTER_RSP && ops[1].mem.base == ZYDIS_REGISTER_RSP) {
                depth -= ops[1].mem.disp.value;
            }
            break;
        case ZYDIS_MNEMONIC_SUB:
        case ZYDIS_MNEMONIC_ADD:
            if (ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                ops[0].reg.value == ZYDIS_REGISTER_RSP &&
                ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                const s64 amount = ops[1].imm.value.s;
                depth += insn.mnemonic == ZYDIS_MNEMONIC_SUB ? amount : -amount;
            }
            break;
        case ZYDIS_MNEMONIC_CALL:
            facts.calls = true;
            break;
        default:
            break;
        }
        if (insn.mnemonic == ZYDIS_MNEMONIC_JMP || insn.mnemonic == ZYDIS_MNEMONIC_RET) {
            ZyanU64 target = 0;
            const bool direct =
                insn.mnemonic == ZYDIS_MNEMONIC_JMP &&
                ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &ops[0], address, &target));
            const bool leaves = !direct || target < begin || target >= begin + size;
            if (leaves) {
                facts.balanced = facts.balanced && depth == 0;
                facts.exits.push_back(direct ? static_cast<uintptr_t>(target) : 0);
            }
        }
        at += insn.length;
    }
    facts.balanced = facts.balanced && !facts.exits.empty();
    return facts;
}

} // namespace Test
