#pragma once

#include "shader_translator/frontend/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace Shader::Test {

/// The entries of the default pass table with these names, in table order.
inline std::vector<TranslationPass> PassesNamed(std::initializer_list<std::string_view> names) {
    std::vector<TranslationPass> picked;
    for (const TranslationPass& pass : DefaultPassTable()) {
        for (std::string_view name : names) {
            if (pass.name == name) {
                picked.push_back(pass);
                break;
            }
        }
    }
    return picked;
}

/// The block step without instruction translation: an IR block per control-flow block with
/// its branch condition, the prologue marker and the edges. For tests of the later steps on
/// programs whose instructions need not translate.
inline void EmitBlocksOnly(TranslationContext& ctx) {
    for (Gcn::Block* block : ctx.cfg->Blocks()) {
        IR::Block* const ir_block = ctx.pools.block_pool.Create(ctx.pools.inst_pool, block);
        block->ir_block = ir_block;
        if (block->cond != Gcn::ConditionCode::True && block->cond != Gcn::ConditionCode::F) {
            IR::IREmitter ir{*ir_block, ir_block->end()};
            ir_block->SetCond(ir.ConditionRef(ir.Condition(block->cond)));
        }
        ctx.program.blocks.push_back(ir_block);
    }
    IR::IREmitter{*ctx.program.blocks.front(), ctx.program.blocks.front()->begin()}.Prologue();
    for (Gcn::Block* block : ctx.cfg->Blocks()) {
        if (block->branch_true) {
            block->ir_block->AddBranch(block->branch_true->ir_block);
        }
        if (block->branch_false) {
            block->ir_block->AddBranch(block->branch_false->ir_block);
        }
    }
}

/// The default pass table with the block step replaced by EmitBlocksOnly, limited to the
/// named steps when names are given.
inline std::vector<TranslationPass>
WithoutInstructions(std::initializer_list<std::string_view> names = {}) {
    std::vector<TranslationPass> table;
    for (const TranslationPass& pass : DefaultPassTable()) {
        if (names.size() != 0 && std::ranges::find(names, pass.name) == names.end()) {
            continue;
        }
        table.push_back(pass);
        if (pass.name == "translate blocks") {
            table.back().run = EmitBlocksOnly;
        }
    }
    return table;
}

/// One translation's records.
struct Translation {
    TranslatorPools pools;
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile{};
};

} // namespace Shader::Test
