// The menu probe's analysis over painted frames: list rows and the highlighted one, values,
// the scroll thumb, prompt boxes, footer spans, colour cells, the tree view's frame, scaled and
// byte-swapped copies, screens drawn by ImageMagick at three sizes, and what a bad buffer or an
// old result gives.

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <fmt/format.h>
#include "render/menu_probe_analysis.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace Render::MenuProbe {
namespace {

struct Colour {
    u8 r, g, b;
};
constexpr Colour Black{0, 0, 0};
constexpr Colour White{235, 235, 235};
constexpr Colour Orange{230, 160, 40}; // the game's highlight colour as the player sees it
constexpr Colour Grey{120, 120, 125};

/// A frame painted in reference pixels at a scale (1 or 0.5), in the image's own byte order:
/// red first for RGBA, third for BGRA.
class Frame {
public:
    explicit Frame(u32 width = 1920, u32 height = 1080, PixelOrder order = PixelOrder::Rgba)
        : width{width}, height{height}, order{order}, bytes(size_t{width} * height * 4, 0) {}

    /// Fills reference rectangle [x0, x1) x [y0, y1).
    void Fill(u32 x0, u32 y0, u32 x1, u32 y1, Colour c) {
        const float s = static_cast<float>(width) / 1920.0f;
        for (u32 y = static_cast<u32>(y0 * s); y < static_cast<u32>(y1 * s); ++y) {
            for (u32 x = static_cast<u32>(x0 * s); x < static_cast<u32>(x1 * s); ++x) {
                u8* p = &bytes[(size_t{y} * width + x) * 4];
                const bool rgba = order == PixelOrder::Rgba;
                p[rgba ? 0 : 2] = c.r;
                p[1] = c.g;
                p[rgba ? 2 : 0] = c.b;
                p[3] = 255;
            }
        }
    }

    std::optional<Result> Analysed(s64 now = 1'000'000'000) const {
        AnalyseAt(bytes, width, height, width, order, width / 1920.0f, height / 1080.0f, now);
        return LatestResultAt(now);
    }

    u32 width, height;
    PixelOrder order;
    std::vector<u8> bytes;
};

/// An options list: a heading, four rows (the third highlighted, the first two with values)
/// and a scroll thumb of `thumb_rows` rows beside a dark track.
void PaintList(Frame& f, u32 thumb_rows = 40) {
    f.Fill(375, 250, 600, 270, White); // heading: counted as a line, not a row
    for (u32 i = 0; i < 4; ++i) {
        const u32 top = 320 + 60 * i;
        f.Fill(410, top, 620, top + 20, i == 2 ? Orange : White);
        if (i < 2) {
            f.Fill(800, top + 2, 900, top + 18, White);
        }
    }
    f.Fill(1026, 400, 1040, 400 + thumb_rows, Grey);
}

class MenuProbeAnalysis : public ::testing::Test {
protected:
    void SetUp() override { ResetProbe(); }
    void TearDown() override { ResetProbe(); }
};

TEST_F(MenuProbeAnalysis, AListsRowsValuesHighlightAndThumb) {
    for (const PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra}) {
        for (const u32 width : {1920u, 960u}) {
            SCOPED_TRACE(::testing::Message() << width << (order == PixelOrder::Rgba ? " RGBA" : " BGRA"));
            ResetProbe();
            Frame f{width, width * 9 / 16, order};
            PaintList(f);
            const auto r = f.Analysed();
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->rows.size(), 4u);
            EXPECT_EQ(r->selectedRow, 2);
            for (u32 i = 0; i < 4; ++i) {
                EXPECT_EQ(r->rows[i].top, 320.0f + 60 * i);
                EXPECT_EQ(r->rows[i].bottom, 320.0f + 60 * i + 19);
                EXPECT_EQ(r->rows[i].lineIndex, static_cast<s32>(i) + 1); // the heading is 0
                EXPECT_EQ(r->rows[i].hasValue, i < 2);
            }
            EXPECT_EQ(r->rows[0].valueLeft, 800.0f);
            EXPECT_EQ(r->rows[0].valueRight, 900.0f);
            EXPECT_EQ(r->thumbTop, 400.0f);
            EXPECT_EQ(r->thumbBottom, 440.0f);
            EXPECT_FALSE(r->diagram);
            EXPECT_FALSE(r->treeSelected);
        }
    }
}

