// The user service: its events, users and names as the game reads them, and the registration
// of its family against NIDs computed by Python's hashlib at build time.

#include <cstring>
#include <gtest/gtest.h>
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/libraries/np/np_manager.h"
#include "core/libraries/system/userservice.h"
#include "core/user_settings.h"
#include "family_registration.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "userservice_expected_nids.h"

namespace {

using namespace Libraries::UserService;
namespace Np = Libraries::Np::NpManager;

// Only the id, name and colour are set. A test that needs a user bound to a player sets
// player_index itself.
User MakeUser(s32 id, std::string name, u32 color = 1) {
    User user;
    user.user_id = id;
    user.user_name = std::move(name);
    user.user_color = color;
    return user;
}

// Each test starts with three listed users, none logged in, an empty event queue, the online flag
// off and no pending Np state changes. The manager, the queue and the Np state are process-wide,
// so SetUp has to establish all of this and not rely on the previous test.
class UserService : public ::testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        Users users;
        users.user.push_back(MakeUser(1000, "Ada", 3));
        // This colour does not fit a positive s32, so it shows whether the value survives being
        // read through a signed integer.
        users.user.push_back(MakeUser(1001, "Brook", 0xDEADBEEF));
        users.user.push_back(MakeUser(1002, "Cleo"));
        Manager().SetUsers(std::move(users));
        // Draining comes after SetUsers, so events left from earlier or raised by replacing the
        // users cannot reach the test.
        Drain();
        Np::g_online_enabled = false;
        // Taking the changes also removes them, so the result is dropped here just to empty the
        // list.
        Np::TakeStateChanges();
    }
    void TearDown() override {
        Manager().SetUsers({});
        Drain();
    }
    static UserManager& Manager() { return UserSettingsImpl::GetInstance()->GetUserManager(); }
    // The pointer leads into the manager's own list: edits through it are seen by the service, and
    // it must not be kept across a SetUsers call.
    static User* UserAt(std::size_t i) { return &Manager().GetUsers().user[i]; }
    static void Drain() {
        // Pop yields an empty result once nothing is queued, which ends the loop.
        while (GetEventQueue().Pop()) {
        }
    }
    ::Test::TempDir root;
};

TEST_F(UserService, EventsReachTheGameInOrderAndSignTheUserOutWhileOffline) {
    // Type 7 and id 77 are markers that show whether the call on an empty queue wrote to the
    // record.
    OrbisUserServiceEvent event{static_cast<OrbisUserServiceEventType>(7), 77};
    EXPECT_EQ(sceUserServiceGetEvent(&event), ORBIS_USER_SERVICE_ERROR_NO_EVENT);
    EXPECT_EQ(event.user_id, 77) << "an empty queue writes nothing";

    Manager().LoginUser(UserAt(0), 1);
    Manager().LoginUser(UserAt(1), 2);
    Manager().LogoutUser(UserAt(0));
    const std::pair<OrbisUserServiceEventType, s32> expected[] = {
        {OrbisUserServiceEventType::Login, 1000},
        {OrbisUserServiceEventType::Login, 1001},
        {OrbisUserServiceEventType::Logout, 1000},
    };
    for (const auto& [type, id] : expected) {
        ASSERT_EQ(sceUserServiceGetEvent(&event), 0);
        EXPECT_EQ(event.event_type, type);
        EXPECT_EQ(event.user_id, id);
    }
    EXPECT_EQ(sceUserServiceGetEvent(&event), ORBIS_USER_SERVICE_ERROR_NO_EVENT);
    // While offline, each event taken queues one state change, so three events give three changes
    // and the failed calls on an empty queue add none. The last belongs to user 1000, whose logout
    // was taken last.
    const auto changes = Np::TakeStateChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2], std::make_pair(1000, Np::OrbisNpState::SignedOut));

    // Only the flag differs from the part above, so the absence of changes is due to being online.
    Np::g_online_enabled = true;
    Manager().LoginUser(UserAt(2), 3);
    ASSERT_EQ(sceUserServiceGetEvent(&event), 0);
    EXPECT_TRUE(Np::TakeStateChanges().empty()) << "online, taking events queues nothing";
}

