/*
 * Works out from the probe's latest picture what the mouse points at in the game's menu, draws the
 * highlights and moves the game's selection there. Draw is the frame's entry: it checks that menu
 * mode is active, classifies the menu, fetches a probe result and passes it through the row,
 * hotspot and card steps. Their findings go into the shared atomics that the click handlers read.
 * Rows are steered by the first method that works: the game's own focus, a direct jump by line, or
 * a run of D-pad taps. SyncPauseAt is separate from the drawing and asks the window to enter or
 * leave menu mode as the game clock stops and runs.
 */
#include "imgui/game_menu_mouse_layer.h"

#include <SDL.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <fmt/format.h>
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/perf_counters.h"
#include "common/thread.h"
#include "core/game_clock.h"
#include "core/game_ui.h"
#include "imgui/game_menu_mouse.h"
#include "imgui/imgui_state.h"
#include "imgui/overlay_style.h"
#include "imgui/pc_settings/pc_settings.h"
#include "imgui/pc_settings/settings_window.h"
#include "input/controller.h"
#include "render/live_settings.h"
#include "sdl_window/prompt_switch.h"

namespace ImGui::GameMenuMouse {

namespace {

using Render::MenuProbe::Result;

constexpr s64 Ms = 1'000'000;
constexpr u32 ButtonL2 = 0x100;
constexpr u32 ButtonR2 = 0x200;
constexpr u32 DpadUp = 0x10;
constexpr u32 DpadDown = 0x40;

// Events the window acts on.
constexpr u32 LeaveMenuModeEvent = 0x8011;
// These numbers lie in SDL's range for application events, which starts at 0x8000.
constexpr u32 EnterMenuModeEvent = 0x8012;
constexpr u32 CardModeChangedEvent = 0x8013;

// Null in normal running. When set, Now() and Request() use these instead of the steady clock and
// SDL's event queue.
s64 (*g_clock)() = nullptr;
void (*g_sink)(u32) = nullptr;

s64 Now() {
    return g_clock != nullptr ? g_clock() : Common::SteadyNowNs();
}

u64 FlipCount() {
    return Common::Perf::FrameCounter().load(std::memory_order_relaxed);
}

void Request(u32 type) {
    if (g_sink != nullptr) {
        g_sink(type);
        return;
    }
    // Sent through SDL's queue because the window acts on it in its own event thread, and
    // SDL_PushEvent may be called from other threads.
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
}

void HoldOffAtLeast(s64 until) {
    // Raises the hold-off and leaves a later one alone, so a short wait can't cut off the
    // unlimited one of a tap run or a direct move.
    s64 current = holdOffUntil.load(std::memory_order_relaxed);
    while (current < until &&
           !holdOffUntil.compare_exchange_weak(current, until, std::memory_order_acq_rel)) {
    }
}

/// A button pressed now and let go 40 ms later; steering distrusts what it sees meanwhile.
void Tap(u32 button) {
    SetButton(button, true);
    ReleaseButtonAfter(button, TapMs);
    // Now() is used here so that a replaced clock governs the hold-off as well.
    HoldOffAtLeast(Now() + TapHoldOffNs);
}

ImU32 Amber(float alpha) {
    // Adding 0.5 rounds to the nearest step: alpha 0.5 gives 128, stored in the top byte where
    // ImGui keeps it.
    const auto a = static_cast<u32>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
    return (AccentColor & 0x00FFFFFFu) | (a << 24);
}
ImU32 WithAlpha(u32 rgb, float alpha) {
    const auto a = static_cast<u32>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
    // The low 24 bits pass through unchanged, so the colour must already be in ImGui's byte order.
    return (rgb & 0x00FFFFFFu) | (a << 24);
}

struct Rect {
    float x0, y0, x1, y1;
    // The right and bottom edges are excluded, so regions that touch don't share points: at y =
    // 455 the pointer is on the lower card and no longer on the upper one.
    bool Contains(ImVec2 p) const { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; }
};

// Corner prompts: L2, R2, cross ("details"), triangle ("options"), circle ("back").
constexpr std::array<Rect, 5> HotspotRects{{{0, 30, 262, 95},
                                         {1656, 30, 1920, 95},
                                         {0, 990, 268, 1047},
                                         {1541, 990, 1916, 1047},
                                         {1636, 938, 1912, 996}}};
// The pause screen's card regions: the large area, the upper card, the lower card.
constexpr std::array<Rect, 3> CardRegions{{{110, 95, 1170, 995},
                                            {1215, 240, 1555, 455},
                                            {1260, 455, 1665, 858}}};

// The index order is that of HotspotRects and of the hoveredHotspot values; the three must change
// together.
bool PromptFlag(const Result& r, int index) {
    switch (index) {
    case 0:
        return r.promptL2;
    case 1:
        return r.promptR2;
    case 2:
        return r.promptDetails;
    case 3:
        return r.promptOptions;
    default:
        return r.promptBack;
    }
}

// The menu kind, with the last kind kept while the snapshot is briefly missing.
struct KindMemory {
    MenuKind kind = MenuKind::Other;
    // Time of the last valid menu snapshot.
    s64 snapshot_ns = 0;
};
KindMemory g_kind;

// The game-clock follower's memory (frame preparation's thread only).
struct ClockMemory {
    bool stopped = false;
    bool menu_mode = false;
    // Time of the last change of the clock state or of menu mode; both requests are delayed from
    // here.
    s64 change_ns = 0;
    u32 changes_logged = 0;
    // These two limit the requests to one of each kind per change.
    bool leave_sent = false;
    bool enter_sent = false;
    bool follow_logged = false;
    // Start of the present unbroken stay on page A with the clock stopped. The minimum value means
    // that no step has run yet.
    s64 page_a_start = std::numeric_limits<s64>::min();
};
ClockMemory g_clock_memory;

// A pause-screen card switch waiting to be confirmed by the probe's colour cells.
struct CardSwitch {
    // The clicked region, 1 for the upper and 2 for the lower card, or -1 when no switch is under
    // way.
    int pending = -1;
    // Colours of the clicked card and of the other one, taken before the button was pressed.
    std::array<float, 96> clicked{};
    std::array<float, 96> other{};
    // Both grids of the last result, the upper card's 96 values first.
    std::array<float, 192> previous{};
    s64 click_ns = 0;
    s64 last_result_ns = 0;
    int settled = 0;
    bool retried = false;
    std::array<u32, 2> buttons{ButtonL2, ButtonR2}; ///< for the upper and the lower card
};
CardSwitch g_card;

// Flattens one card's 32 cells of three channels: for grid 1, cell 5 and channel 2, cells[37][2]
// goes to out[17].
std::array<float, 96> Grid(const Result& r, int grid) {
    std::array<float, 96> out{};
    for (int i = 0; i < 32; ++i) {
        for (int c = 0; c < 3; ++c) {
            out[i * 3 + c] = r.cells[grid * 32 + i][c];
        }
    }
    return out;
}
float MeanDifference(const std::array<float, 96>& a, const std::array<float, 96>& b) {
    float sum = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(a[i] - b[i]);
    }
    return sum / static_cast<float>(a.size());
}

void EndCardMode(const char* log) {
    // The exchange makes the log line and the event happen once, although callers run this every
    // frame.
    if (cardMode.exchange(false)) {
        if (log != nullptr) {
            LOG_INFO(Frontend, "{}", log);
        }
        Request(CardModeChangedEvent);
    }
}

void ClearHover() {
    scrollZone = false;
    rowHovered = false;
    onValue = false;
    leftHalf = false;
    hoveredIsSelected = false;
    steerRequest = false;
    hoveredCardRegion = -1;
    hoveredHotspot = -1;
    currentRow = -1;
}

} // namespace

Canvas CanvasFor(ImVec2 pos, ImVec2 size) {
    Canvas c;
    // The smaller ratio fits the whole canvas into the view, and the rest is split evenly. A 2560
    // x 1080 view has scale 1 and its origin at x = 320.
    c.scale = std::min(size.y / 1080.0f, size.x / 1920.0f);
    // Written as a negation so that a NaN is replaced too, not just zero and negative sizes.
    if (!(c.scale > 0.0f)) {
        c.scale = 1.0f;
    }
    c.origin = {pos.x + (size.x - c.scale * 1920.0f) / 2.0f,
                pos.y + (size.y - c.scale * 1080.0f) / 2.0f};
    return c;
}

MenuKind ClassifyMenu(s64 now_ns) {
    const ::Core::GameUi::MenuState state = ::Core::GameUi::ReadMenuState();
    if (!state.valid) {
        // The last kind is kept for less than 500 ms after the last valid snapshot; from 500 ms on
        // the menu counts as Other.
        if (now_ns - g_kind.snapshot_ns > 500 * Ms - 1) {
            g_kind.kind = MenuKind::Other;
        }
        return g_kind.kind;
    }
    g_kind.snapshot_ns = now_ns;
    // The names cross here: IsPauseScreen() yields OptionsList, while MenuKind::PauseScreen stands
    // for PageB with a nonzero mask_0x10. PageB with a zero mask is an opened card. The order
    // matters, since the first match wins.
    if (::Core::GameUi::IsPauseScreen()) {
        g_kind.kind = MenuKind::OptionsList;
    } else if (state.page == ::Core::GameUi::PageB && state.mask_0x10 != 0) {
        g_kind.kind = MenuKind::PauseScreen;
    } else if (state.page == ::Core::GameUi::PageB) {
        g_kind.kind = MenuKind::Card;
    } else {
        g_kind.kind = MenuKind::Other;
    }
    return g_kind.kind;
}

