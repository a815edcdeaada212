// The weather and fog passes: their switches and tables, and on the CPU device with
// synchronisation validation (a message fails the test) the rain, the tonemap against a NumPy
// reference, the fog volume, and the two fog passes' refusals and recognition. Guest memory
// and the images of the game's surfaces are doubles; the draws are recorded for real.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>
#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "render/amdgpu/guest_memory.h"
#include "support/guest_ranges.h"
#include "render/amdgpu/registers.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/frame_requests.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/host_passes/fog_passes.h"
#include "render/vulkan/host_passes/game_passes.h"
#include "render/vulkan/host_passes/host_pass_framework.h"
#include "render/vulkan/host_passes/host_pass_registry.h"
#include "render/vulkan/host_passes/pass_pipeline.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"
#include "render/vulkan/vk_test_device.h"
#include "render/vulkan/vk_test_images.h"
#include "host_pass_device_fixture.h"
#include "shader_translator/info.h"
#include "shaders/weather_buffer_shaders.h"
#include "common/env_switch.h"

namespace Render::Vk {
namespace {

using namespace HostPasses;
namespace Regs = AmdGpu::Regs;

// The rain and the enhanced variants read their switches once in the process: set them before
// any test runs.
const bool switches_set = [] {
    // Runs as a static initialiser, ahead of main and so of all tests. The last argument of 1
    // replaces values inherited from the environment, which keeps the tests independent of the
    // caller's shell.
    setenv("VANTOR_EFFECTS", "enhanced", 1);
    setenv("VANTOR_HOST_PASSES", "all", 1);
    unsetenv("VANTOR_WEATHER");
    // Comes after the three changes, since switches cached earlier would hold the old values.
    Common::ClearEnvSwitchCache(); // the table taken again with them
    return true;
}();

// Guest constants and registers are words, so floats are stored by bit pattern; comparing patterns
// also makes the parameter checks exact.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

// The effects value must be exactly "enhanced", in lower case. The pass list turns the rain on
// either by being exactly "all" or by containing "rain" somewhere, which is why "rainbow" counts
// and "all,tonemap" does not.
TEST(WeatherSwitches, RainNeedsEnhancedEffectsAndAListNamingIt) {
    struct Case {
        const char* effects;
        const char* passes;
        bool on;
    };
    const Case cases[] = {
        {"enhanced", "all", true},        {"enhanced", "scene_fog,rain", true},
        {"enhanced", "rainbow", true},    {"enhanced", "rain", true},
        {"enhanced", nullptr, false},     {"enhanced", "", false},
        {"enhanced", "al", false},        {"enhanced", "all,tonemap", false},
        {"enhanced", "scene_fog", false}, {"native", "all", false},
        {nullptr, "rain", false},         {"Enhanced", "all", false},
    };
    for (const Case& c : cases) {
        // A null value stands for an unset variable and is replaced here, because a std::string
        // may not be built from null.
        SCOPED_TRACE(std::string{c.effects ? c.effects : "(unset)"} + " " +
                     (c.passes ? c.passes : "(unset)"));
        EXPECT_EQ(ReadRainSwitch(c.effects, c.passes), c.on);
    }
}

// Only the first character matters: "0ff" starts with a zero and switches off, while "off" and the
// empty string leave the weather on.
TEST(WeatherSwitches, OnlyALeadingZeroTurnsTheWeatherOff) {
    EXPECT_TRUE(ReadWeatherSwitch(nullptr));
    EXPECT_TRUE(ReadWeatherSwitch(""));
    EXPECT_TRUE(ReadWeatherSwitch("1"));
    EXPECT_TRUE(ReadWeatherSwitch("off"));
    EXPECT_FALSE(ReadWeatherSwitch("0"));
    EXPECT_FALSE(ReadWeatherSwitch("0ff"));
}

// The result is at least 1, so an empty or one-pixel target still gives a valid image size. The
// largest value checks the rounding: adding 1 before halving would wrap 0xFFFFFFFF to 0, while the
// right answer is 0x80000000.
TEST(WeatherSwitches, VolumeIsHalfTheTargetRoundedUp) {
    EXPECT_EQ(VolumeExtent(1919), 960u);
    EXPECT_EQ(VolumeExtent(1079), 540u);
    EXPECT_EQ(VolumeExtent(1920), 960u);
    EXPECT_EQ(VolumeExtent(1), 1u);
    EXPECT_EQ(VolumeExtent(0), 1u);
    EXPECT_EQ(VolumeExtent(0xFFFFFFFFu), 0x80000000u);
}

using Ranges = ::Test::GuestRanges;

/// The shader's resources, all from user data: `images` descriptors of eight words, then
/// `buffers` descriptors of four (buffer i at BufferBase + i * BufferStride), then `samplers`
/// of four.
constexpr VAddr BufferBase = 0x8000000;
// Distance between the guest addresses of neighbouring buffers; one of more than 64 KiB would run
// into the next.
constexpr VAddr BufferStride = 0x10000;

// What a test wants a shader stage to see. Install turns it into resource entries, descriptor
// words and guest memory; changing a setup afterwards has no effect until it is installed again.
struct ShaderSetup {
    std::vector<std::array<u32, 8>> images;
    std::vector<std::vector<u32>> buffers;
    std::vector<std::array<u32, 4>> samplers;
    VAddr base = BufferBase;
};

// Replaces all images, buffers and samplers of the stage, so a test changes one input by
// installing the whole setup again. Descriptors are laid end to end in one word list and the
// resources record where theirs start: with four images, the first buffer's descriptor begins at
// word 32 and the second's at 36.
void Install(Shader::Info& info, const ShaderSetup& setup, Ranges& memory) {
    info.images.clear();
    info.buffers.clear();
    info.samplers.clear();
    std::vector<u32> words;
    for (const auto& image_words : setup.images) {
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        // An image entry records the position of each of its eight words, while buffers and
        // samplers below record only the first of their four.
        for (u16 w = 0; w < 8; ++w) {
            image.ud_offsets[w] = static_cast<u16>(words.size() + w);
        }
        // The top four bits of word 3 are the type; 13 marks a 2-D array, as the sky is bound.
        image.is_array = (image_words[3] >> 28) == 13;
        info.images.push_back(image);
        words.insert(words.end(), image_words.begin(), image_words.end());
    }
    for (std::size_t i = 0; i < setup.buffers.size(); ++i) {
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        buffer.ud_offsets = {static_cast<u16>(words.size()), 0, 0, 0};
        info.buffers.push_back(buffer);
        const VAddr address = setup.base + i * BufferStride;
        const u32 bytes = static_cast<u32>(setup.buffers[i].size() * 4);
        // The address goes in the first word alone and the second stays 0, so buffers must lie
        // below 4 GiB. The third word is the size in bytes.
        words.insert(words.end(), {static_cast<u32>(address), 0, bytes, 0x00077FAC});
        // An empty buffer still gets its descriptor, with size 0, so the slots after it keep their
        // numbers; only its memory is left out.
        if (!setup.buffers[i].empty()) {
            memory.Put(address, setup.buffers[i]);
        }
    }
    for (const auto& sampler_words : setup.samplers) {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::UserData;
        sampler.ud_offsets = {static_cast<u16>(words.size()), 0, 0, 0};
        sampler.tested_word_offset = Shader::NoTestedWord;
        info.samplers.push_back(sampler);
        words.insert(words.end(), sampler_words.begin(), sampler_words.end());
    }
    // Goes into the current user data slot, where the passes look the descriptors up by the
    // offsets recorded above.
    info.user_data[Shader::CurrentUserDataSlot()].flat_user_data = std::move(words);
}

/// A texture descriptor: `id` names the image for the double, then the data and number
/// format, the type (9 2-D, 10 3-D, 11 cube, 13 2-D array) and the layers.
std::array<u32, 8> Texture(u32 id, u32 data_format, u32 number_format, u32 type = 9,
                           u32 layers = 1, u32 selectors = 0xFAC) {
    // Word 0 is only a label for Surfaces, but code that treats it as an address shows it times
    // 256: id 2 is logged as 0x200. The size word stays 0, which is logged as 1x1. The layer count
    // must be at least 1, or the subtraction wraps; six layers are stored as 5 in words 4 and 5.
    return {id,
            (data_format << 20) | (number_format << 26),
            0,
            selectors | (type << 28),
            layers - 1,
            (layers - 1) << 13,
            0,
            0};
}
constexpr u32 FloatRgba = 14; // data format 32_32_32_32
constexpr u32 Float32 = 4;    // data format 32
constexpr u32 FloatNumber = 7;

/// The game's surfaces by the first word of their descriptor; a kept image by its serial.
class Surfaces final : public HostPassImages {
public:
    // The image with the view a pass gets for it, so one image can be bound as 2-D, 3-D or array.
    struct Entry {
        Image* image;
        ImageViewInfo view;
    };
    std::map<u32, Entry> by_id;
    Image* target = nullptr;

