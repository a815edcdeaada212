/*
 * Reads a menu's layout out of a copied picture by testing pixel colours at fixed positions of a
 * 1920x1080 reference screen. AnalyseAt counts ink per scanline, groups the scanlines into text
 * lines, turns those into rows, and looks separately for prompts, colour cells, footer spans, the
 * scroll thumb and a highlighted frame. Analyses run one at a time under analysis_lock; the
 * finished result is swapped in under probe_lock, so readers of the latest result don't wait for
 * an analysis. A result expires by its timestamp.
 */
#include "render/menu_probe_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "common/thread.h"

namespace Render::MenuProbe {

namespace {

// Positions and sizes in the analysis are in this reference space; Picture alone converts them to
// pixels of the copy.
constexpr u32 RefWidth = 1920;
constexpr u32 RefHeight = 1080;

// The list area: scanlines of rows 230..999 over columns 330..1009, split at column 690.
constexpr u32 ListTop = 230;
constexpr u32 ListBottom = 999;
constexpr u32 ListLeft = 330;
constexpr u32 ListRight = 1009;
constexpr u32 ListSplit = 690;

// The tree view's highlight bitmap covers columns 40..1269 and rows 120..1009.
constexpr u32 TreeLeft = 40;
constexpr u32 TreeTop = 120;
constexpr u32 TreeWidth = 1230;
constexpr u32 TreeHeight = 890;
// Bounds on the frame search: a picture with more highlighted spots or clusters than this is given
// up as holding no frame.
constexpr u32 MaxTreeHits = 20'000;
constexpr size_t MaxTreeBoxes = 256;

constexpr u32 MaxLoggedChanges = 300;
constexpr u32 MaxLoggedTreeChanges = 100;

/// A pixel as the player sees it: the copy holds its image's own byte order, red first for
/// an RGBA image and third for a BGRA one (the presenter shows both as they are stored).
struct Seen {
    int r;
    int g;
    int b;
};

// Amber: strong red, medium green, little blue. (220, 160, 60) passes; white fails on its blue.
bool IsHighlight(Seen p) {
    return p.r >= 170 && p.g >= 110 && p.g <= 215 && p.b <= 110 && p.r - p.b >= 100;
}
bool IsLight(Seen p) {
    return std::min({p.r, p.g, p.b}) >= 150;
}
bool IsInk(Seen p) {
    return IsHighlight(p) || IsLight(p);
}
// A neutral mid grey: (100, 105, 98) passes with a spread of 7 between its channels, while a
// tinted colour fails the limit of 20.
bool IsThumbGrey(Seen p) {
    const int hi = std::max({p.r, p.g, p.b});
    const int lo = std::min({p.r, p.g, p.b});
    return hi <= 185 && lo >= 45 && hi - lo <= 20;
}

/// Reads reference positions of one copy.
class Picture {
public:
    // Works out the source column and row of each reference position once, so At needs no float
    // arithmetic per pixel. At a scale of 2, reference column 1919 reads column 3838. The inner
    // max turns a negative product into 0 before the unsigned cast, and the outer min holds the
    // index on the last pixel. Width and height must not be 0, or the subtraction wraps.
    Picture(std::span<const u8> bytes, u32 width, u32 height, u32 pitch, PixelOrder order,
            float xs, float ys)
        : bytes{bytes}, pitch{pitch}, red_byte{order == PixelOrder::Rgba ? 0u : 2u} {
        for (u32 x = 0; x < RefWidth; ++x) {
            columns[x] = std::min(width - 1, static_cast<u32>(std::max(0.0f, xs * x)));
        }
        for (u32 y = 0; y < RefHeight; ++y) {
            rows[y] = std::min(height - 1, static_cast<u32>(std::max(0.0f, ys * y)));
        }
    }

