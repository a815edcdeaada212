#pragma once

#include "common/types.h"

namespace Core::HangWatch {

/// Notes that a frame was presented; the first call starts the watch thread
/// ("VantorEmberlin:HangWatch"), which logs a warning when no frame has been presented for
/// StallSeconds and a note when frames come again. Called after every presented frame.
void OnFrame();

inline constexpr u32 StallSeconds = 10;

/// Nanoseconds on the steady clock of the last OnFrame, 0 before the first.
s64 LastFrameNs();

} // namespace Core::HangWatch
