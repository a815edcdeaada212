#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <sys/mman.h>
#include <optional>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "common/perf_counters.h"
#include "common/memory_patcher.h"
#include "core/emulator_settings.h"
#include "render/buffer_cache/buffer_cache.h"
#include "render/vulkan/vk_dispatch_report.h"
#include "core/platform/irq_controller.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/pm4_cmds.h"
#include "render/buffer_cache/fault_manager.h"
#include "render/page_manager.h"
#include "render/vulkan/vk_shader_util.h"
#include "render/vulkan/vk_test_device.h"
#include "shaders/buffer_cache_test_shaders.h"
#include "support/pm4_builder.h"
#include "support/test_env.h"

namespace Render::Vk {
namespace {

constexpr u64 MiB = 1 << 20;
constexpr u64 Page = 4096;
constexpr VAddr Base = 0x10'0000'0000; // 64 GiB, granule-aligned

/// Guest memory of the test's own over [base, base + size); every read is recorded.
struct GuestBytes {
    explicit GuestBytes(u64 size, VAddr base_ = Base) : base{base_}, bytes(size) {
        for (u64 i = 0; i < size; i += 4) {
            const u32 word = static_cast<u32>(i * 2654435761u);
            std::memcpy(bytes.data() + i, &word, 4);
        }
    }
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        if (address < self->base || address - self->base + size > self->bytes.size()) {
            std::fill_n(dst, size, u8{0}); // outside the test's memory: unbacked
            return;
        }
        std::scoped_lock lock{self->mutex};
        std::memcpy(dst, self->bytes.data() + (address - self->base), size);
        self->reads.push_back(size);
    }
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        if (address < self->base || address - self->base + size > self->bytes.size()) {
            return false;
        }
        if (self->before_write) {
            self->before_write();
        }
        std::scoped_lock lock{self->mutex}; // the writer thread delivers while tests look
        std::memcpy(self->bytes.data() + (address - self->base), src, size);
        return true;
    }
    std::vector<u64> TakeReads() {
        std::scoped_lock lock{mutex};
        return std::exchange(reads, {});
    }
    VAddr base;
    std::vector<u8> bytes;
    mutable std::mutex mutex;
    std::vector<u64> reads;
    /// Runs before every write, on the writing thread (set only while no other thread writes).
    std::function<void()> before_write;
};

/// Stands in for the GPU command thread: runs posted closures in order, while not held.
class TestGpuThread {
public:
    TestGpuThread() : thread{[this](std::stop_token stop) { Run(stop); }} {}
    ~TestGpuThread() {
        thread.request_stop();
        cv.notify_all();
    }
    void Post(Common::UniqueFunction<void> fn) {
        {
            std::scoped_lock lock{mutex};
            queue.push_back(std::move(fn));
        }
        cv.notify_all();
    }
    bool IsCurrent() const { return std::this_thread::get_id() == thread.get_id(); }
    /// Holds the queue (closures wait) or lets it go.
    void Hold(bool hold) {
        {
            std::scoped_lock lock{mutex};
            held = hold;
        }
        cv.notify_all();
    }
    /// Waits (at most 10 s) until n closures wait in the queue.
    bool WaitQueued(std::size_t n) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return queue.size() >= n; });
    }

private:
    void Run(std::stop_token stop) {
        std::unique_lock lock{mutex};
        while (true) {
            cv.wait(lock, stop, [&] { return !held && !queue.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            auto fn = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<Common::UniqueFunction<void>> queue;
    bool held = false;
    std::jthread thread;
};

/// Polls the condition for at most 10 s.
template <typename Fn>
bool Eventually(Fn&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// A cache over a page manager whose protections go nowhere, on the CPU device with
/// synchronisation validation; guest memory is the test's own and copies stay on the caller.
class BufferCacheTest : public Test::RuntimeDevice {
protected:
    static constexpr u64 Budget = 1ull << 30;

    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        pages = std::make_unique<PageManager>(
            nullptr,
            [this](VAddr address, u64 size, bool r, bool w, bool x) {
                std::scoped_lock lock{protect_mutex};
                protections.push_back({address, size, r, w, x});
            },
            false);
        pages->EnsureRegions(Base, 256 * MiB);
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages,
                                              Options());
        guest.TakeReads();
    }
    BufferCache::Options Options() {
        BufferCache::Options options;
        options.readbacks_mode = 2;
        options.arena_budget = Budget;
        options.guest = {&GuestBytes::Read, &GuestBytes::Write, &guest, &copies};
        options.sources.flips = &flips;
        options.sources.sync_points = &sync_points;
        return options;
    }
    /// A cache whose readbacks for other threads go through the test's GPU thread.
    void UseGpuThread(bool writer_thread = true) {
        Finish(); // (the new cache's buffers may take the old ones' addresses)
        cache.reset();
        gpu = std::make_unique<TestGpuThread>();
        BufferCache::Options options = Options();
        options.post_ordered = [this](Common::UniqueFunction<void> fn) {
            gpu->Post(std::move(fn));
        };
        options.on_gpu_thread = [this] { return gpu->IsCurrent(); };
        options.writer_thread = writer_thread;
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
    }
    /// A range the GPU wrote with the value, its work finished.
    Render::Buffer* GpuWrites(VAddr address, u64 size, u32 value) {
        BufferCache::ObtainResult out;
        cache->ObtainBuffer(out, address, static_cast<u32>(size), true, false, true);
        runtime->FillBuffer(*out.buffer, out.offset, size, value);
        Finish();
        return out.buffer;
    }

    void TearDown() override {
        gpu.reset();
        if (cache) {
            Finish();
            cache.reset();
            pages.reset();
        }
        RuntimeDevice::TearDown();
    }

    std::vector<u8> Guest(VAddr address, u64 size) const {
        std::scoped_lock lock{guest.mutex};
        return {guest.bytes.begin() + (address - Base), guest.bytes.begin() + (address - Base + size)};
    }

    struct Protection {
        VAddr address;
        u64 size;
        bool r, w, x;
    };
    /// The host protection the page manager last applied to the page since call `since`, or
    /// `otherwise` when it applied none.
    Protection AppliedSince(VAddr page, std::size_t since, Protection otherwise) {
        std::scoped_lock lock{protect_mutex};
        for (std::size_t i = protections.size(); i-- > since;) {
            const Protection& p = protections[i];
            if (page >= p.address && page < p.address + p.size) {
                return p;
            }
        }
        return otherwise;
    }
    bool InGuest(VAddr address, u64 size) const {
        return address >= Base && address - Base <= guest.bytes.size() &&
               size <= guest.bytes.size() - (address - Base);
    }
    friend class LabelWriter;
    std::size_t ProtectCalls() {
        std::scoped_lock lock{protect_mutex};
        return protections.size();
    }

    GuestBytes guest{192 * MiB};
    std::atomic<u64> flips{0};
    std::atomic<u64> sync_points{0};
    std::mutex protect_mutex;
    std::vector<Protection> protections;
    CopyPool copies{0};
    std::unique_ptr<PageManager> pages;
    std::unique_ptr<BufferCache> cache;
    std::unique_ptr<TestGpuThread> gpu;
};

TEST_F(BufferCacheTest, AFirstUseUploadsInEightMiBChunksAndALaterOneOnlyWhatChanged) {
    BufferCache::ObtainResult out;
    constexpr u64 Size = 20 * MiB;
    cache->ObtainBuffer(out, Base + 0x1000, Size, false, false, true);
    ASSERT_NE(out.buffer, &cache->NullBuffer());
    EXPECT_EQ(out.offset, 0x1000u) << "the window starts at the granule";
    // Two runs (the range crosses a 16 MiB tracking region) in chunks of 8 + 8 + 4 MiB: the
    // second chunk takes the first run's rest and the second run's first page.
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{8 * MiB, 8 * MiB - Page, Page, 4 * MiB}));
    EXPECT_TRUE(BufferBytes(*out.buffer, out.offset, Size) == Guest(Base + 0x1000, Size));
    // The blocks of the range are marked used, ever and recently.
    constexpr u64 FirstBlock = Base >> BufferCache::BlockBits;
    EXPECT_TRUE(cache->IsBlockEverUsed(FirstBlock));
    EXPECT_TRUE(cache->IsBlockRecentlyUsed(FirstBlock + 20));
    EXPECT_FALSE(cache->IsBlockEverUsed(FirstBlock + 21));
    cache->ClearRecentlyUsed();
    EXPECT_FALSE(cache->IsBlockRecentlyUsed(FirstBlock));
    EXPECT_TRUE(cache->IsBlockEverUsed(FirstBlock));

    cache->ObtainBuffer(out, Base + 0x1000, Size, false, false, true);
    EXPECT_TRUE(guest.TakeReads().empty()) << "clean: nothing to upload";

    // The CPU rewrites one page: only it is uploaded again.
    guest.bytes[5 * MiB + 17] ^= 0xff;
    cache->Tracker().InvalidateRange(Base + 5 * MiB + 17, 1);
    cache->ObtainBuffer(out, Base + 0x1000, Size, false, false, true);
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{Page}));
    EXPECT_TRUE(BufferBytes(*out.buffer, out.offset, Size) == Guest(Base + 0x1000, Size));
}

TEST_F(BufferCacheTest, SmallReadsThatAreNotBindingsGoThroughTheStreamBuffer) {
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, Base + 0x123, 16 << 10, false, false, false);
    EXPECT_EQ(out.buffer, &cache->Stream());
    EXPECT_TRUE(BufferBytes(*out.buffer, out.offset, 16 << 10) == Guest(Base + 0x123, 16 << 10));
    EXPECT_EQ(cache->Arenas().LiveBytes(), 0u) << "no window was made";

    // A texel read binding as well; a plain binding goes to the arena.
    cache->ObtainBuffer(out, Base + 0x123, 64, false, true, true);
    EXPECT_EQ(out.buffer, &cache->Stream());
    cache->ObtainBuffer(out, Base + 0x123, 64, false, false, true);
    EXPECT_NE(out.buffer, &cache->Stream());
    EXPECT_NE(out.buffer, &cache->NullBuffer());
}

TEST_F(BufferCacheTest, SmallBindingReadsAreStreamedWhereAnInPlaceUploadWouldNeedABarrier) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x200000;
    cache->ObtainBuffer(out, a, 128 << 10, false, false, false); // uploaded: clean
    Render::Buffer* const arena = out.buffer;
    Finish();
    guest.TakeReads();
    const auto small = [&](VAddr address, u32 size) {
        cache->ObtainBuffer(out, address, size, false, false, true);
        return out.buffer == &cache->Stream() ? "stream" : out.buffer == arena ? "arena" : "?";
    };
    EXPECT_STREQ(small(a, Page), "arena") << "clean";
    EXPECT_TRUE(guest.TakeReads().empty());

    // The GPU wrote it since the last barrier: read in place it would need one.
    runtime->FillBuffer(*arena, a - arena->CpuAddr(), Page, 7);
    EXPECT_STREQ(small(a, Page), "stream");
    Finish();

    // The CPU rewrote the page: the first read of the flip is streamed, later ones of at most a
    // page through the small-rewrite budget; larger ones are uploaded (nothing in this command
    // buffer uses the window, so no barrier is needed inside it).
    cache->Tracker().InvalidateRange(a, 2 * Page);
    EXPECT_STREQ(small(a, Page), "stream");
    EXPECT_STREQ(small(a, Page), "stream");
    guest.TakeReads();
    EXPECT_STREQ(small(a, 2 * Page), "arena");
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{2 * Page}));
    cache->Tracker().InvalidateRange(a, 2 * Page);
    EXPECT_STREQ(small(a, 2 * Page), "stream") << "the small-stream rule: the upload above";
    ++flips;
    EXPECT_STREQ(small(a, 2 * Page), "stream") << "a new flip";

    // CPU-changed long ago (not rewritten), in a window the command buffer does not use yet.
    Finish();
    const VAddr b = a + 0x10000;
    cache->Tracker().InvalidateRange(b, Page);
    flips += 64;
    EXPECT_STREQ(small(b, Page), "arena");
    cache->Tracker().InvalidateRange(b, Page);
    flips += 64;
    runtime->TrackBufferAccess(*arena, b - arena->CpuAddr(), Page,
                               VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT, false);
    EXPECT_STREQ(small(b, Page), "stream") << "the window is in use: no in-place upload";
}

