/*
 * Edits settings held in memory as a list of lines, so that one key can change while comments,
 * blank lines and other keys stay as they are. Reading and writing both ask IniLineValue which
 * lines hold a key and both search from the end, so they agree on the line that counts. Writing
 * tries three places in turn: the key's own line, the end of its section, then a new section at
 * the end of the list. Nothing here touches the disk; the caller reads and writes the file.
 */
#include "app/launcher/ini_editor.h"

#include <fmt/format.h>
#include "app/game_folder.h"

namespace App::Launcher {

namespace {

std::string_view Trim(std::string_view text) {
    constexpr std::string_view blanks{" \t\r"};
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> GetIniValue(const std::vector<std::string>& lines,
                                       std::string_view key) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (auto value = IniLineValue(*line, key)) {
            return value;
        }
    }
    return std::nullopt;
}

// The key must be given in lower case, as IniLineValue compares it with a lower-cased one.
void SetIniValue(std::vector<std::string>& lines, std::string_view section, std::string_view key,
                 std::string_view value, std::string_view comment) {
    std::string new_line = fmt::format("{} = {}", key, value);
    for (std::size_t last = lines.size(); last-- > 0;) {
        if (!IniLineValue(lines[last], key)) {
            continue;
        }
        lines[last] = std::move(new_line);
        // The key's earlier lines go: the file says one thing for it.
        std::vector<std::string> kept;
        kept.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Index last already holds the new line and has to stay. Setting a to 4 in "a=1",
            // "b=2", "a=3" leaves "b=2", "a = 4".
            if (i >= last || !IniLineValue(lines[i], key)) {
                kept.push_back(std::move(lines[i]));
            }
        }
        lines = std::move(kept);
        return;
    }
    const std::string header = fmt::format("[{}]", section);
    std::vector<std::string> block;
    if (!comment.empty()) {
        block.push_back(fmt::format("; {}", comment));
    }
    block.push_back(std::move(new_line));

    for (std::size_t at = 0; at < lines.size(); ++at) {
        if (!EqualsIgnoringCase(Trim(lines[at]), header)) {
            continue;
        }
        // Starting at the header puts the block right under it when the section is empty. Blank
        // lines that end the section stay below the block, before the next header.
        std::size_t last = at;
        for (std::size_t next = at + 1; next < lines.size(); ++next) {
            const std::string_view trimmed = Trim(lines[next]);
            if (trimmed.starts_with('[')) {
                break;
            }
            if (!trimmed.empty()) {
                last = next;
            }
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), block.begin(),
                     block.end());
        return;
    }
    if (!lines.empty() && !Trim(lines.back()).empty()) {
        lines.emplace_back();
    }
    lines.push_back(header);
    lines.insert(lines.end(), block.begin(), block.end());
}

} // namespace App::Launcher
