// The trophy library's contexts and handles: ids, limits and reuse, the id tests, registration
// against the game's trophy-set map with the text file chosen for the console language, and the
// registration of the library's rows against NIDs computed by Python's hashlib at build time.

#include <filesystem>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/np/np_trophy.h"
#include "core/loader/symbols_resolver.h"
#include "np_trophy_expected_nids.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using namespace Libraries::Np::NpTrophy;

// Drives the trophy library through its exported calls and checks the ids, error codes, paths and
// log lines that come back. Contexts and handles live in process-wide tables, so the fixture
// empties them before and after its tests, points the user root at a temporary directory and binds
// service label 0 to one trophy set. Context tests create ids through the two helpers and then
// destroy, reuse or register them. The last test needs none of that state: it fills a fresh symbol
// resolver and compares its rows, in order, with the expected table.
class NpTrophyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTest();
        Common::FS::SetUserRoot(root.Path());
        Common::ElfInfo::Instance().trophy_bindings = {{0, "NPWR00001_00"}};
    }
    void TearDown() override {
        ResetForTest();
        Common::ElfInfo::Instance().trophy_bindings.clear();
        EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(1);
    }
    // Folds the id and the error into one value, so a single comparison can check either a
    // successful id or the exact refusal.
    static s32 NewContext(s32 user, u32 label) {
        s32 id = 0;
        const s32 ret = sceNpTrophyCreateContext(&id, user, label, 0);
        return ret == 0 ? id : ret;
    }
    static s32 NewHandle() {
        s32 id = 0;
        const s32 ret = sceNpTrophyCreateHandle(&id);
        return ret == 0 ? id : ret;
    }
    ::Test::TempDir root;
};

