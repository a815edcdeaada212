#pragma once

#include "common/types.h"

namespace Common::Log {

/// Log levels; the numbers are those of the logging library, so they pass to it unchanged.
enum class Level : u8 {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5, ///< printed "FATAL"
    Off = 6,
};

/// Log classes: which part of the system speaks. The list lives in classes.inc.
enum class Class : u8 {
#define CLS(id, name) id,
#include "common/logging/classes.inc"
#undef CLS
    Count,
};

constexpr u32 NumClasses = static_cast<u32>(Class::Count);
static_assert(NumClasses == 108);

} // namespace Common::Log
