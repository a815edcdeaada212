#pragma once

// The trophy library's tables, shared by its source files (contexts and handles, queries,
// unlocks). Every call holds the trophy mutex while it looks at them and while it reads or
// writes the context's files; guest records are copied in before and out after.

#include <mutex>
#include <unordered_map>
#include "common/fixed_slot_vector.h"
#include "core/libraries/np/np_trophy.h"

namespace Libraries::Np::NpTrophy::Detail {

struct TrophyContextKey {
    s32 user_id = 0;
    u32 service_label = 0;
    bool operator==(const TrophyContextKey&) const = default;
};

struct KeyHash {
    std::size_t operator()(const TrophyContextKey& key) const noexcept {
        return std::hash<u64>{}(static_cast<u64>(key.service_label) << 32 |
                                static_cast<u32>(key.user_id));
    }
};

struct TrophyContextRecord {
    s32 context_id = 0;
    u32 service_label = 0;
    s32 user_id = 0;
    bool registered = false;
    TrophyContextPaths paths;
};

struct Empty {};

struct Tables {
    std::mutex lock; // the trophy mutex: every call holds it
    Common::FixedSlotVector<TrophyContextKey, MaxContexts> contexts;
    Common::FixedSlotVector<Empty, MaxHandles> handles;
    std::unordered_map<TrophyContextKey, TrophyContextRecord, KeyHash> records;
};

/// The process's tables; they live to the end of the process.
Tables& State();

/// An id passes when it is not -1, its index (id - 1 as an unsigned number) lies below the
/// table's capacity and its slot is occupied: every live id, whatever ids were freed before it.
template <typename Table>
bool LiveId(const Table& table, s32 id) {
    if (id == -1) {
        return false;
    }
    const u32 index = static_cast<u32>(id) - 1;
    return index < Table::MaxSize() && table.IsValid(Common::SlotId{index});
}

/// The record of a live context id, or null when its slot has none.
TrophyContextRecord* FindRecord(Tables& t, s32 context);

} // namespace Libraries::Np::NpTrophy::Detail
