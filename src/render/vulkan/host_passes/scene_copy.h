#pragma once

// The scene copy's reading of the game's draw: the vertex descriptor through checked reads,
// the accepted vertex formats, the viewport and depth range from the registers.

#include <array>
#include <optional>
#include <string>
#include "common/types.h"
#include "render/vulkan/host_passes/host_pass_context.h"

namespace Shader {
struct Info;
}

namespace Render::Vk::HostPasses {

/// A buffer descriptor (four words) as the GPU lays it out.
struct BufferSharp {
    std::array<u32, 4> words{};
    u64 Base() const; ///< 40 bits
    u32 Stride() const;
    u32 NumRecords() const;
    u32 DataFormat() const;
    u32 RawNumberFormat() const;
    /// The number format as the shaders read it (32-bit Unorm and 8-bit Float read as Uint,
    /// scaled as integer, SnormNz as Sint).
    u32 GetNumberFmt() const;
};

/// The attribute's descriptor from user data or the table its register pair points to,
/// through checked guest reads, its byte offset added and the load's format override applied;
/// none when the words cannot be read.
std::optional<BufferSharp> ReadVertexSharp(const HostPassContext& context, const Shader::Info& vs,
                                           const Shader::Gcn::FetchAttribute& attribute);
/// The vertex shader's format mode for a data format, number format and stride: 0 unsigned
/// 16-bit, 1 three floats, 2 signed 16-bit; none when the mesh pass does not decode it.
std::optional<u32> MeshFormatMode(u32 data_format, u32 number_format, u32 stride);

struct MeshViewport {
    VkViewport viewport;
};
/// Viewport 0 and its depth range from the registers, as the scene copy draws them.
MeshViewport MeshViewportOf(const u32* regs, bool depth_range_unrestricted);
/// Cull-mode bits as the Vulkan bindings print flags ("{ Front | Back }", "None").
std::string CullText(u32 cull_mode);
/// The scene copy's recognition of the draw (indexed, one target, no instancing, triangles,
/// depth without stencil, no blending, every channel written, a viewport, clipping on).
bool PlainIndexedMeshDraw(const HostPassContext& context, const HostPassDraw& draw);

} // namespace Render::Vk::HostPasses
