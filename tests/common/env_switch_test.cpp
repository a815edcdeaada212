/*
 * Checks the table of VANTOR_ switches, which is read from the environment in one snapshot and
 * then answers by itself. The fixture tests change the environment, drop the snapshot and look at
 * what the next one gives, or write behind its back and expect the write to be noticed. Two
 * further tests run no switch code: they scan the source tree as text, one for writes to the
 * environment, the other for switches that the settings set and nothing reads.
 */
#include "common/env_switch.h"
#include "support/test_env.h"
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The snapshot outlives a test, so it is dropped on both sides of each one. A test's ScopedEnv
// locals are destroyed before TearDown runs, so the table is cleared after they have gone.
class EnvSwitchTest : public ::testing::Test {
protected:
    void SetUp() override { Common::ClearEnvSwitchCache(); }
    void TearDown() override { Common::ClearEnvSwitchCache(); }
};

TEST_F(EnvSwitchTest, BooleanLooksAtTheFirstCharacter) {
    struct Case {
        const char* text; // null: unset
        bool when_default_off;
        bool when_default_on;
    };
    // A leading '1' is on and a leading '0' is off, whatever follows. Anything else, the empty
    // text, "yes" and "true" included, leaves the caller's default.
    const Case cases[] = {
        {nullptr, false, true}, {"", false, true},    {"1", true, true},    {"1yes", true, true},
        {"0", false, false},    {"0x", false, false}, {"yes", false, true}, {"true", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        ::Test::ScopedEnv env("VANTOR_TEST_FLAG",
                              c.text ? std::optional<std::string>(c.text) : std::nullopt);
        // The variable has just changed, and a snapshot from the pass before would still answer
        // with the old text.
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(Common::IsEnvSwitchOn("VANTOR_TEST_FLAG", false), c.when_default_off);
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(Common::IsEnvSwitchOn("VANTOR_TEST_FLAG", true), c.when_default_on);
    }
}

TEST_F(EnvSwitchTest, NumberNeedsLeadingDigits) {
    struct Case {
        const char* text;
        std::optional<s64> want;
    };
    // Leading spaces, one sign and trailing text are accepted, so "64GB" is 64. A number beyond
    // the s64 range gives no value instead of the nearest limit.
    const Case cases[] = {
        {"12", 12},
        {"  -3", -3},
        {"+7", 7},
        {"64GB", 64},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"+-1", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Common::ParseEnvNumber(c.text), c.want);
    }
}

// A variable written into the environment after the snapshot (as a library might) is not a
// switch: the table keeps what the snapshot read, and the write is seen.
TEST_F(EnvSwitchTest, TheEnvironmentIsReadOnceAtTheSnapshot) {
    ::Test::ScopedEnv first("VANTOR_TEST_COUNT", "4");
    Common::ClearEnvSwitchCache();
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_COUNT", 0), 4);
    EXPECT_FALSE(Common::EnvironmentWrittenSinceSnapshot());
    ::setenv("VANTOR_TEST_COUNT", "9", 1);
    // The environment holds 9 by now, but the answer comes from the table.
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_COUNT", 0), 4);
    EXPECT_TRUE(Common::EnvironmentWrittenSinceSnapshot());
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_UNSET_SWITCH", 5), 5);
    EXPECT_FALSE(Common::GetEnvSwitch("VANTOR_TEST_UNSET_SWITCH").has_value());
    // Other variables are no switches.
    ::Test::ScopedEnv other("TEST_NOT_A_SWITCH", "1");
    // Dropping the snapshot is what lets the 9 through. TEST_NOT_A_SWITCH is set at this moment
    // too and still reads as null, so being in the environment is not enough to enter the table.
    Common::ClearEnvSwitchCache();
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_COUNT", 0), 9);
    EXPECT_EQ(Common::GetEnvSwitchText("TEST_NOT_A_SWITCH"), nullptr);
}

