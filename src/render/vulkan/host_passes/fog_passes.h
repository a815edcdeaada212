#pragma once

// The fog passes in two halves: recognition (every check of the game's draw, the parameters,
// and the state handed to later passes) and drawing. The scene fog and quarter fog
// parameters are larger than the smallest push-constant range devices have; on such a device
// recognition refuses the draw before anything is made.

#include <array>
#include <optional>
#include <span>
#include "common/types.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/pass_pipeline.h"

namespace Render::Vk::HostPasses {

/// The vertex shader's constant buffer holding the camera rays: the only one with an address
/// and at least 176 bytes; -1 when none or more than one qualifies.
int FindRayBuffer(const HostPassContext& context);

/// A game sampler filters bilinearly when any magnification or minification filter bit
/// (bits 20 to 23 of its third word) is set.
bool IsBilinear(const std::array<u32, 4>& sampler);
/// The sky as the fog shaders read it: a 2-D array view of its six faces (also of a cube).
VkImageView SkyFaces(Image& sky, VkImageView view);
/// A texture descriptor's destination selectors (0 zero, 1 one, 4 to 7 R to A), R lowest.
u32 DescriptorSelectors(const std::array<u32, 8>& words);

struct QuarterFogDraw {
    static constexpr u32 PushSize = 136;
    std::array<PassInput, 2> inputs{}; ///< depth, and the sky as a 2-D array of six faces
    Image* target = nullptr;
    ImageViewInfo target_view;
    u32 selectors = 0; ///< of the game's view of the target it reads
    u32 variant = 0;   ///< 2 x (sampler 1 bilinear) + (sampler 0 bilinear)
    int ray_buffer = -1;
    std::array<u32, 34> push{};
};
std::optional<QuarterFogDraw> RecogniseQuarterFog(HostPassContext& context,
                                                  const HostPassDraw& draw);
bool DrawQuarterFog(HostPassContext& context, const HostPassDraw& draw,
                    const QuarterFogDraw& fog);

struct SceneFogDraw {
    static constexpr u32 PushSize = 160;
    std::array<PassInput, 3> inputs{}; ///< depth, shafts, sky (a 2-D array of six faces)
    Image* target = nullptr;
    ImageViewInfo target_view;
    u32 selectors = 0;
    u32 variant = 0;
    int ray_buffer = -1;
    std::array<u32, 11> rays{}; ///< ray-buffer dwords 32 to 42
    std::array<u32, 40> push{};
};
std::optional<SceneFogDraw> RecogniseSceneFog(HostPassContext& context,
                                              const HostPassDraw& draw);
bool DrawSceneFog(HostPassContext& context, const HostPassDraw& draw, SceneFogDraw& fog);

/// Draws the fog volume for the scene fog's target when a shadow map was noted since the
/// last scene fog draw; its view, or none.
std::optional<VkImageView> DrawVolume(HostPassContext& context, const Image& target,
                                      std::span<const PassInput, 3> inputs,
                                      std::span<const u32, 11> rays,
                                      std::span<const u32, 2> depth_terms);

/// Volume sizes: half the target's, rounded up, at least 1.
u32 VolumeExtent(u32 target_extent);

} // namespace Render::Vk::HostPasses
