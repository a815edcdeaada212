#pragma once

#include <mutex>
#include <shared_mutex>
#include <vector>
#include "common/types.h"

namespace AmdGpu {

/// Checked access to the memory the GPU reads and writes: guest memory, plus host regions the
/// program hands the game (registered by their owners, such as the video-out port's labels).
/// Addresses are the game's, which are host addresses too. Every operation refuses a range that
/// is not wholly mapped. Thread-safe.
class GuestMemory {
public:
    virtual ~GuestMemory() = default;

    /// The whole range is readable.
    [[nodiscard]] bool IsMapped(VAddr addr, u64 size);
    /// Copies the range out; false (dst untouched) when it is not wholly mapped.
    [[nodiscard]] bool Read(VAddr addr, void* dst, u64 size);
    /// Copies into the range; false (nothing written) when it is not wholly mapped.
    bool Write(VAddr addr, const void* src, u64 size);

    template <typename T>
    [[nodiscard]] bool ReadValue(VAddr addr, T& out) {
        return Read(addr, &out, sizeof(T));
    }
    template <typename T>
    bool WriteValue(VAddr addr, const T& value) {
        return Write(addr, &value, sizeof(T));
    }

    void AddHostRegion(const void* base, u64 size);
    /// Once this returns, no copy into or out of the region runs or starts: its owner may free it.
    void RemoveHostRegion(const void* base);

protected:
    virtual bool OnIsMapped(VAddr addr, u64 size) = 0;
    virtual bool OnRead(VAddr addr, void* dst, u64 size) = 0;
    virtual bool OnWrite(VAddr addr, const void* src, u64 size) = 0;

private:
    struct HostRegion {
        VAddr base;
        u64 size;
    };
    bool InHostRegion(VAddr addr, u64 size);
    bool InHostRegionLocked(VAddr addr, u64 size) const;

    std::shared_mutex host_mutex;
    std::vector<HostRegion> host_regions;
};

} // namespace AmdGpu
