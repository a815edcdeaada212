/*
 * Answers requests for guest memory with a buffer and offset that the GPU can bind. ObtainBuffer
 * sends a request either through the stream ring, as a copy of guest bytes, or to an arena window
 * that mirrors the guest range, after making its blocks resident and uploading what the CPU
 * changed. Arenas map granules of guest space to windows, and a page table on the GPU holds the
 * device addresses behind resident blocks. The page tracker tells which pages are clean or newer
 * on the GPU. Flip counts, ticks and generation counters limit how long cached answers hold.
 */
#include "render/buffer_cache/buffer_cache.h"
#include "render/buffer_cache/fault_manager.h"

#include <algorithm>
#include <x86intrin.h>
#include <bit>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/perf_counters.h"
#include "common/logging/log.h"
#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/perf.h"
#include "core/emulator_settings.h"
#include "core/memory.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/rasterizer.h"
#include "render/page_manager.h"
#include "render/vulkan/vk_device_lost.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

namespace {

// Lines of one kind of refused request logged per process.
constexpr u32 RefusalLines = 16;

// A failed copy zero-fills the whole destination, so an upload of unreadable guest memory carries
// zeros rather than whatever the staging memory held.
void ReadBacking(void* context, VAddr address, u8* dst, u64 size) {
    auto* const memory = static_cast<Core::MemoryManager*>(context);
    if (!memory->CopyFromBacking(address, dst, size)) {
        std::fill_n(dst, size, u8{0});
    }
}

bool WriteBacking(void* context, VAddr address, const u8* src, u64 size) {
    return static_cast<Core::MemoryManager*>(context)->TryWriteBacking(address, src, size);
}

bool LogRefusal(std::atomic<u32>& count) {
    return count.fetch_add(1, std::memory_order_relaxed) < RefusalLines;
}

/// The part of [address, address + size) below 1 TiB; size 0 when there is none.
std::pair<VAddr, u64> BelowLimit(VAddr address, u64 size) {
    if (address >= DenseArenas::AddressLimit) {
        return {address, 0};
    }
    // Subtracting from the limit cannot wrap, which adding address and size could. A range
    // starting 0x1000 below the limit with size 0x3000 comes back with size 0x1000.
    return {address, std::min(size, DenseArenas::AddressLimit - address)};
}

std::atomic<u32> out_of_range_lines{0};
std::atomic<u32> no_window_lines{0};

/// A path with an A/B variant: off in the windows where the variant is off.
bool AbOn(bool selected) {
    // False just when this variant is selected and the current window is an off one; a path whose
    // variant was not selected stays on throughout.
    return !(selected && Common::Perf::AbOffWindow.load(std::memory_order_relaxed));
}

bool SmallRewriteAlwaysEnabled() {
    // The switch and the variant are read once, at the first call, and kept in statics. AbOn loads
    // the window flag anew, so the answer can still change while running.
    static const bool on = Common::IsEnvSwitchOn("VANTOR_SMALL_REWRITE_ALWAYS", true);
    static const bool ab = Common::IsAbVariant("small_rewrite_always");
    return on && AbOn(ab);
}

bool SmallStreamEnabled() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_SMALL_STREAM", true);
    static const bool ab = Common::IsAbVariant("small_stream");
    return on && AbOn(ab);
}

bool WrittenMemoRangesEnabled() {
    static const bool ab = Common::IsAbVariant("written_memo_ranges");
    return AbOn(ab);
}

bool ReadUploadedFastEnabled() {
    static const bool ab = Common::IsAbVariant("read_uploaded_fast");
    return AbOn(ab);
}

bool WrittenMemoEnabled() {
    static const bool ab = Common::IsAbVariant("written_memo");
    return AbOn(ab);
}

bool WrittenRangesFastEnabled() {
    static const bool ab = Common::IsAbVariant("written_ranges_fast");
    return AbOn(ab);
}

bool StreamDedupeEnabled() {
    static const bool on = Common::IsEnvSwitchOn("VANTOR_STREAM_DEDUPE", true);
    static const bool ab = Common::IsAbVariant("stream_dedupe");
    return on && AbOn(ab);
}

u32 ReadbacksModeSetting() {
    return EmulatorSettingsImpl::GetInstance()->GetReadbacksMode();
}

PageTracker::Sources TrackerSources(PageTracker::Sources sources, AmdGpu::Liverpool* liverpool) {
    if (!sources.sync_points && liverpool) {
        sources.sync_points = &liverpool->sync_epoch;
    }
    return sources;
}

/// Sparse arenas when there is a binder (the options' or the device's), else dense windows.
std::unique_ptr<ArenaSet> MakeArenas(const Vk::Instance& instance, Vk::Runtime& runtime,
                                     const BufferCache::Options& options) {
    // A factory in the options replaces the device's own binder, and it may return null: that too
    // ends in dense windows, with a budget of 0 standing for the device's VRAM budget.
    std::unique_ptr<SparseBinder> binder;
    if (options.sparse_binder) {
        binder = options.sparse_binder();
    } else {
        binder = VulkanSparseBinder::Create(instance, BufferCache::BlockBits);
    }
    if (binder) {
        return std::make_unique<SparseArenas>(std::move(binder), BufferCache::BlockBits);
    }
    return std::make_unique<DenseArenas>(
        instance, runtime, options.arena_budget ? options.arena_budget : instance.GetVramBudget());
}

} // namespace

ArenaSet::ArenaSet() : table{std::make_unique<std::atomic<Buffer*>[]>(NumGranules)} {}

ArenaSet::~ArenaSet() = default;

// Points granules g0 to g1 at the new buffer, then retires the windows it replaces. All pointers
// in replaced must be in live, as the search result is dereferenced directly. Retired windows stay
// alive because copies recorded from them may not have run yet and created still lists their
// addresses.
Buffer* ArenaSet::Adopt(std::unique_ptr<Buffer> made, std::span<Buffer* const> replaced, u64 g0,
                        u64 g1) {
    Buffer* const buffer = made.get();
    created.push_back(buffer);
    for (u64 g = g0; g <= g1; ++g) {
        table[g].store(buffer, std::memory_order_release);
    }
    for (Buffer* old : replaced) {
        const auto it = std::find_if(live.begin(), live.end(),
                                     [&](const auto& w) { return w.get() == old; });
        retired.push_back(std::move(*it));
        live.erase(it);
    }
    live.push_back(std::move(made));
    return buffer;
}

// The upper bound is one past the last byte. Retired windows are left out, and with no live window
// both bounds are 0, an empty range.
std::pair<u64, u64> ArenaSet::DeviceBounds() const {
    if (live.empty()) {
        return {0, 0};
    }
    u64 lowest = ~u64{0};
    u64 highest = 0;
    for (const auto& buffer : live) {
        const u64 d = buffer->BufferDeviceAddress();
        lowest = std::min(lowest, d);
        highest = std::max(highest, d + buffer->SizeBytes());
    }
    return {lowest, highest};
}

