// Add-on content on real folders (their param.sfo written by tests/support/sfo.py) and archives
// in a temporary add-on folder: the scan's choices and warnings, the list and label queries,
// mounts (a file read through one) and the user-defined parameters; the registration against
// NIDs computed by Python at build time.

#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include "app_content_expected_nids.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/file_format/psf.h"
#include "core/file_sys/mount_table.h"
#include "core/libraries/app_content/app_content.h"
#include "core/libraries/system/systemservice.h"
#include "core/loader/symbols_resolver.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace Libraries::AppContent;

// The length is capped at one less than the array and the rest is zeroed, so the label stays
// terminated; longer text is cut.
OrbisNpUnifiedEntitlementLabel Label(const char* text) {
    OrbisNpUnifiedEntitlementLabel label{};
    std::memcpy(label.data.data(), text, strnlen(text, label.data.size() - 1));
    return label;
}

// The parameter file, SDK version, add-on list, mount table and event queue are global to the
// process, so each test sets them up and puts them back.
class AppContent : public ::testing::Test {
protected:
    // The order matters: the user root must be set before the add-on folder is asked for, and the
    // SDK version before RegisterLib, which reads it. The version set here is the older kind that
    // may scan more than once.
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        PSF::Instance() = PSF{};
        PSF::Instance().AddString("TITLE_ID", "CUSA51807");
        PSF::Instance().AddInteger("USER_DEFINED_PARAM_1", 7);
        Common::ElfInfo::Instance().sdk_ver = 0x01000000;
        Core::Loader::SymbolsResolver sym;
        RegisterLib(&sym); // reads the SDK version
        ResetForTests();
        Libraries::SystemService::ClearSystemServiceEvents();
        folder = Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "addcont" / "CUSA51807";
        fs::create_directories(folder);
    }
    void TearDown() override {
        // The mount table is not replaced between tests, so mounts are undone by name. Sixteen
        // covers the highest one used here, /addcont11; a test that mounts a later add-on needs a
        // higher bound.
        for (int i = 0; i < 16; ++i) {
            Core::FileSys::GetMountTable().Unmount("/addcont" + std::to_string(i));
        }
        ResetForTests();
        PSF::Instance() = PSF{};
        Common::ElfInfo::Instance().sdk_ver = 0;
        Libraries::SystemService::ClearSystemServiceEvents();
    }
    /// An add-on folder with a param.sfo of the given CATEGORY and CONTENT_ID (null: absent).
    void AddFolder(const std::string& name, const char* category, const char* content_id,
                   const std::string& data = "") {
        // Creates the add-on's own folder along with sce_sys, so the data file below can be
        // written next to it.
        fs::create_directories(folder / name / "sce_sys");
        // Written by the Python writer, from the file format rather than by our own encoder.
        std::string command = std::string{"'"} + VANTOR_PYTHON + "' '" + VANTOR_SFO_PY +
                              "' --write '" + (folder / name / "sce_sys" / "param.sfo").string() +
                              "'";
        if (category) {
            command += std::string{" 's:CATEGORY="} + category + "'";
        }
        if (content_id) {
            command += std::string{" 's:CONTENT_ID="} + content_id + "'";
        }
        // A failed assertion returns from this helper only, so the calling test runs on without
        // the add-on, but is marked as failed.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        if (!data.empty()) {
            std::ofstream{folder / name / "data.txt", std::ios::binary} << data;
        }
    }
    // Asks for the count with no list first, then fetches that many records. It returns a value,
    // which rules out ASSERT macros, so a failed check is recorded and the function goes on. With
    // a count of 0 the second call is left out.
    static std::vector<std::string> Listed() {
        u32 count = 0;
        EXPECT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, &count), 0);
        std::vector<OrbisAppContentAddcontInfo> list(count);
        std::vector<std::string> labels;
        if (count > 0) {
            u32 hits = 0;
            EXPECT_EQ(sceAppContentGetAddcontInfoList(0, list.data(), count, &hits), 0);
            EXPECT_EQ(hits, count);
        }
        for (const auto& info : list) {
            EXPECT_EQ(info.status, AddcontStatusInstalled);
            labels.emplace_back(info.entitlement_label.data.data());
        }
        return labels;
    }
    ::Test::TempDir root;
    fs::path folder;
};

