/*
 * Replaces chosen draws of the game with native passes, picked by the hash of the draw's pixel
 * shader. The registry is built once per process from the table and two environment switches, and
 * is sorted by hash so that rows sharing a hash stand together. RunHostPass wraps the rasterizer's
 * memory, texture cache and buffer cache in adapters, fills a context with them and passes it to
 * Run. Run rejects by hash first, then matches colour target 0, then calls the entry's function. A
 * false result hands the draw back to the caller. The adapters and the context live on the stack
 * for one draw, so a pass must not keep pointers to them.
 */
#include "render/vulkan/host_passes/host_pass_registry.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <fmt/format.h>
#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/texture_cache/texture_cache.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/sparks_pass.h"
#include "render/vulkan/vk_graphics_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_state.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/upscaler_state.h"

namespace Render::Vk {

namespace {

using namespace HostPasses;

/// The stage slots of a graphics pipeline's stages.
constexpr u32 FragmentSlot = 0;
constexpr u32 VertexSlot = 3;

// Passes that are not part of this program yet have no run function: such an entry is never
// chosen, also under "all".
constexpr HostPassEntry Table[] = {
    {"post_blur", 0x6ad2f056, 0, 0, 0, &RunPostBlur},
    {"bloom_blur", 0x6d29fb0f, 0, 0, 0, &RunBloomBlur},
    {"depth_haze", 0xf47f183e, 0, 0, 0, &RunDepthHaze},
    {"motion_prep", 0xa0b195ed, 0, 0, 0, &RunMotionPrep},
    {"motion_tile_max", 0x57128c6d, 0, 0, 0, &RunMotionTileMax},
    {"motion_gather", 0xae9a2520, 0, 0, 0, &RunMotionGather},
    {"motion_composite", 0x5acb9dad, 0, 0, 0, &RunMotionComposite},
    {"copy_scaled", 0xbb06bcb3, 0, 0, 0, &RunCopyScaled},
    {"bloom_add", 0xa291d5b2, 0, 0, 0, &RunBloomAdd},
    {"tonemap", 0x46335d73, 0, 0, 0, &RunTonemap},
    {"bloom_bright", 0x87ad72dc, 0, 0, 0, &RunBloomBright},
    {"bloom_combine", 0xeadaa935, 0, 0, 0, &RunBloomCombine},
    {"depth_copy", 0x9f350c18, 0, 0, 0, &RunDepthCopy},
    {"linear_depth", 0xc5589edb, 0, 0, 0, &RunLinearDepth},
    {"ao_blur", 0x4b2aa69c, 0, 0, 0, &RunAoBlur},
    {"ambient_occlusion", 0xa43fe5bd, 0, 0, 0, &RunAmbientOcclusion},
    {"ssr_half", 0xc0edcaf3, 0, 0, 0, &RunSsrHalf},
    {"ssr_quarter", 0x1bb30935, 0, 0, 0, &RunSsrQuarter},
    {"ssr_fill", 0xdac9874d, 0, 0, 0, &RunSsrFill},
    {"ssr_blur", 0xd5da1f3b, 0, 0, 0, &RunSsrBlur},
    {"ssr_trace", 0x204f45fe, 0, 0, 0, &RunSsrTrace},
    {"sun_shafts", 0x4aa7c29f, 0, 0, 0, &RunSunShafts},
    {"quarter_fog", 0x2b2522ff, 0, 0, 0, &RunQuarterFog},
    {"scene_fog", 0xf3ce73fa, 0, 0, 0, &RunSceneFog},
    {"aa_blend", 0x947b9a11, 0, 0, 0, &RunAaBlend},
    {"aa_edges", 0xabc3c768, 0, 0, 0, &RunAaEdges},
    {"aa_weights", 0x961c93ba, 0, 0, 0, &RunAaWeights},
    {"final_copy", 0x529286b5, 0, 0, 0, &RunFinalCopy},
    {"camera_motion", 0x2bb2320e, 0, 0, 0, &RunCameraMotion},
    {"half_far", 0x3bc5b0b1, 0, 0, 0, &RunHalfFar},
    {"fill", 0xfa2ea78e, 0, 0, 0, &RunFill},
    {"scene_copy", 0xa310f0fe, 0, 0, 0, &RunSceneCopy},
    {"water", 0x29c851e0, 0, 0, 0, &CopyOpaqueDepth},
    {"ssr_mirror", 0x0d08aae1, 0, 0, 0, &RunSsrMirror},
    {"sprites", 0x24dad4be, 0, 0, 0, &RunSparks},
    {"volumetric", 0x624af48a, 0, 0, 0, &NoteVolumetricShadow},
    {"rain", 0x9215a6e8, 0, 0, 0, &NoteRainMap},
    {"rain", 0xf3ce73fa, 0, 0, 0, &NoteRainTarget},
    {"rain", 0x2bb2320e, 0, 0, 0, &DrawRain},
};
// Adding or removing a row means changing this number too.
static_assert(std::size(Table) == 39);

// Compares whole comma-separated pieces, so "bloom" does not select "bloom_add". Blanks are not
// trimmed: in "tonemap, fill" the second piece is " fill" and matches nothing.
bool Listed(std::string_view list, std::string_view name) {
    while (true) {
        const std::size_t comma = list.find(',');
        // Without a comma, comma is npos and substr yields the whole rest, so the last piece needs
        // no case of its own.
        if (list.substr(0, comma) == name) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
}

/// A hexadecimal u64 with an optional "0x"; nothing when no digit starts the text.
std::optional<u64> ParseHex(std::string_view& text) {
    // from_chars does not take a "0x" prefix: "0x1f" would parse as 0 and leave "x1f" behind.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    u64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Also taken when the digits overflow 64 bits, not just when there are none. A removed "0x"
    // stays removed from text.
    if (error != std::errc{}) {
        return std::nullopt;
    }
    // Leaves the unread rest in text for the caller: "0x1f@0x300" returns 0x1f and leaves
    // "@0x300".
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// False for 0, which has no bit set.
bool IsPowerOfTwo(u64 n) {
    return std::has_single_bit(n);
}

/// Guest memory as the rasterizer reads it (mapped ranges only).
class RasterizerMemory final : public AmdGpu::GuestMemory {
public:
    explicit RasterizerMemory(Rasterizer& r) : rasterizer{r} {}

protected:
    bool OnIsMapped(VAddr addr, u64 size) override { return rasterizer.IsMapped(addr, size); }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        return rasterizer.ReadGuestMemory(addr, dst, size);
    }
    // Refuses every write, so a pass can read guest memory through this object but not change it.
    bool OnWrite(VAddr, const void*, u64) override { return false; }

private:
    Rasterizer& rasterizer;
};

/// The images of the rasterizer's texture cache.
class CacheImages final : public HostPassImages {
public:
    CacheImages(TextureCache& c, bool neo) : cache{c}, neo_mode{neo} {}

    Image* FindTexture(const std::array<u32, 8>& words, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        const TextureUse use{resource.is_depth != 0, resource.is_array != 0, false};
        const auto info = ImageInfo::FromTexture(words, use, neo_mode);
        const auto view_info = ImageViewInfo::FromTexture(words, use);
        // On this and the next early return, view keeps whatever the caller had in it; it is
        // assigned only once an image has been found.
        if (!info || !view_info || info->guest_address == 0) {
            return nullptr;
        }
        ImageBinding binding{*info, *view_info, BindingType::Texture};
        const Common::SlotId id = cache.FindImage(binding);
        if (id == cache.NullImageId()) {
            return nullptr;
        }
        Image& image = cache.TouchImage(id);
        view = cache.FindTexture(id, binding).Handle();
        return view != VK_NULL_HANDLE ? &image : nullptr;
    }

    // Does not check index itself, though it indexes color_extents with it; TargetImage limits it
    // to 0 to 7 before calling.
    Image* FindTarget(const HostPassContext& context, u32 index) override {
        const auto cb = ColourTargetRegs(context.regs, index);
        const auto info = ImageInfo::FromColorBuffer(cb, context.color_extents[index], neo_mode);
        if (!info) {
            return nullptr;
        }
        // Find only: a pass that refuses the draw must leave no image behind.
        const Common::SlotId id =
            cache.FindImageFromRange(info->guest_address, info->guest_size, false);
        // Three different misses: nothing in the range, a slot whose image is gone, and the
        // cache's null image. They are tested before TouchImage uses the id.
        if (id == Common::SlotId{} || !cache.IsImageLive(id) || id == cache.NullImageId()) {
            return nullptr;
        }
        Image& image = cache.TouchImage(id);
        // The lookup goes by address range alone, so the image found may hold that memory in
        // another format than the registers now describe; such an image is refused.
        return image.info.format == info->format && !image.IsNull() ? &image : nullptr;
    }

    Image* FindDepthTarget(const HostPassContext& context, ImageViewInfo& view) override {
        namespace Regs = AmdGpu::Regs;
        const u32* regs = context.regs;
        const u32 depth_view = regs[Regs::DB_DEPTH_VIEW];
        // The field holds the index of the last slice, hence the 1 added: 0 means one slice, 5
        // means six.
        const u32 slices = ((depth_view >> 13) & 0x7FF) + 1;
        // The HTILE register holds the address divided by 256. It is widened to u64 before the
        // shift, or the top byte would be lost: 0x12345678 must become 0x1234567800, not
        // 0x34567800.
        const auto info = ImageInfo::FromDepthBuffer(
            std::span<const u32, 8>{regs + Regs::DB_Z_INFO, 8}, slices,
            u64{regs[Regs::DB_HTILE_DATA_BASE]} << 8, context.depth_extent, false);
        const auto view_info =
            ImageViewInfo::FromDepthBuffer(regs[Regs::DB_Z_INFO], regs[Regs::DB_STENCIL_INFO],
                                           depth_view, regs[Regs::DB_DEPTH_CONTROL]);
        if (!info || !view_info) {
            return nullptr;
        }
        ImageBinding binding{*info, *view_info, BindingType::DepthTarget};
        const Common::SlotId id = cache.FindImage(binding);
        if (id == cache.NullImageId()) {
            return nullptr;
        }
        // Taken from the binding after FindImage has worked on it, not from the view_info it was
        // built from.
        view = binding.view_info;
        return &cache.TouchImage(id);
    }

    Image* FindNoted(u64 serial, VAddr address, u64 size) override {
        const Common::SlotId id = cache.FindImageFromRange(address, size, false);
        if (id == Common::SlotId{} || !cache.IsImageLive(id) || id == cache.NullImageId()) {
            return nullptr;
        }
        Image& image = cache.TouchImage(id);
        // The address may since have been taken over by another image, so serial, address and size
        // must all agree with what was noted before the image is handed out.
        const bool same = image.serial == serial && image.info.guest_address == address &&
                          image.info.guest_size == size && !image.IsNull();
        return same ? &image : nullptr;
    }

    // Stricter than FindTarget: besides resolving the target it demands a plain one, with the
    // exact size of the registers, one level, one layer and one sample, in both the image and the
    // view.
    Image* FindRenderTarget(const HostPassContext& context, u32 index,
                            ImageViewInfo& view) override {
        const auto cb = ColourTargetRegs(context.regs, index);
        const auto info = ImageInfo::FromColorBuffer(cb, context.color_extents[index], neo_mode);
        // In the target's register block word 4 is INFO and word 3 is VIEW, the same offsets
        // MakeHostPassDraw uses.
        const auto view_info = ImageViewInfo::FromColorBuffer(cb[4], cb[3]);
        if (!info || !view_info) {
            return nullptr;
        }
        ImageBinding binding{*info, *view_info, BindingType::RenderTarget};
        const Common::SlotId id = cache.FindImage(binding, true);
        if (id == cache.NullImageId()) {
            return nullptr;
        }
        Image& image = cache.TouchImage(id);
        const ImageViewInfo& v = binding.view_info;
        // These tests stand before cache.FindRenderTarget, so a refused target never reaches that
        // call. IsNull comes before the read through backing, which is therefore made only for an
        // image that is not null.
        if (image.info.width != info->width || image.info.height != info->height ||
            image.info.mip_levels != 1 || image.info.array_layers != 1 ||
            image.info.num_samples != 1 || image.IsNull() || image.backing->num_samples != 1 ||
            v.base_level != 0 ||
            v.base_layer != 0 || v.level_count != 1 || v.layer_count != 1) {
            return nullptr;
        }
        cache.FindRenderTarget(id, binding);
        // Copied after both cache calls that receive the binding, so the caller gets its final
        // state.
        view = binding.view_info;
        return &image;
    }

    bool HasMetaBit(u64 address) override { return cache.HasImageAt(address, 0); }

private:
    TextureCache& cache;
    bool neo_mode;
};

/// The buffers of the rasterizer's buffer cache, read through its fast paths.
class CacheBuffers final : public HostPassBuffers {
public:
    explicit CacheBuffers(BufferCache& c) : cache{c} {}

    bool Obtain(VAddr address, u64 size, Buffer*& buffer, u64& offset) override {
        // The cache takes a 32-bit size; without the upper bound a size of 0x100000010 would be
        // cut to 0x10. A refused size leaves buffer and offset untouched.
        if (size == 0 || size > std::numeric_limits<u32>::max()) {
            return false;
        }
        BufferCache::ObtainResult result;
        cache.ObtainBuffer(result, address, static_cast<u32>(size), false, false, true);
        buffer = result.buffer;
        offset = result.offset;
        return buffer != nullptr;
    }
    bool IsStream(const Buffer& buffer) const override {
        // Compares addresses, so it is true just for the cache's own stream buffer object, not for
        // another buffer with like contents.
        return &buffer == &cache.Stream();
    }

private:
    BufferCache& cache;
};

} // namespace

std::span<const HostPassEntry> HostPassTable() {
    return Table;
}

// Gathers the entries in three steps: rows named in passes, then the optional probe, then a sort.
// Null or empty text for either switch adds nothing, and with both empty the registry stays empty
// and RunHostPass returns at once.
HostPassRegistry::HostPassRegistry(std::span<const HostPassEntry> table, const char* passes,
                                   const char* probe) {
    if (passes && *passes) {
        const std::string_view list{passes};
        for (const HostPassEntry& entry : table) {
            if (entry.name.empty() || !entry.run) {
                continue;
            }
            // "all" counts only as the entire text; within a list it is looked up as a pass name
            // like the others. A name that matches no row is passed over without a message.
            if (list == "all" || Listed(list, entry.name)) {
                entries.push_back(entry);
            }
        }
    }
    // The probe text is a shader hash, optionally followed by "@" and a target key, both
    // hexadecimal. "0x1f" probes that shader on whatever target; "0x1f@0x300" only where the
    // target key is 0x300.
    if (probe && *probe) {
        std::string_view text{probe};
        const auto hash = ParseHex(text);
        std::optional<u64> key = u64{0};
        if (hash && !text.empty()) {
            // The comma operator drops the "@" before the key is parsed. Other text after the
            // hash, or an "@" with no digits behind it, leaves key empty and so no probe is added.
            key = text[0] == '@' ? (text.remove_prefix(1), ParseHex(text)) : std::nullopt;
        }
        // A hash of 0 stands for a draw without a pixel shader, which Contains and Run turn away,
        // so such a probe could never run.
        if (hash && key && *hash != 0) {
            entries.push_back({"probe", *hash, *key, 0, 0, &RunProbe});
        }
    }
    // Must be stable, because MatchFrom takes the first fitting entry among equal hashes. Table
    // order is kept, so scene_fog stays ahead of the rain row that shares 0xf3ce73fa, and the
    // probe, added last, comes after table rows of the same hash.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const HostPassEntry& a, const HostPassEntry& b) {
                         return a.ps_hash < b.ps_hash;
                     });
    // hashes[i] belongs to entries[i]. It is filled after the sort, and entries must not be
    // reordered or changed in length afterwards.
    for (const HostPassEntry& entry : entries) {
        hashes.push_back(entry.ps_hash);
    }
    // One counter per entry at the same index, starting at zero because make_unique
    // value-initialises the array.
    run_counts = std::make_unique<std::atomic<u64>[]>(entries.size());
    for (const HostPassEntry& entry : entries) {
        LOG_WARNING(Render_Vulkan, "Host pass '{}': ps {:#x}{} made natively", entry.name,
                    entry.ps_hash,
                    entry.target_key ? fmt::format(" into {:#x}", entry.target_key) : "");
    }
}

