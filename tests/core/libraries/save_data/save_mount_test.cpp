// Registration, initialise and terminate, mounting and the save slot's host side.
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include "core/emulator_settings.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/save_data/save_instance.h"
#include "core/loader/symbols_resolver.h"
#include "save_data_expected_nids.h"
#include "save_data_fixture.h"
#include "support/failing_writes.h"
#include "support/log_capture.h"
#include <set>
#include <thread>

namespace Libraries::SaveData {
// Drives the save-data calls as a game would and checks two things for each step: the status that
// comes back and what is left in the host folder. Control runs from Init through Mount and Umount
// to sceSaveDataTerminate, and the firmware version given at Init decides several answers. The
// tests share state through the module itself, the mount table and the free-space figure, so a
// slot left mounted by one step changes the result of the next. Slots are usually prepared on disk
// before Mount, and files are compared after Umount when the written-back parameters matter. The
// two stubs are declared here by hand so that they can be called directly.
s32 sceSaveDataIsMounted();
s32 Func_02E4C4D201716422();
} // namespace Libraries::SaveData

namespace SaveDataTest {
namespace {

namespace fs = std::filesystem;

TEST(SaveDataRegistration, NinetyFiveEntriesInNameOrderWithTheUnnamedOneLast) {
    Core::Loader::SymbolsResolver sym;
    RegisterEntries(&sym);
    const auto& records = sym.GetSymbols();
    ASSERT_EQ(std::size(ExpectedEntries), 95u);
    // Both sizes must stop the test on a mismatch, because the loop walks records and uses the
    // same index in ExpectedEntries.
    ASSERT_EQ(records.size(), 95u);
    std::set<std::string> nids;
    for (u32 i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, "libSceSaveData");
        EXPECT_EQ(records[i].module, "libSceSaveData");
        nids.insert(records[i].nid);
        // Compares entries 1 to 93 with their predecessor, ignoring case. Entry 94 is left out
        // because "func_" would sort before the "sce" names, although it is registered last.
        if (i > 0 && i + 1 < records.size()) {
            EXPECT_LT(Common::ToLower(ExpectedEntries[i - 1].name),
                      Common::ToLower(ExpectedEntries[i].name));
        }
    }
    // The set drops duplicates, so a size of 95 proves that no two entries share a NID.
    EXPECT_EQ(nids.size(), 95u);
    EXPECT_STREQ(ExpectedEntries[94].name, "Func_02E4C4D201716422");
}

class SaveMount : public SaveDataFixture {};

TEST_F(SaveMount, StubsAnswerZeroBeforeInitialiseAndOtherCallsTheFirmwaresStatus) {
    EXPECT_EQ(sceSaveDataIsMounted(), 0);
    EXPECT_EQ(Func_02E4C4D201716422(), 0);
    // Before any initialise the copied firmware version is 0.
    EXPECT_EQ(sceSaveDataTerminate(), ORBIS_SAVE_DATA_ERROR_INTERNAL);
    // A mount answers like the terminate above: version 0 falls in the same range as the oldest
    // firmware in the table below.
    EXPECT_EQ(Mount("SAVE0", ORBIS_SAVE_DATA_MOUNT_MODE_CREATE).status,
              ORBIS_SAVE_DATA_ERROR_INTERNAL);
    struct Case {
        u32 firmware;
        s32 want;
    };
    // One firmware from each range: 0x01500000 knows only the internal error, 0x02000000 has its
    // own not-initialised code, and 0x02500000 gives the later one.
    for (const Case c : {Case{0x01500000, ORBIS_SAVE_DATA_ERROR_INTERNAL},
                         Case{0x02000000, ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED_V2},
                         Case{0x02500000, ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED}}) {
        SCOPED_TRACE(c.firmware);
        // Initialising and then terminating leaves the module uninitialised but with the firmware
        // version already copied, which is what selects the error below.
        Init(c.firmware);
        ASSERT_EQ(sceSaveDataTerminate(), 0);
        EXPECT_EQ(Mount("SAVE0", ORBIS_SAVE_DATA_MOUNT_MODE_CREATE).status, c.want);
        EXPECT_EQ(sceSaveDataClearProgress(), c.want);
    }
}

TEST_F(SaveMount, ModesAndRefusalsFollowTheTable) {
    Init(0x05000000);
    MakeSlot(SlotFolder("OLD"), "old");
    struct Case {
        const char* name;
        const char* dir;
        u32 mode;
        s32 user;
        s32 want;
    };
    // The rows depend on their order. The first leaves SAVE0 mounted, so the next two find it
    // busy, even for another user. OLD is mounted only in the last row, since an earlier mount
    // would turn the "exists" rows into busy ones. The row for user -1 also passes a bad name,
    // which shows that the user is checked before the name.
    const Case cases[] = {
        {"create new", "SAVE0", 0x04, 1000, 0},
        {"busy, any mode", "SAVE0", 0x01, 1000, ORBIS_SAVE_DATA_ERROR_BUSY},
        {"busy, another user", "SAVE0", 0x02, 1001, ORBIS_SAVE_DATA_ERROR_BUSY},
        {"create existing", "OLD", 0x04, 1000, ORBIS_SAVE_DATA_ERROR_EXISTS},
        {"create|create-if-missing existing acts as create", "OLD", 0x24, 1000,
         ORBIS_SAVE_DATA_ERROR_EXISTS},
        {"read-write missing", "NOPE", 0x02, 1000, ORBIS_SAVE_DATA_ERROR_NOT_FOUND},
        {"user -1", "..", 0x04, -1, ORBIS_SAVE_DATA_ERROR_INVALID_USER},
        {"dot dot", "..", 0x04, 1000, ORBIS_SAVE_DATA_ERROR_PARAMETER},
        {"dot", ".", 0x04, 1000, ORBIS_SAVE_DATA_ERROR_PARAMETER},
        {"slash", "a/b", 0x04, 1000, ORBIS_SAVE_DATA_ERROR_PARAMETER},
        {"backslash", "a\\b", 0x04, 1000, ORBIS_SAVE_DATA_ERROR_PARAMETER},
        {"empty", "", 0x04, 1000, ORBIS_SAVE_DATA_ERROR_PARAMETER},
        {"existing, read-write", "OLD", 0x02, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = Mount(c.dir, c.mode, 100, c.user);
        EXPECT_EQ(out.status, c.want);
    }
    // Nothing was created for the refused names.
    EXPECT_FALSE(fs::exists(Saves() / "a"));
    EXPECT_FALSE(fs::exists(SlotFolder("NOPE")));
    EXPECT_TRUE(fs::exists(SlotFolder("SAVE0") / "sce_sys" / "param.sfo"));
}

TEST_F(SaveMount, MountPointAndCreatedStatusDependOnTheFirmware) {
    struct Case {
        u32 firmware;
        u32 mode;
        s32 want;
        u32 status;
    };
    // Mode 0x22 is read-write (0x02) with create-if-missing (0x20). At 0x04500000 it creates the
    // slot and reports that in mount_status; at 0x04000000 the extra bit has no effect and the
    // missing slot is not found. A plain create (0x04) leaves mount_status at 0.
    const Case cases[] = {
        {0x05000000, 0x04, 0, 0},
        {0x04500000, 0x22, 0, ORBIS_SAVE_DATA_MOUNT_STATUS_CREATED},
        {0x04000000, 0x22, ORBIS_SAVE_DATA_ERROR_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        Init(c.firmware);
        // The firmware number is part of the name, so each case starts with a folder that does not
        // exist yet.
        const auto out = Mount("SAVE" + std::to_string(c.firmware), c.mode);
        EXPECT_EQ(out.status, c.want);
        if (c.want == 0) {
            EXPECT_EQ(out.MountPoint(), "/savedata0");
            EXPECT_EQ(out.result.mount_status, c.status);
            // Gives slot 0 back, otherwise the next successful case would be mounted at
            // /savedata1.
            EXPECT_EQ(Umount("/savedata0"), 0);
        }
    }
}

TEST_F(SaveMount, SixteenSlotsThenFullAndAFreedSlotIsReused) {
    Init();
    for (int i = 0; i < 16; ++i) {
        const auto out = Mount("SAVE" + std::to_string(i), 0x04);
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out.MountPoint(), "/savedata" + std::to_string(i));
    }
    // Indexes 0 to 15 are all taken here, so the seventeenth mount has nowhere to go.
    EXPECT_EQ(Mount("SAVE16", 0x04).status, ORBIS_SAVE_DATA_ERROR_MOUNT_FULL);
    EXPECT_EQ(Umount("/savedata5"), 0);
    EXPECT_EQ(Mount("SAVE16", 0x04).MountPoint(), "/savedata5");
    // The mount point has to match in full: "/savedata3x" must not be taken for slot 3, which the
    // next line shows is still mounted.
    EXPECT_EQ(Umount("/savedata3x"), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
    EXPECT_EQ(Umount("/savedata3"), 0);
    EXPECT_EQ(Umount("/savedata3"), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
}

TEST_F(SaveMount, MountsFromManyThreadsTakeDistinctSlots) {
    Init();
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<MountOutcome> outcomes(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { outcomes[i] = Mount("T" + std::to_string(i), 0x04); });
    }
    // All threads must be joined before outcomes is read, as the joins are the only
    // synchronisation on it.
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::string> points;
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.status, 0);
        points.insert(o.MountPoint());
    }
    // Two threads given the same slot would collapse into one set entry and leave fewer than 8.
    EXPECT_EQ(points.size(), 8u);
}

TEST_F(SaveMount, FirstMountWritesTheDefaultParameterFile) {
    // The language has to be set before the mount, because the default title is written into
    // param.sfo when the slot is created.
    EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(4);
    Init();
    ASSERT_EQ(Mount("SAVE0", 0x04, 500).status, 0);
    // The slot is still mounted, so this file was written by the mount and not by an unmount.
    // Python reads it as a check independent of the PSF class.
    const auto entries = ReadSfoWithPython(SlotFolder("SAVE0") / "sce_sys" / "param.sfo");
    ASSERT_TRUE(entries);
    // Order matters as well as content. SAVEDATA_BLOCKS is shown as eight little-endian bytes: 500
    // is 0x1F4, hence f4 01 followed by zeros.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"ACCOUNT_ID", "\"0000000000000000\""},
        {"MAINTITLE", "\"Gespeicherte Daten\""},
        {"SUBTITLE", "\"\""},
        {"DETAIL", "\"\""},
        {"SAVEDATA_DIRECTORY", "\"SAVE0\""},
        {"SAVEDATA_LIST_PARAM", "0"},
        {"TITLE_ID", "\"CUSA51807\""},
        {"SAVEDATA_BLOCKS", "\"f401000000000000\""},
    };
    ASSERT_EQ(entries->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*entries)[i].key, want[i].first);
        EXPECT_EQ((*entries)[i].value, want[i].second) << want[i].first;
    }
    // Languages without a title of their own, and numbers outside the range, fall back to the
    // English text.
    for (const s32 language : {11, 25, -1}) {
        EXPECT_EQ(SaveInstance::DefaultTitle(language), "Saved Data");
    }
}

