/*
 * Sets up a draw as a host pass would meet it, without a texture cache or a running game. The
 * fixture's registers, shader infos, guest memory and image double are all reached through
 * pointers in one context, so what a test changes after SetUp is what a pass sees. A test
 * typically makes and uploads images, assigns them to the double's slots, sets the target and
 * shader inputs, and builds the draw. Results are read back as floats and compared with a
 * reference loaded from disk, each channel with its own tolerance.
 */
#pragma once

// The fixture of the host passes' device tests: the CPU device with synchronisation
// validation, guest memory and the images of the game's surfaces as doubles, and the
// reference images the NumPy scripts wrote.

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/game_textures/game_textures.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_test_images.h"
#include "shader_translator/info.h"
#include "support/guest_ranges.h"

namespace Render::Vk::HostPassTest {

using namespace HostPasses;
namespace Regs = AmdGpu::Regs;

/// One reference case as the NumPy script wrote it.
struct Reference {
    // The texels are interleaved: width * height * channels floats.
    struct Input {
        u32 width = 0, height = 0, channels = 0;
        std::vector<float> texels;
    };
    std::vector<Input> inputs;
    u32 width = 0, height = 0;
    std::vector<u8> push;
    std::vector<float> expected, tolerance;

    // Reads the file strictly in order, as no offsets are stored: input count, the size of each
    // input, output size, push constants with their byte count, the texels of each input, then the
    // expected values and tolerances.
    static Reference Load(const std::string& name) {
        Reference r;
        std::ifstream file{std::string{HOST_PASS_REFERENCE_DIR} + "/" + name + ".bin",
                          std::ios::binary};
        EXPECT_TRUE(file.good()) << name;
        const auto word = [&] {
            // A failed read leaves the zero, so a missing file gives empty arrays instead of
            // random sizes.
            u32 w = 0;
            file.read(reinterpret_cast<char*>(&w), 4);
            return w;
        };
        const auto read = [&](std::vector<float>& v, std::size_t n) {
            v.resize(n);
            file.read(reinterpret_cast<char*>(v.data()), n * 4);
        };
        // Eight is also the number of image slots in TestImages.
        r.inputs.resize(std::min(word(), 8u));
        // All the sizes come before the first texel, hence a second loop for the texels further
        // down.
        for (Input& input : r.inputs) {
            input.width = word();
            input.height = word();
            input.channels = word();
        }
        r.width = word();
        r.height = word();
        r.push.resize(std::min(word(), 1024u));
        file.read(reinterpret_cast<char*>(r.push.data()), r.push.size());
        for (Input& input : r.inputs) {
            read(input.texels, std::size_t{input.width} * input.height * input.channels);
        }
        // The output has four channels a texel, and the tolerance has the same shape.
        read(r.expected, std::size_t{r.width} * r.height * 4);
        read(r.tolerance, std::size_t{r.width} * r.height * 4);
        // Reading past the end sets the stream's fail state, so this one check catches a short
        // file. It is an EXPECT because gtest's ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(file.good()) << name;
        return r;
    }
    // The index counts 4-byte words and is not checked: the caller keeps 4 * index + 4 within the
    // push constants.
    u32 PushWord(u32 index) const {
        u32 w = 0;
        std::memcpy(&w, push.data() + 4 * index, 4);
        return w;
    }
};

/// Compares the drawn texels with the reference; reports the first few misses.
inline void ExpectMatches(const Reference& r, const std::vector<float>& got) {
    // The loop indexes the expected values and tolerances by the drawn texels' index, so a
    // differing size has to stop here.
    ASSERT_EQ(got.size(), r.expected.size());
    u32 misses = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const float want = r.expected[i];
        // An expected NaN is met by any NaN. A NaN where a number is expected fails, since its
        // comparison with the tolerance is false.
        const bool same = std::isnan(want) ? std::isnan(got[i])
                                           : std::abs(got[i] - want) <= r.tolerance[i];
        // The count goes up for every miss, but only the first five are printed.
        if (!same && ++misses <= 5) {
            // With width 8, index 45 is texel 45 / 4 = 11, thus x 3, y 1, and channel 45 % 4 = 1.
            ADD_FAILURE() << "texel " << i / 4 % r.width << "," << i / 4 / r.width << " channel "
                          << i % 4 << ": " << got[i] << ", expected " << want << " within "
                          << r.tolerance[i];
        }
    }
    EXPECT_EQ(misses, 0u);
}

