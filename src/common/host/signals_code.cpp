/*
 * Overwrites bytes in mapped pages that may be read-only or executable. WriteCodeBytes widens the
 * target to whole pages, learns their present access from /proc/self/maps through
 * CoveringMappings, opens what is not writable, copies, and restores the access it found.
 */
#include "common/host/signals_code.h"
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace Common::Host {

namespace {

struct MappedRange {
    u64 start;
    u64 end;
    int prot;
};

// The mappings that cover [start, end), clipped to it; empty when any byte is unmapped.
std::vector<MappedRange> CoveringMappings(u64 start, u64 end) {
    std::vector<MappedRange> out;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return out;
    }
    char line[512];
    u64 covered = start;
    while (covered < end && std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long long lo = 0, hi = 0;
        char perms[5] = {};
        // The kernel lists mappings by ascending address, so those ending at or before covered are
        // skipped and the first one starting above it proves a gap.
        if (std::sscanf(line, "%llx-%llx %4s", &lo, &hi, perms) != 3 || hi <= covered) {
            continue;
        }
        if (lo > covered) {
            break; // a hole
        }
        const int prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                         (perms[2] == 'x' ? PROT_EXEC : 0);
        const u64 clip_end = hi < end ? hi : end;
        // For [0x1000, 0x4000) over mappings 0x0-0x2000 and 0x2000-0x5000 this gives [0x1000,
        // 0x2000) and [0x2000, 0x4000).
        out.push_back({covered, clip_end, prot});
        covered = clip_end;
    }
    std::fclose(maps);
    if (covered < end) {
        out.clear();
    }
    return out;
}

} // namespace

bool WriteCodeBytes(u64 address, const void* src, u64 size) {
    if (size == 0) {
        return true;
    }
    // Refuses a range that wraps past the end of the address space.
    if (address + size < address) {
        return false;
    }
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    // Protection applies to whole pages: with 4096-byte pages, 4 bytes at 0x1FFE give first 0x1000
    // and last 0x3000, two pages.
    const u64 first = address & ~(page - 1);
    const u64 last = (address + size + page - 1) & ~(page - 1);
    const std::vector<MappedRange> ranges = CoveringMappings(first, last);
    if (ranges.empty()) {
        return false;
    }
    std::size_t opened = 0;
    bool ok = true;
    for (; opened < ranges.size(); ++opened) {
        const MappedRange& r = ranges[opened];
        // The old bits stay in the new access, so a page that was executable remains so while it
        // is open.
        if ((r.prot & PROT_WRITE) == 0 &&
            mprotect(reinterpret_cast<void*>(r.start), r.end - r.start,
                     r.prot | PROT_READ | PROT_WRITE) != 0) {
            ok = false;
            break;
        }
    }
    if (ok) {
        std::memcpy(reinterpret_cast<void*>(address), src, size);
        __builtin___clear_cache(reinterpret_cast<char*>(address),
                                reinterpret_cast<char*>(address + size));
    }
    // Runs after a refusal too; opened then stops at the refused range, so just the ranges before
    // it are restored.
    for (std::size_t i = 0; i < opened; ++i) {
        const MappedRange& r = ranges[i];
        if ((r.prot & PROT_WRITE) == 0) {
            mprotect(reinterpret_cast<void*>(r.start), r.end - r.start, r.prot);
        }
    }
    return ok;
}

} // namespace Common::Host
