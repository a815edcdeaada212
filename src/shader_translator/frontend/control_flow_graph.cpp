/*
 * Turns a decoded instruction list into linked basic blocks, all within the CFG constructor.
 * Branches, S_SETPC_B64 and S_ENDPGM first yield the addresses where blocks start and end;
 * neighbouring addresses then bound a block, and a block's last instruction decides its
 * successors. After that, blocks are cut where vector work follows a write of EXEC, which relies
 * on the links and predecessor counts being in place already. The steps share index_to_pc, labels
 * and the map of blocks keyed by start address, while the Block objects themselves come from the
 * pool.
 */
#include "shader_translator/frontend/control_flow_graph.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include <algorithm>

namespace Shader::Gcn {

namespace {

// Tells which instructions need no guard against an empty mask. V_READLANE_B32 and V_WRITELANE_B32
// ignore EXEC, and V_READFIRSTLANE_B32 falls back to lane 0 when no lane is active, so these three
// count as scalar despite being vector opcodes.
bool IsScalarInst(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return true;
    default:
        return inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_WRITELANE_B32 ||
               inst.opcode == Opcode::V_READFIRSTLANE_B32;
    }
}

bool IsSaveExec(Opcode opcode) {
    return opcode >= Opcode::S_AND_SAVEEXEC_B64 && opcode <= Opcode::S_XNOR_SAVEEXEC_B64;
}

/// The target of the SOPP branch inst at address.
u32 BranchTarget(u32 address, const GcnInst& inst) {
    // SIMM16 is a signed count of words measured from the next instruction, hence the sign
    // extension before scaling. At 0x10, 0xFFFE means -2 words: 0x10 + 4 - 8 = 0xC.
    return address + 4 + static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.Simm16())) * 4);
}

bool IsDebuggerBranch(Opcode opcode) {
    return opcode >= Opcode::S_CBRANCH_CDBGSYS && opcode <= Opcode::S_CBRANCH_CDBGSYS_AND_USER;
}

} // namespace

bool IsConditionalBranch(const GcnInst& inst) {
    if (IsDebuggerBranch(inst.opcode)) {
        UNREACHABLE_MSG("Unimplemented code!");
    }
    return inst.opcode >= Opcode::S_CBRANCH_SCC0 && inst.opcode <= Opcode::S_CBRANCH_EXECNZ;
}

bool IsExecCompare(Opcode opcode) {
    const u32 op = static_cast<u32>(opcode);
    // Inclusive bounds in global Opcode numbers, not raw encoding fields. Renumbering the enum
    // means updating the bounds written as plain numbers too.
    constexpr std::pair<u32, u32> ranges[] = {
        {static_cast<u32>(Opcode::V_CMPX_F_F32), 196},
        {213, 228},
        {245, 260},
        {277, 292},
        {309, 317},
        {341, 349},
        {373, 380},
        {405, 412},
    };
    return std::ranges::any_of(ranges, [op](auto r) { return op >= r.first && op <= r.second; });
}

bool WritesExec(const GcnInst& inst) {
    if (IsSaveExec(inst.opcode) || IsExecCompare(inst.opcode)) {
        return true;
    }
    // Exec compares have to be caught above: a VOPC record is decoded with dst_count 0 and would
    // be turned away here.
    if (inst.dst_count == 0) {
        return false;
    }
    const OperandField field = inst.dst[0].field;
    return field == OperandField::ExecLo || field == OperandField::ExecHi;
}

