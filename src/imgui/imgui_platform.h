#pragma once

// The overlay's system cursor and input-method window. The frame decides what they should be;
// the window's thread carries it out: SDL2's cursor and text-input calls talk to the display
// connection, which belongs to the window's thread, so each change is posted there and the
// frame never waits for it (the window's thread may itself be waiting for the ImGui mutex).
// Only changes are posted, so a still frame posts nothing.

#include <atomic>
#include <functional>
#include <mutex>
#include <imgui.h>
#include "common/types.h"

struct SDL_Window;
union SDL_Event;

namespace ImGui::Platform {

/// A call for the window's thread, given the game window there.
using MainThreadCall = std::function<void(SDL_Window*)>;
using MainThreadPoster = void (*)(MainThreadCall call);
/// How calls reach the window's thread; until one is set (and after it is cleared) the cursor
/// and the input method are left as they are.
void SetMainThreadPoster(MainThreadPoster poster);

/// The cursor settings (Input group): `state` 0 never hides, 1 hides when idle, 2 always hidden.
struct CursorSettings {
    s32 state = 1;
    s32 hide_timeout_s = 5;
};

/// What the system cursor should be.
struct CursorChoice {
    bool visible = true;
    ImGuiMouseCursor shape = ImGuiMouseCursor_Arrow;
    /// The cursor went hidden on idle this frame: the pointer is put back at `warp_to`.
    bool warp = false;
    ImVec2 warp_to{};
};

/// The idle timer: mouse motion seen by the event thread, read by the frame's thread.
class CursorIdle {
public:
    /// The event thread: motion to (x, y) at `now_ns`. Motion that does not move the pointer
    /// (a warp back to where it was) is no activity; nor is motion while `state` is not 1.
    void NoteMotion(float x, float y, s64 now_ns, s32 state);
    /// The event thread: the pointer entered or left the window.
    void NoteEnterOrLeave(s64 now_ns);
    /// The frame's thread: the cursor for this frame. `requested` is ImGui's wanted shape
    /// (ImGuiMouseCursor_None for none); `draws_own` ImGui draws its own cursor. The idle
    /// time counts from the first frame when no motion came before it.
    CursorChoice Choose(s64 now_ns, const CursorSettings& settings, bool menu_mode,
                        ImGuiMouseCursor requested, bool draws_own);

private:
    std::mutex mutex;
    ImVec2 last_pos{-FLT_MAX, -FLT_MAX};
    s64 last_activity_ns = 0;
    bool activity_seen = false;
    bool was_visible = true; ///< the frame's thread only
};

/// The input method: where ImGui's text cursor is and whether a text field wants text.
struct ImeRequest {
    bool wanted = false;
    s32 x = 0;
    s32 y = 0;
    s32 line_height = 0;

    bool operator==(const ImeRequest&) const = default;
};

/// The frame's side of the platform: installs ImGui's input-method hook, turns each frame's
/// cursor choice and input-method request into posted calls when they change.
class Platform {
public:
    /// Installs the input-method hook in `io` and posts that SDL's own start-up text input is
    /// stopped (SDL2 starts it with the video; the input method then shows only for a text
    /// field).
    void Install(ImGuiIO& io);
    /// Install's two halves: forgetting what was posted and posting the stop of SDL's text
    /// input (on the thread that starts the overlay, before its frames), and the hook in `io`
    /// (once the context exists).
    void PostStart();
    void InstallHook(ImGuiIO& io);
    /// Drops the posted state (the window's cursors stay SDL's).
    void Uninstall(ImGuiIO& io);

    CursorIdle& Idle() { return idle; }
    /// The frame start: chooses the cursor and posts it when it changed.
    void NewFrame(s64 now_ns, const CursorSettings& settings, bool menu_mode, const ImGuiIO& io);
    /// After ImGui's frame ended: posts the input method's start, area or stop when the
    /// request changed. `io` is the context the frame ended in.
    void EndFrame(const ImGuiIO& io);

    /// What was last posted (for tests).
    [[nodiscard]] const CursorChoice& LastCursor() const { return cursor; }
    [[nodiscard]] const ImeRequest& LastIme() const { return ime; }

private:
    CursorIdle idle;
    CursorChoice cursor;
    bool cursor_posted = false;
    ImeRequest ime;
};

/// Records the text cursor's place that ImGui reports at the end of a frame (its hook).
void NoteImePosition(int x, int y);

} // namespace ImGui::Platform
