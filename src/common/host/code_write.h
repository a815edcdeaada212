#pragma once

// Rewriting bytes of code (or of read-only data such as a table of function pointers) in this
// process: the pages are made writable for the copy, the instruction cache is made to see the
// new bytes, and the pages get their old access back.

#include <cstddef>

namespace Common::Host {

/// Copies size bytes from src over dst. Every page that dst covers must be mapped; each keeps
/// the access it had. False, with nothing written, when a page is unmapped or its access cannot
/// be changed. Meant for start-up patching before other threads run the bytes; a thread already
/// running them needs SyncCodeOnAllCores afterwards.
bool WriteCodeBytes(void* dst, const void* src, std::size_t size);

} // namespace Common::Host
