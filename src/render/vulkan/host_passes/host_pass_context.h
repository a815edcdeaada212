#pragma once

// What a host pass receives for the one game draw it may stand in for: the draw's
// surroundings (HostPassContext) and the values the registry matched (HostPassDraw). Both are
// built on the caller's stack and valid only during the pass's run function.

#include <array>
#include "common/types.h"
#include "render/vulkan/vk_common.h"

namespace AmdGpu {
class GuestMemory;
struct RegisterFile;
} // namespace AmdGpu
namespace Shader {
struct ImageResource;
struct Info;
namespace Gcn {
struct FetchAttribute;
}
} // namespace Shader
namespace Render {
class Buffer;
class Image;
class TextureCache;
struct ImageViewInfo;
} // namespace Render

namespace Render::Vk {

class GraphicsPipeline;
struct GraphicsPipelineKey;
class Instance;
class Rasterizer;
class Runtime;
class Scheduler;
struct HostPassContext;

/// Where a pass finds the images of the game's surfaces. The texture cache serves the real
/// draws; tests serve images they made.
class HostPassImages {
public:
    virtual ~HostPassImages() = default;
    /// The image a texture descriptor (eight words) of the resource describes, and its view
    /// for sampling; null when there is none.
    virtual Image* FindTexture(const std::array<u32, 8>& words,
                               const Shader::ImageResource& resource, VkImageView& view) = 0;
    /// The image of colour target index (0 to 7) of the context's registers, of exactly the
    /// target's format; null when the target is not bound or the cache holds no such image.
    virtual Image* FindTarget(const HostPassContext& context, u32 index) = 0;
    /// The image of the bound depth buffer (found or made) and its view as an attachment;
    /// null when the registers describe none.
    virtual Image* FindDepthTarget(const HostPassContext& context, ImageViewInfo& view) = 0;
    /// The live image of this serial over exactly this guest range (one a pass noted at an
    /// earlier draw); null when it went or another image took its place.
    virtual Image* FindNoted(u64 serial, VAddr address, u64 size) {
        (void)serial, (void)address, (void)size;
        return nullptr;
    }
    /// The image of colour target index found or made as a render target of exactly the
    /// target's format (it counts as written by the GPU) and its view as an attachment; null
    /// when there is none or it is not one single-sampled level and layer of the target's
    /// extent.
    virtual Image* FindRenderTarget(const HostPassContext& context, u32 index,
                                    ImageViewInfo& view);
    /// Whether the metadata surface at address (a CMASK) is listed with bit 0 set.
    virtual bool HasMetaBit(u64 address) {
        (void)address;
        return false;
    }
};

/// Where a pass finds GPU buffers holding guest ranges (the buffer cache for real draws).
class HostPassBuffers {
public:
    virtual ~HostPassBuffers() = default;
    /// A buffer and offset holding [address, address + size) for reading; false when no
    /// buffer can serve the range.
    virtual bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) = 0;
    /// The ring that short-lived copies live in: reads of it are not tracked.
    virtual bool IsStream(const Buffer& buffer) const = 0;
};

struct HostPassContext {
    Rasterizer* rasterizer = nullptr;
    const Instance* instance = nullptr;
    Scheduler* scheduler = nullptr;
    Runtime* runtime = nullptr;
    TextureCache* texture_cache = nullptr;
    const Shader::Info* ps_info = nullptr;
    const Shader::Info* vs_info = nullptr;
    const u32* regs = nullptr;
    /// Eight packed extents, one per colour target: width in bits 0-15, height in 16-31.
    const u32* color_extents = nullptr;
    u32 depth_extent = 0;
    Image* (*find_color_target)(const HostPassContext& context, u32 index) = nullptr;
    const GraphicsPipeline* pipeline = nullptr;
    /// The vertex attributes the game's fetch shader loads (empty without one).
    const Shader::Gcn::FetchAttribute* vertex_attributes = nullptr;
    u32 vertex_attribute_count = 0;
    bool is_indexed = false;
    u32 index_offset = 0;
    u32 vertex_offset = 0;
    /// The guest address of an indirect draw's arguments; 0 for a direct draw.
    VAddr draw_data = 0;
    /// Guest memory as the pass reads constants and geometry (every read checked).
    AmdGpu::GuestMemory* memory = nullptr;
    HostPassImages* images = nullptr;
    HostPassBuffers* buffers = nullptr;
    /// The device's push-constant limit in bytes (tests lower it).
    u32 max_push_constants = 128;
    /// The key of the game's pipeline for the draw (write masks, targets, polygon mode,
    /// samples); null when the caller has none.
    const GraphicsPipelineKey* pipeline_key = nullptr;
    /// The draw's first viewport and scissor; false when none applies (a redirected draw, an
    /// open query, a viewport without scale).
    bool (*current_viewport)(const HostPassContext& context, VkViewport& viewport,
                             VkRect2D& scissor) = nullptr;
    /// The target key of the last upscaler resolve (0 before any), and whether DLSS upscaling
    /// is active and switched on.
    u64 resolve_target_key = 0;
    bool dlss_upscaling = false;
};

struct HostPassDraw {
    const u32* regs = nullptr;
    u64 ps_hash = 0;
    u64 vs_hash = 0;
    /// CB_COLOR0_BASE << 8, with the low byte of CB_COLOR0_VIEW when the target is linear
    /// general; 0 when colour target 0 is not bound.
    u64 target_key = 0;
    u32 width = 0;
    u32 height = 0;
};

/// The run function of one registry entry: true when it recorded its own work in the draw's
/// place (the game's draw is then not recorded), false to leave the draw to the game.
using HostPassFn = bool (*)(HostPassContext* context, const HostPassDraw* draw);

} // namespace Render::Vk
