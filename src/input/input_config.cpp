// The binding files. Every rewrite goes through the atomic writer (a failed write leaves the
// old file), under one lock for all file work; file-system errors are logged and the parse
// goes on with what it has. A file is read up to MaxFileBytes, a line up to MaxLineLength.
#include "input/input_config.h"

#include "common/elf_info.h"
#include "common/env_switch.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "input/bindings.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace Input {

namespace {

constexpr std::size_t MaxFileBytes = 1 << 20;
constexpr std::size_t MaxLineLength = 4096;

// Not recursive: the public functions take it once, and ConfigFileLocked and the helpers that
// rewrite files expect it to be held already.
std::mutex g_files_mutex;

// Written as default.ini when that file is missing, and from there copied for games without a file
// of their own. An existing file is not touched, so a change here reaches only newly made ones.
constexpr std::string_view DefaultIni = R"(#Feeling lost? Check out the Help section!

# Keyboard bindings

triangle = kp8
circle = kp6
cross = kp2
square = kp4
# Alternatives for users without a keypad
triangle = c
circle = b
cross = n
square = v

l1 = q
r1 = u
l2 = e
r2 = o
l3 = x
r3 = m

options = enter
touchpad_center = space

pad_up = up
pad_down = down
pad_left = left
pad_right = right

axis_left_x_minus = a
axis_left_x_plus = d
axis_left_y_minus = w
axis_left_y_plus = s

axis_right_x_minus = j
axis_right_x_plus = l
axis_right_y_minus = i
axis_right_y_plus = k

# Controller bindings

triangle = triangle
cross = cross
square = square
circle = circle

l1 = l1
l2 = l2
l3 = l3
r1 = r1
r2 = r2
r3 = r3

options = options
touchpad_center = back

pad_up = pad_up
pad_down = pad_down
pad_left = pad_left
pad_right = pad_right

axis_left_x = axis_left_x
axis_left_y = axis_left_y
axis_right_x = axis_right_x
axis_right_y = axis_right_y

# Range of deadzones: 1 (almost none) to 127 (max)
analog_deadzone = leftjoystick, 5, 127
analog_deadzone = rightjoystick, 5, 127

override_controller_color = false, 0, 0, 255
)";

// Comments only: GlobalMaintenance runs right after this is written and appends the default
// hotkeys.
constexpr std::string_view GlobalHeader =
    "# Anything put here will be loaded for all games,\n"
    "# alongside the game's config or default.ini depending on your preference.\n";

// Shared by both preset texts, so a new file and an upgraded one carry the same heading.
// UpgradeTitleFile leaves a file alone once it contains PresetMarker; the heading has to contain
// that marker, or the upgrade would run again at each request for the file.
#define PRESET_TITLE_LINES                                                                         \
    "# Vantor: Emberlin keyboard and mouse preset (CUSA51807/CUSA51826)\n"                         \
    "# Vantor Emberlin KBM preset v12\n"

// Each stick axis gets two keys, one per direction; holding both sums their pushes in the
// evaluation.
#define PRESET_AXIS_LINES                                                                          \
    "axis_left_x_minus = a\n"                                                                      \
    "axis_left_x_plus = d\n"                                                                       \
    "axis_left_y_minus = w\n"                                                                      \
    "axis_left_y_plus = s\n"                                                                       \
    "axis_right_x_minus = j\n"                                                                     \
    "axis_right_x_plus = l\n"                                                                      \
    "axis_right_y_minus = i\n"                                                                     \
    "axis_right_y_plus = k\n"

// Two lines name leftbutton on purpose. Alone it gives square; with rightbutton held the two-key
// line is tried first and gives r2, so square gets nothing, while the plus sign leaves rightbutton
// to l2. An output may stand on several lines, and a match on one is enough to hold it.
#define PRESET_ACTION_LINES                                                                        \
    "cross = space\n"                                                                              \
    "circle = e\n"                                                                                 \
    "# Left Ctrl: dodge roll\n"                                                                    \
    "square = lctrl\n"                                                                             \
    "# Q or B: open the map\n"                                                                     \
    "touchpad_two_finger = q\n"                                                                    \
    "touchpad_two_finger = b\n"                                                                    \
    "triangle = g\n"                                                                               \
    "motion_tilt_left = z\n"                                                                       \
    "motion_tilt_right = x\n"                                                                      \
    "motion_shake = f\n"                                                                           \
    "l1 = middlebutton\n"                                                                          \
    "r1 = lshift\n"                                                                                \
    "l2 = rightbutton\n"                                                                           \
    "# Left click: melee, or shoot while aiming (right click held)\n"                              \
    "square = leftbutton\n"                                                                        \
    "r2 = leftbutton, +rightbutton\n"                                                              \
    "r2 = r\n"                                                                                     \
    "l3 = c\n"                                                                                     \
    "r3 = sidebuttonback\n"                                                                        \
    "# V with C held (L3 and R3 together): focus\n"                                                \
    "r3 = v\n"                                                                                     \
    "options = escape\n"                                                                           \
    "pad_up = kp8\n"                                                                               \
    "pad_down = kp2\n"                                                                             \
    "pad_left = kp4\n"                                                                             \
    "pad_right = kp6\n"

