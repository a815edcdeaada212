#pragma once

// One IR instruction: opcode, flags, register tag, arguments (or phi operands) and the list of
// the instructions that use its result. Instructions are made only by Block::PrependNewInst,
// live in the translating thread's instruction pool and are never freed one by one; every
// operand change goes through SetArg, AddPhiOperand, ClearArgs or ReplaceUsesWith, which keep
// the use lists in step with the operands.

#include "common/types.h"
#include "shader_translator/ir/opcodes.h"
#include "shader_translator/ir/reg.h"
#include "shader_translator/ir/value.h"
#include <array>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Shader::IR {

class Block;
class Inst;

/// Links of a block's circular instruction list; the block holds the head node.
struct InstListNode {
    InstListNode* next = nullptr;
    InstListNode* prev = nullptr;
};

/// One use of an instruction's result: the user and the operand index at which it reads.
struct Use {
    Inst* user;
    u32 operand;
    Use* next;
    Use* prev;
};

/// Storage of use entries, owned by an instruction pool: entries are taken and given back one
/// by one while a translation rewrites its program, and all of them go when the pool's contents
/// are released.
class UseArena {
public:
    UseArena() = default;
    UseArena(const UseArena&) = delete;
    UseArena& operator=(const UseArena&) = delete;

    Use* Allocate() {
        if (free_list != nullptr) {
            Use* const use = free_list;
            free_list = use->next;
            return use;
        }
        if (chunk_index == chunks.size() || used == ChunkSize) {
            NextChunk();
        }
        return &chunks[chunk_index][used++];
    }
    void Free(Use* use) noexcept {
        use->next = free_list;
        free_list = use;
    }
    /// Every entry is free again; the storage stays for the next translation.
    void Reset() noexcept {
        free_list = nullptr;
        chunk_index = 0;
        used = 0;
    }

private:
    static constexpr std::size_t ChunkSize = 4096;
    void NextChunk();

    std::vector<std::unique_ptr<Use[]>> chunks;
    std::size_t chunk_index = 0;
    std::size_t used = 0;
    Use* free_list = nullptr;
};

/// Iteration over a use list, newest first. The current entry may not be removed while the
/// iteration stands on it.
class UseRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Use;
        using difference_type = std::ptrdiff_t;
        using pointer = const Use*;
        using reference = const Use&;

        Iterator() = default;
        explicit Iterator(const Use* use) : use{use} {}
        reference operator*() const { return *use; }
        pointer operator->() const { return use; }
        Iterator& operator++() {
            use = use->next;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            use = use->next;
            return old;
        }
        bool operator==(const Iterator&) const = default;

    private:
        const Use* use = nullptr;
    };

    explicit UseRange(const Use* first) : first{first} {}
    Iterator begin() const { return Iterator{first}; }
    Iterator end() const { return Iterator{}; }

private:
    const Use* first;
};

class Inst : public InstListNode {
public:
    using PhiOperand = std::pair<Block*, Value>;
    using PhiOperands = boost::container::small_vector<PhiOperand, 2>;

    Inst(Opcode op_, u64 flags_, Block* parent_) noexcept
        : op{op_}, flags{flags_}, parent{parent_} {
        if (op == Opcode::Phi) {
            std::construct_at(&phi_args);
        } else {
            std::construct_at(&args);
        }
    }
    /// Frees a phi's operand storage; use entries belong to the pool's arena.
    ~Inst();
    Inst(const Inst&) = delete;
    Inst& operator=(const Inst&) = delete;

    [[nodiscard]] Opcode GetOpcode() const noexcept { return op; }
    /// The result type: a phi's type from its flags, a virtual register read's type from its
    /// register, otherwise the opcode table's.
    [[nodiscard]] IR::Type Type() const noexcept {
        switch (op) {
        case Opcode::Phi:
            return static_cast<IR::Type>(static_cast<u32>(flags));
        case Opcode::GetVirtualRegister:
            return args[0].IsEmpty() ? IR::Type::Void : args[0].GetVirtualReg().type;
        default:
            return TypeOf(op);
        }
    }

