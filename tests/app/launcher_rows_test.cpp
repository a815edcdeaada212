// The launcher's page table, its row rules, its start-up facts and the home page's cards, as
// tables over a context built in the test (no window).
#include "app/app_settings.h"
#include "app/game_folder.h"
#include "app/launcher/ini_editor.h"
#include "app/launcher/launcher_context.h"
#include "app/launcher/launcher_facts.h"
#include "app/launcher/launcher_home.h"
#include "app/launcher/launcher_pages.h"
#include "app/launcher/launcher_rows.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "support/test_env.h"
#include <array>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace App::Launcher;

/// One card for the whole process: the card facts are read once.
class CardEnvironment : public ::testing::Environment {
public:
    // Replaces the probes of the real machine with fixed answers, so the tests do not depend on
    // the computer they run on. Later expectations rest on these values: the card's name gives
    // "RTX 4070" and the RTX flag, and 4096 MiB falls in the low-memory range. Google Test runs
    // this before the first test, which it has to be if the facts are read once.
    void SetUp() override {
        App::StartupMachine machine;
        machine.logical_processors = [] { return 16u; };
        machine.video_memory = [] {
            return std::pair<u64, std::string>{4096, "NVIDIA GeForce RTX 4070"};
        };
        // The level is fixed and the session's start does nothing, so no measurement of the real
        // card takes part in the automatic choice.
        machine.decide_quality = [] { return App::AutoQualityChoice{1, "a test's choice"}; };
        machine.begin_quality_session = [] {};
        machine.monitor_refresh = [] { return 60u; };
        App::SetStartupMachine(machine);
    }
};
// The initializer of a namespace-scope variable runs before the tests start, which is what
// registers the environment. Google Test takes ownership of the object, so nothing here deletes
// it.
const auto* const card_environment = ::testing::AddGlobalTestEnvironment(new CardEnvironment);

// Each element of lines is one line of the settings file. No facts are gathered here: the flags
// for DLSS, FSR 3 and Reflex keep their defaults until a test sets them, and a key without a line
// falls back to the page table's default.
LauncherContext Context(std::vector<std::string> lines = {}) {
    LauncherContext ctx;
    ctx.pages = BuildLauncherPages(60);
    ctx.lines = std::move(lines);
    return ctx;
}

// Gives the stored value as the launcher reads it, or the row's default. The key must be in the
// table, since FindRow returns null for an unknown one and the result is dereferenced.
std::string Value(const LauncherContext& ctx, const char* key) {
    return CurrentRowValue(ctx.lines, *FindRow(ctx.pages, key));
}

