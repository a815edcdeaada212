/*
 * Gives the save data tests a private user folder, a fake amount of free disk space and short
 * worker delays, then undoes these after the test. The mount helpers fill the library's request
 * structures and return its status, while the free functions build slots on disk and read them
 * back. Parameter files are read through an external Python script, so the check does not depend
 * on the emulator's own parser.
 */
#include "save_data_fixture.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/save_memory.h"
#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace SaveDataTest {

namespace fs = std::filesystem;

// Read by the probe at each call, so a test can change it at any point; SetUp puts it back to 1
// GB.
u64 g_free_bytes = 1_GB;

namespace {
u64 FreeBytes() {
    return g_free_bytes;
}
} // namespace

void SaveDataFixture::SetUp() {
    // The folder comes first because the environment variable and the user root both point into
    // it.
    temp.emplace();
    user_dir.emplace(Common::FS::UserDirEnv, temp->Path().string());
    Common::FS::SetUserRoot(temp->Path());
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = kTitle;
    g_free_bytes = 1_GB;
    SetFreeSpaceProbeForTesting(&FreeBytes);
    Backup::SetPauseForTesting(std::chrono::milliseconds{10});
    SaveMemory::SetRetryDelayForTesting(std::chrono::milliseconds{1});
    EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(1);
}

void SaveDataFixture::TearDown() {
    // Library state and hooks are reset while the temporary folder still exists; the folder goes
    // last.
    Libraries::SaveData::ResetForTesting();
    SaveMemory::ResetForTesting();
    SaveMemory::SetMessageBox(nullptr);
    Backup::SetRenameHookForTesting(nullptr);
    Backup::SetCopyHookForTesting(nullptr);
    Backup::ResetForTesting();
    SetFreeSpaceProbeForTesting(nullptr);
    user_dir.reset();
    temp.reset();
}

// The firmware version is set before the library initializes, so it is in place for that call. A
// failed ASSERT here leaves only this helper, not the calling test.
void SaveDataFixture::Init(u32 firmware) {
    Common::ElfInfo::Instance().firmware_ver = firmware;
    ASSERT_EQ(sceSaveDataInitialize3(nullptr), 0);
}

fs::path SaveDataFixture::Saves() const {
    return temp->Path() / "Saves" / kTitle;
}

fs::path SaveDataFixture::SlotFolder(const std::string& dir, s32 user) const {
    return Common::FS::GetSaveDataPath(user, kTitle) / dir;
}

MountOutcome SaveDataFixture::Mount(const std::string& dir, u32 mode, u64 blocks, s32 user) {
    OrbisSaveDataDirName name{};
    // snprintf cuts a name that is too long and still terminates it.
    std::snprintf(name.data, sizeof(name.data), "%s", dir.c_str());
    OrbisSaveDataMount2 mount{};
    mount.user_id = user;
    mount.dir_name = &name;
    mount.blocks = blocks;
    mount.mount_mode = mode;
    MountOutcome out{};
    // The status is returned unchecked so that tests can expect refusals.
    out.status = sceSaveDataMount2(&mount, &out.result);
    return out;
}

s32 SaveDataFixture::Umount(const std::string& mount_point, bool backup) {
    OrbisSaveDataMountPoint point{};
    std::snprintf(point.data, sizeof(point.data), "%s", mount_point.c_str());
    return backup ? sceSaveDataUmountWithBackup(&point) : sceSaveDataUmount(&point);
}

void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        // Appends by count, so zero bytes in the output are kept.
        out.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return out;
}

std::optional<std::vector<SfoEntry>> ReadSfoWithPython(const fs::path& path) {
    const std::string text = RunCommand(std::string{VANTOR_PYTHON} + " " + VANTOR_SFO_PY + " '" +
                                        path.string() + "' 2>/dev/null");
    if (text.empty()) {
        // Error output is discarded, so a script that printed nothing is what counts as a failed
        // read.
        return std::nullopt;
    }
    std::vector<SfoEntry> entries;
    for (const auto& e : nlohmann::json::parse(text)) {
        // dump() gives JSON text, so a string value keeps its quotes: the title old is compared as
        // "old" with the quotes included.
        entries.push_back({e["key"].get<std::string>(), e["format"].get<u32>(), e["value"].dump()});
    }
    return entries;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout. It is not called again after it returns true, which lets it take an event as a
    // side effect.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

void MakeSlot(const fs::path& folder, const std::string& title, u32 user_param,
              std::optional<u64> blocks) {
    fs::create_directories(folder / "sce_sys");
    PSF sfo;
    sfo.AddString("MAINTITLE", title);
    sfo.AddInteger("SAVEDATA_LIST_PARAM", user_param);
    // Without a value the key is left out entirely, not stored as zero.
    if (blocks) {
        sfo.AddBinary("SAVEDATA_BLOCKS", *blocks);
    }
    ASSERT_TRUE(sfo.Encode(folder / "sce_sys" / "param.sfo"));
}

} // namespace SaveDataTest
