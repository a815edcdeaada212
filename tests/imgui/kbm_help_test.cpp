// The keyboard-and-mouse help layer: drawn only for this game, the guide at the top right that
// the help key flips, its sensitivity slider saving once a drag ends, the touchpad's size.
#include "common/elf_info.h"
#include "imgui/kbm_help.h"
#include "imgui/kbm_help_state.h"
#include "support/imgui_headless.h"
#include <gtest/gtest.h>

namespace {

using namespace ImGui::KbmHelp;

float test_value = 1.0f;
int live_writes = 0;
int saves = 0;
const SensitivityAccess TestAccess{[] { return test_value; },
                                   [](float value, bool save) {
                                       test_value = value;
                                       ++(save ? saves : live_writes);
                                   }};

class KbmHelp : public ::testing::Test {
protected:
    void SetUp() override {
        auto& info = Common::ElfInfo::Instance();
        saved_initialized = info.initialized;
        saved_serial = info.game_serial;
        info.initialized = true;
        info.game_serial = "CUSA51807";
        SetSensitivityAccessForTest(&TestAccess);
        test_value = 1.0f;
        live_writes = saves = 0;
        ImGui::Layer::AddLayer(&GetKbmHelpLayer());
    }
    void TearDown() override {
        ImGui::Layer::RemoveLayer(&GetKbmHelpLayer());
        ui.Frame();
        guide_visible = false;
        motion_shaking = false;
        touch_marker.shown = false;
        SetSensitivityAccessForTest(nullptr);
        auto& info = Common::ElfInfo::Instance();
        info.initialized = saved_initialized;
        info.game_serial = saved_serial;
    }

    ::Test::ImGuiHeadless ui{{1920.0f, 1080.0f}};
    bool saved_initialized = false;
    std::string saved_serial;
};

TEST_F(KbmHelp, TheHelpKeyFlipsTheGuideAtTheTopRight) {
    ui.Frame();
    EXPECT_FALSE(GetKbmHelpLayer().NeedsRedraw());
    EXPECT_FALSE(ui.Drew("KEYBOARD&MOUSE"));
    ToggleGuide();
    ui.Frame();
    ui.Frame(); // an auto-sized window takes its size on its second frame
    EXPECT_TRUE(GetKbmHelpLayer().NeedsRedraw());
    EXPECT_TRUE(ui.Drew("KEYBOARD&MOUSE"));
    EXPECT_TRUE(ui.Drew("CTRL+SHIFT+ENDQuit"));
    const ImGuiWindow* window = ui.Window("##vantor_kbm_controls");
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->Pos.x + window->Size.x, 1920.0f - 16.0f);
    EXPECT_FLOAT_EQ(window->Pos.y, 16.0f);
    ToggleGuide();
    ui.Frame();
    EXPECT_FALSE(ui.Drew("KEYBOARD&MOUSE"));
    EXPECT_FALSE(GetKbmHelpLayer().NeedsRedraw());
}

TEST_F(KbmHelp, OtherGamesSeeNothingThoughTheFlagsStillAskForFrames) {
    Common::ElfInfo::Instance().game_serial = "CUSA00001";
    guide_visible = true;
    motion_shaking = true;
    touch_marker.shown = true;
    ui.Frame();
    EXPECT_TRUE(GetKbmHelpLayer().NeedsRedraw());
    EXPECT_EQ(ui.Texts(), "");
    Common::ElfInfo::Instance().game_serial = "CUSA51826";
    ui.Frame();
    EXPECT_TRUE(ui.Drew("SHAKING"));
    EXPECT_TRUE(ui.Drew("Movethemousetoplacethefinger"));
}

TEST_F(KbmHelp, TheSliderWritesLiveAndSavesOnceWhenTheDragEnds) {
    guide_visible = true;
    ui.Frame();
    ui.Frame();
    const ImGuiWindow* window = ui.Window("##vantor_kbm_controls");
    ASSERT_NE(window, nullptr);
    // The slider follows the title (a 40 spacer at scale 1) below the window's top padding:
    // its middle is 26 + 130 in and about 14 down from its top.
    const ImVec2 at{window->Pos.x + 26.0f + 130.0f, window->Pos.y + 22.0f + 40.0f + 5.0f + 14.0f};
    ui.Click(at);
    EXPECT_GT(test_value, 1.0f) << "a click half-way along sets about 50";
    EXPECT_GE(live_writes, 1);
    EXPECT_EQ(saves, 1);
}

TEST(KbmHelpTouchpad, SizedByTheWorkAreaWithinItsBounds) {
    struct Case {
        float width, height;
        float pad_width;
    };
    const Case cases[] = {{1000, 600, 220}, {1920, 1080, 326.4f}, {3000, 2000, 420}};
    for (const auto& c : cases) {
        const PadRect pad = TouchpadRect({10, 20}, {c.width, c.height});
        EXPECT_FLOAT_EQ(pad.max.x - pad.min.x, c.pad_width) << c.width;
        EXPECT_FLOAT_EQ(pad.max.y - pad.min.y, 0.49f * c.pad_width);
        EXPECT_FLOAT_EQ(pad.max.y, 20 + 0.8f * c.height);
        EXPECT_FLOAT_EQ((pad.min.x + pad.max.x) / 2, 10 + c.width / 2);
    }
}

} // namespace
