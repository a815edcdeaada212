// The window's construction, icon, size and timers, and the event loop's dispatch. The
// keyboard, mouse and pad handling of the supported titles is in window_pad_modes.cpp.
#include "sdl_window/window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <png.h>
#include <algorithm>
#include <mutex>
#include "common/assert.h"
#include "common/elf_info.h"
#include "common/env_switch.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/emulator_settings.h"
#include "core/libraries/mouse/mouse.h"
#include "input/controller.h"
#include "input/input_config.h"
#include "input/mouse_modes.h"
#include "imgui/game_menu_mouse.h"
#include "input/test_script.h"
#include "render/frame_trace/frame_trace.h"
#include "render/presenter_requests.h"
#include "render/renderdoc.h"
#include "resources/resources.h"
#include "sdl_window/pad_modes.h"
#include "sdl_window/pad_tick.h"
#include "sdl_window/prompt_switch.h"
#include "sdl_window/window_services.h"
#include "sdl_window/x11_errors.h"

namespace Frontend {

namespace MenuMouse = ImGui::GameMenuMouse;

namespace {

// Icons larger than this are not decoded.
constexpr u32 MaxIconSide = 1024;

/// Decodes the PNG into RGBA bytes; the reason of a failure in `why`.
bool DecodePng(std::span<const u8> png, std::vector<u8>& pixels, u32& w, u32& h,
               std::string& why) {
    // libpng's simplified reader wants a zeroed record with its version set. The first call reads
    // only the header, so the size is known before memory is spent on pixels.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        why = image.message;
        return false;
    }
    // Checked before the resize below, which bounds the buffer at 1024 x 1024 x 4 bytes, 4 MiB,
    // whatever the header claims. Leaving between begin and finish needs png_image_free, as libpng
    // still holds its read state.
    if (image.width == 0 || image.height == 0 || image.width > MaxIconSide ||
        image.height > MaxIconSide) {
        why = fmt::format("{}x{} is no icon size", image.width, image.height);
        png_image_free(&image);
        return false;
    }
    // The format must be set before PNG_IMAGE_SIZE, which computes from it: a 64x64 icon needs 64
    // * 64 * 4 = 16384 bytes. libpng converts other colour types to it.
    image.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which the pitch of w * 4 in SetWindowIcon
    // relies on.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        why = image.message;
        png_image_free(&image);
        return false;
    }
    w = image.width;
    h = image.height;
    return true;
}

// Logs its own failures and reports them as false, so the caller only has to choose a fallback.
bool SetWindowIcon(SDL_Window* window, std::span<const u8> png) {
    std::vector<u8> pixels;
    u32 w = 0;
    u32 h = 0;
    std::string why;
    if (!DecodePng(png, pixels, w, h, why)) {
        LOG_ERROR(Core, "Failed to load window icon image: {}", why);
        return false;
    }
    // The surface borrows the pixel buffer instead of copying it, so `pixels` has to outlive it.
    // SDL names the format after a packed 32-bit value: on a little-endian machine ABGR8888 lies
    // in memory as R, G, B, A, the order DecodePng wrote.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        pixels.data(), static_cast<int>(w), static_cast<int>(h), 32, static_cast<int>(w * 4),
        SDL_PIXELFORMAT_ABGR8888);
    if (surface == nullptr) {
        LOG_ERROR(Core, "Failed to create SDL surface for window icon: {}", SDL_GetError());
        return false;
    }
    // SDL keeps its own copy of the icon, so the surface and the pixels can go right after.
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
    return true;
}

/// What the console's mouse library reaches the window through, installed while a window
/// exists. Its calls come from the game's threads: the window carries them out on its own.
/// Never freed, so a call that took it just before the window went still finds it.
class QueuedMouseWindow final : public Libraries::Mouse::MouseWindow {
public:
    // Touches no window state on the calling thread; HandleUserEvent does the work when the event
    // is read.
    void CaptureMouse() override { PushUserEvent(WindowUserEvent::CaptureMouse); }
};
QueuedMouseWindow g_queued_mouse_window;

} // namespace

WindowSDL* g_window = nullptr;

bool IsSupportedTitle(std::string_view serial) {
    return Input::IsPresetTitle(serial);
}