    // Looks only at the first descriptor word; format, type and size in the others are for the
    // pass to judge. An id that was not bound gives null, which is how tests produce a missing
    // input.
    Image* FindTexture(const std::array<u32, 8>& words, const Shader::ImageResource&,
                       VkImageView& view) override {
        const auto it = by_id.find(words[0]);
        if (it == by_id.end()) {
            return nullptr;
        }
        view = it->second.image->FindView(it->second.view).Handle();
        return it->second.image;
    }
    Image* FindTarget(const HostPassContext&, u32 index) override {
        return index == 0 ? target : nullptr;
    }
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo&) override { return nullptr; }
    // Serial, address and size must all match, so an image put in another's place is not mistaken
    // for it.
    Image* FindNoted(u64 serial, VAddr address, u64 size) override {
        for (Image* image : live) {
            if (image->serial == serial && image->info.guest_address == address &&
                image->info.guest_size == size) {
                return image;
            }
        }
        return nullptr;
    }
    // The images FindNoted may still return. Tests erase one to act out its replacement; the image
    // object itself stays alive in the fixture's list, so no pointer dangles.
    std::vector<Image*> live;
};

constexpr u32 TargetBase = 0x1f4000;

// Base of the device tests: fills a HostPassContext with a real scheduler and runtime, but with
// doubles for guest memory and surfaces. A test makes images, binds them to ids, installs a shader
// setup, sets the target and then calls a pass. Where no device can be had, the scheduler is null
// and the tests skip.
class WeatherDevice : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // Returning from SetUp does not stop the test body, so the tests check the scheduler again
        // before they touch anything.
        if (!scheduler) {
            return;
        }
        context.instance = instance;
        context.scheduler = scheduler.get();
        context.runtime = runtime.get();
        context.ps_info = &ps;
        context.vs_info = &vs;
        context.regs = regs->reg.data();
        // The context points at this fixture's own arrays, so a later SetTarget is seen without
        // filling the context again.
        context.color_extents = extents.data();
        context.find_color_target = &TargetImage;
        context.memory = &memory;
        context.images = &surfaces;
        context.max_push_constants = instance->GetProperties().limits.maxPushConstantsSize;
        // The vertex shader's buffer 0 holds the game's full-screen triangle.
        std::vector<u32> triangle(32, 0);
        // Three vertices of four dwords from dword 0, positions (3, -1), (-1, 3) and (-1, -1), and
        // from dword 16 their coordinates (2, 1), (0, -1) and (0, 1). The coordinate is ((x + 1) /
        // 2, (1 - y) / 2), so position -1 to 1 spans 0 to 1 on the screen.
        const std::pair<u32, float> values[] = {{0, 3},  {1, -1},  {4, -1},  {5, 3},
                                                {8, -1}, {9, -1},  {16, 2},  {17, 1},
                                                {20, 0}, {21, -1}, {24, 0},  {25, 1}};
        for (const auto& [i, v] : values) {
            triangle[i] = Bits(v);
        }
        // Kept apart from the pixel shader's buffers at BufferBase, so installing one stage does
        // not overwrite the other's memory.
        vs_setup.base = 0x7000000;
        vs_setup.buffers = {triangle};
        Install(vs, vs_setup, memory);
    }

    void TearDown() override {
        if (scheduler) {
            // The GPU must be done before the passes' pipelines and images are released.
            Finish();
            ReleaseState();
        }
        // The images go while the runtime they were made with still exists; as plain members they
        // would outlive the base class's TearDown.
        owned.clear();
        RuntimeDevice::TearDown();
    }

    /// Colour target 0: a float RGBA target of this size (format 14, number 7, swap 1).
    void SetTarget(u32 width, u32 height, u32 swap = 1) {
        (*regs)[Regs::CB_COLOR0_BASE] = TargetBase;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (14u << 2) | (7u << 8) | (swap << 11);
        // Width in the low half and height in the high half: 64 by 32 is 0x00200040.
        extents[0] = width | (height << 16);
    }

    Image& MakeImage(VkFormat format, u32 width, u32 height, ImageType type = ImageType::Color2D,
                     u32 depth = 1, u16 layers = 1) {
        ImageInfo info = Vk::Test::MakeImageInfo(type, format, width, height, depth, 1, layers);
        // The base address grows by 16 MiB for each image already made, so no two images share one
        // and FindNoted can tell them apart. The size assumes 16 bytes a texel whatever the
        // format; it serves as a matching key here, and no guest memory stands behind it.
        info.guest_address = 0x10000000 + owned.size() * 0x1000000;
        info.guest_size = u64{width} * height * depth * layers * 16;
        // Held by pointer, so the references handed out stay valid when the list grows.
        Image& image =
            *owned.emplace_back(std::make_unique<Image>(*instance, info, &views, runtime.get()));
        surfaces.live.push_back(&image);
        return image;
    }
    /// Makes the image the surface the descriptor id names, sampled through the view.
    void Bind(u32 id, Image& image, VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D,
              u16 layers = 1) {
        ImageViewInfo view;
        view.type = type;
        view.format = image.info.format;
        view.layer_count = layers;
        // Binding an id again replaces its entry, which lets a test swap one input and later put
        // it back.
        surfaces.by_id[id] = {&image, view};
    }

    static VkImageAspectFlags Aspect(const Image& image) {
        return image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    }

    // Records a copy of mip 0 and all layers, with no submission; later commands in the same
    // stream see the result. The floats are copied as they are, so the format must have 32-bit
    // float components, and the vector must hold the texels of all layers and slices.
    void Upload(Image& image, const std::vector<float>& texels) {
        const u64 size = texels.size() * 4;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, texels.data(), size);
        // Copies are not allowed inside a rendering scope.
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime->FlushBarriers();
        const u32 layers = LayerCount(image.info);
        // Row length and image height of 0 mean tightly packed rows.
        const VkBufferImageCopy region{staging.offset,
                                       0,
                                       0,
                                       {Aspect(image), 0, 0, layers},
                                       {},
                                       {image.info.width, image.info.height, image.info.depth}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
    }

    /// Texels of a colour image (or of a raw image of the format) as floats.
    std::vector<float> Download(VkImage handle, VkFormat format, u32 width, u32 height,
                                Image* image = nullptr) {
        // Bytes in a texel: 8 for four halves, 16 for four floats.
        const u32 texel = vk::blockSize(static_cast<vk::Format>(format));
        const u64 size = u64{width} * height * texel;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        // With an Image, the runtime knows the layout and stages and makes the barrier itself.
        if (image) {
            runtime->TransitionImage(*image, layout, VK_PIPELINE_STAGE_2_COPY_BIT,
                                     VK_ACCESS_2_TRANSFER_READ_BIT);
            runtime->FlushBarriers();
        } else {
            // A bare handle has no tracked state, so this barrier assumes the image was left in
            // the layout for fragment shader reads, as the volume is. It stays in the transfer
            // source layout afterwards.
            VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
            barrier.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
            barrier.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
            barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
            barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            barrier.newLayout = layout;
            barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = handle;
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            dependency.imageMemoryBarrierCount = 1;
            dependency.pImageMemoryBarriers = &barrier;
            Dispatch().vkCmdPipelineBarrier2(scheduler->CommandBuffer(), &dependency);
        }
        const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {},
                                       {width, height, 1}};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), handle, layout,
                                          staging.buffer->Handle(), 1, &region);
        // Submits and waits; the mapped memory holds the texels only after this.
        Finish();
        // Always four floats a texel, so the format must be a four-component half or float one.
        std::vector<float> texels(std::size_t{width} * height * 4);
        if (format == VK_FORMAT_R16G16B16A16_SFLOAT) {
            const auto* halves = reinterpret_cast<const u16*>(staging.mapped);
            for (std::size_t i = 0; i < texels.size(); ++i) {
                texels[i] = HalfToFloat(halves[i]);
            }
        } else {
            std::memcpy(texels.data(), staging.mapped, size);
        }
        runtime->staging_pool.FreeDeferred(staging);
        return texels;
    }
    std::vector<float> Download(Image& image) {
        return Download(image.Handle(), image.info.format, image.info.width, image.info.height,
                        &image);
    }

    // Widens a half to a float by its bit fields. 0x3C00 has exponent 15 and mantissa 0, which
    // becomes exponent 127 and so 1.0.
    static float HalfToFloat(u16 h) {
        const u32 sign = u32{h & 0x8000u} << 16;
        const u32 exponent = (h >> 10) & 0x1F;
        const u32 mantissa = h & 0x3FF;
        // Zero and the subnormals have no implicit leading one: the value is the mantissa times
        // 2^-24, so 0x0001 gives 2^-24. The sign is kept, also for zero.
        if (exponent == 0) {
            return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mantissa), -24);
        }
        // Infinity and NaN: the exponent becomes all ones and the mantissa is kept, so a NaN stays
        // a NaN and the finiteness checks can see it.
        if (exponent == 31) {
            return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
        }
        // 112 is the difference of the two exponent biases, 127 - 15.
        return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
    }

    // Built from the registers and extents in the context, so call SetTarget first.
    HostPassDraw Draw(u64 ps_hash, u64 vs_hash = 0) const {
        return MakeHostPassDraw(context.regs, context.color_extents, ps_hash, vs_hash);
    }

    ImageViews views;
    std::vector<std::unique_ptr<Image>> owned;
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps;
    Shader::Info vs;
    ShaderSetup vs_setup;
    Ranges memory;
    Surfaces surfaces;
    HostPassContext context;
};

