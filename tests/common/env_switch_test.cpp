#include "common/env_switch.h"
#include "support/test_env.h"
#include <gtest/gtest.h>

namespace {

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
    const Case cases[] = {
        {nullptr, false, true}, {"", false, true},    {"1", true, true},    {"1yes", true, true},
        {"0", false, false},    {"0x", false, false}, {"yes", false, true}, {"true", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        ::Test::ScopedEnv env("VANTOR_TEST_FLAG",
                              c.text ? std::optional<std::string>(c.text) : std::nullopt);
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

TEST_F(EnvSwitchTest, ValueIsReadOnce) {
    ::Test::ScopedEnv first("VANTOR_TEST_COUNT", "4");
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_COUNT", 0), 4);
    ::Test::ScopedEnv later("VANTOR_TEST_COUNT", "9");
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_COUNT", 0), 4);
    EXPECT_EQ(Common::GetEnvSwitchNumber("VANTOR_TEST_UNSET_SWITCH", 5), 5);
    EXPECT_FALSE(Common::GetEnvSwitch("VANTOR_TEST_UNSET_SWITCH").has_value());
}

TEST_F(EnvSwitchTest, ScriptModeNeedsANonEmptyScriptName) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false}, {"/tmp/steps.txt", true}};
    for (const auto& [text, on] : cases) {
        ::Test::ScopedEnv env("VANTOR_TEST_SCRIPT", text);
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(Common::IsTestScriptMode(), on) << text.value_or("(unset)");
    }
}

} // namespace
