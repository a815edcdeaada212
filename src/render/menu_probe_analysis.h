// The menu probe's analysis: finds the layout of the game's own menu screens in a CPU copy of
// a presented frame, without help from the game: the menu list's text lines and rows, the row
// drawn in the highlight colour and where its value stands, the prompt boxes in the corners, a
// diagram, two fixed grids of colour cells, the footer's ink spans, a list's scroll thumb and
// the selection frame of a tree view.
//
// Every position is in reference pixels of a 1920 x 1080 screen, whatever the copy's size.
// The work is bounded by fixed reference grids, not by the image's size.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include "common/types.h"

namespace Render::MenuProbe {

/// Ink and highlight counts of one reference row of the list area.
struct ScanLine {
    u32 leftInk = 0;
    u32 leftHighlight = 0;
    u32 leftMinX = 0xFFFFFFFF;
    u32 rightInk = 0;
    u32 rightMinX = 0xFFFFFFFF;
    u32 rightMaxX = 0;
};

/// Inked scanlines grouped into one line of text.
struct TextLine {
    u32 top = 0;
    u32 bottom = 0;
    u32 leftMinX = 0xFFFFFFFF;
    u32 leftInk = 0;
    u32 leftHighlight = 0;
    u32 rightInk = 0;
    u32 rightMinX = 0xFFFFFFFF;
    u32 rightMaxX = 0;
};

/// A text line that is a row of a menu list.
struct Row {
    float top = 0.0f;
    float bottom = 0.0f;
    bool hasValue = false;
    float valueLeft = 0.0f;
    float valueRight = 0.0f;
    s32 lineIndex = 0;
};

struct TreeFrame {
    u32 x0 = 0;
    u32 y0 = 0;
    u32 x1 = 0;
    u32 y1 = 0;
};

struct Result {
    std::vector<Row> rows;
    TreeFrame treeFrame;
    bool treeSelected = false;
    /// Mean colours (R, G, B on 0..255) of grid A's 32 cells, then grid B's.
    std::array<std::array<float, 3>, 64> cells{};
    s32 selectedRow = -1;
    bool diagram = false;
    bool promptL2 = false;
    bool promptR2 = false;
    bool promptDetails = false;
    bool promptOptions = false;
    bool promptBack = false;
    /// Inked runs of the footer strip, [start, end).
    std::vector<std::pair<u32, u32>> footerSpans;
    float thumbTop = -1.0f;
    float thumbBottom = -1.0f;
    /// Steady-clock time of the analysis.
    s64 timeNs = 0;
};

/// Byte order of the copied image's format.
enum class PixelOrder : u8 { Rgba, Bgra };

/// A result is trusted for this long after its analysis.
constexpr s64 ResultLifetimeNs = 500'000'000;

/// Analyses a copy (`pitch` pixels a row, 4 bytes a pixel) and publishes the result; `xScale`
/// and `yScale` are the copy's size over 1920 and 1080. Nothing happens for an empty image or a
/// buffer shorter than pitch * height * 4 bytes. One analysis runs at a time.
void Analyse(std::span<const u8> buffer, u32 width, u32 height, u32 pitch, PixelOrder order,
             float xScale, float yScale);
/// The same at a given steady-clock time (tests).
void AnalyseAt(std::span<const u8> buffer, u32 width, u32 height, u32 pitch, PixelOrder order,
               float xScale, float yScale, s64 now_ns);

/// The last published result while it is at most 500 ms old. Any thread.
std::optional<Result> LatestResult();
std::optional<Result> LatestResultAt(s64 now_ns);

/// Publishes a result as an analysis does (tests).
void Publish(Result result);

/// Forgets the published result and the log's remembered values (a new run, or a test).
void ResetProbe();

} // namespace Render::MenuProbe
