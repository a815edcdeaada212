// FSR 1 on the CPU device with synchronisation validation, in single and in half precision:
// both passes follow a CPU model of the algorithm, a flat picture stays flat (black and white
// included), an edge stays monotonic and in its range, RCAS at
// attenuation 0 sharpens more than at 2, and a new output size remakes the images without a
// message. The post-processing pass that follows it
// in every frame: HDR output is the source unchanged, and its sharpening stays within the
// neighbourhood's range widened by 15 % of its spread. RCAS drawing the frame itself draws the
// picture of RCAS and then that pass.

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

/// FSR 1 worked out on the CPU from the published description of its two passes: the
/// reference the shaders are held to. In double precision, with the algorithm's own fast
/// reciprocals (they move an edge's result by up to 11 steps of 255 from exact division); or in
/// binary16 arithmetic, every operation's result rounded to binary16 and the reciprocals made
/// on binary16 bits, to show how far that precision alone takes the algorithm.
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

/// The nearest binary16 value (ties to even), subnormals included; no overflow here.
double ToHalf(double x) {
    if (x == 0.0 || !std::isfinite(x)) {
        return x;
    }
    int e;
    std::frexp(x, &e);
    // 11 significant bits; below the normal range a fixed quantum of 2^-24.
    const double quantum = std::ldexp(1.0, std::max(e, -13) - 11);
    return std::nearbyint(x / quantum) * quantum;
}
/// The bits of a non-negative binary16 value.
u16 HalfBits(double h) {
    if (h == 0.0) {
        return 0;
    }
    int e;
    const double m = std::frexp(h, &e);
    const int biased = e + 14;
    if (biased <= 0) {
        return static_cast<u16>(std::ldexp(h, 24));
    }
    return static_cast<u16>((biased << 10) | (static_cast<u32>(std::ldexp(m, 11)) & 0x3FF));
}

class FsrModel {
public:
    FsrModel(u32 width_, u32 height_, std::vector<Rgb> texels_, bool half_ = false)
        : width{static_cast<int>(width_)}, height{static_cast<int>(height_)},
          texels{std::move(texels_)}, half{half_} {
        for (Rgb& t : texels) {
            for (double& c : t.c) {
                c = R(c);
            }
        }
    }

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
        const double sharpness = R(std::exp2(-attenuation));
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
                    // The lobe at which the darkest result reaches 0, and the brightest 1
                    // (a black or white ring would make them 0 / 0: no sharpening there).
                    const double hit_min = mx > 0 ? R(std::min(mn, e.c[c]) / R(4.0 * mx)) : 0.0;
                    const double hit_max = R(R(1.0 - std::max(mx, e.c[c])) /
                                             std::min(R(4.0 * mn - 4.0), -1.0 / 16384.0));
                    lobe = std::max(lobe, std::max(-hit_min, hit_max));
                }
                lobe = R(std::max(-(0.25 - 1.0 / 16.0), std::min(lobe, 0.0)) * sharpness);
                // Single precision divides exactly; binary16 keeps the one-step reciprocal.
                const double weight =
                    half ? MediumRcp(R(R(4.0 * lobe) + 1.0)) : 1.0 / (4.0 * lobe + 1.0);
                Rgb result;
                for (int c = 0; c < 3; ++c) {
                    double sum = R(R(lobe * b.c[c]) + R(lobe * d.c[c]));
                    sum = R(sum + R(lobe * h.c[c]));
                    sum = R(sum + R(lobe * f.c[c]));
                    result.c[c] = R(R(sum + e.c[c]) * weight);
                }
                out.push_back(result);
            }
        }
        return out;
    }

