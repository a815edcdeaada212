#pragma once

// An IR basic block: its circular instruction list, the current definition of each hardware
// register (for the SSA rewrite), its control-flow edges, dominator data and post-order index.
// Blocks come from the translating thread's block pool and make their instructions from the
// instruction pool they point to.

#include "common/types.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/value.h"
#include "shader_translator/object_pool.h"
#include <array>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

/// The instruction pool of a translation, with the arena of its instructions' use entries.
/// Only phis own storage beyond their slot, so releasing destroys just the phis and drops the
/// other instructions as they are.
class InstPool : public ObjectPool<Inst, false> {
public:
    using ObjectPool<Inst, false>::ObjectPool;
    InstPool(const InstPool&) = delete;
    InstPool& operator=(const InstPool&) = delete;
    ~InstPool() { DestroyPhis(); }

    template <typename... Args>
    Inst* Create(Opcode op, Args&&... args) {
        Inst* const inst = ObjectPool<Inst, false>::Create(op, std::forward<Args>(args)...);
        if (op == Opcode::Phi) {
            phis.push_back(inst);
        }
        return inst;
    }

    /// Destroys every instruction and frees every use entry.
    void ReleaseContents() {
        DestroyPhis();
        ObjectPool<Inst, false>::ReleaseContents();
        uses.Reset();
    }

    UseArena uses;

private:
    void DestroyPhis() noexcept {
        for (Inst* phi : phis) {
            std::destroy_at(phi);
        }
        phis.clear();
    }

    std::vector<Inst*> phis;
};

/// Bidirectional iterator over a block's instruction list; end() is the list head.
template <typename NodePtr, typename InstT>
class InstIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Inst;
    using difference_type = std::ptrdiff_t;
    using pointer = InstT*;
    using reference = InstT&;

    InstIterator() = default;
    explicit InstIterator(NodePtr node_) : node{node_} {}
    template <typename OtherNode, typename OtherInst>
    requires std::is_convertible_v<OtherNode, NodePtr>
    InstIterator(const InstIterator<OtherNode, OtherInst>& other) : node{other.Node()} {}

    reference operator*() const { return *static_cast<InstT*>(node); }
    pointer operator->() const { return static_cast<InstT*>(node); }
    InstIterator& operator++() {
        node = node->next;
        return *this;
    }
    InstIterator operator++(int) {
        InstIterator old = *this;
        node = node->next;
        return old;
    }
    InstIterator& operator--() {
        node = node->prev;
        return *this;
    }
    InstIterator operator--(int) {
        InstIterator old = *this;
        node = node->prev;
        return old;
    }
    bool operator==(const InstIterator& other) const { return node == other.node; }
    [[nodiscard]] NodePtr Node() const { return node; }

private:
    NodePtr node = nullptr;
};

class Block {
public:
    using iterator = InstIterator<InstListNode*, Inst>;
    using const_iterator = InstIterator<const InstListNode*, const Inst>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    explicit Block(InstPool& pool, const Gcn::Block* source = nullptr);
    /// Frees the block's lists; its instructions are the instruction pool's business.
    ~Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    /// Makes an instruction from the pool and links it before insertion_point (end() appends).
    /// A wrong argument count is unreachable code; the instruction then stays linked.
    Inst* PrependNewInst(iterator insertion_point, Opcode op,
                         std::initializer_list<Value> args = {}, u32 flags = 0);
    Inst* PrependNewInst(iterator insertion_point, Opcode op, std::span<const Value> args,
                         u32 flags = 0);

    /// Adds the edge this -> target; an edge that exists already is a broken invariant.
    void AddBranch(Block* target);

    /// Frees the edge and frontier lists and unlinks every instruction without touching it
    /// otherwise; the block must be constructed again before it is used again.
    void Reset();

    [[nodiscard]] InstPool& Pool() const { return *pool; }

    /// Takes inst out of this block's list (its links cleared, the count lowered).
    void Unlink(Inst& inst);

    iterator begin() { return iterator{head.next}; }
    iterator end() { return iterator{&head}; }
    const_iterator begin() const { return const_iterator{head.next}; }
    const_iterator end() const { return const_iterator{&head}; }
    reverse_iterator rbegin() { return reverse_iterator{end()}; }
    reverse_iterator rend() { return reverse_iterator{begin()}; }
    [[nodiscard]] bool empty() const { return inst_count == 0; }
    [[nodiscard]] u64 size() const { return inst_count; }
    Inst& front() { return *begin(); }
    Inst& back() { return *std::prev(end()); }
    /// The position of an instruction of this block.
    static iterator IteratorOf(Inst& inst) { return iterator{&inst}; }

    [[nodiscard]] std::span<Block* const> ImmPredecessors() const { return predecessors; }
    [[nodiscard]] std::span<Block* const> ImmSuccessors() const { return successors; }
    /// Empties both edge lists (before the control flow is rebuilt).
    void ClearEdges() {
        predecessors.clear();
        successors.clear();
    }

    /// The current definition of register slot index (kind + index of its tag, 0 to 364).
    [[nodiscard]] Value& RegSlot(u32 index);
    /// Every slot Void again.
    void ClearRegSlots() { reg_slots.fill(Value{}); }

    [[nodiscard]] const Value& Cond() const { return cond; }
    void SetCond(const Value& value) { cond = value; }
    [[nodiscard]] const Gcn::Block* SourceBlock() const { return source_block; }

    [[nodiscard]] Block* ImmediateDominator() const { return imm_dominator; }
    void SetImmediateDominator(Block* block) { imm_dominator = block; }
    [[nodiscard]] std::span<Block* const> DominanceFrontier() const { return dominance_frontier; }
    void AddToDominanceFrontier(Block* block) { dominance_frontier.push_back(block); }

    [[nodiscard]] u32 PostOrderIndex() const { return post_order_index; }
    void SetPostOrderIndex(u32 index) { post_order_index = index; }
    [[nodiscard]] u32 Definition() const { return definition; }
    void SetDefinition(u32 value) { definition = value; }

private:
    std::array<Value, NumRegSlots> reg_slots{};
    const Gcn::Block* source_block;
    Value cond{};
    InstPool* pool;
    u64 inst_count = 0;
    InstListNode head;
    Block* imm_dominator = nullptr;
    std::vector<Block*> dominance_frontier;
    u32 post_order_index = 0;
    std::vector<Block*> predecessors;
    std::vector<Block*> successors;
    u32 definition = 0;
};

using BlockList = std::vector<Block*>;

} // namespace Shader::IR