// Pins the shape of the page table. The expected numbers have to be changed along with it when a
// row is added or moved.
TEST(LauncherPages, TheTableAndItsDefaults) {
    // A refresh rate of 144 Hz appears both in the frame limit's help text and as the last entry
    // of its list.
    auto pages = BuildLauncherPages(144);
    ASSERT_EQ(pages.size(), 5u);
    // Runs in parallel with the titles below. The ASSERT on the page count keeps the loop's index
    // inside both arrays.
    const std::size_t rows[] = {4, 14, 5, 4, 5};
    const char* titles[] = {"DISPLAY", "GRAPHICS", "UPSCALING", "CONTROLS", "ADVANCED"};
    std::set<std::string> keys;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        EXPECT_STREQ(pages[p].title, titles[p]);
        EXPECT_EQ(pages[p].rows.size(), rows[p]);
        for (const auto& row : pages[p].rows) {
            SCOPED_TRACE(row.key);
            // Keys must be unique over all the pages, not just within one, because FindRow is
            // given a key and no page.
            EXPECT_TRUE(keys.insert(row.key).second) << "a key twice";
            EXPECT_EQ(row.values.size(), row.labels.size());
            // A row's kind and its data go together: a Choice has values and other kinds have
            // none, and a Slider alone has a format.
            EXPECT_EQ(row.kind == LauncherRowKind::Choice, !row.values.empty());
            EXPECT_EQ(row.kind == LauncherRowKind::Slider, row.format != nullptr);
        }
    }
    EXPECT_STREQ(FindRow(pages, "fps_limit")->help,
                 "Frames are paced evenly. Caps that divide 144 Hz pace best.");
    EXPECT_EQ(FindRow(pages, "fps_limit")->labels,
              (std::vector<std::string>{"None", "30", "45", "60", "90", "120", "144"}));
    // With a rate of 0 the sentence about dividing the rate is left out; 1 is the smallest rate
    // that brings it in.
    EXPECT_STREQ(FindRow(BuildLauncherPages(0), "fps_limit")->help, "Frames are paced evenly.");
    EXPECT_STREQ(FindRow(BuildLauncherPages(1), "fps_limit")->help,
                 "Frames are paced evenly. Caps that divide 1 Hz pace best.");
    EXPECT_EQ(FindRow(pages, "nosuch"), nullptr);
    // A section is not the same as a page: this row belongs to the section "Advanced", while
    // RowValueLabel finds it on page 1, GRAPHICS.
    EXPECT_STREQ(FindRow(pages, "frames_in_flight")->section, "Advanced");
    // The rows whose settings reach nothing in this build are locked, with the in-game page's
    // reason where it has them; every other row can be changed.
    const std::map<std::string, std::string> locked{
        {"render_resolution", "Not found in this game build"},
        {"lod_detail", "Not found in this game build"},
        {"early_idle", "Not in this build yet"}};
    for (const auto& page : pages) {
        for (const auto& row : page.rows) {
            const auto it = locked.find(row.key);
            EXPECT_EQ(row.locked ? std::string{row.locked} : "<none>",
                      it == locked.end() ? "<none>" : it->second)
                << row.key;
        }
    }

    // The two edges of the low-memory range. 1 and 4999 MiB lower the defaults; 5000 does not, and
    // neither does 0, so a card that reports no memory keeps the normal ones.
    for (const u64 memory : {0ull, 1ull, 4999ull, 5000ull}) {
        auto table = BuildLauncherPages(60);
        ApplyLowMemoryDefaults(table, memory);
        const bool low = memory >= 1 && memory <= 4999;
        EXPECT_EQ(FindRow(table, "ssr_quality")->defaultValue, low ? "low" : "medium") << memory;
        EXPECT_EQ(FindRow(table, "effects_quality")->defaultValue, low ? "original" : "enhanced")
            << memory;
    }
}

// Covers the step from the word in the file to the value the launcher works with.
TEST(LauncherRows, CurrentValuesAndModes) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // Older words are translated for the shadow and texture rows, after trimming and without
    // regard to case: " LOWEST " becomes "low". A word such a row does not know falls back to its
    // default, as "huge" does. The last case has no key at all, so the default of dlss comes back.
    const Case cases[] = {
        {"shadow_detail = full", "shadow_detail", "high"},
        {"shadow_detail =  LOWEST ", "shadow_detail", "low"},
        {"shadow_detail = reduced", "shadow_detail", "medium"},
        {"texture_detail = full", "texture_detail", "high"},
        {"texture_detail = huge", "texture_detail", "high"}, // the default
        {"lod_detail = full", "lod_detail", "high"},         // no older words
        {"lod_detail = Low", "lod_detail", "low"},
        {"display_mode = BORDERLESS", "display_mode", "BORDERLESS"}, // others as stored
        {"", "dlss", "quality"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Value(Context({c.line}), c.key), c.value);
    }

    // Flag words are accepted as well as mode names: a yes means DLAA and a no means "false".
    // "ultra_performance" is folded into "performance".
    const std::pair<const char*, const char*> dlss[] = {
        {"on", "dlaa"},          {"1", "dlaa"},  {"TRUE", "dlaa"},
        {"off", "false"},        {"0", "false"}, {"ultra_performance", "performance"},
        {"Balanced", "balanced"}};
    for (const auto& [stored, mode] : dlss) {
        const auto ctx = Context({std::string{"dlss = "} + stored});
        EXPECT_EQ(CurrentDlssMode(ctx.pages, ctx.lines), mode) << stored;
    }
    // FSR 3 reads the same flag words differently from DLSS: yes is "native" and no is "off".
    const std::pair<const char*, const char*> fsr3[] = {
        {"1", "native"}, {"on", "native"}, {"false", "off"}, {"0", "off"}, {"quality", "quality"}};
    for (const auto& [stored, mode] : fsr3) {
        const auto ctx = Context({std::string{"fsr3 = "} + stored});
        EXPECT_EQ(CurrentFsr3Mode(ctx.pages, ctx.lines), mode) << stored;
    }
    // Without the rows: the modes' own defaults.
    EXPECT_EQ(CurrentDlssMode({}, {}), "quality");
    EXPECT_EQ(CurrentFsr3Mode({}, {}), "off");
}

