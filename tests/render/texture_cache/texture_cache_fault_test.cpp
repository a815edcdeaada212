// The texture cache under real write faults: guest memory is a shared mapping placed at a
// guest address, its watches applied with mprotect, and the cache reads and writes it through
// a second, unprotected view of the same pages (as the memory manager's backing does).

#include <cstring>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include "core/signals.h"
#include "texture_cache_fixture.h"

namespace Render::Vk {
namespace {

constexpr VAddr Window = 0x71'0000'0000; // below 1 TiB, region-aligned
constexpr u64 WindowSize = 16 * MiB;

/// Guest memory twice over: at `Window` for the game's accesses (protected by the watches) and
/// at `backing` for the caches.
struct SharedGuest {
    bool Map() {
        fd = memfd_create("texture-cache-fault-test", 0);
        if (fd < 0 || ftruncate(fd, WindowSize) != 0) {
            return false;
        }
        void* const at = mmap(reinterpret_cast<void*>(Window), WindowSize, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (at != reinterpret_cast<void*>(Window)) {
            if (at != MAP_FAILED) {
                munmap(at, WindowSize);
            }
            return false;
        }
        guest_mapped = true;
        void* const view = mmap(nullptr, WindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            return false;
        }
        backing = static_cast<u8*>(view);
        for (u64 i = 0; i < WindowSize; ++i) {
            backing[i] = static_cast<u8>(i * 7 + (i >> 9));
        }
        return true;
    }
    ~SharedGuest() {
        if (backing) {
            munmap(backing, WindowSize);
        }
        if (guest_mapped) {
            munmap(reinterpret_cast<void*>(Window), WindowSize);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    static void Read(void* context, VAddr address, u8* dst, u64 size) {
        std::memcpy(dst, static_cast<SharedGuest*>(context)->backing + (address - Window), size);
    }
    static bool Write(void* context, VAddr address, const u8* src, u64 size) {
        std::memcpy(static_cast<SharedGuest*>(context)->backing + (address - Window), src, size);
        return true;
    }
    int fd = -1;
    bool guest_mapped = false;
    u8* backing = nullptr;
};

/// What the rasterizer does with a fault, for these caches. Runs in the fault handler.
class FaultHost : public PageManagerHost {
public:
    bool IsMapped(VAddr address, u64 size) const override {
        return address >= Window && address + size <= Window + WindowSize;
    }
    bool InvalidateMemory(VAddr address, u64 size, bool) override {
        if (!IsMapped(address, size)) {
            return false;
        }
        ++faults;
        buffers->InvalidateMemory(address, size);
        cache->InvalidateFaultedMemory(address, size);
        return true;
    }
    void InvalidateMemoryFromFault(VAddr address, u64 size) override {
        cache->InvalidateMemoryAhead(address, size);
    }
    BufferCache* buffers = nullptr;
    TextureCache* cache = nullptr;
    std::atomic<u32> faults{0};
};

class TextureCacheFaultTest : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!guest.Map()) {
            GTEST_SKIP() << "the test window is taken";
        }
        pages = std::make_unique<PageManager>(
            &host,
            [](VAddr address, u64 size, bool r, bool w, bool x) {
                mprotect(reinterpret_cast<void*>(address), size,
                         (r ? PROT_READ : 0) | (w ? PROT_WRITE : 0) | (x ? PROT_EXEC : 0));
            },
            false);
        pages->EnsureRegions(Window, WindowSize);
        BufferCache::Options options;
        options.readbacks_mode = 2;
        options.arena_budget = 1ull << 30;
        options.guest = {&SharedGuest::Read, &SharedGuest::Write, &guest, &copies};
        options.sources.flips = &flips;
        options.sources.sync_points = &sync_points;
        buffers = std::make_unique<BufferCache>(*instance, *scheduler, *runtime, *pages, options);
        buffers->MapMemory(Window, WindowSize);
        cache = std::make_unique<TextureCache>(*instance, *scheduler, *runtime, *buffers, *pages,
                                               true);
        host.buffers = buffers.get();
        host.cache = cache.get();
        PageManager::InstallFaultHandler();
    }
    void TearDown() override {
        if (cache) {
            Finish();
            cache.reset();
            buffers.reset();
        }
        pages.reset();
        RuntimeDevice::TearDown();
    }

