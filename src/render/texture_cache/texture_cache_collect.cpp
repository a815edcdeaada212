// The texture cache's once-a-frame collection: which images, samplers and memory blocks are
// given up, and the quality and shadow-resolution changes that make images again.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/shadow_scale.h"
#include "render/texture_cache/texture_cache.h"
#include "render/texture_cache/texture_quality.h"
#include "render/vulkan/memory_block_use.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

namespace {

// Full size against which SlotPressure measures both the image and the view pool.
constexpr u64 SlotLimit = 65535;
constexpr u32 TileModeLinearAligned = 8;
constexpr u64 Mib = u64{1} << 20;

// Newest last-use tick that a sweep may still take. Clamped at zero because the ticks are
// unsigned: at tick 100 an age of 600 gives 0, not a huge value that would make everything look
// old.
u64 Threshold(u64 tick, u64 age) {
    return tick > age ? tick - age : 0;
}

// Both parts matter: GpuModified is set and no CpuModifiedMask bit is. An image with both kinds of
// change does not count, so the sweeps release it without a download.
bool IsGpuOnly(const Image& image) {
    return (image.flags & (Image::CpuModifiedMask | Image::GpuModified)) == Image::GpuModified;
}

constexpr u32 GpuWrittenUsage = Image::UsageStorage | Image::UsageColorTarget |
                                Image::UsageDepthTarget | Image::UsageDisplay;

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

// With an unknown or zero budget the three memory thresholds keep their defaults and budget_known
// is not set, which sends RunGarbageCollector to the allocator's figures. A budget of 1000 MiB
// gives about 600, 750 and 880 MiB.
CollectionThresholds CollectionThresholds::From(u64 budget, bool budget_known, u64 sampler_limit) {
    CollectionThresholds t;
    if (budget_known && budget != 0) {
        // Budgets stay far below 2^57 bytes: the products do not wrap.
        t.cleanup = budget * 6 / 10;
        t.pressured = std::max(budget * 75 / 100, t.cleanup);
        t.critical = std::max(budget * 88 / 100, t.pressured);
        t.budget_known = true;
    }
    // A limit of 4000 gives 3000, 3500 and 3750. A limit of 0 or 1 rounds the first down to 0,
    // which RunGarbageCollector reads as no sampler collection.
    t.sampler_cleanup = sampler_limit * 3 / 4;
    t.sampler_pressured = sampler_limit * 7 / 8;
    t.sampler_critical = sampler_limit * 15 / 16;
    return t;
}

// The fuller of the two pools decides. Sweeping starts at 16384 slots in use, with images idle for
// 600 frames and up to 64 frees; from 32768 on, 60 idle frames are enough and up to 512 may go.
std::optional<SlotSweep> TextureCache::SlotPressure(u64 images_in_use, u64 views_in_use) {
    const double r = std::max(static_cast<double>(images_in_use) / SlotLimit,
                              static_cast<double>(views_in_use) / SlotLimit);
    if (r < 0.25) {
        return std::nullopt;
    }
    return r >= 0.5 ? SlotSweep{60, 512} : SlotSweep{600, 64};
}

// Requested changes come first, then the memory estimate, then the sweeps that act on it.
// frame_tick moves on only at the end, so the ages in one run are all measured from the same tick.
void TextureCache::RunGarbageCollector() {
    // The shaders' clock: seconds since the first run, kept small enough for an f32.
    const u64 now = clock ? clock() : SteadyNs();
    if (!first_run_ns) {
        first_run_ns = now;
    }
    // The division and remainder are done in double. Below 1024 an f32 still resolves steps of at
    // most 1/16384 second; the value starts again from zero every 1024 seconds.
    g_shader_clock.store(static_cast<f32>(std::fmod((now - *first_run_ns) / 1e9, 1024.0)),
                         std::memory_order_relaxed);

    // Reading and clearing in one step serves a request once, even if another thread sets a new
    // one meanwhile.
    if (g_frame_dump_request.exchange(0) & 1) {
        DumpRecentImages();
    }
    if (ApplyRequestedTextureQuality(now)) {
        ApplyQualityChange();
    }
    ApplyShadowChange();
    ApplyReadyPictures();
    if (frame_tick % 16 == 0) {
        if (thresholds.budget_known) {
            RefreshMemoryEstimate();
        } else {
            RefreshMemoryEstimateFromAllocator();
        }
    }
    CollectImagesForSlots();

    if (video_memory_in_use >= thresholds.cleanup) {
        MemorySweep sweep;
        sweep.pressured = video_memory_in_use >= thresholds.pressured;
        u64 age;
        if (sweep.pressured) {
            sweep.limit = 20;
            age = thresholds.budget_known ? 600 : 80;
        } else {
            sweep.limit = 10;
            age = thresholds.budget_known ? 3600 : 16;
        }
        CollectImagesForMemory(Threshold(frame_tick, age), sweep);
        // Use is read again after the first sweep, so the second one, with up to 40 more images,
        // runs only if that sweep did not bring it below critical.
        if (video_memory_in_use >= thresholds.critical) {
            MemorySweep critical;
            critical.pressured = video_memory_in_use >= thresholds.pressured;
            critical.critical = true;
            critical.limit = 40;
            CollectImagesForMemory(Threshold(frame_tick, 160), critical);
        }
    }

    // Counted once, so the critical test below sees the count from before the first sweep. With a
    // limit of 4000 and 3800 samplers, up to 20 go in the first pass and up to 40 more in the
    // second.
    const u64 sampler_count = sampler_map.size();
    // The zero test is needed because any count is >= 0: without it a zero threshold would start a
    // sweep every frame.
    if (sampler_count >= thresholds.sampler_cleanup && thresholds.sampler_cleanup != 0) {
        const bool pressured = sampler_count >= thresholds.sampler_pressured;
        CollectSamplers(Threshold(frame_tick, pressured ? 80 : 16), pressured ? 20 : 10);
        if (sampler_count >= thresholds.sampler_critical) {
            CollectSamplers(Threshold(frame_tick, 160), 40);
        }
    }

    if (frame_tick - last_compaction >= 300) {
        CompactVram();
    }
    ++frame_tick;
}

// Works in two passes: the ids are gathered first and freed afterwards, so the pool is not changed
// while it is being iterated.
void TextureCache::ApplyQualityChange() {
    u32 remade = 0, gpu_copied = 0, not_block = 0, one_level = 0, under_512 = 0, not_2d = 0,
        gpu_written = 0;
    const u8 quality = CurrentTextureQuality();
    std::vector<Common::SlotId> to_remake;
    for (auto it = images.begin(); it != images.end(); ++it) {
        Image& image = *it;
        if (!(image.flags & Image::Registered)) {
            continue;
        }
        const ImageInfo& info = image.info;
        const bool gpu = (image.flags & Image::GpuModified) != 0;
        // An image that already differs from the guest's full texture, or has a replacement
        // pending, skips the tests below. Otherwise one made small under the old quality could be
        // kept by a test meant for untouched images.
        const bool replaced = info.skipped_mips != 0 || image.scaled_backing ||
                              image.pending_key != 0;
        if (!replaced) {
            const bool is_2d = info.type == ImageType::Color2D || info.type == ImageType::Color2DArray;
            if (!info.is_block) {
                ++not_block;
                continue;
            }
            if (gpu && info.mip_levels <= 1) {
                ++one_level;
                continue;
            }
            // Arrays of 64 to 511 layers stay at every quality, and those of 512 or more are
            // remade only at quality 0. GPU-modified images must also be 2D. All these refusals
            // are counted under not_2d.
            if ((gpu && !is_2d) || (info.array_layers >= 64 && info.array_layers < 512) ||
                (info.array_layers >= 512 && quality != 0)) {
                ++not_2d;
                continue;
            }
            if (gpu && std::max(info.width, info.height) <= 511) {
                ++under_512;
                continue;
            }
        }
        // Applies to replaced images too. The frees below discard GPU contents, so an image that
        // has served as storage, render target or display must not reach them.
        if (image.usage_marks & GpuWrittenUsage) {
            ++gpu_written;
            continue;
        }
        ++remade;
        gpu_copied += gpu;
        to_remake.push_back(it.Id());
    }
    g_image_pool_selector.fetch_add(1);
    for (const Common::SlotId id : to_remake) {
        images[id].flags &= ~Image::GpuModified; // its contents are not written back
        FreeImage(id);
    }
    // Bindings remembered so far carry a lower generation. If this makes it 42, an entry stamped
    // 41 is below the floor and BindingHoldsOnWorker refuses it without looking at its pages.
    binding_floor = ++change_generation;
    static constexpr std::array<const char*, 4> Names{"low", "medium", "high", "epic"};
    LOG_INFO(Render_Vulkan,
             "Texture quality {} from now: {} textures to be made again ({} of them GPU copied); "
             "kept: {} not block-compressed, {} one level, {} under 512, {} not 2D, {} written "
             "by the GPU",
             Names[quality & 3], remade, gpu_copied, not_block, one_level, under_512, not_2d,
             gpu_written);
}

// A sun scale of zero means nothing was requested, whatever the spot scale says. The request is
// not cleared, so later frames come back here and stop at the comparison with the scales in force.
void TextureCache::ApplyShadowChange() {
    const f32 sun = g_requested_shadow_scales[0].load(std::memory_order_relaxed);
    const f32 spot = g_requested_shadow_scales[1].load(std::memory_order_relaxed);
    if (sun == 0.0f) {
        return;
    }
    // Fills a scale still at zero on first use. The exchange stores only if it is still zero, so a
    // value set by another thread in between wins, and the second load returns that one.
    const auto current = [](std::atomic<f32>& scale, std::string_view name, bool allow_8192) {
        f32 value = scale.load();
        if (value == 0.0f) {
            const f32 first = ShadowResolutionScale(name, allow_8192);
            scale.compare_exchange_strong(value, first);
            value = scale.load();
        }
        return value;
    };
    if (current(g_sun_shadow_scale, "VANTOR_SHADOW_RES", true) == sun &&
        current(g_spot_shadow_scale, "VANTOR_SPOT_SHADOW_RES", false) == spot) {
        return;
    }
    g_sun_shadow_scale.store(sun);
    g_spot_shadow_scale.store(spot);
    u64 sun_address = SunShadowAddressFromGame();
    if (sun_address == 0) {
        sun_address = g_sun_shadow_address.load();
    }
    const u64 spot_address = g_spot_shadow_address.load();
    ImageIds collected;
    {
        // Held for the search only; the frees below run after it is released.
        std::shared_lock lock{table_mutex};
        // The sizes only bound the overlap search. The filter below then keeps depth images that
        // start exactly at the address, so a neighbour inside the range is left alone.
        for (const auto& [address, size] : {std::pair{sun_address, 16 * Mib},
                                           std::pair{spot_address, 64 * Mib}}) {
            if (address == 0) {
                continue;
            }
            ImageIds overlaps;
            CollectOverlaps(address, address + size, overlaps);
            for (const Common::SlotId id : overlaps) {
                const ImageInfo& info = images[id].info;
                // The duplicate test keeps an id from being freed twice, for example when sun and
                // spot share an address and both searches find the same image.
                if (info.guest_address == address && info.is_depth &&
                    std::find(collected.begin(), collected.end(), id) == collected.end()) {
                    collected.push_back(id);
                }
            }
        }
    }
    for (const Common::SlotId id : collected) {
        images[id].flags &= ~Image::GpuModified;
        FreeImage(id);
    }
    LOG_INFO(Render_Vulkan, "Shadow maps {}x / {}x of 2048 from now ({} made again)",
             g_sun_shadow_scale.load(), g_spot_shadow_scale.load(), collected.size());
}

// Called by RunGarbageCollector only when the budget is known, since the figures come from the
// memory budget structure chained into the query. Only device-local heaps are summed.
void TextureCache::RefreshMemoryEstimate() {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2,
                                                 &budget};
    Vk::Dispatch().vkGetPhysicalDeviceMemoryProperties2(instance.GetPhysicalDevice(), &properties);
    u64 usage = 0, reported = 0;
    for (const u32 heap : instance.GetDeviceLocalHeaps()) {
        if (heap < VK_MAX_MEMORY_HEAPS) {
            usage += budget.heapUsage[heap];
            reported += budget.heapBudget[heap];
        }
    }
    // Memory the system took away from the budget fixed at start-up counts as used.
    const u64 fixed = instance.GetVramBudget();
    // With 8000 MB fixed at the start, 7000 MB reported now and 3000 MB in use, the result is 4000
    // MB. A reported budget above the fixed one subtracts nothing, which also avoids unsigned
    // wrap.
    video_memory_in_use = usage + (reported < fixed ? fixed - reported : 0);
}

