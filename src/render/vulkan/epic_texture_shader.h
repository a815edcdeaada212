#pragma once

#include <optional>
#include <span>
#include <vector>
#include "common/types.h"

// The "epic" texture quality's rewrite of the game's surface shaders (pixel shaders that fill
// its G-buffer: more than four located outputs). Each plain 2D colour-texture sample whose
// coordinate the shader computes becomes a sample with the upscaler's LOD bias, a second
// sample two and a half levels coarser and an unsharp-mask blend of the two, stronger the more
// the texture is magnified. Pure functions over SPIR-V words; safe on any thread.
namespace Render::Vk {

/// The bias of the upscaler's render scale for a DLSS mode: quality -0.585, balanced -0.786,
/// performance -1.0, else 0.
float EpicDetailBias(u8 dlss_mode);

/// The rewritten module, or nothing when the words are not such a shader (or do not parse).
std::optional<std::vector<u32>> RewriteEpicTextures(std::span<const u32> words, float bias);

/// RewriteEpicTextures at the quality in force (3 is epic) and the configured DLSS mode's bias;
/// nothing when the quality is lower or VANTOR_EPIC_DETAIL begins with "0".
std::optional<std::vector<u32>> EpicTextureShader(std::span<const u32> words, u8 texture_quality);

} // namespace Render::Vk