TEST_F(SaveMount, TooLittleFreeSpaceReportsTheMissingBlocks) {
    Init();
    g_free_bytes = 1'000'000;
    ::Test::LogCapture log;
    const auto out = Mount("SAVE0", 0x04, 10);
    EXPECT_EQ(out.status, ORBIS_SAVE_DATA_ERROR_NO_SPACE);
    // 96 blocks are asked for: 3,145,728 bytes, 2,145,728 of them missing.
    EXPECT_EQ(out.result.required_blocks, 65u);
    // A request for 10 blocks is only logged and raised to the minimum of 96; the error comes from
    // the lack of space.
    EXPECT_TRUE(log.Contains("called with invalid block size"));
    EXPECT_FALSE(fs::exists(SlotFolder("SAVE0")));
}

TEST_F(SaveMount, MarkerLivesWhileAWritableMountLasts) {
    Init();
    const fs::path marker = SlotFolder("SAVE0") / "sce_sys" / "corrupted";
    ASSERT_EQ(Mount("SAVE0", 0x04).status, 0);
    EXPECT_TRUE(fs::exists(marker));
    ASSERT_EQ(Umount("/savedata0"), 0);
    // A clean unmount removes the marker, so one found at mount time means that an earlier
    // writable mount never ended properly.
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(Mount("SAVE0", ORBIS_SAVE_DATA_MOUNT_MODE_READ_ONLY).status, 0);
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(Umount("/savedata0"), 0);
    // This mount is writable too, yet ignoring corruption also means that no marker is set.
    ASSERT_EQ(Mount("SAVE0", 0x02 | ORBIS_SAVE_DATA_MOUNT_MODE_IGNORE_CORRUPTION).status, 0);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SaveMount, AMarkerLeftBehindRestoresTheBackup) {
    Init(0x02000000);
    const fs::path slot = SlotFolder("SAVE0");
    MakeSlot(slot, "new");
    WriteFile(slot / "data.bin", "half written");
    WriteFile(slot / "sce_sys" / "corrupted", "");
    // The backup has its own title and data, so the checks below can tell a restored slot from the
    // half-written one.
    MakeSlot(slot / "sce_backup", "backed up");
    WriteFile(slot / "sce_backup" / "data.bin", "whole");
    ASSERT_EQ(Mount("SAVE0", 0x02).status, 0);
    EXPECT_EQ(ReadFile(slot / "data.bin"), "whole");
    std::array<char, 128> title{};
    size_t got = 0;
    OrbisSaveDataMountPoint point{"/savedata0"};
    ASSERT_EQ(sceSaveDataGetParam(&point, ORBIS_SAVE_DATA_PARAM_TYPE_TITLE, title.data(),
                                  title.size(), &got),
              0);
    // The parameters in memory come from the restored param.sfo, so the restore has to run before
    // they are loaded.
    EXPECT_STREQ(title.data(), "backed up");
    ASSERT_EQ(Umount("/savedata0"), 0);

    // A backup that carries the marker too cannot mend the slot.
    WriteFile(slot / "sce_sys" / "corrupted", "");
    WriteFile(slot / "sce_backup" / "sce_sys" / "corrupted", "");
    ::Test::LogCapture log;
    // With no usable copy the mount fails and takes no slot, which lets the terminate below
    // succeed.
    EXPECT_EQ(Mount("SAVE0", 0x02).status, ORBIS_SAVE_DATA_ERROR_BROKEN);
    EXPECT_TRUE(log.Contains("Corrupted save data"));
    // A game of an old firmware never looks at the marker.
    ASSERT_EQ(sceSaveDataTerminate(), 0);
    Init(0x01500000);
    EXPECT_EQ(Mount("SAVE0", 0x02).status, 0);
}

