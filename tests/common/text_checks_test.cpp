/*
 * Runs tables of short texts through the UTF-8 check and through the two counters of nesting
 * depth. A text that is JSON goes to both counters, which may differ on it; one that is not goes
 * to the TOML counter alone. The end covers the counters' limit and the combined check of a TOML
 * text.
 */
#include "common/text_checks.h"
#include <gtest/gtest.h>
#include <optional>

namespace {

TEST(TextChecks, Utf8) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The bad cases sit close to good ones: F4 8F BF BF is U+10FFFF, the last code point, and F4
    // 90 80 80 would be the one after it. C0 AF spells a slash in two bytes where one is enough,
    // and ED A0 80 is the surrogate U+D800.
    const Case cases[] = {
        {"ascii", "plain [text] = 1", true},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "'\xA7'", false},
        {"cut at the end", "ok \xE2\x82", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"continuation missing", "\xC3(", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::IsValidUtf8(c.text), c.valid);
    }
}

TEST(TextChecks, NestingDepths) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> json; // none: not JSON
        std::size_t toml;
    };
    // In "[1] [[[[[[" the JSON counter ends with the first value at depth 1, while the TOML
    // counter reads on to the six open brackets. The three dots of a.b.c.d give 3, as do the
    // bracket and two dots of [a.b.c].
    const Case cases[] = {
        {"flat", R"({"a": 1, "b": "x"})", 1, 1},
        {"brackets in strings do not count", R"({"a": "[[[{{{", "b\"[[": ["]]]"]})", 2, 2},
        {"trailing text after the first value is not read", "[1] [[[[[[", 1, 6},
        {"nested", "[[[[1]]]]", 4, 4},
        // TOML only: dotted keys and table names nest too; floats and dates do not.
        {"dotted key", "a.b.c.d = 1.5\n", {}, 3},
        {"table header", "[a.b.c]\nx = 2024-01-01T00:00:00.5Z\n", {}, 3},
        {"inline table", "x = {a.b = 1, c.d.e = [1.5, 2.5]}\n", {}, 3},
        {"comments and literal strings", "# [[[[\nx = '[[[' # [[[\ny = '''\n[[[\n'''\n", {}, 0},
        {"multi-line array", "x = [\n  1.5,\n  [2],\n]\n", {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.json) {
            EXPECT_EQ(Common::JsonNestingDepth(c.text), *c.json);
        }
        EXPECT_EQ(Common::TomlNestingDepth(c.text), c.toml);
    }
    // Counting stops past the limit, so a huge document costs no more than the limit.
    EXPECT_EQ(Common::JsonNestingDepth(std::string(1'000'000, '['), 64), 65u);
    // 65 is the limit plus one: it says "too deep" and not how deep, which would be a million.
    EXPECT_EQ(Common::TomlNestingDepth("x = " + std::string(1'000'000, '['), 64), 65u);
    // No value means the text is accepted; the text below holds a lone continuation byte and gets
    // one.
    EXPECT_TRUE(Common::CheckTomlText("[General]\nx = [[1]]\n") == std::nullopt);
    EXPECT_NE(Common::CheckTomlText("'\xA7'"), std::nullopt);
}

} // namespace
