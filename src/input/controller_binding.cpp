// Binding host gamepads to the player slots: each connected SDL gamepad takes the lowest free
// slot that has a local user, whose login the binding makes; a removed one frees its slot
// (the user stays logged in); with no gamepad, controller 0 is player 1's keyboard pad.
#include "common/logging/log.h"
#include "core/emulator_settings.h"
#include "core/user_settings.h"
#include "input/controller.h"
#include <SDL.h>
#include <algorithm>
#include <atomic>
#include <vector>

namespace Input {

namespace {

// Tells the first binding pass from later ones, which treat the keyboard pad differently.
std::atomic<bool> g_first_pass_done{false};

s32 JoystickId(SDL_GameController* gamepad) {
    return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad));
}

// SDL returns 0 on success. A failure is only logged, so a gamepad without this sensor stays bound
// and usable.
void EnableSensor(SDL_GameController* gamepad, SDL_SensorType sensor, const char* what,
                  s32 user_id) {
    if (SDL_GameControllerSetSensorEnabled(gamepad, sensor, SDL_TRUE) == 0) {
        LOG_INFO(Input, "{} initialized, poll rate: {}", what,
                 SDL_GameControllerGetSensorDataRate(gamepad, sensor));
    } else {
        LOG_ERROR(Input, "Failed to initialize {} controls for gamepad {}",
                  sensor == SDL_SENSOR_GYRO ? "gyro" : "accel", user_id);
    }
}

// Without a player 1 user the pad is left untouched, its user_id still -1, which the caller uses
// to tell whether the binding happened. The null engine marks the pad connected with no SDL device
// behind it.
void BindKeyboardPad(GameController& pad, UserManager& users) {
    User* const user = users.GetUserByPlayerIndex(1);
    if (user == nullptr) {
        return;
    }
    pad.user_id = user->user_id;
    pad.SetEngine(nullptr);
    users.LoginUser(user, 1);
}

} // namespace

void ResetControllerBindingForTests() {
    g_first_pass_done = false;
}

void TryOpenSDLControllers(GameControllers& controllers) {
    // Both numbers are needed: SDL opens a device by index, but indexes shift as devices come and
    // go, while the instance id stays with a device for as long as it is connected.
    struct Connected {
        int device_index;
        s32 id;
    };
    // The exchange reads and sets the flag in one step, so a single call sees the first pass.
    const bool first_pass = !g_first_pass_done.exchange(true);
    std::vector<Connected> connected;
    const int joysticks = SDL_NumJoysticks();
    for (int i = 0; i < joysticks; ++i) {
        if (SDL_IsGameController(i)) {
            connected.push_back({i, SDL_JoystickGetDeviceInstanceID(i)});
        }
    }
    LOG_INFO(Input, "{} controllers are currently connected", connected.size());

    const auto is_connected = [&](s32 id) {
        for (const auto& c : connected) {
            if (c.id == id) {
                return true;
            }
        }
        return false;
    };

    std::array<bool, 4> used{};
    std::vector<s32> known;
    // Settles existing bindings before any new gamepad is opened, so that slots freed by removed
    // devices can be reused in this same call. A keyboard pad has no gamepad, so its slot counts
    // as free and a new gamepad can take it over.
    for (s32 slot = 0; slot < 4; ++slot) {
        GameController& pad = controllers[slot];
        SDL_GameController* const gamepad = pad.Gamepad();
        if (gamepad == nullptr) {
            continue;
        }
        const s32 id = JoystickId(gamepad);
        if (SDL_GameControllerGetAttached(gamepad) && is_connected(id)) {
            known.push_back(id);
            used[slot] = true;
            continue;
        }
        // Disconnect comes before the close: it clears the handle under the pad's lock, so no
        // later light bar or rumble call can reach a closed device.
        pad.Disconnect();
        SDL_GameControllerClose(gamepad);
        pad.user_id = -1;
    }

    auto& users = UserSettingsImpl::GetInstance()->GetUserManager();
    const bool motion = EmulatorSettingsImpl::GetInstance()->GetMotionControlsEnabled();
    for (const auto& c : connected) {
        // Gamepads that kept their slot above are skipped, or they would be opened again and take
        // a second slot.
        if (std::find(known.begin(), known.end(), c.id) != known.end()) {
            continue;
        }
        SDL_GameController* const gamepad = SDL_GameControllerOpen(c.device_index);
        if (gamepad == nullptr) {
            LOG_WARNING(Input, "Gamepad {} did not open: {}", c.id, SDL_GetError());
            continue;
        }
        bool bound = false;
        // Takes the lowest slot that is both free and has a user; a slot without a user is passed
        // over. With slot 0 in use and no user for player 2, the gamepad lands on slot 2 as player
        // 3.
        for (s32 slot = 0; slot < 4 && !bound; ++slot) {
            if (used[slot]) {
                continue;
            }
            User* const user = users.GetUserByPlayerIndex(slot + 1);
            if (user == nullptr) {
                LOG_INFO(Input, "User {} not found", slot + 1);
                continue;
            }
            const char* const name = SDL_GameControllerName(gamepad);
            LOG_INFO(Input,
                     "Gamepad registered for slot {}! Handle: {}, \"{}\", SDL type {}, vendor "
                     "{:04x} product {:04x}",
                     slot, c.id, name != nullptr ? name : "?",
                     SdlTypeName(SDL_GameControllerGetType(gamepad)),
                     SDL_GameControllerGetVendor(gamepad), SDL_GameControllerGetProduct(gamepad));
            used[slot] = true;
            GameController& pad = controllers[slot];
            pad.user_id = user->user_id;
            users.LoginUser(user, slot + 1);
            pad.SetEngine(gamepad);
            // Sensors are switched on only if motion controls are enabled at binding time;
            // gamepads already bound are not revisited here.
            if (motion) {
                EnableSensor(gamepad, SDL_SENSOR_GYRO, "Gyro", user->user_id);
                EnableSensor(gamepad, SDL_SENSOR_ACCEL, "Accel", user->user_id);
            }
            bound = true;
        }
        if (!bound) {
            // Held open it would hold SDL's device for no slot; the next hot-plug reopens it.
            SDL_GameControllerClose(gamepad);
        }
    }

    // Tests the devices SDL lists, not the ones bound, so a gamepad that failed to open or found
    // no slot still keeps the keyboard pad from being bound here.
    if (connected.empty()) {
        GameController& first = controllers[0];
        if (first_pass) {
            // The first pass binds without looking at the pad's current user. Later passes do so
            // only when controller 0 has neither gamepad nor user, so a keyboard pad already in
            // place is not attached and logged in again on every call.
            BindKeyboardPad(first, users);
        } else if (first.Gamepad() == nullptr && first.user_id == -1) {
            BindKeyboardPad(first, users);
            if (first.user_id != -1) {
                LOG_INFO(Input, "Last controller removed: player 1's pad is the keyboard again");
            }
        }
    }
}