// Each path a small binding read takes is counted in the calling thread's counters.
TEST_F(BufferCacheTest, TheBindingPathsAreCountedPerThread) {
    namespace C = Common::Perf::Counter;
    const auto& counters = Common::Perf::CurrentThreadCounters().counters;
    const auto snapshot = [&] {
        std::array<u64, Common::Perf::CounterCount> values{};
        for (u32 i = 0; i < values.size(); ++i) {
            values[i] = counters[i].load();
        }
        return values;
    };
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x200000;
    auto before = snapshot();
    cache->ObtainBuffer(out, a, 128 << 10, false, false, false);
    auto after = snapshot();
    EXPECT_EQ(after[C::UploadedBytes] - before[C::UploadedBytes], 128u << 10);
    EXPECT_EQ(after[C::UploadedWrittenBytes], before[C::UploadedWrittenBytes]);
    Finish();

    struct Step {
        const char* what;
        bool invalidate;
        std::vector<u32> counted;
    };
    const Step steps[] = {
        {"clean: in place", false, {C::SmallBuffersBound, C::SmallBuffersInPlace}},
        {"rewritten: first read of the flip",
         true,
         {C::SmallBuffersBound, C::SmallBuffersRewritten, C::StreamCopies}},
        {"rewritten: again, the same copy",
         false,
         {C::SmallBuffersBound, C::SmallBuffersRewritten, C::SmallBuffersRewrittenAgain,
          C::StreamCopies, C::StreamCopiesReused}},
    };
    for (const Step& step : steps) {
        if (step.invalidate) {
            cache->Tracker().InvalidateRange(a, Page);
        }
        before = snapshot();
        cache->ObtainBuffer(out, a, Page, false, false, true);
        after = snapshot();
        for (const u32 slot : {C::SmallBuffersBound, C::SmallBuffersInPlace,
                               C::SmallBuffersUploaded, C::SmallBuffersRewritten,
                               C::SmallBuffersRewrittenAgain, C::StreamCopies,
                               C::StreamCopiesReused, C::SmallBuffersKeptInPass}) {
            const bool counted = std::find(step.counted.begin(), step.counted.end(), slot) !=
                                 step.counted.end();
            EXPECT_EQ(after[slot] - before[slot], counted ? 1u : 0u)
                << step.what << ", slot " << slot;
        }
    }
}

// Sampled stream copies are checked once the GPU is done with them: whether guest memory
// still held what was copied, reported every 600 flips.
TEST_F(BufferCacheTest, InPlaceHazardSamplesAreCheckedOnceTheGpuIsDone) {
    Finish();
    cache.reset();
    BufferCache::Options options = Options();
    options.in_place_hazard_checks = true;
    cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x300000;
    cache->ObtainBuffer(out, a, 256, false, false, false); // call 1: sampled
    {
        std::scoped_lock lock{guest.mutex};
        guest.bytes[a - Base] ^= 0xFF; // the game changed it after the copy
    }
    Finish();
    flips += 2;
    for (u32 i = 2; i < 16; ++i) {
        cache->ObtainBuffer(out, a + i * 0x1000, 256, false, false, false);
    }
    EXPECT_EQ(cache->InPlaceHazards().checked, 0u);
    cache->ObtainBuffer(out, a + 0x20000, 256, false, false, false); // call 16: checks
    const auto figures = cache->InPlaceHazards();
    EXPECT_EQ(figures.checked, 1u);
    EXPECT_EQ(figures.changed, 1u);
    EXPECT_EQ(figures.unchanged, 0u);
    EXPECT_EQ(figures.frames, 2u);

    log->Clear();
    flips += 600;
    cache->ObtainBuffer(out, a + 0x21000, 256, false, false, false);
    EXPECT_TRUE(log->Contains("In place hazard: of 1 sampled stream copies checked once the GPU "
                              "had finished with them, 0 still held what was copied and 1 had "
                              "changed (100.0%), 2.00 frames after the copy on average; 0 not "
                              "checked in time"));
    EXPECT_EQ(cache->InPlaceHazards().checked, 0u);
}

TEST_F(BufferCacheTest, RewrittenBindingReadsAreStreamedOnceAFlipWithinTheirBudget) {
    BufferCache::ObtainResult out;
    constexpr u64 Step = 512 << 10;
    const VAddr a = Base + 16 * MiB;
    cache->ObtainBuffer(out, a, 33 * MiB, false, false, false);
    Render::Buffer* const arena = out.buffer;
    cache->Tracker().InvalidateRange(a, 33 * MiB); // the CPU rewrites it all
    const auto read = [&](VAddr address, bool texel = false) {
        cache->ObtainBuffer(out, address, Step, false, texel, true);
        return out.buffer == &cache->Stream() ? "stream" : out.buffer == arena ? "arena" : "?";
    };
    // 32 MiB a flip.
    for (u64 i = 0; i < 64; ++i) {
        ASSERT_STREQ(read(a + i * Step), "stream") << i;
    }
    EXPECT_STREQ(read(a + 64 * Step), "arena") << "the budget is spent";
    ++flips;
    EXPECT_STREQ(read(a + 65 * Step), "stream") << "a new flip, a new budget";
    EXPECT_STREQ(read(a + 65 * Step), "arena") << "once a flip";

    // A texel read over an image takes the arena, whose upload brings the image in.
    struct Images final : Render::BufferImageLink {
        VAddr image = 0;
        Render::Buffer* arena = nullptr;
        std::vector<std::pair<VAddr, u32>> synced;
        bool HasImageOrMetadata(VAddr address, u64) override { return address == image; }
        bool HasMetadataAt(VAddr) override { return false; }
        bool ImageStartsAt(VAddr address) override { return address == image; }
        bool SynchronizeMemoryFromImage(Render::Buffer& buffer, VAddr address,
                                        u32 size) override {
            EXPECT_EQ(&buffer, arena);
            synced.emplace_back(address, size);
            return true;
        }
        void YieldWriteBackPages(VAddr, VAddr) override {}
    } images;
    images.image = a + 8 * Step;
    images.arena = arena;
    auto& synced = images.synced;
    cache->AttachImages(&images);
    ++flips;
    EXPECT_STREQ(read(a + 8 * Step, true), "arena");
    EXPECT_STREQ(read(a + 9 * Step, true), "stream");
    EXPECT_EQ(synced, (std::vector<std::pair<VAddr, u32>>{{a + 8 * Step, u32{Step}}}));
    cache->AttachImages(nullptr);
}

TEST_F(BufferCacheTest, StreamCopiesOfOneRangeAreSharedUntilTheTickOrASyncPointChanges) {
    BufferCache::ObtainResult one;
    BufferCache::ObtainResult two;
    const VAddr a = Base + 0x300000;
    cache->ObtainBuffer(one, a, 256, false, false, false);
    cache->ObtainBuffer(two, a, 256, false, false, false);
    EXPECT_EQ(two.offset, one.offset);
    EXPECT_EQ(guest.TakeReads().size(), 1u);
    cache->ObtainBuffer(two, a, 128, false, false, false);
    EXPECT_NE(two.offset, one.offset) << "another size";
    ++sync_points;
    cache->ObtainBuffer(two, a, 256, false, false, false);
    EXPECT_NE(two.offset, one.offset) << "a sync point";
    one = two;
    Finish();
    cache->ObtainBuffer(two, a, 256, false, false, false);
    EXPECT_NE(two.offset, one.offset) << "a new tick";
    EXPECT_EQ(guest.TakeReads().size(), 3u);
}

TEST_F(BufferCacheTest, TheReadbacksModeComesFromTheSettingsAndTheGdsBufferIsMade) {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    const u32 saved = settings->GetReadbacksMode();
    settings->SetReadbacksMode(1);
    BufferCache::Options options;
    options.arena_budget = Budget;
    options.guest = {&GuestBytes::Read, &GuestBytes::Write, &guest, &copies};
    auto other = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
    settings->SetReadbacksMode(saved);
    EXPECT_EQ(other->Tracker().Mode(), 1u);
    EXPECT_EQ(other->GdsBuffer().SizeBytes(), BufferCache::GdsBufferSize);
    EXPECT_NE(other->GdsBuffer().MappedData(), nullptr);
    EXPECT_EQ(cache->Tracker().Mode(), 2u) << "an explicit mode stands";
}

TEST_F(BufferCacheTest, EmptyOverflowingAndOutOfSpaceRequestsGetTheNullBuffer) {
    struct Case {
        VAddr address;
        u32 size;
        bool written;
    };
    const Case cases[] = {
        {Base, 0, false},
        {Base, 0, true},
        {0, 0, true},
        {(1ull << 40) - 1, 2, false},
        {(1ull << 40) - 16, 32, true},
        {~u64{0} - 8, 64, true},
        {Base + 60 * MiB, 0xFFFFFFFF, false}, // wider than any window
    };
    for (const Case& c : cases) {
        BufferCache::ObtainResult out;
        cache->ObtainBuffer(out, c.address, c.size, c.written, false, true);
        EXPECT_EQ(out.buffer, &cache->NullBuffer()) << std::hex << c.address << "+" << c.size;
        EXPECT_EQ(out.offset, 0u);
    }
    EXPECT_TRUE(BufferBytes(cache->NullBuffer(), 0, 256) == std::vector<u8>(256, 0));
}

// One byte on either side of a block edge, read or written, binding or not: each request
// reaches exactly its byte.
TEST_F(BufferCacheTest, OneByteRequestsAtABlockEdgeReachTheirByte) {
    constexpr u64 Block = u64{1} << BufferCache::BlockBits;
    for (const VAddr address : {Base + 3 * Block - 1, Base + 3 * Block}) {
        for (const bool written : {false, true}) {
            for (const bool binding : {false, true}) {
                BufferCache::ObtainResult out;
                cache->ObtainBuffer(out, address, 1, written, false, binding);
                ASSERT_NE(out.buffer, &cache->NullBuffer()) << std::hex << address;
                EXPECT_TRUE(BufferBytes(*out.buffer, out.offset, 1) == Guest(address, 1))
                    << std::hex << address << " " << written << binding;
            }
        }
    }
}

// The same at address 0, the guest space's lower edge, over memory mapped there for the test:
// the first block, page and window.
TEST_F(BufferCacheTest, OneByteRequestsAtAddressZeroReachTheirByte) {
    GuestBytes low{MiB, 0};
    Finish();
    cache.reset();
    pages->EnsureRegions(0, MiB);
    BufferCache::Options options = Options();
    options.guest = {&GuestBytes::Read, &GuestBytes::Write, &low, &copies};
    cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
    for (const bool written : {false, true}) {
        for (const bool binding : {false, true}) {
            BufferCache::ObtainResult out;
            cache->ObtainBuffer(out, 0, 1, written, false, binding);
            ASSERT_NE(out.buffer, &cache->NullBuffer()) << written << binding;
            EXPECT_EQ(BufferBytes(*out.buffer, out.offset, 1), std::vector<u8>{low.bytes[0]})
                << written << binding;
        }
    }
    EXPECT_TRUE(cache->IsRangeGpuModified(0, 1)) << "the written request";
    Render::Buffer* const window = cache->Arenas().Find(0);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(window->CpuAddr(), 0u);
    // The GPU's byte goes back to address 0.
    runtime->FillBuffer(*window, 0, 4, 0x5a5a5a5a);
    Finish();
    cache->ReadMemory(0, 1, false);
    EXPECT_EQ(low.bytes[0], 0x5a);
    Finish();
    cache.reset(); // before the memory it reads
}

