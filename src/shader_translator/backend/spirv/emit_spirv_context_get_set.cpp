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
    const auto load = [&](Id input) {
        if (!input) {
            UNREACHABLE_MSG("Read U32 attribute {}", attribute);
        }
        return ctx.OpLoad(ctx.U32[1], input);
    };
    switch (attribute) {
    case Attribute::VertexId:
        return load(ctx.vertex_index);
    case Attribute::InstanceId:
        return load(ctx.instance_index);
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

Id EmitGetAttribute(EmitContext& ctx, Attribute attribute, const IR::Value& component) {
    if (IR::IsParam(attribute)) {
        const InterfaceAttribute& record =
            ctx.input_params[static_cast<u32>(attribute) - static_cast<u32>(Attribute::Param0)];
        if (!record.id[0] || record.is_per_vertex || record.is_loaded) {
            UNREACHABLE_MSG("Read attribute {}", attribute);
        }
        const u32 c = Component(component, record.num_components);
        const Id value = ctx.OpLoad(
            record.component_type,
            ctx.OpAccessChain(record.pointer_type, record.id[0],
                              std::array{ctx.Constant(ctx.U32[1], c)}));
        return record.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
    }
    if (attribute == Attribute::FragCoord && ctx.frag_coord) {
        return ctx.OpLoad(ctx.F32[1],
                          ctx.OpAccessChain(ctx.input_f32, ctx.frag_coord,
                                            std::array{ctx.Constant(ctx.U32[1], Component(component, 4))}));
    }
    UNREACHABLE_MSG("Read attribute {}", attribute);
}

Id EmitGetAttributeU1(EmitContext& ctx, Attribute attribute) {
    if (attribute == Attribute::IsFrontFace && ctx.front_facing) {
        return ctx.OpLoad(ctx.U1[1], ctx.front_facing);
    }
    UNREACHABLE_MSG("Unsupported U1 attribute {}", attribute);
}

void EmitSetAttribute(EmitContext& ctx, Attribute attribute, Id value,
                      const IR::Value& component) {
    const auto element = [&](Id pointer, Id var, u32 limit) {
        if (!var) {
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
        return ctx.OpAccessChain(pointer, var,
                                 std::array{ctx.Constant(ctx.U32[1], Component(component, limit))});
    };
    const auto store_record = [&](const InterfaceAttribute& record, Id x) {
        const Id pointer = element(record.pointer_type, record.id[0], record.num_components);
        ctx.OpStore(pointer, record.is_integer ? ctx.OpBitcast(record.component_type, x) : x);
    };
    const u32 a = static_cast<u32>(attribute);
    if (IR::IsMrt(attribute)) {
        const InterfaceAttribute& record = ctx.frag_outputs[a];
        Id x = value;
        // The blend the guest asked for squares the colour, which the host blend cannot.
        const bool square = (ctx.runtime_info.fragment.color_buffers[a] >> 17) & 1;
        if (square && component.IsImmediate() && component.U32() <= 2) {
            x = ctx.OpFMul(ctx.F32[1], x, x);
        }
        store_record(record, x);
        return;
    }
    if (IR::IsParam(attribute)) {
        store_record(ctx.output_params[a - static_cast<u32>(Attribute::Param0)], value);
        return;
    }
    switch (attribute) {
    case Attribute::Depth:
        if (!ctx.frag_depth) {
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
        ctx.OpStore(ctx.frag_depth, value);
        return;
    case Attribute::Position0:
        ctx.OpStore(element(ctx.output_f32, ctx.output_position, 4), value);
        return;
    case Attribute::ClipDistance:
        ctx.OpStore(element(ctx.output_f32, ctx.clip_distances, 8), value);
        return;
    case Attribute::PointSize:
        if (!ctx.output_point_size) {
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
        ctx.OpStore(ctx.output_point_size, value);
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attribute);
    }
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
    case Opcode::GetAttribute:
        id = EmitGetAttribute(ctx, inst->Arg(0).GetAttribute(), inst->Arg(1));
        break;
    case Opcode::GetAttributeU1:
        id = EmitGetAttributeU1(ctx, inst->Arg(0).GetAttribute());
        break;
    case Opcode::SetAttribute:
        EmitSetAttribute(ctx, inst->Arg(0).GetAttribute(), ctx.Def(inst->Arg(1)), inst->Arg(2));
        return true;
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