bool MenuMouseActive(u64 frame, bool check_title) {
    if (check_title) {
        const std::string_view serial = Common::ElfInfo::Instance().GameSerial();
        if (serial != "CUSA51807" && serial != "CUSA51826") {
            return false;
        }
    }
    if (!menuMode.load(std::memory_order_relaxed)) {
        return false;
    }
    // Once the latch is set, menu mode alone is not enough: the clock must also stand still.
    if (followClock.load(std::memory_order_relaxed) &&
        !clockStopped.load(std::memory_order_relaxed)) {
        return false;
    }
    const u64 seen = Render::LiveSettings::menu_seen_frame.load(std::memory_order_relaxed);
    // Zero means that no menu was seen yet. A menu last seen in frame 100 keeps the mouse active
    // up to frame 102. Adding on the left avoids an unsigned subtraction that could wrap.
    return seen != 0 && seen + 2 >= frame;
}

// What one layer keeps from frame to frame (the overlay frame's thread only).
struct GameMenuMouseLayer::Impl {
    // Corner prompts seen in consecutive probe results, and the last result counted.
    std::array<int, 5> prompt_runs{};
    // The same probe result can come back on several frames; its time tells a new one from a
    // repeat.
    s64 last_counted_ns = -1;
    s64 footer_spans_logged = -1;
    // Card mode's cursor check: results counted, and those with a tree frame.
    int tree_results = 0;
    int tree_frames = 0;
    s64 tree_last_ns = -1;
    // The hover band and the controls panel.
    float band_top = 0.0f, band_bottom = 0.0f, band_fade = 0.0f, band_time = 0.0f;
    float panel_fade = 0.0f;
    // List bookkeeping.
    std::vector<Render::MenuProbe::Row> kept_rows;
    s32 kept_selected = -1;
    s64 kept_ns = 0;
    std::vector<float> remembered_tops;
    // Number of results in a row whose rows stayed in place, and the time of the last result whose
    // rows did not.
    int stable = 0;
    s64 rows_changed_ns = 0;
    s64 list_last_ns = -1;
    bool grabbed = false;
    // Distance from the thumb's top to the pointer, kept through the drag so that the thumb
    // doesn't jump when grabbed.
    float grab_offset = 0.0f;
    s32 hovered_row = -1;
    ImVec2 last_pointer{-1.0f, -1.0f};
    // Tap steering.
    s64 rest_since = -1;
    int direction = 0;
    s32 run_start = -1;
    // Taps planned for the whole run, including those already issued; less tapsLeft it gives the
    // number issued.
    s32 run_size = 0;
    int repeats = 0;
    s32 last_run_row = -1;
    float last_run_top = -1.0f;
    int tap_count = 0;
    u32 tap_logs = 0;
    // Direct steering: the options script's selected line, the offset between lines and the
    // probe's row lines, and the move under way.
    bool offset_valid = false;
    // The script's line number minus the probe's lineIndex for the same row. It holds as long as
    // the rows stay where they were when it was measured.
    s64 line_offset = 0;
    s64 offset_ns = 0;
    s64 last_line = -1;
    s64 line_changed_ns = 0;
    int unread_frames = 0;
    u32 direct_logs = 0;
    bool direct_active = false;
    bool down_held = false;
    s64 direct_target = 0;
    s64 direct_start = 0;
    int direct_presses = 0;
    s64 direct_time = 0;
    // The hovered row already dealt with, so a resting pointer doesn't start the same move again.
    s32 last_hovered = -1;
    // Thumb drag.
    bool step_pending = false;
    s64 line_before_step = 0;
    float thumb_before_step = 0.0f;
    // Reference pixels the thumb travels per line, learned from the steps of a drag; 0 until the
    // first one is measured.
    float pitch_estimate = 0.0f;
    s64 last_step_ns = 0;
    // PC Settings value labels.
    std::vector<::Core::GameUi::PcLine> labels;
    s64 labels_ns = -1;
    std::vector<std::pair<float, s64>> label_map;
    bool tracking = false;
    s64 label_offset = 0;
    float shift = 0.0f;
    float shift_speed = 0.0f;
    s64 match_ns = 0;
    s64 labels_last_ns = -1;
    float label_fade = 0.0f;
    struct HitBox {
        float top, bottom, left, right;
    };
    std::vector<HitBox> hit_boxes;
    // Native steering: the decision taken once per menu.
    enum class NativeDecision { Pending, Pointer, Taps };
    NativeDecision native_decision = NativeDecision::Pending;
    u64 native_menu = 0;
    u32 native_generation = 0;
    s64 native_target = -1;
    u32 native_logs = 0;

    void Reset() {
        // Comes first among the clean-ups that matter to the game: a Down button still held and a
        // changed line step would otherwise outlast the menu.
        EndDirectMove(Now());
        EndCardMode("Menu mouse: skill tree off (menu left)");
        ClearHover();
        band_fade = 0.0f;
    }

    void CountPrompts(const Result& r) {
        if (r.timeNs == last_counted_ns) {
            return;
        }
        last_counted_ns = r.timeNs;
        for (int i = 0; i < 5; ++i) {
            // One result without the prompt starts the count again from zero.
            prompt_runs[i] = PromptFlag(r, i) ? prompt_runs[i] + 1 : 0;
        }
    }

    void CursorCheck(const std::optional<Result>& r) {
        // Samples the first 12 distinct results after card mode starts. Draw then decides from
        // them whether an arrow of its own is needed.
        if (r && r->timeNs != tree_last_ns && tree_results < 12) {
            tree_last_ns = r->timeNs;
            ++tree_results;
            tree_frames += r->treeSelected ? 1 : 0;
        }
    }

    void Outline(ImDrawList* dl, const Canvas& c, Rect r, float pulse) const {
        dl->AddRect(c.ToScreen({r.x0, r.y0}), c.ToScreen({r.x1, r.y1}), Amber(pulse), 0.0f, 0,
                    std::max(1.5f, 2.0f * c.scale));
    }

    void Hotspots(ImDrawList* dl, const Canvas& c, const Result& r, MenuKind kind, ImVec2 p,
                  float pulse) {
        // On an opened card a prompt must show in five results running before it can be hovered;
        // elsewhere one is enough.
        const auto stable = [&](int i) { return kind != MenuKind::Card || prompt_runs[i] > 4; };
        const auto on = [&](int i) { return HotspotRects[i].Contains(p) && PromptFlag(r, i); };
        int v = -1;
        if (kind != MenuKind::OptionsList && on(0) && stable(0)) {
            v = 0;
        }
        if (kind != MenuKind::OptionsList && on(1) && stable(1)) {
            v = 1;
        }
        if (on(2) && stable(2)) {
            v = 2;
        }
        if ((kind == MenuKind::Other || kind == MenuKind::PauseScreen) && on(3) && stable(3)) {
            v = 3;
        }
        if (kind == MenuKind::PauseScreen) {
            v = FooterPrompts(dl, c, r, p, v, pulse);
        } else {
            // Tested after triangle because the two rectangles overlap from y = 990 to 996. With
            // both prompts shown, circle wins there.
            if (on(4) && stable(4)) {
                v = 4;
            }
            pcPromptHovered = false;
        }
        // Without footer spans the lower-left prompt is taken as "back", so a click sends circle
        // instead of cross. The highlight still uses v, and so stays on the lower-left rectangle.
        hoveredHotspot = (v == 2 && r.footerSpans.empty()) ? 4 : v;
        if (v >= 0 && v != 3) {
            const Rect& h = HotspotRects[v];
            dl->AddRectFilled(c.ToScreen({h.x0, h.y0}), c.ToScreen({h.x1, h.y1}),
                              Amber(0.12f * pulse));
            Outline(dl, c, h, pulse);
        }
    }

    int FooterPrompts(ImDrawList* dl, const Canvas& c, const Result& r, ImVec2 p, int v,
                      float pulse) {
        const auto& spans = r.footerSpans;
        // Two spans are the least that can hold the options prompt and the PC prompt after it.
        // Otherwise the fixed rectangles' answer is passed on unchanged.
        if (!::Core::GameUi::GetHook().PcPromptShown() || spans.size() < 2) {
            pcPromptHovered = false;
            return v;
        }
        // The second span from the right is the fallback. The search starts there too and runs
        // leftwards for a width of 185 to 225, and skipping the last span guarantees that options
        // + 1 exists.
        size_t options = spans.size() - 2;
        for (size_t i = spans.size() - 1; i-- > 0;) {
            const u32 width = spans[i].second - spans[i].first;
            if (width >= 185 && width <= 225) {
                options = i;
                break;
            }
        }
        const auto& o = spans[options];
        const auto& pc = spans[options + 1];
        float pc_left = static_cast<float>(pc.first) - 12.0f;
        const float pc_right = static_cast<float>(pc.second) + 12.0f;
        // A PC span reaching the right edge gets a wider hit area that begins 14 pixels after the
        // options prompt. With options ending at 1600 and PC at 1700-1915, the left side moves
        // from 1688 to 1614.
        if (pc.second >= 1910 && static_cast<float>(o.second) + 14.0f < pc_left) {
            pc_left = static_cast<float>(o.second) + 14.0f;
        }
        const float o_left = static_cast<float>(o.first) - 12.0f;
        const float o_right = static_cast<float>(o.second) + 12.0f;
        const bool in_band = p.y >= 990.0f && p.y <= 1047.0f;
        pcPromptHovered = false;
        if (in_band && p.x >= pc_left && p.x <= pc_right) {
            pcPromptHovered = true;
            v = -1;
            Outline(dl, c, {pc_left, 990, pc_right, 1047}, pulse);
        } else if (in_band && p.x >= o_left && p.x <= o_right) {
            v = 3;
            Outline(dl, c, {o_left, 990, o_right, 1047}, pulse);
        } else if (v == 3) {
            // The fixed triangle rectangle matched but the measured span did not; the measured one
            // decides.
            v = -1;
        }
        // Logged when the number of spans changes, not on every frame.
        if (static_cast<s64>(spans.size()) != footer_spans_logged) {
            footer_spans_logged = static_cast<s64>(spans.size());
            std::string all;
            for (const auto& [a, b] : spans) {
                all += fmt::format(" {}-{}", a, b);
            }
            LOG_INFO(Frontend, "Menu mouse: pause screen prompts: options {}-{}, PC {}-{}, all{}",
                     o.first, o.second, pc.first, pc.second, all);
        }
        return v;
    }