TEST_F(SaveMount, ADamagedSlotWithoutBackupKeepsItsParameters) {
    Init();
    const fs::path slot = SlotFolder("SAVE0");
    MakeSlot(slot, "mine", 7);
    WriteFile(slot / "sce_sys" / "corrupted", "");
    // Unlike a slot whose backup is marked too, one with no backup still mounts.
    ASSERT_EQ(Mount("SAVE0", 0x02).status, 0);
    ASSERT_EQ(Umount("/savedata0"), 0);
    PSF read;
    ASSERT_TRUE(read.Open(slot / "sce_sys" / "param.sfo"));
    EXPECT_EQ(read.GetString("MAINTITLE"), "mine");
    EXPECT_EQ(read.GetInteger("SAVEDATA_LIST_PARAM"), 7u);

    // An unreadable parameter file mounts with defaults and is not written over.
    WriteFile(slot / "sce_sys" / "param.sfo", "not a parameter file");
    ASSERT_EQ(Mount("SAVE0", 0x02).status, 0);
    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(ReadFile(slot / "sce_sys" / "param.sfo"), "not a parameter file");
}

TEST_F(SaveMount, AFailedUnmountKeepsTheSlotSoTheGameCanRetry) {
    Init();
    ASSERT_EQ(Mount("SAVE0", 0x04).status, 0);
    const fs::path sfo = SlotFolder("SAVE0") / "sce_sys" / "param.sfo";
    {
        // param.sfo cannot be written.
        const ::Test::FailingAtomicWrites failing;
        // The failed write must leave everything in place: the mount table entry stays and the
        // folder still counts as busy. The failure lasts only for this block, so the retry after
        // it succeeds.
        EXPECT_EQ(Umount("/savedata0"), ORBIS_SAVE_DATA_ERROR_INTERNAL);
        EXPECT_NE(Core::FileSys::GetMountTable().FindMount("/savedata0"), nullptr);
        EXPECT_EQ(Mount("SAVE0", 0x02).status, ORBIS_SAVE_DATA_ERROR_BUSY);
    }
    EXPECT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(Core::FileSys::GetMountTable().FindMount("/savedata0"), nullptr);
    EXPECT_TRUE(fs::is_regular_file(sfo));
}

