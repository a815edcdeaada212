// users.json, the default users and their folders, and logins and logouts with their events.

#include "core/libraries/system/userservice.h"
#include "core/user_settings.h"
#include "settings_fixture.h"
#include "support/log_capture.h"
#include <thread>

namespace {

using Libraries::UserService::GetEventQueue;
using Libraries::UserService::OrbisUserServiceEvent;
using Libraries::UserService::OrbisUserServiceEventType;
using nlohmann::json;

// Runs UserSettingsImpl against real files in the fixture's engine folder and checks both the user
// list in memory and the JSON left on disk. `users` is the object most tests load, and `manager`
// refers to the UserManager inside it; tests that need a second start, or one start per document,
// build further objects over the same folder. Logins and logouts are observed through the queue
// from GetEventQueue(), which is shared rather than owned by a settings object. The last test
// exercises that queue alone, with one thread posting and one popping.
class UserSettings : public SettingsTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        // The queue outlives a test, so events left by an earlier one would otherwise turn up in
        // the first TakeEvents().
        while (GetEventQueue().Pop()) {
        }
    }
    static std::filesystem::path UsersJson() { return Engine() / "users.json"; }
    static std::filesystem::path UserDir(s32 id) {
        return Common::FS::GetUserPath(Common::FS::PathType::ProfilesDir) / std::to_string(id);
    }
    // Empties the queue while reading it, so each call returns just what was posted since the one
    // before. The pairs are event type and user id; the expectations below use 0 for a login and 1
    // for a logout.
    static std::vector<std::pair<u32, s32>> TakeEvents() {
        std::vector<std::pair<u32, s32>> out;
        while (const auto e = GetEventQueue().Pop()) {
            out.emplace_back(static_cast<u32>(e->event_type), e->user_id);
        }
        return out;
    }
    UserSettingsImpl users;
    // Must stay declared after `users`: members are initialised in declaration order, and this
    // binds to a part of it.
    UserManager& manager = users.GetUserManager();
};

TEST_F(UserSettings, FirstStartMakesTheDefaultUsersTheirFoldersAndTheFile) {
    // False means that no file was read, not that there are no users: the defaults are in place
    // all the same.
    EXPECT_FALSE(users.Load());
    const auto& list = manager.GetUsers().user;
    ASSERT_EQ(list.size(), 4u);
    const char* names[] = {"Player", "Player 2", "Player 3", "Player 4"};
    for (s32 i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].user_id, 1000 + i);
        EXPECT_EQ(list[i].user_name, names[i]);
        EXPECT_EQ(list[i].user_color, static_cast<u32>(i + 1));
        EXPECT_EQ(list[i].player_index, i + 1);
        EXPECT_FALSE(list[i].logged_in);
        for (const char* sub : {"savedata", "trophy", "inputs"}) {
            EXPECT_TRUE(std::filesystem::is_directory(UserDir(1000 + i) / sub));
        }
    }
    const auto text = Read(UsersJson());
    EXPECT_EQ(text.back(), '}');
    const json doc = json::parse(text);
    EXPECT_EQ(doc["Users"]["commit_hash"], GetBuildRevision());
    // Comparing the whole object also pins which keys are written: logged_in, for one, must not
    // reach the file.
    EXPECT_EQ(doc["Users"]["user"][1],
              json::parse(R"({"np_age": 30, "np_country": "us", "np_date_of_birth": "1994-01-01",
                    "np_language": "en", "player_index": 2, "user_color": 2, "user_id": 1001,
                    "user_name": "Player 2"})"));

    // The next start reads the same list and writes nothing.
    const int saves = Saves();
    UserSettingsImpl again;
    EXPECT_TRUE(again.Load());
    // Equal text alone would not reveal a rewrite with the same bytes, so the number of saves is
    // compared too.
    EXPECT_EQ(Saves(), saves);
    EXPECT_EQ(again.GetUserManager().GetUsers().user.size(), 4u);
    EXPECT_EQ(Read(UsersJson()), text);
}

struct DocumentCase {
    const char* name;
    const char* text;
    // Users expected both in memory and in the file after the load. A missing list gives the 4
    // defaults, while a list that is present but empty is respected and stays at 0.
    std::size_t users;
};

// clang-format off
constexpr DocumentCase DocumentCases[] = {
    {"empty object",   "{}",                     4},
    {"null",           "null",                   4},
    {"array",          "[1, 2]",                 4},
    {"number",         "7",                      4},
    {"no user key",    R"({"Users": {}})",       4},
    {"empty list",     R"({"Users": {"user": []}})", 0},
    {"trailing text",  R"({"Users": {"user": []}} {"more": 1})", 0},
};
// clang-format on

