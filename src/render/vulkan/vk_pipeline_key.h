#pragma once

// The keys pipelines are found again by. A graphics key is a flat block of 344 bytes that
// captures every register-derived input of a graphics pipeline and of the translation of its
// stages; it is hashed and compared as bytes and stored as it is in the pipeline records, so
// its layout is fixed to the byte. A compute key is the permutation key of its one stage.

#include "common/types.h"
#include <array>
#include <cstddef>
#include <cstring>

namespace AmdGpu {
struct RegisterFile;
}

namespace Render::Vk {

/// Colour-target `info` word: bits 0-4 data format, 6-9 number format, 10-12 number
/// conversion, 13-16 export format, bit 17 the scaled min/max blend.
struct ColorTargetKey {
    u32 info;
    u32 swizzle; ///< the four output selects, red in the low byte
};

struct GraphicsPipelineKey {
    std::array<u64, 6> stage_keys;      ///< by software stage; 0 for an unbound stage
    std::array<u32, 32> vertex_formats; ///< VkFormat of attribute i; 0 with dynamic input
    u32 patch_control_points;
    u32 num_color_attachments;
    std::array<ColorTargetKey, 8> color_buffers;
    std::array<u32, 8> blend_controls;
    std::array<u32, 8> write_masks; ///< Vulkan colour write masks
    u32 cb_shader_mask;
    u32 logic_op; ///< ROP3
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, 8> color_samples; ///< 0 for a target not used
    std::array<u8, 2> zero;
    u32 mrt_mask;      ///< the colour targets the fragment stage writes
    u32 depth_stencil; ///< bits 0-1 z format, 2 stencil format, 3 depth clamp
    u32 raster; ///< bits 0-4 primitive, 5-6 polygon mode, 7 zero-to-w, 8 provoking last, 9 clip

    [[nodiscard]] u32 DepthFormat() const { return depth_stencil & 3; }
    [[nodiscard]] u32 StencilFormat() const { return (depth_stencil >> 2) & 1; }
    [[nodiscard]] bool DepthClamp() const { return ((depth_stencil >> 3) & 1) != 0; }
    [[nodiscard]] u32 PrimitiveType() const { return raster & 0x1F; }
    [[nodiscard]] u32 PolygonMode() const { return (raster >> 5) & 3; }
    [[nodiscard]] bool ClipSpaceZeroToOne() const { return ((raster >> 7) & 1) != 0; }
    [[nodiscard]] bool ProvokingVertexLast() const { return ((raster >> 8) & 1) != 0; }
    [[nodiscard]] bool DepthClipEnable() const { return ((raster >> 9) & 1) != 0; }

    void Clear() { std::memset(this, 0, sizeof(*this)); }
    /// Whether pipelines of the two keys can draw into the same render pass: the same colour
    /// targets written, sample counts, fragment target mask and depth and stencil presence.
    [[nodiscard]] bool SameAttachments(const GraphicsPipelineKey& other) const;
    /// XXH3-64 of the 344 bytes.
    [[nodiscard]] u64 Hash() const;
    friend bool operator==(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) {
        return std::memcmp(&a, &b, sizeof(GraphicsPipelineKey)) == 0;
    }
};
static_assert(sizeof(GraphicsPipelineKey) == 344);
static_assert(offsetof(GraphicsPipelineKey, vertex_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, depth_stencil) == 336);
static_assert(offsetof(GraphicsPipelineKey, raster) == 340);

struct GraphicsPipelineKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const noexcept { return key.Hash(); }
};

/// The compute stage's permutation key.
using ComputePipelineKey = u64;

/// 64-bit FNV-1a over a u64's 8 bytes, lowest first: the hash of every map keyed by a u64.
struct U64KeyHash {
    std::size_t operator()(u64 key) const noexcept {
        u64 hash = 0xCBF29CE484222325ull;
        for (int i = 0; i < 8; ++i) {
            hash ^= (key >> (8 * i)) & 0xFF;
            hash *= 0x100000001B3ull;
        }
        return hash;
    }
};

/// The key of permutation `index` of the shader with hash `hash`.
[[nodiscard]] constexpr u64 PermutationKey(u64 hash, u64 index) {
    return hash ^ (index + 0x9E3779B9ull + (hash << 12) + (hash >> 4));
}

/// The four output selects of a colour target from its CB_COLORn_INFO word (console select
/// codes, 0 zero, 4 to 7 X to W; red in the low byte).
[[nodiscard]] u32 ColorBufferSwizzle(u32 color_info);

/// The colour target's key `info` word and whether its blend counts as the scaled min/max.
[[nodiscard]] u32 ColorTargetInfo(u32 color_info, u32 export_format, u32 blend_control);

/// Fills the register-derived part of a cleared key: depth and stencil, rasterisation, the
/// primitive, polygon mode, patch control points, logic op, shader mask, the sample counts
/// of the depth buffer and the colour targets' formats and selects. `quads_as_triangles`
/// stores a quad list as a triangle list.
void FillRegisterKey(const AmdGpu::RegisterFile& regs, GraphicsPipelineKey& key,
                     bool quads_as_triangles);

/// Whether the registers bind a depth or stencil buffer (a format with a read base).
[[nodiscard]] bool HasDepthOrStencil(const AmdGpu::RegisterFile& regs);

/// Whether colour target i passes the key's tests: a base, a format and target-mask bits.
[[nodiscard]] bool ColorTargetUsed(const AmdGpu::RegisterFile& regs, u32 target);

/// The vertex attribute's surface pair mapped as for colour targets (number format from the
/// buffer's, then data format 7 as 6 and 8 as 9).
struct FormatPair {
    u32 data_format;
    u32 number_format;
};
[[nodiscard]] FormatPair MapVertexFormat(u32 data_format, u32 number_format);

/// The colour-target half of the key against the fragment stage: blend words, write masks,
/// the upscaler's alpha fix, the colour sample counts and the mixed-sample rule. `mrt_mask`
/// and `num_color_attachments` must be filled. `upscaler_scene` is the scene colour target's
/// address the upscaler resolve recorded (0 for none).
struct SampleSupport {
    bool nv_mixed_samples = false;
    bool amd_mixed_samples = false;
};
void FillColorTargetsAgainstFragment(const AmdGpu::RegisterFile& regs, GraphicsPipelineKey& key,
                                     const SampleSupport& support, u64 upscaler_scene,
                                     bool upscaler_alpha);

} // namespace Render::Vk