DenseArenas::DenseArenas(const Vk::Instance& instance_, Vk::Runtime& runtime_, u64 budget_)
    : instance{instance_}, runtime{runtime_}, budget{budget_} {}

DenseArenas::~DenseArenas() = default;

Buffer* DenseArenas::GetArena(VAddr address, u64 size) {
    // Written as a subtraction so that address + size cannot wrap; size 0 is refused because g1 is
    // computed from address + size - 1.
    if (size == 0 || address >= AddressLimit || AddressLimit - address < size) {
        return nullptr;
    }
    const u64 g0 = address >> GranuleBits;
    const u64 g1 = (address + size - 1) >> GranuleBits;
    Buffer* const first = table[g0].load(std::memory_order_relaxed);
    if (first && first == table[g1].load(std::memory_order_relaxed)) {
        return first; // windows are runs: both ends in one means all between are
    }
    // The new window covers the request and every window it touches, whole.
    u64 lo = g0;
    u64 hi = g1;
    std::vector<Buffer*> old;
    // hi can grow inside the loop, so a window touched at the request's end pulls in its whole run
    // and the walk goes on over it. For a request in granules 3 to 4 and a window on 1 to 3, lo
    // becomes 1 and hi stays 4: the new window has four granules, 256 MiB. Lowering lo needs no
    // second walk, as the granules below g0 belong to the window just found.
    for (u64 g = lo; g <= hi; ++g) {
        Buffer* const window = table[g].load(std::memory_order_relaxed);
        if (!window || std::find(old.begin(), old.end(), window) != old.end()) {
            continue;
        }
        old.push_back(window);
        lo = std::min(lo, window->CpuAddr() >> GranuleBits);
        hi = std::max(hi, (window->CpuAddr() + window->SizeBytes() - 1) >> GranuleBits);
        if ((hi - lo + 1) << GranuleBits > MaxWindow) {
            return nullptr;
        }
    }
    const u64 span = (hi - lo + 1) << GranuleBits;
    u64 old_bytes = 0;
    for (const Buffer* window : old) {
        old_bytes += window->SizeBytes();
    }
    // The windows about to be replaced are taken out of the sum before the new span goes in, so a
    // merge is charged for its growth alone. With 256 MiB live, of which 128 are replaced by 192,
    // the check is against 320.
    if (span > MaxWindow || live_bytes - old_bytes + span > budget) {
        return nullptr;
    }
    if (!old.empty()) {
        LOG_WARNING(Render, "Migrating arena");
    }
    auto window = std::make_unique<Buffer>(instance, lo << GranuleBits, span,
                                           MemoryUsage::DeviceLocal, "Arena window");
    // Old contents go to the same guest offset in the new window, because data the GPU wrote there
    // may exist nowhere else.
    for (Buffer* source : old) {
        const VkBufferCopy region{0, source->CpuAddr() - window->CpuAddr(), source->SizeBytes()};
        runtime.CopyBuffer(*source, *window, {&region, 1});
    }
    live_bytes = live_bytes - old_bytes + span;
    return Adopt(std::move(window), old, lo, hi);
}

// Members initialise in the class's declaration order, not in the order written here. tracker
// moves options.sources away, so members that read it, such as flips, have to be declared earlier.
BufferCache::BufferCache(const Vk::Instance& instance_, Vk::Scheduler& scheduler_,
                         Vk::Runtime& runtime_, PageManager& page_manager_, Options options)
    : instance{instance_}, runtime{runtime_}, scheduler{scheduler_}, page_manager{page_manager_},
      post_ordered{std::move(options.post_ordered)},
      post_priority{std::move(options.post_priority)},
      on_gpu_thread{std::move(options.on_gpu_thread)},
      flips{options.sources.flips ? options.sources.flips : &Common::Perf::FrameCounter()},
      sync_points{options.liverpool ? &options.liverpool->sync_epoch
                  : options.sources.sync_points ? options.sources.sync_points
                                                : &g_sync_point_count},
      stream_writes{options.liverpool ? &options.liverpool->write_epoch : nullptr},
      reader{options.guest.reader ? options.guest.reader : &ReadBacking},
      writer{options.guest.writer ? options.guest.writer : &WriteBacking},
      reader_context{options.guest.reader ? options.guest.context : Core::GetMemoryManager()},
      backing_memory{options.guest.reader ? nullptr : Core::GetMemoryManager()},
      copies{options.guest.copies ? *options.guest.copies : CopyPool::Get()},
      tracker{page_manager_, options.readbacks_mode.value_or(ReadbacksModeSetting()),
              TrackerSources(std::move(options.sources), options.liverpool)},
      stream_buffer{instance_, scheduler_, MemoryUsage::Stream, StreamBufferSize},
      gds_buffer{instance_, 0, GdsBufferSize, MemoryUsage::Stream, "GDS Buffer"},
      null_buffer{instance_, 0, NullBufferSize, MemoryUsage::DeviceLocal, "Null Buffer"},
      arena_set{MakeArenas(instance_, runtime_, options)}, arenas{*arena_set},
      bda_table{instance_, 0, BdaTableSize, MemoryUsage::DeviceLocal, "BDA Page Table Buffer"},
      resident_granules{std::make_unique<std::atomic<u64>[]>(NumResidencyGranules / 64)},
      ever_used{std::make_unique<std::atomic<u64>[]>(NumBlocks / 64)},
      recently_used{std::make_unique<std::atomic<u64>[]>(NumBlocks / 64)} {
    instance.LogVramAt("stream buffer made");
    in_place_hazard_checks = options.in_place_hazard_checks.value_or(
        Common::IsEnvSwitchOn("VANTOR_IN_PLACE_HAZARD", false));
    const auto& limits = instance.GetProperties().limits;
    // Stream copies may be bound as storage or uniform buffers, so their offset must satisfy both
    // device limits. Vulkan requires these to be powers of two, so the larger is a multiple of the
    // smaller.
    stream_alignment = std::max<u64>({limits.minStorageBufferOffsetAlignment,
                                      limits.minUniformBufferOffsetAlignment, 4});
    runtime.FillBuffer(null_buffer, 0, NullBufferSize, 0);
    runtime.FillBuffer(bda_table, 0, BdaTableSize, 0);
    // The GDS starts cleared, as the console's does: a game that reads a counter before it
    // writes one gets 0, never what the device memory held before.
    runtime.FillBuffer(gds_buffer, 0, GdsBufferSize, 0);
    // Callbacks given in the options take precedence; the command processor fills the gaps. A draw
    // recorder thread counts as the GPU thread here.
    if (AmdGpu::Liverpool* const liverpool = options.liverpool) {
        if (!post_ordered) {
            post_ordered = [liverpool](Common::UniqueFunction<void> fn) {
                liverpool->SendOrderedCommand(std::move(fn));
            };
        }
        if (!post_priority) {
            post_priority = [liverpool](Common::UniqueFunction<void> fn) {
                liverpool->SendPriorityCommand(std::move(fn));
            };
        }
        if (!on_gpu_thread) {
            on_gpu_thread = [liverpool] {
                return liverpool->IsGpuThread() || AmdGpu::OnDrawRecorderThread;
            };
        }
    }
    if (!post_priority) {
        post_priority = post_ordered;
    }
    track_written_bindings = Common::IsEnvSwitchOn("VANTOR_TRACK_WRITTEN_BINDINGS", false);
    fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, BlockBits,
                                                   DenseArenas::AddressLimit >> BlockBits);
    if (options.writer_thread) {
        writer_thread =
            std::jthread{[this](std::stop_token stop) { ReadbackWriterThread(stop); }};
    }
    Vk::GetDeviceLostReporter().SetDescriber(
        [this](u64 device_address) { return DescribeDeviceAddress(device_address); });
    PublishForHook(this);
}

