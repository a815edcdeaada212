/*
 * Counts each thread's nested holds in a thread-local array, so no atomics or locking are needed.
 * Increment and decrement search it linearly by identity and report only the step from or to zero
 * holds.
 */
#include "common/recursive_lock.h"

#include <array>
#include "common/assert.h"

namespace Common {

namespace {

struct Entry {
    const void* identity;
    RecursiveLockKind kind;
    s32 depth;
};

struct Table {
    u64 count = 0;
    std::array<Entry, MaxRecursiveLocks> entries{};
};

// Plain data, no constructor: reachable from the fault handler without a TLS initialiser.
thread_local Table t_table;

} // namespace

bool IncrementRecursiveLock(const void* identity, RecursiveLockKind kind) {
    Table& table = t_table;
    for (u64 i = 0; i < table.count; ++i) {
        Entry& entry = table.entries[i];
        if (entry.identity == identity) {
            ASSERT(entry.kind == kind);
            return entry.depth++ == 0;
        }
    }
    ASSERT_MSG(table.count < MaxRecursiveLocks, "Too many recursive locks held");
    table.entries[table.count++] = {identity, kind, 1};
    return true;
}

bool DecrementRecursiveLock(const void* identity, RecursiveLockKind kind) {
    Table& table = t_table;
    for (u64 i = 0; i < table.count; ++i) {
        Entry& entry = table.entries[i];
        if (entry.identity != identity) {
            continue;
        }
        ASSERT(entry.kind == kind && entry.depth > 0);
        if (--entry.depth > 0) {
            return false;
        }
        // The last entry fills the hole, so entries 0 to count - 1 stay in use without gaps:
        // releasing A from {A, B, C} leaves {C, B}. Removing the last entry merely copies it onto
        // itself.
        entry = table.entries[--table.count];
        return true;
    }
    ASSERT_MSG(false, "");
    return false;
}

u32 RecursiveLockEntries() {
    return static_cast<u32>(t_table.count);
}

} // namespace Common