TEST_F(EnvSwitchTest, EveryKindOfEnvironmentWriteIsSeen) {
    ::Test::ScopedEnv kept("VANTOR_TEST_KEPT", "1");
    struct Case {
        const char* name;
        void (*write)();
    };
    // putenv() keeps the pointer itself and makes no copy, so the text must outlive the call.
    // Being static also lets the lambda use it without a capture, which its conversion to a plain
    // function pointer needs.
    static char line[] = "VANTOR_TEST_PUT=1";
    const Case cases[] = {
        {"a new variable", [] { ::setenv("VANTOR_TEST_NEW", "1", 1); }},
        {"a value replaced", [] { ::setenv("VANTOR_TEST_KEPT", "2", 1); }},
        {"a variable removed", [] { ::unsetenv("VANTOR_TEST_KEPT"); }},
        {"a line put", [] { ::putenv(line); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("VANTOR_TEST_KEPT", "1", 1);
        ::unsetenv("VANTOR_TEST_NEW");
        ::unsetenv("VANTOR_TEST_PUT");
        // Must follow the resets above: they are environment writes themselves and would be
        // reported before the case has run.
        Common::ClearEnvSwitchCache();
        EXPECT_FALSE(Common::EnvironmentWrittenSinceSnapshot());
        c.write();
        EXPECT_TRUE(Common::EnvironmentWrittenSinceSnapshot());
    }
    ::unsetenv("VANTOR_TEST_NEW");
    ::unsetenv("VANTOR_TEST_PUT");
}

// The settings' two ways of setting a switch: a default yields to the player's variable and to
// a value set before it, a forced one does not; a reader's text outlives a later value.
TEST_F(EnvSwitchTest, SettingsSetTheTableAloneAndThePlayersVariableWinsADefault) {
    ::Test::ScopedEnv player("VANTOR_TEST_PLAYER", "mine");
    ::Test::ScopedEnv clean("VANTOR_TEST_SET", std::nullopt);
    Common::ClearEnvSwitchCache();

    // The result tells whether the default was taken; here the player's variable was already in
    // the table.
    EXPECT_FALSE(Common::SetEnvSwitchDefault("VANTOR_TEST_PLAYER", "settings"));
    EXPECT_EQ(Common::GetEnvSwitch("VANTOR_TEST_PLAYER"), "mine");
    EXPECT_TRUE(Common::SetEnvSwitchDefault("VANTOR_TEST_SET", "first"));
    const char* first = Common::GetEnvSwitchText("VANTOR_TEST_SET");
    EXPECT_FALSE(Common::SetEnvSwitchDefault("VANTOR_TEST_SET", "second"));
    Common::SetEnvSwitch("VANTOR_TEST_SET", "forced");
    Common::SetEnvSwitch("VANTOR_TEST_PLAYER", "forced");
    EXPECT_EQ(Common::GetEnvSwitch("VANTOR_TEST_SET"), "forced");
    EXPECT_EQ(Common::GetEnvSwitch("VANTOR_TEST_PLAYER"), "forced");
    // The pointer was fetched before the switch was forced to a new value, so replaced text has to
    // stay allocated and unchanged for callers that kept it.
    EXPECT_STREQ(first, "first");

    const auto list = Common::ListEnvSwitches();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_NE(std::find(list.begin(), list.end(),
                        std::pair<std::string, std::string>{"VANTOR_TEST_SET", "forced"}),
              list.end());
    // The setters leave the process environment alone: this name does not exist there, and the
    // player's variable still says "mine" although the table says "forced".
    EXPECT_EQ(std::getenv("VANTOR_TEST_SET"), nullptr);
    EXPECT_STREQ(std::getenv("VANTOR_TEST_PLAYER"), "mine");
    EXPECT_FALSE(Common::EnvironmentWrittenSinceSnapshot());
}

// A driver or loader thread may read the environment at any time while the program runs: no
// source of the program writes it (the switches go to the table).
TEST(EnvironmentWrites, NoProgramSourceWritesTheProcessEnvironment) {
    // The word boundary keeps setenv from matching inside unsetenv, so each function is listed.
    // The last part finds an assignment to environ but not a comparison, since the character after
    // the equals sign may not be another one.
    const std::regex write{
        R"((\b|::)(SDL_)?(setenv|putenv|unsetenv|clearenv)\s*\(|\benviron\s*=[^=])"};
    std::vector<std::string> found;
    std::size_t files = 0;
    // The tests' own folder is left out, as tests such as those above write the environment on
    // purpose.
    for (const char* top : {"src", "app"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator{
                 std::filesystem::path{VANTOR_SOURCE_DIR} / top}) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() ||
                (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".hpp" && ext != ".inc")) {
                continue;
            }
            ++files;
            std::ifstream in{entry.path()};
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                // Without a "//" find() returns npos and the whole line is kept.
                const std::string code = line.substr(0, line.find("//"));
                // The plain search is a cheap filter before the regex; each name the pattern can
                // match contains "env".
                if (code.find("env") != std::string::npos && std::regex_search(code, write)) {
                    found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " +
                                    line);
                }
            }
        }
    }
    EXPECT_GT(files, 100u); // the sources were found
    // Comparing with an empty list makes a failure print each offending path, line number and
    // text.
    EXPECT_EQ(found, std::vector<std::string>{});
}