    void CardRegionsAndSwitch(ImDrawList* dl, const Canvas& c, const Result& r, MenuKind kind,
                              ImVec2 p, s64 now, float pulse) {
        int region = -1;
        if (kind == MenuKind::PauseScreen && !cardMode && hoveredHotspot < 0 && !pcPromptHovered) {
            for (const int i : {2, 1, 0}) {
                if (CardRegions[i].Contains(p)) {
                    region = i;
                    break;
                }
            }
            if (region >= 0 && g_card.pending < 0) {
                Outline(dl, c, CardRegions[region], pulse);
            }
        }
        hoveredCardRegion = region;

        // The click is taken out even when it can't be used, so one made during a pending switch
        // is dropped and not replayed afterwards.
        const int clicked = pendingCardClick.exchange(-1);
        if (clicked >= 1 && !cardMode && g_card.pending < 0) {
            g_card.pending = clicked;
            // Grid 0 belongs to the upper card and grid 1 to the lower. Both must be stored before
            // the tap, while the cards are still in their old places.
            g_card.clicked = Grid(r, clicked == 1 ? 0 : 1);
            g_card.other = Grid(r, clicked == 1 ? 1 : 0);
            g_card.previous.fill(0.0f);
            g_card.settled = 0;
            g_card.retried = false;
            g_card.click_ns = now;
            Tap(g_card.buttons[clicked - 1]);
        }
        // Goes on with new results only; comparing a result with itself would look like a stack
        // that has settled.
        if (g_card.pending < 0 || r.timeNs == g_card.last_result_ns) {
            return;
        }
        g_card.last_result_ns = r.timeNs;
        if (now - g_card.click_ns > 3000 * Ms) {
            LOG_INFO(Frontend, "Menu mouse: card switch not confirmed (the stack never settled)");
            g_card.pending = -1;
            return;
        }
        const auto a = Grid(r, 0);
        const auto b = Grid(r, 1);
        std::array<float, 96> prev_a{}, prev_b{};
        std::copy_n(g_card.previous.begin(), 96, prev_a.begin());
        std::copy_n(g_card.previous.begin() + 96, 96, prev_b.begin());
        // A mean change of 3 or more in either grid means that the cards are still moving. The
        // zeros stored at the click give the first comparison no real picture to match.
        const bool a_moved = MeanDifference(a, prev_a) >= 3.0f;
        const bool b_moved = !a_moved && MeanDifference(b, prev_b) >= 3.0f;
        std::copy(a.begin(), a.end(), g_card.previous.begin());
        std::copy(b.begin(), b.end(), g_card.previous.begin() + 96);
        if (a_moved || b_moved) {
            g_card.settled = 0;
            return;
        }
        // The old count is tested, so the third quiet result in a row is the first to pass, and
        // not before 250 ms after the click.
        const int before = g_card.settled++;
        if (now - g_card.click_ns < 250 * Ms || before < 2) {
            return;
        }
        // Each stored card is compared with both places, since it may have moved from one to the
        // other. The smaller difference tells how well it is still found in the stack.
        const float near = std::min(MeanDifference(g_card.clicked, a),
                                    MeanDifference(g_card.clicked, b));
        const float far = std::min(MeanDifference(g_card.other, a), MeanDifference(g_card.other, b));
        const u32 button = g_card.buttons[g_card.pending - 1];
        LOG_INFO(Frontend,
                 "Menu mouse: card {} via {} - stack now like the clicked card {:.1f}, like the "
                 "other {:.1f}",
                 g_card.pending == 1 ? "upper" : "lower", button == ButtonL2 ? "L2" : "R2", near,
                 far);
        // A clicked card that is still in the stack while the other has left it means that the
        // button brought up the wrong one, as with near 2 and far 30. The same button is tapped
        // once more, and the two buttons are swapped for later clicks. The retried flag limits
        // this to one correction per click.
        if (far > near + 8.0f && !g_card.retried) {
            Tap(button);
            std::swap(g_card.buttons[0], g_card.buttons[1]);
            g_card.retried = true;
            g_card.click_ns = now;
            g_card.settled = 0;
        } else {
            g_card.pending = -1;
        }
    }

    void Arrow(ImDrawList* dl, const Canvas& c) const {
        const float s = std::max(0.75f, c.scale);
        const ImVec2 at = c.ToScreen({cursorX.load(), cursorY.load()});
        const ImVec2 shape[] = {{0, 0}, {0, 19}, {4.5f, 14.5f}, {7.5f, 21},
                                {10.5f, 19.5f}, {7.5f, 13.5f}, {13.5f, 13.5f}};
        ImVec2 points[7];
        for (int i = 0; i < 7; ++i) {
            points[i] = {at.x + s * shape[i].x, at.y + s * shape[i].y};
        }
        // The outline is concave: filled as five triangles.
        static constexpr int Triangles[5][3] = {{0, 1, 2}, {0, 2, 5}, {0, 5, 6}, {2, 3, 4}, {2, 4, 5}};
        for (const auto& t : Triangles) {
            dl->AddTriangleFilled(points[t[0]], points[t[1]], points[t[2]], IM_COL32_WHITE);
        }
        dl->AddPolyline(points, 7, IM_COL32_BLACK, ImDrawFlags_Closed, std::max(1.0f, s));
    }

