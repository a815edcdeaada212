// The game-texture provider: the null default, installing a double, and which bindings the
// rasterizer replaces with the program's views.

#include <gtest/gtest.h>
#include "render/vulkan/game_textures/game_textures.h"

namespace Render::Vk::GameTextures {
namespace {

VkImageView Handle(std::uintptr_t n) {
    return reinterpret_cast<VkImageView>(n);
}

class FakeProvider final : public Provider {
public:
    void StartWaves() override { ++starts; }
    void EnsureWaves(const Instance&, Scheduler&, Runtime&) override {}
    VkImageView WavesView() const override { return Handle(0x1000); }
    void UpdateSprites(const Instance&, Scheduler&, Runtime&, const SpriteArrays&) override {}
    VkImageView SpriteArtView() const override { return Handle(0x2000); }
    void Release() override { ++releases; }
    int starts = 0;
    int releases = 0;
};

TEST(GameTextures, ScopedProviderReplacesAndRestores) {
    Provider& before = Current();
    {
        FakeProvider fake;
        ScopedProvider scope{fake};
        EXPECT_EQ(&Current(), &fake);
        StartWaves();
        StartWaves();
        Release();
        EXPECT_EQ(fake.starts, 2);
        EXPECT_EQ(fake.releases, 1);
        EXPECT_EQ(WavesView(), Handle(0x1000));
        EXPECT_EQ(SpriteArtView(), Handle(0x2000));
        {
            NullProvider none;
            ScopedProvider inner{none};
            EXPECT_EQ(WavesView(), VK_NULL_HANDLE);
        }
        EXPECT_EQ(&Current(), &fake);
    }
    EXPECT_EQ(&Current(), &before);
}

TEST(GameTextures, SubstitutesOnlyTheTwoReadOnlyBindings) {
    FakeProvider fake;
    ScopedProvider scope{fake};
    constexpr VkImageLayout ReadOnly = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    struct Case {
        u64 hash;
        u32 index;
        VkImageLayout layout;
        VkImageView expected;
    };
    const Case cases[] = {
        {WaterShaderHash, 0, ReadOnly, Handle(0x1000)},
        {SpritesShaderHash, 2, ReadOnly, Handle(0x2000)},
        {WaterShaderHash, 1, ReadOnly, VK_NULL_HANDLE},
        {WaterShaderHash, 2, ReadOnly, VK_NULL_HANDLE},
        {SpritesShaderHash, 0, ReadOnly, VK_NULL_HANDLE},
        {WaterShaderHash, 0, VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE},
        {SpritesShaderHash, 2, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, VK_NULL_HANDLE},
        {0x12345678, 0, ReadOnly, VK_NULL_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SubstituteView(c.hash, c.index, c.layout), c.expected)
            << std::hex << c.hash << " index " << c.index << " layout " << c.layout;
    }
    NullProvider none;
    ScopedProvider off{none};
    EXPECT_EQ(SubstituteView(WaterShaderHash, 0, ReadOnly), VK_NULL_HANDLE);
    EXPECT_EQ(SubstituteView(SpritesShaderHash, 2, ReadOnly), VK_NULL_HANDLE);
}

} // namespace
} // namespace Render::Vk::GameTextures