TEST_F(UserSettings, DocumentsWithoutUsersGetTheDefaultsAndAreWrittenBack) {
    for (const auto& c : DocumentCases) {
        SCOPED_TRACE(c.name);
        Write(UsersJson(), c.text);
        UserSettingsImpl u;
        // Valid JSON of the wrong overall shape still counts as loaded, unlike the malformed texts
        // further down.
        EXPECT_TRUE(u.Load());
        EXPECT_EQ(u.GetUserManager().GetUsers().user.size(), c.users);
        const json doc = ReadJson(UsersJson()); // whole again, an object with "Users"
        EXPECT_EQ(doc["Users"]["user"].size(), c.users);
        EXPECT_EQ(doc["Users"]["commit_hash"], GetBuildRevision());
    }
}

TEST_F(UserSettings, UserFieldsReadWithTheirFallBacksAndLowBits) {
    Write(UsersJson(), R"({"Top": 1, "Users": {"Inner": 2, "user": [
        {"user_id": 5, "Extra": true},
        null,
        {"user_id": 2.9, "np_age": 300, "player_index": true, "user_color": -1}
    ]}})");
    EXPECT_TRUE(users.Load());
    const auto& list = manager.GetUsers().user;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].user_id, 5);
    EXPECT_EQ(list[0].user_name, "");
    EXPECT_EQ(list[0].user_color, 1u);
    EXPECT_EQ(list[0].player_index, 0);
    EXPECT_EQ(list[0].np_country, "us");
    EXPECT_EQ(list[0].np_date_of_birth, "1994-01-01");
    // A null entry is not dropped: it becomes a user with every field at its fallback, so later
    // entries keep their positions.
    EXPECT_EQ(list[1].user_id, -1);
    EXPECT_EQ(list[2].user_id, 2);
    // Only the low 8 bits are kept: 300 - 256 = 44. Likewise 2.9 is cut to 2, true reads as 1, and
    // -1 becomes 0xFFFFFFFF in the unsigned colour.
    EXPECT_EQ(list[2].np_age, 44);
    EXPECT_EQ(list[2].player_index, 1);
    EXPECT_EQ(list[2].user_color, 0xFFFFFFFFu);

    // The load wrote the file (no revision yet): unknown keys survive except inside a user.
    const json doc = ReadJson(UsersJson());
    EXPECT_EQ(doc["Top"], 1);
    EXPECT_EQ(doc["Users"]["Inner"], 2);
    EXPECT_FALSE(doc["Users"]["user"][0].contains("Extra"));
    // The default users' folders are made even though the file lists others.
    EXPECT_TRUE(std::filesystem::is_directory(UserDir(1003) / "inputs"));
}

