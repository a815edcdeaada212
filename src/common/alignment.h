#pragma once

#include <bit>
#include <optional>
#include <type_traits>
#include "common/types.h"

namespace Common {

template <typename T>
constexpr bool IsPow2(T value) {
    static_assert(std::is_unsigned_v<T>);
    return value != 0 && (value & (value - 1)) == 0;
}

/// Rounds up to a power-of-two alignment. The caller guarantees no overflow; use
/// AlignUpChecked for values that come from the game.
template <typename T>
constexpr T AlignUp(T value, u64 alignment) {
    static_assert(std::is_unsigned_v<T>);
    const T mask = static_cast<T>(alignment - 1);
    return static_cast<T>((value + mask) & ~mask);
}

template <typename T>
constexpr T AlignDown(T value, u64 alignment) {
    static_assert(std::is_unsigned_v<T>);
    return static_cast<T>(value & ~static_cast<T>(alignment - 1));
}

template <typename T>
constexpr bool IsAligned(T value, u64 alignment) {
    static_assert(std::is_unsigned_v<T>);
    return (value & static_cast<T>(alignment - 1)) == 0;
}

/// AlignUp that reports overflow (or a non-power-of-two alignment) instead of wrapping.
template <typename T>
constexpr std::optional<T> AlignUpChecked(T value, u64 alignment) {
    static_assert(std::is_unsigned_v<T>);
    if (!IsPow2(alignment)) {
        return std::nullopt;
    }
    const T mask = static_cast<T>(alignment - 1);
    T sum{};
    if (__builtin_add_overflow(value, mask, &sum)) {
        return std::nullopt;
    }
    return static_cast<T>(sum & ~mask);
}

/// a + b, or nothing when it overflows.
template <typename T>
constexpr std::optional<T> CheckedAdd(T a, T b) {
    T sum{};
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

} // namespace Common
