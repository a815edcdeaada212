#pragma once

// The texture cache: one image for every guest surface the GPU uses, found again by guest
// address through a page table of 256 KiB pages, kept coherent with guest memory (page
// watches, refresh on use) and released late, past the GPU.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <boost/container/small_vector.hpp>
#include "common/slot_vector.h"
#include "common/types.h"
#include "render/buffer_cache/buffer_image_link.h"
#include "render/texture_cache/image.h"
#include "render/texture_cache/sampler.h"

namespace Render::Vk {
class Instance;
class Scheduler;
class Runtime;
struct StagingAllocation;
struct MemoryReportSources;
} // namespace Render::Vk

namespace Render {

class BufferCache;
class PageManager;
class TileManager;
class TextureReplacer;
class FrameTrace;
struct TextureReplacerOptions;

/// How a lookup uses the image.
enum class BindingType : u32 {
    Texture = 0,      // sampled
    Storage = 1,      // written by a shader
    RenderTarget = 2, // colour target
    DepthTarget = 3,  // depth target
};

/// What every lookup takes; the lookups may write the view's base level and layer back.
struct ImageBinding {
    ImageInfo info;
    ImageViewInfo view_info;
    BindingType type = BindingType::Texture;
};

/// A binding the rasterizer remembered after a lookup, reused while no page of its guest range
/// changed since (ReuseBinding). The cache owns them; the rasterizer picks one by a 16-bit hash
/// of its own key.
struct RememberedBinding {
    u64 key = 0;        // the rasterizer's own key
    u64 generation = 0; // the change generation when remembered (0: empty)
    Common::SlotId image_id{};
    ImageBinding binding;
    u64 guest_address = 0;
    u64 guest_size = 0;
};

/// Memory figures at which the collection starts freeing old images.
struct CollectionThresholds {
    u64 cleanup = 0;
    u64 pressured = 0x60000000;
    u64 critical = 0xC0000000;
    bool budget_known = false;
    /// Sampler counts (3/4, 7/8 and 15/16 of the sampler limit).
    u64 sampler_cleanup = 0;
    u64 sampler_pressured = 0;
    u64 sampler_critical = 0;

    /// From the device's memory budget (0 or no budget extension: none known) and its sampler
    /// limit.
    static CollectionThresholds From(u64 budget, bool budget_known, u64 sampler_limit);
};

/// How hard the slot sweep frees: images not used for `age` ticks, at most `frees` of them.
struct SlotSweep {
    u64 age = 0;
    u64 frees = 0;
};

class TextureCache final : public BufferImageLink {
public:
    using ImageIds = boost::container::small_vector<Common::SlotId, 8>;

    static constexpr u32 PageBits = 18; // 256 KiB pages
    static constexpr u64 AddressLimit = u64{1} << 40;
    static constexpr u64 NumPages = AddressLimit >> PageBits;
    static constexpr u32 LeafBits = 12; // 4096 pages a leaf, 1024 leaves
    static constexpr u32 NumLeaves = static_cast<u32>(NumPages >> LeafBits);

    /// `readback_linear_images` is the GPU setting of that name (none: read from the settings):
    /// whether images the GPU writes are written back into guest memory.
    TextureCache(const Vk::Instance& instance, Vk::Scheduler& scheduler, Vk::Runtime& runtime,
                 BufferCache& buffer_cache, PageManager& page_manager,
                 std::optional<bool> readback_linear_images = std::nullopt);
    /// The same with the texture replacer's options (tests: its folders, the device's memory).
    TextureCache(const Vk::Instance& instance, Vk::Scheduler& scheduler, Vk::Runtime& runtime,
                 BufferCache& buffer_cache, PageManager& page_manager,
                 std::optional<bool> readback_linear_images,
                 TextureReplacerOptions replacer_options);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    /// The image that holds the binding's surface: an exact match at its address (the one
    /// registered last), else what the overlapping images resolve to (one holding it as a
    /// level and layer, written into the binding's view, or one made to replace them), else a
    /// new registered image. Never none: a surface no image can be
    /// made for (at or past 1 TiB, refused by the device) gets the null image.
    Common::SlotId FindImage(ImageBinding& binding, bool exact_format = false);
    /// FindImage of a surface alone (the presenter's display buffers, passes).
    Common::SlotId FindImage(const ImageInfo& info, bool exact_format = false);
    /// The one registered image at exactly `address` (of `size` when several are); with
    /// `only_gpu_modified` only images the GPU wrote and the CPU did not. None: Invalid.
    Common::SlotId FindImageFromRange(u64 address, u64 size, bool only_gpu_modified);
    /// A shader wrote a buffer that starts at `address`: the images that start there take
    /// their contents from the GPU's copy of the memory before their next use. On the
    /// recording thread (the page table's writer).
    void MarkBufferWrittenAt(u64 address);

