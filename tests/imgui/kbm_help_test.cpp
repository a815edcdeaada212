// The keyboard-and-mouse help layer: drawn only for this game, the guide at the top right that
// the help key flips, its sensitivity slider saving once a drag ends, the touchpad's size.
#include "common/elf_info.h"
#include "imgui/kbm_help.h"
#include "imgui/kbm_help_state.h"
#include "support/imgui_headless.h"
#include <gtest/gtest.h>
#include <vector>
#include <imgui_internal.h>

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

// What the guide's window drew in a frame.
struct Drawn {
    std::vector<float> vertices; // x, y, u, v, colour of each vertex
    std::vector<ImDrawIdx> indices;
    bool operator==(const Drawn&) const = default;
};
Drawn GuideDrawn(const ::Test::ImGuiHeadless& ui) {
    Drawn d;
    const ImGuiWindow* window = ui.Window("##vantor_kbm_controls");
    if (window == nullptr) {
        return d;
    }
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        d.vertices.insert(d.vertices.end(),
                          {v.pos.x, v.pos.y, v.uv.x, v.uv.y, static_cast<float>(v.col)});
    }
    d.indices.assign(window->DrawList->IdxBuffer.begin(), window->DrawList->IdxBuffer.end());
    return d;
}

// The key table is laid out until the window settles, then kept: the frames that re-use it draw
// exactly what the last laid-out frame drew. A new display size lays it out again at the new
// scale, and it is kept again once the window settles there.
TEST_F(KbmHelp, TheKeyTableIsKeptWhileNothingChangesAndLaidOutAgainOnAResize) {
    guide_visible = true;
    Drawn at_1080p;
    for (const ImVec2 display : {ImVec2{1920, 1080}, ImVec2{1280, 720}}) {
        SCOPED_TRACE(display.y);
        ImGui::GetIO().DisplaySize = display;
        Drawn laid_out;
        u32 layouts = KeyTableLayouts();
        int kept_frames = 0;
        for (int frame = 0; frame < 8; ++frame) {
            ui.Frame();
            const Drawn drawn = GuideDrawn(ui);
            if (KeyTableLayouts() != layouts) {
                layouts = KeyTableLayouts();
                laid_out = drawn;
                EXPECT_EQ(kept_frames, 0) << "laid out again though nothing changed";
            } else {
                ++kept_frames;
                EXPECT_EQ(drawn, laid_out) << "frame " << frame;
            }
        }
        EXPECT_GE(kept_frames, 5);
        EXPECT_TRUE(ui.Drew("CTRL+SHIFT+ENDQuit"));
        EXPECT_TRUE(ui.Drew("Prompts follow the device used last."));
        EXPECT_NE(laid_out, at_1080p);
        at_1080p = laid_out;
    }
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