// An empty result means success. A failure is returned as a copy, because SDL reuses its error
// buffer.
std::optional<std::string> StartVideo() {
    SDL_SetHint(SDL_HINT_APP_NAME, "Vantor Emberlin");
    // SDL turns SIGINT and SIGTERM into its quit event, so a terminal's Ctrl+C ends the game
    // through the same shutdown as closing the window.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return std::string{SDL_GetError()};
    }
    return std::nullopt;
}

namespace {

/// SDL's last error, or a phrase saying it gave none.
std::string SDLReason() {
    const char* error = SDL_GetError();
    return error != nullptr && *error != '\0' ? std::string{error}
                                              : std::string{"SDL gave no reason"};
}

} // namespace

// Cuts each side on its own, so the proportions may change: 1280x1024 on a usable 1920x728 becomes
// 1280x728. A usable side of 0 or less counts as unknown and leaves that side alone. A size is
// never enlarged.
std::pair<s32, s32> FitWindowSize(s32 width, s32 height, s32 usable_width, s32 usable_height) {
    if (usable_width > 0) {
        width = std::min(width, usable_width);
    }
    if (usable_height > 0) {
        height = std::min(height, usable_height);
    }
    return {width, height};
}

// SDL_RemoveTimer does not wait for a tick that SDL's timer thread has already picked up, so
// such a tick may start after the window is gone. The pads' timers are therefore never
// removed: each holds its own reference to this record, and the first tick that finds the
// window gone drops the reference and ends its timer by returning 0.
struct WindowSDL::PadPoll {
    // Held by a tick for as long as it uses the window, so the pointer cannot be cleared in the
    // middle of one.
    std::mutex mutex;
    WindowSDL* window = nullptr; ///< null once the window is being destroyed
};

/// One pad timer's parameter.
struct WindowSDL::PadTimer {
    std::shared_ptr<PadPoll> poll;
    // Index into the window's controllers; the mouse's timer uses 0 as well.
    size_t slot;
};

