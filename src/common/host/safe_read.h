#pragma once

#include "common/types.h"
#include <cstddef>

namespace Common::Host {

/// Copies up to size bytes from src into dst without faulting: the copy stops at the first
/// page the process cannot read (unmapped, PROT_NONE). Returns the number of bytes copied.
/// Works on any address of this process (guest or host memory); not async-signal-safe.
size_t ReadMemorySafely(void* dst, const void* src, size_t size);

/// The writing twin: copies up to size bytes from src to dst, stopping at the first page the
/// process cannot write (unmapped, read-only, PROT_NONE). Returns the number of bytes written;
/// a short count always ends at a page boundary.
size_t WriteMemorySafely(void* dst, const void* src, size_t size);

} // namespace Common::Host
