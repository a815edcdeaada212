#include "core/guest_string.h"

#include "common/host/safe_read.h"
#include <algorithm>
#include <array>
#include <cstring>

namespace Core {

GuestString CopyGuestString(const void* addr, u64 max_len) {
    GuestString result;
    if (addr == nullptr) {
        return result;
    }
    // Most names are short: read in small steps so a 32-byte name never touches the page after
    // it, and stop at the first NUL.
    std::array<char, 256> chunk;
    const auto* cursor = static_cast<const char*>(addr);
    // One byte past the limit tells "exactly max_len then NUL" from "too long".
    u64 remaining = max_len == ~u64{0} ? max_len : max_len + 1;
    // The first step ends at the page's end: a short name then costs one read, not one per
    // page it could reach.
    constexpr u64 PageSize = 4096;
    u64 step = PageSize - (reinterpret_cast<u64>(addr) & (PageSize - 1));
    while (remaining > 0) {
        const size_t want =
            static_cast<size_t>(std::min<u64>({remaining, u64{chunk.size()}, step}));
        step = chunk.size();
        // With the fault dispatcher installed the read is a plain copy whose fault gives a
        // short count; before it, the kernel copies and reports a bad page.
        const size_t got = Common::Host::GuardedCopyReady()
                               ? Common::Host::CopyGuarded(chunk.data(), cursor, want)
                               : Common::Host::ReadMemorySafely(chunk.data(), cursor, want);
        const void* nul = std::memchr(chunk.data(), 0, got);
        if (nul != nullptr) {
            result.text.append(chunk.data(), static_cast<const char*>(nul) - chunk.data());
            result.status = GuestStringStatus::Ok;
            return result;
        }
        result.text.append(chunk.data(), got);
        if (got < want) {
            result.status = GuestStringStatus::Fault;
            return result;
        }
        cursor += got;
        remaining -= got;
    }
    result.text.resize(static_cast<size_t>(max_len));
    result.status = GuestStringStatus::TooLong;
    return result;
}

} // namespace Core