// Find gives a position that may be the end or hold another hash, so the hash there is compared
// again.
bool HostPassRegistry::Contains(u64 ps_hash) const {
    const std::size_t i = Find(ps_hash);
    return ps_hash != 0 && i < hashes.size() && hashes[i] == ps_hash;
}

// i must be the first position of the draw's hash; the walk ends where the hash changes. A zero in
// target_key, width or height means no restriction. The rows of Table have all three at zero, so
// the first of them with the hash fits whatever the target is.
const HostPassEntry* HostPassRegistry::MatchFrom(std::size_t i, const HostPassDraw& draw) const {
    for (; i < entries.size() && hashes[i] == draw.ps_hash; ++i) {
        const HostPassEntry& entry = entries[i];
        if ((entry.target_key == 0 || entry.target_key == draw.target_key) &&
            (entry.width == 0 || entry.width == draw.width) &&
            (entry.height == 0 || entry.height == draw.height)) {
            return &entry;
        }
    }
    return nullptr;
}

// Describes the draw by its shaders and colour target 0. With no target bound, the key and size
// stay 0, and an entry that names a target or a size does not match.
HostPassDraw MakeHostPassDraw(const u32* regs, const u32* color_extents, u64 ps_hash,
                              u64 vs_hash) {
    using namespace AmdGpu;
    HostPassDraw draw{regs, ps_hash, vs_hash, 0, 0, 0};
    const u32 base = regs[Regs::CB_COLOR0_BASE];
    const u32 info = regs[Regs::CB_COLOR0_BASE + 4];
    // Bits 2 to 6 of INFO are the format; 0 there means no target even if a base address is still
    // set.
    if (base != 0 && ((info >> 2) & 0x1F) != 0) {
        // The base register counts in units of 256 bytes: 0x12345 gives key 0x1234500.
        draw.target_key = u64{base} << 8;
        // With bit 7 set the surface is linear and can start off a 256-byte boundary; the low byte
        // of VIEW then supplies the rest of the address, so 0x40 turns 0x1234500 into 0x1234540.
        if ((info >> 7) & 1) {
            draw.target_key |= regs[Regs::CB_COLOR0_BASE + 3] & 0xFF;
        }
        // The extent packs the width in the low half and the height in the high half: 0x04380780
        // is 1920x1080.
        draw.width = color_extents[0] & 0xFFFF;
        draw.height = color_extents[0] >> 16;
    }
    return draw;
}

