// FSR 1 on the CPU device with synchronisation validation: both passes follow a CPU model of
// the algorithm, a flat picture stays flat, an edge stays monotonic and in its range, RCAS at
// attenuation 0 sharpens more than at 2, and a new output size remakes the images without a
// message. The post-processing pass that follows it
// in every frame: HDR output is the source unchanged, and its sharpening stays within the
// neighbourhood's range widened by 15 % of its spread.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/host_passes/fsr_pass.h"
#include "render/vulkan/host_passes/post_processing_pass.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_test_device.h"

namespace Render::Vk {
namespace {

float HalfToFloat(u16 h) {
    const u32 sign = (h >> 15) & 1;
    const u32 exponent = (h >> 10) & 0x1F;
    const u32 mantissa = h & 0x3FF;
    float value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa ? NAN : INFINITY;
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}

/// FSR 1 worked out on the CPU in double precision from the published description of its two
/// passes: the reference the shaders are held to. The algorithm's own fast reciprocals are
/// part of it (they move an edge's result by up to 11 steps of 255 from exact division).
struct Rgb {
    double c[3];
};

float FromBits(u32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}
u32 Bits(double value) {
    const float f = static_cast<float>(value);
    u32 bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}
/// The algorithm's low-precision reciprocal and reciprocal square root: one integer
/// subtraction on the single-precision bits.
double LowRcp(double a) {
    return FromBits(0x7EF07EBBu - Bits(a));
}
double LowRsqrt(double a) {
    return FromBits(0x5F347D74u - (Bits(a) >> 1));
}
/// Its medium-precision reciprocal: the same start and one Newton step.
double MediumRcp(double a) {
    const double b = FromBits(0x7EF19FFFu - Bits(a));
    return b * (-b * a + 2.0);
}

class FsrModel {
public:
    FsrModel(u32 width_, u32 height_, std::vector<Rgb> texels_)
        : width{static_cast<int>(width_)}, height{static_cast<int>(height_)},
          texels{std::move(texels_)} {}

    /// A texel; positions past the edge take the edge's (the clamping sampler's rule).
    const Rgb& At(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return texels[static_cast<std::size_t>(y) * width + x];
    }

    /// Edge-adaptive upsampling: for each output pixel the 12 texels around its position
    /// are weighted by a Lanczos-2 shape turned along the local edge and stretched across it,
    /// and the result is kept within the four nearest texels' range.
    std::vector<Rgb> Easu(u32 out_w, u32 out_h) const {
        std::vector<Rgb> out;
        const double sx = static_cast<double>(width) / out_w;
        const double sy = static_cast<double>(height) / out_h;
        for (u32 oy = 0; oy < out_h; ++oy) {
            for (u32 ox = 0; ox < out_w; ++ox) {
                out.push_back(EasuPixel((ox + 0.5) * sx - 0.5, (oy + 0.5) * sy - 0.5));
            }
        }
        return out;
    }

    /// Contrast-adaptive sharpening of a picture: each pixel takes a negative lobe of its four
    /// neighbours, as large as it can be without leaving the range 0 to 1 for any channel,
    /// at most 3/16, scaled by 2^-attenuation.
    std::vector<Rgb> Rcas(double attenuation) const {
        const double sharpness = std::exp2(-attenuation);
        std::vector<Rgb> out;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Rgb& b = At(x, y - 1);
                const Rgb& d = At(x - 1, y);
                const Rgb& e = At(x, y);
                const Rgb& f = At(x + 1, y);
                const Rgb& h = At(x, y + 1);
                double lobe = -1e300;
                for (int c = 0; c < 3; ++c) {
                    const double mn = std::min({b.c[c], d.c[c], f.c[c], h.c[c]});
                    const double mx = std::max({b.c[c], d.c[c], f.c[c], h.c[c]});
                    // The lobe at which the darkest result reaches 0, and the brightest 1.
                    const double hit_min = mx > 0 ? std::min(mn, e.c[c]) / (4.0 * mx) : 0.0;
                    const double hit_max = (1.0 - std::max(mx, e.c[c])) / (4.0 * mn - 4.0);
                    lobe = std::max(lobe, std::max(-hit_min, hit_max));
                }
                lobe = std::max(-(0.25 - 1.0 / 16.0), std::min(lobe, 0.0)) * sharpness;
                const double weight = MediumRcp(4.0 * lobe + 1.0);
                Rgb result;
                for (int c = 0; c < 3; ++c) {
                    result.c[c] =
                        (lobe * (b.c[c] + d.c[c] + f.c[c] + h.c[c]) + e.c[c]) * weight;
                }
                out.push_back(result);
            }
        }
        return out;
    }

private:
    /// Twice the luma, the quantity the edge analysis looks at.
    double Luma(int x, int y) const {
        const Rgb& t = At(x, y);
        return 0.5 * t.c[0] + t.c[1] + 0.5 * t.c[2];
    }

