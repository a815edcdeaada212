/*
 * Decides by what factor a depth target's resolution is scaled, based on its registers and slice
 * count. ShadowMapScale first tries to match the sun's shadow map, whose address is read from the
 * game's memory, then lets one other address of the same shape claim the spot role; everything
 * else gets 1.0. Each role's factor comes from an environment switch and is fixed once stored in
 * its atomic.
 */
#include "render/texture_cache/shadow_scale.h"

#include <array>
#include <cstring>
#include "common/env_switch.h"
#include "common/memory_patcher.h"
#include "render/amdgpu/registers.h"

namespace Render {

// Zero means not decided yet; it cannot be mistaken for a result, as the smallest real factor is
// 0.5.
std::atomic<f32> g_sun_shadow_scale{0.0f};
std::atomic<f32> g_spot_shadow_scale{0.0f};
std::atomic<u64> g_sun_shadow_address{0};
std::atomic<u64> g_spot_shadow_address{0};

namespace {

// Slots 2272 bytes apart in the game's data, from its load address.
constexpr std::array<u64, 4> sun_slot_offsets{0x7D459CC, 0x7D462AC, 0x7D46B8C, 0x7D4746C};

bool HasShadowShape(const DepthTargetRegs& regs) {
    const u32 z_format = regs.z_info & 0x3;
    const u32 samples = (regs.z_info >> 2) & 0x3;
    const u32 stencil = regs.stencil_info & 0x1;
    const u32 pitch = regs.depth_size & 0x7ff;
    const u32 height = (regs.depth_size >> 11) & 0x7ff;
    return z_format == 3 && samples == 0 && stencil == 0 && pitch == 255 && height == 255;
}

// If two threads arrive together, the exchange keeps the first value and drops the other. Callers
// therefore load the atomic again afterwards.
void StoreOnce(std::atomic<f32>& scale, std::string_view switch_name, bool allow_8192) {
    if (scale.load(std::memory_order_acquire) != 0.0f) {
        return;
    }
    f32 expected = 0.0f;
    scale.compare_exchange_strong(expected, ShadowResolutionScale(switch_name, allow_8192),
                                  std::memory_order_acq_rel);
}

} // namespace

DepthTargetRegs DepthTargetRegs::From(const AmdGpu::RegisterFile& regs) {
    return {regs[AmdGpu::Regs::DB_Z_INFO], regs[AmdGpu::Regs::DB_STENCIL_INFO],
            regs[AmdGpu::Regs::DB_Z_READ_BASE], regs[AmdGpu::Regs::DB_DEPTH_SIZE]};
}

u64 SunShadowAddressFromGame() {
    const u64 base = MemoryPatcher::g_eboot_address;
    const u64 size = MemoryPatcher::g_eboot_size;
    if (base == 0) {
        return 0;
    }
    for (const u64 offset : sun_slot_offsets) {
        // Keeps the eight-byte read inside the loaded image.
        if (offset + 8 > size) {
            return 0;
        }
        std::array<u32, 2> slot;
        std::memcpy(slot.data(), reinterpret_cast<const void*>(base + offset), sizeof(slot));
        // Word 0 supplies address bits 8 to 39 and the low six bits of word 1 bits 40 to 45:
        // {0x00123400, 0x1} gives 0x10012340000. The first slot that is not zero wins.
        const u64 address = (u64{slot[0]} << 8) | (u64{slot[1] & 0x3f} << 40);
        if (address != 0) {
            return address;
        }
    }
    return 0;
}

f32 ShadowResolutionScale(std::string_view switch_name, bool allow_8192) {
    const auto n = Common::GetEnvSwitchNumber(switch_name);
    if (!n) {
        return 1.0f;
    }
    // 1024 gives 0.5, 4096 gives 2.0 and 8192, where allowed, 4.0. Other numbers leave the size
    // unchanged.
    if (*n == 1024 || *n == 4096 || (*n == 8192 && allow_8192)) {
        return static_cast<f32>(*n) / 2048.0f;
    }
    return 1.0f;
}

bool IsSunShadowMap(const DepthTargetRegs& regs, u32 slices) {
    if (!HasShadowShape(regs) || slices != 1) {
        return false;
    }
    const u64 sun = SunShadowAddressFromGame();
    return sun != 0 && regs.Address() == sun;
}

f32 ShadowMapScale(const DepthTargetRegs& regs, u32 slices) {
    if (IsSunShadowMap(regs, slices)) {
        g_sun_shadow_address.store(regs.Address(), std::memory_order_relaxed);
        StoreOnce(g_sun_shadow_scale, "VANTOR_SHADOW_RES", true);
        return g_sun_shadow_scale.load(std::memory_order_acquire);
    }
    if (!HasShadowShape(regs) || slices > 4) {
        return 1.0f;
    }
    const u64 sun = SunShadowAddressFromGame();
    const u64 address = regs.Address();
    // While the sun's address is unknown nothing may claim the spot role, or the sun's own map
    // could take it.
    if (sun == 0 || sun == address) {
        return 1.0f;
    }
    u64 expected = 0;
    // The first address to arrive claims the role for good. On failure the exchange puts the
    // stored address into expected, so the same map passes again and a different one gets 1.0.
    if (!g_spot_shadow_address.compare_exchange_strong(expected, address,
                                                       std::memory_order_acq_rel) &&
        expected != address) {
        return 1.0f;
    }
    StoreOnce(g_spot_shadow_scale, "VANTOR_SPOT_SHADOW_RES", false);
    return g_spot_shadow_scale.load(std::memory_order_acquire);
}

} // namespace Render