// The reference cases weather_reference.py wrote, in the shared form.
using HostPassTest::ExpectMatches;
using HostPassTest::Reference;

// Rebuilds the game's draw from a stored reference case, compares the picture with it, and then
// checks the blended variant and the refusals. The reference's parameters are split back into the
// guest buffers they come from, so reading the constants is tested along with the shader.
TEST_F(WeatherDevice, TonemapGradesTheFrameAsTheGameDoes) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("tonemap");
    ASSERT_EQ(r.inputs.size(), 5u);
    std::vector<u32> c(20);
    // The reference's words 5 to 24 (bytes 20 to 99) are the twenty constants of buffer 0; words 3
    // and 4 come from the end of buffer 1 and word 2 is the export map.
    std::memcpy(c.data(), r.push.data() + 20, 80);
    // 48 dwords is the least that works, since the last two are read; a refusal case below has 47.
    std::vector<u32> b1(48, 0);
    b1[46] = r.PushWord(3);
    b1[47] = r.PushWord(4);
    Image& distortion = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& hdr = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& bloom = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& lut = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 16, ImageType::Color3D, 16);
    // A 2-D image that stands where a 3-D table is needed, for a refusal case. Its texels are
    // never read, so it gets no upload.
    Image& flat_lut = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 16, 16);
    Image& noise = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(distortion, r.inputs[0].texels);
    Upload(hdr, r.inputs[1].texels);
    Upload(bloom, r.inputs[2].texels);
    Upload(lut, r.inputs[3].texels);
    Upload(noise, r.inputs[4].texels);
    Bind(1, distortion);
    Bind(2, hdr);
    Bind(3, bloom);
    Bind(4, lut, VK_IMAGE_VIEW_TYPE_3D);
    Bind(5, noise);
    Bind(6, flat_lut);
    ShaderSetup setup;
    // Id 4 appears twice: slots 3 and 4 both hold the same table.
    for (const u32 id : {1u, 2u, 3u, 4u, 4u, 5u}) {
        setup.images.push_back(Texture(id, FloatRgba, FloatNumber));
    }
    setup.buffers = {c, b1};
    Install(ps, setup, memory);
    surfaces.target = &target;
    SetTarget(r.width, r.height);
    // The channel order follows from the target's registers. Were it not the one the reference was
    // made with, the comparison below would fail for the wrong reason.
    ASSERT_EQ(ExportMap((*regs)[Regs::CB_COLOR0_BASE + 4]), r.PushWord(2));
    const HostPassDraw draw = Draw(0x46335d73);
    ASSERT_TRUE(RunTonemap(&context, &draw)) << log->Lines().back().text;
    const std::vector<float> got = Download(target);
    ExpectMatches(r, got);
    // A NaN or infinity could come from taking a power or quotient of zero, so black pixels in
    // particular must stay finite.
    for (const float v : got) {
        ASSERT_TRUE(std::isfinite(v)) << "a black pixel stays finite";
    }
    EXPECT_TRUE(log->Contains("Host pass tonemap: 32x16 R32G32B32A32Sfloat, export map "
                              "0x03000102, exposure 1.5, threshold 0.18, toe 1.2 0.9, shoulder "
                              "0.8 1.1, LUT 16x16x16"));

    // The second table blended in wholly: its pipeline of its own, and as the second table is
    // the first at the same scale and offset, the same picture.
    EXPECT_FALSE(GetState().tonemap_blend.IsCreated());
    // Dword 10 is the only constant changed, from the reference's value to a weight of 1 for the
    // second table.
    std::vector<u32> blended = c;
    blended[10] = std::bit_cast<u32>(1.0f);
    setup.buffers = {blended, b1};
    Install(ps, setup, memory);
    ASSERT_TRUE(RunTonemap(&context, &draw));
    EXPECT_TRUE(GetState().tonemap_blend.IsCreated());
    ExpectMatches(r, Download(target));

    // What it refuses, in check order.
    struct Case {
        const char* reason;
        std::vector<u32> ids;
        std::vector<u32> b1;
    };
    // The cases in turn: id 9 is not bound; the 4x4 noise stands in the frame's slot; the flat
    // image stands in the second table's slot; and buffer 1 ends one dword short, so dword 47
    // cannot be read.
    const Case cases[] = {
        {"input 5 not found", {1, 2, 3, 4, 4, 9}, b1},
        {"frame not at the target's size, or LUTs not 3D", {1, 5, 3, 4, 4, 5}, b1},
        {"frame not at the target's size, or LUTs not 3D", {1, 2, 3, 4, 6, 5}, b1},
        {"constants not read", {1, 2, 3, 4, 4, 5}, std::vector<u32>(47, 0)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        ShaderSetup bad;
        for (const u32 id : k.ids) {
            bad.images.push_back(Texture(id, FloatRgba, FloatNumber));
        }
        bad.buffers = {c, k.b1};
        Install(ps, bad, memory);
        // The draw from above still serves, since only the shader's resources changed and not the
        // registers.
        EXPECT_FALSE(RunTonemap(&context, &draw));
        EXPECT_TRUE(log->Contains(std::string{"Host pass tonemap: left to the game, "} + k.reason));
    }
}

/// The game's rain draw: depth and rain map in image slots 1 and 2, the constants of its four
/// buffers; the scene fog draw: the sky in slot 2.
class RainDevice : public WeatherDevice {
protected:
    static constexpr u32 Width = 64, Height = 32;

    // Builds a scene whose rain can be predicted: a near left half that hides drops, a far right
    // half that shows them, a sky of one colour and a black target.
    void SetUp() override {
        WeatherDevice::SetUp();
        if (!scheduler) {
            return;
        }
        depth = &MakeImage(VK_FORMAT_D32_SFLOAT, Width, Height);
        rain_map = &MakeImage(VK_FORMAT_D32_SFLOAT, 8, 8);
        sky = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, ImageType::Color2D, 1, 6);
        target = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        // The left half's surface lies 50 units away, the right half's a million.
        std::vector<float> depths(Width * Height);
        // The depth value is the reciprocal of the distance: 1 / 50 = 0.02 and 1 / 1000000 = 1e-6.
        for (u32 i = 0; i < depths.size(); ++i) {
            depths[i] = i % Width < Width / 2 ? 0.02f : 1e-6f;
        }
        Upload(*depth, depths);
        Upload(*rain_map, std::vector<float>(64, 0.5f));
        std::vector<float> faces;
        for (u32 i = 0; i < 16 * 6; ++i) {
            // The same colour on all six faces, so the tint of a streak does not depend on which
            // way its ray points.
            faces.insert(faces.end(), {0.5f, 0.6f, 0.7f, 1.0f});
        }
        Upload(*sky, faces);
        std::vector<float> initial;
        for (u32 i = 0; i < Width * Height; ++i) {
            // An alpha of 0.25 is neither the clear value nor one a full write would leave, so a
            // change to alpha shows.
            initial.insert(initial.end(), {0.0f, 0.0f, 0.0f, 0.25f});
        }
        Upload(*target, initial);
        Bind(1, *depth);
        Bind(2, *rain_map);
        Bind(3, *sky, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 6);
        surfaces.target = target;
        // Component swap 0 here, where the tonemap and fog tests use 1.
        SetTarget(Width, Height, 0);