u64 TextureCache::AllocatorBudget() const {
    Vk::MemoryAllocator& allocator = instance.GetAllocator();
    u64 sum = 0;
    for (const u32 heap : instance.GetDeviceLocalHeaps()) {
        sum += allocator.HeapBudget(heap);
    }
    return sum;
}

void TextureCache::RefreshMemoryEstimateFromAllocator() {
    // Without the driver's figures: the bytes our own allocator holds in blocks of the same
    // heaps, and budget taken from it since the start counted as used.
    const std::vector<VkDeviceSize> use = instance.GetAllocator().HeapUse();
    u64 usage = 0;
    for (const u32 heap : instance.GetDeviceLocalHeaps()) {
        // A heap index past the end of the allocator's list counts as zero use.
        usage += heap < use.size() ? use[heap] : 0;
    }
    const u64 budget = AllocatorBudget();
    video_memory_in_use =
        usage + (budget < allocator_budget_at_start ? allocator_budget_at_start - budget : 0);
}

// The download has to come first: after FreeImage there is no image left to read from.
void TextureCache::ReleaseForCollection(Common::SlotId id, bool write_back) {
    if (write_back) {
        DownloadImageMemory(id, false);
    }
    FreeImage(id);
}

// Runs every frame whatever the memory use, because the pools can fill with small images while
// memory is still plentiful. At tick 5000 with 20000 images in use, up to 64 images last used at
// tick 4400 or before are released.
void TextureCache::CollectImagesForSlots() {
    const u64 images_in_use = images.LiveCount();
    const u64 views_in_use = views.LiveCount();
    const auto sweep = SlotPressure(images_in_use, views_in_use);
    if (!sweep) {
        return;
    }
    const u64 threshold = Threshold(frame_tick, sweep->age);
    u64 budget = sweep->frees;
    u64 examined = 0;
    for (Image* image = lru_head; image && image->last_used_tick <= threshold;) {
        // Read before the release, which may take the image out of the list.
        Image* next = image->lru_next;
        // Images passed over also count as examined, so a long run of GPU-only ones at the old end
        // cannot make the frame walk the whole list.
        if (budget == 0 || ++examined > 8192) {
            break;
        }
        const Common::SlotId id = IdOf(*image);
        // GPU-only images go only if linear, after their bytes are written back. Other tile modes
        // are skipped without using up the budget.
        if (IsGpuOnly(*image)) {
            if (image->info.tile_mode == TileModeLinearAligned) {
                ReleaseForCollection(id, true);
                --budget;
            }
        } else {
            ReleaseForCollection(id, false);
            --budget;
        }
        image = next;
    }
    // The first sweep is logged at once, later ones at most every 600 frames.
    if (!slots_reported || frame_tick - last_slots_report >= 600) {
        slots_reported = true;
        last_slots_report = frame_tick;
        LOG_INFO(Render_Vulkan, "Texture cache: {} images and {} views in use, freeing old ones",
                 images_in_use, views_in_use);
    }
}

