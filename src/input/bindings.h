// The vocabulary of the binding files: input keys (keyboard keys, mouse buttons and wheel
// directions, pad buttons and axes) and their combinations, the names the files use for them,
// the output records of the emulated pads, and the binding list that the evaluation walks.
// Key codes keep SDL3's values (for the keyboard they equal SDL2's).
#pragma once

#include "common/types.h"
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Input {

enum class SourceKind : s32 { Axis = 0, Kbm = 1, Controller = 2, Unknown = 3 };
inline constexpr std::array<std::string_view, 4> source_kind_names{"Axis", "KBM", "Controller",
                                                                   "Unknown"};

/// Wheel pseudo-keys (1033 is unused) and the code the pressed list ignores.
constexpr u32 MouseWheelUp = 1030;
constexpr u32 MouseWheelDown = 1031;
constexpr u32 MouseWheelLeft = 1032;
constexpr u32 MouseWheelRight = 1034;
constexpr u32 UnmappedCode = 0xFFFFFFFE;
constexpr u32 NoCode = 0xFFFFFFFF;

// Output codes beside the pad buttons 0 to 30.
constexpr u32 LeftStickHalfMode = 0x10000;
constexpr u32 RightStickHalfMode = 0x20000;
constexpr u32 KeyToggle = 0x200000;
constexpr u32 MouseGyroRollMode = 0x400000;
constexpr u32 MotionTiltLeft = 0x800000;
constexpr u32 MotionTiltRight = 0x1000000;
constexpr u32 MotionShake = 0x2000000;
constexpr u32 HotkeyFirst = 0xF0000001;
constexpr u32 HotkeyLast = 0xF0000016;

/// One input key. The pad number is 1 for keyboard and mouse keys and for every key read
/// from text; a physical pad's keys carry their controller's index plus one (0: no controller).
struct KeyId {
    SourceKind kind = SourceKind::Unknown;
    u32 code = NoCode;
    u8 pad = 1;

    [[nodiscard]] bool IsEmpty() const {
        return kind == SourceKind::Unknown && code == NoCode && pad == 1;
    }
    bool operator==(const KeyId&) const = default;
    std::strong_ordering operator<=>(const KeyId& other) const {
        if (const auto c = pad <=> other.pad; c != 0) {
            return c;
        }
        if (const auto c = static_cast<s32>(kind) <=> static_cast<s32>(other.kind); c != 0) {
            return c;
        }
        return code <=> other.code;
    }
    /// "(pad. Kind: code in hex)".
    [[nodiscard]] std::string ToString() const;
};

/// Up to three keys held together: distinct, ascending, empty slots last (for keys of pad 1).
struct KeyCombo {
    KeyCombo(KeyId k1 = {}, KeyId k2 = {}, KeyId k3 = {});

    [[nodiscard]] int KeyCount() const;
    [[nodiscard]] bool IsEmpty() const { return KeyCount() == 0; }
    [[nodiscard]] std::string ToString() const;
    bool operator==(const KeyCombo&) const = default;

    std::array<KeyId, 3> keys;
};

/// One output of an emulated pad. The records live in the output tables for the whole run;
/// bindings point at them, so the evaluation's pending values are shared by every binding of
/// one output.
struct PadOutput {
    u32 code = NoCode;
    s32 axis = -1;
    u8 slot = 0;
    s16 committed_value = 0;
    s16 pending_value = 0;
    bool committed_state = false;
    bool pending_state = false;

    [[nodiscard]] bool IsButton() const { return axis == -1 && code != NoCode; }
    [[nodiscard]] bool IsAxis() const { return code == NoCode && axis != -1; }
    [[nodiscard]] bool IsStick() const { return IsAxis() && axis >= 0 && axis <= 3; }
};

constexpr int OutputSlots = 9;
constexpr int OutputsPerSlot = 53;
using OutputTable = std::array<PadOutput, OutputsPerSlot>;

/// The table of one pad slot (0 to 8).
OutputTable MakeOutputTable(u8 slot);
/// The nine tables, built once; records keep their address for the whole run.
std::array<OutputTable, OutputSlots>& OutputTables();
/// The record of that code and axis in a slot's table, or null.
PadOutput* FindOutput(u8 slot, u32 code, s32 axis);

struct Binding {
    Binding(const KeyCombo& combo, PadOutput* output, u32 parameter, KeyId toggled = {})
        : combo{combo}, output{output}, parameter{parameter}, toggled{toggled} {}

    /// More keys first; among equal counts, stick outputs last.
    bool operator<(const Binding& other) const;

    KeyCombo combo;
    PadOutput* output;
    u32 parameter;  ///< low 8 bits, signed: what the binding adds to an axis output
    KeyId toggled;  ///< the key a toggle binding switches
    KeyId shared{}; ///< a key held but not consumed by a match
};

/// The binding list: rebuilt by the configuration reader, walked by the evaluation, both on
/// the window's thread only.
std::vector<Binding>& Bindings();

// The name tables, searched by exact name.
std::optional<u32> KeyCode(std::string_view name);
/// An axis name's axis and value.
std::optional<std::pair<s32, s16>> AxisByName(std::string_view name);
std::optional<u32> ButtonCode(std::string_view name);
std::optional<u32> HotkeyCode(std::string_view name);
/// The console button mask of a pad-button output code 0 to 30 (0 for others).
u32 PadButtonMask(u32 code);

/// The input side of a binding line ("lshift,w"); a name no table holds gives the empty
/// combination.
KeyCombo GetBindingFromString(std::string_view text);

/// A decimal 32-bit integer as the standard conversion reads it (leading blanks and a sign,
/// up to the first non-digit); nothing without a digit or outside 32 bits.
std::optional<s32> TryParseInt(std::string_view text);

} // namespace Input
