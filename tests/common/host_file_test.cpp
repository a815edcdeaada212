// Who may reach a file that must be the user's own, judged from the statuses a file system
// gives before and after a chmod to owner-only: one that keeps modes, and one that keeps none
// (FAT, exFAT: every file reads 0777 and a chmod leaves it so, with or without an error).
#include "common/host/atomic_file.h"
#include "common/host/descriptors.h"
#include "common/host/file.h"
#include "common/host/file_stream.h"
#include "support/fifo_watch.h"
#include "support/test_env.h"
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

using Common::Host::FileModes;
using Common::Host::FilePrivacy;

TEST(HostFile, APrivateFileIsOneOnlyItsOwnerCanReachOrOneWhereNoModesAreKept) {
    constexpr u32 Me = 1000;
    constexpr u64 Size = 32;
    const struct Case {
        const char* name;
        FileModes before;
        int chmod_error;
        FileModes after;
        FilePrivacy want;
    } cases[] = {
        // clang-format off
        {"owner only", {Me, 0600, Size}, 0, {Me, 0600, Size}, FilePrivacy::Private},
        {"owner only, any size", {Me, 0400, 5}, 0, {Me, 0400, 5}, FilePrivacy::Private},
        {"another user's", {0, 0600, Size}, 0, {0, 0600, Size}, FilePrivacy::Shared},
        {"another user's, no modes", {0, 0777, Size}, 0, {0, 0777, Size}, FilePrivacy::Shared},
        {"others may read: the chmod takes", {Me, 0644, Size}, 0, {Me, 0600, Size},
         FilePrivacy::Shared},
        {"a group may write: the chmod takes", {Me, 0620, Size}, 0, {Me, 0600, Size},
         FilePrivacy::Shared},
        {"no modes: the chmod says done", {Me, 0777, Size}, 0, {Me, 0777, Size},
         FilePrivacy::NoModes},
        {"no modes: the chmod is refused", {Me, 0755, Size}, EPERM, {Me, 0755, Size},
         FilePrivacy::NoModes},
        {"no modes, but a short file", {Me, 0777, 5}, 0, {Me, 0777, 5}, FilePrivacy::Shared},
        {"no modes, but a long file", {Me, 0777, Size + 1}, 0, {Me, 0777, Size + 1},
         FilePrivacy::Shared},
        {"the chmod fails otherwise (read-only)", {Me, 0644, Size}, EROFS, {Me, 0644, Size},
         FilePrivacy::Shared},
        {"the mode changed but still lets others in", {Me, 0666, Size}, 0, {Me, 0644, Size},
         FilePrivacy::Shared},
        {"the file grew meanwhile", {Me, 0777, Size}, 0, {Me, 0777, Size + 1},
         FilePrivacy::Shared},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::Host::JudgeFilePrivacy(c.before, c.chmod_error, c.after, Me, Size),
                  c.want);
    }
}

// Every way of reading a file the player or a game provides: what is no regular file at the
// name (a FIFO without a writer, a folder, a link to a device that never ends) is refused at
// once, and a regular file, also through a link, reads whole.
TEST(HostFile, TheReadersRefuseWhatIsNoRegularFileWithoutWaiting) {
    namespace fs = std::filesystem;
    ::Test::TempDir dir;
    const fs::path at = dir.Path() / "file";
    std::ofstream{dir.Path() / "real"} << "content";
    struct Case {
        const char* name;
        std::function<void()> place;
        int error;
    };
    const Case cases[] = {
        {"a regular file", [&] { fs::copy_file(dir.Path() / "real", at); }, 0},
        {"a link to a regular file", [&] { fs::create_symlink(dir.Path() / "real", at); }, 0},
        {"nothing", [] {}, ENOENT},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL},
        {"a folder", [&] { fs::create_directory(at); }, EISDIR},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", at); }, EINVAL},
    };
    using Reader = std::function<int(std::string&)>;
    const std::pair<const char*, Reader> readers[] = {
        {"ReadRegularFile", [&](std::string& out) { return Common::Host::ReadRegularFile(at, out); }},
        {"ReadFileStart",
         [&](std::string& out) { return Common::Host::ReadFileStart(at, out, 1 << 20); }},
        {"FileReadStream",
         [&](std::string& out) {
             Common::Host::FileReadStream in{at};
             out.assign(std::istreambuf_iterator<char>{in}, {});
             return in.Error();
         }},
    };
    for (const Case& c : cases) {
        for (const auto& [reader_name, read] : readers) {
            SCOPED_TRACE(std::string{c.name} + ", " + reader_name);
            fs::remove(at);
            ASSERT_NO_FATAL_FAILURE(c.place());
            ::Test::FifoWatch watch{at, ::Test::FifoWatch::Waiter::Reader};
            std::string text = "left";
            EXPECT_EQ(read(text), c.error);
            EXPECT_TRUE(watch.End()) << "the open waited for a writer";
            EXPECT_EQ(text, c.error == 0 ? "content" : "");
        }
    }
}

