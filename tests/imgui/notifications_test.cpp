// Toasts: their order, their card's place and fade, and the text cut that fits a title.
#include <gtest/gtest.h>
#include <cmath>
#include <string>
#include <thread>
#include <vector>
#include "imgui/notifications.h"
#include "support/imgui_headless.h"

namespace {

using Notifications::FitText;
using Notifications::PlaceToast;

// Takes each character's length from its lead byte, so 0xC3 asks for two bytes, 0xE2 for three and
// 0xF0 for four, and wants the bytes after it to have the form 10xxxxxx. A title cut inside a
// character fails in one of the two checks.
bool ValidUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Tested before the following bytes are read, so s[i + k] below stays inside the string.
        if (i + n > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

TEST(FitText, KeepsWhatFitsAndCutsWholeCharacters) {
    ::Test::ImGuiHeadless ui;
    ui.Frame();
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    const float size = 13.0f;
    const auto width = [&](const std::string& t) {
        // FLT_MAX and a wrap width of 0 keep the text on one line, so x is its full unwrapped
        // width.
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.c_str()).x;
    };
    // A limit equal to the text's own width still counts as fitting.
    EXPECT_EQ(FitText(font, size, "SAVED", width("SAVED")), "SAVED");
    // An empty title stays empty even at width 0 and gets no ellipsis.
    EXPECT_EQ(FitText(font, size, "", 0.0f), "");
    EXPECT_EQ(FitText(font, size, "SCREENSHOT SAVED", 1.0f), "...") << "nothing fits";

    const std::string long_title = "A TITLE FAR WIDER THAN THE CARD";
    // The limit is the width of the expected result, which shows that the three dots are counted
    // against the space and not added after the cut.
    const std::string cut = FitText(font, size, long_title, width("A TITLE FAR..."));
    EXPECT_EQ(cut, "A TITLE FAR...");

    // Two-, three- and four-byte characters are dropped whole at every width.
    const std::string wide = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC \xF0\x9F\x8E\xAE end";
    // The loop stops short of the full width, so FitText has to cut in every pass and the checks
    // can always expect the dots at the end.
    for (float w = 0.0f; w < width(wide); w += 1.0f) {
        const std::string fitted = FitText(font, size, wide, w);
        ASSERT_TRUE(ValidUtf8(fitted)) << "width " << w << ": " << fitted;
        // The bare ellipsis is the least FitText returns, so it alone may be wider than the limit.
        ASSERT_TRUE(fitted == "..." || width(fitted) <= w) << "width " << w;
        ASSERT_EQ(fitted.substr(fitted.size() - 3), "...");
        // What stands before the dots must be a byte-for-byte start of the title.
        ASSERT_EQ(wide.compare(0, fitted.size() - 3, fitted, 0, fitted.size() - 3), 0);
    }
}

TEST(PlaceToast, CornersScaleWithTheHeightAndFollowTheViewport) {
    struct Case {
        u32 code;
        ImVec2 size;
        ImVec2 pos;
        ImVec2 expected;
    };
    const ImVec2 hd{1920.0f, 1080.0f};
    const ImVec2 origin{0.0f, 0.0f};
    // On 1080 lines the card is 460 by 96 with a margin of 28. The right edge gives x = 1920 - 460
    // - 28 = 1432, the bottom y = 1080 - 96 - 28 = 956 and the centre x = (1920 - 460) / 2 = 730.
    // Code 9 lands where code 5 does.
    const std::vector<Case> cases = {
        {0, hd, origin, {1432.0f, 120.0f}},  {1, hd, origin, {1432.0f, 956.0f}},
        {2, hd, origin, {28.0f, 28.0f}},     {3, hd, origin, {28.0f, 956.0f}},
        {4, hd, origin, {730.0f, 28.0f}},    {5, hd, origin, {730.0f, 956.0f}},
        {9, hd, origin, {730.0f, 956.0f}},   {2, hd, {100.0f, 50.0f}, {128.0f, 78.0f}},
        // 720 lines: every length is two thirds.
        {1, {1280.0f, 720.0f}, origin, {1280.0f - 488.0f * 2 / 3, 720.0f - 124.0f * 2 / 3}},
    };
    for (const Case& c : cases) {
        // One second elapsed and one remaining lie outside both the fade in and the slide out, so
        // the card is at rest with alpha 1.
        const auto g = PlaceToast(c.code, 1.0f, 1.0f, false, 1.0f, c.pos, c.size);
        EXPECT_NEAR(g.min.x, c.expected.x, 0.01f) << "code " << c.code;
        EXPECT_NEAR(g.min.y, c.expected.y, 0.01f) << "code " << c.code;
        EXPECT_NEAR(g.max.x - g.min.x, 460.0f * c.size.y / 1080.0f, 0.01f);
        EXPECT_NEAR(g.max.y - g.min.y, 96.0f * c.size.y / 1080.0f, 0.01f);
        EXPECT_FLOAT_EQ(g.alpha, 1.0f);
    }
    // Kinds: 0 top left, 1 top right (120 below the top), 2 bottom left, the rest bottom right.
    EXPECT_EQ(Notifications::ToastCode(0), 2u);
    EXPECT_EQ(Notifications::ToastCode(1), 0u);
    EXPECT_EQ(Notifications::ToastCode(2), 3u);
    EXPECT_EQ(Notifications::ToastCode(3), 1u);
    EXPECT_EQ(Notifications::ToastCode(77), 1u);
}

TEST(PlaceToast, FadesInSlidesOutAndSizesThePicture) {
    const ImVec2 hd{1920.0f, 1080.0f};
    struct Moment {
        float elapsed, remaining, alpha, shift;
    };
    // A 1.5 s toast at the top right: in over 0.4 s, out over its last 0.35 s to the right.
    const std::vector<Moment> moments = {
        {0.0f, 1.5f, 0.0f, 0.0f},      {0.2f, 1.3f, 0.5f, 0.0f},
        {0.4f, 1.1f, 1.0f, 0.0f},      {1.325f, 0.175f, 0.875f, 0.125f * 488.0f},
        {1.5f, 0.0f, 0.0f, 488.0f},
    };
    // The fade in is linear: 0.2 of 0.4 s gives alpha 0.5. The way out is cubic: with 0.175 of
    // 0.35 s left, half is done and 0.5 cubed is 0.125, so alpha is 0.875 and the shift an eighth
    // of 488. That full shift is the card's width plus its margin, 460 + 28.
    for (const Moment& m : moments) {
        const auto g = PlaceToast(0, m.elapsed, m.remaining, false, 1.0f, {}, hd);
        EXPECT_NEAR(g.alpha, m.alpha, 1e-4f) << "at " << m.elapsed;
        EXPECT_NEAR(g.min.x - 1432.0f, m.shift, 0.01f) << "at " << m.elapsed;
    }
    // The centred card leaves by its height plus the margin, 96 + 28 = 124, of which an eighth is
    // done here.
    const auto slid = PlaceToast(4, 1.325f, 0.175f, false, 1.0f, {}, hd);
    EXPECT_NEAR(slid.min.y, 28.0f - 0.125f * 124.0f, 0.01f) << "top centre slides up";

    struct Picture {
        float aspect, width;
    };
    // The picture is 68 high and its aspect is held between 1 and 16/9, so 4.0 gives about 120.9
    // and 0.25 gives 68. NaN compares false with every bound, yet it must still end as a square.
    for (const Picture& p : std::vector<Picture>{{4.0f, 68.0f * 16 / 9},
                                                 {1.0f, 68.0f},
                                                 {0.25f, 68.0f},
                                                 {NAN, 68.0f}}) {
        EXPECT_NEAR(PlaceToast(0, 1, 1, true, p.aspect, {}, hd).picture_width, p.width, 0.01f)
            << "aspect " << p.aspect;
    }
    EXPECT_EQ(PlaceToast(0, 1, 1, false, 4.0f, {}, hd).picture_width, 0.0f);
}

TEST(Notifications, ToastsFromThreeThreadsShowOneAfterAnotherInPostingOrder) {
    Notifications::ResetForTest();
    ::Test::ImGuiHeadless ui;
    ImGui::GetIO().DeltaTime = 0.25f;
    const char* titles[3] = {"ALPHA", "BRAVO", "CHARLIE"};
    const float durations[3] = {0.5f, 1.0f, 1.5f};
    for (int i = 0; i < 3; ++i) {
        // Each thread is joined before the next one starts, so the posting order is fixed although
        // three different threads push.
        std::thread{[&, i] {
            Notifications::NotificationsUI::Push(std::string{titles[i]} + "\ndetail",
                                                 durations[i], static_cast<u32>(i), {});
        }}.join();
    }
    std::string shown;
    for (int frame = 0; frame < 16; ++frame) {
        // At 0.25 s a frame the toasts take 2, 4 and 6 frames, the last of each without a drawn
        // title. That makes 12, and the other 4 of the 16 frames stay empty.
        ui.Frame();
        char seen = '-';
        for (int i = 0; i < 3; ++i) {
            if (ui.Drew(titles[i])) {
                seen = titles[i][0];
            }
        }
        shown += seen;
    }
    // Each toast is drawn for its time less the frame in which it ends (alpha 0), then the next
    // takes the screen in the following frame.
    EXPECT_EQ(shown, "A-BBB-CCCCC-----");
    EXPECT_TRUE(ImGui::Layer::ApplyChanges().empty()) << "the layer leaves with the last toast";
}

TEST(Notifications, TheLayerWantsFramesOnlyWhileAToastShows) {
    Notifications::ResetForTest();
    ::Test::ImGuiHeadless ui;
    ImGui::GetIO().DeltaTime = 0.25f;
    EXPECT_FALSE(ImGui::Layer::AnyNeedsRedraw());
    Notifications::NotificationsUI::Push("ONE", 0.5f, 1, {});
    ui.Frame();
    EXPECT_TRUE(ImGui::Layer::AnyNeedsRedraw());
    // These two frames carry the 0.5 s toast past its end, after which the layer must stop asking
    // for redraws.
    ui.Frame();
    ui.Frame();
    EXPECT_FALSE(ImGui::Layer::AnyNeedsRedraw());
}

} // namespace
