// What a kept layer of the launcher draws again: the rectangle of the triangles whose corners
// changed (before and after, inside their clip rectangles), nothing for the same lists or a
// change hidden by the clip, and the whole layer when the lists' shape changed; and the cells
// a transparent layer is laid with. Both in the frame's pixels, at a framebuffer scale of 1
// and of 2.
#include <gtest/gtest.h>
#include <functional>
#include <optional>
#include "app/launcher/launcher_layers.h"

namespace App::Launcher {
namespace {

/// Two quads, (10,10)-(20,20) and (100,50)-(140,70), in one command clipped to 200 x 100.
void Fill(ImDrawList& list) {
    list.VtxBuffer.clear();
    list.IdxBuffer.clear();
    list.CmdBuffer.clear();
    const auto quad = [&](float x0, float y0, float x1, float y1) {
        const auto first = static_cast<ImDrawIdx>(list.VtxBuffer.Size);
        for (const ImVec2 p : {ImVec2{x0, y0}, ImVec2{x1, y0}, ImVec2{x1, y1}, ImVec2{x0, y1}}) {
            list.VtxBuffer.push_back(ImDrawVert{p, {0, 0}, 0xFFFFFFFF});
        }
        for (const int k : {0, 1, 2, 0, 2, 3}) {
            list.IdxBuffer.push_back(static_cast<ImDrawIdx>(first + k));
        }
    };
    quad(10, 10, 20, 20);
    quad(100, 50, 140, 70);
    ImDrawCmd cmd;
    cmd.ClipRect = {0, 0, 200, 100};
    cmd.ElemCount = static_cast<unsigned>(list.IdxBuffer.Size);
    list.CmdBuffer.push_back(cmd);
}

TEST(LauncherLayers, TheChangedRectangleCoversTheTrianglesThatChanged) {
    struct Case {
        const char* name;
        std::function<void(ImDrawList&)> change;
        std::optional<SDL_Rect> want;
    };
    const SDL_Rect whole{0, 0, 200, 100};
    const Case cases[] = {
        {"the same lists", [](ImDrawList&) {}, std::nullopt},
        {"a corner's colour", [](ImDrawList& l) { l.VtxBuffer[5].col = 0x80FFFFFF; },
         SDL_Rect{99, 49, 42, 22}},
        {"a quad moved", [](ImDrawList& l) {
             for (int v = 0; v < 4; ++v) {
                 l.VtxBuffer[v].pos.x += 5;
             }
         },
         SDL_Rect{9, 9, 17, 12}},
        {"another clip rectangle", [](ImDrawList& l) { l.CmdBuffer[0].ClipRect.y = 1; }, whole},
        {"another texture",
         [](ImDrawList& l) { l.CmdBuffer[0].TextureId = reinterpret_cast<ImTextureID>(1); }, whole},
        {"another index", [](ImDrawList& l) { l.IdxBuffer[2] = 3; }, whole},
        {"one vertex more",
         [](ImDrawList& l) { l.VtxBuffer.push_back(ImDrawVert{{1, 1}, {0, 0}, 0}); }, whole},
    };
    for (const Case& c : cases) {
        ImDrawList list{nullptr};
        Fill(list);
        ImDrawList* lists[] = {&list};
        DrawListCopy copy;
        copy.Take(lists);
        c.change(list);
        const auto got = copy.Changed(lists, {0, 0}, {1, 1}, {200, 100});
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->x, c.want->x) << c.name;
            EXPECT_EQ(got->y, c.want->y) << c.name;
            EXPECT_EQ(got->w, c.want->w) << c.name;
            EXPECT_EQ(got->h, c.want->h) << c.name;
        }
    }
}