TEST_F(BufferCacheTest, ARequestAcrossTwoWindowsMigratesThemIntoOneKeepingTheirBytes) {
    BufferCache::ObtainResult first;
    BufferCache::ObtainResult second;
    constexpr u64 Granule = DenseArenas::GranuleSize;
    cache->ObtainBuffer(first, Base, MiB, true, false, true); // the GPU owns these bytes now
    cache->ObtainBuffer(second, Base + Granule + 0x10000, MiB, false, false, true);
    ASSERT_NE(first.buffer, second.buffer);
    // Stand in for a shader's write in the first window.
    runtime->FillBuffer(*first.buffer, 0, Page, 0xabcdabcd);

    // (Larger than the small reads the stream buffer may serve.)
    constexpr u64 Half = 64 << 10;
    BufferCache::ObtainResult across;
    cache->ObtainBuffer(across, Base + Granule - Half, 2 * Half, false, false, true);
    ASSERT_NE(across.buffer, first.buffer);
    EXPECT_EQ(cache->Arenas().Find(Base), across.buffer);
    EXPECT_EQ(cache->Arenas().Find(Base + Granule), across.buffer);
    EXPECT_EQ(cache->Arenas().LiveBytes(), 2 * Granule) << "the old windows are retired";
    const auto gpu_bytes = BufferBytes(*across.buffer, 0, Page);
    EXPECT_EQ(gpu_bytes[0], 0xcd) << "the GPU's write came along";
    EXPECT_TRUE(BufferBytes(*across.buffer, Granule + 0x10000, MiB) ==
                Guest(Base + Granule + 0x10000, MiB));
    EXPECT_TRUE(cache->IsRangeGpuModified(Base, Page));
}

TEST_F(BufferCacheTest, GpuWrittenPagesAreReadBackBeforeTheCpuReadsOrWritesThem) {
    BufferCache::ObtainResult out;
    // Pages 0 and 1 lie in one 512 KiB readback window, pages 2 and 3 in the next.
    const VAddr a = Base + 0x80000 - 2 * Page;
    cache->ObtainBuffer(out, a, 4 * Page, true, false, true); // a shader's output
    // Stand in for the shader: it writes all four pages.
    runtime->FillBuffer(*out.buffer, out.offset, 4 * Page, 0x5a5a5a5a);
    EXPECT_TRUE(cache->IsRangeGpuModified(a, 4 * Page));
    EXPECT_NE(Guest(a, 4), std::vector<u8>(4, 0x5a));

    // A read of page 1 brings back every GPU-written page of its window.
    cache->ReadMemory(a + Page, 8, false);
    EXPECT_EQ(Guest(a, 4), std::vector<u8>(4, 0x5a));
    EXPECT_EQ(Guest(a + Page, 4), std::vector<u8>(4, 0x5a));
    EXPECT_FALSE(cache->IsRangeGpuModified(a, 2 * Page));
    EXPECT_TRUE(cache->IsRangeGpuModified(a + 2 * Page, Page)) << "outside the read's window";
    EXPECT_TRUE(cache->Tracker().IsRangeClean(a + Page, Page)) << "a read keeps the page clean";

    // A host write of a few bytes into page 2 (a label): the page's GPU bytes are read back
    // first, the label lands, and the next GPU use uploads the page with both.
    cache->InvalidateMemory(a + 2 * Page + 8, 4);
    const u32 label = 0x1234abcd;
    std::memcpy(guest.bytes.data() + (a + 2 * Page + 8 - Base), &label, 4);
    EXPECT_FALSE(cache->IsRangeGpuModified(a + 2 * Page, Page));
    guest.TakeReads();
    cache->ObtainBuffer(out, a, 4 * Page, false, false, true);
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{Page}));
    auto expected = std::vector<u8>(Page, 0x5a);
    std::memcpy(expected.data() + 8, &label, 4);
    EXPECT_TRUE(BufferBytes(*out.buffer, out.offset + 2 * Page, Page) == expected);
}

TEST_F(BufferCacheTest, WrittenRequestsReuseTheirBindingUntilTheRangeIsReadBack) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x80000;
    cache->ObtainBuffer(out, a, 8 * Page, true, false, true);
    // The long way spends time on residency, the upload and the written ranges.
    const BufferCache::WrittenCounters first = cache->TakeWrittenCounters();
    EXPECT_EQ(first.long_way, 1u);
    EXPECT_GT(first.resident_ticks, 0u);
    EXPECT_GT(first.sync_ticks, 0u);
    EXPECT_GT(first.ranges_ticks, 0u);
    guest.TakeReads();
    const u64 clears = g_gpu_clear_generation.load();

    BufferCache::ObtainResult again;
    cache->ObtainBuffer(again, a, 8 * Page, true, false, true);
    EXPECT_EQ(again.buffer, out.buffer);
    EXPECT_EQ(again.offset, out.offset);
    auto counters = cache->TakeWrittenCounters();
    EXPECT_EQ(counters.found_ready, 1u);
    EXPECT_EQ(counters.long_way, 0u);
    // A memo hit spends nothing on residency or uploads.
    EXPECT_EQ(counters.resident_ticks, 0u);
    EXPECT_EQ(counters.sync_ticks, 0u);
    EXPECT_GT(counters.ranges_ticks, 0u);
    // A written part of an earlier written range is ready as well, through the ranges.
    cache->ObtainBuffer(again, a + Page, 2 * Page, true, false, true);
    EXPECT_EQ(cache->TakeWrittenCounters().found_ready, 1u);
    EXPECT_TRUE(guest.TakeReads().empty());
    EXPECT_EQ(g_gpu_clear_generation.load(), clears);

    // Read back (the CPU wrote page 3): the next written use takes the long way and marks the
    // pages GPU-modified again.
    cache->InvalidateMemory(a + 3 * Page, 4);
    EXPECT_FALSE(cache->IsRegionGpuModified(a + 3 * Page, Page));
    cache->ObtainBuffer(again, a, 8 * Page, true, false, true);
    counters = cache->TakeWrittenCounters();
    EXPECT_EQ(counters.found_ready, 0u);
    EXPECT_EQ(counters.long_way, 1u);
    EXPECT_EQ(counters.cpu_modified, 1u);
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{Page})) << "page 3 went up again";
    EXPECT_TRUE(cache->IsRegionGpuModified(a + 3 * Page, Page));
}

// The rasterizer's dispatch line: the dispatch-phase sums and the written requests' counts and
// tick sums per frame.
TEST_F(BufferCacheTest, TheDispatchReportPrintsTheWrittenRequestsPerFrame) {
    BufferCache::WrittenCounters c{};
    c.found_ready = 1200;
    c.long_way = 60;
    c.not_resident = 30;
    c.cpu_modified = 18;
    c.not_all_marked = 12;
    c.resident_ticks = 3'000'000'000;
    c.sync_ticks = 600'000'000;
    c.ranges_ticks = 1'500'000'000;
    const Vk::DispatchPhaseTicks phase_ticks{600'000'000,   1'200'000'000, 60'000'000,
                                             300'000'000,   2'400'000'000, 6'000};
    EXPECT_EQ(Vk::DispatchReport::Describe(phase_ticks, c, 600, 1e-6),
              "Dispatches ms a frame: lookup 1.00, bind 2.00, barriers 0.10, push 0.50, record "
              "4.00, reset 0.00; written buffers a frame: 2 found ready, 0 the long way (0 not "
              "resident, 0 CPU modified, 0 not all marked; ms resident 5.00, sync 1.00, ranges "
              "2.50)");
    EXPECT_EQ(Vk::DispatchReport::Describe({}, {}, 0, 1e-6),
              "Dispatches ms a frame: lookup 0.00, bind 0.00, barriers 0.00, push 0.00, record "
              "0.00, reset 0.00; written buffers a frame: 0 found ready, 0 the long way (0 not "
              "resident, 0 CPU modified, 0 not all marked; ms resident 0.00, sync 0.00, ranges "
              "0.00)");

    // The phase stamps of a dispatch land in their phases' sums, in the phases' order.
    Vk::DispatchReport report;
    {
        Vk::DispatchPhaseClock phases{report.PhaseTicks()};
        for (std::size_t i = 0; i < Vk::NumDispatchPhases; ++i) {
            phases.Lap(static_cast<Vk::DispatchPhase>(i));
        }
    }
    EXPECT_GT(report.PhaseTicks()[0], 0u) << "lookup: from the clock's first stamp";
}

TEST_F(BufferCacheTest, TheWrittenMemoUploadsRemappedPagesAtANewMemoryGeneration) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0xC0000;
    cache->ObtainBuffer(out, a, 4 * Page, true, false, true);
    cache->SyncWrittenMemo();
    guest.TakeReads();
    cache->SyncWrittenMemo();
    EXPECT_TRUE(guest.TakeReads().empty()) << "same generation: nothing";
    cache->InvalidateMemory(a + Page, 4); // read back, then CPU-modified
    guest.TakeReads();
    cache->SyncWrittenMemo();
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{Page}));
    EXPECT_TRUE(cache->Tracker().IsRangeClean(a, 4 * Page));
}

TEST_F(BufferCacheTest, GameThreadsFaultingInOneWindowShareOneCopyMadeOnTheGpuThread) {
    UseGpuThread();
    const VAddr a = Base + 0x400000;
    GpuWrites(a, 8 * Page, 0x5a5a5a5a);
    gpu->Hold(true);
    std::vector<std::thread> game;
    for (u64 i = 0; i < 2; ++i) {
        game.emplace_back([&, i] {
            EXPECT_FALSE(gpu->IsCurrent());
            cache->ReadMemory(a + i * 3 * Page, 4, false);
            // Back on the game thread, its bytes are there.
            EXPECT_EQ(Guest(a + i * 3 * Page, 4), std::vector<u8>(4, 0x5a));
        });
    }
    ASSERT_TRUE(gpu->WaitQueued(2));
    gpu->Hold(false);
    for (std::thread& t : game) {
        t.join();
    }
    EXPECT_EQ(Guest(a + 7 * Page, 4), std::vector<u8>(4, 0x5a)) << "the whole window came back";
    EXPECT_FALSE(cache->IsRangeGpuModified(a, 8 * Page));
    const auto& stats = cache->ReadbackStatistics();
    EXPECT_EQ(stats.fault_copies, 1u) << "one copy served both";
    EXPECT_EQ(stats.take_ups, 2u);
    ASSERT_EQ(cache->ReadbackWindows().size(), 1u);
    EXPECT_EQ(cache->ReadbackWindows()[0].start, a & ~u64{0x7ffff});
}

TEST_F(BufferCacheTest, AStaleReadbackIsNotDeliveredAndTheReadDownloadsTheNewBytes) {
    const VAddr a = Base + 0x500000;
    Render::Buffer* const arena = GpuWrites(a, 2 * Page, 0x11111111);
    const auto [w0, w1] = BufferCache::ReadbackWindowOf(*arena, a, Page);
    EXPECT_EQ(w1 - w0, 512u << 10);
    const BufferCache::ReadbackRef rb = cache->StartReadback(*arena, w0, w1);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->copies.size(), 1u) << "only the GPU-written pages";
    Finish();
    // The GPU writes the range again before the copy is delivered.
    GpuWrites(a, 2 * Page, 0x22222222);
    EXPECT_TRUE(rb->stale.load());
    EXPECT_FALSE(cache->ApplyReadback(*rb, false));
    EXPECT_NE(Guest(a, 1), std::vector<u8>(1, 0x11)) << "nothing stale was written";
    cache->ReadMemory(a, 4, false);
    EXPECT_EQ(Guest(a + Page, 4), std::vector<u8>(4, 0x22));
    EXPECT_FALSE(cache->IsRangeGpuModified(a, 2 * Page));
    cache->PruneReadbacks();
    EXPECT_EQ(cache->LiveReadbacks(), 0u);
    // Nothing is left to copy: no readback is made.
    EXPECT_FALSE(cache->StartReadback(*arena, w0, w1));
}

