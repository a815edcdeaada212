// A line is one of: blank or a ';' comment (skipped), an entry header "[Type][Name]" (the
// first ']' ends the type, the next '[' starts the name, the line's last ']' ends it), or a
// data line of the entry above it. Dear ImGui reads these the same way; its table reader takes
// the name as "0x%08X,%d" and allocates for that many columns, so only a plain form with a
// count it can hold is kept. A line holding a NUL byte, a header Dear ImGui would not take and
// the data lines of a left-out entry are left out too: Dear ImGui would give those lines to
// the entry before them.

#include "imgui/ini_check.h"

#include <optional>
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

} // namespace

IniCheck CheckIniText(std::string_view text) {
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
            if (windows < MaxIniWindows) {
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
            } else if (tables < MaxIniTables) {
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

} // namespace ImGui::Core
