#pragma once

#include "common/logging/types.h"
#include <array>
#include <functional>
#include <string_view>

namespace Common::Log {

/// A level word of the filter, any letter case: trace, debug, info, warning/warn, error/err,
/// critical, off. Anything else (the empty word too) is Off.
Level ParseLevelWord(std::string_view word) noexcept;

/// The level of every class from the `enable` and `filter` settings. Items are separated by
/// single blanks and have the form "Name:level"; a name starting with '*' sets the default
/// (Info unless given). on_bad_item runs once for each malformed item, which is skipped.
std::array<Level, NumClasses> ComputeClassLevels(bool enable, std::string_view filter,
                                                 const std::function<void()>& on_bad_item);

} // namespace Common::Log
