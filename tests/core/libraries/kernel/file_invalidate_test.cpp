// File reads tell the renderer which guest bytes they are about to write: only those the file
// can give. Uses the process-wide memory manager, so the real guest address window.
#include "core/memory.h"
#include "file_fixture.h"
#include <mutex>
#include <utility>

namespace Kernel = Libraries::Kernel;

namespace {

class RecordingObserver final : public Core::MemoryObserver {
public:
    void InvalidateMemory(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        calls.emplace_back(address, size);
    }
    std::vector<std::pair<VAddr, u64>> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(calls, {});
    }

private:
    std::mutex mutex;
    std::vector<std::pair<VAddr, u64>> calls;
};

using KernelFileInvalidate = Test::KernelFileTest;

TEST_F(KernelFileInvalidate, ReadsInvalidateOnlyWhatTheFileGives) {
    RecordingObserver observer;
    Core::GetMemoryManager()->SetObserver(&observer);
    WriteData("ten.txt", "0123456789");
    const s32 fd = Open("/data/ten.txt");
    char buffer[64];
    ASSERT_EQ(Kernel::lseek(fd, 7, 0), 7);
    EXPECT_EQ(Kernel::read(fd, buffer, sizeof(buffer)), 3);
    using Calls = std::vector<std::pair<VAddr, u64>>;
    EXPECT_EQ(observer.Take(), (Calls{{reinterpret_cast<VAddr>(buffer), 3}}));
    EXPECT_EQ(Kernel::read(fd, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(observer.Take(), Calls{}) << "nothing to write, nothing to invalidate";
    EXPECT_EQ(Kernel::write(fd, "x", 1), -1);
    EXPECT_EQ(Kernel::pread(fd, buffer + 8, 4, 2), 4);
    EXPECT_EQ(observer.Take(), (Calls{{reinterpret_cast<VAddr>(buffer + 8), 4}}));
    Close(fd);
    Core::GetMemoryManager()->SetObserver(nullptr);
}

} // namespace
