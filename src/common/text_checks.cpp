/*
 * Scans raw text in single passes, building no document tree, to find out whether its bytes are
 * well-formed UTF-8 and how deeply its JSON or TOML brackets nest. The two depth scans keep just
 * enough state to tell structure from string contents, and stop early once the count passes the
 * caller's limit. CheckTomlText joins the encoding check and the TOML scan, returning a message
 * for the first one that fails. No state outlives a call.
 */
#include "common/text_checks.h"
#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace Common {

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The lead byte gives the sequence length, its payload bits and the smallest code that
        // needs that length. A stray continuation byte (0x80 to 0xBF) matches no pattern and is
        // refused.
        std::size_t length;
        char32_t code;
        char32_t minimum;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop below, which reads p[1] to p[length - 1] without checking the
        // end.
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms, surrogates and codes past Unicode's end: C0 80 decodes to 0,
        // below 0x80; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

// Returns at most limit + 1, so a larger result means "too deep", not the full depth. Bracket
// kinds are not matched against each other.
std::size_t JsonNestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '"':
            // Skip the string, escapes included; an unterminated one ends the scan.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    ++i;
                }
            }
            break;
        case '[':
        case '{':
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) {
                return deepest;
            }
            break;
        case ']':
        case '}':
            // The zero test comes first so that a stray closing bracket cannot wrap the unsigned
            // depth.
            if (depth == 0 || --depth == 0) {
                return deepest; // the first value is complete; the parser ignores the rest
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::size_t TomlNestingDepth(std::string_view text, std::size_t limit) {
    // Open brackets, innermost last; a table header's brackets count as well.
    std::vector<char> open;
    // In a key (before its '='), the parts seen so far past the first.
    bool in_key = true;
    std::size_t key_dots = 0;
    std::size_t deepest = 0;
    // Dots in a key count as levels on top of the open brackets: [a.b] gives 1 + 1 = 2.
    const auto note = [&] { deepest = std::max(deepest, open.size() + key_dots); };
    const auto starts = [&](std::size_t at, std::string_view token) {
        return text.substr(at, token.size()) == token;
    };
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        switch (c) {
        case '#':
            // Stops before the line break, so the main loop still handles it as the end of the
            // line.
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
            }
            break;
        case '"':
        case '\'': {
            const bool basic = c == '"';
            const std::string_view triple = basic ? "\"\"\"" : "'''";
            if (starts(i, triple)) {
                const auto close = text.find(triple, i + 3);
                // Escaped quotes inside a basic multi-line string only end it early, which
                // can make the count larger, never smaller than the nesting really is.
                i = close == std::string_view::npos ? text.size() : close + 2;
            } else {
                for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
                    if (basic && text[i] == '\\') {
                        ++i;
                    }
                }
            }
            break;
        }
        case '[':
        case '{':
            open.push_back(c);
            if (c == '{') {
                in_key = true;
                key_dots = 0;
            }
            note();
            break;
        case ']':
        case '}':
            if (!open.empty()) {
                open.pop_back();
            }
            break;
        case '.':
            if (in_key) {
                ++key_dots;
                note();
            }
            break;
        case '=':
            // Dots from here on belong to the value, as in 1.5, and must not count.
            in_key = false;
            key_dots = 0;
            break;
        case ',':
            // A comma starts a new key only in an inline table; in an array it separates values.
            if (!open.empty() && open.back() == '{') {
                in_key = true;
                key_dots = 0;
            }
            break;
        case '\n':
            // A new line outside arrays starts a key or a table header.
            if (std::none_of(open.begin(), open.end(), [](char b) { return b == '['; })) {
                in_key = true;
                key_dots = 0;
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::optional<std::string> CheckTomlText(std::string_view text) {
    if (!IsValidUtf8(text)) {
        return std::string{"the file is not valid UTF-8"};
    }
    if (TomlNestingDepth(text) > MaxDocumentNesting) {
        return fmt::format("the file is nested deeper than {} levels", MaxDocumentNesting);
    }
    return std::nullopt;
}

} // namespace Common