// The whole file for a preset title that has none yet. Keep the "# Controller bindings" heading:
// UpgradeTitleFile looks for those words to find the part of an old file it carries over.
constexpr std::string_view TitlePreset = PRESET_TITLE_LINES
    "# Mouse aiming is enabled on startup; F7 toggles mouse capture.\n"
    "\n"
    "# Keyboard and mouse bindings\n" PRESET_AXIS_LINES "\n" PRESET_ACTION_LINES "\n"
    "# Use mouse movement for the right stick when F7 is toggled on.\n"
    "mouse_to_joystick = right\n"
    "mouse_movement_params = 0, 25.0, 0\n"
    "\n"
    "# Controller bindings remain available alongside KBM.\n"
    "triangle = triangle\n"
    "cross = cross\n"
    "square = square\n"
    "circle = circle\n"
    "l1 = l1\n"
    "l2 = l2\n"
    "l3 = l3\n"
    "r1 = r1\n"
    "r2 = r2\n"
    "r3 = r3\n"
    "options = options\n"
    "touchpad_center = back\n"
    "pad_up = pad_up\n"
    "pad_down = pad_down\n"
    "pad_left = pad_left\n"
    "pad_right = pad_right\n"
    "axis_left_x = axis_left_x\n"
    "axis_left_y = axis_left_y\n"
    "axis_right_x = axis_right_x\n"
    "axis_right_y = axis_right_y\n"
    "analog_deadzone = leftjoystick, 5, 127\n"
    "analog_deadzone = rightjoystick, 1, 127\n"
    "override_controller_color = false, 0, 0, 255\n";

// Only the upper part of an upgraded file; the controller part is added from the old file or from
// ControllerBlock. The mouse_movement_params line must stay and must end in a newline, because
// UpgradeTitleFile replaces what lies between its equals sign and that newline.
constexpr std::string_view UpgradePreset = PRESET_TITLE_LINES
    "# These bindings replace the generic keyboard map to prevent key conflicts.\n"
    "# Keyboard and mouse bindings\n" PRESET_AXIS_LINES "\n" PRESET_ACTION_LINES
    "mouse_to_joystick = right\n"
    "mouse_movement_params = 0, 25.0, 0\n";

// Stands in for the controller part when the old file has no section under that heading.
constexpr std::string_view ControllerBlock =
    "\n"
    "# Controller bindings remain available alongside KBM.\n"
    "triangle = triangle\n"
    "cross = cross\n"
    "square = square\n"
    "circle = circle\n"
    "l1 = l1\n"
    "r1 = r1\n"
    "l2 = l2\n"
    "r2 = r2\n"
    "l3 = l3\n"
    "r3 = r3\n"
    "options = options\n"
    "touchpad_center = back\n"
    "pad_up = pad_up\n"
    "pad_down = pad_down\n"
    "pad_left = pad_left\n"
    "pad_right = pad_right\n"
    "axis_left_x = axis_left_x\n"
    "axis_left_y = axis_left_y\n"
    "axis_right_x = axis_right_x\n"
    "axis_right_y = axis_right_y\n"
    "analog_deadzone = leftjoystick, 2, 127\n"
    "analog_deadzone = rightjoystick, 1, 127\n";

#undef PRESET_TITLE_LINES
#undef PRESET_AXIS_LINES
#undef PRESET_ACTION_LINES

// Sorted by name: appended in this order.
constexpr std::pair<std::string_view, std::string_view> DefaultHotkeys[] = {
    {"hotkey_fullscreen", "f11"},
    {"hotkey_quit", "lctrl, lshift, end"},
    {"hotkey_screenshot", "f12"},
    {"hotkey_show_fps", "f10"},
    {"hotkey_skip_cutscene", "tab"},
    {"hotkey_toggle_kbm_help", "f1"},
    {"hotkey_toggle_mouse_to_joystick", "f7"},
    {"motion_shake", "t"},
    {"motion_tilt_left", "g"},
    {"motion_tilt_right", "h"},
};

