// The host passes on the CPU device with synchronisation validation (a message fails the
// test), against reference images that NumPy computed from what each pass must draw. Guest
// memory and the images of the game's surfaces are doubles; the draws are recorded for real.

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

namespace Render::Vk {
namespace {

using namespace HostPasses;
namespace Regs = AmdGpu::Regs;

/// One reference case as the NumPy script wrote it.
struct Reference {
    struct Input {
        u32 width = 0, height = 0, channels = 0;
        std::vector<float> texels;
    };
    std::vector<Input> inputs;
    u32 width = 0, height = 0;
    std::vector<u8> push;
    std::vector<float> expected, tolerance;

    static Reference Load(const std::string& name) {
        Reference r;
        std::ifstream file{std::string{HOST_PASS_REFERENCE_DIR} + "/" + name + ".bin",
                          std::ios::binary};
        EXPECT_TRUE(file.good()) << name;
        const auto word = [&] {
            u32 w = 0;
            file.read(reinterpret_cast<char*>(&w), 4);
            return w;
        };
        const auto read = [&](std::vector<float>& v, std::size_t n) {
            v.resize(n);
            file.read(reinterpret_cast<char*>(v.data()), n * 4);
        };
        r.inputs.resize(std::min(word(), 8u));
        for (Input& input : r.inputs) {
            input.width = word();
            input.height = word();
            input.channels = word();
        }
        r.width = word();
        r.height = word();
        r.push.resize(std::min(word(), 128u));
        file.read(reinterpret_cast<char*>(r.push.data()), r.push.size());
        for (Input& input : r.inputs) {
            read(input.texels, std::size_t{input.width} * input.height * input.channels);
        }
        read(r.expected, std::size_t{r.width} * r.height * 4);
        read(r.tolerance, std::size_t{r.width} * r.height * 4);
        EXPECT_TRUE(file.good()) << name;
        return r;
    }
    u32 PushWord(u32 index) const {
        u32 w = 0;
        std::memcpy(&w, push.data() + 4 * index, 4);
        return w;
    }
};

constexpr VAddr TriangleAddress = 0x7000000;
constexpr VAddr ConstantsAddress = 0x8000000;

/// Guest memory of the triangle's range and the pixel shader's constants.
class OneRange final : public AmdGpu::GuestMemory {
public:
    VAddr base = 0;
    std::vector<u8> bytes;
    const u8* constants = nullptr;
    u64 constants_size = 0;

protected:
    bool OnIsMapped(VAddr addr, u64 size) override {
        return (addr >= base && addr - base + size <= bytes.size()) ||
               (addr >= ConstantsAddress && addr - ConstantsAddress + size <= constants_size);
    }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        if (addr >= base && addr - base + size <= bytes.size()) {
            std::memcpy(dst, bytes.data() + (addr - base), size);
            return true;
        }
        if (addr >= ConstantsAddress && addr - ConstantsAddress + size <= constants_size) {
            std::memcpy(dst, constants + (addr - ConstantsAddress), size);
            return true;
        }
        return false;
    }
    bool OnWrite(VAddr, const void*, u64) override { return false; }
};

/// The pass's inputs (by image slot of the game's shader) and target, as the texture cache
/// would serve them.
class TestImages final : public HostPassImages {
public:
    const Shader::Info* ps = nullptr;
    std::array<Image*, 8> inputs{};
    Image*& picture = inputs[0];
    Image* target = nullptr;
    Image* FindTexture(const std::array<u32, 8>&, const Shader::ImageResource& resource,
                       VkImageView& view) override {
        const auto slot = static_cast<std::size_t>(&resource - ps->images.data());
        Image* image = slot < inputs.size() ? inputs[slot] : nullptr;
        if (!image) {
            return nullptr;
        }
        ImageViewInfo info;
        info.format = image->info.format;
        view = image->FindView(info).Handle();
        return image;
    }
    Image* FindTarget(const HostPassContext&, u32 index) override {
        return index == 0 ? target : nullptr;
    }
    Image* depth_target = nullptr;
    Image* FindDepthTarget(const HostPassContext&, ImageViewInfo& view) override {
        if (depth_target) {
            view = {};
            view.format = depth_target->info.format;
        }
        return depth_target;
    }
};

constexpr u32 TargetBase = 0x1f4000;

class HostPassDevice : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        if (!scheduler) {
            return;
        }
        // The vertex shader's constants hold the game's full-screen triangle.
        std::vector<float> triangle(32, 0.0f);
        const std::pair<u32, float> values[] = {{0, 3},  {1, -1},  {4, -1},  {5, 3},
                                                {8, -1}, {9, -1},  {16, 2},  {17, 1},
                                                {20, 0}, {21, -1}, {24, 0},  {25, 1}};
        for (const auto& [i, v] : values) {
            triangle[i] = v;
        }
        memory.base = TriangleAddress;
        memory.bytes.resize(triangle.size() * 4);
        std::memcpy(memory.bytes.data(), triangle.data(), memory.bytes.size());
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        buffer.ud_offsets = {0, 0, 0, 0};
        vs.buffers.push_back(buffer);
        vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            static_cast<u32>(TriangleAddress), 0, 128, 0x00077FAC};

        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        image.ud_offsets = {0, 1, 2, 3, 4, 5, 6, 7};
        ps.images.push_back(image);
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::UserData;
        sampler.ud_offsets = {8, 0, 0, 0};
        sampler.tested_word_offset = Shader::NoTestedWord;
        ps.samplers.push_back(sampler);
        ps.pgm_hash = 0x529286b5;
        SetSampler(0x12, (1u << 20) | (1u << 22));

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
            words.insert(words.end(), {0x1000 + i, 0, 0, 0x90000000u, 0, 0, 0, 0});
        }
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::UserData;
        buffer.ud_offsets = {static_cast<u16>(words.size()), 0, 0, 0};
        ps.buffers.assign(1, buffer);
        words.insert(words.end(), {static_cast<u32>(ConstantsAddress), 0,
                                   static_cast<u32>(constants.size() * 4), 0x00077FAC});
        ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data = std::move(words);
        ps.samplers.clear();
        constant_memory = std::move(constants);
        memory.constants = reinterpret_cast<const u8*>(constant_memory.data());
        memory.constants_size = constant_memory.size() * 4;
    }

    void TearDown() override {
        if (scheduler) {
            Finish();
            ReleaseState();
        }
        owned.clear();
        RuntimeDevice::TearDown();
    }

    void SetSampler(u32 word0, u32 word2) {
        ps.user_data[Shader::CurrentUserDataSlot()].flat_user_data = {
            0x1000, 0, 0, 0x90000000u, 0, 0, 0, 0, word0, 0, word2, 0};
    }

    /// Colour target 0: the registers of a target of this format code and swap.
    void SetTarget(u32 width, u32 height, u32 format, u32 number, u32 swap) {
        (*regs)[Regs::CB_COLOR0_BASE] = TargetBase;
        (*regs)[Regs::CB_COLOR0_BASE + 4] = (format << 2) | (number << 8) | (swap << 11);
        extents[0] = width | (height << 16);
    }

    Image& MakeImage(VkFormat format, u32 width, u32 height) {
        const ImageInfo info = Vk::Test::MakeImageInfo(ImageType::Color2D, format, width, height);
        return *owned.emplace_back(std::make_unique<Image>(*instance, info, &views, runtime.get()));
    }

    static VkImageAspectFlags Aspect(const Image& image) {
        return image.info.is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    }

    void Upload(Image& image, const std::vector<float>& texels) {
        const u64 size = texels.size() * 4;
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostUncached, 16);
        std::memcpy(staging.mapped, texels.data(), size);
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime->FlushBarriers();
        const VkBufferImageCopy region{staging.offset, 0, 0, {Aspect(image), 0, 0, 1},
                                       {}, {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), staging.buffer->Handle(),
                                          image.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                          &region);
    }

    std::vector<float> Download(Image& image) {
        const u64 size = u64{image.info.width} * image.info.height *
                         vk::blockSize(static_cast<vk::Format>(image.info.format));
        const StagingAllocation staging =
            runtime->staging_pool.Request(size, Render::MemoryUsage::HostCached, 0, true);
        scheduler->EndRendering();
        runtime->TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        runtime->FlushBarriers();
        const VkBufferImageCopy region{0, 0, 0, {Aspect(image), 0, 0, 1}, {},
                                       {image.info.width, image.info.height, 1}};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), image.Handle(),
                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          staging.buffer->Handle(), 1, &region);
        Finish();
        std::vector<float> texels(size / 4);
        std::memcpy(texels.data(), staging.mapped, size);
        runtime->staging_pool.FreeDeferred(staging);
        return texels;
    }

    /// Compares the drawn texels with the reference; reports the first few misses.
    static void ExpectMatches(const Reference& r, const std::vector<float>& got) {
        ASSERT_EQ(got.size(), r.expected.size());
        u32 misses = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const float want = r.expected[i];
            const bool same = std::isnan(want) ? std::isnan(got[i])
                                               : std::abs(got[i] - want) <= r.tolerance[i];
            if (!same && ++misses <= 5) {
                ADD_FAILURE() << "texel " << i / 4 % r.width << "," << i / 4 / r.width
                              << " channel " << i % 4 << ": " << got[i] << ", expected " << want
                              << " within " << r.tolerance[i];
            }
        }
        EXPECT_EQ(misses, 0u);
    }

    HostPassDraw Draw() const {
        return MakeHostPassDraw(context.regs, context.color_extents, ps.pgm_hash, vs.pgm_hash);
    }

    ImageViews views;
    std::vector<std::unique_ptr<Image>> owned;
    std::unique_ptr<AmdGpu::RegisterFile> regs = std::make_unique<AmdGpu::RegisterFile>();
    std::array<u32, 8> extents{};
    Shader::Info ps;
    Shader::Info vs;
    OneRange memory;
    std::vector<u32> constant_memory;
    TestImages images;
    HostPassContext context;
};

