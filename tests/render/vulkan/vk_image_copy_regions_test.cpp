/*
 * Checks the arithmetic behind image copies on the CPU: which regions a copy between two images
 * gets, how layer counts are reconciled with 3D depth, and how many buffer bytes a region spans.
 * Most tests run a table of named cases through one function, with the case name in the trace so
 * that a failure points to its row. Log output is captured where coerced layer counts must be
 * reported, and a scope turns failed assertions into exceptions where bad input must be rejected.
 */
#include <gtest/gtest.h>
#include <vector>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_test_images.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

ImageInfo Info(ImageType type, VkFormat format, u32 width, u32 height, u32 depth, u16 levels,
               u16 layers) {
    return Test::MakeImageInfo(type, format, width, height, depth, levels, layers);
}

constexpr VkFormat Rgba8 = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkImageAspectFlags Color = VK_IMAGE_ASPECT_COLOR_BIT;

/// One level's expectation: extent and the two layer counts.
struct Level {
    u32 width, height, depth;
    // These differ when just one side is 3D: that side has one layer and its slices are counted by
    // depth, while the 2D side names as many layers as there are slices.
    u32 src_layers, dst_layers;
};

TEST(ImageCopyRegions, OneRegionPerCommonLevelClampedToBothImages) {
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
        std::vector<Level> levels;
        const char* warning; ///< logged once per level where layers were coerced, or null
    };
    // Extents are the smaller of both images at each level, and depth halves per level while
    // layers do not: 8 slices into 8 layers match at level 0, but level 1 has 4 slices, so 4
    // layers are copied and a warning is logged. Compressed sizes compare in 4x4 blocks: 64x64 is
    // 16x16 blocks, cut to 8x16 by the destination, which is 32x64 source texels. A 6x6 source has
    // 2x2 blocks, and the resulting 8x8 is cut back to 6x6.
    const Case cases[] = {
        {"ten levels into eight",
         Info(ImageType::Color2D, Rgba8, 512, 512, 1, 10, 1),
         Info(ImageType::Color2D, Rgba8, 512, 512, 1, 8, 1),
         {{512, 512, 1, 1, 1},
          {256, 256, 1, 1, 1},
          {128, 128, 1, 1, 1},
          {64, 64, 1, 1, 1},
          {32, 32, 1, 1, 1},
          {16, 16, 1, 1, 1},
          {8, 8, 1, 1, 1},
          {4, 4, 1, 1, 1}},
         nullptr},
        {"six layers into four",
         Info(ImageType::Color2DArray, Rgba8, 8, 8, 1, 2, 6),
         Info(ImageType::Color2DArray, Rgba8, 8, 8, 1, 2, 4),
         {{8, 8, 1, 4, 4}, {4, 4, 1, 4, 4}},
         "Coercing copy source layers 6 and destination layers 4 to minimum."},
        {"3D slices into layers, one level down",
         Info(ImageType::Color3D, Rgba8, 32, 32, 8, 2, 1),
         Info(ImageType::Color2DArray, Rgba8, 32, 32, 1, 2, 8),
         {{32, 32, 8, 1, 8}, {16, 16, 4, 1, 4}},
         "Coercing copy 2D destination layers 8 to 3D source depth 4"},
        {"layers into 3D slices",
         Info(ImageType::Color2DArray, Rgba8, 16, 16, 1, 1, 4),
         Info(ImageType::Color3D, Rgba8, 16, 16, 4, 1, 1),
         {{16, 16, 4, 4, 1}},
         nullptr},
        {"a smaller destination bounds every level",
         Info(ImageType::Color2D, Rgba8, 64, 64, 1, 3, 1),
         Info(ImageType::Color2D, Rgba8, 32, 16, 1, 3, 1),
         {{32, 16, 1, 1, 1}, {16, 8, 1, 1, 1}, {8, 4, 1, 1, 1}},
         nullptr},
        {"fewer source layers than destination slices",
         Info(ImageType::Color2DArray, Rgba8, 16, 16, 1, 1, 2),
         Info(ImageType::Color3D, Rgba8, 16, 16, 8, 1, 1),
         {{16, 16, 2, 2, 1}},
         "Coercing copy 2D source layers 2 to 3D destination depth 8"},
        {"more source slices than destination layers",
         Info(ImageType::Color3D, Rgba8, 16, 16, 8, 1, 1),
         Info(ImageType::Color2DArray, Rgba8, 16, 16, 1, 1, 4),
         {{16, 16, 4, 1, 4}},
         "Coercing copy 2D destination layers 4 to 3D source depth 8"},
        {"3D into a shallower 3D image",
         Info(ImageType::Color3D, Rgba8, 16, 16, 8, 1, 1),
         Info(ImageType::Color3D, Rgba8, 16, 16, 2, 1, 1),
         {{16, 16, 2, 1, 1}},
         nullptr},
        {"compressed into block-sized texels compare in blocks",
         Info(ImageType::Color2D, VK_FORMAT_BC1_RGB_UNORM_BLOCK, 64, 64, 1, 1, 1),
         Info(ImageType::Color2D, VK_FORMAT_R32G32_UINT, 8, 16, 1, 1, 1),
         {{32, 64, 1, 1, 1}},
         nullptr},
        {"a partial last block reaches the source's edge",
         Info(ImageType::Color2D, VK_FORMAT_BC1_RGB_UNORM_BLOCK, 6, 6, 1, 1, 1),
         Info(ImageType::Color2D, VK_FORMAT_R32G32_UINT, 2, 2, 1, 1, 1),
         {{6, 6, 1, 1, 1}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        const auto regions = CopyImageRegions(c.src, Color, c.dst, Color);
        // Has to stop the test on a mismatch, since the loop indexes the expected levels by
        // region.
        ASSERT_EQ(regions.size(), c.levels.size());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            SCOPED_TRACE(i);
            const VkImageCopy& r = regions[i];
            const Level& want = c.levels[i];
            EXPECT_EQ(r.srcSubresource.mipLevel, i);
            EXPECT_EQ(r.dstSubresource.mipLevel, i);
            EXPECT_EQ(r.srcSubresource.baseArrayLayer, 0u);
            EXPECT_EQ(r.dstSubresource.baseArrayLayer, 0u);
            EXPECT_EQ(r.extent.width, want.width);
            EXPECT_EQ(r.extent.height, want.height);
            EXPECT_EQ(r.extent.depth, want.depth);
            EXPECT_EQ(r.srcSubresource.layerCount, want.src_layers);
            EXPECT_EQ(r.dstSubresource.layerCount, want.dst_layers);
        }
        if (c.warning) {
            // A minimum only, because a mismatch can recur: six layers into four with two levels
            // is coerced at both. A case without a warning must log nothing at all.
            EXPECT_GE(log.Count(c.warning), 1u);
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

// Layer counts do not shrink with the level as 3D depth does, so 6 against 4 is found again at
// each of the three levels.
TEST(ImageCopyRegions, TheSixLayersIntoFourWarningComesOncePerLevel) {
    ::Test::LogCapture log;
    CopyImageRegions(Info(ImageType::Color2DArray, Rgba8, 8, 8, 1, 3, 6), Color,
                     Info(ImageType::Color2DArray, Rgba8, 8, 8, 1, 3, 4), Color);
    EXPECT_EQ(log.Count("Coercing copy source layers 6 and destination layers 4 to minimum."), 3u);
}

// Depth and stencil are requested on both sides, yet the single region must carry the depth bit
// alone.
TEST(ImageCopyRegions, StencilIsLeftOutOfBothAspects) {
    const auto info = Info(ImageType::Color2D, VK_FORMAT_D24_UNORM_S8_UINT, 8, 8, 1, 1, 1);
    const auto regions =
        CopyImageRegions(info, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, info,
                         VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].srcSubresource.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
    EXPECT_EQ(regions[0].dstSubresource.aspectMask, VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT});
}

TEST(ImageCopyRegions, GuestImageTypesMapToTwoVulkanTypesAndOthersAreUnreachable) {
    // Within the valid range 8 to 14, 10 is the one value that maps to a 3D image.
    for (u64 type = 8; type <= 14; ++type) {
        EXPECT_EQ(ConvertImageType(type), type == 10 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D);
    }
    // Makes a failed assertion throw, so that the loop can catch it and go on to the next value.
    TestCommon::ThrowOnAssertScope scope;
    // 7 and 15 sit just outside the valid range. The low 32 bits of 1 << 40 are zero, so a type
    // cut to 32 bits would be reported as 0 and miss the expected message.
    for (const u64 type : {u64{0}, u64{7}, u64{15}, u64{1} << 40}) {
        SCOPED_TRACE(type);
        try {
            ConvertImageType(type);
            ADD_FAILURE() << "no report";
        } catch (const Common::AssertFailure& failure) {
            EXPECT_NE(failure.Message().find(fmt::format("Unexpected image type {}", type)),
                      std::string_view::npos);
        }
    }
}

TEST(ImageCopyRegions, LayerSanitizingOfResolvesAndOverlaps) {
    struct Case {
        const char* name;
        ImageType src;
        u16 src_layers;
        ImageType dst;
        u16 dst_layers;
        u32 depth;
        u32 s, t;
    };
    // A 3D side always ends up with one layer, whatever count it came with. A 2D side facing a 3D
    // one takes the depth in place of its own count: in the last row, 2 destination layers become
    // 5. With no 3D side the counts pass through, and a cube is treated like a 2D array.
    constexpr Case cases[] = {
        {"3D source layers become one", ImageType::Color3D, 4, ImageType::Color3D, 1, 4, 1, 1},
        {"3D destination layers become one", ImageType::Color3D, 1, ImageType::Color3D, 3, 4, 1, 1},
        {"equal 2D layers stay", ImageType::Color2DArray, 3, ImageType::Cube, 3, 1, 3, 3},
        {"2D into 3D takes the depth", ImageType::Color2D, 1, ImageType::Color3D, 1, 5, 5, 1},
        {"3D into 2D takes the depth", ImageType::Color3D, 1, ImageType::Color2DArray, 2, 5, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [s, t] = SanitizeCopyLayers(static_cast<u64>(c.src), c.src_layers,
                                               static_cast<u64>(c.dst), c.dst_layers, c.depth);
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(t, c.t);
    }
}

// Full slices and rows count with their padding, but the last row only with the width it copies.
// For three layers with rows of 8 bytes and slices of 4 rows, that is two slices of 32, one row of
// 8 and the final 4 bytes, or 76. Sizes round up to whole blocks: 6x5 texels are 2x2 blocks of 8
// bytes, or 32. Zero row length or image height means tightly packed.
TEST(ImageCopyRegions, BufferSpanEndsAtTheLastTexelTouched) {
    struct Case {
        const char* name;
        VkFormat format;
        u32 row_length, image_height;
        VkExtent3D extent;
        u32 layers;
        u64 span;
    };
    constexpr Case cases[] = {
        {"packed texels", Rgba8, 0, 0, {16, 16, 1}, 1, 1024},
        {"4x4 blocks", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0, 0, {64, 64, 1}, 1, 2048},
        {"the last row counts its own width", VK_FORMAT_R8_UNORM, 32, 0, {16, 2, 1}, 1, 48},
        {"layers of padded slices", VK_FORMAT_R8_UNORM, 8, 4, {4, 2, 1}, 3, 2 * 32 + 8 + 4},
        {"slices of a volume", VK_FORMAT_R16_UINT, 0, 0, {4, 4, 2}, 1, 64},
        {"a partial block", VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0, 0, {6, 5, 1}, 1, 32},
        {"a format without texel size", VK_FORMAT_UNDEFINED, 0, 0, {16, 16, 1}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VkBufferImageCopy region{};
        // A nonzero offset shows that the span is measured from the region's start: the first case
        // expects 1024, not 5120.
        region.bufferOffset = 4096;
        region.bufferRowLength = c.row_length;
        region.bufferImageHeight = c.image_height;
        region.imageSubresource = {Color, 0, 0, c.layers};
        region.imageExtent = c.extent;
        EXPECT_EQ(BufferImageCopySpan(region, c.format), c.span);
    }
}

} // namespace
} // namespace Render::Vk