TEST(HostFile, AWholeReadIsBoundedAndAStartReadTakesTheStartOnly) {
    ::Test::TempDir dir;
    const std::filesystem::path at = dir.Path() / "file";
    std::ofstream{at} << "0123456789";
    std::string text;
    EXPECT_EQ(Common::Host::ReadRegularFile(at, text, 10), 0);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(Common::Host::ReadRegularFile(at, text, 9), EFBIG);
    EXPECT_EQ(text, "");
    EXPECT_EQ(Common::Host::ReadFileStart(at, text, 4), 0);
    EXPECT_EQ(text, "0123");
}

// An append never waits on a FIFO nor follows a link at the name; a file is made or added to.
TEST(HostFile, AnAppendGoesOnlyToARegularFile) {
    namespace fs = std::filesystem;
    ::Test::TempDir dir;
    const fs::path at = dir.Path() / "list.txt";
    const fs::path elsewhere = dir.Path() / "elsewhere";
    std::ofstream{elsewhere} << "kept";
    EXPECT_EQ(Common::Host::AppendToFile(at, "a\n"), 0);
    EXPECT_EQ(Common::Host::AppendToFile(at, "b\n"), 0);
    std::string text;
    ASSERT_EQ(Common::Host::ReadRegularFile(at, text), 0);
    EXPECT_EQ(text, "a\nb\n");
    fs::remove(at);
    fs::create_symlink(elsewhere, at);
    EXPECT_EQ(Common::Host::AppendToFile(at, "c\n"), ELOOP);
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    ::Test::FifoWatch watch{at};
    EXPECT_NE(Common::Host::AppendToFile(at, "c\n"), 0);
    EXPECT_TRUE(watch.End()) << "the open waited for a reader";
    ASSERT_EQ(Common::Host::ReadRegularFile(elsewhere, text), 0);
    EXPECT_EQ(text, "kept");
}

// A game that holds every descriptor the process may have at its end: the program's own
// writes and reads still go through, on the one descriptor kept aside, and again after it.
TEST(HostFile, TheProgramsOwnFilesAreWrittenWhenEveryDescriptorIsTaken) {
#if defined(VANTOR_SANITIZED)
    // The sanitizers' runtime needs descriptors of its own to check a call.
    GTEST_SKIP() << "the sanitizers' runtime cannot run out of descriptors";
#endif
    ::Test::TempDir dir;
    const std::filesystem::path at = dir.Path() / "play_time.txt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 ||
                Common::Host::KeepDescriptorReserve() != 0) {
                std::_Exit(2);
            }
            std::vector<int> held;
            for (int fd; (fd = ::open("/", O_PATH | O_CLOEXEC)) >= 0;) {
                held.push_back(fd);
            }
            std::string text;
            int failed = 0;
            for (int round = 0; round < 2; ++round) {
                failed |= Common::Host::WriteFileAtomically(at, "CUSA51807 0:00:30 1\n", 0644)
                              ? 4 : 0;
                failed |= Common::Host::AppendToFile(at, "more\n") ? 8 : 0;
                failed |= Common::Host::ReadRegularFile(at, text) ? 16 : 0;
                failed |= Common::Host::ReadFileStart(at, text, 64) ? 32 : 0;
                failed |= text != "CUSA51807 0:00:30 1\nmore\n" ? 64 : 0;
            }
            // Still full: the reserve was taken back each time.
            failed |= ::open("/", O_PATH | O_CLOEXEC) >= 0 ? 128 : 0;
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
