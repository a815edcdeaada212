#pragma once

#include "common/host/safe_read.h"
#include "common/types.h"
#include <cstring>
#include <type_traits>

namespace Core {

// Copy-in and copy-out at the library call boundary. Every record and buffer a system-call
// backed entry reads from or writes to the game goes through these, so a bad guest pointer
// (unmapped, cut short by the end of a mapping, read-only for an output) makes the call fail
// with the console's EFAULT instead of faulting in host code. They take no lock while they
// copy; callers copy records into host locals before taking their locks and copy results out
// after releasing them.

/// Reads size bytes the game passed at guest_src into dst. False when any byte cannot be
/// read (dst then holds an unspecified prefix). A size of 0 is always true.
[[nodiscard]] bool CopyFromGuest(void* dst, const void* guest_src, u64 size);

/// Writes size bytes from src to guest_dst. False when any byte cannot be written; the bytes
/// before the first bad page may have been written, as the console's kernel leaves them.
[[nodiscard]] bool CopyToGuest(void* guest_dst, const void* src, u64 size);

/// Reads the eight bytes the game passed at guest (a handle word, a pointer) into out: one
/// guarded load once the fault dispatcher is installed. False when any byte cannot be read
/// (out is then untouched).
[[nodiscard]] inline bool ReadGuestWord(const void* guest, u64& out) {
    if (guest == nullptr) {
        return false;
    }
    if (Common::Host::GuardedCopyReady()) [[likely]] {
        return Common::Host::LoadGuarded64(guest, out);
    }
    return CopyFromGuest(&out, guest, sizeof(out));
}

template <typename T>
[[nodiscard]] bool ReadGuestRecord(const T* guest, T& out) {
    if constexpr (sizeof(T) == sizeof(u64) && std::is_trivially_copyable_v<T>) {
        u64 word = 0;
        if (!ReadGuestWord(guest, word)) {
            return false;
        }
        std::memcpy(&out, &word, sizeof(word));
        return true;
    } else {
        return CopyFromGuest(&out, guest, sizeof(T));
    }
}

template <typename T>
[[nodiscard]] bool WriteGuestRecord(T* guest, const T& value) {
    return CopyToGuest(guest, &value, sizeof(T));
}

} // namespace Core
