#pragma once

#include "common/types.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Switches (names beginning with VANTOR_): one table in the process that every reader asks.
// The program never writes its switches into the process environment: a library thread (a
// graphics driver, the loader) may read the environment at any time, and glibc's setenv can
// move it under such a read. The table is filled once from the environment (the variables the
// player set) at SnapshotEnvSwitches, which main calls before any thread starts; the start-up
// settings then add theirs with SetEnvSwitch and SetEnvSwitchDefault. Thread-safe.
namespace Common {

/// Copies every VANTOR_ variable of the process environment into the table and notes the
/// environment as it stands, once a process (later calls do nothing). The program calls it
/// first thing in main; a query made before it (a test program, a tool) takes it then.
void SnapshotEnvSwitches();

/// Whether the process environment has been written (a variable set, replaced or removed)
/// since the snapshot. Nothing in the program may do so once its first thread runs.
[[nodiscard]] bool EnvironmentWrittenSinceSnapshot();

/// The switch's text, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> GetEnvSwitch(std::string_view name);

/// The switch's text as a C string, nullptr when unset: the table's form of getenv. The text
/// stays valid for the life of the process, also after the switch is set again.
[[nodiscard]] const char* GetEnvSwitchText(std::string_view name);

/// Sets the switch, over any value it had (also the player's).
void SetEnvSwitch(std::string_view name, std::string_view value);

/// Sets the switch unless the table holds it already (the player's variable or a value set
/// before): the player's variable wins. Whether it was set.
bool SetEnvSwitchDefault(std::string_view name, std::string_view value);

/// Every switch the table holds, by name.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ListEnvSwitches();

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

/// Sets the switch (nothing: removes it) in the table alone. Tests only.
void SetEnvSwitchForTesting(std::string_view name, std::optional<std::string_view> value);

/// Takes the table afresh from the process environment as it is now: what the settings or a
/// test set in the table alone is forgotten. Tests only.
void ClearEnvSwitchCache();

} // namespace Common
