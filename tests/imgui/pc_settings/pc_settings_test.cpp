/*
 * Checks the PC settings table from its ini file to the places its choices act on. The tests set
 * the upscaler facts and the file first and then build the rows, because a build reads both; a
 * later change to either shows only after the next build. They then move a choice and look for it
 * in the row, the file, and the settings, atomics or hooks that receive it. Render-size calls go
 * to a recorder instead of a game. Since the receivers belong to the whole process, the fixture or
 * the test itself puts them back.
 */
#include "imgui/pc_settings/pc_settings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <SDL.h>
#include <gtest/gtest.h>
#include "common/memory_patcher.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/mouse_aim.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_state.h"
#include "render/live_settings.h"
#include "render/presenter_requests.h"
#include "render/texture_cache/frame_requests.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/upscaler_logic.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_swapchain.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

namespace Pc = ImGui::PcSettings;
namespace Live = Render::LiveSettings;

// Reads in binary, so the text can be compared byte for byte. A file that can't be opened gives an
// empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The render-size code's calls, as the memory patcher's hooks receive them.
struct RenderSizeCalls {
    std::vector<float> scales;
    std::vector<std::string> modes;
    // What the mode hook answers; a test sets it to false to act out a failed write.
    bool mode_result = true;
};
// Global because the hooks set in SetUp capture nothing.
RenderSizeCalls render_size;

// Gives each test an empty user root, known upscaler and mouse states, and recording hooks, and
// keeps the settings' earlier overrides to restore at the end.
class PcSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        settings = EmulatorSettingsImpl::GetInstance();
        // Taken before the test changes anything, so TearDown can return exactly these overrides.
        saved = settings->CaptureGameSpecificValues();
        Render::Vk::ResetUpscalerState();
        Core::MouseAim::SetEnabled(true);
        ImGui::GameMenuMouse::clockStopped.store(false);
        // Emptied before the hooks are set, so the calls a test counts are its own.
        render_size = {};
        MemoryPatcher::SetRenderSizeHooks({
            [](float scale, bool) {
                render_size.scales.push_back(scale);
                return true;
            },
            [](std::string_view mode) {
                render_size.modes.emplace_back(mode);
                return render_size.mode_result;
            },
            nullptr,
        });
        // Unlocks the resolution row and the DLSS modes below full size.
        MemoryPatcher::g_render_size_sites_found.store(true);
    }
    void TearDown() override {
        // Comes first, while the recording hooks are still set, so a change held back by a stopped
        // clock runs here and not in a later test.
        Pc::RunDeferredApply();
        ImGui::GameMenuMouse::clockStopped.store(false);
        MemoryPatcher::g_render_size_sites_found.store(false);
        MemoryPatcher::g_lod_site_verified.store(false);
        MemoryPatcher::g_eboot_address = 0;
        MemoryPatcher::SetRenderSizeHooks({});
        Pc::SetMainThreadPoster(nullptr);
        Render::Vk::ResetUpscalerState();
        Core::MouseAim::ResetForTesting();
        // Every override a change may have set goes; then the ones the process had.
        settings->general.show_fps_counter.ResetGameSpecific();
        auto& gpu = settings->gpu;
        gpu.fsr_enabled.ResetGameSpecific();
        gpu.rcas_enabled.ResetGameSpecific();
        gpu.fps_limit.ResetGameSpecific();
        gpu.full_screen.ResetGameSpecific();
        gpu.full_screen_mode.ResetGameSpecific();
        gpu.present_mode.ResetGameSpecific();
        gpu.window_width.ResetGameSpecific();
        gpu.window_height.ResetGameSpecific();
        settings->RestoreGameSpecificValues(saved);
        std::scoped_lock lock{Pc::TableMutex()};
        Pc::rows.clear();
    }

    // Replaces the whole file; a test that wants to keep earlier lines has to pass them in again.
    void WriteIni(std::string_view text) {
        std::ofstream file{Pc::IniPath(), std::ios::binary | std::ios::trunc};
        file << text;
    }
    // The reference points into Pc::rows, so take it again after each build.
    Pc::Row& RowOf(std::string_view key) {
        Pc::Row* row = Pc::FindRow(key);
        EXPECT_NE(row, nullptr) << key;
        return *row;
    }
    std::string Shown(std::string_view key) { return RowOf(key).Value(); }
    // Only marks the upscalers as ready; their rows appear at the next build.
    void WithUpscalers() {
        auto& state = Render::Vk::GetUpscalerState();
        state.dlss_ready.store(true);
        state.fsr3_ready.store(true);
    }

    ::Test::TempDir root;
    std::shared_ptr<EmulatorSettingsImpl> settings;
    GameSpecificSnapshot saved;
};

