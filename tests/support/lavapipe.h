#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include "common/types.h"
#include "shader_translator/profile.h"

namespace Test {

/// Runs shaders on Mesa's CPU Vulkan device with the validation layers on. Any message from
/// the layers is collected and makes the run fail.
class Lavapipe {
public:
    /// The process's device, made on first use; null when none can be made (see Unavailable).
    static Lavapipe* Get();
    /// Why Get gave null.
    static const std::string& Unavailable();

    ~Lavapipe();

    /// The profile the device's features allow.
    const Shader::Profile& Profile() const {
        return profile;
    }

    /// Whether the device has the native float minimum and maximum buffer atomics. The
    /// profile leaves them off, so that the integer path is the one tests run; a test turns
    /// them on by hand to run the native path.
    bool HasNativeFloatMinMax() const {
        return native_float_min_max;
    }

    struct Result {
        bool ok = false;
        /// Vulkan failures and validation messages, one a line.
        std::string messages;
        std::vector<u8> output;
        /// Each storage image's contents after a compute run, laid out as Image::data.
        std::vector<std::vector<u8>> images;
        /// Samples that passed the draw, counted by a precise occlusion query (count_samples).
        u64 samples_passed = 0;
    };

    /// A compute dispatch: binding 0 is a storage buffer holding `input` (at least 16 bytes),
    /// binding 1 a zeroed storage buffer of `output_size` bytes that is read back. The
    /// 64-byte push block holds `push`, zeros after it.
    Result RunCompute(std::span<const u32> spirv, std::span<const u8> input,
                      std::size_t output_size, u32 groups_x = 1,
                      std::span<const u8> push = {});

    /// One image of a compute run.
    struct Image {
        u32 format = 37;   ///< a VkFormat (RGBA8 UNORM by default); depth formats allowed
        u32 view_type = 1; ///< a VkImageViewType (2D by default)
        u32 width = 1;
        u32 height = 1;
        u32 depth = 1;
        u32 layers = 1;
        u32 levels = 1;
        u32 texel_size = 4;
        bool storage = false;   ///< a storage image, else a sampled image
        bool per_level = false; ///< an array binding of one view per level
        /// The contents: level after level, each level's layers (or slices) one after
        /// another, rows packed. Empty: zeros.
        std::span<const u8> data;
    };
    struct Sampler {
        bool linear = false;  ///< linear filtering and mip selection, else nearest
        bool compare = false; ///< depth compare with "less or equal"
    };
    /// A compute dispatch with images: binding 0 the input buffer and 1 the output buffer
    /// (as RunCompute), then one binding per image (an array for per-level images), then one
    /// per sampler.
    struct Compute {
        std::span<const u32> spirv;
        std::span<const u8> input;
        std::size_t output_size = 16;
        u32 groups_x = 1;
        std::span<const u8> push;
        std::vector<Image> images;
        std::vector<Sampler> samplers;
        /// Byte offsets of 64-bit words of the input to which the input buffer's own device
        /// address is added before the run (the input then has that address).
        std::vector<std::size_t> input_address_slots;
    };
    Result RunCompute(const Compute& job);
    /// Bytes of one image's contents, all levels and layers.
    static std::size_t ImageBytes(const Image& image);

    /// A compute dispatch over storage buffers at bindings 0 and on, one per entry: each
    /// starts with the entry's bytes (at least 16 are allocated) and is read back into it.
    Result RunComputeBuffers(std::span<const u32> spirv, std::span<std::vector<u8>> buffers,
                             u32 groups_x = 1, std::span<const u8> push = {});

    /// How a texel fetch returns its components.
    enum class TexelKind { Float, Uint, Sint };
    /// Fetches `count` texels of the given VkFormat from a uniform texel buffer holding
    /// `bytes`, through a shader of its own; the output holds four 32-bit words per texel.
    /// Fails (with a message) when the device cannot read the format from texel buffers.
    Result RunTexelFetch(u32 format, TexelKind kind, std::span<const u8> bytes, u32 count);

    /// The device's own conversion of float colours to a VkFormat: each colour clears a
    /// texel of its own; the output holds the texels' bytes, `texel_size` each, in order.
    Result RunClear(u32 format, u32 texel_size, std::span<const std::array<float, 4>> colours);

    /// One vertex input read from a vertex buffer.
    struct VertexAttribute {
        u32 location = 0;
        u32 format = 109; ///< a VkFormat (RGBA32 SFLOAT by default)
        u32 offset = 0;   ///< bytes into each vertex's element
    };
    struct VertexBuffer {
        std::span<const u8> data;
        u32 stride = 16;
        std::vector<VertexAttribute> attributes;
    };

    struct Draw {
        std::span<const u32> vertex;
        std::span<const u32> fragment;
        std::span<const u32> tess_control;    ///< Empty: no tessellation.
        std::span<const u32> tess_evaluation; ///< Needed with tess_control.
        std::span<const u32> geometry;        ///< Empty: no geometry stage.
        u32 patch_control_points = 3;
        u32 vertex_count = 3;
        u32 width = 16;
        u32 height = 16;
        /// A VkFormat of the colour target (RGBA8 UNORM by default); cleared to zero.
        u32 color_format = 37;
        u32 texel_size = 4;
        /// Binding 0 of set 0 for both stages, when not empty: a storage buffer of this data.
        std::span<const u8> storage;
        /// The 64-byte push block: these bytes, zeros after them.
        std::span<const u8> push;
        /// Bound after the storage buffer (when there is one): the images, then the samplers.
        std::vector<Image> images;
        std::vector<Sampler> samplers;
        /// Byte offsets of 64-bit words of the input to which the input buffer's own device
        /// address is added before the run (the input then has that address).
        std::vector<std::size_t> input_address_slots;
        /// Counts the samples that pass (into Result::samples_passed), so a fragment stage
        /// without colour outputs can be checked too.
        bool count_samples = false;
        /// Per-vertex buffers, bound at bindings 0 and on in this order.
        std::vector<VertexBuffer> vertex_buffers;
    };
    /// An off-screen draw with dynamic rendering: vertex-rate buffers only, triangle lists (patch
    /// lists with tessellation), culling off. The output is the colour target, row by row.
    Result RunDraw(const Draw& draw);

    struct State;

private:
    Lavapipe();
    bool Init(std::string& why);

    std::unique_ptr<State> state;
    Shader::Profile profile;
    bool native_float_min_max = false;
};

} // namespace Test
