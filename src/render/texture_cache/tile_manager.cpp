/*
 * Converts guest surfaces between their tiled layout and a linear one with compute shaders. Tile
 * mode, element size and sample count are turned into specialization constants for one of the
 * built-in shader modules, and the finished pipelines stay in a map keyed by those values plus the
 * direction. DetileImage and TileImage set up a linear staging buffer and meet in Dispatch, which
 * uploads the mip layout as a uniform block and records the compute work. For certain games a
 * thread started by the constructor makes common detile pipelines early; whatever touches the map
 * joins that thread first.
 */
#include "render/texture_cache/tile_manager.h"

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/tiling.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_shader_util.h"
#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace Render {

namespace {

// SPIR-V words, one module per element size for micro tiling and one for macro tiling. They have
// static storage, so the spans TilingModule hands out stay valid for the whole run.
constexpr u32 micro_8[] = {
#include "tiling_micro_8.inc"
};
constexpr u32 micro_16[] = {
#include "tiling_micro_16.inc"
};
constexpr u32 micro_32[] = {
#include "tiling_micro_32.inc"
};
constexpr u32 micro_64[] = {
#include "tiling_micro_64.inc"
};
constexpr u32 micro_96[] = {
#include "tiling_micro_96.inc"
};
constexpr u32 micro_128[] = {
#include "tiling_micro_128.inc"
};
constexpr u32 macro_8[] = {
#include "tiling_macro_8.inc"
};
constexpr u32 macro_16[] = {
#include "tiling_macro_16.inc"
};
constexpr u32 macro_32[] = {
#include "tiling_macro_32.inc"
};
constexpr u32 macro_64[] = {
#include "tiling_macro_64.inc"
};
constexpr u32 macro_96[] = {
#include "tiling_macro_96.inc"
};
constexpr u32 macro_128[] = {
#include "tiling_macro_128.inc"
};

} // namespace

// An empty span means no shader handles that element size. MakeTilingConstants uses this as its
// test for supported sizes, so a new size needs both a micro and a macro module here.
std::span<const u32> TilingModule(u32 bits, bool macro) {
    switch (bits) {
    case 8:
        return macro ? std::span<const u32>{macro_8} : std::span<const u32>{micro_8};
    case 16:
        return macro ? std::span<const u32>{macro_16} : std::span<const u32>{micro_16};
    case 32:
        return macro ? std::span<const u32>{macro_32} : std::span<const u32>{micro_32};
    case 64:
        return macro ? std::span<const u32>{macro_64} : std::span<const u32>{micro_64};
    case 96:
        return macro ? std::span<const u32>{macro_96} : std::span<const u32>{micro_96};
    case 128:
        return macro ? std::span<const u32>{macro_128} : std::span<const u32>{micro_128};
    default:
        return {};
    }
}

namespace {

// Micro-tile mode by tile mode 0 to 26 (tile mode 31, linear general, is display).
constexpr u32 MicroTileModeOf(u32 tile_mode) {
    if (tile_mode <= 7) {
        return 2;
    }
    // Mode 31 has to be caught here, since the range test below would give it 4. Modes 13 to 18
    // give 1 and 19 to 26 give 4.
    if (tile_mode <= 12 || tile_mode == 31) {
        return 0;
    }
    return tile_mode <= 18 ? 1 : 4;
}

// Pipe configuration by tile mode: 10 (P8_32x32_8x16) for a few, else 12 (P8_32x32_16x16).
constexpr u32 PipeConfigOf(u32 tile_mode) {
    switch (tile_mode) {
    case 11:
    case 15:
    case 16:
    case 21:
    case 22:
    case 24:
    case 26:
        return 10;
    default:
        return 12;
    }
}

// Indexed by array mode, not by macro-tile mode, and read for micro-tiled surfaces too: array mode
// 2 gives 1, array mode 3 gives 4.
constexpr std::array<u32, 16> macro_slice_thickness{1, 1, 1, 4, 1, 1, 1, 4, 8, 4, 4, 1, 1, 4, 8, 4};
// Bank height, banks and macro aspect by macro-tile mode 0 to 12 (bank width is 1).
constexpr std::array<u32, 13> bank_heights{4, 2, 1, 1, 1, 1, 1, 1, 8, 4, 2, 1, 1};
constexpr std::array<u32, 13> bank_counts{16, 16, 16, 16, 8, 4, 2, 2, 16, 16, 16, 16, 8};
constexpr std::array<u32, 13> macro_aspects{4, 2, 2, 2, 1, 1, 1, 1, 4, 4, 2, 2, 1};

constexpr u32 ParameterAlignment = 256;

} // namespace

