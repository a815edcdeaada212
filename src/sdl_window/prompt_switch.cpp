#include "sdl_window/prompt_switch.h"

#include <SDL.h>
#include <atomic>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "input/controller.h"
#include "sdl_window/window_services.h"

namespace Frontend {

namespace {

std::atomic<PromptKind> g_prompt_kind{PromptKind::KeyboardMouse};


SDL_GameControllerType PadType(s32 joystick_id) {
    SDL_GameController* controller = SDL_GameControllerFromInstanceID(joystick_id);
    return controller != nullptr ? SDL_GameControllerGetType(controller)
                                 : SDL_CONTROLLER_TYPE_UNKNOWN;
}

} // namespace

std::string_view PromptKindName(PromptKind kind) {
    switch (kind) {
    case PromptKind::KeyboardMouse:
        return "keyboard / mouse";
    case PromptKind::PlayStation:
        return "PlayStation";
    case PromptKind::Xbox:
        return "Xbox";
    }
    return "unknown";
}

PromptKind GetPromptKind() {
    return g_prompt_kind.load(std::memory_order_acquire);
}

void ResetPromptKind() {
    g_prompt_kind.store(PromptKind::KeyboardMouse, std::memory_order_release);
}

bool NoteInputDevice(WindowServices& services, PromptKind kind, std::string_view device) {
    if (GetPromptKind() == kind || g_prompt_kind.exchange(kind) == kind) {
        return false;
    }
    const u32 count = services.SwitchPrompts(static_cast<u8>(kind));
    LOG_INFO(Render_Vulkan, "TexReplace: prompts now {} ({}; {} textures re-uploaded)",
             PromptKindName(kind), device, count);
    return true;
}

PromptKind PadPromptKind(s32 joystick_id) {
    switch (PadType(joystick_id)) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return PromptKind::PlayStation;
    default:
        return PromptKind::Xbox;
    }
}

bool IsPlayStationPad(s32 joystick_id) {
    return PadPromptKind(joystick_id) == PromptKind::PlayStation;
}

void NoteGamepadDevice(WindowServices& services, s32 joystick_id) {
    const PromptKind kind = PadPromptKind(joystick_id);
    if (kind == GetPromptKind()) {
        return;
    }
    SDL_GameController* controller = SDL_GameControllerFromInstanceID(joystick_id);
    const char* name = controller != nullptr ? SDL_GameControllerName(controller) : nullptr;
    const std::string device = fmt::format("pad \"{}\", SDL type {}", name ? name : "?",
                                           Input::SdlTypeName(PadType(joystick_id)));
    NoteInputDevice(services, kind, device);
}

} // namespace Frontend