    /// The view a shader samples or writes, the image tracked and refreshed first.
    ImageView& FindTexture(Common::SlotId id, ImageBinding& binding);
    /// The view of a colour target; the image counts as written by the GPU.
    ImageView& FindRenderTarget(Common::SlotId id, ImageBinding& binding);
    /// The view of a depth target; makes or finds its stencil image when it has a plane.
    ImageView& FindDepthTarget(Common::SlotId id, ImageBinding& binding);

    // The page table has one writer, the recording thread (registration, freeing, unmapping);
    // CPU-write invalidations may come from other threads and read it under the table lock.
    void RegisterImage(Common::SlotId id);
    void UnregisterImage(Common::SlotId id);
    /// Untracks, unregisters and deletes a registered image; others are left alone.
    void FreeImage(Common::SlotId id);
    /// Marks the image used in this frame (moved to the most recent end of the use list).
    Image& TouchImage(Common::SlotId id);
    Image& GetImage(Common::SlotId id) { return images[id]; }
    /// Whether the id still names an image: a later lookup of the same draw may have merged
    /// an image it found before into another and freed it.
    bool IsImageLive(Common::SlotId id) const { return images.IsValid(id); }
    Common::SlotId NullImageId() const { return null_image_id; }

    /// Watches the image's whole guest range for CPU writes.
    void TrackImage(Common::SlotId id);
    /// Uploads the image's guest contents when the CPU may have changed them (detiled when
    /// tiled); a multisampled or scaled image is never filled from guest memory.
    void RefreshImage(Image& image);
    /// The host wrote [address, address + size) (or is about to; the range is exact): images
    /// over the bytes are marked, those that only share a 4 KiB page with the write stop
    /// watching that page; pending write-backs leave out exactly these bytes.
    void InvalidateMemory(u64 address, u64 size);
    /// A game thread's write faulted at [address, address + size) (its extent unknown past
    /// that): images are marked as above; pending write-backs stop watching the pages, merging
    /// the pages they share with other data against a copy taken now.
    void InvalidateFaultedMemory(u64 address, u64 size);
    /// Invalidation ahead of a game thread's writes that have not happened yet: images over
    /// the range are marked as by a write, but pending write-backs keep their pages (and
    /// their watchers, so the game's real write there still faults and is seen).
    void InvalidateMemoryAhead(u64 address, u64 size);
    /// The range was unmapped: its images go.
    void UnmapMemory(u64 address, u64 size);

    /// The sampler of a descriptor (four words) and compare flag, made on first use; the
    /// border-colour table base (256-byte units) is read for border type 3.
    VkSampler GetSampler(std::span<const u32, 4> words, u64 border_base, bool compare);
    /// The sampler already made for the descriptor (with the border-colour table base of
    /// GetSampler), or none; never makes one, changes nothing (draw workers).
    std::optional<VkSampler> FindSamplerOnWorker(std::span<const u32, 4> words, u64 border_base,
                                                 bool compare) const;
    std::size_t SamplerCount() const { return sampler_map.size(); }