TEST_F(HostPassDevice, FinalCopyScalesThroughTheSrgbRoundTripInTheTargetsOrder) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    for (const char* name : {"final_copy_scaled", "final_copy_same"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        ASSERT_EQ(r.inputs.size(), 1u);
        const u32 map = r.PushWord(2);
        Image& picture =
            MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Upload(picture, r.inputs[0].texels);
        images.picture = &picture;
        images.target = &target;
        // Format 14 (four 32-bit components), float; swap 1 is the export map 0x03000102.
        SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
        ASSERT_EQ(ExportMap((*regs)[Regs::CB_COLOR0_BASE + 4]), map);
        scheduler->GetDynamicState().dirty = 0;
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunFinalCopy(&context, &draw)) << log->Lines().back().text;
        EXPECT_EQ(scheduler->GetDynamicState().dirty, ~0u);
        EXPECT_EQ(target.flags & 0xF, Image::GpuModified);
        ExpectMatches(r, Download(target));
    }
    // Both draws share one pipeline.
    EXPECT_EQ(log->Count("Host pass pipeline final_copy.frag for R32G32B32A32Sfloat"), 1u);
    EXPECT_EQ(GetState().final_copy.pipeline.PipelineCount(), 1u);
}

TEST_F(HostPassDevice, FinalCopyLeavesWhatItCannotReproduceToTheGame) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    Image& picture = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 32, 18);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, 32, 18);
    images.target = &target;
    SetTarget(64, 36, 14, 7, 0);
    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"push constants 8 bytes, 12 needed", [&] { context.max_push_constants = 8; }},
        {"target not found (draw 64x36)", [&] { images.target = nullptr; }},
        {"target 64x36 (draw 0x0)", [&] { extents[0] = 0; }},
        {"input 0 not found", [] {}},
        {"input 0 is the target", [&] { images.picture = &target; }},
        {"input, targets or samplers not as the game's", [&] { images.picture = &depth; }},
        {"input, targets or samplers not as the game's",
         [&] {
             images.picture = &picture;
             ps.samplers.push_back(ps.samplers[0]);
         }},
        {"input, targets or samplers not as the game's",
         [&] {
             images.picture = &picture;
             (*regs)[Regs::ColorTarget(1)] = 0x2000;
             (*regs)[Regs::ColorTarget(1) + 4] = 10u << 2;
         }},
        {"input 0 R32G32B32A32Uint an integer format",
         [&] { images.picture = &MakeImage(VK_FORMAT_R32G32B32A32_UINT, 32, 18); }},
        {"target R32G32B32A32Uint (draw 64x36)",
         [&] {
             images.picture = &picture;
             SetTarget(64, 36, 14, 4, 0); // a uint target cannot take a float result
         }},
        {"sampler not bilinear and clamped",
         [&] {
             images.picture = &picture;
             SetSampler(0x12, 1u << 22);
         }},
        {"sampler not bilinear and clamped",
         [&] {
             images.picture = &picture;
             SetSampler(0x0, (1u << 20) | (1u << 22));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        GetState().final_copy.left_to_game = 0; // past 8 reports the pass logs no more
        const HostPassDraw draw = Draw();
        EXPECT_FALSE(RunFinalCopy(&context, &draw));
        EXPECT_TRUE(log->Contains(std::string{"Host pass final_copy: left to the game, "} +
                                  c.reason));
        // Back to a draw the pass takes.
        context.max_push_constants = 128;
        images.target = &target;
        images.picture = nullptr;
        extents[0] = 64 | (36 << 16);
        ps.samplers.resize(1);
        (*regs)[Regs::ColorTarget(1)] = 0;
        SetTarget(64, 36, 14, 7, 0);
        SetSampler(0x12, (1u << 20) | (1u << 22));
    }
    EXPECT_EQ(target.flags & 0xF, Image::CpuModifiedMask) << "a refusal records nothing";
    EXPECT_FALSE(GetState().final_copy.pipeline.IsCreated());
}

