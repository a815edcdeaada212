/*
 * Draws three things over the game: the controls guide, the on-screen touchpad and the shaking
 * badge. Each has its own atomic flag, which the layer's Draw reads once a frame after it has
 * checked the game serial. The guide is a Dear ImGui window whose slider reads and writes through
 * `access`, and whose key table goes through KeptText, so its text is laid out again only when
 * something it depends on has changed. The touchpad and the badge need no window and go straight
 * to the foreground draw list.
 */
#include "imgui/kbm_help.h"

#include "common/elf_info.h"
#include "imgui/kbm_help_state.h"
#include "imgui/overlay_style.h"
#include "input/controller.h"
#include "input/input_config.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>
#include <imgui_internal.h>

namespace ImGui::KbmHelp {

namespace {

// The 27 has to match the rows: more rows do not compile, and fewer would leave null pointers at
// the end for DrawGuide's loop to print. Rows are shown in this order and not looked up by key, so
// "F" may stand twice.
constexpr std::array<std::pair<const char*, const char*>, 27> Keys = {{
    {"W A S D", "Move"},
    {"MOUSE", "Look"},
    {"LEFT CLICK", "Fire power"},
    {"RIGHT CLICK", "Aim / zoom"},
    {"SPACE", "Jump / hover"},
    {"E", "Dash"},
    {"F", "Execute / melee / Comet Drop"},
    {"G", "Subdue / heal / Good Karma"},
    {"Q", "Drain / absorb power"},
    {"B (HOLD)", "Move car"},
    {"LEFT SHIFT", "Heavy ammo"},
    {"LEFT CTRL", "Special ability"},
    {"C", "Left stick press"},
    {"SIDE MOUSE", "Right stick press"},
    {"ARROW KEYS", "Touchpad swipes"},
    {"T (HOLD)", "Finger on the touchpad, placed by the mouse"},
    {"NUMPAD 8 2 4 6", "D-pad / menus"},
    {"ESCAPE", "Pause / menus"},
    {"Z / X", "Tilt for graffiti"},
    {"F", "Shake the spray can (hold)"},
    {"F7", "Mouse capture on / off"},
    {"F10", "Frame rate"},
    {"F11", "Fullscreen"},
    {"F12", "Screenshot"},
    {"TAB (HOLD)", "Skip cutscene"},
    {"CTRL+SHIFT+END", "Quit"},
    {"F1", "Hide this guide"},
}};

// Each string is one unwrapped line. The guide's window sizes itself to its content, so a long
// line here can widen the whole card.
constexpr std::array<const char*, 5> FootLines = {
    "Graffiti: Z holds out the can, F shakes it, the mouse aims, left click sprays; walk to stop.",
    "Pad without motion: Back + D-pad raises the can; D-pad left/right tilt, up shakes,",
    "right stick aims, R2 sprays; D-pad down or B puts it away.",
    "Xbox pad: View is the touchpad (hold: both thumbs, to move a car);",
    "View + right stick swipes the touchpad. Prompts follow the device used last.",
};

float InputSensitivity() {
    return Input::GetMouseState().sensitivity.load(std::memory_order_relaxed);
}

const SensitivityAccess InputAccess{InputSensitivity, Input::SetVantorMouseSensitivity};
// Stays non-null, since the test setter turns null back into &InputAccess; DrawGuide calls through
// it without a check.
const SensitivityAccess* access = &InputAccess;

// The serial is compared only once `initialized` is set, so nothing is drawn before the game's
// information has been read.
bool IsThisGame() {
    const auto& info = Common::ElfInfo::Instance();
    return info.initialized && (info.game_serial == "CUSA51807" || info.game_serial == "CUSA51826");
}

// Tries the overlay's font, then the default font, which may be null, and last the current one.
// DrawGuide divides by the result's FontSize, so it needs a real font.
ImFont* OverlayFont() {
    ImFont* font = ImGui::Core::overlay_font ? ImGui::Core::overlay_font : GetIO().FontDefault;
    return font != nullptr ? font : GetFont();
}

/// The guide's key table and foot lines (most of its glyphs) kept between frames: once a
/// frame has laid them out in a window that has settled (shown before, same place and size),
/// the vertices it added and the layout state it left are kept, and later frames with the same
/// window, font, size, column and clip give the same vertices and state again instead of
/// laying out the text anew. Any change lays it out again (and keeps that).
class KeptText {
public:
    // Must run between Begin and End of the window that takes the text. The key does not cover the
    // strings or colours that `layout` uses, so those have to stay the same from call to call;
    // otherwise the old vertices are drawn again.
    template <typename Layout>
    void Draw(float column, Layout&& layout) {
        ImGuiWindow* window = GetCurrentWindow();
        ImDrawList* dl = window->DrawList;
        // Taken before layout() runs, because the layout moves the cursor that is part of the key.
        const Key key = KeyNow(window, dl, column);
        // Only from one frame of the same context to the next.
        const ImGuiContext* context = GImGui;
        // With last_frame at 10, a call in frame 11 is continuous; one in frame 12, or a second
        // one in frame 10, is not. A guide that was hidden for a while is therefore laid out anew.
        const bool continuous = context == last_context && context->FrameCount == last_frame + 1;
        last_context = context;
        last_frame = context->FrameCount;
        // last_pos and last_size need no update on this path: a matching key means the window is
        // where it was when the text was kept.
        if (continuous && kept && key == kept_key) {
            Emit(window, dl);
            return;
        }
        // An auto-sized window takes its size from an earlier frame's content, so its first frames
        // may still move or clip the text. The frame that opens the guide keeps nothing, the next
        // one can keep the text at the earliest, and the one after that can reuse it.
        const bool settled = continuous && !window->Appearing &&
                             window->HiddenFramesCannotSkipItems == 0 &&
                             window->HiddenFramesCanSkipItems == 0 &&
                             window->Pos.x == last_pos.x && window->Pos.y == last_pos.y &&
                             window->Size.x == last_size.x && window->Size.y == last_size.y;
        last_pos = window->Pos;
        last_size = window->Size;
        // These counts mark where the layout's output starts: whatever lies past v0 and i0
        // afterwards was added by it.
        const int commands = dl->CmdBuffer.Size;
        const int v0 = dl->VtxBuffer.Size;
        const int i0 = dl->IdxBuffer.Size;
        // With 16-bit indices a full draw list can move to a new vertex offset and restart
        // _VtxCurrentIdx at 0. The saved base and offset let the check after the layout notice
        // that.
        const unsigned int base = dl->_VtxCurrentIdx;
        const unsigned int offset = dl->_CmdHeader.VtxOffset;
        layout();
        ++layouts;
        // Cleared before the check, so a frame that cannot be kept does not leave older vertices
        // marked as valid.
        kept = false;
        // Kept only when the text went into the command it began in (no new clip, texture or
        // vertex offset on the way).
        if (!settled || dl->CmdBuffer.Size != commands || dl->_CmdHeader.VtxOffset != offset ||
            dl->_VtxCurrentIdx != base + static_cast<unsigned int>(dl->VtxBuffer.Size - v0)) {
            return;
        }
        vertices.assign(dl->VtxBuffer.Data + v0, dl->VtxBuffer.Data + dl->VtxBuffer.Size);
        indices.assign(dl->IdxBuffer.Data + i0, dl->IdxBuffer.Data + dl->IdxBuffer.Size);
        kept_base = base;
        after = Cursor::Of(window->DC);
        kept_key = key;
        kept = true;
    }

