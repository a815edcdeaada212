#pragma once

// What the weather and fog passes hand from one game draw to a later one of the same frame:
// the rain's inputs and strength, the sun's shadow map for the fog volume, the camera rays of
// the scene fog, and the half-size volume images. Recording thread only.
//
// An image is never kept by pointer or view: any texture-cache lookup between the two draws
// may free or replace it. A KeptImage holds what identifies it (its serial, guest address and
// size) and the view description it was used through; FindKept finds it again at use, checks
// it and takes its view afresh, and a mismatch skips that effect for the frame.

#include <array>
#include <list>
#include <optional>
#include "common/types.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Render::Vk::HostPasses {

struct KeptImage {
    u64 serial = 0;
    VAddr address = 0;
    u64 size = 0;
    u32 width = 0, height = 0;
    ImageViewInfo view;
};

/// The image as it is now, with the description of its view `view` (one of its own views);
/// none when the view is not the image's.
std::optional<KeptImage> KeepImage(const Image& image, VkImageView view);
/// The same for an image the pass draws into through the view description.
KeptImage KeepTarget(const Image& image, const ImageViewInfo& view);
/// The kept image when it still is the one noted (same serial, guest address and size), and,
/// when asked, its view (made afresh); null when it went or was replaced.
Image* FindKept(const HostPassContext& context, const KeptImage& kept, VkImageView* view);

/// The camera and the smoothed rain strength, for the fog volume and the tonemap.
struct WeatherState {
    std::array<f32, 3> camera{};
    bool camera_known = false;
    f32 strength = 0.0f; ///< smoothed, 0 to 1
    int last_rain_on = -1; ///< -1 before the first rain draw, then 0 or 1
};

/// The rain's inputs, noted at the rain draw and the scene fog draw, drawn at camera motion.
struct RainInputs {
    bool noted = false;
    bool ready = false;
    KeptImage depth;
    KeptImage rain_map;
    KeptImage sky;
    KeptImage target;
    std::array<u32, 25> push{};
};

/// The sun's shadow map and its matrix (column by column), noted for the next fog volume.
struct VolumetricShadow {
    bool noted = false;
    KeptImage shadow_map;
    std::array<f32, 16> matrix{};
};

/// The camera ray of the scene fog (per unit of clip x and y, and at the centre), for the
/// ambient occlusion.
struct FogCameraRays {
    std::array<f32, 3> camera_x{};
    std::array<f32, 3> camera_y{};
    std::array<f32, 3> camera_c{};
    bool recorded = false;
};

/// One half-size fog volume per target size, kept for the process.
struct VolumeImage {
    u32 width = 0, height = 0;
    UniqueImage image;
    VkImageView view = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    ~VolumeImage();
};

} // namespace Render::Vk::HostPasses
