#include "support/cave_check.h"

#include <Zydis/Zydis.h>
#include <algorithm>
#include <optional>
#include <utility>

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

// Where rsp stands against the cave's entry: bytes below it, within a frame that starts anew
// when the cave aligns rsp itself (an and) and is left again by a mov back from the register
// that kept the old rsp.
struct StackPoint {
    u32 frame = 0;
    s64 depth = 0;
    auto operator<=>(const StackPoint&) const = default;
};

// What a System V call may change ("x87" stands for the x87 and MXCSR state).
const std::vector<std::string>& CallerSaved() {
    static const std::vector<std::string> regs = [] {
        std::vector<std::string> r{"rax", "rcx", "rdx", "rsi",   "rdi", "r8",
                                   "r9",  "r10", "r11", "flags", "x87"};
        for (int i = 0; i < 16; ++i) {
            r.push_back("xmm" + std::to_string(i));
        }
        return r;
    }();
    return regs;
}

// What xsave and fxsave keep: the x87 state and every vector register.
const std::vector<std::string>& VectorState() {
    static const std::vector<std::string> regs(CallerSaved().begin() + 10, CallerSaved().end());
    return regs;
}

// Which registers' entry values the cave keeps on its stack and brings back.
class SavedRegisters {
public:
    void Change(const std::string& reg) { changed.insert(reg); }
    /// The register goes to the slot: its entry value, while it still holds it.
    void Store(StackPoint slot, const std::string& reg, bool first = true) {
        if (first) {
            std::erase_if(slots, [&](const auto& kept) { return kept.first == slot; });
        }
        if (!changed.contains(reg)) {
            slots.emplace_back(slot, reg);
        }
    }
    /// The register comes back from the slot: its entry value again when the slot holds it.
    void Load(StackPoint slot, const std::string& reg) {
        const bool entry_value =
            std::find(slots.begin(), slots.end(), std::make_pair(slot, reg)) != slots.end();
        if (entry_value) {
            changed.erase(reg);
        } else {
            changed.insert(reg);
        }
    }
    std::set<std::string> changed;

private:
    std::vector<std::pair<StackPoint, std::string>> slots;
};

bool IsRegister(const ZydisDecodedOperand& op, ZydisRegister reg) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == reg;
}

bool Writes(const ZydisDecodedOperand& op) {
    return (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
}

// The stack slot a memory operand names, when it is rsp-based without an index.
std::optional<StackPoint> StackSlot(const ZydisDecodedOperand& op,
                                    const std::optional<StackPoint>& rsp) {
    if (!rsp || op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.base != ZYDIS_REGISTER_RSP ||
        op.mem.index != ZYDIS_REGISTER_NONE) {
        return std::nullopt;
    }
    return StackPoint{rsp->frame, rsp->depth - op.mem.disp.value};
}

bool IsRegisterMove(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
    case ZYDIS_MNEMONIC_MOVDQU:
    case ZYDIS_MNEMONIC_MOVDQA:
    case ZYDIS_MNEMONIC_MOVUPS:
    case ZYDIS_MNEMONIC_MOVAPS:
        return true;
    default:
        return false;
    }
}

} // namespace

