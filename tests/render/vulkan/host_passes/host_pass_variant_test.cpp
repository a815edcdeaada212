// The passes' variants on the device. The sRGB steps of the final copy and of the
// anti-aliasing blend against the device's own sRGB formats: 8-bit pictures decoded and encoded
// by the passes' shaders give the codes that the device's _SRGB formats give when they decode (a
// blit into floats), the blend's mix is taken in that linear light, and the result encoded (a
// blit into an _SRGB image). The sun shafts' march as the effects choice of the process makes it
// (in a run with VANTOR_EFFECTS=enhanced).

#include <algorithm>
#include <cmath>
#include <random>
#include "host_pass_device_fixture.h"

namespace Render::Vk::HostPassTest {
namespace {

constexpr u32 W = 64, H = 32;
constexpr u32 Bilinear = 5u << 20;

class VariantDevice : public HostPassDevice {
protected:
    void SetUp() override {
        HostPassDevice::SetUp();
        if (!scheduler) {
            return;
        }
        std::mt19937 random{20261228};
        codes.resize(std::size_t{W} * H * 4);
        for (u8& code : codes) {
            code = static_cast<u8>(random());
        }
        // Every code once in the first four rows' red channels.
        for (u32 i = 0; i < 256; ++i) {
            codes[std::size_t{i} * 4] = static_cast<u8>(i);
        }
    }

    /// An 8-bit image of four channels holding `bytes`.
    Image& MakeBytes(VkFormat format, const std::vector<u8>& bytes) {
        Image& image = MakeImage(format, W, H);
        std::vector<float> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        Upload(image, words);
        return image;
    }

    std::vector<u8> DownloadBytes(Image& image) {
        const std::vector<float> words = Download(image);
        std::vector<u8> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    }

