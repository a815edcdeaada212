#pragma once

#include "common/host/virtual_memory.h"
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Test {

/// A host layer whose guest window is bookkeeping only: reservations, views and protections
/// are recorded per range instead of being made, so the memory manager runs where the window
/// cannot be reserved (under sanitizers). The backing section is real, so backing reads and
/// writes work. Calls that the real host would refuse or that would be wrong (unaligned
/// ranges, views outside a reservation, protecting a bare reservation) are recorded as
/// violations.
class FakeHost : public Common::Host::HostVirtualMemory {
public:
    enum class Kind { Reserved, Backing, File, Anonymous };

    struct Range {
        u64 size = 0;
        Kind kind = Kind::Reserved;
        Common::Host::PageAccess access = Common::Host::PageAccess::None;
        u64 offset = 0;
        s32 fd = -1;
    };

    /// Free host stretches the window is built from; one large stretch by default.
    std::vector<Common::Host::FreeRange> free_ranges{{0x400000, 0x10000000000ULL - 0x400000}};
    /// Ranges the fake refuses to reserve (taken by "someone else").
    std::vector<Common::Host::FreeRange> taken;

    std::vector<std::string> violations;
    u64 map_calls = 0;
    u64 unmap_calls = 0;
    u64 protect_calls = 0;

    std::vector<Common::Host::FreeRange> FindFreeRanges(u64 low, u64 high) override;
    bool Reserve(u64 base, u64 size) override;
    void Release(u64 base, u64 size) override;
    bool MapBacking(u64 addr, u64 size, u64 offset, Common::Host::PageAccess access) override;
    bool MapFile(u64 addr, u64 size, s32 fd, u64 offset, Common::Host::PageAccess access) override;
    bool MapAnonymous(u64 addr, u64 size, Common::Host::PageAccess access) override;
    bool Unmap(u64 addr, u64 size) override;
    bool Protect(u64 addr, u64 size, Common::Host::PageAccess access) override;

    /// The recorded range that holds addr, nothing outside every reservation.
    std::optional<Range> At(u64 addr) const;
    /// Every byte of the range is mapped (not a bare reservation).
    bool IsMapped(u64 addr, u64 size) const;
    /// No byte of the range is mapped.
    bool IsUnmapped(u64 addr, u64 size) const;
    /// The mapped ranges, joined where they touch, for comparison with the virtual map.
    std::vector<std::pair<u64, u64>> MappedIntervals() const;

private:
    // Splits so that a range starts at addr.
    void Cut(u64 addr);
    bool Assign(const char* what, u64 addr, u64 size, const Range& range);
    void Violation(std::string text);

    std::map<u64, Range> ranges;
};

} // namespace Test