void TextureCache::CollectImagesForMemory(u64 threshold, MemorySweep& sweep) {
    // The list is oldest first: past the threshold or the sweep's limit nothing more goes.
    for (Image* image = lru_head;
         image && image->last_used_tick <= threshold && sweep.limit > 0;) {
        Image* next = image->lru_next;
        // Charged per image looked at, not per image released, so GPU-only images that stay also
        // use up the limit.
        --sweep.limit;
        const Common::SlotId id = IdOf(*image);
        bool released = false;
        if (IsGpuOnly(*image)) {
            if (image->info.tile_mode == TileModeLinearAligned && sweep.pressured) {
                ReleaseForCollection(id, true);
                released = true;
            }
        } else {
            ReleaseForCollection(id, false);
            released = true;
        }
        // Slows the sweep as pressure falls, at most one step per release. Dropping below critical
        // with 32 left cuts that to 8; dropping below pressured later with 6 left cuts it to 3 and
        // ends the write-back of GPU-only images. Clearing each flag makes its cut happen once.
        if (released && video_memory_in_use < thresholds.critical) {
            if (sweep.critical) {
                sweep.limit >>= 2;
                sweep.critical = false;
            } else if (sweep.pressured && video_memory_in_use < thresholds.pressured) {
                sweep.limit >>= 1;
                sweep.pressured = false;
            }
        }
        image = next;
    }
}

