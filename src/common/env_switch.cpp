#include "common/env_switch.h"
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace Common {

namespace {

struct SwitchCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::optional<std::string>> values;
};

SwitchCache& Cache() {
    static SwitchCache cache;
    return cache;
}

} // namespace

std::optional<std::string> GetEnvSwitch(std::string_view name) {
    auto& cache = Cache();
    std::scoped_lock lock{cache.mutex};
    std::string key{name};
    if (const auto it = cache.values.find(key); it != cache.values.end()) {
        return it->second;
    }
    std::optional<std::string> value;
    if (const char* text = std::getenv(key.c_str()); text != nullptr) {
        value = text;
    }
    cache.values.emplace(std::move(key), value);
    return value;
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

void ClearEnvSwitchCache() {
    auto& cache = Cache();
    std::scoped_lock lock{cache.mutex};
    cache.values.clear();
}

bool IsTestScriptMode() {
    const auto text = GetEnvSwitch("VANTOR_TEST_SCRIPT");
    return text && !text->empty();
}

} // namespace Common
