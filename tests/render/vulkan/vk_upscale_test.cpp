// The upscaler's images and the composite on the CPU device with synchronisation validation:
// a scene written into the output image (a copy standing in for an upscaler) and a HUD layer
// are composited and compared with a model of the pass on the CPU; the images are made,
// reused and retired as the output size and formats change; FidelityFX's device-function
// lookup on the real loader.

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "render/vulkan/dlss_upscale.h"
#include "render/vulkan/upscaler_state.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {
namespace {

// Expands a 16-bit float. A zero exponent marks a subnormal, worth mantissa * 2^-24; otherwise the
// implicit leading bit 0x400 is added and the exponent is lowered by 25, the bias of 15 plus the
// 10 mantissa bits. For 0x3C00 the exponent is 15, giving 1024 * 2^-10 = 1.
float HalfToFloat(u16 h) {
    const u32 exponent = (h >> 10) & 0x1F;
    const u32 mantissa = h & 0x3FF;
    float value = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                : std::ldexp(static_cast<float>(mantissa | 0x400),
                                             static_cast<int>(exponent) - 25);
    return (h >> 15) ? -value : value;
}

struct Rgba {
    float r, g, b, a;
};

/// The composite of one pixel without a layer base or full-size HUD, on the CPU.
struct CompositeModel {
    u32 w, h;
    // Both pictures are held by reference, so they must outlive the model, and both must be w x h
    // with four bytes a pixel.
    const std::vector<u8>& scene; // RGBA8
    const std::vector<u8>& hud;   // RGBA8, premultiplied
    float sharpness;

