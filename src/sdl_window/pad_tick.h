// The per-tick work of the 8 ms pad timer beyond pushing the pad's state: whether the game is
// asking for the pad's motion (the spray can, offered only to pads drawn as Xbox), and the
// graffiti textures that stay on for 20 s after the game's last request, and the menu mouse's
// pad step. Runs on SDL's timer thread only.
#pragma once

#include <optional>
#include "common/types.h"
#include "sdl_window/prompt_switch.h"

namespace Frontend {

class WindowServices;

class PadTick {
public:
    static constexpr u32 IntervalMs = 8;
    /// A request is live while the game asked at most this long ago.
    static constexpr s64 RequestLiveNs = 399'999'999;
    static constexpr s32 GraffitiHoldMs = 20000;

    struct Changes {
        std::optional<bool> motion_wanted; ///< push 0x8028 (true) or 0x8029 (false)
        std::optional<bool> graffiti;      ///< the graffiti textures go on or off
    };

    /// One tick at now: last_request is when the game last asked for the pad's motion (0:
    /// never), prompts the family of the device used last.
    Changes Step(s64 now_ns, s64 last_request_ns, PromptKind prompts);

    /// One tick with the hooks and the texture replacement behind services: the pad-motion
    /// hook's tick, Step, the user event and the graffiti switch, the device-text hook's tick,
    /// the menu mouse's pad step.
    void Run(WindowServices& services, s64 now_ns);

    [[nodiscard]] bool Notified() const { return notified; }

private:
    bool notified = false;
    s32 graffiti_ms = 0;
    bool graffiti = false;
};

} // namespace Frontend