std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> insts, u32 index,
                                      std::span<const u32> index_to_pc) {
    // The pattern reaches back three instructions, so index 3 is the earliest that can match.
    if (index <= 2 || index >= insts.size() || index_to_pc.size() <= index) {
        return std::nullopt;
    }
    const GcnInst& getpc = insts[index - 3];
    const GcnInst& add = insts[index - 2];
    const GcnInst& setpc = insts[index];
    if (getpc.opcode != Opcode::S_GETPC_B64 || setpc.opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    const u32 reg = getpc.dst[0].code;
    if (getpc.dst[0].field != OperandField::Sgpr || setpc.src[0].field != OperandField::Sgpr ||
        setpc.src[0].code != reg) {
        return std::nullopt;
    }
    if ((add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) ||
        add.dst[0].field != OperandField::Sgpr || add.dst[0].code != reg || add.src_count < 2 ||
        add.src[1].field != OperandField::Literal) {
        return std::nullopt;
    }
    // S_GETPC_B64 yields the address of the instruction after it. With it at 0x100 and 4 bytes
    // long, a literal of 0x20 gives 0x124 for S_ADD_U32 and 0xE4 for S_SUB_U32. The arithmetic is
    // unsigned and wraps, so adding a literal that holds a negative number also works.
    const u32 base = index_to_pc[index - 3] + getpc.length;
    const u32 offset = add.src[1].code;
    const u32 sum = add.opcode == Opcode::S_ADD_U32 ? base + offset : base - offset;
    LOG_DEBUG(Render_Recompiler, "SetPC target: {} + {} = {}", base, offset, sum);
    return sum & ~3u;
}

CFG::CFG(BlockPool& pool_, std::span<const GcnInst> insts) : pool{pool_}, inst_list{insts} {
    // The extra entry holds the address after the last instruction, so that the closing label has
    // an index and SplitScope can read index_to_pc[last + 1] for the final instruction.
    index_to_pc.resize(insts.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

std::vector<Block*> CFG::Blocks() const {
    std::vector<Block*> result;
    result.reserve(blocks.size());
    for (const auto& [begin, block] : blocks) {
        result.push_back(block);
    }
    return result;
}

void CFG::AddLabel(u32 address) {
    // A duplicate would leave two equal neighbours after sorting, an empty range that EmitBlocks
    // rejects.
    if (std::ranges::find(labels, address) == labels.end()) {
        labels.push_back(address);
    }
}

u32 CFG::SetPcTarget(u32 index) const {
    // Runs both while labels are gathered and while blocks are linked. The first time, index_to_pc
    // is filled only up to index, which is enough because the pattern looks backwards.
    const std::optional<u32> target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    if (!target) {
        Common::FailAssertFmt(__FILE__, __LINE__, __func__,
                              "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): "
                              "Involved instructions not recognized or invalid pattern",
                              index_to_pc[index], index);
        UNREACHABLE_MSG("S_SETPC_B64 without a resolvable offset");
    }
    return *target;
}

void CFG::EmitLabels() {
    AddLabel(0);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        const GcnInst& inst = inst_list[i];
        const u32 next = pc + inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            AddLabel(SetPcTarget(i));
            AddLabel(next);
        } else if (inst.opcode == Opcode::S_BRANCH) {
            AddLabel(BranchTarget(pc, inst));
            AddLabel(next);
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next);
        } else if (IsConditionalBranch(inst)) {
            const u32 target = BranchTarget(pc, inst);
            // A conditional branch to the very next instruction changes nothing, so it makes no
            // label and may end up inside a block. LinkBlocks covers the case where another label
            // still ends the block there.
            if (target != next) {
                AddLabel(target);
                AddLabel(next);
            }
        }
        pc = next;
    }
    index_to_pc.back() = pc;
    // EmitBlocks takes neighbouring labels as the bounds of a block, so they must ascend.
    std::ranges::sort(labels);
}

u32 CFG::GetIndex(u32 address) const {
    // Addresses grow from entry to entry, which makes the binary search valid. An address inside
    // an 8-byte instruction lands on the following entry and fails the comparison.
    const auto it = std::ranges::lower_bound(index_to_pc, address);
    ASSERT_MSG(it != index_to_pc.end() && *it == address,
               "Address {:#x} is not the start of an instruction", address);
    return static_cast<u32>(it - index_to_pc.begin());
}

void CFG::EmitBlocks() {
    // The last label only closes the block before it: labels 0, 0x10 and 0x18 give the blocks
    // 0..0x10 and 0x10..0x18.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const u32 start = labels[i];
        const u32 end = labels[i + 1];
        const u32 begin_index = GetIndex(start);
        const u32 end_index = GetIndex(end);
        ASSERT_MSG(end_index > begin_index && end_index <= inst_list.size(),
                   "Label {:#x} is past the end of the program", end);
        Block* const block = pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = begin_index;
        block->end_index = end_index - 1;
        block->end_inst = inst_list[block->end_index];
        const Opcode op = block->end_inst.opcode;
        if (IsExecCompare(op)) {
            block->cond = ConditionCode::ExecNz;
        } else if (IsConditionalBranch(block->end_inst)) {
            // The condition is the opcode's distance from S_BRANCH, so ConditionCode and Opcode
            // must keep their numbering in step.
            block->cond = static_cast<ConditionCode>(static_cast<u32>(op) -
                                                     static_cast<u32>(Opcode::S_BRANCH));
        } else {
            block->cond = ConditionCode::True;
        }
        blocks.emplace(start, block);
    }
}

Block* CFG::BlockAt(u32 address) const {
    const auto it = blocks.find(address);
    ASSERT_MSG(it != blocks.end(), "Branch target {:#x} is not the start of a block", address);
    return it->second;
}

