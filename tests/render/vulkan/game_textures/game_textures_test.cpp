// The game-texture provider: the null default, installing a double, and which bindings the
// rasterizer replaces with the program's views.

#include <gtest/gtest.h>
#include "render/vulkan/game_textures/game_textures.h"

namespace Render::Vk::GameTextures {
namespace {

// Turns a number into a non-null view that can be told from the others. The tests compare such
// handles and never pass them to Vulkan.
VkImageView Handle(std::uintptr_t n) {
    return reinterpret_cast<VkImageView>(n);
}

// Counts the start and release calls and serves one fixed view for the waves and another for the
// sprite art, so a test can tell which of them a lookup returned.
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

// The free functions act on whichever provider is current, and each scope puts back the one it
// found. A provider is declared before its scope so that it is destroyed after the scope has let
// go of it.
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
        // The inner scope restores the provider that was current when it began, here the fake, and
        // not the default.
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
    // The two matching bindings come first. The rows after them change the index, the layout or
    // the hash, and one such change is enough to give no substitute.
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
    // Without a provider's views even the two bindings that matched above give null.
    NullProvider none;
    ScopedProvider off{none};
    EXPECT_EQ(SubstituteView(WaterShaderHash, 0, ReadOnly), VK_NULL_HANDLE);
    EXPECT_EQ(SubstituteView(SpritesShaderHash, 2, ReadOnly), VK_NULL_HANDLE);
}

} // namespace
} // namespace Render::Vk::GameTextures

// The sprite art's tables and blocks, on the CPU.
#include "render/vulkan/game_textures/sprite_art.h"

namespace Render::Vk::GameTextures {
namespace {

// Bisection needs the order. The strict comparison also rules out the same hash listed twice.
TEST(SpriteArt, KnownPicturesAreSortedAndFoundByBisection) {
    const auto table = KnownPictures();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1].hash, table[i].hash);
    }
    EXPECT_EQ(FindKind(table, 0x00C7C8BC1229F7C4), 8);
    EXPECT_EQ(FindKind(table, 0x00DB5A39EA12E8A5), 8);
    EXPECT_EQ(FindKind(table, 0x00F16E0B04FE8AD7), 9);
    EXPECT_EQ(FindKind(table, 0xFF7DA0017AE63636), 5);
    // One of these lies just one above a listed hash, so a search that settles for the nearest
    // entry fails here. Zero and the largest value test both ends of the table.
    for (u64 missing : {u64{0}, u64{0x00C7C8BC1229F7C5}, u64{0x8000000000000000},
                        u64{0xFFFFFFFFFFFFFFFF}}) {
        EXPECT_EQ(FindKind(table, missing), 0) << std::hex << missing;
    }
    EXPECT_EQ(FindKind({}, 0x00C7C8BC1229F7C4), 0);
}

TEST(SpriteArt, AlphaBlocks) {
    // Equal values: both endpoints the value, no indices.
    std::array<u8, 16> flat;
    flat.fill(77);
    // The remaining fourteen bytes are value-initialised to zero, so the codes and the colour half
    // are checked too.
    const std::array<u8, 16> expected_flat{77, 77};
    EXPECT_EQ(EncodeAlphaBlock(flat), expected_flat);

    // 0..255 by sevenths: each value gets its own code.
    std::array<u8, 16> ramp{};
    const u8 steps[8] = {255, 219, 182, 146, 109, 73, 36, 0};
    for (u32 t = 0; t < 16; ++t) {
        ramp[t] = steps[t % 8];
    }
    const std::array<u8, 16> block = EncodeAlphaBlock(ramp);
    EXPECT_EQ(block[0], 255);
    EXPECT_EQ(block[1], 0);
    // The sixteen 3-bit codes fill bytes 2 to 7, lowest bits first: texel t's code starts at bit 3
    // * t.
    u64 codes = 0;
    for (u32 i = 0; i < 6; ++i) {
        codes |= u64{block[2 + i]} << (8 * i);
    }
    // Code 0 is the first endpoint and code 1 the second; 2 to 7 step down between them. 219 is
    // 255 * 6 / 7 rounded, hence code 2, and 0 is the endpoint with code 1.
    const u32 expected_codes[8] = {0, 2, 3, 4, 5, 6, 7, 1};
    for (u32 t = 0; t < 16; ++t) {
        EXPECT_EQ((codes >> (3 * t)) & 7, expected_codes[t % 8]) << t;
    }
    for (u32 i = 8; i < 16; ++i) {
        EXPECT_EQ(block[i], 0) << "colour half byte " << i;
    }

    // A half step rounds away from zero: (10 - 5) * 7 / 10 = 3.5 gives 4, code 5.
    std::array<u8, 16> half{};
    half.fill(10);
    half[1] = 0;
    half[2] = 5;
    const std::array<u8, 16> rounded = EncodeAlphaBlock(half);
    // Three codes take nine bits, so the first two code bytes are enough.
    const u64 bits = u64{rounded[2]} | (u64{rounded[3]} << 8);
    EXPECT_EQ(bits & 7, 0u);
    EXPECT_EQ((bits >> 3) & 7, 1u);
    EXPECT_EQ((bits >> 6) & 7, 5u);
}

// The entries run through the blocks row by row, 128 to a row, so an array's 256 entries take two
// rows. A block is 16 bytes for 4x4 texels, one byte a texel.
TEST(SpriteArt, KindLayerPlacesOneBlockAnEntry) {
    std::array<u8, SpriteKindEntries> kinds{};
    kinds[0] = 3;
    kinds[127] = 4;
    kinds[128] = 5;
    // Entry 519: 519 / 128 is row 4, and the remainder is column 7.
    kinds[2 * 256 + 7] = 9;
    const std::vector<u8> layer = MakeKindLayer(kinds);
    ASSERT_EQ(layer.size(), 512u * 512u);
    const auto block_at = [&](u32 row, u32 column) { return &layer[(row * 128 + column) * 16]; };
    EXPECT_EQ(block_at(0, 0)[0], 3);
    EXPECT_EQ(block_at(0, 0)[1], 3);
    EXPECT_EQ(block_at(0, 127)[0], 4);
    EXPECT_EQ(block_at(1, 0)[0], 5);
    // Array 2's layer 7: block row 4, column 7.
    EXPECT_EQ(block_at(4, 7)[0], 9);
    EXPECT_EQ(block_at(4, 7)[1], 9);
    u64 non_zero = 0;
    for (u8 b : layer) {
        non_zero += b != 0;
    }
    // Four entries are set and each writes its two endpoints, so nothing else in the layer may
    // differ from zero.
    EXPECT_EQ(non_zero, 8u);
}

TEST(SpriteArt, NoiseHasSevenLevelsOfBlocks) {
    const std::vector<u8> noise = MakeSpriteNoise();
    u64 bytes = 0;
    for (u32 m = 0; m < SpriteArtLevels; ++m) {
        // At 16 bytes for 4x4 texels, a level's byte count equals its texel count.
        bytes += u64{SpriteArtSide >> m} * (SpriteArtSide >> m);
    }
    EXPECT_EQ(noise.size(), bytes);
    // Every block's colour half is zero.
    for (std::size_t b = 0; b < noise.size(); b += 16) {
        for (u32 i = 8; i < 16; ++i) {
            ASSERT_EQ(noise[b + i], 0) << b;
        }
    }
}

} // namespace
} // namespace Render::Vk::GameTextures
