#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <utility>
#include <vector>
#include "common/types.h"

namespace Render::Vk {
struct SubmitInfo;
}

namespace Render {

class Buffer;

/// The buffers that mirror the 1 TiB guest space, and the table that names, per 64 MiB granule,
/// the one serving it. Two forms share it, picked when the cache is made: windows of device
/// memory (any device) and sparse arenas over whole 4 GiB arena pages (devices that bind
/// sparse buffer memory). Changed only by work serialised with draw recording; the table is
/// read without a lock from any thread (an entry is published once its buffer is complete).
class ArenaSet {
public:
    static constexpr u64 GranuleBits = 26;
    static constexpr u64 GranuleSize = u64{1} << GranuleBits;
    static constexpr u64 AddressLimit = u64{1} << 40;
    static constexpr u64 NumGranules = AddressLimit >> GranuleBits;

    ArenaSet();
    virtual ~ArenaSet();
    ArenaSet(const ArenaSet&) = delete;
    ArenaSet& operator=(const ArenaSet&) = delete;

    /// The buffer holding all of [address, address + size) (size > 0, below 1 TiB), made or
    /// migrated as needed; null when this form cannot hold the range.
    virtual Buffer* GetArena(VAddr address, u64 size) = 0;
    /// Gives memory to the blocks [first, end) of each range (blocks of 2^block_bits bytes,
    /// inside the arena), before their page-table entries are written. Windows are wholly
    /// backed, so only the sparse form has work here.
    virtual void Back(Buffer& arena, std::span<const std::pair<u64, u64>> ranges) {}
    /// Whether memory binds wait for the next queue submission.
    virtual bool HasPendingBinds() const { return false; }
    /// Submits the queued binds; the submission then waits for them. Runs with the queue's
    /// mutex held.
    virtual void SubmitPendingBinds(Vk::SubmitInfo& submit) {}
    virtual bool IsSparse() const { return false; }

    /// The buffer of the granule holding the address, or null; any thread.
    Buffer* Find(VAddr address) const {
        return address < AddressLimit ? table[address >> GranuleBits].load(std::memory_order_acquire)
                                      : nullptr;
    }
    /// Device memory the buffers hold (windows: their sizes; sparse: memory bound).
    u64 LiveBytes() const { return live_bytes; }
    /// {lowest device address, highest device-address end} of the live buffers; {0, 0} when
    /// there are none.
    std::pair<u64, u64> DeviceBounds() const;
    /// Every buffer made, in order of creation (replaced ones stay valid).
    const std::vector<Buffer*>& Created() const { return created; }

protected:
    /// Makes the buffer live in place of those it replaces and points granules [g0, g1] at it.
    /// Replaced buffers stay until the set goes: work recorded with them, and threads that
    /// looked them up, may still use them.
    Buffer* Adopt(std::unique_ptr<Buffer> made, std::span<Buffer* const> replaced, u64 g0,
                  u64 g1);

    u64 live_bytes = 0;
    std::unique_ptr<std::atomic<Buffer*>[]> table;
    std::vector<std::unique_ptr<Buffer>> live;
    std::vector<std::unique_ptr<Buffer>> retired;
    std::vector<Buffer*> created;
};

} // namespace Render