TEST_F(PcSettingsTest, WithoutAFileOrUpscalersTheTableShowsTheDefaults) {
    Pc::BuildRows();
    // The count includes the sensitivity slider, which has no list of values and is missing from
    // the game's menu, hence 17 rows there.
    ASSERT_EQ(Pc::rows.size(), 18u);
    EXPECT_STREQ(Pc::rows[16].key, "mouse_aim");
    EXPECT_TRUE(Pc::rows[17].values.empty()); // the sensitivity slider
    struct Case {
        const char* key;
        const char* value;
    };
    constexpr Case cases[] = {
        {"display_mode", "borderless"}, {"render_resolution", "100"}, {"quality", "custom"},
        {"shadow_detail", "medium"},    {"texture_detail", "high"},   {"lod_detail", "high"},
        {"ssr_quality", "medium"},      {"color_grading", "original"},
        {"image_sharpening", "off"},    {"effects_quality", "enhanced"},
        {"reflection_detail", "full"},  {"mouse_aim", "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Shown(c.key), c.value);
        // Right after a build, the choice a row started with is the one it shows.
        EXPECT_EQ(RowOf(c.key).start_choice, RowOf(c.key).choice);
    }
}

TEST_F(PcSettingsTest, FileValuesAreFoldedOrFallBackAsEachKeyReadsThem) {
    // The values are in odd spellings on purpose. Some keys ignore case or take older words, such
    // as "FULL" for high and "lowest" for low, while present_mode wants its exact spelling. An
    // fps_limit of 50 is not in the list and falls back to 30.
    WriteIni("display_mode = FULLSCREEN\n"
             "present_mode = fifo\n"
             "fps_limit = 50\n"
             "quality =\n"
             "Shadow_Detail = epic\n"
             "texture_detail = FULL\n"
             "lod_detail = Epic\n"
             "shadow_detail = lowest\n"
             "dlss = ultra_performance\n"
             "fsr3 = sideways\n");
    Pc::BuildRows();
    EXPECT_EQ(Shown("display_mode"), "fullscreen");
    EXPECT_EQ(Shown("present_mode"), "Mailbox"); // "fifo" is not "Fifo": index 0
    EXPECT_EQ(RowOf("fps_limit").labels[RowOf("fps_limit").choice], "30");
    EXPECT_EQ(Shown("quality"), "custom"); // empty: the fallback "auto", not a choice
    EXPECT_EQ(Shown("shadow_detail"), "low");
    EXPECT_EQ(Shown("texture_detail"), "high");
    EXPECT_EQ(Shown("lod_detail"), "epic");
    // A dlss line in the file does not create the row while no upscaler is ready.
    EXPECT_EQ(Pc::FindRow("dlss"), nullptr);

    WithUpscalers();
    Pc::BuildRows();
    // The two upscalers add four rows to the eighteen.
    EXPECT_EQ(Pc::rows.size(), 22u); // dlss, dlss_preset, fsr3, dlss_sharpness
    // Comes from "ultra_performance", which is shown as the nearest mode on offer.
    EXPECT_EQ(Shown("dlss"), "performance");
    WriteIni("dlss = false\n");
    Pc::BuildRows();
    // Whether DLSS is on comes from the upscaler state, not the file. With the state still
    // enabled, "false" is no mode and shows as DLAA; only after enabled is cleared below does the
    // row show off.
    EXPECT_EQ(Shown("dlss"), "dlaa");
    Render::Vk::GetUpscalerState().enabled.store(false);
    Pc::BuildRows();
    EXPECT_EQ(Shown("dlss"), "false");
    // FSR 3 shows its mode only while it is the active upscaler; an unknown mode is Native.
    Render::Vk::GetUpscalerState().enabled.store(true);
    Render::Vk::GetUpscalerState().fsr3_active.store(true);
    WriteIni("fsr3 = sideways\n");
    Pc::BuildRows();
    EXPECT_EQ(Shown("fsr3"), "native");
    // The state is still enabled, but FSR 3 is the active upscaler, so the DLSS row shows off.
    EXPECT_EQ(Shown("dlss"), "false");
}

TEST_F(PcSettingsTest, FrameGenerationRowsFollowWhatTheCardReports) {
    WithUpscalers();
    Live::dlss_fg_available.store(true);
    Live::dlss_fg_max_generated.store(1);
    // The multiplier counts generated frames, so 3 stands for "4x" and 1 for "2x".
    Render::Vk::Dlss::GetSettings().fg_multiplier.store(3);
    Pc::BuildRows();
    // A card that can generate one frame is offered 2x and nothing higher.
    EXPECT_EQ(RowOf("dlss_fg").values, (std::vector<std::string>{"off", "2x"}));
    EXPECT_EQ(RowOf("dlss_fg").choice, 0); // "4x" is not offered
    Live::dlss_fg_max_generated.store(3);
    Pc::BuildRows();
    EXPECT_EQ(Shown("dlss_fg"), "4x");
    // The fixture does not reset these three, so the test does.
    Live::dlss_fg_available.store(false);
    Live::dlss_fg_max_generated.store(1);
    Render::Vk::Dlss::GetSettings().fg_multiplier.store(0);
}

TEST_F(PcSettingsTest, LockReasonsFollowTheSelectedUpscaler) {
    Pc::BuildRows();
    EXPECT_STREQ(Pc::LockReason("sharpening"), "Needs FSR 1");
    EXPECT_EQ(Pc::LockReason("render_resolution"), nullptr);
    // Switches FSR 1 on, which is what unlocks its sharpening.
    RowOf("fsr").Step(1);
    EXPECT_EQ(Pc::LockReason("sharpening"), nullptr);

    WithUpscalers();
    Live::fsr3_fg_available.store(true);
    WriteIni("dlss = quality\n");
    Pc::BuildRows();
    struct Case {
        const char* key;
        const char* reason;
    };
    constexpr Case with_dlss[] = {
        {"fsr", "Not with DLSS or FSR"}, {"fsr3", "Turn DLSS off first"},
        {"dlss", nullptr},               {"dlss_preset", nullptr},
        {"fsr3_fg", "Needs FSR"},        {"render_resolution", "Set by the upscaler"},
        {"dlss_sharpness", nullptr},     {"quality", nullptr},
    };
    for (const Case& c : with_dlss) {
        SCOPED_TRACE(c.key);
        const char* reason = Pc::LockReason(c.key);
        // A null reason means unlocked. It is turned into "none" because a string can't be made
        // from a null pointer.
        EXPECT_EQ(reason == nullptr ? std::string{"none"} : reason,
                  c.reason == nullptr ? "none" : c.reason);
    }
    // A failure outranks the "Needs FSR" this row showed a moment ago.
    Live::fsr3_fg_failed.store(true);
    EXPECT_STREQ(Pc::LockReason("fsr3_fg"), "Failed this session (restart)");
    Live::fsr3_fg_failed.store(false);
    Live::fsr3_fg_available.store(false);
    // A locked row does not move.
    const s32 before = RowOf("render_resolution").choice;
    RowOf("render_resolution").Step(1);
    EXPECT_EQ(RowOf("render_resolution").choice, before);
}

TEST_F(PcSettingsTest, StepWrapsWritesAndKeepsThePresetHonest) {
    Pc::BuildRows();
    Pc::Row& grading = RowOf("color_grading"); // three values
    // From index 0 one step back wraps to the last of three values. Four steps on from there give
    // (2 + 4) mod 3 = 0.
    grading.Step(-1);
    EXPECT_EQ(grading.choice, 2);
    grading.Step(4);
    EXPECT_EQ(grading.choice, 0);
    grading.Step(1);
    EXPECT_EQ(grading.choice, 1);
    EXPECT_EQ(Render::Vk::g_color_grading_mode.load(), 1);
    const auto ini = Pc::ReadIni();
    EXPECT_EQ(ini.at("color_grading"), "vivid");
    EXPECT_EQ(ini.at("quality"), "custom");
    // Changing one graphics row also writes quality = custom, so the file never names a preset the
    // rows no longer match.
    EXPECT_EQ(ReadText(Pc::IniPath()), "[Graphics]\nquality = custom\ncolor_grading = vivid\n");

    // Epic sets its eight keys; Custom changes nothing else.
    RowOf("quality").Step(2);
    struct Case {
        const char* key;
        const char* epic;
        const char* original;
    };
    constexpr Case preset[] = {
        {"shadow_detail", "epic", "medium"},   {"texture_detail", "epic", "high"},
        {"lod_detail", "high", "high"},        {"ssr_quality", "epic", "medium"},
        {"reflection_detail", "full", "full"}, {"color_grading", "vivid", "original"},
        {"image_sharpening", "medium", "off"}, {"effects_quality", "enhanced", "original"},
    };
    for (const Case& c : preset) {
        SCOPED_TRACE(c.key);
        // Each of the eight rows must move with the preset, not just the file.
        EXPECT_EQ(Shown(c.key), c.epic);
    }
    EXPECT_EQ(Shown("quality"), "epic");
    EXPECT_EQ(Pc::ReadIni().at("quality"), "epic");
    EXPECT_EQ(Render::GetPresenterRequests().texture_quality.load(), 3);
    EXPECT_EQ(Live::ssr_level.load(), 4);
    // The culling threshold falls as shadow detail rises: 200 at low, 50 at high and 0 at epic.
    EXPECT_EQ(Live::shadow_cull_threshold.load(), 0);
    EXPECT_EQ(Render::g_requested_shadow_scales[0].load(), 4.0f);
    EXPECT_EQ(Render::g_requested_shadow_scales[1].load(), 2.0f);

    RowOf("quality").Step(-1); // original
    for (const Case& c : preset) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Shown(c.key), c.original);
        // Rows already at the preset's value are not written again.
        EXPECT_EQ(Pc::IniValueOr(Pc::ReadIni(), c.key, c.original), c.original);
    }
    RowOf("quality").Step(-1); // custom
    for (const Case& c : preset) {
        // Going to Custom keeps what the last preset set.
        EXPECT_EQ(Shown(c.key), c.original);
    }
    EXPECT_EQ(Pc::ReadIni().at("quality"), "custom");
    EXPECT_EQ(Pc::ReadIni().at("shadow_detail"), "medium");
}

