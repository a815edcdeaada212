// Conversions between settings and JSON, the per-game override items and their lists.

#include "core/emulator_settings_json.h"
#include "common/logging/log.h"
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <sstream>

using nlohmann::json;

namespace SettingsJson {

// The message is "group.key: reason", or "group: reason" when the key is empty and the whole group
// is at fault. The base class is initialised before the members, so the message is formatted while
// group_ and key_ still hold their text; the moves come afterwards.
SettingValueError::SettingValueError(std::string group_, std::string key_, int json_error_id_,
                                     const std::string& reason)
    : std::runtime_error(key_.empty() ? fmt::format("{}: {}", group_, reason)
                                      : fmt::format("{}.{}: {}", group_, key_, reason)),
      group{std::move(group_)}, key{std::move(key_)}, json_error_id{json_error_id_} {}

namespace {

// Raises the JSON library's own type_error, with the id 302 it uses for type mismatches, so that a
// handler for json::exception catches these checks and the library's own failures alike.
[[noreturn]] void ThrowTypeError(const json& j, const char* expected) {
    throw json::type_error::create(
        302, fmt::format("type must be {}, but is {}", expected, j.type_name()), &j);
}

/// A JSON number (or, when allowed, a boolean) as an integer of type T, clamped into T's
/// range. Floats are cut toward zero; NaN reads as 0.
template <typename T>
T ReadInteger(const json& j, const char* key, bool allow_bool) {
    // The switch works on how the JSON library stores the number, because signed, unsigned and
    // floating values need different range tests against lo and hi. Each numeric case sets result,
    // and keeps the given value as text for the shared warning at the end.
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    T result{};
    bool clamped = false;
    std::string given;
    switch (j.type()) {
    case json::value_t::boolean:
        if (!allow_bool) {
            ThrowTypeError(j, "number");
        }
        // A boolean is 0 or 1 and fits T, so it returns at once without the clamping report.
        return j.get<bool>() ? T{1} : T{0};
    case json::value_t::number_integer: {
        const s64 v = j.get<s64>();
        // For an unsigned T the negative test must come before the cast: -1 cast to u64 is 2^64-1
        // and would clamp to the maximum instead of 0. With T = u32, -5 gives 0 and 4294967296
        // gives 4294967295.
        if constexpr (std::is_unsigned_v<T>) {
            clamped = v < 0 || static_cast<u64>(v) > hi;
            result = v < 0 ? T{0} : static_cast<u64>(v) > hi ? hi : static_cast<T>(v);
        } else {
            clamped = v < lo || v > hi;
            result = v < lo ? lo : v > hi ? hi : static_cast<T>(v);
        }
        given = std::to_string(v);
        break;
    }
    case json::value_t::number_unsigned: {
        const u64 v = j.get<u64>();
        // hi is never negative, so its cast to u64 keeps its value. With T = s32, 3000000000
        // exceeds 2147483647 and becomes 2147483647.
        clamped = v > static_cast<u64>(hi);
        result = clamped ? hi : static_cast<T>(v);
        given = std::to_string(v);
        break;
    }
    case json::value_t::number_float: {
        // Cutting the fraction off before the range tests lets values just past a limit still fit:
        // for u32, -0.5 becomes zero without a warning, while -1.5 becomes -1 and is clamped to 0.
        const double v = std::trunc(j.get<double>());
        // NaN compares false with everything, so without this branch it would fall through to the
        // cast below. Converting NaN or an out-of-range double to an integer is undefined
        // behaviour, which is why the tests come before the cast.
        if (std::isnan(v)) {
            clamped = true;
            result = T{0};
        } else if (v < static_cast<double>(lo)) {
            clamped = true;
            result = lo;
        } else if (sizeof(T) == 8 ? v >= static_cast<double>(hi) : v > static_cast<double>(hi)) {
            // A 64-bit maximum rounds up to 2^64 as a double, so equality already overflows.
            clamped = true;
            result = hi;
        } else {
            result = static_cast<T>(v);
        }
        // The warning shows the number as given, before its fraction was cut off.
        given = fmt::format("{}", j.get<double>());
        break;
    }
    default:
        ThrowTypeError(j, "number");
    }
    // A number out of range is not an error: the caller gets the nearest limit and the log tells
    // what was replaced. A wrong JSON type throws instead.
    if (clamped) {
        LOG_WARNING(Config, "Setting {}: {} does not fit its type, using {}", key, given, result);
    }
    return result;
}

} // namespace

// Stored as a JSON boolean, not as 0 or 1, which is the form the bool overload of FromJson insists
// on.
json ToJson(bool v) {
    return v;
}
json ToJson(s32 v) {
    return v;
}
json ToJson(u32 v) {
    return v;
}
// Kept as an unsigned JSON number, so values above 2^63-1 do not turn negative.
json ToJson(u64 v) {
    return v;
}
json ToJson(double v) {
    return v;
}
json ToJson(const std::string& v) {
    return v;
}
json ToJson(const std::filesystem::path& v) {
    // The path is taken as UTF-8 whatever the platform's native path encoding is, then its bytes
    // are copied from char8_t into the plain string that the JSON library stores.
    const auto text = v.u8string();
    return std::string(text.begin(), text.end());
}
json ToJson(const std::vector<GameInstallDir>& v) {
    json array = json::array();
    for (const auto& dir : v) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // here {"path": ..., "enabled": ...}. The vector overload of FromJson requires both names.
        array.push_back(json{{"path", ToJson(dir.path)}, {"enabled", dir.enabled}});
    }
    return array;
}

