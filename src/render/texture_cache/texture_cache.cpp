/*
 * Turns guest surface descriptions into Vulkan images and keeps their contents in step with guest
 * memory. A draw calls FindImage, which searches a per-page table, settles overlaps and creates an
 * image if needed; FindTexture, FindRenderTarget or FindDepthTarget then watches its pages,
 * uploads changed bytes and returns a view. Guest writes arrive through the Invalidate methods,
 * which set flags that RefreshImage consumes, while ProcessDownloads carries GPU results back. The
 * page table, the last-used list and the byte counters change together in RegisterLocked and
 * UnregisterLocked. Where locks nest, downloads_mutex comes first, then table_mutex, then an
 * image's own mutex.
 */
#include "render/texture_cache/texture_cache.h"

#include <algorithm>
#include <vector>
#include "common/assert.h"
#include "common/hash.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "core/emulator_settings.h"
#include "core/memory.h"
#include "render/amdgpu/log_limited.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/frame_trace/frame_trace.h"
#include "render/page_manager.h"
#include "render/texture_cache/format_class.h"
#include "render/texture_cache/image_memory.h"
#include "render/texture_cache/texture_quality.h"
#include "render/texture_cache/tile_manager.h"
#include "render/texture_replace/tex_replace.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

namespace {

// The page size guest writes and watched edges are rounded to. It is separate from PageBits, which
// sizes the pages of the cache's own image table.
constexpr u64 Page4K = 4096;

// Uploads of block-compressed textures with more than one level, by where the bytes came from.
std::atomic<u64> g_block_uploads_from_memory{0};
std::atomic<u64> g_block_uploads_from_gpu{0};

// Rounds by division, so the step need not be a power of two but must not be 0: 0x12345 with step
// 256 gives 0x12300.
constexpr u64 AlignDown(u64 value, u64 step) {
    return value / step * step;
}
// An exact multiple stays as it is: 4096 with step 4096 gives 4096, while 4097 gives 8192.
constexpr u64 AlignUp(u64 value, u64 step) {
    return (value + step - 1) / step * step;
}

// Whether b asks for more of the surface than a holds: fewer levels, or as many and fewer
// layers.
bool Smaller(const ImageInfo& a, const ImageInfo& b) {
    // Levels decide before layers: 5 levels with 1 layer do not count as smaller than 4 levels
    // with 6 layers.
    return a.mip_levels < b.mip_levels ||
           (a.mip_levels == b.mip_levels && a.array_layers < b.array_layers);
}

} // namespace

TextureCache::TextureCache(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                           Vk::Runtime& runtime_, BufferCache& buffer_cache_,
                           PageManager& page_manager_, std::optional<bool> readback_linear_images)
    : TextureCache(instance_, scheduler_, runtime_, buffer_cache_, page_manager_,
                   readback_linear_images, TextureReplacerOptions{}) {}

// The helpers and the null image are made before the image hook is set and the buffer cache is
// given this pointer, so a call coming back through either finds them in place.
TextureCache::TextureCache(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                           Vk::Runtime& runtime_, BufferCache& buffer_cache_,
                           PageManager& page_manager_, std::optional<bool> readback_linear_images,
                           TextureReplacerOptions replacer_options)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      buffer_cache{buffer_cache_}, page_manager{page_manager_},
      page_counts{static_cast<u32*>(std::calloc(NumPages, sizeof(u32)))} {
    // From calloc: fresh zero pages, resident only once an image lands on them.
    ASSERT_MSG(page_counts, "No memory for the texture cache's page counts");
    // The argument of value_or is evaluated either way, so the settings instance is consulted even
    // when the caller passes a value.
    readback_linear = readback_linear_images.value_or(
        EmulatorSettingsImpl::GetInstance()->GetReadbackLinearImagesEnabled());
    tile_manager = std::make_unique<TileManager>(instance, scheduler, runtime);
    // The replacer hashes guest bytes the way the cache reads them (zeros where unbacked).
    if (!replacer_options.read_guest) {
        // Captures this, so the replacer must not read guest bytes once the cache is gone.
        replacer_options.read_guest = [this](u64 address, u8* dst, u64 size) {
            buffer_cache.ReadGuestBytes(address, dst, size);
        };
    }
    // Its keys read the memory manager's backing in place when the buffer cache reads it.
    Core::MemoryManager* const memory = buffer_cache.BackingMemory();
    // A visitor the caller supplied is kept. Without backing memory it stays unset and read_guest
    // is what the cache provides.
    if (!replacer_options.visit_guest && memory) {
        replacer_options.visit_guest = [memory](u64 address, u64 size, GuestPiece piece,
                                                void* context) {
            return memory->VisitBacking(address, size, piece, context);
        };
    }
    replacer = std::make_unique<TextureReplacer>(instance, scheduler, runtime,
                                                 std::move(replacer_options));
    // Only the layered dump reports its outcome; the plain dump answers true whatever became of
    // it.
    picture_writer = [this](Image& image, u64 key, const std::filesystem::path& folder,
                            bool layers) {
        if (layers) {
            return replacer->DumpImageLayers(image, key, folder);
        }
        replacer->DumpImage(image, key, folder);
        return true;
    };
    OpenWriteBacks();
    // The one null image: what a surface no image can be made for gets.
    ImageInfo null_info;
    null_info.format = VK_FORMAT_UNDEFINED;
    // Never registered, so FreeLocked and TrackImage leave it alone and it can be handed out for
    // any number of failed surfaces. Callers recognise failure by comparing with this id.
    null_image_id = images.Insert(instance, null_info, &views, &runtime);
    // The hook is process-wide and captures this, which is why the destructor has to clear it.
    g_image_changed_hook = [this](const Image& image) { NoteImageChanged(image); };
    buffer_cache.AttachImages(this);
    // The memory report's image figures, and the buffer cache's residency report's.
    scheduler.SetMemoryReportSources(MemoryReportFigures());
    buffer_cache.SetTextureFigures([this] {
        return std::pair<u64, u64>{registered_bytes, registered_images};
    });
    const u64 sampler_limit = instance.GetDriverId() == static_cast<VkDriverId>(28)
                                  ? 1024
                                  : instance.GetProperties().limits.maxSamplerAllocationCount;
    allocator_budget_at_start = AllocatorBudget();
    thresholds = CollectionThresholds::From(instance.GetVramBudget(),
                                            instance.Flags().memory_budget, sampler_limit);
    if (thresholds.budget_known) {
        LOG_INFO(Render_Vulkan,
                 "Texture cache: memory budget {} MB, cleanup from {} MB, pressured from {} MB, "
                 "critical from {} MB",
                 instance.GetVramBudget() >> 20, thresholds.cleanup >> 20,
                 thresholds.pressured >> 20, thresholds.critical >> 20);
    }
}

TextureCache::~TextureCache() {
    // Waits for the buffer cache's questions in flight.
    buffer_cache.AttachImages(nullptr);
    // Follows the detaching of the buffer cache, so no question from there is still running while
    // the write-backs are closed. The callbacks that captured this are withdrawn next, before any
    // member is destroyed.
    CloseWriteBacks();
    buffer_cache.SetTextureFigures({});
    scheduler.SetMemoryReportSources({});
    g_image_changed_hook = nullptr;
    // Live views and images go with their slot vectors (views first: they name images'
    // Vulkan images); the GPU is done with them by now, which the owner makes sure of.
}

// Page entries store an address divided by 256, so the start is rounded down and the size grows by
// the same amount to keep the end in place. Address 0x12345 with 0x100 bytes gives start 0x12300
// and size 0x145, both ending at 0x12445.
std::pair<u64, u64> TextureCache::ListedRange(const ImageInfo& info) {
    const u64 begin = AlignDown(info.guest_address, 256);
    return {begin, info.guest_size + (info.guest_address - begin)};
}

// The upper bits of the page number pick a leaf and the low LeafBits pick the list inside it. It
// never allocates, so it can run under a shared lock; null means the page is past the table or its
// leaf was never needed.
TextureCache::PageList* TextureCache::FindPage(u64 page) const {
    if (page >= NumPages) {
        return nullptr;
    }
    const auto& leaf = page_table[page >> LeafBits];
    return leaf ? &(*leaf)[page & ((1u << LeafBits) - 1)] : nullptr;
}

// The allocating counterpart of FindPage, called while table_mutex is held exclusively. It does
// not check the page number: the caller must pass one below NumPages, which is what CreateImage's
// address limit ensures for the images it makes.
TextureCache::PageList& TextureCache::GetPage(u64 page) {
    auto& leaf = page_table[page >> LeafBits];
    if (!leaf) {
        leaf = std::make_unique<PageLeaf>();
    }
    return (*leaf)[page & ((1u << LeafBits) - 1)];
}

// Gives the generation of the last image change on this page, or 0 if none was recorded. Comparing
// two readings shows whether anything on the page changed between them.
u64 TextureCache::PageStamp(u64 page) const {
    if (page >= NumPages) {
        return 0;
    }
    const auto& leaf = stamp_table[page >> LeafBits];
    return leaf ? (*leaf)[page & ((1u << LeafBits) - 1)] : 0;
}

// All pages of one call receive the same new generation number, so a later call always leaves a
// higher stamp than an earlier one.
void TextureCache::StampPages(u64 address, u64 size) {
    const u64 generation = ++change_generation;
    const u64 first = address >> PageBits;
    // Size 0 is treated as one byte, so the page holding the address is still stamped. The cap
    // keeps a range that runs past the table from indexing beyond it.
    const u64 last = std::min((address + std::max<u64>(size, 1) - 1) >> PageBits, NumPages - 1);
    for (u64 page = first; page <= last; ++page) {
        auto& leaf = stamp_table[page >> LeafBits];
        if (!leaf) {
            leaf = std::make_unique<StampLeaf>();
            leaf->fill(0);
        }
        (*leaf)[page & ((1u << LeafBits) - 1)] = generation;
    }
}