// An older readback that passed its stale check stalls in its write while the GPU writes the
// window again and a newer readback of it is delivered: the older bytes never land over the
// newer ones, so the guest ends with the newer bytes once the older one's fallback read ran.
TEST_F(BufferCacheTest, AnOlderReadbackDeliveredLateNeverLandsOverANewerOne) {
    using namespace std::chrono_literals;
    const VAddr a = Base + 0x700000;
    Render::Buffer* const arena = GpuWrites(a, 2 * Page, 0x11111111);
    const auto [w0, w1] = BufferCache::ReadbackWindowOf(*arena, a, Page);
    const BufferCache::ReadbackRef older = cache->StartReadback(*arena, w0, w1);
    ASSERT_TRUE(older);
    Finish();

    std::mutex mutex;
    std::condition_variable cv;
    bool stalled = false, go = false;
    guest.before_write = [&] {
        std::unique_lock lock{mutex};
        if (stalled) {
            return; // only the first write stalls
        }
        stalled = true;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return go; });
    };
    bool older_ok = true;
    std::thread late{[&] { older_ok = cache->ApplyReadback(*older, false); }};
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stalled; }));
    }
    GpuWrites(a, 2 * Page, 0x22222222);
    EXPECT_TRUE(older->stale.load());
    const BufferCache::ReadbackRef newer = cache->StartReadback(*arena, w0, w1);
    ASSERT_TRUE(newer);
    Finish();
    std::atomic<bool> newer_done{false};
    bool newer_ok = false;
    std::thread deliver{[&] {
        newer_ok = cache->ApplyReadback(*newer, false);
        newer_done = true;
    }};
    // Give the newer delivery its chance to land first; then let the older one go on.
    for (int i = 0; i < 300 && !newer_done; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    {
        std::scoped_lock lock{mutex};
        go = true;
    }
    cv.notify_all();
    late.join();
    deliver.join();
    guest.before_write = nullptr;

    EXPECT_FALSE(older_ok) << "it went stale before its delivery ended";
    EXPECT_TRUE(newer_ok);
    cache->ReadMemory(a, 4, false); // the older one's fallback
    EXPECT_EQ(Guest(a, 4), std::vector<u8>(4, 0x22));
    EXPECT_EQ(Guest(a + Page, 4), std::vector<u8>(4, 0x22));
    EXPECT_FALSE(cache->IsRangeGpuModified(a, 2 * Page));
}

TEST_F(BufferCacheTest, APrefetchAtAFenceDeliversTheGpuBytesBeforeTheNextRead) {
    UseGpuThread();
    const VAddr a = Base + 0x600000;
    GpuWrites(a, 4 * Page, 0x11111111);
    std::thread{[&] { cache->ReadMemory(a, 4, false); }}.join(); // a game thread faults
    ASSERT_EQ(cache->ReadbackWindows().size(), 1u);
    // The next frame writes it again; the command stream's fence prefetches it.
    GpuWrites(a, 4 * Page, 0x33333333);
    cache->PrefetchReadbacks();
    EXPECT_EQ(cache->ReadbackStatistics().made_ahead, 1u);
    EXPECT_TRUE(Eventually([&] { return Guest(a + 3 * Page, 4) == std::vector<u8>(4, 0x33); }))
        << "the writer thread delivered it";
    EXPECT_TRUE(Eventually([&] { return !cache->IsRangeGpuModified(a, 4 * Page); }));
    cache->UpdateReadbackPrefetch();
    EXPECT_EQ(cache->ReadbackStatistics().delivered_early, 1u);
    EXPECT_EQ(cache->LiveReadbacks(), 0u);
}

TEST_F(BufferCacheTest, WindowsWhoseEarlyCopiesGoStaleAreSkippedForLongerEachTime) {
    UseGpuThread(false); // prefetched copies stay with the cache
    const VAddr a = Base + 0x700000;
    GpuWrites(a, 4 * Page, 1);
    ASSERT_FALSE(cache->FindOrStartReadback(0, a, 4, false) == nullptr);
    cache->CompleteReadbacks(a, a + Page);
    ASSERT_EQ(cache->ReadbackWindows().size(), 1u);
    // Every pass the GPU writes the window again after its early copy: it goes stale.
    std::vector<u32> backoffs;
    u64 made = 0;
    for (int pass = 0; pass < 80; ++pass) {
        GpuWrites(a, 4 * Page, 2 + pass);
        cache->PrefetchReadbacks();
        const auto& window = cache->ReadbackWindows()[0];
        if (backoffs.empty() || backoffs.back() != window.backoff) {
            backoffs.push_back(window.backoff);
        }
        made = cache->ReadbackStatistics().made_ahead;
    }
    EXPECT_EQ(backoffs, (std::vector<u32>{0, 1, 3, 7, 15, 31}));
    EXPECT_LT(made, 10u) << "skipped passes make no copies";
    // An early copy that is used resets the back-off.
    for (int pass = 0; pass < 40 && cache->LiveReadbacks() == 0; ++pass) {
        cache->PrefetchReadbacks();
    }
    ASSERT_EQ(cache->LiveReadbacks(), 1u);
    Finish();
    cache->CompleteReadbacks(a, a + Page);
    EXPECT_EQ(cache->ReadbackWindows()[0].backoff, 0u);
    // A window no game thread faulted on for 5 s is dropped.
    GpuWrites(a, 4 * Page, 9);
    const u64 later = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count()) +
                      6'000'000'000;
    cache->PrefetchReadbacks(later);
    EXPECT_TRUE(cache->ReadbackWindows().empty());
}

TEST_F(BufferCacheTest, TheReadbackReportNamesTheWrittenBindingsGameThreadsFaultedIn) {
    {
        ::Test::ScopedEnv track{"VANTOR_TRACK_WRITTEN_BINDINGS", "1"};
        Common::ClearEnvSwitchCache();
        UseGpuThread();
    }
    Common::ClearEnvSwitchCache();
    for (auto* total : {&g_readback_waits.count, &g_readback_waits.bytes,
                        &g_readback_waits.after_take_up_ns, &g_readback_waits.total_ns}) {
        total->store(0); // (process-wide: earlier tests' waits)
    }
    const VAddr a = Base + 0x800000;
    GpuWrites(a, 128 << 10, 0x5a5a5a5a);
    GpuWrites(a + MiB, Page, 0x5a5a5a5a); // too small to be noted
    std::thread{[&] {
        cache->ReadMemory(a + 0x1000, 4, false);
        cache->ReadMemory(a + MiB, 4, false);
    }}.join();
    cache->ReportReadbacks();
    EXPECT_TRUE(log->Contains("Readbacks: 2 on game thread faults, 0 of those waited"));
    EXPECT_TRUE(log->Contains("game thread waits for their own copies: 2,"));
    EXPECT_TRUE(log->Contains(fmt::format(
        "game thread faults by buffer bound for writing: 1 outside any of 64 KB or more (by 64 "
        "KB block: {:#x} 1); 1 in {:#x} (128 KB, bound for writing 1 times) at offsets "
        "0x1000-0x1000",
        a + MiB, a)))
        << "the report's third line";
    EXPECT_EQ(cache->ReadbackStatistics().fault_copies, 0u) << "zeroed by the report";
}

TEST_F(BufferCacheTest, DrawWorkersUseCurrentArenasInPlaceAndCopyTheRestIntoTheirSlice) {
    BufferCache::WorkerStreamSlice slice;
    slice.offset = 64 * MiB;
    slice.mapped = cache->Stream().MappedData() + slice.offset;
    slice.capacity = 16 * MiB;
    const VAddr a = Base + 0x900000;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, a, 256 << 10, false, false, false); // resident and clean
    Render::Buffer* const arena = out.buffer;
    Finish();
    const auto where = [&](const BufferCache::WorkerOutcome& o) {
        return !o.ok ? "no" : o.buffer == arena ? "arena" : o.buffer == &cache->Stream() ? "slice" : "?";
    };
    EXPECT_STREQ(where(cache->UploadOnWorker(a, Page, false, slice)), "arena");
    // Written by the GPU since the last barrier: copied, not used in place.
    runtime->FillBuffer(*arena, a - arena->CpuAddr(), Page, 3);
    const auto copied = cache->UploadOnWorker(a, Page, false, slice);
    ASSERT_STREQ(where(copied), "slice");
    EXPECT_TRUE(std::equal(slice.mapped + (copied.offset - slice.offset),
                           slice.mapped + (copied.offset - slice.offset) + Page,
                           guest.bytes.begin() + (a - Base)));
    Finish();
    // A rewritten page is copied; the worker's page memo copies it again at once.
    cache->Tracker().InvalidateRange(a + Page, Page);
    EXPECT_STREQ(where(cache->UploadOnWorker(a + Page + 16, 256, false, slice)), "slice");
    EXPECT_EQ(slice.page_memo[((a + Page) >> 12) & 127], (a + Page) >> 12);
    EXPECT_STREQ(where(cache->UploadOnWorker(a + Page + 512, 256, false, slice)), "slice");
    // Never across two windows.
    constexpr u64 Granule = DenseArenas::GranuleSize;
    cache->ObtainBuffer(out, Base + Granule, 128 << 10, false, false, false);
    EXPECT_STREQ(where(cache->UploadOnWorker(Base + Granule - Page, 2 * Page, false, slice)), "no");
    EXPECT_FALSE(cache->FindArenaRangeOnWorker(Base + Granule - Page, 2 * Page).ok);

    // Memory never uploaded: 64 KiB copies within the 8 MiB small-stream budget of a flip.
    const VAddr fresh = Base + 0x2000000;
    u64 copies = 0;
    while (cache->UploadOnWorker(fresh + copies * (64 << 10), 64 << 10, false, slice).ok) {
        ++copies;
    }
    EXPECT_EQ(copies, 128u);
    slice.used = 0;
    ++flips;
    EXPECT_STREQ(where(cache->UploadOnWorker(fresh, 64 << 10, false, slice)), "slice");
}

TEST_F(BufferCacheTest, WorkersAnswerWhileTheRecordingThreadAdvancesBarriersAndCommandBuffers) {
    const VAddr a = Base + 0x900000;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, a, 256 << 10, false, false, false); // resident and clean
    Render::Buffer* const arena = out.buffer;
    Finish();
    // The worker reads the barrier epoch, the command-buffer serial and the untracked-upload
    // serial without a lock while this thread moves them (ThreadSanitizer checks the pairs).
    std::atomic<bool> stop{false};
    std::atomic<u32> answered{0};
    std::thread worker{[&] {
        BufferCache::WorkerStreamSlice slice;
        slice.offset = 64 * MiB;
        slice.mapped = cache->Stream().MappedData() + slice.offset;
        slice.capacity = 16 * MiB;
        while (!stop.load()) {
            slice.used = 0;
            const bool upload = cache->UploadOnWorker(a, Page, false, slice).ok;
            const bool found = cache->FindArenaRangeOnWorker(a + Page, Page).ok ||
                               cache->CheckArenaRangeOnWorker(a + Page, Page);
            answered.fetch_add(upload && found);
        }
    }};
    for (u32 i = 0; i < 40; ++i) {
        runtime->FillBuffer(*arena, a - arena->CpuAddr() + 16 * Page, Page, i);
        runtime->untracked_upload_serial = runtime->CurrentSerial();
        Finish();
    }
    EXPECT_TRUE(Eventually([&] { return answered.load() >= 100; }));
    stop.store(true);
    worker.join();
}

