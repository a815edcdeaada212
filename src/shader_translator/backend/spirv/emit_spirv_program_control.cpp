#include <array>
#include <algorithm>
#include "common/assert.h"
#include "common/env_switch.h"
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

/// The one vertex shader of the game whose positions can come out broken.
constexpr u64 PositionGuardShader = 0xDD6806A1;

/// Positions with a component of a larger magnitude are broken.
constexpr float PositionGuardBound = 1000000.0f;

bool PositionGuardEnabled() {
    // Read once per process; off only for a value beginning with '0'.
    return Common::IsEnvSwitchOn("VANTOR_POSITION_GUARD", true);
}

/// A position with an infinite or NaN component, or one above the bound, leaves as all NaN so
/// that the primitive is dropped instead of smeared across the screen.
void EmitPositionGuard(EmitContext& ctx) {
    const Id p = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    ctx.Name(p, "vantor_position_guard");
    const Id inf = ctx.OpAny(ctx.U1[1], ctx.OpIsInf(ctx.U1[4], p));
    const Id nan = ctx.OpAny(ctx.U1[1], ctx.OpIsNan(ctx.U1[4], p));
    Id bad = ctx.OpLogicalOr(ctx.U1[1], nan, inf);
    const Id bound = ctx.ConstantF32(ctx.F32[1], PositionGuardBound);
    const Id big = ctx.OpCompositeConstruct(ctx.F32[4], std::array{bound, bound, bound, bound});
    const Id far = ctx.OpAny(ctx.U1[1],
                             ctx.OpFOrdGreaterThan(ctx.U1[4], ctx.OpGlslFAbs(ctx.F32[4], p), big));
    bad = ctx.OpLogicalOr(ctx.U1[1], bad, far);
    const Id qnan = ctx.Constant(ctx.F32[1], 0x7FC00000u);
    const Id nanv = ctx.OpCompositeConstruct(ctx.F32[4], std::array{qnan, qnan, qnan, qnan});
    const Id cond = ctx.OpCompositeConstruct(ctx.U1[4], std::array{bad, bad, bad, bad});
    ctx.OpStore(ctx.output_position, ctx.OpSelect(ctx.F32[4], cond, nanv, p));
}

/// Depth between -w and w, as the guest's clip space keeps it, to the host's 0 to w.
void ConvertDepthRange(EmitContext& ctx) {
    const Id p = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], p, std::array{2u});
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], p, std::array{3u});
    const Id depth = ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w),
                                ctx.ConstantF32(ctx.F32[1], 0.5f));
    ctx.OpStore(ctx.output_position,
                ctx.OpCompositeInsert(ctx.F32[4], depth, p, std::array{2u}));
}

/// Screen-space positions (clipping off, or rectangle lists) to clip space: the pipeline's
/// scale and offset from the push block, then the largest viewport's half size maps the
/// screen to -1 to 1.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    ASSERT_MSG(!ctx.info.Stores(IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id f32 = ctx.F32[1];
    const Id p = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    std::array<Id, 4> xyzw;
    for (u32 i = 0; i < 4; ++i) {
        xyzw[i] = ctx.OpCompositeExtract(f32, p, std::array{i});
    }
    const Id push_f32 = ctx.TypePointer(spv::StorageClass::PushConstant, f32);
    const auto member = [&](PushMember m) {
        return ctx.OpLoad(f32, ctx.OpAccessChain(push_f32, ctx.push_data,
                                                 std::array{ctx.Constant(ctx.U32[1],
                                                                         static_cast<u32>(m))}));
    };
    const Id xoffset = member(PushMember::XOffset);
    const Id yoffset = member(PushMember::YOffset);
    const Id xscale = member(PushMember::XScale);
    const Id yscale = member(PushMember::YScale);
    const auto half = [&](u32 size) {
        return ctx.ConstantF32(f32, static_cast<float>(std::min<u32>(size / 2, 8192)));
    };
    const Id one = ctx.ConstantF32(f32, 1.0f);
    const auto convert = [&](Id v, Id scale, Id offset, Id h) {
        return ctx.OpFSub(f32, ctx.OpFDiv(f32, ctx.OpFAdd(f32, ctx.OpFMul(f32, v, scale), offset), h),
                          one);
    };
    const Id x = convert(xyzw[0], xscale, xoffset, half(ctx.profile.max_viewport_width));
    const Id y = convert(xyzw[1], yscale, yoffset, half(ctx.profile.max_viewport_height));
    ctx.OpStore(ctx.output_position,
                ctx.OpCompositeConstruct(ctx.F32[4], std::array{x, y, xyzw[2], xyzw[3]}));
}

void EmitEpilogue(EmitContext& ctx) {
    if (ctx.stage != HwStage::Vertex || !ctx.output_position) {
        return;
    }
    if (PositionGuardEnabled() && ctx.info.pgm_hash == PositionGuardShader) {
        EmitPositionGuard(ctx);
    }
    if (ctx.runtime_info.vertex.convert_depth_range) {
        ConvertDepthRange(ctx);
    }
    if (ctx.runtime_info.vertex.convert_to_clip_space) {
        ConvertPositionToClipSpace(ctx);
    }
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

bool EmitProgramControlInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
    case Opcode::Prologue:
        if (ctx.stage == HwStage::Fragment) {
            ctx.LoadPerVertexInputs();
        }
        if (ctx.info.Loads(IR::Attribute::WorkgroupIndex, 1)) {
            ctx.ComputeWorkgroupIndex();
        }
        ctx.LoadBufferOffsets();
        return true;
    case Opcode::Epilogue:
        EmitEpilogue(ctx);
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
        // Outputs are undefined after a vertex is emitted; the distances the stage does not
        // write must stay 0 in the attributes that carry them, as the pixel stage tests all.
        for (const Id distances : ctx.clip_distance_attributes) {
            if (distances) {
                ctx.OpStore(distances, ctx.ConstantNull(ctx.F32[4]));
            }
        }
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