// The label is what follows the 20-character prefix, here ADDON00000000001, which fills all 16
// characters a label can have.
constexpr const char* AddonId = "EP0000-CUSA51807_00-ADDON00000000001";

// The letters at the front of the names fix the scan order. Five entries are listed: a, g, h, i
// and k. The others give a warning, except the two d files, whose extensions are passed over
// silently; the match on .zar is case-sensitive.
TEST_F(AppContent, TheScanListsAddOnsInNameOrderAndSaysWhyOthersAreNot) {
    AddFolder("a_first", "ac", AddonId, "first add-on");
    AddFolder("b_game", "gd", "EP0000-CUSA51807_00-GAMEDATA00000001");
    fs::create_directories(folder / "c_nosfo");
    std::ofstream{folder / "d.ZAR"} << "ignored";
    std::ofstream{folder / "d.txt"} << "ignored";
    fs::copy_file(::Test::FixturesDir() / "zar" / "game.zar", folder / "e_game.zar");
    // The id ends right after the prefix, so no label is left and the entry is refused. One
    // character is enough, as g_one shows with "Z".
    AddFolder("f_short", "ac", "EP0000-CUSA51807_00-");
    // The category "acx" is accepted like "ac", so the check does not need an exact match.
    AddFolder("g_one", "acx", "EP0000-CUSA51807_00-Z");
    AddFolder("h_again", "ac", AddonId, "second copy");
    // A missing CATEGORY does not rule an add-on out; only a present one of another kind does, as
    // with "gd" above.
    AddFolder("i_nocategory", nullptr, "EP0000-CUSA51807_00-NOCATEGORY000001", "no category");
    std::ofstream{folder / "j_damaged.zar"} << "not an archive";
    // The 24 characters after the prefix are cut to the first 16, so the list shows
    // ABCDEFGHIJKLMNOP.
    AddFolder("k_long", "ac", "EP0000-CUSA51807_00-ABCDEFGHIJKLMNOPQRSTUVWX");

    ::Test::LogCapture log;
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ADDON00000000001", "Z", "ADDON00000000001",
                                                  "NOCATEGORY000001", "ABCDEFGHIJKLMNOP"}));
    EXPECT_TRUE(log.Contains("b_game is not additional content"));
    EXPECT_TRUE(log.Contains("c_nosfo has no param.sfo"));
    EXPECT_TRUE(log.Contains("e_game.zar is not additional content")) << "the archive is read";
    EXPECT_TRUE(log.Contains("f_short param.sfo has malformed CONTENT_ID"));
    EXPECT_TRUE(log.Contains("j_damaged.zar cannot be opened"));
    EXPECT_FALSE(log.Contains("d.ZAR"));
    EXPECT_FALSE(log.Contains("d.txt"));

    auto event = std::make_unique<Libraries::SystemService::OrbisSystemServiceEvent>();
    // A scan that finds add-ons queues a system event. SetUp emptied the queue, so this one comes
    // from the initialization above.
    ASSERT_EQ(Libraries::SystemService::sceSystemServiceReceiveEvent(event.get()), 0);
    EXPECT_EQ(event->event_type, 0x10000003u);

    // Capacity 1 copies one record; the padding bytes keep what the game had there.
    OrbisAppContentAddcontInfo one[2];
    // The fill shows which bytes the call writes: the first record's padding and the whole second
    // record must still hold 0xAB afterwards.
    std::memset(one, 0xAB, sizeof(one));
    u32 hits = 0;
    ASSERT_EQ(sceAppContentGetAddcontInfoList(0, one, 1, &hits), 0);
    EXPECT_EQ(hits, 1u);
    EXPECT_STREQ(one[0].entitlement_label.data.data(), "ADDON00000000001");
    EXPECT_EQ(one[0].padding[0], 0xAB);
    EXPECT_EQ(one[1].status, 0xABABABABu);
    // The hit count is the one required pointer: a null list with capacity 0 is how Listed asks
    // for the count, but a null count is refused.
    EXPECT_EQ(sceAppContentGetAddcontInfoList(0, nullptr, 0, nullptr),
              ORBIS_APP_CONTENT_ERROR_PARAMETER);

    // Label queries and mounts: the first of two copies, the archive-free one without category.
    const auto addon = Label("ADDON00000000001");
    OrbisAppContentAddcontInfo info{};
    ASSERT_EQ(sceAppContentGetAddcontInfo(0, &addon, &info), 0);
    EXPECT_EQ(info.status, AddcontStatusInstalled);
    const auto missing = Label("NOSUCHADDON00000");
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, &missing, &info),
              ORBIS_APP_CONTENT_ERROR_DRM_NO_ENTITLEMENT);
    EXPECT_EQ(sceAppContentGetAddcontInfo(0, nullptr, &info), ORBIS_APP_CONTENT_ERROR_PARAMETER);
    u8 key[16];
    // Filled with another value first, so a call that left the buffer alone would fail the check
    // below.
    std::memset(key, 0xCC, sizeof(key));
    ASSERT_EQ(sceAppContentGetEntitlementKey(0, &addon, key), 0);
    EXPECT_TRUE(std::all_of(std::begin(key), std::end(key), [](u8 b) { return b == 0; }));

    OrbisAppContentMountPoint mount{};
    ASSERT_EQ(sceAppContentAddcontMount(0, &addon, &mount), 0);
    EXPECT_STREQ(mount.data.data(), "/addcont0");
    const auto bytes = Core::FileSys::GetMountTable().ReadFile("/addcont0/data.txt", 1024);
    ASSERT_TRUE(bytes);
    // The text comes from a_first and not from h_again, which has the same label: a lookup by
    // label takes the first match in scan order.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "first add-on");
    const auto nocategory = Label("NOCATEGORY000001");
    ASSERT_EQ(sceAppContentAddcontMount(0, &nocategory, &mount), 0);
    // The number is the add-on's place in the list, not a count of mounts: this is the second
    // mount, but the entry is fourth, so its index is 3.
    EXPECT_STREQ(mount.data.data(), "/addcont3");
    // An unknown label gives a different error here than in the info query above, which answers
    // with the missing entitlement.
    EXPECT_EQ(sceAppContentAddcontMount(0, &missing, &mount), ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED);

    // The add-on removed after the scan: refused, nothing ends.
    fs::remove_all(folder / "g_one");
    const auto gone = Label("Z");
    // The entry is still in the list, so the refusal comes from looking at the folder again when
    // mounting.
    EXPECT_EQ(sceAppContentAddcontMount(0, &gone, &mount), ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED);

    // An older game may scan again: every add-on is listed twice.
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    // A second scan appends to the list and does not clear it. The first found five; g_one is gone
    // by now, so the second adds four, which makes nine.
    EXPECT_EQ(Listed().size(), 9u);
}