    /// How many frames laid the text out (tests).
    [[nodiscard]] u32 Layouts() const { return layouts; }

private:
    // Whatever the kept vertices depend on. Glyphs outside the clip rectangle are left out when
    // text is rendered, alpha is baked into the vertex colours, and spacing moves the rows. Floats
    // are compared exactly, so a change of any size leads to a new layout.
    struct Key {
        ImVec2 pos, size, cursor;
        ImVec4 clip;
        ImTextureID texture;
        ImFont* font;
        float font_size, column, alpha;
        ImVec2 spacing;
        bool operator==(const Key& o) const {
            const auto same = [](ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; };
            return same(pos, o.pos) && same(size, o.size) && same(cursor, o.cursor) &&
                   clip.x == o.clip.x && clip.y == o.clip.y && clip.z == o.clip.z &&
                   clip.w == o.clip.w && texture == o.texture && font == o.font &&
                   font_size == o.font_size && column == o.column && alpha == o.alpha &&
                   same(spacing, o.spacing);
        }
    };
    /// The layout state the text leaves behind.
    struct Cursor {
        ImVec2 pos, prev_line, max, ideal_max, line, prev_line_size;
        float base_offset, prev_base_offset;
        static Cursor Of(const ImGuiWindowTempData& dc) {
            return {dc.CursorPos,   dc.CursorPosPrevLine, dc.CursorMaxPos,
                    dc.IdealMaxPos, dc.CurrLineSize,      dc.PrevLineSize,
                    dc.CurrLineTextBaseOffset, dc.PrevLineTextBaseOffset};
        }
    };

