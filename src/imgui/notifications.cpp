// The toast queue and the card drawing. The module's one layer owns the toast on screen: the
// frame copies what it draws under the notifications mutex, so a post from another thread never
// frees data that the frame is drawing, and the vertical-blank thread's redraw question reads
// one flag. Lock order: the notifications mutex, then the layer queue's.

#include "imgui/notifications.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include "imgui/imgui_state.h"
#include "resources/resources.h"

namespace Notifications {
namespace {

// Lengths are pixels at a viewport height of 1080 and are multiplied by height / 1080 where they
// are used: at 1440 the card is about 613 wide.
constexpr float CardWidth = 460.0f;
constexpr float CardHeight = 96.0f;
constexpr float Margin = 28.0f;
constexpr float Inset = 14.0f;
// Together with an inset above and below, the picture fills the card's height: 14 + 68 + 14 = 96.
constexpr float PictureSize = 68.0f;
constexpr float TitleSize = 24.0f;
constexpr float DetailSize = 19.0f;
constexpr float FadeInSeconds = 0.4f;
constexpr float SlideOutSeconds = 0.35f;

// Draw moves both clocks by the frame's time, so they start with the first frame that draws the
// toast, not with the post.
struct Shown {
    Notification note;
    float remaining = 0.0f;
    float elapsed = 0.0f;
};

// The mutex guards `shown` and `pending`. `active` is written with the mutex held but read without
// it, and is true while the layer is in the layer queue.
struct State {
    std::mutex mutex;
    std::optional<Shown> shown;
    std::deque<Notification> pending;
    std::atomic<bool> active{false};
    NotificationsUI layer;
};

/// Never destroyed: game threads may post while the process exits.
State& TheState() {
    static State* const state = new State;
    return *state;
}

// With the mutex held: the next toast takes the screen, or the layer leaves when none waits.
void ShowNext(State& st) {
    if (st.pending.empty()) {
        st.shown.reset();
        // The exchange tells whether the layer was in the queue, so a reset with no toast up does
        // not remove it a second time.
        if (st.active.exchange(false)) {
            ImGui::Layer::RemoveLayer(&st.layer);
        }
        return;
    }
    // Moved out before pop_front, which destroys the element.
    Notification next = std::move(st.pending.front());
    st.pending.pop_front();
    const float duration = next.duration;
    st.shown = Shown{std::move(next), duration, 0.0f};
    // When one toast follows another the layer is already in the queue and is not added again.
    if (!st.active.exchange(true)) {
        ImGui::Layer::AddLayer(&st.layer);
    }
}

// Alpha is on the 0 to 255 scale; it is clamped and then loses its fraction, so 300 gives 255 and
// 38.9 gives 38.
ImU32 Colour(u32 r, u32 g, u32 b, float alpha) {
    return IM_COL32(r, g, b, static_cast<u32>(std::clamp(alpha, 0.0f, 255.0f)));
}

ImU32 Amber(float alpha) {
    return Colour(244, 182, 24, alpha);
}

// The length of the UTF-8 sequence that starts with byte c (1 for a stray byte).
std::size_t SequenceLength(unsigned char c) {
    // Lead bytes 0xF0 to 0xF7 give 4, 0xE0 to 0xEF give 3 and 0xC0 to 0xDF give 2; the rest,
    // continuation bytes included, give 1. The result is at least 1, so FitText's walk moves on
    // even through malformed text.
    if (c >= 0xF0 && c < 0xF8) {
        return 4;
    }
    if (c >= 0xE0) {
        return c < 0xF0 ? 3 : 1;
    }
    return c >= 0xC0 ? 2 : 1;
}

} // namespace

void Notify(std::string text, float duration, u32 kind) {
    const auto bytes =
        Resources::OpenResource(EmbeddedResources::GetFilesystem(), "src/resources/vantor.png");
    NotificationsUI::Push(std::move(text), duration, kind,
                          std::vector<u8>(bytes.begin(), bytes.end()));
}

// Queues the toast and, if the screen is free, shows it at once; otherwise it waits until Draw has
// run down those before it.
void NotificationsUI::Push(std::string text, float duration, u32 kind, std::vector<u8> png) {
    Notification note{std::move(text), duration, kind, {}};
    // Decoded before the lock is taken, so a large picture does not hold up the frame or other
    // posts.
    if (!png.empty()) {
        note.picture = ImGui::RefCountedTexture::DecodePngMemory(png);
    }
    auto& st = TheState();
    std::scoped_lock lock{st.mutex};
    st.pending.push_back(std::move(note));
    if (!st.shown) {
        ShowNext(st);
    }
}

// Takes no lock, so the asking thread does not wait for a post or a frame.
bool NotificationsUI::NeedsRedraw() const {
    return TheState().active.load(std::memory_order_acquire);
}

// Works in three steps: advance the clocks and copy the toast under the lock, draw without it,
// then lock again to move on to the next toast if this one has run out.
void NotificationsUI::Draw() {
    auto& st = TheState();
    const float dt = ImGui::GetIO().DeltaTime;
    float elapsed = 0.0f;
    float remaining = 0.0f;
    std::string text;
    u32 kind = 0;
    ImGui::RefCountedTexture picture;
    {
        std::scoped_lock lock{st.mutex};
        if (!st.shown) {
            return;
        }
        st.shown->remaining -= dt;
        st.shown->elapsed += dt;
        elapsed = st.shown->elapsed;
        remaining = st.shown->remaining;
        text = st.shown->note.text;
        kind = st.shown->note.kind;
        picture = st.shown->note.picture;
    }
    const std::string_view all{text};
    // The first line feed splits title from detail: "Saved\nSlot 2" gives "Saved" and "Slot 2".
    // Without one, the whole text is the title and the detail is empty. Both views point into the
    // local `text`, which outlives the drawing.
    const std::size_t feed = all.find('\n');
    const std::string_view title = all.substr(0, feed);
    const std::string_view detail =
        feed == std::string_view::npos ? std::string_view{} : all.substr(feed + 1);
    ImTextureID texture = nullptr;
    float aspect = 1.0f;
    if (!picture.Empty()) {
        texture = picture.GetTexture();
        // A height of 0 keeps the aspect at 1 instead of dividing by zero.
        if (picture.Height() != 0) {
            aspect = static_cast<float>(picture.Width()) / static_cast<float>(picture.Height());
        }
    }
    ImFont* font = ImGui::Core::overlay_font ? ImGui::Core::overlay_font
                                             : ImGui::GetIO().FontDefault;
    if (!font) {
        font = ImGui::GetFont();
    }
    DrawToast(font, ToastCode(kind), elapsed, remaining, texture, aspect, nullptr, title, detail);
    if (remaining <= 0.0f) {
        std::scoped_lock lock{st.mutex};
        // Checked again because the lock was released for the drawing: a reset may have taken the
        // toast away meanwhile, and one with time left must not be skipped.
        if (st.shown && st.shown->remaining <= 0.0f) {
            ShowNext(st);
        }
    }
}

// Turns a kind into a place on screen: 0 goes to the top left, 1 to the right near the top, 2 to
// the bottom left and the rest to the bottom right. PlaceToast's two centred places are for
// callers that pass a code themselves.
u32 ToastCode(u32 kind) {
    switch (kind) {
    case 0:
        return 2;
    case 1:
        return 0;
    case 2:
        return 3;
    default:
        return 1;
    }
}

// Computes the card's place and alpha from its arguments alone. The card fades in where it stands
// and leaves by sliding out over the nearest edge while it fades.
ToastGeometry PlaceToast(u32 code, float elapsed, float remaining, bool has_picture,
                         float aspect, ImVec2 viewport_pos, ImVec2 viewport_size) {
    ToastGeometry g;
    const float s = viewport_size.y / 1080.0f;
    g.scale = s;
    const float w = CardWidth * s;
    const float h = CardHeight * s;
    const float margin = Margin * s;
    // A NaN would pass through std::clamp unchanged, so a value that is not finite counts as
    // square.
    const float safe_aspect = std::isfinite(aspect) ? aspect : 1.0f;
    // The box is 68 to about 120.9 wide at s = 1; a picture taller than it is wide still gets the
    // square box.
    g.picture_width = has_picture ? PictureSize * s * std::clamp(safe_aspect, 1.0f, 16.0f / 9.0f)
                                  : 0.0f;
    const float fade_in = std::clamp(elapsed / FadeInSeconds, 0.0f, 1.0f);
    // `e` stays 0 until the last 0.35 seconds. With 0.175 left it is 0.5 and `slide` is 0.875, so
    // a card at the right edge has moved 0.125 * (460 + 28) = 61 pixels at s = 1.
    const float e = 1.0f - std::clamp(remaining / SlideOutSeconds, 0.0f, 1.0f);
    const float slide = 1.0f - e * e * e;
    // The smaller of the two wins, so a toast too short to fade in fully does not jump to full
    // alpha before it leaves.
    g.alpha = std::min(fade_in, slide);
    const float W = viewport_size.x;
    const float H = viewport_size.y;
    ImVec2 pos;
    // The shift that puts the card just outside the viewport: from W - w - margin, adding w +
    // margin gives W.
    ImVec2 away{0.0f, 0.0f};
    switch (code) {
    case 0:
        pos = {W - w - margin, 120.0f * s};
        away.x = w + margin;
        break;
    case 1:
        pos = {W - w - margin, H - h - margin};
        away.x = w + margin;
        break;
    case 2:
        pos = {margin, margin};
        away.x = -(w + margin);
        break;
    case 3:
        pos = {margin, H - h - margin};
        away.x = -(w + margin);
        break;
    case 4:
        pos = {(W - w) / 2.0f, margin};
        away.y = -(h + margin);
        break;
    default:
        pos = {(W - w) / 2.0f, H - h - margin};
        away.y = h + margin;
        break;
    }
    // Positions so far are relative to the viewport; its own origin is added here.
    g.min = {pos.x + (1.0f - slide) * away.x + viewport_pos.x,
             pos.y + (1.0f - slide) * away.y + viewport_pos.y};
    g.max = {g.min.x + w, g.min.y + h};
    return g;
}

namespace {

/// The last text fitted on this thread, so a toast shown for seconds is measured once, not
/// every frame.
struct FittedText {
    const ImFont* font = nullptr;
    float size = 0.0f;
    float width = 0.0f;
    // An owned copy, because the view passed in points to a string that may live for one frame
    // only.
    std::string text;
    std::string fitted;

