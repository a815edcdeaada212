#pragma once

#include <string_view>
#include "common/types.h"

namespace Common::Host {

/// Whether a debugger (any tracer) is attached to the process now.
bool IsDebuggerAttached();

/// The TracerPid field of a /proc status text; 0 when absent or malformed.
u32 ParseTracerPid(std::string_view status);

} // namespace Common::Host
