// The backup worker, restore, and the delete, backup, check, restore and event calls.
#include "core/libraries/save_data/save_backup.h"
#include "core/libraries/save_data/save_instance.h"
#include "save_data_fixture.h"
#include "support/log_capture.h"
#include <condition_variable>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace SaveDataTest {
namespace {

namespace fs = std::filesystem;
using namespace Libraries::SaveData::Backup;

/// Holds the worker inside a copy until opened; records what the copy hook saw.
class Gate {
public:
    // The hook keeps a bare pointer to this Gate, so the Gate has to outlive the copies that run
    // while the hook is installed.
    void Install() {
        SetCopyHookForTesting([this](const fs::path& entry) {
            std::unique_lock lock{mutex};
            seen.push_back(entry);
            // Sampled on arrival, before the wait, so each value is the progress as that entry
            // begins.
            progress.push_back(g_backup_progress.load());
            ++arrivals;
            changed.notify_all();
            // The wait releases the mutex, which lets Open and Progress take it while the worker
            // is held. After Open, later entries find the predicate true and pass straight
            // through. The ten second limit keeps a test that fails before Open from hanging the
            // worker for good.
            changed.wait_for(lock, std::chrono::seconds{10}, [this] { return open; });
        });
    }
    // Counting arrivals instead of relying on the notification means an arrival before this call
    // is not lost. False means that no entry was reached within ten seconds.
    bool WaitForArrival() {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds{10}, [this] { return arrivals > 0; });
    }
    void Open() {
        std::scoped_lock lock{mutex};
        open = true;
        changed.notify_all();
    }
    std::vector<s32> Progress() {
        std::scoped_lock lock{mutex};
        return progress;
    }

private:
    // Guards the fields below, which the worker fills from the hook while the test thread reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    // Goes from false to true once and is never reset, so one Gate can hold only one copy.
    bool open = false;
    int arrivals = 0;
    std::vector<fs::path> seen;
    std::vector<s32> progress;
};

class SaveBackup : public SaveDataFixture {
protected:
    // The worker is stopped first because the base class removes the hooks and the temporary
    // folder, both of which a running copy may still be using.
    void TearDown() override {
        StopThread();
        SaveDataFixture::TearDown();
    }
    // Taking an event removes it from the queue, so the predicate stores it in the same step that
    // tests for it. The result is empty when WaitFor runs out of time.
    std::optional<Request> WaitForEvent() {
        std::optional<Request> event;
        WaitFor([&] { return (event = TakeFinishedEvent()).has_value(); });
        return event;
    }
};

TEST_F(SaveBackup, ACopyTakesEveryEntryAndReplacesTheOldBackupWhole) {
    StartThread();
    const fs::path slot = SlotFolder("SAVE0");
    MakeSlot(slot, "t");
    WriteFile(slot / "data.bin", "one");
    WriteFile(slot / "gone.bin", "soon gone");
    ASSERT_TRUE(NewRequest(1000, kTitle, "SAVE0", 2));
    const auto first = WaitForEvent();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->origin, 2);
    EXPECT_EQ(first->error_code, 0);
    EXPECT_EQ(ReadFile(slot / "sce_backup" / "data.bin"), "one");
    EXPECT_TRUE(fs::exists(slot / "sce_backup" / "sce_sys" / "param.sfo"));
    EXPECT_FALSE(fs::exists(slot / "sce_backup_tmp"));
    EXPECT_FALSE(fs::exists(slot / "sce_backup_old"));

    WriteFile(slot / "data.bin", "two");
    fs::remove(slot / "gone.bin");
    // A name that is still queued or being copied is refused, so the request is repeated until it
    // is accepted.
    ASSERT_TRUE(WaitFor([&] { return NewRequest(1000, kTitle, "SAVE0", 2); }));
    ASSERT_TRUE(WaitForEvent());
    EXPECT_EQ(ReadFile(slot / "sce_backup" / "data.bin"), "two");
    // The first backup held gone.bin, so its absence shows that the second copy replaced the
    // folder and did not merge into it.
    EXPECT_FALSE(fs::exists(slot / "sce_backup" / "gone.bin"));
    // By the second copy the slot contains its own backup. The copy has to leave that folder out,
    // or each backup would nest the one before it.
    EXPECT_FALSE(fs::exists(slot / "sce_backup" / "sce_backup"));
}

