// The developer overlay: what it draws for given frames (through a recording canvas), its keys
// in a headless ImGui frame, and the null-GPU notice's sizing.
#include <cmath>
#include <string>
#include <vector>
#include <SDL.h>
#include <gtest/gtest.h>
#include "core/debug_state.h"
#include "core/devtools/devtools_layer.h"
#include "imgui/imgui_state.h"
#include "imgui/imgui_layer.h"
#include "support/imgui_headless.h"

namespace {

using namespace Core::Devtools;

/// Records every call; a text measures 0.5 x size per character wide and size high.
class RecordingCanvas final : public Canvas {
public:
    struct TextCall {
        float size;
        ImVec2 pos;
        ImU32 colour;
        std::string text;
    };
    struct LineCall {
        ImVec2 a, b;
        ImU32 colour;
    };
    // Needs no font, so a test can work out a layout by hand: "PAUSED" at size 30 measures 0.5 x
    // 30 x 6 = 90 wide and 30 high.
    ImVec2 TextSize(float size, std::string_view text) override {
        return {0.5f * size * static_cast<float>(text.size()), size};
    }
    void Text(float size, ImVec2 pos, ImU32 colour, std::string_view text) override {
        texts.push_back({size, pos, colour, std::string{text}});
    }
    // Keeps just the corners. The four colours are dropped, so a test can check where a gradient
    // lies but not its shades.
    void GradientRect(ImVec2 min, ImVec2 max, ImU32, ImU32, ImU32, ImU32) override {
        gradients.push_back({min, max});
    }
    // Outlines leave no record and so never add to the counts of lines or fills.
    void Rect(ImVec2, ImVec2, ImU32, float, float) override {}
    void FilledRect(ImVec2 min, ImVec2 max, ImU32 colour) override {
        filled.push_back({min, max, colour});
    }
    void Line(ImVec2 a, ImVec2 b, ImU32 colour, float) override { lines.push_back({a, b, colour}); }
    void Card(ImVec2, ImVec2, float) override { ++cards; }

    /// The last (unglowed) drawing of text.
    const TextCall* Find(std::string_view text) const {
        // Searches from the newest call, because the glow copies carry the same text and come
        // first. The result points into texts, so a later Text call may leave it dangling; it is
        // null when the text was not drawn.
        for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
            if (it->text == text) {
                return &*it;
            }
        }
        return nullptr;
    }

    std::vector<TextCall> texts;
    std::vector<std::pair<ImVec2, ImVec2>> gradients;
    std::vector<LineCall> filled_lines;
    struct Filled {
        ImVec2 min, max;
        ImU32 colour;
    };
    std::vector<Filled> filled;
    std::vector<LineCall> lines;
    int cards = 0;
};

TEST(Devtools, PausedCaptionSitsAtFixedPixelsAndScalesWithTheHeight) {
    for (const float height : {1080.0f, 2160.0f}) {
        SCOPED_TRACE(height);
        RecordingCanvas canvas;
        FrameInputs in;
        in.origin = {100, 50};
        in.size = {height * 16 / 9, height};
        in.paused = true;
        DrawPaused(canvas, in);
        ASSERT_EQ(canvas.texts.size(), 5u) << "four glow copies, then the text";
        const auto* paused = canvas.Find("PAUSED");
        // The margins are 24 and 18 pixels from the origin (100 + 24, 50 + 18) and stay the same
        // at both heights, while the text grows from 30 to 60.
        EXPECT_EQ(paused->pos.x, 124.0f);
        EXPECT_EQ(paused->pos.y, 68.0f);
        EXPECT_EQ(paused->size, 30.0f * height / 1080.0f);
        EXPECT_EQ(paused->colour, Amber);
        // The glow has to be drawn before the text, or it would cover it.
        EXPECT_EQ(canvas.texts[0].colour, AmberGlow);
    }
    RecordingCanvas none;
    DrawPaused(none, FrameInputs{});
    EXPECT_TRUE(none.texts.empty());
}

/// The debug state of a paused game.
class PausedGame final : public Core::DebugState {
public:
    bool GuestThreadsPaused() const override { return true; }
};