// Names BindingLine accepts only while IsDevKeysEnabled is true; otherwise their lines are passed
// over without a warning.
constexpr std::string_view DevHotkeys[] = {
    "hotkey_toggle_mouse_to_touchpad",
    "hotkey_capture_frame",
    "hotkey_renderdoc_capture",
    "hotkey_screenshot_with_overlays",
    "hotkey_pause",
    "hotkey_reload_inputs",
    "hotkey_toggle_mouse_to_gyro",
    "hotkey_add_virtual_user",
    "hotkey_remove_virtual_user",
    "hotkey_volume_up",
    "hotkey_volume_down",
    "hotkey_emulator_settings",
    "hotkey_toggle_friends",
    "hotkey_dump_frame_textures",
    "hotkey_toggle_fast_paths",
    "hotkey_toggle_dlss",
};

/// The keys a hotkey of the global file's defaults is given when its line names none.
std::optional<std::string_view> DefaultHotkeyKeys(std::string_view name) {
    // The defaults also list the motion outputs, which are not hotkeys. The prefix test keeps them
    // out, so a misspelt key on a motion line is reported and the line dropped.
    if (!name.starts_with("hotkey_")) {
        return std::nullopt;
    }
    for (const auto& [hotkey, keys] : DefaultHotkeys) {
        if (hotkey == name) {
            return keys;
        }
    }
    return std::nullopt;
}

// Removes whitespace everywhere, including inside the line and a carriage return at its end:
// "hotkey_quit = lctrl, lshift, end" becomes "hotkey_quit=lctrl,lshift,end". Names and keys are
// compared in this form.
std::string Compact(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        // The cast matters: isspace is undefined for negative values, which a plain char can hold
        // for non-ASCII text.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out.push_back(c);
        }
    }
    return out;
}

// A file that is simply absent is no error. If the question itself fails, the error is logged and
// the answer is false, so callers go on as if the file were not there.
bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) {
        LOG_ERROR(Input, "Cannot tell whether {} exists: {}", path.string(), ec.message());
    }
    return exists;
}

/// The file's text, at most MaxFileBytes; nothing when it cannot be read.
std::optional<std::string> ReadText(const std::filesystem::path& path) {
    std::string text;
    // Asks for one byte more than the limit, which is how a file of exactly the limit is told from
    // a longer one.
    if (Common::Host::ReadFileStart(path, text, MaxFileBytes + 1) != 0) {
        return std::nullopt;
    }
    if (text.size() > MaxFileBytes) {
        LOG_WARNING(Input, "{} is larger than {} bytes; reading its start only", path.string(),
                    MaxFileBytes);
        text.resize(MaxFileBytes);
    }
    return text;
}

// The views point into the text, which must outlive them. Empty lines are kept, so counting the
// entries gives true line numbers; a newline at the very end adds no extra line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool Write(const std::filesystem::path& path, std::string_view content) {
    const int error = Common::Host::WriteFileAtomically(path, content, 0644);
    if (error != 0) {
        LOG_ERROR(Input, "Cannot write {}: {}", path.string(), std::strerror(error));
        return false;
    }
    return true;
}

// Appends a default line for each default hotkey or motion output the global file does not
// mention. The caller holds the file lock.
void GlobalMaintenance(const std::filesystem::path& path) {
    const auto text = ReadText(path);
    // Without the old text nothing is written, since the new content is the old text plus the
    // additions.
    if (!text) {
        LOG_ERROR(Input, "Cannot read {}", path.string());
        return;
    }
    // Developer-hotkey lines stay even while the switch is off: the parse ignores them then,
    // and the player's own lines are never taken out of the file.
    std::vector<bool> missing(std::size(DefaultHotkeys), true);
    for (const auto line : SplitLines(*text)) {
        const std::string compact = Compact(line);
        const auto eq = compact.find('=');
        if (compact.empty() || eq == std::string::npos) {
            continue;
        }
        // Only the name before the equals sign counts. "hotkey_quit =" is therefore present and
        // stays switched off, while "# hotkey_quit = end" compacts to a name starting with # and
        // the default is added.
        const std::string_view key = std::string_view{compact}.substr(0, eq);
        for (std::size_t i = 0; i < std::size(DefaultHotkeys); ++i) {
            if (DefaultHotkeys[i].first == key) {
                missing[i] = false;
            }
        }
    }
    std::string appended;
    for (std::size_t i = 0; i < std::size(DefaultHotkeys); ++i) {
        if (missing[i]) {
            appended += fmt::format("{} = {}\n", DefaultHotkeys[i].first, DefaultHotkeys[i].second);
        }
    }
    // A complete file is not rewritten.
    if (!appended.empty()) {
        Write(path, *text + appended);
    }
}

/// "number c number c number": three floats with single separators between them.
std::optional<std::array<float, 3>> ReadThreeFloats(std::string_view text) {
    std::istringstream in{std::string{text}};
    std::array<float, 3> v{};
    char c1 = 0;
    char c2 = 0;
    // Reading skips whitespace and takes one character of whatever kind as a separator: "0, 25.0,
    // 0" and "0,25.0,0" both give 0, 25 and 0. Text after the third number is ignored.
    if (in >> v[0] >> c1 >> v[1] >> c2 >> v[2]) {
        return v;
    }
    return std::nullopt;
}