// Visibility depends on the stored lines as well as on what the machine offers, so each case gives
// both.
TEST(LauncherRows, WhichUpscalingRowsShow) {
    struct Case {
        const char* name;
        bool dlss_usable, fsr3, reflex;
        int frame_gen;
        std::vector<std::string> lines;
        std::vector<std::string> shown;
    };
    // The upscaler in use decides. With FSR 3 on, just its own two rows remain, even though DLSS,
    // frame generation and Reflex are there. With DLSS on, the rows for FSR, resolution and
    // sharpening go. The dlss row still shows when DLSS is not usable.
    const Case cases[] = {
        {"DLSS on, FSR 3 there but off",
         true,
         true,
         true,
         2,
         {"dlss = quality", "fsr3 = off"},
         {"dlss", "dlss_fg", "fsr3", "reflex"}},
        {"FSR 3 on", true, true, true, 2, {"fsr3 = quality"}, {"fsr3", "fsr3_fg"}},
        {"DLSS off",
         true,
         false,
         true,
         2,
         {"dlss = false"},
         {"dlss", "fsr", "render_resolution", "sharpening"}},
        {"no DLSS, no FSR 3",
         false,
         false,
         false,
         0,
         {},
         {"dlss", "fsr", "render_resolution", "sharpening"}},
        {"DLSS without frame generation or Reflex", true, false, false, 0, {}, {"dlss"}},
    };
    // The visible keys are collected in this order, so the expected lists in the cases must follow
    // it too.
    const char* upscaling[] = {"dlss",   "dlss_fg",           "fsr",       "fsr3", "fsr3_fg",
                               "reflex", "render_resolution", "sharpening"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = Context(c.lines);
        ctx.dlssUsable = c.dlss_usable;
        ctx.fsr3Available = c.fsr3;
        ctx.reflexFiles = c.reflex;
        ctx.frameGenCount = c.frame_gen;
        std::vector<std::string> shown;
        for (const char* key : upscaling) {
            if (IsRowVisible(ctx, key)) {
                shown.emplace_back(key);
            }
        }
        EXPECT_EQ(shown, c.shown);
        // A row outside the upscaling group stays visible in all five cases.
        EXPECT_TRUE(IsRowVisible(ctx, "quality"));
    }
}

// The second argument is the index of the page, counted from 0. The stored word is first turned
// into the row's value and then into its label, so "full" shows as "High" and "on" for dlss as
// "DLAA".
TEST(LauncherRows, LabelsOfTheCurrentValue) {
    auto ctx = Context({"shadow_detail = full", "display_mode = windowed", "dlss = on",
                        "show_fps = yes", "fps_limit = 72", "reflex = boost",
                        "frames_in_flight = on", "draw_workers = no"});
    EXPECT_EQ(RowValueLabel(ctx, 1, "shadow_detail"), "High");
    EXPECT_EQ(RowValueLabel(ctx, 0, "display_mode"), "Windowed");
    EXPECT_EQ(RowValueLabel(ctx, 2, "dlss"), "DLAA");
    EXPECT_EQ(RowValueLabel(ctx, 0, "show_fps"), "On");
    EXPECT_EQ(RowValueLabel(ctx, 0, "fps_limit"), "72"); // outside the list: as stored
    EXPECT_EQ(RowValueLabel(ctx, 1, "frames_in_flight"), "On"); // a flag word
    EXPECT_EQ(RowValueLabel(ctx, 4, "draw_workers"), "Off");
    EXPECT_EQ(RowValueLabel(ctx, 2, "reflex"), "On + Boost");
    // The key exists, but on page 0. The lookup stays on the given page and returns an empty text,
    // as it does for page 9, which is past the end.
    EXPECT_EQ(RowValueLabel(ctx, 1, "display_mode"), ""); // not on that page
    EXPECT_EQ(RowValueLabel(ctx, 9, "display_mode"), "");
}

