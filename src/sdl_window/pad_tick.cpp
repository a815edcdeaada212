#include "sdl_window/pad_tick.h"

#include <algorithm>
#include "common/perf_counters.h"
#include "imgui/game_menu_mouse.h"
#include "sdl_window/sdl_events.h"
#include "sdl_window/window_services.h"

namespace Frontend {

PadTick::Changes PadTick::Step(s64 now_ns, s64 last_request_ns, PromptKind prompts) {
    Changes changes;
    const bool live = last_request_ns != 0 && now_ns - last_request_ns <= RequestLiveNs;
    // Once offered, the can stays wanted while the game keeps asking, whatever the player
    // touches meanwhile.
    const bool wanted = live && (notified || prompts == PromptKind::Xbox);
    if (wanted != notified) {
        notified = wanted;
        changes.motion_wanted = wanted;
    }
    graffiti_ms = std::max<s32>(graffiti_ms - static_cast<s32>(IntervalMs), 0);
    if (live) {
        graffiti_ms = GraffitiHoldMs;
    }
    const bool on = graffiti_ms != 0;
    if (on != graffiti) {
        graffiti = on;
        changes.graffiti = on;
    }
    return changes;
}

void PadTick::Run(WindowServices& services, s64 now_ns) {
    services.PadMotionTick();
    const Changes changes = Step(now_ns, services.LastMotionRequestNs(), GetPromptKind());
    if (changes.motion_wanted) {
        PushUserEvent(*changes.motion_wanted ? WindowUserEvent::PadMotionWanted
                                             : WindowUserEvent::PadMotionDropped);
    }
    if (changes.graffiti) {
        // The texture replacement keeps the flag, re-uploads and writes the line.
        services.SetGraffiti(*changes.graffiti);
    }
    services.DeviceTextTick();
    // The menu mouse's long presses, drags and frame-paced D-pad taps; the overlay would step
    // them at its frames, the pad's tick serves until it does.
    ImGui::GameMenuMouse::PadStep(now_ns, Common::Perf::FrameCounter().load());
}

} // namespace Frontend
