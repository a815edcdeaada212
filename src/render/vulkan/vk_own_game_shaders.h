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
/// constants; every module gets the scratch buffer's address. `host_pass_shader` tells the
/// pixel shaders the host passes draw (null: none).
[[nodiscard]] std::optional<std::vector<u32>>
GetOwnGameShader(std::span<const OwnGameShader> table, u64 hash, Shader::HwStage stage,
                 std::span<const u32> translated, bool graphics_features, PatchScratch& scratch,
                 bool (*host_pass_shader)(u64) = nullptr);

/// Whether the water module may be used: only with the enhanced effects (mode 1) and a host
/// pass that draws the water shader, and then the waves it samples start computing (once per
/// run, through the game textures' provider).
[[nodiscard]] bool PrepareWaterModule(int effects_mode, bool (*host_pass_shader)(u64));

} // namespace Render::Vk
