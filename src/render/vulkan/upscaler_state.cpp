/*
 * Keeps two process-wide records of atomics and the decisions that move them from start-up to the
 * player's toggle. ChooseAtStart settles the first upscaler from the ready flags, so those must be
 * set before it runs; ToggleByUser later flips `enabled` and may fall back to FSR 3. Both go
 * through Fsr3::SetActive, the one place here that raises `changed`.
 */
#include "render/vulkan/upscaler_state.h"

#include "common/env_switch.h"
#include "common/logging/backend.h"
#include "common/logging/log.h"

namespace Render::Vk {

UpscalerState& GetUpscalerState() {
    static UpscalerState state;
    return state;
}

UpscaleExchange& GetUpscaleExchange() {
    static UpscaleExchange exchange;
    return exchange;
}

void ResetUpscalerState() {
    auto& s = GetUpscalerState();
    s.running = false;
    s.enabled = true;
    s.fsr3_active = false;
    s.changed = false;
    s.dlss_ready = false;
    s.fsr3_ready = false;
    auto& e = GetUpscaleExchange();
    e.layer_address = 0;
    e.render_width = 0;
    e.render_height = 0;
    e.resolve_ran = false;
    e.resolve_target_key = 0;
    e.display_extent = 0;
    e.upscale_on = false;
    e.scene_lod_bias = 0.0f;
    e.jitter_hook_installed = nullptr;
    e.set_jitter_phase_count = nullptr;
}

bool UpscalersAllowed() {
    // The switch keeps its first value for the process.
    const auto text = Common::GetEnvSwitch("VANTOR_UPSCALERS");
    return UpscalersAllowedFrom(text ? std::optional<std::string_view>{*text} : std::nullopt);
}

namespace Fsr3 {

void SetActive(bool active) {
    auto& s = GetUpscalerState();
    // The exchange makes exactly one caller see the change.
    if (s.fsr3_active.exchange(active) != active) {
        s.changed = true;
        LOG_INFO(Render_Vulkan, "Upscaler: {}", active ? "FSR 3" : "not FSR 3");
    }
}

bool Requested() {
    const auto text = Common::GetEnvSwitch("VANTOR_UPSCALER");
    return text && *text == "fsr3";
}

} // namespace Fsr3

void ChooseAtStart() {
    auto& s = GetUpscalerState();
    // FSR 3 needs both the request and its set-up. Asked for but not ready, it leaves DLSS as the
    // choice, and with DLSS not ready either, upscaling starts switched off.
    Fsr3::SetActive(Fsr3::Requested() && s.fsr3_ready.load());
    if (!s.fsr3_active.load() && !s.dlss_ready.load()) {
        s.enabled = false;
    }
    const bool enabled = s.enabled.load();
    LOG_INFO(Render_Vulkan, "Upscalers: DLSS {}, FSR 3 {}; at start {}",
             s.dlss_ready.load() ? "ready" : "not here",
             s.fsr3_ready.load() ? "ready" : "not here",
             !enabled ? "none" : (s.fsr3_active.load() ? "FSR 3" : "DLSS"));
    // On disk before the first frame.
    Common::Log::FlushAll();
}

namespace Dlss {

void ToggleByUser() {
    auto& s = GetUpscalerState();
    if (!s.running.load()) {
        LOG_INFO(Render_Vulkan, "DLSS: not running (see the DLSS lines at start-up)");
        return;
    }
    const bool was_on = s.enabled.load();
    // Applies only when switching on with DLSS not ready and FSR 3 not chosen. ChooseAtStart
    // leaves that state when FSR 3 was set up but not requested, so the first key press picks it.
    if (!was_on && !s.fsr3_active.load() && !s.dlss_ready.load()) {
        Fsr3::SetActive(s.fsr3_ready.load());
    }
    s.enabled = !was_on;
    LOG_INFO(Render_Vulkan, "DLSS: {}", was_on ? "off (the game's own anti-aliasing)" : "on");
}

} // namespace Dlss

} // namespace Render::Vk