// Derives the shader constants for one surface kind, or nullopt when it can't be addressed. The
// first four fields serve both shader families; the rest are filled only for array modes from 4
// up, which are the macro-tiled ones.
std::optional<TilingConstants> MakeTilingConstants(u32 tile_mode, u32 bits, u32 samples,
                                                   bool tiling) {
    const auto array_mode = AmdGpu::GetArrayMode(tile_mode);
    // Array modes 0 and 1 are refused because no tiling shader is used for them. The sample count
    // must be 1, 2, 4, 8 or 16.
    if (!array_mode || *array_mode < 2 || TilingModule(bits, false).empty() || samples == 0 ||
        samples > 16 || !std::has_single_bit(samples)) {
        return std::nullopt;
    }
    // 128-bit elements are never displayable: the display modes address them as thin.
    u32 micro_mode = MicroTileModeOf(tile_mode);
    // This must come before both the constants and the tile split lookup, as each takes the micro
    // mode. Tile mode 10 with 128 bits therefore goes on with micro mode 1 instead of 0.
    if (micro_mode == 0 && bits == 128) {
        micro_mode = 1;
    }
    TilingConstants c{samples, micro_mode, macro_slice_thickness[*array_mode], tiling ? 1u : 0u};
    // Micro tiling ends here with array_mode left at its initial value. MakeTilingPipeline depends
    // on that value being below 4 to pick the micro module.
    if (*array_mode < 4) {
        return c;
    }
    // 96-bit elements borrow the macro-tile mode and tile split of 64-bit ones; the shader module
    // is still chosen by the true 96 bits.
    const u32 mode_bits = bits == 96 ? 64 : bits;
    const auto macro = AmdGpu::CalculateMacrotileMode(tile_mode, mode_bits, samples);
    const auto split = AmdGpu::GetTileSplitBytes(tile_mode, *array_mode, micro_mode, mode_bits);
    // The size check covers all three tables below, which have 13 entries each.
    if (!macro || *macro >= bank_counts.size() || !split) {
        return std::nullopt;
    }
    c.array_mode = *array_mode;
    c.pipe_config = PipeConfigOf(tile_mode);
    c.bank_width = 1;
    c.bank_height = bank_heights[*macro];
    c.num_banks = bank_counts[*macro];
    // The bank counts are powers of two, so the trailing zeros are the base-2 logarithm: 16 banks
    // give 4 bits, 2 banks give 1.
    c.num_bank_bits = static_cast<u32>(std::countr_zero(c.num_banks));
    c.tile_split_bytes = *split;
    c.macro_aspect = macro_aspects[*macro];
    return c;
}

// Builds the uniform block the shader reads: one entry per mip level plus the total number of
// elements over those levels. Dispatch later lowers element_count if the linear side is shorter
// and fills in dispatch_width.
TilingInfo MakeTilingInfo(const ImageInfo& info) {
    TilingInfo t;
    t.bank_swizzle = info.bank_swizzle;
    t.micro_tiled_mips = info.micro_tiled_mips;
    t.num_mips = std::min<u32>(info.mip_levels, MaxMipLevels);
    // At least 1, so that a format of fewer than 8 bits doesn't divide by zero below.
    const u32 bytes = std::max<u32>(info.num_bits / 8, 1);
    for (u32 i = 0; i < t.num_mips; ++i) {
        const MipInfo& mip = info.mips_layout[i];
        u32 pitch = mip.pitch;
        u32 height = mip.height;
        // Block-compressed formats are addressed in 4x4 blocks, so texel sizes are rounded up to
        // blocks: a pitch of 10 becomes 3, and a height of 2 becomes 1. The lower bound of 1
        // matters only for a size of 0.
        if (info.is_block) {
            pitch = std::max<u32>((pitch + 3) / 4, 1);
            height = std::max<u32>((height + 3) / 4, 1);
        }
        t.mips[i] = {static_cast<u32>(mip.size), static_cast<u16>(pitch),
                     static_cast<u16>(height), static_cast<u32>(mip.offset)};
        // Counts from the byte size of the level, not from pitch times height: 65,536 bytes of
        // 128-bit elements add 4,096.
        t.element_count += static_cast<u32>(mip.size / bytes);
    }
    return t;
}

