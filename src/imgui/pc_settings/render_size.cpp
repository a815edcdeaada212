#include "imgui/pc_settings/render_size.h"

#include <cmath>
#include <mutex>
#include <string_view>
#include "common/logging/log.h"
#include "common/memory_patcher.h"

namespace ImGui::PcSettings::RenderSize {

namespace {

/// The render-target switch: the game makes its targets again when bit 0 of this byte flips.
constexpr u64 RenderSwitchOffset = 0xDF0F08;

std::mutex sites_mutex;
Sites installed;

/// The share of the game's own size each DLSS mode renders (0: the whole size).
float ModeScale(std::string_view mode) {
    if (mode == "quality") {
        return 2.0f / 3.0f;
    }
    if (mode == "balanced") {
        return 0.58f;
    }
    if (mode == "performance") {
        return 0.5f;
    }
    if (mode == "ultra_performance") {
        return 1.0f / 3.0f;
    }
    return 0.0f;
}

u32 Scaled(u32 own, float scale) {
    return scale > 0.0f ? std::max<u32>(1, static_cast<u32>(std::lround(own * scale))) : own;
}

bool WriteSizeLocked(float scale) {
    bool all = !installed.sites.empty();
    for (const Site& site : installed.sites) {
        const u32 value = Scaled(site.own_value, scale);
        all = MemoryPatcher::WriteCode(site.address, &value, sizeof(value)) && all;
    }
    return all;
}

/// The scale is written as it is: no refit to the output's width is installed (the sites hold
/// the game's own sizes, not the output's), so none is kept for one.
bool WriteSize(float scale, bool /*remember*/) {
    std::scoped_lock lock{sites_mutex};
    return WriteSizeLocked(scale);
}

bool SetDlssMode(std::string_view mode) {
    const float scale = ModeScale(mode);
    std::scoped_lock lock{sites_mutex};
    if (!WriteSizeLocked(scale)) {
        return false;
    }
    if (installed.game_data != 0) {
        auto* const flag = reinterpret_cast<volatile u8*>(installed.game_data + RenderSwitchOffset);
        *flag = static_cast<u8>(*flag ^ 1u);
    }
    if (scale > 0.0f) {
        LOG_INFO(Loader, "DLSS {}: render resolution {}x{} from the game's next frame", mode,
                 Scaled(1920, scale), Scaled(1080, scale));
    } else {
        LOG_INFO(Loader, "DLSS {}: the game's own 1920x1080 from its next frame", mode);
    }
    return true;
}

} // namespace

std::optional<Sites> Find(u64 base, u64 size) {
    // The sites are found by their code's bytes in the supported builds; none is known here.
    static_assert(!MemoryPatcher::RenderSizeCodeKnown, "the search must look for the sites");
    (void)base;
    (void)size;
    return std::nullopt;
}

void Install(Sites found) {
    const u64 game_data = found.game_data;
    {
        std::scoped_lock lock{sites_mutex};
        installed = std::move(found);
    }
    MemoryPatcher::g_game_data_address.store(game_data);
    MemoryPatcher::SetRenderSizeHooks({&WriteSize, &SetDlssMode, nullptr});
    MemoryPatcher::g_render_size_sites_found.store(true, std::memory_order_release);
}

void SearchAndInstall() {
    const u64 base = MemoryPatcher::g_eboot_address;
    if (base != 0) {
        if (auto found = Find(base, MemoryPatcher::g_eboot_size)) {
            Install(std::move(*found));
            return;
        }
    }
    MemoryPatcher::g_render_size_sites_found.store(false, std::memory_order_release);
    MemoryPatcher::g_lod_site_verified.store(false);
    LOG_INFO(Loader, "Render size: the game's render-size and level-of-detail code are not known "
                     "for this build; render resolution and level of detail stay the game's own");
}

} // namespace ImGui::PcSettings::RenderSize