TEST_F(SaveMount, AStaleMountPointIsReplacedNotFatal) {
    Init();
    fs::create_directories(temp->Path() / "stale");
    // Goes straight to the mount table, so the save-data module still sees slot 0 as free and
    // meets the old entry only when it mounts there.
    Core::FileSys::GetMountTable().Mount(temp->Path() / "stale", "/savedata0");
    ::Test::LogCapture log;
    ASSERT_EQ(Mount("SAVE0", 0x04).status, 0);
    EXPECT_TRUE(log.Contains("was still mounted"));
    EXPECT_EQ(Core::FileSys::GetMountTable().FindMount("/savedata0")->host_path,
              SlotFolder("SAVE0"));
}

TEST_F(SaveMount, TerminateRefusesWhileMountedFromFirmwareFour) {
    Init(0x04000000);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Mount("SAVE" + std::to_string(i), 0x04).status, 0);
    }
    // Leaves slot 0 empty with 1 to 3 in use, so the busy check has to look beyond the first slot.
    ASSERT_EQ(Umount("/savedata0"), 0);
    EXPECT_EQ(sceSaveDataTerminate(), ORBIS_SAVE_DATA_ERROR_BUSY);
    EXPECT_TRUE(IsInitialized());
    EXPECT_NE(Core::FileSys::GetMountTable().FindMount("/savedata3"), nullptr);
    // A refusal changes nothing, so asking again gives the same answer.
    ASSERT_EQ(sceSaveDataTerminate(), ORBIS_SAVE_DATA_ERROR_BUSY);

    Common::ElfInfo::Instance().firmware_ver = 0x03550000;
    // The version is copied at initialise, so the new value counts only after this second call,
    // which is accepted while slots are mounted.
    ASSERT_EQ(sceSaveDataInitialize(nullptr), 0);
    // Below firmware 4 the terminate unmounts the remaining slots itself, which also clears their
    // markers and leaves the backup worker not started.
    EXPECT_EQ(sceSaveDataTerminate(), 0);
    EXPECT_EQ(Core::FileSys::GetMountTable().FindMount("/savedata3"), nullptr);
    EXPECT_FALSE(fs::exists(SlotFolder("SAVE3") / "sce_sys" / "corrupted"));
    EXPECT_EQ(Backup::GetStatus(), Backup::WorkerStatus::NotStarted);
}