void TextureCache::NoteImageChanged(const Image& image) {
    const auto [address, size] = ListedRange(image.info);
    // An image starting past the table's range has no pages to stamp.
    if (address < AddressLimit) {
        StampPages(address, size);
    }
}

// The list is threaded through the images themselves, oldest use at the head and latest at the
// tail. The image must not be in the list already, since its old neighbours would keep pointing at
// it.
void TextureCache::LruAppend(Image& image) {
    image.lru_prev = lru_tail;
    image.lru_next = nullptr;
    if (lru_tail) {
        lru_tail->lru_next = &image;
    } else {
        lru_head = &image;
    }
    lru_tail = &image;
    image.in_lru = true;
}

void TextureCache::LruUnlink(Image& image) {
    // An unlisted image has null neighbours, so going on would overwrite both head and tail with
    // null and lose the whole list.
    if (!image.in_lru) {
        return;
    }
    (image.lru_prev ? image.lru_prev->lru_next : lru_head) = image.lru_next;
    (image.lru_next ? image.lru_next->lru_prev : lru_tail) = image.lru_prev;
    image.lru_prev = image.lru_next = nullptr;
    image.in_lru = false;
}

void TextureCache::RegisterImage(Common::SlotId id) {
    std::unique_lock lock{table_mutex};
    RegisterLocked(id);
}

void TextureCache::UnregisterImage(Common::SlotId id) {
    std::unique_lock lock{table_mutex};
    UnregisterLocked(id);
}

// Needs table_mutex held exclusively. From here until UnregisterLocked the image's guest address
// and size must not change, because the same pages and byte counts are worked out again from them
// on removal.
void TextureCache::RegisterLocked(Common::SlotId id) {
    Image& image = images[id];
    ASSERT_MSG(!(image.flags & Image::Registered), "Trying to register an already registered image");
    image.flags |= Image::Registered;
    const auto [address, size] = ListedRange(image.info);
    StampPages(address, size);
    // Counted in whole KiB: 1500 bytes add 2048. UnregisterLocked rounds the same way, so the
    // total returns to where it was.
    video_memory_in_use += AlignUp(image.info.guest_size, 1024);
    registered_bytes += image.info.guest_size;
    ++registered_images;
    image.last_used_tick = frame_tick;
    LruAppend(image);
    // With size 0 the last page below would be computed from the byte before the start. Such an
    // image is still counted and kept in the last-used list, but no page lists it.
    if (size == 0) {
        return;
    }
    const u64 first = address >> PageBits;
    const u64 last = (address + size - 1) >> PageBits;
    // The entry holds 32 bits, so larger sizes are recorded as 0xFFFFFFFF. Code that needs the
    // true size reads it from the image.
    const u32 listed_size = static_cast<u32>(std::min<u64>(size, 0xFFFFFFFF));
    for (u64 page = first; page <= last; ++page) {
        // An atomic count lets a reader look at it without table_mutex. With relaxed order it says
        // nothing about whether the matching list entry is visible yet.
        std::atomic_ref<u32>{page_counts[page]}.fetch_add(1, std::memory_order_relaxed);
        // An address below 1 TiB (2^40) divided by 256 fits in 32 bits exactly, which is what lets
        // the entry stay this small.
        GetPage(page).push_back({static_cast<u32>(address >> 8), listed_size, id.index});
    }
}