TEST_F(BufferCacheTest, WorkersListUploadsForTheRecordingThreadAndImageSourcesComeFromStaging) {
    const VAddr a = Base + 0xA00000;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, a, 64 << 10, false, false, false);
    Render::Buffer* const arena = out.buffer;
    Finish();
    cache->Tracker().InvalidateRange(a + 2 * Page, 8);
    const std::pair<u64, u64> parts[] = {{0, Page}, {2 * Page, 3 * Page}};
    EXPECT_FALSE(cache->ObtainBufferOnWorker(a, 64 << 10, parts, nullptr).ok);
    std::vector<BufferCache::UploadRequest> uploads;
    const auto outcome = cache->ObtainBufferOnWorker(a, 64 << 10, parts, &uploads);
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.buffer, arena);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].address, a + 2 * Page);
    guest.TakeReads();
    cache->UploadRange(uploads[0].address, uploads[0].size);
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{Page}));
    uploads.clear();
    EXPECT_TRUE(cache->ObtainBufferOnWorker(a, 64 << 10, parts, &uploads).ok);
    EXPECT_TRUE(uploads.empty());

    // Resident memory is synchronised once per memory generation: first the rest of the
    // granule, then only what changed.
    cache->SynchronizeResidentMemory();
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{2 * MiB - (64 << 10)}));
    cache->Tracker().InvalidateRange(a + 5 * Page, 8);
    cache->SynchronizeResidentMemory();
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{Page}));
    EXPECT_TRUE(cache->TakeFaultProcessing());
    cache->SynchronizeResidentMemory();
    EXPECT_TRUE(guest.TakeReads().empty());

    // An image upload reads guest memory through staging unless the GPU wrote part of it.
    EXPECT_NE(cache->ObtainBufferForImage(a, 2 * Page).buffer, arena);
    GpuWrites(a + 8 * Page, Page, 1);
    EXPECT_EQ(cache->ObtainBufferForImage(a + 7 * Page, 2 * Page).buffer, arena);
}

TEST(StaleReadShaders, TheListIsCommaSeparatedHexadecimalWithoutZeros) {
    EXPECT_EQ(ParseStaleReadShaders("0x10,zz, 20"), (std::vector<u64>{0x10, 0x20}));
    EXPECT_EQ(ParseStaleReadShaders(""), std::vector<u64>{});
    EXPECT_EQ(ParseStaleReadShaders("0XaB12q,,"), std::vector<u64>{0xab12});
    EXPECT_TRUE(IsStaleReadShader(0xa8b68717));
    EXPECT_FALSE(IsStaleReadShader(0x1234));
}

TEST_F(BufferCacheTest, ReadsOfAStaleReadDispatchsOutputGoAheadWhileTheWriterDeliversIt) {
    UseGpuThread();
    const VAddr a = Base + 0xB00000;
    BufferCache::ObtainResult out;
    const auto dispatch = [&](VAddr address, u32 value, bool read_ahead) {
        cache->SetStaleReadDispatch(true);
        cache->ObtainBuffer(out, address, 256, true, false, true);
        cache->SetStaleReadDispatch(false);
        runtime->FillBuffer(*out.buffer, out.offset, 256, value);
        if (read_ahead) {
            cache->ReadExposureAhead();
        }
        Finish();
    };
    dispatch(a, 0x77777777, true);
    EXPECT_FALSE(cache->IsRangeGpuModified(a, 256)) << "reads do not fault";
    EXPECT_TRUE(Eventually([&] { return Guest(a, 4) == std::vector<u8>(4, 0x77); }));
    EXPECT_EQ(cache->ReadbackStatistics().stale_let_through, 1u);

    // Written a while ago: a read waits for its bytes as usual.
    dispatch(a + Page, 0x88888888, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    std::thread{[&] { cache->ReadMemory(a + Page, 4, false); }}.join();
    EXPECT_EQ(Guest(a + Page, 4), std::vector<u8>(4, 0x88));
    EXPECT_EQ(cache->ReadbackStatistics().stale_let_through, 1u);
}

TEST_F(BufferCacheTest, TheParticleHookDropsTheRetiredHalfsGpuData) {
    // A synthetic executable image holding the arena's address and the retired half's index.
    constexpr u64 ImageSize = 0x7d3f000;
    void* const image =
        mmap(nullptr, ImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(image, MAP_FAILED);
    const u64 saved_address = MemoryPatcher::g_eboot_address;
    const u64 saved_size = MemoryPatcher::g_eboot_size;
    MemoryPatcher::g_eboot_address = reinterpret_cast<u64>(image);
    MemoryPatcher::g_eboot_size = ImageSize;
    const auto set = [&](u64 arena, u64 half) {
        std::memcpy(static_cast<u8*>(image) + 0x7d3eb10, &arena, 8);
        std::memcpy(static_cast<u8*>(image) + 0x7d3eb38, &half, 8);
    };
    const VAddr arena = u64{60} << 30;
    GpuWrites(arena + 0x10000, Page, 1);
    GpuWrites(arena + ParticleHalfSize + 0x10000, Page, 2);
    set(arena, 2); // no such half: ignored
    ParticleArenaDiscardHook();
    EXPECT_EQ(cache->ParticleArena(), (std::pair<VAddr, VAddr>{0, 0}));
    set(arena, 1);
    ParticleArenaDiscardHook();
    ParticleArenaDiscardHook();
    EXPECT_EQ(cache->ParticleArena(), (std::pair<VAddr, VAddr>{arena, arena + 2 * ParticleHalfSize}));
    EXPECT_FALSE(cache->IsRangeGpuModified(arena + ParticleHalfSize, ParticleHalfSize))
        << "the retired half's GPU data is gone";
    EXPECT_TRUE(cache->IsRangeGpuModified(arena + 0x10000, Page)) << "the other half keeps it";
    EXPECT_EQ(log->Count(fmt::format("Particle arena at {:#x}, halves of 0x1e00000", arena)), 1u);
    EXPECT_EQ(g_dead_particle_half.load(), 0u);
    MemoryPatcher::g_eboot_address = saved_address;
    MemoryPatcher::g_eboot_size = saved_size;
    munmap(image, ImageSize);
}

TEST_F(BufferCacheTest, DeviceAddressesAreDescribedByTheWindowsThatHoldThem) {
    BufferCache::ObtainResult first;
    BufferCache::ObtainResult second;
    constexpr u64 Granule = DenseArenas::GranuleSize;
    cache->ObtainBuffer(first, Base, Page, false, false, true);
    Render::Buffer* const old = first.buffer;
    const u64 old_address = old->BufferDeviceAddress();
    EXPECT_EQ(cache->DescribeDeviceAddress(old_address + 0x10),
              fmt::format("arena {:#x}+{:#x} (guest {:#x}), resident, current arena; ", Base,
                          Granule, Base + 0x10));
    EXPECT_NE(cache->DescribeDeviceAddress(old_address + Granule + (10 << 20)).find("PAST ITS END"),
              std::string::npos);
    cache->ObtainBuffer(second, Base + Granule - Page, 2 * Page, false, false, true);
    EXPECT_NE(cache->DescribeDeviceAddress(old_address).find("OLD (migrated)"), std::string::npos);
    EXPECT_EQ(cache->DescribeDeviceAddress(1).rfind("in no buffer arena (arenas: guest", 0), 0u);
}

/// Every observer call it hears, by name.
struct RecordingObserver final : Core::MemoryObserver {
    void MapMemory(VAddr, u64) override { calls.push_back("map"); }
    void UnmapMemory(VAddr, u64) override { calls.push_back("unmap"); }
    void PrepareRange(VAddr, u64) override { calls.push_back("prepare"); }
    void ReprotectRange(VAddr, u64, bool, bool, bool) override { calls.push_back("reprotect"); }
    void InvalidateMemory(VAddr, u64) override { calls.push_back("invalidate"); }
    void ReadBackMemory(VAddr, u64) override { calls.push_back("readback"); }
    std::vector<std::string> calls;
};

TEST_F(BufferCacheTest, TheMappedSetFollowsTheMemoryManagersMapsAndUnmaps) {
    RecordingObserver next;
    cache->ForwardTo(&next);
    Core::MemoryObserver& observer = *cache;
    constexpr VAddr Top = DenseArenas::AddressLimit;
    observer.MapMemory(Base, 64 * MiB);
    observer.UnmapMemory(Base + 16 * MiB, 16 * MiB);
    observer.MapMemory(Top - Page, 2 * Page); // cut at 1 TiB
    struct Case {
        VAddr address;
        u64 size;
        bool mapped;
    };
    const Case cases[] = {
        {Base, 16 * MiB, true},
        {Base + Page, Page, true},
        {Base + 16 * MiB - 1, 2, false},       // into the unmapped hole
        {Base + 32 * MiB, 32 * MiB, true},
        {Base + 64 * MiB - Page, 2 * Page, false}, // past the end
        {Base, 0, false},
        {Top - Page, Page, true},
        {Top - Page, 2 * Page, false},
        {~u64{0} - Page, 2 * Page, false}, // wraps
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache->IsGpuMapped(c.address, c.size), c.mapped)
            << fmt::format("{:#x}+{:#x}", c.address, c.size);
    }

    // The tables of a range are made when its host mapping changes.
    const VAddr fresh = Base + 512 * MiB;
    EXPECT_FALSE(pages->Page(fresh).has_value());
    observer.PrepareRange(fresh, Page);
    EXPECT_TRUE(pages->Page(fresh).has_value());

    observer.ReprotectRange(fresh, Page, true, true, false);
    observer.InvalidateMemory(fresh, Page);
    observer.ReadBackMemory(fresh, Page);
    EXPECT_EQ(next.calls, (std::vector<std::string>{"map", "unmap", "map", "prepare",
                                                    "reprotect", "invalidate", "readback"}))
        << "every call reaches the next observer";
}

TEST_F(BufferCacheTest, AnUnmappedRangeDropsItsGpuDataAndIsUploadedAgainOnItsNextUse) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x100000;
    cache->ObtainBuffer(out, a, 4 * Page, true, false, true);
    runtime->FillBuffer(*out.buffer, out.offset, 4 * Page, 0x5a5a5a5a);
    ASSERT_TRUE(cache->IsRangeGpuModified(a, 4 * Page));
    const auto before = Guest(a, 4 * Page);
    guest.TakeReads();

    static_cast<Core::MemoryObserver&>(*cache).UnmapMemory(a, 4 * Page);
    EXPECT_FALSE(cache->IsRangeGpuModified(a, 4 * Page));
    EXPECT_TRUE(Guest(a, 4 * Page) == before) << "nothing was read back into the old memory";

    // New memory mapped there: a use (the written memo included) uploads it whole.
    guest.bytes[a - Base + Page] ^= 0xff;
    cache->ObtainBuffer(out, a, 4 * Page, true, false, true);
    EXPECT_EQ(guest.TakeReads(), (std::vector<u64>{4 * Page}));
    EXPECT_TRUE(BufferBytes(*out.buffer, out.offset, 4 * Page) == Guest(a, 4 * Page));
}

TEST_F(BufferCacheTest, AHostReadOfGpuWrittenMemoryReadsItBackFirst) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x180000 - Page; // its two pages in two readback windows
    cache->ObtainBuffer(out, a, 2 * Page, true, false, true);
    runtime->FillBuffer(*out.buffer, out.offset, 2 * Page, 0x5a5a5a5a);
    Core::MemoryObserver& observer = *cache;
    observer.ReadBackMemory(a + Page + 8, 16);
    EXPECT_EQ(Guest(a + Page, 4), std::vector<u8>(4, 0x5a));
    EXPECT_FALSE(cache->IsRangeGpuModified(a + Page, Page));
    EXPECT_TRUE(cache->IsRangeGpuModified(a, Page)) << "outside the read's window";
    // A host write into page 0 (a file read) brings its GPU bytes back, then hands it over.
    observer.InvalidateMemory(a + 8, 4);
    EXPECT_EQ(Guest(a, 4), std::vector<u8>(4, 0x5a));
    EXPECT_FALSE(cache->IsRangeGpuModified(a, Page));
    EXPECT_FALSE(cache->Tracker().IsRangeClean(a, Page));
}

