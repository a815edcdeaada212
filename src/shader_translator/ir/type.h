#pragma once

// The IR's type mask: one bit names one type, several bits a set of acceptable types.

#include "common/types.h"
#include <fmt/format.h>
#include <string>

namespace Shader::IR {

enum class Type : u32 {
    Void = 0,
    Opaque = 1u << 0,
    ScalarReg = 1u << 1,
    VectorReg = 1u << 2,
    VirtualReg = 1u << 3,
    Attribute = 1u << 4,
    Patch = 1u << 5,
    U1 = 1u << 6,
    U8 = 1u << 7,
    U16 = 1u << 8,
    U32 = 1u << 9,
    U64 = 1u << 10,
    F16 = 1u << 11,
    F32 = 1u << 12,
    F64 = 1u << 13,
    U32x2 = 1u << 14,
    U32x3 = 1u << 15,
    U32x4 = 1u << 16,
    F16x2 = 1u << 17,
    F16x3 = 1u << 18,
    F16x4 = 1u << 19,
    F32x2 = 1u << 20,
    F32x3 = 1u << 21,
    F32x4 = 1u << 22,
    F64x2 = 1u << 23,
    F64x3 = 1u << 24,
    F64x4 = 1u << 25,
    StringLiteral = 1u << 26,
};

constexpr Type operator|(Type a, Type b) {
    return static_cast<Type>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr Type operator&(Type a, Type b) {
    return static_cast<Type>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr bool True(Type t) {
    return static_cast<u32>(t) != 0;
}

/// "Void" for no bit, else the names of the set bits 0 to 26 in bit order joined by "|".
std::string NameOf(Type type);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Type> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Type type, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(type), ctx);
    }
};