    /// Writes back into guest memory every image the GPU wrote that the game may read (linear
    /// storage images and colour targets, and tiled ones of at most 8 pixels' width), waiting
    /// for the GPU; the images stay GPU-modified.
    void ProcessDownloads();
    std::size_t PendingDownloads() {
        std::scoped_lock lock{downloads_mutex};
        return download_set.size();
    }
    /// Write-backs of released images (the collection's) whose bytes have not reached guest
    /// memory yet. Each keeps a watcher over its guest pages until it runs: a CPU write (or an
    /// unmapping) in the meantime drops the watcher of the pages it touched and the write-back
    /// leaves those pages alone, so it never overwrites newer bytes and a write never faults
    /// again and again on a page no image watches any more.
    std::size_t PendingWriteBacks() const;
    /// Submits the recorded work and waits, at most `timeout`, until no write-back is pending;
    /// whether none is.
    bool WaitForWriteBacks(std::chrono::milliseconds timeout);
    /// Slots of the edge-copy pool not held by an image or a pending write-back.
    std::size_t FreeEdgeCopies() const;
    /// The image figures of the scheduler's memory report (the cache installs them there):
    /// booked image bytes, the texture pools, the images by format.
    Vk::MemoryReportSources MemoryReportFigures() const;

    /// Metadata surfaces (CMASK, FMASK, HTILE) the colour and depth targets named: whether bit
    /// `bit` (a layer) of the entry at `address` is set; false when none is listed there.
    bool HasImageAt(u64 address, u32 bit) const;
    /// The metadata surface listed at exactly the address: {found, kind (0 CMASK, 1 FMASK,
    /// 2 HTILE)}.
    std::pair<bool, u32> LookupMetadata(u64 address) const;

    // What the buffer cache asks over the same memory (the cache attaches itself to it).
    bool HasImageOrMetadata(VAddr address, u64 size) override;
    bool HasMetadataAt(VAddr address) override { return LookupMetadata(address).first; }
    bool ImageStartsAt(VAddr address) override;
    bool SynchronizeMemoryFromImage(Buffer& buffer, VAddr address, u32 size) override;
    void YieldWriteBackPages(VAddr begin, VAddr end) override;
    /// Clears the bits of `mask` in the entry at `address` (the rasterizer's per-layer state).
    void ClearMetaBits(u64 address, u32 mask);
    /// A fill of the metadata surface at `address`: every layer's bit is set and the clear
    /// generation advances. False (nothing changed) when no surface is listed there.
    bool MarkMetaCleared(u64 address);
    u64 MetaClearGeneration() const { return meta_clear_generation; }

    /// The registered images overlapping [begin, end), each once, in page order. On the
    /// recording thread (the table's writer), or under the table lock.
    template <typename Ids>
    void CollectOverlaps(u64 begin, u64 end, Ids& out) const;

    /// The images registered at a page; empty for pages no image touches.
    u32 ImagesInPage(u64 page) const {
        return page < NumPages
                   ? std::atomic_ref<u32>{page_counts[page]}.load(std::memory_order_relaxed)
                   : 0;
    }
    /// The change generation and a page's stamp (the generation of its last change).
    u64 ChangeGeneration() const { return change_generation; }
    u64 PageStamp(u64 page) const;

    /// The current frame tick (advanced by the collection, once a frame).
    u64 FrameTick() const { return frame_tick; }
    void AdvanceFrameTick() { ++frame_tick; }