// Undoes RegisterLocked step by step and needs table_mutex held exclusively. The pages are stamped
// here too, so that a removal shows as a change just as an arrival does.
void TextureCache::UnregisterLocked(Common::SlotId id) {
    Image& image = images[id];
    ASSERT_MSG(image.flags & Image::Registered, "Trying to unregister an already unregistered image");
    image.flags &= ~Image::Registered;
    const auto [address, size] = ListedRange(image.info);
    StampPages(address, size);
    LruUnlink(image);
    video_memory_in_use -= AlignUp(image.info.guest_size, 1024);
    registered_bytes -= image.info.guest_size;
    --registered_images;
    if (size == 0) {
        return;
    }
    const u64 first = address >> PageBits;
    const u64 last = (address + size - 1) >> PageBits;
    for (u64 page = first; page <= last; ++page) {
        PageList* list = FindPage(page);
        ASSERT_MSG(list, "Unregistering unregistered page={:#x}", page << PageBits);
        // The slot index is enough to find the entry, since registration adds an image to each
        // page once.
        const auto it = std::find_if(list->begin(), list->end(),
                                     [id](const PageElement& e) { return e.image_id == id.index; });
        ASSERT_MSG(it != list->end(), "Unregistering unregistered image in page={:#x}",
                   page << PageBits);
        list->erase(it);
        std::atomic_ref<u32>{page_counts[page]}.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The caller holds the image's mutex. Only the range still recorded as watched is released,
// because InvalidateImages may already have given up the first or last page; releasing the full
// guest range would drop those watchers twice. Zero in both bounds stands for "not watched".
void TextureCache::UntrackLocked(Image& image) {
    if (image.tracked_begin != 0 && image.tracked_end != 0) {
        if (image.tracked_end > image.tracked_begin) {
            page_manager.UpdatePageWatchers(image.tracked_begin,
                                            image.tracked_end - image.tracked_begin, -1);
        }
    }
    image.tracked_begin = image.tracked_end = 0;
}

void TextureCache::FreeImage(Common::SlotId id) {
    // downloads_mutex is needed as well, because DeleteImage edits download_set, and it is taken
    // first as in UnmapMemory.
    std::scoped_lock downloads{downloads_mutex};
    std::unique_lock lock{table_mutex};
    FreeLocked(id);
}

// For callers that already hold downloads_mutex and table_mutex. The order is fixed: DeleteImage
// asserts that the image is neither watched nor registered any more.
void TextureCache::FreeLocked(Common::SlotId id) {
    Image& image = images[id];
    // Leaves unregistered images alone, the shared null image among them.
    if (!(image.flags & Image::Registered)) {
        return;
    }
    {
        // The lock ends with this block because DeleteImage takes the same mutex again.
        std::scoped_lock lock{image.mutex};
        UntrackLocked(image);
    }
    UnregisterLocked(id);
    DeleteImage(id);
}

void TextureCache::DeleteImage(Common::SlotId id) {
    Image& image = images[id];
    ASSERT_MSG(image.tracked_begin == 0 || image.tracked_end == 0, "Image was not untracked");
    ASSERT_MSG(!(image.flags & Image::Registered), "Image was not unregistered");
    {
        std::scoped_lock lock{image.mutex};
        GiveEdgeCopiesLocked(image, true, true);
    }
    // Its metadata surfaces and a pending write-back go with it (filter bits stay set: a
    // stale bit only costs a map lookup).
    for (const u64 address : {image.info.cmask_address, image.info.fmask_address,
                              image.info.htile_address}) {
        // Address 0 means the image has no surface of that kind.
        if (address != 0) {
            std::unique_lock lock{meta_mutex};
            metadata.erase(address);
        }
    }
    // Without this, a new image that reuses the slot would be downloaded in the old one's place.
    // The caller holds downloads_mutex.
    std::erase(download_set, id.index);
    // The Vulkan views are destroyed once the GPU has passed the work recorded so far; the
    // image's memory goes through the deferred free queue, which waits for the same.
    std::vector<u32> view_ids;
    // The ids are gathered before the image is erased, since the lists that hold them belong to
    // its backings.
    const auto collect = [&view_ids](const Image::Backing& b) {
        view_ids.insert(view_ids.end(), b.view_ids.begin(), b.view_ids.end());
    };
    for (const auto& b : image.backings) {
        collect(b);
    }
    if (image.scaled_backing) {
        collect(*image.scaled_backing);
    }
    if (image.null_view != Common::SlotId::Invalid) {
        view_ids.push_back(image.null_view);
    }
    images.Erase(id);
    std::vector<VkImageView> handles;
    for (const u32 view : view_ids) {
        // Release takes the handle out of the view, so erasing the slot below does not destroy a
        // view that recorded GPU work may still use.
        if (const VkImageView handle = views[Common::SlotId{view}].Release()) {
            handles.push_back(handle);
        }
        views.Erase(Common::SlotId{view});
    }
    if (handles.empty()) {
        return;
    }
    // Captures the device and the handles by value and nothing of the cache, so the deletion does
    // not depend on the cache still existing.
    scheduler.DeferDelete([device = VkDevice{instance.GetDevice()}, handles = std::move(handles)] {
        for (const VkImageView handle : handles) {
            Vk::Dispatch().vkDestroyImageView(device, handle, nullptr);
        }
    });
}

// Marks an image as used. Only the first touch in a frame moves it to the tail of the last-used
// list; later ones in the same frame cost one comparison. Unregistered images are returned
// unchanged, as they are not in the list.
Image& TextureCache::TouchImage(Common::SlotId id) {
    Image& image = images[id];
    if ((image.flags & Image::Registered) && image.last_used_tick < frame_tick) {
        image.last_used_tick = frame_tick;
        if (lru_tail != &image) {
            LruUnlink(image);
            LruAppend(image);
        }
    }
    return image;
}

// Makes and registers an image without looking for overlaps, which is the caller's work. Any
// failure yields null_image_id rather than an invalid id, so the result can always be indexed.
Common::SlotId TextureCache::CreateImage(const ImageInfo& info) {
    const auto [address, size] = ListedRange(info);
    // The second test subtracts instead of adding, so a huge size cannot wrap round and pass. It
    // is only reached when the address is below the limit.
    if (address >= AddressLimit || AddressLimit - address < size) {
        LOG_LIMITED(LOG_WARNING, Render_Vulkan,
                    "Surface at {:#x} of {:#x} bytes lies past the cache's 1 TiB: null image",
                    info.guest_address, info.guest_size);
        return null_image_id;
    }
    Common::SlotId id = images.Insert(instance, info, &views, &runtime);
    // Only a refused allocation is retried; another reason for a null image would not be changed
    // by freeing memory.
    if (images[id].IsNull() && images[id].AllocationRefused()) {
        // Out of memory: one collection of what is not in use, then one more try.
        images.Erase(id);
        const bool freed = RelieveMemory();
        // Tried again even if nothing was freed; the result of RelieveMemory only decides whether
        // the success is logged.
        id = images.Insert(instance, info, &views, &runtime);
        if (freed && !images[id].IsNull()) {
            LOG_INFO(Render_Vulkan, "Image {}x{} at {:#x} made after freeing unused images",
                     info.width, info.height, info.guest_address);
        }
    }
    if (images[id].IsNull()) {
        // The device refused it (already reported): the draw goes on with the null image.
        images.Erase(id);
        return null_image_id;
    }
    // Comes after the null checks, so a refused image never enters the page table or the byte
    // counters.
    RegisterImage(id);
    return id;
}

// The binding is local, so a level or layer chosen during the search is lost. A caller that needs
// the view adjusted has to use the other overload.
Common::SlotId TextureCache::FindImage(const ImageInfo& info, bool exact_format) {
    ImageBinding binding{info, {}, BindingType::Texture};
    return FindImage(binding, exact_format);
}

// Searches in three stages: a cached image that matches the request, then an image merged or
// picked from the overlaps, then a new one. When the answer is a cached image of which the request
// is one level or layer, the binding's view is moved to that part. The result is always a usable
// id, at worst the null image.
Common::SlotId TextureCache::FindImage(ImageBinding& binding, bool exact_format) {
    const ImageInfo& info = binding.info;
    const u64 address = info.guest_address;
    if (address == 0 || info.format == VK_FORMAT_UNDEFINED) {
        return null_image_id;
    }
    Common::SlotId found{};
    if (info.guest_size != 0) {
        // An image that starts at this address is listed on the address's own page, so one list is
        // enough.
        if (const PageList* list = FindPage(address >> PageBits)) {
            const u32 key = static_cast<u32>(AlignDown(address, 256) >> 8);
            for (const PageElement& e : *list) {
                if (e.address != key || e.size == 0) {
                    continue;
                }
                const Image& candidate = images[Common::SlotId{e.image_id}];
                const ImageInfo& c = candidate.info;
                // A 1x1x1 request holds a single texel whatever its type, so a difference in type
                // is no obstacle to reuse.
                const bool unit = info.width == 1 && info.height == 1 && info.depth == 1;
                if (c.guest_address == address && c.guest_size == info.guest_size &&
                    c.width == info.width && c.height == info.height && c.depth == info.depth &&
                    IsFormatViewCompatible(c.format, info.format) &&
                    (c.type == info.type || unit) && (!exact_format || c.format == info.format)) {
                    // The search does not stop at a match, so among several the one listed last is
                    // used.
                    found = Common::SlotId{e.image_id};
                }
            }
        }
    }
    s32 level = -1, layer = -1;
    if (found == Common::SlotId::Invalid && info.guest_size != 0) {
        ImageIds overlaps;
        {
            // The ids are copied out under the lock, which is then released: ResolveOverlap frees
            // and creates images, and those calls take table_mutex exclusively and change the
            // lists.
            std::shared_lock lock{table_mutex};
            CollectOverlaps(address, address + info.guest_size, overlaps);
        }
        Common::SlotId merged{};
        for (const Common::SlotId other : overlaps) {
            // Once something has been merged, further overlaps are judged against that image
            // rather than the original request, as it may have gained levels or layers.
            const ImageInfo& request = merged == Common::SlotId::Invalid ? info
                                                                         : images[merged].info;
            const OverlapResult r = ResolveOverlap(request, binding.type, other, merged);
            if (r.id != Common::SlotId::Invalid) {
                merged = r.id;
                level = r.level;
                layer = r.layer;
            } else {
                // This overlap gave no usable image. What was merged earlier stays, but as a whole
                // image, with no level or layer selected.
                level = layer = -1;
            }
        }
        found = merged;
    }
    if (found != Common::SlotId::Invalid) {
        const ImageInfo& c = images[found].info;
        if (exact_format && c.format != info.format) {
            // The image of the other format is kept in the cache; a new one is made beside it at
            // the same address.
            found = Common::SlotId{};
        } else if (Smaller(c, info)) {
            // An image with too few levels or layers cannot serve the view, so it is freed and a
            // full one is created below.
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            FreeImage(found);
            found = Common::SlotId{};
        }
    }
    if (found == Common::SlotId::Invalid) {
        found = CreateImage(info);
    }
    Image& image = images[found];
    // IsStale measures from this tick, so an image just found is not dropped as an unusable
    // overlap by the next few requests.
    image.last_gpu_tick = scheduler.CurrentTick();
    TouchImage(found);
    // The view counts levels from the full surface, while the match is relative to the levels the
    // image kept: level 2 of an image that skipped 1 becomes base level 3. Values of -1 and 0
    // leave the binding as it was.
    if (level > 0) {
        binding.view_info.base_level = static_cast<u16>(level + image.info.skipped_mips);
    }
    if (layer > 0) {
        binding.view_info.base_layer = static_cast<u16>(layer);
    }
    return found;
}

bool TextureCache::IsStale(const Image& image) const {
    // With the current tick at 100, an image last used at 67 is stale and one used at 68 is not.
    return scheduler.CurrentTick() - image.last_gpu_tick >= 33;
}

// Gets rid of an overlap that cannot serve the request, but only when it has been idle. One used
// within the last 32 ticks stays and lives beside the new image.
void TextureCache::DropIfStale(Common::SlotId id) {
    if (IsStale(images[id])) {
        FreeImage(id);
    }
}

// Makes an image for the request, carries the old one's contents over and frees the old one. If
// the new image cannot be made, the old one is left untouched and the null image is returned.
Common::SlotId TextureCache::ReplaceImage(const ImageInfo& info, Common::SlotId old_id) {
    const Common::SlotId id = CreateImage(info);
    if (id == null_image_id) {
        return id;
    }
    Image& image = images[id];
    // The upload has to precede the copy: done afterwards, guest bytes would overwrite what the
    // GPU had put into the old image.
    RefreshImage(image);
    Image& old = images[old_id];
    // What is copied over has to hold its guest bytes first (an image found earlier in the
    // same draw is uploaded only when its view is taken).
    RefreshImage(old);
    runtime.CopyImage(old, image);
    if (old.pass_marks & (Image::PassBound | Image::PassTarget)) {
        old.pass_marks |= Image::PassReplaced;
    }
    FreeImage(old_id);
    TrackImage(id);
    return id;
}

// Decides what one cached image means for a request, by whether the request starts after, before
// or at the cached address. The result names the image to use, with a level and layer when the
// request is a part of it and -1 for the whole. FindImage treats None and {merged, -1, -1} alike:
// both keep what was merged so far. The cached image may be freed on the way.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& n, BindingType type,
                                                         Common::SlotId cached,
                                                         Common::SlotId merged) {
    constexpr OverlapResult None{};
    Image& old = images[cached];
    const ImageInfo& o = old.info;
    if (n.guest_address > o.guest_address) {
        // The request may be a level and layer of the cached image.
        const s32 l = n.IsMipOf(o);
        // A negative result means no match. A request for the 128x128 second level of a cached
        // 256x256 image, first layer, returns {cached, 1, 0}, and FindImage turns that into a view
        // of the cached image.
        if (l >= 0) {
            const s32 y = n.IsSliceOf(o, l);
            if (y >= 0) {
                return {cached, l, y};
            }
        }
        DropIfStale(cached);
        return None;
    }
    if (n.guest_address < o.guest_address) {
        // The cached image may be a level and layer of the request.
        const s32 l = o.IsMipOf(n);
        const s32 y = l >= 0 ? o.IsSliceOf(n, l) : -1;
        if (l < 0 || y < 0) {
            return {merged, -1, -1};
        }
        if (!(old.pass_marks & Image::PassTarget)) {
            // There is nothing to copy into yet, so the cached part stays as it is.
            if (merged == Common::SlotId::Invalid) {
                return None;
            }
            // The cached part must hold its latest guest bytes before it is copied into its place
            // in the merged image, because it is freed straight after.
            RefreshImage(old);
            runtime.ResolveOverlap(old, images[merged], static_cast<u32>(l),
                                   static_cast<u32>(y));
            FreeImage(cached);
            return {merged, -1, -1};
        }
        old.pass_marks |= Image::PassReplaced;
        FreeImage(cached);
        if (merged == Common::SlotId::Invalid) {
            return None;
        }
        // The merged image takes over the role of the target just freed, so later steps see it as
        // bound in this pass.
        TouchImage(merged).pass_marks |= Image::PassTarget;
        return {merged, -1, -1};
    }

    // The same address.
    const u32 s_n = n.is_block ? 2 : 0, s_o = o.is_block ? 2 : 0;
    // A block is compared as one texel, since both take up one unit of memory. A 256x256 block
    // surface with 64 bits a block therefore matches a 64x64 surface with 64 bits a texel. Samples
    // multiply the bits in the same way, so 4 samples of 32 bits equal 1 sample of 128.
    if ((n.pitch >> s_n) != (o.pitch >> s_o) || (n.height >> s_n) != (o.height >> s_o) ||
        u64{n.num_samples} * n.num_bits != u64{o.num_samples} * o.num_bits) {
        DropIfStale(cached);
        return {merged, -1, -1};
    }
    // The same rule as Smaller, seen from the cached image: it lacks levels or layers that the
    // request has.
    const bool o_smaller = o.mip_levels < n.mip_levels ||
                           (o.mip_levels == n.mip_levels && o.array_layers < n.array_layers);
    // Colour and depth formats cannot share a view, so a change of role needs a new image with the
    // contents converted. Whether that happens depends on how the surface is about to be used;
    // otherwise the cached image serves as it is.
    if (n.is_depth || o.is_depth) {
        bool merge = o_smaller;
        switch (type) {
        case BindingType::Texture:
            // Sampling as colour a surface that is cached as depth keeps the depth image; only the
            // opposite direction converts.
            merge = o_smaller || (n.is_depth && !o.is_depth);
            break;
        case BindingType::Storage:
            // A depth request too: the merged image takes the cached contents along.
            merge = o_smaller || o.is_depth;
            break;
        case BindingType::RenderTarget:
            // A colour target asked as depth is not merged: the cached image is kept.
            merge = !n.is_depth && (o_smaller || o.is_depth);
            break;
        case BindingType::DepthTarget:
            // A depth target needs an exact attachment: the cached image is kept only if it is
            // depth, agrees on stencil and bit count, and has enough levels and layers.
            merge = !o.is_depth || n.has_stencil != o.has_stencil || o_smaller ||
                    n.num_bits != o.num_bits;
            break;
        }
        if (!merge) {
            return {cached, -1, -1};
        }
        ImageInfo x = n;
        // The new image takes the larger extent of the two, so nothing cached is cut off: a
        // request for 1 layer over a cached image with 6 layers of the same level count gives 6
        // layers.
        if (o_smaller) {
            x.mip_levels = n.mip_levels;
            x.array_layers = n.array_layers;
        } else {
            x.mip_levels = o.mip_levels;
            x.array_layers = o.array_layers;
        }
        // The sizes were worked out for the request's own levels and layers, so they are computed
        // again before CreateImage registers the range.
        x.UpdateSize();
        x.meta_mask = 0;
        const Common::SlotId id = CreateImage(x);
        if (id == null_image_id) {
            return None;
        }
        Image& image = images[id];
        image.usage_marks = old.usage_marks;
        // The contents come from the copy below. Left set, these flags would make the next
        // RefreshImage upload guest memory over them.
        image.flags &= ~Image::CpuModifiedMask;
        RefreshImage(old);
        runtime.CopyColorAndDepth(old, image);
        FreeImage(cached);
        return {id, -1, -1};
    }
    // Covers block data that was produced through an uncompressed view of the same memory, and
    // volumes seen as another type with the same byte size. Both need an image of the requested
    // kind with the contents carried over.
    if ((n.is_block && !o.is_block) ||
        (n.guest_size == o.guest_size &&
         (n.type == ImageType::Color3D || o.type == ImageType::Color3D))) {
        return {ReplaceImage(n, cached), -1, -1};
    }
    // Single-level, single-layer surfaces alike in all but the power-of-two flag may differ in
    // guest size without differing in content. They skip the size conflict below and go on to the
    // format check.
    const bool only_pow2_differs = n.mip_levels == 1 && o.mip_levels == 1 &&
                                   n.array_layers == 1 && o.array_layers == 1 &&
                                   n.tile_mode == o.tile_mode && n.width == o.width &&
                                   n.height == o.height && n.depth == o.depth &&
                                   n.pitch == o.pitch && n.is_pow2 != o.is_pow2;
    if (n.guest_size > o.guest_size && n.format == o.format && !only_pow2_differs) {
        // The request extends the cached surface by levels or layers, so the existing part is
        // copied into a larger image.
        if (n.type == o.type && o_smaller) {
            return {ReplaceImage(n, cached), -1, -1};
        }
        if (n.tile_mode != o.tile_mode) {
            DropIfStale(cached);
            return {merged, -1, -1};
        }
        // With skipped levels on either side the sizes are not comparable. The cached image is
        // freed if it is stale or carries none of the usage marks tested here; otherwise both
        // stay.
        if (n.skipped_mips != 0 || o.skipped_mips != 0) {
            if (IsStale(old) || (old.usage_marks & 0x1E) == 0) {
                FreeImage(cached);
            }
            return {merged, -1, -1};
        }
        // Nothing relates the two: the cached image goes and the request gets one of its own.
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Unresolvable image overlap at {:#x}: cached {} {}x{}x{} L:{} M:{} {:#x} "
                    "bytes (tick {}), requested {} {}x{}x{} L:{} M:{} {:#x} bytes, binding {}",
                    o.guest_address, vk::to_string(static_cast<vk::Format>(o.format)), o.width,
                    o.height, o.depth, o.array_layers, o.mip_levels, o.guest_size,
                    old.last_gpu_tick, vk::to_string(static_cast<vk::Format>(n.format)), n.width,
                    n.height, n.depth, n.array_layers, n.mip_levels, n.guest_size,
                    static_cast<u32>(type));
        FreeImage(cached);
        return {merged, -1, -1};
    }
    // Something merged from an earlier overlap takes precedence over this cached image, because it
    // already holds that overlap's contents.
    const Common::SlotId r = merged != Common::SlotId::Invalid ? merged : cached;
    if (IsFormatViewCompatible(images[r].info.format, n.format)) {
        return {r, -1, -1};
    }
    return None;
}

// Finds an image that starts exactly at the address; one that merely covers it does not count.
// Does no locking itself, so table_mutex must be held against changes to the lists, as
// SynchronizeMemoryFromImage does.
Common::SlotId TextureCache::FindImageFromRange(u64 address, u64 size, bool only_gpu_modified) {
    if (size == 0) {
        return {};
    }
    const PageList* list = FindPage(address >> PageBits);
    if (!list || list->empty()) {
        return {};
    }
    boost::container::small_vector<Common::SlotId, 4> ids;
    const u32 key = static_cast<u32>(AlignDown(address, 256) >> 8);
    for (const PageElement& e : *list) {
        if (e.address != key || e.size == 0) {
            continue;
        }
        const Image& image = images[Common::SlotId{e.image_id}];
        if (image.info.guest_address != address) {
            continue;
        }
        // Wanted are images whose newest contents are on the GPU: written there, and not changed
        // in guest memory since.
        if (only_gpu_modified && (!(image.flags & Image::GpuModified) ||
                                  (image.flags & Image::CpuModifiedMask))) {
            continue;
        }
        ids.push_back(Common::SlotId{e.image_id});
    }
    if (ids.empty()) {
        return {};
    }
    // A lone candidate is taken whatever its size; the size only decides between several.
    if (ids.size() == 1) {
        return ids.front();
    }
    for (const Common::SlotId id : ids) {
        if (images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return {};
}

// Marks images that start exactly at the address, on every match rather than the first. Images
// that only overlap it are not touched.
void TextureCache::MarkBufferWrittenAt(u64 address) {
    const PageList* list = FindPage(address >> PageBits);
    if (!list) {
        return;
    }
    const u32 key = static_cast<u32>(AlignDown(address, 256) >> 8);
    for (const PageElement& e : *list) {
        if (e.address != key || e.size == 0) {
            continue;
        }
        Image& image = images[Common::SlotId{e.image_id}];
        if (image.info.guest_address == address) {
            image.flags.fetch_or(Image::BufferModified, std::memory_order_acq_rel);
        }
    }
}

// Runs before anything new is written into the image, whether as storage, as a target or by an
// upload.
void TextureCache::ResetShownBacking(Image& image) {
    image.LeaveScaledBacking();
}

// Readies an image for shader access and returns its view. The view is looked up last, since
// RefreshImage can change which backing the image shows.
ImageView& TextureCache::FindTexture(Common::SlotId id, ImageBinding& binding) {
    Image& image = images[id];
    if (binding.type == BindingType::Storage) {
        ResetShownBacking(image);
        // Every storage binding counts as a GPU write, whether or not the shader writes. This
        // makes the image eligible for download and for the edge copies taken on guest writes.
        image.flags |= Image::GpuModified;
        image.usage_marks |= Image::UsageStorage;
        if (image.info.guest_address != 0) {
            NoteDownloadCandidate(id);
        }
    }
    TouchImage(id);
    TrackImage(id);
    RefreshImage(image);
    return image.FindView(binding.view_info, true);
}

// Readies a colour target. Besides marking the image as GPU-written, it records the addresses of
// its compression metadata, so that accesses to that memory through buffers are recognised.
ImageView& TextureCache::FindRenderTarget(Common::SlotId id, ImageBinding& binding) {
    Image& image = images[id];
    ResetShownBacking(image);
    image.flags |= Image::GpuModified;
    image.usage_marks |= Image::UsageColorTarget;
    NoteDownloadCandidate(id);
    TouchImage(id);
    TrackImage(id);
    RefreshImage(image);
    if (binding.info.cmask_address != 0) {
        // The second argument is the kind that LookupMetadata returns later: 0 for CMask, 1 for
        // FMask, 2 for HTILE.
        AddMetadata(binding.info.cmask_address, 0, 0xFFFFFFFF);
        // Remembered in the image so that DeleteImage can remove the entry again.
        image.info.cmask_address = binding.info.cmask_address;
    }
    if (binding.info.fmask_address != 0) {
        AddMetadata(binding.info.fmask_address, 1, 0xFFFFFFFF);
        image.info.fmask_address = binding.info.fmask_address;
    }
    return image.FindView(binding.view_info, false);
}

// Like FindRenderTarget, with two differences: the image is not noted for download, and a separate
// entry stands for the stencil plane, which has a guest address of its own.
ImageView& TextureCache::FindDepthTarget(Common::SlotId id, ImageBinding& binding) {
    Image& image = images[id];
    ResetShownBacking(image);
    image.flags |= Image::GpuModified;
    image.usage_marks |= Image::UsageDepthTarget;
    TouchImage(id);
    TrackImage(id);
    RefreshImage(image);
    if (binding.info.htile_address != 0) {
        AddMetadata(binding.info.htile_address, 2, image.info.meta_mask);
        image.info.htile_address = binding.info.htile_address;
    }
    const u64 stencil = binding.info.stencil_address;
    if (stencil != 0 && !image.IsNull()) {
        Common::SlotId stencil_id{};
        if (binding.info.stencil_size != 0) {
            if (const PageList* list = FindPage(stencil >> PageBits)) {
                const u32 key = static_cast<u32>(AlignDown(stencil, 256) >> 8);
                for (const PageElement& e : *list) {
                    const Image& c = images[Common::SlotId{e.image_id}];
                    const VkFormat f = c.info.format;
                    // Only formats that can stand for a stencil plane are accepted: the undefined
                    // format of the placeholder made below, and 8-bit ones. Another kind of image
                    // at the same address is passed over.
                    if (e.address == key && e.size != 0 && c.info.guest_address == stencil &&
                        (f == VK_FORMAT_UNDEFINED || f == VK_FORMAT_R8_UNORM ||
                         f == VK_FORMAT_R8_UINT || f == VK_FORMAT_S8_UINT)) {
                        stencil_id = Common::SlotId{e.image_id};
                    }
                }
            }
        }
        if (stencil_id == Common::SlotId::Invalid) {
            // The plane is listed so that writes to it are seen; it holds no Vulkan image.
            ImageInfo plane;
            plane.format = VK_FORMAT_UNDEFINED;
            plane.guest_address = stencil;
            plane.guest_size = binding.info.stencil_size;
            plane.width = binding.info.width;
            plane.height = binding.info.height;
            plane.depth = binding.info.depth;
            // Inserted directly, because CreateImage would take the missing Vulkan image for a
            // failure and return the null image instead of registering the range.
            stencil_id = images.Insert(instance, plane, &views, &runtime);
            RegisterImage(stencil_id);
        }
        Image& plane = TouchImage(stencil_id);
        // The slot index may be reused after the depth image is freed, so the serial is kept with
        // it to tell the real owner from a later image in the same slot.
        plane.stencil_owner_id = id.index;
        plane.stencil_owner_serial = image.serial;
    }
    // Works on a copy, so turning storage off for the attachment view does not alter the caller's
    // binding.
    ImageViewInfo view = binding.view_info;
    view.is_storage = false;
    return image.FindView(view, false);
}

Vk::MemoryReportSources TextureCache::MemoryReportFigures() const {
    const Vk::Instance* device = &instance;
    // Booked bytes are signed, and a negative figure is reported as 0 instead of wrapping to a
    // huge unsigned number.
    return {.image_bytes = [] { return static_cast<u64>(std::max<s64>(BookedImageBytes(), 0)); },
            .texture_pools = [device] { return DescribeImagePools(device->GetAllocator()); },
            .images_by_format = [] { return DescribeImageMemoryByFormat(); }};
}

// Watches the image's pages so that guest writes reach InvalidateImages. Called on each use and
// cheap when the whole range is watched already. Unregistered images and those without a Vulkan
// image are skipped.
void TextureCache::TrackImage(Common::SlotId id) {
    Image& image = images[id];
    if (!(image.flags & Image::Registered) || image.IsNull()) {
        return;
    }
    const u64 begin = image.info.guest_address;
    const u64 end = begin + image.info.guest_size;
    std::scoped_lock lock{image.mutex};
    if (image.tracked_begin == begin && image.tracked_end == end) {
        return;
    }
    // Pages watched again are seen again: their copies are done with.
    if (image.tracked_begin != 0 && image.tracked_end != 0) {
        // Only the ends given up earlier are watched again; a second watcher on the middle would
        // never be released. For an image at 0x10000 to 0x14000 with 0x11000 to 0x14000 still
        // watched, just 0x10000 to 0x11000 is added.
        if (begin < image.tracked_begin) {
            page_manager.UpdatePageWatchers(begin, image.tracked_begin - begin, 1);
        }
        if (image.tracked_end < end) {
            page_manager.UpdatePageWatchers(image.tracked_end, end - image.tracked_end, 1);
        }
        // Gives back only the copies of the edges that were just watched again.
        GiveEdgeCopiesLocked(image, begin < image.tracked_begin, image.tracked_end < end);
    } else if (end > begin) {
        page_manager.UpdatePageWatchers(begin, end - begin, 1);
        GiveEdgeCopiesLocked(image, true, true);
    }
    image.tracked_begin = begin;
    image.tracked_end = end;
}

// Hashes the bytes at the start of the surface, as many as 8x8 texels take: 256 for 32-bit texels,
// or 32 for 64-bit blocks (2x2 blocks). It is a quick test for images whose page was written
// without a known hit on their own bytes, not a hash of the whole surface.
u64 TextureCache::ContentHash(const Image& image) {
    const ImageInfo& info = image.info;
    u64 w = std::min<u32>(info.width, 8);
    u64 r = std::min<u32>(info.height, 8);
    if (info.is_block) {
        w = (w + 3) / 4;
        r = (r + 3) / 4;
    }
    const u64 n = std::min<u64>((info.num_bits / 8) * r * w, info.guest_size);
    // Large enough for the biggest case, 64 texels of 16 bytes. The hash covers only the n bytes
    // read.
    std::array<u8, 8 * 8 * 16> bytes{};
    buffer_cache.ReadGuestBytes(info.guest_address, bytes.data(), n);
    return Common::ComputeHash64(bytes.data(), n);
}

// A hash of 0 means none was taken. An existing one is kept, so the comparison in RefreshImage is
// against the earliest state recorded, not the latest.
void TextureCache::TakeContentHashLocked(Image& image) {
    if (image.content_hash == 0) {
        image.content_hash = ContentHash(image);
    }
}

// For a write whose exact bytes are known. Pending write-backs are told the same exact range, so
// the rest of a shared page can still be written back.
void TextureCache::InvalidateMemory(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    InvalidateImages(address, size);
    NoteWriteBackBytes(address, address + size);
}

// For a write seen through a page fault. Pending write-backs are dealt with by whole 4 KiB pages:
// a fault at 0x12345 for 4 bytes covers 0x12000 to 0x13000.
void TextureCache::InvalidateFaultedMemory(u64 address, u64 size) {
    if (size == 0) {
        return;
    }
    InvalidateImages(address, size);
    FaultWriteBackPages(AlignDown(address, Page4K), AlignUp(address + size, Page4K));
}

// Flags the images only; unlike the two methods above, it tells pending write-backs nothing.
void TextureCache::InvalidateMemoryAhead(u64 address, u64 size) {
    if (size != 0) {
        InvalidateImages(address, size);
    }
}

// Flags images hit by a guest write and stops watching the pages the write opens up. Watching
// works by page, so an image that merely shares a page is affected as well. Four cases are told
// apart: bytes really written, only the first page shared, only the last page shared, or the whole
// image inside the written pages. The table is only read, so a shared lock is enough; each image's
// state is changed under its own mutex.
void TextureCache::InvalidateImages(u64 address, u64 size, bool keep_gpu_written) {
    const u64 written_end = address + size;
    const u64 e_page = AlignUp(written_end, Page4K);
    const u64 a_page = AlignDown(address, Page4K);
    std::shared_lock lock{table_mutex};
    boost::container::small_vector<Common::SlotId, 8> ids;
    CollectOverlaps(a_page, e_page, ids);
    for (const Common::SlotId id : ids) {
        Image& image = images[id];
        const u64 f = image.info.guest_address;
        const u64 e = f + image.info.guest_size;
        std::scoped_lock lock{image.mutex};
        // The caller wants GPU results to survive this write, so such an image keeps both its
        // flags and its watches.
        if (keep_gpu_written && (image.flags & Image::GpuModified)) {
            continue;
        }
        const bool tracked = image.tracked_begin != 0 && image.tracked_end != 0;
        // The exact byte ranges overlap, so the contents are known to be out of date and no hash
        // is needed.
        if (f < written_end && address < e) {
            image.flags |= Image::CpuModified;
            UntrackLocked(image);
        } else if (e_page < e) {
            // Only the image's first page was written, before its bytes.
            if (tracked && f >= image.tracked_begin) {
                // For an image from 0x12800 to 0x20000 and a write at 0x12100, m is 0x13000. The
                // bytes from 0x12800 to 0x13000 are kept as a copy, that page is no longer
                // watched, and the rest of the image stays watched and valid.
                const u64 m = AlignUp(f + 1, Page4K);
                KeepEdgeCopyLocked(image, 0, f, m - f);
                page_manager.UpdatePageWatchers(f, m - f, -1);
                image.tracked_begin = m;
                // The last watched page has gone, so later writes to the image would go unseen.
                // From here on the hash has to tell whether the contents changed.
                if (m == image.tracked_end) {
                    TakeContentHashLocked(image);
                    image.flags |= Image::MaybeCpuModified;
                    image.tracked_begin = image.tracked_end = 0;
                }
            }
        } else if (f < a_page) {
            // Only the image's last page was written, after its bytes.
            if (tracked && image.tracked_end >= e) {
                // The mirror case: for an image ending at 0x15400, t is 0x15000, and the bytes
                // from there to 0x15400 are kept while the pages before stay watched.
                const u64 t = AlignDown(e, Page4K);
                KeepEdgeCopyLocked(image, 1, t, e - t);
                image.tracked_end = t;
                page_manager.UpdatePageWatchers(t, e - t, -1);
                if (image.tracked_begin == t) {
                    TakeContentHashLocked(image);
                    image.flags |= Image::MaybeCpuModified;
                    image.tracked_begin = image.tracked_end = 0;
                }
            }
        } else {
            // The write misses the image's bytes, but every page of the image lies in the written
            // pages, so none can stay watched. An image at 0x10100 to 0x10300 with a write at
            // 0x10800 ends up here.
            if (tracked && AlignDown(f, Page4K) == AlignDown(e - 1, Page4K)) {
                // The image's one page is shared with the write.
                KeepEdgeCopyLocked(image, 0, f, e - f);
            }
            TakeContentHashLocked(image);
            image.flags |= Image::MaybeCpuModified;
            UntrackLocked(image);
        }
    }
}

// Keeps the bytes of a page that is about to lose its watch; edge 0 is the first page and 1 the
// last. An existing copy is not replaced, so the first state after the watch ended is what counts.
// The caller holds the image's mutex.
void TextureCache::KeepEdgeCopyLocked(Image& image, int edge, u64 begin, u64 size) {
    // Only what the GPU wrote can go back over guest memory.
    if ((image.flags & Image::GpuModified) && image.edge_copy[edge] == 0 && size != 0) {
        image.edge_copy[edge] = TakeEdgeCopy(begin, size);
    }
}

void TextureCache::UnmapMemory(u64 address, u64 size) {
    // A pending write-back does not write into memory that is gone (or mapped anew).
    if (size != 0) {
        SkipWriteBackPages(AlignDown(address, Page4K), AlignUp(address + size, Page4K));
    }
    // Both locks are taken once for the whole range, in FreeImage's order. That is why the loop
    // calls FreeLocked: FreeImage would try to take them again.
    std::scoped_lock downloads{downloads_mutex};
    std::unique_lock lock{table_mutex};
    boost::container::small_vector<Common::SlotId, 16> ids;
    CollectOverlaps(address, address + size, ids);
    for (const Common::SlotId id : ids) {
        FreeLocked(id);
    }
}

// Brings an image up to date with guest memory if a CPU-modified flag is set. A replacement
// picture may take the place of the upload; otherwise the guest bytes are obtained as a buffer,
// detiled and copied level by level. The flags are also cleared on paths that upload nothing, so
// the same failed attempt is not repeated at every use until the next guest write.
void TextureCache::RefreshImage(Image& image) {
    // A traced frame's pictures: what the GPU wrote, by guest address, once a trace.
    if (FrameTrace& trace = Trace(); trace.IsActive() && (image.flags & Image::GpuModified) &&
                                     !image.IsNull() && image.info.width <= 1024 &&
                                     image.info.height <= 1024 &&
                                     trace.MarkDescribed(image.info.guest_address)) {
        replacer->DumpImageLayers(image, image.info.guest_address, trace.PicturesFolder());
    }
    // Multisampled images are not uploaded, and their flags stay set.
    if (!(image.flags & Image::CpuModifiedMask) || image.info.num_samples > 1 ||
        image.IsNull()) {
        return;
    }
    const ImageInfo& info = image.info;
    // Guest memory holds the surface at its own resolution, which does not fit an image of another
    // size, so nothing is uploaded.
    if (info.resolution_scale != 1.0f) {
        image.flags &= ~Image::CpuModifiedMask;
        return;
    }
    // Timed with the bytes uploaded (none when the hash shows nothing changed).
    Common::Perf::ScopedZone zone{Common::Perf::ZoneKind::TextureUpload};
    // Only a write near the image was seen. An unchanged hash saves the upload; a known hit on its
    // bytes skips this test.
    if ((image.flags & Image::MaybeCpuModified) && !(image.flags & Image::CpuModified)) {
        const u64 hash = ContentHash(image);
        if (hash == image.content_hash) {
            image.flags &= ~Image::MaybeCpuModified;
            // Another modified flag may still be set, and then the upload goes ahead.
            if (!(image.flags & Image::CpuModifiedMask)) {
                return;
            }
        } else {
            image.content_hash = hash;
        }
    }
    boost::container::small_vector<VkBufferImageCopy, 14> regions;
    // A copy between buffer and image may name only one aspect, so the stencil part is left out.
    const VkImageAspectFlags aspect = image.aspect_mask & ~VK_IMAGE_ASPECT_STENCIL_BIT;
    for (u32 i = 0; i < info.mip_levels && i < MaxMipLevels; ++i) {
        const MipInfo& mip = info.mips_layout[i];
        u32 width = LevelExtent(info.width, i);
        u32 height = LevelExtent(info.height, i);
        // Vulkan requires a non-zero row length to be at least the copied width, so the extent is
        // limited to the pitch. A pitch of 0 means tightly packed rows and sets no limit; the
        // height below follows the same rule.
        if (mip.pitch != 0) {
            width = std::min(width, mip.pitch);
        }
        if (mip.height != 0) {
            height = std::min(height, mip.height);
        }
        VkBufferImageCopy region{};
        region.bufferOffset = mip.offset;
        region.bufferRowLength = mip.pitch;
        region.bufferImageHeight = mip.height;
        region.imageSubresource = {aspect, i, 0, LayerCount(info)};
        region.imageExtent = {width, height, LevelDepth(info, i)};
        regions.push_back(region);
    }
    if (regions.empty() || info.guest_size == 0) {
        image.flags &= ~Image::CpuModifiedMask;
        return;
    }
    // The size is passed on as 32 bits below and would be cut off.
    if (info.guest_size > 0xFFFFFFFFull) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan,
                    "Surface at {:#x} of {:#x} bytes is too large to upload", info.guest_address,
                    info.guest_size);
        image.flags &= ~Image::CpuModifiedMask;
        return;
    }
    const bool gpu_written = (image.flags & Image::GpuModified) != 0;
    // Vulkan does not allow copies into an image inside a render pass, so rendering has to end
    // before any are recorded.
    scheduler.EndRendering();
    ResetShownBacking(image);
    if (info.is_block && LayerCount(info) == 1 && info.mip_levels >= 2) {
        (gpu_written ? g_block_uploads_from_gpu : g_block_uploads_from_memory).fetch_add(1);
        const u64 from_gpu = g_block_uploads_from_gpu.load();
        const u64 from_memory = g_block_uploads_from_memory.load();
        if ((from_gpu + from_memory) % 1000 == 0) {
            LOG_INFO(Render_Vulkan, "Block-compressed uploads: {} from memory, {} from GPU copies",
                     from_memory, from_gpu);
        }
    }
    image.pending_key = 0;

    // A pack picture of the texture's size replaces the upload; one of another size is read
    // on the replacer's thread and shown through a scaled backing later.
    const bool candidate = !gpu_written && info.skipped_mips == 0 && replacer->IsCandidate(image);
    u64 key = 0;
    bool scaled_picture = false;
    if (candidate) {
        // The order matters: a picture of another size is noted and the normal upload still runs,
        // so there is something to show until it is ready. Only when there is none can TryReplace
        // fill the image itself, and then the guest bytes are not needed.
        key = replacer->ContentHash(image);
        scaled_picture = replacer->HasReplacement(image, key);
        if (!scaled_picture && replacer->TryReplace(image, key)) {
            image.flags &= ~Image::CpuModifiedMask;
            zone.SetAmount(info.guest_size);
            return;
        }
    }

    // The GPU's copy when the GPU wrote any of the range, else a copy of guest memory.
    const BufferCache::ObtainResult guest =
        buffer_cache.ObtainBufferForImage(info.guest_address, static_cast<u32>(info.guest_size));
    const auto linear = tile_manager->DetileImage(*guest.buffer, guest.offset, info);
    if (!linear) {
        // The surface cannot be detiled (reported): keep the image as it is.
        image.flags &= ~Image::CpuModifiedMask;
        return;
    }
    // The detiled buffer begins at the first level the image kept, while the layout offsets count
    // from the start of the surface. With that level at 0x4000 and the buffer at 0x100, its region
    // becomes 0x4000 + 0x100 - 0x4000 = 0x100.
    const u64 skipped = (info.is_tiled && info.skipped_mips != 0) ? info.mips_layout[0].offset : 0;
    for (auto& region : regions) {
        region.bufferOffset = region.bufferOffset + linear->offset - skipped;
    }
    runtime.CopyBufferToImage(image, *linear->buffer, {regions.data(), regions.size()});
    image.flags &= ~Image::CpuModifiedMask;
    zone.SetAmount(info.guest_size);
    // If the scaled picture is shown already, or can be at once, the dump and manifest steps below
    // are left out.
    if (scaled_picture &&
        (replacer->ApplyLoaded(image, IdOf(image).index, key) ||
         (image.scaled_backing && image.backing == image.scaled_backing.get()))) {
        return;
    }
    if (candidate) {
        replacer->NoteForDump(image, key);
    }
    // A traced frame's pictures: what was uploaded, by texture key, once a trace.
    if (FrameTrace& trace = Trace(); trace.IsActive()) {
        // The key is computed only for candidates, so for other images it is worked out here. A
        // key of 0 is not recorded.
        const u64 number = candidate ? key : replacer->ContentHash(image);
        if (number != 0 && trace.MarkDescribed(number)) {
            replacer->DumpImage(image, number, trace.PicturesFolder());
        }
    }
    PlaceManifestPictures(image);
}

// A trace given to this cache takes precedence over the process-wide one.
FrameTrace& TextureCache::Trace() const {
    return frame_trace ? *frame_trace : GetFrameTrace();
}

// Called after the upload, so the manifest's pictures land on top of the guest's contents instead
// of being overwritten by them.
void TextureCache::PlaceManifestPictures(Image& image) {
    if (!TexReplace::Load()) {
        return;
    }
    const ImageInfo& info = image.info;
    const TexReplace::TextureDesc desc{
        .width = info.width,
        .height = info.height,
        .vk_format = static_cast<u32>(info.format),
        .type = static_cast<u64>(info.type),
        .mip_levels = info.mip_levels,
        .layers = LayerCount(info),
        .samples = info.num_samples,
        .bits_per_texel = info.num_bits,
        .block_compressed = info.is_block,
        .guest_address = info.guest_address,
        .guest_size = info.guest_size,
    };
    const auto read = [this](u64 address, u8* dst, u64 size) {
        buffer_cache.ReadGuestBytes(address, dst, size);
    };
    if (const TexReplace::Entry* entry = TexReplace::Find(desc, read)) {
        TexReplace::PlacePictures(runtime, image, *entry);
    }
}

// Applies pictures whose files were read in the background. Time has passed since they were
// requested, so each image is checked again before it is touched.
void TextureCache::ApplyReadyPictures() {
    for (const TextureReplacer::LoadedPicture& picture : replacer->CollectReady()) {
        const Common::SlotId id{picture.image_id};
        // The image may have been freed while its picture was being read.
        if (!images.IsValid(id)) {
            continue;
        }
        Image& image = images[id];
        // An image changed since by the CPU or the GPU no longer holds the contents the picture
        // was chosen for.
        if (image.IsNull() || !(image.flags & Image::Registered) ||
            (image.flags & (Image::CpuModifiedMask | Image::GpuModified))) {
            continue;
        }
        replacer->ApplyReady(image, picture);
    }
}


// Folds everything that makes two samplers differ into one number: the four register words, the
// comparison flag, the texture quality and, for samplers with a table border colour, the colour
// itself. FindSamplerOnWorker has to build the same key to find what GetSampler stored.
u64 TextureCache::SamplerKey(std::span<const u32, 4> words, bool compare, u8 quality,
                             const std::optional<std::array<f32, 4>>& border) {
    u64 h = Common::ComputeHash64(words.data(), 16);
    if ((words[3] >> 30) == 3 && border) {
        // Two border-colour tables give two samplers.
        h ^= Common::ComputeHash64(border->data(), 16) * 0x9E3779B97F4A7C15ull;
    }
    return h ^ (0x9E3779B9ull + (h << 12) + (h >> 4) + ((u64{quality} << 8) | (compare ? 1 : 0)));
}

// Maps a sampler to one of 64 front entries. Different samplers can share a slot, and the border
// table's address is not part of the mix, so callers must compare the entry's words, flag and
// table before using it.
u32 TextureCache::FrontSlot(std::span<const u32, 4> words, bool compare) {
    const u64 d0 = u64{words[0]} | (u64{words[1]} << 32);
    const u64 d1 = u64{words[2]} | (u64{words[3]} << 32);
    const u64 f = (d0 * 0x9E3779B97F4A7C15ull) ^ (d1 + (compare ? 1 : 0));
    return static_cast<u32>((f ^ (f >> 31)) & 63);
}

// Reads the colour only when the top two bits of the last word are 3, the case that refers to a
// table; its low 12 bits are the index. A base of 0x1000 with index 2 reads 16 bytes at 0x100000 +
// 0x20 = 0x100020. An unmapped address gives no colour, and the sampler is then keyed without one.
std::optional<std::array<f32, 4>> TextureCache::ReadBorderColour(std::span<const u32, 4> words,
                                                                  u64 border_base) {
    if ((words[3] >> 30) != 3) {
        return std::nullopt;
    }
    const u64 address = ((border_base << 8) & ((u64{1} << 48) - 1)) + u64{words[3] & 0xFFF} * 16;
    if (!buffer_cache.IsGpuMapped(address, 16)) {
        return std::nullopt;
    }
    std::array<f32, 4> colour{};
    buffer_cache.ReadGuestBytes(address, reinterpret_cast<u8*>(colour.data()), sizeof(colour));
    return colour;
}

// Looks in the small front table first, then in the map by key, and creates the sampler when
// neither has it. The front entry is refilled on every slow lookup.
VkSampler TextureCache::GetSampler(std::span<const u32, 4> words, u64 border_base,
                                   bool compare) {
    FrontEntry& front = sampler_front[FrontSlot(words, compare)];
    const bool table = (words[3] >> 30) == 3;
    // An entry counts only in the frame that filled it. A border colour changed in guest memory is
    // therefore read again in the next frame, and skipping the last-used update on a hit is
    // harmless, as the fill already made it for this frame.
    if (front.tick == frame_tick && front.compare == compare &&
        std::equal(words.begin(), words.end(), front.words.begin()) &&
        (!table || (front.border_table && front.border_base == border_base))) {
        return front.sampler;
    }
    const u8 quality = CurrentTextureQuality();
    const auto border = ReadBorderColour(words, border_base);
    const u64 key = SamplerKey(words, compare, quality, border);
    auto [it, inserted] = sampler_map.try_emplace(key, Common::SlotId::Invalid);
    if (inserted) {
        const Common::SlotId id = samplers.Insert(instance, words, compare, quality, border);
        it->second = id.index;
        SamplerRecord& record = samplers[id];
        record.key = key;
        record.last_used_tick = frame_tick;
        record.lru_prev = sampler_lru_tail;
        (sampler_lru_tail ? sampler_lru_tail->lru_next : sampler_lru_head) = &record;
        sampler_lru_tail = &record;
        record.in_lru = true;
    }
    SamplerRecord& record = samplers[Common::SlotId{it->second}];
    if (record.last_used_tick < frame_tick) {
        record.last_used_tick = frame_tick;
        // Since the record is not the tail it must have a successor, which is why lru_next is used
        // below without a test.
        if (sampler_lru_tail != &record) {
            (record.lru_prev ? record.lru_prev->lru_next : sampler_lru_head) = record.lru_next;
            record.lru_next->lru_prev = record.lru_prev;
            record.lru_prev = sampler_lru_tail;
            record.lru_next = nullptr;
            sampler_lru_tail->lru_next = &record;
            sampler_lru_tail = &record;
        }
    }
    std::copy(words.begin(), words.end(), front.words.begin());
    front.compare = compare;
    front.tick = frame_tick;
    front.sampler = record.sampler.Handle();
    front.border_table = table;
    front.border_base = border_base;
    return front.sampler;
}

// A lookup for other threads that changes nothing: it neither creates a sampler, nor refills the
// front entry, nor moves the record in the last-used list. An empty result means the sampler has
// to come from GetSampler.
std::optional<VkSampler> TextureCache::FindSamplerOnWorker(std::span<const u32, 4> words,
                                                           u64 border_base,
                                                           bool compare) const {
    const FrontEntry& front = sampler_front[FrontSlot(words, compare)];
    const bool table = (words[3] >> 30) == 3;
    if (front.tick == frame_tick && front.compare == compare &&
        std::equal(words.begin(), words.end(), front.words.begin()) &&
        (!table || (front.border_table && front.border_base == border_base))) {
        return front.sampler;
    }
    if (table) {
        return std::nullopt; // keyed by its table's colour, which a worker does not read
    }
    // No border colour is passed, which gives the same key as GetSampler because table samplers
    // have already returned.
    const auto it = sampler_map.find(SamplerKey(words, compare, CurrentTextureQuality(), {}));
    if (it == sampler_map.end()) {
        return std::nullopt;
    }
    return samplers[Common::SlotId{it->second}].sampler.Handle();
}


// Remembers images whose GPU results should go back to guest memory, if that readback is enabled.
// Linear images qualify at any size, tiled ones only up to 8 texels wide.
void TextureCache::NoteDownloadCandidate(Common::SlotId id) {
    const Image& image = images[id];
    if (!readback_linear || image.IsNull() || (image.info.is_tiled && image.info.width > 8)) {
        return;
    }
    std::scoped_lock lock{downloads_mutex};
    // An image bound many times before the next ProcessDownloads is still downloaded once.
    if (std::find(download_set.begin(), download_set.end(), id.index) == download_set.end()) {
        download_set.push_back(id.index);
    }
}

void TextureCache::ProcessDownloads() {
    // Held over the downloads: an unmap on a game thread frees no image of the set meanwhile.
    std::scoped_lock lock{downloads_mutex};
    for (const u32 id : download_set) {
        if (images.IsValid(Common::SlotId{id})) {
            DownloadImageMemory(Common::SlotId{id}, true);
        }
    }
    download_set.clear();
}

// Copies an image the GPU wrote back to guest memory, in the surface's own layout. The synchronous
// form submits the work, waits and writes the bytes at once; the other queues a write-back that
// finishes later. Nothing happens for images whose contents do not correspond to the guest
// surface: scaled, multisampled or with skipped levels.
void TextureCache::DownloadImageMemory(Common::SlotId id, bool synchronous) {
    Image& image = images[id];
    const ImageInfo& info = image.info;
    if (!(image.flags & Image::GpuModified) || image.IsNull() || info.resolution_scale != 1.0f ||
        info.skipped_mips != 0 || info.num_samples > 1 || info.guest_size == 0 ||
        info.guest_size > 0xFFFFFFFFull) {
        return;
    }
    // The surface's own layout, level by level: its bytes never exceed its guest size. A
    // queued write-back keeps its staging memory until it has run.
    const u64 size = info.guest_size;
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(size, MemoryUsage::HostCached, 16, !synchronous);
    if (!staging.buffer || !staging.mapped) {
        // The buffer exists but cannot be read by the CPU. A deferred request has to be given back
        // here, since no write-back will do it.
        if (staging.buffer && !synchronous) {
            runtime.staging_pool.FreeDeferred(staging);
        }
        return;
    }
    boost::container::small_vector<VkBufferImageCopy, 14> regions;
    const VkImageAspectFlags aspect = info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                    : VK_IMAGE_ASPECT_COLOR_BIT;
    for (u32 i = 0; i < info.mip_levels && i < MaxMipLevels; ++i) {
        const MipInfo& mip = info.mips_layout[i];
        VkBufferImageCopy region{};
        region.bufferOffset = mip.offset;
        region.bufferRowLength = mip.pitch;
        region.bufferImageHeight = mip.height;
        region.imageSubresource = {aspect, i, 0, LayerCount(info)};
        region.imageExtent = {std::min(LevelExtent(info.width, i), std::max(mip.pitch, 1u)),
                              std::min(LevelExtent(info.height, i), std::max(mip.height, 1u)),
                              LevelDepth(info, i)};
        regions.push_back(region);
    }
    // A tiled image goes back tiled (the tile manager lays out the levels); a linear one is
    // copied row by row.
    tile_manager->TileImage(image, {regions.data(), regions.size()}, *staging.buffer,
                            staging.offset);
    runtime.FlushBarriers();
    if (!synchronous) {
        QueueWriteBack(image, staging);
        return;
    }
    // Read before Flush, so that it names the work that contains the copy recorded above.
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.Wait(tick);
    // These bytes are newer than those of a released image still waiting to be written back.
    NoteWriteBackBytes(info.guest_address, info.guest_address + size);
    // The CPU may otherwise read old cached data, since host-cached memory need not be coherent
    // with GPU writes.
    staging.buffer->SyncMapped(staging.offset, size);
    WriteImageBytes(image, staging.mapped, size);
}


// Picks one of 65536 filter bits: the top 10 bits of the product choose the word (0 to 1023), the
// next 6 the bit in it. Addresses can share a bit, so a set bit only means "look in the map",
// while a clear one proves the address was never added.
std::pair<u32, u64> TextureCache::MetaFilterBit(u64 address) {
    const u64 h = (address >> 8) * 0x9E3779B97F4A7C15ull;
    return {static_cast<u32>(h >> 54), u64{1} << ((h >> 48) & 63)};
}

// Packs the kind into the low 32 bits and the mask into the high ones: kind 2 with mask 0xF is
// stored as 0x0000000F00000002. An address already present keeps its entry, so binding a target
// again does not undo a mask changed by MarkMetaCleared or ClearMetaBits.
void TextureCache::AddMetadata(u64 address, u32 kind, u32 mask) {
    const auto [word, bit] = MetaFilterBit(address);
    std::unique_lock lock{meta_mutex};
    meta_filter[word] |= bit;
    metadata.try_emplace(address, u64{kind} | (u64{mask} << 32));
}

// Answers from the metadata mask, not from the images: true if the address is known metadata and
// its mask has this bit set. With mask 0x5, bits 0 and 2 give true and bit 1 gives false. Only the
// low 5 bits of the number are used.
bool TextureCache::HasImageAt(u64 address, u32 bit) const {
    const auto [word, filter] = MetaFilterBit(address);
    std::shared_lock lock{meta_mutex};
    if ((meta_filter[word] & filter) == 0) {
        return false;
    }
    const auto it = metadata.find(address);
    return it != metadata.end() && ((it->second >> 32 >> (bit & 31)) & 1) != 0;
}

// Returns whether the address is known metadata, and its kind; the cast drops the mask in the
// upper half. The kind is 0 both for CMask and for "not found", so the flag has to be read first.
std::pair<bool, u32> TextureCache::LookupMetadata(u64 address) const {
    const auto [word, filter] = MetaFilterBit(address);
    std::shared_lock lock{meta_mutex};
    if ((meta_filter[word] & filter) == 0) {
        return {false, 0};
    }
    const auto it = metadata.find(address);
    if (it == metadata.end()) {
        return {false, 0};
    }
    return {true, static_cast<u32>(it->second)};
}

bool TextureCache::HasImageOrMetadata(VAddr address, u64 size) {
    if (LookupMetadata(address).first) {
        return true;
    }
    // An empty range overlaps nothing, so the question becomes whether an image starts here. It is
    // asked before table_mutex is taken, because ImageStartsAt locks it itself.
    if (size == 0) {
        return ImageStartsAt(address);
    }
    std::shared_lock lock{table_mutex};
    boost::container::small_vector<Common::SlotId, 8> ids;
    CollectOverlaps(address, address + size, ids);
    return !ids.empty();
}

bool TextureCache::ImageStartsAt(VAddr address) {
    std::shared_lock lock{table_mutex};
    const PageList* list = FindPage(address >> PageBits);
    if (!list) {
        return false;
    }
    const u32 key = static_cast<u32>(AlignDown(address, 256) >> 8);
    // The rounded key is compared first, then the exact address, since several surfaces can start
    // within the same 256 bytes.
    return std::any_of(list->begin(), list->end(), [&](const PageElement& e) {
        return e.address == key && e.size != 0 &&
               images[Common::SlotId{e.image_id}].info.guest_address == address;
    });
}

// Brings a buffer up to date from the image that holds the newest contents of that address.
// Returns true only if a fill or a copy was recorded; on false the buffer keeps what it has.
bool TextureCache::SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) {
    if (size == 0 || address < buffer.CpuAddr()) {
        return false;
    }
    const u64 offset = address - buffer.CpuAddr();
    if (const auto [found, kind] = LookupMetadata(address); found) {
        // HTILE has no image to copy from, so its range is filled instead, cut to what fits in the
        // buffer. The other kinds are reported and then fall through to the image search.
        if (kind == 2) {
            // A depth surface's HTILE reads as cleared.
            runtime.FillBuffer(buffer, offset, std::min<u64>(size, buffer.SizeBytes() - offset),
                               0x0000000F);
            return true;
        }
        LOG_LIMITED(LOG_WARNING, Render_Vulkan, "Unhandled metadata type {}",
                    kind == 0 ? "CMask" : kind == 1 ? "FMask" : "");
    }
    std::shared_lock lock{table_mutex};
    // Only an image whose GPU copy is the newest: one the CPU changed since would write
    // older bytes over what was just uploaded.
    const Common::SlotId id = FindImageFromRange(address, size, true);
    if (id.index == Common::SlotId::Invalid) {
        return false;
    }
    Image& image = TouchImage(id);
    const ImageInfo& info = image.info;
    boost::container::small_vector<VkBufferImageCopy, 14> regions;
    const VkImageAspectFlags aspect = image.aspect_mask & ~VK_IMAGE_ASPECT_STENCIL_BIT;
    for (u32 i = 0; i < info.mip_levels && i < MaxMipLevels; ++i) {
        const MipInfo& mip = info.mips_layout[i];
        // Levels are taken in order until one does not fit. With offset 0x1000 in a buffer of
        // 0x3000 bytes, a level at 0x1800 of 0x600 bytes ends at 0x2E00 and is copied; one at
        // 0x1E00 of 0x400 would end at 0x3200 and stops the loop.
        if (offset + mip.offset + mip.size > buffer.SizeBytes()) {
            break;
        }
        VkBufferImageCopy region{};
        region.bufferOffset = mip.offset;
        region.bufferRowLength = mip.pitch;
        region.bufferImageHeight = mip.height;
        region.imageSubresource = {aspect, i, 0, LayerCount(info)};
        region.imageExtent = {LevelExtent(info.width, i), LevelExtent(info.height, i),
                              LevelDepth(info, i)};
        regions.push_back(region);
    }
    // Also covers a buffer too small for even the first level.
    if (regions.empty() || image.IsNull()) {
        return false;
    }
    tile_manager->TileImage(image, {regions.data(), regions.size()}, buffer, offset);
    return true;
}