        // Only dwords 16 to 31 take part; the zeros in the list restate what assign already put
        // there, to show the rays whole.
        b0.assign(32, 0);
        const std::pair<u32, float> rays[] = {{28, 1.0f}, {29, -1.0f}, {30, 0.3f}, {16, 0.0f},
                                              {17, 2.0f}, {18, 0.0f},  {20, 0.0f}, {21, 0.0f},
                                              {22, -0.6f}, {31, 0.0f}, {27, 1.0f}};
        for (const auto& [i, v] : rays) {
            b0[i] = Bits(v);
        }
        b1.assign(48, 0);
        b1[44] = Bits(2.0f); // the rain map lies away from every drop: all open
        b1[45] = Bits(2.0f);
        // Dwords 5 and 6 are the two ripple values that the log line repeats as 0.2 and 0.5.
        b2 = {0, 0, 0, 0, 0, Bits(0.2f), Bits(0.5f)};
        // 51 dwords, just enough for the camera position in dwords 48 to 50; a test shortens it by
        // one to take the camera away.
        b3.assign(51, 0);
        b3[48] = Bits(10.0f);
        b3[49] = Bits(20.0f);
        b3[50] = Bits(300.0f);
    }

    // First of three steps, called in the game's order: this one notes the rain's inputs,
    // SceneFogDraw adds the target, and CameraMotionDraw draws. It returns false because the
    // game's own draw must still run. Slot 0 holds an id that is not bound, which the note does
    // not need.
    void RainDraw() {
        ShaderSetup setup;
        setup.images = {Texture(9, FloatRgba, FloatNumber), Texture(1, Float32, FloatNumber),
                        Texture(2, Float32, FloatNumber)};
        setup.buffers = {b0, b1, b2, b3};
        Install(ps, setup, memory);
        const HostPassDraw draw = Draw(0x9215a6e8);
        EXPECT_FALSE(NoteRainMap(&context, &draw));
    }
    // Second step. The fog itself is refused for lack of push constant room, yet the rain becomes
    // ready, so the rain's part must come before that refusal. Installing this setup drops the
    // rain draw's buffers; what the rain needs from them has to be in the note by now.
    void SceneFogDraw() {
        ShaderSetup setup;
        setup.images = {Texture(1, Float32, FloatNumber), Texture(9, FloatRgba, FloatNumber),
                        Texture(3, FloatRgba, FloatNumber, 13, 6)};
        Install(ps, setup, memory);
        const HostPassDraw draw = Draw(0xf3ce73fa, 0x36d2821f);
        EXPECT_FALSE(RunSceneFog(&context, &draw)) << "this device's push range is too small";
    }
    // Last step: the rain is drawn into the noted target, and false lets the game's draw follow.
    // The shader setup is still the scene fog's, since nothing here reads it.
    void CameraMotionDraw() {
        const HostPassDraw draw = Draw(0x2bb2320e);
        EXPECT_FALSE(DrawRain(&context, &draw));
    }

    Image* depth = nullptr;
    Image* rain_map = nullptr;
    Image* sky = nullptr;
    Image* target = nullptr;
    std::vector<u32> b0, b1, b2, b3;
};

// Follows one frame through the three steps, checking the flags between them, and then judges the
// picture twice: by properties that hold for any drops, and against the stored reference.
TEST_F(RainDevice, StreaksFallBeyondTheNearSurfaceAndLeaveAlphaAlone) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    RainDraw();
    // A reference into the shared state, so the checks below see it change as the steps run.
    const RainInputs& rain = GetState().rain;
    ASSERT_TRUE(rain.noted);
    EXPECT_EQ(std::bit_cast<f32>(rain.push[19]), 1.5f) << "10 A, limited to 1.5";
    EXPECT_FLOAT_EQ(GetState().weather.strength, 0.02f);
    EXPECT_TRUE(log->Contains("Rain: strength 1.5 (ripples 0.2 0.5)"));
    SceneFogDraw();
    ASSERT_TRUE(rain.ready) << "the scene fog lets the rain note its target";
    EXPECT_TRUE(log->Contains("Host pass scene_fog: left to the game, push constants 128 bytes, "
                              "160 needed"));
    // The refusal came before any fog pipeline was made.
    EXPECT_FALSE(GetState().scene_fog_variants[0].IsCreated());
    CameraMotionDraw();
    // Drawing uses up both flags, so the next frame has to note its own inputs again.
    EXPECT_FALSE(rain.noted || rain.ready);
    EXPECT_EQ(GetState().rain_pass.pipeline.PipelineCount(), 1u);
    const std::vector<float> got = Download(*target);
    u32 streaked = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const float* t = &got[4 * (y * Width + x)];
            // Checked for both halves, streaked or not.
            ASSERT_EQ(t[3], 0.25f) << "alpha is never written";
            if (x < Width / 2) {
                // The left surface is 50 units away and hides the drops, which start at 130, so
                // the black target shows through unchanged.
                ASSERT_EQ(t[0] + t[1] + t[2], 0.0f) << "nothing nearer than 130 units";
                continue;
            }
            if (t[0] != 0.0f) {
                ++streaked;
                // Blended: the sky's colour times 0.85 at a cover of at most 0.16.
                EXPECT_LE(t[0], 0.5f * 0.85f * 0.16f + 1e-6f);
                // Over black, a streak scales the sky's channels by one common cover, so green to
                // red stays 0.6 / 0.5 = 1.2 however faint the streak is.
                EXPECT_NEAR(t[1] / t[0], 0.6f / 0.5f, 1e-3f);
            }
        }
    }
    // Some texels but not all: the right half has 64 * 32 / 2 = 1024, and a count equal to that
    // would mean a veil and not streaks.
    EXPECT_GT(streaked, 0u);
    EXPECT_LT(streaked, Width * Height / 2);

    // Against NumPy: the pass's push constants, then the image (a texel whose drop column or
    // row lies on a rounding edge may differ: at most 2 % of them).
    const Reference r = Reference::Load("rain");
    ASSERT_EQ(r.push.size(), 100u);
    // Compares the first 24 words of the 25 in the file, as bit patterns.
    for (u32 i = 0; i < 24; ++i) {
        EXPECT_EQ(rain.push[i], r.PushWord(i)) << i;
    }
    u32 misses = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The comparison adds 1 for a component outside its own tolerance.
        misses += std::abs(got[i] - r.expected[i]) > r.tolerance[i];
    }
    // 64 * 32 * 4 = 8192 components, so at most 163 may miss.
    EXPECT_LE(misses, got.size() / 50);
}

// Breaks the chain of three draws at one place after another in the same state; each break has to
// end in no rain, and a repaired setup has to work again.
TEST_F(RainDevice, AMissingOrChangedStepDrawsNoRain) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const RainInputs& rain = GetState().rain;
    // Camera motion without the scene fog's note draws nothing and leaves the note.
    RainDraw();
    // The noted flag is set but the ready flag is not, so nothing is drawn and the note waits for
    // its scene fog.
    CameraMotionDraw();
    EXPECT_TRUE(rain.noted);
    // A rain map matrix with an off-diagonal term: no rain that frame.
    b1[33] = Bits(0.5f);
    // The new note fails and also clears the one left by the step above, so an old note cannot be
    // drawn with.
    RainDraw();
    EXPECT_FALSE(rain.noted);
    b1[33] = 0;
    // No camera constants: no rain, and the camera is unknown to the fog volume.
    b3.resize(50);
    RainDraw();
    EXPECT_FALSE(rain.noted);
    EXPECT_FALSE(GetState().weather.camera_known);
    // The resize brings back a zero, so the value has to be set again.
    b3.resize(51);
    b3[50] = Bits(300.0f);

    // The depth noted at the rain draw is replaced before camera motion: that frame has no
    // rain, and no view of the old image is used.
    RainDraw();
    SceneFogDraw();
    ASSERT_TRUE(rain.ready);
    // The depth image can no longer be found by its serial and range, as if the cache had replaced
    // it. The object itself lives on, so the test does not depend on freed memory.
    std::erase(surfaces.live, depth);
    CameraMotionDraw();
    EXPECT_FALSE(rain.noted || rain.ready);
    EXPECT_FALSE(GetState().rain_pass.pipeline.IsCreated()) << "nothing drawn";
    // 0 and 0.25 are the values the target was filled with; any blending would have left others.
    for (const float v : Download(*target)) {
        ASSERT_TRUE(v == 0.0f || v == 0.25f);
    }
}

// Runs the same three draws through the registry, which finds the passes by shader hash. So it
// also checks that the table links the note, the target and the rain to the right draws, and that
// a refusing fog does not cut the chain.
TEST_F(RainDevice, UnderAllTheRainStillDrawsWhileTheSceneFogRefuses) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    HostPassRegistry registry{HostPassTable(), "all", nullptr};
    // Acts as one game draw: the hashes are set first, as the registry picks the pass by them.
    // False means that the game's draw is still to be made.
    const auto run = [&](u64 ps_hash, u64 vs_hash) {
        ps.pgm_hash = ps_hash;
        vs.pgm_hash = vs_hash;
        return registry.Run(context);
    };
    ShaderSetup rain_draw;
    rain_draw.images = {Texture(9, FloatRgba, FloatNumber), Texture(1, Float32, FloatNumber),
                        Texture(2, Float32, FloatNumber)};
    rain_draw.buffers = {b0, b1, b2, b3};
    Install(ps, rain_draw, memory);
    EXPECT_FALSE(run(0x9215a6e8, 0));
    ShaderSetup fog_draw;
    fog_draw.images = {Texture(1, Float32, FloatNumber), Texture(9, FloatRgba, FloatNumber),
                       Texture(3, FloatRgba, FloatNumber, 13, 6)};
    Install(ps, fog_draw, memory);
    EXPECT_FALSE(run(0xf3ce73fa, 0x36d2821f));
    EXPECT_TRUE(log->Contains("Host pass scene_fog: left to the game, push constants 128 bytes, "
                              "160 needed"));
    EXPECT_FALSE(run(0x2bb2320e, 0));
    EXPECT_EQ(GetState().rain_pass.pipeline.PipelineCount(), 1u) << "the rain was drawn";
    const std::vector<float> got = Download(*target);
    // A value other than the two the target was filled with can only come from the rain.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float v) { return v != 0.0f && v != 0.25f; }));
}

