#pragma once

#include "common/types.h"
#include <atomic>
#include <cstddef>

extern "C" size_t VantorGuardedCopy(void* dst, const void* src, size_t size);
/// What VantorGuardedLoad64 returns, in two registers.
struct VantorGuardedWord {
    u64 value;
    u64 ok;
};
extern "C" VantorGuardedWord VantorGuardedLoad64(const void* src);

namespace Common::Host {

/// Copies up to size bytes from src into dst without faulting: the copy stops at the first
/// page the process cannot read (unmapped, PROT_NONE). Returns the number of bytes copied.
/// Works on any address of this process (guest or host memory); not async-signal-safe.
size_t ReadMemorySafely(void* dst, const void* src, size_t size);

/// The writing twin: copies up to size bytes from src to dst, stopping at the first page the
/// process cannot write (unmapped, read-only, PROT_NONE). Returns the number of bytes written;
/// a short count always ends at a page boundary.
size_t WriteMemorySafely(void* dst, const void* src, size_t size);

/// The fast twin of both: a plain copy whose faults the process's access-violation handler
/// turns into a short count (FixUpGuardedCopy). Returns the number of bytes copied; a short
/// count stops at the first byte that could not be read or written. Only to be called while
/// GuardedCopyReady() is true, from threads that may fault (never from a signal handler).
inline size_t CopyGuarded(void* dst, const void* src, size_t size) {
    return size - VantorGuardedCopy(dst, src, size);
}

/// The one-word twin of CopyGuarded: reads the eight bytes at src into out (one load); false,
/// with out untouched, when any of them cannot be read. Under the same rule as CopyGuarded.
inline bool LoadGuarded64(const void* src, u64& out) {
    const VantorGuardedWord word = VantorGuardedLoad64(src);
    if (word.ok == 0) {
        return false;
    }
    out = word.value;
    return true;
}

namespace Detail {
inline std::atomic<bool> guarded_copy_ready{false};
}

/// Whether a fault handler that calls FixUpGuardedCopy is installed, so CopyGuarded may run.
[[nodiscard]] inline bool GuardedCopyReady() {
    return Detail::guarded_copy_ready.load(std::memory_order_acquire);
}
/// Set by the owner of the fault handler once it sends faults to FixUpGuardedCopy, and
/// cleared before it removes the handler.
void SetGuardedCopyReady(bool ready);

/// For an access-violation handler: when the interrupted instruction is one of CopyGuarded's
/// loads or stores, or LoadGuarded64's load, moves the context's instruction pointer to its fix-up
/// and returns true (the thread resumes there and the copy returns short). Async-signal-safe: two
/// address comparisons and a register write.
bool FixUpGuardedCopy(void* context);

} // namespace Common::Host
