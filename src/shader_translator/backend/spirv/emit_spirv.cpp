#include <boost/container/small_vector.hpp>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

Id PhiTypeId(EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
    case IR::Type::U32:
    case IR::Type::U64:
    case IR::Type::F32:
    case IR::Type::U32x2:
    case IR::Type::U32x3:
    case IR::Type::U32x4:
        return ctx.TypeId(type);
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const u32 count = inst->NumArgs();
    boost::container::small_vector<Id, 32> labels;
    for (u32 i = 0; i < count; ++i) {
        labels.push_back(Id{inst->PhiBlock(i)->Definition()});
    }
    return ctx.DeferredPhi(PhiTypeId(ctx, inst->Flags<IR::Type>()),
                            std::span<const Id>(labels.data(), labels.size()));
}

Id EmitConditionRef(EmitContext& ctx, IR::Inst* inst) {
    const Id id = ctx.Def(inst->Arg(0));
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

void ExecutionModes(EmitContext& ctx, Id main) {
    switch (ctx.l_stage) {
    case SwStage::Compute: {
        const auto& size = ctx.runtime_info.compute.workgroup_size;
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize,
                             std::array{size[0], size[1], size[2]});
        ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                          std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
        return;
    }
    default:
        UNREACHABLE_MSG("Stage {} is not emitted yet", static_cast<u32>(ctx.l_stage));
    }
}

void SetupCapabilities(EmitContext& ctx) {
    // The 8-, 16- and 64-bit integer types are declared in every module.
    ctx.AddCapability(spv::Capability::Int8);
    ctx.AddCapability(spv::Capability::Int16);
    ctx.AddCapability(spv::Capability::Int64);
    if (ctx.info.uses_fp16) {
        ctx.AddCapability(spv::Capability::Float16);
    }
    if (ctx.info.uses_fp64) {
        ctx.AddCapability(spv::Capability::Float64);
    }
    if (ctx.info.uses_dma) {
        ctx.AddCapability(spv::Capability::PhysicalStorageBufferAddresses);
    }
}

void EmitSyntaxList(EmitContext& ctx, IR::Program& program) {
    IR::Block* current_block = nullptr;
    const auto label_of = [](const IR::Block* block) { return Id{block->Definition()}; };
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::Block: {
            IR::Block* const block = node.data.block;
            if (current_block) {
                ctx.OpBranch(label_of(block));
            }
            current_block = block;
            ctx.current_label = ctx.AddLabel(label_of(block));
            for (IR::Inst& inst : *block) {
                EmitInst(ctx, &inst);
            }
            ctx.block_end_labels[block->Definition()] = ctx.current_label;
            continue;
        }
        case IR::AbstractSyntaxNode::Type::If:
            ctx.OpSelectionMerge(label_of(node.data.if_node.merge),
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond),
                                    label_of(node.data.if_node.body),
                                    label_of(node.data.if_node.merge));
            break;
        case IR::AbstractSyntaxNode::Type::EndIf:
            if (current_block) {
                ctx.OpBranch(label_of(node.data.end_if.merge));
            }
            break;
        case IR::AbstractSyntaxNode::Type::Loop:
            ctx.OpLoopMerge(label_of(node.data.loop.merge),
                            label_of(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(label_of(node.data.loop.body));
            break;
        case IR::AbstractSyntaxNode::Type::Repeat:
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    label_of(node.data.repeat.loop_header),
                                    label_of(node.data.repeat.merge));
            break;
        case IR::AbstractSyntaxNode::Type::Break:
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    label_of(node.data.break_node.merge),
                                    label_of(node.data.break_node.skip));
            break;
        case IR::AbstractSyntaxNode::Type::Return:
            ctx.OpReturn();
            break;
        case IR::AbstractSyntaxNode::Type::Unreachable:
            ctx.OpUnreachable();
            break;
        default:
            UNREACHABLE_MSG("Syntax node kind {}", static_cast<u32>(node.type));
        }
        current_block = nullptr;
    }
}

} // namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    const auto define = [inst](Id id) { inst->SetDefinition(id.value); };
    switch (op) {
    case Opcode::Phi:
        return define(EmitPhi(ctx, inst));
    case Opcode::Void:
        return;
    case Opcode::ConditionRef:
        return define(EmitConditionRef(ctx, inst));
    case Opcode::UndefU1:
        return define(ctx.Undef(ctx.U1[1]));
    case Opcode::UndefU8:
        return define(ctx.Undef(ctx.U8));
    case Opcode::UndefU16:
        return define(ctx.Undef(ctx.U16));
    case Opcode::UndefU32:
        return define(ctx.Undef(ctx.U32[1]));
    case Opcode::UndefU32x2:
        return define(ctx.Undef(ctx.U32[2]));
    case Opcode::UndefU32x3:
        return define(ctx.Undef(ctx.U32[3]));
    case Opcode::UndefU32x4:
        return define(ctx.Undef(ctx.U32[4]));
    case Opcode::UndefF32:
        return define(ctx.Undef(ctx.F32[1]));
    case Opcode::UndefU64:
        return define(ctx.Undef(ctx.U64));
    case Opcode::GetScalarRegister:
    case Opcode::SetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::SetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::SetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::SetGotoVariable:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVcc:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::GetM0:
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVcc:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
        UNREACHABLE_MSG("Unreachable instruction");
    default:
        if (EmitIntegerInst(ctx, inst)) {
            return;
        }
        if (static_cast<u32>(op) >= IR::NumOpcodes) {
            UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(op));
        }
        UNREACHABLE_MSG("{} has no SPIR-V emitter yet", IR::NameOf(op));
    }
}

void PatchPhiNodes(IR::Program& program, EmitContext& ctx) {
    if (program.blocks.empty()) {
        return;
    }
    std::size_t block_index = 0;
    IR::Block* block = program.blocks[0];
    auto cursor = block->begin();
    ctx.PatchDeferredPhis([&](std::size_t pair, Id stored_label) {
        if (pair == 0) {
            if (cursor != block->end()) {
                ++cursor;
            }
            while (cursor == block->end() || cursor->GetOpcode() != Opcode::Phi) {
                ASSERT_MSG(block_index + 1 < program.blocks.size(),
                           "more deferred phis than IR phis");
                block = program.blocks[++block_index];
                cursor = block->begin();
            }
        }
        ASSERT(cursor != block->end());
        const auto end = ctx.block_end_labels.find(stored_label.value);
        ASSERT_MSG(end != ctx.block_end_labels.end(), "phi predecessor {} was never emitted",
                   stored_label.value);
        return Shader::Spirv::Module::PhiOperand{ctx.Def(cursor->Arg(static_cast<u32>(pair))),
                                                 end->second};
    });
}

std::vector<u32> BuildModule(const Profile& profile, const RuntimeInfo& runtime_info,
                             IR::Program& program, Bindings& bindings) {
    EmitContext ctx{profile, runtime_info, *program.info, bindings};
    const Id main = ctx.Function(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                 ctx.TypeFunction(ctx.void_id));
    for (IR::Block* block : program.blocks) {
        block->SetDefinition(ctx.ForwardLabel().value);
    }
    EmitSyntaxList(ctx, program);
    ctx.FunctionEnd();
    ExecutionModes(ctx, main);
    SetupCapabilities(ctx);
    PatchPhiNodes(program, ctx);
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
