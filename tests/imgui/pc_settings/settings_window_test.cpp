#include "imgui/pc_settings/settings_window.h"

#include <algorithm>
#include <gtest/gtest.h>
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/perf_counters.h"
#include "core/emulator_settings.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_state.h"
#include "imgui/pc_settings/pc_settings.h"
#include "input/controller.h"
#include "render/live_settings.h"
#include "render/vulkan/upscaler_state.h"
#include "support/imgui_headless.h"
#include "support/test_env.h"

namespace {

namespace Pc = ImGui::PcSettings;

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
    auto& sensitivity = Input::GetMouseState().sensitivity;
    const float before = sensitivity.load();
    Pc::HandleWindowKeys({.increase = true});
    EXPECT_NEAR(sensitivity.load(), std::min(before * 1.1f, 100.0f), 1e-4);
    Pc::HandleWindowKeys({.decrease = true});
    EXPECT_NEAR(sensitivity.load(), before, 1e-4);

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

    // Open, the window shows the page's rows and the ESC chip closes it.
    Pc::OpenWindow();
    imgui.Frame();
    EXPECT_TRUE(imgui.Drew("PCSETTINGS"));
    EXPECT_TRUE(imgui.Drew("DisplayMode"));
    EXPECT_TRUE(imgui.Drew("Borderless"));
    EXPECT_TRUE(layer.NeedsRedraw());
    imgui.Click({(120.0f + 300.0f) / 2.0f, 985.0f});
    EXPECT_FALSE(Pc::window_open.load());

    ImGui::Layer::RemoveLayer(&layer);
    imgui.Frame();
    ImGui::GameMenuMouse::menuMode.store(false);
    info.initialized = saved_info.first;
    info.game_serial = saved_info.second;
}

// Design space equals the display at 1920 x 1080: rows start at y 210, 62 apart, and their
// controls end at x 1160.
TEST_F(SettingsWindowTest, SegmentsAndTheSliderFollowTheMouse) {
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
    const auto row_centre = [](int position) { return 210.0f + position * 62.0f + 27.0f; };
    // FPS Counter (fourth row): "Off" | "On", a click on "On" switches it on.
    const float on_width = ImGui::GetFont()->CalcTextSizeA(22.0f, FLT_MAX, 0.0f, "On").x + 32.0f;
    imgui.Click({1160.0f - on_width / 2.0f, row_centre(3)});
    EXPECT_EQ(Pc::ReadIni().at("show_fps"), "true");
    EXPECT_EQ(SelectedKey(), "show_fps");
    imgui.Click({1160.0f - on_width / 2.0f, row_centre(3)}); // the current one: nothing
    EXPECT_EQ(Pc::ReadIni().at("show_fps"), "true");
    // A right click steps back, a left click beside the control steps on.
    imgui.Click({400.0f, row_centre(2)});
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "60");
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = {400.0f, row_centre(2)};
    imgui.Frame();
    io.MouseDown[1] = true;
    imgui.Frame();
    io.MouseDown[1] = false;
    imgui.Frame();
    EXPECT_EQ(Pc::ReadIni().at("fps_limit"), "45");

    // The sensitivity slider (controls page, second row): ends and middle.
    Pc::SelectPage(3);
    imgui.Frame();
    struct Case {
        float x;
        float want;
    };
    constexpr float Left = 1160.0f - 12.0f - 110.0f;
    constexpr Case cases[] = {{Left + 200.0f, 100.0f}, {Left - 5.0f, 0.25f}, {Left + 55.0f, 5.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        io.MousePos = {Left + 10.0f, row_centre(1)};
        imgui.Frame();
        io.MouseDown[0] = true;
        imgui.Frame();
        io.MousePos = {c.x, row_centre(1) + 80.0f}; // the drag follows the mouse anywhere
        imgui.Frame();
        EXPECT_TRUE(Pc::slider_drag);
        io.MouseDown[0] = false;
        imgui.Frame();
        EXPECT_FALSE(Pc::slider_drag);
        EXPECT_NEAR(Input::GetMouseState().sensitivity.load(), c.want, c.want * 1e-3);
    }

    Pc::CloseWindow();
    ImGui::Layer::RemoveLayer(&layer);
    imgui.Frame();
    info.initialized = saved_info.first;
    info.game_serial = saved_info.second;
}

} // namespace
