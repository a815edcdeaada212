// Unlocking trophies on a set made the real way: what changes in the user's file (checked with
// Python's ElementTree), the platinum, the notices queued, failures that must not announce an
// unlock, eight threads at once, and a game killed at each stage of the file's replacement.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <fmt/format.h>
#include "common/elf_info.h"
#include "common/host/atomic_file.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/np/np_trophy.h"
#include "core/libraries/np/trophy_ui.h"
#include "support/failing_writes.h"
#include "support/log_capture.h"
#include "support/trophy_pack_builder.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "trophy_set_fixture.h"

// Unlocks trophies in a generated set and compares the user's XML file, the returned platinum id
// and the notice shown with what each case should give. A typical test makes the set, registers
// the context, saves a copy of the file, unlocks, and reads the differences back from a Python
// script. The notice, the settings and the atomic-write hook are shared by the whole process, so
// the fixture sets the first two up and puts them back around each test. Cases that end the
// process run in a child, and the kill test passes this environment on to its child.
extern char** environ;

namespace NpTrophyTest {
namespace {

namespace fs = std::filesystem;
using namespace Libraries::Np::NpTrophy;

// Registered before any test makes the settings record, so it runs after the record's
// destructor at exit(): armed, it waits out the platinum's delay and reports whether a notice
// was shown while the process was ending.
std::atomic<bool> g_check_late_notice{false};
// Keeps the result of atexit so that the exit test can first assert that the handler exists. While
// the flag is unset the handler does nothing, and other tests exit as usual.
const bool LateNoticeCheckRegistered = [] {
    return std::atexit([] {
        if (g_check_late_notice.load()) {
            // With a duration of 0 the platinum is due after 250 ms, so 700 ms leaves ample time
            // for a late one to appear.
            std::this_thread::sleep_for(std::chrono::milliseconds{700});
            std::_Exit(GetNoticeForTest().shown ? 3 : 0);
        }
    }) == 0;
}();

class TrophyUnlocks : public TrophySet {
protected:
    void SetUp() override {
        TrophySet::SetUp();
        CloseNoticeForTest();
        auto settings = EmulatorSettingsImpl::GetInstance();
        settings->SetTrophyNotificationDuration(0.0); // the platinum follows after 250 ms
        settings->SetTrophyPopupDisabled(false);
    }
    void TearDown() override {
        // Waiting comes before closing: a platinum still pending could otherwise open its notice
        // after the close and show up in the next test.
        ASSERT_TRUE((::Test::MsUntil([] { return PendingPlatinumNotices() == 0; })) >= 0);
        CloseNoticeForTest();
        EmulatorSettingsImpl::GetInstance()->SetTrophyNotificationDuration(6.0);
        TrophySet::TearDown();
    }
    /// The ElementTree differences between the saved copy and the user's file now.
    std::string DiffSinceSaved() const {
        // The saved copy is the first argument, so old values come from it. Each difference is
        // read as four words: trophy id, attribute, old value and new value, with "-" for an
        // attribute that was absent.
        return Run(fmt::format("'{}' '{}' '{}' '{}'", VANTOR_PYTHON, VANTOR_TROPHY_DIFF_PY,
                               saved.string(), UserFile().string()));
    }
    void SaveCopy() { fs::copy_file(UserFile(), saved, fs::copy_options::overwrite_existing); }
    s32 Unlock(s32 id, s32& platinum) {
        return sceNpTrophyUnlockTrophy(context, handle, id, &platinum);
    }