// Brings a preset title's older file up to the current preset. The keyboard and mouse part is
// replaced; the mouse parameters and everything from the controller heading on are carried over.
// The steps run from reading to backup to writing, so the file changes only once a copy of it
// exists.
void UpgradeTitleFile(const std::filesystem::path& path) {
    const auto old = ReadText(path);
    if (!old) {
        LOG_ERROR(Input, "Cannot read {}", path.string());
        return;
    }
    if (old->find(PresetMarker) != std::string::npos) {
        return;
    }
    // The tail runs from the heading to the end of the file, so the player's controller lines,
    // dead zones and anything below them survive as they were.
    const auto tail_at = old->find("# Controller bindings");
    const std::string tail = tail_at != std::string::npos ? old->substr(tail_at) : std::string{};
    std::string next{UpgradePreset};
    if (const auto at = old->find("mouse_movement_params"); at != std::string::npos) {
        const auto eq = old->find('=', at);
        if (eq != std::string::npos) {
            const auto end = old->find('\n', eq);
            const std::string value =
                old->substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
            // Only a value that reads as three numbers is carried over; otherwise the preset's own
            // 0, 25.0, 0 stays.
            if (ReadThreeFloats(value)) {
                constexpr std::string_view Key = "mouse_movement_params =";
                const auto line = next.find(Key);
                const auto line_end = next.find('\n', line);
                // The old value goes in exactly as typed, between the equals sign and the end of
                // the line: " 0, 40.0, 0" takes the place of " 0, 25.0, 0".
                next.replace(line + Key.size(), line_end - line - Key.size(), value);
            }
        }
    }
    next += "\n";
    next += tail.empty() ? std::string{ControllerBlock} : tail;
    // The player's own text is kept beside the upgrade.
    std::filesystem::path backup = path;
    backup += ".bak";
    // If the copy fails, the upgrade stops here and the marker stays absent, so the next request
    // for the file tries again.
    if (!Write(backup, *old)) {
        LOG_ERROR(Input, "Not upgrading {} without a copy of the old file", path.string());
        return;
    }
    if (Write(path, next)) {
        LOG_INFO(Input, "Upgraded {} to the current preset; the old text is in {}", path.string(),
                 backup.string());
    }
}

// Gives the path of a game's binding file and, on the way, creates what is missing and upgrades
// what is old. The caller holds g_files_mutex. Failures are logged and the path is returned
// regardless, so it may name a file that does not exist; ReadText then yields nothing.
std::filesystem::path ConfigFileLocked(const std::string& game_id) {
    const auto& folder = Common::FS::GetUserPath(Common::FS::PathType::ControlsDir);
    const auto candidate = folder / (game_id + ".ini");
    const auto default_file = folder / "default.ini";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        LOG_ERROR(Input, "Cannot create the controls folder {}: {}", folder.string(), ec.message());
    }
    // Comes before the rest because default.ini is the source of the copy made below. An id of
    // "default" names this same file, which then already exists.
    if (!Exists(default_file)) {
        Write(default_file, DefaultIni);
    }
    if (game_id.empty()) {
        return default_file;
    }
    if (game_id == "global") {
        if (!Exists(candidate)) {
            Write(candidate, GlobalHeader);
        }
        // Runs at each request, not just for a new file, so default hotkeys the player's file
        // lacks are added to it as well.
        GlobalMaintenance(candidate);
    }
    if (!Exists(candidate)) {
        if (IsPresetTitle(game_id)) {
            Write(candidate, TitlePreset);
        } else {
            std::filesystem::copy_file(default_file, candidate, ec);
            if (ec) {
                LOG_ERROR(Input, "Cannot copy {} to {}: {}", default_file.string(),
                          candidate.string(), ec.message());
            }
        }
    }
    // A file just made from TitlePreset passes through here too, and is left alone if it holds the
    // marker.
    if (IsPresetTitle(game_id)) {
        UpgradeTitleFile(candidate);
    }
    return candidate;
}