    /// The device's conversion of the whole of `source` into `target` (same size).
    void Blit(Image& source, Image& target) {
        scheduler->EndRendering();
        runtime->TransitionImage(source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        runtime->TransitionImage(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        runtime->FlushBarriers();
        const VkImageBlit region{{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 {{0, 0, 0}, {static_cast<s32>(W), static_cast<s32>(H), 1}},
                                 {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 {{0, 0, 0}, {static_cast<s32>(W), static_cast<s32>(H), 1}}};
        Dispatch().vkCmdBlitImage(
            scheduler->CommandBuffer(), source.Handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            target.Handle(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
    }

    /// The device's linear values of the codes (an _SRGB image blitted into floats).
    std::vector<float> DeviceDecode(const std::vector<u8>& bytes) {
        Image& encoded = MakeBytes(VK_FORMAT_R8G8B8A8_SRGB, bytes);
        Image& linear = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
        Blit(encoded, linear);
        return Download(linear);
    }

    /// The device's codes of linear values (floats blitted into an _SRGB image).
    std::vector<u8> DeviceEncode(const std::vector<float>& linear_texels) {
        Image& linear = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
        Upload(linear, linear_texels);
        Image& encoded = MakeImage(VK_FORMAT_R8G8B8A8_SRGB, W, H);
        Blit(linear, encoded);
        return DownloadBytes(encoded);
    }

    /// Colour channels within one code of each other, at least `exact_share` of them equal;
    /// alpha not compared.
    static void ExpectCodes(const std::vector<u8>& got, const std::vector<u8>& want,
                            double exact_share) {
        ASSERT_EQ(got.size(), want.size());
        u32 misses = 0, exact = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i % 4 == 3) {
                continue;
            }
            const int d = std::abs(int{got[i]} - int{want[i]});
            exact += d == 0;
            if (d > 1 && ++misses <= 5) {
                ADD_FAILURE() << "texel " << i / 4 % W << "," << i / 4 / W << " channel " << i % 4
                              << ": " << int{got[i]} << ", the device's " << int{want[i]};
            }
        }
        EXPECT_EQ(misses, 0u);
        EXPECT_GE(static_cast<double>(exact), exact_share * static_cast<double>(got.size()) * 0.75);
    }

    std::vector<u8> codes;
};

TEST_F(VariantDevice, FinalCopyRoundTripsEveryCodeAsTheSrgbFormatsDo) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    Image& picture = MakeBytes(VK_FORMAT_R8G8B8A8_UNORM, codes);
    Image& target = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, W, H);
    images.inputs[0] = &picture;
    images.target = &target;
    // Format 10 (8_8_8_8), unorm, the standard order.
    SetTarget(W, H, 10, 0, 0);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunFinalCopy(&context, &draw)) << log->Lines().back().text;
    const std::vector<u8> got = DownloadBytes(target);
    // The round trip gives back nearly every code, as the device's does.
    ExpectCodes(got, DeviceEncode(DeviceDecode(codes)), 0.99);
    for (std::size_t i = 3; i < got.size(); i += 4) {
        ASSERT_EQ(got[i], 255) << "alpha is 1";
    }
}

TEST_F(VariantDevice, AaBlendMixesInTheLinearLightOfTheSrgbFormats) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    SetVertexStep(W, H);
    vs.pgm_hash = 0xb9758f18;
    ps.pgm_hash = 0x947b9a11;
    std::vector<u32> constants(18, 0);
    constants[16] = std::bit_cast<u32>(1.0f / W);
    constants[17] = std::bit_cast<u32>(1.0f / H);
    SetShaderInputs(3, constants);
    ps.samplers.clear();
    for (const u32 word2 : {Bilinear, 0u, Bilinear}) {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::WordByWord;
        sampler.inline_words = {0x12, 0, word2, 0};
        ps.samplers.push_back(sampler);
    }
    // Every pixel weighs its upper and lower neighbours alike (a blend along the column):
    // both samples fall on texel centres, half each.
    std::vector<float> weights(std::size_t{W} * H * 4, 0.0f);
    for (std::size_t i = 0; i < weights.size(); i += 4) {
        weights[i] = 1.0f;
        weights[i + 1] = 1.0f;
    }
    Image& weight_image = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, W, H);
    Upload(weight_image, weights);
    Image& motion = MakeImage(VK_FORMAT_R16G16_SFLOAT, W, H);
    Upload(motion, std::vector<float>(std::size_t{W} * H, 0.0f));
    Image& colour = MakeBytes(VK_FORMAT_R8G8B8A8_UNORM, codes);
    Image& target = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, W, H);
    Image& speed = MakeImage(VK_FORMAT_R16_SFLOAT, W, H);
    images.inputs = {&weight_image, &motion, &colour};
    images.target = &target;
    images.target1 = &speed;
    SetTarget(W, H, 10, 0, 0);
    const u32 cb1 = Regs::ColorTarget(1);
    (*regs)[cb1] = 0x2f4000;
    (*regs)[cb1 + 4] = (2u << 2) | (7u << 8);
    extents[1] = W | (H << 16);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunAaBlend(&context, &draw)) << log->Lines().back().text;
    const std::vector<u8> got = DownloadBytes(target);

    // The device's linear light, mixed half and half (rows clamped at the edges).
    const std::vector<float> linear = DeviceDecode(codes);
    std::vector<float> mixed(linear.size(), 0.0f);
    for (u32 y = 0; y < H; ++y) {
        const u32 above = y == 0 ? 0 : y - 1;
        const u32 below = y + 1 == H ? H - 1 : y + 1;
        for (u32 x = 0; x < W; ++x) {
            for (u32 c = 0; c < 3; ++c) {
                mixed[(std::size_t{y} * W + x) * 4 + c] =
                    0.5f * linear[(std::size_t{below} * W + x) * 4 + c] +
                    0.5f * linear[(std::size_t{above} * W + x) * 4 + c];
            }
        }
    }
    // Mixes fall anywhere between codes: the two encoders round some of them apart.
    ExpectCodes(got, DeviceEncode(mixed), 0.75);
}

