#pragma once

// Checks the occlusion and reflection passes share: the game's first sampler and its filter
// and clamp modes, and the report of an input that is missing, is the target or cannot be
// sampled as the pass's shader samples it.

#include <array>
#include <optional>
#include <string_view>
#include "common/types.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Render::Vk::HostPasses {

/// CLAMP_X and CLAMP_Y both clamp to the last texel.
bool SamplerClampedToEdge(const std::array<u32, 4>& sampler);
/// XY_MAG_FILTER and XY_MIN_FILTER both point.
bool SamplerPoint(const std::array<u32, 4>& sampler);
/// The game's pixel shader's first sampler descriptor; none without samplers.
std::optional<std::array<u32, 4>> FirstSampler(const HostPassContext& context);
/// False after the "input {} {}" report when input is null, the target, or of an integer
/// format where the pass's shader samples floats (or of another where it samples integers).
bool InputUsable(u32* counter, std::string_view pass, u32 slot, const Image* input,
                 const Image* target, bool integer = false);

} // namespace Render::Vk::HostPasses