/// The fog passes' game draws: the vertex shader's ray buffer, the fog constants, the inputs.
class FogDevice : public WeatherDevice {
protected:
    static constexpr u32 Width = 64, Height = 32;

    // Sets up inputs that both fog passes would accept, so a test has to spoil just one thing to
    // see it refused. The images get no contents, since the recognition tests look at formats,
    // sizes and constants and draw nothing.
    void SetUp() override {
        WeatherDevice::SetUp();
        if (!scheduler) {
            return;
        }
        depth = &MakeImage(VK_FORMAT_D32_SFLOAT, Width, Height);
        // An eighth of the target in each direction, 8 by 4, as the recognition requires.
        shafts = &MakeImage(VK_FORMAT_R8_UNORM, Width / 8, Height / 8);
        sky = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, ImageType::Color2D, 1, 6);
        target = &MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, Width, Height);
        Bind(1, *depth);
        Bind(2, *shafts);
        Bind(3, *sky, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 6);
        // The target is also an input: the fog reads the colour already there.
        Bind(4, *target);
        surfaces.target = target;
        SetTarget(Width, Height, 1);
        for (u32 i = 0; i < 44; ++i) {
            // Values that tell their own position: dword 37 holds 37.5, and fog constant 5 holds
            // 105. A parameter taken from the wrong place therefore shows at once.
            rays[i] = Bits(static_cast<f32>(i) + 0.5f);
        }
        for (u32 i = 0; i < 25; ++i) {
            fog[i] = Bits(100.0f + static_cast<f32>(i));
        }
        // Becomes the vertex shader's buffer 1, after the 32-dword triangle, which is too short to
        // be taken for it.
        vs_setup.buffers.push_back(rays);
        Install(vs, vs_setup, memory);
    }

    // Installs the scene fog's pixel shader resources. The defaults make a draw that is
    // recognised; each argument spoils one property for a refusal case.
    void Shader(u32 sky_slot_layers = 6, u32 target_format = FloatRgba, u32 sampler0 = 0x12) {
        ShaderSetup setup;
        setup.images = {Texture(1, Float32, FloatNumber), Texture(2, 1, 0),
                        Texture(3, FloatRgba, FloatNumber, 13, sky_slot_layers),
                        Texture(4, target_format, FloatNumber, 9, 1, 0x977)};
        // Buffer 1 starts with the two depth terms 0.25 and 0.75, which the tests look for in the
        // parameters.
        setup.buffers = {fog, {Bits(0.25f), Bits(0.75f), 0, 0, 1, 2, 3, 4}};
        setup.samplers = {{sampler0, 0, 1u << 20, 0}, {0x12, 0, 0, 0}};
        Install(ps, setup, memory);
    }
    /// The quarter fog's draw: depth, sky and the target in slots 0 to 2.
    void QuarterShader(u32 sky_slot_layers = 6) {
        Shader(sky_slot_layers);
        // Taking out the shafts moves sky and target to slots 1 and 2. The descriptor words can
        // stay where they are, because an image entry carries its own offsets.
        ps.images.erase(ps.images.begin() + 1);
    }

    Image* depth = nullptr;
    Image* shafts = nullptr;
    Image* sky = nullptr;
    Image* target = nullptr;
    std::vector<u32> rays = std::vector<u32>(44);
    std::vector<u32> fog = std::vector<u32>(25);
};

// On the device's own limit both passes must step aside before they do anything else: no pipeline
// is made and no camera rays are recorded.
TEST_F(FogDevice, BothFogPassesRefuseOnAPushRangeOf128Bytes) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // The point of the test rests on this limit, so another value stops it here.
    ASSERT_EQ(context.max_push_constants, 128u);
    Shader();
    const HostPassDraw scene = Draw(0xf3ce73fa, 0x36d2821f);
    EXPECT_FALSE(RunSceneFog(&context, &scene));
    QuarterShader();
    const HostPassDraw quarter = Draw(0x2b2522ff, 0xa743d220);
    EXPECT_FALSE(RunQuarterFog(&context, &quarter));
    EXPECT_TRUE(log->Contains(
        "Host pass scene_fog: left to the game, push constants 128 bytes, 160 needed"));
    EXPECT_TRUE(log->Contains(
        "Host pass quarter_fog: left to the game, push constants 128 bytes, 136 needed"));
    EXPECT_FALSE(GetState().scene_fog_variants[0].IsCreated());
    EXPECT_FALSE(GetState().quarter_fog_variants[0].IsCreated());
    EXPECT_FALSE(GetState().fog_camera_rays.recorded);
}

// Checks word by word where the scene fog's parameters come from, then spoils one input at a time.
// Recognition only reads, so it can be tested on a device that could not run the pass.
TEST_F(FogDevice, SceneFogRecognitionFillsItsParametersAndTheCameraRays) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // Lifts the limit in the context only, to get past the size check; nothing here records push
    // constants.
    context.max_push_constants = 256;
    Shader();
    const HostPassDraw draw = Draw(0xf3ce73fa, 0x36d2821f);
    const auto recognised = RecogniseSceneFog(context, draw);
    ASSERT_TRUE(recognised) << log->Lines().back().text;
    const auto& p = recognised->push;
    // The first two words are the size of a texel, 1/64 and 1/32.
    EXPECT_EQ(p[0], Bits(1.0f / Width));
    EXPECT_EQ(p[1], Bits(1.0f / Height));
    EXPECT_EQ(p[2], 0x03000102u);
    // All 25 fog constants follow in order from word 3, and the two depth terms come right after,
    // in words 28 and 29.
    for (u32 i = 0; i < 25; ++i) {
        EXPECT_EQ(p[3 + i], fog[i]) << i;
    }
    EXPECT_EQ(p[28], Bits(0.25f));
    EXPECT_EQ(p[29], Bits(0.75f));
    // Three vectors of three, four dwords apart in the ray buffer: 32 to 34, 36 to 38 and 40 to
    // 42. They are packed without the gaps into words 30 to 38.
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(p[30 + i], rays[32 + i]);
        EXPECT_EQ(p[33 + i], rays[36 + i]);
        EXPECT_EQ(p[36 + i], rays[40 + i]);
    }
    EXPECT_EQ(recognised->ray_buffer, 1);
    EXPECT_EQ(recognised->variant, 1u) << "sampler 0 bilinear, sampler 1 point";
    // One byte a channel, lowest first: 7, 6, 5, 4, from the selector word in Shader.
    EXPECT_EQ(recognised->selectors, 0x04050607u) << "the target read as A, B, G, R";
    const FogCameraRays& camera = GetState().fog_camera_rays;
    EXPECT_TRUE(camera.recorded);
    // Dword 37 of the ray buffer, the middle of the second vector.
    EXPECT_EQ(camera.camera_y[1], 37.5f);
    EXPECT_TRUE(log->Contains("Ambient occlusion: camera rays from the fog, its depth terms "
                              "0.25 0.75"));

    // What it refuses, in check order; the rays are kept also when the target's view differs.
    struct Case {
        const char* reason;
        // Spoils one thing after the loop has put everything right.
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"vertex shader 0x1234", [] {}},
        {"input 1 not found", [&] { surfaces.by_id.erase(2); }},
        {"input 3 not the target (one mip, one layer)", [&] { Bind(4, *shafts); }},
        {"inputs: depth true 64x32, shafts R8Unorm, sky R32G32B32A32Sfloat view 13 of 1 layers",
         [&] { Shader(1); }},
        {"shafts 9x4 R8Unorm at 0x200 (T# 1x1), target 64x32",
         [&] { Bind(2, MakeImage(VK_FORMAT_R8_UNORM, 9, 4)); }},
        {"3 samplers", [&] { ps.samplers.push_back(ps.samplers[0]); }},
        {"samplers not clamped to the edge", [&] { Shader(6, FloatRgba, 0x10); }},
        {"constants not read (ray buffer -1)",
         [&] {
             // Leaves buffer 1 one dword short of the 44 needed and adds two that are long enough;
             // with two candidates there is no single ray buffer, hence -1.
             vs_setup.buffers.back().resize(43);
             vs_setup.buffers.push_back(rays);
             vs_setup.buffers.push_back(rays);
             Install(vs, vs_setup, memory);
         }},
        {"target read as R32G32Sfloat", [&] { Shader(6, 11); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // Back to a draw that would be recognised, so the reason in the log can only come from
        // this case's change and not from the one before.
        Shader();
        // Drops the buffers that the ray buffer case added.
        vs_setup.buffers.resize(2);
        vs_setup.buffers[1] = rays;
        Install(vs, vs_setup, memory);
        Bind(2, *shafts);
        Bind(4, *target);
        c.prepare();
        // The count and the log are cleared so that the refusal has to be reported anew in each
        // case.
        GetState().scene_fog.left_to_game = 0;
        log->Clear();
        // Only the vertex shader case, found by the first letter of its reason, draws with another
        // hash.
        const HostPassDraw d = Draw(0xf3ce73fa, c.reason[0] == 'v' ? 0x1234 : 0x36d2821f);
        EXPECT_FALSE(RecogniseSceneFog(context, d));
        EXPECT_TRUE(log->Contains(std::string{"Host pass scene_fog: left to the game, "} +
                                  c.reason));
    }
}