    /// The operand count of a phi, else the table's argument count.
    [[nodiscard]] u32 NumArgs() const noexcept {
        return op == Opcode::Phi ? static_cast<u32>(phi_args.size()) : NumArgsOf(op);
    }
    /// Argument index (0 to 5), or the value of phi operand index.
    [[nodiscard]] Value Arg(u32 index) const {
        if (op == Opcode::Phi) {
            if (index >= phi_args.size()) [[unlikely]] {
                ReportArgIndex(index);
            }
            return phi_args[index].second;
        }
        if (index >= MaxArgs) [[unlikely]] {
            ReportArgIndex(index);
        }
        return args[index];
    }
    /// Sets an argument, moving the use from the old value's instruction to the new one's.
    void SetArg(u32 index, Value value);
    /// Sets the arguments of a new instruction, whose argument count the caller has checked.
    /// Sets the arguments of a new instruction, registering its uses in the block's arena.
    void InitArgs(std::span<const Value> values, UseArena& arena) {
        for (u32 i = 0; i < values.size(); ++i) {
            if (Inst* inst = values[i].InstOrNull()) {
                inst->AddUse(this, i, arena);
            }
            args[i] = values[i];
        }
    }
    /// Appends (predecessor, value) to a phi's operands.
    void AddPhiOperand(Block* predecessor, const Value& value);
    /// The predecessor of phi operand index.
    [[nodiscard]] Block* PhiBlock(u32 index) const;
    /// Removes this instruction from its arguments' use lists and clears them (a phi's
    /// operand list becomes empty).
    void ClearArgs();
    /// ClearArgs, releases a phi's operand storage and makes this a Void instruction; it stays
    /// linked, with its flags, tag and use list.
    void Invalidate();
    /// Points every use at value, then Invalidate.
    void ReplaceUsesWith(Value value);
    /// Changes the opcode in place (never into a phi).
    void ReplaceOpcode(Opcode opcode);

    /// No argument (by the table's count) is an instruction value; not asked of phis.
    [[nodiscard]] bool AreAllArgsImmediates() const;
    /// The opcode must stay whatever uses the result (stores, atomics, discards, barriers...).
    [[nodiscard]] bool MayHaveSideEffects() const noexcept;

    [[nodiscard]] u64 Flags() const noexcept { return flags; }
    void SetFlags(u64 value) noexcept { flags = value; }
    /// The flags word's low 32 bits as a flags view (BufferInstInfo, ImageInstInfo, ...).
    template <typename T>
    [[nodiscard]] T Flags() const noexcept {
        static_assert(sizeof(T) <= sizeof(u32) && std::is_trivially_copyable_v<T>);
        T result{};
        const u32 low = static_cast<u32>(flags);
        std::memcpy(&result, &low, sizeof(T));
        return result;
    }
    template <typename T>
    void SetFlags(const T& value) noexcept {
        static_assert(sizeof(T) <= sizeof(u32) && std::is_trivially_copyable_v<T>);
        u32 low = 0;
        std::memcpy(&low, &value, sizeof(T));
        flags = (flags & ~u64{0xFFFFFFFF}) | low;
    }

    [[nodiscard]] const RegTag& Tag() const noexcept { return tag; }
    void SetTag(const RegTag& value) noexcept { tag = value; }

    [[nodiscard]] u64 UseCount() const noexcept { return use_count; }
    [[nodiscard]] bool HasUses() const noexcept { return use_count != 0; }
    [[nodiscard]] UseRange Uses() const noexcept { return UseRange{first_use}; }

    /// The block that made this instruction; a null parent is a broken invariant.
    [[nodiscard]] Block* GetParent() const;
    void SetParent(Block* block) noexcept { parent = block; }

    [[nodiscard]] u32 Definition() const noexcept { return definition; }
    void SetDefinition(u32 value) noexcept { definition = value; }
    [[nodiscard]] u32 Scc() const noexcept { return scc; }
    void SetScc(u32 value) noexcept { scc = value; }

    /// Linked into a block's list.
    [[nodiscard]] bool IsLinked() const noexcept { return next != nullptr; }

private:
    [[noreturn, gnu::noinline]] void ReportArgIndex(u32 index) const;
    UseArena& Arena() const;
    void AddUse(Inst* user, u32 operand);
    void AddUse(Inst* user, u32 operand, UseArena& arena) {
        Use* const use = arena.Allocate();
        *use = Use{user, operand, first_use, nullptr};
        if (first_use) {
            first_use->prev = use;
        }
        first_use = use;
        ++use_count;
    }
    void RemoveUse(Inst* user, u32 operand);

    u32 scc = 0;
    Opcode op;
    u32 definition = 0;
    u64 flags;
    Block* parent;
    RegTag tag{};
    union {
        std::array<Value, MaxArgs> args;
        PhiOperands phi_args;
    };
    u64 use_count = 0;
    Use* first_use = nullptr;
};

inline IR::Type Value::InstType() const noexcept {
    return payload.inst->Type();
}

} // namespace Shader::IR
