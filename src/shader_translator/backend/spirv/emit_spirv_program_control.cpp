#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id demote = ctx.ForwardLabel();
    const Id merge = ctx.ForwardLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, demote, merge);
    ctx.current_label = ctx.AddLabel(demote);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge);
    ctx.current_label = ctx.AddLabel(merge);
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst) {
    const u32 count = std::min<u32>(inst->Flags<u32>(), 4);
    std::array<Id, 4> values{};
    for (u32 i = 0; i < count; ++i) {
        values[i] = ctx.Def(inst->Arg(i + 1));
    }
    ctx.OpDebugPrintfDebugPrintf(ctx.void_id, ctx.Def(inst->Arg(0)),
                                 std::span<const Id>(values.data(), count));
}

Id EmitMemtime(EmitContext& ctx) {
    if (!ctx.profile.supports_shader_clock) {
        // A clock that never advances.
        return ctx.const_u64_one;
    }
    ctx.AddCapability(spv::Capability::ShaderClockKHR);
    ctx.AddExtension("SPV_KHR_shader_clock");
    const u32 scope = ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Subgroup)).value;
    return ctx.Emit(spv::Op::OpReadClockKHR, ctx.U64, std::span(&scope, 1), true);
}

} // namespace

bool EmitSpecialInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::Prologue:
        if (ctx.stage == HwStage::Fragment) {
            ctx.LoadPerVertexInputs();
        }
        if (ctx.info.loads[static_cast<std::size_t>(IR::Attribute::WorkgroupIndex)] & 1) {
            ctx.ComputeWorkgroupIndex();
        }
        ctx.LoadBufferOffsets();
        return true;
    case Opcode::Epilogue:
        return true;
    case Opcode::Discard:
        ctx.OpDemoteToHelperInvocation();
        return true;
    case Opcode::DiscardCond:
        EmitDiscardCond(ctx, ctx.Def(inst->Arg(0)));
        return true;
    case Opcode::DebugPrint:
        EmitDebugPrint(ctx, inst);
        return true;
    case Opcode::EmitVertex:
        ctx.OpEmitVertex();
        return true;
    case Opcode::EmitPrimitive:
        ctx.OpEndPrimitive();
        return true;
    case Opcode::Memtime:
        inst->SetDefinition(EmitMemtime(ctx).value);
        return true;
    default:
        return false;
    }
}

} // namespace Shader::Backend::SPIRV
