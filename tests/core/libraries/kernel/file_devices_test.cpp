// The "/dev" names, cutscene movie reads while skipping and the glyph-payload read log.
#include "core/cutscene_skip.h"
#include "core/libraries/kernel/cutscene_files.h"
#include "file_fixture.h"
#include "support/log_capture.h"

namespace Kernel = Libraries::Kernel;

namespace {

using KernelDevices = Test::KernelFileTest;

// Hands back the record's shared pointer, so comparing two results compares identity: equal means
// both descriptors use one device object, not just the same kind. The record is dereferenced
// unchecked, so fd must be open.
std::shared_ptr<Core::Devices::BaseDevice> DeviceOf(s32 fd) {
    return Core::FileSys::GetHandleTable().GetFile(fd)->device;
}

TEST_F(KernelDevices, StandardStreamNamesShareTheStreamDevices) {
    struct Case {
        const char* path;
        s32 stream;
    };
    // The stream is the descriptor whose device the name must share. "/dev/fd/10" is expected on
    // stream 1, not on a descriptor 10: as with "/dev/nullish" below, extra characters after a
    // known name do not change the device.
    const Case cases[] = {
        {"/dev/stdin", 0}, {"/dev/stdout", 1},      {"/dev/stderr", 2},      {"/dev/fd/0", 0},
        {"/dev/fd/10", 1}, {"/dev/deci_stdout", 1}, {"/dev/deci_stderr", 2}, {"/dev/deci_stdin", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const s32 fd = Open(c.path, 1);
        // The name gets a descriptor of its own above the three streams, even though the device
        // behind it is shared.
        EXPECT_GE(fd, 3);
        EXPECT_EQ(DeviceOf(fd), DeviceOf(c.stream));
        Close(fd);
    }
}

TEST_F(KernelDevices, StdoutTextReachesTheLogAndTheStreamStaysOpen) {
    ::Test::LogCapture log;
    const s32 fd = Open("/dev/stdout", 1);
    EXPECT_EQ(Kernel::write(fd, "through the name\n", 17), 17);
    EXPECT_TRUE(log.Contains("[stdout] through the name"));
    Close(fd);
    // Descriptor 1 shares its device with the one just closed, so this write fails if closing the
    // name takes the device down with it. The 12 counts the newline but no terminating null.
    EXPECT_EQ(Kernel::write(1, "after close\n", 12), 12);
    EXPECT_TRUE(log.Contains("[stdout] after close"));
}

TEST_F(KernelDevices, NullDiscardsAndReadsAtEnd) {
    ::Test::LogCapture log;
    const s32 fd = Open("/dev/null", 2);
    EXPECT_EQ(Kernel::write(fd, "gone\n", 5), 5);
    char byte = 'x';
    EXPECT_EQ(Kernel::read(fd, &byte, 1), 0);
    // A result of 0 means end of file, and the buffer must then stay as it was.
    EXPECT_EQ(byte, 'x');
    Close(fd);
    EXPECT_FALSE(log.Contains("gone"));
    // A name that merely starts with a table name opens that device.
    const s32 longer = Open("/dev/nullish");
    EXPECT_EQ(Kernel::read(longer, &byte, 1), 0);
    Close(longer);
}

TEST_F(KernelDevices, NewDeviceForEachOpen) {
    const s32 a = Open("/dev/zero");
    const s32 b = Open("/dev/zero");
    EXPECT_EQ(Core::FileSys::GetHandleTable().GetFile(a)->type.load(),
              Core::FileSys::FileType::Device);
    // Both descriptors are still open here, so two different pointers really are two live devices
    // and not one address used twice.
    EXPECT_NE(DeviceOf(a), DeviceOf(b));
    // Starting from ones proves that the read stored the zeros. The comparison passes the length
    // explicitly, because a null byte would otherwise end the string at once.
    char zeros[4] = {1, 1, 1, 1};
    EXPECT_EQ(Kernel::read(a, zeros, 4), 4);
    EXPECT_EQ(std::string(zeros, 4), std::string(4, '\0'));
    Close(a);
    Close(b);
    for (const char* name : {"/dev/urandom", "/dev/random", "/dev/srandom", "/dev/rng",
                             "/dev/console", "/dev/deci_tty6", "/dev/deci_tty7"}) {
        SCOPED_TRACE(name);
        const s32 fd = Open(name, 2);
        EXPECT_NE(DeviceOf(fd), nullptr);
        Close(fd);
    }
}

TEST_F(KernelDevices, Reachability) {
    WriteData("here.txt", "x");
    // An arbitrary marker that must survive all five calls below, the two failing ones included:
    // the error comes back in the return value alone.
    Errno() = 1234;
    EXPECT_EQ(Kernel::sceKernelCheckReachability("/dev/random"), 0);
    EXPECT_EQ(Kernel::sceKernelCheckReachability("/dev/stdout"), 0);
    EXPECT_EQ(Kernel::sceKernelCheckReachability("/data/here.txt"), 0);
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelCheckReachability("/data/gone.txt")), 0x80020002u);
    // 256 characters is one more than the longest path that open still looks up, see the 255 and
    // 256 byte cases of OpenFlagMatrix.
    const std::string long_path(256, 'a');
    EXPECT_EQ(static_cast<u32>(Kernel::sceKernelCheckReachability(long_path.c_str())), 0x8002003Fu);
    EXPECT_EQ(Errno(), 1234) << "reachability never sets the guest errno";
}