// Gives one field more than there are commas, so empty text yields one empty field and "a,,b"
// yields three. Callers can index the fields after checking the count. The views point into the
// text passed in.
std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - start));
        if (comma == std::string_view::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

/// The first of a binding's keys that names nothing.
std::string_view UnknownKey(std::string_view keys) {
    for (const auto field : SplitFields(keys)) {
        if (GetBindingFromString(field).IsEmpty()) {
            return field;
        }
    }
    return keys;
}

// Reads one text line by line. It holds just the pass, the title flag and the line count; results
// go straight into the shared binding list, dead zones, mouse movement and pad colours. A bad line
// is reported and skipped, and parsing goes on with the next.
struct LineParser {
    bool global_pass;
    bool title;
    int line_number = 0;

    void InvalidFormat(const std::string& line) const {
        LOG_WARNING(Input, "Invalid format at line: {}, data: \"{}\", skipping line.", line_number,
                    line);
    }

    /// The pad (1 to 4) a dead-zone or colour line names; nothing (with a warning) otherwise.
    std::optional<s32> PadOf(s32 id, const std::string& line) const {
        // No suffix means pad 1. A written 0 or 5 is refused, not moved to the nearest pad.
        const s32 pad = id == -1 ? 1 : id;
        if (pad < 1 || pad > 4) {
            LOG_WARNING(Input,
                        "Pad {} at line {} is not one of pads 1 to 4: \"{}\", skipping line.", id,
                        line_number, line);
            return std::nullopt;
        }
        return pad;
    }

    void Parse(std::string_view raw) {
        // Counted before the early returns, so the numbers in the log agree with the file even
        // after blank, overlong or comment lines.
        ++line_number;
        if (raw.size() > MaxLineLength) {
            LOG_WARNING(Input, "Line {} is longer than {} characters, skipping line.", line_number,
                        MaxLineLength);
            return;
        }
        std::string line = Compact(raw);
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            // A # starts a comment wherever it stands in the line, not only at its start.
            line.resize(hash);
        }
        if (line.empty()) {
            return;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            InvalidFormat(line);
            return;
        }
        std::string output = line.substr(0, eq);
        std::string input = line.substr(eq + 1);
        // A preset title takes only hotkeys from the global file. Otherwise the global default
        // "motion_shake = t" would work next to the preset's "motion_shake = f", and
        // "motion_tilt_left = g" would compete with the preset's "triangle = g" for one key.
        if (title && global_pass && !output.starts_with("hotkey_")) {
            return;
        }
        bool all_pads = true;
        std::optional<u8> input_pad;
        // The part after the first colon is the physical pad to listen to: "cross = cross:2" gives
        // input_pad 2. A number whose low byte is 255 means no particular pad. One that cannot be
        // read is reported, but the line still counts, as if it had no suffix.
        if (const auto colon = input.find(':'); colon != std::string::npos) {
            const auto n = TryParseInt(std::string_view{input}.substr(colon + 1));
            input.resize(colon);
            if (n) {
                if ((*n & 0xFF) != 255) {
                    all_pads = false;
                    input_pad = static_cast<u8>(*n & 0xFF);
                }
            } else {
                LOG_WARNING(Input, "Invalid gamepad ID value at line {}: \"{}\"", line_number,
                            line);
            }
        }
        // The suffix on the left names the emulated pad. Its low byte is read as signed, so 255
        // becomes -1 and is the same as no suffix.
        s32 output_pad = -1; // none
        if (const auto colon = output.find(':'); colon != std::string::npos) {
            const auto n = TryParseInt(std::string_view{output}.substr(colon + 1));
            output.resize(colon);
            if (n) {
                output_pad = static_cast<s8>(*n & 0xFF);
            } else {
                LOG_WARNING(Input, "Invalid gamepad ID value at line {}: \"{}\"", line_number,
                            line);
            }
        }
        // The setting names are tested first; whatever is left is taken for a button, hotkey or
        // axis and checked by BindingLine.
        if (output == "key_toggle") {
            KeyToggleLine(input, line);
        } else if (output == "analog_deadzone") {
            DeadzoneLine(input, line, output_pad);
        } else if (output == "mouse_to_joystick") {
            // The target is 1 for the left stick, 2 for the right and 0 for none. There is a
            // single target, so a later line replaces an earlier one.
            auto& target = GetMouseMovement().joystick_target;
            if (input == "left") {
                target = 1;
            } else if (input == "right") {
                target = 2;
            } else {
                LOG_WARNING(Input, "Invalid argument for mouse-to-joystick binding");
                target = 0;
            }
        } else if (output == "mouse_movement_params") {
            // The three values are applied together or not at all.
            if (const auto v = ReadThreeFloats(input)) {
                auto& movement = GetMouseMovement();
                movement.deadzone_offset = (*v)[0];
                SetMouseSensitivity((*v)[1]);
                movement.speed_offset = (*v)[2];
            } else {
                LOG_WARNING(Input, "Failed to parse mouse movement parameters from line: {}", line);
            }
        } else if (output == "override_controller_color") {
            ColourLine(input, line, output_pad);
        } else {
            BindingLine(output, input, line, output_pad, all_pads, input_pad);
        }
    }

    void KeyToggleLine(const std::string& input, const std::string& line) const {
        if (input.find(',') == std::string::npos) {
            InvalidFormat(line);
            return;
        }
        const KeyCombo combo = GetBindingFromString(input);
        if (combo.KeyCount() != 2) {
            LOG_WARNING(Input,
                        "Syntax error: Please provide exactly 2 keys: first is the toggler, the "
                        "second is the key to toggle: {}",
                        line);
            return;
        }
        // Only the first key forms the combination. The second travels in the binding as the key
        // to toggle, which AddUpdate hands on when the first is held. The record belongs to slot
        // 0, so a toggle line takes no pad suffix into account.
        Bindings().emplace_back(KeyCombo{combo.keys[0]}, FindOutput(0, KeyToggle, -1), 0,
                                combo.keys[1]);
    }

    // Expects a name, an inner and an outer limit; further fields are ignored. The table is
    // written only after the name, numbers and pad have passed, so a bad line leaves the earlier
    // zone in force. "analog_deadzone:2 = l2, 5, 127" sets entry 1 of the L2 table.
    void DeadzoneLine(const std::string& input, const std::string& line, s32 output_pad) const {
        const auto fields = SplitFields(input);
        if (fields.size() < 3) {
            LOG_WARNING(Input, "Malformed deadzone config at line {}: \"{}\"", line_number, line);
            return;
        }
        const auto inner = TryParseInt(fields[1]);
        const auto outer = TryParseInt(fields[2]);
        if (!inner || !outer) {
            LOG_WARNING(Input, "Invalid deadzone values at line {}: \"{}\"", line_number, line);
            return;
        }
        auto& zones = Deadzones();
        std::array<DeadZone, 4>* table = nullptr;
        if (fields[0] == "leftjoystick") {
            table = &zones.left_stick;
        } else if (fields[0] == "rightjoystick") {
            table = &zones.right_stick;
        } else if (fields[0] == "l2") {
            table = &zones.l2;
        } else if (fields[0] == "r2") {
            table = &zones.r2;
        } else {
            LOG_WARNING(Input, "Invalid axis name at line {}: \"{}\", skipping line.", line_number,
                        line);
            return;
        }
        const auto pad = PadOf(output_pad, line);
        if (!pad) {
            return;
        }
        (*table)[*pad - 1] = {*inner, *outer};
        LOG_DEBUG(Input, "Parsed deadzone: {} {} {}", fields[0], *inner, *outer);
    }

    // The three colour numbers must be readable even when the first field is not "true", or the
    // line is reported. Only "true" sets an override; other words are checked and logged, and
    // change nothing.
    void ColourLine(const std::string& input, const std::string& line, s32 output_pad) const {
        const auto fields = SplitFields(input);
        if (fields.size() < 4) {
            LOG_WARNING(Input, "Malformed controller color config at line {}: \"{}\"", line_number,
                        line);
            return;
        }
        const auto r = TryParseInt(fields[1]);
        const auto g = TryParseInt(fields[2]);
        const auto b = TryParseInt(fields[3]);
        if (!r || !g || !b) {
            LOG_WARNING(Input, "Invalid RGB values at line {}: \"{}\", skipping line.", line_number,
                        line);
            return;
        }
        const auto pad = PadOf(output_pad, line);
        if (!pad) {
            return;
        }
        const bool enable = fields[0] == "true";
        if (enable) {
            // Pads count from 1 in the file and from 0 in the call.
            SetPadColourOverride(*pad - 1, *r, *g, *b);
        }
        LOG_DEBUG(Input, "Parsed color settings: {} {} - {} {} {}",
                  enable ? "override" : "no override", *pad, *r, *g, *b);
    }

    // Turns a line into one or more bindings in four steps: read the keys, find the output record,
    // set the pad numbers, append. The list is left unsorted; ParseInputConfig sorts it when both
    // files are in.
    void BindingLine(const std::string& output, std::string input, const std::string& line,
                     s32 output_pad, bool all_pads, std::optional<u8> input_pad) const {
        KeyId shared{};
        if (const auto plus = input.find('+'); plus != std::string::npos) {
            const auto comma = input.find(',', plus);
            // For "leftbutton,+rightbutton" the shared key is rightbutton, read from the plus sign
            // to the next comma or the end. The sign is then removed, so the combination is read
            // as "leftbutton,rightbutton" and still needs both keys.
            shared =
                GetBindingFromString(std::string_view{input}.substr(
                                         plus + 1, comma == std::string::npos ? std::string::npos
                                                                              : comma - plus - 1))
                    .keys[0];
            input.erase(plus, 1);
        }
        KeyCombo combo = GetBindingFromString(input);
        if (combo.IsEmpty()) {
            // A misspelt key would lose the hotkey for good (the global file gets a line back
            // only when it has none): it keeps its default keys instead. An empty value is the
            // player's way of turning the hotkey off.
            const auto fallback = DefaultHotkeyKeys(output);
            if (!fallback || input.empty()) {
                InvalidFormat(line);
                return;
            }
            LOG_WARNING(Input,
                        "Unknown key \"{}\" at line {}: \"{}\"; {} keeps its default keys: {}",
                        UnknownKey(input), line_number, line, output, *fallback);
            // The default lists are written with spaces, while keys from a line arrive without
            // them, so the text is compacted first.
            combo = GetBindingFromString(Compact(*fallback));
        }
        // Missing, zero and negative numbers give slot 0, 1 to 4 give 0 to 3, and larger ones are
        // held at 3.
        const u8 slot = output_pad < 1 ? 0 : static_cast<u8>(std::min(output_pad, 4) - 1);
        PadOutput* record = nullptr;
        u32 parameter = 0;
        // A name is tried as a button, then as a hotkey, then as an axis; the first hit decides.
        if (const auto button = ButtonCode(output)) {
            record = FindOutput(slot, *button, -1);
        } else if (const auto hotkey = HotkeyCode(output)) {
            if (FindDevHotkey(output) && !IsDevKeysEnabled()) {
                return;
            }
            record = FindOutput(slot, *hotkey, -1);
        } else if (const auto axis = AxisByName(output)) {
            record = FindOutput(slot, NoCode, axis->first);
            // The parameter is the fixed push a key or button gives the axis. With an axis in the
            // third place it is 0, since Match takes the value from that axis. The cast through 16
            // bits keeps a negative push intact in the low byte: -127 is stored as 0xFF81, and
            // Match reads 0x81 back as -127.
            parameter = combo.keys[2].kind == SourceKind::Axis
                            ? 0
                            : static_cast<u32>(static_cast<u16>(axis->second));
        }
        if (record == nullptr) {
            InvalidFormat(line);
            return;
        }
        const auto is_pad_key = [](const KeyId& k) {
            return k.kind == SourceKind::Axis || k.kind == SourceKind::Controller;
        };
        const bool has_pad_key = std::any_of(combo.keys.begin(), combo.keys.end(), is_pad_key);
        const auto set_pad = [&](KeyCombo& c, KeyId& s, u8 pad) {
            for (auto& k : c.keys) {
                if (is_pad_key(k)) {
                    k.pad = pad;
                }
            }
            // The shared key has to get the same pad number as its twin in the combination. Match
            // compares whole keys, so with another number the shared key would not be recognised
            // and would be used up like the rest.
            if (is_pad_key(s)) {
                s.pad = pad;
            }
        };
        if (input_pad) {
            // The input suffix names the physical pad whose keys the binding listens to.
            set_pad(combo, shared, *input_pad);
        }
        // A pad key with no suffix on either side is meant for every pad, so the line becomes one
        // binding per output slot: pad 1 drives slot 0, pad 2 slot 1 and so on. Each copy needs
        // its own slot's record, found by the same code and axis.
        if (all_pads && has_pad_key && output_pad == -1) {
            for (u8 n = 1; n <= OutputSlots; ++n) {
                KeyCombo copy = combo;
                KeyId copy_shared = shared;
                set_pad(copy, copy_shared, n);
                Binding binding{copy, FindOutput(n - 1, record->code, record->axis), parameter};
                binding.shared = copy_shared;
                Bindings().push_back(binding);
            }
        } else {
            // Keyboard and mouse lines and lines with a pad suffix give a single binding: "cross =
            // n" drives slot 0, "cross:2 = n" slot 1.
            Binding binding{combo, record, parameter};
            binding.shared = shared;
            Bindings().push_back(binding);
        }
        LOG_DEBUG(Input, "Succesfully parsed line {}", line_number);
    }
};

} // namespace

