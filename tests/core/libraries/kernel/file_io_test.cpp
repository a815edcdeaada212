// Guest descriptors and basic I/O on real mounts, compared with the host's own calls where
// they overlap.
#include "core/aerolib/nid.h"
#include "core/file_sys/devices/base_device.h"
#include "core/libraries/kernel/aio.h"
#include "core/libraries/kernel/file_system.h"
#include "core/loader/symbols_resolver.h"
#include "file_fixture.h"
#include "support/log_capture.h"
#include "support/test_socket.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Kernel = Libraries::Kernel;
using Kernel::OrbisKernelIovec;

namespace {

// Each row of 26 bytes holds every letter once, because 7 and 26 share no factor, and i / 26
// shifts each row by one letter. Index 0 gives 'a', index 1 'h', and index 26 gives (182 + 1) % 26
// = 1, so 'b'. Neighbouring rows therefore differ, and a read that is off by a whole row is
// noticed.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return bytes;
}

// Adds to the base mounts a file of the same name in "/data" and "/ro" with different contents,
// and an empty folder. Tests rely on "existing" being 8 bytes long.
class KernelFileIo : public Test::KernelFileTest {
protected:
    void SetUp() override {
        KernelFileTest::SetUp();
        WriteData("existing.txt", "existing");
        std::filesystem::create_directories(Data() / "dir");
        WriteHost(ReadOnly() / "existing.txt", "read-only");
    }

    // A descriptor record of the given type with nothing behind it, as other libraries make.
    static s32 MakeRecord(Core::FileSys::FileType type) {
        // Takes the lowest free slot of the process-wide table, as an open does. The caller has to
        // delete or close the descriptor, or later tests that expect slot 3 get another one.
        auto& handles = Core::FileSys::GetHandleTable();
        const s32 fd = handles.CreateHandle();
        const auto record = handles.GetFile(fd);
        record->type = type;
        record->is_opened = true;
        return fd;
    }
};