// When no window can be made, the constructor returns early with create_error set and `window`
// null: no size is reported, no X11 handlers are installed and the mouse library gets no window.
// The destructor copes with that state.
WindowSDL::WindowSDL(s32 width_, s32 height_, Input::GameControllers& controllers_,
                     WindowServices& services_, const std::string& title)
    : width{width_}, height{height_}, controllers{controllers_}, services{services_},
      pad_modes{std::make_unique<PadModes>(controllers_[0], services_)},
      pad_tick{std::make_unique<PadTick>()} {
    const auto settings = EmulatorSettingsImpl::GetInstance();
    const bool script = Common::IsTestScriptMode();
    if (!SDL_SetHint(SDL_HINT_APP_NAME, "Vantor Emberlin")) {
        UNREACHABLE_MSG("Failed to set SDL window hint: {}", SDL_GetError());
    }
    // Video was started by StartVideo; this keeps it counted while the window lives.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
        UNREACHABLE_MSG("Failed to initialize SDL video subsystem: {}", SDL_GetError());
    }
    SDL_InitSubSystem(SDL_INIT_AUDIO);

    // A window larger than the display only costs memory for pixels nobody sees (and a
    // swapchain of that size).
    SDL_Rect usable{};
    // Measures the first display without its panels. If SDL cannot tell, the requested size
    // stands.
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0) {
        const auto [fit_width, fit_height] = FitWindowSize(width, height, usable.w, usable.h);
        if (fit_width != width || fit_height != height) {
            LOG_WARNING(Frontend,
                        "The window size {}x{} is larger than the display's usable {}x{}; the "
                        "window is {}x{}",
                        width, height, usable.w, usable.h, fit_width, fit_height);
            width = fit_width;
            height = fit_height;
        }
    }

    // A scripted run ignores the full-screen setting, as its window stays hidden.
    const bool full_screen = settings->GetFullScreen() && !script;
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (script) {
        // A scripted run never takes the focus or the screen.
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
        flags |= SDL_WINDOW_HIDDEN;
    }
    // A Vulkan window, so the renderer can make its surface; without a Vulkan loader SDL
    // refuses one, and the window is made without (the game then runs without a picture, and
    // the presenter's making says so once, with SDL's reason kept here).
    // SDL does not always say why a window failed: an error left from before is no reason.
    SDL_ClearError();
    window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              width, height, flags | SDL_WINDOW_VULKAN);
    if (window == nullptr) {
        // Copied at once, because the clear and the second attempt below wipe SDL's text.
        vulkan_refusal = SDLReason();
        SDL_ClearError();
        window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                  width, height, flags);
    }
    if (window == nullptr) {
        // The caller ends the program with this reason; nothing else of the window is made.
        create_error = SDLReason();
        return;
    }
    SDL_SetWindowMinimumSize(window, MinimumWidth, MinimumHeight);
    // SDL leaves these events off by default; without them TranslateEvent would not learn that the
    // X11 window was destroyed from outside.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);

    const std::string mode_name = settings->GetFullScreenMode();
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_DisplayMode mode{};
    if (display < 0) {
        LOG_ERROR(Frontend, "Error getting display index: {}", SDL_GetError());
        LOG_ERROR(Frontend, "Error getting display mode: {}", SDL_GetError());
    } else if (SDL_GetCurrentDisplayMode(display, &mode) != 0) {
        LOG_ERROR(Frontend, "Error getting display mode: {}", SDL_GetError());
    } else {
        LOG_INFO(Frontend, "Display mode: {}x{} @ {:.2f} Hz, fullscreen: {} ({})", mode.w, mode.h,
                 static_cast<double>(mode.refresh_rate), settings->GetFullScreen(), mode_name);
        // Exclusive full screen takes the mode stored with the window, so it is set before the
        // switch below. Here it is the display's current mode, which keeps the resolution as it
        // is.
        if (mode_name == "Fullscreen") {
            SDL_SetWindowDisplayMode(window, &mode);
        }
    }
    if (!script) {
        // Any mode name other than "Fullscreen" gives the desktop kind, a window that covers the
        // screen without changing the display's mode.
        const Uint32 kind =
            mode_name == "Fullscreen" ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
        SDL_SetWindowFullscreen(window, full_screen ? kind : 0);
    }
    // Lets SDL take in the size changes caused by the switch above before RefreshSize reads the
    // size.
    SDL_PumpEvents();
    RefreshSize();
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);

    SDL_SysWMinfo wm;
    // SDL checks the version the caller was built with and refuses the query if it is not filled
    // in.
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window, &wm) == SDL_TRUE && wm.subsystem == SDL_SYSWM_X11) {
        info.display_connection = wm.info.x11.display;
        // An X11 window is a number, not an address: whoever reads this field must cast it back
        // and not dereference it.
        info.render_surface = reinterpret_cast<void*>(static_cast<uintptr_t>(wm.info.x11.window));
        InstallX11ErrorHandlers(static_cast<unsigned long>(wm.info.x11.window),
                                wm.info.x11.display);
    }
    info.kind = 1;

    const auto& game = Common::ElfInfo::Instance();
    // Decided from the game's info at this moment, so a window made before that info is
    // initialised counts as having no supported title.
    supported_title = game.initialized && IsSupportedTitle(game.GameSerial());
    if (supported_title) {
        // The touchpad mode has its own way out, which has to run while it is still the current
        // mode; ToggleMouseMode and SetMenuMode keep the same order.
        if (Input::GetMouseMode() == Input::MouseMode::Touchpad) {
            LeaveTouchpadMode();
        }
        Input::SetMouseMode(Input::MouseMode::Joystick);
        if (!script) {
            SetRelativeMouse(true);
        }
    }
    if (settings->GetBackgroundControllerInput()) {
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    }
    // Comes last, so that a game thread's capture request can only be queued for a window that is
    // fully set up.
    Libraries::Mouse::g_mouse_window.Set(&g_queued_mouse_window);
}

// The order matters: first the mouse library loses its way in, then the timers are cut off, and
// only then do the objects that ticks use go, with the SDL window at the end.
WindowSDL::~WindowSDL() {
    Libraries::Mouse::g_mouse_window.Set(nullptr);
    for (const s32 id : timers) {
        SDL_RemoveTimer(id);
    }
    // Null when StartInputTimers was never called.
    if (pad_poll) {
        // Waits for a tick under way; each pad timer's next tick finds no window and ends it.
        std::scoped_lock lock{pad_poll->mutex};
        pad_poll->window = nullptr;
    }
    // Only safe to free after the pointer above is cleared, since pad 0's tick runs pad_tick.
    pad_modes.reset();
    pad_tick.reset();
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
}

