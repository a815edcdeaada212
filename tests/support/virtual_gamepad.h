// An SDL virtual gamepad for tests: attached on construction (SDL's game-controller subsystem
// must be up), opened as a game controller, detached on destruction. It records the LED
// colours and rumbles SDL hands it.
#pragma once

#include "common/types.h"
#include <SDL.h>
#include <array>
#include <mutex>
#include <vector>

namespace Test {

struct VirtualGamepad {
    struct Rumble {
        u16 low;
        u16 high;
    };

    explicit VirtualGamepad(u16 vendor = 0x045E, u16 product = 0x028E,
                            const char* name = "Test Pad", bool open = true) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = 6;
        desc.nbuttons = 21;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = name;
        desc.userdata = this;
        desc.Rumble = &OnRumble;
        desc.SetLED = &OnLed;
        index = SDL_JoystickAttachVirtualEx(&desc);
        if (index >= 0) {
            id = SDL_JoystickGetDeviceInstanceID(index);
        }
        if (open && index >= 0) {
            controller = SDL_GameControllerOpen(index);
        }
    }
    ~VirtualGamepad() { Detach(); }
    VirtualGamepad(const VirtualGamepad&) = delete;
    VirtualGamepad& operator=(const VirtualGamepad&) = delete;

    /// Unplugs the pad (its own handle closed first).
    void Detach() {
        if (controller != nullptr) {
            SDL_GameControllerClose(controller);
            controller = nullptr;
        }
        if (id >= 0) {
            // The device index moves as other pads come and go; find ours by its id.
            for (int i = 0; i < SDL_NumJoysticks(); ++i) {
                if (SDL_JoystickGetDeviceInstanceID(i) == id && SDL_JoystickIsVirtual(i)) {
                    SDL_JoystickDetachVirtual(i);
                    break;
                }
            }
            id = -1;
        }
        index = -1;
    }

    std::vector<std::array<u8, 3>> Leds() {
        std::scoped_lock lock{mutex};
        return leds;
    }
    std::vector<Rumble> Rumbles() {
        std::scoped_lock lock{mutex};
        return rumbles;
    }

    int index = -1;
    s32 id = -1;
    SDL_GameController* controller = nullptr;

private:
    static int OnRumble(void* self, Uint16 low, Uint16 high) {
        auto* const pad = static_cast<VirtualGamepad*>(self);
        std::scoped_lock lock{pad->mutex};
        pad->rumbles.push_back({low, high});
        return 0;
    }
    static int OnLed(void* self, Uint8 r, Uint8 g, Uint8 b) {
        auto* const pad = static_cast<VirtualGamepad*>(self);
        std::scoped_lock lock{pad->mutex};
        pad->leds.push_back({r, g, b});
        return 0;
    }

    std::mutex mutex;
    std::vector<std::array<u8, 3>> leds;
    std::vector<Rumble> rumbles;
};

} // namespace Test