TEST(CutsceneMoviePath, Table) {
    struct Case {
        const char* path;
        bool movie;
    };
    // The folder must match letter for letter, and the text after its first occurrence decides.
    // "splash_logo.bk2" is excluded, "splas" is one letter short of the excluded prefix, and in
    // the nested path that text begins with "sub/", so the later "splash" does not count.
    const Case cases[] = {
        {"/app0/art/movies/cutscene/abc", true},
        {"/app0/art/movies/cutscene/c01_intro.bk2", true},
        {"/art/movies/cutscene/", true},
        {"/app0/art/movies/cutscene/splash_logo.bk2", false},
        {"/app0/art/movies/cutscene/splas", true},
        {"/app0/art/movies/cutscene/sub/art/movies/cutscene/splash", true},
        {"/app0/art/Movies/cutscene/abc", false},
        {"/app0/art/movies/other/abc", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Kernel::IsCutsceneMoviePath(c.path), c.movie);
    }
}

class KernelCutsceneFiles : public Test::KernelFileTest {
protected:
    void SetUp() override {
        KernelFileTest::SetUp();
        for (const char* name : {"a.bk2", "b.bk2", "c.bk2"}) {
            WriteData(std::string{"art/movies/cutscene/"} + name, "movie data");
        }
        WriteData("plain.txt", "plain data");
        // The skip state is process-wide and outlives a test. Each test has to start from zero
        // open movies for the exact counts below to hold.
        Core::CutsceneSkip::skip_active = false;
        Core::CutsceneSkip::open_movies = 0;
    }
    void TearDown() override {
        // A test that stops early while skipping would otherwise leave movie reads empty for
        // whatever runs next.
        Core::CutsceneSkip::skip_active = false;
        KernelFileTest::TearDown();
    }
    static s32 OpenMovie(const char* name) {
        return Open(std::string{"/data/art/movies/cutscene/"} + name);
    }
};

TEST_F(KernelCutsceneFiles, SkippedMoviesReadEmptyUntilTheLastCloses) {
    const s32 a = OpenMovie("a.bk2");
    const s32 b = OpenMovie("b.bk2");
    EXPECT_EQ(Core::CutsceneSkip::open_movies.load(), 2);
    // Moves a to position 5, which the skipped read below must not change.
    EXPECT_EQ(Read(a, 5), "movie");

    Core::CutsceneSkip::skip_active = true;
    EXPECT_EQ(Read(a, 100), "");
    EXPECT_EQ(Read(b, 100), "");
    EXPECT_EQ(Kernel::lseek(a, 0, 1), 5) << "a skipped read leaves the position";
    const s32 plain = Open("/data/plain.txt");
    EXPECT_EQ(Read(plain, 100), "plain data") << "other files read normally";
    Close(plain);

    // Taken before the close, so the recorded close time can be equal to it but never earlier.
    const s64 before_close = Core::CutsceneSkip::MonotonicNs();
    Close(a);
    // Movie b is still open, so the count is 1 and skipping goes on; only the close that brings it
    // to 0 clears the flag.
    EXPECT_TRUE(Core::CutsceneSkip::skip_active.load());
    EXPECT_GE(Core::CutsceneSkip::last_close_ns.load(), before_close);
    Close(b);
    EXPECT_FALSE(Core::CutsceneSkip::skip_active.load());
    EXPECT_EQ(Core::CutsceneSkip::open_movies.load(), 0);

    const s32 c = OpenMovie("c.bk2");
    EXPECT_EQ(Read(c, 100), "movie data");
    Close(c);
}

TEST_F(KernelCutsceneFiles, OpeningAMovieWhileSkippingPlaysIt) {
    Core::CutsceneSkip::skip_active = true;
    const s32 a = OpenMovie("a.bk2");
    // The open itself ends the skip, before any read or close.
    EXPECT_FALSE(Core::CutsceneSkip::skip_active.load());
    EXPECT_EQ(Read(a, 100), "movie data");
    Close(a);
}

TEST_F(KernelCutsceneFiles, GlyphPayloadWindowEdges) {
    WriteData("ui/core_common.sprig.xpps", "glyphs");
    // A read is logged when position + count reaches First and position is at most Last. For the
    // first case First - 0x400 + 0x400 is First, which logs; with 0x3FF the sum is First - 1,
    // which does not.
    constexpr s64 First = 0xD5FD3E5;
    constexpr s64 Last = 0xD60D3E3;
    struct Case {
        const char* name;
        s64 position;
        u64 count;
        bool logs;
    };
    const Case cases[] = {
        {"ends on the first byte", First - 0x400, 0x400, true},
        {"ends one before it", First - 0x400, 0x3FF, false},
        {"starts on the last byte", Last, 1, true},
        {"starts one after it", Last + 1, 0x100, false},
        {"start of the file", 0, 0x100, false},
    };
    const s32 fd = Open("/data/ui/core_common.sprig.xpps");
    std::vector<char> buffer(0x400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        ASSERT_EQ(Kernel::lseek(fd, c.position, 0), c.position);
        // The file holds six bytes, so most of these reads start far past its end and get nothing.
        // The result is ignored, since the log line depends on the range asked for and not on the
        // bytes delivered.
        Kernel::read(fd, buffer.data(), c.count);
        EXPECT_EQ(log.Contains("KBM glyph payload read"), c.logs);
    }
    Close(fd);
}

} // namespace