/// The "VANTOR_..." names quoted in the code of a source, comments left out.
std::set<std::string> QuotedSwitches(const std::filesystem::path& path) {
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    static const std::regex quoted{R"re("(VANTOR_[A-Z0-9_]+)")re"};
    std::set<std::string> names;
    std::ifstream in{path};
    for (std::string line; std::getline(in, line);) {
        const std::string code = line.substr(0, line.find("//"));
        // The iterator points into the searched string, so code has to be a named variable that
        // lives through the loop.
        for (std::sregex_iterator it{code.begin(), code.end(), quoted}, end; it != end; ++it) {
            names.insert((*it)[1]);
        }
    }
    return names;
}

// Every switch settings.ini's keys set is read somewhere in the program, or named in
// tools/unread_switches.txt with the reason it is set all the same: a setting that reaches
// nothing is seen here, where the reach check of functions cannot see it.
TEST(SettingsSwitches, EveryOneIsReadOrListedWithItsReason) {
    const std::filesystem::path root{VANTOR_SOURCE_DIR};
    const std::filesystem::path setter = root / "app" / "app_settings_switches.cpp";
    const std::set<std::string> set_by_settings = QuotedSwitches(setter);
    ASSERT_GT(set_by_settings.size(), 40u); // the settings' switches were found

    // A switch counts as read when its quoted name stands in the code of a source other than the
    // setter. How the name is used there is not looked at.
    std::set<std::string> read;
    for (const char* top : {"src", "app"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator{root / top}) {
            const auto ext = entry.path().extension();
            // The setter quotes every name it sets, so scanning it would make each switch look
            // read.
            if (!entry.is_regular_file() || entry.path() == setter ||
                (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".hpp" && ext != ".inc")) {
                continue;
            }
            read.merge(QuotedSwitches(entry.path()));
        }
    }

    std::map<std::string, std::string> listed; // name to reason
    std::vector<std::string> problems;
    std::ifstream list{root / "tools" / "unread_switches.txt"};
    ASSERT_TRUE(list) << "tools/unread_switches.txt";
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A line is "NAME: reason". Without a colon the whole line is the name and the reason is
        // empty, which is reported below, as is a reason of spaces alone.
        const auto colon = line.find(':');
        const std::string name = line.substr(0, colon);
        const std::string reason =
            colon == std::string::npos ? std::string{} : line.substr(colon + 1);
        if (reason.find_first_not_of(' ') == std::string::npos) {
            problems.push_back(name + ": listed without a reason");
        } else if (!set_by_settings.contains(name)) {
            problems.push_back(name + ": listed, but the settings do not set it");
        } else if (read.contains(name)) {
            problems.push_back(name + ": listed, but the program reads it");
        }
        // Entered even after a problem was noted, so the loop below does not report the same name
        // again as unlisted.
        listed.emplace(name, reason);
    }
    for (const auto& name : set_by_settings) {
        if (!read.contains(name) && !listed.contains(name)) {
            problems.push_back(name + ": set by the settings, read by nothing and not listed");
        }
    }
    EXPECT_EQ(problems, std::vector<std::string>{});
}

TEST_F(EnvSwitchTest, ScriptModeNeedsANonEmptyScriptName) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {"/tmp/steps.txt", true}};
    for (const auto& [text, on] : cases) {
        ::Test::ScopedEnv env("VANTOR_TEST_SCRIPT", text);
        // Needed on each pass, or the script name set last would be judged by a table read while
        // the variable was unset.
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(Common::IsTestScriptMode(), on) << text.value_or("(unset)");
    }
}

} // namespace
