#pragma once

#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

class EmitContext;

/// The value of an operand that must be a literal: an immediate U32 below `limit`. For any
/// other operand `report(number)` is called, which must not return; `number` is the immediate
/// U32, or 0xFFFFFFFF for an operand that is no U32 immediate (whose value is never read).
template <typename Report>
u32 LiteralOperand(const IR::Value& value, u32 limit, Report&& report) {
    const bool is_u32 = value.IsImmediate() && value.Type() == IR::Type::U32;
    const u32 number = is_u32 ? value.U32() : 0xFFFFFFFFu;
    if (!is_u32 || number >= limit) {
        report(number);
    }
    return number;
}

// Each family's emitter records the instruction's result and returns true, or returns false
// for an opcode of another family.

/// IAdd32 to ConvertS32S16: integer, logical and conversion instructions.
bool EmitIntegerInst(EmitContext& ctx, IR::Inst* inst);
/// Buffer loads, stores and atomics.
bool EmitBufferInst(EmitContext& ctx, IR::Inst* inst);
/// Shared-memory loads, stores and atomics, and the barriers.
bool EmitSharedMemoryInst(EmitContext& ctx, IR::Inst* inst);
/// Lane and subgroup instructions.
bool EmitWarpInst(EmitContext& ctx, IR::Inst* inst);
/// Prologue, epilogue, discards, debug prints and the clock.
bool EmitProgramControlInst(EmitContext& ctx, IR::Inst* inst);
/// Composites, selects, bit casts and packs.
bool EmitCompositeInst(EmitContext& ctx, IR::Inst* inst);
/// User data, constants and the compute stage's inputs.
bool EmitContextInst(EmitContext& ctx, IR::Inst* inst);
/// Image sampling, queries, reads, writes and atomics, and the cube-face instructions.
bool EmitImageInst(EmitContext& ctx, IR::Inst* inst);
/// Floating-point arithmetic and comparisons.
bool EmitFloatInst(EmitContext& ctx, IR::Inst* inst);

} // namespace Shader::Backend::SPIRV
