// The cutscene skip's prompt as the developer overlay draws it, in pixels: one frame of a
// headless ImGui context drawn on the CPU over a white picture of 1920 x 1080 (so the prompt's
// scale is 1), against where the prompt's parts go and how opaque each one is.

#include <cmath>
#include <gtest/gtest.h>
#include "core/cutscene_skip.h"
#include "core/cutscene_skip_input.h"
#include "core/devtools/devtools_layer.h"
#include "core/game_hooks/cutscene_skip_frame.h"
#include "support/imgui_headless.h"
#include "support/imgui_picture.h"

namespace Test {
namespace {

using namespace Core::CutsceneSkip;

constexpr float Width = 1920.0f;
constexpr float Height = 1080.0f;
constexpr float Dt = 0.1f;

class CutscenePromptPixelsTest : public ::testing::Test {
protected:
    CutscenePromptPixelsTest() { Clear(); }
    ~CutscenePromptPixelsTest() override { Clear(); }
    static void Clear() { ResetFrameForTesting(); }

    /// One overlay frame of the skip, drawn over white (or another colour).
    ImGuiPicture Frame(ImU32 below = IM_COL32_WHITE) {
        ImGui::NewFrame();
        Core::Devtools::DrawCutsceneSkip(ImGui::GetForegroundDrawList(), ImGui::GetFont(),
                                         {0.0f, 0.0f}, {Width, Height}, Dt);
        ImGui::Render();
        ImGuiPicture picture(static_cast<int>(Width), static_cast<int>(Height), below);
        picture.Draw(*ImGui::GetDrawData());
        return picture;
    }

    /// The prompt's places for its label at scale 1.
    struct Layout {
        float w, h, xr, yc, radius, thickness;
        ImVec2 centre;
        float band_left, band_right, band_top, band_bottom;
    };
    static Layout Place(const char* label) {
        const ImVec2 text = ImGui::GetFont()->CalcTextSizeA(26.0f, FLT_MAX, 0.0f, label);
        Layout l{};
        l.w = text.x;
        l.h = text.y;
        l.xr = Width - 56.0f;
        l.yc = Height - 84.0f;
        l.radius = 30.0f;
        l.thickness = 4.0f;
        l.centre = {l.xr - l.w - 18.0f - l.radius, l.yc};
        l.band_left = l.centre.x - l.radius - 22.0f;
        l.band_right = l.xr + 22.0f;
        l.band_top = l.yc - l.radius - 16.0f;
        l.band_bottom = l.yc + l.radius + 16.0f;
        return l;
    }
    /// The band's opacity at a pixel column: from 0 on its left edge to its right edge's.
    static float BandAlpha(const Layout& l, int x, float prompt_alpha) {
        const float right = static_cast<float>(static_cast<int>(150.0f * prompt_alpha));
        return right * (static_cast<float>(x) + 0.5f - l.band_left) / (l.band_right - l.band_left);
    }
    static void ExpectGrey(const ImGuiPicture& picture, int x, int y, float want,
                           const char* what) {
        const auto pixel = picture.At(x, y);
        for (const float channel : pixel) {
            EXPECT_NEAR(channel, want, 2.0f) << what << " at " << x << ", " << y;
        }
    }

