#pragma once

// A/B comparisons: one environment switch, VANTOR_AB, names the variant a run takes. Each
// place that offers a variant asks for it by name; callers that alternate between the two
// halves combine the answer with the profiler's window flag.

#include <string_view>

namespace Common {

/// True exactly when VANTOR_AB is set to name (same length, same bytes). The variable is read
/// at every call, so a test may change it between calls.
[[nodiscard]] bool IsAbVariant(std::string_view name);

} // namespace Common