void FromJson(const json& j, const char*, bool& out) {
    // Stricter than the 32-bit integer overloads: a number such as 1 is refused here, while they
    // accept true as 1.
    if (!j.is_boolean()) {
        ThrowTypeError(j, "boolean");
    }
    out = j.get<bool>();
}
void FromJson(const json& j, const char* key, s32& out) {
    out = ReadInteger<s32>(j, key, true);
}
void FromJson(const json& j, const char* key, u32& out) {
    out = ReadInteger<u32>(j, key, true);
}
void FromJson(const json& j, const char* key, u64& out) {
    // Booleans are refused for this type, so true throws a type_error instead of reading as 1.
    out = ReadInteger<u64>(j, key, false);
}
void FromJson(const json& j, const char*, double& out) {
    // Whole numbers count too, so 1 reads as 1.0. No range is applied at this point.
    if (!j.is_number()) {
        ThrowTypeError(j, "number");
    }
    out = j.get<double>();
}
void FromJson(const json& j, const char*, std::string& out) {
    if (!j.is_string()) {
        ThrowTypeError(j, "string");
    }
    out = j.get<std::string>();
}
void FromJson(const json& j, const char* key, std::filesystem::path& out) {
    std::string text;
    FromJson(j, key, text);
    // Going through u8string makes the path constructor treat the bytes as UTF-8; a plain string
    // would be read in the platform's narrow encoding. This mirrors ToJson for paths.
    out = std::filesystem::path(std::u8string(text.begin(), text.end()));
}
void FromJson(const json& j, const char* key, std::vector<GameInstallDir>& out) {
    if (!j.is_array()) {
        ThrowTypeError(j, "array");
    }
    // Entries are gathered in a local list and moved out at the end, so an exception halfway
    // leaves out as it was. An empty array does replace out with an empty list.
    std::vector<GameInstallDir> dirs;
    dirs.reserve(j.size());
    for (const auto& entry : j) {
        GameInstallDir dir;
        // at() throws when the name is missing or the entry is not an object, so one bad entry
        // rejects the whole array.
        FromJson(entry.at("path"), key, dir.path);
        FromJson(entry.at("enabled"), key, dir.enabled);
        dirs.push_back(std::move(dir));
    }
    out = std::move(dirs);
}

std::string FormatChangeValue(bool v) {
    return v ? "1" : "0";
}
std::string FormatChangeValue(s32 v) {
    return std::to_string(v);
}
std::string FormatChangeValue(u32 v) {
    return std::to_string(v);
}
std::string FormatChangeValue(u64 v) {
    return std::to_string(v);
}
// A stream prints six significant digits by default and drops trailing zeros: 0.5 gives "0.5",
// where std::to_string would give "0.500000". The text is for the change list, not for reading the
// number back.
std::string FormatChangeValue(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string FormatChangeValue(const std::string& v) {
    return v;
}

} // namespace SettingsJson

