// The atomic writer against what a player, a crash or another program can leave where it
// writes: a FIFO, a link or a folder at the temporary name, and a folder, a FIFO or a link in
// place of the file itself.
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "support/fifo_watch.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <cerrno>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

/// The bytes of the regular file at path itself; a mark for anything else.
std::string Read(const fs::path& path) {
    if (!fs::is_regular_file(fs::symlink_status(path))) {
        return "(no regular file)";
    }
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

class AtomicFileTest : public ::testing::Test {
protected:
    ::Test::TempDir dir;
    fs::path Target() const { return dir.Path() / "settings.ini"; }
    fs::path Temp() const { return dir.Path() / "settings.ini.tmp"; }
    fs::path Bad() const { return dir.Path() / "settings.ini.bad"; }
    fs::path Elsewhere() const { return dir.Path() / "elsewhere.txt"; }

    /// Writes content to Target(); a write that waits on a FIFO with no reader is let go and
    /// fails the test.
    int WriteBounded(const std::string& content) {
        ::Test::FifoWatch watch{Temp()};
        const int error = Common::Host::WriteFileAtomically(Target(), content);
        EXPECT_TRUE(watch.End()) << "the write waited for a reader";
        return error;
    }
};

TEST_F(AtomicFileTest, WhatStandsInTheWayIsClearedOrSetAsideAndTheFileIsWritten) {
    std::ofstream{Elsewhere(), std::ios::binary} << "not to be touched";
    const struct Case {
        const char* name;
        std::function<void()> place;
        /// What the target's ".bad" name then holds: nothing, or the entry set aside.
        fs::file_type set_aside;
    } cases[] = {
        {"a FIFO at the temporary name", [&] { ASSERT_EQ(::mkfifo(Temp().c_str(), 0600), 0); },
         fs::file_type::not_found},
        {"a link at the temporary name", [&] { fs::create_symlink(Elsewhere(), Temp()); },
         fs::file_type::not_found},
        {"a link to a folder at the temporary name",
         [&] { fs::create_directory_symlink(dir.Path(), Temp()); }, fs::file_type::not_found},
        {"a folder at the temporary name",
         [&] {
             fs::create_directories(Temp() / "inner");
             std::ofstream{Temp() / "inner" / "file"} << "x";
         },
         fs::file_type::not_found},
        {"a folder at the target",
         [&] {
             fs::create_directories(Target());
             std::ofstream{Target() / "file"} << "x";
         },
         fs::file_type::directory},
        {"a FIFO at the target", [&] { ASSERT_EQ(::mkfifo(Target().c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"a link at the target", [&] { fs::create_symlink(Elsewhere(), Target()); },
         fs::file_type::symlink},
        {"a FIFO at the temporary name and a folder at the target",
         [&] {
             ASSERT_EQ(::mkfifo(Temp().c_str(), 0600), 0);
             fs::create_directories(Target());
         },
         fs::file_type::directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& path : {Target(), Temp(), Bad()}) {
            fs::remove_all(path);
        }
        ASSERT_NO_FATAL_FAILURE(c.place());
        ::Test::LogCapture log;
        EXPECT_EQ(WriteBounded("new content"), 0);
        EXPECT_EQ(fs::symlink_status(Target()).type(), fs::file_type::regular);
        EXPECT_EQ(Read(Target()), "new content");
        EXPECT_FALSE(fs::exists(fs::symlink_status(Temp())));
        EXPECT_EQ(fs::symlink_status(Bad()).type(), c.set_aside);
        EXPECT_EQ(Read(Elsewhere()), "not to be touched") << "a link was followed";
        const std::size_t warnings = log.Count("was no regular file: kept as " + Bad().string());
        EXPECT_EQ(warnings, c.set_aside == fs::file_type::not_found ? 0u : 1u);
        // The next write meets only its own file.
        log.Clear();
        EXPECT_EQ(WriteBounded("newer content"), 0);
        EXPECT_EQ(Read(Target()), "newer content");
        EXPECT_EQ(log.Lines().size(), 0u);
    }
}

// Earlier copies set aside stay: the next one takes the next free numbered name, and a link
// at a ".bad" name counts as taken (it is never replaced, nor followed).
TEST_F(AtomicFileTest, ATargetSetAsideTakesTheNextFreeBadName) {
    fs::create_directories(Bad());
    fs::create_symlink(dir.Path() / "missing", dir.Path() / "settings.ini.bad.1");
    fs::create_directories(Target());
    EXPECT_EQ(WriteBounded("content"), 0);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "settings.ini.bad.2"));
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "settings.ini.bad.1"));
    EXPECT_EQ(Read(Target()), "content");
}

