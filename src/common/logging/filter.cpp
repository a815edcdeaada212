#include <map>
#include <string>
#include "common/logging/filter.h"
#include "common/logging/log.h"

namespace Common::Log {

namespace {
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}
} // namespace

Level ParseLevelWord(std::string_view word) noexcept {
    struct Word {
        std::string_view text;
        Level level;
    };
    static constexpr Word Words[] = {
        {"trace", Level::Trace},     {"debug", Level::Debug},       {"info", Level::Info},
        {"warning", Level::Warning}, {"warn", Level::Warning},      {"error", Level::Error},
        {"err", Level::Error},       {"critical", Level::Critical}, {"off", Level::Off},
    };
    for (const auto& entry : Words) {
        if (EqualsNoCase(word, entry.text)) {
            return entry.level;
        }
    }
    return Level::Off;
}

std::array<Level, NumClasses> ComputeClassLevels(bool enable, std::string_view filter,
                                                 const std::function<void()>& on_bad_item) {
    std::array<Level, NumClasses> levels;
    if (!enable) {
        levels.fill(Level::Off);
        return levels;
    }

    Level default_level = Level::Info;
    std::map<std::string, Level, std::less<>> by_name;
    // Every blank ends an item, so doubled and trailing blanks give empty (malformed) items.
    std::size_t pos = 0;
    while (pos < filter.size()) {
        const std::size_t blank = filter.find(' ', pos);
        const std::size_t end = blank == std::string_view::npos ? filter.size() : blank;
        const std::string_view item = filter.substr(pos, end - pos);
        pos = blank == std::string_view::npos ? filter.size() : blank + 1;
        if (blank != std::string_view::npos && pos == filter.size()) {
            // A trailing blank: one more empty item after it.
            if (on_bad_item) {
                on_bad_item();
            }
        }

        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos ||
            item.find(':', colon + 1) != std::string_view::npos) {
            if (on_bad_item) {
                on_bad_item();
            }
            continue;
        }
        const std::string_view name = item.substr(0, colon);
        const Level level = ParseLevelWord(item.substr(colon + 1));
        if (name.starts_with('*')) {
            default_level = level;
        } else {
            by_name.insert_or_assign(std::string{name}, level);
        }
    }

    for (u32 i = 0; i < NumClasses; ++i) {
        const auto it = by_name.find(GetLogClassName(i));
        levels[i] = it != by_name.end() ? it->second : default_level;
    }
    return levels;
}

} // namespace Common::Log
