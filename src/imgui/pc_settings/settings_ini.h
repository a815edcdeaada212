#pragma once

// settings.ini as the in-game PC settings read and write it. The file is a list of lines;
// "key = value" lines set keys wherever they stand, "[Section]" headers only decide where a new
// key goes, lines starting with ";" are comments. Keys are compared byte for byte, a key that
// stands in several lines takes its last value, and a carriage return before a line feed is
// not part of a line's text. The file is the player's and may hold any bytes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ImGui::PcSettings {

/// Files larger than this are neither read nor rewritten: changes then apply live only.
inline constexpr std::size_t MaxIniBytes = 4u << 20;

using IniValues = std::unordered_map<std::string, std::string>;

/// The user root joined with "settings.ini".
std::filesystem::path IniPath();

/// Every key line of a file's text, the last line of a key winning.
IniValues ParseIni(std::string_view text);

/// The text with every line of key set to "key = value"; when no line holds the key, the line
/// is inserted right below the first "[section]" header, or the header and the line are
/// appended. Untouched lines keep their bytes, carriage returns included.
std::string RewriteIni(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value);

/// The keys of IniPath(): empty when the file is missing, unreadable or too large.
IniValues ReadIni();

/// Writes one change to IniPath() at once: read, RewriteIni, then an atomic replace that keeps
/// the file's permission bits, all under one lock so that two changing threads never mix their
/// files. A file that cannot be read whole or written, or that the change would make larger
/// than MaxIniBytes, is left as it is (too large: one warning per process). Any thread.
void WriteIni(std::string_view section, std::string_view key, std::string_view value);

} // namespace ImGui::PcSettings
