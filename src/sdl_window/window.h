// The game's one window: an SDL2 window with its icon, its size, the input timers that keep
// the pads' state flowing, and the event loop that routes every host event (WaitEvent).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include "common/types.h"
#include "sdl_window/sdl_events.h"

struct SDL_Window;

namespace Input {
class GameControllers;
}

namespace Frontend {

class WindowServices;
class PadModes;
class PadTick;

/// The window-system facts the presenter needs.
struct WindowSystemInfo {
    void* display_connection = nullptr; ///< the X11 display
    void* render_surface = nullptr;     ///< the X11 window, as an integer in a pointer
    float render_surface_scale = 1.0f;
    u8 kind = 0; ///< 0 until the window exists, then 1 (an SDL window)
};

/// The two titles the window's game-specific behaviour is for.
bool IsSupportedTitle(std::string_view serial);

/// Starts SDL's video for the window; SDL's reason when it cannot (a video driver that is not
/// there or finds no display). Main thread, before the window is made.
std::optional<std::string> StartVideo();

/// The window size asked for, each side cut to the display's usable area when that is known
/// (sides of 0 or less: unknown).
std::pair<s32, s32> FitWindowSize(s32 width, s32 height, s32 usable_width, s32 usable_height);

class WindowSDL {
public:
    static constexpr s32 MinimumWidth = 640;
    static constexpr s32 MinimumHeight = 360;

    /// Creates and shows the window, no larger than the display's usable area. Video must
    /// have been started (StartVideo). When SDL cannot make the window, CreateError holds its
    /// reason and the object is good only for destruction. Main thread.
    WindowSDL(s32 width, s32 height, Input::GameControllers& controllers,
              WindowServices& services, const std::string& title);
    ~WindowSDL();

    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    /// The game's PNG icon; an empty span or an unreadable picture falls back as logged.
    void SetIcon(std::span<const u8> png);
    /// The built-in icon.
    void LoadDefaultIcon();

    /// The pads' polling timers (8 ms for slot 0, 100 ms for slots 1 to 3), the mouse modes'
    /// (33 ms, 8 in touchpad mode), then the test script. Once, just before the event loop.
    void StartInputTimers();

    /// Waits for one event and handles it completely. Main thread.
    void WaitEvent();
    /// Handles one event as WaitEvent does.
    void HandleEvent(const WindowEvent& event);

    /// Reads the size in pixels and tells the overlay.
    void RefreshSize();

    /// Enters or leaves menu mode: the mouse drives the game's menus instead of aiming.
    void SetMenuMode(const WindowEvent& event, bool on);

    /// A system dialog opened or closed (main thread, at the message-dialog library's
    /// request): while one is open the mouse is a free pointer and keys and the mouse go to
    /// the overlay alone.
    void OnDialogOpened();
    void OnDialogClosed();

    /// SDL's reason when the window could not be made; none once it exists.
    [[nodiscard]] const std::optional<std::string>& CreateError() const { return create_error; }
    /// SDL's reason when it made the window without Vulkan (the game then runs without a
    /// picture, which the presenter's making says); empty for a Vulkan window.
    [[nodiscard]] const std::string& VulkanRefusal() const { return vulkan_refusal; }
    [[nodiscard]] bool IsOpen() const { return open.load(std::memory_order_acquire); }
    [[nodiscard]] s32 Width() const { return width; }
    [[nodiscard]] s32 Height() const { return height; }
    [[nodiscard]] bool InMenuMode() const { return menu_mode; }
    [[nodiscard]] bool IsPaused() const { return paused; }
    [[nodiscard]] bool DialogOpen() const { return dialog_open; }
    /// Presses that may still pass in menu mode without leaving it (0 to 2).
    [[nodiscard]] u8 ClickCredit() const { return click_credit; }
    [[nodiscard]] bool SkillTreeCursor() const { return skill_tree_cursor; }
    [[nodiscard]] const WindowSystemInfo& SystemInfo() const { return info; }
    [[nodiscard]] SDL_Window* Handle() const { return window; }
    [[nodiscard]] PadModes& Modes() { return *pad_modes; }

private:
    /// Where a mouse button went down, as its release sees it.
    struct ButtonOrigin {
        bool foreign = false;       ///< pressed outside menu mode, released inside it
        bool pressed_in_menu = false;
    };

    /// What the pads' timers reach the window through, and one timer's parameter.
    struct PadPoll;
    struct PadTimer;

    /// One pad's tick: its state pushed; for slot 0 also the pad tick's work.
    static u32 PollController(u32 interval, void* param);
    /// The mouse modes' tick on player 1's pad (param: a PadTimer); its next period.
    static u32 PollMouse(u32 interval, void* param);
    /// Notes the device of a key, mouse-button or pad event for the button prompts.
    void NotePromptDevice(const WindowEvent& event);
    bool HandleDeveloperKey(const WindowEvent& event);
    /// The supported titles' keys and mouse as touchpad, swipes and menu keys (true: used up).
    bool HandleSupportedTitleInput(const WindowEvent& event);
    /// Pad axes, buttons, touchpad and sensors: the window's own pad modes, then the bindings.
    void HandlePadEvent(const WindowEvent& event);
    void HandleUserEvent(const WindowEvent& event);
    /// The skill-tree view captured or freed the cursor.
    void HandleSkillTreeChanged();
    ButtonOrigin NoteMouseButton(const WindowEvent& event);
    /// The supported titles' menu keys and menu clicks (true: used up); `escape` is set for
    /// an Escape press that went through the menu-mode switch: the overlay's verdict then no
    /// longer ends its handling.
    bool HandleMenuKeys(const WindowEvent& event, const ButtonOrigin& origin, bool& escape);
    /// The mouse in menu mode (true: used up).
    bool HandleMenuMouse(const WindowEvent& event);
    /// A press in menu mode that does not follow the game clock: spends a click credit, or
    /// leaves menu mode when none is left.
    void SpendClickOrLeave(const WindowEvent& event);
    void ToggleMouseMode(u8 mode);
    void LeaveTouchpadMode();
    void SetRelativeMouse(bool on);

    s32 width;
    s32 height;
    Input::GameControllers& controllers;
    WindowServices& services;
    WindowSystemInfo info;
    SDL_Window* window = nullptr;
    std::optional<std::string> create_error;
    std::string vulkan_refusal;
    std::atomic<bool> open{true};

    bool supported_title = false;
    bool menu_mode = false;
    bool paused = false;
    bool remembered_touchpad = false;
    u8 click_credit = 0;
    bool skill_tree_cursor = false;
    bool dialog_open = false;
    bool dialog_relative = false; ///< relative mouse mode was on when the dialog opened
    /// Mouse buttons 0 to 7: 0 up, 1 pressed outside menu mode, 2 pressed in it.
    std::array<u8, 8> button_origin{};
    /// Menu keys held down, and the pad button each holds.
    std::unordered_map<s32, u32> held_menu_keys;
    std::vector<s32> timers; ///< removed with the window (none of the input's)
    std::unique_ptr<PadModes> pad_modes;
    std::unique_ptr<PadTick> pad_tick;
    /// Shared with the pads' timers, which may tick once more after the window is gone.
    std::shared_ptr<PadPoll> pad_poll;
};

/// The process-wide game window, null until the emulator created it.
extern WindowSDL* g_window;

} // namespace Frontend
