/*
 * Checks the books kept of image memory and the choice of where an image's memory comes from.
 * Bookings go in as signed byte counts per kind of image and are read back as a text and as a byte
 * total; the fixture empties these shared books around each of its tests. The placement test only
 * passes create infos through PlaceImage, so it needs no fixture.
 */
#include <gtest/gtest.h>
#include "render/texture_cache/image.h"
#include "render/texture_cache/image_memory.h"

namespace Render {
namespace {

// imageType stays zero, which is VK_IMAGE_TYPE_1D; a test that depends on the type has to set it.
VkImageCreateInfo Kind(u32 width, u32 height, VkFormat format, bool target, u32 depth = 1,
                       u32 layers = 1) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.extent = {width, height, depth};
    info.arrayLayers = layers;
    info.format = format;
    info.mipLevels = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT |
                 (target ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : VkImageUsageFlags{0});
    return info;
}

constexpr s64 MiB = 1 << 20;

class ImageMemoryTest : public testing::Test {
protected:
    // The books outlive a test, so what an earlier one booked would show up in the texts and
    // totals expected here.
    void SetUp() override { ResetImageMemoryForTest(); }
    void TearDown() override { ResetImageMemoryForTest(); }
};

TEST_F(ImageMemoryTest, KindsListedLargestFirst) {
    EXPECT_EQ(DescribeImageMemoryByFormat(), "targets 0 MB, textures 0 MB");
    const auto target = Kind(1920, 1080, VK_FORMAT_B8G8R8A8_UNORM, true);
    // Equal create infos share one line: three bookings become "x3" and 3 * 8 = 24 MB.
    for (int i = 0; i < 3; ++i) {
        BookImageMemory(target, 8 * MiB);
    }
    const auto array = Kind(2048, 2048, VK_FORMAT_BC7_UNORM_BLOCK, false, 1, 6);
    BookImageMemory(array, 5 * MiB);
    BookImageMemory(array, 5 * MiB);
    // Exactly 4 MiB is listed; one byte less only counts in its total. Depth 2 adds "x2".
    BookImageMemory(Kind(512, 512, VK_FORMAT_R16G16B16A16_SFLOAT, false, 2), 4 * MiB);
    BookImageMemory(Kind(256, 256, VK_FORMAT_R8_UNORM, false), 4 * MiB - 1);
    // A kind of the same size as a texture line: the target line is the greater.
    BookImageMemory(Kind(512, 512, VK_FORMAT_R8G8B8A8_UNORM, true), 4 * MiB);
    // Released kinds stay with 0 bytes and are not listed; 0 bytes books nothing.
    const auto gone = Kind(640, 480, VK_FORMAT_R8G8B8A8_UNORM, false);
    BookImageMemory(gone, 6 * MiB);
    BookImageMemory(gone, -6 * MiB);
    BookImageMemory(Kind(99, 99, VK_FORMAT_R8_UNORM, false), 0);

    // Targets are 24 + 4 = 28 MB. Textures are 10 + 4 + 4 MiB less one byte, just short of 18 MiB
    // and so shown as 17.
    EXPECT_EQ(DescribeImageMemoryByFormat(),
              "targets 28 MB, textures 17 MB; target 1920x1080 B8G8R8A8Unorm x3 24 MB; "
              "2048x2048[6] Bc7UnormBlock x2 10 MB; target 512x512 R8G8B8A8Unorm x1 4 MB; "
              "512x512x2 R16G16B16A16Sfloat x1 4 MB");
    // The total is in bytes, so the unlisted kind's missing byte shows here.
    EXPECT_EQ(BookedImageBytes(), 24 * MiB + 10 * MiB + 4 * MiB + 4 * MiB - 1 + 4 * MiB);
}

TEST_F(ImageMemoryTest, TotalsTruncateAndTheListStopsAt24) {
    BookImageMemory(Kind(64, 64, VK_FORMAT_R8G8B8A8_UNORM, true), MiB * 19 / 10);
    EXPECT_EQ(DescribeImageMemoryByFormat(), "targets 1 MB, textures 0 MB");
    ResetImageMemoryForTest();
    // Each width is a kind of its own, from 4 to 33 MiB, so size alone would let all 30 be listed.
    for (u32 i = 0; i < 30; ++i) {
        BookImageMemory(Kind(100 + i, 100, VK_FORMAT_R8_UNORM, false), (4 + i) * MiB);
    }
    const std::string text = DescribeImageMemoryByFormat();
    std::size_t parts = 0;
    // A "; " precedes each listed kind, the first included, so separators count kinds.
    for (std::size_t at = text.find("; "); at != std::string::npos; at = text.find("; ", at + 1)) {
        ++parts;
    }
    EXPECT_EQ(parts, 24u);
    EXPECT_NE(text.find("; 129x100 R8Unorm x1 33 MB; 128x100"), std::string::npos);
    // The "x1 " before the 9 keeps 19 MB and 29 MB from matching.
    EXPECT_EQ(text.find("x100 R8Unorm x1 9 MB"), std::string::npos); // the 25th largest
}


// Large targets and large block-compressed textures get memory of their own; small
// block-compressed 2D textures come from the pools; arrays and 3D never do.
TEST(ImagePlacement, DedicatedAndPooledBySizeAndKind) {
    struct Case {
        VkImageCreateInfo info;
        // Replaces the single level that Kind sets.
        u32 levels;
        bool dedicated, pooled;
    };
    auto volume = Kind(256, 256, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false, 4);
    volume.imageType = VK_IMAGE_TYPE_3D;
    // BC7 takes 16 bytes per 4x4 block: 2048x2048 is 4 MiB with one level, still pooled, and about
    // 5.3 MiB with all 12, dedicated. BC1 takes half, so its full chain stays pooled.
    const Case cases[] = {
        {Kind(1024, 1024, VK_FORMAT_R8G8B8A8_UNORM, true), 1, true, false},
        {Kind(1024, 1023, VK_FORMAT_R8G8B8A8_UNORM, true), 1, false, false},
        {Kind(2048, 2048, VK_FORMAT_BC7_UNORM_BLOCK, false), 1, false, true},
        {Kind(2048, 2048, VK_FORMAT_BC7_UNORM_BLOCK, false), 12, true, false},
        {Kind(2048, 2048, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, false), 12, false, true},
        {Kind(2048, 2048, VK_FORMAT_BC7_UNORM_BLOCK, false, 1, 6), 12, false, false},
        {volume, 1, false, false},
        {Kind(4096, 4096, VK_FORMAT_R8G8B8A8_UNORM, false), 1, false, false},
    };
    for (const Case& c : cases) {
        VkImageCreateInfo info = c.info;
        // The volume must keep its 3D type.
        if (info.imageType != VK_IMAGE_TYPE_3D) {
            info.imageType = VK_IMAGE_TYPE_2D;
        }
        info.mipLevels = c.levels;
        SCOPED_TRACE(testing::Message() << info.extent.width << "x" << info.extent.height
                                        << " format " << info.format << " levels " << c.levels);
        const ImagePlacement placement = PlaceImage(info);
        EXPECT_EQ(placement.dedicated, c.dedicated);
        EXPECT_EQ(placement.pooled, c.pooled);
    }
}
} // namespace
} // namespace Render