/// The sun shafts' value at a pixel centre over a depth of one value everywhere (visibility
/// `vis`), as the march is described: 16 samples of 0.06 of the way to the sun and the game's
/// noise, or 48 of 0.02 and the interleaved gradient noise. `ill` is set where the noise lies
/// too near its wrap for a float computed elsewhere to agree.
float SunShaftsAt(u32 x, u32 y, bool enhanced, const std::array<float, 12>& f, float vis,
                  bool& ill) {
    const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
    const float u = fx * f[0], v = fy * f[1];
    float n;
    if (enhanced) {
        const double inner = std::fmod(
            static_cast<double>(fx) * 0.06711056 + static_cast<double>(fy) * 0.00583715, 1.0);
        const double outer = 52.982918 * inner;
        n = static_cast<float>(outer - std::floor(outer));
        ill = std::abs(outer - std::round(outer)) < 2e-3;
    } else {
        const double a = 0.15915494 * (fy * 78.233 + 12.9898 * fx);
        const double h = 43758.547 * std::sin(6.2831855 * (a - std::floor(a)));
        n = static_cast<float>(h - std::floor(h));
        ill = std::abs(h - std::round(h)) < 2e-2;
    }
    const u32 samples = enhanced ? 48 : 16;
    const float sun_x = f[5], sun_y = f[6], aspect = f[7], falloff = f[8];
    float step_x = -u * 0.06f + sun_x * 0.06f, step_y = -v * 0.06f + sun_y * 0.06f;
    if (enhanced) {
        step_x /= 3.0f;
        step_y /= 3.0f;
    }
    float px = step_x * n + u, py = step_y * n + v;
    double sum = 0.0;
    for (u32 i = 0; i < samples; ++i) {
        if (i != 0) {
            px += step_x;
            py += step_y;
        }
        const float ox = px - std::clamp(std::max(0.0f, px), 0.0f, 1.0f);
        const float oy = py - std::clamp(std::max(0.0f, py), 0.0f, 1.0f);
        const float edge = 1000.0f * -(oy * oy + ox * ox) + 1.0f;
        const float dx = -aspect * px + aspect * sun_x;
        const float dy = sun_y - py;
        const float near = -falloff * (dy * dy + dx * dx) + 1.0f;
        sum += std::clamp(near, 0.0f, 1.0f) * (vis * std::clamp(edge, 0.0f, 1.0f));
    }
    return static_cast<float>(enhanced ? sum / 48.0 : 0.0625 * sum);
}

