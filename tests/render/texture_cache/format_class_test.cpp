#include <bit>
#include <gtest/gtest.h>
#include "render/texture_cache/format_class.h"
#include "render/vulkan/vk_instance.h"

namespace Render {
namespace {

TEST(FormatClass, WhichFormatsMayStandForOthers) {
    struct Case {
        VkFormat have, want;
        bool compatible;
    };
    const Case cases[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, true},
        {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, true},
        {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R16G16_UNORM, true},
        {VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_R32_UINT, true},
        {VK_FORMAT_R64_UINT, VK_FORMAT_R16G16B16A16_UNORM, true},
        // A block-compressed image serves as texels of its block size, never the reverse.
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_R16G16B16A16_UINT, true},
        {VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false},
        {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, true},
        {VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_R32G32_UINT, true},
        {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_R32G32_UINT, false},
        // One family's formats mix; families never do.
        {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK, true},
        {VK_FORMAT_BC5_SNORM_BLOCK, VK_FORMAT_BC5_UNORM_BLOCK, true},
        {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC6H_UFLOAT_BLOCK, false},
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false},
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC4_UNORM_BLOCK, false},
        // Depth and stencil formats match only themselves.
        {VK_FORMAT_D32_SFLOAT, VK_FORMAT_R32_SFLOAT, false},
        {VK_FORMAT_R32_SFLOAT, VK_FORMAT_D32_SFLOAT, false},
        {VK_FORMAT_D16_UNORM, VK_FORMAT_R16_UNORM, false},
        {VK_FORMAT_R16_UNORM, VK_FORMAT_D16_UNORM, false},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT, false},
        {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, false},
        {VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, false},
        {VK_FORMAT_A4B4G4R4_UNORM_PACK16, VK_FORMAT_R5G6B5_UNORM_PACK16, true},
        {VK_FORMAT_R12X4G12X4_UNORM_2PACK16, VK_FORMAT_R32_UINT, true},
        // Anything serves as UNDEFINED; UNDEFINED serves as nothing else.
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, true},
        {VK_FORMAT_UNDEFINED, VK_FORMAT_R8_UNORM, false},
        // Formats outside the table: only themselves.
        {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, true},
        {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_R32G32B32A32_UINT, false},
        {VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_ASTC_4x4_UNORM_BLOCK, false},
        {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_UNDEFINED, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFormatViewCompatible(c.have, c.want), c.compatible)
            << vk::to_string(static_cast<vk::Format>(c.have)) << " as "
            << vk::to_string(static_cast<vk::Format>(c.want));
    }
}

TEST(FormatClass, TableCoversCoreFormatsAndEveryGuestFormat) {
    // Every core format from R4G4_UNORM_PACK8 to BC7_SRGB_BLOCK has exactly one class, or a
    // block size and a family.
    for (int f = VK_FORMAT_R4G4_UNORM_PACK8; f <= VK_FORMAT_BC7_SRGB_BLOCK; ++f) {
        const auto classes = ClassesOf(static_cast<VkFormat>(f));
        ASSERT_TRUE(classes.has_value()) << f;
        const int bits = std::popcount(*classes);
        const bool block = f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK;
        EXPECT_EQ(bits, block ? 2 : 1) << f;
    }
    EXPECT_EQ(ClassesOf(VK_FORMAT_UNDEFINED), FormatClass{0});
    EXPECT_FALSE(ClassesOf(VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK).has_value());
    // What the console formats convert to is always in the table.
    for (const auto& row : Vk::LiverpoolToVK::surface_format_table) {
        EXPECT_TRUE(ClassesOf(row.vk_format).has_value()) << row.data_format;
    }
    for (const auto& row : Vk::LiverpoolToVK::depth_format_table) {
        EXPECT_TRUE(ClassesOf(row.vk_format).has_value()) << row.z_format;
    }
}

} // namespace
} // namespace Render