namespace SettingsDetail {

// Converts one per-game value, limits it to the setting's bounds, notes a difference from the
// current value and stores it as the game-specific one. A JSON error is logged and ends this item
// alone, leaving the setting as it was and the remaining overrides free to proceed.
template <typename T>
void ApplyOverride(Setting<T>& setting, const char* key, const json& value, ChangeList& changes) {
    T incoming{};
    try {
        SettingsJson::FromJson(value, key, incoming);
    } catch (const json::exception& e) {
        LOG_ERROR(Config, "[make_override] error parsing {}: {}", key, e.what());
        // Invalid UTF-8 in the value is replaced here because a throwing dump would let an
        // exception escape from this handler.
        LOG_ERROR(Config, "[make_override] Entry was: {}",
                  value.dump(-1, ' ', false, json::error_handler_t::replace));
        LOG_ERROR(Config, "[make_override] Type name: {}", value.type_name());
        return;
    }
    // Clamping precedes the comparison, so the change list names the value that is stored rather
    // than the one in the file.
    incoming = ClampToBounds(incoming, setting.GetBounds());
    // The old value must be read before SetGameSpecific runs, or the change line could not show
    // both sides. Going from 60 to 30 gives "key ( 60 -> 30 )".
    const T current = setting.GetValue();
    if (!(current == incoming)) {
        changes.push_back(fmt::format("{} ( {} -> {} )", key,
                                      SettingsJson::FormatChangeValue(current),
                                      SettingsJson::FormatChangeValue(incoming)));
    }
    // Stored even when it equals the current value; such an override is merely absent from the
    // change list.
    setting.SetGameSpecific(std::move(incoming));
}

// The template body lives in this source file, so other sources can link only against the types
// instantiated here. A new setting type needs a line here as well as FromJson and
// FormatChangeValue overloads.
template void ApplyOverride<bool>(Setting<bool>&, const char*, const json&, ChangeList&);
template void ApplyOverride<s32>(Setting<s32>&, const char*, const json&, ChangeList&);
template void ApplyOverride<u32>(Setting<u32>&, const char*, const json&, ChangeList&);
template void ApplyOverride<u64>(Setting<u64>&, const char*, const json&, ChangeList&);
template void ApplyOverride<double>(Setting<double>&, const char*, const json&, ChangeList&);
template void ApplyOverride<std::string>(Setting<std::string>&, const char*, const json&,
                                         ChangeList&);

void WarnClamped(const SettingBounds& bounds, s64 given, s64 stored) {
    // exchange returns the previous flag, so among several threads just the one that finds it
    // false logs, and later calls stay silent while it is set. Relaxed order is enough because the
    // flag guards no other data.
    if (!bounds.warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING(Config, "Setting {} is {}, outside {} to {}; using {}", bounds.key, given,
                    bounds.min, bounds.max, stored);
    }
}

} // namespace SettingsDetail

// Upper bounds: sizes a Vulkan image can have, and extra guest memory up to 64 GiB.
const SettingBounds SettingLimits::ExtraDmem{"extra_dmem_in_mbytes", 0, 65536};
const SettingBounds SettingLimits::ExtraFmem{"extra_fmem_in_mbytes", 0, 65536};
// The minimum for the window and internal sizes is 1, so zero lies outside the range, unlike for
// the extra memory settings above.
const SettingBounds SettingLimits::WindowWidth{"window_width", 1, 16384};
const SettingBounds SettingLimits::WindowHeight{"window_height", 1, 16384};
const SettingBounds SettingLimits::InternalWidth{"internal_screen_width", 1, 16384};
const SettingBounds SettingLimits::InternalHeight{"internal_screen_height", 1, 16384};
const SettingBounds SettingLimits::VblankFrequency{"vblank_frequency", 1, 1000};

namespace {

template <typename Group>
void ApplyOverrides(Group& group, const json& object, ChangeList& changes) {
    // A section of another JSON type changes nothing and is not reported here.
    if (!object.is_object()) {
        return;
    }
    // The loop walks the group's own items rather than the names in the file. An unknown name is
    // therefore ignored, an absent one leaves its setting alone, and changes are listed in item
    // order.
    for (const auto& item : Group::GetOverrideItems()) {
        const auto it = object.find(item.key);
        if (it != object.end()) {
            // The items and the object both come from Group, so each item is applied to the type
            // it was built for.
            item.apply(&group, *it, changes);
        }
    }
}

} // namespace

