#include "common/assert.h"
#include "common/io_file.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "throw_scope.h"
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::NativeFile;
using Common::FS::SeekOrigin;

class NativeFileTest : public ::testing::Test {
protected:
    fs::path Put(std::string_view name, std::string_view content) {
        const fs::path path = dir.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    ::Test::TempDir dir;
};

TEST_F(NativeFileTest, AccessModesKeepTruncateOrCreateAsTheirTableSays) {
    struct Case {
        const char* name;
        FileAccessMode mode;
        bool exists_before;
        bool opens;
        const char* after; // content once "xy" has been written at the start (or appended)
    };
    const Case cases[] = {
        {"read existing", FileAccessMode::Read, true, true, "0123"},
        {"read missing", FileAccessMode::Read, false, false, nullptr},
        {"write keeps content", FileAccessMode::Write, true, true, "xy23"},
        {"write missing", FileAccessMode::Write, false, false, nullptr},
        {"readwrite keeps content", FileAccessMode::ReadWrite, true, true, "xy23"},
        {"append adds at end", FileAccessMode::Append, true, true, "0123xy"},
        {"append creates", FileAccessMode::Append, false, true, "xy"},
        {"readappend creates", FileAccessMode::ReadAppend, false, true, "xy"},
        {"create truncates", FileAccessMode::Create, true, true, "xy"},
        {"create creates", FileAccessMode::Create, false, true, "xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.Path() / c.name;
        if (c.exists_before) {
            Put(c.name, "0123");
        }
        NativeFile file;
        ::Test::LogCapture log;
        const int error = file.Open(path, c.mode);
        ASSERT_EQ(file.IsOpen(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(error, ENOENT);
            EXPECT_TRUE(log.Contains("Failed to open the file at path=" + path.string() +
                                     ", error_message=No such file or directory"));
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        EXPECT_EQ(error, 0);
        if (c.mode != FileAccessMode::Read) {
            const std::string data = "xy";
            EXPECT_EQ(file.WriteSpan(data), 2u);
        }
        file.Close();
        EXPECT_EQ(Slurp(path), c.after);
    }
}

TEST_F(NativeFileTest, EmptyPathUnknownModeAndFoldersAreRefused) {
    NativeFile file;
    EXPECT_EQ(file.Open({}, FileAccessMode::Read), EINVAL);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Open(Put("a", "1"), static_cast<FileAccessMode>(6)), EINVAL);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Open(dir.Path(), FileAccessMode::Read), EISDIR);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(NativeFileTest, ClosedFileAnswersWithoutTouchingAnything) {
    NativeFile file;
    std::array<u8, 4> buffer{};
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.SetSize(10));
    EXPECT_FALSE(file.Seek(0));
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_EQ(file.ReadRaw<u8>(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(file.ReadObject(buffer), 0u);
    EXPECT_EQ(file.WriteRaw<u8>(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(file.WriteSpan<u8>(std::span<const u8>(buffer)), 0u);
    EXPECT_EQ(file.GetFileMapping(), -1);
}

TEST_F(NativeFileTest, ShortReadCountsWholeElementsOnly) {
    NativeFile file(Put("ten", "0123456789"), FileAccessMode::Read);
    ASSERT_TRUE(file.IsOpen());
    std::array<u32, 4> words{};
    EXPECT_EQ(file.ReadRaw<u32>(words.data(), words.size()), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(words.data()), 8), "01234567");

    ASSERT_TRUE(file.Seek(-3, SeekOrigin::End));
    EXPECT_EQ(file.Tell(), 7);
    u32 word = 0;
    EXPECT_EQ(file.ReadObject(word), 0u);
}

TEST_F(NativeFileTest, HostReadErrorGivesShortCountInsteadOfStopping) {
    // An append-only stream refuses reads: the stream reports the error.
    NativeFile file(Put("log", "abc"), FileAccessMode::Append);
    ASSERT_TRUE(file.IsOpen());
    std::array<char, 3> buffer{};
    EXPECT_EQ(file.ReadRaw<char>(buffer.data(), buffer.size()), 0u);
    // The stream stays usable afterwards.
    EXPECT_EQ(file.WriteRaw<char>("d", 1), 1u);
    file.Close();
    EXPECT_EQ(Slurp(dir.Path() / "log"), "abcd");
}

TEST_F(NativeFileTest, WriteThatNeverReachesTheFileIsNotReportedAsWritten) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    NativeFile file("/dev/full", FileAccessMode::Write);
    ASSERT_TRUE(file.IsOpen());
    const std::array<u8, 16> data{};
    EXPECT_EQ(file.WriteRaw<u8>(data.data(), data.size()), 0u);
}

TEST_F(NativeFileTest, SizeComesFromTheOpenFileIncludingBufferedBytes) {
    const fs::path path = dir.Path() / "grow";
    NativeFile file(path, FileAccessMode::Create);
    ASSERT_TRUE(file.IsOpen());
    const std::array<u8, 100> data{};
    ASSERT_EQ(file.WriteRaw<u8>(data.data(), 60), 60u);
    // Once the path names something else, only the open file can give the answer.
    fs::rename(path, dir.Path() / "moved");
    Put("grow", "x");
    EXPECT_EQ(file.GetSize(), 60u);

    EXPECT_TRUE(file.SetSize(4096));
    EXPECT_EQ(file.GetSize(), 4096u);
    EXPECT_TRUE(file.SetSize(10));
    EXPECT_EQ(file.GetSize(), 10u);
}

TEST_F(NativeFileTest, MappingHandleIsTheDescriptorCachedUntilClose) {
    NativeFile file(Put("map", "data"), FileAccessMode::ReadWrite);
    ASSERT_TRUE(file.IsOpen());
    const int fd = file.GetFileMapping();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(file.GetFileMapping(), fd);
    file.Close();
    EXPECT_EQ(file.GetFileMapping(), -1);
}

TEST_F(NativeFileTest, MovedFileKeepsItsStream) {
    NativeFile first(Put("m", "abcd"), FileAccessMode::Read);
    NativeFile second = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(second.GetSize(), 4u);
}

TEST_F(NativeFileTest, ImpossibleSeekOriginIsUnreachable) {
    NativeFile file(Put("s", "abc"), FileAccessMode::Read);
    TestCommon::ThrowOnAssertScope scope;
    EXPECT_THROW(file.Seek(0, static_cast<SeekOrigin>(3)), Common::AssertFailure);
}

TEST(NativeErrorText, GivesTheHostMessage) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    EXPECT_FALSE(Common::NativeErrorToString(99999).empty());
}

} // namespace