// The caption through the layer's own draw list: the last "P" quad (the text over its glow)
// starts at (24, 18) plus the glyph's offset at 30 px a 1080-line display, and its glyph is
// twice as tall at 2160 lines.
TEST(Devtools, PausedGlyphsLandAtTheCaptionsPixelsInTheDrawList) {
    // A local object registered through a global pointer, which is why the pointer is cleared
    // again after the loop.
    PausedGame paused;
    Core::SetDebugState(&paused);
    std::vector<float> glyph_heights;
    for (const float height : {1080.0f, 2160.0f}) {
        SCOPED_TRACE(height);
        ::Test::ImGuiHeadless imgui{{height * 16 / 9, height}};
        Layer layer;
        ImGui::Layer::AddLayer(&layer);
        imgui.Frame();
        ASSERT_TRUE(imgui.Drew("PAUSED"));
        // The glyph must come from the font the caption is drawn with, or neither its texture
        // coordinates nor its offsets would match.
        ImFont* font = ImGui::Core::overlay_font ? ImGui::Core::overlay_font : ImGui::GetFont();
        const ImFontGlyph* glyph = font->FindGlyph('P');
        ASSERT_NE(glyph, nullptr);
        // Glyph offsets are stored for the font's own size. This factor turns them into pixels at
        // the caption's size: 30 / FontSize at 1080 lines, 60 / FontSize at 2160.
        const float scale = 30.0f * height / 1080.0f / font->FontSize;
        const ImDrawVert* top_left = nullptr;
        const ImDrawVert* bottom_right = nullptr;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
            // ImGui writes a glyph as four vertices going round from the top left, so i and i + 2
            // are opposite corners. Texture coordinates identify the letter, and each match
            // replaces the one before, which leaves the quad drawn last: the text, not its glow.
            for (int i = 0; i + 2 < vertices.Size; ++i) {
                if (vertices[i].uv.x == glyph->U0 && vertices[i].uv.y == glyph->V0 &&
                    vertices[i + 2].uv.x == glyph->U1 && vertices[i + 2].uv.y == glyph->V1) {
                    top_left = &vertices[i];
                    bottom_right = &vertices[i + 2];
                }
            }
        }
        ASSERT_NE(top_left, nullptr);
        EXPECT_NEAR(top_left->pos.x, 24.0f + glyph->X0 * scale, 0.01f);
        EXPECT_NEAR(top_left->pos.y, 18.0f + glyph->Y0 * scale, 0.01f);
        EXPECT_NEAR(bottom_right->pos.y - top_left->pos.y, (glyph->Y1 - glyph->Y0) * scale, 0.01f);
        EXPECT_EQ(top_left->col, Amber);
        glyph_heights.push_back(bottom_right->pos.y - top_left->pos.y);
        // The layer is destroyed at the end of this pass, so it is taken off the list first and
        // one more frame runs while it still exists.
        ImGui::Layer::RemoveLayer(&layer);
        imgui.Frame();
    }
    Core::SetDebugState(nullptr);
    ASSERT_EQ(glyph_heights.size(), 2u);
    EXPECT_NEAR(glyph_heights[1], 2.0f * glyph_heights[0], 0.01f);
}

TEST(Devtools, FpsTexts) {
    // Inputs in u and v, then the two strings and the colour expected from them.
    struct Case {
        float u;
        int v;
        const char* number;
        const char* detail;
        ImU32 accent;
    };
    // A rate of 0 gives "0.0 ms" instead of a division by zero. 59.5 gives 1000 / 59.5 = 16.8 ms;
    // it is shown as 60 but still coloured Amber, as 19.9 is shown as 20 but coloured Red. With v
    // = 2 the number is 29.5 x 2 = 59, and the detail gives the rounded 29.5 in place of the
    // milliseconds.
    const Case cases[] = {
        {0.0f, 1, "0", "0.0 ms", Red},
        {59.5f, 1, "60", "16.8 ms", Amber},
        {29.5f, 2, "59", "30 game", Orange},
        {19.9f, 1, "20", "50.3 ms", Red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u);
        const FpsTexts t = MakeFpsTexts(c.u, c.v);
        EXPECT_EQ(t.number, c.number);
        EXPECT_EQ(t.detail, c.detail);
        EXPECT_EQ(t.accent, c.accent);
    }
}

