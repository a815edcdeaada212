#include "common/env_switch.h"
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

extern char** environ;

namespace Common {

namespace {

constexpr std::string_view SwitchPrefix = "VANTOR_";

struct SwitchTable {
    std::mutex mutex;
    bool taken = false;
    /// Name to its current text, which lives in `texts`.
    std::map<std::string, const std::string*, std::less<>> values;
    /// Every text ever set, never freed: GetEnvSwitchText hands out pointers into it.
    std::deque<std::string> texts;
    /// The environment as the snapshot saw it: the array and each entry's address. Any
    /// setenv, putenv or unsetenv changes one of them.
    char** seen_environ = nullptr;
    std::vector<char*> seen_entries;

    void Put(std::string_view name, std::string_view value) {
        const std::string* text = &texts.emplace_back(value);
        if (const auto it = values.find(name); it != values.end()) {
            it->second = text;
        } else {
            values.emplace(std::string{name}, text);
        }
    }

    void TakeLocked() {
        values.clear();
        seen_environ = environ;
        seen_entries.clear();
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            seen_entries.push_back(*entry);
            const std::string_view line{*entry};
            const auto equals = line.find('=');
            if (line.starts_with(SwitchPrefix) && equals != std::string_view::npos) {
                Put(line.substr(0, equals), line.substr(equals + 1));
            }
        }
        taken = true;
    }

    /// The lock, with the snapshot taken.
    std::unique_lock<std::mutex> Lock() {
        std::unique_lock lock{mutex};
        if (!taken) {
            TakeLocked();
        }
        return lock;
    }
};

SwitchTable& Table() {
    // Never destroyed: a thread may still ask while the process ends.
    static SwitchTable* const table = new SwitchTable;
    return *table;
}

} // namespace

void SnapshotEnvSwitches() {
    [[maybe_unused]] const auto lock = Table().Lock();
}

bool EnvironmentWrittenSinceSnapshot() {
    auto& table = Table();
    const auto lock = table.Lock();
    if (environ != table.seen_environ) {
        return true;
    }
    std::size_t count = 0;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry, ++count) {
        if (count >= table.seen_entries.size() || table.seen_entries[count] != *entry) {
            return true;
        }
    }
    return count != table.seen_entries.size();
}

std::optional<std::string> GetEnvSwitch(std::string_view name) {
    if (const char* text = GetEnvSwitchText(name)) {
        return std::string{text};
    }
    return std::nullopt;
}

const char* GetEnvSwitchText(std::string_view name) {
    auto& table = Table();
    const auto lock = table.Lock();
    const auto it = table.values.find(name);
    return it == table.values.end() ? nullptr : it->second->c_str();
}

void SetEnvSwitch(std::string_view name, std::string_view value) {
    auto& table = Table();
    const auto lock = table.Lock();
    table.Put(name, value);
}

bool SetEnvSwitchDefault(std::string_view name, std::string_view value) {
    auto& table = Table();
    const auto lock = table.Lock();
    if (table.values.contains(name)) {
        return false;
    }
    table.Put(name, value);
    return true;
}

std::vector<std::pair<std::string, std::string>> ListEnvSwitches() {
    auto& table = Table();
    const auto lock = table.Lock();
    std::vector<std::pair<std::string, std::string>> list;
    list.reserve(table.values.size());
    for (const auto& [name, text] : table.values) {
        list.emplace_back(name, *text);
    }
    return list;
}

bool IsEnvSwitchOn(std::string_view name, bool default_value) {
    const auto value = GetEnvSwitch(name);
    if (!value || value->empty()) {
        return default_value;
    }
    switch ((*value)[0]) {
    case '1':
        return true;
    case '0':
        return false;
    default:
        return default_value;
    }
}

std::optional<s64> ParseEnvNumber(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    s64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

std::optional<s64> GetEnvSwitchNumber(std::string_view name) {
    const auto value = GetEnvSwitch(name);
    if (!value) {
        return std::nullopt;
    }
    return ParseEnvNumber(*value);
}

void SetEnvSwitchForTesting(std::string_view name, std::optional<std::string_view> value) {
    auto& table = Table();
    const auto lock = table.Lock();
    if (value) {
        table.Put(name, *value);
    } else if (const auto it = table.values.find(name); it != table.values.end()) {
        table.values.erase(it);
    }
}

void ClearEnvSwitchCache() {
    auto& table = Table();
    std::scoped_lock lock{table.mutex};
    table.TakeLocked();
}

bool IsTestScriptMode() {
    const auto text = GetEnvSwitch("VANTOR_TEST_SCRIPT");
    return text && !text->empty();
}

} // namespace Common