// The writer thread is joined before the members it uses are torn down, and the describer is
// cleared because its lambda holds this pointer.
BufferCache::~BufferCache() {
    UnpublishForHook(this);
    Stop();
    Vk::GetDeviceLostReporter().SetDescriber({});
}

// Can be called more than once: after join the thread is no longer joinable. The join blocks until
// ReadbackWriterThread honours the stop token.
void BufferCache::Stop() {
    if (writer_thread.joinable()) {
        writer_thread.request_stop();
        writer_thread.join();
    }
}

void BufferCache::AttachImages(BufferImageLink* images) {
    // The exclusive lock waits out calls into the link, which hold the shared lock while they run.
    // Once AttachImages(nullptr) returns, no call from here is still inside the old link.
    std::unique_lock lock{images_mutex};
    image_link = images;
}

bool BufferCache::HasImageOrMetadata(VAddr address, u64 size) const {
    std::shared_lock lock{images_mutex};
    return image_link && image_link->HasImageOrMetadata(address, size);
}

void BufferCache::YieldWriteBackPages(VAddr address, u64 size) {
    std::shared_lock lock{images_mutex};
    if (image_link && size != 0) {
        // Rounded outwards to whole pages: with 0x1000-byte pages, 0x1ff0+0x20 becomes 0x1000 to
        // 0x3000.
        const VAddr begin = address & ~(PageTracker::PageSize - 1);
        const VAddr end = (address + size + PageTracker::PageSize - 1) & ~(PageTracker::PageSize - 1);
        image_link->YieldWriteBackPages(begin, end);
    }
}

void BufferCache::ReadGuest(VAddr address, u8* dst, u64 size) {
    reader(reader_context, address, dst, size);
}