TEST_F(PcSettingsTest, EveryLiveKeyReachesItsReceiver) {
    WithUpscalers();
    Live::dlss_fg_available.store(true);
    Live::reflex_available.store(true);
    Live::fsr3_fg_available.store(true);
    WriteIni("dlss = dlaa\n");
    Pc::BuildRows();
    // Finds the value by name, forces its index and checks that the file holds the same word. The
    // receivers are checked after each call.
    const auto set = [&](const char* key, const char* value) {
        Pc::Row& row = RowOf(key);
        const auto at = std::find(row.values.begin(), row.values.end(), value);
        ASSERT_NE(at, row.values.end()) << key << " " << value;
        // ForceChoice gets past a row's lock, which is needed here: with DLSS on, fsr3_fg is
        // locked for want of FSR.
        Pc::ForceChoice(key, static_cast<s32>(at - row.values.begin()));
        EXPECT_EQ(Pc::ReadIni().at(key), value) << key;
    };
    set("present_mode", "Immediate");
    EXPECT_EQ(settings->GetPresentMode(), "Immediate");
    // Reads and clears the request in one step, so it does not stay set for a later test.
    EXPECT_TRUE(Render::Vk::g_present_mode_changed.exchange(false));
    set("fps_limit", "0");
    EXPECT_EQ(settings->GetFpsLimit(), 0u);
    set("fps_limit", "144");
    EXPECT_EQ(settings->GetFpsLimit(), 144u);
    set("show_fps", "true");
    EXPECT_TRUE(settings->GetShowFpsCounter());
    EXPECT_TRUE(ImGui::Core::show_fps.exchange(false));
    set("mouse_aim", "false");
    EXPECT_FALSE(Core::MouseAim::IsEnabled());
    set("reflex", "boost");
    EXPECT_EQ(Render::Vk::Dlss::GetSettings().reflex_mode.load(), 2u);
    set("dlss_fg", "2x");
    // 2x means one generated frame for each rendered one.
    EXPECT_EQ(Render::Vk::Dlss::GetSettings().fg_multiplier.load(), 1u);
    set("dlss_preset", "k");
    EXPECT_EQ(Render::Vk::Dlss::GetSettings().preset.load(), Render::Vk::Dlss::ParsePreset("k"));
    set("dlss_sharpness", "high");
    EXPECT_EQ(Render::Vk::Dlss::GetSettings().sharpness.load(),
              Render::Vk::Dlss::ParseSharpness("high"));
    set("fsr3_fg", "true");
    EXPECT_TRUE(Live::fsr3_fg_wanted.load());
    set("shadow_detail", "low");
    EXPECT_EQ(Render::g_requested_shadow_scales[1].load(), 0.5f);
    EXPECT_EQ(Live::shadow_cull_threshold.load(), 200);
    set("shadow_detail", "high");
    EXPECT_EQ(Render::g_requested_shadow_scales[0].load(), 2.0f);
    EXPECT_EQ(Live::shadow_cull_threshold.load(), 50);
    set("texture_detail", "medium");
    EXPECT_EQ(Render::GetPresenterRequests().texture_quality.load(), 1);
    set("ssr_quality", "off");
    EXPECT_EQ(Live::ssr_level.load(), 0);
    set("reflection_detail", "reduced");
    EXPECT_EQ(Live::reflection_cull_threshold.load(), 200);
    set("image_sharpening", "high");
    EXPECT_EQ(Render::Vk::g_sharpening_level.load(), 3);
    set("display_mode", "windowed");
    // Windowed only clears the full-screen flag; the two full-screen choices set it and differ in
    // the mode's name.
    EXPECT_FALSE(settings->GetFullScreen());
    set("display_mode", "borderless");
    EXPECT_TRUE(settings->GetFullScreen());
    EXPECT_EQ(settings->GetFullScreenMode(), "Borderless");
    set("display_mode", "fullscreen");
    EXPECT_EQ(settings->GetFullScreenMode(), "Fullscreen");
    // Power effects take effect at the next start only.
    set("effects_quality", "original");

    // These receivers lie outside what the fixture resets, so they are put back here.
    Render::Vk::Dlss::GetSettings().fg_multiplier.store(0);
    Render::Vk::Dlss::GetSettings().reflex_mode.store(1);
    Render::Vk::Dlss::GetSettings().preset.store(0);
    Render::Vk::Dlss::GetSettings().sharpness.store(0.0f);
    for (auto* flag : {&Live::dlss_fg_available, &Live::reflex_available, &Live::fsr3_fg_available,
                       &Live::fsr3_fg_wanted}) {
        flag->store(false);
    }
    Render::GetPresenterRequests().texture_quality.store(-1);
}