void CFG::LinkBlocks() {
    for (auto& [begin, block] : blocks) {
        const GcnInst& last = block->end_inst;
        const u32 last_pc = block->end - last.length;
        const Opcode op = last.opcode;
        if (op == Opcode::S_BRANCH || op == Opcode::S_SETPC_B64) {
            const u32 target = op == Opcode::S_BRANCH ? BranchTarget(last_pc, last)
                                                      : SetPcTarget(block->end_index);
            block->end_class = EndClass::Branch;
            block->branch_true = BlockAt(target);
            ++block->branch_true->num_predecessors;
        } else if (op == Opcode::S_ENDPGM) {
            block->end_class = EndClass::Exit;
        } else if (op == Opcode::S_CBRANCH_G_FORK || op == Opcode::S_CBRANCH_I_FORK ||
                   op == Opcode::S_CBRANCH_JOIN) {
            UNREACHABLE_MSG("Unreachable code!\nFork and join branches are not supported");
        } else if (IsConditionalBranch(last)) {
            block->end_class = EndClass::Branch;
            const u32 target = BranchTarget(last_pc, last);
            Block* const next = BlockAt(block->end);
            // Both outcomes lead to the same block, so this is one unconditional edge and is
            // counted as one predecessor.
            if (target == block->end) {
                block->branch_true = next;
                block->cond = ConditionCode::True;
            } else {
                block->branch_true = BlockAt(target);
                block->branch_false = next;
                ++block->branch_true->num_predecessors;
            }
            ++next->num_predecessors;
        } else {
            // A fall-through has one successor, so it is unconditional even when its last
            // instruction is an exec compare.
            block->end_class = EndClass::Branch;
            block->branch_true = BlockAt(block->end);
            block->cond = ConditionCode::True;
            ++block->branch_true->num_predecessors;
        }
    }
}

// The block keeps the instructions before first and ends in an ExecNz test that enters the body or
// skips it. Indices 0..9 with first 3 and last 6 become 0..2, the body 3..6 and a tail 7..9. At
// least one instruction, the EXEC write, must precede first within the block.
void CFG::SplitScope(Block* block, u32 first, u32 last) {
    Block* const body = pool.Create();
    body->begin = index_to_pc[first];
    body->end = index_to_pc[last + 1];
    body->begin_index = first;
    body->end_index = last;
    body->end_inst = inst_list[last];
    body->num_predecessors = 1;
    body->cond = ConditionCode::True;
    if (last == block->end_index) {
        ASSERT_MSG(block->cond == ConditionCode::True && block->branch_true != nullptr,
                   "Block {:#x} narrows EXEC but does not end unconditionally", block->begin);
        body->branch_true = block->branch_true;
        block->branch_false = block->branch_true;
        // The successor is now reached from the body as well as from the block that skips it.
        ++block->branch_true->num_predecessors;
    } else {
        Block* const tail = pool.Create();
        tail->begin = index_to_pc[last + 1];
        tail->end = block->end;
        tail->begin_index = last + 1;
        tail->end_index = block->end_index;
        tail->end_inst = block->end_inst;
        tail->cond = block->cond;
        tail->end_class = block->end_class;
        tail->branch_true = block->branch_true;
        tail->branch_false = block->branch_false;
        // Reached from the body and from the skipping block. The old successors keep their counts,
        // because the tail takes over the edges the block had.
        tail->num_predecessors = 2;
        body->branch_true = tail;
        block->branch_false = tail;
        blocks.emplace(tail->begin, tail);
    }
    block->end = body->begin;
    block->end_index = first - 1;
    block->end_inst = inst_list[first - 1];
    block->cond = ConditionCode::ExecNz;
    block->end_class = EndClass::Branch;
    block->branch_true = body;
    blocks.emplace(body->begin, body);
}

void CFG::SplitDivergenceScopes() {
    // Any write of EXEC ends the stretch that ran under the previous mask and starts one under
    // the new mask: a restore such as s_or_b64 exec, exec, s[4:5] must not leave the code after
    // it inside the narrowed scope.
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block* const block = it->second;
        std::optional<u32> scope;
        // Examines the stretch from + 1 .. to; true when the block was split.
        const auto examine = [&](u32 open, u32 to) {
            // Scalar instructions at both ends of the stretch are trimmed off, since they run
            // whatever the mask is. A stretch of nothing else is not split.
            u32 first = open + 1;
            while (first <= to && IsScalarInst(inst_list[first])) {
                ++first;
            }
            if (first > to) {
                return false;
            }
            u32 last = to;
            // Stops at first at the latest, which is known not to be scalar.
            while (IsScalarInst(inst_list[last])) {
                --last;
            }
            SplitScope(block, first, last);
            return true;
        };
        for (u32 j = block->begin_index; j <= block->end_index; ++j) {
            const GcnInst& inst = inst_list[j];
            const bool writes_exec = WritesExec(inst);
            const bool closer = writes_exec || inst.opcode == Opcode::S_ENDPGM ||
                                inst.opcode == Opcode::S_CBRANCH_EXECZ;
            if (closer && scope) {
                const u32 open = *scope;
                scope.reset();
                if (open + 1 < j && examine(open, j - 1)) {
                    // The block now ends before the body, so the rest of this scan belongs to the
                    // tail.
                    break;
                }
            } else if (!closer && scope && j == block->end_index) {
                if (examine(*scope, j)) {
                    break;
                }
            }
            // Comes after the closing step because one write can end a scope and open the next.
            if (writes_exec) {
                scope = j;
            }
        }
    }
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // Starts at the second block: the entry is kept even when nothing branches to it.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        if (it->second->num_predecessors == 0) {
            LOG_WARNING(Render_Recompiler, "Removing unreachable block begin={:#x}",
                        it->second->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace Shader::Gcn
