#include "imgui/pc_settings/settings_window.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/perf_counters.h"
#include "core/emulator_settings.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_state.h"
#include "imgui/pc_settings/pc_settings.h"
#include "input/controller.h"
#include "input/input_config.h"
#include "render/live_settings.h"
#include "render/vulkan/upscaler_state.h"
#include "support/imgui_headless.h"
#include "support/test_env.h"

namespace {

namespace Pc = ImGui::PcSettings;

/// The last sensitivity line of a game's input configuration, empty when there is none.
std::string SavedSensitivityLine(const char* serial) {
    std::ifstream file{Input::GetInputConfigFile(serial)};
    std::string line, found;
    while (std::getline(file, line)) {
        if (line.rfind("mouse_movement_params", 0) == 0) {
            found = line;
        }
    }
    return found;
}

class SettingsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        Common::FS::SetUserRoot(root.Path());
        Render::Vk::ResetUpscalerState();
        Pc::current_page = 0;
        Pc::BuildRows();
    }
    void TearDown() override {
        Pc::CloseWindow();
        EmulatorSettingsImpl::GetInstance()->gpu.fps_limit.ResetGameSpecific();
        EmulatorSettingsImpl::GetInstance()->gpu.present_mode.ResetGameSpecific();
        std::scoped_lock lock{Pc::TableMutex()};
        Pc::rows.clear();
    }
    std::string SelectedKey() {
        std::scoped_lock lock{Pc::TableMutex()};
        return Pc::selected_row < 0 ? "" : Pc::rows[static_cast<size_t>(Pc::selected_row)].key;
    }
    ::Test::TempDir root;
};

TEST_F(SettingsWindowTest, PagesWrapAndSelectTheirFirstRow) {
    struct Case {
        s32 page, shown;
        const char* first;
    };
    constexpr Case cases[] = {{-1, 3, "mouse_aim"}, {4, 0, "display_mode"},
                              {5, 1, "render_resolution"}, {2, 2, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        Pc::SelectPage(c.page);
        EXPECT_EQ(Pc::current_page, c.shown);
        EXPECT_EQ(SelectedKey(), c.first); // page 2 has no rows without an upscaler
    }
    Pc::SelectPage(0);
    Pc::HandleWindowKeys({.previous_page = true});
    EXPECT_EQ(Pc::current_page, 3);
    Pc::HandleWindowKeys({.next_page = true});
    EXPECT_EQ(Pc::current_page, 0);
    Pc::HandleWindowKeys({.page = 1});
    EXPECT_EQ(Pc::current_page, 1);
}

TEST_F(SettingsWindowTest, KeysWrapTheWheelStopsAndValuesStep) {
    Pc::OpenWindow();
    EXPECT_TRUE(Pc::window_open.load());
    EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 1);
    EXPECT_EQ(SelectedKey(), "display_mode");
    Pc::HandleWindowKeys({.up = true}); // wraps to the page's last row
    EXPECT_EQ(SelectedKey(), "show_fps");
    Pc::HandleWindowKeys({.down = true});
    EXPECT_EQ(SelectedKey(), "display_mode");
    Pc::HandleWindowKeys({.wheel = 1.0f}); // stops at the first row
    EXPECT_EQ(SelectedKey(), "display_mode");
    for (int i = 0; i < 6; ++i) {
        Pc::HandleWindowKeys({.wheel = -1.0f});
    }
    EXPECT_EQ(SelectedKey(), "show_fps");
    Pc::HandleWindowKeys({.up = true});
    EXPECT_EQ(SelectedKey(), "fps_limit");
    Pc::HandleWindowKeys({.decrease = true}); // 45 -> 30
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "30");
    Pc::HandleWindowKeys({.increase = true});
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "45");

    // The sensitivity row multiplies by 1.1 and divides by it.
    Pc::HandleWindowKeys({.page = 3});
    Pc::HandleWindowKeys({.down = true});
    EXPECT_EQ(SelectedKey(), "mouse_aim_sensitivity");
    // Each step is saved to the game's input configuration (no game loaded: the first title's).
    auto& sensitivity = Input::GetMouseState().sensitivity;
    Input::SetVantorMouseSensitivity(2.0f, false);
    Pc::HandleWindowKeys({.increase = true});
    EXPECT_NEAR(sensitivity.load(), 2.2f, 1e-4);
    EXPECT_EQ(SavedSensitivityLine("CUSA51807"), "mouse_movement_params = 0, 2.20, 0");
    Pc::HandleWindowKeys({.decrease = true});
    EXPECT_NEAR(sensitivity.load(), 2.0f, 1e-4);
    EXPECT_EQ(SavedSensitivityLine("CUSA51807"), "mouse_movement_params = 0, 2.00, 0");
    // Clamped at the top, and saved so.
    Input::SetVantorMouseSensitivity(95.0f, false);
    Pc::HandleWindowKeys({.increase = true});
    EXPECT_EQ(sensitivity.load(), 100.0f);
    EXPECT_EQ(SavedSensitivityLine("CUSA51807"), "mouse_movement_params = 0, 100.00, 0");

    // Closing gives the pad back; a second close changes nothing.
    Pc::HandleWindowKeys({.close = true, .down = true});
    EXPECT_FALSE(Pc::window_open.load());
    EXPECT_EQ(SelectedKey(), "mouse_aim_sensitivity");
    EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 0);
    Pc::CloseWindow();
    EXPECT_EQ(ImGui::Core::gamepad_capture_count.load(), 0);
}