// The quarter fog takes a different selection of the same constants, so its layout is checked on
// its own; the values that tell their position show which dword went where.
TEST_F(FogDevice, QuarterFogRecognitionFillsItsParameters) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    context.max_push_constants = 256;
    QuarterShader();
    std::vector<u32> b1{Bits(0.25f), Bits(0.75f), 7, 8, Bits(1.0f), Bits(2.0f), Bits(3.0f),
                        Bits(4.0f)};
    ShaderSetup setup;
    // Replaces the pixel shader setup made above, this time with the usual channel order for the
    // target.
    setup.images = {Texture(1, Float32, FloatNumber), Texture(3, FloatRgba, FloatNumber, 13, 6),
                    Texture(4, FloatRgba, FloatNumber)};
    // Only the first 20 fog constants exist here, so the pass must not need those after dword 19.
    setup.buffers = {std::vector<u32>(fog.begin(), fog.begin() + 20), b1};
    setup.samplers = {{0x12, 0, 0, 0}, {0x12, 0, 1u << 22, 0}};
    Install(ps, setup, memory);
    const HostPassDraw draw = Draw(0x2b2522ff, 0xa743d220);
    const auto recognised = RecogniseQuarterFog(context, draw);
    ASSERT_TRUE(recognised) << log->Lines().back().text;
    const auto& p = recognised->push;
    // Fog constants 0 to 12 go to words 3 to 15; dwords 13 to 16 are skipped and 17 to 19 follow
    // in words 16 to 18.
    for (u32 i = 0; i < 13; ++i) {
        EXPECT_EQ(p[3 + i], fog[i]) << i;
    }
    EXPECT_EQ(p[16], fog[17]);
    EXPECT_EQ(p[18], fog[19]);
    EXPECT_EQ(p[19], Bits(0.25f));
    EXPECT_EQ(p[20], Bits(0.75f));
    // Dwords 4 to 7 of buffer 1; the 7 and 8 in dwords 2 and 3 must not turn up.
    EXPECT_EQ(p[21], Bits(1.0f));
    EXPECT_EQ(p[24], Bits(4.0f));
    // Words 25 to 33 are the three ray vectors, packed as in the scene fog: 32 to 34, 36 to 38, 40
    // to 42. The three checks take one component of each.
    EXPECT_EQ(p[25], rays[32]);
    EXPECT_EQ(p[29], rays[37]);
    EXPECT_EQ(p[33], rays[42]);
    EXPECT_EQ(recognised->variant, 2u) << "sampler 1 bilinear in minification only";
    EXPECT_EQ(recognised->selectors, 0x07060504u);

    // The descriptor now says plain 2-D with one layer, while the image behind it still has its
    // six, so the message shows both counts.
    setup.images[1] = Texture(3, FloatRgba, FloatNumber, 9, 1);
    Install(ps, setup, memory);
    EXPECT_FALSE(RecogniseQuarterFog(context, draw));
    EXPECT_TRUE(log->Contains("Host pass quarter_fog: left to the game, inputs: depth true "
                              "64x32, sky R32G32B32A32Sfloat view 9 of 1 layers (6 in the "
                              "image, array false, cube false)"));
    // One digit off in the hash. The sky is still wrong as well, so the message shows that the
    // vertex shader is checked first.
    const HostPassDraw other = Draw(0x2b2522ff, 0xa743d221);
    EXPECT_FALSE(RecogniseQuarterFog(context, other));
    EXPECT_TRUE(log->Contains("Host pass quarter_fog: left to the game, vertex shader 0xa743d221"));
}

// A buffer counts from 44 dwords up: 43 is too short, and 64 will do. Exactly one may count; with
// none or several the answer is -1, since guessing between two could take the wrong rays.
TEST(FogTables, TheRayBufferIsTheOnlyLargeEnoughBuffer) {
    Shader::Info vs;
    Ranges memory;
    HostPassContext context;
    context.vs_info = &vs;
    struct Case {
        std::vector<u32> sizes; // in dwords
        int expected;
    };
    const Case cases[] = {
        {{}, -1},         {{32}, -1},          {{44}, 0},         {{32, 44}, 1},
        {{44, 32}, 0},    {{44, 44}, -1},      {{43, 64, 8}, 1},  {{0, 44}, 1},
    };
    for (const Case& c : cases) {
        ShaderSetup setup;
        for (const u32 size : c.sizes) {
            setup.buffers.push_back(std::vector<u32>(size));
        }
        Install(vs, setup, memory);
        EXPECT_EQ(FindRayBuffer(context), c.expected) << c.sizes.size();
    }
    // A descriptor without an address never counts.
    ShaderSetup setup;
    setup.buffers = {std::vector<u32>(44), std::vector<u32>(44)};
    Install(vs, setup, memory);
    // With no images, word 0 is the low address word of the first buffer and its high word is
    // already 0. Clearing it leaves the second buffer as the only candidate, where two would have
    // given -1.
    vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data[0] = 0;
    EXPECT_EQ(FindRayBuffer(context), 1);
}

