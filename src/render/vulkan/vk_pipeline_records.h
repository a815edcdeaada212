#pragma once

// The pipeline key records of the cache storage: what a pipeline was made from, so that a
// later start can make it again before the game draws. Written field by field, little-endian,
// without gaps; read back with every length and count bounded, a short or damaged record
// giving nothing.

#include "common/types.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_pipeline_key.h"
#include "shader_translator/profile.h"
#include <optional>
#include <span>
#include <vector>

namespace Render::Vk {

inline constexpr u32 KeyRecordVersion = 4;
inline constexpr u32 GraphicsRecordKind = 0;
inline constexpr u32 ComputeRecordKind = 1;
/// The fixed part of a graphics record, before its three SPIR-V lists.
inline constexpr std::size_t GraphicsRecordFixedSize = 1576;
/// The longest host-made SPIR-V list a record may hold (words).
inline constexpr u64 MaxRecordSpirvWords = u64{1} << 20;

/// The profile as the store keeps it: 64 bytes, field by field, the rest zero.
[[nodiscard]] std::vector<u8> ProfileRecord(const Shader::Profile& profile);

/// 16 bytes: version 4, kind 1, the key.
[[nodiscard]] std::vector<u8> MakeComputeKeyRecord(ComputePipelineKey key);
/// The version, kind 0, the 344-byte key, the vertex input, the multisample state and the
/// three host-made stages of the pipeline's support record.
[[nodiscard]] std::vector<u8> MakeGraphicsKeyRecord(const GraphicsPipelineKey& key,
                                                    const SerializationSupport& support);

struct KeyRecord {
    u32 kind = 0;
    ComputePipelineKey compute_key = 0;
    GraphicsPipelineKey graphics_key{};
    SerializationSupport support;
};
/// A record of either kind; nothing for another version, an unknown kind, a count over 32,
/// a list past the record's end or one longer than MaxRecordSpirvWords.
[[nodiscard]] std::optional<KeyRecord> ParseKeyRecord(std::span<const u8> bytes);

} // namespace Render::Vk
