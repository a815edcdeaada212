// settings.ini's advanced keys to the switches that the renderer and the game code read, set
// in the process's switch table (never in the environment). Each key is checked and set in a
// fixed order (a later step wins over an earlier one for the same switch). A switch set the
// "default" way yields to a variable the player set before starting the program; a "forced"
// one does not.
#include "app/app_settings.h"

#include "app/game_folder.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace App {

namespace {

// A key of the file, the switch it controls and the value that needs no switch. ApplyDrawThread
// writes a switch only when the file's boolean differs from default_value, so that value has to
// match what holds while the switch is unset.
struct BoolSwitch {
    std::string_view key;
    const char* name;
    bool default_value;
};

// clang-format off
constexpr std::array<BoolSwitch, 24> BoolSwitches{{
    {"generic_compute",     "VANTOR_GENERIC_COMPUTE",     true},
    {"async_readback",      "VANTOR_ASYNC_READBACK",      false},
    {"record_thread",       "VANTOR_RECORD_THREAD",       true},
    {"buffer_windows",      "VANTOR_BUFFER_WINDOWS",      true},
    {"hot_pages",           "VANTOR_HOT_PAGES",           true},
    {"prefetch_readbacks",  "VANTOR_PREFETCH_READBACKS",  true},
    {"unordered_dispatch",  "VANTOR_UNORDERED_DISPATCH",  true},
    {"front_lookup",        "VANTOR_FRONT_LOOKUP",        true},
    {"early_idle",          "VANTOR_EARLY_IDLE",          false},
    {"mouse_aim",           "VANTOR_MOUSE_AIM",           true},
    {"key_icons",           "VANTOR_TEX_REPLACE",         true},
    {"particle_late_read",  "VANTOR_PARTICLE_LATE_READ",  true},
    {"exposure_stale_read", "VANTOR_EXPOSURE_STALE_READ", true},
    {"game_shaders",        "VANTOR_GAME_SHADERS",        true},
    {"feedback_keep",       "VANTOR_FEEDBACK_KEEP",       true},
    {"run_depth_writable",  "VANTOR_RUN_DEPTH_WRITABLE",  true},
    {"upscalers",           "VANTOR_UPSCALERS",           true},
    {"heap_write_block",    "VANTOR_HEAP_WRITE_BLOCK",    true},
    {"static_cpu_patch",    "VANTOR_STATIC_CPU_PATCH",    true},
    {"multi_draw",          "VANTOR_MULTI_DRAW",          true},
    {"position_guard",      "VANTOR_POSITION_GUARD",      true},
    {"hud_full_size",       "VANTOR_HUD_FULL_SIZE",       true},
    {"dev_keys",            "VANTOR_DEV_KEYS",            false},
    {"debug_profiler",      "VANTOR_SAMPLER",             false},
}};

// The whole of allowed is searched, so a word that stands in a row twice changes nothing: reflex
// takes three different words, off, on and boost. The words must be in lower case, since the
// file's value is lowered before the search.
struct DlssOption {
    std::string_view key;
    const char* name;
    std::array<std::string_view, 6> allowed;
};

constexpr std::array<DlssOption, 6> DlssOptions{{
    {"dlss_fg",        "VANTOR_DLSS_FG",        {"off", "off", "2x", "3x", "4x", "never"}},
    {"dlss_jitter",    "VANTOR_DLSS_JITTER",    {"halton", "halton", "flipped", "flip_x", "flip_y", "game"}},
    {"reflex",         "VANTOR_REFLEX",         {"off", "off", "on", "boost", "on", "on"}},
    {"dlss_preset",    "VANTOR_DLSS_PRESET",    {"auto", "k", "m", "l", "j", "e"}},
    {"dlss_lod_bias",  "VANTOR_DLSS_LOD_BIAS",  {"on", "on", "off", "on", "off", "on"}},
    {"dlss_sharpness", "VANTOR_DLSS_SHARPNESS", {"off", "off", "low", "medium", "high", "off"}},
}};

// The passes of the enhanced effects, added to host_passes in this order.
constexpr std::array<std::string_view, 11> EnhancedPasses{
    "tonemap", "bloom_bright", "bloom_combine", "sun_shafts", "rain", "water", "sprites",
    "volumetric", "scene_fog", "tiled_lighting", "ssr_mirror"};
// clang-format on

std::string Lower(std::string_view text) {
    std::string out{text};
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Only null counts as unset, so a switch that holds an empty text is still found.
bool HasEnv(const char* name) {
    return Common::GetEnvSwitchText(name) != nullptr;
}

// Reads the table as it stands now. Called after a SetDefault, it gives the player's own value if
// that one won, which is why the log lines use it instead of the value just asked for.
std::string EnvOr(const char* name, std::string_view fallback) {
    return Common::GetEnvSwitch(name).value_or(std::string{fallback});
}

void SetForced(const char* name, const std::string& value) {
    Common::SetEnvSwitch(name, value);
}

/// Set only when the table does not hold the switch already (the player's variable wins).
void SetDefault(const char* name, const std::string& value) {
    Common::SetEnvSwitchDefault(name, value);
}

/// Decimal digits only, and the number they make (none past 32 bits).
std::optional<u32> ParseDigits(std::string_view text) {
    // The empty text has to be refused here by name, since the search for a character that is no
    // digit finds nothing in it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    u32 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches digits that don't fit in 32 bits, such as "4294967296".
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// Adds a pass to a comma-separated list unless it is there already or the list is "all".
void AddHostPass(std::string& list, std::string_view name) {
    if (list == "all") {
        return;
    }
    // Commas at both ends make each name match as a whole: "water" is not found in
    // ",underwater,bloom,", although the letters are there.
    const std::string framed = "," + list + ",";
    if (framed.find("," + std::string{name} + ",") != std::string::npos) {
        return;
    }
    // The first name goes in without a comma, so the list doesn't begin with an empty entry.
    list = list.empty() ? std::string{name} : list + "," + std::string{name};
}

void AppendAdvancedBlock() {
    // Append mode keeps what the player wrote, but it would also create a missing file, holding
    // this block alone. That is why the caller checks loaded first. If the file can't be opened,
    // the run goes on without a message.
    std::ofstream file{SettingsIniPath(), std::ios::app};
    if (file) {
        file << AdvancedBlock;
    }
}

// Settles draw_thread and, where both keys are false, front_lookup too. It may write to
// settings.values, so it has to run before the loop over BoolSwitches reads front_lookup.
void ApplyDrawThreadKey(AppSettings& settings) {
    const auto draw_thread = settings.Get("draw_thread");
    if (!draw_thread) {
        // Only a custom quality gets here: every preset sets the key first.
        if (settings.loaded) {
            // The next start finds the key in the file, so the block is appended once. This run
            // goes on without the key, which sets no switch, just as draw_thread = true sets none.
            AppendAdvancedBlock();
        }
        return;
    }
    bool on = true;
    if (!ParseBoolValue(*draw_thread, on)) {
        LOG_WARNING(Config, "settings.ini: draw_thread = {} isn't valid, left on", *draw_thread);
        return;
    }
    if (on) {
        return;
    }
    bool front_lookup = true;
    // front_lookup must be there and read as false. If it is missing or no boolean, draw_thread =
    // false is taken at its word and the switch below is set.
    if (const auto front = settings.Get("front_lookup");
        front && ParseBoolValue(*front, front_lookup) && !front_lookup) {
        LOG_INFO(Config, "settings.ini: draw_thread and front_lookup both false (the old "
                         "launcher's defaults): both on");
        settings.values["draw_thread"] = "true";
        // Without this, the loop over BoolSwitches would still see false and force
        // VANTOR_FRONT_LOOKUP to "0".
        settings.values["front_lookup"] = "true";
        return;
    }
    SetDefault("VANTOR_DRAW_PIPE", "0");
}

/// The effects word: from the preset unless the file names one; the player's environment
/// wins over both.
std::string ApplyEffects(const AppSettings& settings) {
    // FindQualityPreset gives none for custom and for unknown words, and these fall back to
    // enhanced like the presets from medium up. Only low and lowest fall back to original.
    const auto preset = FindQualityPreset(settings.Get("quality").value_or("auto"));
    std::string word =
        preset && (preset->name == "low" || preset->name == "lowest") ? "original" : "enhanced";
    if (const auto effects = settings.Get("effects_quality")) {
        word = Lower(*effects);
    }
    if (const char* env = Common::GetEnvSwitchText("VANTOR_EFFECTS");
        env != nullptr && *env != '\0') {
        // Returned as the player typed it, without a check or a change of case. The caller adds
        // the enhanced passes only for exactly "enhanced", so another spelling leaves them out.
        return env;
    }
    if (word != "original" && word != "enhanced" && word != "native") {
        LOG_WARNING(Config,
                    "settings.ini: effects_quality = {} isn't valid (original or enhanced), left "
                    "enhanced",
                    word);
        word = "enhanced";
    }
    // Forcing can't overrule a word of the player's, since a non-empty one has returned above; it
    // does replace an empty one.
    SetForced("VANTOR_EFFECTS", word);
    return word;
}

void ApplyDrawWorkers(const AppSettings& settings) {
    // The writes below are forced, so this test is what lets the player's variable win.
    if (HasEnv("VANTOR_DRAW_WORKERS")) {
        return;
    }
    const std::string word = Lower(settings.Get("draw_workers").value_or("auto"));
    if (word == "auto") {
        const unsigned threads = GetStartupMachine().logical_processors();
        // 8 threads give one worker, 12 give three and 16 give five.
        SetForced("VANTOR_DRAW_WORKERS", threads <= 8 ? "1" : threads <= 15 ? "3" : "5");
    } else if (word.size() == 1 && word[0] >= '1' && word[0] <= '7') {
        // A single digit from 1 to 7 is passed on. "0" is valid too but sets no switch, and longer
        // texts such as "08" or "12" end in the warning.
        SetForced("VANTOR_DRAW_WORKERS", word);
    } else if (word != "0") {
        LOG_WARNING(Config, "settings.ini: draw_workers = {} isn't valid (auto or 0 to 7), left 0",
                    word);
    }
}

// Uses the default way throughout, so the player's variable wins over the key. ApplyDrawThread may
// still overrule the outcome with forced values, for a card without RTX in its name or for FSR 3.
void ApplyDlss(const AppSettings& settings) {
    const auto dlss = settings.Get("dlss");
    if (!dlss) {
        SetDefault("VANTOR_DLSS", "quality");
        return;
    }
    const std::string word = Lower(*dlss);
    bool on = false;
    // Booleans are tried before the mode names: "on" becomes "dlaa", and "off" becomes "0", the
    // form that ApplyDrawThread later looks for to tell that DLSS is off.
    if (ParseBoolValue(word, on)) {
        SetDefault("VANTOR_DLSS", on ? "dlaa" : "0");
    } else if (word == "dlaa" || word == "quality" || word == "balanced" ||
               word == "performance" || word == "ultra_performance") {
        SetDefault("VANTOR_DLSS", word);
    } else {
        LOG_WARNING(Config,
                    "settings.ini: dlss = {} isn't valid (dlaa, quality, balanced, performance, "
                    "ultra_performance or false), left dlaa",
                    word);
    }
}

void ApplyDlssOptions(const AppSettings& settings) {
    for (const auto& option : DlssOptions) {
        const auto value = settings.Get(option.key);
        if (!value) {
            continue;
        }
        std::string word = Lower(*value);
        // "game" is accepted but means the same as "halton", so it is exchanged before the search
        // and doesn't reach the switch.
        if (option.key == "dlss_jitter" && word == "game") {
            word = "halton";
        }
        if (std::find(option.allowed.begin(), option.allowed.end(), word) !=
            option.allowed.end()) {
            SetDefault(option.name, word);
        } else {
            LOG_WARNING(Config, "settings.ini: {} = {} isn't valid, left as default", option.key,
                        word);
        }
    }
}

// Takes over the upscaler switches when fsr3 names a mode. It has to run after ApplyDlss and the
// check of the card's name, because its forced VANTOR_DLSS must replace what those two left there,
// including a "0".
void ApplyFsr3(const AppSettings& settings) {
    const auto fsr3 = settings.Get("fsr3");
    if (!fsr3) {
        return;
    }
    const std::string word = Lower(*fsr3);
    // The words for off are listed instead of using ParseBoolValue, since "true" has a meaning of
    // its own below. "on", "yes" and "1" are not accepted and end in the warning.
    if (word == "off" || word == "0" || word == "no" || word == "false") {
        return;
    }
    std::string quality;
    if (word == "native" || word == "true") {
        // The quality goes into VANTOR_DLSS, the switch that DLSS uses as well, so native needs
        // that switch's word for it, "dlaa".
        quality = "dlaa";
    } else if (word == "quality" || word == "balanced" || word == "performance") {
        quality = word;
    } else {
        LOG_WARNING(Config,
                    "settings.ini: fsr3 = {} isn't valid (off, native, quality, balanced or "
                    "performance), left off",
                    word);
        return;
    }
    SetForced("VANTOR_UPSCALER", "fsr3");
    SetForced("VANTOR_DLSS", quality);
    // FSR 3 upscales on its own: the simpler upscaler and its sharpening step aside.
    auto emulator_settings = EmulatorSettingsImpl::GetInstance();
    emulator_settings->SetFsrEnabled(false);
    emulator_settings->SetRcasEnabled(false);
    bool frame_generation = false;
    // A missing or unclear fsr3_fg leaves the switch as it is, so a variable the player set still
    // counts.
    if (const auto fg = settings.Get("fsr3_fg"); fg && ParseBoolValue(*fg, frame_generation)) {
        SetForced("VANTOR_FSR3_FG", frame_generation ? "1" : "0");
    }
    // Reads the frame generation back from the table, so the line is also right when the player's
    // variable decided it and not the key.
    LOG_INFO(Config, "FSR 3: {} (frame generation {})", word,
             EnvOr("VANTOR_FSR3_FG", "").starts_with("1") ? "on" : "off");
}

// Handles each key by itself: an invalid one is logged and sets no switch, and the rest still
// apply. The words a preset chose come through the same map and the same checks.
void ApplyDetailKeys(const AppSettings& settings) {
    if (const auto value = settings.Get("shadow_detail")) {
        const std::string level = NormalizeShadowDetail(*value);
        if (level.empty()) {
            LOG_WARNING(Config,
                        "settings.ini: shadow_detail = {} isn't valid (low, medium, high or epic), "
                        "left as the game draws it",
                        *value);
        } else {
            // The switch values for one shadow level. A null pointer means that the level sets no
            // such switch, which leaves it to the player's variable or to the reader's own
            // default.
            struct Row {
                std::string_view level;
                const char* sun;
                const char* spot;
                const char* cull;
            };
            constexpr std::array<Row, 4> rows{{{"low", "2048", "1024", "200"},
                                               {"medium", "2048", nullptr, "200"},
                                               {"high", "4096", nullptr, "50"},
                                               {"epic", "8192", "4096", nullptr}}};
            for (const auto& row : rows) {
                if (row.level != level) {
                    continue;
                }
                // Set the default way, so a player can change one of the three values by variable
                // and still take the others from the level.
                if (row.sun) {
                    SetDefault("VANTOR_SHADOW_RES", row.sun);
                }
                if (row.spot) {
                    SetDefault("VANTOR_SPOT_SHADOW_RES", row.spot);
                }
                if (row.cull) {
                    SetDefault("VANTOR_SHADOW_CULL", row.cull);
                }
            }
            // Logged after the switches are set, with the values in the table. For "medium" no
            // spot light switch is set, so the line shows 2048 unless the player gave another
            // size; for "epic" the number of triangles shows as 0.
            LOG_INFO(Config,
                     "Shadows: {} (sun shadow map {}, spot lights {}, far casters under {} "
                     "triangles left out)",
                     level, EnvOr("VANTOR_SHADOW_RES", ""), EnvOr("VANTOR_SPOT_SHADOW_RES", "2048"),
                     EnvOr("VANTOR_SHADOW_CULL", "0"));
        }
    }
    if (const auto value = settings.Get("lod_detail")) {
        const std::string level = NormalizeLodDetail(*value);
        if (level.empty()) {
            LOG_WARNING(Config,
                        "settings.ini: lod_detail = {} isn't valid (low, medium, high or epic), "
                        "left high",
                        *value);
        } else {
            // NormalizeLodDetail returns one of four words or nothing, so the last branch can only
            // be "epic". A new level added there would get 1.25 here without notice.
            SetDefault("VANTOR_LOD_SCALE", level == "low"      ? "0.8"
                                           : level == "medium" ? "0.9"
                                           : level == "high"   ? "1.0"
                                                               : "1.25");
        }
    }
    // Only "off" has an effect. Other words change nothing and aren't warned about.
    if (const auto value = settings.Get("feedback_layout"); value && Lower(*value) == "off") {
        SetDefault("VANTOR_FEEDBACK_LAYOUT_ALONE", "0");
    }
    if (const auto value = settings.Get("texture_detail")) {
        const std::string level = NormalizeTextureDetail(*value);
        if (level.empty()) {
            LOG_WARNING(Config,
                        "settings.ini: texture_detail = {} isn't valid (low, medium, high or "
                        "epic), left high",
                        *value);
        } else {
            // Stores the normalized word, so "Full" in the file reaches the switch as "high".
            SetDefault("VANTOR_TEXTURE_QUALITY", level);
        }
    }
    if (const auto value = settings.Get("reflection_detail")) {
        // Compared as written, so case counts: "Reduced" ends in the warning. "full" is valid and
        // needs no switch.
        if (*value == "reduced") {
            SetForced("VANTOR_REFLECTION_CULL", "200");
        } else if (*value != "full") {
            LOG_WARNING(Config,
                        "settings.ini: reflection_detail = {} isn't valid (full or reduced), left "
                        "full",
                        *value);
        }
    }
    if (const auto value = settings.Get("smoke_shading")) {
        // Here "full" is the word that sets a switch and "fast" the one that needs none, the other
        // way round from reflection_detail.
        if (*value == "full") {
            SetForced("VANTOR_SMOKE_PER_PIXEL", "0");
        } else if (*value != "fast") {
            LOG_WARNING(Config,
                        "settings.ini: smoke_shading = {} isn't valid (fast or full), left fast",
                        *value);
        }
    }
    if (const auto value = settings.Get("render_resolution")) {
        const auto percent = ParseDigits(*value);
        // The optional is tested before it is read. 50 and 100 are both valid, but 100 sets no
        // switch, since it means no scaling; 85 is passed on as the text "85".
        if (!percent || *percent < 50 || *percent > 100) {
            LOG_WARNING(Config,
                        "settings.ini: render_resolution = {} isn't valid (50 to 100), left 100",
                        *value);
        } else if (*percent < 100) {
            SetForced("VANTOR_RENDER_SCALE", *value);
        }
    }
    // Shared by the two tests below. Each reads it only after ParseBoolValue has succeeded and so
    // has just written it; a value left by the first can't leak into the second.
    bool on = false;
    if (const auto value = settings.Get("descriptor_skip");
        value && ParseBoolValue(*value, on) && !on) {
        SetForced("VANTOR_DESCRIPTOR_SKIP", "0");
    }
    if (const auto value = settings.Get("dump_textures");
        value && ParseBoolValue(*value, on) && on) {
        SetForced("VANTOR_DUMP_TEXTURES", "1");
    }
    if (const auto value = settings.Get("shader_fixes")) {
        // The words must match exactly, case included. Null marks an unknown word, so that it can
        // be told apart from "none", which does set a switch, to "0".
        const char* fixes = *value == "mid"    ? "1"
                            : *value == "rsq"  ? "2"
                            : *value == "all"  ? "3"
                            : *value == "none" ? "0"
                                               : nullptr;
        if (fixes) {
            SetForced("VANTOR_SHADER_FIXES", fixes);
        } else {
            LOG_WARNING(Config, "settings.ini: shader_fixes = {} isn't valid, left at all", *value);
        }
    }
}

} // namespace

// The line break at the front closes a last line that lacks one, so that [Advanced] starts a line
// of its own when the block is appended to a player's file. The header's extern declaration is
// what makes this const visible to the other source files.
const std::string_view AdvancedBlock =
    "\n[Advanced]\n"
    "; Records draws on a thread of its own, apart from the one reading the game's GPU commands.\n"
    "; Faster in busy scenes; every quality preset turns it on.\n"
    "draw_thread = true\n";

// The order of the steps is part of the result, since several switches are written more than once.
// VANTOR_DLSS goes from the dlss key to the card check to FSR 3, and VANTOR_DLSS_FG from the
// dlss_fg key to the card's factor to the last test after ApplyFsr3.
void ApplyDrawThread(AppSettings& settings, bool first_title) {
    ApplyDrawThreadKey(settings);

    // Reused by the steps below; it means something only right after a ParseBoolValue that
    // returned true.
    bool on = false;
    if (const auto value = settings.Get("gpu_diagnostics");
        value && ParseBoolValue(*value, on) && on) {
        SetForced("VANTOR_GPU_DIAG", "1");
    }
    if (const auto value = settings.Get("skip_vertex_shaders")) {
        SetForced("VANTOR_SKIP_VS", *value);
    }
    if (const auto value = settings.Get("color_grading")) {
        // Lowered but not checked against a list of words, unlike ssr_quality below, so any text
        // reaches the switch.
        SetDefault("VANTOR_COLOR_GRADING", Lower(*value));
    }
    if (const auto value = settings.Get("image_sharpening")) {
        SetDefault("VANTOR_SHARPENING", Lower(*value));
    }
    if (const auto value = settings.Get("ssr_quality")) {
        const std::string word = Lower(*value);
        if (word == "off" || word == "low" || word == "medium" || word == "high" ||
            word == "epic") {
            SetDefault("VANTOR_SSR_QUALITY", word);
        } else {
            LOG_WARNING(Config,
                        "settings.ini: ssr_quality = {} isn't valid (off, low, medium, high or "
                        "epic), left medium",
                        word);
        }
    } else {
        SetDefault("VANTOR_SSR_QUALITY", "medium");
    }

    // The brackets create an empty entry when the key is missing. As this is a reference, the
    // passes added below also end up in settings.values; adding other keys to the map doesn't make
    // it invalid.
    std::string& host_passes = settings.values["host_passes"];
    AddHostPass(host_passes, "ssr_trace");
    // The call sets VANTOR_EFFECTS besides returning the word. ssr_trace is added whatever the
    // effects are, the other passes for enhanced only. A list the player gave as "all" stays as it
    // is.
    if (ApplyEffects(settings) == "enhanced") {
        for (const auto name : EnhancedPasses) {
            AddHostPass(host_passes, name);
        }
    }
    if (!host_passes.empty()) {
        // The default way takes or leaves the list as a whole: a variable the player set replaces
        // it and isn't merged with it.
        SetDefault("VANTOR_HOST_PASSES", host_passes);
    }
    if (const auto value = settings.Get("host_pass_probe")) {
        SetDefault("VANTOR_HOST_PASS_PROBE", *value);
    }
    if (const auto value = settings.Get("gpu_profile")) {
        // Has to be tested before the boolean, which wouldn't accept this word. A false or unknown
        // value sets no switch.
        if (*value == "sampled") {
            SetForced("VANTOR_GPU_PROFILE", "2");
        } else if (ParseBoolValue(*value, on) && on) {
            SetForced("VANTOR_GPU_PROFILE", "1");
        }
    }
    for (const auto& row : BoolSwitches) {
        // mouse_aim = true sets nothing, as true is its default, while mouse_aim = false forces
        // "0" and dev_keys = on forces "1". A value that equals the default therefore doesn't
        // overrule a variable the player set. Text that is no boolean is passed over without a
        // warning.
        if (const auto value = settings.Get(row.key);
            value && ParseBoolValue(*value, on) && on != row.default_value) {
            SetForced(row.name, on ? "1" : "0");
        }
    }
    if (const auto value = settings.Get("ab_test")) {
        SetDefault("VANTOR_AB", *value);
    }
    if (first_title) {
        const auto value = settings.Get("early_idle");
        // The loop above has already forced "1" if the file says true. A missing, false or unclear
        // value gets "0" here, even against the player's variable. The other titles keep what the
        // loop left.
        if (!(value && ParseBoolValue(*value, on) && on)) {
            // This title's rule: overlap stays off unless the player turns it on. Nothing in
            // this build overlaps frames yet, so it is not announced either.
            SetForced("VANTOR_EARLY_IDLE", "0");
        }
    }
    ApplyDrawWorkers(settings);
    ApplyDlss(settings);

    const GpuInfo gpu = GetGpuInfo();
    // An empty name means that no card was found, and DLSS is then left as it was set. For a named
    // card without RTX, the forced "0" replaces the word from ApplyDlss, so this has to follow
    // that call.
    if (!gpu.name.empty() && gpu.name.find("RTX") == std::string::npos) {
        SetForced("VANTOR_DLSS", "0");
        SetForced("VANTOR_DLSS_UNSUPPORTED", "1");
    }
    ApplyDlssOptions(settings);

    if (const auto value = settings.Get("frames_in_flight")) {
        const std::string word = Lower(*value);
        // A valid word yields to the player's variable, as does the "0" for a missing key; an
        // invalid word forces "0" over it.
        if (word == "0" || word == "1" || word == "2") {
            SetDefault("VANTOR_FRAMES_IN_FLIGHT", word);
        } else {
            LOG_WARNING(Config,
                        "settings.ini: frames_in_flight = {} isn't valid (0, 1 or 2), left at 0",
                        word);
            SetForced("VANTOR_FRAMES_IN_FLIGHT", "0");
        }
    } else {
        SetDefault("VANTOR_FRAMES_IN_FLIGHT", "0");
    }
    // Follows ApplyDlssOptions, so that it overrules a dlss_fg from the file. The factor is 0 for
    // an unknown card as well, so an empty name also ends in "never".
    if (gpu.frame_generation == 0) {
        SetForced("VANTOR_DLSS_FG", "never");
    }
    ApplyFsr3(settings);
    // Looks at the table after ApplyFsr3, which may have changed both switches tested below. An
    // unset switch stays unset and "never" stays "never".
    if (const char* fg = Common::GetEnvSwitchText("VANTOR_DLSS_FG");
        fg != nullptr && std::string_view{fg} != "never") {
        // With FSR 3 chosen, or with a VANTOR_DLSS that starts with "0", a factor such as "2x" is
        // replaced by "off", whether it came from the file or from the player's variable.
        if (EnvOr("VANTOR_UPSCALER", "") == "fsr3" || EnvOr("VANTOR_DLSS", "").starts_with("0")) {
            SetForced("VANTOR_DLSS_FG", "off");
        }
    }

    // Raw and not Get, so that a key with nothing after the '=' reaches ParseDigits, fails there
    // and is warned about instead of being passed over.
    if (const auto value = settings.Raw("controller_speaker_volume")) {
        const auto volume = ParseDigits(*value);
        // Both 0 and 200 are accepted. The text is passed on as written, not the parsed number.
        if (volume && *volume <= 200) {
            SetForced("VANTOR_PADSPK_VOLUME", *value);
        } else {
            LOG_WARNING(Config, "settings.ini: controller_speaker_volume = {} isn't valid, left 25",
                        *value);
        }
    }
    // Takes the word true alone, in any case; "1" and "on" don't count here.
    if (const auto value = settings.Get("ui_trace"); value && Lower(*value) == "true") {
        SetForced("VANTOR_UI_TRACE", "1");
    }
    if (const auto value = settings.Get("mouse_aim_sensitivity")) {
        // The leading number counts; "inf" and "nan" read as numbers but are none.
        char* end = nullptr;
        // end is left at the start of the text when no number could be read. For "3.5x" it stops
        // at the x, the value 3.5 passes, and the switch gets the whole text.
        const double sensitivity = std::strtod(value->c_str(), &end);
        if (end != value->c_str() && std::isfinite(sensitivity) && sensitivity > 0) {
            SetForced("VANTOR_MOUSE_AIM_SENS", *value);
        } else {
            LOG_WARNING(Config, "settings.ini: mouse_aim_sensitivity = {} isn't valid, left 5.12",
                        *value);
        }
    }
    // Shares no switch with the steps above, so unlike them it doesn't depend on its place in the
    // order.
    ApplyDetailKeys(settings);
}

} // namespace App
