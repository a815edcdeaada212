#pragma once

// The game shader fixes: two behaviours of the console's vector unit that translation copies
// only when asked (both by default). VANTOR_SHADER_FIXES picks them as a decimal number whose
// two low bits are the fixes.

#include "common/types.h"
#include <optional>
#include <string_view>

namespace Shader {

/// A zero operand of a legacy multiply-add gives zero whatever the other operand is.
inline constexpr u32 ShaderFixLegacyMultiply = 1;
/// Clamped reciprocals turn an infinite result into the largest finite value (or zero).
inline constexpr u32 ShaderFixClampedReciprocals = 2;

/// The mask a switch text gives: 3 when unset, its two low bits when it is a number, else 0.
[[nodiscard]] u32 ShaderFixesMaskFrom(std::optional<std::string_view> text);
/// The process's mask, read from the environment once.
[[nodiscard]] u32 ShaderFixesMask();
/// Whether fix bit (ShaderFixLegacyMultiply or ShaderFixClampedReciprocals) is on.
[[nodiscard]] bool ShaderFixEnabled(u32 bit);

} // namespace Shader
