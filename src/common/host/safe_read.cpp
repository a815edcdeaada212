#include "common/host/safe_read.h"

#include "common/host/signals.h"
#include <algorithm>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
extern const char VantorGuardedCopyWords[];
extern const char VantorGuardedCopyBytes[];
extern const char VantorGuardedCopyDone[];
extern const char VantorGuardedLoad64Access[];
extern const char VantorGuardedLoad64Fault[];
}

namespace Common::Host {

namespace {

constexpr size_t PageSize = 4096;

// The kernel reaches our own memory through the page tables, so a page we cannot read or
// write gives a short count (or EFAULT) instead of a fault. Page by page, so a short count
// always ends at a page boundary we can report exactly. The process id is asked for at every
// call: a forked child must copy within itself, not within its parent.
template <bool Write>
size_t CopySafely(void* dst, const void* src, size_t size) {
    const pid_t self = getpid();
    auto* local_bytes = static_cast<u8*>(Write ? const_cast<void*>(src) : dst);
    auto address = reinterpret_cast<uintptr_t>(Write ? dst : src);
    size_t done = 0;
    while (done < size) {
        const size_t in_page = PageSize - (address % PageSize);
        const size_t chunk = std::min(size - done, in_page);
        iovec local{local_bytes + done, chunk};
        iovec remote{reinterpret_cast<void*>(address), chunk};
        ssize_t got;
        do {
            got = Write ? process_vm_writev(self, &local, 1, &remote, 1, 0)
                        : process_vm_readv(self, &local, 1, &remote, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
        address += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < chunk) {
            break;
        }
    }
    return done;
}

} // namespace

size_t ReadMemorySafely(void* dst, const void* src, size_t size) {
    return CopySafely<false>(dst, src, size);
}

size_t WriteMemorySafely(void* dst, const void* src, size_t size) {
    return CopySafely<true>(dst, src, size);
}

void SetGuardedCopyReady(bool ready) {
    Detail::guarded_copy_ready.store(ready, std::memory_order_release);
}

bool FixUpGuardedCopy(void* context) {
    const auto rip = GetContextReg(context, ContextReg::Rip);
    const auto words = reinterpret_cast<u64>(VantorGuardedCopyWords);
    const auto bytes = reinterpret_cast<u64>(VantorGuardedCopyBytes);
    const auto done = reinterpret_cast<u64>(VantorGuardedCopyDone);
    if (rip >= words && rip < bytes) {
        SetContextReg(context, ContextReg::Rip, bytes);
        return true;
    }
    if (rip >= bytes && rip < done) {
        SetContextReg(context, ContextReg::Rip, done);
        return true;
    }
    if (rip == reinterpret_cast<u64>(VantorGuardedLoad64Access)) {
        SetContextReg(context, ContextReg::Rip, reinterpret_cast<u64>(VantorGuardedLoad64Fault));
        return true;
    }
    return false;
}

} // namespace Common::Host
