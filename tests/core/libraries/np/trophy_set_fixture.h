#pragma once

// A trophy set made the real way: a pack with TROP.SFM, TROP_05.SFM, TROPCONF.SFM and PNG icons
// in a game folder, unpacked by the start-up's extraction into a temporary user folder, and a
// context registered on it. The set: trophy 0 the platinum, 1-3 gold, 4-13 silver, 14-49
// bronze; 1-48 linked to the platinum ("pid" 000), 49 not; 1-20 without a group, 21-35 in group
// 1, 36-49 in group 2; every seventh hidden; 60 with an empty "ttype" and 200 out of range.

#include <filesystem>
#include <string>
#include <gtest/gtest.h>
#include "common/types.h"
#include "support/test_env.h"

namespace NpTrophyTest {

class TrophySet : public ::testing::Test {
protected:
    static constexpr const char* CommId = "NPWR12345_00";
    static constexpr s32 UserId = 1000;

    void SetUp() override;
    void TearDown() override;

    /// Builds the pack with trophies 1 to `unlocked` already unlocked in the user's file, and
    /// unpacks it. `title` replaces the set's title.
    void MakeSet(int unlocked, const std::string& title = "The Set");
    /// A new context for the user and label 0, a handle, registered; false on any failure.
    bool Register();
    /// Runs a command and returns what it printed.
    static std::string Run(const std::string& command);
    /// The Python ElementTree oracle's report for the context's files.
    std::string Oracle(const std::string& groups) const;
    /// Whether Python's ElementTree parses the file.
    static bool ParsesWithPython(const std::filesystem::path& path);

    std::filesystem::path SetDir() const;
    std::filesystem::path UserFile() const;
    std::filesystem::path TextFile(const char* name = "TROP.XML") const;

    ::Test::TempDir root;
    s32 context = -1;
    s32 handle = -1;
    std::filesystem::path text_file; ///< the text file the registered context reads
};

/// Bytes of a trophy picture in the pack (trophies 0 to 5 and 49 have one).
std::vector<u8> IconBytes(int trophy);

} // namespace NpTrophyTest
