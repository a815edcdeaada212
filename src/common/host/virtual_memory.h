#pragma once

#include "common/enum.h"
#include "common/types.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Common::Host {

/// Host page access of a mapped range.
enum class PageAccess : u32 {
    None = 0,
    Read = 0x1,
    Write = 0x2,
    Execute = 0x4,
    ReadWrite = Read | Write,
    ReadExecute = Read | Execute,
    ReadWriteExecute = Read | Write | Execute,
};
DECLARE_ENUM_FLAG_OPERATORS(PageAccess)

/// A stretch of host address space that nothing in the process uses.
struct FreeRange {
    u64 base = 0;
    u64 size = 0;
};

/// What the host knows about an open host file descriptor.
struct HostFileInfo {
    u64 size = 0;
    bool readable = false;
    bool writable = false;
};

/// The host calls behind the guest address space: exact-address reservations, views of one
/// sparse backing section, file views and protection changes. Every call works on whole host
/// pages. The real implementation (HostVirtualMemory) talks to the kernel; tests derive from it
/// and replace the guest-window calls with bookkeeping so that the memory manager's logic runs
/// where the guest window cannot be reserved (under sanitizers).
class VirtualMemory {
public:
    virtual ~VirtualMemory() = default;

    /// Host page size (4 KiB on x86-64).
    virtual u64 PageSize() const = 0;

    /// Free stretches of the host address space inside [low, high), in address order.
    virtual std::vector<FreeRange> FindFreeRanges(u64 low, u64 high) = 0;
    /// Reserves [base, base + size) exactly, inaccessible and without commit charge. False
    /// (and nothing reserved) when any part of it is already taken.
    virtual bool Reserve(u64 base, u64 size) = 0;
    /// Gives a reservation back to the host.
    virtual void Release(u64 base, u64 size) = 0;

    /// Creates the backing section of the given size (sparse: untouched pages cost nothing) and
    /// maps all of it read-write somewhere in the host address space. Returns its host address.
    virtual u8* CreateBacking(u64 size) = 0;
    /// Returns backing pages to the host; they read as zeros afterwards.
    virtual void DecommitBacking(u64 offset, u64 size) = 0;

    /// Maps [addr, addr + size) of the reserved window onto the backing at the offset. Replaces
    /// whatever was there in one atomic step.
    virtual bool MapBacking(u64 addr, u64 size, u64 offset, PageAccess access) = 0;
    /// Maps a shared view of a host file at the offset (page aligned); the caller keeps the
    /// range inside the file.
    virtual bool MapFile(u64 addr, u64 size, s32 fd, u64 offset, PageAccess access) = 0;
    /// Maps private zeroed memory outside the backing (the zero tail of a file view).
    virtual bool MapAnonymous(u64 addr, u64 size, PageAccess access) = 0;
    /// Returns the range to an inaccessible reservation.
    virtual bool Unmap(u64 addr, u64 size) = 0;
    /// Changes the access of a mapped range.
    virtual bool Protect(u64 addr, u64 size, PageAccess access) = 0;

    /// Reads up to size bytes of a host file at offset into dst without moving the file's
    /// position. Returns the bytes read (short at the end of the file), nothing on an error.
    virtual std::optional<u64> ReadFile(s32 fd, void* dst, u64 size, u64 offset) = 0;
    /// Size and access mode of an open host file, nothing when the descriptor is not open.
    virtual std::optional<HostFileInfo> QueryFile(s32 fd) = 0;

    /// Text of the last host error of the calling thread.
    virtual std::string LastError() const = 0;
};

/// The real host layer: mmap reservations with MAP_FIXED_NOREPLACE, a memfd backing and
/// MAP_SHARED|MAP_FIXED views.
class HostVirtualMemory : public VirtualMemory {
public:
    HostVirtualMemory();
    ~HostVirtualMemory() override;

    u64 PageSize() const override;
    std::vector<FreeRange> FindFreeRanges(u64 low, u64 high) override;
    bool Reserve(u64 base, u64 size) override;
    void Release(u64 base, u64 size) override;
    u8* CreateBacking(u64 size) override;
    void DecommitBacking(u64 offset, u64 size) override;
    bool MapBacking(u64 addr, u64 size, u64 offset, PageAccess access) override;
    bool MapFile(u64 addr, u64 size, s32 fd, u64 offset, PageAccess access) override;
    bool MapAnonymous(u64 addr, u64 size, PageAccess access) override;
    bool Unmap(u64 addr, u64 size) override;
    bool Protect(u64 addr, u64 size, PageAccess access) override;
    std::optional<u64> ReadFile(s32 fd, void* dst, u64 size, u64 offset) override;
    std::optional<HostFileInfo> QueryFile(s32 fd) override;
    std::string LastError() const override;

protected:
    s32 backing_fd = -1;
    u8* backing_base = nullptr;
    u64 backing_size = 0;
};

/// The host's description of its mappings, one "/proc/self/maps" line per mapping; used by
/// tools and tests as an independent view of what is mapped.
std::string ReadHostMappings();

} // namespace Common::Host