TEST_F(BufferCacheTest, AWatchIsAppliedUnderTheHostProtectionTheGuestSet) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x180000;
    // Larger than the reads the stream buffer may serve: the page is uploaded and watched.
    constexpr u32 Size = 128 << 10;
    cache->ObtainBuffer(out, a, Size, false, false, true); // clean: write-watched
    Core::MemoryObserver& observer = *cache;
    struct Case {
        bool r, w, x;
        u8 kept;
        bool watched_r, watched_x; // what the watched page gets (never writable)
        bool open_r, open_w, open_x; // what lifting the watch restores
    };
    const Case cases[] = {
        {true, false, true, PageAccess::ReadWrite | PageAccess::Execute, true, true, true, true,
         true},
        {false, false, false, 0, false, false, false, false, false},
        {true, true, false, PageAccess::ReadWrite, true, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("r{} w{} x{}", c.r, c.w, c.x));
        // Watch the page again (a clean upload), then the guest changes its protection.
        cache->ObtainBuffer(out, a, Size, false, false, true);
        std::size_t mark = ProtectCalls();
        observer.ReprotectRange(a, Page, c.r, c.w, c.x);
        ASSERT_TRUE(pages->Page(a).has_value());
        EXPECT_EQ(pages->Page(a)->host_access, c.kept);
        // No call of its own: what the memory manager applied stands (any access is both).
        const Protection guest_set{a, Page, c.r || c.w, c.r || c.w, c.x};
        Protection applied = AppliedSince(a, mark, guest_set);
        EXPECT_EQ(applied.r, c.watched_r);
        EXPECT_FALSE(applied.w) << "still watched";
        EXPECT_EQ(applied.x, c.watched_x);
        // The CPU writes it: the watch goes, the guest's protection comes back, never more.
        mark = ProtectCalls();
        observer.InvalidateMemory(a, 4);
        applied = AppliedSince(a, mark, applied);
        EXPECT_EQ(applied.r, c.open_r);
        EXPECT_EQ(applied.w, c.open_w);
        EXPECT_EQ(applied.x, c.open_x);
    }
}

/// The page-table entries of blocks [first, first + count), read back through the GPU.
#define ENTRIES(first, count) Entries(BufferBytes(cache->BdaTable(), (first)*8, (count)*8))
std::vector<u64> Entries(const std::vector<u8>& bytes) {
    std::vector<u64> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST_F(BufferCacheTest, AUseMakesItsTwoMiBGranuleResidentAndWritesItsPageTableEntries) {
    constexpr u64 Block = u64{1} << BufferCache::BlockBits;
    constexpr u64 B = Base >> BufferCache::BlockBits;
    BufferCache::ObtainResult out;
    const u64 generation = g_memory_generation.load();
    cache->ObtainBuffer(out, Base + 3 * Block + 0x1000, Page, false, false, true);
    Render::Buffer* const window = out.buffer;
    const u64 d = window->BufferDeviceAddress();
    EXPECT_GT(g_memory_generation.load(), generation);
    // Blocks 2 and 3 (one granule) point into the window; their neighbours hold nothing.
    EXPECT_EQ(ENTRIES(B + 1, 4), (std::vector<u64>{0, d + 2 * Block, d + 3 * Block, 0}));
    EXPECT_TRUE(cache->IsResident(B + 2, B + 3));
    EXPECT_FALSE(cache->IsResident(B + 3, B + 4));
    // The bounds record names the window.
    EXPECT_EQ(ENTRIES(0, 2), (std::vector<u64>{d, d + window->SizeBytes()}));

    // Another use inside the granule changes nothing.
    const u64 after = g_memory_generation.load();
    cache->ObtainBuffer(out, Base + 2 * Block, 2 * Block, false, false, true);
    EXPECT_EQ(g_memory_generation.load(), after);

    // A request across two windows migrates them: the resident entries follow the new one.
    constexpr u64 Granule = DenseArenas::GranuleSize;
    cache->ObtainBuffer(out, Base + Granule + Block, Page, false, false, true);
    cache->ObtainBuffer(out, Base + Granule - 64 * 1024, 128 * 1024, false, false, true);
    Render::Buffer* const merged = out.buffer;
    ASSERT_NE(merged, window);
    const u64 m = merged->BufferDeviceAddress();
    constexpr u64 G = Granule / Block;
    EXPECT_EQ(ENTRIES(B + 2, 2), (std::vector<u64>{m + 2 * Block, m + 3 * Block}));
    EXPECT_EQ(ENTRIES(B + G - 2, 4),
              (std::vector<u64>{m + (G - 2) * Block, m + (G - 1) * Block, m + G * Block,
                                m + (G + 1) * Block}));
    EXPECT_EQ(ENTRIES(0, 2), (std::vector<u64>{m, m + merged->SizeBytes()}));

    // Entries a shader found unusable are written again; blocks never used stay empty.
    runtime->FillBuffer(cache->BdaTable(), (B + 2) * 8, 16, 0xdeadbeef);
    cache->RepairBdaEntries(Base, Base + 8 * Block);
    EXPECT_EQ(ENTRIES(B + 1, 4), (std::vector<u64>{0, m + 2 * Block, m + 3 * Block, 0}));
}

TEST_F(BufferCacheTest, TheLowestBlocksKeepTheBoundsRecord) {
    // (The test's guest memory starts higher: the window is made without an upload.)
    Render::Buffer* const window = cache->Arenas().GetArena(0x1000, Page);
    ASSERT_NE(window, nullptr);
    cache->WriteBdaBounds();
    cache->EnsureResident(*window, 0, 0);
    const u64 d = window->BufferDeviceAddress();
    EXPECT_TRUE(cache->IsResident(0, 1));
    EXPECT_EQ(ENTRIES(0, 3), (std::vector<u64>{d, d + window->SizeBytes(), 0}));
}

TEST_F(BufferCacheTest, TheDescriberNamesResidencyAndThePageTable) {
    constexpr u64 Block = u64{1} << BufferCache::BlockBits;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, Base, Page, false, false, true);
    const u64 d = out.buffer->BufferDeviceAddress();
    EXPECT_NE(cache->DescribeDeviceAddress(d + 4 * Block).find(", NOT RESIDENT, current arena"),
              std::string::npos);
    const u64 table = cache->BdaTable().BufferDeviceAddress();
    if (table < d || table >= d + out.buffer->SizeBytes() + (64 << 20)) {
        EXPECT_NE(cache->DescribeDeviceAddress(table + 8)
                      .find(fmt::format("BDA page table +0x8 of {:#x}; ", BufferCache::BdaTableSize)),
                  std::string::npos);
    }
    EXPECT_NE(cache->DescribeDeviceAddress(1).find(fmt::format(
                  " page table at {:#x}+{:#x};)", table, BufferCache::BdaTableSize)),
              std::string::npos);
}

/// A device that binds sparse memory, as the cache sees it: arenas without memory at made-up
/// device addresses, memory handles numbered from 1, and every bind call kept.
struct FakeSparseDevice {
    static constexpr u64 FirstAddress = u64{1} << 48; // no real buffer lies there
    struct Arena : Render::Buffer {
        Arena(const Instance& instance, VAddr base, u64 size, u64 device_address)
            : Buffer{instance, base, size, Render::MemoryUsage::Sparse, Placeholder{device_address}} {}
    };
    class Binder : public SparseBinder {
    public:
        Binder(const Instance& instance_, FakeSparseDevice& device_)
            : instance{instance_}, device{device_} {}
        std::unique_ptr<Render::Buffer> CreateArena(VAddr base, u64 size) override {
            const u64 d = device.next_address;
            device.next_address += size + (u64{1} << 32);
            return std::make_unique<Arena>(instance, base, size, d);
        }
        VkDeviceMemory AllocateMemory(u64 size) override {
            device.allocations.push_back(size);
            return reinterpret_cast<VkDeviceMemory>(device.allocations.size());
        }
        BindWait Bind(std::span<const PendingArenaBinds> binds) override {
            device.submissions.emplace_back(binds.begin(), binds.end());
            return {reinterpret_cast<VkSemaphore>(u64{0x5e}), device.submissions.size()};
        }

    private:
        const Instance& instance;
        FakeSparseDevice& device;
    };
    static VkDeviceMemory Memory(u64 n) { return reinterpret_cast<VkDeviceMemory>(n); }

    u64 next_address = FirstAddress;
    std::vector<u64> allocations;
    std::vector<std::vector<PendingArenaBinds>> submissions;
};

/// The cache over sparse arenas of the fake device (nothing is uploaded into them: they have
/// no memory a GPU could reach).
class SparseArenaTest : public BufferCacheTest {
protected:
    static constexpr u64 Block = u64{1} << BufferCache::BlockBits;
    static constexpr u64 B = Base >> BufferCache::BlockBits;

    void SetUp() override {
        BufferCacheTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Finish();
        cache.reset();
        BufferCache::Options options = Options();
        options.sparse_binder = [this] {
            return std::make_unique<FakeSparseDevice::Binder>(*instance, device);
        };
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
        ASSERT_TRUE(cache->Arenas().IsSparse());
    }
    SparseArenas& Sparse() { return static_cast<SparseArenas&>(cache->Arenas()); }
    static VkSparseMemoryBind Bind(u64 offset, u64 size, u64 memory, u64 memory_offset) {
        return {offset, size, FakeSparseDevice::Memory(memory), memory_offset, 0};
    }
    static std::vector<std::array<u64, 4>> Binds(const PendingArenaBinds& entry) {
        std::vector<std::array<u64, 4>> out;
        for (const VkSparseMemoryBind& b : entry.binds) {
            out.push_back({b.resourceOffset, b.size, reinterpret_cast<u64>(b.memory),
                           b.memoryOffset});
        }
        return out;
    }
    static std::vector<std::array<u64, 4>> Records(const SparseArenas& arenas) {
        std::vector<std::array<u64, 4>> out;
        for (const auto& r : arenas.Resident()) {
            out.push_back({r.first, r.end, reinterpret_cast<u64>(r.memory), r.memory_offset});
        }
        return out;
    }

    FakeSparseDevice device;
};

TEST_F(SparseArenaTest, AUseBindsItsGranuleFromAChunkAndTheNextSubmissionWaitsForTheBind) {
    Render::Buffer* const arena = cache->GetArena(Base + 3 * Block, Page);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(arena->CpuAddr(), Base) << "an arena covers its whole 4 GiB page";
    EXPECT_EQ(arena->SizeBytes(), SparseArenas::ArenaPageSize);
    const u64 d = arena->BufferDeviceAddress();
    cache->EnsureResident(*arena, B + 3, B + 3);
    // One 2 MiB granule (blocks 2 and 3) from the first 64 MiB chunk; entries point into it.
    EXPECT_EQ(device.allocations, (std::vector<u64>{SparseArenas::ChunkSize}));
    ASSERT_EQ(Sparse().Pending().size(), 1u);
    EXPECT_EQ(Sparse().Pending()[0].target, arena);
    EXPECT_EQ(Binds(Sparse().Pending()[0]),
              (std::vector<std::array<u64, 4>>{{2 * Block, 2 * Block, 1, 0}}));
    EXPECT_EQ(ENTRIES(B + 1, 4), (std::vector<u64>{0, d + 2 * Block, d + 3 * Block, 0}));
    EXPECT_EQ(ENTRIES(0, 2), (std::vector<u64>{d, d + arena->SizeBytes()}));
    EXPECT_TRUE(Sparse().IsBacked(B + 2));
    EXPECT_FALSE(Sparse().IsBacked(B + 4));

    // A further use inside the granule binds and allocates nothing.
    cache->EnsureResident(*arena, B + 2, B + 2);
    EXPECT_EQ(device.allocations.size(), 1u);
    EXPECT_EQ(Sparse().Pending()[0].binds.size(), 1u);

    // The binds go in one call ahead of the submission, which waits for them.
    ASSERT_TRUE(cache->HasPendingArenaBinds());
    SubmitInfo info;
    cache->SubmitPendingArenaBinds(info);
    ASSERT_EQ(device.submissions.size(), 1u);
    EXPECT_EQ(Binds(device.submissions[0][0]),
              (std::vector<std::array<u64, 4>>{{2 * Block, 2 * Block, 1, 0}}));
    ASSERT_EQ(info.num_wait_semas, 1u);
    EXPECT_EQ(info.wait_ticks[0], 1u);
    EXPECT_FALSE(cache->HasPendingArenaBinds());
    SubmitInfo nothing;
    cache->SubmitPendingArenaBinds(nothing);
    EXPECT_TRUE(nothing.Empty()) << "a submission with no binds waits for nothing";
    EXPECT_EQ(device.submissions.size(), 1u);
}