CaveFacts DecodeCave(const u8* code, std::size_t size) {
    CaveFacts facts;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(code);
    // The stack as the cave moves it (nothing once it moves rsp in a way not followed here),
    // and the registers that hold a copy of an earlier rsp.
    std::optional<StackPoint> rsp = StackPoint{};
    u32 frames = 0;
    std::vector<std::pair<ZydisRegister, std::optional<StackPoint>>> kept_rsp;
    SavedRegisters saved;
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
        const ZydisMnemonic mnemonic = insn.mnemonic;

        // Saves and restores: pushes and pops, stores to the stack and loads back, the whole
        // vector state through xsave and xrstor. A restore is not a change of the register.
        bool restores = false;
        switch (mnemonic) {
        case ZYDIS_MNEMONIC_PUSH:
        case ZYDIS_MNEMONIC_PUSHFQ:
            if (rsp) {
                rsp->depth += 8;
                saved.Store(*rsp, mnemonic == ZYDIS_MNEMONIC_PUSHFQ ? "flags"
                                  : ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER
                                      ? RegisterName(ops[0].reg.value)
                                      : "?");
            }
            break;
        case ZYDIS_MNEMONIC_POP:
        case ZYDIS_MNEMONIC_POPFQ: {
            const std::string reg =
                mnemonic == ZYDIS_MNEMONIC_POPFQ ? "flags" : RegisterName(ops[0].reg.value);
            if (rsp) {
                saved.Load(*rsp, reg);
                rsp->depth -= 8;
            } else {
                saved.Change(reg);
            }
            restores = true;
            break;
        }
        case ZYDIS_MNEMONIC_XSAVE64:
        case ZYDIS_MNEMONIC_XSAVEC64:
        case ZYDIS_MNEMONIC_FXSAVE64:
            if (const auto slot = StackSlot(ops[0], rsp)) {
                bool first = true;
                for (const auto& reg : VectorState()) {
                    saved.Store(*slot, reg, first);
                    first = false;
                }
            }
            break;
        case ZYDIS_MNEMONIC_XRSTOR64:
        case ZYDIS_MNEMONIC_FXRSTOR64:
            for (const auto& reg : VectorState()) {
                if (const auto slot = StackSlot(ops[0], rsp)) {
                    saved.Load(*slot, reg);
                } else {
                    saved.Change(reg);
                }
            }
            restores = true;
            break;
        case ZYDIS_MNEMONIC_CALL:
            facts.calls = true;
            for (const auto& reg : CallerSaved()) {
                saved.Change(reg);
            }
            break;
        default:
            if (IsRegisterMove(mnemonic) && ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER) {
                if (const auto slot = StackSlot(ops[0], rsp)) {
                    saved.Store(*slot, RegisterName(ops[1].reg.value));
                }
            } else if (IsRegisterMove(mnemonic) && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER) {
                if (const auto slot = StackSlot(ops[1], rsp)) {
                    saved.Load(*slot, RegisterName(ops[0].reg.value));
                    restores = true;
                }
            }
            break;
        }

        // Other moves of rsp: lea and sub/add of a constant, an and that aligns it (a frame
        // of its own), a copy into a register and back.
        const bool to_rsp =
            insn.operand_count_visible > 0 && IsRegister(ops[0], ZYDIS_REGISTER_RSP);
        if (to_rsp && mnemonic == ZYDIS_MNEMONIC_LEA && ops[1].mem.base == ZYDIS_REGISTER_RSP &&
            ops[1].mem.index == ZYDIS_REGISTER_NONE) {
            if (rsp) {
                rsp->depth -= ops[1].mem.disp.value;
            }
        } else if (to_rsp && (mnemonic == ZYDIS_MNEMONIC_SUB || mnemonic == ZYDIS_MNEMONIC_ADD) &&
                   ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            if (rsp) {
                rsp->depth +=
                    mnemonic == ZYDIS_MNEMONIC_SUB ? ops[1].imm.value.s : -ops[1].imm.value.s;
            }
        } else if (to_rsp && mnemonic == ZYDIS_MNEMONIC_AND) {
            rsp = StackPoint{++frames, 0};
        } else if (to_rsp && mnemonic == ZYDIS_MNEMONIC_MOV) {
            const auto it = std::find_if(kept_rsp.begin(), kept_rsp.end(), [&](const auto& k) {
                return IsRegister(ops[1], k.first);
            });
            rsp = it != kept_rsp.end() ? it->second : std::nullopt;
        } else if (to_rsp && Writes(ops[0])) {
            rsp.reset();
        }
        const bool copies_rsp = mnemonic == ZYDIS_MNEMONIC_MOV &&
                                ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                IsRegister(ops[1], ZYDIS_REGISTER_RSP);

        for (u32 i = 0; i < insn.operand_count; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || !Writes(op)) {
                continue;
            }
            std::erase_if(kept_rsp, [&](const auto& k) { return k.first == op.reg.value; });
            const std::string name = RegisterName(op.reg.value);
            if (name != "rsp" && name != "rip") {
                facts.written.insert(name);
                if (!restores) {
                    saved.Change(name);
                }
            }
        }
        if (copies_rsp) {
            kept_rsp.emplace_back(ops[0].reg.value, rsp);
        }
        if (insn.cpu_flags != nullptr && (insn.cpu_flags->modified | insn.cpu_flags->set_0 |
                                          insn.cpu_flags->set_1 | insn.cpu_flags->undefined) != 0) {
            facts.written.insert("flags");
            if (mnemonic != ZYDIS_MNEMONIC_POPFQ) {
                saved.Change("flags");
            }
        }

        if (mnemonic == ZYDIS_MNEMONIC_JMP || mnemonic == ZYDIS_MNEMONIC_RET) {
            ZyanU64 target = 0;
            const bool direct =
                mnemonic == ZYDIS_MNEMONIC_JMP && ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &ops[0], address, &target));
            const bool leaves = !direct || target < begin || target >= begin + size;
            if (leaves) {
                // A ret's own pop is the caller's return address.
                const s64 depth = !rsp || rsp->frame != 0 ? -1 : rsp->depth;
                facts.exit_depths.push_back(depth);
                facts.balanced = facts.balanced && depth == 0;
                facts.exits.push_back(direct ? static_cast<uintptr_t>(target) : 0);
                facts.changed.insert(saved.changed.begin(), saved.changed.end());
            }
        }
        at += insn.length;
    }
    facts.balanced = facts.balanced && !facts.exits.empty();
    return facts;
}