TEST_F(PcSettingsTest, UpscalersExcludeFsr1AndTheirOffRestoresTheRenderResolution) {
    Pc::BuildRows();
    RowOf("fsr").Step(1);
    RowOf("sharpening").Step(1);
    ASSERT_TRUE(settings->GetRcasEnabled());
    // The row starts at 100, index 4, and two steps back reach 75 at index 2, sent to the hook as
    // 0.75.
    RowOf("render_resolution").Step(-2); // 75
    ASSERT_EQ(render_size.scales, std::vector<float>{0.75f});

    WithUpscalers();
    Live::dlss_fg_available.store(true);
    // Appends to the present text, so the FSR 1, sharpening and resolution choices made above
    // survive the rebuild.
    WriteIni(ReadText(Pc::IniPath()) + "dlss = false\n");
    // With the state left enabled the row would show DLAA and the steps below would start from
    // another index.
    Render::Vk::GetUpscalerState().enabled.store(false);
    Pc::BuildRows();
    ASSERT_EQ(Shown("dlss"), "false");
    // From off at index 0, two steps reach quality. That index is also the override checked below.
    RowOf("dlss").Step(2); // quality
    EXPECT_EQ(render_size.modes, std::vector<std::string>{"quality"});
    EXPECT_EQ(Live::dlss_mode_override.load(), 2u);
    EXPECT_TRUE(Render::Vk::GetUpscalerState().enabled.load());
    // Choosing DLSS switches FSR 1 and its sharpening off in the rows, the settings and the file.
    EXPECT_EQ(Shown("fsr"), "false");
    EXPECT_EQ(Shown("sharpening"), "false");
    EXPECT_FALSE(settings->GetFsrEnabled());
    EXPECT_FALSE(settings->GetRcasEnabled());
    EXPECT_EQ(Live::fsr1_enable.load(), 0);
    EXPECT_EQ(Pc::ReadIni().at("fsr"), "false");
    EXPECT_EQ(Pc::ReadIni().at("sharpening"), "false");

    // Frame generation is switched on first, to show that turning DLSS off takes it along.
    Pc::ForceChoice("dlss_fg", 1);
    RowOf("dlss").Step(-2); // off
    EXPECT_FALSE(Render::Vk::GetUpscalerState().enabled.load());
    EXPECT_EQ(Shown("dlss_fg"), "off");
    EXPECT_EQ(Render::Vk::Dlss::GetSettings().fg_multiplier.load(), 0u);
    // No upscaler sets the size any more, so the 75 chosen before applies again.
    EXPECT_EQ(render_size.scales.back(), 0.75f); // the row's resolution again

    // FSR 3's Native is the DLAA mode; a failed mode write keeps the old override.
    render_size.mode_result = false;
    Pc::ForceChoice("fsr3", 1);
    EXPECT_EQ(render_size.modes.back(), "dlaa");
    EXPECT_TRUE(Render::Vk::GetUpscalerState().fsr3_active.load());
    // Had the write worked, this would be DLAA's index 1. It keeps quality's 2 although FSR 3 is
    // now the active upscaler.
    EXPECT_EQ(Live::dlss_mode_override.load(), 2u);
    EXPECT_TRUE(Render::Vk::GetUpscalerState().enabled.load());

    Live::dlss_fg_available.store(false);
    Live::dlss_mode_override.store(0xFF);
    Live::fsr1_enable.store(-1);
    Live::fsr1_rcas.store(-1);
}

