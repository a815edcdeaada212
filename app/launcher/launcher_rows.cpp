// The launcher's row rules.
#include "app/launcher/launcher_rows.h"

#include "app/game_folder.h"
#include "app/launcher/ini_editor.h"
#include "app/launcher/launcher_context.h"
#include "common/string_util.h"
#include <array>

namespace App::Launcher {

namespace {

// The order matters: ApplyPresetToRows pairs entry i here with entry i of its own value list, so a
// key added, removed or moved here needs the same change there. The list also decides which edits
// turn the quality preset into "custom".
constexpr std::array<std::string_view, 9> DetailKeys = {
    "render_resolution", "shadow_detail", "reflection_detail", "texture_detail", "lod_detail",
    "ssr_quality",       "color_grading", "image_sharpening",  "effects_quality"};

bool IsDetailKey(std::string_view key) {
    for (const auto detail : DetailKeys) {
        if (detail == key) {
            return true;
        }
    }
    return false;
}

// Goes straight to SetIniValue and not through SetRowValue, so a write from here sets off no
// further writes. A preset storing its detail keys would otherwise turn "quality" into "custom" at
// once. A key without a row writes nothing.
void WriteKey(LauncherContext& ctx, std::string_view key, std::string_view value) {
    if (const LauncherRow* row = FindRow(ctx.pages, key)) {
        SetIniValue(ctx.lines, row->section, row->key, value, row->help);
    }
}

// Also true when FSR 3 is not available, whatever mode is stored: a leftover "native" then neither
// hides the DLSS rows nor counts as an upscaler in use.
bool Fsr3Off(const LauncherContext& ctx) {
    return !ctx.fsr3Available || CurrentFsr3Mode(ctx.pages, ctx.lines) == "off";
}

} // namespace

const LauncherRow* FindRow(const std::vector<LauncherPage>& pages, std::string_view key) {
    for (const auto& page : pages) {
        for (const auto& row : page.rows) {
            if (std::string_view{row.key} == key) {
                // Points into the caller's pages, so it is good only while those vectors stay
                // unchanged.
                return &row;
            }
        }
    }
    return nullptr;
}

std::string CurrentRowValue(const std::vector<std::string>& lines, const LauncherRow& row) {
    // An empty value is no value at start-up either.
    std::string value = GetIniValue(lines, row.key).value_or(std::string{});
    if (value.empty()) {
        value = row.defaultValue;
    }
    const std::string_view key{row.key};
    // Stays empty when the text maps to no level; the last line then gives the row's default.
    std::string level;
    if (key == "shadow_detail") {
        level = NormalizeShadowDetail(value);
    } else if (key == "texture_detail") {
        level = NormalizeTextureDetail(value);
    } else if (key == "lod_detail") {
        level = NormalizeLodDetail(value);
    } else {
        return value;
    }
    return level.empty() ? row.defaultValue : level;
}

std::string CurrentDlssMode(const std::vector<LauncherPage>& pages,
                            const std::vector<std::string>& lines) {
    const LauncherRow* row = FindRow(pages, "dlss");
    // Without a "dlss" row the mode counts as "quality", which is on, whereas the FSR 3
    // counterpart falls back to "off".
    const std::string mode =
        row != nullptr ? Common::ToLower(CurrentRowValue(lines, *row)) : std::string{"quality"};
    if (mode == "0" || mode == "off") {
        return "false";
    }
    if (mode == "1" || mode == "on" || mode == "true") {
        return "dlaa";
    }
    // Folds one more stored mode into a shown one; other text passes through unchanged. So "On"
    // gives "dlaa", "Ultra_Performance" gives "performance", and "balanced" stays "balanced".
    return mode == "ultra_performance" ? "performance" : mode;
}

std::string CurrentFsr3Mode(const std::vector<LauncherPage>& pages,
                            const std::vector<std::string>& lines) {
    const LauncherRow* row = FindRow(pages, "fsr3");
    const std::string mode =
        row != nullptr ? Common::ToLower(CurrentRowValue(lines, *row)) : std::string{"off"};
    if (mode == "0" || mode == "false") {
        return "off";
    }
    return mode == "1" || mode == "on" || mode == "true" ? "native" : mode;
}

bool DlssInUse(const LauncherContext& ctx) {
    return ctx.dlssUsable && CurrentDlssMode(ctx.pages, ctx.lines) != "false" && Fsr3Off(ctx);
}

bool IsRowVisible(const LauncherContext& ctx, std::string_view key) {
    if (key == "fsr" || key == "sharpening" || key == "render_resolution") {
        // These rows give way as soon as either DLSS or FSR 3 does the upscaling.
        return !DlssInUse(ctx) && Fsr3Off(ctx);
    }
    if (key == "dlss") {
        // Does not ask whether DLSS can run: the row stays on a machine without it, where its help
        // text gives the reason.
        return Fsr3Off(ctx);
    }
    if (key == "fsr3") {
        // Depends on availability alone, not on the chosen mode, or the row would vanish once FSR
        // 3 is on and could not be switched off again.
        return ctx.fsr3Available;
    }
    if (key == "fsr3_fg") {
        return !Fsr3Off(ctx);
    }
    if (key == "dlss_fg") {
        return ctx.frameGenCount > 0 && DlssInUse(ctx);
    }
    if (key == "reflex") {
        return ctx.reflexFiles && DlssInUse(ctx);
    }
    return true;
}

std::string RowValueLabel(const LauncherContext& ctx, int page, std::string_view key) {
    // The page counts from 0 here, unlike the tab number DrawSettingsPage takes.
    if (page < 0 || static_cast<std::size_t>(page) >= ctx.pages.size()) {
        return {};
    }
    for (const auto& row : ctx.pages[static_cast<std::size_t>(page)].rows) {
        if (std::string_view{row.key} != key) {
            continue;
        }
        // The two upscalers go through their mode functions so that older spellings find a caption
        // too: a stored "1" for "fsr3" is looked up as "native".
        std::string value = key == "dlss"   ? CurrentDlssMode(ctx.pages, ctx.lines)
                            : key == "fsr3" ? CurrentFsr3Mode(ctx.pages, ctx.lines)
                                            : Common::ToLower(CurrentRowValue(ctx.lines, row));
        for (std::size_t i = 0; i < row.values.size() && i < row.labels.size(); ++i) {
            if (Common::ToLower(row.values[i]) == value) {
                return row.labels[i];
            }
        }
        // A value outside a choice row's list (an fps_limit of 72) shows as stored, not as a
        // flag read "Off"; flag words and switch rows still read On or Off.
        bool flag = false;
        // Only whether the text parses as a flag counts; the parsed flag itself is not used.
        if (row.kind == LauncherRowKind::Choice && !ParseBoolValue(value, flag)) {
            // Read again because the value above was lowered: the caption keeps the stored
            // capitals.
            return CurrentRowValue(ctx.lines, row);
        }
        return IsTrueValue(value) ? "On" : "Off";
    }
    return {};
}

void SetRowValue(LauncherContext& ctx, const LauncherRow& row, std::string_view value) {
    // Comes before every write, so a locked row sets off none of the linked changes either.
    if (row.locked != nullptr) {
        return;
    }
    SetIniValue(ctx.lines, row.section, row.key, value, row.help);
    const std::string_view key{row.key};
    if (key == "quality") {
        // A name that matches no preset stores just the "quality" key and leaves the detail keys
        // as they are.
        if (const auto preset = FindQualityPreset(value)) {
            ApplyPresetToRows(ctx, *preset);
        }
    } else if (key == "dlss_fg") {
        const LauncherRow* reflex = FindRow(ctx.pages, "reflex");
        // Reflex is touched only while its current value, stored or default, is "off"; another
        // Reflex mode the player chose stays. Setting frame generation to "off" leaves Reflex
        // alone.
        if (value != "off" && reflex != nullptr &&
            Common::ToLower(CurrentRowValue(ctx.lines, *reflex)) == "off") {
            SetIniValue(ctx.lines, reflex->section, "reflex", "on", reflex->help);
        }
    } else if (IsDetailKey(key)) {
        // Every detail change, also one made while the preset is custom already.
        WriteKey(ctx, "quality", "custom");
    }
}

void ApplyPresetToRows(LauncherContext& ctx, const QualityPreset& preset) {
    // Same order as DetailKeys, since the loop below matches the two by index.
    const std::array<std::string_view, 9> values = {
        preset.render_resolution, preset.shadow_detail,    preset.reflection_detail,
        preset.texture_detail,    preset.lod_detail,       preset.ssr_quality,
        preset.color_grading,     preset.image_sharpening, preset.effects_quality};
    for (std::size_t i = 0; i < DetailKeys.size(); ++i) {
        WriteKey(ctx, DetailKeys[i], values[i]);
    }
    // Only ever switches FSR and sharpening on. A preset that does not upscale leaves both keys as
    // stored.
    if (preset.upscale && !DlssInUse(ctx) && Fsr3Off(ctx)) {
        WriteKey(ctx, "fsr", "true");
        WriteKey(ctx, "sharpening", "true");
    }
}

bool FileExistsIn(const std::filesystem::path& folder, std::string_view name) {
    if (folder.empty()) {
        return false;
    }
    // The error_code overload reports failures through ec and does not throw, so a folder that
    // cannot be read counts as a missing file.
    std::error_code ec;
    const auto status = std::filesystem::status(folder / name, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

} // namespace App::Launcher