namespace {

bool UsesVectorState(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops) {
    switch (insn.meta.category) {
    case ZYDIS_CATEGORY_X87_ALU:
    case ZYDIS_CATEGORY_FCMOV:
    case ZYDIS_CATEGORY_MMX:
    case ZYDIS_CATEGORY_SSE:
    case ZYDIS_CATEGORY_AVX:
    case ZYDIS_CATEGORY_AVX2:
    case ZYDIS_CATEGORY_AVX512:
    case ZYDIS_CATEGORY_XSAVE:
    case ZYDIS_CATEGORY_XSAVEOPT:
        return true;
    default:
        break;
    }
    for (u32 i = 0; i < insn.operand_count; ++i) {
        if (ops[i].type != ZYDIS_OPERAND_TYPE_REGISTER) {
            continue;
        }
        const ZydisRegister reg = ops[i].reg.value;
        switch (ZydisRegisterGetClass(reg)) {
        case ZYDIS_REGCLASS_XMM:
        case ZYDIS_REGCLASS_YMM:
        case ZYDIS_REGCLASS_ZMM:
        case ZYDIS_REGCLASS_X87:
        case ZYDIS_REGCLASS_MMX:
        case ZYDIS_REGCLASS_MASK:
        case ZYDIS_REGCLASS_TMM:
            return true;
        default:
            break;
        }
        if (reg == ZYDIS_REGISTER_MXCSR || reg == ZYDIS_REGISTER_X87CONTROL ||
            reg == ZYDIS_REGISTER_X87STATUS || reg == ZYDIS_REGISTER_X87TAG) {
            return true;
        }
    }
    return false;
}

} // namespace

FunctionFacts DecodeFunction(const void* entry) {
    FunctionFacts facts;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    constexpr std::size_t MaxInstructions = 8192;
    std::vector<uintptr_t> pending{reinterpret_cast<uintptr_t>(entry)};
    std::set<uintptr_t> seen;
    while (!pending.empty() && seen.size() < MaxInstructions) {
        uintptr_t address = pending.back();
        pending.pop_back();
        while (seen.insert(address).second && seen.size() < MaxInstructions) {
            ZydisDecodedInstruction insn;
            ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder,
                                                     reinterpret_cast<const void*>(address),
                                                     ZYDIS_MAX_INSTRUCTION_LENGTH, &insn, ops))) {
                facts.decoded = false;
                break;
            }
            char text[256];
            ZydisFormatterFormatInstruction(&formatter, &insn, ops, insn.operand_count_visible,
                                            text, sizeof(text), address, nullptr);
            facts.listing.emplace_back(text);
            if (UsesVectorState(insn, ops)) {
                facts.vector_uses.emplace_back(text);
            }
            const bool branch = insn.meta.category == ZYDIS_CATEGORY_COND_BR ||
                                insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR;
            ZyanU64 target = 0;
            const bool direct =
                insn.operand_count_visible > 0 && ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &ops[0], address, &target));
            if (insn.meta.category == ZYDIS_CATEGORY_CALL || (branch && !direct)) {
                facts.calls.emplace_back(text);
            } else if (branch) {
                pending.push_back(static_cast<uintptr_t>(target));
            }
            if (insn.meta.category == ZYDIS_CATEGORY_RET ||
                insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR) {
                break;
            }
            address += insn.length;
        }
    }
    facts.decoded = facts.decoded && pending.empty();
    return facts;
}

} // namespace Test
