// File reads into pages the renderer watches, and file writes of pages the GPU wrote, with the
// real page protection: the renderer hears of both first, so neither host call meets a
// protected page (a read into a write-watched page, or a write from a page the GPU holds
// newer, would fail with EFAULT).
#include <array>
#include <cstring>
#include <sys/mman.h>
#include "core/memory.h"
#include "file_fixture.h"
#include "render/buffer_cache/memory_tracker.h"
#include "render/page_manager.h"

namespace Kernel = Libraries::Kernel;

namespace {

using Render::PageManager;
using Render::PageTracker;

constexpr u64 Page = PageManager::PageSize;
constexpr VAddr Window = 0x71'0000'0000;
constexpr u64 WindowSize = PageManager::RegionSize;

/// The renderer's side over the test window: CPU writes lift the write watches, reads of GPU
/// data "read back" the bytes the GPU is said to hold.
class WatchingObserver final : public Core::MemoryObserver {
public:
    void InvalidateMemory(VAddr address, u64 size) override {
        tracker->InvalidateRange(address, size);
    }
    void ReadBackMemory(VAddr address, u64 size) override {
        if (tracker->IsRangeGpuModified(address, size)) {
            // The bytes land past the protection (as through the memory's backing), then the
            // read watch goes.
            void* const page = reinterpret_cast<void*>(address & ~(Page - 1));
            mprotect(page, Page, PROT_READ | PROT_WRITE);
            std::memcpy(page, gpu_bytes.data(), Page);
            tracker->ClearGpuModified(address & ~(Page - 1), Page);
        }
    }
    PageTracker* tracker = nullptr;
    std::array<u8, Page> gpu_bytes{};
};

class KernelFileWatch : public Test::KernelFileTest {
protected:
    void SetUp() override {
        KernelFileTest::SetUp();
        void* const at = mmap(reinterpret_cast<void*>(Window), WindowSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at != reinterpret_cast<void*>(Window)) {
            if (at != MAP_FAILED) {
                munmap(at, WindowSize);
            }
            GTEST_SKIP() << "the test window is taken";
        }
        manager = std::make_unique<PageManager>(
            nullptr,
            [](VAddr address, u64 size, bool r, bool w, bool x) {
                mprotect(reinterpret_cast<void*>(address), size,
                         (r ? PROT_READ : 0) | (w ? PROT_WRITE : 0) | (x ? PROT_EXEC : 0));
            },
            false);
        manager->EnsureRegions(Window, WindowSize);
        tracker = std::make_unique<PageTracker>(*manager, 2);
        observer.tracker = tracker.get();
        Core::GetMemoryManager()->SetObserver(&observer);
    }
    void TearDown() override {
        if (manager) {
            Core::GetMemoryManager()->SetObserver(nullptr);
            tracker.reset();
            manager.reset();
            munmap(reinterpret_cast<void*>(Window), WindowSize);
        }
        KernelFileTest::TearDown();
    }
    /// The GPU reads (is_write false: the page is clean and write-watched) or writes the page
    /// (unreadable in readback mode 2).
    void Use(VAddr page, bool is_write) {
        Render::UploadList list;
        tracker->CollectUploads(*tracker->GetRegion(page >> PageTracker::RegionBits), is_write,
                                page - Window, Page, list);
    }

    WatchingObserver observer;
    std::unique_ptr<PageManager> manager;
    std::unique_ptr<PageTracker> tracker;
};

TEST_F(KernelFileWatch, AReadIntoAWatchedPageSucceedsAndTheWriteOfAGpuPageSendsTheGpuBytes) {
    auto* const page = reinterpret_cast<char*>(Window + 3 * Page);
    Use(Window + 3 * Page, false);
    WriteData("in.txt", "0123456789");
    s32 fd = Open("/data/in.txt");
    EXPECT_EQ(Kernel::read(fd, page + 100, 10), 10) << "errno " << Errno();
    Close(fd);
    EXPECT_EQ(std::string(page + 100, 10), "0123456789");
    EXPECT_FALSE(tracker->IsRangeClean(Window + 3 * Page, Page)) << "the CPU's now";

    Use(Window + 5 * Page, true);
    observer.gpu_bytes.fill('g');
    WriteData("out.txt", "");
    fd = Open("/data/out.txt", 0x2);
    EXPECT_EQ(Kernel::write(fd, reinterpret_cast<char*>(Window + 5 * Page) + 8, 16), 16)
        << "errno " << Errno();
    Close(fd);
    EXPECT_EQ(ReadHost(Data() / "out.txt"), std::string(16, 'g'));
    EXPECT_FALSE(tracker->IsRangeGpuModified(Window + 5 * Page, Page));
}

} // namespace