// Tries the cheap answers first and falls through to the long path: small reads, clean resident
// reads, rewritten bindings, the written memo, then upload in place. The streaming branches copy
// guest memory, so they are valid just where the GPU holds nothing newer; a new branch of that
// kind needs the same test.
void BufferCache::ObtainBuffer(ObtainResult& out, VAddr address, u32 size, bool is_written,
                               bool is_texel_buffer, bool is_binding) {
    // Set up front so that the early returns leave something bindable: the null buffer,
    // zero-filled at construction, at offset 0.
    out = {&null_buffer, 0};
    if (size == 0) {
        return;
    }
    if (address >= DenseArenas::AddressLimit || DenseArenas::AddressLimit - address < size) {
        if (LogRefusal(out_of_range_lines)) {
            LOG_WARNING(Render, "Buffer request {:#x}+{:#x} lies past the guest space",
                        address, size);
        }
        return;
    }
    const VAddr end = address + size;
    const u64 first = address >> BlockBits;
    const u64 last = (end - 1) >> BlockBits;
    const u64 flip = Flip();
    const bool hot_on = tracker.HotPagesEnabled();
    const auto refuse = [&] {
        if (LogRefusal(no_window_lines)) {
            LOG_ERROR(Render, "No arena window can hold {:#x}+{:#x} ({} MB in windows)",
                      address, size, arenas.LiveBytes() >> 20);
        }
    };
    const auto answer = [&](Buffer& arena) { out = {&arena, address - arena.CpuAddr()}; };
    if (is_written) {
        AttributeWriteToShader(address, end);
    }

    // Small reads the GPU holds nothing newer of.
    if (!is_written && size <= SmallRead && !tracker.IsRangeGpuModified(address, size)) {
        if (!is_binding || is_texel_buffer) {
            StreamCopy(out, address, size);
            return;
        }
        Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
        counters.Add(Common::Perf::Counter::SmallBuffersBound);
        Buffer* const arena = GetArena(address, size);
        if (!arena) {
            refuse();
            return;
        }
        const u64 offset = address - arena->CpuAddr();
        // Written since the last barrier: reading it in place needs one; the stream does not.
        if (runtime.ReadHazard(*arena, offset, size)) {
            StreamCopy(out, address, size);
            return;
        }
        // What remains is whether the arena needs an upload. A clean range, or a hot one while hot
        // pages are enabled, is read in place; otherwise the choices are a stream copy within a
        // budget or an upload, which may need a barrier amid the current commands.
        if (!tracker.IsRangeClean(address, size) && !(hot_on && tracker.IsRangeHot(address, size))) {
            if (tracker.IsRangeRewritten(address, size)) {
                bool first_this_flip;
                {
                    std::scoped_lock lock{page_use_mutex};
                    // There are 4096 slots, indexed by the low 12 bits of the page number. Two
                    // pages 16 MiB apart share a slot and evict each other, which can make a page
                    // count as first again; that costs one more copy and no wrong data.
                    FlipMemoSlot& slot = small_read_memo[(address >> 12) & 0xfff];
                    first_this_flip = slot.key != address >> 12 || slot.flip != flip;
                    if (first_this_flip) {
                        slot = {address >> 12, flip};
                    }
                }
                if (first_this_flip) {
                    counters.Add(Common::Perf::Counter::SmallBuffersRewritten);
                    StreamCopy(out, address, size);
                    return;
                }
                if (size <= PageTracker::PageSize && SmallRewriteAlwaysEnabled() &&
                    SpendShared(small_rewrite_budget, flip, size, SmallRewriteBudget)) {
                    counters.Add(Common::Perf::Counter::SmallBuffersRewritten);
                    counters.Add(Common::Perf::Counter::SmallBuffersRewrittenAgain);
                    StreamCopy(out, address, size);
                    return;
                }
            }
            // The order of the tests matters: SpendShared charges the budget itself, so it comes
            // last, after the conditions that could still reject the copy.
            if (SmallStreamEnabled() && UsedByCurrentCommands(*arena, offset, size) &&
                SpendShared(small_stream_budget, flip, size, SmallStreamBudget)) {
                counters.Add(Common::Perf::Counter::SmallBuffersKeptInPass);
                StreamCopy(out, address, size);
                return;
            }
            EnsureResident(*arena, first, last);
            UploadPages(*arena, address, size, false, false);
            counters.Add(Common::Perf::Counter::SmallBuffersUploaded);
        } else {
            counters.Add(Common::Perf::Counter::SmallBuffersInPlace);
        }
        MarkPagesUsed(first, last);
        answer(*arena);
        return;
    }

    // A clean resident read: nothing to upload, nothing to change.
    if (!is_written && !is_texel_buffer && ReadUploadedFastEnabled()) {
        // Windows are contiguous, so finding the same one at both ends shows that it covers the
        // middle. If a test fails, the request goes on to the branches below with nothing changed.
        Buffer* const arena = arenas.Find(address);
        if (arena && arena == arenas.Find(end - 1) && IsResident(first, last) &&
            tracker.IsRangeClean(address, size)) {
            MarkPagesUsed(first, last);
            answer(*arena);
            return;
        }
    }

    // Bindings of memory the CPU just rewrote: copied once a flip through the stream buffer,
    // within a budget, instead of uploading in place.
    if (!is_written && size <= RewrittenReadLimit && is_binding &&
        tracker.IsRangeRewritten(address, size) && !tracker.IsRangeGpuModified(address, size)) {
        // A texel request with an image behind it must reach UploadPages, which may copy the
        // image's contents into the buffer; guest memory could lack them.
        const bool image_behind = is_texel_buffer && HasImageOrMetadata(address, size);
        bool stream = false;
        if (!image_behind) {
            std::scoped_lock lock{page_use_mutex};
            FlipMemoSlot& slot = rewritten_read_memo[(address >> 8) & 0x3ff];
            // The memo is tested before the budget, so a repeat in the same flip is not charged.
            // The slot is filled just when the copy is paid for; a repeat then goes on to the
            // in-place path, which can serve further reads.
            if (!(slot.key == address && slot.flip == flip) &&
                Spend(rewritten_read_budget, flip, size, RewrittenReadBudget)) {
                slot = {address, flip};
                stream = true;
            }
        }
        if (stream) {
            Common::Perf::CurrentThreadCounters().Add(
                Common::Perf::Counter::RewrittenBuffersCopied);
            StreamCopy(out, address, size);
            return;
        }
    }

    // Written requests: the memo of earlier written bindings, then the written ranges.
    const u64 generation = g_gpu_clear_generation.load(std::memory_order_relaxed);
    WrittenMemoSlot* slot = nullptr;
    // With stale_read_dispatch set the memo is skipped, since RecordExposureWrite runs on the long
    // path alone; slot stays null, so nothing is stored either.
    if (is_written && !stale_read_dispatch && WrittenMemoEnabled()) {
        const u32 a32 = static_cast<u32>(address);
        slot = &written_memo[((a32 >> 8) ^ (a32 >> 20) ^ size) & 511];
        const u64 start = __rdtsc();
        const bool ready = WrittenFastPath(out, address, size, is_texel_buffer, *slot, generation);
        ranges_ticks.fetch_add(__rdtsc() - start, std::memory_order_relaxed);
        if (ready) {
            return;
        }
    }

    Buffer* const arena = GetArena(address, size);
    if (!arena) {
        refuse();
        return;
    }
    const u64 offset = address - arena->CpuAddr();
    const bool hot = hot_on && tracker.IsRangeHot(address, size);
    // Small reads of CPU-changed memory the command buffer already uses: in-place uploads
    // would need a barrier inside it.
    if (!is_written && !is_texel_buffer && size <= SmallStreamLimit && SmallStreamEnabled() &&
        !hot && !tracker.IsRangeClean(address, size) &&
        !tracker.IsRangeGpuModified(address, size) &&
        UsedByCurrentCommands(*arena, offset, size) &&
        SpendShared(small_stream_budget, flip, size, SmallStreamBudget)) {
        Common::Perf::CurrentThreadCounters().Add(Common::Perf::Counter::LargerBuffersKeptInPass);
        StreamCopy(out, address, size);
        return;
    }
    if (!is_written) {
        EnsureResident(*arena, first, last);
        // Texel reads go through UploadPages even when hot, because that call also brings in image
        // contents.
        if (is_texel_buffer || !hot) {
            UploadPages(*arena, address, size, false, is_texel_buffer);
        }
    } else {
        // Same steps as a read, plus the bookkeeping of a write: readbacks of the range are made
        // stale first, then the tracker learns of the write through UploadPages. The time stamps
        // split the cost into residency, synchronisation and range bookkeeping.
        const u64 resident_start = __rdtsc();
        EnsureResident(*arena, first, last);
        const u64 sync_start = __rdtsc();
        MarkReadbacksStale(address, size);
        UploadPages(*arena, address, size, true, is_texel_buffer);
        const u64 ranges_start = __rdtsc();
        const auto range = boost::icl::interval<VAddr>::right_open(address, end);
        if (!boost::icl::contains(written_ranges, range)) {
            written_ranges.add(range);
        }
        resident_ticks.fetch_add(sync_start - resident_start, std::memory_order_relaxed);
        sync_ticks.fetch_add(ranges_start - sync_start, std::memory_order_relaxed);
        ranges_ticks.fetch_add(__rdtsc() - ranges_start, std::memory_order_relaxed);
        if (stale_read_dispatch) {
            RecordExposureWrite(address, size);
        }
        if (track_written_bindings) {
            NoteWriteBinding(address, size);
        }
        // generation was read before the upload. If it has moved on meanwhile, the slot keeps the
        // older number and the next request has to check the written ranges again.
        if (slot) {
            *slot = {address, size, is_texel_buffer, arena, generation};
        }
    }
    answer(*arena);
}

// The first request of a new flip resets the counter. A refusal charges nothing, so a smaller
// request can still fit: with a limit of 100 and 80 spent, 30 is refused and 20 is accepted. The
// caller holds page_use_mutex.
bool BufferCache::Spend(FlipBudget& budget, u64 flip, u64 n, u64 limit) {
    if (budget.flip != flip) {
        budget = {flip, 0};
    }
    if (budget.bytes + n > limit) {
        return false;
    }
    budget.bytes += n;
    return true;
}

bool BufferCache::SpendShared(FlipBudget& budget, u64 flip, u64 n, u64 limit) {
    std::scoped_lock lock{page_use_mutex};
    return Spend(budget, flip, n, limit);
}

// An upload recorded without tracking in this command buffer makes the answer true for any range,
// since the tracker cannot rule it out.
bool BufferCache::UsedByCurrentCommands(Buffer& buffer, u64 offset, u64 size) const {
    const u64 serial = scheduler.CommandBufferSerial();
    return runtime.untracked_upload_serial == serial ||
           buffer.UseTracker().Overlaps(offset, offset + size, serial);
}