private:
    /// An operation's result as the precision keeps it.
    double R(double x) const { return half ? ToHalf(x) : x; }

    /// The algorithm's low-precision reciprocal and reciprocal square root: one integer
    /// subtraction on the bits.
    double LowRcp(double a) const {
        return half ? HalfToFloat(static_cast<u16>(0x7784 - HalfBits(R(a))))
                    : FromBits(0x7EF07EBBu - Bits(a));
    }
    double LowRsqrt(double a) const {
        return half ? HalfToFloat(static_cast<u16>(0x59A3 - (HalfBits(R(a)) >> 1)))
                    : FromBits(0x5F347D74u - (Bits(a) >> 1));
    }
    /// Its medium-precision reciprocal: the same start and one Newton step.
    double MediumRcp(double a) const {
        const double b = half ? HalfToFloat(static_cast<u16>(0x778D - HalfBits(R(a))))
                              : FromBits(0x7EF19FFFu - Bits(a));
        return R(b * R(R(-b * a) + 2.0));
    }

    /// Twice the luma, the quantity the edge analysis looks at.
    double Luma(int x, int y) const {
        const Rgb& t = At(x, y);
        return R(R(0.5 * t.c[2]) + R(R(0.5 * t.c[0]) + t.c[1]));
    }

    Rgb EasuPixel(double px, double py) const {
        const int fx = static_cast<int>(std::floor(px));
        const int fy = static_cast<int>(std::floor(py));
        // The position within the texel: single precision, then the arithmetic's.
        const double ax = R(static_cast<float>(px - fx));
        const double ay = R(static_cast<float>(py - fy));
        // The edge direction and length, each of the four nearest texels looking at its
        // horizontal and vertical neighbours, weighted bilinearly.
        double dir_x = 0, dir_y = 0, len = 0;
        const auto corner = [&](int cx, int cy, double w) {
            cx += fx;
            cy += fy;
            const double centre = Luma(cx, cy);
            const auto axis = [&](double before, double after, double& dir) {
                const double span = R(after - before);
                const double steepest =
                    std::max(std::abs(R(after - centre)), std::abs(R(centre - before)));
                dir = R(dir + R(span * w));
                // No slope either side means no span: no length.
                const double ratio =
                    steepest > 0 ? std::clamp(R(std::abs(span) * LowRcp(steepest)), 0.0, 1.0)
                                 : 0.0;
                len = R(len + R(R(ratio * ratio) * w));
            };
            axis(Luma(cx - 1, cy), Luma(cx + 1, cy), dir_x);
            axis(Luma(cx, cy - 1), Luma(cx, cy + 1), dir_y);
        };
        corner(0, 0, R(R(1 - ax) * R(1 - ay)));
        corner(1, 0, R(ax * R(1 - ay)));
        corner(0, 1, R(R(1 - ax) * ay));
        corner(1, 1, R(ax * ay));
        // Whether there is a direction at all is asked in single precision in both.
        const double dir_length2 = static_cast<float>(dir_x * dir_x + dir_y * dir_y);
        if (dir_length2 < 1.0 / 32768.0) {
            dir_x = 1.0; // no edge to speak of: along x
        } else {
            const double r = LowRsqrt(dir_length2);
            dir_x = R(dir_x * r);
            dir_y = R(dir_y * r);
        }
        len = R(R(0.5 * len) * R(0.5 * len));
        const double stretch = R(R(R(dir_x * dir_x) + R(dir_y * dir_y)) *
                                 LowRcp(std::max(std::abs(dir_x), std::abs(dir_y))));
        const double len_x = R(1.0 + R(R(stretch - 1.0) * len));
        const double len_y = R(1.0 - R(0.5 * len));
        const double lobe = R(0.5 + R(R(0.25 - 0.04 - 0.5) * len));
        const double clip = LowRcp(lobe);

        constexpr int Taps[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                     {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
        double sum[3] = {0, 0, 0};
        double weights = 0;
        for (const auto& [tx, ty] : Taps) {
            const double ox = R(tx - ax);
            const double oy = R(ty - ay);
            const double vx = R(R(R(ox * dir_x) + R(oy * dir_y)) * len_x);
            const double vy = R(R(R(-ox * dir_y) + R(oy * dir_x)) * len_y);
            const double d2 = std::min(R(R(vx * vx) + R(vy * vy)), clip);
            const double wb = R(R(2.0 / 5.0 * d2) - 1.0);
            const double wa = R(R(lobe * d2) - 1.0);
            const double w = R(R(R(25.0 / 16.0 * R(wb * wb)) - (25.0 / 16.0 - 1.0)) * R(wa * wa));
            const Rgb& t = At(fx + tx, fy + ty);
            for (int c = 0; c < 3; ++c) {
                sum[c] = R(sum[c] + R(w * t.c[c]));
            }
            weights = R(weights + w);
        }
        Rgb result;
        for (int c = 0; c < 3; ++c) {
            const double near[] = {At(fx, fy).c[c], At(fx + 1, fy).c[c], At(fx, fy + 1).c[c],
                                   At(fx + 1, fy + 1).c[c]};
            result.c[c] = std::clamp(R(sum[c] * R(1.0 / weights)),
                                     *std::min_element(near, near + 4),
                                     *std::max_element(near, near + 4));
        }
        return result;
    }

    int width;
    int height;
    std::vector<Rgb> texels;
    bool half;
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
                if (image) { // else a second view of an image listed before it
                    instance->GetAllocator().DestroyImage(image, memory);
                }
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
        if (!fsr || fsr->Half() != half) {
            Finish();
            fsr = std::make_unique<FsrPass>();
            fsr->Create(Device(), instance->GetAllocator(), *scheduler, 2, half);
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

    /// The precisions this device runs the passes in: single, and half where it has 16-bit
    /// shader arithmetic.
    std::vector<bool> Precisions() const {
        if (Fsr::HalfPrecision(instance->GetFeatures(), instance->GetVk12Features())) {
            return {false, true};
        }
        ADD_FAILURE() << "the CPU device offers 16-bit float and integer arithmetic";
        return {false};
    }

    bool half = false; ///< the precision the next run's pass is made for
    std::unique_ptr<FsrPass> fsr;
    std::vector<std::tuple<VkImage, MemoryAllocator::Allocation*, VkImageView>> made;
    std::vector<std::pair<VkBuffer, MemoryAllocator::Allocation*>> buffers;
};

// Black and white included: there a sharpening limit divides 0 by 0 unless it is kept from it.
// Without sharpening RCAS still scales by the algorithm's medium reciprocal of 1, which is
// 0.32 % low: a flat picture keeps its value within that and half a step.
TEST_F(FsrOnDevice, AFlatPictureStaysFlat) {
    for (const u8 value : {u8{0}, u8{128}, u8{255}}) {
        const VkImageView in = Input(32, 18, std::vector<u8>(32 * 18, value));
        const float want = value / 255.0f;
        const float tolerance = 0.002f + 0.0032f * want;
        for (const bool precision : Precisions()) {
            half = precision;
            for (const bool rcas : {false, true}) {
                SCOPED_TRACE(testing::Message() << int{value} << (half ? " half" : " single")
                                                << (rcas ? " EASU and RCAS" : " EASU"));
                const auto out = Run(in, 32, 18, 80, 45, {true, rcas, 0.0f});
                for (float v : out) {
                    ASSERT_NEAR(v, want, tolerance);
                }
            }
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
    for (const bool precision : Precisions()) {
        half = precision;
        SCOPED_TRACE(half ? "half" : "single");
        const auto out = Run(in, 32, 18, 64, 36, {true, false, 0.0f});
        for (u32 y = 0; y < 36; ++y) {
            for (u32 x = 1; x < 64; ++x) {
                ASSERT_GE(out[y * 64 + x] + 0.002f, out[y * 64 + x - 1]) << x << "," << y;
            }
            EXPECT_NEAR(out[y * 64], 40.0f / 255.0f, 0.002f);
            EXPECT_NEAR(out[y * 64 + 63], 200.0f / 255.0f, 0.002f);
        }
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
    for (const bool precision : Precisions()) {
        half = precision;
        SCOPED_TRACE(half ? "half" : "single");
        const float sharp = contrast(Run(in, 32, 18, 64, 36, {true, true, 0.0f}));
        const float soft = contrast(Run(in, 32, 18, 64, 36, {true, true, 2.0f}));
        EXPECT_GT(sharp, soft + 0.001f);
    }
}

/// How far a picture is from another, in steps of 255 per channel: at worst (and where) and on
/// average.
struct Distance {
    double worst = 0;
    double mean = 0;
    std::size_t worst_at = 0;
};
Distance Between(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
    Distance d;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const double off = 255.0 * std::abs(a[i].c[c] - b[i].c[c]);
            d.mean += off;
            if (off > d.worst) {
                d.worst = off;
                d.worst_at = i;
            }
        }
    }
    d.mean /= 3.0 * a.size();
    return d;
}

// Both passes against the CPU model on a picture of edges in several directions, smooth
// gradients and noise, at a fractional and at a whole scale, in each precision the device
// runs them in.
//
// Single precision: EASU within half a step of 255 per channel and a tenth on average (its
// output is rounded to binary16, at most a quarter step below 1; the rest of its arithmetic is
// far finer); RCAS, which reads EASU's binary16 output (a quarter step off) and amplifies a
// neighbourhood's differences by up to 1 + 4 x 3/16, within one and a half and half a step.
//
// Half precision: every operation rounds to 11 significant bits, so the error is the
// accumulated rounding of the whole computation rather than of its last step. The model run in
// binary16 arithmetic measures that accumulation on this very picture; the shader rounds as
// often but in its own order (and may fuse), so its own accumulation is of the same size with
// other signs: it is held to twice the model's binary16 distance from the double-precision
// result, at worst and on average, plus the single-precision bound for what both share.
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
    const FsrModel half_model{W, H, texels, true};
    for (const bool precision : Precisions()) {
        half = precision;
        const char* const name = half ? "half" : "single";
        for (const auto& [out_w, out_h] : {std::pair{40u, 27u}, {48u, 32u}}) {
            const std::vector<Rgb> easu = model.Easu(out_w, out_h);
            const std::vector<Rgb> rcas = FsrModel{out_w, out_h, easu}.Rcas(0.25);
            const std::vector<Rgb> half_easu = half_model.Easu(out_w, out_h);
            const std::vector<Rgb> half_rcas =
                FsrModel{out_w, out_h, half_easu, true}.Rcas(0.25);
            for (const bool use_rcas : {false, true}) {
                SCOPED_TRACE(testing::Message() << name << " " << out_w << "x" << out_h
                                                << (use_rcas ? " RCAS" : ""));
                const std::vector<float> out =
                    RunRgba(in, W, H, out_w, out_h, {true, use_rcas, 0.25f});
                std::vector<Rgb> got(out.size() / 4);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    got[i] = {{out[4 * i], out[4 * i + 1], out[4 * i + 2]}};
                    ASSERT_EQ(out[4 * i + 3], 1.0f);
                }
                const std::vector<Rgb>& want = use_rcas ? rcas : easu;
                const Distance d = Between(got, want);
                double worst_bound = use_rcas ? 1.5 : 0.5;
                double mean_bound = use_rcas ? 0.5 : 0.1;
                if (half) {
                    const Distance rounding = Between(use_rcas ? half_rcas : half_easu, want);
                    RecordProperty(fmt::format("binary16_model_{}x{}_{}", out_w, out_h,
                                               use_rcas ? "rcas" : "easu"),
                                   fmt::format("{:.3f} mean {:.3f}", rounding.worst,
                                               rounding.mean));
                    worst_bound += 2.0 * rounding.worst;
                    mean_bound += 2.0 * rounding.mean;
                }
                RecordProperty(fmt::format("worst_{}_{}x{}_{}", name, out_w, out_h,
                                           use_rcas ? "rcas" : "easu"),
                               fmt::format("{:.3f} mean {:.3f} (bounds {:.3f}, {:.3f})", d.worst,
                                           d.mean, worst_bound, mean_bound));
                EXPECT_LE(d.worst, worst_bound)
                    << "at " << d.worst_at % out_w << "," << d.worst_at / out_w;
                EXPECT_LE(d.mean, mean_bound);
            }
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

// A set made again for a new size while work that used its old images is recorded and not yet
// done: the old images and views outlive that work (else the device reads freed views).
TEST_F(FsrOnDevice, ImagesOfWorkNotYetDoneOutliveASizeChange) {
    const VkImageView in = Input(32, 18, std::vector<u8>(32 * 18, 90));
    Finish();
    fsr = std::make_unique<FsrPass>();
    fsr->Create(Device(), instance->GetAllocator(), *scheduler, 2, half);
    const FsrSettings settings{true, true, 0.25f};
    const VkCommandBuffer cmd = scheduler->CommandBuffer();
    // Set 0 at 64 x 36; then 96 x 54 on set 1, and set 0 again, made anew in the same work.
    for (const auto [w, h] : {std::pair{64u, 36u}, {96u, 54u}, {96u, 54u}}) {
        EXPECT_NE(fsr->Render(cmd, in, 32, 18, w, h, settings, false), in);
    }
    Finish();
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

    /// The target's RGBA8 texels after one pass over the picture; with `srgb_view` the target
    /// has a view in its sRGB twin as the presenter's frames have.
    std::vector<u8> Run(VkImageView input, u32 width, u32 height,
                        const PostProcessingSettings& settings, bool srgb_view = false) {
        return Draw(width, height, srgb_view,
                    [&](VkCommandBuffer cmd, const PostProcessingPass::Target& target) {
                        Pass().Render(cmd, input, target, settings);
                    });
    }

    PostProcessingPass& Pass() {
        if (!pass) {
            pass = std::make_unique<PostProcessingPass>();
            pass->Create(Device(), VK_FORMAT_R8G8B8A8_UNORM);
        }
        return *pass;
    }

    /// The RGBA8 texels of a target after `draw` recorded its last picture step into it (in
    /// colour-attachment layout, leaving it in the general layout as the pass does).
    template <typename DrawFn>
    std::vector<u8> Draw(u32 width, u32 height, bool srgb_view, DrawFn&& draw) {
        Image img;
        VkImageCreateInfo info = Render::Vk::Test::Image2D(
            VK_FORMAT_R8G8B8A8_UNORM, width, height,
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
        info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        Check(instance->GetAllocator().CreateImage(info, {}, &img.image, &img.memory), "image");
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = img.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(Dispatch().vkCreateImageView(Device(), &view, nullptr, &img.view), "view");
        made.push_back({img.image, img.memory, img.view});
        VkImageView srgb = VK_NULL_HANDLE;
        if (srgb_view) {
            view.format = VK_FORMAT_R8G8B8A8_SRGB;
            Check(Dispatch().vkCreateImageView(Device(), &view, nullptr, &srgb), "sRGB view");
            made.push_back({VK_NULL_HANDLE, nullptr, srgb});
        }

        const VkCommandBuffer cmd = scheduler->CommandBuffer();
        Barrier(cmd, img.image, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        draw(cmd, PostProcessingPass::Target{img.image, img.view, width, height,
                                             VK_FORMAT_UNDEFINED, srgb});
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

// The plain picture (the default look) drawn through the target's sRGB view, which encodes it,
// is the picture the shader's own curve draws, within a step, and both the sRGB encoding of
// the source; any other look draws the same through either target.
TEST_F(PostProcessingOnDevice, ThePlainPictureThroughAnSrgbViewIsTheShadersCurve) {
    constexpr u32 W = 32, H = 8;
    std::vector<u8> source(std::size_t{W} * H * 4);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<u8>(i % 4 == 3 ? 200 : (i * 7) % 256);
    }
    const VkImageView in = InputRgba(W, H, source);
    g_color_grading_mode.store(0);
    g_sharpening_level.store(0);
    const PostProcessingSettings plain;
    const std::vector<u8> encoded = Run(in, W, H, plain, true);
    const std::vector<u8> curve = Run(in, W, H, plain, false);
    const auto encode = [](double x) {
        return 255.0 * (x < 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055);
    };
    for (std::size_t i = 0; i < source.size(); ++i) {
        const double want = i % 4 == 3 ? source[i] : encode(source[i] / 255.0);
        EXPECT_NEAR(encoded[i], want, 1.0) << "texel " << i / 4 << " channel " << i % 4;
        EXPECT_NEAR(curve[i], want, 1.0) << "texel " << i / 4 << " channel " << i % 4;
    }
    PostProcessingSettings dimmer;
    dimmer.gamma = 0.7f;
    EXPECT_EQ(Run(in, W, H, dimmer, true), Run(in, W, H, dimmer, false));
    g_color_grading_mode.store(1);
    EXPECT_EQ(Run(in, W, H, plain, true), Run(in, W, H, plain, false));
    g_color_grading_mode.store(-1);
    g_sharpening_level.store(-1);
}

// FSR 1 works on the encoded picture: fed the source's bytes as stored (its UNORM view), every
// path to the frame gives the CPU model's result on those bytes, encoded as it is:
// - FSR 1 drawing the frame through its UNORM view (the default look), with RCAS and without;
// - FSR 1 into its own image, then the post-processing pass, told that its source is encoded,
//   decoding it and encoding again at gamma 1 (the path of every other look).
// The model's bounds (BothPassesFollowTheCpuModel) plus half a step for the frame's rounding to
// 8 bits, at a fractional and a whole scale and at two sharpnesses. A path that decodes or
// encodes once too often or too few times (a wrong view) is tens of steps off.
TEST_F(PostProcessingOnDevice, FsrOnTheEncodedPictureIsTheModelsOnItsBytesOnEveryPathToTheFrame) {
    constexpr u32 W = 24, H = 16;
    const std::vector<u8> bytes = Noise(W, H);
    const VkImageView in = InputRgba(W, H, bytes);
    std::vector<Rgb> texels(std::size_t{W} * H);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            texels[i].c[c] = bytes[4 * i + c] / 255.0;
        }
    }
    const FsrModel model{W, H, texels};
    g_color_grading_mode.store(0);
    g_sharpening_level.store(0);
    FsrPass frame_fsr;
    frame_fsr.Create(Device(), instance->GetAllocator(), *scheduler, 2, false, false,
                     VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_TRUE(frame_fsr.DrawsFrames(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_FALSE(frame_fsr.DrawsFrames(VK_FORMAT_B8G8R8A8_UNORM));
    enum class Path { FsrDrawsFrame, ThenPass };
    for (const auto& [out_w, out_h] : {std::pair{40u, 27u}, {48u, 32u}}) {
        const std::vector<Rgb> easu = model.Easu(out_w, out_h);
        for (const float attenuation : {0.0f, 2.0f}) {
            const std::vector<Rgb> rcas = FsrModel{out_w, out_h, easu}.Rcas(attenuation);
            for (const bool use_rcas : {false, true}) {
                for (const Path path : {Path::FsrDrawsFrame, Path::ThenPass}) {
                    SCOPED_TRACE(testing::Message() << out_w << "x" << out_h << " attenuation "
                                                    << attenuation << (use_rcas ? " RCAS" : " EASU")
                                                    << " path " << static_cast<int>(path));
                    const FsrSettings settings{true, use_rcas, attenuation};
                    const std::vector<u8> frame =
                        Draw(out_w, out_h, true,
                             [&](VkCommandBuffer cmd, const PostProcessingPass::Target& target) {
                                 if (path == Path::FsrDrawsFrame) {
                                     frame_fsr.RenderFrame(cmd, in, W, H, target, settings);
                                     return;
                                 }
                                 const VkImageView sampled =
                                     frame_fsr.Render(cmd, in, W, H, out_w, out_h, settings, false);
                                 PostProcessingSettings decode;
                                 decode.srgb_input = 1;
                                 Pass().Render(cmd, sampled, target, decode);
                             });
                    EXPECT_TRUE(frame_fsr.Ran());
                    std::vector<Rgb> got(frame.size() / 4);
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        for (int c = 0; c < 3; ++c) {
                            got[i].c[c] = frame[4 * i + c] / 255.0;
                        }
                        ASSERT_EQ(frame[4 * i + 3], 255) << "texel " << i;
                    }
                    const Distance d = Between(got, use_rcas ? rcas : easu);
                    EXPECT_LE(d.worst, use_rcas ? 2.0 : 1.0)
                        << "at " << d.worst_at % out_w << "," << d.worst_at / out_w;
                    EXPECT_LE(d.mean, use_rcas ? 0.75 : 0.35);
                }
            }
        }
    }
    g_color_grading_mode.store(-1);
    g_sharpening_level.store(-1);
}

} // namespace
} // namespace Render::Vk
