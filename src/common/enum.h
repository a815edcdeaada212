#pragma once

#include <type_traits>

// Bitwise operators for an enum class used as a set of flags.
#define DECLARE_ENUM_FLAG_OPERATORS(type)                                                          \
    [[nodiscard]] constexpr type operator|(type a, type b) noexcept {                              \
        using T = std::underlying_type_t<type>;                                                    \
        return static_cast<type>(static_cast<T>(a) | static_cast<T>(b));                           \
    }                                                                                              \
    [[nodiscard]] constexpr type operator&(type a, type b) noexcept {                              \
        using T = std::underlying_type_t<type>;                                                    \
        return static_cast<type>(static_cast<T>(a) & static_cast<T>(b));                           \
    }                                                                                              \
    [[nodiscard]] constexpr type operator^(type a, type b) noexcept {                              \
        using T = std::underlying_type_t<type>;                                                    \
        return static_cast<type>(static_cast<T>(a) ^ static_cast<T>(b));                           \
    }                                                                                              \
    [[nodiscard]] constexpr type operator~(type a) noexcept {                                      \
        using T = std::underlying_type_t<type>;                                                    \
        return static_cast<type>(~static_cast<T>(a));                                              \
    }                                                                                              \
    constexpr type& operator|=(type& a, type b) noexcept { return a = a | b; }                     \
    constexpr type& operator&=(type& a, type b) noexcept { return a = a & b; }                     \
    constexpr type& operator^=(type& a, type b) noexcept { return a = a ^ b; }                     \
    [[nodiscard]] constexpr bool True(type a) noexcept {                                           \
        using T = std::underlying_type_t<type>;                                                    \
        return static_cast<T>(a) != 0;                                                             \
    }                                                                                              \
    [[nodiscard]] constexpr bool False(type a) noexcept {                                          \
        using T = std::underlying_type_t<type>;                                                    \
        return static_cast<T>(a) == 0;                                                             \
    }
