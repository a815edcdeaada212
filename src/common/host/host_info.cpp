/*
 * Reads small system text files into memory and picks single fields out of them. Each Host
 * function passes a file's text to its parser, which works on the text alone, and ForEachField
 * cuts the lines into trimmed keys and values for all the parsers. An unreadable file becomes
 * empty text, which gives no packages, zero memory or the fallback name.
 */
#include "common/host/host_info.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace Common::Host {

namespace {

// These files are a few kilobytes per processor; more is not read.
constexpr std::streamsize MaxInfoFile = 4 << 20;

// Reads up to the limit instead of asking for a size first, since files under /proc report a size
// of 0. The string is then cut to the bytes that arrived.
std::string ReadInfoFile(const char* path) {
    std::ifstream file{path, std::ios::binary};
    std::string text(static_cast<size_t>(MaxInfoFile), '\0');
    file.read(text.data(), MaxInfoFile);
    text.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return text;
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

u32 ToU32(std::string_view text) {
    u32 value = 0;
    // Text that does not start with a digit leaves value at 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

/// Calls f(key, value) for each "key : value" line.
template <typename F>
void ForEachField(std::string_view text, char separator, F&& f) {
    std::istringstream lines{std::string{text}};
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first separator only, so a value may itself contain more of them; a line
        // without one is skipped.
        const auto at = line.find(separator);
        if (at != std::string::npos) {
            f(Trim(std::string_view{line}.substr(0, at)),
              Trim(std::string_view{line}.substr(at + 1)));
        }
    }
}

} // namespace

std::vector<CpuPackage> ParseCpuInfo(std::string_view text) {
    std::vector<CpuPackage> packages;
    std::map<u32, size_t> index_of;
    CpuPackage current;
    u32 id = 0;
    // Stores the block read so far and resets for the next. Only the first block of each physical
    // id is kept: two packages of 8 logical processors give 16 blocks but 2 entries. An empty
    // block, as between two blank lines, adds nothing.
    auto finish = [&] {
        if (current.model.empty() && current.logical_cores == 0) {
            return;
        }
        if (!index_of.contains(id)) {
            index_of[id] = packages.size();
            packages.push_back(current);
        }
        current = {};
        id = 0;
    };
    std::istringstream lines{std::string{text}};
    for (std::string line; std::getline(lines, line);) {
        if (Trim(line).empty()) {
            finish(); // one block per logical processor
            continue;
        }
        ForEachField(line, ':', [&](std::string_view key, std::string_view value) {
            if (key == "model name") {
                current.model = value;
            } else if (key == "physical id") {
                id = ToU32(value);
            } else if (key == "cpu cores") {
                current.physical_cores = ToU32(value);
            } else if (key == "siblings") {
                current.logical_cores = ToU32(value);
            }
        });
    }
    // The text may end without a blank line, so the last block is stored here.
    finish();
    return packages;
}

std::string ParseOsName(std::string_view text) {
    std::string pretty;
    std::string name;
    ForEachField(text, '=', [&](std::string_view key, std::string_view value) {
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (key == "PRETTY_NAME") {
            pretty = value;
        } else if (key == "NAME") {
            name = value;
        }
    });
    return !pretty.empty() ? pretty : !name.empty() ? name : std::string{"Linux"};
}

u64 ParseTotalMemory(std::string_view text) {
    u64 kib = 0;
    ForEachField(text, ':', [&](std::string_view key, std::string_view value) {
        if (key == "MemTotal") {
            // Parsing stops at the first non-digit, so "16384 kB" gives 16384, returned as
            // 16'777'216 bytes.
            std::from_chars(value.data(), value.data() + value.size(), kib);
        }
    });
    return kib * 1024;
}

std::vector<CpuPackage> HostCpuPackages() {
    return ParseCpuInfo(ReadInfoFile("/proc/cpuinfo"));
}

std::string HostOsName() {
    return ParseOsName(ReadInfoFile("/etc/os-release"));
}

u64 HostTotalMemory() {
    return ParseTotalMemory(ReadInfoFile("/proc/meminfo"));
}

} // namespace Common::Host