// Changing one row can change others. The blocks below each start from a fresh context and look at
// the keys written alongside.
TEST(LauncherRows, WhatAChangeWritesWithIt) {
    // A preset writes its nine detail keys; an upscaling preset also FSR and sharpening unless
    // DLSS is in use.
    {
        // DLSS is not marked usable here, so the preset is free to write FSR and sharpening.
        auto ctx = Context();
        SetRowValue(ctx, *FindRow(ctx.pages, "quality"), "low");
        // The expected values are taken from the preset table itself, so retuning a preset does
        // not break the test.
        const auto preset = App::FindQualityPreset("low");
        ASSERT_TRUE(preset);
        EXPECT_EQ(Value(ctx, "quality"), "low");
        EXPECT_EQ(Value(ctx, "render_resolution"), preset->render_resolution);
        EXPECT_EQ(Value(ctx, "effects_quality"), preset->effects_quality);
        EXPECT_EQ(Value(ctx, "fsr"), preset->upscale ? "true" : "false");
        EXPECT_EQ(Value(ctx, "sharpening"), preset->upscale ? "true" : "false");
        // Makes sure the two checks above compared against "true"; with a preset that does not
        // upscale they would no longer show that the keys are switched on.
        ASSERT_TRUE(preset->upscale) << "the table's low preset renders below full size";
    }
    {
        auto ctx = Context({"dlss = quality"});
        // Both parts are needed for DLSS to count as in use: the mode in the lines and the flag
        // that says it can run.
        ctx.dlssUsable = true;
        SetRowValue(ctx, *FindRow(ctx.pages, "quality"), "low");
        EXPECT_EQ(Value(ctx, "fsr"), "false") << "DLSS is in use";
    }
    {
        // Changing a single detail by hand means the preset no longer describes the settings, so
        // quality becomes "custom".
        auto ctx = Context({"[Graphics]", "quality = high"});
        SetRowValue(ctx, *FindRow(ctx.pages, "texture_detail"), "low");
        EXPECT_EQ(Value(ctx, "texture_detail"), "low");
        EXPECT_EQ(Value(ctx, "quality"), "custom");
        SetRowValue(ctx, *FindRow(ctx.pages, "quality"), "custom"); // names no preset
        EXPECT_EQ(Value(ctx, "texture_detail"), "low");
    }
    // Switching frame generation on needs Reflex: "off" is raised to "on", while "boost" is
    // already enough and stays.
    for (const auto& [reflex, after] : {std::pair{"off", "on"}, {"boost", "boost"}}) {
        auto ctx = Context({std::string{"reflex = "} + reflex});
        SetRowValue(ctx, *FindRow(ctx.pages, "dlss_fg"), "2x");
        EXPECT_EQ(Value(ctx, "reflex"), after);
    }
    {
        // The link works one way. Switching frame generation off leaves Reflex as the player had
        // it.
        auto ctx = Context({"reflex = off"});
        SetRowValue(ctx, *FindRow(ctx.pages, "dlss_fg"), "off");
        EXPECT_EQ(Value(ctx, "reflex"), "off");
    }
    // A locked row writes nothing, and makes the preset no custom one; a preset still writes
    // its detail keys there.
    for (const char* key : {"render_resolution", "lod_detail", "early_idle"}) {
        // The whole list of lines is compared below, so an extra key, a new comment or a changed
        // quality would all show.
        auto ctx = Context({"[Graphics]", "quality = high"});
        const LauncherRow* row = FindRow(ctx.pages, key);
        // Toggles take a flag word; for the other locked rows the last entry of their own list is
        // a valid value to try.
        SetRowValue(ctx, *row, row->kind == LauncherRowKind::Toggle ? "true" : row->values.back());
        EXPECT_EQ(ctx.lines, (std::vector<std::string>{"[Graphics]", "quality = high"})) << key;
    }
    {
        // The lock holds back the player's own change, not the preset's: "lowest" still writes 50
        // and "low" into two locked rows.
        auto ctx = Context();
        SetRowValue(ctx, *FindRow(ctx.pages, "quality"), "lowest");
        EXPECT_EQ(Value(ctx, "render_resolution"), "50");
        EXPECT_EQ(Value(ctx, "lod_detail"), "low");
    }
    // A new key is written under its section with its help as the comment.
    auto ctx = Context({"[Display]", "fps_limit = 60"});
    SetRowValue(ctx, *FindRow(ctx.pages, "show_fps"), "true");
    // The new key goes in below the one already in the section, and the comment line is the row's
    // help text, so rewording the help changes this result.
    EXPECT_EQ(ctx.lines, (std::vector<std::string>{"[Display]", "fps_limit = 60",
                                                   "; Frame rate in the corner while playing.",
                                                   "show_fps = true"}));
}