    const std::string& Fit(const ImFont* f, float s, std::string_view t, float w) {
        // Any difference measures again. The returned reference holds until the next Fit on the
        // same object.
        if (f != font || s != size || w != width || t != text) {
            fitted = FitText(f, s, t, w);
            font = f;
            size = s;
            width = w;
            text.assign(t);
        }
        return fitted;
    }
};

} // namespace

// Paints from back to front: shadow, card, stripe, picture, badge, text. `font` must not be null;
// a null `picture` or `badge` leaves that part out, and without a picture the text starts further
// left.
void DrawToast(ImFont* font, u32 code, float elapsed, float remaining, ImTextureID picture,
               float aspect, ImTextureID badge, std::string_view title, std::string_view detail) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ToastGeometry g = PlaceToast(code, elapsed, remaining, picture != nullptr, aspect,
                                       viewport->Pos, viewport->Size);
    // True at elapsed 0 and once the time has run out, so a toast's last frame draws nothing.
    if (g.alpha <= 0.0f) {
        return;
    }
    const float a = std::min(1.0f, g.alpha);
    const float s = g.scale;
    const ImVec2 min = g.min;
    const ImVec2 max = g.max;
    ImDrawList* dl = ImGui::GetForegroundDrawList();

    // Lines of whole pixels take the draw list's baked-texture path, a fraction of the cost of
    // building each anti-aliased edge.
    const float shadow_line = std::max(1.0f, std::round(5.0f * s));
    const float shadow_alpha[3] = {32.0f, 20.0f, 8.0f};
    // Each ring lies 5 s further out than the one before, about a line's width, and is fainter,
    // which gives a soft edge.
    for (int i = 0; i < 3; ++i) {
        const float grow = 5.0f * s * static_cast<float>(i + 1);
        dl->AddRect({min.x - grow, min.y - grow}, {max.x + grow, max.y + grow},
                    Colour(0, 0, 0, std::floor(shadow_alpha[i] * a)), 6.0f * s, 0, shadow_line);
    }
    const ImU32 top = Colour(34, 34, 38, std::floor(240.0f * a));
    const ImU32 bottom = Colour(10, 10, 12, std::floor(246.0f * a));
    dl->AddRectFilledMultiColor(min, max, top, top, bottom, bottom);
    const ImU32 glow = Amber(std::floor(255.0f * std::min(1.0f, 0.1f * g.alpha)));
    // Amber with zero alpha, not transparent black, so the fade to the right keeps its hue.
    const ImU32 clear = Amber(0.0f);
    dl->AddRectFilledMultiColor(min, {max.x, min.y + 48.0f * s}, glow, clear, clear, glow);
    const float line = std::max(1.0f, std::round(s));
    dl->AddRect(min, max, Colour(255, 255, 255, std::floor(38.0f * a)), 0.0f, 0, line);
    const float opaque = std::floor(255.0f * a);
    dl->AddRectFilled(min, {min.x + 4.0f * s, max.y}, Amber(opaque));