TileManager::TileManager(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                         Vk::Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_} {
    const VkDevice device = instance.GetDevice();
    // Binding 0 is the tiled side, 1 the linear side and 2 the TilingInfo block, in both
    // directions. Dispatch fills its writes in this same order.
    const std::array<VkDescriptorSetLayoutBinding, 3> bindings{{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    }};
    // With push descriptors the bindings are recorded straight into the command buffer, so there
    // is no descriptor pool or set to manage.
    const VkDescriptorSetLayoutCreateInfo set_info{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr,
        VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR,
        static_cast<u32>(bindings.size()), bindings.data()};
    VkResult r = Vk::Dispatch().vkCreateDescriptorSetLayout(device, &set_info, nullptr,
                                                            &set_layout);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create descriptor set layout: {}", Vk::ResultName(r));
    const VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                 nullptr, 0, 1, &set_layout, 0, nullptr};
    r = Vk::Dispatch().vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout);
    ASSERT_MSG(r == VK_SUCCESS, "Failed to create pipeline layout: {}", Vk::ResultName(r));
    const Common::ElfInfo& game = Common::ElfInfo::Instance();
    // This stays last in the constructor: the thread builds pipelines against pipeline_layout,
    // which must exist by then. It writes only `warmed`, never the pipeline map, and nobody reads
    // `warmed` before the join in TakeWarmUp.
    if (game.initialized && WarmsUpFor(game.game_serial)) {
        // The pipelines are made on a thread of their own while the rest of the renderer
        // starts; the first detile or tile takes them over (waiting if they are not done).
        warm_up = std::thread{[this] {
            Common::SetCurrentThreadName("VantorEmberlin:DetilerWarmUp");
            warmed = MakeWarmUpPipelines();
            LOG_INFO(Render_Vulkan, "Prewarmed {} Vantor Emberlin detiler pipelines",
                     warmed.size());
        }};
    }
}

// Other serials start no thread; their pipelines are made at first use by GetTilingPipeline.
bool TileManager::WarmsUpFor(std::string_view serial) {
    return serial == "CUSA51807" || serial == "CUSA51826";
}

// Returns its own list and leaves the pipeline map alone, which lets it run on the warm-up thread.
// Only single-sampled detilers are made, and a surface kind without a pipeline is left out, so the
// list can be shorter than the table.
std::vector<std::pair<TileManager::Key, VkPipeline>> TileManager::MakeWarmUpPipelines() const {
    // (tile mode, bits per element) of the surfaces the game detiles most.
    static constexpr std::array<std::pair<u32, u32>, 10> Surfaces{{
        {13, 64}, {13, 32}, {14, 32}, {10, 32}, {13, 128},
        {14, 64}, {0, 32}, {0, 8}, {14, 8}, {14, 16},
    }};
    std::vector<std::pair<Key, VkPipeline>> made;
    for (const auto& [tile_mode, bits] : Surfaces) {
        if (const VkPipeline pipeline = MakeTilingPipeline(tile_mode, bits, 1, false)) {
            made.emplace_back(Key{tile_mode, bits, 1, false}, pipeline);
        }
    }
    return made;
}

// Moves the warm-up thread's pipelines into the map, waiting for the thread if it still runs.
// After the first join the thread is no longer joinable, so later calls return at once. No lock is
// taken here or in GetTilingPipeline, so calls to them must not overlap.
void TileManager::TakeWarmUp() {
    if (!warm_up.joinable()) {
        return;
    }
    warm_up.join();
    for (const auto& [key, pipeline] : warmed) {
        // emplace keeps an entry that is already there; the pipeline left over has no other owner
        // and would leak if it weren't destroyed.
        if (!pipelines.emplace(key, pipeline).second) {
            Vk::Dispatch().vkDestroyPipeline(instance.GetDevice(), pipeline, nullptr);
        }
    }
    warmed.clear();
}

// Joins first so that the count includes the prewarmed pipelines, which means this can block.
std::size_t TileManager::PipelineCount() {
    TakeWarmUp();
    return pipelines.size();
}