    // Which list row is under the pointer, with the kept rows when the probe briefly finds
    // none; then the D-pad tap steering that moves the game's selection there.
    void ListRows(ImDrawList* dl, const Canvas& c, const Result& r, MenuKind kind, ImVec2 p,
                  s64 now, float dt) {
        std::vector<Render::MenuProbe::Row> rows = r.rows;
        s32 selected = r.selectedRow;
        if (r.timeNs != list_last_ns) {
            list_last_ns = r.timeNs;
            // Rows count as unmoved when their number is the same and no top shifted by more than
            // 1.5 pixels. This runs once per probe result, so `stable` counts pictures, not
            // frames.
            bool same = rows.size() == remembered_tops.size();
            for (size_t i = 0; same && i < rows.size(); ++i) {
                same = std::abs(rows[i].top - remembered_tops[i]) <= 1.5f;
            }
            if (same) {
                ++stable;
            } else {
                stable = 0;
                rows_changed_ns = r.timeNs;
            }
            remembered_tops.clear();
            for (const auto& row : rows) {
                remembered_tops.push_back(row.top);
            }
        }
        if (kind == MenuKind::PauseScreen || kind == MenuKind::Card) {
            // These kinds are not steered by rows, so a button still waiting for a row is dropped
            // with them.
            rows.clear();
            selected = -1;
            steerRequest = false;
            pendingAction = 0;
        } else if (!rows.empty()) {
            // Remembered for 300 ms, so that a few pictures without rows don't make the hover
            // flicker or lose a click.
            kept_rows = rows;
            kept_selected = selected;
            kept_ns = r.timeNs;
        } else if (r.timeNs - kept_ns < 300 * Ms) {
            rows = kept_rows;
            selected = kept_selected;
        }
        if (!steeringBusy) {
            // The selected index is a usable row number only when the probe sees as many rows as
            // the hook captured. While steering was busy in the last frame the value is left
            // alone, because direct steering may have set it from the script's line.
            currentRow = ::Core::GameUi::GetHook().RowCount() == static_cast<s32>(rows.size())
                             ? selected
                             : -1;
        }
        scrollZone = kind == MenuKind::OptionsList && r.thumbTop >= 0.0f && p.x >= 1010.0f &&
                     p.x <= 1056.0f && p.y >= 216.0f && p.y <= 996.0f;

        // The scroll thumb held: no row is hovered meanwhile.
        if (kind == MenuKind::OptionsList && thumbGrab) {
            // The offset is chosen once, when the drag starts. With the thumb at 300-360, a grab
            // at 320 keeps 20 pixels, and a click at 500 beside it takes half the height, 30, so
            // that the thumb centres on the pointer.
            if (!grabbed) {
                grabbed = true;
                if (r.thumbTop < 0.0f) {
                    grab_offset = 20.0f;
                } else if (p.y >= r.thumbTop && p.y <= r.thumbBottom) {
                    grab_offset = p.y - r.thumbTop;
                } else {
                    grab_offset = (r.thumbBottom - r.thumbTop) / 2.0f;
                }
            }
        } else {
            grabbed = false;
        }
        if (kind == MenuKind::OptionsList && r.thumbTop >= 0.0f && (scrollZone || grabbed)) {
            dl->AddRectFilled(c.ToScreen({1025, r.thumbTop}), c.ToScreen({1040, r.thumbBottom}),
                              grabbed ? 0xF218B6F4u : 0x9918B6F4u);
        }

        s32 hovered = -1;
        if (!grabbed && p.x >= 380.0f && p.x <= 1005.0f) {
            for (size_t i = 0; i < rows.size(); ++i) {
                // The 9 pixels of margin let neighbouring rows overlap; the upper one wins because
                // the search stops at the first match.
                if (p.y >= rows[i].top - 9.0f && p.y <= rows[i].bottom + 9.0f) {
                    hovered = static_cast<s32>(i);
                    break;
                }
            }
        }
        if (hovered >= 0) {
            const auto& row = rows[hovered];
            // On the PC Settings page the whole row acts as the value, since its values are drawn
            // by this layer. Elsewhere the row needs a value and the pointer must be at x = 660 or
            // beyond.
            const bool value_row = ::Core::GameUi::OnPauseScreen() || (row.hasValue && p.x >= 660.0f);
            onValue = value_row;
            if (value_row) {
                // The boxes come from the previous frame, because PcLabels rebuilds them later in
                // this one.
                const auto box = std::find_if(hit_boxes.begin(), hit_boxes.end(), [&](const HitBox& b) {
                    return p.y >= b.top && p.y <= b.bottom;
                });
                if (box != hit_boxes.end()) {
                    leftHalf = p.x < (box->left + box->right) / 2.0f && p.x >= box->left - 60.0f;
                } else {
                    // With no measured value extent, the split is the middle of 660..1005, which
                    // is 832.5.
                    leftHalf = row.valueLeft < row.valueRight
                                   ? p.x >= 660.0f && p.x < (row.valueLeft + row.valueRight) / 2.0f
                                   : p.x >= 660.0f && p.x < 832.5f;
                }
            } else {
                leftHalf = false;
            }
            rowHovered = true;
            hoveredIsSelected = hovered == selected;
            // Frozen while a button is waiting, so a clicked row stays the target even if the
            // pointer moves on.
            if (pendingAction == 0) {
                clickY = p.y;
            }
        } else {
            rowHovered = onValue = leftHalf = hoveredIsSelected = false;
        }
        hovered_row = hovered;

        bool handled = false;
        if ((kind == MenuKind::Other || kind == MenuKind::OptionsList) && !grabbed) {
            handled = SteerNative(rows, selected, r, p, now);
        }
        if (kind == MenuKind::OptionsList && !handled) {
            handled = SteerDirect(rows, selected, r, p, now);
        }
        // Tells the click handlers whether native or direct steering is in charge, so that they
        // don't ask for tap steering as well.
        steeringBusy = handled;
        HoverBand(dl, c, rowHovered && hovered >= 0 ? &rows[hovered] : nullptr, dt);
        if (!handled) {
            TapSteering(rows, selected, r, p, now);
        }
        PcLabels(dl, c, rows, selected, r, now, dt);
        // Stored after the steering steps, which compare it with the new position to tell a moving
        // pointer from a resting one.
        last_pointer = p;
    }

    // The game's own focus moved to the item under the pointer, when the hook reports the
    // menu's items and the focused one lies on the probe's highlighted row.
    bool SteerNative(const std::vector<Render::MenuProbe::Row>& rows, s32 selected,
                     const Result& r, ImVec2 p, s64 now) {
        const ::Core::GameUi::MenuState menu = ::Core::GameUi::ReadMenuState();
        if (!menu.valid || menu.items.empty()) {
            return false;
        }
        // A different menu, or a new generation of the same one, needs its own decision.
        if (menu.menu != native_menu || menu.generation != native_generation) {
            native_menu = menu.menu;
            native_generation = menu.generation;
            native_decision = NativeDecision::Pending;
        }
        const auto focused = std::find_if(menu.items.begin(), menu.items.end(),
                                          [](const auto& item) { return item.focused != 0; });
        // Decided once per menu, and from a picture no older than the hold-off; an earlier one
        // could still show the highlight on the previous row.
        if (native_decision == NativeDecision::Pending && focused != menu.items.end() &&
            selected >= 0 && selected < static_cast<s32>(rows.size()) &&
            r.timeNs >= holdOffUntil.load()) {
            const auto& row = rows[selected];
            // The two extents must overlap within 12 pixels. A highlighted row at 400-440 accepts
            // a focused item at 445-480, since 445 is not below 452.
            const bool drives = focused->top <= row.bottom + 12.0f && focused->bottom >= row.top - 12.0f;
            native_decision = drives ? NativeDecision::Pointer : NativeDecision::Taps;
            if (native_logs < 60) {
                ++native_logs;
                LOG_INFO(Frontend,
                         "Menu mouse: menu {:016x} focused rect y {:.1f}-{:.1f}, gold row y "
                         "{:.0f}-{:.0f}: {}",
                         menu.menu, focused->top, focused->bottom, row.top, row.bottom,
                         drives ? "pointer drives the game's focus" : "taps instead");
            }
        }
        const ::Core::GameUi::MenuItem* pointed = nullptr;
        if (native_decision == NativeDecision::Pointer) {
            // Items may lie inside one another, so the smallest one under the pointer is chosen,
            // with 4 pixels of margin on every side.
            float best_area = std::numeric_limits<float>::max();
            for (const auto& item : menu.items) {
                if (!item.reachable || p.x < item.left - 4 || p.x > item.right + 4 ||
                    p.y < item.top - 4 || p.y > item.bottom + 4) {
                    continue;
                }
                const float area = (item.right - item.left) * (item.bottom - item.top);
                if (area < best_area) {
                    best_area = area;
                    pointed = &item;
                }
            }
            if (pointed == nullptr) {
                rowHovered = false;
                hoveredIsSelected = false;
                steerRequest = false;
                // Reports the frame as handled although nothing is pointed at, which keeps the
                // other two methods from moving the selection.
                return true;
            }
        } else {
            // Reached while the decision is pending or went against the pointer. The item is then
            // found by counting rows from the focused one, which needs a known selection.
            if (selected < 0 || focused == menu.items.end() || !focused->reachable ||
                p.x < 380.0f || p.x > 1005.0f) {
                return false;
            }
            if (r.timeNs < holdOffUntil.load()) {
                steerRequest = false;
                return true;
            }
            if (hovered_row < 0) {
                steerRequest = false;
                rowHovered = false;
                hoveredIsSelected = false;
                return true;
            }
            std::vector<const ::Core::GameUi::MenuItem*> order;
            for (const auto& item : menu.items) {
                if (item.reachable) {
                    order.push_back(&item);
                }
            }
            // Brings the items into screen order to match the probe's rows; items with equal tops
            // keep the order they were reported in.
            std::stable_sort(order.begin(), order.end(),
                             [](const auto* a, const auto* b) { return a->top < b->top; });
            const auto at = std::find(order.begin(), order.end(), &*focused);
            // The row distance is applied to the focused item's place: with the focus at 5,
            // selected row 2 and hovered row 4, the pointed item is number 7.
            const s64 index = (at - order.begin()) - selected + hovered_row;
            if (at == order.end() || index < 0 || index >= static_cast<s64>(order.size())) {
                return false;
            }
            pointed = order[static_cast<size_t>(index)];
        }
        steerRequest = false;
        rowHovered = true;
        hoveredIsSelected = pointed->focused != 0;
        // The target changes only when the pointer moves. A resting mouse therefore doesn't pull
        // the focus back after the player has moved it with the keys.
        if (p.x != last_pointer.x || p.y != last_pointer.y) {
            native_target = static_cast<s64>(pointed->id);
        }
        // The focus has arrived, so the target is dropped and a waiting click is carried out. The
        // exchange makes sure that it happens once.
        if (pointed->focused != 0) {
            native_target = -1;
            if (const u32 action = pendingAction.exchange(0); action != 0) {
                DoRowAction(action);
            }
        } else if (static_cast<s64>(pointed->id) == native_target) {
            ::Core::GameUi::SetPointer(menu.menu, menu.generation, pointed->id);
            // Gives the game time to move its highlight before pictures are trusted again.
            HoldOffAtLeast(now + 150 * Ms);
        }
        return true;
    }

    bool BeginDirectMove(s64 target, s64 current, s64 now) {
        if (!::Core::GameUi::SetDownStep(static_cast<u32>(target - current))) {
            return false;
        }
        direct_active = true;
        direct_time = now;
        direct_target = target;
        direct_start = current;
        direct_presses = 0;
        down_held = true;
        // Unlimited while the move runs; EndDirectMove puts a finite time in its place.
        holdOffUntil = std::numeric_limits<s64>::max();
        SetButton(DpadDown, true);
        return true;
    }

    void EndDirectMove(s64 now) {
        // The two flags are separate because the button is up between repeats while the move goes
        // on. With both clear this does nothing, so it can be called on every frame.
        if (down_held) {
            SetButton(DpadDown, false);
            down_held = false;
        }
        if (direct_active) {
            ::Core::GameUi::SetDownStep(1);
            direct_active = false;
            holdOffUntil = now + TapRunHoldOffNs;
        }
    }

