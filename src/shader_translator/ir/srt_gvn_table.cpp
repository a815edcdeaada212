/*
 * Numbers values by structure where it can. A value seen before returns its stored number; an
 * address or offset instruction is looked up by opcode, flags and operand numbers, found
 * recursively; anything else gets a fresh number. Both maps draw on one counter, so unrelated
 * values never share a number.
 */
#include "shader_translator/ir/srt_gvn_table.h"
#include "common/assert.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::IR {

namespace {

bool IsStructural(Opcode op) {
    return IsSrtPointerWord(op) || op == Opcode::CompositeConstructU32x2 || IsSrtOffsetOpcode(op);
}

} // namespace

bool IsSrtOffsetOpcode(Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

std::size_t SrtGvnTable::KeyHash::operator()(const Key& key) const noexcept {
    u32 h = 0;
    for (const u32 e : key) {
        // The mix depends on word order; a collision costs only time, since the map compares whole
        // keys.
        h = e ^ (h + 0x9e3779b9u + (e << 6) + (e >> 2));
    }
    return h;
}

u32 SrtGvnTable::GetValueNumber(const Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    Inst* const inst = value.InstOrNull();
    // Values without an instruction and other opcodes end the recursion here.
    if (inst == nullptr || !IsStructural(inst->GetOpcode())) {
        const u32 number = next_number++;
        value_numbers.emplace(value, number);
        return number;
    }
    ASSERT(!inst->MayHaveSideEffects());
    Key key;
    key.push_back(static_cast<u32>(inst->GetOpcode()));
    key.push_back(static_cast<u32>(inst->Flags()));
    for (u32 i = 0; i < inst->NumArgs(); ++i) {
        // Operand order counts: with a numbered 0 and b numbered 1, the key of a + b ends in 0, 1
        // and that of b + a in 1, 0, so the two get different numbers.
        key.push_back(GetValueNumber(inst->Arg(i)));
    }
    // The operands are numbered now; a cycle through them would have entered the value.
    ASSERT(!value_numbers.contains(value));
    if (const auto it = expression_numbers.find(key); it != expression_numbers.end()) {
        // Stored under this value too, so its next lookup skips rebuilding the key.
        value_numbers.emplace(value, it->second);
        return it->second;
    }
    const u32 number = next_number++;
    value_numbers.emplace(value, number);
    expression_numbers.emplace(std::move(key), number);
    return number;
}

} // namespace Shader::IR
