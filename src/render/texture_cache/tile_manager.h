#pragma once

// Converts guest surfaces between the GPU's tiled layouts and plain row order on the GPU, with
// compute shaders (one module per element size, micro- and macro-tiled variants).

#include "common/types.h"
#include "render/vulkan/vk_common.h"
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Render::Vk {
class Instance;
class Scheduler;
class Runtime;
} // namespace Render::Vk

namespace Render {

class Buffer;
class Image;
struct ImageInfo;

/// The 204 bytes the tiling shaders read, then the element count and the row of invocations
/// the two-dimensional dispatch covers.
struct TilingInfo {
    struct Mip {
        u32 size;   // bytes
        u16 pitch;  // elements
        u16 height; // elements
        u32 offset; // bytes
    };
    u32 bank_swizzle = 0;
    u32 micro_tiled_mips = 0;
    u32 num_mips = 0;
    Mip mips[16]{};
    u32 element_count = 0;
    u32 dispatch_width = 0; // invocations of one row of the grid
    u32 reserved[3]{};      // to a whole number of 16-byte rows
};
static_assert(offsetof(TilingInfo, mips) == 12 && sizeof(TilingInfo::Mip) == 12);
static_assert(offsetof(TilingInfo, element_count) == 204 && sizeof(TilingInfo) == 224);

/// The specialisation constants of a tiling pipeline (the micro-tiled ones use the first four).
struct TilingConstants {
    u32 num_samples;
    u32 micro_tile_mode;
    u32 thickness; // macro slice thickness of the array mode: 1, 4 or 8
    u32 is_tiler;
    u32 array_mode;
    u32 pipe_config;
    u32 bank_width;
    u32 bank_height;
    u32 num_banks;
    u32 num_bank_bits;
    u32 tile_split_bytes;
    u32 macro_aspect;
};
/// The constants for a surface's tile mode, element size and samples; nothing for a mode the
/// shaders cannot address.
std::optional<TilingConstants> MakeTilingConstants(u32 tile_mode, u32 bits, u32 samples,
                                                   bool tiling);

/// The built-in tiling module for an element size (8 to 128 bits) and family; empty for other
/// sizes.
std::span<const u32> TilingModule(u32 bits, bool macro_tiled);

/// The parameter block of a surface (levels in elements).
TilingInfo MakeTilingInfo(const ImageInfo& info);

class TileManager {
public:
    struct Result {
        Buffer* buffer = nullptr;
        u64 offset = 0;
    };

    TileManager(const Vk::Instance& instance, Vk::Scheduler& scheduler, Vk::Runtime& runtime);
    ~TileManager();
    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    /// The surface's bytes in linear order: the source itself for a linear surface, else a
    /// staging range the detiling dispatch (recorded now) fills. Nothing (with a rate-limited
    /// error) for a surface the shaders cannot address.
    std::optional<Result> DetileImage(Buffer& source, u64 offset, const ImageInfo& info);

    /// Tiles the image's levels (the regions' buffer offsets are those of the linear layout)
    /// into the destination at the offset; a linear image is copied there directly. Only the
    /// levels that fit the destination from the offset are tiled.
    void TileImage(Image& image, std::span<const VkBufferImageCopy> copies, Buffer& destination,
                   u64 offset);

    /// Pipelines made so far (for tests); waits for the warm-up.
    std::size_t PipelineCount();

    /// Makes the detiling pipelines the game's common surfaces use (one sample); how many are
    /// made or present. The constructor makes them on a thread for the game's own serials,
    /// which the first detile or tile (or the destructor) waits for.
    std::size_t WarmUp();
    /// Whether the constructor warms up for a game of this serial.
    static bool WarmsUpFor(std::string_view serial);

private:
    struct Key {
        u32 tile_mode;
        u32 bits;
        u32 samples;
        bool tiling;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return (u64{k.tile_mode} << 40) ^ (u64{k.bits} << 16) ^ (u64{k.samples} << 1) ^
                   u64{k.tiling};
        }
    };

    VkPipeline GetTilingPipeline(const ImageInfo& info, bool tiling);
    /// A new pipeline (null when no shader addresses the mode); touches no member state, so
    /// the warm-up thread runs it.
    VkPipeline MakeTilingPipeline(u32 tile_mode, u32 num_bits, u32 num_samples, bool tiling) const;
    std::vector<std::pair<Key, VkPipeline>> MakeWarmUpPipelines() const;
    /// Joins the warm-up thread, if it runs, and adds what it made to the pipelines.
    void TakeWarmUp();
    /// Binds the pipeline and parameters and dispatches one invocation per element of the
    /// levels; false when nothing could be recorded.
    bool Dispatch(const ImageInfo& info, bool tiling, Buffer& tiled, u64 tiled_offset,
                  u64 tiled_size, Buffer& linear, u64 linear_offset, u64 linear_size, u32 levels);

    const Vk::Instance& instance;
    Vk::Scheduler& scheduler;
    Vk::Runtime& runtime;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::unordered_map<Key, VkPipeline, KeyHash> pipelines;
    /// The warm-up's pipelines, written by its thread alone until it is joined.
    std::vector<std::pair<Key, VkPipeline>> warmed;
    std::thread warm_up;
};

} // namespace Render
