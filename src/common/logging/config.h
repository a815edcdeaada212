#pragma once

#include "common/types.h"
#include <string>

namespace Common::Log {

/// The log settings the set-up reads. The settings record fills one from its log group; the
/// defaults here are the settings' own defaults.
struct Config {
    std::string type = "color"; ///< "color" (or the older "wincolor"): coloured console; else
                                ///< debugger output
    bool enable = true;            ///< false turns every class off
    std::string filter;            ///< per-class levels, "Class:level" items separated by blanks
    std::string flush_level;       ///< when not empty, the level from which lines flush at once
    u32 max_skip_duration = 5000;  ///< window of the duplicate-line filter, ms
    bool skip_duplicate = true;    ///< drop repeated identical lines within the window
    u64 size_limit = 100_MB;       ///< cap of the run's log, bytes (fatal lines still written)
    bool append = false;           ///< append to the run's log instead of starting afresh
    bool separate = false;         ///< the start-up names the run's log after the game serial
};

} // namespace Common::Log
