#pragma once

#include "common/types.h"
#include <string>

namespace Core {

/// How a guest string read ended.
enum class GuestStringStatus {
    Ok,      ///< A NUL was found within the limit; text holds the bytes before it.
    TooLong, ///< max_len readable bytes and no NUL; text holds those max_len bytes.
    Fault,   ///< An unreadable page (or a null address) came before the NUL; text holds what
             ///< was read before it.
};

struct GuestString {
    GuestStringStatus status = GuestStringStatus::Fault;
    std::string text;

    [[nodiscard]] bool Ok() const {
        return status == GuestStringStatus::Ok;
    }
};

/// Reads a NUL-terminated string the game passed, at most max_len bytes before the NUL. Never
/// reads past the first unmapped or unreadable page, so a string that ends at a mapping's end
/// is read whole and one that runs past it is reported, never a fault. Works for guest memory
/// and for host memory the program hands the game.
GuestString CopyGuestString(const void* addr, u64 max_len);
inline GuestString CopyGuestString(VAddr addr, u64 max_len) {
    return CopyGuestString(reinterpret_cast<const void*>(addr), max_len);
}

} // namespace Core