TEST_F(PcSettingsTest, RenderResolutionScales) {
    Pc::BuildRows();
    ::Test::LogCapture log;
    Pc::ForceChoice("render_resolution", 0); // 50
    EXPECT_EQ(log.Count("Render resolution 50% from the game's next frame"), 1u);
    Pc::ForceChoice("render_resolution", 4); // 100: the game's own size, scale 0
    EXPECT_EQ(log.Count("Render resolution 100% from the game's next frame"), 1u);
    EXPECT_EQ(render_size.scales, (std::vector<float>{0.5f, 0.0f}));
    // Without the game's render-size code nothing is written.
    MemoryPatcher::g_render_size_sites_found.store(false);
    Pc::ForceChoice("render_resolution", 2);
    // Still the two calls from before: the third choice reached no hook, yet the file keeps it.
    EXPECT_EQ(render_size.scales.size(), 2u);
    EXPECT_EQ(Pc::ReadIni().at("render_resolution"), "75");
}

TEST_F(PcSettingsTest, WhileTheClockStandsStillOnlyTheLastUpscalerChangeRuns) {
    WithUpscalers();
    Render::Vk::GetUpscalerState().enabled.store(false);
    Pc::BuildRows();
    // From here upscaler changes are held back until RunDeferredApply is called with the clock
    // running.
    ImGui::GameMenuMouse::clockStopped.store(true);
    RowOf("dlss").Step(2);
    // Moves from quality to balanced, replacing the change that waits.
    RowOf("dlss").Step(1);
    EXPECT_TRUE(render_size.modes.empty());
    ImGui::GameMenuMouse::clockStopped.store(false);
    Pc::RunDeferredApply();
    EXPECT_EQ(render_size.modes, std::vector<std::string>{"balanced"});
    // The held change was used up by the first call, so a second one does nothing.
    Pc::RunDeferredApply();
    EXPECT_EQ(render_size.modes.size(), 1u);
    Live::dlss_mode_override.store(0xFF);
}

