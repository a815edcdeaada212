// Host overrides. The table is built once under std::call_once and then only read, so
// lookups take no lock.

#include "core/libraries/network/http_overrides.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/string_util.h"
#include "common/text_checks.h"
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace Libraries::Http {

namespace {

// Loads a JSON object of string values into a hash table and rewrites a connection's scheme, host
// and port by the first of four keys found in it. The file's text goes through
// ParseHostOverridesJson, which hands each value to ParseHostOverrideValue, and the finished table
// is published through one atomic pointer. ApplyHostOverride fetches that table and leaves the
// matching to ApplyHostOverrideWith. A load that fails still publishes an empty table, so
// connections then keep their own targets.
constexpr std::size_t MaxOverridesFile = 1024 * 1024;

/// The DOM builder of the JSON library, keeping the parser's message instead of throwing.
class QuietDomParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit QuietDomParser(nlohmann::json& root)
        : nlohmann::detail::json_sax_dom_parser<nlohmann::json>(root, false) {}

    // Hides the base class's handler instead of overriding a virtual one, so sax_parse must be
    // given a QuietDomParser pointer. Returning false ends the parse and becomes sax_parse's own
    // result.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        message = ex.what();
        return false;
    }

    std::string message;
};

// Atomic because ReloadHostOverridesForTests can swap the table while another thread looks up a
// host.
std::atomic<const HostOverrideTable*> g_table{nullptr};
std::once_flag g_load_once;

// Returns a heap table that is never null and never freed, since references to it are held without
// a lock.
const HostOverrideTable* LoadHostOverrideState() {
    auto* table = new HostOverrideTable;
    std::string path;
    // A variable that is set but empty counts as unset and falls back to the user folder.
    if (const char* env = Common::GetEnvSwitchText("VANTOR_HTTP_HOST_OVERRIDES_JSON");
        env != nullptr && *env != '\0') {
        path = env;
    } else {
        path = (Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "host_overrides.json")
                   .string();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return table;
    }
    std::string text;
    // One byte more than the limit is asked for, so an oversized file shows without trusting a
    // reported size: 1048576 bytes pass, while anything longer fills the buffer to 1048577 and is
    // refused.
    text.resize(MaxOverridesFile + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > MaxOverridesFile) {
        LOG_ERROR(Lib_Http, "host overrides JSON parse failed: the file is larger than {} bytes",
                  MaxOverridesFile);
    } else {
        *table = ParseHostOverridesJson(text);
    }
    LOG_INFO(Lib_Http, "loaded {} host override entries from {}", table->size(), path);
    return table;
}

const HostOverrideTable& Table() {
    // Threads that arrive during the first load wait here until the pointer is stored, so the load
    // below never yields null.
    std::call_once(g_load_once, [] { g_table.store(LoadHostOverrideState()); });
    return *g_table.load();
}

} // namespace

std::optional<u32> ReadUnsignedNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t start = i;
    u64 value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<u64>(text[i] - '0');
        // Checked after each digit, which keeps the 64-bit value from overflowing however long the
        // text is: 4294967295 passes, 4294967296 does not.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
        ++i;
    }
    // A minus sign is tolerated only before zero, so "-0" gives 0 and "-1" gives nullopt.
    if (i == start || (negative && value != 0)) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

HostOverrideEntry ParseHostOverrideValue(std::string_view value) {
    HostOverrideEntry entry;
    std::string_view rest = value;
    if (value.size() >= 3) {
        if (const auto sep = value.find("://"); sep != std::string_view::npos) {
            const std::string scheme = Common::ToLower(value.substr(0, sep));
            if (scheme == "http" || scheme == "https") {
                entry.scheme = scheme;
            }
            rest = value.substr(sep + 3);
        }
    }
    const auto colon = rest.find(':');
    entry.host = std::string{rest.substr(0, colon)};
    if (colon != std::string_view::npos) {
        const auto port = ReadUnsignedNumber(rest.substr(colon + 1));
        // An out-of-range port such as 70000 leaves 0, and the host is still used.
        if (port && *port >= 1 && *port <= 65535) {
            entry.port = static_cast<u16>(*port);
        }
    }
    return entry;
}

