#include <array>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/emit_spirv_memory.h"
#include "shader_translator/ir/inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;
using IR::Opcode;

Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 index = static_cast<u32>(reg);
    const Id value = ctx.FlatbufferLoad(ctx.Constant(ctx.U32[1], index));
    ctx.Name(value, fmt::format("ud_{}", index));
    return value;
}

Id EmitReadConst(EmitContext& ctx, IR::Inst* inst) {
    const u64 flags = inst->Flags();
    if (IR::HasFlatbufSlot(flags)) {
        return ctx.FlatbufferLoad(ctx.Constant(ctx.U32[1], IR::FlatbufSlot(flags)));
    }
    // Without a copy in the flat buffer the constant would have to be read through its guest
    // address, which this shader cannot do: it reads 0 rather than an unrelated user-data word.
    if (!ctx.warned_slotless_read_const) {
        ctx.warned_slotless_read_const = true;
        LOG_WARNING(Render_Recompiler,
                    "Shader {:#x} reads a constant that has no flat-buffer copy; it reads 0",
                    ctx.info.pgm_hash);
    }
    return ctx.const_u32_zero;
}

Id EmitReadConstBuffer(EmitContext& ctx, IR::Inst* inst) {
    BufferDefinition& buffer = ctx.Buffer(inst->Arg(0));
    const BufferView& view = ViewOf(buffer, ViewWidth::U32);
    const Id index = BufferIndex(ctx, buffer, ViewWidth::U32, ctx.Def(inst->Arg(1)));
    return ctx.OpLoad(ctx.U32[1], BufferPointer(ctx, view, ctx.const_u32_zero, index));
}

u32 Component(const IR::Value& value, u32 limit) {
    if (!value.IsImmediate() || value.Type() != IR::Type::U32 || value.U32() >= limit) {
        UNREACHABLE_MSG("Attribute component of a {}-component input", limit);
    }
    return value.U32();
}

Id EmitGetAttributeU32(EmitContext& ctx, Attribute attribute, const IR::Value& component) {
    const auto vector_part = [&](Id input) {
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], input),
                                      std::array{Component(component, 3)});
    };
    const bool compute = ctx.l_stage == SwStage::Compute;
    switch (attribute) {
    case Attribute::WorkgroupId:
        if (compute) {
            return vector_part(ctx.WorkgroupIdInput());
        }
        break;
    case Attribute::WorkgroupIndex:
        if (compute) {
            return ctx.WorkgroupIndex();
        }
        break;
    case Attribute::LocalInvocationId:
        if (compute) {
            return vector_part(ctx.LocalInvocationIdInput());
        }
        break;
    case Attribute::LocalInvocationIndex:
        if (compute) {
            return ctx.OpLoad(ctx.U32[1], ctx.LocalInvocationIndexInput());
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Read U32 attribute {}", attribute);
}

} // namespace

bool EmitContextInst(EmitContext& ctx, IR::Inst* inst) {
    Id id{};
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
        id = EmitGetUserData(ctx, inst->Arg(0).GetScalarReg());
        break;
    case Opcode::ReadConst:
        id = EmitReadConst(ctx, inst);
        break;
    case Opcode::ReadConstBuffer:
        id = EmitReadConstBuffer(ctx, inst);
        break;
    case Opcode::GetAttributeU32:
        id = EmitGetAttributeU32(ctx, inst->Arg(0).GetAttribute(), inst->Arg(1));
        break;
    case Opcode::GetPcLo:
        id = ctx.Def(inst->Arg(0));
        ASSERT_MSG(id, "Forward identity declaration");
        break;
    default:
        return false;
    }
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