TEST_F(SaveBackup, RequestsRunInOrderOnceEachAndTwentyEventsAreKept) {
    // Only D0 gets a folder. The later names have nothing to copy but still post events, which is
    // enough to fill the queue.
    WriteFile(SlotFolder("D0") / "data.bin", "x");
    Gate gate;
    gate.Install();
    StartThread();
    ASSERT_TRUE(NewRequest(1000, kTitle, "D0", 2));
    // The worker has to be inside D0 before the others are requested; from then on nothing leaves
    // the queue until the gate opens.
    ASSERT_TRUE(gate.WaitForArrival());
    for (int i = 1; i < 22; ++i) {
        // Origins cycle with the index, so a mixed-up event shows: i = 1 gives 2, i = 2 gives 3, i
        // = 3 gives 1.
        ASSERT_TRUE(NewRequest(1000, kTitle, "D" + std::to_string(i), 1 + i % 3));
    }
    // The same directory name is refused while queued, for any user.
    EXPECT_FALSE(NewRequest(1000, kTitle, "D5", 2));
    EXPECT_FALSE(NewRequest(1001, kTitle, "D5", 2));
    EXPECT_FALSE(NewRequest(1000, kTitle, "D0", 2));
    ASSERT_TRUE(NewRequest(1000, kTitle, "SILENT", kOriginNoEvent));
    gate.Open();
    // SILENT was requested last and requests run in order, so once it is no longer pending the 22
    // before it are done as well.
    ASSERT_TRUE(WaitFor([] { return !IsBackupPending(SaveInstance::SlotFolderOf(1000, kTitle,
                                                                              "SILENT")); }));
    // 22 events were posted; the two oldest were pushed out; the silent one posted none.
    for (int i = 2; i < 22; ++i) {
        const auto event = TakeFinishedEvent();
        ASSERT_TRUE(event) << i;
        EXPECT_EQ(event->dir_name, "D" + std::to_string(i));
        EXPECT_EQ(event->origin, 1 + i % 3);
    }
    // An event from SILENT would have been the newest and would still be here.
    EXPECT_FALSE(TakeFinishedEvent());
}

TEST_F(SaveBackup, ProgressAndPendingFollowTheCopy) {
    const fs::path slot = SlotFolder("SAVE0");
    WriteFile(slot / "a", "1");
    WriteFile(slot / "b", "2");
    WriteFile(slot / "c", "3");
    Gate gate;
    gate.Install();
    StartThread();
    ASSERT_TRUE(NewRequest(1000, kTitle, "SAVE0", 2));
    // A slot counts as pending from the moment its request is accepted, whether or not the worker
    // has picked it up.
    EXPECT_TRUE(IsBackupPending(slot));
    ASSERT_TRUE(gate.WaitForArrival());
    EXPECT_TRUE(IsBackupPending(slot));
    gate.Open();
    ASSERT_TRUE(WaitForEvent());
    EXPECT_FALSE(IsBackupPending(slot));
    // With three entries the values are 0/3, 1/3 and 2/3 as whole percentages, rounded down. The
    // order in which the folder lists a, b and c does not matter, since only the count of finished
    // entries goes in.
    EXPECT_EQ(gate.Progress(), (std::vector<s32>{0, 33, 66}));
    // The value stays at 100 after the copy; it does not fall back to 0 by itself.
    EXPECT_EQ(g_backup_progress.load(), 100);
}

