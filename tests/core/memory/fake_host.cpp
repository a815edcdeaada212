#include "core/memory/fake_host.h"

#include <fmt/format.h>

namespace Test {

using Common::Host::FreeRange;
using Common::Host::PageAccess;

namespace {
constexpr u64 HostPage = 0x1000;
}

void FakeHost::Violation(std::string text) {
    violations.push_back(std::move(text));
}

std::vector<FreeRange> FakeHost::FindFreeRanges(u64 low, u64 high) {
    std::vector<FreeRange> out;
    for (const auto& r : free_ranges) {
        const u64 start = std::max(r.base, low);
        const u64 end = std::min(r.base + r.size, high);
        if (start < end) {
            out.push_back({start, end - start});
        }
    }
    return out;
}

void FakeHost::Cut(u64 addr) {
    auto it = ranges.upper_bound(addr);
    if (it == ranges.begin()) {
        return;
    }
    --it;
    if (it->first == addr || it->first + it->second.size <= addr) {
        return;
    }
    Range tail = it->second;
    const u64 head = addr - it->first;
    tail.size -= head;
    if (tail.kind == Kind::Backing || tail.kind == Kind::File) {
        tail.offset += head;
    }
    it->second.size = head;
    ranges.emplace(addr, tail);
}

bool FakeHost::Assign(const char* what, u64 addr, u64 size, const Range& range) {
    if (addr % HostPage != 0 || size % HostPage != 0 || size == 0) {
        Violation(fmt::format("{} of unaligned range {:#x}+{:#x}", what, addr, size));
        return false;
    }
    // The whole range must lie inside reservations that touch each other.
    u64 cursor = addr;
    auto it = ranges.upper_bound(addr);
    if (it != ranges.begin()) {
        --it;
    }
    for (; it != ranges.end() && cursor < addr + size; ++it) {
        if (it->first > cursor) {
            break;
        }
        cursor = std::max(cursor, it->first + it->second.size);
    }
    if (cursor < addr + size) {
        Violation(fmt::format("{} outside the reservation: {:#x}+{:#x}", what, addr, size));
        return false;
    }
    Cut(addr);
    Cut(addr + size);
    for (auto e = ranges.lower_bound(addr); e != ranges.end() && e->first < addr + size;) {
        e = ranges.erase(e);
    }
    Range r = range;
    r.size = size;
    ranges.emplace(addr, r);
    return true;
}

bool FakeHost::Reserve(u64 base, u64 size) {
    for (const auto& t : taken) {
        if (base < t.base + t.size && t.base < base + size) {
            return false;
        }
    }
    auto it = ranges.lower_bound(base);
    if ((it != ranges.end() && it->first < base + size) ||
        (it != ranges.begin() && std::prev(it)->first + std::prev(it)->second.size > base)) {
        return false;
    }
    ranges.emplace(base, Range{size, Kind::Reserved, PageAccess::None, 0, -1});
    return true;
}

void FakeHost::Release(u64 base, u64 size) {
    Cut(base);
    Cut(base + size);
    for (auto e = ranges.lower_bound(base); e != ranges.end() && e->first < base + size;) {
        e = ranges.erase(e);
    }
}

bool FakeHost::MapBacking(u64 addr, u64 size, u64 offset, PageAccess access) {
    ++map_calls;
    if (offset + size > backing_size) {
        Violation(fmt::format("view past the backing: {:#x}+{:#x}", offset, size));
        return false;
    }
    return Assign("MapBacking", addr, size, {size, Kind::Backing, access, offset, -1});
}

bool FakeHost::MapFile(u64 addr, u64 size, s32 fd, u64 offset, PageAccess access) {
    ++map_calls;
    return Assign("MapFile", addr, size, {size, Kind::File, access, offset, fd});
}

bool FakeHost::MapAnonymous(u64 addr, u64 size, PageAccess access) {
    ++map_calls;
    return Assign("MapAnonymous", addr, size, {size, Kind::Anonymous, access, 0, -1});
}

bool FakeHost::Unmap(u64 addr, u64 size) {
    ++unmap_calls;
    return Assign("Unmap", addr, size, {size, Kind::Reserved, PageAccess::None, 0, -1});
}

bool FakeHost::Protect(u64 addr, u64 size, PageAccess access) {
    ++protect_calls;
    if (!IsMapped(addr, size)) {
        Violation(fmt::format("Protect of unmapped memory {:#x}+{:#x}", addr, size));
        return false;
    }
    Cut(addr);
    Cut(addr + size);
    for (auto e = ranges.lower_bound(addr); e != ranges.end() && e->first < addr + size; ++e) {
        e->second.access = access;
    }
    return true;
}

std::optional<FakeHost::Range> FakeHost::At(u64 addr) const {
    auto it = ranges.upper_bound(addr);
    if (it == ranges.begin()) {
        return std::nullopt;
    }
    --it;
    if (addr >= it->first + it->second.size) {
        return std::nullopt;
    }
    return it->second;
}

bool FakeHost::IsMapped(u64 addr, u64 size) const {
    u64 cursor = addr;
    while (cursor < addr + size) {
        auto it = ranges.upper_bound(cursor);
        if (it == ranges.begin()) {
            return false;
        }
        --it;
        if (cursor >= it->first + it->second.size || it->second.kind == Kind::Reserved) {
            return false;
        }
        cursor = it->first + it->second.size;
    }
    return true;
}

bool FakeHost::IsUnmapped(u64 addr, u64 size) const {
    for (const auto& [base, r] : ranges) {
        if (r.kind != Kind::Reserved && base < addr + size && addr < base + r.size) {
            return false;
        }
    }
    return true;
}

std::vector<std::pair<u64, u64>> FakeHost::MappedIntervals() const {
    std::vector<std::pair<u64, u64>> out;
    for (const auto& [base, r] : ranges) {
        if (r.kind == Kind::Reserved) {
            continue;
        }
        if (!out.empty() && out.back().first + out.back().second == base) {
            out.back().second += r.size;
        } else {
            out.emplace_back(base, r.size);
        }
    }
    return out;
}

} // namespace Test