    ImGuiHeadless imgui{{Width, Height}};
};

TEST_F(CutscenePromptPixelsTest, TheFirstFrameOfAMovieShowsTheBandDiscAndRingAtTheirAlpha) {
    ResetPrompt(); // a cutscene movie opens; without the hook it counts as playing
    const ImGuiPicture picture = Frame();
    constexpr float Alpha = 4.0f * Dt; // the prompt brightens 4 per second
    const Layout l = Place("Skip Cutscene");
    const int y = static_cast<int>(l.yc);

    // The band: clear left of it, above it and right of it; between the label and its right
    // edge nothing but the band, darkening to the right.
    ExpectGrey(picture, static_cast<int>(l.band_left) - 4, y, 255.0f, "left of the band");
    ExpectGrey(picture, static_cast<int>(l.band_right) + 4, y, 255.0f, "right of the band");
    ExpectGrey(picture, static_cast<int>(l.xr) + 11, static_cast<int>(l.band_top) - 4, 255.0f,
               "above the band");
    ExpectGrey(picture, 100, 100, 255.0f, "away from the prompt");
    for (const int x : {static_cast<int>(l.xr) + 6, static_cast<int>(l.xr) + 18}) {
        ExpectGrey(picture, x, y, Over(255.0f, 0.0f, BandAlpha(l, x, Alpha)), "band");
        ExpectGrey(picture, x, static_cast<int>(l.band_bottom) - 3,
                   Over(255.0f, 0.0f, BandAlpha(l, x, Alpha)), "band's foot");
    }

    // The disc below the key's glyph: its colour at int(200 x alpha) over the band.
    const int cx = static_cast<int>(l.centre.x);
    const float band = Over(255.0f, 0.0f, BandAlpha(l, cx, Alpha));
    const float disc_alpha = static_cast<float>(static_cast<int>(200.0f * Alpha));
    const auto disc = picture.At(cx, y + 18);
    EXPECT_NEAR(disc[0], Over(band, 12.0f, disc_alpha), 2.0f);
    EXPECT_NEAR(disc[2], Over(band, 14.0f, disc_alpha), 2.0f);

    // The ring at its radius, under the button (no hold yet, so no arc).
    const float ring_alpha = static_cast<float>(static_cast<int>(0.28f * 255.0f * Alpha));
    ExpectGrey(picture, cx, y + static_cast<int>(l.radius), Over(band, 238.0f, ring_alpha),
               "ring");
    // Between the disc's edge and the ring only the band.
    ExpectGrey(picture, cx - static_cast<int>(l.radius) - 6, y,
               Over(255.0f, 0.0f, BandAlpha(l, cx - static_cast<int>(l.radius) - 6, Alpha)),
               "outside the ring");
}

TEST_F(CutscenePromptPixelsTest, AHeldKeyDrawsTheArcAndTheGlyphInGoldAndTheLabelEndsAtItsAnchor) {
    ResetPrompt();
    Frame();
    skip_action_held = 1;
    ImGuiPicture picture = Frame();
    picture = Frame();
    picture = Frame(); // alpha 1, hold 0.25: the arc from the top to the right
    const ImGuiPicture over_black = Frame(IM_COL32_BLACK); // hold 1/3
    const Layout l = Place("Skip Cutscene");
    const float r = l.radius;
    const auto at_angle = [&](float angle) {
        return picture.At(static_cast<int>(l.centre.x + r * std::cos(angle)),
                          static_cast<int>(l.centre.y + r * std::sin(angle)));
    };
    constexpr float Pi = 3.14159265f;
    for (const float angle : {-Pi / 2.0f + 0.2f, -Pi / 4.0f, -0.2f}) {
        const auto gold = at_angle(angle);
        EXPECT_NEAR(gold[0], 244.0f, 3.0f) << "arc at " << angle;
        EXPECT_NEAR(gold[1], 182.0f, 3.0f) << "arc at " << angle;
        EXPECT_NEAR(gold[2], 24.0f, 3.0f) << "arc at " << angle;
    }
    for (const float angle : {Pi / 2.0f, Pi}) {
        const auto ring = at_angle(angle);
        EXPECT_NEAR(ring[0], ring[2], 2.0f) << "grey ring, no arc, at " << angle;
    }

    // The glyph (TAB for the keyboard) in gold inside the disc, and the label's lit pixels
    // from its left to the anchor 56 from the right edge, centred on the band's line (over
    // black, where only the label is that bright right of the button).
    int gold_pixels = 0;
    for (int y = static_cast<int>(l.yc) - 12; y <= static_cast<int>(l.yc) + 12; ++y) {
        for (int x = static_cast<int>(l.centre.x) - 20; x <= static_cast<int>(l.centre.x) + 20;
             ++x) {
            const auto p = picture.At(x, y);
            gold_pixels += std::abs(p[0] - 244.0f) < 3.0f && std::abs(p[1] - 182.0f) < 3.0f &&
                           std::abs(p[2] - 24.0f) < 3.0f;
        }
    }
    EXPECT_GT(gold_pixels, 20) << "the glyph";
    int left = 10000, right = -1, top = 10000, bottom = -1;
    for (int y = static_cast<int>(l.band_top); y < static_cast<int>(l.band_bottom); ++y) {
        for (int x = static_cast<int>(l.centre.x + r + 6); x < static_cast<int>(l.band_right);
             ++x) {
            if (over_black.At(x, y)[0] > 200.0f) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    EXPECT_NEAR(left, l.xr - l.w, 4.0f);
    EXPECT_LE(right, l.xr + 2.0f);
    EXPECT_GE(right, l.xr - 8.0f);
    EXPECT_GE(top, l.yc - l.h / 2.0f - 2.0f);
    EXPECT_LE(bottom, l.yc + l.h / 2.0f + 2.0f);
    EXPECT_NEAR((top + bottom) / 2.0f, l.yc, 4.0f);
}

TEST_F(CutscenePromptPixelsTest, TheSkipsFirstDarkFrameCoversTheScreenAtItsSmoothstep) {
    ResetPrompt();
    skip_action_held = 1;
    ImGuiPicture picture = Frame();
    for (int i = 0; i < 20 && FadeState() == 0; ++i) {
        picture = Frame();
    }
    ASSERT_EQ(FadeState(), 1);
    // Black 0.4 in the frame that fired: alpha int(v^2 (3 - 2v) x 255).
    constexpr float V = 0.4f;
    const float alpha = static_cast<float>(static_cast<int>(V * V * (3.0f - 2.0f * V) * 255.0f));
    ExpectGrey(picture, 100, 100, Over(255.0f, 0.0f, alpha), "black cover");
    ExpectGrey(picture, 1900, 10, Over(255.0f, 0.0f, alpha), "black cover");
}

} // namespace
} // namespace Test
