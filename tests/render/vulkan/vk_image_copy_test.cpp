/*
 * Checks the runtime's image copies, colour and depth copies, resolves and clears by comparing
 * bytes read back from the device with bytes worked out on the CPU. A typical case makes images,
 * fills them with a known pattern through upload staging memory, runs a runtime call and compares
 * the readback with a crop of what was uploaded. Uploads are only recorded; a download finishes
 * the recorded work before it reads, so one readback covers the whole chain before it. Some cases
 * also check image flags, log messages or staging sizes, and one swaps in a blit helper that
 * records its arguments instead of drawing.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include <vulkan/vulkan_format_traits.hpp>
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/blit_helper.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_test_images.h"

namespace Render::Vk {
namespace {

using Bytes = std::vector<u8>;

// Image copies on the CPU device with synchronisation validation: a missing barrier, or a copy
// past either image, is a validation message and fails the test.
class ImageCopy : public Test::RuntimeDevice {
protected:
    // Recorded commands may still name the images, so the work is finished before they are
    // destroyed, and the images go before the base class takes the device down. The scheduler can
    // be null here, in which case there is nothing to finish.
    void TearDown() override {
        if (scheduler) {
            Finish();
        }
        images.clear();
        RuntimeDevice::TearDown();
    }

    // The reference stays good while later images are added: the vector may move its pointers when
    // it grows, but each Image stays where it was allocated.
    Image& MakeImage(ImageType type, VkFormat format, u32 width, u32 height, u32 depth = 1,
                     u16 levels = 1, u16 layers = 1, u32 samples = 1) {
        const ImageInfo info =
            Vk::Test::MakeImageInfo(type, format, width, height, depth, levels, layers, samples);
        return *images.emplace_back(std::make_unique<Image>(*instance, info));
    }

    static VkImageAspectFlags Aspect(const Image& image) {
        return image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    }
    // A 3D image counts as one layer because its slices are given by the depth of the copy extent;
    // Vulkan wants a layer count of 1 for it.
    static u32 Layers(const Image& image) {
        return image.info.type == ImageType::Color3D ? 1 : image.info.array_layers;
    }
    // Each level halves the size, rounding down and stopping at 1. A width of 32 is 8 at level 2.
    // Depth shrinks only for 3D images and is 1 for the rest.
    static VkExtent3D LevelExtent(const Image& image, u32 level) {
        return {std::max(image.info.width >> level, 1u), std::max(image.info.height >> level, 1u),
                image.info.type == ImageType::Color3D ? std::max(image.info.depth >> level, 1u)
                                                      : 1u};
    }
    /// Bytes of one level (all layers or slices), tightly packed.
    static u64 LevelBytes(const Image& image, u32 level) {
        // The sum holds for uncompressed formats, where a block is one texel. Level 1 of a 32x32
        // RGBA8 array with two layers is 4 * 16 * 16 * 1 * 2 = 2048 bytes.
        const VkExtent3D e = LevelExtent(image, level);
        const u64 texel = vk::blockSize(static_cast<vk::Format>(image.info.format));
        return texel * e.width * e.height * e.depth * Layers(image);
    }

    /// Writes a whole level (every layer) from bytes, through upload staging memory.
    void Upload(Image& image, u32 level, const Bytes& bytes) {
        // Vulkan wants the buffer offset of a copy to be a multiple of the texel size; an
        // alignment of 16 covers the 2 and 4 byte texels used here.
        const StagingAllocation staging =
            runtime->staging_pool.Request(bytes.size(), Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, bytes.data(), bytes.size());
        // Copy commands are not allowed inside a rendering scope, so one left open by earlier work
        // is closed first.
        scheduler->EndRendering();
        // The barrier has to be recorded ahead of the copy, or the copy would run against the old
        // layout.
        if (runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_COPY_BIT,
                                     VK_ACCESS_2_TRANSFER_WRITE_BIT)) {
            runtime->FlushBarriers();
        }
        // The two zeros after the offset, row length and image height, mean tightly packed rows
        // and layers, which is the packing LevelBytes counts and Crop reads.
        const VkBufferImageCopy region{
            staging.offset,           0, 0, {Aspect(image), level, 0, Layers(image)}, {},
            LevelExtent(image, level)};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
    }

    /// Reads a whole level (every layer) back after the GPU has done all recorded work.
    Bytes Download(Image& image, u32 level) {
        const u64 size = LevelBytes(image, level);
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        if (runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT)) {
            runtime->FlushBarriers();
        }
        // The region writes from offset 0 of the staging buffer, while Upload uses the offset of
        // its allocation. The read through the mapped pointer below relies on this allocation
        // starting at the beginning of its buffer.
        const VkBufferImageCopy region{
            0, 0, 0, {Aspect(image), level, 0, Layers(image)}, {}, LevelExtent(image, level)};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), image.Handle(),
                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          staging.buffer->Handle(), 1, &region);
        // Until this returns the copy may only be recorded, and the mapped bytes mean nothing.
        // They are then copied into a vector, so the result does not depend on the staging memory
        // given back afterwards.
        Finish();
        Bytes bytes(staging.mapped, staging.mapped + size);
        runtime->staging_pool.FreeDeferred(staging);
        return bytes;
    }

    /// A level whose every byte tells its level, layer and position apart.
    static Bytes Pattern(const Image& image, u32 level, u8 seed) {
        Bytes bytes(LevelBytes(image, level));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The sum wraps at 256. The i * 7 part alone repeats every 256 bytes, so layers of
            // 1024 bytes would look alike; i / 251 breaks that. With 16x16 RGBA8 layers, the first
            // byte of layer 1 has i = 1024 and is 4 more than the first byte of layer 0.
            bytes[i] = static_cast<u8>(seed + level * 31 + i * 7 + i / 251);
        }
        return bytes;
    }

    /// Texel rows [0, rows) of width `width` texels out of a tightly packed layer or slice.
    static Bytes Crop(const Bytes& bytes, u32 texel, u32 full_width, u32 full_height, u32 slice,
                      u32 width, u32 height) {
        Bytes out;
        // Skips the whole slices before the wanted one: slice 1 of a 16x16 image with 4 byte
        // texels starts at byte 1024.
        const std::size_t base = std::size_t{slice} * full_width * full_height * texel;
        for (u32 y = 0; y < height; ++y) {
            // Rows are stepped by the full width but only the wanted width is taken, so the result
            // is tightly packed and can be compared directly with a smaller image.
            const auto row = bytes.begin() + base + std::size_t{y} * full_width * texel;
            out.insert(out.end(), row, row + std::size_t{width} * texel);
        }
        return out;
    }

    std::vector<std::unique_ptr<Image>> images;
};

// The source has more levels and the destination more layers, so the common part is two levels and
// two layers. Destination layer 2 has no source and must keep its own bytes.
TEST_F(ImageCopy, EveryCommonLevelAndLayerIsCopiedIntoASmallerDestination) {
    Image& src = MakeImage(ImageType::Color2DArray, VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 3, 2);
    Image& dst = MakeImage(ImageType::Color2DArray, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 2, 3);
    std::vector<Bytes> src_levels, dst_levels;
    for (u32 level = 0; level < 3; ++level) {
        src_levels.push_back(Pattern(src, level, 1));
        Upload(src, level, src_levels.back());
    }
    for (u32 level = 0; level < 2; ++level) {
        dst_levels.push_back(Pattern(dst, level, 100));
        Upload(dst, level, dst_levels.back());
    }
    // Flags are set after the uploads so that the check below sees only what CopyImage does to
    // them.
    src.flags = Image::GpuModified;
    dst.flags = 0x5;
    runtime->CopyImage(src, dst);
    EXPECT_EQ(dst.flags, Image::GpuModified) << "reload bits cleared, the GPU bit carried";

    for (u32 level = 0; level < 2; ++level) {
        SCOPED_TRACE(level);
        const Bytes got = Download(dst, level);
        // Source and destination widths at this level: 32 and 16 at level 0, 16 and 8 at level 1.
        // The copy is expected to take the top left corner, not to scale.
        const u32 sw = 32 >> level, dw = 16 >> level;
        for (u32 layer = 0; layer < 3; ++layer) {
            SCOPED_TRACE(layer);
            // The first two layers come from the source and the third from the destination's own
            // upload; the different seeds, 1 and 100, keep the two patterns apart.
            const Bytes want = layer < 2 ? Crop(src_levels[level], 4, sw, sw, layer, dw, dw)
                                         : Crop(dst_levels[level], 4, dw, dw, layer, dw, dw);
            EXPECT_EQ(Crop(got, 4, dw, dw, layer, dw, dw), want);
        }
    }
}

// Slices of a volume and layers of an array are packed in the same order in a buffer, so one byte
// array of 4 * 8 * 8 * 4 = 1024 bytes serves for all three images.
TEST_F(ImageCopy, SlicesOfA3DImageBecomeLayersAndBack) {
    Image& volume = MakeImage(ImageType::Color3D, VK_FORMAT_R32_UINT, 8, 8, 4);
    Image& array = MakeImage(ImageType::Color2DArray, VK_FORMAT_R32_UINT, 8, 8, 1, 1, 4);
    Image& back = MakeImage(ImageType::Color3D, VK_FORMAT_R32_UINT, 8, 8, 4);
    const Bytes slices = Pattern(volume, 0, 3);
    Upload(volume, 0, slices);
    runtime->CopyImage(volume, array);
    // Reads the array that the copy before has just written, with no readback between, so the
    // runtime itself has to order the two copies.
    runtime->CopyImage(array, back);
    EXPECT_EQ(Download(array, 0), slices);
    EXPECT_EQ(Download(back, 0), slices);
}

// Without maintenance8 a colour image reaches a depth image (and back) through staging memory
// sized by the copy itself.
TEST_F(ImageCopy, ColourAndDepthGoThroughStagingMemoryOfTheCopysSize) {
    if (instance->Flags().maintenance8) {
        GTEST_SKIP() << "the device copies colour and depth directly";
    }
    // 128 KiB of texels: more than the smallest scratch buffer, far less than 128 MiB.
    Image& colour = MakeImage(ImageType::Color2D, VK_FORMAT_R32_SFLOAT, 256, 128);
    Image& depth = MakeImage(ImageType::Color2D, VK_FORMAT_D32_SFLOAT, 256, 128);
    std::vector<float> values(256 * 128);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Steps of 1/32768 from 0 to just under 1 are exact in a float and lie inside the depth
        // range, so the result can be compared byte for byte.
        values[i] = static_cast<float>(i) / static_cast<float>(values.size());
    }
    Bytes bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    Upload(colour, 0, bytes);
    colour.flags = Image::GpuModified;
    depth.flags = 0x7;
    runtime->CopyColorAndDepth(colour, depth);
    EXPECT_EQ(depth.flags, Image::GpuModified);
    EXPECT_EQ(Download(depth, 0), bytes);
    // One dedicated buffer of 256 * 128 * 4 = 131072 bytes is expected, exactly the size of the
    // texels.
    EXPECT_EQ(runtime->staging_pool.DedicatedSizes(Render::MemoryUsage::DeviceLocal),
              std::vector<u64>{128 * 1024});

    // 16-bit depth into 16-bit colour.
    Image& depth16 = MakeImage(ImageType::Color2D, VK_FORMAT_D16_UNORM, 16, 16);
    Image& colour16 = MakeImage(ImageType::Color2D, VK_FORMAT_R16_UNORM, 16, 16);
    const Bytes units = [] {
        Bytes b(16 * 16 * 2);
        for (std::size_t i = 0; i < b.size(); i += 2) {
            // The offset i rises in twos to 510, so the values run 0, 194, 388 and on to 49470.
            // They fit in 16 bits without wrapping and no two are alike, so a misplaced texel
            // shows.
            const u16 v = static_cast<u16>(i * 97);
            std::memcpy(&b[i], &v, 2);
        }
        return b;
    }();
    Upload(depth16, 0, units);
    runtime->CopyColorAndDepth(depth16, colour16);
    EXPECT_EQ(Download(colour16, 0), units);
}

TEST_F(ImageCopy, ColourAndDepthCopiesOfOneKindAreCopiesAndMultisampledSourcesOnlyWarn) {
    Image& a = MakeImage(ImageType::Color2D, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    Image& b = MakeImage(ImageType::Color2D, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    const Bytes bytes = Pattern(a, 0, 9);
    Upload(a, 0, bytes);
    runtime->CopyColorAndDepth(a, b);
    EXPECT_EQ(Download(b, 0), bytes);
    // An empty list shows that the copy between two colour images took no device-local staging
    // memory.
    EXPECT_TRUE(runtime->staging_pool.DedicatedSizes(Render::MemoryUsage::DeviceLocal).empty());

    Image& ms = MakeImage(ImageType::Color2DMsaa, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 1, 1, 4);
    // A marker value: a copy that went ahead would be expected to replace it with GpuModified, as
    // in the cases above.
    b.flags = 0x1;
    log->Clear();
    runtime->CopyColorAndDepth(ms, b);
    EXPECT_EQ(log->Count("Unimplemented depth overlap copy"), 1u);
    EXPECT_EQ(b.flags, 0x1u) << "nothing was copied";
}

TEST_F(ImageCopy, ResolvesAverageSamplesAndSingleSampleSourcesAreCopied) {
    Image& ms = MakeImage(ImageType::Color2DMsaa, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 1, 1, 4);
    Image& plain = MakeImage(ImageType::Color2D, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    Image& resolved = MakeImage(ImageType::Color2D, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    // Every sample gets the same colour, so their average is exact: red, blue and alpha at 1.0
    // read back as 255, green as 0.
    VkClearColorValue colour{};
    colour.float32[0] = 1.0f;
    colour.float32[2] = 1.0f;
    colour.float32[3] = 1.0f;
    runtime->ClearColorImage(ms, {0, 0, 1, 1}, colour);
    runtime->ResolveImage(ms, resolved, {}, {});
    EXPECT_EQ(resolved.flags, Image::GpuModified);
    Bytes magenta;
    for (int i = 0; i < 64; ++i) {
        magenta.insert(magenta.end(), {255, 0, 255, 255});
    }
    EXPECT_EQ(Download(resolved, 0), magenta);

    // Vulkan's resolve command needs a multisampled source, so a plain source has to go through a
    // copy. It must also replace the magenta left in the destination by the resolve above.
    const Bytes bytes = Pattern(plain, 0, 5);
    Upload(plain, 0, bytes);
    runtime->ResolveImage(plain, resolved, {}, {});
    EXPECT_EQ(Download(resolved, 0), bytes);
}

TEST_F(ImageCopy, ClearsWriteTheirRangeClampedToTheImage) {
    Image& image = MakeImage(ImageType::Color2DArray, VK_FORMAT_R8G8B8A8_UINT, 4, 4, 1, 2, 2);
    VkClearColorValue a{}, b{};
    a.uint32[0] = 7;
    b.uint32[1] = 9;
    image.flags = 0x3;
    // The range gives first level, first layer, level count and layer count, so this fills the
    // whole image before the narrower clears.
    runtime->ClearColorImage(image, {0, 0, 2, 2}, a);
    EXPECT_EQ(image.flags, Image::GpuModified);
    // Level 1 of layer 1 and whatever lies past the image: only the existing part is cleared.
    runtime->ClearColorImage(image, {1, 1, 9, 9}, b);
    // The first layer, 5, is past the image's two layers. Nothing is left after clamping, and the
    // checks on level 0 below show that no texel changed.
    runtime->ClearColorImage(image, {0, 5, 1, 1}, b);
    const auto texels = [](u32 count, std::initializer_list<u8> texel) {
        Bytes out;
        for (u32 i = 0; i < count; ++i) {
            out.insert(out.end(), texel);
        }
        return out;
    };
    // Level 0 holds 4 * 4 texels in each of two layers, 32 in all. Level 1 holds 2 * 2 in each:
    // the first four keep the first clear, the last four have the second.
    EXPECT_EQ(Download(image, 0), texels(32, {7, 0, 0, 0}));
    Bytes level1 = texels(4, {7, 0, 0, 0});
    const Bytes second = texels(4, {0, 9, 0, 0});
    level1.insert(level1.end(), second.begin(), second.end());
    EXPECT_EQ(Download(image, 1), level1);
}

TEST_F(ImageCopy, DirectCopiesAndOverlapsWriteOnlyTheirLayers) {
    Image& src = MakeImage(ImageType::Color2DArray, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 1, 2);
    Image& dst = MakeImage(ImageType::Color2DArray, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 2, 2);
    const Bytes src_bytes = Pattern(src, 0, 11);
    const Bytes dst_bytes = Pattern(dst, 0, 77);
    Upload(src, 0, src_bytes);
    Upload(dst, 0, dst_bytes);
    Upload(dst, 1, Pattern(dst, 1, 40));
    // A layer range running past both images copies the one layer that exists.
    runtime->CopyImageDirect(src, dst, {0, 1, 1, 6});
    const Bytes got = Download(dst, 0);
    // Layer 0 lies before the range and must still hold the destination's own upload.
    EXPECT_EQ(Crop(got, 4, 8, 8, 0, 8, 8), Crop(dst_bytes, 4, 8, 8, 0, 8, 8));
    EXPECT_EQ(Crop(got, 4, 8, 8, 1, 8, 8), Crop(src_bytes, 4, 8, 8, 1, 8, 8));

    // A 4x4 image is level 1 of the destination: it lands in layer 1 there.
    Image& small = MakeImage(ImageType::Color2D, VK_FORMAT_R8G8B8A8_UNORM, 4, 4);
    const Bytes small_bytes = Pattern(small, 0, 200);
    Upload(small, 0, small_bytes);
    // Read just before the overlap copy, so that layer 0 of this level can be shown to be
    // unchanged by it.
    const Bytes before = Download(dst, 1);
    runtime->ResolveOverlap(small, dst, 1, 1);
    const Bytes after = Download(dst, 1);
    EXPECT_EQ(Crop(after, 4, 4, 4, 0, 4, 4), Crop(before, 4, 4, 4, 0, 4, 4));
    EXPECT_EQ(Crop(after, 4, 4, 4, 1, 4, 4), small_bytes);
}

// The draw itself is the blit helper's: here a stand-in notes what it was asked to draw.
class RecordingBlitHelper : public BlitHelper {
public:
    using BlitHelper::BlitHelper;
    // Only notes the arguments and records no commands, so the case using it can check layouts and
    // parameters but not depth values.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, VkFormat src_format,
                                   VkFormat dst_format, VkImage source,
                                   VkImage destination) override {
        calls.push_back({width, height, num_samples, src_format, dst_format, source, destination});
    }
    struct Call {
        u32 width, height, samples;
        VkFormat src_format, dst_format;
        VkImage source, destination;
    };
    std::vector<Call> calls;
};

TEST_F(ImageCopy, ColourIntoMultisampledDepthIsDrawnByTheBlitHelper) {
    auto blit = std::make_unique<RecordingBlitHelper>(*instance, *scheduler);
    // Taken before the pointer is moved away. Moving a unique_ptr leaves the object in place, so
    // the reference can still be read while the new owner keeps it.
    RecordingBlitHelper& calls = *blit;
    UseBlitHelper(std::move(blit));
    Image& colour = MakeImage(ImageType::Color2D, VK_FORMAT_R32_SFLOAT, 16, 8);
    Image& depth = MakeImage(ImageType::Color2DMsaa, VK_FORMAT_D32_SFLOAT, 16, 8, 1, 1, 1, 4);
    Upload(colour, 0, Bytes(16 * 8 * 4));
    depth.flags = 0x1;
    runtime->CopyColorAndDepth(colour, depth);
    ASSERT_EQ(calls.calls.size(), 1u);
    const auto& call = calls.calls[0];
    EXPECT_EQ(call.width, 16u);
    EXPECT_EQ(call.height, 8u);
    EXPECT_EQ(call.samples, 4u);
    EXPECT_EQ(call.src_format, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(call.dst_format, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(call.source, colour.Handle());
    EXPECT_EQ(call.destination, depth.Handle());
    // The runtime has to put both images into the layouts a draw needs, sampled source and depth
    // attachment, before it calls the helper.
    EXPECT_EQ(colour.backing->last_layout, u32{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
    EXPECT_EQ(depth.backing->last_layout, u32{VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL});
    EXPECT_EQ(depth.flags, 0x1u) << "the draw leaves the flags to its caller";

    // A multisampled colour destination is not handled.
    Image& ms_colour = MakeImage(ImageType::Color2DMsaa, VK_FORMAT_R32_SFLOAT, 16, 8, 1, 1, 1, 4);
    log->Clear();
    runtime->CopyColorAndDepth(colour, ms_colour);
    EXPECT_EQ(log->Count("Unimplemented depth overlap copy"), 1u);
    // Still the one call from the depth case: the refused copy did not reach the helper.
    EXPECT_EQ(calls.calls.size(), 1u);
}

} // namespace
} // namespace Render::Vk