TEST_F(SettingsWindowTest, TheLayerDrawsOnlyForTheSupportedGameOnItsMenuScreen) {
    ::Test::ImGuiHeadless imgui{{1920.0f, 1080.0f}};
    auto& layer = Pc::GetPcSettingsLayer();
    ImGui::Layer::AddLayer(&layer);
    auto& info = Common::ElfInfo::Instance();
    const auto saved_info = std::make_pair(info.initialized, info.game_serial);
    info.initialized = true;
    info.game_serial = "CUSA00001";
    ImGui::GameMenuMouse::menuMode.store(true);
    Render::LiveSettings::menu_seen_frame.store(Common::Perf::FrameCounter().load() + 1);
    imgui.Frame();
    EXPECT_FALSE(imgui.Drew("[P]PCSettings"));

    info.game_serial = "CUSA51807";
    imgui.Frame();
    EXPECT_TRUE(imgui.Drew("[P]PCSettings"));
    EXPECT_TRUE(layer.NeedsRedraw());
    // During gameplay (no menu backdrop lately) there is no button.
    Render::LiveSettings::menu_seen_frame.store(0);
    imgui.Frame();
    EXPECT_FALSE(imgui.Drew("[P]PCSettings"));
    EXPECT_FALSE(layer.NeedsRedraw());

    // Open, the window shows its header, the page's rows and the side panel, and the ESC
    // chip of the footer closes it.
    Pc::OpenWindow();
    imgui.Frame();
    EXPECT_TRUE(imgui.Drew("VANTOREMBERLIN/PC"));
    EXPECT_TRUE(imgui.Drew("SETTINGS"));
    EXPECT_TRUE(imgui.Drew("DisplayMode"));
    EXPECT_TRUE(imgui.Drew("V-Sync"));
    EXPECT_TRUE(imgui.Drew("RIGHTNOW"));
    EXPECT_TRUE(imgui.Drew("DLSSoff/thegame'sownanti-aliasing"));
    EXPECT_TRUE(layer.NeedsRedraw());
    // The chips from x 140: key box (key width + 14), 8, the word, 28 to the next chip.
    ImFont* font = ImGui::GetFont();
    float chip = 140.0f;
    const std::pair<const char*, const char*> chips[] = {
        {"W/S", "Select"}, {"A/D", "Change"}, {"TAB", "Category"}, {"CLICK", "Pick"}};
    for (const auto& [key, word] : chips) {
        chip += font->CalcTextSizeA(16.0f, FLT_MAX, 0.0f, key).x + 14.0f + 8.0f +
                font->CalcTextSizeA(20.0f, FLT_MAX, 0.0f, word).x + 28.0f;
    }
    imgui.Click({chip + 5.0f, 985.0f});
    EXPECT_FALSE(Pc::window_open.load());

    ImGui::Layer::RemoveLayer(&layer);
    imgui.Frame();
    ImGui::GameMenuMouse::menuMode.store(false);
    info.initialized = saved_info.first;
    info.game_serial = saved_info.second;
}

