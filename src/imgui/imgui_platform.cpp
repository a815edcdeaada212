/*
 * Decides on the frame's thread what the system cursor and text input should be, and posts the SDL
 * calls to the window's thread. NewFrame asks CursorIdle for a choice and EndFrame builds a
 * text-input request; both compare with what was last posted and stay silent when nothing changed.
 * The event thread feeds CursorIdle under its mutex, and ImGui's hook leaves the text cursor's
 * place in two atomics for EndFrame. PostStart forgets the posted state, so it must come before
 * the first frame.
 */
#include "imgui/imgui_platform.h"

#include <SDL.h>
#include <algorithm>
#include <array>
#include <cfloat>
#include <imgui_internal.h>

namespace ImGui::Platform {
namespace {

std::atomic<MainThreadPoster> g_poster{nullptr};

// With no poster set the call is dropped, not kept for later.
void Post(MainThreadCall call) {
    if (const MainThreadPoster poster = g_poster.load(std::memory_order_acquire)) {
        poster(std::move(call));
    }
}

// The text cursor's place as ImGui last reported it (its hook runs inside the frame's end,
// under the ImGui mutex; read there too).
std::atomic<s32> g_ime_x{0};
std::atomic<s32> g_ime_y{0};

// The system cursors, made on the window's thread at first use and used only there.
std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> g_cursors{};

SDL_Cursor* SystemCursor(ImGuiMouseCursor shape) {
    // Indexed by ImGui's cursor shape, so the entries must stay in the order of ImGuiMouseCursor_
    // and match its count.
    static constexpr std::array<SDL_SystemCursor, ImGuiMouseCursor_COUNT> kinds{
        SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_SIZEALL,
        SDL_SYSTEM_CURSOR_SIZENS,   SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENESW,
        SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_NO,
    };
    // ImGuiMouseCursor_None is -1 and would index before the array; it becomes the arrow here.
    if (shape < 0 || shape >= ImGuiMouseCursor_COUNT) {
        shape = ImGuiMouseCursor_Arrow;
    }
    SDL_Cursor*& cursor = g_cursors[shape];
    // A cursor that SDL failed to make stays null, so the next call tries again and this one falls
    // back to SDL's default.
    if (!cursor) {
        cursor = SDL_CreateSystemCursor(kinds[shape]);
    }
    return cursor ? cursor : SDL_GetDefaultCursor();
}

constexpr s64 NsPerSecond = 1'000'000'000;
// A day: longer timeouts are the same as never for a running game and keep the product small.
constexpr s64 LongestTimeoutS = 86'400;

} // namespace

void SetMainThreadPoster(MainThreadPoster poster) {
    g_poster.store(poster, std::memory_order_release);
}

// ImGui's hook is a plain function pointer without an instance, which is why the place goes to
// globals and not into a Platform.
void NoteImePosition(int x, int y) {
    g_ime_x.store(x, std::memory_order_relaxed);
    g_ime_y.store(y, std::memory_order_relaxed);
}

void CursorIdle::NoteMotion(float x, float y, s64 now_ns, s32 state) {
    std::scoped_lock lock{mutex};
    // Putting the pointer back after hiding can itself raise a motion event at the same place.
    // Counted as activity, it would show the cursor again at once.
    if (x == last_pos.x && y == last_pos.y) {
        return;
    }
    // The place is kept in every state, so that a later warp has a current target; only the timer
    // depends on state 1.
    last_pos = {x, y};
    if (state == 1) {
        last_activity_ns = now_ns;
        activity_seen = true;
    }
}

void CursorIdle::NoteEnterOrLeave(s64 now_ns) {
    std::scoped_lock lock{mutex};
    last_activity_ns = now_ns;
    activity_seen = true;
}

CursorChoice CursorIdle::Choose(s64 now_ns, const CursorSettings& settings, bool menu_mode,
                                ImGuiMouseCursor requested, bool draws_own) {
    std::scoped_lock lock{mutex};
    // Without this the idle time would be measured from 0, and the cursor could hide on the very
    // first frame.
    if (!activity_seen) {
        last_activity_ns = now_ns;
        activity_seen = true;
    }
    CursorChoice choice;
    // A setting of 5 gives 5,000,000,000 ns, and the cursor hides on the first frame at or past
    // that. A negative setting counts as 0, which hides it as soon as no time is left to wait.
    const s64 timeout_ns =
        std::clamp<s64>(settings.hide_timeout_s, 0, LongestTimeoutS) * NsPerSecond;
    if (settings.state == 2 || requested == ImGuiMouseCursor_None || draws_own) {
        choice.visible = false;
    } else if (settings.state == 1 && !menu_mode && now_ns - last_activity_ns >= timeout_ns) {
        choice.visible = false;
        const bool known = last_pos.x != -FLT_MAX && last_pos.y != -FLT_MAX;
        // Only the frame that turns a visible cursor hidden warps; later idle frames find
        // was_visible false. The -FLT_MAX start value means that no motion was seen, so there is
        // nowhere to warp to.
        choice.warp = was_visible && known;
        choice.warp_to = last_pos;
    } else {
        choice.shape = requested >= 0 && requested < ImGuiMouseCursor_COUNT
                           ? requested
                           : ImGuiMouseCursor_Arrow;
    }
    was_visible = choice.visible;
    return choice;
}

void Platform::Install(ImGuiIO& io) {
    PostStart();
    InstallHook(io);
}

void Platform::PostStart() {
    cursor = {};
    // Makes the next NewFrame post its choice even if it equals the default one.
    cursor_posted = false;
    ime = {};
    Post([](SDL_Window*) { SDL_StopTextInput(); });
}

void Platform::InstallHook(ImGuiIO& io) {
    io.ImeSetInputScreenPosFn = &NoteImePosition;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
}

void Platform::Uninstall(ImGuiIO& io) {
    io.ImeSetInputScreenPosFn = nullptr;
    if (ime.wanted) {
        Post([](SDL_Window*) { SDL_StopTextInput(); });
    }
    ime = {};
    // The cursors go on the window's thread; it shows the default one first.
    Post([](SDL_Window*) {
        SDL_SetCursor(SDL_GetDefaultCursor());
        for (SDL_Cursor*& c : g_cursors) {
            if (c) {
                SDL_FreeCursor(c);
                // SystemCursor takes a non-null entry as usable, so a freed one must be cleared to
                // be made anew after a later install.
                c = nullptr;
            }
        }
    });
    cursor_posted = false;
}

void Platform::NewFrame(s64 now_ns, const CursorSettings& settings, bool menu_mode,
                        const ImGuiIO& io) {
    if (io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) {
        return;
    }
    // ImGui's own NewFrame resets the requested shape to the arrow, so this must run before it to
    // see what the last frame's widgets asked for.
    const CursorChoice next =
        idle.Choose(now_ns, settings, menu_mode, ImGui::GetMouseCursor(), io.MouseDrawCursor);
    const bool shown_changed = next.visible != cursor.visible;
    // The shape counts only while the cursor shows; a hidden choice carries the default arrow.
    const bool shape_changed = next.visible && next.shape != cursor.shape;
    if (cursor_posted && !shown_changed && !shape_changed && !next.warp) {
        return;
    }
    // The first post sets only the shape: whether the cursor shows is the window's until the
    // idle rule first hides it.
    const bool set_shown = cursor_posted && shown_changed;
    cursor = next;
    cursor_posted = true;
    Post([next, set_shown](SDL_Window* window) {
        if (next.visible) {
            SDL_SetCursor(SystemCursor(next.shape));
            if (set_shown) {
                SDL_ShowCursor(SDL_ENABLE);
            }
            return;
        }
        SDL_ShowCursor(SDL_DISABLE);
        // The focus test keeps the pointer from being pulled away while the player works in
        // another window.
        if (next.warp && window && SDL_GetKeyboardFocus() == window) {
            SDL_WarpMouseInWindow(window, static_cast<int>(next.warp_to.x),
                                  static_cast<int>(next.warp_to.y));
        }
    });
}

void Platform::EndFrame(const ImGuiIO& io) {
    ImeRequest next;
    next.wanted = io.WantTextInput;
    // Without a wanted text field the place and height stay 0, so a moving text cursor can't make
    // two idle requests differ.
    if (next.wanted) {
        next.x = g_ime_x.load(std::memory_order_relaxed);
        next.y = g_ime_y.load(std::memory_order_relaxed);
        const float line = GImGui ? GImGui->FontBaseSize : 13.0f;
        next.line_height = std::max(1, static_cast<s32>(line));
    }
    if (next == ime) {
        return;
    }
    const ImeRequest before = ime;
    ime = next;
    // Both requests are captured by value, since ime may have changed again by the time the
    // window's thread runs this.
    Post([before, next](SDL_Window*) {
        if (!next.wanted) {
            SDL_StopTextInput();
            return;
        }
        SDL_Rect area{next.x, next.y, 1, next.line_height};
        SDL_SetTextInputRect(&area);
        // A text cursor that moves from x 40 to 48 only updates the area; input is started just on
        // the change from not wanted to wanted.
        if (!before.wanted) {
            SDL_StartTextInput();
        }
    });
}

} // namespace ImGui::Platform
