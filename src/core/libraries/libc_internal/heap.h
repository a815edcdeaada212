#pragma once

#include "common/types.h"
#include <cstddef>

namespace Libraries::LibcInternal {

/// The game's allocator when it handed the kernel a heap table (entry 0), else the host heap.
/// Every block handed out is remembered with the allocator it must go back to.
void* Malloc(std::size_t size);
/// Gives a block back to the allocator it came from; a pointer this heap never handed out goes
/// to the game's current release entry, and is ignored when there is none.
void Free(void* ptr);
/// Points the caller's record (offsets 12, 16 and 24) at two areas that stay zero.
void sceLibcHeapGetTraceInfo(void* info);

} // namespace Libraries::LibcInternal