// With everything lit and no fog, the result at a texel can be worked out by hand and compared on
// the CPU. The second half takes the shadow note away in several ways and checks that no volume is
// drawn from a stale or unusable one.
TEST_F(FogDevice, TheVolumeGathersSunlightAlongEachRay) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // The volumetric draw: a shadow map in slot 3, its matrix in bytes 128 to 191 of buffer 1.
    Image& shadow = MakeImage(VK_FORMAT_D32_SFLOAT, 4, 4);
    Upload(shadow, std::vector<float>(16, 1.0f));
    Bind(7, shadow);
    std::vector<u32> matrix(48, 0);
    // The matrix is stored by columns from dword 32: row 0 of column 3 is dword 44 and the last
    // element dword 47.
    const auto set = [&](u32 row, u32 column, f32 v) { matrix[32 + 4 * column + row] = Bits(v); };
    set(0, 3, 0.5f); // every step at (0.5, 0.5) of the map, depth 1: lit
    set(1, 3, 0.5f);
    set(2, 3, 1.0f);
    set(3, 3, 1.0f);
    ShaderSetup volumetric;
    // Slots 0 to 2 hold an id that is not bound; only the shadow map in slot 3 is looked up.
    volumetric.images = {Texture(9, 1, 0), Texture(9, 1, 0), Texture(9, 1, 0),
                         Texture(7, Float32, FloatNumber)};
    volumetric.buffers = {{}, matrix};
    Install(ps, volumetric, memory);
    const HostPassDraw note = Draw(0x624af48a);
    // It only takes notes, so it returns false and the game's draw goes on.
    EXPECT_FALSE(NoteVolumetricShadow(&context, &note));
    ASSERT_TRUE(GetState().volumetric_shadow.noted);

    // An odd size, to run the rounding for real: 1919 by 1079 gives a volume of 960 by 540.
    Image& big = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 1919, 1079);
    Image& scene_depth = MakeImage(VK_FORMAT_D32_SFLOAT, 1919, 1079);
    Upload(scene_depth, std::vector<float>(std::size_t{1919} * 1079, 0.01f));
    VkImageView depth_view = scene_depth.FindView(ImageViewInfo{
        VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT}).Handle();
    const std::array<PassInput, 3> inputs{PassInput{&scene_depth, depth_view}, PassInput{},
                                          PassInput{}};
    std::array<u32, 11> ray_words{};
    // The ray vectors as they lie in the buffer, with a gap after the first and second: (0.3, 0,
    // 0), (0, 0.2, 0) and (0.5, 1.0, 0.1).
    const f32 ray_values[11] = {0.3f, 0, 0, 0, 0, 0.2f, 0, 0, 0.5f, 1.0f, 0.1f};
    for (u32 i = 0; i < 11; ++i) {
        ray_words[i] = Bits(ray_values[i]);
    }
    const std::array<u32, 2> terms{0, Bits(1.0f)}; // the distance factor is 1 / d: 100
    const auto view = DrawVolume(context, big, inputs, ray_words, terms);
    ASSERT_TRUE(view);
    EXPECT_FALSE(GetState().volumetric_shadow.noted) << "drawing consumes the note";
    EXPECT_TRUE(log->Contains("Volumetric fog: 960x540, shadow map 4x4, camera false"));
    ASSERT_EQ(GetState().volume_images.size(), 1u);
    const VolumeImage& volume = GetState().volume_images.front();
    const std::vector<float> got =
        Download(volume.image.image, VK_FORMAT_R16G16B16A16_SFLOAT, 960, 540);
    u32 misses = 0;
    // Steps of 7 rows and 5 columns check 78 * 192 = 14976 texels instead of half a million.
    for (u32 y = 0; y < 540; y += 7) {
        for (u32 x = 0; x < 960; x += 5) {
            // The texel's centre in the range -1 to 1; y is turned round, since row 0 is the top.
            const float cx = 2.0f * (x + 0.5f) / 960.0f - 1.0f;
            const float cy = 1.0f - 2.0f * (y + 0.5f) / 540.0f;
            // First vector times cx plus second times cy plus the third, which is the ray the
            // shader follows.
            const float rx = 0.3f * cx + 0.5f, ry = 0.2f * cy + 1.0f, rz = 0.1f;
            const float distance = 100.0f * std::sqrt(rx * rx + ry * ry + rz * rz);
            const float* v = &got[4 * (y * 960 + x)];
            // Red is the sunlight, green and blue the fog, alpha the distance. Distances run from
            // about 83 to 145, where a half float has steps of up to 0.125, so 0.1 % leaves room
            // for its rounding.
            const bool same = std::abs(v[0] - 1.0f) < 2e-3f && v[1] == 0.0f && v[2] == 0.0f &&
                              std::abs(v[3] - distance) < distance * 1e-3f;
            // Counts every miss but reports only the first five.
            if (!same && ++misses <= 5) {
                ADD_FAILURE() << x << "," << y << ": " << v[0] << " " << v[1] << " " << v[2]
                              << " " << v[3] << ", distance " << distance;
            }
        }
    }
    EXPECT_EQ(misses, 0u) << "fully lit, no fog without the camera, w the distance";
    // No note: no volume; a matrix whose bottom row is not (0, 0, 0, 1): no note.
    EXPECT_FALSE(DrawVolume(context, big, inputs, ray_words, terms));
    set(2, 3, 0.0f);
    set(3, 2, 0.5f);
    // The setup holds its own copy of the matrix, so a change has to be copied in and installed
    // again.
    volumetric.buffers[1] = matrix;
    Install(ps, volumetric, memory);
    NoteVolumetricShadow(&context, &note);
    // The bottom row is now (0, 0, 0.5, 1), a projection the volume does not take.
    EXPECT_FALSE(GetState().volumetric_shadow.noted);
    // A shadow map replaced between its note and the volume: no volume that frame.
    set(3, 2, 0.0f);
    volumetric.buffers[1] = matrix;
    Install(ps, volumetric, memory);
    NoteVolumetricShadow(&context, &note);
    ASSERT_TRUE(GetState().volumetric_shadow.noted);
    // The note stays, but its image can no longer be found when the volume is drawn.
    std::erase(surfaces.live, &shadow);
    EXPECT_FALSE(DrawVolume(context, big, inputs, ray_words, terms));
    // A second size keeps a second image.
    surfaces.live.push_back(&shadow);
    // Noted again, as the volume needs a fresh note for the small target.
    NoteVolumetricShadow(&context, &note);
    // A single pixel gives a volume of a single pixel, the lower limit of VolumeExtent.
    Image& small = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 1, 1);
    EXPECT_TRUE(DrawVolume(context, small, inputs, ray_words, terms));
    EXPECT_EQ(GetState().volume_images.size(), 2u);
}

// The volume with the fog on (the camera known, some rain) against the NumPy reference: the
// sun everywhere, the fog gathered through the noise banks, w the distance.
TEST_F(FogDevice, TheVolumeWithTheCameraKnownGathersFogAsTheReference) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("volume_fog");
    // All 31 parameters are floats; below they are put back where the game would have them.
    ASSERT_EQ(r.push.size(), 31u * 4);
    std::array<f32, 31> f{};
    std::memcpy(f.data(), r.push.data(), r.push.size());
    Image& shadow = MakeImage(VK_FORMAT_D32_SFLOAT, 4, 4);
    Upload(shadow, std::vector<float>(16, 1.0f));
    Bind(7, shadow);
    std::vector<u32> matrix(48, 0);
    for (u32 row = 0; row < 3; ++row) {
        for (u32 column = 0; column < 4; ++column) {
            // The reference stores three rows of four from float 13, the game stores columns. Row
            // 2, column 3 is float 24 and goes to dword 46.
            matrix[32 + 4 * column + row] = Bits(f[13 + 4 * row + column]);
        }
    }
    // The last element completes the bottom row (0, 0, 0, 1); without it the shadow map would not
    // be noted.
    matrix[32 + 15] = Bits(1.0f);
    ShaderSetup volumetric;
    volumetric.images = {Texture(9, 1, 0), Texture(9, 1, 0), Texture(9, 1, 0),
                         Texture(7, Float32, FloatNumber)};
    volumetric.buffers = {{}, matrix};
    Install(ps, volumetric, memory);
    const HostPassDraw note = Draw(0x624af48a);
    NoteVolumetricShadow(&context, &note);
    ASSERT_TRUE(GetState().volumetric_shadow.noted);

    // The case's size is the volume's: the scene fog target is twice that.
    Image& fog_target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 2 * r.width, 2 * r.height);
    Image& scene_depth = MakeImage(VK_FORMAT_D32_SFLOAT, 2 * r.width, 2 * r.height);
    Upload(scene_depth, r.inputs[0].texels);
    VkImageView depth_view = scene_depth.FindView(ImageViewInfo{
        VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT}).Handle();
    const std::array<PassInput, 3> inputs{PassInput{&scene_depth, depth_view}, PassInput{},
                                          PassInput{}};
    // The ray-buffer dwords 32 to 42 as the scene fog pass hands them.
    std::array<u32, 11> ray_words{};
    // The reference packs the three vectors without gaps, while the ray buffer's layout leaves
    // words 3 and 7 unused.
    for (u32 i = 0; i < 3; ++i) {
        ray_words[i] = Bits(f[2 + i]);
        ray_words[4 + i] = Bits(f[5 + i]);
        ray_words[8 + i] = Bits(f[8 + i]);
    }
    const std::array<u32, 2> terms{Bits(f[11]), Bits(f[12])};
    WeatherState& weather = GetState().weather;
    // Set by hand here in place of a rain draw, which would otherwise supply the camera and the
    // strength.
    weather.camera = {f[26], f[27], f[28]};
    weather.camera_known = true;
    weather.strength = f[30];
    // The clock is global, so it is set just for this call and put back to 0 for the tests that
    // follow. It must be set before DrawVolume, which takes the time while recording.
    g_shader_clock.store(f[25]);
    const auto view = DrawVolume(context, fog_target, inputs, ray_words, terms);
    g_shader_clock.store(0.0f);
    ASSERT_TRUE(view);
    EXPECT_TRUE(log->Contains("Volumetric fog: 32x18, shadow map 4x4, camera true"));
    const VolumeImage& volume = GetState().volume_images.back();
    const std::vector<float> got =
        Download(volume.image.image, VK_FORMAT_R16G16B16A16_SFLOAT, 32, 18);
    ExpectMatches(r, got);
    f64 fog = 0.0;
    // Sums the blue channel. A reference without fog would match a shader without fog, so this
    // makes sure that the case tests something.
    for (std::size_t i = 2; i < got.size(); i += 4) {
        fog += got[i];
    }
    EXPECT_GT(fog, 0.0) << "the fog is on";
}

