// File reads tell the renderer which guest bytes they are about to write (only those the file
// can give), file writes which they are about to read. Uses the process-wide memory manager,
// so the real guest address window.
#include "core/memory.h"
#include "file_fixture.h"
#include <algorithm>
#include <cstring>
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

// A descriptor's positional reads go by the size it last learnt; another descriptor growing or
// cutting the file changes what they read, never beyond what they told the renderer.
TEST_F(KernelFileInvalidate, PositionalReadsFollowTheFileThroughOtherDescriptors) {
    RecordingObserver observer;
    Core::GetMemoryManager()->SetObserver(&observer);
    WriteData("grow.txt", "0123456789");
    const s32 reader = Open("/data/grow.txt");
    const s32 writer = Open("/data/grow.txt", 0x2); // read-write
    char buffer[64];
    const auto base = reinterpret_cast<VAddr>(buffer);
    // The bytes of [0, n) of the buffer that the reads since the last call said they write.
    const auto told = [&](u64 n) {
        std::vector<bool> covered(n, false);
        for (const auto& [address, size] : observer.Take()) {
            for (u64 i = 0; i < size; ++i) {
                if (address + i >= base && address + i < base + n) {
                    covered[address + i - base] = true;
                }
            }
        }
        return std::count(covered.begin(), covered.end(), true);
    };
    const struct {
        const char* name;
        const char* write; // written at the end by the other descriptor first, or null
        s64 cut;           // the size the other descriptor cuts the file to first, or -1
        u64 offset;
        u64 count;
        const char* read;
    } steps[] = {
        {"whole", nullptr, -1, 0, 64, "0123456789"},
        {"grown by the other", "abcdef", -1, 0, 64, "0123456789abcdef"},
        {"within", nullptr, -1, 12, 3, "cde"},
        {"grown again, from the old end", "XY", -1, 16, 64, "XY"},
        {"cut by the other", nullptr, 4, 0, 64, "0123"},
        {"after the cut", nullptr, -1, 2, 64, "23"},
        {"at the end", nullptr, -1, 4, 64, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.write != nullptr) {
            const s64 end = Kernel::lseek(writer, 0, 2);
            ASSERT_EQ(Kernel::pwrite(writer, step.write, std::strlen(step.write), end),
                      static_cast<s64>(std::strlen(step.write)));
        }
        if (step.cut >= 0) {
            ASSERT_EQ(Kernel::ftruncate(writer, step.cut), 0);
        }
        observer.Take();
        const s64 got = Kernel::pread(reader, buffer, step.count, static_cast<s64>(step.offset));
        ASSERT_EQ(got, static_cast<s64>(std::strlen(step.read)));
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), step.read);
        EXPECT_EQ(told(static_cast<u64>(got)), got) << "every byte read was told first";
    }
    Close(writer);
    Close(reader);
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