// These titles get their own preset and its upgrades, take only hotkeys from the global file, and
// keep their own file even when one configuration is shared by all games.
bool IsPresetTitle(std::string_view game_id) {
    return game_id == "CUSA51807" || game_id == "CUSA51826";
}

// The variable is read once, at the first call; changing it later has no effect in the same run.
// Only the first character counts, so "1" and "10" both switch the hotkeys on.
bool IsDevKeysEnabled() {
    static const bool enabled = [] {
        const auto text = Common::GetEnvSwitch("VANTOR_DEV_KEYS");
        return text && !text->empty() && (*text)[0] == '1';
    }();
    return enabled;
}

bool FindDevHotkey(std::string_view name) {
    return std::find(std::begin(DevHotkeys), std::end(DevHotkeys), name) != std::end(DevHotkeys);
}

MouseMovement& GetMouseMovement() {
    static auto* const movement = new MouseMovement;
    return *movement;
}

// More than a lookup: it may create the folder and files or upgrade a preset file before it
// returns the path.
std::filesystem::path GetInputConfigFile(const std::string& game_id) {
    std::scoped_lock lock{g_files_mutex};
    return ConfigFileLocked(game_id);
}

// Adds to the shared state without clearing or sorting it. A caller that parses directly has to
// sort the bindings before evaluating them, because Match relies on longer combinations coming
// first. Line numbers start again at 1 for each text.
void ParseInputText(std::string_view text, bool global_pass, bool title) {
    LineParser parser{global_pass, title};
    for (const auto line : SplitLines(text)) {
        parser.Parse(line);
    }
}