TEST_F(SaveMount, TransferringMountReadsAnotherTitleReadOnly) {
    Init();
    OrbisSaveDataTitleId title{"CUSA00001"};
    OrbisSaveDataDirName dir{"SAVE0"};
    OrbisSaveDataTransferringMount mount{1000, 0, &title, &dir};
    OrbisSaveDataMountResult result{};
    EXPECT_EQ(sceSaveDataTransferringMount(&mount, &result), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
    MakeSlot(Common::FS::GetSaveDataPath(1000, "CUSA00001") / "SAVE0", "other game");
    ASSERT_EQ(sceSaveDataTransferringMount(&mount, &result), 0);
    EXPECT_STREQ(result.mount_point.data, "/savedata0");
    // Any four readable bytes will do as image data, because the read-only mount must refuse the
    // save.
    OrbisSaveDataIcon icon{title.data, 4, 4, {}};
    OrbisSaveDataMountPoint point{"/savedata0"};
    EXPECT_EQ(sceSaveDataSaveIcon(&point, &icon), ORBIS_SAVE_DATA_ERROR_READ_ONLY);
    // As a path component this title would lead out of the user's save folder, so it is refused as
    // a bad parameter.
    OrbisSaveDataTitleId escape{"../x"};
    mount.title_id = &escape;
    EXPECT_EQ(sceSaveDataTransferringMount(&mount, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
}

TEST_F(SaveMount, BadGuestPointersAreRefusedNotFollowed) {
    Init();
    // Address 0x10 is not null but not mapped either, so a plain null check would let it through.
    auto* bad = reinterpret_cast<OrbisSaveDataMount2*>(0x10);
    OrbisSaveDataMountResult result{};
    EXPECT_EQ(sceSaveDataMount2(bad, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    EXPECT_EQ(sceSaveDataMount2(nullptr, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    OrbisSaveDataMount2 mount{};
    // Here the outer structure is valid and only the pointer inside it is bad, so nested pointers
    // need a check of their own.
    mount.dir_name = reinterpret_cast<const OrbisSaveDataDirName*>(0x10);
    mount.mount_mode = 0x04;
    EXPECT_EQ(sceSaveDataMount2(&mount, &result), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    EXPECT_EQ(sceSaveDataUmount(reinterpret_cast<const OrbisSaveDataMountPoint*>(0x10)),
              ORBIS_SAVE_DATA_ERROR_PARAMETER);
}

} // namespace
} // namespace SaveDataTest
