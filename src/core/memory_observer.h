#pragma once

#include "common/types.h"
#include <array>

namespace Core {

/// What the renderer and the shader walkers hear of guest mappings. The rasterizer and its page
/// manager implement it, as does the walkers' map watch; each attaches itself to its slot with
/// MemoryManager::SetObserver (see MemoryObservers). The calls of this class do nothing. Every
/// call is made with the memory manager's main mutex held: an observer must not call back into
/// memory-manager operations that take it, and any lock it takes comes after that mutex.
class MemoryObserver {
public:
    virtual ~MemoryObserver() = default;

    /// A range below 1 TiB has been mapped (after the host mapping exists).
    virtual void MapMemory(VAddr address, u64 size) {}
    /// A range below 1 TiB is about to be replaced or removed; drain GPU work that reads it.
    virtual void UnmapMemory(VAddr address, u64 size) {}
    /// The host mapping of a range changed: page-tracking tables must exist for it.
    virtual void PrepareRange(VAddr address, u64 size) {}
    /// The guest changed the host protection of a range to the one given; write-tracking
    /// protection the page manager had set there must be applied again under it, and lifting a
    /// watch later restores it, never more.
    virtual void ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) {}
    /// The CPU is about to write the range (a file read lands there), or the guest may have
    /// written it behind the renderer's back (after a protection or memory-type change):
    /// cached GPU copies of it must be dropped.
    virtual void InvalidateMemory(VAddr address, u64 size) {}
    /// The host is about to read the range straight from guest memory (a file write): data
    /// the GPU wrote there must be copied back first and its read protection lifted, so the
    /// host's read neither faults nor sees stale bytes.
    virtual void ReadBackMemory(VAddr address, u64 size) {}
};

/// The memory manager's observers, one a slot, told in the order of the slots.
enum class ObserverSlot : u8 {
    /// The renderer: its caches and the page tracking of guest memory.
    Renderer,
    /// The shader walkers' map watch: memory mapped or made readable restores the walker loads
    /// patched over it. Told after the renderer, so that the renderer's tracking of the range
    /// is in place before a walker can read it again.
    WalkerMapWatch,
    Count,
};

/// Tells each attached observer in slot order. Changed and called only with the memory
/// manager's main mutex held.
class MemoryObservers final : public MemoryObserver {
public:
    /// Attaches observer to the slot (null: detaches what it held).
    void Set(ObserverSlot slot, MemoryObserver* observer) {
        slots[static_cast<std::size_t>(slot)] = observer;
    }
    [[nodiscard]] bool Has(ObserverSlot slot) const {
        return slots[static_cast<std::size_t>(slot)] != nullptr;
    }

    void MapMemory(VAddr address, u64 size) override {
        Each([&](MemoryObserver& o) { o.MapMemory(address, size); });
    }
    void UnmapMemory(VAddr address, u64 size) override {
        Each([&](MemoryObserver& o) { o.UnmapMemory(address, size); });
    }
    void PrepareRange(VAddr address, u64 size) override {
        Each([&](MemoryObserver& o) { o.PrepareRange(address, size); });
    }
    void ReprotectRange(VAddr address, u64 size, bool read, bool write, bool execute) override {
        Each([&](MemoryObserver& o) { o.ReprotectRange(address, size, read, write, execute); });
    }
    void InvalidateMemory(VAddr address, u64 size) override {
        Each([&](MemoryObserver& o) { o.InvalidateMemory(address, size); });
    }
    void ReadBackMemory(VAddr address, u64 size) override {
        Each([&](MemoryObserver& o) { o.ReadBackMemory(address, size); });
    }

private:
    template <typename Call>
    void Each(const Call& call) {
        for (MemoryObserver* observer : slots) {
            if (observer != nullptr) {
                call(*observer);
            }
        }
    }
    std::array<MemoryObserver*, static_cast<std::size_t>(ObserverSlot::Count)> slots{};
};

} // namespace Core