TEST_F(SaveBackup, StopIsQuickWhenIdleAndWaitsForACopyUnderWay) {
    StartThread();
    const auto begin = std::chrono::steady_clock::now();
    StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds{1});
    EXPECT_EQ(GetStatus(), WorkerStatus::NotStarted);
    ::Test::LogCapture log;
    EXPECT_FALSE(NewRequest(1000, kTitle, "SAVE0", 2));
    EXPECT_TRUE(log.Contains("Called backup while status is NotStarted"));

    WriteFile(SlotFolder("SAVE0") / "data.bin", "x");
    Gate gate;
    gate.Install();
    StartThread();
    ASSERT_TRUE(NewRequest(1000, kTitle, "SAVE0", 2));
    ASSERT_TRUE(NewRequest(1000, kTitle, "QUEUED", 2));
    // SAVE0 is now held inside its copy and QUEUED waits behind it, so the stop meets one request
    // of each kind.
    ASSERT_TRUE(gate.WaitForArrival());
    // StopThread blocks until the copy ends, so it runs on another thread and leaves this one free
    // to open the gate.
    auto stopped = std::async(std::launch::async, [] { StopThread(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    // The copy under way finished with its event; the queued one was dropped, with a line.
    const auto event = TakeFinishedEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dir_name, "SAVE0");
    EXPECT_FALSE(TakeFinishedEvent());
    EXPECT_TRUE(fs::exists(SlotFolder("SAVE0") / "sce_backup" / "data.bin"));
    // The capture from above is still active and records the line that names the dropped request.
    EXPECT_TRUE(log.Contains("QUEUED"));

    // A later worker starts clean: nothing stale ends it.
    SetCopyHookForTesting(nullptr);
    StartThread();
    ASSERT_TRUE(NewRequest(1000, kTitle, "SAVE0", 2));
    EXPECT_TRUE(WaitForEvent());
}

// A quit right after a save: the worker rests between copies, and the stop ends its rest
// instead of waiting it out.
TEST_F(SaveBackup, StopCutsThePauseAfterACopyShort) {
    // The pause is far longer than the 30 seconds allowed below, so a stop that sat it out would
    // miss the limit.
    SetPauseForTesting(std::chrono::minutes{1});
    WriteFile(SlotFolder("SAVE0") / "data.bin", "x");
    StartThread();
    ASSERT_TRUE(NewRequest(1000, kTitle, "SAVE0", 2));
    ASSERT_TRUE(WaitForEvent());
    // Once the slot is no longer pending the copy is over, and the stop is measured against the
    // pause and not against copying.
    ASSERT_TRUE(WaitFor([&] { return !IsBackupPending(SlotFolder("SAVE0")); }));
    auto stopped = std::async(std::launch::async, [] { StopThread(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds{30}), std::future_status::ready)
        << "the stop waited for the pause";
    // The expectation above does not end the test, so a late stop is still waited for here before
    // the status is read.
    stopped.wait();
    EXPECT_EQ(GetStatus(), WorkerStatus::NotStarted);
}

TEST_F(SaveBackup, AFailedCopyReportsTheInternalError) {
    WriteFile(SlotFolder("SAVE0") / "data.bin", "x");
    // Failing the renames lets the files be copied but keeps the finished copy from being moved
    // into place as sce_backup.
    SetRenameHookForTesting([](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::io_error);
    });
    StartThread();
    ASSERT_TRUE(NewRequest(1000, kTitle, "SAVE0", 2));
    const auto event = WaitForEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->error_code, ORBIS_SAVE_DATA_ERROR_INTERNAL);
    EXPECT_FALSE(fs::exists(SlotFolder("SAVE0") / "sce_backup"));
    // A missing folder is no failure: nothing to copy, an event all the same.
    SetRenameHookForTesting(nullptr);
    ASSERT_TRUE(WaitFor([] { return NewRequest(1000, kTitle, "MISSING", 3); }));
    const auto missing = WaitForEvent();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error_code, 0);
    EXPECT_EQ(missing->origin, 3);
}