    /// The once-a-frame maintenance on the recording thread, after ProcessDownloads: the shader
    /// clock, a requested frame dump, texture-quality and shadow-resolution changes, the slot,
    /// memory and sampler sweeps, video-memory compaction; then the frame tick advances.
    void RunGarbageCollector();
    /// The slot sweep's strength for the image and view slots in use; none below a quarter of
    /// 65,535.
    static std::optional<SlotSweep> SlotPressure(u64 images_in_use, u64 views_in_use);
    const CollectionThresholds& Thresholds() const { return thresholds; }
    /// Tests: other thresholds (the device's are large), a clock for the quality wait.
    void SetThresholdsForTest(const CollectionThresholds& t) { thresholds = t; }
    void SetFrameTickForTest(u64 tick) { frame_tick = tick; }
    void SetClockForTest(std::function<u64()> now_ns) { clock = std::move(now_ns); }
    /// Writes a picture of the image into the frame-dump folder under its key (`layers`: one
    /// picture a layer for narrow layered images); whether it wrote one. The texture replacer
    /// installs it; without one the dump writes only its list.
    using PictureWriter = std::function<bool(Image& image, u64 key,
                                             const std::filesystem::path& folder, bool layers)>;
    void SetPictureWriter(PictureWriter writer) { picture_writer = std::move(writer); }
    /// Tests: the folder the frame dumps go into (the user folder's Engine/textures).
    void SetFrameDumpRootForTest(std::filesystem::path root) { dump_root = std::move(root); }
    /// XXH3-64 of the image's guest bytes: the key of a picture the CPU wrote.
    u64 GuestContentHash(const Image& image);
    /// The texture packs and dumps.
    TextureReplacer& Replacer() { return *replacer; }
    /// The frame trace whose traced frames get the images' pictures (null: the process-wide).
    void SetFrameTrace(FrameTrace* trace) { frame_trace = trace; }
    FrameTrace& Trace() const;
    /// Hands the pack pictures read since the last call to their images (once a frame).
    void ApplyReadyPictures();
    /// The frame folder of the last frame dump (empty before the first).
    const std::string& LastFrameDumpFolder() const { return last_dump_folder; }

    /// The entry for a 16-bit hash of the rasterizer's key (made on first use).
    RememberedBinding& RememberedBindingAt(u16 hash);
    /// Remembers what a lookup gave: the image, the binding and the current generation.
    void Remember(RememberedBinding& entry, u64 key, Common::SlotId id,
                  const ImageBinding& binding) const;
    /// The remembered binding when no page of its range changed since it was remembered (it
    /// then adopts the current generation), copied into `out` with the image touched. The
    /// caller tests the binding floor first.
    bool ReuseBinding(RememberedBinding& entry, ImageBinding& out);
    /// The same without the copy: the entry's own binding (valid until the entry is
    /// remembered again), or null.
    const ImageBinding* ReuseBinding(RememberedBinding& entry);
    /// What a draw worker may read while the recording thread changes nothing: the entry for
    /// the hash, or null before the first was made.
    const RememberedBinding* RememberedBindingOnWorker(u16 hash) const {
        return remembered ? &remembered[hash] : nullptr;
    }
    /// Whether ReuseBinding would accept the entry, without adopting the generation or touching
    /// the image (draw workers).
    bool BindingHoldsOnWorker(const RememberedBinding& entry) const;
    /// Bindings remembered before this generation are stale.
    u64 BindingFloor() const { return binding_floor; }
    /// Remembered bindings revalidated after a generation change.
    u64 BindingRevalidations() const { return binding_revalidations; }

    /// The least recently used registered image, and the next more recent one.
    Image* LruHead() const { return lru_head; }

    /// Memory figures of the registered images.
    u64 RegisteredBytes() const { return registered_bytes; }
    u64 RegisteredImages() const { return registered_images; }
    u64 VideoMemoryInUse() const { return video_memory_in_use; }

    struct SamplerRecord {
        SamplerRecord(const Vk::Instance& instance, std::span<const u32, 4> words, bool compare,
                      u8 quality, std::optional<std::array<f32, 4>> border)
            : sampler{instance, words, compare, quality, border} {}
        SamplerRecord* lru_prev = nullptr;
        SamplerRecord* lru_next = nullptr;
        u64 last_used_tick = 0;
        bool in_lru = false;
        u64 key = 0;
        Sampler sampler;
    };

    u32 ImagesInUse() const { return images.LiveCount(); }
    u32 ViewsInUse() const { return views.LiveCount(); }

    Common::SlotVector<Image>& Images() { return images; }
    ImageViews& Views() { return views; }

private:
    struct PageElement {
        u32 address; // guest address >> 8
        u32 size;    // guest bytes (the listed size)
        u32 image_id;
    };
    using PageList = boost::container::small_vector<PageElement, 4>;
    using PageLeaf = std::array<PageList, 1u << LeafBits>;
    using StampLeaf = std::array<u64, 1u << LeafBits>;

