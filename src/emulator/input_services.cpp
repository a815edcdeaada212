/*
 * Turns window and pad events into pressed keys and bindings, and links the window's loop with the
 * overlay, the mouse library and the game hooks. An event is rebuilt as an SDL event, read as a
 * key event, passed through the chord gate and applied in batches that run the bindings when a
 * key's state changed. Constructing InputServices fills process-wide slots and destroying it
 * empties them, so two instances must not overlap. Calls from other threads wait in a queue under
 * a mutex until the window's loop runs them.
 */
#include "emulator/input_services.h"

#include "common/elf_info.h"
#include "common/logging/log.h"
#include "core/cutscene_skip_input.h"
#include "core/debug_state.h"
#include "core/devtools/devtools_layer.h"
#include "core/game_hooks/device_text.h"
#include "core/game_hooks/movie_hook.h"
#include "core/game_hooks/pad_motion.h"
#include "core/libraries/mouse/mouse.h"
#include "core/mouse_aim.h"
#include "imgui/imgui_core.h"
#include "imgui/imgui_platform.h"
#include "imgui/kbm_help.h"
#include "imgui/imgui_state.h"
#include "imgui/pc_settings/pc_settings.h"
#include "imgui/pc_settings/settings_window.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "input/input_config.h"
#include "input/mouse_modes.h"
#include "render/vulkan/upscaler_state.h"
#include "sdl_window/prompt_switch.h"
#include "sdl_window/sdl_events.h"
#include <SDL.h>
#include <mutex>
#include <vector>