// Two shortcuts for written bindings. The memo slot answers a repeat of the same binding; failing
// that, the range may still lie in memory already written and clean, in which case the slot is
// refilled. A false result leaves out alone and sends the caller down the long path. size must not
// be 0, as the last block is taken from address + size - 1.
bool BufferCache::WrittenFastPath(ObtainResult& out, VAddr address, u32 size,
                                  bool is_texel_buffer, WrittenMemoSlot& slot, u64 generation) {
    // A window replaced by a migration no longer holds the range: the slot is stale then.
    if (slot.address == address && slot.size == size && slot.is_texel_buffer == is_texel_buffer &&
        slot.generation != ~u64{0} && arenas.Find(address) == slot.buffer &&
        tracker.IsRangeClean(address, size) &&
        (slot.generation == generation ||
         (WrittenMemoRangesEnabled() && IsInWrittenRange(address, size, generation)))) {
        if (slot.generation != generation) {
            MarkReadbacksStale(address, size);
        }
        slot.generation = generation;
        if (track_written_bindings) {
            NoteWriteBinding(address, size);
        }
        found_ready.fetch_add(1, std::memory_order_relaxed);
        MarkPagesUsed(address >> BlockBits, (address + size - 1) >> BlockBits);
        out = {slot.buffer, address - slot.buffer->CpuAddr()};
        return true;
    }
    long_way.fetch_add(1, std::memory_order_relaxed);
    if (!WrittenRangesFastEnabled()) {
        return false;
    }
    Buffer* const arena = arenas.Find(address);
    const bool one_window = arena && arena == arenas.Find(address + size - 1) &&
                            IsResident(address >> BlockBits, (address + size - 1) >> BlockBits);
    const bool clean = tracker.IsRangeClean(address, size);
    // Short-circuit order keeps the range lookup for a resident, clean request; the three counters
    // then name the first test that failed.
    const bool marked = one_window && clean && IsInWrittenRange(address, size, generation);
    if (!one_window) {
        not_resident.fetch_add(1, std::memory_order_relaxed);
    } else if (!clean) {
        cpu_modified.fetch_add(1, std::memory_order_relaxed);
    } else if (!marked) {
        not_all_marked.fetch_add(1, std::memory_order_relaxed);
    }
    if (!marked) {
        return false;
    }
    // Still GPU-modified from an earlier written binding: nothing to upload or mark.
    MarkReadbacksStale(address, size);
    if (track_written_bindings) {
        NoteWriteBinding(address, size);
    }
    long_way.fetch_sub(1, std::memory_order_relaxed);
    found_ready.fetch_add(1, std::memory_order_relaxed);
    slot = {address, size, is_texel_buffer, arena, generation};
    MarkPagesUsed(address >> BlockBits, (address + size - 1) >> BlockBits);
    out = {arena, address - arena->CpuAddr()};
    return true;
}

// Sixteen cached intervals, chosen by 4 MiB stretches of address, spare the set lookup. A slot
// counts just for the generation it was filled in, so a new generation forces a fresh lookup, and
// misses are not cached. The whole request must lie in one interval: with 0x1000 to 0x3000 stored,
// 0x2000+0x1000 passes and 0x2800+0x1000 does not.
bool BufferCache::IsInWrittenRange(VAddr address, u64 size, u64 generation) {
    WrittenRangeSlot& slot = written_range_cache[(address >> 22) & 15];
    if (slot.generation == generation && address >= slot.start && address + size <= slot.end) {
        return true;
    }
    const auto it = written_ranges.find(address);
    if (it == written_ranges.end() || address + size > it->upper()) {
        return false;
    }
    slot = {it->lower(), it->upper(), generation};
    return true;
}

void BufferCache::SyncWrittenMemo() {
    // EnsureResident is one place that raises this counter, when blocks become resident. An
    // unchanged value ends the call before the scan of all slots.
    const u64 memory_generation = g_memory_generation.load(std::memory_order_relaxed);
    if (memory_generation == memo_memory_generation) {
        return;
    }
    memo_memory_generation = memory_generation;
    for (const WrittenMemoSlot& slot : written_memo) {
        if (slot.generation != ~u64{0} && !tracker.IsRangeClean(slot.address, slot.size)) {
            UploadPages(*slot.buffer, slot.address, slot.size, true);
        }
    }
}

Buffer* BufferCache::GetArena(VAddr address, u64 size) {
    // Adopt appends to Created, so a larger size afterwards tells that this call made a window.
    const std::size_t made = arenas.Created().size();
    Buffer* const arena = arenas.GetArena(address, size);
    if (!arena || arenas.Created().size() == made) {
        return arena;
    }
    // The blocks of a migrated window were resident in the old ones: point them here now.
    const u64 first = arena->CpuAddr() >> BlockBits;
    const u64 end = (arena->CpuAddr() + arena->SizeBytes()) >> BlockBits;
    std::vector<std::pair<u64, u64>> ranges;
    // One test per granule is enough, as residency is kept per granule. A window over fresh memory
    // finds none, WriteBdaEntries returns at once, and the bounds are still rewritten for the new
    // window.
    for (u64 b = first; b < end; b += BlocksPerResidencyGranule) {
        if (!IsResident(b, b)) {
            continue;
        }
        if (!ranges.empty() && ranges.back().second == b) {
            ranges.back().second = b + BlocksPerResidencyGranule;
        } else {
            ranges.emplace_back(b, b + BlocksPerResidencyGranule);
        }
    }
    WriteBdaEntries(ranges);
    WriteBdaBounds();
    return arena;
}

bool BufferCache::IsResident(u64 first_block, u64 last_block) const {
    if (first_block > last_block || last_block >= NumBlocks) {
        return false;
    }
    constexpr u64 Shift = ResidencyGranuleBits - BlockBits;
    for (u64 g = first_block >> Shift; g <= last_block >> Shift; ++g) {
        if (!((resident_granules[g / 64].load(std::memory_order_acquire) >> (g % 64)) & 1)) {
            return false;
        }
    }
    return true;
}

