#pragma once

#include <functional>
#include "common/enum.h"
#include "common/types.h"

namespace Core {

/// The console's protection bits of guest memory.
enum class MemoryProt : u32 {
    NoAccess = 0,
    CpuRead = 0x1,
    CpuWrite = 0x2,
    CpuReadWrite = 0x3,
    CpuExec = 0x4,
    GpuRead = 0x10,
    GpuWrite = 0x20,
    GpuReadWrite = 0x30,
};
DECLARE_ENUM_FLAG_OPERATORS(MemoryProt)

/// What the memory manager hands to an open file so that the file can place its own data in
/// guest memory: a host file maps a view of itself, an archive file maps anonymous memory,
/// reads its bytes into it and then sets the protection. Lives only for one MapFile call.
struct FileMapCallbacks {
    /// (guest address, size, file offset, prot, host handle): map a view of the host file.
    std::function<void(VAddr, u64, u64, MemoryProt, u64)> map_view;
    /// (guest address, size): map private read-write memory.
    std::function<void(VAddr, u64)> map_anonymous;
    /// (guest address, size, prot): change the protection of a mapped range.
    std::function<void(VAddr, u64, MemoryProt)> protect;
    /// The host file's mapping handle (its descriptor here), 0 when the file has no host file.
    u64 host_handle = 0;
};

} // namespace Core