TEST_F(PcSettingsTest, LevelOfDetailIsWrittenIntoTheGameOnlyWhenVerified) {
    // Plays the part of the game's image: large enough to hold the float at offset 0x5810B8, and
    // zeroed so that a write shows.
    std::vector<u8> code(0x5810C0 + 64, 0);
    MemoryPatcher::g_eboot_address = reinterpret_cast<u64>(code.data());
    Pc::BuildRows();
    Pc::ForceChoice("lod_detail", 3); // epic, not verified
    float factor = 0.0f;
    std::memcpy(&factor, code.data() + 0x5810B8, sizeof(factor));
    EXPECT_EQ(factor, 0.0f);
    MemoryPatcher::g_lod_site_verified.store(true);
    // Index 3 is already the current choice from the unverified attempt, so the row moves away and
    // then comes back to it.
    Pc::ForceChoice("lod_detail", 0);
    Pc::ForceChoice("lod_detail", 3);
    std::memcpy(&factor, code.data() + 0x5810B8, sizeof(factor));
    EXPECT_EQ(factor, 1.25f);
}

TEST_F(PcSettingsTest, DisplayModeChangesRunOnTheMainThreadWithTheirOwnDlssMode) {
    // Static, so the poster below can reach it without capturing anything.
    static std::vector<Pc::MainThreadCall> posted;
    posted.clear();
    Pc::SetMainThreadPoster([](Pc::MainThreadCall call) { posted.push_back(std::move(call)); });
    WithUpscalers();
    WriteIni("dlss = quality\n");
    Pc::BuildRows();
    Pc::ForceChoice("display_mode", 0);
    // Made between the two display changes, so that each posted call has a different DLSS mode to
    // carry.
    Pc::ForceChoice("dlss", 3); // balanced, before the first call ran
    Pc::ForceChoice("display_mode", 2);
    ASSERT_EQ(posted.size(), 2u);
    // Drops the call made by the DLSS change itself, so the modes counted below come from the
    // posted calls.
    render_size.modes.clear();
    // No window: nothing but the settings.
    posted[0](nullptr);
    EXPECT_TRUE(render_size.modes.empty());

    ::Test::ScopedEnv driver{"SDL_VIDEODRIVER", "dummy"};
    // The dummy driver is chosen before SDL starts its video part, so the window needs no display.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("settings", 0, 0, 320, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    // Each call gives the game the DLSS mode of its own change.
    settings->SetFullScreen(false);
    settings->SetWindowWidth(1000);
    settings->SetWindowHeight(600);
    // The calls read the window settings when they run: the size was set after both were posted,
    // and the window still ends at 1000 by 600. The DLSS mode is the one thing kept from the time
    // of the change.
    posted[0](window);
    posted[1](window);
    EXPECT_EQ(render_size.modes, (std::vector<std::string>{"quality", "balanced"}));
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 600);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    posted.clear();
    Live::dlss_mode_override.store(0xFF);
}