// With every set-aside name taken, the oldest one is reused (one warning), so a folder at the
// target never blocks the write and a link there is kept, not replaced unseen.
TEST_F(AtomicFileTest, WithEveryBadNameTakenTheOldestIsReused) {
    std::ofstream{Elsewhere()} << "not to be touched";
    const auto bad = [&](int n) {
        return dir.Path() / (n == 0 ? std::string{"settings.ini.bad"}
                                    : "settings.ini.bad." + std::to_string(n));
    };
    for (int n = 0; n < Common::Host::MaxBadNames; ++n) {
        if (n != 41) {
            std::ofstream{bad(n)} << n;
        }
    }
    // The last one set aside is a link to the file elsewhere; .bad.41, the oldest, comes first.
    fs::create_symlink(Elsewhere(), bad(41));
    ::usleep(20'000);
    for (int n = 0; n < Common::Host::MaxBadNames; ++n) {
        if (n != 41) {
            fs::rename(bad(n), dir.Path() / "moving");
            fs::rename(dir.Path() / "moving", bad(n)); // a rename is what marks a set-aside
        }
    }
    fs::create_directories(Target() / "inner");
    ::Test::LogCapture log;
    ASSERT_EQ(WriteBounded("content"), 0);
    EXPECT_EQ(Read(Target()), "content");
    EXPECT_TRUE(fs::is_directory(bad(41) / "inner"));
    EXPECT_EQ(Read(Elsewhere()), "not to be touched");
    EXPECT_EQ(log.Count("is taken: " + bad(41).string() + " is replaced"), 1u);
    // A link at the target is kept in the next oldest name.
    fs::remove(Target());
    fs::create_symlink(Elsewhere(), Target());
    ASSERT_EQ(WriteBounded("newer"), 0);
    EXPECT_EQ(Read(Target()), "newer");
    EXPECT_EQ(Read(Elsewhere()), "not to be touched");
    std::size_t links = 0;
    for (int n = 0; n < Common::Host::MaxBadNames; ++n) {
        links += fs::is_symlink(bad(n)) ? 1 : 0;
    }
    EXPECT_EQ(links, 1u);
}

// A file system that keeps no modes answers the mode change with an error: the file is written
// all the same, said once. Any other error of the mode change still fails the write.
TEST_F(AtomicFileTest, AFileSystemThatKeepsNoModesStillGetsTheFile) {
    struct Case {
        int error;
        int want;
    };
    constexpr Case cases[] = {{ENOSYS, 0}, {EPERM, 0}, {ENOTSUP, 0}, {EIO, EIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove(Target());
        Common::Host::SetModeChangeErrorForTesting(c.error);
        ::Test::LogCapture log;
        EXPECT_EQ(Common::Host::WriteFileAtomically(Target(), "one"), c.want);
        EXPECT_EQ(Common::Host::WriteFileAtomically(Target(), "two"), c.want);
        Common::Host::SetModeChangeErrorForTesting(0);
        EXPECT_EQ(Read(Target()), c.want == 0 ? "two" : "(no regular file)");
        EXPECT_EQ(log.Count("keeps no file modes"), c.want == 0 ? 1u : 0u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Temp())));
    }
}

// What appears at the temporary name after it was cleared and before the open (another program,
// a player's copy) is never followed or waited on: the open itself refuses it.
class PlantAtTemporary {
public:
    explicit PlantAtTemporary(std::function<void(const fs::path&)> plant_) {
        plant = std::move(plant_);
        Common::Host::SetAtomicWriteHookForTesting(&Hook);
    }
    ~PlantAtTemporary() {
        Common::Host::SetAtomicWriteHookForTesting(nullptr);
        plant = nullptr;
    }

private:
    static void Hook(Common::Host::AtomicWriteStage stage, const fs::path& target) {
        if (stage == Common::Host::AtomicWriteStage::TempCleared && plant) {
            const auto once = std::move(plant);
            plant = nullptr;
            fs::path temp = target;
            temp += ".tmp";
            once(temp);
        }
    }
    static inline std::function<void(const fs::path&)> plant;
};

TEST_F(AtomicFileTest, WhatAppearsAtTheTemporaryNameBeforeTheOpenIsRefused) {
    std::ofstream{Elsewhere()} << "not to be touched";
    const struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a link", [&](const fs::path& temp) { fs::create_symlink(Elsewhere(), temp); }},
        {"a FIFO", [](const fs::path& temp) { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Target());
        {
            const PlantAtTemporary planted{c.plant};
            EXPECT_EQ(WriteBounded("content"), 0);
        }
        EXPECT_EQ(Read(Target()), "content");
        EXPECT_EQ(Read(Elsewhere()), "not to be touched") << "the link was followed";
        EXPECT_FALSE(fs::exists(fs::symlink_status(Temp())));
    }
}

} // namespace
