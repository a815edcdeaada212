#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
#include "render/buffer_cache/fault_manager.h"
#include "render/page_manager.h"
#include "render/vulkan/vk_test_device.h"
#include "support/test_env.h"

namespace Render::Vk {
namespace {

constexpr u64 MiB = 1 << 20;
constexpr u64 Page = 4096;
constexpr VAddr Base = 0x10'0000'0000; // 64 GiB, granule-aligned

/// Guest memory of the test's own over [Base, Base + size); every read is recorded.
struct GuestBytes {
    explicit GuestBytes(u64 size) : bytes(size) {
        for (u64 i = 0; i < size; i += 4) {
            const u32 word = static_cast<u32>(i * 2654435761u);
            std::memcpy(bytes.data() + i, &word, 4);
        }
    }
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        if (address < Base || address - Base + size > self->bytes.size()) {
            std::fill_n(dst, size, u8{0}); // outside the test's memory: unbacked
            return;
        }
        std::scoped_lock lock{self->mutex};
        std::memcpy(dst, self->bytes.data() + (address - Base), size);
        self->reads.push_back(size);
    }
    static void Write(void* context, VAddr address, const u8* src, u64 size) {
        auto* self = static_cast<GuestBytes*>(context);
        if (address < Base || address - Base + size > self->bytes.size()) {
            return;
        }
        std::scoped_lock lock{self->mutex}; // the writer thread delivers while tests look
        std::memcpy(self->bytes.data() + (address - Base), src, size);
    }
    std::vector<u64> TakeReads() {
        std::scoped_lock lock{mutex};
        return std::exchange(reads, {});
    }
    std::vector<u8> bytes;
    mutable std::mutex mutex;
    std::vector<u64> reads;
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

    /// The bytes a buffer holds at [offset, offset + size), copied back through the GPU.
    std::vector<u8> Contents(Render::Buffer& buffer, u64 offset, u64 size) {
        Render::Buffer readback{*instance, 0, size, Render::MemoryUsage::HostCached, "readback"};
        const VkBufferCopy region{offset, 0, size};
        runtime->CopyBuffer(buffer, readback, {&region, 1});
        Finish();
        readback.SyncMapped(0, size);
        return {readback.MappedData(), readback.MappedData() + size};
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
    EXPECT_TRUE(Contents(*out.buffer, out.offset, Size) == Guest(Base + 0x1000, Size));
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
    EXPECT_TRUE(Contents(*out.buffer, out.offset, Size) == Guest(Base + 0x1000, Size));
}

TEST_F(BufferCacheTest, SmallReadsThatAreNotBindingsGoThroughTheStreamBuffer) {
    BufferCache::ObtainResult out;
    cache->ObtainBuffer(out, Base + 0x123, 16 << 10, false, false, false);
    EXPECT_EQ(out.buffer, &cache->Stream());
    EXPECT_TRUE(Contents(*out.buffer, out.offset, 16 << 10) == Guest(Base + 0x123, 16 << 10));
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
    std::vector<std::pair<VAddr, u32>> synced;
    cache->SetTextureHooks({[&](VAddr address, u64) { return address == a + 8 * Step; },
                            [&](Render::Buffer& buffer, VAddr address, u32 size) {
                                EXPECT_EQ(&buffer, arena);
                                synced.emplace_back(address, size);
                                return true;
                            }});
    ++flips;
    EXPECT_STREQ(read(a + 8 * Step, true), "arena");
    EXPECT_STREQ(read(a + 9 * Step, true), "stream");
    EXPECT_EQ(synced, (std::vector<std::pair<VAddr, u32>>{{a + 8 * Step, u32{Step}}}));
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
    EXPECT_TRUE(Contents(cache->NullBuffer(), 0, 256) == std::vector<u8>(256, 0));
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
    const auto gpu_bytes = Contents(*across.buffer, 0, Page);
    EXPECT_EQ(gpu_bytes[0], 0xcd) << "the GPU's write came along";
    EXPECT_TRUE(Contents(*across.buffer, Granule + 0x10000, MiB) ==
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
    EXPECT_TRUE(Contents(*out.buffer, out.offset + 2 * Page, Page) == expected);
}

TEST_F(BufferCacheTest, WrittenRequestsReuseTheirBindingUntilTheRangeIsReadBack) {
    BufferCache::ObtainResult out;
    const VAddr a = Base + 0x80000;
    cache->ObtainBuffer(out, a, 8 * Page, true, false, true);
    cache->TakeWrittenCounters();
    guest.TakeReads();
    const u64 clears = g_gpu_clear_generation.load();

    BufferCache::ObtainResult again;
    cache->ObtainBuffer(again, a, 8 * Page, true, false, true);
    EXPECT_EQ(again.buffer, out.buffer);
    EXPECT_EQ(again.offset, out.offset);
    auto counters = cache->TakeWrittenCounters();
    EXPECT_EQ(counters.found_ready, 1u);
    EXPECT_EQ(counters.long_way, 0u);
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
    EXPECT_TRUE(Contents(*out.buffer, out.offset, 4 * Page) == Guest(a, 4 * Page));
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
#define ENTRIES(first, count) Entries(Contents(cache->BdaTable(), (first) * 8, (count) * 8))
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
    EXPECT_TRUE(Contents(*out.buffer, out.offset, 64 * 1024) ==
                Guest(Base + 2 * MiB + 0x40000, 64 * 1024));
    EXPECT_EQ(BytesRead(), 0u) << "a later read finds the faulted range cached";

    // The parse cleared the bitmap: the next frame lists nothing.
    EXPECT_TRUE(Contents(faults.FaultBuffer(), 0, faults.FaultBufferSize()) ==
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