TEST(LauncherFacts, ShortCardNamesAndWindowSizes) {
    // The maker's name, the trademark signs and a trailing "GPU" are removed. If nothing else is
    // left, as with "NVIDIA GeForce ", the name becomes "Unknown GPU"; a name that is just "GPU"
    // is kept.
    const std::pair<const char*, const char*> names[] = {
        {"NVIDIA GeForce RTX 4070", "RTX 4070"}, {"AMD Radeon(TM) RX 7600", "RX 7600"},
        {"Intel(R) Arc A770 GPU", "Arc A770"},   {"GPU", "GPU"},
        {"NVIDIA GeForce ", "Unknown GPU"},      {"", "Unknown GPU"},
    };
    for (const auto& [name, short_name] : names) {
        EXPECT_EQ(ShortGpuName(name), short_name) << name;
    }
    // The first argument lists the display's modes, the second is the desktop's size. 1024x768 and
    // 1280x700 are dropped as smaller than 1280x720 in at least one direction, 2560x1440 comes in
    // from the desktop, and 1280x720 is added though no mode has it.
    const auto sizes = WindowSizes(
        {{3840, 2160}, {1024, 768}, {1600, 900}, {1920, 1080}, {1280, 700}}, {2560, 1440});
    EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{
                         {1280, 720}, {1600, 900}, {1920, 1080}, {2560, 1440}, {3840, 2160}}));
    // Without modes or a desktop size two standard sizes remain, so the list is never empty.
    EXPECT_EQ(WindowSizes({}, {0, 0}), (std::set<std::pair<int, int>>{{1280, 720}, {1920, 1080}}));
}

