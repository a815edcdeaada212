#pragma once

// The drawing machinery every host pass shares: a per-pass object (PassPipeline) of samplers,
// push-descriptor set layout, pipeline layout and the graphics pipelines built so far, one
// full-screen vertex shader, DrawFullScreen (one triangle into the targets, inputs as
// combined image samplers, parameters as push constants) and CopyTarget (a sampled copy of an
// image the pass also writes). Recording thread only; nothing here takes a lock.

#include <array>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include "common/types.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/host_pass_context.h"
#include "render/vulkan/host_passes/weather_state.h"

namespace Render::Vk::HostPasses {

struct SamplerSpec {
    u32 filter = 0;       ///< VkFilter
    u32 address_mode = 2; ///< VkSamplerAddressMode (2: clamp to edge)
    u32 compare_op = 0;   ///< VkCompareOp; 0: no comparison
};
static_assert(sizeof(SamplerSpec) == 12);

/// The stencil test of a stencil-tested pass, for front and back faces alike.
struct StencilState {
    u32 format = 0; ///< the depth/stencil attachment's VkFormat
    u32 fail_op = 0, pass_op = 0, depth_fail_op = 0, compare_op = 0;
    u32 compare_mask = 0, write_mask = 0, reference = 0;
};
static_assert(sizeof(StencilState) == 32);

/// An image a pass draws from or into, with its view.
struct PassInput {
    Image* image = nullptr;
    VkImageView view = VK_NULL_HANDLE;
};
struct PassAttachment {
    Image* image = nullptr;
    const ImageViewInfo* view_info = nullptr;
};
struct ViewportScissor {
    VkViewport viewport;
    VkRect2D scissor;
};

/// A pipeline as Get built it: whether it leaves part of the target's texels as they were
/// (blending, a write mask below 15, a stencil test, a shader that discards or demotes).
struct PassPipelineHandle {
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool partial = false;
};

class PassPipeline {
public:
    PassPipeline() = default;
    ~PassPipeline();
    PassPipeline(const PassPipeline&) = delete;
    PassPipeline& operator=(const PassPipeline&) = delete;

    bool IsCreated() const { return layout != VK_NULL_HANDLE; }
    /// The pipeline for the formats, mask and stencil test, built on first use (one INFO line
    /// per pipeline built).
    PassPipelineHandle Get(VkDevice device, VkFormat format, std::span<const u32> fragment,
                           const char* name, const VkSpecializationInfo* specialization = nullptr,
                           VkFormat format1 = VK_FORMAT_UNDEFINED,
                           const StencilState* stencil = nullptr, u32 write_mask = 15);
    /// Records one full-screen triangle into target (and the optional attachments) outside
    /// the rasterizer's rendering; afterwards the rasterizer's dynamic state is all dirty and
    /// every written image is GPU-modified (refreshed from guest memory first when the draw
    /// leaves part of it as it was).
    void DrawFullScreen(const HostPassContext& context, std::span<const PassInput> inputs,
                        Image& target, const ImageViewInfo& target_view,
                        const PassPipelineHandle& pipeline, const void* push, u32 push_size,
                        PassAttachment color1 = {}, PassAttachment depth = {},
                        const ViewportScissor* viewport = nullptr);
    void Destroy();

