// The system service: parameters, the event queue and its status, the splash flag, and the
// registration of its family against NIDs computed by Python's hashlib at build time.

#include <cstring>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/splash_screen.h"
#include "core/emulator_settings.h"
#include "core/libraries/system/systemservice.h"
#include "core/user_settings.h"
#include "family_registration.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "systemservice_expected_nids.h"

namespace {

using namespace Libraries::SystemService;

// The language a game reads depends on both the setting and its SDK. Setting 30 reads 18 at SDK
// 0x09000000 and 30 at 0x10000000. The replacement differs by language: 22 falls back to 2 and 27
// to 1, while 21, 23, 26 and 30 fall back to 18. The rows for 21 sit on either side of its
// boundary, 0x01FFFFFF and 0x02000000. Settings 1 and 20 come through unchanged even at SDK 0.
TEST(SystemServiceParams, LanguageFollowsTheGamesSdk) {
    struct Case {
        s32 setting;
        u32 sdk;
        s32 read;
    };
    const Case cases[] = {
        {30, 0x09000000, 18}, {30, 0x10000000, 30}, {22, 0x02000000, 2}, {22, 0x02500000, 22},
        {21, 0x01FFFFFF, 18}, {21, 0x02000000, 21}, {23, 0x04FFFFFF, 18}, {26, 0x04000000, 18},
        {27, 0x04000000, 1},  {29, 0x05000000, 29}, {1, 0, 1},            {20, 0, 20},
    };
    for (const auto& c : cases) {
        // std::hex comes after the setting, so a failure prints the setting in decimal and only
        // the SDK in hex.
        EXPECT_EQ(LanguageForSdk(c.setting, c.sdk), c.read) << c.setting << " " << std::hex << c.sdk;
    }
}

TEST(SystemServiceParams, IntegersAndTheirRefusals) {
    auto settings = EmulatorSettingsImpl::GetInstance();
    // Setting 30 under SDK 0x09000000 must come back as 18 for id 1, which shows that the integer
    // call applies the same SDK mapping as LanguageForSdk.
    settings->SetConsoleLanguage(30);
    settings->SetIsCircleEnter(true);
    compiled_sdk_version = 0x09000000;
    struct Case {
        s32 id;
        s32 value;
        bool logs_unsupported;
    };
    // An id without an integer value is not an error to the game: 6, 8 and -1 return 0 and store
    // 0, and only the log tells them apart from a real 0 such as id 7. Id 6 is the one the string
    // call accepts.
    const Case cases[] = {{1, 18, false}, {2, 1, false},   {3, 1, false},   {4, 120, false},
                          {5, 1, false},  {6, 0, true},    {7, 0, false},   {1000, 0, false},
                          {8, 0, true},   {-1, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ::Test::LogCapture log;
        // Starting from 0x5555 proves that an expected 0 was written by the call and not left
        // over.
        s32 value = 0x5555;
        EXPECT_EQ(sceSystemServiceParamGetInt(c.id, &value), 0);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(log.Contains("unsupported!"), c.logs_unsupported);
    }
    // Id 1000 is the inverse of the circle setting: 0 while it is on, 1 once it is off.
    settings->SetIsCircleEnter(false);
    s32 value = 0;
    EXPECT_EQ(sceSystemServiceParamGetInt(1000, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sceSystemServiceParamGetInt(1, nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("value", true, [&](::Test::BadPointer kind) {
        EXPECT_EQ(sceSystemServiceParamGetInt(2, static_cast<s32*>(pages.Get(kind, 4))),
                  ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    });
    // The settings and the SDK version are shared by the whole process, so they are put back for
    // later tests.
    settings->SetConsoleLanguage(1);
    compiled_sdk_version = 0;
}

TEST(SystemServiceParams, TheSystemNameIsPlayerOnesName) {
    ::Test::TempDir root;
    Common::FS::SetUserRoot(root.Path());
    auto& manager = UserSettingsImpl::GetInstance()->GetUserManager();
    manager.SetUsers({});
    struct Case {
        s32 id;
        u64 size;
        s32 status;
        const char* text;
    };
    // Each case compares all eight bytes, so a write past the size passed in shows as a lost '#'.
    // "Player" needs seven bytes with its terminator: size 7 succeeds, while size 6 fails and
    // leaves an empty string. Id 5 also fails with an empty string although the buffer is large
    // enough. Size 0 leaves no room even for a terminator, so nothing is touched.
    const auto check = [](std::initializer_list<Case> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.id << " size " << c.size);
            char buffer[8];
            std::memset(buffer, '#', sizeof(buffer));
            EXPECT_EQ(sceSystemServiceParamGetString(c.id, buffer, c.size), c.status);
            EXPECT_EQ(std::memcmp(buffer, c.text, sizeof(buffer)), 0);
        }
    };
    // No user bound to player 1: the name is "Player".
    check({{6, 6, ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER, "\0#######"},
           {6, 7, 0, "Player\0#"},
           {5, 8, ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER, "\0#######"},
           {6, 0, ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER, "########"}});
    Users users;
    // The user bound to player 1 is placed second, so reading "Ivy" proves the name is chosen by
    // player_index and not by position in the list.
    users.user.resize(2);
    users.user[0].user_name = "Zed";
    users.user[1].user_name = "Ivy";
    users.user[1].player_index = 1;
    manager.SetUsers(std::move(users));
    check({{6, 4, 0, "Ivy\0####"}, {6, 3, ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER, "\0#######"}});
    EXPECT_EQ(sceSystemServiceParamGetString(6, nullptr, 8), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    manager.SetUsers({});
}

TEST(SystemServiceEvents, QueueStatusAndRecords) {
    // The queue outlives a single test, so it is emptied before the first NO_EVENT check.
    ClearSystemServiceEvents();
    auto event = std::make_unique<OrbisSystemServiceEvent>();
    std::memset(event.get(), 0xAB, sizeof(*event));
    EXPECT_EQ(sceSystemServiceReceiveEvent(event.get()), ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT);
    EXPECT_EQ(event->event_type, 0xABABABABu) << "an empty queue leaves the record";
    EXPECT_EQ(sceSystemServiceReceiveEvent(nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);

    OrbisSystemServiceEvent added{};
    added.event_type = ORBIS_SYSTEM_SERVICE_EVENT_ENTITLEMENT_UPDATE;
    AddSystemServiceEvent(added);
    // The same object is changed after being queued. The first event must still arrive with its
    // own type and all-zero data, so the queue has to hold copies. The mark at index 8191 shows
    // that the far end of the data is carried too.
    added.event_type = 0x10000004;
    added.data[8191] = 9;
    AddSystemServiceEvent(added);

    // A raw byte array, longer than what is written, makes an overrun visible, which a status
    // struct would not.
    u8 status[12];
    std::memset(status, 0xCC, sizeof(status));
    ASSERT_EQ(sceSystemServiceGetStatus(reinterpret_cast<OrbisSystemServiceStatus*>(status)), 0);
    // The first byte follows the number of waiting events: 2 here, and 0 after both are received.
    // The last three bytes must keep their 0xCC fill.
    const u8 expected_status[12] = {2, 0, 0, 0, 0, 0, 1, 0, 0, 0xCC, 0xCC, 0xCC};
    EXPECT_EQ(std::memcmp(status, expected_status, sizeof(status)), 0) << "nine bytes written";

    // A record the game cannot take keeps the event for the next call.
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("event", true, [&](::Test::BadPointer kind) {
        auto* bad = static_cast<OrbisSystemServiceEvent*>(pages.Get(kind, 4));
        EXPECT_EQ(sceSystemServiceReceiveEvent(bad), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    });

    // Both events still arrive, in the order they were added, so none of the refused calls above
    // removed one.
    ASSERT_EQ(sceSystemServiceReceiveEvent(event.get()), 0);
    EXPECT_EQ(event->event_type, ORBIS_SYSTEM_SERVICE_EVENT_ENTITLEMENT_UPDATE);
    EXPECT_TRUE(std::all_of(event->data.begin(), event->data.end(), [](u8 b) { return b == 0; }));
    ASSERT_EQ(sceSystemServiceReceiveEvent(event.get()), 0);
    EXPECT_EQ(event->event_type, 0x10000004u);
    EXPECT_EQ(event->data[8191], 9);
    EXPECT_EQ(sceSystemServiceReceiveEvent(event.get()), ORBIS_SYSTEM_SERVICE_ERROR_NO_EVENT);
    ASSERT_EQ(sceSystemServiceGetStatus(reinterpret_cast<OrbisSystemServiceStatus*>(status)), 0);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(sceSystemServiceGetStatus(nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
}

TEST(SystemServiceMisc, SafeAreaAndSplash) {
    // 0.5 differs from the expected ratio, so 1.0 can only come from the call.
    OrbisSystemServiceDisplaySafeAreaInfo info{0.5f};
    ASSERT_EQ(sceSystemServiceGetDisplaySafeAreaInfo(&info), 0);
    EXPECT_EQ(info.ratio, 1.0f);
    EXPECT_EQ(sceSystemServiceGetDisplaySafeAreaInfo(nullptr), ORBIS_SYSTEM_SERVICE_ERROR_PARAMETER);
    EXPECT_TRUE(splash_screen_visible.load());
    Common::SplashScreen::Reset();
    // Hiding has to clear two separate states: the service's own flag and the one in
    // Common::SplashScreen.
    EXPECT_EQ(sceSystemServiceHideSplashScreen(), 0);
    EXPECT_FALSE(splash_screen_visible.load());
    EXPECT_FALSE(Common::SplashScreen::Visible()) << "the presenter would still draw the splash";
    // The test expects the flag to be set on entry, so it is set again here for whatever runs next
    // in the process.
    splash_screen_visible = true;
    Common::SplashScreen::Reset();
}

TEST(SystemServiceRegistration, FamilyMatchesTheComputedNidsAndReadsTheSdk) {
    // The version must be in place before RegisterLib, which copies it into compiled_sdk_version.
    Common::ElfInfo::Instance().sdk_ver = 0x04508101;
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    EXPECT_EQ(compiled_sdk_version, 0x04508101u);
    const auto counts =
        ::Test::CheckFamily(sym, std::span<const ExpectedEntry>{ExpectedEntries}, "libSceSystemService");
    // There are seven more records than distinct NIDs, because a NID may be registered more than
    // once.
    EXPECT_EQ(counts.records, 476u);
    EXPECT_EQ(counts.distinct_nids, 469u);
    // A function of a companion library is the same one libSceSystemService exports.
    const auto* first = sym.FindSymbol(ExpectedEntries[0].nid, "libSceAppMessaging",
                                     "libSceSystemService");
    ASSERT_NE(first, nullptr);
    for (const char* nid : {"yOiZq+9-ZMQ", "y16IXiJfafA"}) {
        bool found = false;
        // The search goes through all symbols by NID alone, whatever library they were registered
        // under.
        for (const auto& r : sym.GetSymbols()) {
            found |= r.nid == nid;
        }
        EXPECT_TRUE(found) << nid;
    }
    // The resolver stores a plain address, so it is cast to a function type before the call. The
    // full 64-bit result must be 0.
    const auto call = reinterpret_cast<u64 (*)(void*, void*)>(first->address);
    EXPECT_EQ(call(nullptr, nullptr), 0u);
    Common::ElfInfo::Instance().sdk_ver = 0;
    compiled_sdk_version = 0;
}

} // namespace