TEST(LauncherFacts, TheLibrariesBesideTheProgramAndTheSettingsLines) {
    ::Test::TempDir dir;
    // Points the settings at the temporary folder, so the user's real files are neither read nor
    // changed.
    Common::FS::SetUserRoot(dir.Path() / "user");
    const fs::path program = dir.Path() / "program";
    fs::create_directories(program / "dlss");
    // One byte is enough, because the facts checked here depend on which files exist and not on
    // what they hold.
    const auto touch = [&](const fs::path& path) { std::ofstream{path} << "x"; };

    struct Case {
        const char* name;
        std::vector<const char*> files;
        bool dlss_usable;
        int frame_gen;
        bool reflex;
        bool fsr3;
    };
    // Files are added from case to case and never removed, so the order counts: each list has to
    // contain the files of the cases before it. The third case has one of the two frame generation
    // files, which gives a count of 0; "everything" adds the other and gives 2.
    const Case cases[] = {
        {"nothing", {}, false, 0, false, false},
        {"the interposer", {"dlss/sl.interposer.dll"}, true, 0, false, false},
        {"frame generation needs both",
         {"dlss/sl.interposer.dll", "dlss/sl.dlss_g.dll"},
         true,
         0,
         false,
         false},
        {"everything",
         {"dlss/sl.interposer.dll", "dlss/sl.dlss_g.dll", "dlss/nvngx_dlssg.dll",
          "dlss/sl.reflex.dll", "dlss/sl.pcl.dll", "amd_fidelityfx_loader_vk.dll"},
         true,
         2,
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* file : c.files) {
            touch(program / file);
        }
        // The width has no matching height, and "Yes " has a capital and a trailing space, so this
        // also covers a missing key and a loosely written flag.
        auto ctx = Context({"window_width = 2560", "show_launcher = Yes "});
        GatherStartupFacts(ctx, program);
        EXPECT_EQ(ctx.dlssUsable, c.dlss_usable);
        EXPECT_EQ(ctx.frameGenCount, c.frame_gen);
        EXPECT_EQ(ctx.reflexFiles, c.reflex);
        EXPECT_EQ(ctx.fsr3Available, c.fsr3);
        // This and the name below come from the fixed card set up for the whole process, not from
        // the files in the folder.
        EXPECT_TRUE(ctx.rtxCard);
        EXPECT_EQ(ctx.gpuDisplayName, "RTX 4070");
        EXPECT_EQ(ctx.sizeText, "2560x720"); // the height the game takes without a line
        EXPECT_TRUE(ctx.showAtStart);
        EXPECT_EQ(ctx.titleId, "CUSA51807"); // no game folder
        // 4096 MiB: the low-memory defaults.
        EXPECT_EQ(FindRow(ctx.pages, "ssr_quality")->defaultValue, "low");
        // The automatic preset (the test machine's level 1) is written into the detail rows.
        EXPECT_EQ(Value(ctx, "render_resolution"),
                  App::FindQualityPreset("auto")->render_resolution);
        EXPECT_FALSE(App::Launcher::GetIniValue(ctx.lines, "quality")) << "auto stays unwritten";
    }
    // A folder that cannot be named finds no library; a folder of that name is no file.
    auto ctx = Context({"show_launcher = 0"});
    // The empty path stands for a program folder that could not be determined. The library flags
    // have to come out false even though the files from the cases above still exist elsewhere.
    GatherStartupFacts(ctx, {});
    EXPECT_FALSE(ctx.dlssFiles);
    EXPECT_FALSE(ctx.fsr3Available);
    EXPECT_FALSE(ctx.showAtStart);
    // A directory with a library's name must not count as the library; the file left by the last
    // case shows that the check does find real files.
    fs::create_directories(program / "dir.dll");
    EXPECT_FALSE(FileExistsIn(program, "dir.dll"));
    EXPECT_TRUE(FileExistsIn(program, "amd_fidelityfx_loader_vk.dll"));
}