// Does the same warm-up on the calling thread, for any game. The result counts pipelines built,
// not entries added: a second call builds them again, drops them as duplicates and returns the
// same number.
std::size_t TileManager::WarmUp() {
    TakeWarmUp();
    std::size_t made = 0;
    for (auto& [key, pipeline] : MakeWarmUpPipelines()) {
        // One made before stays; the new twin goes.
        if (!pipelines.emplace(key, pipeline).second) {
            Vk::Dispatch().vkDestroyPipeline(instance.GetDevice(), pipeline, nullptr);
        }
        ++made;
    }
    return made;
}

TileManager::~TileManager() {
    // The warm-up thread ends before what it made (and the layout it used) goes.
    TakeWarmUp();
    const VkDevice device = instance.GetDevice();
    // Nothing here waits for the GPU. Vulkan requires that command buffers using these pipelines
    // have finished before they are destroyed.
    for (const auto& [key, pipeline] : pipelines) {
        Vk::Dispatch().vkDestroyPipeline(device, pipeline, nullptr);
    }
    Vk::Dispatch().vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    Vk::Dispatch().vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

// Finds or makes the pipeline for this surface kind and direction. A failure isn't stored, so the
// same kind is tried again at the next call, and the null handle makes Dispatch give up.
VkPipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool tiling) {
    TakeWarmUp();
    const Key key{info.tile_mode, info.num_bits, info.num_samples, tiling};
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return it->second;
    }
    const VkPipeline pipeline =
        MakeTilingPipeline(info.tile_mode, info.num_bits, info.num_samples, tiling);
    if (pipeline) {
        pipelines.emplace(key, pipeline);
    }
    return pipeline;
}

// Touches no member state besides reading the instance and the layout, because the warm-up thread
// runs it alongside the constructing thread.
VkPipeline TileManager::MakeTilingPipeline(u32 tile_mode, u32 num_bits, u32 num_samples,
                                           bool tiling) const {
    const auto constants = MakeTilingConstants(tile_mode, num_bits, num_samples, tiling);
    if (!constants) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "No tiling shader addresses tile mode {} with {} bits and {} samples",
                    tile_mode, num_bits, num_samples);
        return VK_NULL_HANDLE;
    }
    const bool macro = constants->array_mode >= 4;
    if (num_bits == 96 && (constants->micro_tile_mode == 0 || constants->micro_tile_mode == 4)) {
        // Shared by all managers and threads; the exchange lets exactly one caller write the
        // warning, so only the first of the two cases met is reported.
        static std::atomic<bool> noted{false};
        if (!noted.exchange(true)) {
            LOG_WARNING(Render_Vulkan, "96-bit {} surfaces are addressed in the {} element order",
                        constants->micro_tile_mode == 0 ? "display" : "thick",
                        constants->micro_tile_mode == 0 ? "thin" : "64-bit thick");
        }
    }
    // Constant i is the 32-bit word at byte i * 4 of TilingConstants. Its fields must therefore
    // stay twelve packed 32-bit values in the order of the shader's constant ids.
    std::array<VkSpecializationMapEntry, 12> entries{};
    for (u32 i = 0; i < entries.size(); ++i) {
        entries[i] = {i, i * 4, 4};
    }
    // The micro shaders get only the first 4 entries (16 bytes), the macro shaders all 12 (48
    // bytes).
    const VkSpecializationInfo specialization{macro ? 12u : 4u, entries.data(),
                                              macro ? 48u : 16u, &*constants};
    const VkDevice device = instance.GetDevice();
    const VkShaderModule module = Vk::CompileSPV(TilingModule(num_bits, macro), device);
    const std::string name =
        fmt::format("{}_{} {}", TileModeName(tile_mode), num_bits, tiling ? "tiler" : "detiler");
    LOG_INFO(Render_Vulkan, "Creating tiling pipeline {}", name);
    Vk::SetObjectName(device, VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<u64>(module), name);
    const VkComputePipelineCreateInfo pipeline_info{
        VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        nullptr,
        0,
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_COMPUTE_BIT, module, "main", &specialization},
        pipeline_layout,
        VK_NULL_HANDLE,
        -1};
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = Vk::Dispatch().vkCreateComputePipelines(device, VK_NULL_HANDLE, 1,
                                                              &pipeline_info, nullptr, &pipeline);
    // Vulkan lets a module go once the pipeline is created, so it is released before the result is
    // checked.
    Vk::Dispatch().vkDestroyShaderModule(device, module, nullptr);
    ASSERT_MSG(r == VK_SUCCESS, "Detiler pipeline creation failed {}", Vk::ResultName(r));
    return pipeline;
}