// clang-format off
std::vector<OverrideItem> GeneralSettings::GetOverrideItems() {
    using G = GeneralSettings;
    // This list decides which settings a game may override: a member without an entry here is not
    // looked up. The string is the name in the JSON object and is independent of the member's
    // name, so renaming the member does not affect existing files, but changing the string does.
    return {
        make_override<G>("volume_slider", &G::volume_slider),
        make_override<G>("neo_mode", &G::neo_mode),
        make_override<G>("dev_kit_mode", &G::dev_kit_mode),
        make_override<G>("extra_dmem_in_mbytes", &G::extra_dmem_in_mbytes),
        make_override<G>("extra_fmem_in_mbytes", &G::extra_fmem_in_mbytes),
        make_override<G>("online_enabled", &G::online_enabled),
        make_override<G>("trophy_popup_disabled", &G::trophy_popup_disabled),
        make_override<G>("trophy_notification_duration", &G::trophy_notification_duration),
        make_override<G>("show_splash", &G::show_splash),
        make_override<G>("trophy_notification_side", &G::trophy_notification_side),
        make_override<G>("connected_to_network", &G::connected_to_network),
        make_override<G>("console_language", &G::console_language),
        make_override<G>("signaling_info", &G::signaling_info),
        make_override<G>("enable_upnp", &G::enable_upnp),
        make_override<G>("redzone_patches", &G::redzone_patches),
    };
}

std::vector<OverrideItem> LogSettings::GetOverrideItems() {
    using G = LogSettings;
    // Short names such as "type" or "sync" are enough, since they are looked up within this
    // group's object alone.
    return {
        make_override<G>("append", &G::append),
        make_override<G>("enable", &G::enable),
        make_override<G>("filter", &G::filter),
        make_override<G>("flush_level", &G::flush_level),
        make_override<G>("max_skip_duration", &G::max_skip_duration),
        make_override<G>("separate", &G::separate),
        make_override<G>("size_limit", &G::size_limit),
        make_override<G>("skip_duplicate", &G::skip_duplicate),
        make_override<G>("sync", &G::sync),
        make_override<G>("type", &G::type),
    };
}

std::vector<OverrideItem> DebugSettings::GetOverrideItems() {
    using G = DebugSettings;
    return {
        make_override<G>("debug_dump", &G::debug_dump),
        make_override<G>("shader_collect", &G::shader_collect),
    };
}

std::vector<OverrideItem> InputSettings::GetOverrideItems() {
    using G = InputSettings;
    return {
        make_override<G>("cursor_state", &G::cursor_state),
        make_override<G>("cursor_hide_timeout", &G::cursor_hide_timeout),
        make_override<G>("usb_device_backend", &G::usb_device_backend),
        make_override<G>("motion_controls_enabled", &G::motion_controls_enabled),
        make_override<G>("background_controller_input", &G::background_controller_input),
        make_override<G>("ime_accessibility_enabled", &G::ime_accessibility_enabled),
        make_override<G>("ime_url_mail_short_panel", &G::ime_url_mail_short_panel),
        make_override<G>("is_circle_enter", &G::is_circle_enter),
        make_override<G>("camera_id", &G::camera_id),
        make_override<G>("use_mice_as_mice", &G::use_mice_as_mice),
        make_override<G>("use_keyboard_as_keyboard", &G::use_keyboard_as_keyboard),
    };
}

std::vector<OverrideItem> AudioSettings::GetOverrideItems() {
    using G = AudioSettings;
    // Entries are applied independently of one another: an openal_ value is stored whatever
    // audio_backend says.
    return {
        make_override<G>("audio_backend", &G::audio_backend),
        make_override<G>("sdl_mic_device", &G::sdl_mic_device),
        make_override<G>("sdl_main_output_device", &G::sdl_main_output_device),
        make_override<G>("sdl_padSpk_output_device", &G::sdl_padSpk_output_device),
        make_override<G>("openal_mic_device", &G::openal_mic_device),
        make_override<G>("openal_main_output_device", &G::openal_main_output_device),
        make_override<G>("openal_padSpk_output_device", &G::openal_padSpk_output_device),
        make_override<G>("openal_hrtf", &G::openal_hrtf),
        make_override<G>("openal_output_mode", &G::openal_output_mode),
    };
}

