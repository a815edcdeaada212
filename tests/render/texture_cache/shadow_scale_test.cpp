#include <cstring>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "common/memory_patcher.h"
#include "render/texture_cache/shadow_scale.h"
#include "support/test_env.h"

namespace Render {
namespace {

constexpr u64 SlotOffsets[] = {0x7D459CC, 0x7D462AC, 0x7D46B8C, 0x7D4746C};
constexpr u64 EbootSize = 0x7D48000;

// A 2048 x 2048 32-bit float depth target without stencil, one sample, at `address`.
DepthTargetRegs ShadowShaped(u64 address) {
    return {3, 0, static_cast<u32>(address >> 8), 255 | (255u << 11)};
}

// A synthetic executable image (mapped lazily: only the slots' page is touched), installed as
// the loaded game for the test's life, with the shadow globals and switch cache reset.
class ShadowScaleTest : public testing::Test {
protected:
    void SetUp() override {
        image = mmap(nullptr, EbootSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
        ASSERT_NE(image, MAP_FAILED);
        MemoryPatcher::g_eboot_address = reinterpret_cast<u64>(image);
        MemoryPatcher::g_eboot_size = EbootSize;
        Reset();
    }
    void TearDown() override {
        MemoryPatcher::g_eboot_address = 0;
        MemoryPatcher::g_eboot_size = 0;
        munmap(image, EbootSize);
        Reset();
    }
    static void Reset() {
        g_sun_shadow_scale = 0.0f;
        g_spot_shadow_scale = 0.0f;
        g_sun_shadow_address = 0;
        g_spot_shadow_address = 0;
        Common::ClearEnvSwitchCache();
    }
    void SetSlot(int slot, u64 address) {
        const u32 words[2] = {static_cast<u32>(address >> 8), static_cast<u32>(address >> 40)};
        std::memcpy(static_cast<u8*>(image) + SlotOffsets[slot], words, sizeof(words));
    }

    void* image = nullptr;
};

TEST_F(ShadowScaleTest, ResolutionSwitches) {
    struct Case {
        const char* value;
        f32 sun, spot;
    };
    const Case cases[] = {
        {"4096", 2.0f, 2.0f}, {"8192", 4.0f, 1.0f}, {"1024", 0.5f, 0.5f},
        {"2048", 1.0f, 1.0f}, {"3000", 1.0f, 1.0f}, {" 4096px", 2.0f, 2.0f},
    };
    for (const auto& c : cases) {
        ::Test::ScopedEnv sun("VANTOR_SHADOW_RES", c.value);
        ::Test::ScopedEnv spot("VANTOR_SPOT_SHADOW_RES", c.value);
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(ShadowResolutionScale("VANTOR_SHADOW_RES", true), c.sun) << c.value;
        EXPECT_EQ(ShadowResolutionScale("VANTOR_SPOT_SHADOW_RES", false), c.spot) << c.value;
    }
    ::Test::ScopedEnv unset("VANTOR_SHADOW_RES", std::nullopt);
    Common::ClearEnvSwitchCache();
    EXPECT_EQ(ShadowResolutionScale("VANTOR_SHADOW_RES", true), 1.0f);
}

TEST_F(ShadowScaleTest, SunAndSpotRoles) {
    ::Test::ScopedEnv sun_res("VANTOR_SHADOW_RES", "4096");
    ::Test::ScopedEnv spot_res("VANTOR_SPOT_SHADOW_RES", "1024");
    Common::ClearEnvSwitchCache();
    // The first non-zero slot names the sun map; bits 40 and up come from the second word.
    const u64 sun = (u64{3} << 40) | 0x5678'0000;
    SetSlot(0, 0);
    SetSlot(1, sun);
    SetSlot(2, 0x9900);
    EXPECT_EQ(SunShadowAddressFromGame(), sun);

    EXPECT_FALSE(IsSunShadowMap(ShadowShaped(sun), 1));
    // Z read base only holds 40 bits of address: the sun map must lie below 1 TiB to match.
    const u64 low_sun = 0x56'7800'0000;
    SetSlot(1, low_sun);
    EXPECT_EQ(ShadowMapScale(ShadowShaped(low_sun), 1), 2.0f);
    EXPECT_EQ(g_sun_shadow_address.load(), low_sun);

    // Not the shadow shape: a stencil plane, two samples, a pitch of 2040, two slices.
    DepthTargetRegs stencil = ShadowShaped(low_sun);
    stencil.stencil_info = 1;
    DepthTargetRegs msaa = ShadowShaped(low_sun);
    msaa.z_info |= 1 << 2;
    DepthTargetRegs narrow = ShadowShaped(low_sun);
    narrow.depth_size = 254 | (255u << 11);
    EXPECT_EQ(ShadowMapScale(stencil, 1), 1.0f);
    EXPECT_EQ(ShadowMapScale(msaa, 1), 1.0f);
    EXPECT_EQ(ShadowMapScale(narrow, 1), 1.0f);
    // At the sun address with 2 to 4 slices: neither role.
    EXPECT_EQ(ShadowMapScale(ShadowShaped(low_sun), 2), 1.0f);
    EXPECT_EQ(g_spot_shadow_address.load(), 0u);

    // The first other qualifying target claims the spot role and keeps it; five slices never.
    EXPECT_EQ(ShadowMapScale(ShadowShaped(0x100000), 5), 1.0f);
    EXPECT_EQ(ShadowMapScale(ShadowShaped(0x200000), 4), 0.5f);
    EXPECT_EQ(ShadowMapScale(ShadowShaped(0x300000), 1), 1.0f);
    EXPECT_EQ(ShadowMapScale(ShadowShaped(0x200000), 1), 0.5f);
    EXPECT_EQ(g_spot_shadow_address.load(), 0x200000u);

    // Later switch changes do nothing; only a stored scale (the collection's path) does.
    ::Test::ScopedEnv later("VANTOR_SHADOW_RES", "1024");
    Common::ClearEnvSwitchCache();
    EXPECT_EQ(ShadowMapScale(ShadowShaped(low_sun), 1), 2.0f);
    g_sun_shadow_scale = 4.0f;
    EXPECT_EQ(ShadowMapScale(ShadowShaped(low_sun), 1), 4.0f);
}

TEST_F(ShadowScaleTest, NoGameDataNoShadowMaps) {
    // All slots 0.
    EXPECT_EQ(SunShadowAddressFromGame(), 0u);
    EXPECT_FALSE(IsSunShadowMap(ShadowShaped(0), 1));
    EXPECT_EQ(ShadowMapScale(ShadowShaped(0x200000), 1), 1.0f);
    EXPECT_EQ(g_spot_shadow_address.load(), 0u);
    // An image too small to hold the slots is never read past its end.
    SetSlot(0, 0x200000);
    MemoryPatcher::g_eboot_size = SlotOffsets[0] + 4;
    EXPECT_EQ(SunShadowAddressFromGame(), 0u);
    // Not loaded.
    MemoryPatcher::g_eboot_size = EbootSize;
    MemoryPatcher::g_eboot_address = 0;
    EXPECT_EQ(SunShadowAddressFromGame(), 0u);
    EXPECT_EQ(ShadowMapScale(ShadowShaped(0x200000), 1), 1.0f);
    EXPECT_EQ(g_sun_shadow_scale.load(), 0.0f);
}

} // namespace
} // namespace Render
