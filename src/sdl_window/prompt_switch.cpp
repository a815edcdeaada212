/*
 * Tracks which family of device the button prompts are drawn for. The current family is held by
 * the texture replacement; this code reads it there, sorts pads into families by their SDL type,
 * and asks the window services for a switch when the family differs.
 */
#include "sdl_window/prompt_switch.h"

#include <SDL.h>
#include <fmt/format.h>
#include "input/controller.h"
#include "render/texture_replace/tex_replace.h"
#include "sdl_window/window_services.h"

namespace Frontend {

namespace {

// SDL finds no controller for an id that is not open, which gives the unknown type and so Xbox
// prompts.
SDL_GameControllerType PadType(s32 joystick_id) {
    SDL_GameController* controller = SDL_GameControllerFromInstanceID(joystick_id);
    return controller != nullptr ? SDL_GameControllerGetType(controller)
                                 : SDL_CONTROLLER_TYPE_UNKNOWN;
}

} // namespace

PromptKind GetPromptKind() {
    return static_cast<PromptKind>(Render::TexReplace::LastInputDevice());
}

void ResetPromptKind() {
    Render::TexReplace::ResetStateForTest();
}

// True only when the services return a value for the switch; a device of the current family gives
// false without asking them.
bool NoteInputDevice(WindowServices& services, PromptKind kind, std::string_view device) {
    if (GetPromptKind() == kind) {
        return false;
    }
    // The texture replacement keeps the device, re-uploads and writes the line.
    return services.SwitchPrompts(static_cast<u8>(kind), device).has_value();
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
    // Further events from the same family stop here, before the name is looked up and formatted.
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
