// The check a settings text passes before Dear ImGui reads it. Dear ImGui trusts what it reads:
// a table entry's column count sizes its allocation, and every entry is found by a linear
// walk over the ones before it. The check keeps the entries Dear ImGui can read safely, in
// their order, and says what it left out. No ImGui context is needed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ImGui::Core {

/// At most this many window entries and this many table entries are kept (the overlay has a
/// handful of each); the later ones are left out.
constexpr std::size_t MaxIniWindows = 256;
constexpr std::size_t MaxIniTables = 256;
/// The largest settings file read; a bigger one is not the overlay's.
constexpr std::size_t MaxIniBytes = std::size_t{1} << 20;

struct IniCheck {
    /// The text Dear ImGui may read: the kept entries with their lines, in the file's order.
    std::string text;
    /// Entries (and stray lines) left out; comments and blank lines do not count.
    std::size_t dropped = 0;
    /// What the first one left out was, for the log.
    std::string first_problem;
};

/// Splits text into lines as Dear ImGui does ('\n' or '\r' ends a line) and keeps the
/// "[Window][name]" entries and the "[Table][0xID,COLUMNS]" entries whose column count is 1 to
/// Dear ImGui's column limit, each within its cap. Anything else is left out with its lines.
IniCheck CheckIniText(std::string_view text);

/// What the overlay writes of Dear ImGui's settings text, so that the next start reads it
/// whole: the entries CheckIniText would keep, within its caps and `max_bytes` together. When
/// not all fit, the entries whose header line is one of `first` (what this session showed)
/// are kept before the others; each group keeps the text's order, and so does the result.
IniCheck BoundIniText(std::string_view text, std::span<const std::string> first,
                      std::size_t max_bytes = MaxIniBytes);

} // namespace ImGui::Core