// True means the pass has dealt with the draw; false leaves it to the caller. The tests run from
// cheapest to dearest, since most draws end at the hash.
bool HostPassRegistry::Run(HostPassContext& context) {
    const u64 ps_hash = context.ps_info ? context.ps_info->pgm_hash : 0;
    // A plain load first: the exchange is a locked instruction every draw would pay for.
    static std::atomic<bool> first_draw{true};
    // If several threads get past the load together, the exchange still lets only one of them log.
    if (first_draw.load(std::memory_order_relaxed) && first_draw.exchange(false)) {
        const HostPassDraw draw =
            MakeHostPassDraw(context.regs, context.color_extents, ps_hash, 0);
        LOG_INFO(Render_Vulkan, "Host passes: first draw of ps {:#x} reached ({}x{} into {:#x})",
                 ps_hash, draw.width, draw.height, draw.target_key);
    }
    // Most draws are no pass's: the hash alone tells, before the draw record is made.
    const std::size_t first = Find(ps_hash);
    if (ps_hash == 0 || first == hashes.size() || hashes[first] != ps_hash) {
        return false;
    }
    // While this variant is switched off for a comparison window, matching draws go back to the
    // game. The variant name is looked up only when the flag says a window is open.
    if (Common::Perf::AbOffWindow.load(std::memory_order_relaxed) &&
        Common::IsAbVariant("host_passes")) {
        return false;
    }
    const u64 vs_hash = context.vs_info ? context.vs_info->pgm_hash : 0;
    const HostPassDraw draw =
        MakeHostPassDraw(context.regs, context.color_extents, ps_hash, vs_hash);
    const HostPassEntry* entry = MatchFrom(first, draw);
    // When the chosen pass declines, later entries with the same hash are not tried, and the run
    // is not counted.
    if (!entry || !entry->run(&context, &draw)) {
        return false;
    }
    // The entry's offset in entries is also its counter's index. fetch_add returns the old value,
    // so 1 is added to make n the number of this run.
    const u64 n = run_counts[static_cast<std::size_t>(entry - entries.data())].fetch_add(
                      1, std::memory_order_relaxed) +
                  1;
    // Thins the log to runs 1, 2, 4, 8 and so on: 1000 runs give ten lines. Each run gets its own
    // n, so no line is repeated when threads race.
    if (IsPowerOfTwo(n)) {
        LOG_INFO(Render_Vulkan, "Host pass '{}' made {} times", entry->name, n);
    }
    Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::HostPassRuns);
    // The rasterizer pointer is optional to Run; without it the markers and the trace are left out
    // and the result is the same.
    if (context.rasterizer) {
        if (context.rasterizer->HostMarkersEnabled()) {
            context.rasterizer->ScopedMarkerInsert(fmt::format("host pass {}", entry->name), 0,
                                                   false);
        }
        context.rasterizer->TraceHostPass(entry->name, ps_hash);
    }
    return true;
}