TEST(Devtools, FpsPanelIsAtLeastItsMinimumWidthAndMarksSpikes) {
    RecordingCanvas canvas;
    FrameInputs in;
    in.size = {1920, 1080};
    in.frame_rate = 0.0f;
    FrameTimeHistory history;
    DrawFpsPanel(canvas, in, history);
    // Drawing the panel also records the frame, so each call adds one value to the history.
    EXPECT_EQ(history.count, 1u);
    EXPECT_EQ(history.values[0], 0.0f) << "u = 0 writes 0";
    ASSERT_FALSE(canvas.gradients.empty());
    const auto [min, max] = canvas.gradients[0];
    EXPECT_GE(max.x - min.x, 150.0f + 24.0f) << "short texts: the content width is 150t";
    EXPECT_EQ(canvas.filled[0].colour, Red);

    // A steady 16.7 ms history with one 50 ms frame: only the segment into it is red.
    FrameTimeHistory steady;
    // 95 steady values and the spike make 96. Drawing pushes a 97th, which moves the spike one
    // place in from the right end.
    for (int i = 0; i < 95; ++i) {
        steady.Push(16.7f);
    }
    steady.Push(50.0f); // the 96th written: the newest, at the right end
    RecordingCanvas graph;
    // The inverse of the frame time, so the value pushed while drawing is 16.7 ms again and adds
    // no second spike.
    in.frame_rate = 1000.0f / 16.7f;
    DrawFpsPanel(graph, in, steady); // this frame pushes 16.7 again
    int red = 0;
    for (const auto& line : graph.lines) {
        red += line.colour == Red;
    }
    // 95 segments join 96 points although 97 values were pushed: the oldest has dropped out.
    EXPECT_EQ(graph.lines.size(), 95u);
    // The segment leading out of the spike, back down to 16.7, must keep the normal colour.
    EXPECT_EQ(red, 1);
}

TEST(Devtools, QuitPromptKeysInOneFrameCloseItAndPushQuit) {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    // A quit event left in the queue would satisfy the check below without the prompt having
    // pushed one.
    SDL_FlushEvent(SDL_QUIT);
    ::Test::ImGuiHeadless imgui{{1920, 1080}};
    ImGuiIO& io = ImGui::GetIO();
    // ImGui looks up its named keys through this map, so the indices must be the ones set in
    // KeysDown below.
    io.KeyMap[ImGuiKey_Escape] = 27;
    io.KeyMap[ImGuiKey_Enter] = 13;
    Layer layer;
    ImGui::Layer::AddLayer(&layer);
    QuitPromptOpen.store(true);
    // The first frame runs with no key down. It shows the prompt staying open by itself, and makes
    // the keys of the next frame fresh presses.
    imgui.Frame();
    EXPECT_TRUE(QuitPromptOpen.load());
    EXPECT_TRUE(imgui.Drew("QUIT TO DESKTOP?"));
    // Both keys go down in the same frame: handling Escape must not swallow Enter, so the prompt
    // closes and the quit is still pushed.
    io.KeysDown[27] = true;
    io.KeysDown[13] = true;
    imgui.Frame();
    io.KeysDown[27] = false;
    io.KeysDown[13] = false;
    EXPECT_FALSE(QuitPromptOpen.load());
    SDL_PumpEvents();
    SDL_Event event;
    // Takes at most one quit event off the queue; 0 would mean that none was pushed.
    EXPECT_EQ(SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT), 1);
    imgui.Frame();
    EXPECT_FALSE(imgui.Drew("QUIT TO DESKTOP?"));
    ImGui::Layer::RemoveLayer(&layer);
    imgui.Frame();
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST(Devtools, NullGpuSizingFitsTheBoxAndIsMadeOncePerSize) {
    NullGpuSizing sizing;
    // Text ten times as wide as it is high. In a 700 x 300 box the width is the limit, 700 / 10 =
    // 70, although the height alone would allow 300.
    const auto measure = [](float size, void*) { return ImVec2{size * 10.0f, size}; };
    const float size = sizing.SizeFor({700, 300}, measure, nullptr);
    EXPECT_NEAR(size, 70.0f, 0.1f);
    EXPECT_LE(size * 10.0f, 700.0f);
    // Asking for the same box again must return the stored size; the count of computations stays
    // at 1.
    EXPECT_EQ(sizing.SizeFor({700, 300}, measure, nullptr), size);
    EXPECT_EQ(sizing.computations, 1u);
    // Fitting 5 pixels of width would need size 0.5, so the lower limit of 1 applies. The new box
    // costs a second computation.
    EXPECT_EQ(sizing.SizeFor({5, 5}, measure, nullptr), 1.0f) << "a tiny window: size 1";
    EXPECT_EQ(sizing.computations, 2u);
}

} // namespace