TEST_F(HostPassDevice, HalfFarWeighsTheFootprintByItsFarDepth) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("half_far");
    ASSERT_EQ(r.inputs.size(), 2u);
    const u32 map = r.PushWord(0);
    // K0, K1, two constants the pass does not use, K4, K5.
    SetShaderInputs(2, {r.PushWord(1), r.PushWord(2), 0x7FC00000, 0x7FC00000, r.PushWord(3),
                        r.PushWord(4)});
    ps.pgm_hash = 0x3bc5b0b1;
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& scene =
        MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(scene, r.inputs[1].texels);
    images.inputs = {&depth, &scene};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
    ASSERT_EQ(ExportMap((*regs)[Regs::CB_COLOR0_BASE + 4]), map);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunHalfFar(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    // What it refuses, in check order.
    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    Image& small = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    const Case cases[] = {
        {"input 1 is the target", [&] { images.inputs[1] = &target; }},
        {"inputs not depth and scene at twice the size", [&] { images.inputs = {&scene, &scene}; }},
        {"inputs not depth and scene at twice the size", [&] { images.inputs = {&depth, &small}; }},
        {"constants not read",
         [&] { SetShaderInputs(2, {r.PushWord(1), r.PushWord(2), 0, 0, r.PushWord(3)}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        EXPECT_FALSE(RunHalfFar(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass half_far: left to the game, "} + c.reason));
        images.inputs = {&depth, &scene};
    }
}

TEST_F(HostPassDevice, PostBlurAlongEitherAxisWeighsTapsByAlpha) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x6ad2f056;
    for (const char* name : {"post_blur_horizontal", "post_blur_vertical"}) {
        SCOPED_TRACE(name);
        const Reference r = Reference::Load(name);
        SetShaderInputs(1, {0, 0, 0, 0, 0, 0, r.PushWord(0), r.PushWord(1)});
        Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Upload(src, r.inputs[0].texels);
        images.inputs = {&src};
        images.target = &target;
        SetTarget(r.width, r.height, 14, 7, 1);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunPostBlur(&context, &draw)) << log->Lines().back().text;
        ExpectMatches(r, Download(target));
    }
    EXPECT_EQ(log->Count("Host pass post_blur: 64x36 R32G32B32A32Sfloat, step 0.015625 0, "
                         "export map 2 1 0 3"),
              1u);
    EXPECT_EQ(log->Count("Host pass post_blur: "), 1u) << "one INFO line, at the first draw";

    // Steps and component orders it does not reproduce: the other refusal line.
    Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36);
    images.inputs = {&src};
    images.target = &target;
    const f32 texel = 1.0f / 64.0f;
    struct Case {
        f32 x, y;
        u32 swap;
        bool taken;
    };
    const Case cases[] = {
        {texel, 0.0f, 0, false},
        {texel, 0.0f, 1, true},          {texel * 1.0009f, 0.0f, 1, true},
        {texel * 1.0011f, 0.0f, 1, false}, {texel, texel, 1, false},
        {2 * texel, 0.0f, 1, false},     {std::nanf(""), 0.0f, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        SetShaderInputs(1, {0, 0, 0, 0, 0, 0, std::bit_cast<u32>(c.x), std::bit_cast<u32>(c.y)});
        SetTarget(64, 36, 14, 7, c.swap);
        const HostPassDraw draw = Draw();
        EXPECT_EQ(RunPostBlur(&context, &draw), c.taken);
    }
    EXPECT_EQ(log->Count("Host pass post_blur: left to the game (step "), 4u) << "four lines at most";
    EXPECT_TRUE(log->Contains("export map 0 1 2 3)"));
}

TEST_F(HostPassDevice, CopyScaledTakesTheGamesFilter) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0xbb06bcb3;
    struct Case {
        const char* name;
        u32 word2;
    };
    // Point magnification with bilinear minification counts as bilinear.
    for (const Case& c : {Case{"copy_scaled_point", 0}, Case{"copy_scaled_bilinear", 1u << 22}}) {
        SCOPED_TRACE(c.name);
        const Reference r = Reference::Load(c.name);
        const u32 map = r.PushWord(2);
        SetShaderInputs(1, {});
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {0x12, 0, c.word2, 0};
        ps.samplers.push_back(sampler);
        Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
        Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
        Upload(src, r.inputs[0].texels);
        images.inputs = {&src};
        images.target = &target;
        SetTarget(r.width, r.height, 14, 7, map == 0x03020100 ? 0 : 1);
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunCopyScaled(&context, &draw)) << log->Lines().back().text;
        ExpectMatches(r, Download(target));
    }
    EXPECT_TRUE(log->Contains("Host pass copy_scaled: 64x36 R32G32B32A32Sfloat, export map "
                              "0x03000102, from 40x20, point"));
    EXPECT_TRUE(log->Contains(", from 40x20, bilinear"));

    // A wrapping sampler, then none at all.
    ps.samplers[0].inline_words[0] = 0x10;
    const HostPassDraw draw = Draw();
    EXPECT_FALSE(RunCopyScaled(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass copy_scaled: left to the game, sampler not clamped to "
                              "the edge"));
    ps.samplers.clear();
    EXPECT_FALSE(RunCopyScaled(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass copy_scaled: left to the game, no sampler"));
}

TEST_F(HostPassDevice, BloomAddBlendsDirtTimesBloomOntoTheTarget) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("bloom_add");
    ASSERT_EQ(r.inputs.size(), 3u);
    ps.pgm_hash = 0xa291d5b2;
    SetShaderInputs(2, {r.PushWord(3), 0, 0, 0, r.PushWord(4), r.PushWord(5), r.PushWord(6),
                        r.PushWord(7)});
    Image& dirt = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& glow = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(dirt, r.inputs[0].texels);
    Upload(glow, r.inputs[1].texels);
    Upload(target, r.inputs[2].texels);
    images.inputs = {&dirt, &glow};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomAdd(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    SetShaderInputs(2, {r.PushWord(3), 0, 0, 0, r.PushWord(4), r.PushWord(5), r.PushWord(6)});
    EXPECT_FALSE(RunBloomAdd(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_add: left to the game, constants not read"));
}

TEST_F(HostPassDevice, DepthCopyWritesTheSourceDepthBitForBit) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    ps.pgm_hash = 0x9f350c18;
    SetShaderInputs(1, {});
    (*regs)[Regs::DB_Z_READ_BASE] = 0x4000;
    (*regs)[Regs::DB_Z_INFO] = 3;
    (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4) | 1u; // stencil on
    Image& target = MakeImage(VK_FORMAT_D32_SFLOAT, 64, 36);
    images.depth_target = &target;
    for (const u32 scale : {1u, 2u}) {
        SCOPED_TRACE(scale);
        Image& source = MakeImage(VK_FORMAT_D32_SFLOAT, 64 / scale, 36 / scale);
        std::vector<float> depths(std::size_t{source.info.width} * source.info.height);
        for (std::size_t i = 0; i < depths.size(); ++i) {
            depths[i] = std::bit_cast<float>(0x3F000000u + static_cast<u32>(i * 2654435761u % 0x7FFFFF));
        }
        Upload(source, depths);
        images.inputs = {&source};
        const HostPassDraw draw = Draw();
        ASSERT_TRUE(RunDepthCopy(&context, &draw)) << log->Lines().back().text;
        const std::vector<float> got = Download(target);
        u32 misses = 0;
        for (u32 y = 0; y < 36; ++y) {
            for (u32 x = 0; x < 64; ++x) {
                const float want = depths[(y / scale) * source.info.width + x / scale];
                misses += std::bit_cast<u32>(got[y * 64 + x]) != std::bit_cast<u32>(want);
            }
        }
        EXPECT_EQ(misses, 0u);
    }
    EXPECT_EQ(log->Count("Host pass depth_copy: 64x36 D32Sfloat from "), 2u);

    struct Case {
        const char* reason;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"not a depth-only, always-pass, depth-write draw",
         [&] { (*regs)[Regs::DB_DEPTH_CONTROL] &= ~(1u << 2); }},
        {"not a depth-only, always-pass, depth-write draw",
         [&] { (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (3u << 4); }},
        {"not a depth-only, always-pass, depth-write draw",
         [&] {
             (*regs)[Regs::DB_STENCIL_READ_BASE] = 0x5000;
             (*regs)[Regs::DB_STENCIL_INFO] = 1;
         }},
        {"not a depth-only, always-pass, depth-write draw", [&] { SetTarget(64, 36, 10, 0, 0); }},
        {"depth format 2", [&] { (*regs)[Regs::DB_Z_INFO] = 2; }},
        {"input 0 is the target", [&] { images.inputs = {&target}; }},
        {"source not depth",
         [&] { images.inputs = {&MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, 64, 36)}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        c.prepare();
        log->Clear();
        GetState().depth_copy.left_to_game = 0;
        const HostPassDraw draw = Draw();
        EXPECT_FALSE(RunDepthCopy(&context, &draw));
        EXPECT_TRUE(
            log->Contains(std::string{"Host pass depth_copy: left to the game, "} + c.reason));
        (*regs)[Regs::DB_Z_INFO] = 3;
        (*regs)[Regs::DB_DEPTH_CONTROL] = (1u << 1) | (1u << 2) | (7u << 4) | 1u;
        (*regs)[Regs::DB_STENCIL_READ_BASE] = 0;
        (*regs)[Regs::CB_COLOR0_BASE] = 0;
        images.inputs = {images.inputs[0]};
    }
}

TEST_F(HostPassDevice, BloomBlurSumsTheGamesTapsAsTheyAre) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("bloom_blur");
    ps.pgm_hash = 0x6d29fb0f;
    // The taps are the vertex shader's constant buffer 1.
    std::vector<u32> taps(28);
    std::memcpy(taps.data(), r.push.data() + 12, 112);
    SetShaderInputs(1, taps);
    Shader::BufferResource second{};
    second.source = Shader::SharpSource::UserData;
    second.ud_offsets = {4, 0, 0, 0};
    vs.buffers.push_back(second);
    auto& vs_words = vs.user_data[Shader::CurrentUserDataSlot()].flat_user_data;
    vs_words.insert(vs_words.end(), {static_cast<u32>(ConstantsAddress), 0, 112, 0x00077FAC});
    Image& src = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(src, r.inputs[0].texels);
    images.inputs = {&src};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomBlur(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    vs_words[6] = 111; // buffer 1 one byte short
    EXPECT_FALSE(RunBloomBlur(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_blur: left to the game, tap constants not read"));
    images.inputs = {&target};
    EXPECT_FALSE(RunBloomBlur(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass bloom_blur: left to the game, target not found"));
}

TEST_F(HostPassDevice, DepthHazeBlendsTheBlurredFrameByDepth) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    const Reference r = Reference::Load("depth_haze");
    ps.pgm_hash = 0xf47f183e;
    SetShaderInputs(2, {r.PushWord(3), r.PushWord(4), r.PushWord(5), 0, r.PushWord(6),
                        r.PushWord(7)});
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& blurred =
        MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(blurred, r.inputs[1].texels);
    Upload(target, r.inputs[2].texels);
    images.inputs = {&depth, &blurred};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunDepthHaze(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));

    images.inputs = {&blurred, &blurred};
    EXPECT_FALSE(RunDepthHaze(&context, &draw));
    EXPECT_TRUE(log->Contains("Host pass depth_haze: left to the game, images: draw 64x36, "
                              "target 64x36, depth 32x18 (not depth)"));
}

} // namespace
} // namespace Render::Vk