// Both addresses fit in 32 bits, so a buffer descriptor's first word holds them whole and its
// second can stay zero.
constexpr VAddr TriangleAddress = 0x7000000;
constexpr VAddr ConstantsAddress = 0x8000000;

/// The pass's inputs (by image slot of the game's shader) and target, as the texture cache
/// would serve them.
class TestImages final : public HostPassImages {
public:
    // Has to be set before FindTexture, which works out the slot from this shader's image list.
    const Shader::Info* ps = nullptr;
    std::array<Image*, 8> inputs{};
    // Another name for slot 0: assigning to it sets `inputs[0]`.
    Image*& picture = inputs[0];
    Image* target = nullptr;
    Image* target1 = nullptr;
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        // The slot is the resource's position in the shader's image list, so the reference must be
        // to an element of that list and not to a copy. The descriptor words play no part.
        const auto slot = static_cast<std::size_t>(&resource - ps->images.data());
        Image* image = slot < inputs.size() ? inputs[slot] : nullptr;
        if (!image) {
            // `view` is left as the caller had it, so it means something only when an image is
            // returned.
            return nullptr;
        }
        ImageViewInfo info;
        info.format = image->info.format;
        view = image->FindView(info).Handle();
        return image;
    }
    Image* FindTarget(const HostPassContext&, u32 index) override {
        // Null means no such target, either for an index above 1 or because the test has set none.
        return index == 0 ? target : index == 1 ? target1 : nullptr;
    }
    /// A metadata address listed with bit 0 set (0: none).
    u64 meta_address = 0;
    // Address 0 never matches, even while `meta_address` holds its "none" value of 0.
    bool HasMetaBit(u64 address) override { return address != 0 && address == meta_address; }
    /// Images a pass may find again by serial and guest range.
    std::vector<Image*> live;
    Image* FindNoted(u64 serial, VAddr address, u64 size) override {
        for (Image* image : live) {
            // All three must agree, so another image at the same guest range is not taken for the
            // noted one.
            if (image->serial == serial && image->info.guest_address == address &&
                image->info.guest_size == size) {
                return image;
            }
        }
        return nullptr;
    }
    Image* depth_target = nullptr;
    /// The view of the depth target's own format over the slices the depth registers name.
    Image* FindDepthTarget(const HostPassContext& context, ImageViewInfo& view) override {
        if (depth_target) {
            namespace Regs = AmdGpu::Regs;
            const u32* regs = context.regs;
            // The registers supply the slices. If they cannot be decoded, a default view is used.
            view = ImageViewInfo::FromDepthBuffer(regs[Regs::DB_Z_INFO], regs[Regs::DB_STENCIL_INFO],
                                                  regs[Regs::DB_DEPTH_VIEW], 0)
                       .value_or(ImageViewInfo{});
            // Replaces the format derived from the registers with that of the image the test made.
            view.format = depth_target->info.format;
        }
        return depth_target;
    }
};

// In the register's units of 256 bytes: the surface is at 0x1f400000.
constexpr u32 TargetBase = 0x1f4000;