    Seen At(u32 x, u32 y) const {
        // The pitch counts pixels, not bytes; each pixel takes four bytes.
        const u8* p = bytes.data() + (size_t{rows[y]} * pitch + columns[x]) * 4;
        // Blue sits opposite red: bytes 0 and 2 for RGBA, 2 and 0 for BGRA.
        return {p[red_byte], p[1], p[2 - red_byte]};
    }

private:
    std::span<const u8> bytes;
    u32 pitch;
    u32 red_byte;
    std::array<u32, RefWidth> columns;
    std::array<u32, RefHeight> rows;
};

struct Box {
    int x0, y0, x1, y1;
};

/// What the log compares from one analysis to the next.
struct LogMemory {
    // Starting values that no analysis yields for the row count, so the first one is logged
    // whatever it finds.
    s64 row_count = -1;
    s32 selected_row = -2;
    bool diagram = false;
    bool tree_selected = false;
    u32 changes = 0;
    u32 tree_changes = 0;
};

// One analysis at a time: the bitmap and the log's memory are the analysis's own.
std::mutex analysis_lock;
std::vector<u8> tree_bitmap;
LogMemory log_memory;

// The published result.
std::mutex probe_lock;
Result published;
bool has_result = false;

// Both ends of each range are included, unlike in BoxHoldsInk and CellMean, which stop before x1
// and y1.
u32 CountInk(const Picture& pic, u32 x0, u32 x1, u32 y0, u32 y1) {
    u32 count = 0;
    for (u32 y = y0; y <= y1; ++y) {
        for (u32 x = x0; x <= x1; ++x) {
            count += IsInk(pic.At(x, y)) ? 1 : 0;
        }
    }
    return count;
}

// Samples every second pixel in both directions, so 40 hits stand for roughly 160 inked pixels.
bool BoxHoldsInk(const Picture& pic, u32 x0, u32 y0, u32 x1, u32 y1) {
    u32 count = 0;
    for (u32 y = y0; y < y1; y += 2) {
        for (u32 x = x0; x < x1; x += 2) {
            count += IsInk(pic.At(x, y)) ? 1 : 0;
        }
    }
    return count >= 40;
}

std::array<float, 3> CellMean(const Picture& pic, u32 x0, u32 x1, u32 y0, u32 y1) {
    double r = 0, g = 0, b = 0;
    u32 n = 0;
    for (u32 y = y0; y < y1; y += 3) {
        for (u32 x = x0; x < x1; x += 3) {
            const Seen p = pic.At(x, y);
            r += p.r;
            g += p.g;
            b += p.b;
            ++n;
        }
    }
    if (n == 0) {
        return {0.0f, 0.0f, 0.0f};
    }
    return {static_cast<float>(r / n), static_cast<float>(g / n), static_cast<float>(b / n)};
}

// Joins scanlines into text lines by the ink left of the split. Up to three blank scanlines are
// bridged, which keeps a letter and a detached accent together; the fourth ends the line. With ink
// on rows 300 to 320 and nothing on 321 to 324, the line closes at 324 with top 300 and bottom
// 320.
std::vector<TextLine> GroupLines(const std::vector<ScanLine>& scan) {
    std::vector<TextLine> lines;
    std::optional<TextLine> open;
    u32 blank = 0;
    const auto close = [&] {
        if (open && open->bottom - open->top >= 7 && open->bottom - open->top <= 47 &&
            open->leftInk >= 12) {
            lines.push_back(*open);
        }
        open.reset();
    };
    for (u32 i = 0; i < scan.size(); ++i) {
        const ScanLine& s = scan[i];
        const u32 y = ListTop + i;
        if (s.leftInk >= 2) {
            if (!open) {
                open = TextLine{};
                open->top = y;
            }
            open->bottom = y;
            open->leftMinX = std::min(open->leftMinX, s.leftMinX);
            open->leftInk += s.leftInk;
            open->leftHighlight += s.leftHighlight;
            open->rightInk += s.rightInk;
            open->rightMinX = std::min(open->rightMinX, s.rightMinX);
            open->rightMaxX = std::max(open->rightMaxX, s.rightMaxX);
            blank = 0;
        } else if (open) {
            // A scanline blank on the left may still cross the value on the right, so its right
            // ink counts towards the open line while bottom stays put.
            open->rightInk += s.rightInk;
            open->rightMinX = std::min(open->rightMinX, s.rightMinX);
            open->rightMaxX = std::max(open->rightMaxX, s.rightMaxX);
            if (++blank == 4) {
                close();
            }
        }
    }
    // A line still open at the last scanline has not met four blank ones and is closed here.
    close();
    return lines;
}

// Finds the longest vertical run where three columns of the scroll bar are thumb grey; on a tie
// the upper run wins. The bottom is exclusive: a run of 50 from row 300 gives 300 to 350. Runs
// under 8 rows leave the result's thumb fields as they were.
void FindThumb(const Picture& pic, Result& result) {
    u32 best_start = 0, best_length = 0, run_start = 0, run_length = 0;
    for (u32 y = 222; y <= 989; ++y) {
        const Seen track = pic.At(1016, y);
        const Seen a = pic.At(1029, y), b = pic.At(1032, y), c = pic.At(1036, y);
        bool thumb = IsThumbGrey(a) && IsThumbGrey(b) && IsThumbGrey(c);
        if (thumb) {
            const int lowest = std::min({std::min({a.r, a.g, a.b}), std::min({b.r, b.g, b.b}),
                                         std::min({c.r, c.g, c.b})});
            // The thumb's darkest channel must exceed the track's brightest by 20, so a bar that
            // is evenly grey all over is not taken for a thumb.
            thumb = lowest >= std::max({track.r, track.g, track.b}) + 20;
        }
        if (thumb) {
            if (run_length == 0) {
                run_start = y;
            }
            ++run_length;
            if (run_length > best_length) {
                best_start = run_start;
                best_length = run_length;
            }
        } else {
            run_length = 0;
        }
    }
    if (best_length > 7) {
        result.thumbTop = static_cast<float>(best_start);
        result.thumbBottom = static_cast<float>(best_start + best_length);
    }
}

// Looks for a selection frame by its small highlighted corner marks: solid 3x3 spots are clustered
// into boxes, large boxes are dropped, and the best pair of opposite corners becomes the frame.
// The caller holds analysis_lock, since the bitmap is shared and reused between analyses.
void FindTreeFrame(const Picture& pic, Result& result) {
    tree_bitmap.assign(size_t{TreeWidth} * TreeHeight, 0);
    for (u32 y = 0; y < TreeHeight; ++y) {
        for (u32 x = 0; x < TreeWidth; ++x) {
            tree_bitmap[size_t{y} * TreeWidth + x] =
                IsHighlight(pic.At(TreeLeft + x, TreeTop + y)) ? 1 : 0;
        }
    }
    const auto set = [](u32 bx, u32 by) { return tree_bitmap[size_t{by} * TreeWidth + bx] != 0; };
    std::vector<Box> boxes;
    u32 hits = 0;
    for (u32 by = 0; by + 2 < TreeHeight; ++by) {
        for (u32 bx = 0; bx + 2 < TreeWidth; ++bx) {
            if (!set(bx, by) || !set(bx + 1, by) || !set(bx + 2, by) || !set(bx, by + 1) ||
                !set(bx + 1, by + 1) || !set(bx + 2, by + 1) || !set(bx, by + 2) ||
                !set(bx + 1, by + 2) || !set(bx + 2, by + 2)) {
                continue;
            }
            if (++hits > MaxTreeHits) {
                return;
            }
            const int hx = static_cast<int>(TreeLeft + bx);
            const int hy = static_cast<int>(TreeTop + by);
            // A spot joins the first box within 8 pixels on both axes. Beside a box ending at x
            // 103, a spot at 111 still joins and one at 112 does not.
            const auto taker = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) {
                return hx + 8 >= b.x0 && b.x1 + 8 >= hx && hy + 8 >= b.y0 && b.y1 + 8 >= hy;
            });
            if (taker != boxes.end()) {
                taker->x0 = std::min(taker->x0, hx);
                taker->y0 = std::min(taker->y0, hy);
                taker->x1 = std::max(taker->x1, hx + 3);
                taker->y1 = std::max(taker->y1, hy + 3);
            } else if (boxes.size() == MaxTreeBoxes) {
                return;
            } else {
                boxes.push_back({hx, hy, hx + 3, hy + 3});
            }
        }
    }
    // Corner marks are at most 16 pixels a side; highlighted text or filled areas grow larger and
    // go. This comes before the pairing, which keeps pointers into boxes and needs the vector
    // unchanged from then on.
    std::erase_if(boxes, [](const Box& b) { return b.x1 - b.x0 > 16 || b.y1 - b.y0 > 16; });
    int best_score = 0;
    const Box* best_a = nullptr;
    const Box* best_b = nullptr;
    for (const Box& a : boxes) {
        for (const Box& b : boxes) {
            const int dx = b.x0 - a.x0;
            const int dy = b.y0 - a.y0;
            // Box a is tried as the top left corner and b as the bottom right. The minimum
            // distances also rule out pairing a box with itself.
            if (dx < 60 || dx > 700 || dy < 40 || dy > 320) {
                continue;
            }
            int score = 2;
            // Adds a point for each box near the top right or bottom left corner. Neither a nor b
            // can score here, being at least 60 and 40 pixels apart, so the 3 required below means
            // a third corner was seen.
            for (const Box& s : boxes) {
                if ((std::abs(s.x0 - b.x0) <= 6 && std::abs(s.y0 - a.y0) <= 6) ||
                    (std::abs(s.x0 - a.x0) <= 6 && std::abs(s.y0 - b.y0) <= 6)) {
                    ++score;
                }
            }
            if (score > best_score) {
                best_score = score;
                best_a = &a;
                best_b = &b;
            }
        }
    }
    if (best_score < 3) {
        return;
    }
    // Grows the frame by 6 pixels on each side: corners starting at (200, 150) and ending at (503,
    // 303) give 194, 144 to 509, 309.
    result.treeFrame = {static_cast<u32>(std::max(best_a->x0, 6) - 6),
                        static_cast<u32>(std::max(best_a->y0, 6) - 6),
                        static_cast<u32>(best_b->x1 + 6), static_cast<u32>(best_b->y1 + 6)};
    result.treeSelected = true;
}

