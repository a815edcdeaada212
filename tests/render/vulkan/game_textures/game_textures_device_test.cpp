// The water waves and the sprite art on the CPU device with synchronisation validation: the
// uploads, the views, the copy of the game's array, the read-back cycle, and the noise and kind
// layers as Pillow decodes them.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>
#include <fmt/format.h>
#include <xxhash.h>
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/game_textures/sprite_art.h"
#include "render/vulkan/game_textures/waves.h"
#include "support/log_capture.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_test_images.h"

namespace Render::Vk::GameTextures {
namespace {

using Bytes = std::vector<u8>;

// Uploads patterned arrays to the device and reads images back, so that the tests can compare
// device contents byte for byte with what the CPU computes. MakeArray creates a source array the
// fixture owns, FillArray records its upload, and ReadOwnImage copies one level into host memory
// and returns it as bytes. FillArray only records commands, while ReadOwnImage also calls Finish
// and so completes the work recorded before it.
class GameTexturesDevice : public Test::RuntimeDevice {
protected:
    // The order matters: recorded commands may still use the images, so Finish comes first, and
    // the images go before the base class tears down the device they were made on. The check
    // covers a set-up that ended without a scheduler.
    void TearDown() override {
        if (scheduler) {
            Finish();
        }
        images.clear();
        RuntimeDevice::TearDown();
    }

    // Makes a square array of one sample per texel. The reference stays valid until `images` is
    // cleared, even when more arrays are added.
    Image& MakeArray(VkFormat format, u32 width, u16 levels, u16 layers) {
        const ImageInfo info = Vk::Test::MakeImageInfo(ImageType::Color2DArray, format, width,
                                                       width, 1, levels, layers);
        return *images.emplace_back(std::make_unique<Image>(*instance, info));
    }

    // Bytes of one layer at one level. BC3 packs a 4x4 block into 16 bytes, which is one byte a
    // texel with the side held at 4 or more: 512 wide at level 6 is 8x8, so 64 bytes. Any other
    // format counts as four bytes a texel. The BC3 sum relies on sides that are powers of two.
    static u64 LevelBytes(VkFormat format, u32 width, u32 level) {
        const u64 side = std::max(width >> level, 1u);
        return format == VK_FORMAT_BC3_UNORM_BLOCK ? std::max<u64>(side, 4) * std::max<u64>(side, 4)
                                                   : side * side * 4;
    }

    /// Fills every level and layer of the array from bytes(level, layer).
    template <typename Fill>
    void FillArray(Image& image, Fill fill) {
        const ImageInfo& info = image.info;
        // Vulkan does not allow buffer-to-image copies or this kind of layout change inside
        // dynamic rendering, so any open rendering ends first.
        scheduler->EndRendering();
        if (runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_PIPELINE_STAGE_2_COPY_BIT,
                                     VK_ACCESS_2_TRANSFER_WRITE_BIT)) {
            runtime->FlushBarriers();
        }
        for (u32 level = 0; level < info.mip_levels; ++level) {
            const u64 per_layer = LevelBytes(info.format, info.width, level);
            const u64 size = per_layer * info.array_layers;
            // One allocation holds all layers of the level. The alignment of 16 is the size of a
            // BC3 block, which the buffer offset of a copy has to be a multiple of.
            const StagingAllocation staging =
                runtime->staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
            for (u32 layer = 0; layer < info.array_layers; ++layer) {
                const Bytes bytes = fill(level, layer, per_layer);
                // `fill` has to return at least per_layer bytes, since that many are copied
                // whatever the vector's size.
                std::memcpy(staging.mapped + layer * per_layer, bytes.data(), per_layer);
            }
            const u32 side = std::max(info.width >> level, 1u);
            // Row length and image height of 0 mean tightly packed data, so layer n is read at n *
            // per_layer, just where the loop above put it. One region then covers every layer of
            // the level.
            const VkBufferImageCopy region{staging.offset, 0, 0,
                                           {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, info.array_layers},
                                           {}, {side, side, 1}};
            Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                              image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                              1, &region);
        }
    }

