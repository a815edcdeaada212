// File reads tell the renderer which guest bytes they are about to write (only those the file
// can give), file writes which they are about to read. Uses the process-wide memory manager,
// so the real guest address window.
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
    void ReadBackMemory(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        read_backs.emplace_back(address, size);
    }
    std::vector<std::pair<VAddr, u64>> TakeReadBacks() {
        std::scoped_lock lock{mutex};
        return std::exchange(read_backs, {});
    }
    std::vector<std::pair<VAddr, u64>> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(calls, {});
    }

private:
    std::mutex mutex;
    std::vector<std::pair<VAddr, u64>> calls;
    std::vector<std::pair<VAddr, u64>> read_backs;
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

TEST_F(KernelFileInvalidate, WritesReadBackWhatTheyAreAboutToSend) {
    RecordingObserver observer;
    Core::GetMemoryManager()->SetObserver(&observer);
    WriteData("out.txt", "");
    const s32 fd = Open("/data/out.txt", 0x2); // read-write
    const char data[] = "0123456789";
    using Calls = std::vector<std::pair<VAddr, u64>>;
    EXPECT_EQ(Kernel::write(fd, data, 10), 10);
    EXPECT_EQ(observer.TakeReadBacks(), (Calls{{reinterpret_cast<VAddr>(data), 10}}));
    EXPECT_EQ(Kernel::pwrite(fd, data + 2, 3, 20), 3);
    EXPECT_EQ(observer.TakeReadBacks(), (Calls{{reinterpret_cast<VAddr>(data + 2), 3}}));
    EXPECT_EQ(Kernel::write(fd, data, 0), 0);
    EXPECT_EQ(observer.TakeReadBacks(), Calls{}) << "nothing sent, nothing read back";
    EXPECT_EQ(observer.Take(), Calls{}) << "a write invalidates nothing";
    Close(fd);
    Core::GetMemoryManager()->SetObserver(nullptr);
}

} // namespace