    /// The guest range an image is listed over: an unaligned address (a linear-general
    /// target) is listed from the 256-byte boundary below it.
    static std::pair<u64, u64> ListedRange(const ImageInfo& info);

    void RegisterLocked(Common::SlotId id);
    void UnregisterLocked(Common::SlotId id);
    /// Untracks, unregisters and deletes; under the downloads lock and the table lock held
    /// for writing.
    void FreeLocked(Common::SlotId id);
    PageList* FindPage(u64 page) const;
    PageList& GetPage(u64 page);
    void StampPages(u64 address, u64 size);
    void LruAppend(Image& image);
    void LruUnlink(Image& image);
    Common::SlotId CreateImage(const ImageInfo& info);
    /// Under the downloads lock (the image leaves the download set).
    void DeleteImage(Common::SlotId id);
    /// Stops watching; under the image's mutex.
    void UntrackLocked(Image& image);
    void TakeContentHashLocked(Image& image);
    u64 ContentHash(const Image& image);
    void ResetShownBacking(Image& image);
    /// Pastes the picture manifest's pictures for the image after its upload.
    void PlaceManifestPictures(Image& image);
    void NoteImageChanged(const Image& image);
    struct OverlapResult {
        Common::SlotId id{};
        s32 level = -1;
        s32 layer = -1;
    };
    /// What a cached image overlapping a request is to it: the image holding the request (at a
    /// level and layer), a new image replacing it, or nothing; see FindImage.
    OverlapResult ResolveOverlap(const ImageInfo& request, BindingType type,
                                 Common::SlotId cached, Common::SlotId merged);
    /// A new registered image for the request, filled from guest memory and then from the
    /// cached image, which goes.
    Common::SlotId ReplaceImage(const ImageInfo& info, Common::SlotId cached);
    /// Not handed out for GPU work for 33 scheduler ticks.
    bool IsStale(const Image& image) const;
    void DropIfStale(Common::SlotId id);
    void NoteDownloadCandidate(Common::SlotId id);
    /// Lists a metadata surface (kind 0 CMASK, 1 FMASK, 2 HTILE) unless listed already.
    void AddMetadata(u64 address, u32 kind, u32 mask);
    static std::pair<u32, u64> MetaFilterBit(u64 address);
    /// Copies a GPU-written image back into guest memory: at once, waiting for the GPU
    /// (`synchronous`), or queued to run on the scheduler's priority thread once the GPU has
    /// passed the copy (the collection's, which must not stall the frame).
    void DownloadImageMemory(Common::SlotId id, bool synchronous);
    /// The images part of InvalidateMemory; `keep_gpu_written` passes over images the GPU
    /// wrote, whose bytes are newer than those being written (a landing write-back's).
    void InvalidateImages(u64 address, u64 size, bool keep_gpu_written = false);
    /// Pending write-backs leave out the 4 KiB pages of [begin, end) and stop watching them.
    /// Takes no table or image lock; allocates nothing.
    void SkipWriteBackPages(u64 begin, u64 end);
    /// A game thread's write faulted on the 4 KiB pages of [begin, end), before it lands:
    /// pending write-backs stop watching them; on a page a write-back shares with other data
    /// the guest bytes under its own part are copied first, and it later writes only the bytes
    /// the CPU has left as they were; any other page is left out. Takes no table or image
    /// lock; allocates nothing (it runs in the fault handler).
    void FaultWriteBackPages(u64 begin, u64 end);
    /// Bytes [begin, end) were written (or are about to be) by the host, which names them
    /// exactly: pending write-backs leave out just those bytes, and stop watching only the
    /// pages whose part they cover whole.
    void NoteWriteBackBytes(u64 begin, u64 end);
    /// Queues the write-back of the image's bytes the GPU is copying into `staging`, watching
    /// their pages; nothing (the staging memory given back) when a CPU write met the image.
    /// The image's edge copies go with it.
    void QueueWriteBack(Image& image, const Vk::StagingAllocation& staging);
    /// Writes `size` bytes of the image's guest range from `src` into guest memory and marks
    /// them host-written; on an edge page the image holds a copy of, only bytes still as
    /// copied are written (and the copy follows). Takes the image's mutex.
    void WriteImageBytes(Image& image, const u8* src, u64 size);
    /// A copy of the guest bytes [begin, begin + size) (within one 4 KiB page) into a free slot
    /// of the edge-copy pool; 0 when the pool is used up. Allocates nothing.
    u16 TakeEdgeCopy(u64 begin, u64 size);
    void GiveEdgeCopy(u16& slot);
    /// The image's copies go back to the pool (its pages watched again, or the image gone).
    void GiveEdgeCopiesLocked(Image& image, bool head, bool tail);
    /// Copies the image's part [begin, begin + size) of an edge page (`edge` 0 first, 1 last)
    /// when the GPU wrote the image and it has none yet.
    void KeepEdgeCopyLocked(Image& image, int edge, u64 begin, u64 size);
    /// Whether the image's edge copies cover every byte of it no longer watched (a write-back
    /// can then merge those pages instead of giving up).
    bool EdgeCopiesCoverUntrackedLocked(const Image& image) const;
    struct WriteBackQueue;
    void OpenWriteBacks();
    /// Drops what is still pending (its watchers, its staging memory); later runs find the
    /// queue closed.
    void CloseWriteBacks();
    static void RunWriteBack(const std::shared_ptr<WriteBackQueue>& queue, u64 serial,
                             TextureCache* cache);
    Common::SlotId IdOf(const Image& image) {
        return Common::SlotId{static_cast<u32>(&image - &images[Common::SlotId{0}])};
    }
    // The collection's steps.
    void ApplyQualityChange();
    void ApplyShadowChange();
    void RefreshMemoryEstimate();
    /// The same without the memory-budget extension, from the allocator's own figures.
    void RefreshMemoryEstimateFromAllocator();
    /// The allocator's budgets of the device-local heaps, summed.
    u64 AllocatorBudget() const;
    void CollectImagesForSlots();
    struct MemorySweep {
        u64 limit = 0;
        bool pressured = false;
        bool critical = false;
    };
    void CollectImagesForMemory(u64 threshold, MemorySweep& sweep);
    /// After a refused image allocation: frees at once the images not used in the last two
    /// frames (the GPU is waited for first); whether any went.
    bool RelieveMemory();
    void CollectSamplers(u64 threshold, u64 limit);
    void CompactVram();
    void DumpRecentImages();
    /// Frees an image the collection chose: a GPU-only one is written back first when asked.
    void ReleaseForCollection(Common::SlotId id, bool write_back);
    /// The sampler key: the descriptor's hash with the quality and compare flag (and, for a
    /// border-colour type 3, the colour read).
    static u64 SamplerKey(std::span<const u32, 4> words, bool compare, u8 quality,
                          const std::optional<std::array<f32, 4>>& border);
    static u32 FrontSlot(std::span<const u32, 4> words, bool compare);
    std::optional<std::array<f32, 4>> ReadBorderColour(std::span<const u32, 4> words,
                                                       u64 border_base);

