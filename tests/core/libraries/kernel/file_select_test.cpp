// select over real socket pairs through test sockets, files and the standard streams.
#include "file_fixture.h"
#include "support/log_capture.h"
#include "support/test_socket.h"
#include <array>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace Kernel = Libraries::Kernel;

namespace {

using Set = std::array<u64, 16>;

// One bit per descriptor in sixteen 64-bit words, 1024 in all: descriptor 70 is bit 6 of word 1.
// Values must lie in 0 to 1023, as the index is not checked.
Set SetOf(std::initializer_list<s32> fds) {
    Set set{};
    for (const s32 d : fds) {
        set[static_cast<std::size_t>(d) / 64] |= u64{1} << (d % 64);
    }
    return set;
}

class KernelSelect : public Test::KernelFileTest {
protected:
    struct Pair {
        s32 fd;   // the guest descriptor of one end
        int peer; // the host end the test writes to
    };

    // The fixture owns both ends of each pair, so tests leave them open. The guest end is closed
    // through the kernel while the base fixture is still set up; the peer is a plain host
    // descriptor.
    void TearDown() override {
        for (const Pair& pair : pairs) {
            Kernel::close(pair.fd);
            ::close(pair.peer);
        }
        KernelFileTest::TearDown();
    }

    // The handle record is filled in by hand because the socket comes from socketpair and not from
    // a guest call. The pair is returned by value, so a caller's copy stays valid when the vector
    // grows and moves its elements.
    Pair AddSocket() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        auto& handles = Core::FileSys::GetHandleTable();
        const s32 fd = handles.CreateHandle();
        const auto record = handles.GetFile(fd);
        record->type = Core::FileSys::FileType::Socket;
        record->socket = std::make_shared<::Test::TestSocket>(ends[0]);
        record->is_opened = true;
        pairs.push_back({fd, ends[1]});
        return pairs.back();
    }

    std::vector<Pair> pairs;
};

TEST_F(KernelSelect, ReadableSocketReportedUnderItsOwnDescriptor) {
    const Pair quiet = AddSocket();
    const Pair loud = AddSocket();
    ASSERT_EQ(::write(loud.peer, "x", 1), 1);
    Set read = SetOf({quiet.fd, loud.fd});
    Set write = SetOf({loud.fd});
    const Kernel::OrbisKernelTimeval timeout{5, 0};
    // The first argument is the highest descriptor plus one. The byte was written beforehand, so
    // the 5 seconds are only an upper bound. The quiet socket's bit must be cleared from the read
    // set.
    EXPECT_EQ(Kernel::posix_select(loud.fd + 1, read.data(), write.data(), nullptr, &timeout), 2)
        << "readable and writable: counted once per set";
    EXPECT_EQ(read, SetOf({loud.fd}));
    EXPECT_EQ(write, SetOf({loud.fd}));
}

TEST_F(KernelSelect, WaitsOnEverySocketBeyondSixtyFour) {
    // 65 descriptors cannot fit into one 64-bit word of the set. Only the last one gets data, so a
    // wait that stopped at 64 sockets would run into the timeout and return 0.
    for (int i = 0; i < 65; ++i) {
        AddSocket();
    }
    const Pair last = pairs.back();
    Set read{};
    for (const Pair& pair : pairs) {
        read[static_cast<std::size_t>(pair.fd) / 64] |= u64{1} << (pair.fd % 64);
    }
    ASSERT_EQ(::write(last.peer, "x", 1), 1);
    const Kernel::OrbisKernelTimeval timeout{5, 0};
    EXPECT_EQ(Kernel::posix_select(last.fd + 1, read.data(), nullptr, nullptr, &timeout), 1);
    EXPECT_EQ(read, SetOf({last.fd}));
}