// The display rows say what the game will use: for a key settings.ini does not hold, the
// emulator settings in effect; for a key it holds twice, the last line, as start-up reads it;
// and a change leaves the key in one line.
TEST(LauncherRows, TheDisplayRowsShowWhatTheGameWillUse) {
    // One object shared by the process. The first expectations need its display settings to be at
    // their defaults.
    const auto emulator = EmulatorSettingsImpl::GetInstance();
    // Unlike Context alone, this gathers the facts, which is what brings the emulator's settings
    // in for keys that have no line.
    const auto shown = [](std::vector<std::string> lines) {
        auto ctx = Context(std::move(lines));
        GatherStartupFacts(ctx, {});
        return ctx;
    };
    // These are the emulator's defaults and not the page table's: a context without gathered facts
    // shows "Borderless" and no cap, as the home page's cases do.
    auto fresh = shown({});
    EXPECT_EQ(RowValueLabel(fresh, 0, "display_mode"), "Windowed");
    EXPECT_EQ(RowValueLabel(fresh, 0, "fps_limit"), "45");
    EXPECT_EQ(RowValueLabel(fresh, 0, "present_mode"), "Mailbox");
    EXPECT_EQ(fresh.sizeText, "1280x720");

    // A config.json the player changed.
    auto& gpu = emulator->gpu;
    // The two keys work together: the first switches full screen on and the second names the kind,
    // and the row shows them as one value.
    gpu.full_screen.SetValue(true);
    gpu.full_screen_mode.SetValue("Fullscreen");
    gpu.fps_limit.SetValue(60);
    gpu.hdr_allowed.SetValue(true);
    auto changed = shown({"display_mode ="}); // an empty value is no value
    EXPECT_EQ(RowValueLabel(changed, 0, "display_mode"), "Fullscreen");
    EXPECT_EQ(RowValueLabel(changed, 0, "fps_limit"), "60");
    EXPECT_EQ(RowValueLabel(changed, 1, "hdr"), "On");
    // Put back so that later tests see the defaults again. The context built above is not used
    // after this.
    gpu.full_screen.SetValue(gpu.full_screen.GetDefault());
    gpu.full_screen_mode.SetValue(gpu.full_screen_mode.GetDefault());
    gpu.fps_limit.SetValue(gpu.fps_limit.GetDefault());
    gpu.hdr_allowed.SetValue(gpu.hdr_allowed.GetDefault());

    // Each key appears twice, in different sections, with different values. The later line wins
    // whatever its section: 90 over 30, and yes over no.
    auto twice = shown({"[Display]", "fps_limit = 30", "show_launcher = no", "[Other]",
                        "fps_limit = 90", "show_launcher = yes"});
    EXPECT_EQ(RowValueLabel(twice, 0, "fps_limit"), "90");
    EXPECT_TRUE(twice.showAtStart);
    // The line that was in effect is rewritten where it stands, under [Other], and the earlier one
    // is removed. show_launcher was not changed, so both of its lines stay.
    SetRowValue(twice, *FindRow(twice.pages, "fps_limit"), "60");
    // (The automatic preset's detail keys follow, written at the start.)
    ASSERT_GE(twice.lines.size(), 5u);
    // Compares the first five lines and leaves out what was appended after them.
    EXPECT_EQ(std::vector<std::string>(twice.lines.begin(), twice.lines.begin() + 5),
              (std::vector<std::string>{"[Display]", "show_launcher = no", "[Other]",
                                        "fps_limit = 60", "show_launcher = yes"}));
}

