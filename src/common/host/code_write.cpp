#include "common/host/code_write.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace Common::Host {

namespace {

struct PageRun {
    std::uintptr_t begin;
    std::uintptr_t end;
    int protection;
};

// The mappings that cover [begin, end) with their access, clipped to it, in address order;
// empty when any byte of it is unmapped.
std::vector<PageRun> MappingsOver(std::uintptr_t begin, std::uintptr_t end) {
    std::vector<PageRun> runs;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return runs;
    }
    std::uintptr_t cursor = begin;
    char line[512];
    while (cursor < end && std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0;
        unsigned long stop = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &stop, perms) != 3) {
            continue;
        }
        if (stop <= cursor) {
            continue;
        }
        if (start > cursor) {
            break; // a hole
        }
        int protection = PROT_NONE;
        protection |= perms[0] == 'r' ? PROT_READ : 0;
        protection |= perms[1] == 'w' ? PROT_WRITE : 0;
        protection |= perms[2] == 'x' ? PROT_EXEC : 0;
        const std::uintptr_t run_end = stop < end ? stop : end;
        runs.push_back({cursor, run_end, protection});
        cursor = run_end;
    }
    std::fclose(maps);
    if (cursor < end) {
        runs.clear();
    }
    return runs;
}

} // namespace

bool WriteCodeBytes(void* dst, const void* src, std::size_t size) {
    if (size == 0) {
        return true;
    }
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(dst);
    const std::uintptr_t begin = address & ~(page - 1);
    const std::uintptr_t end = (address + size + page - 1) & ~(page - 1);
    const std::vector<PageRun> runs = MappingsOver(begin, end);
    if (runs.empty()) {
        return false;
    }
    if (mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE | PROT_EXEC) !=
        0) {
        return false;
    }
    std::memcpy(dst, src, size);
    char* const first = static_cast<char*>(dst);
    __builtin___clear_cache(first, first + size);
    for (const PageRun& run : runs) {
        mprotect(reinterpret_cast<void*>(run.begin), run.end - run.begin, run.protection);
    }
    return true;
}

} // namespace Common::Host
