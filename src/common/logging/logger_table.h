#pragma once

#include "common/logging/types.h"
#include <atomic>
#include <spdlog/logger.h>

namespace Common::Log {

/// One logger per class; null while the log is not set up. The logger objects themselves
/// are made once and never freed, so a statement that loaded a pointer can always use it.
extern std::atomic<spdlog::logger*> ClassLoggers[NumClasses];

} // namespace Common::Log
