// A game killed while it saves: a child process mounts a slot, changes its parameters, writes
// save memory and unmounts, and is killed with SIGKILL at one stage of one of its atomic file
// writes. The files it was writing are then old or new, whole, and the next mount puts the
// slot back to its backup while the marker of the interrupted mount remains.
#include "common/elf_info.h"
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "save_data_fixture.h"
#include <atomic>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace SaveDataTest {
namespace {

namespace fs = std::filesystem;
using Common::Host::AtomicWriteStage;

std::atomic<int> g_kill_stage{-1};
std::atomic<int> g_kill_countdown{0};

void KillAtStage(AtomicWriteStage stage, const fs::path&) {
    if (static_cast<int>(stage) == g_kill_stage.load() && --g_kill_countdown == 0) {
        ::raise(SIGKILL);
    }
}

TEST(SaveDataCrashChild, KilledWhileSaving) {
    const char* root = std::getenv("VANTOR_SAVE_CRASH_ROOT");
    if (root == nullptr) {
        GTEST_SKIP() << "run by SaveDataCrash.EveryStageLeavesWholeFiles";
    }
    Common::FS::SetUserRoot(root);
    auto& info = Common::ElfInfo::Instance();
    info.initialized = true;
    info.game_serial = kTitle;
    info.firmware_ver = 0x05050000;
    g_kill_stage = std::atoi(std::getenv("VANTOR_SAVE_CRASH_STAGE"));
    g_kill_countdown = std::atoi(std::getenv("VANTOR_SAVE_CRASH_WRITE"));
    Common::Host::SetAtomicWriteHookForTesting(&KillAtStage);
    ASSERT_EQ(sceSaveDataInitialize3(nullptr), 0);

    OrbisSaveDataDirName dir{"SAVE0"};
    OrbisSaveDataMount2 mount{1000, 0, &dir, 100, ORBIS_SAVE_DATA_MOUNT_MODE_READ_WRITE, {}, 0};
    OrbisSaveDataMountResult result{};
    ASSERT_EQ(sceSaveDataMount2(&mount, &result), 0);
    const char title[] = "new";
    ASSERT_EQ(sceSaveDataSetParam(&result.mount_point, ORBIS_SAVE_DATA_PARAM_TYPE_TITLE, title,
                                  sizeof(title)),
              0);
    OrbisSaveDataMemorySetup2 setup{};
    setup.userId = 1000;
    setup.memorySize = 4096;
    ASSERT_EQ(sceSaveDataSetupSaveDataMemory2(&setup, nullptr), 0);
    std::string bytes(4096, 'N');
    OrbisSaveDataMemoryData data{bytes.data(), bytes.size(), 0, {}};
    OrbisSaveDataMemorySet2 set{};
    set.data = &data;
    ASSERT_EQ(sceSaveDataSetSaveDataMemory2(&set), 0);
    ASSERT_EQ(sceSaveDataUmount(&result.mount_point), 0);
    std::_Exit(0);
}

class SaveDataCrash : public SaveDataFixture {
protected:
    fs::path Slot() const { return SlotFolder("SAVE0"); }
    fs::path Memory() const { return SlotFolder("sce_sdmemory") / "memory.dat"; }

    void MakeOldState(bool with_backup = true) {
        fs::remove_all(Saves());
        MakeSlot(Slot(), "old");
        WriteFile(Slot() / "data.bin", "old data");
        if (with_backup) {
            MakeSlot(Slot() / "sce_backup", "backed up");
            WriteFile(Slot() / "sce_backup" / "data.bin", "backed up data");
        }
        MakeSlot(SlotFolder("sce_sdmemory"), "memory");
        WriteFile(Memory(), std::string(4096, 'O'));
    }