// Acts on one slot per call, and stops at the first slot without a user even when no user exists
// for it, instead of trying the next.
void AddVirtualUser(GameControllers& controllers) {
    for (s32 slot = 0; slot < 4; ++slot) {
        GameController& pad = controllers[slot];
        if (pad.user_id != -1) {
            continue;
        }
        auto& users = UserSettingsImpl::GetInstance()->GetUserManager();
        User* const user = users.GetUserByPlayerIndex(slot + 1);
        if (user == nullptr) {
            LOG_INFO(Input, "User {} not found", slot + 1);
            return;
        }
        pad.user_id = user->user_id;
        // Passing the pad's own gamepad back keeps it bound, or makes a keyboard pad if it is
        // null. Gamepad() has released the lock by the time SetEngine takes it.
        pad.SetEngine(pad.Gamepad());
        users.LoginUser(user, slot + 1);
        LOG_INFO(Input, "User {} added on pad slot {}", user->user_id, slot);
        return;
    }
}

// Searches from slot 3 down, so users leave in the reverse of the order in which AddVirtualUser
// fills slots.
void RemoveVirtualUser(GameControllers& controllers) {
    for (s32 slot = 3; slot >= 0; --slot) {
        GameController& pad = controllers[slot];
        // Read once into a local because the log line still needs the id after the pad's own has
        // been cleared.
        const s32 id = pad.user_id;
        if (id == -1) {
            continue;
        }
        auto& users = UserSettingsImpl::GetInstance()->GetUserManager();
        users.LogoutUser(users.GetUserByID(id));
        // The slot lets its gamepad go; held open by nobody it would stay open for good (the
        // next hot-plug binds it again).
        SDL_GameController* const gamepad = pad.Gamepad();
        // The handle was fetched first because this call forgets it; closing follows once the pad
        // can no longer use it.
        pad.Disconnect();
        if (gamepad != nullptr) {
            SDL_GameControllerClose(gamepad);
        }
        pad.user_id = -1;
        LOG_INFO(Input, "User {} removed from pad slot {}", id, slot);
        return;
    }
}

void GameControllers::RestoreUserLightBars() {
    auto& users = UserSettingsImpl::GetInstance()->GetUserManager();
    for (auto& pad : pads) {
        if (pad->Gamepad() == nullptr) {
            continue;
        }
        // The colour setting counts from 1 and the table from 0, so user_color 2 picks entry 1,
        // red. Values outside 1 to 4 leave the light bar as it is instead of reading past the
        // table.
        const User* const user = users.GetUserByID(pad->user_id);
        if (user == nullptr || user->user_color < 1 || user->user_color > 4) {
            continue;
        }
        pad->RestoreColour(UserColours[user->user_color - 1]);
    }
}

} // namespace Input