// Makes whole granules resident even for one block. With 4 blocks to a granule, blocks 5 to 9
// widen to 4 up to 12, end exclusive. Granules already resident are left out and neighbours are
// merged, so 4 to 8 and 8 to 12 become one range.
void BufferCache::EnsureResident(Buffer& arena, u64 first_block, u64 last_block) {
    MarkPagesUsed(first_block, last_block);
    constexpr u64 Shift = ResidencyGranuleBits - BlockBits;
    last_block = std::min(last_block, NumBlocks - 1);
    if (first_block > last_block || IsResident(first_block, last_block)) {
        return;
    }
    const u64 arena_first = arena.CpuAddr() >> BlockBits;
    const u64 arena_end = (arena.CpuAddr() + arena.SizeBytes()) >> BlockBits;
    // Whole granules, within the window (a window is a run of 64 MiB granules, so whole).
    const u64 start = std::max((first_block >> Shift) << Shift, arena_first);
    const u64 end = std::min(((last_block >> Shift) + 1) << Shift, arena_end);
    std::vector<std::pair<u64, u64>> ranges;
    for (u64 b = start; b < end; b += BlocksPerResidencyGranule) {
        const u64 g = b >> Shift;
        const u64 bit = u64{1} << (g % 64);
        if (resident_granules[g / 64].load(std::memory_order_relaxed) & bit) {
            continue;
        }
        if (!ranges.empty() && ranges.back().second == b) {
            ranges.back().second = b + BlocksPerResidencyGranule;
        } else {
            ranges.emplace_back(b, b + BlocksPerResidencyGranule);
        }
    }
    if (ranges.empty()) {
        return;
    }
    g_memory_generation.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [s, e] : ranges) {
        LOG_DEBUG(Render, "Making range start={}, end={} resident", s, e);
    }
    // Memory first (sparse arenas), then the entries, then the bits: a reader that sees a bit
    // finds the entry recorded.
    arenas.Back(arena, ranges);
    WriteBdaEntries(ranges);
    for (const auto& [s, e] : ranges) {
        for (u64 b = s; b < e; b += BlocksPerResidencyGranule) {
            // The release pairs with the acquire load in IsResident, which is what makes the order
            // above visible to other threads.
            const u64 g = b >> Shift;
            resident_granules[g / 64].fetch_or(u64{1} << (g % 64), std::memory_order_release);
        }
    }
}

// Writes one 8-byte device address per block at table offset block * 8. For a window at guest
// 0x4000000 and device address 0x900000000, the block at guest 0x4010000 gets 0x900010000. Callers
// have to put the window in the arena table first, or the assertion below fires.
void BufferCache::WriteBdaEntries(const std::vector<std::pair<u64, u64>>& ranges) {
    u64 count = 0;
    for (const auto& [s, e] : ranges) {
        count += e - std::max(s, BdaBoundsBlocks);
    }
    if (count == 0) {
        return;
    }
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(count * 8, MemoryUsage::HostUncached, 0);
    std::vector<VkBufferCopy> regions;
    u64 used = 0;
    for (auto [s, e] : ranges) {
        // The start of the table holds the bounds record from WriteBdaBounds, so entries for those
        // first blocks are left out.
        s = std::max(s, BdaBoundsBlocks);
        if (s >= e) {
            continue;
        }
        regions.push_back({staging.offset + used, s * 8, (e - s) * 8});
        for (u64 b = s; b < e; ++b) {
            const VAddr guest = b << BlockBits;
            const Buffer* const window = arenas.Find(guest);
            ASSERT_MSG(window, "Resident block {:#x} has no arena", b);
            const u64 entry = window->BufferDeviceAddress() + (guest - window->CpuAddr());
            std::memcpy(staging.mapped + used, &entry, 8);
            used += 8;
        }
    }
    // The flush comes before the copy is recorded, so that the GPU reads what was written even if
    // the staging memory is not coherent.
    staging.buffer->SyncMapped(staging.offset, used);
    runtime.CopyBuffer(*staging.buffer, bda_table, regions);
}

// Works block by block, unlike the granule-sized steps elsewhere, because start and end may fall
// inside a granule. Blocks that are not resident have no entry to restore and are skipped.
void BufferCache::RepairBdaEntries(VAddr start, VAddr end) {
    end = std::min(end, DenseArenas::AddressLimit);
    if (start >= end) {
        return;
    }
    const u64 first = start >> BlockBits;
    const u64 last = ((end - 1) >> BlockBits);
    std::vector<std::pair<u64, u64>> ranges;
    for (u64 b = first; b <= last; ++b) {
        if (!IsResident(b, b)) {
            continue;
        }
        if (!ranges.empty() && ranges.back().second == b) {
            ++ranges.back().second;
        } else {
            ranges.emplace_back(b, b + 1);
        }
    }
    WriteBdaEntries(ranges);
    LOG_WARNING(Render,
                "Page table entries of resident memory {:#x}-{:#x} were unusable to a shader: "
                "written again",
                start, end);
}

// The record is two 64-bit values, the lowest address and one past the highest, at offset 0 of the
// table. It has to be rewritten when a window is made or replaced, which GetArena does.
void BufferCache::WriteBdaBounds() {
    const auto [lowest, highest] = arenas.DeviceBounds();
    const u64 record[2] = {lowest, highest};
    const Vk::StagingAllocation staging =
        runtime.staging_pool.Request(sizeof(record), MemoryUsage::HostUncached, 0);
    std::memcpy(staging.mapped, record, sizeof(record));
    staging.buffer->SyncMapped(staging.offset, sizeof(record));
    const VkBufferCopy region{staging.offset, 0, sizeof(record)};
    runtime.CopyBuffer(*staging.buffer, bda_table, {&region, 1});
    LOG_INFO(Render, "Arena GPU addresses {:#x}-{:#x}: page table lookups outside are refused",
             lowest, highest);
}

bool BufferCache::ReportResidency() {
    return ReportResidency(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count()));
}

bool BufferCache::ReportResidency(u64 now_ns) {
    constexpr u64 Period = 10'000'000'000;
    // An empty last_residency_report lets the first call through. Later calls return false until
    // 10 s have passed, without touching any state.
    if (last_residency_report && now_ns - *last_residency_report < Period) {
        return false;
    }
    last_residency_report = now_ns;
    // Every third report empties the recent set, after counting it. At a 10 s rhythm the figure
    // thus spans up to 30 s. The clearing also happens with logging off, so the set does not go on
    // growing unseen.
    const bool clear_recent = ++residency_reports % 3 == 0;
    if (!Common::Log::IsEnabled(Common::Log::Class::Render, Common::Log::Level::Info)) {
        if (clear_recent) {
            ClearRecentlyUsed();
        }
        return true;
    }
    // Resident blocks, and of them those ever and recently bound.
    u64 resident = 0;
    u64 ever = 0;
    u64 recent = 0;
    for (u64 w = 0; w < NumResidencyGranules / 64; ++w) {
        u64 bits = resident_granules[w].load(std::memory_order_acquire);
        while (bits) {
            const u64 g = w * 64 + std::countr_zero(bits);
            // Clears the lowest set bit, so the loop runs once per resident granule: 0b1010 yields
            // bits 1 and 3.
            bits &= bits - 1;
            for (u64 k = 0; k < BlocksPerResidencyGranule; ++k) {
                const u64 block = g * BlocksPerResidencyGranule + k;
                ++resident;
                ever += IsBlockEverUsed(block);
                recent += IsBlockRecentlyUsed(block);
            }
        }
    }
    const auto [texture_bytes, images] =
        texture_figures ? texture_figures() : std::pair<u64, u64>{0, 0};
    LOG_INFO(Render,
             "VRAM use: buffers {} MB resident ({} MB allocated), of which {} MB were ever bound "
             "and {} MB in the last 30 s; textures {} MB in {} images",
             (resident << BlockBits) >> 20, arenas.LiveBytes() >> 20, (ever << BlockBits) >> 20,
             (recent << BlockBits) >> 20, texture_bytes >> 20, images);
    if (HotPagesEnabledBySwitch()) {
        auto& hot = tracker.Hot();
        LOG_INFO(Render,
                 "Hot pages: {} page copies left CPU-rewritten pages unprotected instead of "
                 "protecting them again, {} copies of them skipped as already made since the last "
                 "sync point, frame budget ran out {} times",
                 hot.made.exchange(0), hot.kept.exchange(0), hot.budget_exhausted.exchange(0));
    }
    if (clear_recent) {
        ClearRecentlyUsed();
    }
    return true;
}

