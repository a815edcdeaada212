#pragma once

// A save-data library on a temporary user root, for a game with serial CUSA51807, with the
// backup worker's pause at 10 ms and a free-space answer the test chooses.
#include "core/file_format/psf.h"
#include "core/libraries/save_data/savedata.h"
#include "support/test_env.h"
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace SaveDataTest {

using namespace Libraries::SaveData;

inline constexpr const char* kTitle = "CUSA51807";

/// Free bytes the mount sees.
extern u64 g_free_bytes;

struct MountOutcome {
    s32 status;
    OrbisSaveDataMountResult result;
    std::string MountPoint() const { return result.mount_point.data; }
};

class SaveDataFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Sets the game's firmware version and initialises the library.
    void Init(u32 firmware = 0x05050000);
    std::filesystem::path Saves() const;
    std::filesystem::path SlotFolder(const std::string& dir, s32 user = 1000) const;

    /// sceSaveDataMount2 of a directory name.
    MountOutcome Mount(const std::string& dir, u32 mode, u64 blocks = 100, s32 user = 1000);
    s32 Umount(const std::string& mount_point, bool backup = false);

    std::optional<::Test::TempDir> temp;
    std::optional<::Test::ScopedEnv> user_dir;
};

/// Writes a file, creating its folders.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& path);

/// The entries of a param.sfo as tests/support/sfo.py reads them: (key, JSON text of the
/// value); nothing when the script refuses the file.
struct SfoEntry {
    std::string key;
    u32 format;
    std::string value; ///< JSON: a quoted text, a number or quoted hexadecimal
};
std::optional<std::vector<SfoEntry>> ReadSfoWithPython(const std::filesystem::path& path);

/// Runs a command and returns its standard output.
std::string RunCommand(const std::string& command);

/// Waits up to timeout for done(), checking every millisecond.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds{10});

/// A slot folder with a param.sfo of its own (a title, a user parameter, a block count).
void MakeSlot(const std::filesystem::path& folder, const std::string& title, u32 user_param = 0,
              std::optional<u64> blocks = 100);

} // namespace SaveDataTest
