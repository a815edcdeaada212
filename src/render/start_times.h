#pragma once

// The time each step of a start-up took, written as one log line when the start is done:
// "Start-up times (renderer): instance and device 41.2 ms, swapchain 9.8 ms, ... total 210.4 ms".
// One thread uses an object; steps are measured from the previous mark (the first from the
// object's construction) on the steady clock.

#include "common/logging/log.h"
#include "common/thread.h"
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace Render {

class StartTimes {
public:
    explicit StartTimes(std::string_view what_)
        : what{what_}, start{Common::SteadyNowNs()}, last{start} {}

    /// Ends the step called `step` now.
    void Mark(std::string_view step) {
        const s64 now = Common::SteadyNowNs();
        fmt::format_to(std::back_inserter(steps), "{}{} {:.1f} ms", steps.empty() ? "" : ", ", step,
                       static_cast<double>(now - last) / 1e6);
        last = now;
    }

    /// Writes the line, with the total since construction.
    void Log() const {
        LOG_INFO(Render, "Start-up times ({}): {}, total {:.1f} ms", what, steps,
                 static_cast<double>(last - start) / 1e6);
    }

private:
    std::string what;
    std::string steps;
    s64 start;
    s64 last;
};

} // namespace Render
