// The launcher's editor of settings.ini: the file held as its lines, one key set in place,
// every other line kept as the player left it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace App::Launcher {

/// Sets key to value: replaces the last line holding the key (in whatever section), the one
/// start-up reads, and removes the key's other lines, so the file holds the key once; else
/// adds "key = value" (after "; comment" when one is given) after the last non-empty line of
/// the section, else appends the section at the end of the file. No other line is removed or
/// reordered.
void SetIniValue(std::vector<std::string>& lines, std::string_view section, std::string_view key,
                 std::string_view value, std::string_view comment = {});

/// The value of the last line holding the key, if any: a key given twice means what start-up
/// takes from it.
std::optional<std::string> GetIniValue(const std::vector<std::string>& lines,
                                       std::string_view key);

} // namespace App::Launcher