// A row that takes effect at the next start carries RESTART once changed, with the footer's
// notice; LIVE marks the selected row alone, and only when it applies at once.
TEST_F(SettingsWindowTest, RestartAndLiveBadgesFollowTheRowsAndTheSelection) {
    ::Test::ImGuiHeadless imgui{{1920.0f, 1080.0f}};
    auto& layer = Pc::GetPcSettingsLayer();
    ImGui::Layer::AddLayer(&layer);
    auto& info = Common::ElfInfo::Instance();
    const auto saved_info = std::make_pair(info.initialized, info.game_serial);
    info.initialized = true;
    info.game_serial = "CUSA51807";
    const auto count = [&](std::string_view word) {
        size_t n = 0;
        for (size_t at = imgui.Texts().find(word); at != std::string::npos;
             at = imgui.Texts().find(word, at + 1)) {
            ++n;
        }
        return n;
    };
    const auto draw = [&] {
        imgui.Frame();
        return std::make_tuple(count("LIVE"), count("RESTART"),
                               imgui.Drew("Some changes take effect the next time the game "
                                          "starts"));
    };
    Pc::OpenWindow();
    Pc::SelectPage(1); // render resolution, a live row, is selected
    EXPECT_EQ(SelectedKey(), "render_resolution");
    EXPECT_EQ(draw(), std::make_tuple(1u, 0u, false));

    s32 effects = -1;
    {
        std::scoped_lock lock{Pc::TableMutex()};
        for (size_t i = 0; i < Pc::rows.size(); ++i) {
            if (std::string_view{Pc::rows[i].key} == "effects_quality") {
                effects = static_cast<s32>(i);
            }
        }
        ASSERT_GE(effects, 0);
        Pc::rows[static_cast<size_t>(effects)].Step(1);
    }
    EXPECT_EQ(draw(), std::make_tuple(1u, 1u, true)) << "changed, not selected";
    Pc::selected_row = effects;
    EXPECT_EQ(draw(), std::make_tuple(0u, 1u, true)) << "selected: not live";
    EXPECT_TRUE(imgui.Drew("Takes effect at the next start"));
    {
        std::scoped_lock lock{Pc::TableMutex()};
        Pc::rows[static_cast<size_t>(effects)].Step(-1);
    }
    EXPECT_EQ(draw(), std::make_tuple(0u, 0u, false)) << "back at the value it started with";

    Pc::CloseWindow();
    ImGui::Layer::RemoveLayer(&layer);
    imgui.Frame();
    info.initialized = saved_info.first;
    info.game_serial = saved_info.second;
}

