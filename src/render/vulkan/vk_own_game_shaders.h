#pragma once

// The program's own modules for chosen game shaders, used instead of their translation when
// the translation is exactly the one a module was made for (its digest shows it), so that a
// change in the translator never pairs a module with a shader it no longer fits.

#include "common/types.h"
#include "shader_translator/runtime_info.h"
#include <optional>
#include <span>
#include <vector>

namespace Render::Vk {

class PatchScratch;

struct OwnGameShader {
    u64 hash = 0;
    Shader::HwStage stage{};
    /// SpirvDigest of the translation the module replaces.
    u64 translation_digest = 0;
    std::span<const u32> words;
};

/// The modules the program carries (none yet).
[[nodiscard]] std::span<const OwnGameShader> BuiltInOwnGameShaders();

/// FNV-1a (64 bits) of the words' bytes.
[[nodiscard]] u64 SpirvDigest(std::span<const u32> words);

/// The words that replace this translation, or nothing. `graphics_features` says whether the
/// device has what the graphics modules need (stores and atomics in vertex stages, 64-bit
/// integers, buffer device addresses, 8- and 16-bit storage). Pixel modules take the effects
/// mode (VANTOR_EFFECTS "enhanced" 1, "native" 0, otherwise none: no pixel module) into their
/// constants; every module gets the scratch buffer's address.
[[nodiscard]] std::optional<std::vector<u32>>
GetOwnGameShader(std::span<const OwnGameShader> table, u64 hash, Shader::HwStage stage,
                 std::span<const u32> translated, bool graphics_features, PatchScratch& scratch);

} // namespace Render::Vk