TEST_F(NpTrophyTest, ContextAndHandleIdsLimitsAndReuse) {
    for (s32 i = 1; i <= 8; ++i) {
        EXPECT_EQ(NewContext(1000, static_cast<u32>(i)), i);
    }
    // Label 99 has not been used before, so the refusal can come only from the limit of eight and
    // not from a duplicate.
    EXPECT_EQ(NewContext(1000, 99), ORBIS_NP_TROPHY_ERROR_CONTEXT_EXCEEDS_MAX);
    for (s32 i = 1; i <= 4; ++i) {
        EXPECT_EQ(NewHandle(), i);
    }
    EXPECT_EQ(NewHandle(), ORBIS_NP_TROPHY_ERROR_HANDLE_EXCEEDS_MAX);

    EXPECT_EQ(sceNpTrophyDestroyContext(2), 0);
    // Seven contexts are live here, so there is room; the refusal comes from id 1 still holding
    // user 1000 with label 1.
    EXPECT_EQ(NewContext(1000, 1), ORBIS_NP_TROPHY_ERROR_CONTEXT_ALREADY_EXISTS);
    EXPECT_EQ(NewContext(1001, 1), 2) << "another user with the same label; the freed id first";
    EXPECT_EQ(sceNpTrophyDestroyHandle(3), 0);
    EXPECT_EQ(NewHandle(), 3);

    s32 id = 0;
    // Both tables are full again at this point, so these results also show that the arguments are
    // checked before the limits.
    EXPECT_EQ(sceNpTrophyCreateContext(nullptr, 1, 1, 0), ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpTrophyCreateContext(&id, 1, 1, 1), ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpTrophyCreateHandle(nullptr), ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
}

TEST_F(NpTrophyTest, EveryLiveIdPassesWhateverWasFreedBeforeIt) {
    ASSERT_EQ(NewContext(1000, 1), 1);
    ASSERT_EQ(NewContext(1000, 2), 2);
    ASSERT_EQ(NewContext(1000, 3), 3);
    EXPECT_EQ(sceNpTrophyDestroyContext(1), 0);
    // Ids 2 and 3 are live, which makes two contexts. A validity check that compared the id with
    // that count would wrongly refuse 3.
    EXPECT_EQ(sceNpTrophyDestroyContext(3), 0) << "a live context above the live count";
    EXPECT_EQ(sceNpTrophyDestroyContext(3), ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT);
    // With at most eight contexts and ids starting at 1, 9 and 0 lie just outside the range on
    // either side.
    EXPECT_EQ(sceNpTrophyDestroyContext(9), ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sceNpTrophyDestroyContext(0), ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT);
    {
        ::Test::LogCapture log;
        EXPECT_EQ(sceNpTrophyDestroyContext(-1), ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(log.Count("Destroyed Context -1"), 1u);
    }
    ASSERT_EQ(NewHandle(), 1);
    ASSERT_EQ(NewHandle(), 2);
    EXPECT_EQ(sceNpTrophyDestroyHandle(1), 0);
    // The same case for handles: after 1 is freed, one handle is live and its id is 2.
    EXPECT_EQ(sceNpTrophyDestroyHandle(2), 0);
    EXPECT_EQ(sceNpTrophyDestroyHandle(2), ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceNpTrophyDestroyHandle(-1), ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE);
    ::Test::LogCapture log;
    EXPECT_EQ(sceNpTrophyDestroyHandle(0), ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE);
    EXPECT_EQ(log.Count("Invalid handle 0"), 1u);
}

TEST_F(NpTrophyTest, RegistrationOrderOfChecksAndThePathsItSets) {
    const s32 ctx = NewContext(1000, 0);
    const s32 handle = NewHandle();
    // Label 7 has no entry in the bindings, so this context can be created but not registered.
    const s32 unbound = NewContext(1000, 7);
    // Every argument is bad here, and the result shows that the third one is judged before the
    // ids.
    EXPECT_EQ(sceNpTrophyRegisterContext(-1, -1, 1), ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sceNpTrophyRegisterContext(-1, handle, 0), ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sceNpTrophyRegisterContext(ctx, -1, 0), ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE);
    // Context 6 and handle 4 are within the limits but were not created, unlike the -1 cases
    // above.
    EXPECT_EQ(sceNpTrophyRegisterContext(6, handle, 0), ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sceNpTrophyRegisterContext(ctx, 4, 0), ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE);
    EXPECT_EQ(sceNpTrophyRegisterContext(unbound, handle, 0),
              ORBIS_NP_TROPHY_ERROR_NP_SERVICE_LABEL_NOT_FOUND);
    TrophyContextPaths paths;
    // Starts as true so that the false expected below must have been written by the call, which
    // succeeds for a live context even when it is unregistered.
    bool registered = true;
    ASSERT_TRUE(GetContextPaths(unbound, paths, registered));
    EXPECT_FALSE(registered);

    // The set with a localized text for language 5 only.
    const auto set = Common::FS::GetUserPath(Common::FS::PathType::TrophyDir) / "NPWR00001_00";
    std::filesystem::create_directories(set / "Xml");
    std::ofstream(set / "Xml" / "TROP.XML") << "<trophyconf/>";
    // The language number is written with two digits in the file name, so language 5 selects
    // TROP_05.XML over TROP.XML.
    std::ofstream(set / "Xml" / "TROP_05.XML") << "<trophyconf/>";
    EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(5);
    {
        ::Test::LogCapture log;
        EXPECT_EQ(sceNpTrophyRegisterContext(ctx, handle, 0), 0);
        EXPECT_EQ(log.Count("Could not find trophy files."), 0u);
    }
    ASSERT_TRUE(GetContextPaths(ctx, paths, registered));
    EXPECT_TRUE(registered);
    EXPECT_EQ(paths.trophy_text_file, set / "Xml" / "TROP_05.XML");
    EXPECT_EQ(paths.icon_dir, set / "Icons");
    // The user's own copy is kept apart from the set: under the home directory, by user id, and
    // named after the set.
    EXPECT_EQ(paths.user_trophy_file, EmulatorSettingsImpl::GetInstance()->GetHomeDir() / "1000" /
                                          "trophy" / "NPWR00001_00.xml");
    EXPECT_EQ(sceNpTrophyRegisterContext(ctx, handle, 0),
              ORBIS_NP_TROPHY_ERROR_CONTEXT_ALREADY_REGISTERED);

    // Destroyed and made again, the context starts unregistered; languages without their own
    // file, or past 30, take the default text.
    for (const s32 language : {31, 6, -1}) {
        SCOPED_TRACE(language);
        // 31 is past the range, 6 is within it but has no TROP_06.XML, and -1 is below it; each
        // ends at TROP.XML.
        EmulatorSettingsImpl::GetInstance()->SetConsoleLanguage(language);
        // A registered context refuses a second registration, so it has to be replaced to pick its
        // text file again. The lowest free id is handed out, which keeps ctx valid.
        ASSERT_EQ(sceNpTrophyDestroyContext(ctx), 0);
        ASSERT_EQ(NewContext(1000, 0), ctx);
        EXPECT_EQ(sceNpTrophyRegisterContext(ctx, handle, 0), 0);
        ASSERT_TRUE(GetContextPaths(ctx, paths, registered));
        EXPECT_EQ(paths.trophy_text_file, set / "Xml" / "TROP.XML");
    }

    // A set without its files registers all the same, with an error line.
    std::filesystem::remove_all(set);
    ASSERT_EQ(sceNpTrophyDestroyContext(ctx), 0);
    ASSERT_EQ(NewContext(1000, 0), ctx);
    ::Test::LogCapture log;
    EXPECT_EQ(sceNpTrophyRegisterContext(ctx, handle, 0), 0);
    EXPECT_EQ(log.Count("Could not find trophy files."), 1u);
}

TEST(NpTrophyRegistration, EightySevenRowsUnderOneLibrary) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    // These two must stop the test on a mismatch, because the loop uses one index for both tables.
    ASSERT_EQ(records.size(), 87u);
    ASSERT_EQ(records.size(), std::size(ExpectedEntries));
    std::set<u64> addresses;
    std::size_t funcs = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, "libSceNpTrophy");
        EXPECT_EQ(records[i].module, "libSceNpTrophy");
        EXPECT_EQ(records[i].library_version, 1);
        addresses.insert(records[i].address);
        funcs += std::string_view{ExpectedEntries[i].name}.starts_with("Func_");
    }
    // The set drops duplicates, so 87 entries mean that no two rows share a function address.
    EXPECT_EQ(addresses.size(), 87u);
    EXPECT_EQ(funcs, 4u);
    EXPECT_NE(sym.FindSymbol("FJZW2oHUHFk", "libSceNpTrophy", "libSceNpTrophy"), nullptr);
    EXPECT_NE(sym.FindSymbol("+not13BEdVI", "libSceNpTrophy", "libSceNpTrophy"), nullptr);
}

} // namespace