TEST_F(SparseArenaTest, MemoryIsCarvedFromChunksUpToSixteenMiBAndContinuingRecordsMerge) {
    Render::Buffer* const arena = cache->GetArena(Base, Page);
    ASSERT_NE(arena, nullptr);
    constexpr u64 Chunk = SparseArenas::ChunkSize;
    // 16 MiB is carved from a chunk, 18 MiB (17 rounded to granules) gets its own memory.
    cache->EnsureResident(*arena, B + 16, B + 31);
    cache->EnsureResident(*arena, B + 64, B + 80);
    EXPECT_EQ(device.allocations, (std::vector<u64>{Chunk, 18 * Block}));
    // The next granule continues the first range in the chunk: one record.
    cache->EnsureResident(*arena, B + 32, B + 33);
    EXPECT_EQ(Records(Sparse()), (std::vector<std::array<u64, 4>>{{B + 16, B + 34, 1, 0},
                                                                   {B + 64, B + 82, 2, 0}}));
    // With 50 MiB of the chunk used, 16 MiB more starts a new chunk.
    cache->EnsureResident(*arena, B + 100, B + 115);
    cache->EnsureResident(*arena, B + 128, B + 143);
    EXPECT_EQ(device.allocations.size(), 2u);
    cache->EnsureResident(*arena, B + 160, B + 175);
    EXPECT_EQ(device.allocations, (std::vector<u64>{Chunk, 18 * Block, Chunk}));
    EXPECT_EQ(Records(Sparse()).back(), (std::array<u64, 4>{B + 160, B + 176, 3, 0}));
    // A use over resident and new blocks binds only the gaps.
    cache->EnsureResident(*arena, B + 30, B + 37);
    EXPECT_EQ(Binds(Sparse().Pending()[0]).back(),
              (std::array<u64, 4>{34 * Block, 4 * Block, 3, 16 * Block}));
    EXPECT_EQ(cache->Arenas().LiveBytes(), 2 * Chunk + 18 * Block);
}

TEST_F(SparseArenaTest, ARequestOverTwoArenasMigratesThemWithTheirMemoryBoundAgain) {
    constexpr u64 Page4G = SparseArenas::ArenaPageSize;
    constexpr u64 PerPage = Page4G / Block;
    Render::Buffer* const low = cache->GetArena(Base, Page);
    Render::Buffer* const high = cache->GetArena(Base + Page4G, Page);
    ASSERT_NE(low, high);
    cache->EnsureResident(*low, B + 2, B + 3);
    cache->EnsureResident(*high, B + PerPage, B + PerPage + 1);
    SubmitInfo info;
    cache->SubmitPendingArenaBinds(info);

    // A request across the page boundary: one arena of both pages shows the same memory.
    Render::Buffer* const merged = cache->GetArena(Base + Page4G - Page, 2 * Page);
    ASSERT_NE(merged, nullptr);
    ASSERT_NE(merged, low);
    EXPECT_EQ(merged->CpuAddr(), Base);
    EXPECT_EQ(merged->SizeBytes(), 2 * Page4G);
    EXPECT_EQ(cache->Arenas().Find(Base), merged);
    EXPECT_EQ(cache->Arenas().Find(Base + Page4G + Page4G - 1), merged);
    ASSERT_EQ(Sparse().Pending().size(), 1u);
    EXPECT_EQ(Sparse().Pending()[0].target, merged);
    EXPECT_EQ(Binds(Sparse().Pending()[0]),
              (std::vector<std::array<u64, 4>>{{2 * Block, 2 * Block, 1, 0},
                                               {Page4G, 2 * Block, 1, 2 * Block}}));
    EXPECT_EQ(device.allocations.size(), 1u) << "no new memory";
    const u64 m = merged->BufferDeviceAddress();
    EXPECT_EQ(ENTRIES(B + 2, 2), (std::vector<u64>{m + 2 * Block, m + 3 * Block}));
    EXPECT_EQ(ENTRIES(B + PerPage, 2), (std::vector<u64>{m + Page4G, m + Page4G + Block}));
    EXPECT_EQ(ENTRIES(0, 2), (std::vector<u64>{m, m + 2 * Page4G}));
    EXPECT_NE(cache->DescribeDeviceAddress(low->BufferDeviceAddress() + 2 * Block)
                  .find("resident, OLD (migrated) arena"),
              std::string::npos);

    // An arena beside an unused page grows over it; three pages are never one request.
    Render::Buffer* const grown = cache->GetArena(Base + 2 * Page4G - Page, 2 * Page);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->SizeBytes(), 3 * Page4G);
    EXPECT_EQ(cache->GetArena(Base, 2 * Page4G + 1), nullptr);
}

TEST(SparseArenas, ABindOfTwoMillisecondsOrMoreIsReported) {
    SparseArenas arenas{nullptr, BufferCache::BlockBits};
    EXPECT_FALSE(arenas.ReportSlowBind(1'900'000));
    EXPECT_TRUE(arenas.ReportSlowBind(2'000'000));
}

/// The command processor over the test's guest memory, with a renderer that hands its
/// guest-write calls to the cache as the program's does: the GPU's bytes of a page are read
/// back before a label lands in it, and the page is the CPU's afterwards.
class LabelWriter {
public:
    explicit LabelWriter(BufferCacheTest& test_)
        : memory{test_}, renderer{test_}, gpu{memory, {}, irq} {
        gpu.BindRasterizer(&renderer);
    }
    ~LabelWriter() {
        gpu.StopProcessing();
        gpu.BindRasterizer(nullptr);
    }
    /// An end-of-pipe label of the 64-bit value; true once the command processor wrote it.
    bool EndOfPipe(VAddr address, u64 value) {
        ::Test::Pm4Builder dcb;
        dcb.EventWriteEop(address, static_cast<u32>(AmdGpu::DataSelect::Data64), 0, value);
        words.assign(dcb.Words().begin(), dcb.Words().end());
        memory.commands = {words.data(), words.size()};
        if (!gpu.SubmitGraphics(words, {})) {
            return false;
        }
        return Eventually([&] {
            return gpu.NumPendingSubmissions() == 0 && gpu.NumPendingCommands() == 0 &&
                   renderer.cleared.load() != 0;
        });
    }

private:
    struct Memory final : AmdGpu::GuestMemory {
        explicit Memory(BufferCacheTest& test_) : test{test_} {}
        /// Whether the range lies in the command words (host memory the packets are read from).
        bool InCommands(VAddr addr, u64 size) const {
            const auto lo = reinterpret_cast<VAddr>(commands.data());
            return addr >= lo && addr - lo <= commands.size_bytes() &&
                   size <= commands.size_bytes() - (addr - lo);
        }
        bool OnIsMapped(VAddr addr, u64 size) override {
            return InCommands(addr, size) || test.InGuest(addr, size);
        }
        bool OnRead(VAddr addr, void* dst, u64 size) override {
            if (InCommands(addr, size)) {
                std::memcpy(dst, reinterpret_cast<const void*>(addr), size);
                return true;
            }
            test.cache->ReadGuestBytes(addr, static_cast<u8*>(dst), size);
            return test.InGuest(addr, size);
        }
        bool OnWrite(VAddr addr, const void* src, u64 size) override {
            test.cache->WriteGuestBytes(addr, static_cast<const u8*>(src), size);
            return test.InGuest(addr, size);
        }
        BufferCacheTest& test;
        std::span<const u32> commands;
    };
    struct Renderer final : AmdGpu::Rasterizer {
        explicit Renderer(BufferCacheTest& test_) : test{test_} {}
        void PrepareGuestWrite(VAddr address, u64 size) override {
            if (test.cache->IsRangeGpuModified(address, size)) {
                test.cache->ReadMemory(address, size, true, true);
            }
        }
        void ClearGpuModified(VAddr address, u64 size) override {
            test.cache->Tracker().ClearGpuModified(address, size);
            cleared.fetch_add(1);
        }
        void Draw(bool, u32) override {}
        void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) override {}
        void DispatchDirect() override {}
        void DispatchIndirect(VAddr, u32, u32) override {}
        void FillBuffer(VAddr, u32, u32, bool) override {}
        void FillGds(u32, u32, u32) override {}
        void InlineData(VAddr, VAddr, u32, bool, bool) override {}
        std::optional<u32> ReadGdsAfterIdle(u32) override { return std::nullopt; }
        void OcclusionEvent(VAddr, u32) override {}
        bool HasDrawPipe() const override { return false; }
        bool DrawPipeEnabled() const override { return false; }
        bool EnqueueToDrawPipe(AmdGpu::DrawPipeCallback callback, void* context,
                               const void* payload, u32 size, u32 extra) override {
            callback(context, static_cast<const u8*>(payload), size, extra); // no pipe: now
            return false;
        }
        bool WaitDrawPipeDrained() override { return false; }
        u64 DrawPipeWritePos() const override { return 0; }
        u64 DrawPipeReadPos() const override { return 0; }
        BufferCacheTest& test;
        std::atomic<u32> cleared{0};
    };

    Platform::IrqController irq;
    Memory memory;
    Renderer renderer;
    AmdGpu::Liverpool gpu;
    std::vector<u32> words;
};

/// The word-pattern compute shader (built from GLSL with the program): words[first + i] of a
/// storage range become Word(first + i, seed), with full barriers on both sides.
class WordPattern {
public:
    static u32 Word(u32 index, u32 seed) { return index * 2654435761u ^ seed; }

    explicit WordPattern(const Instance& instance_) : instance{instance_} {
        const VkDevice device = instance.GetDevice();
        auto& d = Dispatch();
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = 1;
        set_info.pBindings = &binding;
        Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout), "set layout");
        const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 12};
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
        Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "layout");
        const VkShaderModule module = CompileSPV(Shaders::WordPatternCompSpv, device);
        VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                      VK_SHADER_STAGE_COMPUTE_BIT, module, "main", nullptr};
        info.layout = layout;
        const VkResult r = d.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr,
                                                      &pipeline);
        d.vkDestroyShaderModule(device, module, nullptr);
        Check(r, "pattern pipeline");
    }
    ~WordPattern() {
        const VkDevice device = instance.GetDevice();
        Dispatch().vkDestroyPipeline(device, pipeline, nullptr);
        Dispatch().vkDestroyPipelineLayout(device, layout, nullptr);
        Dispatch().vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    }

    /// Writes the words [first, first + count) of the range [offset, offset + size).
    void Run(Scheduler& scheduler, Render::Buffer& buffer, u64 offset, u64 size, u32 first,
             u32 count, u32 seed) {
        auto& d = Dispatch();
        const VkCommandBuffer cmd = scheduler.CommandBuffer();
        Barrier(cmd);
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        const VkDescriptorBufferInfo range{buffer.Handle(), offset, size};
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &range;
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &write);
        const u32 constants[3] = {first, count, seed};
        d.vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                             constants);
        d.vkCmdDispatch(cmd, (count + 63) / 64, 1, 1);
        Barrier(cmd);
    }

