// Start-up settings: reading settings.ini, the quality presets and the GPU facts.
#include "app/app_settings.h"

#include "app/game_folder.h"
#include "common/logging/log.h"
#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <vector>

namespace App {

namespace {

// clang-format off
constexpr std::array<QualityPreset, 6> Presets{{
    // name        res    shadow    reflect    up     texture   lod       ssr       grading     sharpen   effects
    {"lowest",   "50",  "low",    "reduced", true,  "low",    "low",    "low",    "original", "off",    "enhanced"},
    {"low",      "67",  "medium", "reduced", true,  "medium", "medium", "low",    "original", "off",    "enhanced"},
    {"medium",   "85",  "medium", "reduced", true,  "high",   "high",   "medium", "original", "off",    "enhanced"},
    {"high",     "100", "high",   "reduced", false, "high",   "high",   "medium", "original", "off",    "enhanced"},
    {"epic",     "100", "epic",   "full",    false, "epic",   "high",   "epic",   "vivid",    "medium", "enhanced"},
    {"original", "100", "medium", "full",    false, "high",   "high",   "medium", "original", "off",    "original"},
}};
// clang-format on

std::mutex machine_mutex;
// Guarded by machine_mutex. While it is empty, GetStartupMachine builds the plain machine anew on
// each call.
std::optional<StartupMachine> machine_override;

// Changes only the ASCII letters A to Z, so the result doesn't depend on the locale and the bytes
// of UTF-8 text pass through untouched.
std::string Lower(std::string_view text) {
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

GpuInfo DetectGpuInfo() {
    auto [memory, name] = GetStartupMachine().video_memory();
    GpuInfo info;
    info.video_memory_mb = memory;
    info.frame_generation = FrameGenerationForGpuName(name);
    info.name = std::move(name);
    return info;
}

} // namespace

// Hands out a copy, so callers run its functions after the lock is released, and a later
// SetStartupMachine doesn't change a copy already taken.
StartupMachine GetStartupMachine() {
    std::scoped_lock lock{machine_mutex};
    if (machine_override) {
        return *machine_override;
    }
    StartupMachine plain;
    // hardware_concurrency may return 0 when the count isn't known; callers get at least 1.
    plain.logical_processors = [] { return std::max(1u, std::thread::hardware_concurrency()); };
    plain.video_memory = [] { return std::pair<u64, std::string>{0, {}}; };
    plain.decide_quality = [] { return AutoQualityChoice{2, "no quality governor"}; };
    plain.begin_quality_session = [] {};
    plain.monitor_refresh = [] { return 0u; };
    plain.software_device = [] { return false; };
    return plain;
}

void SetStartupMachine(std::optional<StartupMachine> machine) {
    std::scoped_lock lock{machine_mutex};
    machine_override = std::move(machine);
}

std::string TrimWhitespace(std::string_view text) {
    constexpr std::string_view blanks{" \t\n\v\f\r"};
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // The second search can't fail, since a non-blank was found: in "  a b " first is 2 and the
    // last one is at 4, so 4 - 2 + 1 = 3 characters stay.
    return std::string{text.substr(first, text.find_last_not_of(blanks) - first + 1)};
}

// Trims nothing, so " on" is no boolean here; the values that Load stores are trimmed already.
bool ParseBoolValue(std::string_view text, bool& value) {
    const std::string word = Lower(text);
    if (word == "1" || word == "on" || word == "yes" || word == "true") {
        value = true;
        return true;
    }
    if (word == "0" || word == "no" || word == "off" || word == "false") {
        value = false;
        return true;
    }
    return false;
}

std::optional<QualityPreset> FindQualityPreset(std::string_view text) {
    const std::string word = Lower(TrimWhitespace(text));
    if (word.empty() || word == "auto") {
        // The clamp keeps the index inside the first four rows, so the automatic choice never
        // reaches "epic" or "original".
        const int level = std::clamp(GetStartupMachine().decide_quality().level, 0, 3);
        QualityPreset preset = Presets[static_cast<std::size_t>(level)];
        // Few processors: the shadow passes are the first cost to cut.
        const StartupMachine machine = GetStartupMachine();
        // Level 3 on 8 processors keeps the name "high" but gets "medium" shadows; the "lowest"
        // row keeps its "low".
        if (machine.logical_processors() <= 8 && preset.shadow_detail != "low") {
            preset.shadow_detail = "medium";
        }
        // On a device that draws on the processor the two passes take more time than the
        // smaller picture saves (a window larger than the picture runs at a third to a half of
        // its 1:1 rate with them, at 0.85 without).
        if (machine.software_device && machine.software_device()) {
            preset.upscale = false;
        }
        return preset;
    }
    // No row is named "custom", so that word gives none, which ApplyQualityPreset relies on.
    for (const auto& preset : Presets) {
        if (preset.name == word) {
            return preset;
        }
    }
    return std::nullopt;
}

int FrameGenerationForGpuName(std::string_view name) {
    if (name.size() <= 3) {
        return 0;
    }
    const auto at = name.find("RTX ");
    // Two characters must follow "RTX ": the name "RTX 4" has 5 characters and at is 0, so 6 > 5
    // gives 0.
    if (at == std::string_view::npos || at + 6 > name.size()) {
        return 0;
    }
    const std::string_view series = name.substr(at + 4, 2);
    // "RTX 4070" gives "40" and so 2, "RTX 5080" gives "50" and so 4, "RTX 3080" gives 0.
    return series == "40" ? 2 : series == "50" ? 4 : 0;
}

// Threads that call at the same time wait for the one detection. If it throws, the next call tries
// again.
GpuInfo GetGpuInfo() {
    static std::once_flag once;
    static GpuInfo info;
    std::call_once(once, [] { info = DetectGpuInfo(); });
    return info;
}

void AppSettings::Load() {
    values.clear();
    std::vector<std::string> lines;
    loaded = ReadLines(SettingsIniPath(), lines);
    for (const auto& raw : lines) {
        const std::string line = TrimWhitespace(raw);
        // Tested after trimming, so an indented comment counts too. Section headers are dropped,
        // so a key means the same in whichever section it stands.
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        // Splits at the first '=', so "a = b = c" stores "b = c" under "a". A key given twice
        // keeps the later value.
        values[Lower(TrimWhitespace(std::string_view{line}.substr(0, equals)))] =
            TrimWhitespace(std::string_view{line}.substr(equals + 1));
    }
}

// The key is looked up as given, so callers must pass it in lower case, the form Load stores.
std::optional<std::string> AppSettings::Get(std::string_view key) const {
    const auto it = values.find(std::string{key});
    if (it == values.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> AppSettings::Raw(std::string_view key) const {
    const auto it = values.find(std::string{key});
    if (it == values.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Besides the four levels, the words lowest, reduced and full stand for low, medium and high: "
// Full " gives "high".
std::string NormalizeShadowDetail(std::string_view text) {
    const std::string word = Lower(TrimWhitespace(text));
    if (word == "low" || word == "medium" || word == "high" || word == "epic") {
        return word;
    }
    return word == "lowest" ? "low" : word == "reduced" ? "medium" : word == "full" ? "high" : "";
}

std::string NormalizeLodDetail(std::string_view text) {
    const std::string word = Lower(TrimWhitespace(text));
    if (word == "low" || word == "medium" || word == "high" || word == "epic") {
        return word;
    }
    return {};
}

// "full" is the one extra word here; "lowest" and "reduced" give the empty text, unlike for
// shadows.
std::string NormalizeTextureDetail(std::string_view text) {
    const std::string word = Lower(TrimWhitespace(text));
    if (word == "low" || word == "medium" || word == "high" || word == "epic") {
        return word;
    }
    return word == "full" ? "high" : "";
}

} // namespace App