    std::array<float, 3> Scene(s32 x, s32 y) const {
        // Coordinates are signed and clamped because sharpening asks for neighbours one pixel
        // outside the picture; at a border the edge pixel counts as its own neighbour.
        x = std::clamp(x, 0, static_cast<s32>(w) - 1);
        y = std::clamp(y, 0, static_cast<s32>(h) - 1);
        const u8* p = &scene[(std::size_t{static_cast<u32>(y)} * w + x) * 4];
        return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    }
    static float Luma(const std::array<float, 3>& c) {
        // The weights add up to 2, not 1. That does no harm because luma is only used in a ratio,
        // where the scale cancels out. Red and blue weigh the same, so their order does not matter
        // either.
        return 0.5f * c[0] + c[1] + 0.5f * c[2];
    }
    // Sharpens with a cross of four neighbours that get a negative weight, the lobe. For a centre
    // of 0.5 among neighbours of 0.25 at sharpness 1, the limit is -0.1667, the noise term halves
    // it to -0.0833, and the result is (0.5 - 0.0833) / 0.6667 = 0.625.
    std::array<float, 3> Sharpened(s32 x, s32 y) const {
        const auto e = Scene(x, y);
        // Without sharpening the texel passes through untouched, so the comparison then tests the
        // blend and the colour conversion alone.
        if (sharpness <= 0.0f) {
            return e;
        }
        const auto b = Scene(x, y - 1), d = Scene(x - 1, y), f = Scene(x + 1, y),
                   hh = Scene(x, y + 1);
        float lobe_max = -1e30f;
        for (int c = 0; c < 3; ++c) {
            const float mn = std::min({b[c], d[c], f[c], hh[c]});
            const float mx = std::max({b[c], d[c], f[c], hh[c]});
            // The two limits are how strong the lobe may get before the result could drop below 0
            // or rise above 1. The 1/255 terms keep the divisors away from zero where all
            // neighbours are black or all are white.
            const float hit_min = std::min(mn, e[c]) / std::max(4.0f * mx, 1.0f / 255.0f);
            const float hit_max = (1.0f - std::max(mx, e[c])) / std::min(4.0f * mn - 4.0f, -1.0f / 255.0f);
            // Limits are negative, so the maximum is the weakest lobe; the channel with the least
            // headroom decides for all three, and one lobe for all avoids colour shifts.
            lobe_max = std::max(lobe_max, std::max(-hit_min, hit_max));
        }
        const float l[5] = {Luma(b), Luma(d), Luma(e), Luma(f), Luma(hh)};
        const float range = *std::max_element(l, l + 5) - *std::min_element(l, l + 5);
        // How far the centre stands off from the mean of its neighbours, relative to the local
        // contrast. A lone speck gives 1 and gets half the sharpening; a pixel on a smooth ramp
        // gives 0 and gets all of it. The floor on the range covers flat areas.
        const float noise = std::clamp(
            std::abs(0.25f * (l[0] + l[1] + l[3] + l[4]) - l[2]) / std::max(range, 0.0001f), 0.0f,
            1.0f);
        // The lobe stays within -0.1875 and 0, so the divisor 4 * lobe + 1 below is never less
        // than 0.25.
        const float lobe =
            std::max(-0.1875f, std::min(lobe_max, 0.0f)) * sharpness * (1.0f - 0.5f * noise);
        std::array<float, 3> out;
        for (int c = 0; c < 3; ++c) {
            out[c] = std::clamp((lobe * (b[c] + d[c] + f[c] + hh[c]) + e[c]) / (4.0f * lobe + 1.0f),
                                0.0f, 1.0f);
        }
        return out;
    }
    // The sRGB decoding curve, with its straight segment near black.
    static float Linear(float c) {
        return c > 0.04045f ? std::pow((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f;
    }
    // The HUD colour is premultiplied, so it is added as it is and only the scene is scaled by 1 -
    // a. Blending happens on the encoded values; the conversion to linear comes last, and changing
    // that order would change every translucent pixel.
    Rgba At(u32 x, u32 y) const {
        const auto base = Sharpened(static_cast<s32>(x), static_cast<s32>(y));
        const u8* p = &hud[(std::size_t{y} * w + x) * 4];
        const float a = p[3] / 255.0f;
        std::array<float, 3> c;
        for (int i = 0; i < 3; ++i) {
            c[i] = std::clamp(p[i] / 255.0f + base[i] * (1.0f - a), 0.0f, 1.0f);
        }
        // Red and blue change places here: the composite holds the pictures' third channel in red
        // and their first in blue.
        return {Linear(c[2]), Linear(c[1]), Linear(c[0]), 1.0f};
    }
};

// Runs the upscaler's image handling on a real device. A test uploads pictures, plays the upscaler
// with Upscale and reads the result with Composite, all recorded into the fixture's scheduler.
// Images and buffers made on the way are kept in lists until TearDown, because recorded commands
// refer to them until they have executed.
class UpscaleOnDevice : public Test::RuntimeDevice {
protected:
    void SetUp() override {
        RuntimeDevice::SetUp();
        // This state is reached through free functions, not through the object, so a flag set by
        // one test would otherwise carry over to the next. It is reset at both ends.
        ResetUpscalerState();
        if (!IsSkipped()) {
            // The callback stores the width of each requested refit, so a test can check both when
            // a refit came and how many there were.
            up = std::make_unique<DlssUpscale>(*instance, [this](u32 w) { refits.push_back(w); });
        }
    }
    void TearDown() override {
        if (!IsSkipped()) {
            // Everything recorded has to complete before the upscaler and the images and buffers
            // are destroyed. The base TearDown comes last, as it destroys the scheduler and then
            // compares the count of validation messages.
            Finish();
            up.reset();
            for (auto& [image, memory, view] : made) {
                Dispatch().vkDestroyImageView(Device(), view, nullptr);
                instance->GetAllocator().DestroyImage(image, memory);
            }
            for (auto& [buffer, memory] : buffers) {
                instance->GetAllocator().DestroyBuffer(buffer, memory);
            }
        }
        ResetUpscalerState();
        RuntimeDevice::TearDown();
    }
    VkDevice Device() const { return static_cast<VkDevice>(instance->GetDevice()); }

    // Returns a buffer with its CPU mapping. It can be either end of a copy, as uploads and read
    // backs both use it, and it belongs to the fixture, so callers do not free it.
    std::pair<VkBuffer, void*> HostBuffer(u64 size) {
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        AllocationInfo mapped{};
        Check(instance->GetAllocator().CreateBuffer(info, {MemoryUsage::HostRandom}, &buffer,
                                                    &memory, &mapped),
              "buffer");
        buffers.emplace_back(buffer, memory);
        return {buffer, mapped.mapped};
    }
    // Orders all earlier commands before all later ones, so the tests need to name only the
    // layouts and synchronisation validation stays quiet about the test's own copies.
    void Barrier(VkImage image, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = b.dstAccessMask =
            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        Dispatch().vkCmdPipelineBarrier2(scheduler->CommandBuffer(), &dep);
    }
    // Records the copy without submitting it. The image must already be in the given layout, and
    // the pixels must be tightly packed, four bytes each. The staging buffer lives until TearDown,
    // since the GPU reads it only after submission.
    void Upload(VkImage image, u32 w, u32 h, const std::vector<u8>& rgba, VkImageLayout layout) {
        auto [buffer, mapped] = HostBuffer(rgba.size());
        std::memcpy(mapped, rgba.data(), rgba.size());
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        Dispatch().vkCmdCopyBufferToImage(scheduler->CommandBuffer(), buffer, image, layout, 1,
                                          &region);
    }
    /// An RGBA8 picture in shader-read-only layout, as the game's HUD layer.
    VkImageView Layer(u32 w, u32 h, const std::vector<u8>& rgba) {
        VkImage image;
        MemoryAllocator::Allocation* memory;
        VkImageView view;
        const VkImageCreateInfo info = Render::Vk::Test::Image2D(
            VK_FORMAT_R8G8B8A8_UNORM, w, h,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        Check(instance->GetAllocator().CreateImage(info, {}, &image, &memory), "image");
        VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        v.image = image;
        v.viewType = VK_IMAGE_VIEW_TYPE_2D;
        v.format = info.format;
        v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(Dispatch().vkCreateImageView(Device(), &v, nullptr, &view), "view");
        made.push_back({image, memory, view});
        // A new image has no contents to keep, so it starts from the undefined layout.
        Barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        Upload(image, w, h, rgba, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        Barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        return view;
    }
    // The image behind the most recent Layer call; another call to Layer changes the answer, so a
    // test that needs an earlier image has to save it first.
    VkImage LastLayerImage() const { return std::get<0>(made.back()); }
    /// What an upscaler does at the resolve: writes the output (here a copy of the scene), then
    /// hands it on in shader-read-only layout.
    void Upscale(u32 w, u32 h, const std::vector<u8>& scene) {
        // Render size and output size are equal here, because the copied scene already has the
        // output's size.
        up->SetOutputSize(w, h, w, h);
        const UpscalerImage out = up->AcquireOutput(scheduler->CommandBuffer());
        EXPECT_EQ(out.layout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(out.usage, 15u);
        Barrier(out.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        Upload(out.image, w, h, scene, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        Barrier(out.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // Set by hand in place of the upscaler that would announce its result; taking the
        // composite inputs clears it again, as Composite checks. Each composite thus needs its own
        // Upscale call.
        up->output_ready = true;
    }
    /// The composite image read back, four floats a pixel.
    std::vector<Rgba> Composite(VkImageView hud_layer, float sharpness) {
        EXPECT_TRUE(up->output_ready);
        const auto in = up->TakeCompositeInputs(hud_layer, sharpness);
        EXPECT_FALSE(up->output_ready);
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        DlssUpscale::RecordComposite(cmd, in);
        const u32 w = in.extent.width, h = in.extent.height;
        // Eight bytes a pixel: four 16-bit floats.
        auto [buffer, mapped] = HostBuffer(u64{w} * h * 8);
        // The recorded composite leaves its image ready for sampling, so the copy needs a layout
        // change first.
        Barrier(in.composite, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        Dispatch().vkCmdCopyImageToBuffer(scheduler->CommandBuffer(), in.composite,
                                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &host;
        Dispatch().vkCmdPipelineBarrier2(scheduler->CommandBuffer(), &dep);
        // Submits and waits; until then the mapped memory does not hold the copied pixels. The
        // barrier above makes the copy's writes visible to the host.
        Finish();
        std::vector<Rgba> out(std::size_t{w} * h);
        const auto* halves = static_cast<const u16*>(mapped);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = {HalfToFloat(halves[4 * i]), HalfToFloat(halves[4 * i + 1]),
                      HalfToFloat(halves[4 * i + 2]), HalfToFloat(halves[4 * i + 3])};
        }
        return out;
    }

    std::unique_ptr<DlssUpscale> up;
    std::vector<u32> refits;
    std::vector<std::tuple<VkImage, MemoryAllocator::Allocation*, VkImageView>> made;
    std::vector<std::pair<VkBuffer, MemoryAllocator::Allocation*>> buffers;
};

/// A scene with edges and gradients in every channel.
std::vector<u8> ScenePattern(u32 w, u32 h) {
    std::vector<u8> p(std::size_t{w} * h * 4);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            u8* q = &p[(std::size_t{y} * w + x) * 4];
            // Each channel has its own pattern, so swapped channels or axes show up: red climbs
            // with x, green is a checkerboard of 4 x 4 blocks and blue climbs mostly with y.
            // Values wrap at 256 in pictures wider than 23 pixels, e.g. x 24 gives 264 - 256 = 8.
            q[0] = static_cast<u8>(x * 11);
            q[1] = static_cast<u8>(((x / 4 + y / 4) & 1) ? 200 : 40);
            q[2] = static_cast<u8>(y * 9 + x);
            q[3] = 255;
        }
    }
    return p;
}

// A start that never upscales (every start without an upscaler) does not compile the
// composite: its pipeline is made at the first output the resolve takes; the composite tests
// here draw through the pipeline made so.
TEST_F(UpscaleOnDevice, TheCompositePipelineIsMadeAtTheFirstOutputNotWithTheObject) {
    EXPECT_FALSE(up->CompositePipelineMade());
    up->SetOutputSize(64, 36, 32, 18);
    // Only the side effect counts here, so the returned image is ignored. What it records is
    // submitted by the teardown.
    up->AcquireOutput(scheduler->CommandBuffer());
    EXPECT_TRUE(up->CompositePipelineMade());
}

TEST_F(UpscaleOnDevice, TheCompositeMatchesTheModelWithAndWithoutSharpening) {
    constexpr u32 W = 24, H = 20;
    const auto scene = ScenePattern(W, H);
    // The HUD layer: nothing at the top (alpha 0), translucent in the middle, opaque at the
    // bottom; premultiplied.
    std::vector<u8> hud(std::size_t{W} * H * 4, 0);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            u8* q = &hud[(std::size_t{y} * W + x) * 4];
            // Three bands in rows 0-5, 6-13 and 14-19. The colours are scaled by alpha to be
            // premultiplied: a red of 200 at alpha 128 is stored as 100.
            const u8 a = y < 6 ? 0 : y < 14 ? 128 : 255;
            q[0] = static_cast<u8>(a * 200 / 255);
            q[1] = static_cast<u8>(a * (x * 10) / 255);
            q[2] = static_cast<u8>(a * 30 / 255);
            q[3] = a;
        }
    }
    const VkImageView layer = Layer(W, H, hud);
    // The cases cover the pass-through, a scaled lobe and the full lobe. The upscale is repeated
    // for each because a composite consumes the output.
    for (const float sharpness : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(sharpness);
        Upscale(W, H, scene);
        const auto out = Composite(layer, sharpness);
        const CompositeModel model{W, H, scene, hud, sharpness};
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const Rgba got = out[y * W + x];
                const Rgba want = model.At(x, y);
                // The tolerance allows for half-float storage and for small differences between
                // GPU and CPU arithmetic. Alpha is compared exactly, since 1 has an exact
                // half-float form.
                ASSERT_NEAR(got.r, want.r, 0.004f) << x << "," << y;
                ASSERT_NEAR(got.g, want.g, 0.004f) << x << "," << y;
                ASSERT_NEAR(got.b, want.b, 0.004f) << x << "," << y;
                ASSERT_EQ(got.a, 1.0f);
            }
        }
    }
    // Alpha 0 kept the scene (red and blue swapped, linear), alpha 1 replaced it.
    const auto out = [&] {
        Upscale(W, H, scene);
        return Composite(layer, 0.0f);
    }();
    // These values do not go through the model's blend, so an error shared by the model and the
    // pass would still show. Pixel 1 lies in the transparent band, and scene[4] is its red,
    // expected in blue. Pixel 19 * W lies in the opaque band, where the HUD's blue of 30 comes out
    // in red and its red of 200 in blue.
    EXPECT_NEAR(out[1].b, CompositeModel::Linear(scene[4] / 255.0f), 0.003f);
    EXPECT_NEAR(out[19 * W].r, CompositeModel::Linear(30 / 255.0f), 0.003f);
    EXPECT_NEAR(out[19 * W].b, CompositeModel::Linear(200 / 255.0f), 0.003f);
}

TEST_F(UpscaleOnDevice, WithALayerBaseUnchangedPixelsTakeTheSceneAndDrawnOnesTheHud) {
    constexpr u32 W = 16, H = 16;
    const auto scene = ScenePattern(W, H);
    // The layer base is a flat grey copy of the scene; the game drew an opaque white block
    // over its right half.
    std::vector<u8> base(std::size_t{W} * H * 4, 100);
    std::vector<u8> hud = base;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 8; x < W; ++x) {
            std::memset(&hud[(std::size_t{y} * W + x) * 4], 255, 4);
        }
    }
    const VkImageView layer = Layer(W, H, base);
    // Taken now because the second Layer call below makes a different image the last one.
    const VkImage base_image = LastLayerImage();
    Upscale(W, H, scene);
    // The copy reads the image as a transfer source, so the test moves it there and back around
    // the call.
    Barrier(base_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    up->CopyLayerBase(scheduler->CommandBuffer(), base_image, VK_FORMAT_R8G8B8A8_UNORM, {W, H});
    Barrier(base_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_TRUE(up->layer_base_valid);
    // The layer as it looks after the game's draws: the same as the base on the left and opaque
    // white on the right. The composite has to tell the halves apart by comparing with the copied
    // base, since the grey on the left has an alpha of 100 and would tint the scene if it were
    // blended.
    const VkImageView drawn = Layer(W, H, hud);
    (void)layer;
    const auto out = Composite(drawn, 0.0f);
    EXPECT_FALSE(up->layer_base_valid);
    // The braces matter: they extend the life of the temporary HUD picture bound to the model's
    // reference to that of the model. An all-zero HUD leaves just the scene.
    const CompositeModel scene_only{W, H, scene, std::vector<u8>(W * H * 4, 0), 0.0f};
    for (u32 y = 0; y < H; ++y) {
        // Well inside the left half: the scene alone; inside the right half: white.
        for (u32 x = 0; x < 6; ++x) {
            // Columns 6 to 9, on both sides of the block's edge at 8, are left out, so the test
            // does not fix how the pass treats pixels next to a change.
            const Rgba want = scene_only.At(x, y);
            ASSERT_NEAR(out[y * W + x].r, want.r, 0.003f) << x << "," << y;
            ASSERT_NEAR(out[y * W + x].b, want.b, 0.003f) << x << "," << y;
        }
        for (u32 x = 10; x < W; ++x) {
            ASSERT_NEAR(out[y * W + x].g, 1.0f, 0.003f) << x << "," << y;
        }
    }
}

TEST_F(UpscaleOnDevice, AnOpaqueFullSizeHudTexelReplacesEverythingBelowIt) {
    constexpr u32 W = 16, H = 8;
    Upscale(W, H, ScenePattern(W, H));
    const auto hud = up->PrepareHud(scheduler->CommandBuffer(), VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_FORMAT_D32_SFLOAT);
    EXPECT_FALSE(hud.has_stencil);
    EXPECT_EQ(hud.extent.width, W);
    // Stands in for HUD draws at full size: the colour target filled with opaque blue.
    const VkImage color = up->HudColorImage();
    // The HUD target is handed out ready for drawing. The upload needs another layout, and the
    // target is put back afterwards so that the composite finds it as real draws would leave it.
    Barrier(color, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    std::vector<u8> blue(W * H * 4);
    for (std::size_t i = 0; i < blue.size(); i += 4) {
        // Red and green stay at the zero the vector was filled with.
        blue[i + 2] = blue[i + 3] = 255;
    }
    Upload(color, W, H, blue, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Barrier(color, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    up->hud_drawn = true;
    // A fully transparent layer adds nothing, so with the opaque HUD on top neither the scene nor
    // this layer may show through.
    const VkImageView layer = Layer(W, H, std::vector<u8>(W * H * 4, 0));
    const auto out = Composite(layer, 0.0f);
    for (const Rgba& p : out) {
        ASSERT_NEAR(p.r, 1.0f, 0.002f); // the composed blue lands in red
        ASSERT_NEAR(p.g, 0.0f, 0.002f);
        ASSERT_NEAR(p.b, 0.0f, 0.002f);
    }
    EXPECT_FALSE(up->hud_drawn);
}

TEST_F(UpscaleOnDevice, HudTargetsAreKeptForTheSameFormatsAndExtraViewsMadeOnce) {
    constexpr u32 W = 32, H = 16;
    Upscale(W, H, ScenePattern(W, H));
    EXPECT_EQ(up->HudColorView(VK_FORMAT_B8G8R8A8_UNORM), VK_NULL_HANDLE); // no HUD yet
    // Preparing twice with the same formats must give the same view and a single log line, which
    // shows that the targets were reused and not made anew.
    const auto first = up->PrepareHud(scheduler->CommandBuffer(), VK_FORMAT_B8G8R8A8_UNORM,
                                      VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_TRUE(first.has_stencil);
    const auto second = up->PrepareHud(scheduler->CommandBuffer(), VK_FORMAT_B8G8R8A8_UNORM,
                                       VK_FORMAT_D32_SFLOAT_S8_UINT);
    EXPECT_EQ(first.color, second.color);
    EXPECT_EQ(log->Count("DLSS upscale: HUD drawn at 32x16"), 1u);
    EXPECT_EQ(up->HudColorView(VK_FORMAT_B8G8R8A8_UNORM), first.color);
    // A second format of the same texel size gets its own view of the same image; asking again
    // returns that view without another log line.
    const VkImageView other = up->HudColorView(VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_NE(other, VK_NULL_HANDLE);
    EXPECT_NE(other, first.color);
    EXPECT_EQ(up->HudColorView(VK_FORMAT_R8G8B8A8_UNORM), other);
    EXPECT_EQ(log->Count("HUD draws in R8G8B8A8Unorm drawn at full size too (layer B8G8R8A8Unorm)"),
              1u);
    // This format has 64-bit texels and the target 32-bit ones, so no view is possible and null is
    // the answer.
    EXPECT_EQ(up->HudColorView(VK_FORMAT_R16G16B16A16_SFLOAT), VK_NULL_HANDLE);
    // The composite image is not a HUD target; the frame's work is finished for the teardown.
    up->output_ready = false;
}

TEST_F(UpscaleOnDevice, TheOutputSizeDecidesUpscalingRefitsOnceAndRetiresAfterSixteenFrames) {
    GetUpscalerState().dlss_ready = true;
    auto& exchange = GetUpscaleExchange();
    // An output smaller than the render size needs no upscaling, so it stays off even though the
    // upscaler is ready. The larger output that follows turns it on.
    up->SetOutputSize(1280, 720, 1920, 1080);
    EXPECT_FALSE(exchange.upscale_on);
    up->SetOutputSize(2560, 1440, 1920, 1080);
    EXPECT_TRUE(exchange.upscale_on);
    EXPECT_TRUE(log->Contains("DLSS upscale: on (1920x1080 -> 2560x1440)"));
    up->SetOutputSize(1280, 720, 1920, 1080);
    EXPECT_TRUE(log->Contains("DLSS upscale: off (1920x1080 -> 1280x720)"));
    // Render size equal to the output: on, no bias without the switch.
    up->SetOutputSize(1920, 1080, 1920, 1080);
    EXPECT_TRUE(exchange.upscale_on);
    EXPECT_EQ(exchange.scene_lod_bias, 0.0f);
    // Very large outputs are made at most 7680 x 4320, the decision uses the real width.
    up->SetOutputSize(8000, 5000, 1920, 1080);
    EXPECT_EQ(up->WantedExtent().width, 7680u);
    EXPECT_EQ(up->WantedExtent().height, 4320u);

    refits.clear();
    // A size that changes with every call, as while a window is dragged, never settles and must
    // not cause a refit.
    for (int i = 0; i < 40; ++i) {
        up->SetOutputSize(i % 2 ? 1280 : 1281, 720, 640, 360);
    }
    EXPECT_TRUE(refits.empty());
    // The first call brings the new width and thirty more repeat it. The check runs before each
    // call, so the refit is expected from the 31st and no sooner.
    for (int i = 0; i < 31; ++i) {
        EXPECT_TRUE(refits.empty()) << i;
        up->SetOutputSize(1600, 900, 640, 360);
    }
    EXPECT_EQ(refits, std::vector<u32>{1600});
    // The same size held for longer must not ask again.
    for (int i = 0; i < 10; ++i) {
        up->SetOutputSize(1600, 900, 640, 360);
    }
    EXPECT_EQ(refits.size(), 1u);

    // Images replaced at frame N go with the call that makes the count N + 16.
    up->SetOutputSize(64, 32, 32, 16);
    up->AcquireOutput(scheduler->CommandBuffer());
    // The new size replaces the images only when the output is next acquired. Two images of the
    // old size then wait for their release.
    up->SetOutputSize(48, 24, 32, 16);
    up->AcquireOutput(scheduler->CommandBuffer());
    EXPECT_EQ(up->RetiredCount(), 2u);
    EXPECT_EQ(up->ImageExtent().width, 48u);
    // Frames are submitted between prepared frames.
    Finish();
    // Fifteen more calls still keep the old images and the sixteenth releases them. The wait above
    // matters because the commands recorded with those images must have completed before they are
    // destroyed.
    for (int i = 0; i < 15; ++i) {
        up->SetOutputSize(48, 24, 32, 16);
    }
    EXPECT_EQ(up->RetiredCount(), 2u);
    up->SetOutputSize(48, 24, 32, 16);
    EXPECT_EQ(up->RetiredCount(), 0u);
}

TEST_F(UpscaleOnDevice, ALodBiasFollowsTheRenderToOutputRatioWhenSwitchedOn) {
    // The bias is log2(render width / output width) rounded to the nearest sixteenth: 1920 / 2560
    // gives -0.415, which becomes -7/16 = -0.4375, and 1280 / 1920 gives -0.585, which becomes
    // -9/16 = -0.5625.
    EXPECT_EQ(DlssUpscale::LodBias(1280, 2560), -1.0f);
    EXPECT_EQ(DlssUpscale::LodBias(1920, 2560), -0.4375f);
    EXPECT_EQ(DlssUpscale::LodBias(1280, 1920), -0.5625f);
    EXPECT_EQ(DlssUpscale::LodBias(1920, 1920), 0.0f);
    // One group covers 8 x 8 pixels and a partial group counts as a whole one: 1921 / 8 = 240.1
    // gives 241 and 1081 / 8 = 135.1 gives 136. Rounding down would leave the last column and row
    // unwritten.
    const auto groups = DlssUpscale::CompositeGroups(1921, 1081);
    EXPECT_EQ(groups[0], 241u);
    EXPECT_EQ(groups[1], 136u);
}

TEST_F(UpscaleOnDevice, TheFfxLookupFindsCoreNamesAndReportsAMissingOneOnce) {
    const VkDevice device = Device();
    Fsr3::KeepInstance(static_cast<VkInstance>(instance->GetInstance()));
    EXPECT_NE(Fsr3::GetDeviceProcAddr(device, "vkCmdDispatch"), nullptr);
    // A promoted extension's name falls back to the core one.
    EXPECT_NE(Fsr3::GetDeviceProcAddr(device, "vkCmdPipelineBarrier2KHR"), nullptr);
    // This function works on a physical device, so vkGetDeviceProcAddr does not return it; the
    // lookup needs the instance kept above.
    EXPECT_NE(Fsr3::GetDeviceProcAddr(device, "vkGetPhysicalDeviceProperties2"), nullptr);
    // Asked twice on purpose: both calls return null, but the log may mention the name only once.
    EXPECT_EQ(Fsr3::GetDeviceProcAddr(device, "vkNoSuchFunctionKHR"), nullptr);
    EXPECT_EQ(Fsr3::GetDeviceProcAddr(device, "vkNoSuchFunctionKHR"), nullptr);
    EXPECT_EQ(log->Count("FSR 3: Vulkan function vkNoSuchFunctionKHR not available"), 1u);
    // The kept handle is not owned by the fixture and would otherwise still be there after the
    // suite has destroyed its instance.
    Fsr3::KeepInstance(VK_NULL_HANDLE);
}

} // namespace
} // namespace Render::Vk