    // The options list page: one D-pad Down press with the script's line step set to the
    // distance jumps straight to the pointed line.
    bool SteerDirect(const std::vector<Render::MenuProbe::Row>& rows, s32 selected,
                     const Result& r, ImVec2 p, s64 now) {
        const ::Core::GameUi::OptionsSelection sel = ::Core::GameUi::ReadOptionsSelection();
        if (!sel.read) {
            EndDirectMove(now);
            // For the first 59 unreadable frames the caller is told to wait, which bridges short
            // gaps. From the 60th on, tap steering takes over.
            if (++unread_frames >= 60) {
                if (direct_logs < 80) {
                    ++direct_logs;
                    LOG_INFO(Frontend, "Menu mouse: selection can't be read, D-pad steps");
                }
                return false;
            }
            return true;
        }
        unread_frames = 0;
        const s64 line = sel.line;
        if (line != last_line) {
            last_line = line;
            line_changed_ns = now;
        }
        if (::Core::GameUi::OnPauseScreen()) {
            currentRow = ::Core::GameUi::RowForLine(sel.line);
        }
        if (direct_active) {
            if (line == direct_target) {
                // The button is let go and the line step restored before the clicked action is
                // sent, so that the action meets the menu in its normal state.
                EndDirectMove(now);
                if (const u32 action = pendingAction.exchange(0); action != 0) {
                    DoRowAction(action);
                }
            } else if (line == direct_start && direct_presses < 5) {
                // The line hasn't moved: the press is let go after more than 70 ms and made again
                // after 25 ms. After five repeats, or when the selection lands on a third line,
                // the move is given up.
                if (down_held && now - direct_time > 70 * Ms) {
                    SetButton(DpadDown, false);
                    down_held = false;
                    direct_time = now;
                } else if (!down_held && now - direct_time >= 25 * Ms) {
                    SetButton(DpadDown, true);
                    down_held = true;
                    ++direct_presses;
                    direct_time = now;
                }
            } else {
                if (direct_logs < 80) {
                    ++direct_logs;
                    LOG_INFO(Frontend, "Menu mouse: direct move gave up: line now {}, wanted {}",
                             line, direct_target);
                }
                EndDirectMove(now);
                pendingAction = 0;
                // The move didn't end where the offset said it would, so the offset is measured
                // again before the next jump.
                offset_valid = false;
            }
            return true;
        }
        // Line and highlight are read at different moments, so both must have come to rest: the
        // line for 80 ms, and the picture must be taken more than 50 ms after its last change.
        if (selected >= 0 && selected < static_cast<s32>(rows.size()) &&
            r.timeNs >= holdOffUntil.load() && stable > 0 && now - line_changed_ns > 80 * Ms &&
            r.timeNs - line_changed_ns > 50 * Ms) {
            line_offset = line - rows[selected].lineIndex;
            offset_valid = true;
            offset_ns = r.timeNs;
        }
        // An offset older than the last row movement belongs to another scroll position and is not
        // used.
        if (offset_valid && offset_ns > rows_changed_ns && !rows.empty() && stable > 0) {
            if (hovered_row < 0) {
                last_hovered = -1;
            } else if (TapRunInProgress() ||
                       (hovered_row == last_hovered && pendingAction.load() == 0)) {
                // a tap run is under way, or nothing new to do
            } else {
                last_hovered = hovered_row;
                const s64 target = line_offset + rows[hovered_row].lineIndex;
                if (target != line) {
                    // When the line step can't be set, the frame is left to tap steering.
                    if (!BeginDirectMove(target, line, now)) {
                        return false;
                    }
                } else if (const u32 action = pendingAction.exchange(0); action != 0) {
                    DoRowAction(action);
                }
            }
        } else if (p.x == last_pointer.x && p.y == last_pointer.y) {
            // The rows moved under a resting pointer. The row that is now below it counts as dealt
            // with, so scrolling by other means doesn't drag the selection along.
            last_hovered = hovered_row;
        }
        if (grabbed) {
            DragThumb(rows, r, p, sel, now);
        }
        return true;
    }