    /// Runs the child; true when it was killed, false when it ran to its end.
    bool RunChild(int stage, int write) {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=SaveDataCrashChild.KilledWhileSaving";
        const std::string env_root = "VANTOR_SAVE_CRASH_ROOT=" + temp->Path().string();
        const std::string env_stage = "VANTOR_SAVE_CRASH_STAGE=" + std::to_string(stage);
        const std::string env_write = "VANTOR_SAVE_CRASH_WRITE=" + std::to_string(write);
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.push_back(*e);
        }
        for (const std::string* s : {&env_root, &env_stage, &env_write}) {
            env.push_back(const_cast<char*>(s->c_str()));
        }
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                        nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return false;
    }

    /// The value of MAINTITLE as the Python reader sees it; fails the test when it cannot.
    std::string TitleOnDisk(const fs::path& sfo) {
        const auto entries = ReadSfoWithPython(sfo);
        EXPECT_TRUE(entries) << sfo;
        if (!entries) {
            return {};
        }
        EXPECT_FALSE(entries->empty()); // never an empty set
        for (const auto& e : *entries) {
            if (e.key == "MAINTITLE") {
                return e.value;
            }
        }
        return {};
    }
};

TEST_F(SaveDataCrash, EveryStageLeavesWholeFiles) {
    const fs::path leftover = Slot() / "sce_sys" / "param.sfo.tmp";
    const fs::path memory_leftover = SlotFolder("sce_sdmemory") / "memory.dat.tmp";
    int leftovers = 0;
    for (const bool with_backup : {true, false}) {
        for (int stage = 0; stage <= static_cast<int>(AtomicWriteStage::Renamed); ++stage) {
            for (int write = 1;; ++write) {
                SCOPED_TRACE(std::string{with_backup ? "" : "no backup, "} + "stage " +
                             std::to_string(stage) + ", write " + std::to_string(write));
                MakeOldState(with_backup);
                if (!RunChild(stage, write)) {
                    // Past the last write: the child saved everything.
                    EXPECT_EQ(TitleOnDisk(Slot() / "sce_sys" / "param.sfo"), "\"new\"");
                    EXPECT_EQ(ReadFile(Memory()), std::string(4096, 'N'));
                    EXPECT_GE(write, 3);
                    break;
                }
                const std::string title = TitleOnDisk(Slot() / "sce_sys" / "param.sfo");
                EXPECT_TRUE(title == "\"old\"" || title == "\"new\"") << title;
                const std::string memory = ReadFile(Memory());
                EXPECT_TRUE(memory == std::string(4096, 'O') || memory == std::string(4096, 'N'));
                // The killed mount's marker is still there: the next mount restores the backup,
                // or mounts the slot as it is when there is none. A temporary the kill left is no
                // part of the slot: the mount removes it (it would count in the slot's size and go
                // into its next backup).
                ASSERT_TRUE(fs::exists(Slot() / "sce_sys" / "corrupted"));
                leftovers += fs::exists(leftover) + fs::exists(memory_leftover);
                Init();
                ASSERT_EQ(Mount("SAVE0", ORBIS_SAVE_DATA_MOUNT_MODE_READ_WRITE).status, 0);
                EXPECT_FALSE(fs::exists(leftover));
                EXPECT_EQ(ReadFile(Slot() / "data.bin"),
                          with_backup ? "backed up data" : "old data");
                OrbisSaveDataMemorySetup2 setup{};
                setup.userId = 1000;
                setup.memorySize = 4096;
                ASSERT_EQ(sceSaveDataSetupSaveDataMemory2(&setup, nullptr), 0);
                EXPECT_FALSE(fs::exists(memory_leftover));
                ASSERT_EQ(Umount("/savedata0"), 0);
                if (with_backup) {
                    EXPECT_EQ(TitleOnDisk(Slot() / "sce_sys" / "param.sfo"), "\"backed up\"");
                }
                ASSERT_EQ(sceSaveDataTerminate(), 0);
                ASSERT_LT(write, 10) << "more writes than the scenario makes";
            }
        }
    }
    EXPECT_GT(leftovers, 0) << "no kill left a temporary: the scenario no longer shows it";
}

} // namespace
} // namespace SaveDataTest
