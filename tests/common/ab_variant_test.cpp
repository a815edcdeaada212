/*
 * Checks that IsAbVariant compares its argument with the whole value of VANTOR_AB and reads the
 * variable again after it has changed.
 */
#include "common/ab_variant.h"
#include "support/test_env.h"
#include <gtest/gtest.h>

namespace {

TEST(AbVariant, MatchesTheWholeNameAndReadsTheVariableEachTime) {
    {
        ::Test::ScopedEnv unset("VANTOR_AB", std::nullopt);
        EXPECT_FALSE(Common::IsAbVariant(""));
        EXPECT_FALSE(Common::IsAbVariant("abc"));
    }
    ::Test::ScopedEnv env("VANTOR_AB", "abc");
    struct Case {
        const char* name;
        bool want;
    };
    constexpr Case Cases[] = {{"abc", true}, {"ab", false}, {"abcd", false}, {"", false}};
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::IsAbVariant(c.name), c.want);
    }
    ::Test::ScopedEnv changed("VANTOR_AB", "");
    // A variable set to nothing differs from an unset one: the empty name matches here but did not
    // above.
    EXPECT_TRUE(Common::IsAbVariant(""));
    EXPECT_FALSE(Common::IsAbVariant("abc"));
}

} // namespace