TEST_F(PcSettingsTest, MenuRowsAndSetChoice) {
    const auto menu = Pc::MenuRows();
    ASSERT_EQ(menu.size(), 17u);
    EXPECT_EQ(menu.front().page, 0);
    EXPECT_EQ(menu.back().key, "mouse_aim");
    EXPECT_EQ(menu.back().page, 3);
    // The pages must follow one another in the list, with the rows of a page together.
    EXPECT_TRUE(std::is_sorted(menu.begin(), menu.end(),
                               [](const auto& a, const auto& b) { return a.page < b.page; }));
    const auto sharpening = std::find_if(menu.begin(), menu.end(),
                                         [](const auto& row) { return row.key == "sharpening"; });
    EXPECT_EQ(sharpening->lock_reason, "Needs FSR 1");
    // Not live: the effects quality takes hold at the next start.
    EXPECT_FALSE(std::find_if(menu.begin(), menu.end(), [](const auto& row) {
                     return row.key == "effects_quality";
                 })->live);
    EXPECT_EQ(Pc::PageTitles(),
              (std::vector<std::string>{"PC DISPLAY", "PC GRAPHICS", "DLSS / FSR", "PC CONTROLS"}));

    // Unknown keys, indexes outside the row and the current index write nothing.
    Pc::SetChoice("dlss", 1);
    Pc::SetChoice("fps_limit", 8);
    Pc::SetChoice("fps_limit", -1);
    Pc::SetChoice("fps_limit", RowOf("fps_limit").choice);
    // A refused choice must not even create the file.
    EXPECT_FALSE(std::filesystem::exists(Pc::IniPath()));
    Pc::SetChoice("fps_limit", 7);
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "0");
    // The third row is fps_limit, and index 7 is its value "0".
    EXPECT_EQ(Pc::MenuRows()[2].choice, 7);

    // A locked row refuses the game's menu too.
    WithUpscalers();
    WriteIni("dlss = quality\n");
    // Called for its rebuild: the table takes in the new file and the ready upscalers, which locks
    // FSR 1.
    Pc::MenuRows();
    Pc::SetChoice("fsr", 1);
    EXPECT_EQ(Pc::ReadIni().count("fsr"), 0u);
}