private:
    static void Barrier(VkCommandBuffer cmd) {
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        barrier.srcStageMask = barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        barrier.srcAccessMask = barrier.dstAccessMask =
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &barrier;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
    }

    const Instance& instance;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

/// The cache over a page manager whose faults reach it, as the program's do.
class ShaderOutputTest : public BufferCacheTest, public PageManagerHost {
protected:
    void SetUp() override {
        BufferCacheTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Finish();
        cache.reset();
        pages = std::make_unique<PageManager>(
            this,
            [this](VAddr address, u64 size, bool r, bool w, bool x) {
                std::scoped_lock lock{protect_mutex};
                protections.push_back({address, size, r, w, x});
            },
            false);
        pages->EnsureRegions(Base, 256 * MiB);
        pages->SetHostProtection(Base, 256 * MiB, PageAccess::ReadWrite);
        cache = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, Options());
        pattern = std::make_unique<WordPattern>(*instance);
    }
    void TearDown() override {
        pattern.reset();
        BufferCacheTest::TearDown();
    }
    bool IsMapped(VAddr, u64) const override { return true; }
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        cache->InvalidateMemory(address, size);
        return true;
    }
    void ReadMemory(VAddr address, u64 size, bool) override {
        cache->ReadMemory(address, size, false, true);
    }
    std::vector<u8> Expected(u32 first, u32 count, u32 seed) const {
        std::vector<u8> out(u64{count} * 4);
        for (u32 i = 0; i < count; ++i) {
            const u32 word = WordPattern::Word(first + i, seed);
            std::memcpy(out.data() + u64{i} * 4, &word, 4);
        }
        return out;
    }

    std::unique_ptr<WordPattern> pattern;
};

TEST_F(ShaderOutputTest, AShadersOutputIsReadBackWhenTheCpuReadFaults) {
    constexpr u64 Size = 64 << 10;
    constexpr u32 Words = Size / 4;
    constexpr u32 Seed = 0x5eed;
    const VAddr a = Base + 0x100000;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, a, Size, true, false, true);
    pattern->Run(*scheduler, *out.buffer, out.offset, Size, 0, Words, Seed);
    Finish();
    // Read-watched while the GPU's bytes are newer: a CPU read faults.
    EXPECT_FALSE(AppliedSince(a, 0, {a, Page, true, true, false}).r);
    ASSERT_NE(Guest(a, Size), Expected(0, Words, Seed));

    const std::size_t mark = ProtectCalls();
    EXPECT_TRUE(pages->HandleAccessFault(a + 3 * Page + 8, false));
    EXPECT_EQ(Guest(a, Size), Expected(0, Words, Seed));
    EXPECT_TRUE(AppliedSince(a + 3 * Page, mark, {a, Page, false, false, false}).r)
        << "the watch is lifted";
    EXPECT_FALSE(cache->IsRangeGpuModified(a, Size));
}

TEST_F(ShaderOutputTest, ALabelTheCommandProcessorWritesIntoAResidentPageKeepsTheGpuBytesBesideIt) {
    constexpr u64 Size = 16 << 10;
    constexpr u32 Words = Size / 4;
    constexpr u32 Seed = 0xab1e;
    const VAddr a = Base + 0x200000;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, a, Size, true, false, true);
    pattern->Run(*scheduler, *out.buffer, out.offset, Size, 0, Words, Seed);
    Finish();

    // The command processor's label path: an end-of-pipe event writes a 64-bit value into the
    // middle of the shader's output.
    LabelWriter writer{*this};
    const VAddr label_at = a + Page + 16;
    constexpr u64 Label = 0x1abe1'0000'cafe;
    ASSERT_TRUE(writer.EndOfPipe(label_at, Label));

    // The next GPU read uploads the page: the label, and the shader's words around it.
    Render::Buffer* const arena = out.buffer;
    const u64 offset = out.offset;
    cache->ObtainBuffer(out, a, Size, false, false, true);
    ASSERT_EQ(out.buffer, arena);
    std::vector<u8> expected = Expected(0, Words, Seed);
    std::memcpy(expected.data() + Page + 16, &Label, 8);
    EXPECT_EQ(BufferBytes(*arena, offset, Size), expected);
    EXPECT_EQ(Guest(a, Size), expected);
}

TEST_F(BufferCacheTest, TheResidencyReportCountsBoundMemoryAndRestartsTheRecentWindowEveryThird) {
    constexpr u64 Second = 1'000'000'000;
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, Base, Page, false, false, true); // one block of a 2 MiB granule
    cache->SetTextureFigures([] { return std::pair<u64, u64>{3 << 20, 2}; });
    log->Clear();
    const auto line = [](u64 recent) {
        return fmt::format("VRAM use: buffers 2 MB resident (64 MB allocated), of which 1 MB were "
                           "ever bound and {} MB in the last 30 s; textures 3 MB in 2 images",
                           recent);
    };
    EXPECT_TRUE(cache->ReportResidency(100 * Second));
    EXPECT_TRUE(log->Contains(line(1)));
    EXPECT_FALSE(cache->ReportResidency(109 * Second)) << "not 10 s yet";
    EXPECT_TRUE(cache->ReportResidency(110 * Second));
    EXPECT_TRUE(cache->ReportResidency(120 * Second)); // the third: a new recent window
    EXPECT_EQ(log->Count(line(1)), 3u);
    EXPECT_TRUE(cache->ReportResidency(130 * Second));
    EXPECT_TRUE(log->Contains(line(0)));
}

/// A fault list slot as the parser writes it: the count, then the addresses.
std::vector<u8> FaultSlot(u32 count, std::initializer_list<u64> addresses) {
    std::vector<u8> slot(FaultManager::SlotBytes);
    std::memcpy(slot.data(), &count, sizeof(count));
    u64 i = 1;
    for (const u64 address : addresses) {
        std::memcpy(slot.data() + 8 * i++, &address, sizeof(address));
    }
    return slot;
}

TEST(FaultListTest, ListedPagesMergeIntoRangesAndBadEntriesAreSkipped) {
    constexpr u64 P = 1 << 20;
    constexpr u64 Pages = u64{1} << 20; // 1 TiB of 1 MiB pages
    using Ranges = std::vector<std::pair<VAddr, VAddr>>;
    struct Case {
        const char* what;
        std::vector<u8> slot;
        Ranges expected;
    };
    const Case cases[] = {
        {"nothing faulted", FaultSlot(0, {5 * P}), {}},
        {"adjacent pages, out of order, merge; a lone one stays",
         FaultSlot(3, {3 * P, 2 * P, 9 * P}),
         {{2 * P, 4 * P}, {9 * P, 10 * P}}},
        {"a page listed twice is one page", FaultSlot(2, {7 * P, 7 * P}), {{7 * P, 8 * P}}},
        {"only the count's entries are read", FaultSlot(1, {1 * P, 4 * P}), {{1 * P, 2 * P}}},
        {"unaligned and past-the-bitmap entries are skipped",
         FaultSlot(3, {P + 8, Pages * P, 6 * P}),
         {{6 * P, 7 * P}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FaultManager::MergeFaultList(c.slot, P, Pages), c.expected) << c.what;
    }

    // A count past the list's room (the parser counts every store it tried) reads exactly the
    // 1023 addresses the slot holds, never past it.
    std::vector<u8> full(FaultManager::SlotBytes);
    const u32 count = 5000;
    std::memcpy(full.data(), &count, sizeof(count));
    for (u64 i = 1; i < FaultManager::MaxPageFaults; ++i) {
        const u64 address = 2 * i * P; // never adjacent
        std::memcpy(full.data() + 8 * i, &address, sizeof(address));
    }
    const Ranges ranges = FaultManager::MergeFaultList(full, P, Pages);
    ASSERT_EQ(ranges.size(), FaultManager::MaxPageFaults - 1);
    EXPECT_EQ(ranges.back().first, 2 * 1023 * P);
    EXPECT_TRUE(FaultManager::MergeFaultList(std::span<const u8>{full.data(), 4}, P, Pages)
                    .empty())
        << "a slot too short for its count holds nothing";
}

class FaultManagerTest : public BufferCacheTest {
protected:
    static constexpr u64 FirstPage = Base >> BufferCache::BlockBits;

    /// Sets the bitmap's bits of the pages, as a shader that reached them would.
    void SetFaultBits(std::initializer_list<u64> pages) {
        FaultManager& faults = cache->GetFaultManager();
        std::vector<u32> words(faults.FaultBufferSize() / 4);
        for (const u64 page : pages) {
            words[page / 32] |= 1u << (page % 32);
        }
        Render::Buffer staging{*instance, 0, faults.FaultBufferSize(),
                               Render::MemoryUsage::HostUncached, "fault bits"};
        ASSERT_NE(staging.MappedSize(), 0u);
        std::memcpy(staging.MappedData(), words.data(), faults.FaultBufferSize());
        staging.SyncMapped(0, faults.FaultBufferSize());
        const VkBufferCopy region{0, 0, faults.FaultBufferSize()};
        runtime->CopyBuffer(staging, faults.FaultBuffer(), {&region, 1});
        Finish();
    }
    u64 BytesRead() {
        u64 total = 0;
        for (const u64 size : guest.TakeReads()) {
            total += size;
        }
        return total;
    }
};

TEST_F(FaultManagerTest, FaultedPagesAreParsedMadeResidentAndUploadedAndTheBitmapCleared) {
    FaultManager& faults = cache->GetFaultManager();
    EXPECT_EQ(faults.DispatchGroups(), 512u) << "one invocation per word of 2^20 pages";
    ASSERT_FALSE(cache->IsResident(FirstPage + 2, FirstPage + 2));
    SetFaultBits({FirstPage + 2, FirstPage + 3, FirstPage + 9});

    faults.ProcessFaultBuffer();
    EXPECT_EQ(BytesRead(), 0u) << "nothing is applied before the GPU parsed the bitmap";
    Finish();
    faults.ApplyCompletedSlots();
    EXPECT_EQ(BytesRead(), 3 * MiB) << "the two adjacent pages and the lone one are uploaded";
    EXPECT_TRUE(cache->IsResident(FirstPage + 2, FirstPage + 3));
    EXPECT_TRUE(cache->IsResident(FirstPage + 9, FirstPage + 9));
    EXPECT_FALSE(cache->IsResident(FirstPage + 16, FirstPage + 16));
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, Base + 2 * MiB + 0x40000, 64 * 1024, false, false, false);
    EXPECT_TRUE(BufferBytes(*out.buffer, out.offset, 64 * 1024) ==
                Guest(Base + 2 * MiB + 0x40000, 64 * 1024));
    EXPECT_EQ(BytesRead(), 0u) << "a later read finds the faulted range cached";

    // The parse cleared the bitmap: the next frame lists nothing.
    EXPECT_TRUE(BufferBytes(faults.FaultBuffer(), 0, faults.FaultBufferSize()) ==
                std::vector<u8>(faults.FaultBufferSize()));
    faults.ProcessFaultBuffer();
    Finish();
    faults.ApplyCompletedSlots();
    EXPECT_EQ(BytesRead(), 0u);
}

TEST_F(FaultManagerTest, TheNinthParseWaitsForTheFirstSlotAndAppliesIt) {
    FaultManager& faults = cache->GetFaultManager();
    SetFaultBits({FirstPage + 20});
    for (int i = 0; i < 8; ++i) {
        faults.ProcessFaultBuffer(); // all eight slots busy, nothing submitted
    }
    EXPECT_EQ(BytesRead(), 0u);
    faults.ProcessFaultBuffer(); // back at the first slot: waits for it and applies it
    EXPECT_EQ(BytesRead(), 1 * MiB);
    EXPECT_TRUE(cache->IsResident(FirstPage + 20, FirstPage + 20));
    Finish();
    faults.ApplyCompletedSlots();
    EXPECT_EQ(BytesRead(), 0u) << "the other slots listed nothing";
}

} // namespace
} // namespace Render::Vk