TEST_F(MenuProbeAnalysis, EdgesOfTheRules) {
    // A thumb of 7 rows is none, 8 rows is one.
    for (const u32 rows : {7u, 8u}) {
        ResetProbe();
        Frame f;
        PaintList(f, rows);
        const auto r = f.Analysed();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->thumbTop, rows == 8 ? 400.0f : -1.0f) << rows;
    }
    // Two highlighted rows: the later one is selected.
    {
        ResetProbe();
        Frame f;
        PaintList(f);
        f.Fill(410, 320, 620, 340, Orange);
        EXPECT_EQ(f.Analysed()->selectedRow, 2);
    }
    // Two rows are no list, though the log reports the two rows found.
    {
        ResetProbe();
        ::Test::LogCapture log;
        Frame f;
        f.Fill(410, 320, 620, 340, White);
        f.Fill(410, 380, 620, 400, Orange);
        const auto r = f.Analysed();
        EXPECT_TRUE(r->rows.empty());
        EXPECT_EQ(r->selectedRow, -1);
        EXPECT_TRUE(log.Contains("2 text lines, 2 rows, row 1 selected")) << log.Lines().size();
        EXPECT_TRUE(log.Contains("Menu probe: prompt boxes L2 false"));
        // The same picture again logs nothing new.
        log.Clear();
        f.Analysed();
        EXPECT_FALSE(log.Contains("Menu probe:"));
    }
}

TEST_F(MenuProbeAnalysis, PromptsFooterCellsAndDiagram) {
    Frame f;
    f.Fill(1640, 945, 1900, 990, White);     // back prompt
    f.Fill(20, 40, 200, 90, Orange);         // L2 prompt (highlight is ink)
    f.Fill(700, 1010, 760, 1020, White);     // footer: 700..759, then a 22-column gap
    f.Fill(782, 1010, 800, 1020, White);     // joins the same span
    f.Fill(823, 1010, 900, 1020, White);     // after a 23-column gap: a span of its own
    f.Fill(1220, 250, 1261, 300, {10, 20, 30}); // grid A's first cell (columns 1220..1260)
    f.Fill(1100, 395, 1250, 480, White);     // diagram zones
    f.Fill(1650, 395, 1800, 660, White);
    const auto r = f.Analysed();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->promptBack);
    EXPECT_TRUE(r->promptL2);
    EXPECT_FALSE(r->promptR2);
    EXPECT_FALSE(r->promptDetails);
    EXPECT_FALSE(r->promptOptions);
    ASSERT_EQ(r->footerSpans.size(), 2u);
    EXPECT_EQ(r->footerSpans[0], (std::pair<u32, u32>{700, 800}));
    EXPECT_EQ(r->footerSpans[1], (std::pair<u32, u32>{823, 900}));
    EXPECT_EQ(r->cells[0][0], 10.0f);
    EXPECT_EQ(r->cells[0][1], 20.0f);
    EXPECT_EQ(r->cells[0][2], 30.0f);
    EXPECT_EQ(r->cells[1][0], 0.0f);
    EXPECT_TRUE(r->diagram);
}

TEST_F(MenuProbeAnalysis, TheTreeViewsSelectionFrame) {
    // Four highlighted corner marks of a selection frame.
    Frame f;
    for (const auto& [x, y] : {std::pair{200u, 300u}, {500u, 300u}, {200u, 450u}, {500u, 450u}}) {
        f.Fill(x, y, x + 8, y + 8, Orange);
    }
    auto r = f.Analysed();
    ASSERT_TRUE(r->treeSelected);
    EXPECT_EQ(r->treeFrame.x0, 194u);
    EXPECT_EQ(r->treeFrame.y0, 294u);
    EXPECT_EQ(r->treeFrame.x1, 500u + 8 + 6);
    EXPECT_EQ(r->treeFrame.y1, 450u + 8 + 6);
    // More than 256 separate marks: no frame.
    Frame many;
    for (u32 i = 0; i < 300; ++i) {
        many.Fill(60 + (i % 50) * 24, 140 + (i / 50) * 24, 64 + (i % 50) * 24,
                  144 + (i / 50) * 24, Orange);
    }
    r = many.Analysed();
    EXPECT_FALSE(r->treeSelected);
}

// The search gives up at the 20,001st highlight hit (3 x 3 blocks all lit): the corner marks'
// 4 x 36 hits and a large lit block's 136 x 146 make exactly 20,000, one lone block one more.
TEST_F(MenuProbeAnalysis, TheTreeSearchStopsAtTheTwentyThousandAndFirstHit) {
    for (const bool one_more : {false, true}) {
        SCOPED_TRACE(one_more);
        Frame f;
        for (const auto& [x, y] :
             {std::pair{200u, 300u}, {500u, 300u}, {200u, 450u}, {500u, 450u}}) {
            f.Fill(x, y, x + 8, y + 8, Orange);
        }
        f.Fill(700, 500, 838, 648, Orange);
        if (one_more) {
            f.Fill(1100, 900, 1103, 903, Orange);
        }
        const auto r = f.Analysed();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->treeSelected, !one_more);
    }
}