TEST_F(UserService, AnEventTheGameCannotTakeStaysQueued) {
    Manager().LoginUser(UserAt(0), 1);
    EXPECT_EQ(sceUserServiceGetEvent(nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("event", true, [&](::Test::BadPointer kind) {
        auto* bad = static_cast<OrbisUserServiceEvent*>(pages.Get(kind, sizeof(OrbisUserServiceEvent)));
        EXPECT_EQ(sceUserServiceGetEvent(bad), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    });
    OrbisUserServiceEvent event{};
    // The event survives every refused call and is then delivered exactly once, leaving the queue
    // empty.
    ASSERT_EQ(sceUserServiceGetEvent(&event), 0);
    EXPECT_EQ(event.user_id, 1000);
    EXPECT_EQ(GetEventQueue().Size(), 0u);
}

TEST_F(UserService, LoginListInitialUserAndColour) {
    OrbisUserServiceLoginUserIdList list{};
    EXPECT_EQ(sceUserServiceGetLoginUserIdList(nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(sceUserServiceGetLoginUserIdList(&list), 0);
    EXPECT_EQ(list.user_id, (std::array<s32, 4>{-1, -1, -1, -1}));
    Manager().LoginUser(UserAt(1), 3);
    ASSERT_EQ(sceUserServiceGetLoginUserIdList(&list), 0);
    // The list is indexed by slot, not filled from the front: a login to slot 3 appears at index 2
    // and the other entries stay -1.
    EXPECT_EQ(list.user_id, (std::array<s32, 4>{-1, -1, 1001, -1}));

    // The first listed user bound to player 1 counts whether or not it is in slot 1.
    s32 id = 0;
    EXPECT_EQ(sceUserServiceGetInitialUser(&id), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT)
        << "no user is bound to player 1";
    // The later list entry is bound first, yet 1000 is expected, so list order decides and not the
    // order of binding. Neither user is logged in; only 1001 is.
    UserAt(2)->player_index = 1;
    UserAt(0)->player_index = 1;
    ASSERT_EQ(sceUserServiceGetInitialUser(&id), 0);
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(sceUserServiceGetInitialUser(nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);

    s32 color = 0;
    ASSERT_EQ(sceUserServiceGetUserColor(1001, &color), 0);
    // The cast back to u32 compares the bits, as the value is negative when read as s32.
    EXPECT_EQ(static_cast<u32>(color), 0xDEADBEEFu) << "the stored colour, untranslated";
    // 9 is neither the fallback nor a stored colour, so the 1 below must have been written by the
    // call.
    color = 9;
    ASSERT_EQ(sceUserServiceGetUserColor(4242, &color), 0);
    EXPECT_EQ(color, 1) << "an unknown user reads colour 1";
    EXPECT_EQ(sceUserServiceGetUserColor(1000, nullptr), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);

    ::Test::BadPages pages;
    ::Test::ForEachBadPointer("list", true, [&](::Test::BadPointer kind) {
        auto* bad = static_cast<OrbisUserServiceLoginUserIdList*>(pages.Get(kind, sizeof(list)));
        EXPECT_EQ(sceUserServiceGetLoginUserIdList(bad), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    });
}

TEST_F(UserService, UserNamesAndTheirBuffers) {
    struct Case {
        s32 user_id;
        bool null_buffer;
        u64 size;
        s32 status;
        const char* text; ///< what the buffer starts with afterwards
    };
    // The size must cover the terminator: "Brook" fits in 6 bytes but not 5, and "Player", given
    // for the unknown id 4242, fits in 7 but not 6. Unlike the system service's name call, a short
    // buffer is left untouched here, without even a terminator. In the null rows the local buffer
    // is never passed, so it keeps its fill.
    const Case cases[] = {
        {-1, true, 16, ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT, "########"},
        {1000, true, 16, ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT, "########"},
        {1001, false, 5, ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT, "########"},
        {1001, false, 6, 0, "Brook\0##"},
        {1001, false, 0, ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT, "########"},
        {4242, false, 7, 0, "Player\0#"},
        {4242, false, 6, ORBIS_USER_SERVICE_ERROR_BUFFER_TOO_SHORT, "########"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user_id << " size " << c.size);
        char buffer[8];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(sceUserServiceGetUserName(c.user_id, c.null_buffer ? nullptr : buffer, c.size),
                  c.status);
        EXPECT_EQ(std::memcmp(buffer, c.text, sizeof(buffer)), 0);
    }
    ::Test::LogCapture log;
    // Both arguments are wrong and share one error code, so only the log can show which check ran
    // first. The capture starts after the loop, which keeps the messages of the table's null rows
    // out of it.
    EXPECT_EQ(sceUserServiceGetUserName(-1, nullptr, 8), ORBIS_USER_SERVICE_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("invalid user_id"));
    EXPECT_FALSE(log.Contains("user_name is null")) << "the id is checked first";
}

TEST(UserServiceRegistration, FamilyMatchesTheComputedNids) {
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto counts =
        ::Test::CheckFamily(sym, std::span<const ExpectedEntry>{ExpectedEntries}, "libSceUserService");
    // Three more records than distinct NIDs, as some NIDs are registered more than once.
    EXPECT_EQ(counts.records, 426u);
    EXPECT_EQ(counts.distinct_nids, 423u);
    EXPECT_NE(sym.FindSymbol("isbcQWjV-qU", "libSceUserService", "libSceUserService"), nullptr);
    // The library name differs from the module name here: the companion library's entry is found
    // under the module libSceUserService.
    const auto* a = sym.FindSymbol(ExpectedEntries[0].nid, "libSceUserServiceForShellCore",
                                   "libSceUserService");
    ASSERT_NE(a, nullptr);

    // A placeholder answers 0 with null arguments; filtered out, it logs nothing.
    using Placeholder = u64 (*)(void*, void*, void*);
    const auto call = reinterpret_cast<Placeholder>(a->address);
    auto& filter = Common::Log::Filter[static_cast<u8>(Common::Log::Class::Lib_UserService)];
    // The filter is shared by everything that logs to this class, so its level is saved and put
    // back at the end.
    const u8 saved = filter.load();
    {
        ::Test::LogCapture log;
        // At Error the placeholder's message still passes and is counted once. At Critical it is
        // dropped, so the count stays at 1 after the second call while the return value is still
        // 0.
        filter.store(static_cast<u8>(Common::Log::Level::Error));
        EXPECT_EQ(call(nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(log.Count("(STUBBED) called"), 1u);
        filter.store(static_cast<u8>(Common::Log::Level::Critical));
        EXPECT_EQ(call(nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(log.Count("(STUBBED) called"), 1u);
    }
    filter.store(saved);
}

} // namespace