// The static is initialised on the first call, safely under concurrent callers. The two switches
// are read then, so later changes to the environment have no effect.
HostPassRegistry& ProcessHostPasses() {
    static HostPassRegistry registry{Table, Common::GetEnvSwitchText("VANTOR_HOST_PASSES"),
                                     Common::GetEnvSwitchText("VANTOR_HOST_PASS_PROBE")};
    return registry;
}

bool IsHostPassShader(u64 ps_hash) {
    return ProcessHostPasses().Contains(ps_hash);
}

// Gives a position, not a yes or no; IsHostPassShader is the membership test.
std::size_t FindHostPasses(u64 ps_hash) {
    return ProcessHostPasses().Find(ps_hash);
}

// RunHostPass installs this as the context's find_color_target. It bounds the index to the eight
// colour targets and applies the same test for a bound target as MakeHostPassDraw before asking
// the image adapter.
Image* TargetImage(const HostPassContext& context, u32 index) {
    using namespace AmdGpu;
    if (index > 7 || !context.images || !context.regs) {
        return nullptr;
    }
    const u32 block = Regs::ColorTarget(index);
    if (context.regs[block] == 0 || ((context.regs[block + 4] >> 2) & 0x1F) == 0) {
        return nullptr;
    }
    return context.images->FindTarget(context, index);
}