// Sets bits first_block to last_block in both bitmaps, word by word. Blocks 62 to 65 give bits 62
// and 63 of word 0 and bits 0 and 1 of word 1. hi == 63 is handled apart, as shifting a 64-bit
// value by 64 is undefined.
void BufferCache::MarkPagesUsed(u64 first_block, u64 last_block) {
    last_block = std::min(last_block, NumBlocks - 1);
    for (u64 w = first_block / 64; first_block <= last_block && w <= last_block / 64; ++w) {
        const u64 lo = w == first_block / 64 ? first_block % 64 : 0;
        const u64 hi = w == last_block / 64 ? last_block % 64 : 63;
        const u64 bits = (hi == 63 ? ~u64{0} : (u64{1} << (hi + 1)) - 1) & (~u64{0} << lo);
        // A plain load first: repeated use of the same blocks then skips the atomic write and
        // leaves the cache line shared among threads.
        if ((ever_used[w].load(std::memory_order_relaxed) & bits) != bits) {
            ever_used[w].fetch_or(bits, std::memory_order_relaxed);
        }
        if ((recently_used[w].load(std::memory_order_relaxed) & bits) != bits) {
            recently_used[w].fetch_or(bits, std::memory_order_relaxed);
        }
    }
}

bool BufferCache::IsBlockEverUsed(u64 block) const {
    return block < NumBlocks &&
           (ever_used[block / 64].load(std::memory_order_relaxed) >> (block % 64)) & 1;
}

bool BufferCache::IsBlockRecentlyUsed(u64 block) const {
    return block < NumBlocks &&
           (recently_used[block / 64].load(std::memory_order_relaxed) >> (block % 64)) & 1;
}

void BufferCache::ClearRecentlyUsed() {
    for (u64 w = 0; w < NumBlocks / 64; ++w) {
        if (recently_used[w].load(std::memory_order_relaxed) != 0) {
            recently_used[w].store(0, std::memory_order_relaxed);
        }
    }
}

// Values are positional and must match the field order of WrittenCounters. Each counter is read
// and reset atomically on its own, so the set is no single snapshot while other threads count.
BufferCache::WrittenCounters BufferCache::TakeWrittenCounters() {
    WrittenCounters c{found_ready.exchange(0),  long_way.exchange(0),
                      not_resident.exchange(0), cpu_modified.exchange(0),
                      not_all_marked.exchange(0), resident_ticks.exchange(0),
                      sync_ticks.exchange(0),   ranges_ticks.exchange(0)};
    return c;
}

// The result comes from the image link alone; an upload of guest bytes by itself returns false.
// For texel reads the upload is recorded before the image is consulted, so image contents can be
// laid over the guest bytes.
bool BufferCache::UploadPages(Buffer& buffer, VAddr address, u64 size, bool is_written,
                              bool is_texel_buffer) {
    if (size == 0) {
        return false;
    }
    UploadList list;
    tracker.CollectRangeUploads(address, size, is_written, list);
    if (!list.ranges.empty()) {
        Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
        counters.Add(Common::Perf::Counter::UploadedBytes, list.bytes);
        if (is_written) {
            counters.Add(Common::Perf::Counter::UploadedWrittenBytes, list.bytes);
        }
        if (is_texel_buffer) {
            counters.Add(Common::Perf::Counter::UploadedTexelBytes, list.bytes);
        }
        CopyUploads(buffer, list);
    }
    if (is_texel_buffer && !is_written) {
        std::shared_lock lock{images_mutex};
        return image_link &&
               image_link->SynchronizeMemoryFromImage(buffer, address, static_cast<u32>(size));
    }
    return false;
}

// Packs the ranges into staging chunks of at most UploadChunk bytes. A range longer than the space
// left is split, and short ranges share a chunk: with a chunk of 100, ranges of 70 and 50 become
// copies of 70 and 30, then 20 from a second chunk. list.bytes must be the sum of the lengths,
// since it sizes the chunks.
void BufferCache::CopyUploads(Buffer& buffer, const UploadList& list, bool ahead) {
    u64 remaining = list.bytes;
    u64 used = 0;
    Vk::StagingAllocation chunk{};
    std::vector<VkBufferCopy> regions;
    const auto copy_out = [&] {
        chunk.buffer->SyncMapped(chunk.offset, used);
        if (ahead) {
            runtime.CopyBufferFast(*chunk.buffer, buffer, regions);
        } else {
            runtime.CopyBuffer(*chunk.buffer, buffer, regions);
        }
        regions.clear();
        used = 0;
    };
    for (auto [guest, length] : list.ranges) {
        while (length > 0) {
            if (used == 0) {
                chunk = runtime.staging_pool.Request(std::min(remaining, UploadChunk),
                                                     MemoryUsage::HostUncached, 0);
            }
            const u64 k = std::min(chunk.size - used, length);
            copies.Copy(reader, reader_context, guest, chunk.mapped + used, k);
            regions.push_back({chunk.offset + used, guest - buffer.CpuAddr(), k});
            used += k;
            remaining -= k;
            guest += k;
            length -= k;
            if (used == chunk.size) {
                copy_out();
            }
        }
    }
    if (!regions.empty()) {
        copy_out();
    }
}

// Copies guest bytes into the stream ring, or reuses an earlier copy. A copy is reusable while
// address, size, tick, ring lap, sync points and stream writes are all unchanged. The same tick
// also means that the earlier range is still guarded by a watermark the GPU has not passed.
void BufferCache::StreamCopy(ObtainResult& out, VAddr address, u32 size) {
    const bool dedupe = StreamDedupeEnabled();
    // sync_points and writes are sampled before guest memory is read. If one of them moves during
    // the copy, the stored entry no longer matches and the next request copies anew.
    StreamDedupeEntry key{address,
                          size,
                          scheduler.CurrentTick(),
                          sync_points->load(std::memory_order_relaxed),
                          stream_buffer.Laps(),
                          0,
                          stream_writes ? stream_writes->load(std::memory_order_relaxed) : 0};
    StreamDedupeEntry& slot = stream_dedupe[((address >> 4) ^ (u64{size} << 7)) & 0xfff];
    Common::Perf::ThreadCounters& counters = Common::Perf::CurrentThreadCounters();
    counters.Add(Common::Perf::Counter::StreamCopies);
    if (dedupe && slot.address == key.address && slot.size == key.size && slot.tick == key.tick &&
        slot.sync_points == key.sync_points && slot.laps == key.laps &&
        slot.writes == key.writes) {
        counters.Add(Common::Perf::Counter::StreamCopiesReused);
        out = {&stream_buffer, slot.offset};
        return;
    }
    // Waiting is allowed, so Reserve can fail just for a size above the whole ring.
    const bool ok = stream_buffer.Reserve(size, stream_alignment, true);
    ASSERT_MSG(ok, "Failed to reserve {:#x} bytes of the stream buffer", size);
    const u64 offset = stream_buffer.Offset();
    ReadGuest(address, stream_buffer.MappedData() + offset, size);
    stream_buffer.Commit();
    if (dedupe) {
        // The ring may have wrapped (and flushed) for this copy: key it by the state after.
        key.tick = scheduler.CurrentTick();
        key.laps = stream_buffer.Laps();
        key.offset = offset;
        slot = key;
    }
    out = {&stream_buffer, offset};
    if (in_place_hazard_checks) {
        CheckInPlaceHazards(address, size, scheduler.CurrentTick());
    }
}