    // The base class owns root and is constructed first, so the path is valid when this
    // initializer runs.
    fs::path saved = root.Path() / "before.xml";
    ::Test::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
};

TEST_F(TrophyUnlocks, OnlyTheUnlockStateAndTimeOfTheTrophyChange) {
    MakeSet(0);
    ASSERT_TRUE(Register());
    SaveCopy();
    // 77 is neither -1 nor a platinum id, so the -1 expected below must have been written by the
    // call.
    s32 platinum = 77;
    // Taken on both sides of the call, these bound the stored timestamp, which is in whole seconds
    // and may equal either one.
    const u64 before = static_cast<u64>(std::time(nullptr));
    ASSERT_EQ(Unlock(7, platinum), 0);
    const u64 after = static_cast<u64>(std::time(nullptr));
    EXPECT_EQ(platinum, -1);

    std::istringstream diff(DiffSinceSaved());
    std::string id, key, old_value, new_value;
    ASSERT_TRUE(diff >> id >> key >> old_value >> new_value);
    // The new value is compared with itself here, so this line checks only the first three words;
    // the range checks below cover the time.
    EXPECT_EQ(id + " " + key + " " + old_value + " " + new_value, "7 timestamp - " + new_value);
    EXPECT_GE(std::stoull(new_value), before);
    EXPECT_LE(std::stoull(new_value), after);
    ASSERT_TRUE(diff >> id >> key >> old_value >> new_value);
    EXPECT_EQ(id + " " + key + " " + old_value + " " + new_value, "7 unlockstate - true");
    EXPECT_FALSE(diff >> id) << "nothing else changed";

    const NoticeView notice = GetNoticeForTest();
    EXPECT_TRUE(notice.shown);
    EXPECT_EQ(notice.name, "Trophy 7");
    EXPECT_EQ(notice.type, "S");

    // Again: refused, the file as it was, no notice.
    CloseNoticeForTest();
    const std::string unlocked = ::Test::ReadWholeFile(UserFile());
    ::Test::LogCapture log;
    EXPECT_EQ(Unlock(7, platinum), ORBIS_NP_TROPHY_ERROR_TROPHY_ALREADY_UNLOCKED);
    EXPECT_TRUE(log.Contains("Trophy already unlocked"));
    EXPECT_EQ(::Test::ReadWholeFile(UserFile()), unlocked);
    EXPECT_FALSE(GetNoticeForTest().shown);

    // An old timestamp is replaced, not doubled.
    std::string text = unlocked;
    const std::string eight = "id=\"008\"";
    // Turns id="008" into id="008" timestamp="12" while trophy 8 is still locked. A second
    // timestamp attribute on the same element would make the XML malformed, so the unlock has to
    // overwrite this one.
    text.replace(text.find(eight), eight.size(), eight + " timestamp=\"12\"");
    ::Test::StoreFile(UserFile(), ::Test::Bytes(text));
    SaveCopy();
    ASSERT_EQ(Unlock(8, platinum), 0);
    std::istringstream second(DiffSinceSaved());
    ASSERT_TRUE(second >> id >> key >> old_value >> new_value);
    EXPECT_EQ(id + " " + key + " " + old_value, "8 timestamp 12");
}

TEST_F(TrophyUnlocks, RefusalsAndWhatTheyWriteToThePlatinumId) {
    MakeSet(0);
    ASSERT_TRUE(Register());
    s32 unregistered = -1;
    // The same label under another user gives a second live context, which stays unregistered for
    // the last case.
    ASSERT_EQ(sceNpTrophyCreateContext(&unregistered, UserId + 1, 0, 0), 0);
    struct Case {
        const char* name;
        s32 context;
        s32 handle;
        s32 trophy;
        s32 want;
        s32 platinum_after; ///< 55: untouched
    };
    // The platinum column shows how far each call got. Trophy 128 or a bad context, handle or
    // registration is refused before the output is touched, leaving 55. Trophy 0 and the absent 99
    // are refused only after -1 has been stored. The second row has three bad ids and yields the
    // context error, so that check comes first.
    const Case cases[] = {
        {"the platinum itself", context, handle, 0, ORBIS_NP_TROPHY_ERROR_PLATINUM_CANNOT_UNLOCK, -1},
        {"context -1 first", -1, -1, 128, ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT, 55},
        {"past 127", context, handle, 128, ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID, 55},
        {"nobody carries it", context, handle, 99, ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID, -1},
        {"freed handle", context, 3, 1, ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE, 55},
        {"unregistered", unregistered, handle, 1, ORBIS_NP_TROPHY_ERROR_CONTEXT_NOT_REGISTERED, 55},
    };
    const std::string file = ::Test::ReadWholeFile(UserFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s32 platinum = 55;
        EXPECT_EQ(sceNpTrophyUnlockTrophy(c.context, c.handle, c.trophy, &platinum), c.want);
        EXPECT_EQ(platinum, c.platinum_after);
    }
    EXPECT_EQ(sceNpTrophyUnlockTrophy(context, handle, 1, nullptr),
              ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    // Covers all the refusals above at once: none of them may rewrite the file.
    EXPECT_EQ(::Test::ReadWholeFile(UserFile()), file);
    EXPECT_FALSE(GetNoticeForTest().shown);
}

TEST_F(TrophyUnlocks, ThePlatinumComesWithTheLastLinkedTrophyNotAnUnlinkedOne) {
    MakeSet(47); // 48 (linked) and 49 (not linked) still locked
    ASSERT_TRUE(Register());
    s32 platinum = 55;
    ASSERT_EQ(Unlock(49, platinum), 0);
    EXPECT_EQ(platinum, -1) << "trophy 49 does not count toward the platinum";
    // Linked trophy 48 is still locked, so no platinum may be queued yet.
    EXPECT_EQ(PendingPlatinumNotices(), 0u);

    // Copied after 49 is unlocked, so the differences below belong to the second unlock alone.
    SaveCopy();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Unlock(48, platinum), 0);
    EXPECT_EQ(platinum, 0);
    EXPECT_EQ(GetNoticeForTest().name, "Trophy 48");
    // Both carry one time; the platinum's notice follows the first one's duration plus 250 ms.
    std::istringstream diff(DiffSinceSaved());
    std::map<std::string, std::string> changes;
    for (std::string id, key, old_value, new_value; diff >> id >> key >> old_value >> new_value;) {
        changes[id + " " + key] = new_value;
    }
    // One unlock writes two trophies, 48 and the platinum 0, with a state and a timestamp each:
    // four changes.
    EXPECT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes["0 unlockstate"], "true");
    EXPECT_EQ(changes["48 unlockstate"], "true");
    EXPECT_EQ(changes["0 timestamp"], changes["48 timestamp"]);

