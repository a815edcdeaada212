#pragma once

#include "common/types.h"
#include <optional>
#include <string>
#include <string_view>

// Environment switches (names beginning with VANTOR_). Each name is read from the
// environment the first time it is asked for and the value is kept for the process, so every
// caller sees the same answer however often it asks. Thread-safe.
namespace Common {

/// The switch's text, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> GetEnvSwitch(std::string_view name);

/// A boolean switch: text beginning with '1' is on, text beginning with '0' is off; unset,
/// empty or any other text gives default_value.
[[nodiscard]] bool IsEnvSwitchOn(std::string_view name, bool default_value = false);

/// A numeric switch: a decimal integer, optionally signed, after optional leading blanks;
/// text after the digits is ignored. Nothing when unset, without digits or out of range.
[[nodiscard]] std::optional<s64> GetEnvSwitchNumber(std::string_view name);

/// GetEnvSwitchNumber, or default_value when it gives nothing.
[[nodiscard]] inline s64 GetEnvSwitchNumber(std::string_view name, s64 default_value) {
    return GetEnvSwitchNumber(name).value_or(default_value);
}

/// Parses a numeric switch's text by the rule of GetEnvSwitchNumber.
[[nodiscard]] std::optional<s64> ParseEnvNumber(std::string_view text) noexcept;

/// Whether "VANTOR_TEST_SCRIPT" is set and not empty: an unattended, scripted run, in which
/// nothing waits for a person (no message boxes, no host mouse motion).
[[nodiscard]] bool IsTestScriptMode();

/// Forgets every kept value, so the next query reads the environment again. Tests only.
void ClearEnvSwitchCache();

} // namespace Common