TEST_F(KernelSelect, SocketWaitEndsWithTheTimeout) {
    const Pair quiet = AddSocket();
    Set read = SetOf({quiet.fd});
    // The second field is in microseconds: 50'000 is 50 ms. The lower bound of 45 ms below leaves
    // some slack for the clocks, and a timeout must also clear the set that was passed in.
    const Kernel::OrbisKernelTimeval timeout{0, 50'000};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Kernel::posix_select(quiet.fd + 1, read.data(), nullptr, nullptr, &timeout), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(read, Set{});
}

TEST_F(KernelSelect, FilesAndStreamsAreReady) {
    WriteData("file.txt", "x");
    std::filesystem::create_directories(Data() / "dir");
    const s32 file = Open("/data/file.txt");
    const s32 dir = Open("/data/dir");
    Set dir_set = SetOf({dir});
    // A null timeout means waiting without limit, so this returns only because the directory
    // counts as ready.
    EXPECT_EQ(Kernel::posix_select(dir + 1, dir_set.data(), nullptr, nullptr, nullptr), 1)
        << "a directory is ready like a file";
    EXPECT_EQ(dir_set, SetOf({dir}));
    Close(dir);
    ::Test::LogCapture log;
    Set read = SetOf({0, 1, file});
    Set write = SetOf({1, file});
    Set except = SetOf({file});
    // Bits are counted per set: 1 and the file in the read set, the same two in the write set,
    // none in the except set, which makes 4.
    EXPECT_EQ(Kernel::posix_select(file + 1, read.data(), write.data(), except.data(), nullptr), 4);
    EXPECT_EQ(read, SetOf({1, file})) << "descriptor 0 is never readable";
    EXPECT_EQ(write, SetOf({1, file}));
    EXPECT_EQ(except, Set{});
    EXPECT_TRUE(log.Contains("No sockets in fd_sets, select() will return immediately"));

    // A ready file means the sockets are only polled, not waited for.
    const Pair quiet = AddSocket();
    read = SetOf({file, quiet.fd});
    const auto start = std::chrono::steady_clock::now();
    // Nothing is ever written to the quiet socket's peer, so with a null timeout a real wait would
    // not end. Only the file is reported.
    EXPECT_EQ(Kernel::posix_select(quiet.fd + 1, read.data(), nullptr, nullptr, nullptr), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(read, SetOf({file}));
    Close(file);
}

TEST_F(KernelSelect, NoSocketsReturnsAtOnceWhateverTheTimeout) {
    const Kernel::OrbisKernelTimeval timeout{5, 0};
    const auto start = std::chrono::steady_clock::now();
    // With no descriptors the timeout is not slept through, so select does not work as a timer
    // here: the call must be back well before the 5 seconds.
    EXPECT_EQ(Kernel::posix_select(0, nullptr, nullptr, nullptr, &timeout), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(KernelSelect, BadInput) {
    // Descriptor 1 is valid and 40 is not open. One bad descriptor fails the whole call, and the
    // bit for 1 must survive too, hence the copy to compare with.
    Set read = SetOf({1, 40});
    const Set before = read;
    ::Test::LogCapture log;
    EXPECT_EQ(Kernel::posix_select(41, read.data(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
    EXPECT_TRUE(log.Contains("fd 40 is null or not opened"));
    EXPECT_EQ(read, before) << "the sets are untouched";

    EXPECT_EQ(Kernel::posix_select(-1, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EINVAL);
    // The timeout is checked even when there is nothing to wait for; with a valid one the same
    // call returns 0.
    const Kernel::OrbisKernelTimeval negative{0, -1};
    EXPECT_EQ(Kernel::posix_select(0, nullptr, nullptr, nullptr, &negative), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EINVAL);
    // A count past the 1024 bits of a set reads no further than the set.
    Set streams = SetOf({1});
    // The count is 1048576 while a set holds 16 * 64 = 1024 bits, so the scan has to be capped.
    // Descriptor 1 is still found.
    EXPECT_EQ(Kernel::posix_select(1 << 20, streams.data(), nullptr, nullptr, nullptr), 1);
}

} // namespace