// Mount numbers of two digits must come out whole. Folders n10 to n21 sort in the order they are
// made, which n0 to n11 would not, as n10 comes before n2. The twelfth label ends in 'A' + 11 =
// 'L' and has index 11.
TEST_F(AppContent, TheTwelfthAddOnMountsAtAddcontEleven) {
    for (int i = 0; i < 12; ++i) {
        const std::string label = "ADDON0000000000" + std::string(1, static_cast<char>('A' + i));
        AddFolder("n" + std::to_string(10 + i), "ac", ("EP0000-CUSA51807_00-" + label).c_str());
    }
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    const auto twelfth = Label("ADDON0000000000L");
    OrbisAppContentMountPoint mount{};
    ASSERT_EQ(sceAppContentAddcontMount(0, &twelfth, &mount), 0);
    EXPECT_STREQ(mount.data.data(), "/addcont11");
}

TEST_F(AppContent, NoAddOnFolderAndANewerGamesSecondScan) {
    fs::remove_all(folder);
    Common::ElfInfo::Instance().sdk_ver = 0x01500000;
    Core::Loader::SymbolsResolver sym;
    // SetUp registered with the older version, so the library must be registered again to take up
    // the new one.
    RegisterLib(&sym);
    // A missing add-on folder is no error: the call succeeds, the list stays empty and no event is
    // queued.
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    EXPECT_TRUE(Listed().empty());
    auto event = std::make_unique<Libraries::SystemService::OrbisSystemServiceEvent>();
    EXPECT_EQ(Libraries::SystemService::sceSystemServiceReceiveEvent(event.get()),
              Libraries::SystemService::ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT);
    ::Test::LogCapture log;
    // With this newer version a second call is refused, even though the first found nothing, while
    // the older version set in SetUp lets the game scan again.
    EXPECT_EQ(sceAppContentInitialize(nullptr, nullptr), ORBIS_APP_CONTENT_ERROR_BUSY);
    EXPECT_TRUE(log.Contains("Already initialized"));
    EXPECT_FALSE(log.Contains("(DUMMY) called"));
    const auto any = Label("ADDON00000000001");
    OrbisAppContentMountPoint mount{};
    EXPECT_EQ(sceAppContentAddcontMount(0, &any, &mount), ORBIS_APP_CONTENT_ERROR_NOT_MOUNTED);
}