// Records one tile or detile pass over the first `levels` mips. `tiling` decides which buffer is
// read: linear when tiling, tiled when detiling. False means that no dispatch was recorded.
bool TileManager::Dispatch(const ImageInfo& info, bool tiling, Buffer& tiled, u64 tiled_offset,
                           u64 tiled_size, Buffer& linear, u64 linear_offset, u64 linear_size,
                           u32 levels) {
    // This comes first because a pipeline exists only for element sizes of 8 to 128 bits, which
    // keeps the division by num_bits / 8 below from being by zero.
    const VkPipeline pipeline = GetTilingPipeline(info, tiling);
    if (!pipeline) {
        return false;
    }
    // The copy carries the lowered level count into MakeTilingInfo, so element_count covers only
    // the levels asked for.
    ImageInfo params = info;
    params.mip_levels = static_cast<u16>(std::min<u32>(levels, info.mip_levels));
    TilingInfo block = MakeTilingInfo(params);
    const auto& limits = instance.GetProperties().limits;
    // Invocations beyond the linear side (a destination cut short) are never run.
    const u64 elements = std::min<u64>(block.element_count, linear_size / (info.num_bits / 8));
    // Zero elements would also give zero groups_x, the divisor for groups_y.
    if (elements == 0) {
        return false;
    }
    // One group handles 64 elements. When the groups exceed the device's limit in x they are
    // folded into rows: 67,108,864 elements need 1,048,576 groups, and with a limit of 65,535 that
    // is 65,535 by 17. The last row is usually not full, so element_count has to mark the true
    // end.
    const u64 groups = (elements + 63) / 64;
    const u64 max_x = limits.maxComputeWorkGroupCount[0];
    const u32 groups_x = static_cast<u32>(std::min<u64>(groups, max_x));
    const u32 groups_y = static_cast<u32>((groups + groups_x - 1) / groups_x);
    if (groups_y > limits.maxComputeWorkGroupCount[1]) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Surface at {:#x} has too many elements to tile",
                    info.guest_address);
        return false;
    }
    block.element_count = static_cast<u32>(elements);
    // Elements per row of groups, which is what turns a two-dimensional position back into one
    // index: y * dispatch_width + x.
    block.dispatch_width = groups_x * 64;

    // Each dispatch gets a block of its own. Its offset goes into a uniform buffer descriptor and
    // must be a multiple of the device's minimum alignment.
    const Vk::StagingAllocation parameters = runtime.staging_pool.Request(
        sizeof(block), MemoryUsage::HostUncached,
        std::max<u64>(limits.minUniformBufferOffsetAlignment, 16));
    if (!parameters.buffer || !parameters.mapped) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Failed to copy {:#x} bytes", sizeof(block));
        return false;
    }
    std::memcpy(parameters.mapped, &block, sizeof(block));
    parameters.buffer->SyncMapped(parameters.offset, sizeof(block));

    // Vulkan doesn't allow a compute dispatch inside a render pass, so any open one is closed
    // before the barriers and the dispatch are recorded.
    scheduler.EndRendering();
    if (runtime.ReadHazard(tiling ? linear : tiled, tiling ? linear_offset : tiled_offset,
                           tiling ? linear_size : tiled_size) ||
        runtime.WriteHazard(tiling ? tiled : linear, tiling ? tiled_offset : linear_offset,
                            tiling ? tiled_size : linear_size)) {
        runtime.FlushBarriers();
    }
    runtime.FlushBarriers();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    auto& d = Vk::Dispatch();
    d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    const std::array<VkDescriptorBufferInfo, 3> buffers{{
        {tiled.Handle(), tiled_offset, tiled_size},
        {linear.Handle(), linear_offset, linear_size},
        {parameters.buffer->Handle(), parameters.offset, sizeof(block)},
    }};
    std::array<VkWriteDescriptorSet, 3> writes{};
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, i, 0, 1,
                     i == 2 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                            : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                     nullptr, &buffers[i], nullptr};
    }
    d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0,
                                static_cast<u32>(writes.size()), writes.data());
    d.vkCmdDispatch(cmd, groups_x, groups_y, 1);
    constexpr u64 Stage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    Buffer& written = tiling ? tiled : linear;
    Buffer& read = tiling ? linear : tiled;
    // Recorded after the hazard checks above, so those compare against earlier work and not
    // against this dispatch's own accesses. Later users of either buffer can then wait for this
    // pass.
    runtime.TrackBufferAccess(written, tiling ? tiled_offset : linear_offset,
                              tiling ? tiled_size : linear_size, Stage,
                              VK_ACCESS_2_SHADER_WRITE_BIT, true);
    runtime.TrackBufferAccess(read, tiling ? linear_offset : tiled_offset,
                              tiling ? linear_size : tiled_size, Stage,
                              VK_ACCESS_2_SHADER_READ_BIT, true);
    return true;
}