    const Vk::Instance& instance;
    Vk::Scheduler& scheduler;
    Vk::Runtime& runtime;
    BufferCache& buffer_cache;
    PageManager& page_manager;

    // Lock order, each taken only under those before it:
    //   1. `downloads_mutex` (held over a synchronous download, which notes its bytes in the
    //      write-back queue and writes under the image's mutex; freeing an image takes it
    //      first, since the image leaves the download set);
    //   2. the write-back queue's mutex (a landing write-back invalidates images);
    //   3. `table_mutex` (shared or exclusive);
    //   4. an image's mutex (one at a time);
    //   5. the edge-copy pool's mutex, a leaf: nothing is taken under it.
    // `meta_mutex` is a leaf too. Beneath them all come the buffer cache's tracker regions
    // and the page manager's block locks; the buffer cache's readback delivery reaches the
    // queue (2) under its readback's mutex, its delivery lock and its image-link lock (a
    // download under the last two), and holds no lock of the list when it calls in
    // otherwise. The fault handler's path takes 3 to 5, then 2, never nested.
    mutable std::shared_mutex table_mutex;
    std::array<std::unique_ptr<PageLeaf>, NumLeaves> page_table{};
    std::array<std::unique_ptr<StampLeaf>, NumLeaves> stamp_table{};
    struct FreeWithFree {
        void operator()(u32* p) const { std::free(p); }
    };
    /// Images over each guest page, read and written through std::atomic_ref.
    std::unique_ptr<u32[], FreeWithFree> page_counts;
    Common::SlotVector<Image> images{162};
    ImageViews views{32};
    std::unique_ptr<TileManager> tile_manager;
    std::unique_ptr<TextureReplacer> replacer;
    FrameTrace* frame_trace = nullptr;
    Common::SlotId null_image_id;
    bool readback_linear = false;
    std::unordered_map<u64, u64> metadata; // address -> kind | mask << 32
    /// The metadata list and its filter: the recording thread changes them, the buffer
    /// cache's questions (draw workers among them) read them.
    mutable std::shared_mutex meta_mutex;
    std::array<u64, 1024> meta_filter{};
    std::mutex downloads_mutex;
    std::vector<u32> download_set; // image ids, each once
    // Shared with the queued operations, which may run after the cache is gone (they then find
    // it closed). Its mutex is second in the lock order above.
    std::shared_ptr<WriteBackQueue> write_backs;

