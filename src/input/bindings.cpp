/*
 * Turns the names used in binding text into key combinations, and holds the two shared stores that
 * bindings rely on: the output records and the binding list. Text is split at commas, each piece
 * is looked up in the static name tables, and the keys found go into a KeyCombo, whose constructor
 * sorts them so that the same keys compare equal in whatever order they were written. A Binding
 * points at a PadOutput record, so the record tables are built on first use and never freed. Both
 * stores are handed out as mutable references without a lock, while the name tables are only read
 * once built.
 */
#include "input/bindings.h"

#include "common/logging/log.h"
#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

namespace Input {

namespace {

using NameTable = std::unordered_map<std::string_view, u32>;

// Built on the first call, then shared. The map's keys are views, so a new name must be static
// text such as a literal. Keyboard keys, mouse buttons and wheel directions share one number
// space: the buttons take 1 to 5, below the lowest keyboard code, 0x08. Two names may share a
// code, as lmeta and lwin do.
const NameTable& KeyNames() {
    static const NameTable table = [] {
        NameTable t;
        static constexpr std::string_view Letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                                       "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                                       "s", "t", "u", "v", "w", "x", "y", "z"};
        for (u32 i = 0; i < 26; ++i) {
            t.emplace(Letters[i], 0x61 + i);
        }
        static constexpr std::string_view Digits[] = {"0", "1", "2", "3", "4",
                                                      "5", "6", "7", "8", "9"};
        for (u32 i = 0; i < 10; ++i) {
            t.emplace(Digits[i], 0x30 + i);
        }
        static constexpr std::string_view Functions[] = {"f1", "f2", "f3", "f4",  "f5",  "f6",
                                                         "f7", "f8", "f9", "f10", "f11", "f12"};
        // The codes are consecutive, so f12 gets 0x4000003A + 11 = 0x40000045, just below
        // printscreen.
        for (u32 i = 0; i < 12; ++i) {
            t.emplace(Functions[i], 0x4000003A + i);
        }
        static constexpr std::pair<std::string_view, u32> Named[] = {
            {"grave", 0x60},
            {"tilde", 0x7E},
            {"exclamation", 0x21},
            {"at", 0x40},
            {"hash", 0x23},
            {"dollar", 0x24},
            {"percent", 0x25},
            {"caret", 0x5E},
            {"ampersand", 0x26},
            {"asterisk", 0x2A},
            {"lparen", 0x28},
            {"rparen", 0x29},
            {"minus", 0x2D},
            {"underscore", 0x5F},
            {"equals", 0x3D},
            {"plus", 0x2B},
            {"lbracket", 0x5B},
            {"rbracket", 0x5D},
            {"lbrace", 0x7B},
            {"rbrace", 0x7D},
            {"backslash", 0x5C},
            {"pipe", 0x7C},
            {"semicolon", 0x3B},
            {"colon", 0x3A},
            {"apostrophe", 0x27},
            {"quote", 0x22},
            {"comma", 0x2C},
            {"less", 0x3C},
            {"period", 0x2E},
            {"greater", 0x3E},
            {"slash", 0x2F},
            {"question", 0x3F},
            {"escape", 0x1B},
            {"backspace", 0x08},
            {"tab", 0x09},
            {"enter", 0x0D},
            {"space", 0x20},
            {"delete", 0x7F},
            {"printscreen", 0x40000046},
            {"scrolllock", 0x40000047},
            {"pausebreak", 0x40000048},
            {"insert", 0x40000049},
            {"home", 0x4000004A},
            {"pgup", 0x4000004B},
            {"end", 0x4000004D},
            {"pgdown", 0x4000004E},
            {"capslock", 0x40000039},
            {"right", 0x4000004F},
            {"left", 0x40000050},
            {"down", 0x40000051},
            {"up", 0x40000052},
            {"lctrl", 0x400000E0},
            {"lshift", 0x400000E1},
            {"lalt", 0x400000E2},
            {"rctrl", 0x400000E4},
            {"rshift", 0x400000E5},
            {"ralt", 0x400000E6},
            {"lmeta", 0x400000E3},
            {"lwin", 0x400000E3},
            {"rmeta", 0x400000E7},
            {"rwin", 0x400000E7},
            {"kp1", 0x40000059},
            {"kp2", 0x4000005A},
            {"kp3", 0x4000005B},
            {"kp4", 0x4000005C},
            {"kp5", 0x4000005D},
            {"kp6", 0x4000005E},
            {"kp7", 0x4000005F},
            {"kp8", 0x40000060},
            {"kp9", 0x40000061},
            {"kp0", 0x40000062},
            {"kpslash", 0x40000054},
            {"kpasterisk", 0x40000055},
            {"kpminus", 0x40000056},
            {"kpplus", 0x40000057},
            {"kpenter", 0x40000058},
            {"kpperiod", 0x40000063},
            {"kpequals", 0x40000067},
            {"kpcomma", 0x40000085},
            {"leftbutton", 1},
            {"middlebutton", 2},
            {"rightbutton", 3},
            {"sidebuttonback", 4},
            {"sidebuttonforward", 5},
            {"mousewheelup", MouseWheelUp},
            {"mousewheeldown", MouseWheelDown},
            {"mousewheelleft", MouseWheelLeft},
            {"mousewheelright", MouseWheelRight},
            {"unmapped", UnmappedCode},
        };
        // emplace keeps an entry that is already there, so a name listed twice would silently keep
        // its first code.
        for (const auto& [name, code] : Named) {
            t.emplace(name, code);
        }
        return t;
    }();
    return table;
}

// Each name gives an axis number and a signed value. A stick name without a direction has the same
// entry as its plus form. The triggers l2 and r2 are axes 4 and 5, so ButtonCode finds nothing for
// them.
constexpr std::pair<std::string_view, std::pair<s32, s16>> AxisNames[] = {
    {"axis_left_x_plus", {0, 127}},
    {"axis_left_x_minus", {0, -127}},
    {"axis_left_y_plus", {1, 127}},
    {"axis_left_y_minus", {1, -127}},
    {"axis_right_x_plus", {2, 127}},
    {"axis_right_x_minus", {2, -127}},
    {"axis_right_y_plus", {3, 127}},
    {"axis_right_y_minus", {3, -127}},
    {"l2", {4, 127}},
    {"r2", {5, 127}},
    {"axis_left_x", {0, 127}},
    {"axis_left_y", {1, 127}},
    {"axis_right_x", {2, 127}},
    {"axis_right_y", {3, 127}},
};

// Several names may share a code, such as back and share. A code listed here need not have an
// output record: 4 and 15 to 19 are in no output table, so FindOutput returns null for them.
constexpr std::pair<std::string_view, u32> ButtonNames[] = {
    {"cross", 0},
    {"circle", 1},
    {"square", 2},
    {"triangle", 3},
    {"back", 4},
    {"share", 4},
    {"options", 6},
    {"l3", 7},
    {"r3", 8},
    {"l1", 9},
    {"r1", 10},
    {"pad_up", 11},
    {"pad_down", 12},
    {"pad_left", 13},
    {"pad_right", 14},
    {"qam", 15},
    {"rpaddle_high", 16},
    {"r4", 16},
    {"lpaddle_high", 17},
    {"l4", 17},
    {"rpaddle_low", 18},
    {"r5", 18},
    {"lpaddle_low", 19},
    {"l5", 19},
    {"touchpad_left", 27},
    {"touchpad_center", 28},
    {"touchpad_right", 29},
    {"touchpad_two_finger", 30},
    {"leftjoystick_halfmode", LeftStickHalfMode},
    {"rightjoystick_halfmode", RightStickHalfMode},
    {"mouse_gyro_roll_mode", MouseGyroRollMode},
    {"motion_tilt_left", MotionTiltLeft},
    {"motion_tilt_right", MotionTiltRight},
    {"motion_shake", MotionShake},
};

// The codes run without a gap from HotkeyFirst to HotkeyLast, and each has a record in
// MakeOutputTable. A new hotkey needs a name here, a record there and a larger OutputsPerSlot.
constexpr std::pair<std::string_view, u32> HotkeyNames[] = {
    {"hotkey_fullscreen", 0xF0000001},
    {"hotkey_pause", 0xF0000002},
    {"hotkey_show_fps", 0xF0000003},
    {"hotkey_quit", 0xF0000004},
    {"hotkey_reload_inputs", 0xF0000005},
    {"hotkey_toggle_mouse_to_joystick", 0xF0000006},
    {"hotkey_toggle_mouse_to_gyro", 0xF0000007},
    {"hotkey_toggle_mouse_to_touchpad", 0xF0000008},
    {"hotkey_capture_frame", 0xF0000009},
    {"hotkey_renderdoc_capture", 0xF0000009},
    {"hotkey_volume_up", 0xF000000A},
    {"hotkey_volume_down", 0xF000000B},
    {"hotkey_add_virtual_user", 0xF000000C},
    {"hotkey_remove_virtual_user", 0xF000000D},
    {"hotkey_screenshot_with_overlays", 0xF000000E},
    {"hotkey_emulator_settings", 0xF000000F},
    {"hotkey_toggle_friends", 0xF0000010},
    {"hotkey_toggle_kbm_help", 0xF0000011},
    {"hotkey_dump_frame_textures", 0xF0000012},
    {"hotkey_toggle_fast_paths", 0xF0000013},
    {"hotkey_toggle_dlss", 0xF0000014},
    {"hotkey_skip_cutscene", 0xF0000015},
    {"hotkey_screenshot", 0xF0000016},
};

// Scans in table order and returns a copy of the first match. The comparison is exact, so case and
// blanks count.
template <typename T, std::size_t N>
std::optional<T> Find(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
    for (const auto& [key, value] : table) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Indexed by output code, so the position of an entry is its meaning: code 0 gives 0x4000, code 11
// gives 0x10. Zero means the code has no console button. Codes 4, 20 and 27 to 30 share 0x100000,
// so the mask alone cannot tell them apart.
constexpr std::array<u32, 31> PadButtonMasks{
    0x4000, 0x2000,   0x8000,   0x1000,   0x100000, 0, 0x8, 0x2,      0x4, 0x400, 0x800, 0x10, 0x40,
    0x80,   0x20,     0x400,    0,        0,        0, 0,   0x100000, 0,   0,     0,     0,    0,
    0,      0x100000, 0x100000, 0x100000, 0x100000};

} // namespace

std::string KeyId::ToString() const {
    const auto index = static_cast<std::size_t>(kind);
    // A kind outside the enumeration prints as "?" instead of reading past the names; a negative
    // one becomes a huge index and takes the same path. The W key prints as "(1. KBM: 77)".
    const std::string_view name =
        index < source_kind_names.size() ? source_kind_names[index] : std::string_view{"?"};
    return fmt::format("({}. {}: {:x})", pad, name, code);
}

// Blanks repeated keys, then sorts, so "w,lshift" and "lshift,w" give equal combinations. An empty
// key has the highest kind and the highest code, which puts it behind every other key of pad 1; a
// key with a higher pad number sorts after it.
KeyCombo::KeyCombo(KeyId k1, KeyId k2, KeyId k3) {
    if (k1 == k2 && !k1.IsEmpty()) {
        k2 = {};
    }
    if (k1 == k3 && !k1.IsEmpty()) {
        k3 = {};
    }
    // Blanking the middle slot leaves a gap that the sort below closes.
    if (k2 == k3 && !k2.IsEmpty()) {
        k2 = {};
    }
    keys = {k1, k2, k3};
    std::sort(keys.begin(), keys.end());
}

int KeyCombo::KeyCount() const {
    return static_cast<int>(
        std::count_if(keys.begin(), keys.end(), [](const KeyId& k) { return !k.IsEmpty(); }));
}

// Prints the leading slots by count, so it relies on the empty ones being last.
std::string KeyCombo::ToString() const {
    switch (KeyCount()) {
    case 0:
        return "Empty";
    case 1:
        return fmt::format("({})", keys[0].ToString());
    case 2:
        return fmt::format("({}, {})", keys[0].ToString(), keys[1].ToString());
    default:
        return fmt::format("({}, {}, {})", keys[0].ToString(), keys[1].ToString(),
                           keys[2].ToString());
    }
}

// The groups add up to 4 + 13 + 4 + 3 + 6 + 9 + 6 + 7 + 1 = 53 records, which must equal
// OutputsPerSlot because the index is not checked. Values and states start at zero and false.
OutputTable MakeOutputTable(u8 slot) {
    OutputTable table{};
    std::size_t i = 0;
    const auto button = [&](u32 code) { table[i++] = PadOutput{code, -1, slot}; };
    for (const u32 code : {LeftStickHalfMode, RightStickHalfMode, KeyToggle, MouseGyroRollMode}) {
        button(code);
    }
    for (const u32 code : {3u, 1u, 0u, 2u, 9u, 7u, 10u, 8u, 6u, 27u, 28u, 29u, 30u}) {
        button(code);
    }
    for (const u32 code : {11u, 12u, 13u, 14u}) {
        button(code);
    }
    for (const u32 code : {MotionTiltLeft, MotionTiltRight, MotionShake}) {
        button(code);
    }
    // Axis records carry NoCode and button records carry axis -1; IsAxis and IsButton tell them
    // apart by this.
    for (s32 axis = 0; axis < 6; ++axis) {
        table[i++] = PadOutput{NoCode, axis, slot};
    }
    for (u32 code = 0xF0000001; code <= 0xF0000009; ++code) {
        button(code);
    }
    for (const u32 code :
         {0xF000000Eu, 0xF000000Cu, 0xF000000Du, 0xF000000Au, 0xF000000Bu, 0xF000000Fu}) {
        button(code);
    }
    for (u32 code = 0xF0000010; code <= 0xF0000016; ++code) {
        button(code);
    }
    // With neither a code nor an axis, this record is no button and no axis; FindOutput returns it
    // for NoCode and -1.
    table[i++] = PadOutput{NoCode, -1, slot};
    return table;
}

// The tables are allocated once and not destroyed at exit, so PadOutput pointers held by bindings
// stay valid to the end of the run.
std::array<OutputTable, OutputSlots>& OutputTables() {
    static auto* const tables = [] {
        auto* t = new std::array<OutputTable, OutputSlots>;
        for (u8 slot = 0; slot < OutputSlots; ++slot) {
            (*t)[slot] = MakeOutputTable(slot);
        }
        return t;
    }();
    return *tables;
}

// Both fields must match: a button is sought with axis -1, an axis with NoCode. Cross in slot 0 is
// (0, 0, -1) and its l2 is (0, NoCode, 4). The result is the shared record itself, so writing
// through it affects every binding of that output.
PadOutput* FindOutput(u8 slot, u32 code, s32 axis) {
    if (slot >= OutputSlots) {
        return nullptr;
    }
    for (auto& record : OutputTables()[slot]) {
        if (record.code == code && record.axis == axis) {
            return &record;
        }
    }
    return nullptr;
}

// Sorting with this puts "lshift,w" ahead of "w". Both outputs must be non-null, since they are
// read when the counts are equal. Triggers are axes 4 and 5, not sticks, so they rank with the
// buttons; bindings that tie have no defined order under std::sort.
bool Binding::operator<(const Binding& other) const {
    const int mine = combo.KeyCount();
    const int theirs = other.combo.KeyCount();
    if (mine != theirs) {
        return mine > theirs;
    }
    return !output->IsStick() && other.output->IsStick();
}

// Growing the list can move its Binding elements, so don't keep pointers to them; the PadOutput
// records they point at stay put.
std::vector<Binding>& Bindings() {
    static auto* const list = new std::vector<Binding>;
    return *list;
}

// The name "unmapped" is found and yields UnmappedCode, which differs from the empty result for an
// unknown name.
std::optional<u32> KeyCode(std::string_view name) {
    const auto& table = KeyNames();
    const auto it = table.find(name);
    return it != table.end() ? std::optional<u32>{it->second} : std::nullopt;
}

std::optional<std::pair<s32, s16>> AxisByName(std::string_view name) {
    return Find(AxisNames, name);
}

std::optional<u32> ButtonCode(std::string_view name) {
    return Find(ButtonNames, name);
}

std::optional<u32> HotkeyCode(std::string_view name) {
    return Find(HotkeyNames, name);
}

// The bound matters because output codes also include large values such as 0x10000 and the
// hotkeys.
u32 PadButtonMask(u32 code) {
    return code < PadButtonMasks.size() ? PadButtonMasks[code] : 0;
}

// For "lshift,w" the comma is at 6, so the pieces are "lshift" and, from 7, "w". Pieces are not
// trimmed, so "lshift, w" fails on " w", and a trailing comma fails on the empty piece after it.
// One bad piece discards the whole combination. Empty text skips the loop and gives the empty
// combination too.
KeyCombo GetBindingFromString(std::string_view text) {
    std::array<KeyId, 3> keys{};
    std::size_t taken = 0;
    std::size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        KeyId key;
        if (const auto code = KeyCode(piece)) {
            key = {SourceKind::Kbm, *code, 1};
        } else if (const auto axis = AxisByName(piece)) {
            // Only the axis number goes into the key, so the plus, minus and plain names of one
            // axis all yield the same key.
            key = {SourceKind::Axis, static_cast<u32>(axis->first), 1};
        } else if (const auto button = ButtonCode(piece)) {
            key = {SourceKind::Controller, *button, 1};
        } else if (const auto hotkey = HotkeyCode(piece)) {
            key = {SourceKind::Controller, *hotkey, 1};
        } else {
            LOG_DEBUG(Input, "Invalid token found: {}", piece);
            return {};
        }
        // Names past the third are still checked but not stored. This happens before repeats are
        // removed, so "w,w,lshift,a" ends up as w and lshift.
        if (taken < keys.size()) {
            keys[taken++] = key;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    const KeyCombo combo{keys[0], keys[1], keys[2]};
    LOG_DEBUG(Input, "Parsed line: {}", combo.ToString());
    return combo;
}

// Reads "12abc" as 12 and " -7" as -7; a lone "-" or "+-5" gives nothing, as one sign is accepted
// and a digit must follow.
std::optional<s32> TryParseInt(std::string_view text) {
    std::size_t i = 0;
    // isspace requires a value in unsigned char range, hence the cast for characters that are
    // negative as plain char.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t first_digit = i;
    s64 value = 0;
    // One above the s32 maximum, 2147483648, so that the digits of the s32 minimum pass before the
    // sign is applied. Stopping beyond it also keeps the s64 from overflowing on long input.
    constexpr s64 Limit = static_cast<s64>(std::numeric_limits<s32>::max()) + 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        if (value > Limit) {
            return std::nullopt; // past 32 bits, however many digits follow
        }
        ++i;
    }
    if (i == first_digit) {
        return std::nullopt;
    }
    if (negative) {
        value = -value;
    }
    // 2147483648 without a minus passes the loop and is turned down here, while -2147483648 is
    // accepted.
    if (value > std::numeric_limits<s32>::max() || value < std::numeric_limits<s32>::min()) {
        return std::nullopt;
    }
    return static_cast<s32>(value);
}

} // namespace Input