TEST_F(UserSettings, MalformedFileIsSetAsideAndTheDefaultsUsed) {
    // In turn: a string where a number belongs, an object for the list, a list for the object, a
    // text that is cut off, and nesting deep enough to exhaust a recursive reader's stack.
    const std::string texts[] = {R"({"Users": {"user": [{"user_id": "7"}]}})",
                                 R"({"Users": {"user": {}}})", R"({"Users": []})", "{\"Users\": ",
                                 SettingsTest::DeeplyNested("Users", 100'000)};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // Without this, the copy set aside in the previous round could stand in for one that this
        // round failed to make.
        std::filesystem::remove(Engine() / "users.json.bad");
        Write(UsersJson(), text);
        ::Test::LogCapture log;
        UserSettingsImpl u;
        EXPECT_FALSE(u.Load());
        EXPECT_TRUE(log.Contains("Error loading user settings: "));
        EXPECT_EQ(Read(Engine() / "users.json.bad"), text);
        EXPECT_EQ(u.GetUserManager().GetUsers().user.size(), 4u);
        EXPECT_EQ(ReadJson(UsersJson())["Users"]["user"].size(), 4u);
    }
}

TEST_F(UserSettings, ASaveOfALargeFileStaysReadable) {
    // Within the reader's limit as it stands, far beyond it once indented.
    const std::string text = R"({"Extra": )" + SettingsTest::ListLargeOnceIndented() +
                             R"(, "Users": {"user": [{"user_id": 1000, "user_name": "Alice"}]}})";
    Write(UsersJson(), text);
    ASSERT_TRUE(users.Load());
    ASSERT_TRUE(users.Save());
    // Plain indentation would push this document over the limit and the next start could not read
    // it, so the save has to keep the size down itself.
    EXPECT_LE(Read(UsersJson()).size(), SettingsFile::MaxFileSize);
    UserSettingsImpl next;
    EXPECT_TRUE(next.Load());
    ASSERT_EQ(next.GetUserManager().GetUsers().user.size(), 1u);
    EXPECT_EQ(next.GetUserManager().GetUsers().user[0].user_name, "Alice");
    EXPECT_FALSE(std::filesystem::exists(Engine() / "users.json.bad"));
}

TEST_F(UserSettings, MissingHomeFolderIsCreated) {
    auto settings = EmulatorSettingsImpl::GetInstance();
    // Two levels are missing here, so the parents have to be created as well.
    const auto home = root.Path() / "nested" / "home";
    settings->general.home_dir.SetValue(home);
    EXPECT_FALSE(users.Load());
    EXPECT_TRUE(std::filesystem::is_directory(home / "1002" / "trophy"));
    // The settings instance is shared, so a home folder inside this test's root must not stay set
    // for later tests.
    settings->general.home_dir.SetValue({});
}

TEST_F(UserSettings, ValidUsersAreThoseWithAFolder) {
    users.Load();
    // Removed after the load, so the check has to look at the disk when it is called; user 1001 is
    // still in the loaded list.
    std::filesystem::remove_all(UserDir(1001));
    std::vector<s32> ids;
    for (const auto& u : manager.GetValidUsers()) {
        ids.push_back(u.user_id);
    }
    EXPECT_EQ(ids, (std::vector<s32>{1000, 1002, 1003}));
}

TEST_F(UserSettings, LoginsAndLogoutsPostTheirEvents) {
    users.Load();
    User* p1 = manager.GetUserByID(1000);
    User* p2 = manager.GetUserByPlayerIndex(2);
    ASSERT_NE(p1, nullptr);
    ASSERT_EQ(p2->user_id, 1001);
    EXPECT_EQ(manager.GetUserByID(42), nullptr);

    // Slots count from 1, so 0 and 5 are both out of range. These calls and the one with a null
    // user must change nothing and post nothing.
    manager.LoginUser(p1, 0);
    manager.LoginUser(p1, 5);
    manager.LoginUser(nullptr, 1);
    EXPECT_TRUE(TakeEvents().empty());

    manager.LoginUser(p1, 1);
    manager.LoginUser(p1, 1); // already there: no second event
    EXPECT_TRUE(p1->logged_in);
    // The array counts from 0, so slot 1 is element 0.
    EXPECT_EQ(manager.GetLoggedInUsers()[0], p1);
    EXPECT_EQ(TakeEvents(), (std::vector<std::pair<u32, s32>>{{0, 1000}}));

    // A login into an occupied slot logs the occupant out first.
    manager.LoginUser(p2, 1);
    // Order matters to whoever reads the events: the logout of 1000 comes before the login of 1001
    // into the same slot.
    EXPECT_EQ(TakeEvents(), (std::vector<std::pair<u32, s32>>{{1, 1000}, {0, 1001}}));
    EXPECT_FALSE(p1->logged_in);
    EXPECT_EQ(manager.GetLoggedInUsers()[0], p2);
    // The login overwrites the user's index, which was 2 by default.
    EXPECT_EQ(p2->player_index, 1);

    // A logout of a user that is not logged in still posts its event and empties its slot.
    manager.LogoutUser(p1);
    EXPECT_EQ(TakeEvents(), (std::vector<std::pair<u32, s32>>{{1, 1000}}));
    // The slot is found through the index p1 kept, which is 1, so the entry cleared here is the
    // one p2 had taken.
    EXPECT_EQ(manager.GetLoggedInUsers()[0], nullptr);
    EXPECT_EQ(p1->player_index, 1); // keeps its index
    manager.LogoutUser(nullptr);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST(UserServiceEventQueue, KeepsOrderAcrossThreads) {
    auto& queue = GetEventQueue();
    // This test does not use the fixture, so it has to drain the queue itself.
    while (queue.Pop()) {
    }
    constexpr s32 Count = 5000;
    std::thread producer([&] {
        for (s32 i = 0; i < Count; ++i) {
            // The user id doubles as a sequence number, so a lost, repeated or reordered event
            // shows up as a mismatch with `next`.
            Libraries::UserService::AddUserServiceEvent({OrbisUserServiceEventType::Logout, i});
        }
    });
    s32 next = 0;
    while (next < Count) {
        // Pop() gives an empty result when nothing is waiting, so the loop simply tries again
        // until the producer catches up.
        if (const auto e = queue.Pop()) {
            ASSERT_EQ(e->user_id, next);
            ASSERT_EQ(e->event_type, OrbisUserServiceEventType::Logout);
            ++next;
        }
    }
    producer.join();
    // Checked after the join, when the producer can post no more, so empty means exactly Count
    // events were delivered.
    EXPECT_TRUE(queue.Empty());
}

} // namespace
