#pragma once

#include "common/types.h"

// Host calls for writing into mapped code pages of the process.
namespace Common::Host {

/// Copies size bytes to address even when the pages are not writable: the pages are made
/// writable for the copy, their previous access is put back and the instruction cache is
/// flushed. False, with nothing written, when a byte of the range is not mapped or the host
/// refuses the protection change.
bool WriteCodeBytes(u64 address, const void* src, u64 size);

} // namespace Common::Host
