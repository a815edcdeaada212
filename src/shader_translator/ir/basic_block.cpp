/*
 * Keeps a block's instructions in a circular, intrusive doubly linked list and records each
 * control-flow edge in both blocks it joins. The head member is a sentinel that closes the ring,
 * so inserting and unlinking need no special case for the first or last instruction.
 */
#include "shader_translator/ir/basic_block.h"
#include "common/assert.h"
#include <algorithm>

namespace Shader::IR {

Block::Block(InstPool& pool_, const Gcn::Block* source) : source_block{source}, pool{&pool_} {
    head.next = &head;
    head.prev = &head;
}

Inst* Block::PrependNewInst(iterator insertion_point, Opcode op, std::initializer_list<Value> args,
                            u32 flags) {
    return PrependNewInst(insertion_point, op, std::span<const Value>{args.begin(), args.size()},
                          flags);
}

Inst* Block::PrependNewInst(iterator insertion_point, Opcode op, std::span<const Value> args,
                            u32 flags) {
    ASSERT_MSG(IsValid(op), "Invalid opcode {}", static_cast<u32>(op));
    Inst* const inst = pool->Create(op, u64{flags}, this);
    // The new instruction goes before the insertion point. In an empty block both neighbours are
    // the sentinel, whose two links then point at inst.
    InstListNode* const after = insertion_point.Node();
    InstListNode* const before = after->prev;
    inst->next = after;
    inst->prev = before;
    before->next = inst;
    after->prev = inst;
    ++inst_count;

    // A phi must be created without operands; any other opcode needs exactly its declared count.
    const u32 expected = op == Opcode::Phi ? 0 : NumArgsOf(op);
    if (args.size() != expected) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    inst->InitArgs(args, pool->uses);
    return inst;
}

void Block::AddBranch(Block* target) {
    if (std::ranges::find(successors, target) != successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(target->predecessors, this) != target->predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    successors.push_back(target);
    target->predecessors.push_back(this);
}

void Block::Reset() {
    // Swapping with an empty temporary also gives up the capacity, which clear() would keep.
    std::vector<Block*>{}.swap(successors);
    std::vector<Block*>{}.swap(predecessors);
    std::vector<Block*>{}.swap(dominance_frontier);
    // The link is null after an earlier Reset, when there is no ring left to walk.
    if (head.next != nullptr) {
        for (InstListNode* node = head.next; node != &head;) {
            InstListNode* const next = node->next;
            node->next = nullptr;
            node->prev = nullptr;
            node = next;
        }
    }
    inst_count = 0;
    head.next = nullptr;
    head.prev = nullptr;
}

// Only takes the instruction out of the list: it is not destroyed, and its operands are left as
// they are.
void Block::Unlink(Inst& inst) {
    ASSERT(inst.IsLinked());
    inst.prev->next = inst.next;
    inst.next->prev = inst.prev;
    inst.next = nullptr;
    inst.prev = nullptr;
    --inst_count;
}

Value& Block::RegSlot(u32 index) {
    ASSERT_MSG(index < NumRegSlots, "Register slot {} out of range", index);
    return reg_slots[index];
}

} // namespace Shader::IR