    Rgb EasuPixel(double px, double py) const {
        const int fx = static_cast<int>(std::floor(px));
        const int fy = static_cast<int>(std::floor(py));
        const double ax = px - fx;
        const double ay = py - fy;
        // The edge direction and length, each of the four nearest texels looking at its
        // horizontal and vertical neighbours, weighted bilinearly.
        double dir_x = 0, dir_y = 0, len = 0;
        const auto corner = [&](int cx, int cy, double w) {
            cx += fx;
            cy += fy;
            const double centre = Luma(cx, cy);
            const auto axis = [&](double before, double after, double& dir) {
                const double span = after - before;
                const double steepest =
                    std::max(std::abs(after - centre), std::abs(centre - before));
                dir += span * w;
                // No slope either side means no span: no length.
                const double ratio =
                    steepest > 0 ? std::clamp(std::abs(span) * LowRcp(steepest), 0.0, 1.0) : 0.0;
                len += ratio * ratio * w;
            };
            axis(Luma(cx - 1, cy), Luma(cx + 1, cy), dir_x);
            axis(Luma(cx, cy - 1), Luma(cx, cy + 1), dir_y);
        };
        corner(0, 0, (1 - ax) * (1 - ay));
        corner(1, 0, ax * (1 - ay));
        corner(0, 1, (1 - ax) * ay);
        corner(1, 1, ax * ay);
        const double dir_length2 = dir_x * dir_x + dir_y * dir_y;
        if (dir_length2 < 1.0 / 32768.0) {
            dir_x = 1.0; // no edge to speak of: along x
        } else {
            const double r = LowRsqrt(dir_length2);
            dir_x *= r;
            dir_y *= r;
        }
        len = (0.5 * len) * (0.5 * len);
        const double stretch =
            (dir_x * dir_x + dir_y * dir_y) * LowRcp(std::max(std::abs(dir_x), std::abs(dir_y)));
        const double len_x = 1.0 + (stretch - 1.0) * len;
        const double len_y = 1.0 - 0.5 * len;
        const double lobe = 0.5 + (0.25 - 0.04 - 0.5) * len;
        const double clip = LowRcp(lobe);

        constexpr int Taps[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                     {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
        double sum[3] = {0, 0, 0};
        double weights = 0;
        for (const auto& [tx, ty] : Taps) {
            const double ox = tx - ax;
            const double oy = ty - ay;
            const double vx = (ox * dir_x + oy * dir_y) * len_x;
            const double vy = (-ox * dir_y + oy * dir_x) * len_y;
            const double d2 = std::min(vx * vx + vy * vy, clip);
            const double base = (2.0 / 5.0 * d2 - 1.0) * (2.0 / 5.0 * d2 - 1.0);
            const double w = (25.0 / 16.0 * base - (25.0 / 16.0 - 1.0)) * (lobe * d2 - 1.0) *
                             (lobe * d2 - 1.0);
            const Rgb& t = At(fx + tx, fy + ty);
            for (int c = 0; c < 3; ++c) {
                sum[c] += w * t.c[c];
            }
            weights += w;
        }
        Rgb result;
        for (int c = 0; c < 3; ++c) {
            const double near[] = {At(fx, fy).c[c], At(fx + 1, fy).c[c], At(fx, fy + 1).c[c],
                                   At(fx + 1, fy + 1).c[c]};
            result.c[c] = std::clamp(sum[c] / weights, *std::min_element(near, near + 4),
                                     *std::max_element(near, near + 4));
        }
        return result;
    }

    int width;
    int height;
    std::vector<Rgb> texels;
};

class FsrOnDevice : public Test::RuntimeDevice {
protected:
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        MemoryAllocator::Allocation* memory = nullptr;
        VkImageView view = VK_NULL_HANDLE;
    };

    void TearDown() override {
        if (!IsSkipped()) {
            Finish();
            fsr.reset();
            for (auto& [image, memory, view] : made) {
                Dispatch().vkDestroyImageView(Device(), view, nullptr);
                instance->GetAllocator().DestroyImage(image, memory);
            }
            for (auto& [buffer, memory] : buffers) {
                instance->GetAllocator().DestroyBuffer(buffer, memory);
            }
        }
        RuntimeDevice::TearDown();
    }
    VkDevice Device() const { return static_cast<VkDevice>(instance->GetDevice()); }

    /// A grey picture (one value per pixel, RGB equal) in shader-read-only layout.
    VkImageView Input(u32 width, u32 height, const std::vector<u8>& grey) {
        std::vector<u8> rgba(grey.size() * 4);
        for (std::size_t i = 0; i < grey.size(); ++i) {
            rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = grey[i];
            rgba[4 * i + 3] = 255;
        }
        return InputRgba(width, height, rgba);
    }

    /// A picture of RGBA8 texels in shader-read-only layout.
    VkImageView InputRgba(u32 width, u32 height, const std::vector<u8>& rgba) {
        Image img;
        VkImageCreateInfo info = Render::Vk::Test::Image2D(VK_FORMAT_R8G8B8A8_UNORM, width, height,
                                               VK_IMAGE_USAGE_SAMPLED_BIT |
                                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        Check(instance->GetAllocator().CreateImage(info, {}, &img.image, &img.memory), "image");
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = img.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(Dispatch().vkCreateImageView(Device(), &view, nullptr, &img.view), "view");
        auto [buffer, mapped] = HostBuffer(rgba.size());
        std::memcpy(mapped, rgba.data(), rgba.size());
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Barrier(cmd, img.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        Dispatch().vkCmdCopyBufferToImage(cmd, buffer, img.image,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        Barrier(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        made.push_back({img.image, img.memory, img.view});
        return img.view;
    }

    /// Runs the pass and reads the red channel of its output back (row after row).
    std::vector<float> Run(VkImageView input, u32 in_w, u32 in_h, u32 out_w, u32 out_h,
                           FsrSettings settings) {
        const std::vector<float> rgba = RunRgba(input, in_w, in_h, out_w, out_h, settings);
        std::vector<float> red(rgba.size() / 4);
        for (std::size_t i = 0; i < red.size(); ++i) {
            red[i] = rgba[4 * i];
        }
        return red;
    }

    /// Runs the pass and reads its output back, four channels a texel, row after row.
    std::vector<float> RunRgba(VkImageView input, u32 in_w, u32 in_h, u32 out_w, u32 out_h,
                               FsrSettings settings) {
        if (!fsr) {
            fsr = std::make_unique<FsrPass>();
            fsr->Create(Device(), instance->GetAllocator(), *scheduler, 2);
        }
        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        const VkImageView out = fsr->Render(cmd, input, in_w, in_h, out_w, out_h, settings, false);
        EXPECT_TRUE(fsr->Ran());
        EXPECT_NE(out, input);
        const VkImage image = fsr->LastOutputImage();
        const u64 bytes = u64{out_w} * out_h * 8;
        auto [buffer, mapped] = HostBuffer(bytes);
        Barrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {out_w, out_h, 1};
        Dispatch().vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer,
                                          1, &region);
        Barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &host;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
        Finish();
        std::vector<float> rgba(std::size_t{out_w} * out_h * 4);
        const auto* halves = static_cast<const u16*>(mapped);
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            rgba[i] = HalfToFloat(halves[i]);
        }
        return rgba;
    }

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
    void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT |
                                            VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
    }

    std::unique_ptr<FsrPass> fsr;
    std::vector<std::tuple<VkImage, MemoryAllocator::Allocation*, VkImageView>> made;
    std::vector<std::pair<VkBuffer, MemoryAllocator::Allocation*>> buffers;
};

TEST_F(FsrOnDevice, AFlatPictureStaysFlat) {
    const VkImageView in = Input(32, 18, std::vector<u8>(32 * 18, 128));
    const float want = 128.0f / 255.0f;
    for (const bool rcas : {false, true}) {
        SCOPED_TRACE(rcas ? "EASU and RCAS" : "EASU");
        const auto out = Run(in, 32, 18, 80, 45, {true, rcas, 0.0f});
        for (float v : out) {
            ASSERT_NEAR(v, want, 0.002f);
        }
    }
}

TEST_F(FsrOnDevice, AnEdgeStaysMonotonicAndWithinItsRangeWithoutSharpening) {
    // Dark left half, bright right half.
    std::vector<u8> grey(32 * 18);
    for (u32 i = 0; i < grey.size(); ++i) {
        grey[i] = (i % 32) < 16 ? 40 : 200;
    }
    const VkImageView in = Input(32, 18, grey);
    const auto out = Run(in, 32, 18, 64, 36, {true, false, 0.0f});
    for (u32 y = 0; y < 36; ++y) {
        for (u32 x = 1; x < 64; ++x) {
            ASSERT_GE(out[y * 64 + x] + 0.002f, out[y * 64 + x - 1]) << x << "," << y;
        }
        EXPECT_NEAR(out[y * 64], 40.0f / 255.0f, 0.002f);
        EXPECT_NEAR(out[y * 64 + 63], 200.0f / 255.0f, 0.002f);
    }
}

TEST_F(FsrOnDevice, NoAttenuationSharpensMoreThanTwoStops) {
    std::vector<u8> grey(32 * 18);
    for (u32 i = 0; i < grey.size(); ++i) {
        grey[i] = (i % 32) < 16 ? 60 : 180;
    }
    const VkImageView in = Input(32, 18, grey);
    // The step's contrast across the edge (rows are alike): what sharpening raises.
    const auto contrast = [](const std::vector<float>& out) {
        return out[10 * 64 + 33] - out[10 * 64 + 30];
    };
    const float sharp = contrast(Run(in, 32, 18, 64, 36, {true, true, 0.0f}));
    const float soft = contrast(Run(in, 32, 18, 64, 36, {true, true, 2.0f}));
    EXPECT_GT(sharp, soft + 0.001f);
}

// Both passes against the CPU model on a picture of edges in several directions, smooth
// gradients and noise, at a fractional and at a whole scale: EASU within half a step of 255
// per channel, RCAS (which reads EASU's half floats) within one and a half; on average within
// a tenth of a step and half a step.
TEST_F(FsrOnDevice, BothPassesFollowTheCpuModel) {
    constexpr u32 W = 24, H = 16;
    std::vector<u8> rgba(W * H * 4);
    std::vector<Rgb> texels;
    u32 state = 777;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = static_cast<int>(state >> 28) - 8;
            const bool diagonal = 2 * x + 3 > 3 * y;
            const bool vertical = x > 15;
            const int values[3] = {(diagonal ? 200 : 50) + noise,
                                   (vertical ? 60 : 180) + static_cast<int>(4 * y) / 2,
                                   20 + static_cast<int>(9 * x)};
            Rgb t;
            for (int c = 0; c < 3; ++c) {
                const u8 code = static_cast<u8>(std::clamp(values[c], 10, 245));
                rgba[(y * W + x) * 4 + c] = code;
                t.c[c] = code / 255.0;
            }
            rgba[(y * W + x) * 4 + 3] = 255;
            texels.push_back(t);
        }
    }
    const VkImageView in = InputRgba(W, H, rgba);
    const FsrModel model{W, H, texels};
    for (const auto& [out_w, out_h] : {std::pair{40u, 27u}, {48u, 32u}}) {
        const std::vector<Rgb> easu = model.Easu(out_w, out_h);
        const std::vector<Rgb> rcas = FsrModel{out_w, out_h, easu}.Rcas(0.25);
        for (const bool use_rcas : {false, true}) {
            SCOPED_TRACE(testing::Message() << out_w << "x" << out_h << (use_rcas ? " RCAS" : ""));
            const std::vector<float> got =
                RunRgba(in, W, H, out_w, out_h, {true, use_rcas, 0.25f});
            const std::vector<Rgb>& want = use_rcas ? rcas : easu;
            double worst = 0, total = 0;
            std::size_t worst_at = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                for (int c = 0; c < 3; ++c) {
                    const double off = std::abs(got[4 * i + c] - want[i].c[c]);
                    total += off;
                    if (off > worst) {
                        worst = off;
                        worst_at = i;
                    }
                }
                ASSERT_EQ(got[4 * i + 3], 1.0f);
            }
            RecordProperty(fmt::format("worst_{}x{}_{}", out_w, out_h, use_rcas ? "rcas" : "easu"),
                           fmt::format("{:.3f}", worst * 255.0));
            EXPECT_LE(worst * 255.0, use_rcas ? 1.5 : 0.5)
                << "at " << worst_at % out_w << "," << worst_at / out_w;
            EXPECT_LE(total / (3.0 * want.size()) * 255.0, use_rcas ? 0.5 : 0.1);
        }
    }
}