// Loads the bindings for a game: picks the file, reads both texts under the lock, then resets the
// shared tables and parses outside it. A text that could not be read counts as empty, so the other
// file still takes effect.
void ParseInputConfig(std::string game_id) {
    const bool title = IsPresetTitle(game_id);
    // With the shared configuration on, a game without a preset uses default.ini in place of its
    // own file.
    if (!title && EmulatorSettingsImpl::GetInstance()->GetUseUnifiedInputConfig()) {
        game_id = "default";
    }
    std::optional<std::string> game_text;
    std::optional<std::string> global_text;
    {
        std::scoped_lock lock{g_files_mutex};
        game_text = ReadText(ConfigFileLocked(game_id));
        global_text = ReadText(ConfigFileLocked("global"));
    }
    // Cleared only now, after the file work, so the old bindings stay in place while the files are
    // read.
    Bindings().clear();
    auto& zones = Deadzones();
    // Back to the defaults first, so a dead zone whose line was deleted from the file does not
    // linger from the last load.
    for (auto* table : {&zones.left_stick, &zones.right_stick, &zones.l2, &zones.r2}) {
        table->fill({1, 127});
    }
    // The global text goes first. Bindings from the two files add up, but for settings with a
    // single value, such as a dead zone or the mouse target, the game's line comes later and wins.
    ParseInputText(global_text.value_or(""), true, title);
    ParseInputText(game_text.value_or(""), false, title);
    std::sort(Bindings().begin(), Bindings().end());
    for (const auto& binding : Bindings()) {
        LOG_DEBUG(Input, "Binding: {} : ({}, {}, {})", binding.combo.ToString(),
                  binding.output->code, binding.output->axis, binding.output->committed_value);
    }
    LOG_DEBUG(Input, "Done parsing the input config!");
}

