#pragma once

// The game's compute shaders prepared ahead of time: found in the game's ".xpps" archives
// (each shader's header with its code length and hash, and the register records that give
// its program address, resource registers and group size), listed in an index that is kept
// while the archives stay the same, translated once for the registers the archives give with
// descriptors read when each dispatch runs, and kept in a store beside the index, so that a
// dispatch of such a shader finds its pipeline ready.

#include "common/types.h"
#include "render/vulkan/vk_compute_pipeline.h"
#include "render/vulkan/vk_pipeline_compiler.h"
#include "shader_translator/info.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Render::Vk {

/// One archive of the game folder.
struct GameArchive {
    std::string relative_path; ///< from the game folder, both made canonical
    u64 size = ~u64{0};        ///< all ones when it cannot be read
    s64 write_time =
        INT64_MIN; ///< host file time in 100 ns units since 1601; the least when unread
};

/// The ".xpps" files (extension in any case) below `game_dir`, sorted by path byte by byte.
[[nodiscard]] std::vector<GameArchive> ListGameArchives(const std::filesystem::path& game_dir);
/// FNV-1a 64 over "{path}|{size}|{time};" of every archive in order: any added, removed,
/// renamed, resized or rewritten archive changes it.
[[nodiscard]] u64 ArchiveKey(std::span<const GameArchive> archives);

/// One compute shader found in the archives.
struct GenericComputeIndexEntry {
    u64 hash = 0;
    u64 code_start = 0; ///< byte position of the code in its archive
    u32 archive = 0;    ///< index in the sorted archive list
    u32 code_dwords = 0;
    u32 rsrc1 = 0;
    u32 rsrc2 = 0;
    u16 threads_x = 0;
    u16 threads_y = 0;
    u16 threads_z = 0;
    bool operator==(const GenericComputeIndexEntry&) const = default;
};
inline constexpr u64 MaxIndexEntries = 0x100000;

/// The index file's entries when it is for `key`; nothing for a missing, damaged or other file.
[[nodiscard]] std::optional<std::vector<GenericComputeIndexEntry>>
ReadGenericComputeIndex(const std::filesystem::path& path, u64 key);
void WriteGenericComputeIndex(const std::filesystem::path& path, u64 key,
                              std::span<const GenericComputeIndexEntry> entries);

/// Reads `count` bytes at `offset` of one archive into `out`; false when it cannot.
using ArchiveReader = std::function<bool(u64 offset, std::span<u8> out)>;
/// The archive's compute shaders (archive index `archive`) whose hash is not in `taken`,
/// which receives theirs. Reads the archive in windows of `window` bytes (a multiple of 4),
/// each with the bytes the backward search for a code end and the last record need around it.
[[nodiscard]] std::vector<GenericComputeIndexEntry>
FindArchiveComputeShaders(const ArchiveReader& read, u64 size, u32 archive,
                          std::unordered_set<u64>& taken, u64 window = u64{64} << 20);
/// Searches every archive in order; the window title shows which one.
[[nodiscard]] std::vector<GenericComputeIndexEntry>
FindGameComputeShaders(const std::filesystem::path& game_dir,
                       std::span<const GameArchive> archives);

/// The fields every stage takes from its two resource registers: user registers, vector
/// registers, float modes and the thread-id component count of the first register.
void FillStageRegisters(Shader::RuntimeInfo& info, u32 rsrc1, u32 rsrc2);
/// The runtime information a compute stage of these registers is translated for (the same
/// fields a dispatch's registers fill, everything else zero).
[[nodiscard]] Shader::RuntimeInfo GenericRuntimeInfo(u32 rsrc1, u32 rsrc2, u32 threads_x,
                                                     u32 threads_y, u32 threads_z);
/// Whether a dispatch's runtime information has the registers a generic translation was made
/// for.
[[nodiscard]] bool SameComputeRegisters(const Shader::RuntimeInfo& a, const Shader::RuntimeInfo& b);

/// Whether a dispatch's buffer descriptor suits a generic translation that reads (writes) it
/// with a format known only when it runs; a formatted-buffer refusal keeps the descriptor's
/// data format, number format and destination selects for its message.
struct BufferRefusal {
    bool refused = false;
    bool formatted = false; ///< a format mask's rule failed (else swizzle or thread id)
    u32 data_format = 0;
    u32 number_format = 0;
    std::array<u32, 4> dst_sel{};
};
[[nodiscard]] BufferRefusal CheckGenericBuffer(const std::array<u32, 4>& sharp, bool read_format,
                                               bool write_format);

/// Calls job(i) for every i below count on worker threads (all hardware threads but one, at
/// least one), showing "Vantor Emberlin - {label} {done} / {count}" in the window title and
/// keeping the window answering; returns when all calls ended. An exception leaving a job is
/// dropped.
void RunWithProgress(u64 count, std::string_view label, const std::function<void(u64)>& job,
                     std::optional<u32> workers = {});

/// One game compute shader prepared ahead of time.
struct GenericCompute {
    u64 hash = 0;
    Shader::RuntimeInfo runtime{};
    Shader::Info info;
    VkShaderModule module = VK_NULL_HANDLE; ///< only while its pipeline is built
    u64 pipeline_key = 0;
    u64 read_formats = 0;  ///< bit i: buffer i is read with a format known when it runs
    u64 write_formats = 0; ///< the same for writes
    u64 store_offset = 0;  ///< where its SPIR-V words lie in the store when left unread
    u32 store_words = 0;   ///< non-zero: its pipeline is still to be built from the store
    bool used = false;
    PipelineCompileJobRef pending_build;
    std::unique_ptr<ComputePipeline> built;
};

/// hash ^ "GENERIC\0": the generic pipeline's key in the compute pipeline map.
[[nodiscard]] constexpr u64 GenericPipelineKey(u64 hash) {
    return hash ^ 0x47454E4552494300ull;
}

/// One record of the generic compute store as read, before its stage information is checked.
struct GenericStoreRecord {
    std::unique_ptr<GenericCompute> generic;
    std::vector<u8> serialized_info;
    std::vector<u32> spirv; ///< empty when its words were left in the store
};

/// The records of a generic compute store behind its header: the count, then per record the
/// hash, the runtime information, the format masks, the stage information and the SPIR-V
/// words (read for the shaders in `used`, or for all when not `selective`; the others keep
/// where their words lie). Nothing when the header differs or a count, size or record does not
/// fit the file.
[[nodiscard]] std::optional<std::vector<GenericStoreRecord>>
ReadGenericStoreRecords(std::istream& in, std::span<const u8> header,
                        const std::unordered_set<u64>& used, bool selective);

inline constexpr u32 GenericStoreVersion = 10;
inline constexpr u32 MaxStoreString = 0x100000;
inline constexpr u64 MaxStoreRecords = 0x100000;
inline constexpr u32 MaxStoreBlock = 0x4000000;

} // namespace Render::Vk