// Builds everything a pass may need for one draw and returns Run's answer.
bool RunHostPass(Rasterizer& rasterizer, const GraphicsPipeline& pipeline, const u32* regs,
                 const u32* color_extents, u32 depth_extent, bool is_indexed, u32 index_offset,
                 VAddr draw_data) {
    HostPassRegistry& registry = ProcessHostPasses();
    if (registry.Entries().empty()) {
        return false;
    }
    static std::atomic<bool> first_call{true};
    if (first_call.load(std::memory_order_relaxed) && first_call.exchange(false)) {
        // Checks once whether the calling thread's register view is the array given for this draw.
        // A difference is only logged; the context below uses the regs parameter either way.
        const RegisterView* view = CurrentRasterizerThread().view;
        if (view && view->regs != regs) {
            LOG_WARNING(Render_Vulkan, "Host passes: ActiveRegs() differs here from the draw's");
        }
    }
    RasterizerMemory memory{rasterizer};
    CacheImages images{rasterizer.Textures(), rasterizer.NeoMode()};
    CacheBuffers buffers{rasterizer.Buffers()};
    Runtime& runtime = rasterizer.GetRuntime();
    HostPassContext context{};
    context.rasterizer = &rasterizer;
    context.instance = &runtime.instance;
    context.scheduler = &runtime.scheduler;
    context.runtime = &runtime;
    context.texture_cache = &rasterizer.Textures();
    context.ps_info = pipeline.Stage(FragmentSlot);
    context.vs_info = pipeline.Stage(VertexSlot);
    context.regs = regs;
    context.color_extents = color_extents;
    context.depth_extent = depth_extent;
    context.find_color_target = &TargetImage;
    context.pipeline = &pipeline;
    // A pipeline without a fetch shader leaves the attribute pointer and count as the empty
    // initialiser set them.
    if (const Shader::Gcn::FetchShaderData* fetch = pipeline.FetchShader()) {
        context.vertex_attributes = fetch->attributes.data();
        context.vertex_attribute_count = static_cast<u32>(fetch->attributes.size());
    }
    context.is_indexed = is_indexed;
    context.index_offset = index_offset;
    context.vertex_offset = regs[AmdGpu::Regs::VGT_INDX_OFFSET];
    context.draw_data = draw_data;
    context.memory = &memory;
    context.images = &images;
    context.buffers = &buffers;
    context.max_push_constants = runtime.instance.GetProperties().limits.maxPushConstantsSize;
    context.pipeline_key = &pipeline.Key();
    // Captures nothing and reaches the rasterizer through the context it is given. With no current
    // viewport it returns false and writes neither output.
    context.current_viewport = [](const HostPassContext& c, VkViewport& viewport,
                                  VkRect2D& scissor) {
        const auto current = c.rasterizer->CurrentViewport();
        if (!current) {
            return false;
        }
        viewport = current->first;
        scissor = current->second;
        return true;
    };
    const UpscaleExchange& exchange = GetUpscaleExchange();
    context.resolve_target_key = exchange.resolve_target_key.load(std::memory_order_relaxed);
    // All three conditions must hold: with fsr3_active set the flag is false even though upscaling
    // is on.
    context.dlss_upscaling = exchange.upscale_on.load(std::memory_order_relaxed) &&
                             GetUpscalerState().InEffect() &&
                             !GetUpscalerState().fsr3_active.load(std::memory_order_relaxed);
    return registry.Run(context);
}

