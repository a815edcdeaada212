#pragma once

// The basic blocks of one decoded GCN program: their successors and branch conditions, with
// every stretch of vector work that runs under a narrowed execution mask cut into a block of
// its own that is entered only when the mask is not empty. Lives for one translation.

#include "common/types.h"
#include "shader_translator/frontend/instruction.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/object_pool.h"
#include <boost/container/small_vector.hpp>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

using ConditionCode = IR::ConditionCode;

enum class EndClass : u32 {
    Branch = 0, ///< goes on to branch_true, and to branch_false when there is one
    Exit = 1,   ///< ends the program
};

struct Block {
    u32 begin = 0;       ///< address of the first instruction
    u32 end = 0;         ///< address after the last instruction
    u32 begin_index = 0; ///< first instruction's index
    u32 end_index = 0;   ///< last instruction's index
    u32 num_predecessors = 0;
    ConditionCode cond = ConditionCode::True; ///< when branch_true is taken
    GcnInst end_inst{};
    EndClass end_class = EndClass::Branch;
    Block* branch_true = nullptr;
    Block* branch_false = nullptr;
    IR::Block* ir_block = nullptr;
    bool is_placeholder = false; ///< an empty merge block made while structuring
};

/// True for the conditional branches S_CBRANCH_SCC0 .. S_CBRANCH_EXECNZ; the debugger
/// branches are not supported.
bool IsConditionalBranch(const GcnInst& inst);
/// True for the V_CMPX and V_CMPSX families, which write EXEC.
bool IsExecCompare(Opcode opcode);
/// True for every instruction that writes EXEC: a scalar destination of EXEC, a save-exec,
/// or an exec compare.
bool WritesExec(const GcnInst& inst);

/// The target of the S_SETPC_B64 at index, when it ends the sequence S_GETPC_B64 r;
/// S_ADD_U32/S_SUB_U32 r.lo, r.lo, literal; any; S_SETPC_B64 r.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> insts, u32 index,
                                      std::span<const u32> index_to_pc);

class CFG {
public:
    using BlockPool = ObjectPool<Block>;
    static constexpr u64 BlockChunkSize = 64;

    /// Builds the final graph. Every broken invariant (a branch outside the program or into
    /// the middle of an instruction, an unresolvable S_SETPC_B64, fork and join branches) is
    /// an assertion report.
    CFG(BlockPool& pool, std::span<const GcnInst> insts);

    /// The blocks in ascending begin.
    [[nodiscard]] std::vector<Block*> Blocks() const;
    [[nodiscard]] std::size_t NumBlocks() const noexcept { return blocks.size(); }
    /// The instruction that starts at address.
    [[nodiscard]] u32 GetIndex(u32 address) const;
    [[nodiscard]] std::span<const GcnInst> Instructions() const noexcept { return inst_list; }

    std::vector<u32> index_to_pc;
    boost::container::small_vector<u32, 16> labels;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();
    void AddLabel(u32 address);
    u32 SetPcTarget(u32 index) const;
    Block* BlockAt(u32 address) const;
    /// Cuts first..last (vector work of one scope) out of block into a block of its own.
    void SplitScope(Block* block, u32 first, u32 last);

    BlockPool& pool;
    std::span<const GcnInst> inst_list;
    std::map<u32, Block*> blocks;
};

} // namespace Shader::Gcn
