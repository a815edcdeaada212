// settings.ini applied as a run starts: the quality preset, the environment switches, the
// display and graphics keys as per-game overrides of the emulator settings, and on a first
// start the default file.
#include "app/app_settings.h"

#include "app/game_folder.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include <charconv>
#include <fmt/format.h>
#include <system_error>

namespace App {

namespace {

// Changes only A to Z, whatever the locale. The unnamed namespace keeps this copy apart from the
// functions of the same name in other source files.
std::string Lower(std::string_view text) {
    std::string out{text};
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Takes plain decimal digits: a sign, a blank or a decimal point gives none, and so does the empty
// text.
std::optional<u32> ParseDigits(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    u32 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too large: "4294967295" is the last number that fits, and
    // "4294967296" sets error and gives none.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Only logs. "Left as it was" holds because the callers skip their setter, or keep the value they
// already have, after calling this.
void WarnInvalid(std::string_view key, std::string_view value) {
    LOG_WARNING(Config, "settings.ini: {} = {} isn't valid, left as it was", key, value);
}

/// The primary display's rate when it is a sensible one, else 60.
u32 MonitorRate() {
    const u32 rate = GetStartupMachine().monitor_refresh();
    // Both ends count as sensible. The 0 of a rate that can't be read falls outside, so it becomes
    // 60, as would 500.
    return rate >= 30 && rate <= 360 ? rate : 60;
}

// Writes the preset into settings.values in memory; the file itself isn't touched here. The later
// steps of Apply read the same map, so they see the preset's values as if the player had written
// them.
void ApplyQualityPreset(AppSettings& settings) {
    // Get gives none for an empty value as well, so "quality =" with nothing after it means auto,
    // just like a missing key.
    const std::string quality = settings.Get("quality").value_or("auto");
    const auto preset = FindQualityPreset(quality);
    if (!preset) {
        // A word that is no preset (a misspelt or made-up one) keeps the file's values, as
        // custom does, and says so: the player asked for a preset and gets none.
        if (Lower(TrimWhitespace(quality)) != "custom") {
            LOG_WARNING(Config,
                        "settings.ini: quality = {} isn't valid (auto, lowest, low, medium, "
                        "high, epic, original or custom), the file's values are kept as with "
                        "custom",
                        quality);
        }
        LOG_INFO(Config, "Quality: custom");
        // Leaves before anything is set, so draw_thread may still be missing afterwards.
        // ApplyDrawThreadKey handles that case.
        return;
    }
    // What the preset sets stands over the file's own keys; each one it changes is named.
    std::string replaced;
    // Stores one preset value and notes the old one in replaced when the two differ in meaning.
    // The note has to be taken before the store, which overwrites the old value.
    const auto set = [&settings, &replaced](const std::string& key, std::string_view value) {
        const auto old = settings.Get(key);
        bool old_on = false;
        bool new_on = false;
        // Compares by meaning, so that the log names real changes only: "High" equals "high", and
        // "On" equals "true" since both read as the same boolean. ParseBoolValue must succeed on
        // both sides before old_on and new_on are compared, or two words that are no booleans
        // would count as equal.
        const bool same = old && (Lower(*old) == Lower(value) ||
                                  (ParseBoolValue(*old, old_on) &&
                                   ParseBoolValue(value, new_on) && old_on == new_on));
        // A key that was missing or empty is filled in without being named, since the player loses
        // nothing.
        if (old && !same) {
            replaced += fmt::format("{}{} = {} with {}", replaced.empty() ? "" : ", ", key, *old,
                                    value);
        }
        settings.values[key] = value;
    };
    set("render_resolution", preset->render_resolution);
    set("shadow_detail", preset->shadow_detail);
    set("reflection_detail", preset->reflection_detail);
    set("texture_detail", preset->texture_detail);
    set("lod_detail", preset->lod_detail);
    set("ssr_quality", preset->ssr_quality);
    // For the other rows these three columns are not applied: with quality = high, a color_grading
    // of the file's own stays in force, and a missing one stays missing.
    if (preset->name == "epic" || preset->name == "original") {
        set("color_grading", preset->color_grading);
        set("image_sharpening", preset->image_sharpening);
        set("effects_quality", preset->effects_quality);
    }
    // A row without upscaling doesn't write "false", so fsr = true in the file survives quality =
    // high.
    if (preset->upscale) {
        set("fsr", "true");
        set("sharpening", "true");
    }
    const std::string word = Lower(TrimWhitespace(quality));
    const bool automatic = word.empty() || word == "auto";
    if (automatic) {
        // FindQualityPreset has already used the level of this decision; it is asked for again
        // here because the preset row doesn't carry the reason.
        const auto choice = GetStartupMachine().decide_quality();
        // Runs for the automatic choice alone; a named preset or custom doesn't start the session.
        GetStartupMachine().begin_quality_session();
        LOG_INFO(Config, "Quality auto: {} ({})", preset->name, choice.reason);
        bool fsr_asked = false;
        const auto fsr = settings.Get("fsr");
        // Looks the row up again by its own name, which takes the path without the automatic
        // changes and gives the row as the table has it. If that row upscales and the preset in
        // hand doesn't, the software device was the cause. Nothing is logged when the file itself
        // has fsr switched on, since FSR 1 then stays on.
        if (const auto row = FindQualityPreset(preset->name);
            row && row->upscale && !preset->upscale &&
            !(fsr && ParseBoolValue(*fsr, fsr_asked) && fsr_asked)) {
            LOG_INFO(Config, "Quality auto: FSR 1 and its sharpening stay off, since the Vulkan "
                             "device draws on the processor, where they cost more than they "
                             "save (fsr = true or a named quality preset turns them on)");
        }
    }
    set("draw_thread", "true");
    set("front_lookup", "true");
    if (!replaced.empty()) {
        LOG_INFO(Config,
                 "Quality {}: the preset replaced settings.ini's {}; quality = custom keeps the "
                 "file's values",
                 preset->name, replaced);
    }
    // The render resolution and the level of detail are named only where this build can
    // write them into the game.
    const std::string sizes =
        MemoryPatcher::RenderSizeCodeKnown
            ? fmt::format("render resolution {}%, detail {}, ", preset->render_resolution,
                          preset->lod_detail)
            : std::string{};
    // Prints the row after the automatic changes, so "high (auto)" can stand next to "shadows
    // medium" on a machine with 8 threads or fewer.
    LOG_INFO(Config, "Quality: {}{} ({}shadows {}, textures {}, reflections {}{}; {} CPU threads)",
             preset->name, automatic ? " (auto)" : "", sizes, preset->shadow_detail,
             preset->texture_detail, preset->reflection_detail,
             preset->upscale ? ", FSR 1 with sharpening" : "",
             GetStartupMachine().logical_processors());
}

// Hands each key that is present and valid to the emulator settings. A missing, empty or invalid
// one leaves the emulator's own value in place. known_title matters for the refresh rate alone.
void ApplyDisplayKeys(const AppSettings& settings, bool known_title) {
    auto emulator = EmulatorSettingsImpl::GetInstance();
    if (const auto value = settings.Get("display_mode")) {
        const std::string word = Lower(*value);
        if (word == "windowed") {
            // The full-screen mode is left alone, as EffectiveIniValue looks at it only while full
            // screen is on.
            emulator->SetFullScreen(false);
        } else if (word == "fullscreen") {
            emulator->SetFullScreen(true);
            emulator->SetFullScreenMode("Fullscreen");
        } else if (word == "borderless") {
            emulator->SetFullScreen(true);
            emulator->SetFullScreenMode("Fullscreen (Borderless)");
        } else {
            WarnInvalid("display_mode", *value);
        }
    }
    // Pairs a key with the setter for it, so that one loop can parse, apply and warn for all the
    // number keys.
    struct NumberKey {
        std::string_view key;
        void (EmulatorSettingsImpl::*set)(u32);
    };
    const NumberKey numbers[] = {{"window_width", &EmulatorSettingsImpl::SetWindowWidth},
                                 {"window_height", &EmulatorSettingsImpl::SetWindowHeight},
                                 {"fps_limit", &EmulatorSettingsImpl::SetFpsLimit}};
    for (const auto& number : numbers) {
        if (const auto value = settings.Get(number.key)) {
            // 0 passes as a number like any other, which fps_limit needs: there it means no cap.
            if (const auto parsed = ParseDigits(*value)) {
                ((*emulator).*number.set)(*parsed);
            } else {
                WarnInvalid(number.key, *value);
            }
        }
    }
    if (const auto value = settings.Get("present_mode")) {
        const std::string word = Lower(*value);
        if (word == "fifo" || word == "immediate" || word == "mailbox") {
            std::string mode = word;
            // Turns "fifo" into "Fifo". The test above leaves three words, each starting with a
            // lower-case letter, so the subtraction can't leave the alphabet.
            mode[0] = static_cast<char>(mode[0] - 'a' + 'A');
            emulator->SetPresentMode(mode);
        } else {
            WarnInvalid("present_mode", *value);
        }
    }
    struct BoolKey {
        std::string_view key;
        void (EmulatorSettingsImpl::*set)(bool);
    };
    const BoolKey bools[] = {{"show_fps", &EmulatorSettingsImpl::SetShowFpsCounter},
                             {"fsr", &EmulatorSettingsImpl::SetFsrEnabled},
                             {"sharpening", &EmulatorSettingsImpl::SetRcasEnabled},
                             {"hdr", &EmulatorSettingsImpl::SetHdrAllowed}};
    // The fsr and sharpening that a preset wrote into the map arrive here as well, as the text
    // "true".
    for (const auto& key : bools) {
        if (const auto value = settings.Get(key.key)) {
            bool on = false;
            if (ParseBoolValue(*value, on)) {
                ((*emulator).*key.set)(on);
            } else {
                WarnInvalid(key.key, *value);
            }
        }
    }
    if (known_title) {
        u32 rate = MonitorRate();
        std::string note;
        // Without the key, with an empty value or with auto, the monitor's rate stands. A fixed
        // rate replaces it only from 30 to 360: 144 is taken even on a 60 Hz display, while 400 is
        // warned about and the monitor's rate is kept.
        if (const auto value = settings.Get("vblank_frequency");
            value && Lower(*value) != "auto") {
            const auto parsed = ParseDigits(*value);
            if (parsed && *parsed >= 30 && *parsed <= 360) {
                rate = *parsed;
            } else {
                WarnInvalid("vblank_frequency", *value);
                note = " (invalid setting; using monitor refresh)";
            }
        }
        emulator->SetVblankFrequency(std::max<u32>(rate, 30));
        LOG_INFO(Config, "Display-paced game refresh: {} Hz{}", rate, note);
    }
    LOG_INFO(Config, "Settings from {} applied", Common::FS::PathToUTF8String(SettingsIniPath()));
}

// Builds the text from the emulator settings as they are at this moment, so WriteDefaultFile has
// to call its setters first for the file to show them.
std::string DefaultFileContent() {
    // Dereferenced without a test, so it may be given only keys that EffectiveIniValue knows; for
    // another one the optional would be empty and the behaviour undefined.
    const auto value = [](std::string_view key) { return *EffectiveIniValue(key); };
    std::string text;
    text += "; Vantor Emberlin (PC) settings.\n";
    text += "; Changes take effect the next time the game starts.\n";
    text += "\n[Display]\n";
    text += "; Windowed, Borderless (fullscreen window, recommended) or Fullscreen (exclusive).\n";
    text += fmt::format("display_mode = {}\n", value("display_mode"));
    text += "; Size of the window when windowed.\n";
    text += fmt::format("window_width = {}\n", value("window_width"));
    text += fmt::format("window_height = {}\n", value("window_height"));
    text += "; Mailbox: no tearing, low latency (recommended). Fifo: classic vsync. Immediate: "
            "may tear.\n";
    text += fmt::format("present_mode = {}\n", value("present_mode"));
    text += "; auto follows the active display's refresh rate, or set a fixed rate from 30 to "
            "360.\n";
    // Written as a fixed word, since EffectiveIniValue has no answer for this key, and so that a
    // later start follows whatever display is there then.
    text += "vblank_frequency = auto\n";
    text += "; Frame rate cap, with frames paced evenly. 0 for none. A cap that divides the "
            "display's refresh\n";
    text += "; rate paces best: on a 180 Hz display 30, 45, 60 or 90; on 144 Hz 36, 48 or 72; on "
            "60 Hz 30 or 60.\n";
    text += fmt::format("fps_limit = {}\n", value("fps_limit"));
    text += fmt::format("show_fps = {}\n", value("show_fps"));
    text += "\n[Graphics]\n";
    text += "; auto picks a preset for this machine, or lowest, low, medium, high, epic or "
            "original. A preset\n";
    text += "; sets the detail keys, draw_thread and, from medium down, fsr and sharpening over "
            "this file's\n";
    text += "; values (auto not on a Vulkan device that draws on the processor); custom keeps "
            "the file's values.\n";
    text += "quality = auto\n";
    text += "; AMD FSR 1 upscaling of the game's picture to the window, and its sharpening "
            "pass.\n";
    text += fmt::format("fsr = {}\n", value("fsr"));
    text += fmt::format("sharpening = {}\n", value("sharpening"));
    text += "; HDR output, on displays that support it.\n";
    text += fmt::format("hdr = {}\n", value("hdr"));
    // Brings draw_thread = true with it, so a player who later changes quality to custom has the
    // key already and ApplyDrawThreadKey doesn't append the block a second time.
    text += AdvancedBlock;
    return text;
}

// Runs when no file was loaded. The emulator settings are changed first and take effect even if
// one of the returns below leaves without writing.
void WriteDefaultFile(const AppSettings& settings, bool known_title) {
    auto emulator = EmulatorSettingsImpl::GetInstance();
    // With no file loaded, this entry can only come from the automatic preset, which writes
    // exactly "true", so a plain comparison is enough.
    if (const auto it = settings.values.find("fsr");
        it != settings.values.end() && it->second == "true") {
        emulator->SetFsrEnabled(true);
        emulator->SetRcasEnabled(true);
    }
    if (known_title) {
        const u32 rate = MonitorRate();
        emulator->SetVblankFrequency(rate);
        LOG_INFO(Config, "Display-paced game refresh: {} Hz (monitor auto)", rate);
    }
    const auto path = SettingsIniPath();
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone also counts as a
    // file that is there and isn't replaced. The overload with ec doesn't throw.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        // There is a file, only it could not be read: the player's file is worth more than
        // the defaults.
        LOG_WARNING(Config, "settings.ini: {} {}; it is left as it is and the defaults apply",
                    Common::FS::PathToUTF8String(path), UnreadFileReason(path));
        return;
    }
    // Returns 0 on success, else an error number that ErrnoText puts into words. 0644 is octal:
    // the owner may read and write, others may read.
    if (const int error = Common::Host::WriteFileAtomically(path, DefaultFileContent(), 0644);
        error != 0) {
        LOG_WARNING(Config,
                    "settings.ini: {} could not be written ({}); the defaults apply for this "
                    "run, and the file is made at a later start once its drive has room and "
                    "its folder can be written",
                    Common::FS::PathToUTF8String(path), Common::Host::ErrnoText(error));
        return;
    }
    LOG_INFO(Config, "Wrote {} with the settings in effect", Common::FS::PathToUTF8String(path));
}

} // namespace

// The reverse of ApplyDisplayKeys: the words it returns for the display mode and the flags are
// ones that function accepts in any case, so a default file read at the next start sets the same
// values again.
std::optional<std::string> EffectiveIniValue(std::string_view key) {
    const auto emulator = EmulatorSettingsImpl::GetInstance();
    const auto flag = [](bool on) { return std::string{on ? "true" : "false"}; };
    if (key == "display_mode") {
        // Full screen is tested first, so the stored mode doesn't matter in a window. In full
        // screen, a mode other than exactly "Fullscreen" is reported as Borderless.
        return std::string{!emulator->GetFullScreen()                      ? "Windowed"
                           : emulator->GetFullScreenMode() == "Fullscreen" ? "Fullscreen"
                                                                           : "Borderless"};
    }
    if (key == "window_width") {
        return std::to_string(emulator->GetWindowWidth());
    }
    if (key == "window_height") {
        return std::to_string(emulator->GetWindowHeight());
    }
    if (key == "present_mode") {
        return emulator->GetPresentMode();
    }
    if (key == "fps_limit") {
        return std::to_string(emulator->GetFpsLimit());
    }
    if (key == "show_fps") {
        return flag(emulator->GetShowFpsCounter());
    }
    if (key == "fsr") {
        return flag(emulator->GetFsrEnabled());
    }
    if (key == "sharpening") {
        return flag(emulator->GetRcasEnabled());
    }
    if (key == "hdr") {
        return flag(emulator->GetHdrAllowed());
    }
    return std::nullopt;
}

// The preset has to come first, since it overwrites entries of values that the two later steps
// read. Moving it down would let the file's own keys win over a named preset.
void AppSettings::Apply(std::string_view title_id) {
    const bool known_title = title_id == "CUSA51807" || title_id == "CUSA51826";
    // Narrower than known_title: it selects the early_idle rule in ApplyDrawThread, while both
    // titles get the display-paced refresh.
    const bool first_title = title_id == "CUSA51807";
    ApplyQualityPreset(*this);
    ApplyDrawThread(*this, first_title);
    if (loaded) {
        ApplyDisplayKeys(*this, known_title);
    } else {
        WriteDefaultFile(*this, known_title);
    }
}

} // namespace App