    // The scroll thumb dragged: the selection jumps to the line the thumb's place stands for.
    void DragThumb(const std::vector<Render::MenuProbe::Row>& rows, const Result& r, ImVec2 p,
                   const ::Core::GameUi::OptionsSelection& sel, s64 now) {
        // A jump under way must finish first, or the new target would replace the one being waited
        // for.
        if (!sel.read || direct_active) {
            return;
        }
        const s64 line = sel.line;
        if (::Core::GameUi::OnPauseScreen() && ::Core::GameUi::IsPauseScreen()) {
            const float h = r.thumbTop >= 0.0f ? std::max(6.0f, r.thumbBottom - r.thumbTop) : 52.0f;
            // Lowest place of the thumb's top. For the assumed height of 52 this is 922, cut to
            // 921, and a top at 572.5 gives f = 348.5 / 697 = 0.5. The lower bound of 225 keeps
            // the divisor at 1 or more.
            const float e = std::clamp(990.0f - h - 16.0f, 225.0f, 921.0f);
            const float f = std::clamp((p.y - grab_offset - 224.0f) / (e - 224.0f), 0.0f, 1.0f);
            // Only lines that have a row can be chosen, so the thumb's fraction is applied to this
            // list: with 11 such lines, 0.5 picks index 5.
            std::vector<s64> lines;
            const auto list = ::Core::GameUi::ListRows();
            for (u32 j = 0; j < list.size(); ++j) {
                if (::Core::GameUi::RowForLine(j) >= 0) {
                    lines.push_back(j);
                }
            }
            if (!lines.empty()) {
                const s64 target = lines[static_cast<size_t>(
                    std::lround(f * static_cast<float>(lines.size() - 1)))];
                if (target != line) {
                    BeginDirectMove(target, line, now);
                }
            }
            return;
        }
        // Steps are at least 40 ms apart and need a picture from after the hold-off, because the
        // thumb's present place is the base of the next step.
        if (r.thumbTop < 0.0f || r.timeNs < holdOffUntil.load() || r.timeNs - last_step_ns < 40 * Ms) {
            return;
        }
        const float h = std::max(6.0f, r.thumbBottom - r.thumbTop);
        if (step_pending) {
            step_pending = false;
            if (line != line_before_step) {
                // Learns from the last step: a thumb that went from 300 to 330 over 5 lines gives
                // 6 pixels per line, and with an earlier estimate of 10 the mean is 8.
                const float dy = r.thumbTop - thumb_before_step;
                if (std::abs(dy) >= 2.0f) {
                    const float pitch =
                        std::abs(dy / static_cast<float>(line - line_before_step));
                    pitch_estimate = pitch_estimate > 0.0f ? (pitch + pitch_estimate) / 2.0f : pitch;
                } else {
                    // The line changed but the thumb hardly moved, so the estimate was too coarse.
                    // It is halved, down to 2 at the least.
                    pitch_estimate = std::max(2.0f, (pitch_estimate > 0.0f ? pitch_estimate : h) / 2.0f);
                }
            }
        }
        const float target_top = std::clamp(p.y - grab_offset, 222.0f, 990.0f - h);
        const float delta = target_top - r.thumbTop;
        const float pitch = pitch_estimate > 0.0f ? pitch_estimate : h;
        // A dead zone of half a line, and no less than 3 pixels, stops the selection from swinging
        // around the pointer.
        if (std::abs(delta) < std::max(3.0f, pitch / 2.0f)) {
            return;
        }
        // A distance of 50 pixels at 8 per line makes 6 steps; one jump covers at most 48 lines.
        s64 steps = std::clamp<s64>(std::lround(delta / pitch), -48, 48);
        if (steps == 0) {
            steps = delta > 0.0f ? 1 : -1;
        }
        s64 k = std::max<s64>(0, line + steps);
        if (offset_valid && !rows.empty()) {
            const s64 first = line_offset + rows.front().lineIndex;
            const s64 last = line_offset + rows.back().lineIndex;
            const s64 dir = steps > 0 ? 1 : -1;
            for (int skip = 0; skip < 3 && k >= first && k <= last; ++skip) {
                const bool shown = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
                    return line_offset + row.lineIndex == k;
                });
                if (shown) {
                    break;
                }
                k += dir;
            }
        }
        if (k >= 0 && k != line && BeginDirectMove(k, line, now)) {
            // Remembers where the step began, so that the next settled picture can measure the
            // pitch.
            step_pending = true;
            line_before_step = line;
            thumb_before_step = r.thumbTop;
            last_step_ns = now;
        }
    }

    // The PC Settings page: the game cannot draw its rows' values, so they are drawn here,
    // following the rows while the list scrolls.
    void PcLabels(ImDrawList* dl, const Canvas& c, const std::vector<Render::MenuProbe::Row>& rows,
                  s32 selected, const Result& r, s64 now, float dt) {
        // Emptied before the early returns, so a page without labels leaves no old boxes for the
        // next frame's hit test.
        hit_boxes.clear();
        if (!::Core::GameUi::OnPauseScreen()) {
            tracking = false;
            label_fade = 0.0f;
            return;
        }
        if (labels.empty() || now - labels_ns > 100 * Ms) {
            labels = ::Core::GameUi::ListRows();
            labels_ns = now;
        }
        // The same conditions under which direct steering trusts the offset. When they fail
        // because the list is scrolling, the tracking below takes over.
        const bool calibrated = offset_valid && offset_ns > rows_changed_ns && !rows.empty() && stable > 0;
        if (calibrated) {
            // Row positions and their lines at rest; tracking compares every later picture with
            // this one, not with the picture before it.
            label_map.clear();
            for (const auto& row : rows) {
                label_map.emplace_back(row.top, line_offset + row.lineIndex);
            }
            label_offset = line_offset;
            shift = shift_speed = 0.0f;
            match_ns = r.timeNs;
            tracking = true;
        } else if (tracking && r.timeNs != labels_last_ns && !rows.empty()) {
            // Tries the distance between every present row and every remembered one, and counts
            // how many rows fit when moved back by it. With remembered tops at 300, 350 and 400
            // and rows now at 270, 320 and 370, a shift of -30 fits all three while 20 fits only
            // two.
            int best_score = -1;
            float best_d = 0.0f;
            s64 best_offset = 0;
            for (const auto& row : rows) {
                for (const auto& [top, line] : label_map) {
                    if (std::abs(row.top - top) > 450.0f) {
                        continue;
                    }
                    const float d = row.top - top;
                    int score = 0;
                    for (const auto& other : rows) {
                        score += std::any_of(label_map.begin(), label_map.end(), [&](const auto& m) {
                            return std::abs(other.top - d - m.first) <= 3.0f;
                        }) ? 1 : 0;
                    }
                    // Evenly spaced rows can fit several shifts equally well, so a tie goes to the
                    // one nearest the last shift.
                    if (score > best_score ||
                        (score == best_score && std::abs(d - shift) < std::abs(best_d - shift))) {
                        best_score = score;
                        best_d = d;
                        best_offset = line - row.lineIndex;
                    }
                }
            }
            // Needs at least two matching rows and half of those visible, for example 4 of 8.
            // Otherwise the labels fade out and stay away until the next calibration.
            if (best_score < std::max<int>(2, static_cast<int>(rows.size()) / 2)) {
                tracking = false;
            } else {
                // Scroll speed between two matched pictures, used below to place the labels ahead
                // of the picture.
                const double seconds = static_cast<double>(r.timeNs - match_ns) / 1e9;
                shift_speed = seconds > 0.0 ? static_cast<float>((best_d - shift) / seconds) : 0.0f;
                shift = best_d;
                label_offset = best_offset;
                match_ns = r.timeNs;
            }
        }
        labels_last_ns = r.timeNs;
        // A full fade takes 0.12 s in and 0.06 s out, so labels without a match disappear quickly.
        label_fade = std::clamp(label_fade + (tracking ? dt / 0.12f : -dt / 0.06f), 0.0f, 1.0f);
        if (label_fade <= 0.0f || rows.empty()) {
            return;
        }
        // The picture is older than the frame being drawn, so the labels are moved on by its age
        // times the speed: 20 ms at 600 pixels per second make 12 pixels. The age is capped at 40
        // ms to limit a wrong guess.
        const float lead =
            calibrated ? 0.0f
                       : std::min(0.04f, static_cast<float>(now - r.timeNs) / 1e9f) * shift_speed;
        ImFont* font = Core::overlay_font != nullptr ? Core::overlay_font : GetFont();
        const float size = 28.0f * c.scale;
        const ImVec2 mouse = c.ToReference(GetIO().MousePos);
        for (size_t i = 0; i < rows.size(); ++i) {
            const s64 index = label_offset + rows[i].lineIndex;
            if (index < 0 || index >= static_cast<s64>(labels.size()) ||
                labels[static_cast<size_t>(index)].text.empty()) {
                continue;
            }
            const auto& label = labels[static_cast<size_t>(index)];
            const float centre = (rows[i].top + rows[i].bottom) / 2.0f + lead;
            // Rows whose centre has left the list's visible height get no label.
            if (centre < 230.0f || centre > 990.0f) {
                continue;
            }
            const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label.text.c_str());
            const float width = ts.x / c.scale;
            const bool is_selected = static_cast<s32>(i) == selected;
            const ImU32 colour = label.constrained ? WithAlpha(0x969696, 210.0f / 255.0f * label_fade)
                                 : is_selected     ? Amber(label_fade)
                                                   : WithAlpha(0xECEBEC, label_fade);
            const ImVec2 at = c.ToScreen({960.0f - width, centre});
            dl->AddText(font, size, {at.x, at.y - ts.y / 2.0f}, colour, label.text.c_str());
            const float top = rows[i].top + lead, bottom = rows[i].bottom + lead;
            const float k = 960.0f - width;
            // Recorded before the constrained check, so such a row loses its arrows but keeps its
            // box.
            hit_boxes.push_back({top, bottom, k, 960.0f});
            if (label.constrained) {
                continue;
            }
            const bool in_band = mouse.y >= top && mouse.y <= bottom;
            const bool left_hover = in_band && mouse.x >= k - 60.0f && mouse.x < (k + 960.0f) / 2.0f;
            const bool right_hover =
                in_band && mouse.x >= (k + 960.0f) / 2.0f && mouse.x <= 1005.0f;
            const auto arrow = [&](float cx_ref, bool points_left, bool hovered) {
                const float a = (hovered ? 7.0f : 6.0f) * c.scale;
                const ImVec2 cc = c.ToScreen({cx_ref, centre});
                const float dir = points_left ? -1.0f : 1.0f;
                const ImU32 col = hovered ? Amber(label_fade)
                                          : WithAlpha(0xECECEC, (is_selected ? 220.0f : 110.0f) /
                                                                    255.0f * label_fade);
                dl->AddTriangleFilled({cc.x + dir * 0.6f * a, cc.y},
                                      {cc.x - dir * 0.6f * a, cc.y - a},
                                      {cc.x - dir * 0.6f * a, cc.y + a}, col);
            };
            arrow(k - 22.0f, true, left_hover);
            arrow(982.0f, false, right_hover);
        }
    }

    void HoverBand(ImDrawList* dl, const Canvas& c, const Render::MenuProbe::Row* row, float dt) {
        if (row != nullptr) {
            const float top = row->top - 7.0f, bottom = row->bottom + 7.0f;
            // A band that has faded out starts right at the new row; a visible one glides there.
            if (band_fade <= 0.01f) {
                band_top = top;
                band_bottom = bottom;
            } else {
                // The exponential makes the glide independent of the frame rate: at 60 frames per
                // second it covers about 23% of the way per frame, and two such frames equal one
                // at 30.
                const float k = 1.0f - std::exp(-16.0f * dt);
                band_top += (top - band_top) * k;
                band_bottom += (bottom - band_bottom) * k;
            }
        }
        // Both directions take 0.15 s. Without a row the last position is kept, so the band fades
        // where it stood.
        band_fade = std::clamp(band_fade + (row != nullptr ? dt : -dt) / 0.15f, 0.0f, 1.0f);
        if (band_fade <= 0.0f) {
            return;
        }
        band_time += dt;
        // Smoothstep easing: a fade of 0.25 shows as about 0.16, and 0.5 stays 0.5.
        const float e = band_fade * band_fade * (3.0f - 2.0f * band_fade);
        const ImVec2 a = c.ToScreen({392, band_top}), b = c.ToScreen({1000, band_bottom});
        dl->AddRectFilledMultiColor(a, b, Amber(0.16f * e), Amber(0.0f), Amber(0.0f),
                                    Amber(0.16f * e));
        dl->AddLine({a.x, b.y}, b, Amber(0.25f * e), std::max(1.0f, c.scale));
        dl->AddRectFilled(a, c.ToScreen({396, band_bottom}),
                          Amber(e * (0.85f + 0.15f * std::sin(4.0f * band_time))));
        if (onValue) {
            ImFont* font = Core::overlay_font != nullptr ? Core::overlay_font : GetFont();
            const float size = 30.0f * c.scale;
            const float mid = (band_top + band_bottom) / 2.0f;
            const ImVec2 lt = font->CalcTextSizeA(size, FLT_MAX, 0.0f, "<");
            dl->AddText(font, size, {c.ToScreen({656, mid}).x, c.ToScreen({0, mid}).y - lt.y / 2},
                        Amber(e), "<");
            dl->AddText(font, size,
                        {c.ToScreen({1003, mid}).x, c.ToScreen({0, mid}).y - lt.y / 2}, Amber(e),
                        ">");
        }
    }

    void StopRun(const char* reason, s32 target, s32 selected, size_t row_count) {
        steerRequest = false;
        last_run_row = -1;
        last_run_top = -1.0f;
        // The button is taken out in any case but pressed only when the selection is on the
        // target. A run that stopped early thus can't confirm the wrong row.
        const u32 action = pendingAction.exchange(0);
        if (action != 0 && target == selected) {
            DoRowAction(action);
        }
        const int taps = std::exchange(tap_count, 0);
        if (taps != 0 && tap_logs < 200) {
            ++tap_logs;
            LOG_INFO(Frontend, "Menu mouse: {} after {} D-pad taps (row {} of {})", reason, taps,
                     selected, row_count);
        }
    }

    void TapSteering(const std::vector<Render::MenuProbe::Row>& rows, s32 selected,
                     const Result& r, ImVec2 p, s64 now) {
        const bool moved = p.x != last_pointer.x || p.y != last_pointer.y;
        if (hovered_row >= 0 && moved) {
            // Every movement over a row restarts the wait, and leaving the rows cancels it.
            rest_since = now;
        } else if (hovered_row < 0) {
            rest_since = -1;
        }
        if (rest_since >= 0 && now - rest_since >= 60 * Ms) {
            // Cleared when it fires, so a pointer at rest asks for steering once and then leaves
            // the selection to the keys.
            rest_since = -1;
            // Starting from no request, the counters of the previous one must not count against
            // the new one.
            if (!steerRequest) {
                repeats = 0;
                last_run_row = -1;
                tap_count = 0;
            }
            steerRequest = true;
        }
        if (grabbed || selected < 0 || !steerRequest) {
            return;
        }
        // The stored height is used and not the pointer's, so that a clicked row remains the
        // target.
        const float y = clickY.load();
        s32 target = -1;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (y >= rows[i].top - 9.0f && y <= rows[i].bottom + 9.0f) {
                target = static_cast<s32>(i);
                break;
            }
        }
        if (direction == 0 || !TapRunInProgress()) {
            direction = 0;
            // A new run is planned from the seen selection, so the picture must be from after the
            // last run.
            if (r.timeNs < holdOffUntil.load()) {
                return;
            }
            if (target < 0) {
                StopRun("pointer left the list", target, selected, rows.size());
                return;
            }
            if (target == selected) {
                StopRun("selection reached the pointer", target, selected, rows.size());
                return;
            }
            // The same row at the same height as before means that the last run had no effect. One
            // further try is allowed, and the next such result stops the steering. The height is
            // compared because a scrolling list can keep the selection on the same row index.
            if (selected == last_run_row && rows[selected].top == last_run_top) {
                if (repeats++ >= 1) {
                    StopRun("selection didn't move, stopped", target, selected, rows.size());
                    return;
                }
            } else {
                repeats = 0;
            }
            last_run_row = selected;
            last_run_top = rows[selected].top;
            // From row 2 to row 6 this queues four Down taps. The cap of 30 is also the limit when
            // a run is lengthened.
            const int taps = std::min(std::abs(target - selected), 30);
            QueueTaps(selected < target ? DpadDown : DpadUp, taps);
            tap_count += taps;
            run_start = selected;
            direction = selected < target ? 1 : -1;
            run_size = taps;
        } else if (target >= 0) {
            // The run follows the pointer; the pad step may take a tap meanwhile.
            s32 left = tapsLeft.load();
            s32 remaining = 0;
            do {
                // The taps needed in all, less those already issued. A run from row 2 to 6 with 3
                // of 4 taps left has issued one; if the pointer moves to row 8, 6 - 1 = 5 remain.
                // A target behind the start gives a negative number, which becomes 0 and lets the
                // run end.
                remaining =
                    std::clamp(direction * (target - run_start) - (run_size - left), 0, 30);
            } while (!tapsLeft.compare_exchange_weak(left, remaining));
            // Changed by the same amount as tapsLeft, so the difference between them remains the
            // number of taps issued.
            run_size += remaining - left;
        }
    }

    void HintBar(ImDrawList* dl, const Canvas& c) const {
        dl->AddRectFilledMultiColor(c.ToScreen({40, 1030}), c.ToScreen({1000, 1066}), 0xC80A0808,
                                    0x000A0808, 0x000A0808, 0xC80A0808);
        dl->AddRectFilled(c.ToScreen({40, 1030}), c.ToScreen({43, 1066}), Amber(1.0f));
        ImFont* font = Core::overlay_font != nullptr ? Core::overlay_font : GetFont();
        const float s = c.scale;
        float x = c.ToScreen({56, 0}).x;
        const float top = c.ToScreen({0, 1036}).y;
        const std::pair<const char*, const char*> items[] = {{"MOUSE", "Point to select"},
                                                             {"LMB", "Confirm / next value"},
                                                             {"RMB", "Back / previous value"},
                                                             {"WHEEL", "Scroll"}};
        for (const auto& [key, caption] : items) {
            const ImVec2 key_size = font->CalcTextSizeA(16.0f * s, FLT_MAX, 0.0f, key);
            const float box_w = key_size.x + 14.0f * s;
            const float box_h = 24.0f * s;
            dl->AddRect({x, top}, {x + box_w, top + box_h}, 0xCCEEEEEE, 3.0f * s, 0,
                        std::max(1.0f, s));
            dl->AddText(font, 16.0f * s, {x + 7.0f * s, top + (box_h - key_size.y) / 2.0f},
                        0xFFEEEEEE, key);
            const float cx = x + box_w + 8.0f * s;
            dl->AddText(font, 20.0f * s, {cx, top + 2.0f * s}, 0xFF969696, caption);
            // The next entry starts after the measured text, so the bar adapts to the font in use.
            x = cx + font->CalcTextSizeA(20.0f * s, FLT_MAX, 0.0f, caption).x + 28.0f * s;
        }
    }

    void ControlsPanel(ImDrawList* dl, const Canvas& c, const Result& r, MenuKind kind, float dt) {
        // Shown on the options list when the probe sees the diagram and at least four rows, and
        // while keyboard and mouse prompts are in use. When a condition ends, the panel goes on
        // being drawn until its fade is over.
        const bool show = kind == MenuKind::OptionsList && !systemDialogOpen.load() && r.diagram &&
                          r.rows.size() >= 4 &&
                          Frontend::GetPromptKind() == Frontend::PromptKind::KeyboardMouse;
        panel_fade = std::clamp(panel_fade + (show ? dt : -dt) / 0.2f, 0.0f, 1.0f);
        const float a = panel_fade;
        if (a <= 0.0f) {
            return;
        }
        const float s = c.scale;
        ImFont* font = Core::overlay_font != nullptr ? Core::overlay_font : GetFont();
        dl->AddRectFilled(c.ToScreen({1088, 372}), c.ToScreen({1816, 712}),
                          WithAlpha(0x0C0C10, 244.0f / 255.0f * a), 10.0f * s);
        dl->AddRectFilledMultiColor(c.ToScreen({1088, 372}), c.ToScreen({1816, 462}),
                                    Amber(0.12f * a), Amber(0.02f * a), Amber(0.0f), Amber(0.0f));
        dl->AddRect(c.ToScreen({1088, 372}), c.ToScreen({1816, 712}),
                    WithAlpha(0xFFFFFF, 36.0f / 255.0f * a), 10.0f * s, 0, std::max(1.0f, s));
        dl->AddRectFilled(c.ToScreen({1088, 372}), c.ToScreen({1816, 375}), Amber(a));
        const ImVec2 title = c.ToScreen({1112, 386});
        // Four faint copies of the title around it make a glow; at scale 1 they are 1.2 pixels
        // away.
        const float g = std::max(1.0f, 0.04f * 30.0f * s);
        for (const ImVec2 o : {ImVec2{-g, 0}, ImVec2{g, 0}, ImVec2{0, -g}, ImVec2{0, g}}) {
            dl->AddText(font, 30.0f * s, {title.x + o.x, title.y + o.y}, Amber(0.075f * a),
                        "KEYBOARD & MOUSE");
        }
        dl->AddText(font, 30.0f * s, title, Amber(a), "KEYBOARD & MOUSE");
        static constexpr std::array<std::array<const char*, 4>, 6> Entries{{
            {"MOVE", "W A S D", "MAIN ATTACK", "RMB + LMB"},
            {"TURN", "MOUSE", "HEAVY ATTACK", "SHIFT"},
            {"ZOOM", "RMB", "KARMIC ACTIONS", "G"},
            {"SPECIAL POWER", "MMB", "DASH", "E"},
            {"MELEE", "LMB", "JUMP", "SPACE"},
            {"DRAIN", "Q", "CLIMB DOWN", "CTRL"},
        }};
        for (int k = 0; k < 6; ++k) {
            const float y = 440.0f + 44.0f * k;
            for (int col = 0; col < 2; ++col) {
                const float label_x = col == 0 ? 1112.0f : 1470.0f;
                const float right = col == 0 ? 1436.0f : 1792.0f;
                const char* label = Entries[k][col * 2];
                const char* key = Entries[k][col * 2 + 1];
                dl->AddText(font, 24.0f * s, c.ToScreen({label_x, y}), WithAlpha(0xEEEEEE, a),
                            label);
                const ImVec2 ks = font->CalcTextSizeA(20.0f * s, FLT_MAX, 0.0f, key);
                const ImVec2 box_max = c.ToScreen({right, y + 30.0f});
                // The right edge is fixed and the box grows to the left with its text, 9 pixels of
                // padding on each side at scale 1.
                const ImVec2 box_min{box_max.x - ks.x - 18.0f * s, c.ToScreen({0, y - 2.0f}).y};
                dl->AddRectFilled(box_min, box_max, WithAlpha(0xFFFFFF, 18.0f / 255.0f * a),
                                  5.0f * s);
                dl->AddRect(box_min, box_max, Amber(0.85f * a), 5.0f * s, 0,
                            std::max(1.0f, 1.5f * s));
                dl->AddText(font, 20.0f * s,
                            {box_min.x + 9.0f * s, (box_min.y + box_max.y - ks.y) / 2.0f},
                            Amber(a), key);
            }
            dl->AddLine(c.ToScreen({1112, y + 36}), c.ToScreen({1792, y + 36}),
                        WithAlpha(0xFFFFFF, 16.0f / 255.0f * a), std::max(1.0f, s));
        }
    }

    void Draw() {
        const s64 now = Now();
        const u64 frame = FlipCount();
        ::Core::GameUi::OnFrame(MenuMouseActive(frame, false), frame);
        // Runs before the activity check, so keys are reported even while the menu mouse is off.
        NoteMenuKeys(frame);

        if (!MenuMouseActive(frame, true)) {
            // Asks the presenter to stop copying frames for the probe while nobody uses them.
            probeWanted = false;
            Reset();
            return;
        }
        probeWanted = !PcSettings::window_open.load();
        if (PcSettings::window_open.load()) {
            Reset();
            return;
        }
        const ImGuiViewport* viewport = GetMainViewport();
        const Canvas c = CanvasFor(viewport->Pos, viewport->Size);
        const MenuKind kind = ClassifyMenu(now);
        if (kind != MenuKind::OptionsList) {
            // A direct move belongs to the options list: once that is left, Down must be released,
            // and the offset no longer describes the rows on screen.
            EndDirectMove(now);
            offset_valid = false;
        }
        if (kind == MenuKind::OptionsList) {
            // Kept apart from the next case because it ends card mode under its own log line; the
            // options list can never start it.
            EndCardMode("Menu mouse: opened card off (mouse drives its cursor)");
        } else if ((kind == MenuKind::Card) != cardMode.load()) {
            const bool on = kind == MenuKind::Card;
            LOG_INFO(Frontend, "Menu mouse: opened card {} (mouse drives its cursor)",
                     on ? "on" : "off");
            if (on) {
                // The virtual cursor starts in the middle of the canvas each time a card opens.
                cursorX = 960.0f;
                cursorY = 540.0f;
            }
            cardMode = on;
            Request(CardModeChangedEvent);
        }

        const std::optional<Result> result = Render::MenuProbe::LatestResultAt(now);
        if (cardMode) {
            CursorCheck(result);
        } else {
            tree_results = tree_frames = 0;
        }
        if (!result) {
            // With no current picture, a click must not act on rows or prompts from an older one.
            ClearHover();
            return;
        }
        ImDrawList* dl = GetForegroundDrawList();
        const ImGuiIO& io = GetIO();
        // A zero frame time would freeze the fades, so one sixtieth of a second stands in for it.
        const float dt = io.DeltaTime > 0.0f ? io.DeltaTime : 1.0f / 60.0f;
        const ImVec2 p = cardMode ? ImVec2{cursorX.load(), cursorY.load()}
                                  : c.ToReference(io.MousePos);
        const float pulse = 0.6f + 0.4f * std::sin(5.0f * static_cast<float>(GetTime()));

        CountPrompts(*result);
        ListRows(dl, c, *result, kind, p, now, dt);
        // Must come before the card regions, which are not hovered while a hotspot or the PC
        // prompt is.
        Hotspots(dl, c, *result, kind, p, pulse);
        CardRegionsAndSwitch(dl, c, *result, kind, p, now, pulse);
        if ((kind == MenuKind::Other || kind == MenuKind::OptionsList) &&
            Frontend::GetPromptKind() == Frontend::PromptKind::KeyboardMouse) {
            HintBar(dl, c);
        }
        ControlsPanel(dl, c, *result, kind, dt);
        // After 12 sampled results, an arrow is drawn if at most 8 of them showed a tree frame;
        // with 9 or more, the game's own marking is enough.
        if (cardMode && tree_results >= 12 && tree_frames <= 8) {
            Arrow(dl, c);
        }
    }

    static void NoteMenuKeys(u64 frame) {
        static constexpr std::pair<int, const char*> Keys[] = {
            {SDL_SCANCODE_UP, "Up"},     {SDL_SCANCODE_DOWN, "Down"},
            {SDL_SCANCODE_LEFT, "Left"}, {SDL_SCANCODE_RIGHT, "Right"},
            {SDL_SCANCODE_W, "W"},       {SDL_SCANCODE_S, "S"},
            {SDL_SCANCODE_A, "A"},       {SDL_SCANCODE_D, "D"},
            {SDL_SCANCODE_SPACE, "Space"}, {SDL_SCANCODE_RETURN, "Enter"},
            {SDL_SCANCODE_E, "E"},       {SDL_SCANCODE_ESCAPE, "Escape"},
        };
        for (const auto& [key, name] : Keys) {
            // Without key repeat, a held key is reported once per press.
            if (IsKeyPressed(key, false)) {
                ::Core::GameUi::OnMenuKey(name, frame);
            }
        }
    }
};