/// The program's own textures as a double: nothing made on the device, the calls counted.
class CountingTextures final : public GameTextures::Provider {
public:
    void StartWaves() override {}
    // Just records the request, so a test can check whether a pass asked for the waves.
    void EnsureWaves(const Instance&, Scheduler&, Runtime&) override { ++ensured_waves; }
    VkImageView WavesView() const override { return VK_NULL_HANDLE; }
    void UpdateSprites(const Instance&, Scheduler&, Runtime&,
                       const GameTextures::SpriteArrays&) override {}
    VkImageView SpriteArtView() const override { return VK_NULL_HANDLE; }
    void Release() override {}
    u32 ensured_waves = 0;
};

// Starts each test with a full-screen triangle, one image and one sampler. Tests then adjust this
// state through the setters, some of which replace the user data as a whole and so depend on the
// order of calls.
class HostPassDevice : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // The base may have made no scheduler; nothing here can then be set up, and TearDown makes
        // the same check.
        if (!scheduler) {
            return;
        }
        // The vertex shader's constants hold the game's full-screen triangle.
        std::vector<float> triangle(32, 0.0f);
        // Float positions in rows of four: corners (3, -1), (-1, 3) and (-1, -1), then from 16 on
        // their texture coordinates (2, 1), (0, -1) and (0, 1). The triangle reaches beyond the
        // clip square, so it covers all of it, and over the visible part the coordinates run from
        // 0 to 1.
        const std::pair<u32, float> values[] = {{0, 3},  {1, -1},  {4, -1},  {5, 3},
                                                {8, -1}, {9, -1},  {16, 2},  {17, 1},
                                                {20, 0}, {21, -1}, {24, 0},  {25, 1}};
        for (const auto& [i, v] : values) {
            triangle[i] = v;
        }
        vs_bytes.resize(triangle.size() * 4);
        std::memcpy(vs_bytes.data(), triangle.data(), vs_bytes.size());
        memory.Map(TriangleAddress, vs_bytes);
        // The vector is still empty here. SetShaderInputs fills it later without mapping it again.
        memory.Map(ConstantsAddress, constant_memory);
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        buffer.ud_offsets = {0, 0, 0, 0};
        vs.buffers.push_back(buffer);
        // The buffer's descriptor: the address first, and as third word the size, 32 floats * 4 =
        // 128 bytes.
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            static_cast<u32>(TriangleAddress), 0, 128, 0x00077FAC};

        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        // The image descriptor takes user data words 0 to 7 and the sampler starts at word 8, the
        // layout SetSampler writes.
        image.ud_offsets = {0, 1, 2, 3, 4, 5, 6, 7};
        ps.images.push_back(image);
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::UserData;
        sampler.ud_offsets = {8, 0, 0, 0};
        sampler.tested_word_offset = Shader::NoTestedWord;
        ps.samplers.push_back(sampler);
        ps.pgm_hash = 0x529286b5;
        SetSampler(0x12, (1u << 20) | (1u << 22));

        // The context keeps pointers to the fixture's members, which therefore must stay where
        // they are while a pass uses it.
        context.instance = instance;
        context.scheduler = scheduler.get();
        context.runtime = runtime.get();
        context.ps_info = &ps;
        context.vs_info = &vs;
        context.regs = regs->reg.data();
        context.color_extents = extents.data();
        context.find_color_target = &TargetImage;
        context.memory = &memory;
        context.images = &images;
        images.ps = &ps;
    }

    /// The game's pixel shader reads `count` images (from user data word 0 on, 8 each) and
    /// buffer 0's constants from `constants` (bytes at ConstantsAddress).
    void SetShaderInputs(u32 count, std::vector<u32> constants) {
        // Replaces the shader's images, buffers, samplers and user data. A later SetSampler would
        // overwrite the descriptors written here with its own twelve words.
        ps.images.clear();
        for (u32 i = 0; i < count; ++i) {
            Shader::ImageResource image{};
            image.source = Shader::SharpSource::UserData;
            for (u16 w = 0; w < 8; ++w) {
                image.ud_offsets[w] = static_cast<u16>(8 * i + w);
            }
            ps.images.push_back(image);
        }
        std::vector<u32> words;
        for (u32 i = 0; i < count; ++i) {
            // The first word differs from image to image, so no two descriptors are equal.
            words.insert(words.end(), {0x1000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
        }
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        // The buffer's descriptor follows the images': with three images it starts at word 24.
        buffer.ud_offsets = {static_cast<u16>(words.size()), 0, 0, 0};
        ps.buffers.assign(1, buffer);
        // The size is taken here, before the constants are moved away at the end.
        words.insert(words.end(), {static_cast<u32>(ConstantsAddress), 0,
                                   static_cast<u32>(constants.size() * 4), 0x00077FAC});
        ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data = std::move(words);
        ps.samplers.clear();
        constant_memory = std::move(constants);
    }

    /// The vertex shader's constant buffer 1 holds the step of a width x height target at
    /// dwords 16 and 17 (after the triangle's 128 bytes).
    void SetVertexStep(u32 width, u32 height) {
        // Dwords 16 and 17 are bytes 64 to 71 of this buffer, so it needs 18 dwords. A target 4
        // wide gives a step of 0.25.
        std::vector<u32> step(18, 0);
        step[16] = std::bit_cast<u32>(1.0f / static_cast<f32>(width));
        step[17] = std::bit_cast<u32>(1.0f / static_cast<f32>(height));
        Shader::BufferResource second{};
        second.source = Shader::SharpSource::UserData;
        // Word 4 comes right after the first buffer's four words, so this expects the user data as
        // SetUp left it and is meant to be called once a test.
        second.ud_offsets = {4, 0, 0, 0};
        vs.buffers.push_back(second);
        auto& words = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
        words.insert(words.end(),
                     {static_cast<u32>(TriangleAddress + 128), 0, 18 * 4, 0x00077FAC});
        // Growing the vector keeps the triangle in its first 128 bytes, and the step buffer begins
        // right behind it.
        vs_bytes.resize(128 + step.size() * 4);
        std::memcpy(vs_bytes.data() + 128, step.data(), step.size() * 4);
    }

    void TearDown() override {
        if (scheduler) {
            // The order matters: recorded work may still use the images, so it is finished before
            // they are destroyed, and they go before the base class takes down the device.
            Finish();
            ReleaseState();
        }
        owned.clear();
        RuntimeDevice::TearDown();
    }

    void SetSampler(u32 word0, u32 word2) {
        // Writes all twelve words, the image's eight and the sampler's four, so it suits the
        // one-image layout from SetUp.
        ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            0x1000, 0, 0, 0x90000000u, 0, 0, 0, 0, word0, 0, word2, 0};
    }

    /// Colour target 0: the registers of a target of this format code and swap.
    void SetTarget(u32 width, u32 height, u32 format, u32 number, u32 swap) {
        (*regs)[Regs::CB_COLOR0_BASE] = TargetBase;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (format << 2) | (number << 8) | (swap << 11);
        // Width in the low half and height in the high half: 8x4 is 0x00040008.
        extents[0] = width | (height << 16);
    }

    // The fixture owns the image. The reference stays valid as more are made, because the vector
    // holds pointers, and ends with TearDown.
    Image& MakeImage(VkFormat format, u32 width, u32 height, u16 layers = 1) {
        const ImageInfo info =
            Vk::Test::MakeImageInfo(ImageType::Color2D, format, width, height, 1, 1, layers);
        return *owned.emplace_back(std::make_unique<Image>(*instance, info, &views, runtime.get()));
    }

    // Gives depth alone even for a format with stencil, as a buffer copy may name just one aspect.
    // The stencil plane has its own pair of functions.
    static VkImageAspectFlags Aspect(const Image& image) {
        return image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    }

    // Records the copy without waiting for it. The texels go into staging memory at once, so the
    // vector need not outlive the call. They are raw bits in the image's format, tightly packed.
    void Upload(Image& image, const std::vector<float>& texels, u32 layer = 0) {
        const u64 size = texels.size() * 4;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, texels.data(), size);
        // Vulkan allows no copy inside a render pass instance, so any open one is closed first.
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // The layout change has to be recorded ahead of the copy that relies on it.
        runtime->FlushBarriers();
        const VkBufferImageCopy region{staging.offset, 0, 0, {Aspect(image), 0, layer, 1},
                                       {}, {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
    }

    // Returns the layer's raw bits as floats, without converting them. With 16 bytes a texel that
    // is four floats; a 4x4 image of four halves a texel is 128 bytes and gives 32 floats, each
    // holding two halves.
    std::vector<float> Download(Image& image, u32 layer = 0) {
        const u64 size = u64{image.info.width} * image.info.height *
                         vk::blockSize(static_cast<vk::Format>(image.info.format));
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        runtime->FlushBarriers();
        const VkBufferImageCopy region{0, 0, 0, {Aspect(image), 0, layer, 1}, {},
                                       {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), image.Handle(),
                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          staging.buffer->Handle(), 1, &region);
        // The mapped memory holds the image only after the device has run the copy. This also
        // completes whatever the test recorded before it.
        Finish();
        std::vector<float> texels(size / 4);
        std::memcpy(texels.data(), staging.mapped, size);
        // Given back only now that the bytes have been copied out.
        runtime->staging_pool.FreeDeferred(staging);
        return texels;
    }

    /// The stencil plane of a depth-stencil image, one byte a texel.
    void UploadStencil(Image& image, const std::vector<u8>& bytes) {
        const StagingAllocation staging =
            runtime->staging_pool.Request(bytes.size(), Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, bytes.data(), bytes.size());
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime->FlushBarriers();
        // Names the stencil aspect alone. The zero row length and height mean tightly packed rows.
        const VkBufferImageCopy region{staging.offset, 0, 0, {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1},
                                       {}, {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
    }

    std::vector<u8> DownloadStencil(Image& image) {
        // Vulkan packs a copied stencil aspect as one byte a texel whatever the depth format, so
        // the format's block size is not used here.
        const u64 size = u64{image.info.width} * image.info.height;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        runtime->FlushBarriers();
        const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1}, {},
                                       {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), image.Handle(),
                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          staging.buffer->Handle(), 1, &region);
        Finish();
        std::vector<u8> bytes(size);
        std::memcpy(bytes.data(), staging.mapped, size);
        runtime->staging_pool.FreeDeferred(staging);
        return bytes;
    }

    static void ExpectMatches(const Reference& r, const std::vector<float>& got) {
        // The qualified name is needed: inside the class the plain one finds this member, which
        // would call itself without end.
        HostPassTest::ExpectMatches(r, got);
    }

    HostPassDraw Draw() const {
        // Uses the registers, extents and hashes as they are now, so call it after the target and
        // shaders are set.
        return MakeHostPassDraw(context.regs, context.color_extents, ps.pgm_hash, vs.pgm_hash);
    }

    // Images from MakeImage hold a pointer to this, so it is declared ahead of `owned` and
    // destroyed after it.
    ImageViews views;
    std::vector<std::unique_ptr<Image>> owned;
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps;
    Shader::Info vs;
    /// Guest memory: the vertex shader's constants (`vs_bytes`, the triangle first) at
    /// TriangleAddress and the pixel shader's (`constant_memory`) at ConstantsAddress, read as
    /// the test leaves them.
    ::Test::GuestRanges memory;
    std::vector<u8> vs_bytes;
    std::vector<u32> constant_memory;
    TestImages images;
    HostPassContext context;
    CountingTextures textures;
    // Installed for as long as the fixture lives. Declared after `textures`, it is destroyed first
    // and restores the earlier provider while the double still exists.
    GameTextures::ScopedProvider textures_scope{textures};
};

} // namespace Render::Vk::HostPassTest