/// Draws a fog shader's buffer form once over the target: its samplers (nearest, clamped)
/// over the inputs in binding order, the parameters in a storage buffer after them.
class BufferForm {
public:
    // Takes the parameters in a storage buffer because the fog shaders need more than the 128
    // bytes of push constants this device offers. The number of inputs fixes the layout and has to
    // agree with the bindings in the shader.
    BufferForm(const Instance& instance, std::span<const u32> fragment, u32 inputs)
        : device{instance.GetDevice()}, count{inputs} {
        auto& d = Dispatch();
        VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        // The filters stay at their zero value, which is nearest.
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler_info.maxLod = VK_LOD_CLAMP_NONE;
        Check(d.vkCreateSampler(device, &sampler_info, nullptr, &sampler), "test sampler");
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        // Runs one past the inputs: with three of them, bindings 0 to 2 are images and binding 3
        // is the buffer.
        for (u32 i = 0; i <= count; ++i) {
            bindings.push_back({i,
                                i < count ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                          : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
        }
        VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = static_cast<u32>(bindings.size());
        set_info.pBindings = bindings.data();
        Check(d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout), "test set");
        VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        layout_info.setLayoutCount = 1;
        layout_info.pSetLayouts = &set_layout;
        Check(d.vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "test layout");
        const auto module = [&](std::span<const u32> code) {
            VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
            // Vulkan wants the size in bytes, not in words.
            info.codeSize = code.size_bytes();
            info.pCode = code.data();
            VkShaderModule m{};
            Check(d.vkCreateShaderModule(device, &info, nullptr, &m), "test module");
            return m;
        };
        const VkShaderModule vert = module(Shaders::FullscreenVertSpv);
        const VkShaderModule frag = module(fragment);
        const VkPipelineShaderStageCreateInfo stages[] = {
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
             VK_SHADER_STAGE_VERTEX_BIT, vert, "main", nullptr},
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
             VK_SHADER_STAGE_FRAGMENT_BIT, frag, "main", nullptr},
        };
        // Left empty: there are no vertex buffers, and the vertex shader has only the vertex index
        // to go by.
        VkPipelineVertexInputStateCreateInfo vertex{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        // The counts are needed even though the viewport and scissor themselves are dynamic and
        // set in Draw.
        viewport.viewportCount = viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState attachment{};
        // All four channels are written and blending is off, so the target holds the shader's
        // output as it is.
        attachment.colorWriteMask = 15;
        VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        blend.attachmentCount = 1;
        blend.pAttachments = &attachment;
        const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;
        // Fixed, so Draw works only with targets of this format.
        const VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
        VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &format;
        VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        // Dynamic rendering: the attachment format comes in through this chain and no render pass
        // object is given.
        info.pNext = &rendering;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &vertex;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = layout;
        Check(d.vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
              "test pipeline");
        d.vkDestroyShaderModule(device, vert, nullptr);
        d.vkDestroyShaderModule(device, frag, nullptr);
    }
    // Does not wait for the GPU; in the tests Download has already done so by the time this runs.
    ~BufferForm() {
        auto& d = Dispatch();
        d.vkDestroyPipeline(device, pipeline, nullptr);
        d.vkDestroyPipelineLayout(device, layout, nullptr);
        d.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        d.vkDestroySampler(device, sampler, nullptr);
    }

    // The inputs come in binding order and there must be at least as many as the constructor was
    // told. Draw only records, so the parameter buffer has to live until the commands have run.
    void Draw(Scheduler& scheduler, Runtime& runtime, std::span<const PassInput> inputs,
              VkBuffer params, u64 params_size, Image& target) {
        auto& d = Dispatch();
        scheduler.EndRendering();
        for (const PassInput& input : inputs) {
            runtime.TransitionImage(*input.image, Layout(*input.image),
                                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                    VK_ACCESS_2_SHADER_READ_BIT);
        }
        runtime.TransitionImage(target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        runtime.FlushBarriers();
        // Both lists get their full size up front, since the writes hold pointers into the first
        // one.
        std::vector<VkDescriptorImageInfo> images(count);
        std::vector<VkWriteDescriptorSet> writes(count + 1);
        for (u32 i = 0; i < count; ++i) {
            images[i] = {sampler, inputs[i].view, Layout(*inputs[i].image)};
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            writes[i].pImageInfo = &images[i];
        }
        const VkDescriptorBufferInfo buffer{params, 0, params_size};
        writes[count] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[count].dstBinding = count;
        writes[count].descriptorCount = 1;
        writes[count].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[count].pBufferInfo = &buffer;
        const VkCommandBuffer cmd = scheduler.CommandBuffer();
        const u32 width = target.info.width, height = target.info.height;
        const VkViewport viewport{0, 0, static_cast<f32>(width), static_cast<f32>(height), 0, 1};
        const VkRect2D area{{0, 0}, {width, height}};
        d.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        d.vkCmdSetViewport(cmd, 0, 1, &viewport);
        d.vkCmdSetScissor(cmd, 0, 1, &area);
        d.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0,
                                    count + 1, writes.data());
        VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ImageViewInfo view;
        view.format = target.info.format;
        attachment.imageView = target.FindView(view).Handle();
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Loads the old contents, so a pixel that the shader discards keeps what the test put
        // there.
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering.renderArea = area;
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        d.vkCmdBeginRendering(cmd, &rendering);
        // One triangle that covers the whole target.
        d.vkCmdDraw(cmd, 3, 1, 0, 0);
        d.vkCmdEndRendering(cmd);
    }

private:
    // Used both for the transition and for the descriptor, which must name the same layout.
    static VkImageLayout Layout(const Image& image) {
        return image.info.is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                   : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }

    VkDevice device;
    u32 count;
    VkSampler sampler{};
    VkDescriptorSetLayout set_layout{};
    VkPipelineLayout layout{};
    VkPipeline pipeline{};
};

// Runs the real fragment shader on inputs from the reference, without the recognition and the
// guest buffers, so a mismatch points at the shader.
TEST_F(WeatherDevice, QuarterFogShaderFollowsTheRayIntoTheSky) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("quarter_fog");
    ASSERT_EQ(r.inputs.size(), 3u);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.width, r.height);
    Image& sky = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, ImageType::Color2D, 1, 6);
    // A separate copy of the colour under the fog, so the shader does not read the image it is
    // writing.
    Image& before = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(sky, r.inputs[1].texels);
    Upload(before, r.inputs[2].texels);
    // 7.0 stands out from the picture, so pixels that the shader leaves alone can be told from
    // those it wrote.
    Upload(target, std::vector<float>(std::size_t{r.width} * r.height * 4, 7.0f)); // demoted
    Render::Buffer params(*instance, 0, r.push.size(), Render::MemoryUsage::HostUncached, "fog params");
    ASSERT_GE(params.MappedSize(), r.push.size());
    std::memcpy(params.MappedData(), r.push.data(), r.push.size());
    // Makes the bytes written by the CPU visible to the GPU, before the draw is recorded.
    params.SyncMapped(0, r.push.size());
    ImageViewInfo faces;
    faces.type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    faces.format = sky.info.format;
    // All six faces as layers of an array view, the way the fog shader samples the sky.
    faces.layer_count = 6;
    ImageViewInfo plain;
    const auto view = [&](Image& image) {
        plain.format = image.info.format;
        return image.FindView(plain).Handle();
    };
    const std::array<PassInput, 3> inputs{PassInput{&depth, view(depth)},
                                          PassInput{&sky, sky.FindView(faces).Handle()},
                                          PassInput{&before, view(before)}};
    // Three inputs in the shader's order: depth, sky and the colour before.
    BufferForm form(*instance, Shaders::QuarterFogBufferSpv, 3);
    form.Draw(*scheduler, *runtime, inputs, params.Handle(), r.push.size(), target);
    ExpectMatches(r, Download(target));
}

TEST_F(WeatherDevice, SceneFogShaderTakesTheShaftsOrTheVolume) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // One pipeline for both cases: the choice between shafts and volume lies in the parameters and
    // not in the shader.
    BufferForm form(*instance, Shaders::SceneFogBufferSpv, 5);
    for (const char* name : {"scene_fog_shafts", "scene_fog_volume"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        ASSERT_EQ(r.inputs.size(), 5u);
        Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.width, r.height);
        // Shafts and volume take their sizes from the reference, as they are smaller images than
        // the target.
        Image& shafts =
            MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
        Image& sky = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, ImageType::Color2D, 1, 6);
        Image& before = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Image& volume =
            MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[4].width, r.inputs[4].height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Image* images[] = {&depth, &shafts, &sky, &before, &volume};
        for (u32 i = 0; i < 5; ++i) {
            Upload(*images[i], r.inputs[i].texels);
        }
        Upload(target, std::vector<float>(std::size_t{r.width} * r.height * 4, 7.0f));
        // Made anew for each case and gone at its end, which is all right because Download waits
        // for the GPU first.
        Render::Buffer params(*instance, 0, r.push.size(), Render::MemoryUsage::HostUncached,
                              "fog params");
        std::memcpy(params.MappedData(), r.push.data(), r.push.size());
        params.SyncMapped(0, r.push.size());
        std::array<PassInput, 5> inputs{};
        for (u32 i = 0; i < 5; ++i) {
            ImageViewInfo view;
            view.format = images[i]->info.format;
            // Input 2 is the sky, which needs an array view of its six faces; the others are plain
            // 2-D.
            if (i == 2) {
                view.type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
                view.layer_count = 6;
            }
            inputs[i] = {images[i], images[i]->FindView(view).Handle()};
        }
        form.Draw(*scheduler, *runtime, inputs, params.Handle(), r.push.size(), target);
        ExpectMatches(r, Download(target));
    }
}

} // namespace
} // namespace Render::Vk