TEST_F(FsrOnDevice, ANewOutputSizeRemakesTheImagesQuietly) {
    const VkImageView in = Input(32, 18, std::vector<u8>(32 * 18, 90));
    for (const auto [w, h] : {std::pair{64u, 36u}, {48u, 27u}, {64u, 36u}, {96u, 54u}}) {
        const auto out = Run(in, 32, 18, w, h, {true, true, 0.25f});
        EXPECT_EQ(out.size(), std::size_t{w} * h);
        EXPECT_NEAR(out.back(), 90.0f / 255.0f, 0.002f);
    }
}

/// The post-processing pass drawing an RGBA8 picture into an RGBA8 target of its size.
class PostProcessingOnDevice : public FsrOnDevice {
protected:
    void TearDown() override {
        if (!IsSkipped()) {
            Finish();
            pass.reset();
        }
        FsrOnDevice::TearDown();
    }

    /// The target's RGBA8 texels after one pass over the picture.
    std::vector<u8> Run(VkImageView input, u32 width, u32 height,
                        const PostProcessingSettings& settings) {
        if (!pass) {
            pass = std::make_unique<PostProcessingPass>();
            pass->Create(Device(), VK_FORMAT_R8G8B8A8_UNORM);
        }
        Image img;
        const VkImageCreateInfo info = Render::Vk::Test::Image2D(
            VK_FORMAT_R8G8B8A8_UNORM, width, height,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        Check(instance->GetAllocator().CreateImage(info, {}, &img.image, &img.memory), "image");
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = img.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(Dispatch().vkCreateImageView(Device(), &view, nullptr, &img.view), "view");
        made.push_back({img.image, img.memory, img.view});

        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Barrier(cmd, img.image, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        pass->Render(cmd, input, {img.image, img.view, width, height}, settings);
        auto [buffer, mapped] = HostBuffer(u64{width} * height * 4);
        Barrier(cmd, img.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        Dispatch().vkCmdCopyImageToBuffer(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                          buffer, 1, &region);
        VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &host;
        Dispatch().vkCmdPipelineBarrier2(cmd, &dep);
        Finish();
        const auto* bytes = static_cast<const u8*>(mapped);
        return {bytes, bytes + std::size_t{width} * height * 4};
    }

    /// A picture whose texels differ from their neighbours by varied amounts: colours in the
    /// middle of the range (sharpening holds back next to 0 and 1), any alpha.
    static std::vector<u8> Noise(u32 width, u32 height) {
        std::vector<u8> rgba(std::size_t{width} * height * 4);
        u32 state = 12345;
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            state = state * 1103515245u + 12345u;
            const u32 random = state >> 23;
            rgba[i] = static_cast<u8>(i % 4 == 3 ? random : 90 + random % 81);
        }
        return rgba;
    }

    std::unique_ptr<PostProcessingPass> pass;
};

TEST_F(PostProcessingOnDevice, HdrOutputIsTheSourceUnchangedWhateverTheLook) {
    constexpr u32 W = 24, H = 16;
    const std::vector<u8> source = Noise(W, H);
    const VkImageView in = InputRgba(W, H, source);
    PostProcessingSettings settings;
    settings.gamma = 0.3f;
    settings.hdr = 1;
    settings.srgb_input = 1;
    g_color_grading_mode.store(2);
    g_sharpening_level.store(3);
    EXPECT_EQ(Run(in, W, H, settings), source);
    g_color_grading_mode.store(-1);
    g_sharpening_level.store(-1);
}

TEST_F(PostProcessingOnDevice, SharpeningStaysWithinTheWidenedNeighbourhoodRange) {
    constexpr u32 W = 24, H = 16;
    const std::vector<u8> source = Noise(W, H);
    const VkImageView in = InputRgba(W, H, source);
    // The pass takes its look from the chosen one, as the settings window sets it.
    const PostProcessingSettings settings;
    g_color_grading_mode.store(0);
    g_sharpening_level.store(0);
    const std::vector<u8> unsharpened = Run(in, W, H, settings);
    g_sharpening_level.store(3);
    const std::vector<u8> sharpened = Run(in, W, H, settings);

    const auto linear = [](u8 code) { return static_cast<double>(code) / 255.0; };
    const auto encode = [](double x) {
        return x < 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    };
    int changed = 0;
    for (u32 y = 1; y + 1 < H; ++y) {
        for (u32 x = 1; x + 1 < W; ++x) {
            for (u32 c = 0; c < 3; ++c) {
                const auto at = [&](u32 px, u32 py) {
                    return linear(source[(std::size_t{py} * W + px) * 4 + c]);
                };
                const double values[] = {at(x, y), at(x, y - 1), at(x, y + 1), at(x - 1, y),
                                         at(x + 1, y)};
                const double mn = *std::min_element(std::begin(values), std::end(values));
                const double mx = *std::max_element(std::begin(values), std::end(values));
                const double over = 0.15 * (mx - mn);
                const double low = 255.0 * encode(std::max(mn - over, 0.0));
                const double high = 255.0 * encode(std::min(mx + over, 1.0));
                const std::size_t i = (std::size_t{y} * W + x) * 4 + c;
                EXPECT_GE(sharpened[i] + 1.0, low) << x << "," << y << " channel " << c;
                EXPECT_LE(sharpened[i] - 1.0, high) << x << "," << y << " channel " << c;
                changed += std::abs(sharpened[i] - unsharpened[i]) > 2;
            }
        }
        EXPECT_EQ(sharpened[(std::size_t{y} * W) * 4 + 3], source[(std::size_t{y} * W) * 4 + 3])
            << "alpha is the source's";
    }
    EXPECT_GT(changed, 0) << "the noise is sharpened";

    // A flat picture (no contrast) is left as the plain pass draws it.
    const VkImageView flat = Input(W, H, std::vector<u8>(W * H, 150));
    const std::vector<u8> flat_sharpened = Run(flat, W, H, settings);
    g_sharpening_level.store(0);
    EXPECT_EQ(flat_sharpened, Run(flat, W, H, settings));
    g_color_grading_mode.store(-1);
    g_sharpening_level.store(-1);
}

} // namespace
} // namespace Render::Vk