std::vector<OverrideItem> GPUSettings::GetOverrideItems() {
    using G = GPUSettings;
    // Width and height are separate items, so a game may override one and keep the current value
    // of the other.
    return {
        make_override<G>("null_gpu", &G::null_gpu),
        make_override<G>("copy_gpu_buffers", &G::copy_gpu_buffers),
        make_override<G>("full_screen", &G::full_screen),
        make_override<G>("full_screen_mode", &G::full_screen_mode),
        make_override<G>("present_mode", &G::present_mode),
        make_override<G>("fps_limit", &G::fps_limit),
        make_override<G>("window_height", &G::window_height),
        make_override<G>("window_width", &G::window_width),
        make_override<G>("hdr_allowed", &G::hdr_allowed),
        make_override<G>("fsr_enabled", &G::fsr_enabled),
        make_override<G>("rcas_enabled", &G::rcas_enabled),
        make_override<G>("rcas_attenuation", &G::rcas_attenuation),
        make_override<G>("dump_shaders", &G::dump_shaders),
        make_override<G>("patch_shaders", &G::patch_shaders),
        make_override<G>("readbacks_mode", &G::readbacks_mode),
        make_override<G>("readback_linear_images_enabled", &G::readback_linear_images_enabled),
        make_override<G>("direct_memory_access_enabled", &G::direct_memory_access_enabled),
        make_override<G>("vblank_frequency", &G::vblank_frequency),
        make_override<G>("userfaultfd", &G::userfaultfd),
        make_override<G>("inline_fetch_shader", &G::inline_fetch_shader),
        make_override<G>("async_shader_compile", &G::async_shader_compile),
    };
}

std::vector<OverrideItem> VulkanSettings::GetOverrideItems() {
    using G = VulkanSettings;
    // The detailed vkvalidation_ switches are stored even when vkvalidation_enabled is absent or
    // false; no entry implies another.
    return {
        make_override<G>("gpu_id", &G::gpu_id),
        make_override<G>("renderdoc_enabled", &G::renderdoc_enabled),
        make_override<G>("vkvalidation_enabled", &G::vkvalidation_enabled),
        make_override<G>("vkvalidation_core_enabled", &G::vkvalidation_core_enabled),
        make_override<G>("vkvalidation_sync_enabled", &G::vkvalidation_sync_enabled),
        make_override<G>("vkvalidation_gpu_enabled", &G::vkvalidation_gpu_enabled),
        make_override<G>("vkcrash_diagnostic_enabled", &G::vkcrash_diagnostic_enabled),
        make_override<G>("vkhost_markers", &G::vkhost_markers),
        make_override<G>("vkguest_markers", &G::vkguest_markers),
        make_override<G>("pipeline_cache_enabled", &G::pipeline_cache_enabled),
        make_override<G>("pipeline_cache_archived", &G::pipeline_cache_archived),
    };
}
// clang-format on

void ApplyGroupOverrides(GeneralSettings& g, const json& o, ChangeList& c) {
    // ApplyOverrides is a template local to this source file, so these overloads are how other
    // code reaches it, with the group type choosing the item list.
    ApplyOverrides(g, o, c);
}
void ApplyGroupOverrides(LogSettings& g, const json& o, ChangeList& c) {
    ApplyOverrides(g, o, c);
}
void ApplyGroupOverrides(DebugSettings& g, const json& o, ChangeList& c) {
    ApplyOverrides(g, o, c);
}
void ApplyGroupOverrides(InputSettings& g, const json& o, ChangeList& c) {
    ApplyOverrides(g, o, c);
}
void ApplyGroupOverrides(AudioSettings& g, const json& o, ChangeList& c) {
    ApplyOverrides(g, o, c);
}
void ApplyGroupOverrides(GPUSettings& g, const json& o, ChangeList& c) {
    ApplyOverrides(g, o, c);
}
void ApplyGroupOverrides(VulkanSettings& g, const json& o, ChangeList& c) {
    ApplyOverrides(g, o, c);
}

void PrintChangedSummary(const ChangeList& changes) {
    // Without changes even the heading is left out.
    if (changes.empty()) {
        return;
    }
    LOG_DEBUG(Config, "Game-specific overrides applied:");
    for (const auto& line : changes) {
        LOG_DEBUG(Config, "    * {}", line);
    }
}
