// The boxes' text wrapping: no line wider than the limit, every word and line break kept, a
// word longer than a line split without cutting a UTF-8 character.
#include "sdl_window/message_box.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Frontend::WrapMessageText;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) {
            return lines;
        }
        at = end + 1;
    }
}

std::size_t CodePoints(const std::string& line) {
    std::size_t count = 0;
    for (const char c : line) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

TEST(MessageBox, LongLinesAreWrappedAtSpacesAndLongWordsSplit) {
    struct Case {
        const char* name;
        std::string text;
        std::string wrapped; ///< at 10 columns
    };
    const Case cases[] = {
        {"short lines as they are", "Game over\n\nok", "Game over\n\nok"},
        {"at the last space within", "one two three four", "one two\nthree four"},
        {"a space right at the limit", "0123456789 ab", "0123456789\nab"},
        {"a word past the limit", "/a/long/path/name here", "/a/long/pa\nth/name\nhere"},
        {"UTF-8 counted by character",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n"
         "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WrapMessageText(c.text, 10), c.wrapped);
    }
}

// The first box of a start without a game folder was one line of 152 characters, wider than
// a 1280-pixel screen.
TEST(MessageBox, TheFolderPromptFitsTheBoxWidthWithEveryWordKept) {
    const std::string text =
        "Select the folder of your Vantor Emberlin game dump (CUSA51807 or CUSA51826). Select "
        "the folder containing the game, or its CUSA folder with eboot.bin inside.\n\nThis is "
        "asked only once for this build.";
    const std::string wrapped = WrapMessageText(text);
    for (const std::string& line : Lines(wrapped)) {
        EXPECT_LE(CodePoints(line), Frontend::MessageColumns) << line;
    }
    EXPECT_GE(Lines(wrapped).size(), 5u);
    // The breaks it added are spaces of the text.
    std::string joined = wrapped;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        const bool paragraph =
            (i > 0 && wrapped[i - 1] == '\n') || (i + 1 < wrapped.size() && wrapped[i + 1] == '\n');
        if (wrapped[i] == '\n' && !paragraph) {
            joined[i] = ' ';
        }
    }
    EXPECT_EQ(joined, text);
}

} // namespace
