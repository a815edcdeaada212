// A line is one of: blank or a ';' comment (skipped), an entry header "[Type][Name]" (the
// first ']' ends the type, the next '[' starts the name, the line's last ']' ends it), or a
// data line of the entry above it. Dear ImGui reads these the same way; its table reader takes
// the name as "0x%08X,%d" and allocates for that many columns, so only a plain form with a
// count it can hold is kept. A line holding a NUL byte, a header Dear ImGui would not take and
// the data lines of a left-out entry are left out too: Dear ImGui would give those lines to
// the entry before them. The writer's bound takes the checked text apart again at its
// header lines (every line there is a header or a data line of a kept entry) and keeps whole
// entries.

#include "imgui/ini_check.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>
#include <fmt/format.h>
#include <imgui_internal.h>

namespace ImGui::Core {

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The column count of a table entry's name "0x<1-8 hex digits>,<count>", or -1 when the
/// name has another form (or a count of more than nine digits).
long long TableColumns(std::string_view name) {
    if (name.size() < 2 || name.substr(0, 2) != "0x") {
        return -1;
    }
    std::size_t at = 2;
    while (at < name.size() && IsHexDigit(name[at])) {
        ++at;
    }
    if (at == 2 || at - 2 > 8 || at == name.size() || name[at] != ',') {
        return -1;
    }
    const std::string_view count = name.substr(at + 1);
    if (count.empty() || count.size() > 9) {
        return -1;
    }
    long long value = 0;
    for (const char c : count) {
        if (!IsDigit(c)) {
            return -1;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

struct Header {
    std::string_view type;
    std::string_view name;
};

/// The type and name of a header line as Dear ImGui splits them; nothing when it would
/// ignore the line.
std::optional<Header> SplitHeader(std::string_view line) {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') {
        return std::nullopt;
    }
    const std::string_view inner = line.substr(1, line.size() - 2);
    const auto type_end = inner.find(']');
    if (type_end == std::string_view::npos) {
        return std::nullopt;
    }
    const auto name_start = inner.find('[', type_end + 1);
    if (name_start == std::string_view::npos) {
        return std::nullopt;
    }
    return Header{inner.substr(0, type_end), inner.substr(name_start + 1)};
}

/// CheckIniText with caps of its caller's.
IniCheck CheckWithCaps(std::string_view text, std::size_t max_windows, std::size_t max_tables) {
    IniCheck check;
    std::size_t windows = 0;
    std::size_t tables = 0;
    bool keeping = false; // the data lines belong to a kept entry
    const auto drop = [&](std::string problem) {
        if (check.dropped++ == 0) {
            check.first_problem = std::move(problem);
        }
    };

    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find_first_of("\r\n", at);
        const std::string_view line =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (line.empty() || line.front() == ';') {
            continue;
        }
        if (line.find('\0') != std::string_view::npos) {
            drop("a line holds a NUL byte");
            keeping = false;
            continue;
        }
        if (line.front() != '[') {
            if (keeping) {
                check.text.append(line).push_back('\n');
            } else {
                drop(fmt::format("\"{:.64}\" belongs to no entry", line));
            }
            continue;
        }
        const auto header = SplitHeader(line);
        keeping = false;
        if (!header) {
            drop(fmt::format("\"{:.64}\" is not an entry header", line));
        } else if (header->type == "Window") {
            if (windows < max_windows) {
                ++windows;
                keeping = true;
            } else {
                drop(fmt::format("more than {} window entries", MaxIniWindows));
            }
        } else if (header->type == "Table") {
            const long long columns = TableColumns(header->name);
            if (columns < 1 || columns > IMGUI_TABLE_MAX_COLUMNS) {
                drop(fmt::format("\"{:.64}\" is not a table of 1 to {} columns", line,
                                 IMGUI_TABLE_MAX_COLUMNS));
            } else if (tables < max_tables) {
                ++tables;
                keeping = true;
            } else {
                drop(fmt::format("more than {} table entries", MaxIniTables));
            }
        } else {
            drop(fmt::format("\"{:.64}\" is of a kind the overlay does not write", line));
        }
        if (keeping) {
            check.text.append(line).push_back('\n');
        }
    }
    return check;
}

} // namespace

IniCheck CheckIniText(std::string_view text) {
    return CheckWithCaps(text, MaxIniWindows, MaxIniTables);
}

IniCheck BoundIniText(std::string_view text, std::span<const std::string> first,
                      std::size_t max_bytes) {
    IniCheck sound = CheckWithCaps(text, SIZE_MAX, SIZE_MAX);
    struct Entry {
        std::string_view text; ///< the header line and its data lines
        bool window;
        bool first;
        bool kept = false;
    };
    const std::unordered_set<std::string_view> first_headers(first.begin(), first.end());
    std::vector<Entry> entries;
    const std::string_view all = sound.text;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find("\n[", at);
        end = end == std::string_view::npos ? all.size() : end + 1;
        const std::string_view entry = all.substr(at, end - at);
        const std::string_view header = entry.substr(0, entry.find('\n'));
        entries.push_back({entry, header.starts_with("[Window]"), first_headers.contains(header)});
        at = end;
    }
    IniCheck bound;
    bound.dropped = sound.dropped;
    bound.first_problem = std::move(sound.first_problem);
    const auto drop = [&](std::string problem) {
        if (bound.dropped++ == 0) {
            bound.first_problem = std::move(problem);
        }
    };
    std::size_t windows = 0;
    std::size_t tables = 0;
    std::size_t bytes = 0;
    for (const bool pass_first : {true, false}) {
        for (Entry& e : entries) {
            if (e.first != pass_first) {
                continue;
            }
            std::size_t& count = e.window ? windows : tables;
            const std::size_t cap = e.window ? MaxIniWindows : MaxIniTables;
            // Each entry is written with a blank line after it.
            if (count >= cap) {
                drop(fmt::format("more than {} {} entries", cap, e.window ? "window" : "table"));
            } else if (e.text.size() + 1 > max_bytes - bytes) {
                drop(fmt::format("the text would be over {} bytes", max_bytes));
            } else {
                ++count;
                bytes += e.text.size() + 1;
                e.kept = true;
            }
        }
    }
    bound.text.reserve(bytes);
    for (const Entry& e : entries) {
        if (e.kept) {
            bound.text.append(e.text).push_back('\n');
        }
    }
    return bound;
}

} // namespace ImGui::Core