// Missing and undecodable icon data both end at the built-in icon.
void WindowSDL::SetIcon(std::span<const u8> png) {
    if (png.empty()) {
        LOG_WARNING(Core, "No window icon data available, using default icon.");
        LoadDefaultIcon();
        return;
    }
    if (!SetWindowIcon(window, png)) {
        LoadDefaultIcon();
    }
}

// Calls SetWindowIcon directly and not SetIcon, so a default icon that fails to load ends with a
// log line instead of calling itself again.
void WindowSDL::LoadDefaultIcon() {
    const auto bytes =
        Resources::OpenResource(EmbeddedResources::GetFilesystem(), "src/resources/vantor.png");
    SetWindowIcon(window, bytes);
}

// Runs on SDL's timer thread. Returning the interval keeps the timer going; returning 0 ends it.
u32 WindowSDL::PollController(u32 interval, void* param) {
    auto* const timer = static_cast<PadTimer*>(param);
    {
        // The inner block releases the lock before the delete below. The timer may hold the last
        // reference to the record, and a mutex must not be destroyed while it is locked.
        std::scoped_lock lock{timer->poll->mutex};
        if (WindowSDL* const self = timer->poll->window) {
            self->controllers[timer->slot].PushState();
            self->controllers[timer->slot].KeepRumbleAlive();
            // Pad 0's timer also drives the shared tick, so that work runs once per round and not
            // once for each pad.
            if (timer->slot == 0) {
                self->pad_tick->Run(self->services, Common::SteadyNowNs());
            }
            return interval;
        }
    }
    // Reached only with the window gone. The timer owns its parameter, and since 0 is returned no
    // later tick can use it.
    delete timer;
    return 0;
}

u32 WindowSDL::PollMouse(u32 interval, void* param) {
    // The mouse modes read the mouse themselves; its motion is never forwarded as events.
    auto* const timer = static_cast<PadTimer*>(param);
    {
        std::scoped_lock lock{timer->poll->mutex};
        if (WindowSDL* const self = timer->poll->window) {
            // What MousePolling returns becomes the time to the next tick. The lifetime rules are
            // those of PollController.
            return Input::MousePolling(interval, &self->controllers[timer->slot]);
        }
    }
    delete timer;
    return 0;
}

void WindowSDL::StartInputTimers() {
    // The window is entered before any timer starts, because a tick that finds none ends its timer
    // for good.
    if (!pad_poll) {
        pad_poll = std::make_shared<PadPoll>();
        pad_poll->window = this;
    }
    // Pad 0 runs at PadTick's own interval, pads 1 to 3 every 100 ms, about ten times a second.
    // The ids are not put in `timers`, which the destructor removes.
    for (size_t slot = 0; slot <= 3; ++slot) {
        auto* const timer = new PadTimer{pad_poll, slot};
        // Once the timer is started its callback owns the parameter. If SDL refuses the timer, the
        // callback will not run, so the parameter is freed here.
        if (SDL_AddTimer(slot == 0 ? PadTick::IntervalMs : 100, &PollController, timer) == 0) {
            LOG_ERROR(Input, "Failed to start the timer of pad {}: {}", slot, SDL_GetError());
            delete timer;
        }
    }
    auto* const mouse = new PadTimer{pad_poll, 0};
    // First due after 33 ms, about thirty times a second if MousePolling keeps that interval.
    if (SDL_AddTimer(33, &PollMouse, mouse) == 0) {
        LOG_ERROR(Input, "Failed to start the mouse's timer: {}", SDL_GetError());
        delete mouse;
    }
    Input::StartTestScript(&controllers[0]);
}

