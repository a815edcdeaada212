#pragma once

// Turns the gotos of a control-flow graph into structured ifs and loops (goto elimination:
// each goto moves outward, is lifted into a loop or moves inward until it stands beside its
// label, then becomes a conditional or a loop) and emits the program's syntax list and the
// IR edges between its blocks. Branches that nesting cannot express are carried by one-bit
// goto variables, one per label.

#include "shader_translator/frontend/control_flow_graph.h"
#include "shader_translator/ir/abstract_syntax_list.h"
#include "shader_translator/object_pool.h"
#include "shader_translator/translator_pools.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

/// Every block of cfg whose cond is neither True nor False must have an IR block whose Cond()
/// is a ConditionRef of the branch condition. Merge placeholders come from block_pool and
/// pools.block_pool and live as long as those pools.
IR::AbstractSyntaxList BuildASL(TranslatorPools& pools, CFG& cfg, CFG::BlockPool& block_pool,
                                const Info& info);

} // namespace Shader::Gcn