// Answers a refused image allocation. Returns true if at least one image went.
bool TextureCache::RelieveMemory() {
    constexpr u64 UnusedFrames = 2;
    // This early, the clamped threshold of 0 would also admit images touched in the current or
    // previous frame.
    if (frame_tick < UnusedFrames) {
        return false;
    }
    // Images not touched in the last two frames are in no command buffer still open: once the
    // GPU has finished every submitted one, their memory can go at once.
    const u64 current = scheduler.CurrentTick();
    // The current tick is still being recorded, so the wait stops at the one before it; at tick 1
    // there is nothing earlier to wait for.
    if (current > 1) {
        scheduler.Wait(current - 1);
    }
    const u64 live = images.LiveCount();
    // Must stay alive across the sweep below, and relies on the wait above having finished.
    const ImmediateImageRelease now;
    // Unpressured: GPU-only images (whose bytes live only in their memory) stay.
    MemorySweep sweep;
    sweep.limit = 40;
    CollectImagesForMemory(Threshold(frame_tick, UnusedFrames), sweep);
    const u64 freed = live - images.LiveCount();
    LOG_WARNING(Render_Vulkan, "An image allocation was refused: {} unused images freed", freed);
    return freed != 0;
}

// Takes samplers from the oldest end of their own list. Each listed record must have its entry in
// sampler_map, since the lookup result is used directly.
void TextureCache::CollectSamplers(u64 threshold, u64 limit) {
    for (SamplerRecord* record = sampler_lru_head;
         record && record->last_used_tick <= threshold && limit > 0; --limit) {
        SamplerRecord* next = record->lru_next;
        (record->lru_prev ? record->lru_prev->lru_next : sampler_lru_head) = record->lru_next;
        (record->lru_next ? record->lru_next->lru_prev : sampler_lru_tail) = record->lru_prev;
        const auto it = sampler_map.find(record->key);
        const Common::SlotId id{it->second};
        sampler_map.erase(it);
        // Taken out of the record so that erasing the record does not destroy a sampler the GPU
        // may still be using.
        const VkSampler handle = record->sampler.Release();
        // The front entries hold raw handles. One left behind would go on handing out this sampler
        // after its destruction.
        for (FrontEntry& front : sampler_front) {
            if (front.sampler == handle) {
                front = FrontEntry{};
            }
        }
        // Ends the record's life, which is why its neighbour, key and handle were all read
        // beforehand.
        samplers.Erase(id);
        // Recorded work may still use it: destroyed once the GPU has passed this tick.
        if (handle != VK_NULL_HANDLE) {
            scheduler.DeferDelete([device = VkDevice{instance.GetDevice()}, handle] {
                Vk::Dispatch().vkDestroySampler(device, handle, nullptr);
            });
        }
        record = next;
    }
}