    // The values must follow the order of Key's members. FontSize already includes the window's
    // font scale, so a change of viewport height reaches the key through it.
    static Key KeyNow(const ImGuiWindow* window, const ImDrawList* dl, float column) {
        const ImGuiContext& g = *GImGui;
        return {window->Pos,
                window->Size,
                window->DC.CursorPos,
                dl->_CmdHeader.ClipRect,
                dl->_CmdHeader.TextureId,
                g.Font,
                g.FontSize,
                column,
                g.Style.Alpha,
                g.Style.ItemSpacing};
    }

    // Adds the kept triangles to the current draw command and then puts the layout state where the
    // text left it. No item is submitted here, so Dear ImGui's last item is still the one before
    // the table.
    void Emit(ImGuiWindow* window, ImDrawList* dl) {
        const int vtx = static_cast<int>(vertices.size());
        const int idx = static_cast<int>(indices.size());
        dl->PrimReserve(idx, vtx);
        // Read after PrimReserve, which may itself start a new vertex offset and reset the
        // counter.
        const unsigned int base = dl->_VtxCurrentIdx;
        std::memcpy(dl->_VtxWritePtr, vertices.data(), vertices.size() * sizeof(ImDrawVert));
        if (base == kept_base) {
            // What comes before the table in the window usually stays too.
            std::memcpy(dl->_IdxWritePtr, indices.data(), indices.size() * sizeof(ImDrawIdx));
        } else {
            // Indices are absolute, so they move with the base: with kept_base 100 and base 140,
            // index 103 becomes 143.
            for (int i = 0; i < idx; ++i) {
                dl->_IdxWritePtr[i] = static_cast<ImDrawIdx>(indices[i] - kept_base + base);
            }
        }
        // PrimReserve makes the room and counts the indices into the command, but advancing the
        // write pointers and the vertex counter is left to whoever fills it.
        dl->_VtxWritePtr += vtx;
        dl->_IdxWritePtr += idx;
        dl->_VtxCurrentIdx += static_cast<unsigned int>(vtx);
        ImGuiWindowTempData& dc = window->DC;
        dc.CursorPos = after.pos;
        dc.CursorPosPrevLine = after.prev_line;
        // The two maxima are merged, not overwritten, so an item drawn earlier in the frame that
        // reached further still counts towards the window's content size. The positions are
        // absolute, which holds because the key fixes the window and the cursor.
        dc.CursorMaxPos = ImMax(dc.CursorMaxPos, after.max);
        dc.IdealMaxPos = ImMax(dc.IdealMaxPos, after.ideal_max);
        dc.CurrLineSize = after.line;
        dc.PrevLineSize = after.prev_line_size;
        dc.CurrLineTextBaseOffset = after.base_offset;
        dc.PrevLineTextBaseOffset = after.prev_base_offset;
    }

    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices; ///< as drawn, the first kept vertex at `kept_base`
    unsigned int kept_base = 0;
    Cursor after{};
    Key kept_key{};
    bool kept = false;
    // Compared only, not followed, so it may point to a context that is gone. Its null start makes
    // the first call not continuous.
    const ImGuiContext* last_context = nullptr;
    int last_frame = -1;
    ImVec2 last_pos{}, last_size{};
    u32 layouts = 0;
};

// Serves one window, once a frame. A second Draw in the same frame would lay the text out again
// and replace what was kept.
KeptText g_key_table;

// `s` is the viewport's height over 1080. Sizes inside the card are multiplied by it, while the 16
// pixels to the screen edge are not.
void DrawGuide(float s) {
    const ImGuiViewport* vp = GetMainViewport();
    // The pivot {1, 0} pins the window's top right corner, so it grows to the left and downwards.
    // In a work area 1920 wide that starts at 0, the right edge is at 1904.
    SetNextWindowPos({vp->WorkPos.x + vp->WorkSize.x - 16.0f, vp->WorkPos.y + 16.0f},
                     ImGuiCond_Always, {1.0f, 0.0f});
    ImFont* font = OverlayFont();
    PushFont(font);
    // The window's own background and border are invisible because DrawCardBackground paints the
    // card.
    PushStyleColor(ImGuiCol_WindowBg, 0u);
    PushStyleColor(ImGuiCol_Border, 0u);
    PushStyleColor(ImGuiCol_FrameBg, 0x16FFFFFFu);
    PushStyleColor(ImGuiCol_FrameBgHovered, 0x22FFFFFFu);
    PushStyleColor(ImGuiCol_FrameBgActive, 0x2CFFFFFFu);
    PushStyleColor(ImGuiCol_SliderGrab, AccentColor);
    PushStyleColor(ImGuiCol_SliderGrabActive, AccentColor);
    PushStyleColor(ImGuiCol_Text, 0xFFEEEEEEu);
    PushStyleVar(ImGuiStyleVar_WindowPadding, {26.0f * s, 22.0f * s});
    PushStyleVar(ImGuiStyleVar_ItemSpacing, {10.0f * s, 5.0f * s});
    // A local copy that is not stored back: without a title bar there is no close button to clear
    // it.
    bool open = guide_visible.load(std::memory_order_relaxed);
    constexpr ImGuiWindowFlags Flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    if (Begin("##vantor_kbm_controls", &open, Flags)) {
        // This Dear ImGui has no font size of its own per push: the window's scale gives 22 s.
        SetWindowFontScale(22.0f * s / font->FontSize);
        ImDrawList* dl = GetWindowDrawList();
        const ImVec2 pos = GetWindowPos();
        const ImVec2 size = GetWindowSize();
        // The full-screen clip keeps the window's inner clip rectangle from cutting the card at
        // its edges. The card goes in first because a draw list paints in order, and the clip is
        // popped before the table so that its text uses the window's own.
        dl->PushClipRectFullScreen();
        DrawCardBackground(dl, pos, {pos.x + size.x, pos.y + size.y}, s);
        dl->PopClipRect();

        const ImVec2 p = GetCursorScreenPos();
        const float title = 32.0f * s;
        // The glow is four faint copies around the title, at least one pixel away: 1.28 pixels at
        // s = 1, but 1 instead of 0.64 at s = 0.5.
        const float g = std::max(1.0f, 0.04f * title);
        const ImU32 glow = (AccentColor & 0x00FFFFFFu) | (0x16u << 24);
        for (const ImVec2 o : {ImVec2{-g, 0}, ImVec2{g, 0}, ImVec2{0, -g}, ImVec2{0, g}}) {
            dl->AddText(font, title, {p.x + o.x, p.y + o.y}, glow, "KEYBOARD & MOUSE");
        }
        dl->AddText(font, title, p, AccentColor, "KEYBOARD & MOUSE");
        // AddText does not move the layout cursor, so this reserves the title's row.
        Dummy({1.0f, 40.0f * s});

        // Read anew each frame, so the slider also follows a change made elsewhere.
        float value = access->get();
        SetNextItemWidth(260.0f * s);
        if (SliderFloat("Mouse sensitivity", &value, 0.25f, 100.0f, "%.2fx")) {
            access->set(value, false);
        }
        // Asks about the last item, so it has to stay ahead of the next Dummy.
        if (IsItemDeactivatedAfterEdit()) {
            access->set(value, true);
        }
        Dummy({1.0f, 6.0f * s});

        // SameLine measures from the window's left edge, so the padding is included: 26 + 190 =
        // 216 at s = 1.
        const float column = GetStyle().WindowPadding.x + 190.0f * s;
        g_key_table.Draw(column, [&] {
            for (const auto& [key, action] : Keys) {
                TextColored(ColorConvertU32ToFloat4(AccentColor), "%s", key);
                SameLine(column);
                TextUnformatted(action);
            }
            Dummy({1.0f, 4.0f * s});
            // Pushed and popped inside the layout, which does not run in frames that reuse the
            // kept text.
            PushStyleColor(ImGuiCol_Text, 0xFF969696u);
            for (const char* line : FootLines) {
                TextUnformatted(line);
            }
            PopStyleColor();
        });
    }
    // End is due even when Begin returned false, and so are the pops, whose counts match the two
    // variables and eight colours pushed above.
    End();
    PopStyleVar(2);
    PopStyleColor(8);
    PopFont();
}

// Maps the marker's 0 to 1 range onto the pad: on a pad 326.4 wide, x = 0.25 lies 81.6 from its
// left edge. Line widths, radii and gaps are plain pixels and do not scale.
void DrawTouchpad() {
    const ImGuiViewport* vp = GetMainViewport();
    ImDrawList* dl = GetForegroundDrawList();
    const PadRect pad = TouchpadRect(vp->WorkPos, vp->WorkSize);
    const ImVec2 a = pad.min, b = pad.max;
    const float w = b.x - a.x, h = b.y - a.y;
    dl->AddRectFilled(a, b, 0xC8100C0Au, 10.0f);
    dl->AddRect(a, b, 0x96FFFFFFu, 10.0f, 0, 2.0f);
    for (const float f : {1.0f / 3.0f, 2.0f / 3.0f}) {
        dl->AddLine({a.x + w * f, a.y + 4.0f}, {a.x + w * f, b.y - 4.0f}, 0x1EFFFFFFu, 1.0f);
        dl->AddLine({a.x + 4.0f, a.y + h * f}, {b.x - 4.0f, a.y + h * f}, 0x1EFFFFFFu, 1.0f);
    }
    const ImVec2 c{a.x + w * touch_marker.x.load(std::memory_order_relaxed),
                   a.y + h * touch_marker.y.load(std::memory_order_relaxed)};
    dl->AddCircleFilled(c, 13.0f, 0x5A2D26DEu);
    dl->AddCircleFilled(c, 7.0f, 0xFF4646FFu);
    dl->AddCircle(c, 7.0f, 0xE6FFFFFFu, 0, 1.5f);
    const char* caption = "Move the mouse to place the finger, click to press, let go of T to lift";
    const float text = CalcTextSize(caption).x;
    // Centres the caption below the pad. A caption wider than the pad gives a negative offset and
    // sticks out equally on both sides.
    dl->AddText({a.x + (w - text) / 2.0f, b.y + 6.0f}, 0xE6EBEBEBu, caption);
}

void DrawShaking() {
    const ImGuiViewport* vp = GetMainViewport();
    ImDrawList* dl = GetForegroundDrawList();
    const float cx = vp->WorkPos.x + vp->WorkSize.x / 2.0f;
    const float ty = vp->WorkPos.y;
    dl->AddRectFilled({cx - 42.0f, ty + 24.0f}, {cx + 42.0f, ty + 54.0f}, 0xEB18308Cu, 5.0f);
    dl->AddText({cx - 28.0f, ty + 31.0f}, 0xFFFFFFFFu, "SHAKING");
}

} // namespace

PadRect TouchpadRect(ImVec2 work_pos, ImVec2 work_size) {
    const float w = std::clamp(0.17f * work_size.x, 220.0f, 420.0f);
    const float h = 0.49f * w;
    const float x0 = work_pos.x + (work_size.x - w) / 2.0f;
    const float y0 = work_pos.y + 0.8f * work_size.y - h;
    return {{x0, y0}, {x0 + w, y0 + h}};
}

void KbmHelpLayer::Draw() {
    if (!IsThisGame()) {
        return;
    }
    const float s = GetMainViewport()->Size.y / 1080.0f;
    if (guide_visible.load(std::memory_order_relaxed)) {
        DrawGuide(s);
    }
    if (touch_marker.shown.load(std::memory_order_relaxed)) {
        DrawTouchpad();
    }
    if (motion_shaking.load(std::memory_order_relaxed)) {
        DrawShaking();
    }
}

// Reads atomics alone, so asking needs neither a lock nor an ImGui context.
bool KbmHelpLayer::NeedsRedraw() const {
    return guide_visible.load(std::memory_order_relaxed) ||
           motion_shaking.load(std::memory_order_relaxed) ||
           touch_marker.shown.load(std::memory_order_relaxed);
}

KbmHelpLayer& GetKbmHelpLayer() {
    static KbmHelpLayer layer;
    return layer;
}

// The load and the store are two separate steps, so two threads flipping at once could lose a
// flip; this relies on a single writer.
void ToggleGuide() {
    // Only the window's event loop flips it.
    guide_visible.store(!guide_visible.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

u32 KeyTableLayouts() {
    return g_key_table.Layouts();
}

// Keeps the pointer, not a copy, so the object must live until another one is set. Null goes back
// to the real input.
void SetSensitivityAccessForTest(const SensitivityAccess* test_access) {
    access = test_access != nullptr ? test_access : &InputAccess;
}

} // namespace ImGui::KbmHelp