// The cards are built from the lines and the flags set by hand, without gathering facts, so
// display keys without a line show the table's own defaults.
TEST(LauncherHome, TheFourCards) {
    struct Case {
        const char* name;
        const char* gpu;
        u64 memory;
        bool dlss_usable, fsr3;
        int frame_gen;
        std::vector<std::string> lines;
        // Card k has its value at index 2k and its sub text at 2k + 1; the frame generation card,
        // k = 2, uses entries 4 and 5.
        std::array<std::string, 8> want; // value and sub text of each card
    };
    // An active FSR 3 takes both middle cards even where DLSS is usable, and the same setting is
    // called FSR 4 on the Radeon RX 9070. Memory is shown in whole GB, 8192 as "8 GB VRAM", and 0
    // leaves the text empty. "Up to 4x" comes from the frame generation count, which at 0 gives
    // "Not on this GPU". In "DLSS off" the stored 3x is still shown, because that card does not
    // look at the DLSS mode.
    const Case cases[] = {
        {"FSR 3 on an RTX card",
         "NVIDIA GeForce RTX 4070",
         8192,
         true,
         true,
         2,
         {"fsr3 = quality", "fsr3_fg = true"},
         {"RTX 4070", "8 GB VRAM", "FSR 3.1 Quality", "AMD FSR", "2x", "AMD FSR", "Borderless",
          "Cap None"}},
        {"FSR 4 on an RX 9",
         "AMD Radeon RX 9070",
         12288,
         false,
         true,
         0,
         {"fsr3 = native"},
         {"Radeon RX 9070", "12 GB VRAM", "FSR 4 Native", "AMD FSR", "Off", "AMD FSR", "Borderless",
          "Cap None"}},
        {"DLSS off",
         "NVIDIA GeForce RTX 5080",
         0,
         true,
         false,
         4,
         {"dlss = off", "dlss_fg = 3x", "display_mode = windowed", "fps_limit = 72"},
         {"RTX 5080", "", "Off", "NVIDIA DLSS", "3x", "Up to 4x", "Windowed", "Cap 72"}},
        {"DLSS on",
         "NVIDIA GeForce RTX 5080",
         0,
         true,
         false,
         0,
         {"dlss = balanced"},
         {"RTX 5080", "", "DLSS Balanced", "NVIDIA DLSS", "Not on this GPU", "RTX 40 / 50",
          "Borderless", "Cap None"}},
        // The render resolution, locked, is no upscaling: the card names FSR 1 alone.
        {"render resolution",
         "Intel(R) Arc",
         4096,
         false,
         false,
         0,
         {"render_resolution = 75"},
         {"Arc", "4 GB VRAM", "Off", "Native 1080p", "Not on this GPU", "RTX 40 / 50",
          "Borderless", "Cap None"}},
        {"FSR 1",
         "Intel(R) Arc",
         4096,
         false,
         false,
         0,
         {"render_resolution = 85", "fsr = true"},
         {"Arc", "4 GB VRAM", "FSR 1", "Native 1080p", "Not on this GPU", "RTX 40 / 50",
          "Borderless", "Cap None"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = Context(c.lines);
        ctx.gpu = {c.gpu, c.memory, 0};
        // Normally filled in with the start-up facts; set by hand here so that each case can have
        // its own card.
        ctx.gpuDisplayName = ShortGpuName(c.gpu);
        ctx.dlssUsable = c.dlss_usable;
        ctx.fsr3Available = c.fsr3;
        ctx.frameGenCount = c.frame_gen;
        const auto cards = HomeCards(ctx);
        const char* titles[] = {"GRAPHICS CARD", "UPSCALING", "FRAME GEN", "DISPLAY"};
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(cards[k].title, titles[k]);
            EXPECT_EQ(cards[k].value, c.want[2 * k]) << titles[k];
            EXPECT_EQ(cards[k].sub, c.want[2 * k + 1]) << titles[k];
        }
    }
}

// Both fades are functions of values held in the context, so they can be tested by setting those
// values, without waiting or drawing.
TEST(LauncherContext, TheWindowAndContentOpacities) {
    App::Launcher::LauncherContext ctx;
    // Changes the shared context, so its t keeps the last value asked for; the second half of the
    // test sets t again for that reason.
    const auto window_at = [&](float t) {
        ctx.t = t;
        return App::Launcher::WindowOpacity(ctx);
    };
    EXPECT_EQ(window_at(0.0f), 0.0f);
    // Halfway through the fade of 0.55 the opacity is already 0.875, which is 1 - (1 - 0.5)^3: a
    // fast start and a slow finish. The checks around it show that it holds at 0 before the start
    // and at 1 after the end.
    EXPECT_NEAR(window_at(0.275f), 0.875f, 1e-5f);
    EXPECT_EQ(window_at(0.55f), 1.0f);
    EXPECT_EQ(window_at(30.0f), 1.0f);
    EXPECT_EQ(window_at(-1.0f), 0.0f);
    // The page's ease times the window's.
    ctx.t = 0.275f;
    // Half of the page's fade follows the same curve to 0.875. The content is then at 0.875 *
    // 0.875, about 0.766, so it stays behind the window while both are fading in.
    ctx.pageFade = 0.5f;
    EXPECT_NEAR(App::Launcher::PageEase(ctx), 0.875f, 1e-5f);
    EXPECT_NEAR(App::Launcher::ContentOpacity(ctx), 0.875f * 0.875f, 1e-5f);
    // Past the end the page's ease is held at 1, so a fade value that overshoots does not raise
    // the opacity above the window's.
    ctx.pageFade = 2.0f;
    EXPECT_EQ(App::Launcher::PageEase(ctx), 1.0f);
}

} // namespace