// Design space equals the display at 1920 x 1080: rows start at y 290, 72 apart, each 66
// high, and their controls end at x 1140.
TEST_F(SettingsWindowTest, SwitchesSegmentsArrowsAndTheSliderFollowTheMouse) {
    ::Test::ImGuiHeadless imgui{{1920.0f, 1080.0f}};
    auto& layer = Pc::GetPcSettingsLayer();
    ImGui::Layer::AddLayer(&layer);
    auto& info = Common::ElfInfo::Instance();
    const auto saved_info = std::make_pair(info.initialized, info.game_serial);
    info.initialized = true;
    info.game_serial = "CUSA51826";
    Pc::OpenWindow();
    for (int i = 0; i < 30; ++i) {
        imgui.Frame(); // the window has slid in
    }
    const auto row_centre = [](int position) { return 290.0f + position * 72.0f + 33.0f; };
    ImGuiIO& io = ImGui::GetIO();
    const auto right_click = [&](ImVec2 at) {
        io.MousePos = at;
        imgui.Frame();
        io.MouseDown[1] = true;
        imgui.Frame();
        io.MouseDown[1] = false;
        imgui.Frame();
    };
    // FPS Counter (fourth row) is a switch: a left click anywhere on the row turns it on, a
    // right click turns it off again.
    imgui.Click({400.0f, row_centre(3)});
    EXPECT_EQ(Pc::ReadIni().at("show_fps"), "true");
    EXPECT_EQ(SelectedKey(), "show_fps");
    right_click({400.0f, row_centre(3)});
    EXPECT_EQ(Pc::ReadIni().at("show_fps"), "false");

    // V-Sync (second row): "Fast" | "On" | "Off" fit a segmented bar ending at x 1140; a click
    // on "Off" picks it, a second click on the current segment changes nothing.
    const float off_width =
        ImGui::GetFont()->CalcTextSizeA(22.0f, FLT_MAX, 0.0f, "Off").x + 32.0f;
    imgui.Click({1140.0f - off_width / 2.0f, row_centre(1)});
    EXPECT_EQ(Pc::ReadIni().at("present_mode"), "Immediate");
    imgui.Click({1140.0f - off_width / 2.0f, row_centre(1)});
    EXPECT_EQ(Pc::ReadIni().at("present_mode"), "Immediate");

    // Frame Rate Limit (third row, eight values) shows arrows: the right one steps on, the
    // left one back, and a click on the label side steps on.
    imgui.Click({1118.0f, row_centre(2)});
    const std::string after_right = Pc::ReadIni().at("fps_limit");
    imgui.Click({1006.0f, row_centre(2)});
    const std::string after_left = Pc::ReadIni().at("fps_limit");
    EXPECT_NE(after_right, after_left);
    imgui.Click({400.0f, row_centre(2)});
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), after_right);

    // The sensitivity slider (controls page, second row): ends and middle.
    Pc::SelectPage(3);
    imgui.Frame();
    struct Case {
        float x;
        float want;
    };
    constexpr float Left = 934.0f;
    constexpr Case cases[] = {{Left + 200.0f, 100.0f}, {Left - 5.0f, 0.25f}, {Left + 55.0f, 5.0f}};
    // The value is saved to the game's input configuration when the button is let go, not
    // while dragging.
    const auto saved = [] { return SavedSensitivityLine("CUSA51826"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const std::string line = fmt::format("mouse_movement_params = 0, {:.2f}, 0", c.want);
        io.MousePos = {Left + 10.0f, row_centre(1)};
        imgui.Frame();
        io.MouseDown[0] = true;
        imgui.Frame();
        io.MousePos = {c.x, row_centre(1) + 80.0f}; // the drag follows the mouse anywhere
        imgui.Frame();
        EXPECT_TRUE(Pc::slider_drag);
        EXPECT_NEAR(Input::GetMouseState().sensitivity.load(), c.want, c.want * 1e-3);
        EXPECT_NE(saved(), line) << "saved while dragging";
        io.MouseDown[0] = false;
        imgui.Frame();
        EXPECT_FALSE(Pc::slider_drag);
        EXPECT_NEAR(Input::GetMouseState().sensitivity.load(), c.want, c.want * 1e-3);
        EXPECT_EQ(saved(), line);
    }

    Pc::CloseWindow();
    ImGui::Layer::RemoveLayer(&layer);
    imgui.Frame();
    info.initialized = saved_info.first;
    info.game_serial = saved_info.second;
}

} // namespace
