#pragma once

#include "common/types.h"
#include <cstring>
#include <span>
#include <type_traits>

namespace Core::Loader {

/// Whether [offset, offset + size) lies inside a buffer of total bytes, without overflow.
constexpr bool RangeInside(u64 offset, u64 size, u64 total) {
    return offset <= total && size <= total - offset;
}

/// Copies a plain record from bytes at offset; false when it does not fit.
template <typename T>
bool ReadObject(std::span<const u8> bytes, u64 offset, T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!RangeInside(offset, sizeof(T), bytes.size())) {
        return false;
    }
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

} // namespace Core::Loader
