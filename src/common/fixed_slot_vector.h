#pragma once

#include <array>
#include <bitset>
#include <optional>
#include <utility>
#include "common/slot_vector.h"

namespace Common {

/// A slot vector of fixed capacity in one block: records addressed by stable indices, a bit
/// set of used slots and a stack of free indices. A fresh table hands out 0, 1, 2, ...; a freed
/// index is the next one handed out. A full table is reported to the caller, never asserted.
/// Not thread-safe.
template <typename T, u32 Capacity>
class FixedSlotVector {
public:
    FixedSlotVector() {
        for (u32 i = 0; i < Capacity; ++i) {
            free_stack[i] = Capacity - 1 - i;
        }
        free_count = Capacity;
    }

    FixedSlotVector(const FixedSlotVector&) = delete;
    FixedSlotVector& operator=(const FixedSlotVector&) = delete;

    /// Nothing when every slot is taken.
    template <typename... Args>
    [[nodiscard]] std::optional<SlotId> TryInsert(Args&&... args) {
        if (free_count == 0) {
            return std::nullopt;
        }
        const u32 index = free_stack[--free_count];
        values[index] = T{std::forward<Args>(args)...};
        used.set(index);
        return SlotId{index};
    }

    /// False when id names no live record.
    bool Erase(SlotId id) {
        if (!IsValid(id)) {
            return false;
        }
        used.reset(id.index);
        free_stack[free_count++] = id.index;
        return true;
    }

    [[nodiscard]] bool IsValid(SlotId id) const noexcept {
        return id.index < Capacity && used.test(id.index);
    }
    [[nodiscard]] T& operator[](SlotId id) noexcept { return values[id.index]; }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept { return values[id.index]; }
    [[nodiscard]] u32 Size() const noexcept { return static_cast<u32>(used.count()); }
    static constexpr u32 MaxSize() noexcept { return Capacity; }

private:
    std::array<T, Capacity> values{};
    std::bitset<Capacity> used;
    std::array<u32, Capacity> free_stack{};
    u32 free_count = 0;
};

} // namespace Common