void NotePowerLightsTargets(const Shader::Info& info, Rasterizer& rasterizer) {
    // Lives only for this call, so the function it is passed to must not hold on to it.
    CacheImages images{rasterizer.Textures(), rasterizer.NeoMode()};
    HostPasses::NotePowerLightsTargets(info, images);
}

// Shows where a shader draws by filling its target with opaque magenta instead of running the
// draw. Without a target or a runtime it returns false and the game's draw goes ahead.
bool RunProbe(HostPassContext* context, const HostPassDraw*) {
    Image* target = context->find_color_target ? context->find_color_target(*context, 0) : nullptr;
    if (!target || !context->runtime) {
        return false;
    }
    // Vulkan does not allow an image clear inside a rendering scope, so the open one is ended
    // first.
    context->scheduler->EndRendering();
    context->runtime->ClearColorImage(*target, SubresourceRange{0, 0, 1, 1},
                                      VkClearColorValue{{1.0f, 0.0f, 1.0f, 1.0f}});
    target->MarkGpuWritten();
    return true;
}

// Gives 1 for "enhanced", 0 for "native" and -1 for a missing or different text. The match is
// exact, so "Enhanced" gives -1.
int ReadEffectsSwitch(const char* value) {
    if (!value) {
        return -1;
    }
    const std::string_view text{value};
    return text == "enhanced" ? 1 : text == "native" ? 0 : -1;
}

// Read once and then fixed for the process. Compare with 1 or 0 explicitly: the unset value -1
// also counts as true in a plain condition.
int EnhancedEffects() {
    static const int mode = ReadEffectsSwitch(Common::GetEnvSwitchText("VANTOR_EFFECTS"));
    return mode;
}

} // namespace Render::Vk