TEST_F(SaveBackup, RestoreReplacesTheSlotOrLeavesItAsItWas) {
    const fs::path slot = SlotFolder("SAVE0");
    // Restore returns false both when the slot folder is missing and, below, when the slot exists
    // without a backup.
    EXPECT_FALSE(Restore(slot));
    WriteFile(slot / "other.bin", "current");
    EXPECT_FALSE(Restore(slot));
    MakeSlot(slot / "sce_backup", "b");
    WriteFile(slot / "sce_backup" / "data.bin", "old");
    // A backup that cannot be copied (a pipe in it) leaves the slot untouched.
    ASSERT_EQ(::mkfifo((slot / "sce_backup" / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(Restore(slot));
    EXPECT_EQ(ReadFile(slot / "other.bin"), "current");
    // The restore works through this folder beside the live files; a failed attempt must not leave
    // it in the slot.
    EXPECT_FALSE(fs::exists(slot / "sce_backup_restore"));
    fs::remove(slot / "sce_backup" / "pipe");

    ASSERT_TRUE(Restore(slot));
    // The backup has no other.bin, so the file has to disappear: a restore replaces the contents
    // and does not merge them.
    EXPECT_FALSE(fs::exists(slot / "other.bin"));
    EXPECT_EQ(ReadFile(slot / "data.bin"), "old");
    EXPECT_TRUE(fs::exists(slot / "sce_sys" / "param.sfo"));
    // The backup itself survives the restore and can be used again.
    EXPECT_TRUE(fs::exists(slot / "sce_backup" / "data.bin"));
    EXPECT_FALSE(fs::exists(slot / "sce_backup_restore"));
}

class SaveBackupCalls : public SaveBackup {};

TEST_F(SaveBackupCalls, BackupCheckRestoreAndEventsThroughTheLibrary) {
    // Initializing the library also starts the worker, so this test does not call StartThread.
    Init();
    const fs::path slot = SlotFolder("SAVE0");
    MakeSlot(slot, "backed up", 5);
    WriteFile(slot / "sce_sys" / "icon0.png", std::string(3000, 'i'));
    OrbisSaveDataDirName dir{"SAVE0"};
    OrbisSaveDataBackup request{1000, nullptr, &dir, nullptr, {}};
    OrbisSaveDataCheckBackupData check{1000, nullptr, &dir, nullptr, nullptr, {}};
    // The slot exists but has no backup yet, which both calls report as not found.
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
    EXPECT_EQ(sceSaveDataRestoreBackupData(&request), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);

    Gate gate;
    gate.Install();
    ASSERT_EQ(sceSaveDataBackup(&request), 0);
    ASSERT_TRUE(gate.WaitForArrival());
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY);
    EXPECT_EQ(Mount("SAVE0", 0x02).status, ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY);
    gate.Open();
    OrbisSaveDataEvent event{};
    ASSERT_TRUE(WaitFor([&] { return sceSaveDataGetEventResult(nullptr, &event) == 0; }));
    EXPECT_EQ(event.type, ORBIS_SAVE_DATA_EVENT_TYPE_BACKUP);
    EXPECT_EQ(event.errorCode, 0);
    EXPECT_EQ(event.userId, 1000);
    EXPECT_STREQ(event.titleId, "CUSA51807");
    EXPECT_STREQ(event.dirName, "SAVE0");
    // An event is handed out once; the successful poll above already took it.
    EXPECT_EQ(sceSaveDataGetEventResult(nullptr, &event), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
    EXPECT_EQ(sceSaveDataGetEventResult(nullptr, nullptr), ORBIS_SAVE_DATA_ERROR_PARAMETER);

    OrbisSaveDataParam param{};
    // The buffer is deliberately smaller than the 3000 byte icon: dataSize must report the size of
    // the stored icon, not the 10 bytes that fit.
    std::vector<char> icon_bytes(10);
    OrbisSaveDataIcon icon{icon_bytes.data(), icon_bytes.size(), 0, {}};
    check.param = &param;
    check.icon = &icon;
    ASSERT_EQ(sceSaveDataCheckBackupData(&check), 0);
    EXPECT_STREQ(param.title, "backed up");
    EXPECT_EQ(param.userParam, 5u);
    EXPECT_EQ(icon.dataSize, 3000u);

    // Written after the copy, so it is not in the backup and the restore has to remove it.
    WriteFile(slot / "data.bin", "after the backup");
    ASSERT_EQ(sceSaveDataRestoreBackupData(&request), 0);
    EXPECT_FALSE(fs::exists(slot / "data.bin"));

    // Backup refused for the mounting user's own slot, and queued for another user's.
    ASSERT_EQ(Mount("SAVE0", 0x02).status, 0);
    EXPECT_EQ(sceSaveDataBackup(&request), ORBIS_SAVE_DATA_ERROR_BUSY);
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), ORBIS_SAVE_DATA_ERROR_BUSY);
    EXPECT_EQ(sceSaveDataRestoreBackupData(&request), ORBIS_SAVE_DATA_ERROR_BUSY);
    OrbisSaveDataDelete del{1000, nullptr, &dir, 0, {}};
    EXPECT_EQ(sceSaveDataDelete(&del), ORBIS_SAVE_DATA_ERROR_BUSY);
    // The delete is refused for user 1001 too, although the mount belongs to user 1000.
    del.userId = 1001;
    EXPECT_EQ(sceSaveDataDelete(&del), ORBIS_SAVE_DATA_ERROR_BUSY);
    ASSERT_EQ(Umount("/savedata0"), 0);

    // Delete ignores the title it is given and takes the backup with the slot.
    OrbisSaveDataTitleId other{"CUSA00001"};
    del = {1000, &other, &dir, 0, {}};
    ASSERT_EQ(sceSaveDataDelete(&del), 0);
    EXPECT_FALSE(fs::exists(slot));
    check.param = nullptr;
    check.icon = nullptr;
    EXPECT_EQ(sceSaveDataCheckBackupData(&check), ORBIS_SAVE_DATA_ERROR_NOT_FOUND);
    // Deleting a slot that is already gone succeeds.
    EXPECT_EQ(sceSaveDataDelete(&del), 0);
    // As a path this name would lead out of the slot's folder, so it must be rejected before
    // anything is removed.
    OrbisSaveDataDirName escape{".."};
    del.dirName = &escape;
    EXPECT_EQ(sceSaveDataDelete(&del), ORBIS_SAVE_DATA_ERROR_PARAMETER);
    EXPECT_TRUE(fs::exists(Saves()));
}

TEST_F(SaveBackupCalls, DeleteDuringACopyLeavesNoFolder) {
    Init();
    const fs::path slot = SlotFolder("SAVE0");
    MakeSlot(slot, "t");
    WriteFile(slot / "data.bin", "x");
    Gate gate;
    gate.Install();
    OrbisSaveDataDirName dir{"SAVE0"};
    OrbisSaveDataBackup request{1000, nullptr, &dir, nullptr, {}};
    ASSERT_EQ(sceSaveDataBackup(&request), 0);
    ASSERT_TRUE(gate.WaitForArrival());
    // The delete waits for the copy, so it needs its own thread while this one holds the gate.
    auto deleted = std::async(std::launch::async, [&] {
        OrbisSaveDataDelete del{1000, nullptr, &dir, 0, {}};
        return sceSaveDataDelete(&del);
    });
    EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    gate.Open();
    ASSERT_EQ(deleted.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_EQ(deleted.get(), 0);
    // The folder is checked only after the request has left the worker, so a copy that brought the
    // folder back would be noticed.
    EXPECT_TRUE(WaitFor([&] { return !IsBackupPending(slot); }));
    EXPECT_FALSE(fs::exists(slot));
}

TEST_F(SaveBackupCalls, UnmountWithBackupQueuesOneAndTheWorkerSurvivesARestart) {
    Init();
    // No slot was made beforehand. The mount has to produce one with content, because the gate
    // below waits for an entry to be copied.
    ASSERT_EQ(Mount("SAVE0", 0x04).status, 0);
    Gate gate;
    gate.Install();
    ASSERT_EQ(Umount("/savedata0", true), 0);
    ASSERT_TRUE(gate.WaitForArrival());
    EXPECT_EQ(Mount("SAVE0", 0x02).status, ORBIS_SAVE_DATA_ERROR_BACKUP_BUSY);
    gate.Open();
    OrbisSaveDataEvent event{};
    ASSERT_TRUE(WaitFor([&] { return sceSaveDataGetEventResult(nullptr, &event) == 0; }));
    // The event type tells a backup queued by an unmount from one requested directly, which is
    // checked after the restart.
    EXPECT_EQ(event.type, ORBIS_SAVE_DATA_EVENT_TYPE_UMOUNT_BACKUP);
    SetCopyHookForTesting(nullptr);

    ASSERT_EQ(sceSaveDataTerminate(), 0);
    OrbisSaveDataDirName dir{"SAVE0"};
    OrbisSaveDataBackup request{1000, nullptr, &dir, nullptr, {}};
    EXPECT_EQ(sceSaveDataBackup(&request), ORBIS_SAVE_DATA_ERROR_NOT_INITIALIZED);
    Init();
    ASSERT_EQ(sceSaveDataBackup(&request), 0);
    ASSERT_TRUE(WaitFor([&] { return sceSaveDataGetEventResult(nullptr, &event) == 0; }));
    EXPECT_EQ(event.type, ORBIS_SAVE_DATA_EVENT_TYPE_BACKUP);
    EXPECT_EQ(Mount("SAVE0", 0x02).status, 0);
    float progress = 0;
    ASSERT_EQ(sceSaveDataGetProgress(&progress), 0);
    // The library reports the worker's 0 to 100 as a fraction, so a finished copy reads 1.0 until
    // it is cleared.
    EXPECT_EQ(progress, 1.0f);
    ASSERT_EQ(sceSaveDataClearProgress(), 0);
    ASSERT_EQ(sceSaveDataGetProgress(&progress), 0);
    EXPECT_EQ(progress, 0.0f);
}

} // namespace
} // namespace SaveDataTest
