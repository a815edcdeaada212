#include "common/host/reserved_memory.h"
#include <sys/mman.h>

namespace Common::Host {

void* ReserveAddressRange(std::size_t size) noexcept {
    void* base =
        ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

bool CommitAddressRange(void* address, std::size_t size) noexcept {
    // Pages of a private anonymous mapping are backed on first touch, zero-filled.
    return ::mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

bool DiscardSharedPages(void* address, std::size_t size) noexcept {
    return ::madvise(address, size, MADV_REMOVE) == 0;
}

bool ReleaseAddressRange(void* address, std::size_t size) noexcept {
    return ::munmap(address, size) == 0;
}

} // namespace Common::Host