namespace Input {

namespace {

using Frontend::EventType;
using Frontend::WindowEvent;

/// A wheel step is a pseudo-key held for 33 ms: its timer pushes the release, a copy of the
/// step with the release type.
constexpr u32 WheelHoldMs = 33;

/// The mouse modes' view of the camera hook.
class CameraHookAim final : public MouseAimHook {
public:
    bool Installed() override { return Core::MouseAim::IsInstalled(); }
    void Tick() override { Core::MouseAim::Tick(); }
    void AddMouseDelta(float dx, float dy) override { Core::MouseAim::AddMouseDelta(dx, dy); }
};
// Registered by address in g_mouse_aim, hence static storage: it outlives any InputServices.
CameraHookAim g_camera_hook_aim;

// Runs on SDL's timer thread, so it only queues the release and leaves the evaluation to the
// window's events. It owns the heap event passed as param.
u32 PushWheelRelease(u32, void* param) {
    auto* const event = static_cast<SDL_Event*>(param);
    // Only the type changes; the wheel amounts copied from the step stay, so the release still
    // tells which direction ends.
    event->type = static_cast<u32>(Frontend::WindowUserEvent::MouseWheelReleased);
    if (SDL_PushEvent(event) < 0) {
        LOG_WARNING(Input, "The wheel's release was not queued: {}", SDL_GetError());
    }
    // SDL_PushEvent copies the event into its queue, so the original can go whether or not the
    // push succeeded.
    delete event;
    // Zero cancels the timer. Any other value would run the callback again on the deleted event.
    return 0;
}

/// The SDL event a window event was made from, as far as the evaluation reads it.
SDL_Event ToSdl(const WindowEvent& e) {
    // Zeroed first, so fields that a case below doesn't fill read as 0.
    SDL_Event out{};
    out.type = e.type;
    switch (static_cast<EventType>(e.type)) {
    case EventType::KeyDown:
    case EventType::KeyUp:
        out.key.keysym.sym = e.key;
        out.key.repeat = e.repeat;
        break;
    case EventType::MouseButtonDown:
    case EventType::MouseButtonUp:
        out.button.button = e.mouse_button;
        break;
    case EventType::MouseMotion:
        // The cast drops the fraction towards zero: 1.8 becomes 1 and -0.6 becomes 0.
        out.motion.xrel = static_cast<s32>(e.xrel);
        out.motion.yrel = static_cast<s32>(e.yrel);
        break;
    case EventType::MouseWheel:
        out.wheel.preciseX = e.wheel_x;
        out.wheel.preciseY = e.wheel_y;
        break;
    case EventType::PadAxis:
        out.caxis.which = e.joystick_id;
        out.caxis.axis = static_cast<u8>(e.index);
        out.caxis.value = static_cast<s16>(e.value);
        break;
    case EventType::PadButtonDown:
    case EventType::PadButtonUp:
        out.cbutton.which = e.joystick_id;
        out.cbutton.button = static_cast<u8>(e.index);
        break;
    default:
        // The wheel's release has a user event type, tested here instead of in a case label; it
        // needs the same amounts as the step it ends.
        if (e.Is(Frontend::WindowUserEvent::MouseWheelReleased)) {
            out.wheel.preciseX = e.wheel_x;
            out.wheel.preciseY = e.wheel_y;
        }
        break;
    }
    return out;
}

class ReloadAction : public HotkeyActions {
public:
    void ReloadInputs() override { ReloadInputsForRunningGame(); }
    void ShowVolumeNotice() override { Core::Devtools::ShowVolumeNotice(); }
    void ToggleDlss() override { Render::Vk::Dlss::ToggleByUser(); }
};

ReloadAction g_reload_action;

} // namespace

// The serial is read only once the game's info is initialised; before that the parser gets an
// empty one.
void ReloadInputsForRunningGame() {
    const auto& game = Common::ElfInfo::Instance();
    ParseInputConfig(game.initialized ? std::string{game.GameSerial()} : std::string{});
}

namespace {

// Calls for the window's thread, posted from any thread and run when the window's loop takes
// the RunQueuedCalls event.
std::mutex queued_calls_mutex;
// Guarded by queued_calls_mutex.
std::vector<ImGui::PcSettings::MainThreadCall> queued_calls;

// The call is stored before the event is pushed, so the loop finds it when the event arrives. If
// two posts precede the first event, that event runs both calls and the second finds an empty
// list, which does no harm.
void PostToWindowThread(ImGui::PcSettings::MainThreadCall call) {
    {
        std::scoped_lock lock{queued_calls_mutex};
        queued_calls.push_back(std::move(call));
    }
    Frontend::PushUserEvent(Frontend::WindowUserEvent::RunQueuedCalls);
}

} // namespace

InputServices::InputServices(GameControllers& controllers) : controllers{controllers} {
    g_hotkey_actions.Set(&g_reload_action);
    g_mouse_aim.Set(&g_camera_hook_aim);
    // The PC settings window's layer lives for the process; it draws only for the supported
    // game builds.
    static const bool settings_layer_added = [] {
        // The static's initialiser runs once per process, so constructing InputServices again
        // doesn't add the layer twice. The destructor accordingly leaves it in place.
        ImGui::Layer::AddLayer(&ImGui::PcSettings::GetPcSettingsLayer());
        return true;
    }();
    (void)settings_layer_added;
    ImGui::PcSettings::SetMainThreadPoster(&PostToWindowThread);
    ImGui::Platform::SetMainThreadPoster(&PostToWindowThread);
}

// The posters are unset before the queue is emptied, so that calls posted through them don't
// refill it for a later instance. Calls still waiting are dropped, not run.
InputServices::~InputServices() {
    ImGui::PcSettings::SetMainThreadPoster(nullptr);
    ImGui::Platform::SetMainThreadPoster(nullptr);
    {
        std::scoped_lock lock{queued_calls_mutex};
        queued_calls.clear();
    }
    g_hotkey_actions.Set(nullptr);
    g_mouse_aim.Set(nullptr);
}

void InputServices::Evaluate(const SDL_Event& event) {
    const KeyEvent key = GetKeyEventFromSdl(event, controllers);
    Apply(chord_gate.Take(key, HotkeyChords(Bindings())));
}

// Bindings are processed after a whole batch, not after each key, so keys of one batch take effect
// together. Batches of two keys and one key that all change something give two ProcessBinding
// runs, not three.
void InputServices::Apply(const KeyBatches& batches) {
    for (const auto& batch : batches) {
        bool changed = false;
        for (const KeyEvent& key : batch) {
            // The update stands left of the || on purpose: the other way round, the first change
            // would short-circuit the updates of the batch's remaining keys.
            changed = UpdatePressedKeys(key) || changed;
        }
        if (changed) {
            ProcessBinding(controllers);
        }
    }
}

void InputServices::ForwardToInput(const WindowEvent& event) {
    const SDL_Event sdl = ToSdl(event);
    if (event.Is(EventType::MouseWheel)) {
        // Each step gets its own copy and timer, so steps at 0 and 10 ms are released at about 33
        // and 43 ms.
        auto* const release = new SDL_Event{sdl};
        if (SDL_AddTimer(WheelHoldMs, &PushWheelRelease, release) == 0) {
            // With no timer the callback never runs, so the copy is freed here. Otherwise it
            // belongs to PushWheelRelease and must not be touched.
            delete release;
        }
    }
    Evaluate(sdl);
}

void InputServices::ForwardPadEvent(const WindowEvent& event) {
    if (event.Is(EventType::PadAxis) || event.Is(EventType::PadButtonDown) ||
        event.Is(EventType::PadButtonUp)) {
        Evaluate(ToSdl(event));
    }
}

void InputServices::PadsChanged() {
    TryOpenSDLControllers(controllers);
}

void InputServices::ReloadInputs() {
    ReloadInputsForRunningGame();
}

void InputServices::AddVirtualUser() {
    // The qualifier is needed: unqualified, the name would find this member, which takes no
    // argument.
    Input::AddVirtualUser(controllers);
}

void InputServices::RemoveVirtualUser() {
    Input::RemoveVirtualUser(controllers);
}

bool InputServices::OverlayEvent(const SDL_Event& event) {
    return ImGui::Core::ProcessEvent(event);
}

bool InputServices::OverlayTakes(const WindowEvent& event) {
    // The decision was made earlier and travels with the event.
    return event.overlay_takes;
}

// Only presses can be taken; releases return false, so a key held while the prompt opens can still
// be let go.
bool InputServices::PromptTakes(const WindowEvent& event) {
    if (event.Is(EventType::KeyDown)) {
        return Core::Devtools::QuitPromptTakesKey(event.key);
    }
    if (event.Is(EventType::PadButtonDown)) {
        return Core::Devtools::QuitPromptTakesPadButton(event.index);
    }
    return false;
}

bool InputServices::PcSettingsOpen() {
    return ImGui::PcSettings::window_open.load(std::memory_order_relaxed);
}

bool InputServices::PcSettingsTakesMouse() {
    return ImGui::PcSettings::button_hovered.load(std::memory_order_relaxed);
}

void InputServices::RunQueuedCalls(SDL_Window* window) {
    std::vector<ImGui::PcSettings::MainThreadCall> calls;
    {
        std::scoped_lock lock{queued_calls_mutex};
        // Swapped out so the calls run without the lock: one that posts another would otherwise
        // deadlock. The new call lands in the emptied queue and brings its own event.
        calls.swap(queued_calls);
    }
    for (auto& call : calls) {
        call(window);
    }
}

void InputServices::ToggleKbmHelp() {
    ImGui::KbmHelp::ToggleGuide();
}

void InputServices::DisplaySizeChanged(s32 width, s32 height) {
    ImGui::Core::NoteWindowSize(width, height);
}

void InputServices::ToggleShowFps() {
    ImGui::Core::show_fps.store(!ImGui::Core::show_fps.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
}

bool InputServices::MouseLibraryTakes(const WindowEvent& event) {
    using Kind = Libraries::Mouse::MouseEvent::Kind;
    Libraries::Mouse::MouseEvent mouse;
    switch (static_cast<EventType>(event.type)) {
    case EventType::MouseMotion:
        mouse.kind = Kind::Motion;
        break;
    case EventType::MouseButtonDown:
        mouse.kind = Kind::ButtonDown;
        break;
    case EventType::MouseButtonUp:
        mouse.kind = Kind::ButtonUp;
        break;
    case EventType::MouseWheel:
        mouse.kind = Kind::Wheel;
        break;
    default:
        return false;
    }
    // Touches that SDL also reports as mouse events are not a mouse.
    if (event.mouse_id == SDL_TOUCH_MOUSEID) {
        return false;
    }
    mouse.mouse_id = event.mouse_id;
    mouse.xrel = event.xrel;
    mouse.yrel = event.yrel;
    mouse.button = event.mouse_button;
    mouse.wheel_x = event.wheel_x;
    mouse.wheel_y = event.wheel_y;
    return Libraries::Mouse::PushMouseEvent(mouse);
}

bool InputServices::MouseTouchpadTakes(const WindowEvent& event) {
    // The first controller alone receives the mouse's touchpad input.
    return ProcessMouseTouchpadEvent(controllers[0], ToSdl(event));
}

bool InputServices::MouseAimActive() {
    return IsMouseAimActive();
}

void InputServices::AddMouseDelta(float dx, float dy) {
    // Goes through the registered hook, which the constructor points at Core::MouseAim.
    g_mouse_aim.Get().AddMouseDelta(dx, dy);
}

void InputServices::PadMotionTick() {
    Core::PadMotion::Tick();
}

s64 InputServices::LastMotionRequestNs() {
    return Core::PadMotion::MotionTimeNs();
}

void InputServices::DeviceTextTick() {
    // The kind is passed as a bare number, so changing its enumerators' values changes what
    // DeviceText receives.
    Core::DeviceText::Tick(static_cast<u8>(Frontend::GetPromptKind()));
}

void InputServices::SetSkipKeysHeld(bool held) {
    Core::CutsceneSkip::confirm_held.store(held ? 1 : 0, std::memory_order_relaxed);
}

void InputServices::NoteInputSeen() {
    // Only raised here, never lowered. The release order lets a reader that acquires the flag also
    // see what this thread wrote before it.
    Core::CutsceneSkip::player_input_event.store(1, std::memory_order_release);
}

void InputServices::SetPadBackHeld(bool held) {
    Core::CutsceneSkip::pad_skip_held.store(held ? 1 : 0, std::memory_order_relaxed);
}

bool InputServices::InChoiceScene() {
    return Core::CutsceneSkip::InChoiceScene();
}

void InputServices::ToggleQuitDialog() {
    auto& open = Core::Devtools::QuitPromptOpen;
    open.store(!open.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void InputServices::SetGuestThreadsPaused(bool paused) {
    if (paused) {
        Core::GetDebugState().PauseGuestThreads();
    } else {
        Core::GetDebugState().ResumeGuestThreads();
    }
}

} // namespace Input
