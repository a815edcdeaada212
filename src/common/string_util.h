#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace Common {

/// A copy of text with every byte passed through the C library's tolower in the "C" locale,
/// so only the letters A to Z change; the length stays the same.
inline std::string ToLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return out;
}

} // namespace Common
