#pragma once

// The user's host overrides: "host_overrides.json" (or the file VANTOR_HTTP_HOST_OVERRIDES_JSON
// names) maps what a game connects to, by "scheme://host:port", "host:port", "host" or "*", to
// another scheme, host and port. Read once, on the first connection; read-only afterwards.

#include "common/types.h"
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Libraries::Http {

struct HostOverrideEntry {
    std::string scheme; ///< Empty (keep), "http" or "https".
    std::string host;
    u16 port = 0; ///< 0: no usable port given.
};

using HostOverrideTable = std::unordered_map<std::string, HostOverrideEntry>;

/// The file's text turned into entries, logging what it skips (as the load does).
HostOverrideTable ParseHostOverridesJson(std::string_view text);

/// One override value ("[scheme://]host[:port]") as an entry.
HostOverrideEntry ParseHostOverrideValue(std::string_view value);

/// Reads a decimal number the way the C library's unsigned conversion does (leading blanks,
/// one sign, digits up to the first other character); nullopt without digits, for a minus
/// sign, or when the number does not fit in 32 bits.
std::optional<u32> ReadUnsignedNumber(std::string_view text);

/// Rewrites a connection's target by the table (loaded on the first call of the process).
void ApplyHostOverride(std::string& scheme, std::string& host, u16& port, bool& is_https);

/// The same against a given table.
void ApplyHostOverrideWith(const HostOverrideTable& table, std::string& scheme,
                           std::string& host, u16& port, bool& is_https);

/// For tests: loads the table again from the file the switch or the user folder names.
void ReloadHostOverridesForTests();

} // namespace Libraries::Http
