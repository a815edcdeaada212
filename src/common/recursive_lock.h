#pragma once

// The calling thread's table of recursive lock holds: a thread that already holds a lock's
// shared side takes it again by counting, without touching the lock. At most 16 different
// locks per thread; entries are unordered.

#include "common/types.h"

namespace Common {

enum class RecursiveLockKind : u32 {
    Shared = 1,
};

inline constexpr u32 MaxRecursiveLocks = 16;

/// One more hold of the lock (identified by its address) by the calling thread; true when it
/// is the thread's first, so the lock must really be taken now. A 17th lock, or a kind other
/// than the one recorded, is a broken invariant.
bool IncrementRecursiveLock(const void* identity, RecursiveLockKind kind);
/// One hold fewer; true when it was the last, so the lock must really be released now. A
/// release without a matching hold is a broken invariant.
bool DecrementRecursiveLock(const void* identity, RecursiveLockKind kind);
/// The calling thread's number of table entries in use (tests).
u32 RecursiveLockEntries();

} // namespace Common