    /// Reads layers of one level of an image the game textures own (kept in the read-only
    /// layout between uses).
    Bytes ReadOwnImage(VkImage image, u32 level, u32 base_layer, u32 layers, u32 side,
                       u64 bytes_per_layer) {
        const u64 size = bytes_per_layer * layers;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        runtime->FlushBarriers();
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        // Both barriers span all levels and layers although one level is copied, so the whole
        // image stays in a single layout and the next call can start from the same old layout.
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &barrier;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
        const VkBufferImageCopy region{
            0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, level, base_layer, layers}, {}, {side, side, 1}};
        Dispatch().vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          staging.buffer->Handle(), 1, &region);
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        // The copy only read the image, so there are no writes to make available; the barrier just
        // orders the layout change after the copy.
        barrier.srcAccessMask = 0;
        barrier.dstStageMask =
            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
        // The copy has to have run on the device before the mapped bytes are read, and they are
        // copied into `bytes` before the staging memory is given back.
        Finish();
        staging.buffer->SyncMapped(0, size);
        Bytes bytes(staging.mapped, staging.mapped + size);
        runtime->staging_pool.FreeDeferred(staging);
        return bytes;
    }

    /// Waits for the scheduler's pending-operations thread to run the read-back completion.
    static bool WaitReady(const SpriteArt& art) {
        // Polls up to 500 times with 10 ms between, about five seconds, then returns the final
        // state so that a timeout shows up as a failed assertion in the caller instead of a hang.
        for (int i = 0; i < 500 && !art.ReadBackReady(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return art.ReadBackReady();
    }

    // Held by pointer so that growing the vector does not move an Image that a test or a
    // SpriteArrays already points to.
    std::vector<std::unique_ptr<Image>> images;
};

TEST_F(GameTexturesDevice, WavesUploadOnceAndView) {
    Waves waves;
    EXPECT_EQ(waves.View(), VK_NULL_HANDLE);
    waves.Ensure(*instance, *scheduler, *runtime);
    const VkImageView view = waves.View();
    ASSERT_NE(view, VK_NULL_HANDLE);
    // A second Ensure and a Start must leave the existing view in place, which the comparison with
    // the first handle checks.
    waves.Ensure(*instance, *scheduler, *runtime);
    waves.Start();
    EXPECT_EQ(waves.View(), view);
    Finish();

    // What was uploaded: level 8 of every moment and level 7 of moment 5.
    const std::vector<u16> data = MakeWaves(2);
    // Level 8 is a single texel of four 16-bit values, 8 bytes a moment, so one read of all layers
    // matches a contiguous run of the data.
    const Bytes last = ReadOwnImage(waves.ImageHandle(), 8, 0, WaveMoments, 1, 8);
    ASSERT_EQ(last.size(), WaveMoments * 8u);
    EXPECT_EQ(std::memcmp(last.data(), data.data() + WaveLevelOffset(8), last.size()), 0);
    const Bytes seventh = ReadOwnImage(waves.ImageHandle(), 7, 5, 1, 2, 32);
    // The pointer counts 16-bit values, not bytes: a 2x2 level has 4 texels of 4 values, so moment
    // 5 starts 5 * 16 = 80 values into the level, and its 16 values are the 32 bytes compared.
    EXPECT_EQ(std::memcmp(seventh.data(), data.data() + WaveLevelOffset(7) + 5 * 16, 32), 0);
    waves.Release();
    EXPECT_EQ(waves.View(), VK_NULL_HANDLE);
    EXPECT_EQ(data.size(), WaveHalves);
}

// Adds the four source arrays the sprite art is built from, with contents that can be recomputed
// on the CPU: ReadBackMip gives the level whose hash tells a picture's kind, and a simple formula
// gives the others.
class SpriteArtDevice : public GameTexturesDevice {
protected:
    /// The 16x16 mip's bytes of a test layer: a pattern of the array and layer, or zeros.
    static Bytes ReadBackMip(u32 array, u32 layer, u64 size) {
        Bytes bytes(size);
        // Array 0 has its empty layers at 2, 5, 8, 11 and 14, array 1 at layer 1. Tests that count
        // shown layers repeat this condition and have to change with it.
        if ((array + layer) % 3 == 2) {
            return bytes; // an empty layer, skipped
        }
        for (u64 i = 0; i < size; ++i) {
            bytes[i] = static_cast<u8>(i * 7 + array * 31 + layer * 11 + 1);
        }
        return bytes;
    }

    // The defaults give array 0 a shape that is accepted; the refusal test passes one level or one
    // layer more. The returned pointers refer to images the fixture owns.
    SpriteArrays MakeArrays(u16 levels0 = 7, u16 layers0 = 16) {
        Image& a0 = MakeArray(VK_FORMAT_BC3_UNORM_BLOCK, 512, levels0, layers0);
        Image& a1 = MakeArray(VK_FORMAT_BC3_UNORM_BLOCK, 256, 5, 3);
        Image& a2 = MakeArray(VK_FORMAT_BC3_UNORM_BLOCK, 128, 4, 2);
        Image& a3 = MakeArray(VK_FORMAT_R8G8B8A8_UNORM, 64, 3, 4);
        SpriteArrays arrays{&a0, &a1, &a2, &a3};
        for (u32 l = 0; l < 4; ++l) {
            const u32 mip = SpriteArrayShapes[l].read_back_level;
            FillArray(*arrays[l], [&](u32 level, u32 layer, u64 size) {
                if (level == mip) {
                    return ReadBackMip(l, layer, size);
                }
                Bytes bytes(size);
                for (u64 i = 0; i < size; ++i) {
                    // The level and layer both shift the pattern, so a copy from the wrong level
                    // or layer shows. The test of copied layers recomputes this formula.
                    bytes[i] = static_cast<u8>(i + level * 3 + layer * 5);
                }
                return bytes;
            });
        }
        return arrays;
    }
};

TEST_F(SpriteArtDevice, ArrayZeroOfEightMipsOrSeventeenLayersIsRefused) {
    for (const auto& [levels, layers] : {std::pair<u16, u16>{8, 16}, {7, 17}}) {
        images.clear();
        SpriteArt art;
        const SpriteArrays arrays = MakeArrays(levels, layers);
        // Counted after the arrays are made, so that only lines logged by the two Update calls
        // enter the difference.
        const u64 before = log->Lines().size();
        art.Update(*instance, *scheduler, *runtime, arrays);
        EXPECT_TRUE(art.GivenUp());
        EXPECT_EQ(art.View(), VK_NULL_HANDLE);
        EXPECT_TRUE(log->Contains(fmt::format(
            "Sprites: 512 wide array is 512x512 Bc3UnormBlock, {} mips, {} layers: ours not used",
            levels, layers)))
            ;
        // The refusal is permanent for this object: the second call with the same arrays must add
        // no line, leaving one in total.
        art.Update(*instance, *scheduler, *runtime, arrays);
        EXPECT_EQ(log->Lines().size() - before, 1u) << "given up for the run: nothing more";
        art.Release();
    }
}

TEST_F(SpriteArtDevice, FirstCallMakesEverythingThenReadBackTellsKinds) {
    // A test table: two of the test layers are known.
    const u64 known_a = XXH3_64bits(ReadBackMip(0, 3, 256).data(), 256);
    // The sizes are those of a 16x16 level: 256 bytes in BC3 for array 0, 1024 in RGBA8 for array
    // 3. Neither chosen layer is an empty one, as 0 + 3 and 3 + 1 do not leave 2 when divided by
    // 3.
    const u64 known_b = XXH3_64bits(ReadBackMip(3, 1, 1024).data(), 1024);
    std::vector<KnownPicture> table{{known_a, 4}, {known_b, 9}};
    // Which hash is smaller is not known when writing the table, so it is put in hash order here.
    std::sort(table.begin(), table.end(),
              [](const KnownPicture& a, const KnownPicture& b) { return a.hash < b.hash; });
    SpriteArt art{table};
    const SpriteArrays arrays = MakeArrays();

    art.Update(*instance, *scheduler, *runtime, arrays);
    ASSERT_NE(art.View(), VK_NULL_HANDLE);
    EXPECT_TRUE(art.ReadBackPending());
    Finish();
    // Finish alone is not enough: the completion runs on another thread, and the next Update can
    // use the result only once it is ready.
    ASSERT_TRUE(WaitReady(art));

    art.Update(*instance, *scheduler, *runtime, arrays); // call 1: looks at the read-back
    EXPECT_FALSE(art.ReadBackPending());
    // Shown: every non-empty layer: array 0 has 16 layers of which (l + n) % 3 == 2 are empty.
    u32 shown = 0;
    // These counts mirror MakeArrays. The non-empty layers come to 11 + 2 + 1 + 3 = 17, so the
    // expected line reads 2 of 17.
    const u32 layers[4] = {16, 3, 2, 4};
    for (u32 l = 0; l < 4; ++l) {
        for (u32 n = 0; n < layers[l]; ++n) {
            shown += (l + n) % 3 != 2;
        }
    }
    EXPECT_TRUE(log->Contains(fmt::format("Sprites: 2 of {} known by what they show", shown)))
        ;
    const auto& kinds = art.Kinds();
    for (u32 b = 0; b < SpriteKindEntries; ++b) {
        // Entries are indexed by array * 256 + layer, so array 0 layer 3 is entry 3 and array 3
        // layer 1 is entry 769. Every other entry, empty or unknown, stays 0.
        const u8 expected = b == 3 ? 4 : b == 3 * 256 + 1 ? 9 : 0;
        ASSERT_EQ(kinds[b], expected) << b;
    }
    Finish();

    // Calls 2 to 63 record nothing; 64 copies and reads back again, with the same kinds: no
    // line.
    const u64 lines = log->Lines().size();
    for (u32 n = 2; n <= 64; ++n) {
        art.Update(*instance, *scheduler, *runtime, arrays);
        // The very first Update counts as call 0, so n is the call's number and only n == 64 may
        // leave a read-back pending.
        EXPECT_EQ(art.ReadBackPending(), n == 64) << n;
    }
    Finish();
    ASSERT_TRUE(WaitReady(art));
    art.Update(*instance, *scheduler, *runtime, arrays);
    EXPECT_EQ(log->Lines().size(), lines);
    Finish();

    // Layers 0-15 copy array 0 (level 6, 8x8: four blocks a layer).
    const Bytes copied = ReadOwnImage(art.ImageHandle(), 6, 0, 16, 8, 64);
    for (u32 layer = 0; layer < 16; ++layer) {
        for (u32 i = 0; i < 64; ++i) {
            // Level 6 is not the read-back level of array 0, so it holds the plain formula: byte
            // 10 of layer 2 is 10 + 18 + 10 = 38.
            ASSERT_EQ(copied[layer * 64 + i], static_cast<u8>(i + 6 * 3 + layer * 5))
                << "layer " << layer << " byte " << i;
        }
    }
    // The noise and the kinds, as Pillow decodes them.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / fmt::format("sprite_art_{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto write = [&](const char* name, std::span<const u8> bytes) {
        // The stream is a temporary, closed at the end of the statement, so each file is complete
        // before the script reads it.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    Bytes noise;
    for (u32 m = 0; m < SpriteArtLevels; ++m) {
        const u32 side = SpriteArtSide >> m;
        // Levels are appended from the largest down, one byte a texel, which is the layout
        // MakeSpriteNoise has to match for the comparison below.
        const Bytes level = ReadOwnImage(art.ImageHandle(), m, SpriteNoiseLayer, 1, side,
                                         u64{side} * side);
        noise.insert(noise.end(), level.begin(), level.end());
    }
    EXPECT_EQ(noise, MakeSpriteNoise());
    write("noise.bin", noise);
    write("kinds.bin", ReadOwnImage(art.ImageHandle(), 0, SpriteKindLayer, 1, 512,
                                    SpriteLayerBytes));
    write("expected_kinds.bin", kinds);
    const std::string command =
        fmt::format("/usr/bin/python3 {} {}", SPRITE_ART_CHECK, folder.string());
    // A non-zero exit status fails the test. EXPECT rather than ASSERT lets the folder still be
    // removed and the art released afterwards.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove_all(folder);
    art.Release();
}

} // namespace
} // namespace Render::Vk::GameTextures