void WindowSDL::RefreshSize() {
    // Without a window manager nobody holds the window at its minimum size.
    int logical_w = 0;
    int logical_h = 0;
    // The minimum is compared in SDL's logical units, while `width` and `height` hold pixels: at a
    // display scale of 2, a 1280x720 window has 2560x1440 pixels.
    SDL_GetWindowSize(window, &logical_w, &logical_h);
    if (logical_w < MinimumWidth || logical_h < MinimumHeight) {
        // Only a side that is too short grows; the other keeps its length.
        SDL_SetWindowSize(window, std::max(logical_w, MinimumWidth),
                          std::max(logical_h, MinimumHeight));
    }
    int w = width;
    int h = height;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    width = w;
    height = h;
    // The overlay shows nothing while the window is minimised.
    const bool minimised = (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0;
    // The overlay alone is told 0x0 while minimised; the stored size remains the one SDL reports.
    services.DisplaySizeChanged(minimised ? 0 : width, minimised ? 0 : height);
}

void WindowSDL::WaitEvent() {
    SDL_Event event;
    // Sleeps until an event arrives, so pushing a user event from another thread also wakes the
    // loop.
    if (SDL_WaitEvent(&event) != 1) {
        return;
    }
    // The overlay sees every event first, key and button releases included.
    const bool overlay_takes = services.OverlayEvent(event);
    // An event that translates to nothing ends here, though the overlay has already seen it.
    if (auto translated = TranslateEvent(event)) {
        translated->overlay_takes = overlay_takes;
        HandleEvent(*translated);
    }
}

// Offers the event to one handler after another, and the first that takes it ends the walk, so the
// order of the checks is their priority. Moving one changes who wins when two want the same input,
// for example an open dialog over the title's own mouse handling.
void WindowSDL::HandleEvent(const WindowEvent& event) {
    // In a scripted run only the script's keys and its virtual pad reach the game.
    if (Common::IsTestScriptMode()) {
        if (event.IsKey()) {
            if (event.keyboard_id != ScriptKeyboardId) {
                return;
            }
        } else if (event.Is(EventType::PadAxis) || event.Is(EventType::PadButtonDown) ||
                   event.Is(EventType::PadButtonUp)) {
            // A negative id means there is no virtual pad. Without the first test, an event with
            // the default id of -1 would match it.
            if (Input::TestScriptPadId() < 0 || event.joystick_id != Input::TestScriptPadId()) {
                return;
            }
        } else if (event.Is(EventType::TextInput) || event.IsMouse() ||
                   (event.IsPad() && !event.Is(EventType::PadAdded) &&
                    !event.Is(EventType::PadRemoved))) {
            return;
        }
    }
    // These two numbers lie inside the user-event range tested further down, but HandleUserEvent
    // has no case for them, so they must be caught before it.
    if (event.Is(WindowUserEvent::PadMotionWanted) || event.Is(WindowUserEvent::PadMotionDropped)) {
        pad_modes->HandleMotionRequest(event.Is(WindowUserEvent::PadMotionWanted));
        return;
    }
    if (event.IsMouse() && services.MouseLibraryTakes(event)) {
        return;
    }
    // Noted before the prompts, menus and overlay can take the event, so input they swallow still
    // switches the prompts. Mouse input the mouse library took has already left.
    NotePromptDevice(event);
    if (services.PromptTakes(event)) {
        return;
    }
    if (HandleDeveloperKey(event)) {
        return;
    }
    if (supported_title && pad_modes->HandleTitleKeys(event, menu_mode)) {
        return;
    }
    if (event.Is(WindowUserEvent::SkillTreeChanged)) {
        HandleSkillTreeChanged();
        return;
    }
    // Cleared on the first event that gets here after menu mode ends, not inside SetMenuMode.
    if (!menu_mode) {
        skill_tree_cursor = false;
    }
    if (event.Is(WindowUserEvent::MenuModeOff) || event.Is(WindowUserEvent::MenuModeOn)) {
        const bool requested = event.Is(WindowUserEvent::MenuModeOn);
        // A request for the mode already in force is dropped, and so is one made while the
        // settings or a system dialog is open. It is not kept for later.
        if (menu_mode != requested && !services.PcSettingsOpen() && !dialog_open) {
            SetMenuMode(event, requested);
        }
        return;
    }
    const ButtonOrigin origin = NoteMouseButton(event);
    // HandleMenuKeys can set this and still return false, which lets the event travel on past the
    // overlay's claim below.
    bool escape_handled = false;
    if (supported_title && HandleMenuKeys(event, origin, escape_handled)) {
        return;
    }
    const bool button_event =
        event.Is(EventType::MouseButtonDown) || event.Is(EventType::MouseButtonUp);
    // With the PC settings or a system dialog open, keys, text and mouse go to the overlay and no
    // further; pad events are not held back here.
    if ((event.IsKey() || event.Is(EventType::TextInput) || event.IsMouse()) &&
        (services.PcSettingsOpen() || dialog_open ||
         (button_event && !origin.foreign && services.PcSettingsTakesMouse()))) {
        services.OverlayTakes(event);
        return;
    }
    if (menu_mode && !origin.foreign && HandleMenuMouse(event)) {
        return;
    }
    if (HandleSupportedTitleInput(event)) {
        return;
    }
    // OverlayTakes stands first so that the overlay gets the event even when escape_handled then
    // overrules its answer.
    if (services.OverlayTakes(event) && !escape_handled) {
        return;
    }
    // A new event numbered above LastEvent would miss this test and be dropped by the switch
    // below, so LastEvent has to move along with it.
    if (event.type >= static_cast<u32>(WindowUserEvent::ToggleFullscreen) &&
        event.type <= static_cast<u32>(WindowUserEvent::LastEvent)) {
        HandleUserEvent(event);
        return;
    }
    switch (static_cast<EventType>(event.type)) {
    case EventType::Quit:
        // Only clears the flag; the window itself lives until its destructor runs.
        open.store(false, std::memory_order_release);
        return;
    case EventType::WindowExposed:
    case EventType::WindowResized:
    case EventType::WindowMinimized:
    case EventType::WindowMaximized:
    case EventType::WindowRestored:
        RefreshSize();
        return;
    case EventType::KeyDown:
    case EventType::KeyUp:
    case EventType::MouseButtonDown:
    case EventType::MouseButtonUp:
    case EventType::MouseWheel:
        services.ForwardToInput(event);
        return;
    case EventType::PadAxis:
    case EventType::PadButtonDown:
    case EventType::PadButtonUp:
    case EventType::PadTouchDown:
    case EventType::PadTouchMotion:
    case EventType::PadTouchUp:
    case EventType::PadSensor:
        HandlePadEvent(event);
        return;
    case EventType::PadAdded:
    case EventType::PadRemoved:
        services.PadsChanged();
        return;
    // Mouse motion and text that nobody took end here; the mouse modes read motion by polling.
    default:
        return;
    }
}

void WindowSDL::NotePromptDevice(const WindowEvent& event) {
    // Automatic switching is on unless the switch begins with '0'.
    if (!Common::IsEnvSwitchOn("VANTOR_TEX_REPLACE_AUTO", true)) {
        return;
    }
    // Only presses count. Key releases, mouse motion and the wheel leave the prompts as they are.
    if (event.Is(EventType::KeyDown)) {
        NoteInputDevice(services, PromptKind::KeyboardMouse, "key");
    } else if (event.Is(EventType::MouseButtonDown)) {
        NoteInputDevice(services, PromptKind::KeyboardMouse, "mouse button");
    } else if (event.Is(EventType::PadButtonDown) || event.Is(EventType::PadTouchDown) ||
               (event.Is(EventType::PadAxis) && (event.value > 26000 || event.value < -26000))) {
        // An axis has to pass 26000 of about 32767, roughly 79 percent: a stick drifting at 5000
        // changes nothing, one pushed to -30000 does.
        NoteGamepadDevice(services, event.joystick_id);
    }
}

bool WindowSDL::HandleDeveloperKey(const WindowEvent& event) {
    // Needs Ctrl+F12 with either Ctrl key. Key repeats are refused, so holding the keys makes one
    // request only.
    if (!Common::IsEnvSwitchOn("VANTOR_DEV_KEYS") || !event.Is(EventType::KeyDown) || event.repeat || event.key != SDLK_F12 ||
        (event.modifiers & KMOD_CTRL) == 0) {
        return false;
    }
    Render::GetFrameTrace().Request();
    Render::GetPresenterRequests().burst_countdown.store(8);
    return true;
}

// Runs on the thread that handles the window's events, which is why other threads push events
// instead of calling these actions themselves.
void WindowSDL::HandleUserEvent(const WindowEvent& event) {
    auto& requests = Render::GetPresenterRequests();
    switch (static_cast<WindowUserEvent>(event.type)) {
    case WindowUserEvent::DialogOpened:
        OnDialogOpened();
        return;
    case WindowUserEvent::DialogClosed:
        OnDialogClosed();
        return;
    case WindowUserEvent::ToggleFullscreen: {
        // SDL's desktop kind contains the bit of the exclusive kind, so this one test recognises
        // both.
        const bool is_full = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
        const bool exclusive =
            EmulatorSettingsImpl::GetInstance()->GetFullScreenMode() == "Fullscreen";
        SDL_SetWindowFullscreen(window, is_full ? 0
                                        : exclusive ? SDL_WINDOW_FULLSCREEN
                                                    : SDL_WINDOW_FULLSCREEN_DESKTOP);
        return;
    }
    case WindowUserEvent::TogglePause:
        // Logged while the game runs: a guest thread stopped while it holds the log's lock
        // would otherwise hold up the line, and with it the resume.
        paused = !paused;
        if (paused) {
            LOG_INFO(Frontend, "Game Paused");
            services.SetGuestThreadsPaused(true);
        } else {
            services.SetGuestThreadsPaused(false);
            LOG_INFO(Frontend, "Game Resumed");
        }
        return;
    case WindowUserEvent::ToggleShowFps:
        services.ToggleShowFps();
        return;
    case WindowUserEvent::ReloadInputs:
        services.ReloadInputs();
        return;
    case WindowUserEvent::ToggleMouseToJoystick:
        ToggleMouseMode(static_cast<u8>(Input::MouseMode::Joystick));
        return;
    case WindowUserEvent::ToggleMouseToGyro:
        ToggleMouseMode(static_cast<u8>(Input::MouseMode::Gyro));
        return;
    case WindowUserEvent::ToggleMouseToTouchpad:
        ToggleMouseMode(static_cast<u8>(Input::MouseMode::Touchpad));
        return;
    case WindowUserEvent::ToggleQuitDialog:
        services.ToggleQuitDialog();
        return;
    case WindowUserEvent::MouseWheelReleased:
        services.ForwardToInput(event);
        return;
    case WindowUserEvent::AddVirtualUser:
        services.AddVirtualUser();
        return;
    case WindowUserEvent::RemoveVirtualUser:
        LOG_INFO(Input, "Remove user");
        services.RemoveVirtualUser();
        return;
    case WindowUserEvent::CaptureFrame:
        // RenderDoc takes the capture when it is there; otherwise the program makes the same two
        // requests as the developer key.
        if (Render::RenderDoc::Available()) {
            Render::RenderDoc::RequestCapture();
            return;
        }
        requests.burst_countdown.store(8);
        Render::GetFrameTrace().Request();
        return;
    case WindowUserEvent::ScreenshotWithOverlays:
        // Counted and not flagged, so two requests made before either is served stay two.
        requests.screenshots_with_overlays.fetch_add(1);
        return;
    case WindowUserEvent::ToggleKbmHelp:
        services.ToggleKbmHelp();
        return;
    case WindowUserEvent::Screenshot:
        requests.screenshots.fetch_add(1);
        return;
    case WindowUserEvent::RunQueuedCalls:
        services.RunQueuedCalls(window);
        return;
    case WindowUserEvent::CaptureMouse:
        SDL_WarpMouseInWindow(window, 1, 1);
        // An open system dialog keeps the free pointer; its close takes the capture up.
        if (dialog_open) {
            dialog_relative = true;
        } else {
            SetRelativeMouse(true);
        }
        return;
    case WindowUserEvent::RaiseWindow:
        LOG_INFO(Frontend, "Another start of the program asked for this window");
        // Each call undoes a different state: hidden, minimised, then behind other windows.
        SDL_ShowWindow(window);
        SDL_RestoreWindow(window);
        SDL_RaiseWindow(window);
        return;
    default:
        return;
    }
}

// Asking for the mode already active turns it off: Gyro on Gyro gives Off with a free pointer,
// Gyro on Joystick gives Gyro with the mouse captured. Touchpad mode leaves the pointer free.
void WindowSDL::ToggleMouseMode(u8 mode) {
    const auto wanted = static_cast<Input::MouseMode>(mode);
    const auto current = Input::GetMouseMode();
    if (wanted != Input::MouseMode::Touchpad && current == Input::MouseMode::Touchpad) {
        LeaveTouchpadMode();
    }
    const auto next = current == wanted ? Input::MouseMode::Off : wanted;
    Input::SetMouseMode(next);
    SetRelativeMouse(next == wanted && wanted != Input::MouseMode::Touchpad);
}

void WindowSDL::LeaveTouchpadMode() {
    Input::LeaveTouchpadMode(controllers[0]);
}

void WindowSDL::SetRelativeMouse(bool on) {
    SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);
}

