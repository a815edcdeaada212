#pragma once

// The stage records of the pipeline cache's store: one translated stage permutation (its
// specialisation, its runtime information, its bindings and what translation learnt about the
// program), so that a later start can make the stage's module from the stored SPIR-V without
// translating again. Written field by field; read back with every count, length and
// enumeration checked, a short or damaged record giving nothing.
//
// A stage whose descriptors are gathered by a generated walker keeps the walker's description,
// never its machine code: code is never loaded from the user's files. Reading the record back
// checks the description and makes the walker again.

#include "common/types.h"
#include "render/vulkan/vk_shader_variant.h"
#include "shader_translator/info.h"
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Render::Vk {

inline constexpr u32 StageRecordVersion = 7;
inline constexpr u32 StageLayoutVersion = 14;

/// The record of permutation `permutation` of the program `info` describes, made with
/// `specialization` (whose runtime information and bindings are the stage's), that leaves the
/// binding counters at `bindings_out`; nothing for a stage whose walker has no description or
/// whose copy shader is longer than a record holds.
[[nodiscard]] std::optional<std::vector<u8>>
MakeStageRecord(u64 stage_key, u64 permutation, const Shader::StageSpecialization& specialization,
                Shader::Backend::Bindings bindings_out, const Shader::Info& info);

struct StageRecord {
    u64 stage_key = 0;
    u64 permutation = 0;
    Shader::Backend::Bindings bindings_out{};
    /// Its info pointer is null; its runtime information and bindings are the stage's (a
    /// geometry stage's copy shader is in copy_shader, for the cache to keep).
    Shader::StageSpecialization specialization;
    std::vector<u32> copy_shader;
    std::unique_ptr<Shader::Info> info;
};
/// Nothing for another version, a field past the end, a count over its bound, a value outside
/// its enumeration, a resource-set text of other characters than "0" and "1", or a walker
/// description that CheckSrtWalkerDesc refuses.
[[nodiscard]] std::optional<StageRecord> ParseStageRecord(std::span<const u8> bytes);

/// What translation learnt about a stage, alone (the generic compute store keeps it), with its
/// walker's description: nothing for a walker without one. The reader refuses what the stage
/// record's reader refuses and makes the walker again.
[[nodiscard]] std::optional<std::vector<u8>> WriteShaderInfo(const Shader::Info& info);
[[nodiscard]] bool ReadShaderInfo(std::span<const u8> bytes, Shader::Info& info);

/// The name of a permutation's SPIR-V blob: the program hash, the permutation, and "_pp" or
/// "_pg" for the two programs whose translation the smoke and position-guard switches change.
[[nodiscard]] std::string SpirvBlobName(u64 program_hash, u64 permutation);
/// The name of the small blob beside a SPIR-V blob that holds this install's mark of its
/// bytes (see SpirvMarks).
[[nodiscard]] std::string SpirvMarkName(const std::string& spirv_blob);

} // namespace Render::Vk