GameMenuMouseLayer::~GameMenuMouseLayer() {
    delete impl;
}

GameMenuMouseLayer::Impl& GameMenuMouseLayer::State() {
    // Created at the first draw and again after Forget(). There is no lock, so this belongs to the
    // overlay's thread.
    if (impl == nullptr) {
        impl = new Impl;
    }
    return *impl;
}

void GameMenuMouseLayer::Draw() {
    State().Draw();
}

bool GameMenuMouseLayer::NeedsRedraw() const {
    // Leaves out the title check that Draw makes, so this can be true for a game in which nothing
    // is drawn.
    return MenuMouseActive(FlipCount(), false);
}

GameMenuMouseLayer& GetGameMenuMouseLayer() {
    static GameMenuMouseLayer layer;
    return layer;
}

void SyncPause() {
    SyncPauseAt(Now(), FlipCount());
}

void SyncPauseAt(s64 now, u64 frame) {
    auto& clock = ::Core::CutsceneSkip::GetGameClock();
    const auto rates = clock.TimelineRates();
    // Without rates the state of the clock is unknown; clockStopped and the timers keep their last
    // values.
    if (!rates) {
        return;
    }
    ClockMemory& m = g_clock_memory;
    // Set on the first step, because subtracting the minimum value from `now` below would
    // overflow.
    if (m.page_a_start == std::numeric_limits<s64>::min()) {
        m.page_a_start = now;
    }
    // The first two timelines decide, and the other two appear only in the log.
    const bool stopped = (*rates)[0] < 0.01f && (*rates)[1] < 0.01f;
    clockStopped = stopped;
    // Settings changes put off until the game runs again are handed over here.
    if (!stopped) {
        PcSettings::RunDeferredApply();
    }
    const bool menu = menuMode.load();
    if (stopped != m.stopped || menu != m.menu_mode) {
        if (m.changes_logged < 100) {
            ++m.changes_logged;
            LOG_INFO(Frontend,
                     "Game clock {} (timelines {:.2f} {:.2f} {:.2f} {:.2f}), menu mode {}",
                     stopped ? "stopped" : "running", (*rates)[0], (*rates)[1], (*rates)[2],
                     (*rates)[3], menu ? "on" : "off");
        }
        // Every change of either state restarts the delays below and allows one new request of
        // each kind.
        m.change_ns = now;
        if (stopped && !m.stopped) {
            stopFrame = frame;
        }
        m.stopped = stopped;
        m.menu_mode = menu;
        m.leave_sent = m.enter_sent = false;
    }
    const u64 escape = escapeFrame.load();
    // The stop is put down to Escape when it came at most 8 flips before the key or later than it:
    // for Escape at flip 100, a stop at 92 counts and one at 91 does not. Zero means that Escape
    // was never pressed.
    const bool linked = escape != 0 && stopFrame.load() + 8 >= escape;
    // The order of the tests matters: the exchange sets the latch, so it may run only once all
    // conditions before it hold.
    if (menu && stopped && linked && !followClock.exchange(true) && !m.follow_logged) {
        m.follow_logged = true;
        LOG_INFO(Frontend, "Game clock stops in the pause menu: menu mode follows it from now on");
    }
    // Until a pause has been linked to Escape, the clock doesn't touch menu mode. An open settings
    // window also suspends both requests.
    if (!followClock.load() || PcSettings::window_open.load()) {
        return;
    }
    const ::Core::GameUi::MenuState state = ::Core::GameUi::ReadMenuState();
    const bool page_a = (state.valid && state.page == ::Core::GameUi::PageA) ||
                        (clock.RunningScenes() > 0 && ::Core::GameUi::OnMenuPageA());
    if (!(stopped && page_a)) {
        // Pushed along with the time until both conditions hold, so the difference below measures
        // one unbroken stay.
        m.page_a_start = now;
    }
    const s64 on_page_a = now - m.page_a_start;
    // Menu mode ends when the clock runs or page A has been up for more than 300 ms. The 250 ms
    // since the last change let short stutters of the clock pass.
    if (menu && (!stopped || on_page_a > 300 * Ms) && !m.leave_sent &&
        now - m.change_ns > 250 * Ms) {
        Request(LeaveMenuModeEvent);
        m.leave_sent = true;
    }
    const bool page_asks =
        state.valid && state.page != ::Core::GameUi::PageA && state.page_a_flag != 0;
    // The counterpart: a stopped clock without menu mode, with Escape less than 120 flips ago or a
    // page other than A that has its flag set. The wait is 100 ms, shorter than for leaving. The
    // page A limit keeps it from undoing a leave request.
    if (on_page_a <= 300 * Ms && stopped && !menu && !m.enter_sent &&
        ((linked && frame - escape < 120) || page_asks) && now - m.change_ns > 100 * Ms) {
        Request(EnterMenuModeEvent);
        m.enter_sent = true;
    }
}

void SetClockForTest(s64 (*clock)()) {
    g_clock = clock;
}

void SetEventSinkForTest(void (*sink)(u32)) {
    g_sink = sink;
}

void GameMenuMouseLayer::Forget() {
    delete impl;
    // Without this the destructor would delete the same object again, and State() would not make a
    // new one.
    impl = nullptr;
}

// Clears what this layer remembers between frames. The shared atomics are not included;
// ResetState() sets those back.
void ResetLayerForTest() {
    GetGameMenuMouseLayer().Forget();
    g_kind = {};
    g_clock_memory = {};
    g_card = {};
}

} // namespace ImGui::GameMenuMouse