    static ImageInfo Display(u32 width, u32 height, VAddr address) {
        Libraries::VideoOut::BufferAttributeGroup group{};
        group.attrib.pixel_format = 0x80000000;
        group.attrib.tiling_mode = 1;
        group.attrib.width = width;
        group.attrib.height = height;
        return ImageInfo::FromDisplayBuffer(group, address).value_or(ImageInfo{});
    }
    /// Level 0 of a linear image filled through the GPU; returns its bytes.
    std::vector<u8> Fill(Image& image) {
        return FillPattern(*instance, *runtime, image, [this] { Finish(); });
    }
    /// A game thread's store: faults when the page is watched.
    static void Store(VAddr address, const std::vector<u8>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            reinterpret_cast<volatile u8*>(address)[i] = bytes[i];
        }
    }
    std::vector<u8> Bytes(VAddr address, u64 size) const {
        const u8* at = guest.backing + (address - Window);
        return {at, at + size};
    }

    SharedGuest guest;
    FaultHost host;
    CopyPool copies{0};
    std::atomic<u64> flips{0};
    std::atomic<u64> sync_points{0};
    std::unique_ptr<PageManager> pages;
    std::unique_ptr<BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

// A game store into an image's bytes faults once and marks it; one beside it on a shared page
// faults once and only shrinks the watch; a store into the page of a small image that leaves
// its bytes alone makes it maybe-changed, and the refresh that finds its hash unchanged uploads
// nothing.
TEST_F(TextureCacheFaultTest, StoresMarkImagesOrShrinkTheirWatchOnce) {
    // 64 x 32 texels of 4 bytes = 8 KiB from the middle of a page: three pages.
    const VAddr address = Window + 0x100800;
    const Common::SlotId id = cache->FindImage(Display(64, 32, address));
    Image& image = cache->GetImage(id);
    cache->TrackImage(id);
    cache->RefreshImage(image);
    ASSERT_EQ(image.tracked_begin, address);

    // A fault tells the address, not the store's size: the cache takes 8 bytes from there.
    Store(address - 8, {1, 2, 3, 4});
    EXPECT_EQ(host.faults.load(), 1u);
    EXPECT_EQ(image.tracked_begin, Window + 0x101000);
    EXPECT_EQ(image.flags & Image::CpuModifiedMask, 0u);
    Store(address - 16, {5, 6, 7, 8});
    EXPECT_EQ(host.faults.load(), 1u) << "the page is no longer watched";

    Store(address + 0x1000, {9});
    EXPECT_EQ(host.faults.load(), 2u);
    EXPECT_TRUE(image.flags & Image::CpuModified);
    EXPECT_EQ(image.tracked_begin, 0u);
    Store(address + 0x1001, {10});
    EXPECT_EQ(host.faults.load(), 2u);

    const VAddr small_address = Window + 0x104400;
    const Common::SlotId small_id = cache->FindImage(Display(16, 4, small_address));
    Image& small = cache->GetImage(small_id);
    cache->TrackImage(small_id);
    cache->RefreshImage(small);
    Store(Window + 0x104000, {0xEE});
    EXPECT_EQ(host.faults.load(), 3u);
    EXPECT_EQ(small.flags & Image::CpuModifiedMask, Image::MaybeCpuModified);
    cache->RefreshImage(small);
    EXPECT_EQ(small.flags & Image::CpuModifiedMask, 0u) << "its hashed bytes did not change";
}

// A GPU-written image whose shared first page a game store beside it unwatched writes back
// around what the game then stored over its own bytes there, unseen.
TEST_F(TextureCacheFaultTest, AWriteBackLeavesWhatTheGameStoredOnAPageNoLongerWatched) {
    const VAddr address = Window + 0x200800; // 4 KiB over two pages
    ImageBinding storage{Display(64, 16, address), {}, BindingType::Storage};
    storage.view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    storage.view_info.is_storage = true;
    const Common::SlotId id = cache->FindImage(storage);
    cache->FindTexture(id, storage);
    std::vector<u8> expected = Fill(cache->GetImage(id));

    Store(address - 8, {1, 2, 3, 4});
    EXPECT_EQ(host.faults.load(), 1u);
    Store(address + 16, {0x5A, 0x5A, 0x5A, 0x5A});
    EXPECT_EQ(host.faults.load(), 1u) << "the page is no longer watched";
    std::fill_n(expected.begin() + 16, 4, u8{0x5A});
    cache->ProcessDownloads();
    EXPECT_EQ(Bytes(address, expected.size()), expected);
    EXPECT_EQ(Bytes(address - 8, 4), (std::vector<u8>{1, 2, 3, 4}));
}

} // namespace
} // namespace Render::Vk
