/*
 * Gathers the facts the launcher displays and stores them in LauncherContext. GatherStartupFacts
 * drives the work, and its steps build on each other: the card decides the low-memory defaults and
 * the DLSS flags, and the title id selects the play-time line and the save folder. The text
 * helpers take their inputs as parameters and leave the context alone. PlayTimeText and SaveText
 * answer with an empty string when they find nothing, which the home page reads as nothing to
 * show.
 */
#include "app/launcher/launcher_facts.h"

#include "app/game_folder.h"
#include "app/launcher/ini_editor.h"
#include "app/launcher/launcher_context.h"
#include "app/launcher/launcher_rows.h"
#include "common/path_util.h"
#include <charconv>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

namespace App::Launcher {

namespace {

constexpr std::uintmax_t MaxPlayTimeFileSize = 1u << 20;
// Counts folders as well as files, which bounds the start-up delay a huge save tree can cause.
constexpr std::size_t MaxSaveWalkEntries = 100'000;

/// Blanks, a number, ':', a number; nothing when the text does not start that way.
std::optional<std::pair<long long, long long>> ReadHoursMinutes(std::string_view text) {
    // std::from_chars does not skip blanks, so they are removed by hand here and again before the
    // minutes.
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(first);
    long long hours = 0, minutes = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), hours);
    // The end test comes before *end is read, since the number may be the last thing in the text.
    // A blank before the colon is refused: "12 :30" gives nothing, "12: 30" gives 12 and 30.
    if (error != std::errc{} || end == text.data() + text.size() || *end != ':') {
        return std::nullopt;
    }
    std::string_view rest{end + 1, static_cast<std::size_t>(text.data() + text.size() - end - 1)};
    const auto digits = rest.find_first_not_of(" \t\r\n\v\f");
    if (digits == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(digits);
    const auto [end2, error2] = std::from_chars(rest.data(), rest.data() + rest.size(), minutes);
    if (error2 != std::errc{} || end2 == rest.data()) {
        return std::nullopt;
    }
    return std::pair{hours, minutes};
}

} // namespace

std::string PlayTimeText(const std::filesystem::path& play_time_file, std::string_view title_id) {
    std::vector<std::string> lines;
    if (title_id.empty() || !ReadLines(play_time_file, lines, MaxPlayTimeFileSize)) {
        return {};
    }
    for (const auto& line : lines) {
        // The id may stand anywhere in the line, and parsing starts right behind it. A line that
        // has the id but no readable time is passed over and the search goes on. A time of 12:5
        // becomes "12h 05m played".
        const auto at = line.find(title_id);
        if (at == std::string::npos) {
            continue;
        }
        if (const auto time =
                ReadHoursMinutes(std::string_view{line}.substr(at + title_id.size()))) {
            return fmt::format("{}h {:02}m played", time->first, time->second);
        }
    }
    return {};
}

std::string SaveText(const std::filesystem::path& save_folder,
                     std::chrono::system_clock::time_point now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::optional<fs::file_time_type> newest;
    std::size_t entries = 0;
    fs::recursive_directory_iterator it{save_folder, fs::directory_options::skip_permission_denied,
                                        ec};
    // An error while stepping ends the walk, but the newest time found so far is still used.
    for (; !ec && it != fs::recursive_directory_iterator{}; it.increment(ec)) {
        if (++entries > MaxSaveWalkEntries) {
            break;
        }
        // Kept apart from ec so that one unreadable entry is skipped without ending the loop.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) {
            continue;
        }
        const auto time = it->last_write_time(entry_ec);
        if (!entry_ec && (!newest || time > *newest)) {
            newest = time;
        }
    }
    if (!newest) {
        return {};
    }
    using Days = std::chrono::duration<long long, std::ratio<86400>>;
    const auto file_time = std::chrono::file_clock::to_sys(*newest);
    // Both times are cut to whole days before subtracting, so the calendar day counts and not the
    // hours passed: a save at 23:50 UTC seen at 00:10 reads as yesterday. A file time in the
    // future gives a negative age and falls under "today".
    const long long age = std::chrono::floor<Days>(now.time_since_epoch()).count() -
                          std::chrono::floor<Days>(file_time.time_since_epoch()).count();
    if (age < 1) {
        return "Last saved today";
    }
    return age == 1 ? "Last saved yesterday" : fmt::format("Last saved {} days ago", age);
}