TEST_F(MenuProbeAnalysis, ABadBufferPublishesNothingAndResultsGoStale) {
    Frame f;
    PaintList(f);
    ASSERT_TRUE(f.Analysed(1'000'000'000).has_value());
    // Nothing replaces the result: an empty image, a short buffer, a pitch below the width.
    AnalyseAt({}, 0, 1080, 1920, PixelOrder::Rgba, 1, 1, 1'100'000'000);
    AnalyseAt(std::span(f.bytes).first(f.bytes.size() - 1), 1920, 1080, 1920, PixelOrder::Rgba,
              1, 1, 1'100'000'000);
    AnalyseAt(f.bytes, 1920, 1080, 1000, PixelOrder::Rgba, 1, 1, 1'100'000'000);
    const auto kept = LatestResultAt(1'500'000'000);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->timeNs, 1'000'000'000);
    EXPECT_EQ(kept->rows.size(), 4u);
    EXPECT_FALSE(LatestResultAt(1'500'000'001).has_value());
}

TEST_F(MenuProbeAnalysis, ScreensDrawnByImageMagickIn720p1080pAnd4KInBothByteOrders) {
    if (std::system("command -v convert > /dev/null") != 0) {
        GTEST_SKIP() << "no ImageMagick";
    }
    ::Test::TempDir dir;
    // The options list of PaintList and a footer span, in reference pixels ([x0, x1) x
    // [y0, y1)), drawn by ImageMagick at the screen's size.
    struct Box {
        u32 x0, y0, x1, y1;
        const char* colour;
    };
    std::vector<Box> boxes = {{375, 250, 600, 270, "#EBEBEB"}};
    for (u32 i = 0; i < 4; ++i) {
        const u32 top = 320 + 60 * i;
        boxes.push_back({410, top, 620, top + 20, i == 2 ? "#E6A028" : "#EBEBEB"});
        if (i < 2) {
            boxes.push_back({800, top + 2, 900, top + 18, "#EBEBEB"});
        }
    }
    boxes.push_back({1026, 400, 1040, 440, "#78787D"});
    boxes.push_back({700, 1010, 800, 1020, "#EBEBEB"});
    struct Screen {
        u32 width, height;
    };
    for (const Screen screen : {Screen{1280, 720}, Screen{1920, 1080}, Screen{3840, 2160}}) {
        const float s = static_cast<float>(screen.width) / 1920.0f;
        std::string command = "convert -size " + std::to_string(screen.width) + "x" +
                              std::to_string(screen.height) + " xc:black";
        for (const Box& b : boxes) {
            // ImageMagick's rectangles include their last column and row.
            command += fmt::format(" -fill '{}' -draw 'rectangle {},{} {},{}'", b.colour,
                                   static_cast<u32>(b.x0 * s), static_cast<u32>(b.y0 * s),
                                   static_cast<u32>(b.x1 * s) - 1,
                                   static_cast<u32>(b.y1 * s) - 1);
        }
        for (const PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra}) {
            const bool rgba = order == PixelOrder::Rgba;
            SCOPED_TRACE(::testing::Message() << screen.width << "x" << screen.height
                                              << (rgba ? " rgba" : " bgra"));
            const auto file = dir.Path() / (rgba ? "screen.rgba" : "screen.bgra");
            ASSERT_EQ(std::system((command + " -depth 8 " + (rgba ? "rgba:" : "bgra:") +
                                   file.string())
                                      .c_str()),
                      0);
            std::ifstream in{file, std::ios::binary};
            const std::vector<u8> bytes{std::istreambuf_iterator<char>{in}, {}};
            ASSERT_EQ(bytes.size(), std::size_t{screen.width} * screen.height * 4);
            ResetProbe();
            AnalyseAt(bytes, screen.width, screen.height, screen.width, order, s, s,
                      1'000'000'000);
            const auto r = LatestResultAt(1'000'000'000);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->rows.size(), 4u);
            EXPECT_EQ(r->selectedRow, 2) << "the amber row";
            for (u32 i = 0; i < 4; ++i) {
                EXPECT_NEAR(r->rows[i].top, 320.0f + 60 * i, 2.0f) << i;
                EXPECT_NEAR(r->rows[i].bottom, 320.0f + 60 * i + 19, 2.0f) << i;
                EXPECT_EQ(r->rows[i].hasValue, i < 2) << i;
            }
            EXPECT_NEAR(r->rows[0].valueLeft, 800.0f, 2.0f);
            EXPECT_NEAR(r->rows[0].valueRight, 900.0f, 2.0f);
            EXPECT_NEAR(r->thumbTop, 400.0f, 2.0f);
            EXPECT_NEAR(r->thumbBottom, 440.0f, 2.0f);
            ASSERT_EQ(r->footerSpans.size(), 1u);
            EXPECT_NEAR(static_cast<float>(r->footerSpans[0].first), 700.0f, 2.0f);
            EXPECT_NEAR(static_cast<float>(r->footerSpans[0].second), 800.0f, 2.0f);
        }
    }
}

} // namespace
} // namespace Render::MenuProbe