    struct FrontEntry {
        std::array<u32, 4> words{};
        u8 compare = 0;
        u64 tick = ~u64{0};
        VkSampler sampler = VK_NULL_HANDLE;
        bool border_table = false; // answers only with the same table base
        u64 border_base = 0;
    };
    Common::SlotVector<SamplerRecord> samplers{3};
    std::unordered_map<u64, u32> sampler_map;
    std::array<FrontEntry, 64> sampler_front{};
    SamplerRecord* sampler_lru_head = nullptr;
    SamplerRecord* sampler_lru_tail = nullptr;

    u64 change_generation = 1;
    u64 binding_floor = 0;
    u64 binding_revalidations = 0;
    std::unique_ptr<RememberedBinding[]> remembered;
    CollectionThresholds thresholds;
    std::function<u64()> clock;
    std::optional<u64> first_run_ns;
    u64 last_slots_report = 0;
    bool slots_reported = false;
    u64 last_compaction = 0;
    std::unordered_map<u64, u64> compaction_map; // device memory -> tick given back
    std::string last_dump_folder;
    PictureWriter picture_writer;
    std::filesystem::path dump_root;
    u64 meta_clear_generation = 0;
    u64 frame_tick = 0;
    Image* lru_head = nullptr;
    Image* lru_tail = nullptr;
    u64 video_memory_in_use = 0;
    /// AllocatorBudget() when the cache was made.
    u64 allocator_budget_at_start = 0;
    u64 registered_bytes = 0;
    u64 registered_images = 0;
};

template <typename Ids>
void TextureCache::CollectOverlaps(u64 begin, u64 end, Ids& out) const {
    if (begin >= end || begin >= AddressLimit) {
        return;
    }
    end = std::min(end, AddressLimit);
    const u64 first = begin >> PageBits;
    const u64 last = (end - 1) >> PageBits;
    for (u64 page = first; page <= last; ++page) {
        const PageList* list = FindPage(page);
        if (!list) {
            continue;
        }
        for (const PageElement& e : *list) {
            const u64 a = u64{e.address} << 8;
            const u64 s = e.size;
            if (a < end && begin < a + s && std::max(first, a >> PageBits) == page) {
                out.push_back(Common::SlotId{e.image_id});
            }
        }
    }
}

} // namespace Render