void TextureCache::YieldWriteBackPages(VAddr begin, VAddr end) {
    SkipWriteBackPages(begin, end);
}

// Records that a whole metadata surface was cleared by setting all 32 mask bits; the kind in the
// lower half is untouched. Returns false for an address that is not known metadata, leaving the
// write to be handled as an ordinary one.
bool TextureCache::MarkMetaCleared(u64 address) {
    const auto [word, filter] = MetaFilterBit(address);
    std::unique_lock lock{meta_mutex};
    if ((meta_filter[word] & filter) == 0) {
        return false;
    }
    const auto it = metadata.find(address);
    if (it == metadata.end()) {
        return false;
    }
    it->second |= u64{0xFFFFFFFF} << 32;
    // Raised only when a known surface was marked, so comparing two readings shows whether a clear
    // came in between.
    ++meta_clear_generation;
    return true;
}

// Takes single bits back out of the mask: clearing 0x3 from 0xFFFFFFFF leaves 0xFFFFFFFC, after
// which HasImageAt gives false for bits 0 and 1. An unknown address is ignored, and the clear
// generation does not change.
void TextureCache::ClearMetaBits(u64 address, u32 mask) {
    std::unique_lock lock{meta_mutex};
    if (const auto it = metadata.find(address); it != metadata.end()) {
        it->second &= ~(u64{mask} << 32);
    }
}

} // namespace Render