// Applies the sensitivity at once and, if asked, stores it in the preset title's file.
void SetVantorMouseSensitivity(float sensitivity, bool save) {
    // Limits the value to 0.25 to 100. Written this way round, a NaN fails the comparison and
    // becomes 0.25 too.
    const float value = sensitivity >= 0.25f ? std::min(sensitivity, 100.0f) : 0.25f;
    SetMouseSensitivity(value);
    if (!save) {
        return;
    }
    const auto& game = Common::ElfInfo::Instance();
    std::string serial = game.initialized ? std::string{game.GameSerial()} : std::string{};
    // If no preset title is running, the value is saved to the first preset title's file.
    if (!IsPresetTitle(serial)) {
        serial = "CUSA51807";
    }
    std::scoped_lock lock{g_files_mutex};
    const auto path = ConfigFileLocked(serial);
    // The new line sets the first and third parameters to 0; a sensitivity of 25 is written as
    // "mouse_movement_params = 0, 25.00, 0".
    const std::string replacement = fmt::format("mouse_movement_params = 0, {:.2f}, 0", value);
    std::string next;
    bool replaced = false;
    const std::string text = ReadText(path).value_or("");
    for (const auto line : SplitLines(text)) {
        const std::string compact = Compact(line);
        const auto eq = compact.find('=');
        // Compares the compacted name, so spacing does not matter and a line commented out with #
        // is copied unchanged. If the name stands on several lines, each gets the new value and
        // none can bring the old one back at the next load.
        if (eq != std::string::npos && compact.substr(0, eq) == "mouse_movement_params") {
            next += replacement;
            replaced = true;
        } else {
            next += line;
        }
        // Splitting removed the newlines, so each line gets one back; a last line that had none
        // gains it, which lets the line below be appended cleanly.
        next += "\n";
    }
    if (!replaced) {
        next += replacement + "\n";
    }
    if (Common::Host::WriteFileAtomically(path, next, 0644) != 0) {
        LOG_WARNING(Input, "Could not save Vantor Emberlin mouse sensitivity");
    }
}

// This and the two functions below give views of constants, which stay valid for the whole run.
std::string_view TitlePresetText() {
    return TitlePreset;
}
std::string_view UpgradePresetText() {
    return UpgradePreset;
}
std::string_view ControllerBlockText() {
    return ControllerBlock;
}

} // namespace Input