    float x = min.x + Inset * s + 6.0f * s;
    if (picture != nullptr) {
        const ImVec2 box_min{x, min.y + Inset * s};
        const ImVec2 box_max{x + g.picture_width, box_min.y + PictureSize * s};
        dl->AddRectFilled(box_min, box_max, Colour(0, 0, 0, opaque));
        dl->AddImage(picture, box_min, box_max, {0.0f, 0.0f}, {1.0f, 1.0f},
                     Colour(255, 255, 255, opaque));
        dl->AddRect(box_min, box_max, Colour(255, 255, 255, std::floor(60.0f * a)), 0.0f, 0,
                    line);
        if (badge != nullptr) {
            // A square of 30 s that sticks out 9 s past the picture's lower right corner.
            dl->AddImage(badge, {box_max.x - 21.0f * s, box_max.y - 21.0f * s},
                         {box_max.x + 9.0f * s, box_max.y + 9.0f * s}, {0.0f, 0.0f},
                         {1.0f, 1.0f}, Colour(255, 255, 255, opaque));
        }
        x = box_max.x + Inset * s;
    }
    // What is left up to the right inset: at s = 1 this is 426 without a picture and 344 with a
    // square one.
    const float width = max.x - Inset * s - x;
    const float title_size = TitleSize * s;
    const float detail_size = DetailSize * s;
    // Title and detail each need a memo of their own; sharing one, they would push each other out
    // every frame.
    thread_local FittedText title_memo, detail_memo;
    const std::string& fitted_title = title_memo.Fit(font, title_size, title, width);
    static const std::string no_detail;
    const std::string& fitted_detail =
        detail.empty() ? no_detail : detail_memo.Fit(font, detail_size, detail, width);
    float block = title_size;
    if (!fitted_detail.empty()) {
        block += 4.0f * s + detail_size;
    }
    // Centres the text block: at s = 1 a title with a detail is 24 + 4 + 19 = 47 high and starts
    // 24.5 down, a title alone starts 36 down.
    const float y = min.y + (CardHeight * s - block) / 2.0f;
    const float glow_offset = std::max(1.0f, 0.04f * title_size);
    const ImU32 title_glow = Amber(std::floor(0.075f * opaque));
    const ImVec2 offsets[4] = {{-glow_offset, 0.0f},
                               {glow_offset, 0.0f},
                               {0.0f, -glow_offset},
                               {0.0f, glow_offset}};
    for (const ImVec2& o : offsets) {
        // The fitted strings end in a NUL, which the title and detail views do not promise.
        dl->AddText(font, title_size, {x + o.x, y + o.y}, title_glow, fitted_title.c_str());
    }
    dl->AddText(font, title_size, {x, y}, Amber(opaque), fitted_title.c_str());
    if (!fitted_detail.empty()) {
        dl->AddText(font, detail_size, {x, y + title_size + 4.0f * s},
                    Colour(220, 220, 224, opaque), fitted_detail.c_str());
    }
}

