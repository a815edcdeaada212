/*
 * Translates the opcodes that work across the lanes of a subgroup into SPIR-V group operations.
 * EmitWarpInst picks the operation by opcode, declares the capability it needs and records the
 * result id on the instruction, where later users find it. Lane masks are 64-bit values in the IR
 * but four-word ballots in SPIR-V, so BallotOf widens them on the way in and the Ballot case
 * narrows them on the way out.
 */
#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

/// A 64-bit lane mask as a SPIR-V ballot: lanes 64 to 127 clear.
Id BallotOf(EmitContext& ctx, Id mask) {
    // The bitcast puts lanes 0 to 31 in the first word and 32 to 63 in the second, the order a
    // ballot uses.
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4],
                                    std::array{words, ctx.const_u32_zero, ctx.const_u32_zero});
}

} // namespace

// Returns false for an opcode it does not handle, leaving the instruction without a definition.
bool EmitWarpInst(EmitContext& ctx, IR::Inst* inst) {
    const auto arg = [&](u32 i) { return ctx.Def(inst->Arg(i)); };
    const Id subgroup = ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Subgroup));
    Id id{};
    switch (inst->GetOpcode()) {
    case Opcode::LaneId:
        id = ctx.OpLoad(ctx.U32[1], ctx.SubgroupLocalInvocationId());
        break;
    case Opcode::WarpId:
        UNREACHABLE_MSG("");
    case Opcode::QuadBroadcast:
        ctx.AddCapability(spv::Capability::GroupNonUniformQuad);
        id = ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], subgroup, arg(0), arg(1));
        break;
    case Opcode::Shuffle:
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
        id = ctx.OpGroupNonUniformShuffle(ctx.U32[1], subgroup, arg(0), arg(1));
        break;
    case Opcode::ShuffleXor:
        ctx.AddCapability(spv::Capability::GroupNonUniformShuffle);
        id = ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], subgroup, arg(0), arg(1));
        break;
    case Opcode::ReadFirstLane:
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
        id = ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], subgroup, arg(0));
        break;
    case Opcode::ReadLane:
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
        id = ctx.OpGroupNonUniformBroadcast(ctx.U32[1], subgroup, arg(0), arg(1));
        break;
    case Opcode::WriteLane: {
        // The written lane takes the new value; every other lane keeps its own.
        const Id lane = ctx.OpLoad(ctx.U32[1], ctx.SubgroupLocalInvocationId());
        // All three operands are evaluated in every lane; arg(2) is the target lane, arg(1) the
        // new value and arg(0) the old one.
        id = ctx.OpSelect(ctx.U32[1], ctx.OpIEqual(ctx.U1[1], lane, arg(2)), arg(1), arg(0));
        break;
    }
    case Opcode::Ballot: {
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
        const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], subgroup, arg(0));
        // Keeps the words of lanes 0 to 63. With lanes 0 and 33 set they are 1 and 2, giving
        // 0x200000001.
        const Id low = ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, std::array{0u, 1u});
        id = ctx.OpBitcast(ctx.U64, low);
        break;
    }
    case Opcode::BallotFindLsb:
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
        // SPIR-V leaves the result undefined when the mask has no bit set.
        id = ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], subgroup, BallotOf(ctx, arg(0)));
        break;
    case Opcode::InverseBallot:
        ctx.AddCapability(spv::Capability::GroupNonUniformBallot);
        id = ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], subgroup, BallotOf(ctx, arg(0)));
        break;
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        UNREACHABLE_MSG("SPIR-V Instruction");
    case Opcode::GroupAny:
        // OpGroupNonUniformAny belongs to the vote capability.
        ctx.AddCapability(spv::Capability::GroupNonUniformVote);
        id = ctx.OpGroupNonUniformAny(ctx.U1[1], subgroup, arg(0));
        break;
    default:
        return false;
    }
    // Reached by each handled opcode: the specific capabilities above build on this one, and
    // LaneId has no other.
    ctx.AddCapability(spv::Capability::GroupNonUniform);
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