std::string ShortGpuName(std::string_view name) {
    std::string text{name};
    // The blanks belong to the words, so removing them leaves no gap: "NVIDIA GeForce RTX 4070"
    // becomes "RTX 4070".
    for (const std::string_view word :
         {"NVIDIA ", "GeForce ", "AMD ", "Radeon(TM) ", "Intel(R) ", " GPU"}) {
        if (text.size() < word.size()) {
            continue;
        }
        if (const auto at = text.find(word); at != std::string::npos) {
            text.erase(at, word.size());
        }
    }
    return text.empty() ? std::string{"Unknown GPU"} : text;
}

std::set<std::pair<int, int>> WindowSizes(const std::vector<std::pair<int, int>>& modes,
                                          std::pair<int, int> desktop) {
    std::set<std::pair<int, int>> sizes;
    for (const auto& mode : modes) {
        if (mode.first >= 1280 && mode.second >= 720) {
            sizes.insert(mode);
        }
    }
    sizes.insert({1280, 720});
    sizes.insert({1920, 1080});
    // The desktop size skips the minimum applied to the modes, so a smaller desktop is still
    // offered. When either side is not positive, 1920 x 1080 takes its place, which the set
    // already holds.
    sizes.insert(desktop.first > 0 && desktop.second > 0 ? desktop : std::pair{1920, 1080});
    return sizes;
}

void GatherStartupFacts(LauncherContext& ctx, const std::filesystem::path& program_folder) {
    // Appending to an empty path would give the relative folder "dlss", looked up from the working
    // directory, so an empty program folder stays empty.
    const std::filesystem::path dlss_folder =
        program_folder.empty() ? std::filesystem::path{} : program_folder / "dlss";
    ctx.dlssFiles = FileExistsIn(dlss_folder, "sl.interposer.dll");
    ctx.gpu = GetGpuInfo();
    ApplyGameDefaults(ctx.pages);
    ApplyLowMemoryDefaults(ctx.pages, ctx.gpu.video_memory_mb);
    ctx.rtxCard = ctx.gpu.name.size() > 2 && ctx.gpu.name.find("RTX") != std::string::npos;
    ctx.dlssUsable = ctx.dlssFiles && ctx.rtxCard;
    // Stays 0 unless DLSS is usable and both libraries are there; the home page takes 0 to mean
    // that DLSS frame generation cannot be offered.
    ctx.frameGenCount = ctx.dlssUsable && FileExistsIn(dlss_folder, "sl.dlss_g.dll") &&
                                FileExistsIn(dlss_folder, "nvngx_dlssg.dll")
                            ? ctx.gpu.frame_generation
                            : 0;
    ctx.reflexFiles = ctx.dlssUsable && FileExistsIn(dlss_folder, "sl.reflex.dll") &&
                      FileExistsIn(dlss_folder, "sl.pcl.dll");
    ctx.gpuDisplayName = ShortGpuName(ctx.gpu.name);
    ctx.titleId = GetGameFolderTitleId(ctx.gameFolder).value_or(std::string{DefaultTitleId});
    ctx.playText = PlayTimeText(
        Common::FS::GetUserPath(Common::FS::PathType::EngineDir) / "play_time.txt", ctx.titleId);
    // The default user's saves, where this program keeps them.
    ctx.saveText =
        SaveText(Common::FS::GetSaveDataPath(1000, ctx.titleId), std::chrono::system_clock::now());
    // The argument of value_or is evaluated even when the settings hold the key, so
    // EffectiveIniValue must yield a value for both names.
    ctx.sizeText = fmt::format(
        "{}x{}",
        GetIniValue(ctx.lines, "window_width").value_or(*EffectiveIniValue("window_width")),
        GetIniValue(ctx.lines, "window_height").value_or(*EffectiveIniValue("window_height")));
    if (auto value = GetIniValue(ctx.lines, "show_launcher")) {
        ctx.showAtStart = IsTrueValue(*value);
    }
    ctx.fsr3Available = FileExistsIn(program_folder, "amd_fidelityfx_loader_vk.dll");
    // A missing quality line counts as "auto"; a name without a preset leaves the rows untouched.
    if (const auto preset = FindQualityPreset(GetIniValue(ctx.lines, "quality").value_or("auto"))) {
        ApplyPresetToRows(ctx, *preset);
    }
}

} // namespace App::Launcher