TEST(LauncherLayers, AChangeOutsideTheClipOrAnotherListCountAndTheOrigin) {
    ImDrawList list{nullptr};
    Fill(list);
    list.CmdBuffer[0].ClipRect = {0, 0, 50, 100};
    ImDrawList* lists[] = {&list};
    DrawListCopy copy;
    copy.Take(lists);
    // Only the second quad changes, and the clip rectangle hides it: nothing to draw again.
    list.VtxBuffer[5].col = 0x80FFFFFF;
    EXPECT_FALSE(copy.Changed(lists, {0, 0}, {1, 1}, {200, 100}).has_value());
    // The first quad changes in a frame whose display starts at (5, 5).
    list.VtxBuffer[0].col = 0x80FFFFFF;
    const auto moved = copy.Changed(lists, {5, 5}, {1, 1}, {200, 100});
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->x, 4);
    EXPECT_EQ(moved->y, 4);
    EXPECT_EQ(moved->w, 12);
    EXPECT_EQ(moved->h, 12);
    // A second list: the whole layer.
    ImDrawList other{nullptr};
    Fill(other);
    ImDrawList* two[] = {&list, &other};
    const auto whole = copy.Changed(two, {0, 0}, {1, 1}, {200, 100});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->w, 200);
    EXPECT_EQ(whole->h, 100);
}

TEST(LauncherLayers, AtScale2TheRectangleAndTheCellsAreInTheFramesPixels) {
    ImDrawList list{nullptr};
    Fill(list);
    ImDrawList* lists[] = {&list};
    DrawListCopy copy;
    copy.Take(lists);
    // The second quad, (100,50)-(140,70) in display units, is (200,100)-(280,140) in pixels;
    // from a display at (5, 5) it is (190,90)-(270,130).
    list.VtxBuffer[5].col = 0x80FFFFFF;
    struct Case {
        ImVec2 origin;
        SDL_Rect want;
    };
    for (const Case& c : {Case{{0, 0}, {199, 99, 82, 42}}, Case{{5, 5}, {189, 89, 82, 42}}}) {
        const auto got = copy.Changed(lists, c.origin, {2, 2}, {400, 200});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->x, c.want.x);
        EXPECT_EQ(got->y, c.want.y);
        EXPECT_EQ(got->w, c.want.w);
        EXPECT_EQ(got->h, c.want.h);
    }
    // The rectangle is cut at the frame's edge.
    const auto cut = copy.Changed(lists, {0, 0}, {2, 2}, {250, 120});
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->x + cut->w, 250);
    EXPECT_EQ(cut->y + cut->h, 120);

    // The cells the quads touch with a pixel of margin, as (column, row) runs of 32 pixels:
    // at scale 1 (9..21) is cell 0 and (99..141, 49..71) columns 3 and 4 of rows 1 and 2; at
    // scale 2 (19..41) is cells 0 and 1 and (199..281, 99..141) columns 6 to 8 of rows 3, 4.
    struct Cells {
        float scale;
        SDL_Point size;
        std::vector<SDL_Rect> want; // in pixels
    };
    const Cells cells[] = {
        {1, {200, 100}, {{0, 0, 32, 32}, {96, 32, 64, 32}, {96, 64, 64, 32}}},
        {2, {400, 200}, {{0, 0, 64, 32}, {0, 32, 64, 32}, {192, 96, 96, 32}, {192, 128, 96, 32}}},
    };
    for (const Cells& c : cells) {
        SCOPED_TRACE(c.scale);
        Fill(list);
        std::vector<SDL_Vertex> quads;
        std::vector<int> indices;
        CoveredCells(lists, {0, 0}, {c.scale, c.scale}, c.size, quads, indices);
        ASSERT_EQ(quads.size(), c.want.size() * 4);
        ASSERT_EQ(indices.size(), c.want.size() * 6);
        for (std::size_t q = 0; q < c.want.size(); ++q) {
            const SDL_Rect& r = c.want[q];
            EXPECT_EQ(quads[q * 4].position.x, r.x);
            EXPECT_EQ(quads[q * 4].position.y, r.y);
            EXPECT_EQ(quads[q * 4 + 2].position.x, r.x + r.w);
            EXPECT_EQ(quads[q * 4 + 2].position.y, r.y + r.h);
            // The texture is the frame's size: its coordinates are the position over it.
            EXPECT_FLOAT_EQ(quads[q * 4 + 2].tex_coord.x,
                            static_cast<float>(r.x + r.w) / static_cast<float>(c.size.x));
        }
    }
}

} // namespace
} // namespace App::Launcher
