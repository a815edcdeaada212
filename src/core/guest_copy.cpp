#include "core/guest_copy.h"

#include "common/host/safe_read.h"

namespace Core {

namespace {

// With the fault dispatcher installed the copy is a plain one whose faults become a short
// count; a fault on a page the renderer watches goes to the watch's handler first, which gives
// access back and lets the copy go on. Without the dispatcher (early start-up, some tools and
// tests) each page is copied through the kernel, which reports a bad page instead of faulting.
template <bool Write>
bool Copy(void* dst, const void* src, u64 size) {
    if (size == 0) {
        return true;
    }
    const void* guest = Write ? dst : src;
    const auto guest_address = reinterpret_cast<uintptr_t>(guest);
    if (guest == nullptr || guest_address + size < guest_address) {
        return false;
    }
    if (Common::Host::GuardedCopyReady()) {
        return Common::Host::CopyGuarded(dst, src, size) == size;
    }
    return (Write ? Common::Host::WriteMemorySafely(dst, src, size)
                  : Common::Host::ReadMemorySafely(dst, src, size)) == size;
}

} // namespace

bool CopyFromGuest(void* dst, const void* guest_src, u64 size) {
    return Copy<false>(dst, guest_src, size);
}

bool CopyToGuest(void* guest_dst, const void* src, u64 size) {
    return Copy<true>(guest_dst, src, size);
}

} // namespace Core