// Frees old textures from mostly empty memory blocks so that whole blocks can be given back. The
// tick is stored before the early return, so a run that finds too little to gain also waits 300
// frames for the next.
void TextureCache::CompactVram() {
    last_compaction = frame_tick;
    const auto blocks = MemoryBlockUse::Get().Snapshot();
    u64 free_inside = 0;
    for (const auto& [memory, record] : blocks) {
        // in_use is signed and may be below zero, hence the signed comparison here and the clamp
        // to zero in the sum.
        if (record.device_local && record.size >= 8 * Mib &&
            static_cast<s64>(record.size) > record.in_use) {
            free_inside += record.size - static_cast<u64>(std::max<s64>(record.in_use, 0));
        }
    }
    if (free_inside < 128 * Mib) {
        return;
    }
    // A block chosen at tick 1000 is passed over until tick 4600, so the same block is not emptied
    // again and again.
    std::erase_if(compaction_map, [this](const auto& e) { return frame_tick - e.second >= 3600; });
    struct Candidates {
        u64 bytes = 0;
        std::vector<Common::SlotId> ids;
    };
    std::unordered_map<u64, Candidates> per_block;
    Vk::MemoryAllocator& allocator = instance.GetAllocator();
    for (auto it = images.begin(); it != images.end(); ++it) {
        const Image& image = *it;
        // Candidates are block-compressed textures with one unscaled backing, no GPU-written
        // contents to lose and no use for 3600 frames.
        if (!(image.flags & Image::Registered) || (image.flags & Image::GpuModified) ||
            !image.info.is_block || (image.usage_marks & GpuWrittenUsage) ||
            image.scaled_backing || image.backings.size() != 1 ||
            image.info.resolution_scale != 1.0f || frame_tick - image.last_used_tick < 3600 ||
            !image.backings[0].image.allocation) {
            continue;
        }
        const Vk::AllocationInfo a = allocator.GetAllocationInfo(image.backings[0].image.allocation);
        Candidates& c = per_block[reinterpret_cast<u64>(a.memory)];
        c.bytes += a.size;
        c.ids.push_back(it.Id());
    }
    std::vector<std::pair<u64, u64>> order; // bytes in use, block
    for (const auto& [memory, c] : per_block) {
        const auto block = blocks.find(memory);
        if (block == blocks.end()) {
            continue;
        }
        const auto& r = block->second;
        const u64 used = static_cast<u64>(std::max<s64>(r.in_use, 0));
        // The block must be at least half empty, and the candidates must cover everything in use,
        // or freeing them would not empty it. A 64 MiB block with 20 MiB used qualifies if its
        // candidates add up to 20 MiB or more.
        if (r.device_local && r.size >= 8 * Mib && r.size >= 2 * used && c.bytes >= used &&
            !compaction_map.contains(memory)) {
            order.emplace_back(used, memory);
        }
    }
    // Least used first: these blocks come back for the fewest textures made again.
    std::sort(order.begin(), order.end());
    u64 taken_bytes = 0, taken_blocks = 0, textures = 0;
    for (const auto& [used, memory] : order) {
        // The first block is taken whatever its size; further ones only while the total stays
        // under 64 MiB. With 10, 30 and 30 MiB used, the first two go and the third would make 70.
        if (taken_blocks > 0 && taken_bytes + used > 64 * Mib - 1) {
            break;
        }
        taken_bytes += used;
        ++taken_blocks;
        for (const Common::SlotId id : per_block[memory].ids) {
            ++textures;
            // The ids were gathered before any free, so each is checked again in case an earlier
            // one took it along.
            if (images.IsValid(id) && (images[id].flags & Image::Registered)) {
                FreeImage(id);
            }
        }
        compaction_map[memory] = frame_tick;
    }
    if (taken_blocks > 0) {
        LOG_INFO(Render_Vulkan,
                 "VRAM compaction: {} MB free inside blocks; {} textures ({} MB) made again "
                 "elsewhere to give back {} blocks",
                 free_inside >> 20, textures, taken_bytes >> 20, taken_blocks);
    }
}