TEST_F(KernelFileIo, OpenFlagMatrix) {
    // "/data/" is 6 bytes, so the name is 250 long and the whole path exactly 256. Dropping one
    // letter gives the 255 byte path, which passes the length check and fails only because no such
    // file exists.
    const std::string long_name(256 - std::string{"/data/"}.size(), 'n');
    const std::string name_255 = "/data/" + long_name.substr(1);
    struct Case {
        const char* name;
        std::string path;
        s32 flags;
        s32 error; // 0: the open succeeds
    };
    // The low two bits are the access mode: 0 read, 1 write, 2 both, 3 refused. 0x200 creates,
    // 0x400 truncates, 0x800 makes creation exclusive and 0x20000 asks for a directory, so 0xA01
    // is an exclusive create for writing.
    const Case cases[] = {
        {"create missing", "/data/created.txt", 0x201, 0},
        {"create exclusive existing", "/data/existing.txt", 0xA01, Common::CONSOLE_EEXIST},
        {"missing without create", "/data/missing.txt", 0x0, Common::CONSOLE_ENOENT},
        {"create on read-only mount", "/ro/new.txt", 0x201, Common::CONSOLE_EROFS},
        {"write on read-only mount", "/ro/existing.txt", 0x1, Common::CONSOLE_EROFS},
        {"truncate on read-only mount", "/ro/existing.txt", 0x400, Common::CONSOLE_EROFS},
        {"write into the archive", "/zar/data/hello.txt", 0x2, Common::CONSOLE_EROFS},
        {"read from the archive", "/zar/data/hello.txt", 0x0, 0},
        {"directory flag on a file", "/data/existing.txt", 0x20000, Common::CONSOLE_ENOTDIR},
        {"directory for writing", "/data/dir", 0x1, Common::CONSOLE_EISDIR},
        {"directory truncated", "/data/dir", 0x400, Common::CONSOLE_EISDIR},
        {"directory for reading", "/data/dir", 0x20000, 0},
        {"archive directory", "/zar/data", 0x0, 0},
        {"access bits 3", "/data/existing.txt", 0x3, Common::CONSOLE_EINVAL},
        {"path of 256 bytes", "/data/" + long_name, 0x0, Common::CONSOLE_ENAMETOOLONG},
        {"path of 255 bytes goes on", name_255, 0x0, Common::CONSOLE_ENOENT},
        {"unknown /dev name", "/dev/nothing", 0x0, Common::CONSOLE_ENOENT},
        {"no mount, create", "/nomount/file", 0x201, Common::CONSOLE_EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that an errno left by an earlier case cannot pass for this one's.
        Errno() = 0;
        const s32 fd = Kernel::open(c.path.c_str(), c.flags, 0);
        if (c.error == 0) {
            ASSERT_GE(fd, 3) << "errno " << Errno();
            Close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(Errno(), c.error);
        }
        // A failed open leaves no slot behind: the next open gets the lowest free one.
        const s32 next = Open("/data/existing.txt");
        EXPECT_EQ(next, 3);
        Close(next);
    }
    EXPECT_TRUE(std::filesystem::exists(Data() / "created.txt"));
    EXPECT_EQ(std::filesystem::file_size(Data() / "created.txt"), 0u);
    // The refused create must also have left the host folder untouched, not only returned an
    // error.
    EXPECT_FALSE(std::filesystem::exists(ReadOnly() / "new.txt"));
    // Checked outside the table, whose std::string paths cannot hold a null pointer.
    EXPECT_EQ(Kernel::open(nullptr, 0, 0), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EFAULT);
}

TEST_F(KernelFileIo, TruncateOpensReadWriteAndEmptiesTheFile) {
    const auto host = WriteData("full.txt", "0123456789");
    // The access bits are 0 here, which without the truncate flag would open for reading only; the
    // write below succeeds because truncation brings write access with it.
    const s32 fd = Open("/data/full.txt", 0x400);
    EXPECT_EQ(std::filesystem::file_size(host), 0u);
    EXPECT_EQ(Kernel::write(fd, "abc", 3), 3) << "0x400 opens for reading and writing";
    Close(fd);
    EXPECT_EQ(ReadHost(host), "abc");
}

TEST_F(KernelFileIo, PartlyHandledFlagWarnsAndOpens) {
    ::Test::LogCapture log;
    const s32 fd = Open("/data/existing.txt", 0x4);
    EXPECT_TRUE(log.Contains("flags 0x4 not fully handled"));
    EXPECT_EQ(Read(fd, 100), "existing");
    Close(fd);
}

TEST_F(KernelFileIo, LowestFreeSlotIsReused) {
    const s32 a = Open("/data/existing.txt");
    const s32 b = Open("/data/existing.txt");
    const s32 c = Open("/data/existing.txt");
    EXPECT_EQ(std::vector<s32>({a, b, c}), std::vector<s32>({3, 4, 5}));
    Close(b);
    // Slots 3 and 5 are still taken, so the gap left by b is the lowest free one. A table that
    // only grew would return 6.
    EXPECT_EQ(Open("/data/existing.txt"), 4);
    Close(4);
    Close(a);
    Close(c);
}

TEST_F(KernelFileIo, CloseRefusesStreamsAndClosedDescriptors) {
    EXPECT_EQ(Kernel::close(1), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EPERM);
    EXPECT_EQ(Kernel::write(1, "still here\n", 11), 11);
    const s32 fd = Open("/data/existing.txt");
    Close(fd);
    // Three ways to be invalid: closed a moment ago, never opened, and negative.
    for (const s32 bad : {fd, 77, -1}) {
        Errno() = 0;
        EXPECT_EQ(Kernel::close(bad), -1);
        EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
        // Even with a null buffer and nothing to read, the bad descriptor is what gets reported,
        // not the buffer.
        EXPECT_EQ(Kernel::read(bad, nullptr, 0), -1);
        EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
    }
}

// The same reads and seeks through the kernel and through the host's own calls.
TEST_F(KernelFileIo, ReadsAndSeeksMatchHostCalls) {
    const std::string bytes = Pattern(300);
    const auto host_path = WriteData("pattern.bin", bytes);
    // The archive's text file, checked against the host reading its exact bytes.
    const auto archived =
        *Core::FileSys::GetMountTable().ReadFile("/zar/data/nested/text_pattern.txt", 1 << 20);
    // The host cannot open a file inside the archive, so its bytes are copied to a plain file that
    // the host calls can work on.
    const auto archive_copy =
        WriteData("archive_copy.txt", std::string{archived.begin(), archived.end()});

    // The operands depend on the kind. Seek takes the offset in a and the whence in b, Read takes
    // the count in a and ignores b, and PRead takes the count in a and the file offset in b.
    struct Op {
        enum Kind { Seek, Read, PRead } kind;
        s64 a;
        s64 b;
    };
    // On the 300 byte pattern the position goes 10, 297, 300 (only 3 bytes left), 300 (end), 100,
    // 100 (positional), 104, 109, 300, 300 (seek to -1 refused), 300, 300 (positional, far past
    // the end), 1000 and 1000. The last read starts past the end and gets nothing.
    const Op ops[] = {
        {Op::Read, 10, 0},   {Op::Seek, -3, SEEK_END}, {Op::Read, 10, 0}, {Op::Read, 10, 0},
        {Op::Seek, 100, 0},  {Op::PRead, 4, 7},        {Op::Read, 4, 0},  {Op::Seek, 5, 1},
        {Op::Seek, 0, 2},    {Op::Seek, -1, SEEK_SET}, {Op::Read, 50, 0}, {Op::PRead, 8, 1 << 20},
        {Op::Seek, 1000, 0}, {Op::Read, 10, 0},
    };
    const std::pair<std::string, std::filesystem::path> files[] = {
        {"/data/pattern.bin", host_path},
        {"/zar/data/nested/text_pattern.txt", archive_copy},
    };
    for (const auto& [guest_path, host] : files) {
        SCOPED_TRACE(guest_path);
        const s32 fd = Open(guest_path);
        const int hfd = ::open(host.c_str(), O_RDONLY);
        ASSERT_GE(hfd, 0);
        for (std::size_t i = 0; i < std::size(ops); ++i) {
            SCOPED_TRACE(i);
            const Op& op = ops[i];
            // Both buffers are longer than the largest count, 50, and start zeroed. Comparing them
            // whole also catches bytes stored beyond what a short read returned.
            std::string mine(64, '\0');
            std::string theirs(64, '\0');
            s64 got = 0;
            s64 want = 0;
            switch (op.kind) {
            case Op::Seek:
                // Whence 0, 1 and 2 mean start, current and end on both sides, so the same number
                // is passed to both calls.
                got = Kernel::lseek(fd, op.a, static_cast<s32>(op.b));
                want = ::lseek(hfd, op.a, static_cast<int>(op.b));
                break;
            case Op::Read:
                got = Kernel::read(fd, mine.data(), static_cast<u64>(op.a));
                want = ::read(hfd, theirs.data(), static_cast<std::size_t>(op.a));
                break;
            case Op::PRead:
                got = Kernel::pread(fd, mine.data(), static_cast<u64>(op.a), op.b);
                want = ::pread(hfd, theirs.data(), static_cast<std::size_t>(op.a), op.b);
                break;
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(mine, theirs);
            // Compared after every operation, so a positional read that moves the position, or a
            // refused seek that does, fails at its own step.
            EXPECT_EQ(Kernel::lseek(fd, 0, 1), ::lseek(hfd, 0, SEEK_CUR)) << "position";
        }
        ::close(hfd);
        Close(fd);
    }
}

// A positional read goes to the file itself: it sees what pwrite just stored and leaves the
// position, and what a sequential read has buffered, as they were.
TEST_F(KernelFileIo, PositionalReadsSeeWritesAndKeepThePosition) {
    WriteData("rw.bin", "0123456789abcdef");
    const s32 fd = Open("/data/rw.bin", 0x2);
    EXPECT_EQ(Read(fd, 4), "0123");
    // Offset 10 lies beyond the 4 bytes read so far, in a part that the sequential read may
    // already have buffered. The file now holds "0123456789XYcdef".
    EXPECT_EQ(Kernel::pwrite(fd, "XY", 2, 10), 2);
    char got[8] = {};
    EXPECT_EQ(Kernel::pread(fd, got, 4, 8), 4);
    EXPECT_EQ(std::string(got, 4), "89XY");
    EXPECT_EQ(Kernel::lseek(fd, 0, 1), 4);
    EXPECT_EQ(Read(fd, 4), "4567");
    EXPECT_EQ(Kernel::pread(fd, got, 8, 12), 4) << "short at the end of the file";
    EXPECT_EQ(std::string(got, 4), "cdef");
    EXPECT_EQ(Kernel::pread(fd, got, 8, 100), 0);
    EXPECT_EQ(Kernel::lseek(fd, 0, 1), 8);
    // The sequential read carries on at 8 and must show the XY too, not bytes buffered before the
    // write.
    EXPECT_EQ(Read(fd, 8), "89XYcdef");
    Close(fd);
}

TEST_F(KernelFileIo, ReadEdges) {
    WriteData("ten.txt", "0123456789");
    const s32 fd = Open("/data/ten.txt");
    // Three bytes are left of ten, so the read of ten below is cut short and stops exactly at the
    // end.
    ASSERT_EQ(Kernel::lseek(fd, 7, 0), 7);
    EXPECT_EQ(Read(fd, 10), "789");
    EXPECT_EQ(Kernel::lseek(fd, 0, 1), 10);
    EXPECT_EQ(Read(fd, 10), "");

    // A huge count is bounded by what the file holds: nothing of that size is staged.
    ASSERT_EQ(Kernel::lseek(fd, 0, 0), 0);
    // Holds 16 bytes although the call claims 4 GiB. That works only while the file, at 10 bytes,
    // is smaller than this buffer.
    char small[16] = {};
    EXPECT_EQ(Kernel::read(fd, small, 4ULL << 30), 10);
    EXPECT_EQ(std::string(small, 10), "0123456789");

    // Back to the start, so that there are bytes to deliver and the null buffer matters.
    ASSERT_EQ(Kernel::lseek(fd, 0, 0), 0);
    EXPECT_EQ(Kernel::read(fd, nullptr, 4), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EFAULT);
    EXPECT_EQ(Kernel::pread(fd, small, 4, -1), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EINVAL);
    Close(fd);

    // Opened for writing only: both kinds of read report a bad descriptor rather than a permission
    // error.
    const s32 write_only = Open("/data/ten.txt", 0x1);
    EXPECT_EQ(Kernel::read(write_only, small, 4), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
    EXPECT_EQ(Kernel::pread(write_only, small, 4, 0), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
    Close(write_only);
}

TEST_F(KernelFileIo, VectorReadsFillElementsInOrder) {
    WriteData("eight.txt", "ABCDEFGH");
    const s32 fd = Open("/data/eight.txt");
    char first[4];
    char second[6];
    std::memset(second, '.', sizeof(second));
    // Ten bytes of room for an eight byte file: the first element is filled completely, the second
    // gets the remaining four, and its last two dots must survive.
    const OrbisKernelIovec iov[] = {{first, 4}, {second, 6}};
    EXPECT_EQ(Kernel::_readv(fd, iov, 2), 8);
    EXPECT_EQ(std::string(first, 4), "ABCD");
    EXPECT_EQ(std::string(second, 6), "EFGH..");

    std::memset(second, '.', sizeof(second));
    // From offset 2 there are six bytes, "CDEFGH": four go to the first element and "GH" to the
    // second.
    EXPECT_EQ(Kernel::preadv(fd, iov, 2, 2), 6);
    EXPECT_EQ(std::string(second, 6), "GH....");
    EXPECT_EQ(Kernel::lseek(fd, 0, 1), 8) << "preadv keeps the position";

    struct Bad {
        const char* name;
        const OrbisKernelIovec* iov;
        s32 count;
        s32 error;
    };
    // Each length fits a signed 64-bit value, but 2^62 + 2^62 = 2^63 is one more than the largest.
    // The check therefore has to be on the sum, and has to come before any transfer into the 4
    // byte buffer.
    const OrbisKernelIovec huge[] = {{first, 1ULL << 62}, {first, 1ULL << 62}};
    // The array iov has only two elements, so a count of 1025 must be refused before the elements
    // are walked.
    const Bad bad[] = {
        {"negative count", iov, -1, Common::CONSOLE_EINVAL},
        {"count above 1024", iov, 1025, Common::CONSOLE_EINVAL},
        {"null array", nullptr, 1, Common::CONSOLE_EFAULT},
        {"lengths past 2^63", huge, 2, Common::CONSOLE_EINVAL},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        Errno() = 0;
        EXPECT_EQ(Kernel::_readv(fd, b.iov, b.count), -1);
        EXPECT_EQ(Errno(), b.error);
        // The same checks apply to writing. Standard output is open and writable, so the error can
        // only come from the arguments.
        EXPECT_EQ(Kernel::_writev(1, b.iov, b.count), -1);
        EXPECT_EQ(Errno(), b.error);
    }
    // With a count of 0 the array is not needed, so a null one is accepted here, unlike with the
    // count of 1 above.
    EXPECT_EQ(Kernel::_readv(fd, nullptr, 0), 0);
    Close(fd);
}

TEST_F(KernelFileIo, WritesPositionalWritesAndVectors) {
    const auto host = WriteData("out.txt", "..........");
    const s32 fd = Open("/data/out.txt", 0x2);
    EXPECT_EQ(Kernel::write(fd, "ab", 2), 2);
    EXPECT_EQ(Kernel::pwrite(fd, "XYZ", 3, 6), 3);
    EXPECT_EQ(Kernel::lseek(fd, 0, 1), 2) << "pwrite keeps the position";
    // The element type takes a non-const pointer, hence the casts; these calls only read from the
    // literals.
    const OrbisKernelIovec iov[] = {{const_cast<char*>("cd"), 2}, {const_cast<char*>("e"), 1}};
    EXPECT_EQ(Kernel::_writev(fd, iov, 2), 3);
    EXPECT_EQ(Kernel::pwritev(fd, iov, 2, 9), 3);
    Close(fd);
    // Step by step: "ab........", then XYZ at 6 gives "ab....XYZ.", the vector write at position 2
    // gives "abcde.XYZ.", and the positional one at 9 overwrites the last dot and grows the file
    // to 12 bytes.
    EXPECT_EQ(ReadHost(host), "abcde.XYZcde");

    const s32 read_only = Open("/data/out.txt");
    EXPECT_EQ(Kernel::write(read_only, "x", 1), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
    Close(read_only);
    // A directory opens for reading, but a write to it is refused as a bad descriptor, not as a
    // directory error.
    const s32 dir = Open("/data/dir");
    EXPECT_EQ(Kernel::write(dir, "x", 1), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
    Close(dir);
}

TEST_F(KernelFileIo, SeekRules) {
    const s32 file = Open("/data/existing.txt");
    const s32 archived = Open("/zar/data/hello.txt");
    const s32 dir = Open("/data/dir");
    for (const s32 fd : {file, archived}) {
        Errno() = 0;
        // Whence 3 is told apart from other values out of range: it gives ENOTTY, while 7 gives
        // EINVAL.
        EXPECT_EQ(Kernel::lseek(fd, 0, 3), -1);
        EXPECT_EQ(Errno(), Common::CONSOLE_ENOTTY);
        EXPECT_EQ(Kernel::lseek(fd, 0, 7), -1);
        EXPECT_EQ(Errno(), Common::CONSOLE_EINVAL);
        Errno() = 0;
        EXPECT_EQ(Kernel::lseek(fd, -1, 0), -1);
        EXPECT_NE(Errno(), 0) << "a failed seek reports why";
    }
    EXPECT_EQ(Kernel::lseek(file, 0, 2), 8);
    // 23 is the size of hello.txt in the shared archive fixture, so changing that file means
    // changing this number.
    EXPECT_EQ(Kernel::lseek(archived, 0, 2), 23);
    EXPECT_EQ(Kernel::lseek(dir, -1, 0), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EINVAL);
    EXPECT_EQ(Kernel::lseek(dir, 0, 0), 0);
    // The sceKernel form returns the error itself instead of -1 and errno. 0x80020016 is negative
    // as a 32-bit value and is sign-extended to the 64-bit result, hence the leading Fs; 0x16 is
    // 22, EINVAL.
    EXPECT_EQ(static_cast<u64>(Kernel::sceKernelLseek(file, 0, 7)), 0xFFFFFFFF80020016ULL);
    for (const s32 fd : {file, archived, dir}) {
        Close(fd);
    }
}

TEST_F(KernelFileIo, FtruncateByKind) {
    const auto host = WriteData("cut.txt", "0123456789");
    const s32 file = Open("/data/cut.txt", 0x2);
    const s32 archived = Open("/zar/data/hello.txt");
    const s32 dir = Open("/data/dir");
    // Only the type is set on this record: it has neither a host path nor a socket object.
    const s32 socket = MakeRecord(Core::FileSys::FileType::Socket);

    EXPECT_EQ(Kernel::ftruncate(file, 4), 0);
    EXPECT_EQ(std::filesystem::file_size(host), 4u);
    // A negative size is refused before the file is touched; it keeps its 4 bytes for the checks
    // that follow.
    EXPECT_EQ(Kernel::ftruncate(file, -1), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EINVAL);
    // The host refuses to cut a file opened for reading: that is reported, not success.
    const s32 read_only = Open("/data/cut.txt");
    EXPECT_EQ(Kernel::ftruncate(read_only, 1), -1);
    EXPECT_EQ(Errno(), Common::CONSOLE_EIO);
    EXPECT_EQ(std::filesystem::file_size(host), 4u);
    Close(read_only);
    struct Case {
        const char* name;
        s32 fd;
        s32 error;
    };
    const Case cases[] = {
        {"archive file", archived, Common::CONSOLE_EROFS},
        {"directory", dir, Common::CONSOLE_EROFS},
        {"socket without a host path", socket, Common::CONSOLE_EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Kernel::ftruncate(c.fd, 0), -1);
        EXPECT_EQ(Errno(), c.error);
    }
    EXPECT_EQ(Kernel::fsync(file), 0);
    for (const s32 fd : {file, archived, dir}) {
        Close(fd);
    }
    // Nothing stands behind this record that could be closed, so it is taken out of the table
    // directly, which frees its slot.
    Core::FileSys::GetHandleTable().DeleteHandle(socket);
}

TEST_F(KernelFileIo, ObjectsWithoutAFileAreBadDescriptors) {
    using Core::FileSys::FileType;
    // Regular is included because the type alone is not enough: without an open file behind it,
    // even such a record cannot be read or written.
    for (const FileType type : {FileType::Regular, FileType::Epoll, FileType::Equeue}) {
        SCOPED_TRACE(Core::FileSys::GetFileTypeName(type));
        const s32 fd = MakeRecord(type);
        char byte = 0;
        Errno() = 0;
        EXPECT_EQ(Kernel::read(fd, &byte, 1), -1);
        EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
        Errno() = 0;
        EXPECT_EQ(Kernel::write(fd, &byte, 1), -1);
        EXPECT_EQ(Errno(), Common::CONSOLE_EBADF);
        Core::FileSys::GetHandleTable().DeleteHandle(fd);
    }
}

TEST_F(KernelFileIo, SocketDescriptorsTransferThroughTheSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const s32 fd = MakeRecord(Core::FileSys::FileType::Socket);
    // From here the kernel side owns pair[0] through the socket object, while pair[1] stays with
    // the test as the other end.
    Core::FileSys::GetHandleTable().GetFile(fd)->socket =
        std::make_shared<::Test::TestSocket>(pair[0]);
    EXPECT_EQ(Kernel::write(fd, "ping", 4), 4);
    char got[8] = {};
    EXPECT_EQ(::read(pair[1], got, sizeof(got)), 4);
    // All eight bytes are queued before the vector read, so one call can fill both elements, and b
    // receives the second "pong".
    ASSERT_EQ(::write(pair[1], "pongpong", 8), 8);
    char a[4];
    char b[4];
    const OrbisKernelIovec iov[] = {{a, 4}, {b, 4}};
    EXPECT_EQ(Kernel::_readv(fd, iov, 2), 8);
    EXPECT_EQ(std::string(b, 4), "pong");
    Close(fd);
    // A read of 0 on a stream socket means that the other end is closed. This is also why the test
    // closes pair[1] only.
    EXPECT_EQ(::read(pair[1], got, 1), 0) << "close closed the socket";
    ::close(pair[1]);
}

TEST(KernelFileRegistration, NamesAndLibraries) {
    Core::Loader::SymbolsResolver sym;
    Kernel::RegisterFileSystem(&sym);
    Kernel::RegisterAio(&sym);
    // Symbols are stored under the identifier computed from the name, so the plain name is
    // converted first. The library varies between lookups; the module is "libkernel" throughout.
    const auto find = [&](std::string_view name, std::string_view library) {
        return sym.FindSymbol(Core::AeroLib::NidOfName(name), library, "libkernel");
    };
    for (const char* name :
         {"open", "close", "read", "write", "lseek", "stat", "fstat", "mkdir", "rmdir", "rename",
          "pread", "pwrite", "pwritev", "fsync", "ftruncate", "select"}) {
        SCOPED_TRACE(name);
        const auto* in_kernel = find(name, "libkernel");
        const auto* in_posix = find(name, "libScePosix");
        // These stop the test on a missing symbol, since both pointers are dereferenced next.
        ASSERT_NE(in_kernel, nullptr);
        ASSERT_NE(in_posix, nullptr);
        // One function serves both libraries: the same address, not two equivalent copies.
        EXPECT_EQ(in_kernel->address, in_posix->address);
    }
    EXPECT_EQ(find("_open", "libkernel")->address, find("open", "libkernel")->address);
    // Not every name is exported twice: unlink is found in libkernel but not in libScePosix, and
    // access in libkernel_psmkit but not in libkernel.
    EXPECT_NE(find("unlink", "libkernel"), nullptr);
    EXPECT_EQ(find("unlink", "libScePosix"), nullptr);
    EXPECT_NE(find("access", "libkernel_psmkit"), nullptr);
    EXPECT_EQ(find("access", "libkernel"), nullptr);
    // Having a C++ function is not enough to be exported: VectorReadsFillElementsInOrder calls
    // Kernel::preadv directly, yet neither library offers that name to a guest.
    for (const char* name : {"readv", "writev", "sceKernelReadv", "preadv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find(name, "libkernel"), nullptr);
        EXPECT_EQ(find(name, "libScePosix"), nullptr);
    }
    for (const char* name : {"sceKernelOpen", "sceKernelGetdents", "sceKernelCheckReachability",
                             "_getdirentries", "sceKernelAioSubmitReadCommands",
                             "sceKernelAioWaitRequests", "sceKernelAioInitializeImpl"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(find(name, "libkernel"), nullptr);
    }
}

TEST_F(KernelFileIo, StatusWrappers) {
    ::Test::LogCapture log;
    char byte;
    // Descriptor 60 is not open. The low part of the result is the errno, 9 for a bad descriptor,
    // and the log line shows the same number.
    EXPECT_EQ(static_cast<u64>(Kernel::sceKernelRead(60, &byte, 1)), 0xFFFFFFFF80020009ULL);
    EXPECT_TRUE(log.Contains("error = 9"));
    // Drops the line that the failed read logged, which would otherwise fail the check that
    // sceKernelOpen logs none.
    log.Clear();
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelOpen("/data/missing", 0, 0)), 0x80020002u);
    EXPECT_FALSE(log.Contains("error = ")) << "sceKernelOpen does not log";
    // A probe for a file that is not there is the game's own question, logged as no error.
    const auto lines = log.Lines();
    const auto missing = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.text.find("Opening path /data/missing failed, file does not exist") !=
               std::string::npos;
    });
    // Has to stop the test when the line is not found, because the end iterator must not be
    // dereferenced.
    ASSERT_NE(missing, lines.end());
    EXPECT_EQ(static_cast<int>(missing->level), static_cast<int>(Common::Log::Level::Info));

    const s32 fd = Kernel::sceKernelOpen("/data/existing.txt", 0, 0);
    ASSERT_GE(fd, 3);
    char buf[8];
    // "existing" has exactly three bytes from offset 5 on, so the read is complete.
    EXPECT_EQ(Kernel::sceKernelPread(fd, buf, 3, 5), 3);
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelPread(fd, buf, 3, -5)), 0x80020016u);
    // The file was opened with flags 0, for reading only, so the write is refused and the
    // descriptor stays usable until the close.
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelWrite(fd, buf, 1)), 0x80020009u);
    EXPECT_EQ(Kernel::sceKernelClose(fd), 0);
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelClose(fd)), 0x80020009u);
}