HostOverrideTable ParseHostOverridesJson(std::string_view text) {
    HostOverrideTable table;
    if (Common::JsonNestingDepth(text) > Common::MaxDocumentNesting) {
        LOG_ERROR(Lib_Http, "host overrides JSON parse failed: nested deeper than {} levels",
                  Common::MaxDocumentNesting);
        return table;
    }
    nlohmann::json root;
    QuietDomParser parser{root};
    // The last two arguments make text after the root value an error and allow no comments in the
    // file.
    const bool ok = nlohmann::json::sax_parse(text, &parser, nlohmann::json::input_format_t::json,
                                              true, false);
    if (!ok) {
        LOG_ERROR(Lib_Http, "host overrides JSON parse failed: {}", parser.message);
        return table;
    }
    if (!root.is_object()) {
        LOG_ERROR(Lib_Http, "host overrides JSON root must be an object");
        return table;
    }
    for (const auto& [name, value] : root.items()) {
        // Names with a leading underscore are passed over without a log line, so they can hold
        // notes.
        if (!name.empty() && name[0] == '_') {
            continue;
        }
        if (!value.is_string()) {
            LOG_ERROR(Lib_Http, "host overrides JSON: value for '{}' is not a string; skipped",
                      name);
            continue;
        }
        const auto& text_value = value.get_ref<const std::string&>();
        if (text_value.empty()) {
            LOG_ERROR(Lib_Http, "host overrides JSON: value for '{}' is empty; skipped", name);
            continue;
        }
        table[name] = ParseHostOverrideValue(text_value);
    }
    return table;
}

void ApplyHostOverrideWith(const HostOverrideTable& table, std::string& scheme,
                           std::string& host, u16& port, bool& is_https) {
    if (table.empty()) {
        return;
    }
    const std::string port_text = std::to_string(port);
    const std::string keys[] = {scheme + "://" + host + ":" + port_text, host + ":" + port_text,
                                host, "*"};
    const HostOverrideEntry* entry = nullptr;
    const std::string* matched = nullptr;
    for (const auto& key : keys) {
        if (auto it = table.find(key); it != table.end()) {
            entry = &it->second;
            matched = &key;
            break;
        }
    }
    if (entry == nullptr) {
        return;
    }
    // The parameters are overwritten below, while the port choice and the log line still need the
    // old values.
    const std::string old_scheme = scheme;
    const std::string old_host = host;
    const u16 old_port = port;
    host = entry->host;
    if (!entry->scheme.empty()) {
        scheme = entry->scheme;
        is_https = entry->scheme == "https";
    }
    if (entry->port != 0) {
        // Without a port in the entry, a changed scheme moves only the default port: http on 80
        // becomes https on 443, but http on 8080 stays on 8080.
        port = entry->port;
    } else if (!entry->scheme.empty() && entry->scheme != old_scheme) {
        if (old_scheme == "http" && old_port == 80) {
            port = 443;
        } else if (old_scheme == "https" && old_port == 443) {
            port = 80;
        }
    }
    LOG_INFO(Lib_Http, "host override active: {}://{}:{} -> {}://{}:{} (matched key '{}')",
             old_scheme, old_host, old_port, scheme, host, port, *matched);
}

void ApplyHostOverride(std::string& scheme, std::string& host, u16& port, bool& is_https) {
    ApplyHostOverrideWith(Table(), scheme, host, port, is_https);
}

void ReloadHostOverridesForTests() {
    // Uses up the once flag first; otherwise a later first lookup would load again and replace the
    // table stored here.
    Table();
    // The old table is left: a lookup on another thread may still read it.
    g_table.store(LoadHostOverrideState());
}

} // namespace Libraries::Http