    std::size_t PipelineCount() const { return pipelines.size(); }
    u32 SamplerCount() const { return static_cast<u32>(samplers.size()); }

    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<VkSampler> samplers;
    /// Per sampler: a nearest twin of a linear sampler without comparison (else null), used
    /// for an input whose format the device cannot filter linearly.
    std::vector<VkSampler> nearest_samplers;
    u32 blend_mode = 0;
    u32 push_size = 0;
    std::unordered_map<u64, PassPipelineHandle> pipelines;
    bool depth_only = false;
};

/// The pipeline key of formats, mask and stencil test.
u64 PipelineKey(VkFormat format, VkFormat format1, const StencilState* stencil, u32 write_mask);

/// Samplers, set layout and pipeline layout of the pass (once).
void CreatePassLayout(PassPipeline& pipeline, VkDevice device, u32 push_size,
                      std::span<const SamplerSpec> specs, u32 blend_mode);
/// The same with one clamp-to-edge sampler per filter.
void CreateClampedLayout(PassPipeline& pipeline, VkDevice device, u32 push_size,
                         std::span<const u32> filters, u32 blend_mode);

/// Whether a full-screen draw into target through the viewport and scissor reaches every
/// texel of its first level and layer.
bool CoversTarget(const Image& target, const ViewportScissor& area);
/// Writes colour into every texel of the view's level and layer of target (a single-level,
/// single-layer colour image viewed in its own format) as a full-screen draw of that colour
/// without blending and with all four channels would: one clear, no pipeline. Afterwards the
/// rasterizer's dynamic state is all dirty and the image GPU-modified.
void ClearFullScreen(const HostPassContext& context, Image& target, const ImageViewInfo& view,
                     const std::array<f32, 4>& colour);

/// A sampled copy of target with the four selectors (R in the low byte; 0 zero, 1 one, 4 to
/// 7 R to A). False, nothing recorded, for a reserved selector (2, 3, above 7).
bool CopyTarget(VkImageView& view, const HostPassContext& context, Image& target, u32 selectors);

/// The push-constant check, colour target 0 of a full-screen draw of the draw's size, and the
/// inputs at slots 0 to inputs.size() - 1 in order (each found, not the target, and able to be
/// sampled); null after the first refusal's report.
Image* FindTargetAndInputs(const HostPassContext& context, const HostPassDraw& draw,
                           std::string_view pass, u32* counter, u32 push_size,
                           std::span<PassInput> inputs);

/// The game's stencil use of the draw's depth-stencil attachment, when a pass reproduces it.
struct StencilTarget {
    std::optional<StencilState> stencil; ///< empty: the draw does not use the stencil
    Image* image = nullptr;               ///< the depth-stencil image; null without stencil
    std::optional<ImageViewInfo> view;
};
/// True when the draw uses no stencil (target left empty) or uses it as a pass can (target
/// filled, the image found or made); false after a "stencil: .." or "depth format 2" report.
bool FindStencilTarget(const HostPassContext& context, const u32* regs, std::string_view pass,
                       u32* counter, StencilTarget& target);

class MeshPass;
struct SparksObjects;

/// The reflection trace's camera, kept for the mirror composite of the same frame.
struct TraceConstants {
    std::array<f32, 16> inverse{};    ///< from (u, v, depth, 1), column-major
    std::array<f32, 16> projection{}; ///< from a position to clip space, column-major
    std::array<f32, 3> camera{};
    f32 depth_bias = 0.0f, depth_scale = 0.0f;
    bool trace_valid = false; ///< set by each trace, cleared by each composite
};

/// The lighting dispatch's G-buffer images: slots 1 and 2 (base colour and encoded normals)
/// for the power lights, slot 0 (its depth) and slot 4 (gloss in alpha) for the mirror.
struct PowerLightsGBuffer {
    bool available = false; ///< slots 1 and 2 noted since the sprites pass last looked
    KeptImage albedo, normal;
    bool extra = false; ///< noted since the mirror composite last ran
    KeptImage depth, gloss;
};

/// The scene depth as it was before the water, for the power lights.
struct KeptOpaqueDepth {
    UniqueImage image;
    VkImageView view = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    u32 width = 0, height = 0;
    bool kept = false; ///< set by a copy, cleared when the sprites pass takes it
    ~KeptOpaqueDepth();
};

/// Every pass's statics: pipelines, report counters, the target copies. Made on first use;
/// released by the renderer before its device goes (never by a static destructor).
struct State {
    struct TargetCopy {
        TargetCopy(u32 width_, u32 height_, VkFormat format_, u32 selectors_, UniqueImage image_)
            : width{width_}, height{height_}, format{format_}, selectors{selectors_},
              image{std::move(image_)} {}
        u32 width, height;
        VkFormat format;
        u32 selectors;
        UniqueImage image;
        VkImageView view = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
        ~TargetCopy();
    };
    std::list<TargetCopy> target_copies;

