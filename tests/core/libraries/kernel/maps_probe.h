#pragma once

#include "common/types.h"
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace Test {

/// Whether /proc/self/maps covers [addr, addr + size) without a gap with lines whose
/// permissions start with perms ("rw", "---").
inline bool MapsCover(u64 addr, u64 size, std::string_view perms) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    u64 covered = addr;
    const u64 end = addr + size;
    while (std::getline(maps, line) && covered < end) {
        std::istringstream in(line);
        std::string range, mode;
        in >> range >> mode;
        const auto dash = range.find('-');
        const u64 lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const u64 hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (lo <= covered && covered < hi) {
            if (mode.compare(0, perms.size(), perms) != 0) {
                return false;
            }
            covered = hi;
        }
    }
    return covered >= end;
}

/// Number of lines of /proc/self/maps.
inline std::size_t MapsLineCount() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::size_t count = 0;
    while (std::getline(maps, line)) {
        ++count;
    }
    return count;
}

} // namespace Test