// Gives the buffer and offset where the linear data can be read. For a linear surface that is the
// source itself, with no copy made, so callers must not assume a staging buffer.
std::optional<TileManager::Result> TileManager::DetileImage(Buffer& source, u64 offset,
                                                            const ImageInfo& info) {
    if (!info.is_tiled) {
        return Result{&source, offset};
    }
    // Mip sizes and offsets go to the shader as 32-bit fields, so larger surfaces are refused
    // instead of being truncated. The other two tests keep the source range from being empty,
    // which a descriptor doesn't permit.
    if (info.guest_size == 0 || info.guest_size > 0xFFFFFFFFull || offset >= source.SizeBytes()) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Tiled surface at {:#x} of {:#x} bytes not detiled",
                    info.guest_address, info.guest_size);
        return std::nullopt;
    }
    // The source binding stays inside the buffer; elements past it are left unread.
    const u64 source_size = std::min<u64>(info.guest_size, source.SizeBytes() - offset);
    // Sized for the whole surface even when the source range is cut, so the mip offsets hold and
    // Dispatch doesn't lower the element count. 256 is the strictest storage buffer offset
    // alignment a Vulkan device may ask for.
    const Vk::StagingAllocation destination = runtime.staging_pool.Request(
        info.guest_size, MemoryUsage::DeviceLocal, 256, false, true);
    if (!destination.buffer) {
        return std::nullopt;
    }
    if (!Dispatch(info, false, source, offset, source_size, *destination.buffer,
                  destination.offset, info.guest_size, info.mip_levels)) {
        return std::nullopt;
    }
    return Result{destination.buffer, destination.offset};
}

// Writes an image back to guest layout: directly if linear, otherwise through a linear staging
// buffer and a tiling pass. The regions must be in mip order, one per level, with offsets relative
// to the surface start. When nothing fits, it returns without writing.
void TileManager::TileImage(Image& image, std::span<const VkBufferImageCopy> copies,
                            Buffer& destination, u64 offset) {
    const ImageInfo& info = image.info;
    if (offset >= destination.SizeBytes()) {
        return;
    }
    boost::container::small_vector<VkBufferImageCopy, 14> regions(copies.begin(), copies.end());
    if (!info.is_tiled) {
        for (auto& r : regions) {
            r.bufferOffset += offset;
        }
        runtime.CopyImageToBuffer(image, destination, {regions.data(), regions.size()});
        return;
    }
    // Only the levels whose bytes fit the destination from the offset are tiled.
    const u64 room = destination.SizeBytes() - offset;
    u32 levels = 0;
    // Stops at the first level that doesn't fit. With 100,000 bytes of room and levels ending at
    // 65,536, 81,920, 98,304 and 102,400, three levels are tiled and `size` becomes 98,304.
    while (levels < regions.size() && levels < info.mip_levels &&
           info.mips_layout[levels].offset + info.mips_layout[levels].size <= room) {
        ++levels;
    }
    if (levels == 0) {
        return;
    }
    const u64 size = info.mips_layout[levels - 1].offset + info.mips_layout[levels - 1].size;
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(size, MemoryUsage::DeviceLocal, 256, false, true);
    if (!staging.buffer) {
        return;
    }
    // Regions past the last fitting level would write beyond the staging allocation, so they are
    // dropped before the copy.
    regions.resize(levels);
    for (auto& r : regions) {
        // Moved by the staging offset only; the destination offset is applied by Dispatch through
        // the tiled binding.
        r.bufferOffset += staging.offset;
    }
    runtime.CopyImageToBuffer(image, *staging.buffer, {regions.data(), regions.size()});
    // The image copy has to be recorded before this, since the pass reads the staging buffer it
    // fills. Passing `levels` keeps the shader from reading levels that were never copied.
    Dispatch(info, true, destination, offset, size, *staging.buffer, staging.offset, size,
             levels);
}

} // namespace Render
