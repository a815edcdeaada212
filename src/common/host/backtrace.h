#pragma once

#include "common/types.h"

namespace Common::Host {

/// Writes the calling thread's call stack, one frame a line with its symbol where the host can
/// name it, to an open descriptor. Safe enough to call from a fault handler (no heap use after
/// the first call, which loads the unwinder).
void WriteBacktrace(s32 fd);

/// Plain descriptor output for fault reports, which must not rely on the heap or on streams.
inline constexpr s32 StderrFd = 2;
s32 CreateReportFile(const char* path);
void WriteToFd(s32 fd, const char* data, u64 size);
void CloseFd(s32 fd);

/// Loads the unwinder ahead of time so that a later call from a fault handler does not have to.
void PrepareBacktrace();

} // namespace Common::Host
