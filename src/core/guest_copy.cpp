#include "core/guest_copy.h"

#include "common/host/safe_read.h"
#include "core/memory.h"
#include <algorithm>
#include <cstring>

namespace Core {

namespace {

constexpr u64 HostPageSize = 4096;

// A page the host refused may still be one the game may use: the renderer's page tracking
// takes access away from guest pages it watches and gives it back from its fault handler.
// Such a page is copied with a plain load or store, which that handler lets through.
template <bool Write>
bool Copy(void* dst, const void* src, u64 size) {
    if (size == 0) {
        return true;
    }
    void* guest = Write ? dst : const_cast<void*>(src);
    if (guest == nullptr) {
        return false;
    }
    const auto guest_address = reinterpret_cast<uintptr_t>(guest);
    if (guest_address + size < guest_address) {
        return false;
    }
    auto* out = static_cast<u8*>(dst);
    const auto* in = static_cast<const u8*>(src);
    u64 done = 0;
    while (done < size) {
        done += Write ? Common::Host::WriteMemorySafely(out + done, in + done, size - done)
                      : Common::Host::ReadMemorySafely(out + done, in + done, size - done);
        if (done == size) {
            return true;
        }
        const VAddr at = guest_address + done;
        const u64 chunk = std::min(size - done, HostPageSize - at % HostPageSize);
        auto* manager = TryGetMemoryManager();
        const MemoryProt access = Write ? MemoryProt::CpuWrite : MemoryProt::CpuRead;
        if (manager == nullptr || !manager->HasCpuAccess(at, chunk, access)) {
            return false;
        }
        std::memcpy(out + done, in + done, chunk);
        done += chunk;
    }
    return true;
}

} // namespace

bool CopyFromGuest(void* dst, const void* guest_src, u64 size) {
    return Copy<false>(dst, guest_src, size);
}

bool CopyToGuest(void* guest_dst, const void* src, u64 size) {
    return Copy<true>(guest_dst, src, size);
}

} // namespace Core