    struct Pass {
        PassPipeline pipeline;
        u32 left_to_game = 0;
        u32 log_once = 0;
        u32 other_refusals = 0;
    };
    Pass post_blur;
    Pass copy_scaled; ///< its pipeline samples with the nearest filter
    PassPipeline copy_scaled_linear;
    Pass bloom_add;
    Pass bloom_blur;
    Pass depth_haze;
    Pass depth_copy;
    Pass final_copy;
    Pass fill;
    Pass half_far;

    // The weather and fog passes, and what they hand from draw to draw.
    WeatherState weather;
    RainInputs rain;
    VolumetricShadow volumetric_shadow;
    FogCameraRays fog_camera_rays;
    std::list<VolumeImage> volume_images;
    Pass rain_pass;
    Pass tonemap;
    PassPipeline tonemap_blend; ///< its shader blends the second grading table in
    Pass volume;
    Pass quarter_fog;
    std::array<PassPipeline, 4> quarter_fog_variants;
    Pass scene_fog;
    std::array<PassPipeline, 4> scene_fog_variants;
    u32 scene_fog_shaft_notes = 0;

    // Fill, bloom bright and combine, motion blur, sun shafts, anti-aliasing.
    u64 masked_fills = 0;     ///< fills drawn with a channel mask other than 15
    Pass bloom_bright;      ///< its depth sampler compares with bright_compare, linearly
    PassPipeline bright_nearest; ///< the same with a nearest depth sampler
    u32 bright_compare = 0; ///< the first non-zero comparison function seen; 0 before any
    bool bright_nearest_noted = false;
    Pass bloom_combine;
    Pass motion_prep;
    Pass motion_tile_max;
    Pass motion_gather;
    Pass motion_composite;
    Pass sun_shafts;                 ///< its pipeline samples the depth by nearest
    PassPipeline sun_shafts_linear;  ///< the same, bilinear
    bool sun_shafts_noted = false;
    Pass aa_edges;
    Pass aa_blend;
    Pass aa_weights;

    // Occlusion, reflections, the opaque depth, camera motion and the scene copy.
    Pass linear_depth;
    Pass ao_blur; ///< its pipeline samples with the nearest filter
    PassPipeline ao_blur_linear;
    /// One occlusion kernel (64 offset pairs, then 64 heights) and its pipelines.
    struct AoKernel {
        std::array<u32, 192> kernel{};
        PassPipeline pipeline;
    };
    std::vector<std::unique_ptr<AoKernel>> ao_kernels; ///< four at most, in order of first sight
    Pass ambient_occlusion;
    Pass ssr_half;
    Pass ssr_quarter;
    Pass ssr_fill;
    Pass ssr_blur;
    Pass ssr_trace;
    u32 ssr_trace_frames = 0;
    TraceConstants trace_constants;
    Pass ssr_mirror;
    u32 ssr_mirror_frames = 0;
    PowerLightsGBuffer gbuffer;
    Pass opaque_depth;
    KeptOpaqueDepth kept_opaque_depth;
    Pass camera_motion;
    Pass scene_copy;
    std::unique_ptr<MeshPass> mesh_pass;

    // The sprites pass: sparks and power lights.
    std::unique_ptr<SparksObjects> sparks;
    u32 sparks_left_to_game = 0;
    u32 sparks_log_once = 0;
    u32 lights_note_reasons = 0;

    State();
    ~State();
};
/// The passes' state, made on first use by the thread that records the draws; a debug build
/// asserts that no other thread uses it.
State& GetState();
/// Whether the calling thread is the one that made the state (any thread before it is made).
bool OnStateThread();
/// Destroys every pass object (the device must be idle) and starts again at the next use.
void ReleaseState();

} // namespace Render::Vk::HostPasses
