#include "common/host/safe_read.h"

#include <algorithm>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace Common::Host {

namespace {
constexpr size_t PageSize = 4096;
}

size_t ReadMemorySafely(void* dst, const void* src, size_t size) {
    // The kernel reads our own memory through the page tables, so an unreadable page gives a
    // short count (or EFAULT) instead of a fault. Read page by page so a short count always
    // ends at a page boundary we can report exactly.
    static const pid_t self = getpid();
    auto* out = static_cast<u8*>(dst);
    auto address = reinterpret_cast<uintptr_t>(src);
    size_t done = 0;
    while (done < size) {
        const size_t in_page = PageSize - (address % PageSize);
        const size_t chunk = std::min(size - done, in_page);
        iovec local{out + done, chunk};
        iovec remote{reinterpret_cast<void*>(address), chunk};
        ssize_t got;
        do {
            got = process_vm_readv(self, &local, 1, &remote, 1, 0);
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

} // namespace Common::Host