// The overlay thread builds and reads the table while the game thread changes it: refused and
// unchanged choices every round, a written change now and then.
TEST_F(PcSettingsTest, BuildsAndChangesFromTwoThreads) {
    constexpr int Rounds = 10'000;
    Pc::BuildRows();
    std::atomic<bool> done{false};
    std::thread game{[&] {
        for (int i = 0; i < Rounds; ++i) {
            Pc::SetChoice("fps_limit", 8);
            // Held as long as the row pointers below are in use, because the other thread's builds
            // replace the rows.
            std::scoped_lock lock{Pc::TableMutex()};
            if (Pc::Row* row = Pc::FindRow("sharpening")) {
                row->Step(1); // locked while FSR 1 is off
            }
            // True for i = 0, 500 and so on up to 9500, which makes 20 steps. 20 mod 3 is 2, and
            // index 2 is "cinematic".
            if (Pc::Row* row = Pc::FindRow("color_grading"); row != nullptr && i % 500 == 0) {
                row->Step(1);
            }
        }
        done.store(true);
    }};
    size_t builds = 0;
    while (!done.load()) {
        Pc::BuildRows();
        // A reader must find the full table each time, never one that is half built.
        EXPECT_EQ(Pc::MenuRows().size(), 17u);
        ++builds;
    }
    game.join();
    // Shows that at least one build ran while the game thread was working.
    EXPECT_GT(builds, 0u);
    // The 10,000 steps on the locked row left nothing in the file.
    EXPECT_EQ(Pc::ReadIni().count("sharpening"), 0u);
    EXPECT_EQ(Pc::ReadIni().at("color_grading"), "cinematic"); // 20 steps through three values
}

} // namespace
