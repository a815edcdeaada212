// Reads and closes of one descriptor from several threads: a close never destroys the backend
// file under a reader (run under the ThreadSanitizer build as well).
#include "file_fixture.h"
#include <atomic>
#include <barrier>
#include <thread>

namespace Kernel = Libraries::Kernel;

namespace {

using KernelFileThreads = Test::KernelFileTest;

TEST_F(KernelFileThreads, ReadsAndClosesOfOneDescriptorFromEightThreads) {
    const std::string bytes(64 * 1024, 'q');
    WriteData("shared.bin", bytes);
    constexpr int Threads = 8;
    constexpr int Rounds = 40;
    std::atomic<int> bad_reads{0};
    for (int round = 0; round < Rounds; ++round) {
        const s32 fd = Open("/data/shared.bin");
        std::barrier start{Threads};
        std::atomic<int> closes{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<char> buffer(4096);
                start.arrive_and_wait();
                for (int i = 0; i < 16; ++i) {
                    const s64 got = t % 2 == 0
                                        ? Kernel::read(fd, buffer.data(), buffer.size())
                                        : Kernel::pread(fd, buffer.data(), buffer.size(), i * 512);
                    // Data, end of file, or a closed descriptor: never anything else.
                    if (got < 0 && *Kernel::__Error() != Common::CONSOLE_EBADF) {
                        ++bad_reads;
                    }
                    if (got > 0 && buffer[0] != 'q') {
                        ++bad_reads;
                    }
                    if (i == 8 && t >= Threads - 2 && Kernel::close(fd) == 0) {
                        ++closes;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(closes.load(), 1) << "exactly one close succeeds";
    }
    EXPECT_EQ(bad_reads.load(), 0);
}

} // namespace
