#pragma once

#include "common/types.h"

namespace Core {

/// What the renderer hears of guest mappings. The rasterizer and its page manager implement it
/// and attach themselves with MemoryManager::SetObserver; until then the memory manager talks to
/// this class itself, whose calls do nothing. Every call is made with the memory manager's main
/// mutex held: an observer must not call back into memory-manager operations that take it.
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

} // namespace Core