TEST_F(VariantDevice, EnhancedSunShaftsTake48SamplesOfAThirdOfTheStep) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    // The game's noise (a sine scaled by 43758) cannot be followed from here to the device's
    // last bits; the enhanced noise can, away from its wrap.
    if (EnhancedEffects() != 1) {
        GTEST_SKIP() << "runs with VANTOR_EFFECTS=enhanced";
    }
    constexpr u32 SW = 64, SH = 36;
    ps.pgm_hash = 0x4aa7c29f;
    // One depth everywhere (one visibility), the sun off the screen's right edge and a falloff:
    // each sample's weight follows its place, so the number of samples and their step show.
    const f32 bias = 0.2f, scale = 0.6f, cut = 1.2f, range = 0.5f;
    const f32 sun_x = 1.1f, sun_y = 0.3f, aspect = 1.7f, falloff = 0.8f;
    const std::vector<u32> constants{std::bit_cast<u32>(bias),   std::bit_cast<u32>(scale),
                                     std::bit_cast<u32>(sun_x),  std::bit_cast<u32>(sun_y),
                                     std::bit_cast<u32>(aspect), std::bit_cast<u32>(falloff),
                                     std::bit_cast<u32>(cut),    std::bit_cast<u32>(range)};
    SetShaderInputs(1, constants);
    Shader::SamplerResource sampler{};
    sampler.source = Shader::SharpSource::WordByWord;
    sampler.inline_words = {0x12, 0, 0, 0};
    ps.samplers.assign(1, sampler);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, SW, SH);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, SW, SH);
    Upload(depth, std::vector<f32>(std::size_t{SW} * SH, 0.5f));
    images.inputs[0] = &depth;
    images.target = &target;
    SetTarget(SW, SH, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunSunShafts(&context, &draw)) << log->Lines().back().text;
    const std::vector<f32> got = Download(target);

    const bool enhanced = true;
    const f32 vis = std::clamp(range * (1.0f / (scale * 0.5f + bias)) - cut * range, 0.0f, 1.0f);
    std::array<float, 12> f{};
    f[0] = 1.0f / SW;
    f[1] = 1.0f / SH;
    f[5] = sun_x;
    f[6] = sun_y;
    f[7] = aspect;
    f[8] = falloff;
    u32 misses = 0, compared = 0, other_differs = 0;
    for (u32 y = 0; y < SH; ++y) {
        for (u32 x = 0; x < SW; ++x) {
            bool ill = false, other_ill = false;
            const float want = SunShaftsAt(x, y, enhanced, f, vis, ill);
            const float other = SunShaftsAt(x, y, !enhanced, f, vis, other_ill);
            if (ill) {
                continue;
            }
            ++compared;
            const float value = got[(std::size_t{y} * SW + x) * 4];
            if (std::abs(value - want) > 2e-4f && ++misses <= 5) {
                ADD_FAILURE() << x << "," << y << ": " << value << ", expected " << want;
            }
            other_differs += !other_ill && std::abs(other - want) > 1e-3f;
        }
    }
    EXPECT_EQ(misses, 0u);
    EXPECT_GT(compared, SW * SH * 9 / 10);
    // The other variant would give another picture.
    EXPECT_GT(other_differs, SW * SH / 2);
}

TEST_F(VariantDevice, EnhancedBloomBrightAddsHalfwayTapsAndWarmsSaturatedLight) {
    if (!scheduler) {
        GTEST_SKIP() << *why;
    }
    if (EnhancedEffects() != 1) {
        GTEST_SKIP() << "runs with VANTOR_EFFECTS=enhanced";
    }
    const Reference r = Reference::Load("bloom_bright_enhanced");
    ASSERT_EQ(r.inputs.size(), 2u);
    ASSERT_EQ(std::bit_cast<f32>(r.PushWord(26)), 1.0f);
    ps.pgm_hash = 0x87ad72dc;
    // Taps at dwords 0-1, 4-5, 8-9, 12-13; rows of three at 16, 20, .. 32.
    std::vector<u32> constants(36, 0);
    for (u32 tap = 0; tap < 4; ++tap) {
        constants[4 * tap] = r.PushWord(3 + 2 * tap);
        constants[4 * tap + 1] = r.PushWord(4 + 2 * tap);
    }
    for (u32 row = 0; row < 5; ++row) {
        for (u32 k = 0; k < 3; ++k) {
            constants[16 + 4 * row + k] = r.PushWord(11 + 3 * row + k);
        }
    }
    SetShaderInputs(2, constants);
    // Compare "less" against the reference 0; the frame read by the nearest texel.
    Shader::SamplerResource sampler{};
    sampler.source = Shader::SharpSource::WordByWord;
    sampler.inline_words = {1u << 12, 0, 0, 0};
    ps.samplers.assign(1, sampler);
    Image& depth = MakeImage(VK_FORMAT_D32_SFLOAT, r.inputs[0].width, r.inputs[0].height);
    Image& frame = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.inputs[1].width, r.inputs[1].height);
    Image& target = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, r.width, r.height);
    Upload(depth, r.inputs[0].texels);
    Upload(frame, r.inputs[1].texels);
    images.inputs = {&depth, &frame};
    images.target = &target;
    SetTarget(r.width, r.height, 14, 7, 1);
    const HostPassDraw draw = Draw();
    ASSERT_TRUE(RunBloomBright(&context, &draw)) << log->Lines().back().text;
    ExpectMatches(r, Download(target));
}

} // namespace
} // namespace Render::Vk::HostPassTest