TEST_F(AppContent, AGameWithoutATitleIdIsRefusedNotEnded) {
    PSF::Instance() = PSF{};
    AddFolder("ADDON1", "ac", "UP0000-CUSA51807_00-ADDON00000000001");
    ::Test::LogCapture log;
    EXPECT_EQ(sceAppContentInitialize(nullptr, nullptr), ORBIS_APP_CONTENT_ERROR_PARAMETER);
    EXPECT_TRUE(log.Contains("Failed to get TITLE_ID"));
    EXPECT_TRUE(Listed().empty());
    // Once the game has its TITLE_ID the call runs as usual.
    PSF::Instance().AddString("TITLE_ID", "CUSA51807");
    ASSERT_EQ(sceAppContentInitialize(nullptr, nullptr), 0);
    // One entry shows that the refused call had added nothing to the list, since scans append.
    EXPECT_EQ(Listed().size(), 1u);
}

TEST_F(AppContent, ParametersMountPointAndFreeSpace) {
    struct Case {
        u32 id;
        s32 status;
        s32 value;
    };
    // Parameter 1 is the 7 stored in SetUp. Parameters 2 and 4 are not stored and read as 0 with
    // success. Id 5 is out of range, and the -9 put in before each call shows that a refused one
    // leaves the value alone.
    for (const Case c : {Case{0, 0, 3}, Case{1, 0, 7}, Case{2, 0, 0}, Case{4, 0, 0},
                         Case{5, ORBIS_APP_CONTENT_ERROR_PARAMETER, -9}}) {
        s32 value = -9;
        EXPECT_EQ(sceAppContentAppParamGetInt(c.id, &value), c.status) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    EXPECT_EQ(sceAppContentAppParamGetInt(0, nullptr), ORBIS_APP_CONTENT_ERROR_PARAMETER);
    OrbisAppContentMountPoint mount{};
    ASSERT_EQ(sceAppContentTemporaryDataMount2(1, &mount), 0);
    EXPECT_STREQ(mount.data.data(), "/temp0");
    EXPECT_EQ(sceAppContentTemporaryDataMount2(1, nullptr), ORBIS_APP_CONTENT_ERROR_PARAMETER);
    u64 space = 0;
    ASSERT_EQ(sceAppContentTemporaryDataGetAvailableSpaceKb(nullptr, &space), 0);
    // The figure is in KB, so 1,048,576 is 1 GiB. The null mount point is accepted.
    EXPECT_EQ(space, 1'048'576u);
}

TEST(AppContentRegistration, MainLibraryUnderTheUtilityModule) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto& records = sym.GetSymbols();
    // Both counts must hold before the loop, which indexes the two tables side by side and so also
    // depends on the order of registration.
    ASSERT_EQ(records.size(), std::size(ExpectedEntries));
    ASSERT_EQ(records.size(), 38u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(ExpectedEntries[i].name);
        EXPECT_EQ(records[i].nid, ExpectedEntries[i].nid);
        EXPECT_EQ(records[i].library, ExpectedEntries[i].library);
        // The first 31 records belong to the utility module and the last 7 to the other, so an
        // entry added in between moves this boundary.
        EXPECT_EQ(records[i].module, i < 31 ? "libSceAppContentUtil" : "libSceAppContent");
    }
    EXPECT_EQ(records[33].nid, "kJmjt81mXKQ") << "the console's own spelling";
    // Calls the first record through its registered address, which shows that the entry leads to a
    // function that runs and returns 0 for a null argument.
    const auto placeholder = reinterpret_cast<u64 (*)(void*)>(records[0].address);
    EXPECT_EQ(placeholder(nullptr), 0u);
}

} // namespace