    // The clock was started before the unlock, so the time measured here cannot be shorter than
    // the notice's real delay.
    ASSERT_TRUE((::Test::MsUntil([] { return GetNoticeForTest().type == "P"; })) >= 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{250});
    EXPECT_EQ(GetNoticeForTest().name, "Trophy 0");
    // While locked, trophy 0 is refused as a platinum; once earned, the already-unlocked error
    // takes its place.
    EXPECT_EQ(Unlock(0, platinum), ORBIS_NP_TROPHY_ERROR_TROPHY_ALREADY_UNLOCKED);
}

TEST_F(TrophyUnlocks, APlatinumStillWaitingWhenTheProcessExitsIsDroppedNotShownLate) {
    ASSERT_TRUE(LateNoticeCheckRegistered);
    // This style runs the test binary again for the child, so static initialization registers the
    // exit handler there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child earns the platinum and exits while its notice is pending. It closes the notice of
    // trophy 48 first, so anything shown later can only be the platinum's. Code 5 or 6 means the
    // preparation failed, 3 a late notice, and 0 is the only pass.
    EXPECT_EXIT(
        {
            MakeSet(47);
            if (!Register()) {
                std::_Exit(5);
            }
            s32 platinum = 55;
            if (Unlock(49, platinum) != 0 || Unlock(48, platinum) != 0 || platinum != 0 ||
                PendingPlatinumNotices() != 1) {
                std::_Exit(6);
            }
            CloseNoticeForTest();
            g_check_late_notice = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TrophyUnlocks, NamesComeFromTheTextFileElseFromTheUsersFile) {
    MakeSet(0);
    ASSERT_TRUE(Register());
    s32 platinum = 0;
    ASSERT_EQ(Unlock(5, platinum), 0);
    // The set's text file has an empty name for trophy 5, which counts as missing, so the name
    // from the user's file is used.
    EXPECT_EQ(GetNoticeForTest().name, "Conf 5") << "an empty text name";
    fs::remove(text_file);
    ::Test::LogCapture log;
    // Losing the text file costs only the localized name; the unlock itself must still succeed.
    ASSERT_EQ(Unlock(6, platinum), 0);
    EXPECT_TRUE(log.Contains("Failed to parse localized trophy xml : "));
    EXPECT_EQ(GetNoticeForTest().name, "Conf 6");
}

TEST_F(TrophyUnlocks, AnUnlockThatCannotBeLoadedOrSavedFailsAndShowsNothing) {
    MakeSet(0);
    ASSERT_TRUE(Register());
    const std::string file = ::Test::ReadWholeFile(UserFile());
    s32 platinum = 55;
    {
        // Saves fail for as long as this object lives, and the enclosing block ends that before
        // the next part.
        const ::Test::FailingAtomicWrites failing; // the save cannot be written
        {
            ::Test::LogCapture log;
            EXPECT_EQ(Unlock(3, platinum), ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND);
            EXPECT_FALSE(log.Contains("successfully saved"));
        }
        EXPECT_EQ(::Test::ReadWholeFile(UserFile()), file);
        EXPECT_FALSE(GetNoticeForTest().shown);
        // The same failure seen one level down, where the helper reports it as false instead of an
        // error code.
        EXPECT_FALSE(ApplyUnlockToXmlFile(UserFile(), 3, 1, false, -1, 0));
    }

    // Without the user's file: refused, nothing written, not even the platinum id.
    fs::remove(UserFile());
    // Set again because the failed save above may have changed it. That 55 survives below shows
    // the file is loaded before the output is written.
    platinum = 55;
    ::Test::LogCapture log;
    EXPECT_EQ(Unlock(3, platinum), ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND);
    EXPECT_TRUE(log.Contains("Failed to parse user trophy xml : "));
    EXPECT_EQ(platinum, 55);
    EXPECT_FALSE(GetNoticeForTest().shown);
    // A failed load must not leave a new, empty file behind in place of the missing one.
    EXPECT_FALSE(fs::exists(UserFile()));
    EXPECT_FALSE(ApplyUnlockToXmlFile(UserFile(), 3, 1, false, -1, 0));
}

TEST_F(TrophyUnlocks, EightThreadsUnlockingEightTrophiesLeaveAllEight) {
    MakeSet(0);
    ASSERT_TRUE(Register());
    // Leaves the notices out, so that this test is about the file alone.
    EmulatorSettingsImpl::GetInstance()->SetTrophyPopupDisabled(true);
    std::atomic<int> go{0};
    std::vector<s32> results(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop moves on while the thread runs. Each
        // thread writes only its own element of the presized vector, so the results need no lock.
        threads.emplace_back([&, i] {
            go.fetch_add(1);
            // Holds each thread until all eight have arrived, so that the unlocks overlap.
            // Otherwise early threads could finish before later ones start, and a lost update
            // would go unseen.
            while (go.load() < 8) {
                std::this_thread::yield();
            }
            s32 platinum = 0;
            results[i] = Unlock(20 + i, platinum);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EmulatorSettingsImpl::GetInstance()->SetTrophyPopupDisabled(false);
    const std::string report = Oracle("");
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        // The newline and the trailing space pin the whole number at the start of a line, so a
        // longer id cannot match.
        EXPECT_NE(report.find(fmt::format("\ntrophy {} ", 20 + i)), std::string::npos);
    }
    OrbisNpTrophyFlagArray flags{};
    u32 count = 0;
    ASSERT_EQ(sceNpTrophyGetTrophyUnlockState(context, handle, &flags, &count), 0);
    // 0xFF shifted by 20 sets bits 20 to 27, one for each trophy unlocked, and the set started
    // with none.
    EXPECT_EQ(flags.flag_bits[0], 0xFFu << 20) << "all eight, and only they";
}

// A game killed while the unlock is saved: run in a child process by the test below.
std::atomic<int> g_kill_stage{-1};

// Called at the stages of an atomic write. SIGKILL cannot be caught, so no destructor or cleanup
// runs, as when a game is killed from outside. The initial stage of -1 matches none of them.
void KillAtStage(Common::Host::AtomicWriteStage stage, const fs::path&) {
    if (static_cast<int>(stage) == g_kill_stage.load()) {
        ::raise(SIGKILL);
    }
}

TEST_F(TrophyUnlocks, KilledChild) {
    const char* stage = std::getenv("VANTOR_TROPHY_KILL_STAGE");
    // In a normal run the variable is absent and the test skips itself, since on its own it has
    // nothing to check.
    if (stage == nullptr) {
        GTEST_SKIP() << "run by TrophyUnlocks.AKillAtEveryStageOfTheSaveLeavesAWholeFile";
    }
    // Replaces the temporary root set by this process's own fixture with the parent's. It has to
    // come before registration, which works out the file paths.
    Common::FS::SetUserRoot(std::getenv("VANTOR_TROPHY_KILL_ROOT"));
    Common::ElfInfo::Instance().trophy_bindings = {{0, CommId}};
    ASSERT_TRUE(Register());
    EmulatorSettingsImpl::GetInstance()->SetTrophyPopupDisabled(true);
    g_kill_stage = std::atoi(stage);
    // Installed only after registration, so that the kill can fall only in the save made by the
    // unlock.
    Common::Host::SetAtomicWriteHookForTesting(&KillAtStage);
    s32 platinum = 0;
    ASSERT_EQ(Unlock(11, platinum), 0);
    // Reached only if no stage matched. The parent expects death by SIGKILL, so this normal exit
    // fails its check.
    std::_Exit(0);
}

TEST_F(TrophyUnlocks, AKillAtEveryStageOfTheSaveLeavesAWholeFile) {
    using Common::Host::AtomicWriteStage;
    MakeSet(0);
    // No trophy is unlocked in this copy, so finding an unlocked state later proves that the new
    // file is in place.
    const std::string original = ::Test::ReadWholeFile(UserFile());
    // Walks the stages by number and relies on Renamed being the last one.
    for (int stage = 0; stage <= static_cast<int>(AtomicWriteStage::Renamed); ++stage) {
        SCOPED_TRACE(stage);
        ::Test::StoreFile(UserFile(), ::Test::Bytes(original));
        // Starts this same binary again through its Linux /proc link, so the child has the same
        // tests and code.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=TrophyUnlocks.KilledChild";
        const std::string env_stage = "VANTOR_TROPHY_KILL_STAGE=" + std::to_string(stage);
        const std::string env_root = "VANTOR_TROPHY_KILL_ROOT=" + (root.Path() / "user").string();
        const std::string env_user = "VANTOR_USER_DIR=" + (root.Path() / "user").string();
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.push_back(*e);
        }
        // The array holds pointers into these strings, not copies, so they must outlive the spawn
        // call. The null pushed after them ends the list.
        for (const std::string* s : {&env_stage, &env_root, &env_user}) {
            env.push_back(const_cast<char*>(s->c_str()));
        }
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                        nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that exits by itself never reached the stage, and the file checks below would
        // then prove nothing about it.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        ASSERT_TRUE(ParsesWithPython(UserFile()));
        // The rename is the switch-over: a kill at an earlier stage must leave the old bytes,
        // while one at Renamed must leave the new file.
        const bool renamed = stage == static_cast<int>(AtomicWriteStage::Renamed);
        if (renamed) {
            EXPECT_NE(::Test::ReadWholeFile(UserFile()).find("unlockstate=\"true\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(::Test::ReadWholeFile(UserFile()), original) << "the old file, whole";
        }
        // A kill before the rename can leave the temporary file, which is cleared for the next
        // stage; removing an absent file is not an error. The suffix is appended to a copy of the
        // path, without a separator.
        fs::remove(fs::path{UserFile()} += ".tmp");
    }
}

} // namespace
} // namespace NpTrophyTest