// The table is allocated on first use, and a u16 cannot index past its 65536 entries. Keys with
// the same hash share an entry, and neither ReuseBinding nor BindingHoldsOnWorker compares keys,
// so the caller has to check entry.key.
RememberedBinding& TextureCache::RememberedBindingAt(u16 hash) {
    if (!remembered) {
        remembered = std::make_unique<RememberedBinding[]>(65536);
    }
    return remembered[hash];
}

void TextureCache::Remember(RememberedBinding& entry, u64 key, Common::SlotId id,
                            const ImageBinding& binding) const {
    entry.key = key;
    // Marks the state the binding was made in: a page stamped later than this makes it stale.
    entry.generation = change_generation;
    entry.image_id = id;
    entry.binding = binding;
    entry.guest_address = binding.info.guest_address;
    entry.guest_size = binding.info.guest_size;
}

// Copying form; out is left untouched when the binding no longer holds.
bool TextureCache::ReuseBinding(RememberedBinding& entry, ImageBinding& out) {
    const ImageBinding* binding = ReuseBinding(entry);
    if (binding) {
        out = *binding;
    }
    return binding != nullptr;
}

// Read-only check: unlike ReuseBinding it neither renews the entry's generation nor marks the
// image as used. Generation 0 stands for an entry never filled.
bool TextureCache::BindingHoldsOnWorker(const RememberedBinding& entry) const {
    if (entry.generation == 0 || entry.generation < binding_floor ||
        !images.IsValid(entry.image_id)) {
        return false;
    }
    // Nothing has changed since the entry was stamped, so the page walk can be skipped.
    if (entry.generation == change_generation) {
        return true;
    }
    if (entry.guest_address >= AddressLimit) {
        return false;
    }
    const u64 first = entry.guest_address >> PageBits;
    // A size of zero is taken as one byte, so the subtraction cannot step back before the first
    // page. The last page is clamped to the end of the page table.
    const u64 last = std::min((entry.guest_address + std::max<u64>(entry.guest_size, 1) - 1) >>
                                  PageBits,
                              NumPages - 1);
    for (u64 page = first; page <= last; ++page) {
        // An equal stamp is accepted: that change had already happened when the entry was stamped.
        if (PageStamp(page) > entry.generation) {
            return false;
        }
    }
    return true;
}

// The returned pointer leads into the entry itself, so it shows other contents once Remember fills
// that entry again.
const ImageBinding* TextureCache::ReuseBinding(RememberedBinding& entry) {
    if (entry.generation == 0 || !images.IsValid(entry.image_id)) {
        return nullptr;
    }
    if (entry.generation != change_generation) {
        const u64 size = std::max<u64>(entry.guest_size, 1);
        if (entry.guest_address >= AddressLimit) {
            return nullptr;
        }
        const u64 first = entry.guest_address >> PageBits;
        const u64 last = std::min((entry.guest_address + size - 1) >> PageBits, NumPages - 1);
        for (u64 page = first; page <= last; ++page) {
            if (PageStamp(page) > entry.generation) {
                return nullptr;
            }
        }
        ++binding_revalidations;
        Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::RememberedBindingsKept);
        // The pages were found unchanged, so the next call in this generation skips the walk.
        entry.generation = change_generation;
    }
    // A reused binding is still a use of the image. Without these two marks the sweeps, and
    // RelieveMemory with its two-frame rule, could take an image that is bound every frame.
    images[entry.image_id].last_gpu_tick = scheduler.CurrentTick();
    TouchImage(entry.image_id);
    return &entry.binding;
}

} // namespace Render