// Logs when the outcome differs from the last one remembered, up to a fixed number of changes. The
// memory and the count advance even when the Info level is off. Runs under analysis_lock.
void LogChanges(const Result& result, const std::vector<TextLine>& lines, u32 width, u32 height,
                PixelOrder order, u32 zone1, u32 zone2) {
    const auto row_count = static_cast<s64>(result.rows.size());
    if (log_memory.changes < MaxLoggedChanges &&
        (row_count != log_memory.row_count || result.selectedRow != log_memory.selected_row ||
         result.diagram != log_memory.diagram)) {
        log_memory.row_count = row_count;
        log_memory.selected_row = result.selectedRow;
        log_memory.diagram = result.diagram;
        ++log_memory.changes;
        if (Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info)) {
            std::string detail;
            for (size_t i = 0; i < std::min<size_t>(lines.size(), 16); ++i) {
                const TextLine& l = lines[i];
                detail += fmt::format(" [y{} h{} x{} b{} g{} v{}]", l.top, l.bottom - l.top + 1,
                                      l.leftMinX, l.leftInk, l.leftHighlight, l.rightInk);
            }
            LOG_INFO(Render_Vulkan,
                     "Menu probe: {}x{} {} copy, {} text lines, {} rows, row {} selected, "
                     "diagram {} ({}/{}), scroll thumb y {}-{}:{}",
                     width, height, order == PixelOrder::Bgra ? "BGRA" : "RGBA", lines.size(),
                     result.rows.size(), result.selectedRow, result.diagram, zone1, zone2,
                     result.thumbTop, result.thumbBottom, detail);
            LOG_INFO(Render_Vulkan,
                     "Menu probe: prompt boxes L2 {} R2 {} details {} options {} back {}",
                     result.promptL2, result.promptR2, result.promptDetails,
                     result.promptOptions, result.promptBack);
        }
    }
    if (log_memory.tree_changes < MaxLoggedTreeChanges &&
        result.treeSelected != log_memory.tree_selected) {
        log_memory.tree_selected = result.treeSelected;
        ++log_memory.tree_changes;
        const TreeFrame& f = result.treeFrame;
        LOG_INFO(Render_Vulkan, "Menu probe: tree selected {} [{},{} {}x{}]", result.treeSelected,
                 f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
    }
}

} // namespace