// The game's own folder, mounted as the program mounts it, finds names whatever their letter
// case; the writable and the other read-only mounts keep exact names.
TEST_F(KernelFileIo, TheGameFolderOpensAndStatsNamesInAnyLetterCase) {
    const auto app = temp.Path() / "app";
    WriteHost(app / "id1" / "PAK0.PAK", "PACK0123");
    WriteHost(app / "Maps" / "e1m1.bsp", "map");
    WriteData("lower.txt", "data");
    WriteHost(ReadOnly() / "lower.txt", "ro");
    auto& mounts = Core::FileSys::GetMountTable();
    // Read-only like "/ro", whose names stay exact in the cases below, so being read-only is not
    // what makes letter case irrelevant.
    mounts.Mount(app, "/app0", true);
    const struct {
        const char* path;
        s32 flags;
        const char* text; // null: the open fails with ENOENT
    } cases[] = {
        {"/app0/id1/PAK0.PAK", 0, "PACK0123"},
        {"/app0/id1/pak0.pak", 0, "PACK0123"},
        {"/app0/ID1/Pak0.pak", 0, "PACK0123"},
        {"/app0/maps/E1M1.BSP", 0, "map"},
        {"/app0/MAPS", Kernel::OrbisOpenDirectory, ""},
        {"/app0/id1/pak1.pak", 0, nullptr},
        {"/data/LOWER.TXT", 0, nullptr},
        {"/ro/Lower.txt", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Kernel::OrbisKernelStat sb{};
        const s32 stat = Kernel::sceKernelStat(c.path, &sb);
        const s32 fd = Kernel::sceKernelOpen(c.path, c.flags, 0);
        // Both calls have to miss in the same way. Neither produced a descriptor, so there is
        // nothing to close before the next case.
        if (c.text == nullptr) {
            EXPECT_EQ(static_cast<u32>(stat), 0x80020002u);
            EXPECT_EQ(static_cast<u32>(fd), 0x80020002u);
            continue;
        }
        EXPECT_EQ(stat, 0);
        ASSERT_GE(fd, 3);
        // The case with the directory flag only has to stat and open; size and text are compared
        // for plain files.
        if (c.flags == 0) {
            EXPECT_EQ(sb.st_size, static_cast<s64>(std::strlen(c.text)));
            EXPECT_EQ(Read(fd, 64), c.text);
        }
        EXPECT_EQ(Kernel::sceKernelClose(fd), 0);
    }
    // The base fixture unmounts only its own three mounts, so this one has to be removed here.
    mounts.Unmount("/app0");
}

// sceKernelOpen on a thread of its own, so that an open that waits fails the test instead of
// holding it: past the limit the FIFO is opened from this side, which ends the wait.
s32 OpenWithoutWaiting(const std::string& path, s32 flags, const std::filesystem::path& fifo) {
    std::promise<s32> result;
    auto answer = result.get_future();
    // The lambda refers to locals of this function, which stay valid because the thread is joined
    // before every return.
    std::thread opener{[&] { result.set_value(Kernel::sceKernelOpen(path.c_str(), flags, 0)); }};
    int release = -1;
    if (answer.wait_for(std::chrono::seconds{3}) == std::future_status::timeout) {
        ADD_FAILURE() << path << ": the open waited";
        // On Linux, opening a FIFO for both reading and writing does not wait, and it supplies a
        // reader and a writer at once. It therefore releases the stuck open whichever direction
        // that one asked for.
        release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    // Waits until the opener has its answer; only afterwards is the releasing end closed, so it
    // cannot vanish while the open still needs it.
    const s32 fd = answer.get();
    opener.join();
    if (release >= 0) {
        ::close(release);
    }
    if (fd >= 0) {
        Kernel::sceKernelClose(fd);
        // The descriptor is already closed again, so 0 stands for "opened" and matches none of the
        // error codes the caller expects.
        return 0; // opened: no refusal
    }
    return fd;
}

TEST_F(KernelFileIo, FifosAndDevicesInAGameFolderAreRefusedWithoutWaiting) {
    const auto app = temp.Path() / "app";
    WriteHost(app / "data.bin", "payload");
    ASSERT_EQ(::mkfifo((app / "fifo.bin").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((Data() / "fifo.bin").c_str(), 0644), 0);
    // The target is relative and so resolves beside the link, inside the mounted folder: the link
    // is followed and the FIFO behind it is what gets refused.
    std::filesystem::create_symlink("fifo.bin", app / "to_fifo.bin");
    // This target lies outside the mounted folder, so the name is reported as missing (0x80020002)
    // and not as a device.
    std::filesystem::create_symlink("/dev/zero", app / "zero.bin");
    auto& mounts = Core::FileSys::GetMountTable();
    mounts.Mount(app, "/app0", true);
    constexpr u32 Eio = 0x80020005u;
    const struct {
        const char* path;
        std::filesystem::path host; // the FIFO behind it
        s32 flags;
        u32 error;
    } cases[] = {
        {"/app0/fifo.bin", app / "fifo.bin", 0, Eio},
        {"/app0/to_fifo.bin", app / "fifo.bin", 0, Eio},
        {"/data/fifo.bin", Data() / "fifo.bin", 0, Eio},
        {"/data/fifo.bin", Data() / "fifo.bin", Kernel::OrbisOpenWriteOnly, Eio},
        // A link that leads out of the folder reads as no file at all.
        {"/app0/zero.bin", app / "fifo.bin", 0, 0x80020002u},
    };
    ::Test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.path} + " flags " + std::to_string(c.flags));
        // The count below is for one case, so lines from earlier cases must be gone.
        log.Clear();
        EXPECT_EQ(static_cast<u32>(OpenWithoutWaiting(c.path, c.flags, c.host)), c.error);
        if (c.error == Eio) {
            // The log names the file the guest asked for: for the link that is "to_fifo.bin", not
            // the FIFO it points to.
            const auto guest_name = std::filesystem::path{c.path}.filename().string();
            EXPECT_EQ(log.Count(guest_name + ": not a regular file or a folder"), 1u);
        }
    }
    // An ordinary file in the same folder still opens and reads after the refusals.
    const s32 fd = Kernel::sceKernelOpen("/app0/data.bin", 0, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(Read(fd, 64), "payload");
    EXPECT_EQ(Kernel::sceKernelClose(fd), 0);
    mounts.Unmount("/app0");
}

} // namespace