void BufferCache::InvalidateMemory(VAddr address, u64 size) {
    InvalidateMemory(address, size, OnGpuThread());
}

void BufferCache::InvalidateMemory(VAddr address, u64 size, bool on_gpu_thread) {
    // InvalidateRange returning true calls for a read-back of the range. The tracker sees the part
    // below the limit; forward gets the unclamped range, here and in the calls below.
    if (const auto [a, n] = BelowLimit(address, size); n > 0 && tracker.InvalidateRange(a, n)) {
        ReadMemory(a, n, true, on_gpu_thread);
    }
    if (forward) {
        forward->InvalidateMemory(address, size);
    }
}

void BufferCache::MapMemory(VAddr address, u64 size) {
    if (const auto [a, n] = BelowLimit(address, size); n > 0) {
        std::scoped_lock lock{mapped_mutex};
        mapped_ranges.add(boost::icl::interval<VAddr>::right_open(a, a + n));
    }
    if (forward) {
        forward->MapMemory(address, size);
    }
}

void BufferCache::UnmapMemory(VAddr address, u64 size) {
    if (const auto [a, n] = BelowLimit(address, size); n > 0) {
        // Reading the GPU's data back would write memory that is going away, through the
        // memory manager whose mutex the caller holds.
        tracker.MarkHostWritten(a, n);
        std::scoped_lock lock{mapped_mutex};
        mapped_ranges.subtract(boost::icl::interval<VAddr>::right_open(a, a + n));
    }
    if (forward) {
        forward->UnmapMemory(address, size);
    }
}

void BufferCache::PrepareRange(VAddr address, u64 size) {
    page_manager.EnsureRegions(address, size);
    if (forward) {
        forward->PrepareRange(address, size);
    }
}

void BufferCache::ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) {
    // As the memory manager applies it: any access opens reading and writing.
    u8 access = read || write ? PageAccess::ReadWrite : 0;
    if (execute) {
        access |= PageAccess::Execute;
    }
    page_manager.SetHostProtection(address, size, access);
    if (forward) {
        forward->ReprotectRange(address, size, read, write, execute);
    }
}

void BufferCache::ReadBackMemory(VAddr address, u64 size) {
    if (const auto [a, n] = BelowLimit(address, size); n > 0 && IsRangeGpuModified(a, n)) {
        ReadMemory(a, n, false);
    }
    if (forward) {
        forward->ReadBackMemory(address, size);
    }
}

bool BufferCache::IsGpuMapped(VAddr address, u64 size) const {
    // Rejects size 0 and ranges past the limit, then asks that a single stored interval cover the
    // whole request.
    if (size == 0 || address >= DenseArenas::AddressLimit ||
        DenseArenas::AddressLimit - address < size) {
        return false;
    }
    std::scoped_lock lock{mapped_mutex};
    const auto it = mapped_ranges.find(address);
    return it != mapped_ranges.end() && address + size <= it->upper();
}

// Looks in order at arena windows, the cache's own buffers and recently freed buffers, and at last
// lists where the arenas lie. A later step runs just when the earlier ones found nothing. Several
// windows can match within the first step, and sep joins them with "or ".
std::string BufferCache::DescribeDeviceAddress(u64 a) const {
    // An address up to 64 MiB past a buffer's end is most likely an overrun of it.
    constexpr u64 Slack = 64 << 20;
    std::string text;
    const auto sep = [&] { return text.empty() ? "" : "or "; };
    // Created also lists replaced windows, whose pointers stay valid since Adopt moves them to
    // retired. A fault on an old address can thus still be matched.
    for (const Buffer* window : arenas.Created()) {
        const u64 d = window->BufferDeviceAddress();
        const u64 n = window->SizeBytes();
        if (a < d || a - d >= n + Slack) {
            continue;
        }
        // The offset in the window is carried over to guest space: with the window at device
        // 0x900000000 and guest 0x4000000, address 0x900000100 gives guest 0x4000100.
        const u64 guest = a - d + window->CpuAddr();
        const bool current = arenas.Find(guest) == window;
        const bool resident = guest < DenseArenas::AddressLimit &&
                              IsResident(guest >> BlockBits, guest >> BlockBits);
        fmt::format_to(std::back_inserter(text), "{}arena {:#x}+{:#x} (guest {:#x}){}, {}, {} arena; ",
                       sep(), window->CpuAddr(), n, guest, a - d >= n ? " PAST ITS END" : "",
                       resident ? "resident" : "NOT RESIDENT",
                       current ? "current" : "OLD (migrated)");
    }
    if (text.empty()) {
        const std::pair<const char*, const Buffer*> buffers[] = {
            {"stream buffer", &stream_buffer},
            {"null buffer", &null_buffer},
            {"BDA page table", &bda_table}};
        for (const auto& [name, buffer] : buffers) {
            const u64 d = buffer->BufferDeviceAddress();
            const u64 n = buffer->SizeBytes();
            if (a >= d && a - d < n + Slack) {
                fmt::format_to(std::back_inserter(text), "{}{} +{:#x} of {:#x}{}; ", sep(), name,
                               a - d, n, a - d >= n ? " PAST ITS END" : "");
            }
        }
    }
    if (text.empty()) {
        text = DescribeFreedBuffer(a);
    }
    if (text.empty()) {
        text = "in no buffer arena (arenas:";
        for (const Buffer* window : arenas.Created()) {
            fmt::format_to(std::back_inserter(text), " guest {:#x}+{:#x} at {:#x};",
                           window->CpuAddr(), window->SizeBytes(), window->BufferDeviceAddress());
        }
        fmt::format_to(std::back_inserter(text), " page table at {:#x}+{:#x};",
                       bda_table.BufferDeviceAddress(), bda_table.SizeBytes());
        text += ")";
    }
    return text;
}

} // namespace Render