void Analyse(std::span<const u8> buffer, u32 width, u32 height, u32 pitch, PixelOrder order,
             float xScale, float yScale) {
    AnalyseAt(buffer, width, height, pitch, order, xScale, yScale, Common::SteadyNowNs());
}

void AnalyseAt(std::span<const u8> buffer, u32 width, u32 height, u32 pitch, PixelOrder order,
               float xScale, float yScale, s64 now_ns) {
    // The order of the tests matters: a pitch not below a nonzero width is itself nonzero, so the
    // division is defined, and dividing the size avoids a product that could overflow. On a
    // refusal nothing is published and the previous result stays until it expires.
    if (width == 0 || height == 0 || pitch < width ||
        buffer.size() / 4 / pitch < height) {
        return;
    }
    std::scoped_lock analysis{analysis_lock};
    const Picture pic{buffer, width, height, pitch, order, xScale, yScale};
    Result result;

    std::vector<ScanLine> scan(ListBottom - ListTop + 1);
    for (u32 y = ListTop; y <= ListBottom; ++y) {
        ScanLine& s = scan[y - ListTop];
        for (u32 x = ListLeft; x <= ListRight; ++x) {
            const Seen p = pic.At(x, y);
            if (!IsInk(p)) {
                continue;
            }
            if (x < ListSplit) {
                ++s.leftInk;
                s.leftHighlight += IsHighlight(p) ? 1 : 0;
                s.leftMinX = std::min(s.leftMinX, x);
            } else {
                ++s.rightInk;
                s.rightMinX = std::min(s.rightMinX, x);
                s.rightMaxX = std::max(s.rightMaxX, x);
            }
        }
    }

    const u32 zone1 = CountInk(pic, 1100, 1249, 395, 479);
    const u32 zone2 = CountInk(pic, 1650, 1799, 395, 659);
    result.diagram = zone2 >= 150 && zone1 >= 30;

    const std::vector<TextLine> lines = GroupLines(scan);
    result.timeNs = now_ns;

    result.promptL2 = BoxHoldsInk(pic, 0, 30, 262, 95);
    result.promptR2 = BoxHoldsInk(pic, 1656, 30, 1920, 95);
    result.promptDetails = BoxHoldsInk(pic, 0, 990, 268, 1047);
    result.promptOptions = BoxHoldsInk(pic, 1541, 990, 1916, 1047);
    result.promptBack = BoxHoldsInk(pic, 1636, 938, 1912, 996);

    // Two blocks of 4 rows by 8 cells, at indices 0 to 31 and 32 to 63. Multiplying before
    // dividing keeps neighbouring cells flush though 330 is no multiple of 8: cell 3 covers
    // columns 1343 to 1384 and cell 4 starts at 1385.
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 8; ++c) {
            result.cells[8 * r + c] = CellMean(pic, 1220 + 330 * c / 8, 1220 + 330 * (c + 1) / 8,
                                               250 + 50 * r, 300 + 50 * r);
            result.cells[32 + 8 * r + c] =
                CellMean(pic, 1265 + 395 * c / 8, 1265 + 395 * (c + 1) / 8, 460 + 50 * r,
                         510 + 50 * r);
        }
    }

    std::optional<u32> span_start;
    u32 last = 0;
    for (u32 x = 700; x < RefWidth; ++x) {
        bool inked = false;
        for (u32 y = 1002; y <= 1034 && !inked; y += 2) {
            inked = IsInk(pic.At(x, y));
        }
        if (inked) {
            if (!span_start) {
                span_start = x;
            }
            last = x;
        } else if (span_start && x - last >= 23) {
            result.footerSpans.emplace_back(*span_start, last + 1);
            span_start.reset();
        }
    }
    // A span that reaches close to the right edge has no wide gap after it and is added here.
    if (span_start) {
        result.footerSpans.emplace_back(*span_start, last + 1);
    }

    FindThumb(pic, result);
    FindTreeFrame(pic, result);

    s32 line_counter = -1;
    for (const TextLine& line : lines) {
        if (line.leftMinX < 370 || line.leftMinX > 445) {
            continue;
        }
        // Lines starting at columns 370 to 399 take a number but make no row, so lineIndex can run
        // ahead of the row's index. Lines starting at 380, 410 and 412 give two rows with line
        // indices 1 and 2.
        ++line_counter;
        if (line.leftMinX < 400) {
            continue;
        }
        Row row;
        row.top = static_cast<float>(line.top);
        row.bottom = static_cast<float>(line.bottom);
        row.hasValue = line.rightInk >= 6;
        if (row.hasValue) {
            row.valueLeft = static_cast<float>(line.rightMinX);
            row.valueRight = static_cast<float>(line.rightMaxX + 1);
        }
        row.lineIndex = line_counter;
        // At least half of the label's ink must be highlighted: 150 of 300 pixels selects the row,
        // 149 does not. The index is taken before the push, and the last matching row wins.
        if (line.leftHighlight >= 6 && 2 * line.leftHighlight >= line.leftInk) {
            result.selectedRow = static_cast<s32>(result.rows.size());
        }
        result.rows.push_back(row);
    }

    LogChanges(result, lines, width, height, order, zone1, zone2);
    // Two rows or fewer do not count as a list. The selection is cleared along with them so that
    // it cannot index an empty vector; the log above has already seen the raw rows.
    if (result.rows.size() <= 2) {
        result.rows.clear();
        result.selectedRow = -1;
    }

    Publish(std::move(result));
}

void Publish(Result result) {
    std::scoped_lock publish{probe_lock};
    published = std::move(result);
    has_result = true;
}

std::optional<Result> LatestResult() {
    return LatestResultAt(Common::SteadyNowNs());
}

std::optional<Result> LatestResultAt(s64 now_ns) {
    std::scoped_lock lock{probe_lock};
    // An age of exactly ResultLifetimeNs still counts as fresh.
    if (!has_result || now_ns - published.timeNs > ResultLifetimeNs) {
        return std::nullopt;
    }
    return published;
}

void ResetProbe() {
    {
        // The inner scope releases analysis_lock before probe_lock is taken. Clearing the log
        // memory also renews the limits on logged changes.
        std::scoped_lock analysis{analysis_lock};
        log_memory = {};
    }
    std::scoped_lock lock{probe_lock};
    published = {};
    has_result = false;
}

} // namespace Render::MenuProbe