void WindowSDL::SetMenuMode(const WindowEvent& event, bool on) {
    // The event serves only the log line; a switch asked for by a user event shows "-" and 0.
    const char* key = event.Is(EventType::KeyDown) ? SDL_GetKeyName(event.key) : "-";
    const int button = event.Is(EventType::MouseButtonDown) ? event.mouse_button : 0;
    LOG_INFO(Frontend, "Menu mode {} (key {}, mouse button {})", on ? "on" : "off", key, button);
    Common::Log::FlushAll();
    menu_mode = on;
    // The copy the menu mouse code reads; it has to change together with menu_mode.
    MenuMouse::menuMode = on;
    click_credit = 0;
    if (on) {
        // Read before the mode is set to Off, or the answer would be lost. On the way out Touchpad
        // comes back if it was active; any other earlier mode becomes Joystick.
        remembered_touchpad = Input::GetMouseMode() == Input::MouseMode::Touchpad;
        if (remembered_touchpad) {
            LeaveTouchpadMode();
        }
        Input::SetMouseMode(Input::MouseMode::Off);
    } else {
        Input::SetMouseMode(remembered_touchpad ? Input::MouseMode::Touchpad
                                                : Input::MouseMode::Joystick);
        remembered_touchpad = false;
    }
    SetRelativeMouse(!on);
    if (!on) {
        // Releases these buttons on the first pad, so that none stays pressed in the game once the
        // menu mouse stops working them.
        for (const u32 bit : {Input::PadCross, Input::PadCircle, Input::PadUp, Input::PadDown,
                              Input::PadLeft, Input::PadRight}) {
            controllers[0].Button(bit, false);
        }
        // Reads and clears in one step, so the change is announced only if the skill tree was
        // really on.
        if (MenuMouse::cardMode.exchange(false)) {
            LOG_INFO(Frontend, "Menu mouse: skill tree off (menu left)");
            PushUserEvent(WindowUserEvent::SkillTreeChanged);
        }
        // Drops any half-finished drag or click, which would otherwise still be there when menu
        // mode next begins.
        MenuMouse::thumbGrab = false;
        MenuMouse::steerRequest = false;
        MenuMouse::pendingAction = 0;
        MenuMouse::pressState = MenuMouse::PressState::Idle;
        MenuMouse::hoverMoved = false;
        MenuMouse::cancelTaps = true;
    } else {
        if (!Common::IsTestScriptMode()) {
            SDL_WarpMouseInWindow(window, width / 2, height / 2);
        }
        SDL_ShowCursor(SDL_ENABLE);
    }
}

void WindowSDL::OnDialogOpened() {
    // A second opening must not get through: the pointer is already free by then, so
    // dialog_relative would be overwritten with false and the capture would not return on closing.
    if (dialog_open) {
        return;
    }
    dialog_open = true;
    MenuMouse::systemDialogOpen.store(true, std::memory_order_relaxed);
    dialog_relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
    if (dialog_relative) {
        SetRelativeMouse(false);
        if (!Common::IsTestScriptMode()) {
            SDL_WarpMouseInWindow(window, width / 2, height / 2);
        }
    }
    SDL_ShowCursor(SDL_ENABLE);
}

void WindowSDL::OnDialogClosed() {
    if (!dialog_open) {
        return;
    }
    dialog_open = false;
    MenuMouse::systemDialogOpen.store(false, std::memory_order_relaxed);
    // Also true when the game asked for the mouse while the dialog was open, so that delayed
    // capture takes effect here.
    if (dialog_relative) {
        SetRelativeMouse(true);
    }
    dialog_relative = false;
}

} // namespace Frontend
