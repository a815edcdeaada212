#pragma once

#include "common/types.h"

// The short busy-wait that A/B comparisons put before a hand-over of GPU work: the driver's
// submit-and-flip ("main_spin") and the rasterizer's dispatch recorder ("recorder_spin").
namespace Libraries::GnmDriver {

/// The numeric switch VANTOR_SPIN_US in microseconds, 3 when unset or without digits.
[[nodiscard]] s64 SpinMicroseconds();
/// Busy-waits (reading the clock, no pause) until microseconds have passed since the first
/// reading, not at all for values below 1; the time that passed, ns.
u64 SpinFor(s64 microseconds, s64 (*now)());
/// Busy-waits VANTOR_SPIN_US microseconds (read once) and adds the time to the profiler's
/// spin total.
void SpinBeforeSubmit();

} // namespace Libraries::GnmDriver