// Returns the text itself if it fits, otherwise the longest start of it that fits together with
// "...". Each try is a new measurement, which is why DrawToast goes through FittedText.
std::string FitText(const ImFont* font, float size, std::string_view text, float width) {
    const auto measure = [&](std::string_view t) {
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
    };
    if (measure(text) <= width) {
        return std::string{text};
    }
    // Cut points fall between whole characters only.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = SequenceLength(static_cast<unsigned char>(text[i]));
        // The bound covers a sequence cut off at the end of the text.
        i = std::min(text.size(), i + length);
        ends.push_back(i);
    }
    std::string candidate;
    // Starts with one character fewer than the text has and stops at one: five characters try
    // four, three, two, then one. Below that the bare dots are returned, even if they are wider
    // than `width`.
    for (std::size_t n = ends.size(); n-- > 1;) {
        candidate.assign(text.substr(0, ends[n - 1]));
        candidate += "...";
        if (measure(candidate) <= width) {
            return candidate;
        }
    }
    return "...";
}

void ResetForTest() {
    auto& st = TheState();
    std::scoped_lock lock{st.mutex};
    // The queue is emptied first, so ShowNext finds nothing waiting, clears the screen and takes
    // the layer out.
    st.pending.clear();
    ShowNext(st);
}

} // namespace Notifications
