// The water waves: the spectrum, the moment workers with their inverse FFTs and mips, the half
// conversion, and the one upload.

#include "render/vulkan/game_textures/waves.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include "common/logging/log.h"
#include "common/thread.h"
#include "render/buffer_cache/buffer.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_platform.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk::GameTextures {

namespace {

// Builds a looping animation of a water surface on the CPU and puts it in one mipmapped half-float
// texture array with one layer per moment. MakeWaveSpectrum draws random wave amplitudes once,
// then worker threads turn them to each moment's phase, transform them to slopes and heights and
// write the mips into slices that do not overlap. Start launches that job in the background.
// Ensure waits for its result, records the upload and publishes the view, and Release returns the
// object to its unstarted state. The mutex guards the task and the give-up flag, while the view
// and the started flag are atomics.
constexpr u32 Side = WaveSide;
constexpr u32 Texels = Side * Side;
constexpr u32 Seed = 20261125;
constexpr float TwoPi = 6.2831855f;

using Complex = std::complex<float>;

// Negative frequencies wrap to the upper half of the grid, as the transform expects: (-1, 2) gives
// 2 * 256 + 255 = 767. -128 and 128 both land on 128, so negating any frequency of the loops below
// stays inside the grid.
u32 FrequencyIndex(int kx, int ky) {
    return (static_cast<u32>(ky) & 255) * Side + (static_cast<u32>(kx) & 255);
}

/// Two standard normal values by the polar method, from two uniforms per try.
std::pair<float, float> NormalPair(std::mt19937& rng) {
    // The top 24 bits fit a float exactly, so the result lies in [0, 1) and cannot round up to 1.
    const auto uniform = [&rng] { return static_cast<float>(rng() >> 8) * 0x1p-24f; };
    float x, y, s;
    // Points outside the unit circle are drawn again. Refusing zeros also keeps s above 0 for the
    // logarithm and the division below. The number of draws per pair therefore varies.
    do {
        x = 2.0f * uniform() - 1.0f;
        y = 2.0f * uniform() - 1.0f;
        s = x * x + y * y;
    } while (x == 0.0f || y == 0.0f || s >= 1.0f);
    float log_s;
    if (s <= 0.0001f) {
        // Tiny s: scaled up by a power of 4 so that its logarithm keeps its digits.
        int e = 0;
        float scaled = s;
        while (scaled <= 0.0001f) {
            scaled *= 4.0f;
            ++e;
        }
        // Takes the scaling back out: s = 0.00005 becomes 0.0002 with e = 1, and ln 0.0002 - ln 4
        // = -9.90 = ln 0.00005.
        log_s = std::log(scaled) - static_cast<float>(e) * std::log(4.0f);
    } else {
        log_s = std::log(s);
    }
    const float f = std::sqrt(-2.0f * log_s / s);
    return {x * f, y * f};
}

/// Twiddles of every stage: cos + i sin of 2 pi j / len, in floats.
struct Twiddles {
    // The stages fill entries 1 to 255 without overlap and entry 0 stays unused. For len 8, j = 1
    // is entry 5, with the angle pi / 4.
    std::array<Complex, Side> table{}; // stage len at [len/2, len)
    Twiddles() {
        for (u32 len = 2; len <= Side; len <<= 1) {
            for (u32 j = 0; j < len / 2; ++j) {
                const float angle = TwoPi * static_cast<float>(j) / static_cast<float>(len);
                table[len / 2 + j] = {std::cos(angle), std::sin(angle)};
            }
        }
    }
};

// The first call builds the table. Several workers may arrive at once, and the language makes the
// others wait until the static is constructed; after that it is only read.
const Twiddles& GetTwiddles() {
    static const Twiddles twiddles;
    return twiddles;
}

// Mirrors the eight bits of an index below 256, so 1 becomes 128 and 6 becomes 96. It ties the
// transform to 256 points.
u32 Reverse8(u32 i) {
    u32 r = 0;
    for (u32 b = 0; b < 8; ++b) {
        r |= ((i >> b) & 1) << (7 - b);
    }
    return r;
}

/// A 256-point inverse transform (positive exponent, no division) of the elements
/// data[0], data[stride], ...
void InverseFft(Complex* data, u32 stride) {
    for (u32 i = 0; i < Side; ++i) {
        const u32 r = Reverse8(i);
        // Each pair is swapped once, from its lower index; without this test the second visit
        // would undo the swap.
        if (r > i) {
            std::swap(data[i * stride], data[r * stride]);
        }
    }
    const auto& table = GetTwiddles().table;
    for (u32 len = 2; len <= Side; len <<= 1) {
        const u32 half = len / 2;
        for (u32 start = 0; start < Side; start += len) {
            for (u32 j = 0; j < half; ++j) {
                const Complex w = table[half + j];
                Complex& a = data[(start + j) * stride];
                Complex& b = data[(start + j + half) * stride];
                const Complex t = w * b;
                // b must be written first, because it needs the value of a from before the update.
                b = a - t;
                a = a + t;
            }
        }
    }
}

// Rows hold kx and columns ky, so the first pass turns kx into x and the second turns ky into y.
// The result replaces the spectrum in the same row-by-row layout.
void InverseFft2(std::vector<Complex>& grid) {
    for (u32 row = 0; row < Side; ++row) {
        InverseFft(grid.data() + row * Side, 1);
    }
    for (u32 column = 0; column < Side; ++column) {
        InverseFft(grid.data() + column, Side);
    }
}

/// One worker: takes moments from the counter until all 48 are made.
void MomentWorker(const WaveSpectrum& spectrum, std::atomic<u32>& next, u16* out) {
    Common::SetCurrentThreadName("VantorEmberlin:WaveMoments");
    std::vector<Complex> slope(Texels);
    std::vector<Complex> height(Texels);
    std::vector<float> texels(Texels * 4);
    for (;;) {
        // Relaxed order is enough, since the counter only hands out distinct moments. The joins in
        // MakeWaves make the written data visible to the caller.
        const u32 t = next.fetch_add(1, std::memory_order_relaxed);
        if (t >= WaveMoments) {
            return;
        }
        const float phi0 = (TwoPi * static_cast<float>(t)) / static_cast<float>(WaveMoments);
        for (int ky = -128; ky < 128; ++ky) {
            for (int kx = -128; kx < 128; ++kx) {
                const float k = std::hypot(static_cast<float>(kx), static_cast<float>(ky));
                // A whole number of turns over the 48 moments makes the last moment run into the
                // first without a jump. For k = 10, 3 * sqrt(10) = 9.49 becomes 9 turns.
                const float omega = std::round(3.0f * std::sqrt(k));
                const float phi = omega * phi0;
                const Complex turn{std::cos(phi), -std::sin(phi)}; // e^(-i phi)
                const u32 at = FrequencyIndex(kx, ky);
                // Adding the conjugate of the opposite frequency makes h(-k) the conjugate of
                // h(k), which is what makes the transformed height real. The first term travels
                // along k, the second against it.
                const Complex h =
                    spectrum.h0[at] * turn + std::conj(spectrum.h0[FrequencyIndex(-kx, -ky)]) *
                                                 std::conj(turn);
                const float fx = static_cast<float>(kx);
                const float fy = static_cast<float>(ky);
                // Packs two real fields into one transform: the x slope is i kx h, the y slope i
                // ky h, and this is the first plus i times the second. After the transform the
                // real part is the x slope and the imaginary part the y slope.
                slope[at] = spectrum.slope_normaliser *
                            Complex{-fx * h.imag() - fy * h.real(), fx * h.real() - fy * h.imag()};
                height[at] = spectrum.height_normaliser * h;
            }
        }
        InverseFft2(slope);
        InverseFft2(height);
        for (u32 i = 0; i < Texels; ++i) {
            const float r = slope[i].real();
            const float g = slope[i].imag();
            texels[i * 4 + 0] = r;
            texels[i * 4 + 1] = g;
            texels[i * 4 + 2] = height[i].real();
            // The squared slope is stored before filtering, so the mips keep its mean even where
            // slopes cancel: x slopes 1, 1, -1, -1 with no y slope average to 0, but this channel
            // stays 1.
            texels[i * 4 + 3] = r * r + g * g;
        }
        for (u32 v = 0; v < WaveLevels; ++v) {
            const u32 w = Side >> v;
            // A level holds all its moments one after another, which lets the upload copy each
            // level with a single region. Each moment has its own slice, so the workers need no
            // lock.
            u16* level = out + WaveLevelOffset(v) + u64{t} * w * w * 4;
            for (u32 i = 0; i < w * w * 4; ++i) {
                level[i] = FloatToHalf(texels[i]);
            }
            if (v + 1 == WaveLevels) {
                break;
            }
            // The next level in place: each output lies at or before the inputs still needed.
            const u32 n = w / 2;
            for (u32 y = 0; y < n; ++y) {
                for (u32 x = 0; x < n; ++x) {
                    const float* a = &texels[((2 * y) * w + 2 * x) * 4];
                    const float* b = a + w * 4;
                    float* o = &texels[(y * n + x) * 4];
                    for (u32 c = 0; c < 4; ++c) {
                        // For the first texel the output is also an input, which works because
                        // each channel is written only after its own four values are read.
                        o[c] = 0.25f * (a[c] + a[4 + c] + b[c] + b[4 + c]);
                    }
                }
            }
        }
    }
}

} // namespace

// Converts with ties rounded away from zero. Infinities, NaNs and values too large become 65504
// with their sign, so the texture never holds a non-finite number.
u16 FloatToHalf(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 magnitude = bits & 0x7FFFFFFF;
    if (magnitude >= 0x7F800000) {
        return static_cast<u16>(sign | 0x7BFF);
    }
    const int exponent = static_cast<int>(magnitude >> 23) - 127;
    // Below 2^-14 a half would be subnormal; such values become zero with their sign.
    if (exponent < -14) {
        return static_cast<u16>(sign);
    }
    u32 half = (static_cast<u32>(exponent + 15) << 10) | ((magnitude >> 13) & 0x3FF);
    // A carry out of the mantissa moves correctly into the exponent: 1.9999 gives 0x3FFF + 1 =
    // 0x4000, which is 2.0.
    half += (magnitude >> 12) & 1;
    // The clamp comes before the narrowing and the sign: 1e6 gives an exponent field of 34, which
    // would otherwise spill into the sign bit.
    return static_cast<u16>(sign | std::min<u32>(half, 0x7BFF));
}

// Leaves zeros outside 2.5 <= k <= 64. The fixed seed and draw order give the same random sequence
// on each call.
WaveSpectrum MakeWaveSpectrum() {
    WaveSpectrum spectrum;
    spectrum.h0.assign(Texels, Complex{});
    std::mt19937 rng(Seed);
    double slope_sum = 0.0;
    double height_sum = 0.0;
    for (int ky = -128; ky < 128; ++ky) {
        for (int kx = -128; kx < 128; ++kx) {
            const float k = std::hypot(static_cast<float>(kx), static_cast<float>(ky));
            // Drawn for every frequency, kept or not, so the sequence is fixed.
            const auto [x, y] = NormalPair(rng);
            // This also skips k = 0 before the divisions by k.
            if (k < 2.5f || k > 64.0f) {
                continue;
            }
            const float a = static_cast<float>(kx) / k;
            // Waves along +x get full power, those across or against it 0.22, so the surface moves
            // mainly towards +x.
            const float d = a > 0.0f ? 0.22f + 0.78f * a * a : 0.22f;
            const float q = k / 42.0f;
            const float c = k / 4.5f;
            // The first factor fades short waves (0.37 at k = 42), the second long ones (0.63 at k
            // = 4.5).
            const float amplitude = std::exp(-(q * q * q * q)) * (1.0f - std::exp(-(c * c * c))) *
                                    std::sqrt(d) / (k * k);
            const Complex h{x * amplitude, y * amplitude};
            spectrum.h0[FrequencyIndex(kx, ky)] = h;
            const float power = std::norm(h);
            // The factor 2 is there because each amplitude feeds both its own frequency and the
            // opposite one. Dividing by the roots of these sums brings the mean squared slope and
            // height near 1, apart from cross terms that change with the moment.
            slope_sum += 2.0 * static_cast<double>(k) * static_cast<double>(k) * power;
            height_sum += 2.0 * static_cast<double>(power);
        }
    }
    spectrum.slope_normaliser = static_cast<float>(1.0 / std::sqrt(slope_sum));
    spectrum.height_normaliser = static_cast<float>(1.0 / std::sqrt(height_sum));
    return spectrum;
}

u32 DefaultWaveWorkers() {
    // hardware_concurrency may return 0, which the clamp raises to 1; 8 threads give 4 workers, 16
    // give 6.
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 6u);
}

// A count of 0 picks the default. The count changes only the time taken, since a moment depends on
// nothing but its index and the spectrum.
std::vector<u16> MakeWaves(u32 workers) {
    const auto start = std::chrono::steady_clock::now();
    const WaveSpectrum spectrum = MakeWaveSpectrum();
    std::vector<u16> data(WaveHalves);
    std::atomic<u32> next{0};
    const u32 count = workers == 0 ? DefaultWaveWorkers() : workers;
    {
        // The inner scope ends the threads before the data is used. They hold references to the
        // spectrum and counter and a raw pointer into data, so none of these may move or die
        // earlier.
        std::vector<std::jthread> threads;
        threads.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back(MomentWorker, std::cref(spectrum), std::ref(next), data.data());
        }
    } // joined here
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    LOG_INFO(Render_Vulkan, "Water waves: {} moments of {}x{} made in {:.0f} ms, {} MB",
             WaveMoments, Side, Side, ms, (data.size() * sizeof(u16)) >> 20);
    return data;
}

Waves::~Waves() {
    if (task.valid()) {
        task.wait();
    }
}

// Repeated calls are cheap and start one job. The flag is tested again under the lock because
// another thread may have started the job in between, and it is set only after the task is stored.
void Waves::Start() {
    if (started.load(std::memory_order_acquire)) {
        return;
    }
    std::scoped_lock lock{mutex};
    if (started.load(std::memory_order_relaxed)) {
        return;
    }
    task = std::async(std::launch::async, [] {
        Common::SetCurrentThreadName("VantorEmberlin:Waves");
        return MakeWaves();
    });
    started.store(true, std::memory_order_release);
}

void Waves::Ensure(const Instance& instance, Scheduler& scheduler, Runtime& runtime) {
    if (View()) {
        return;
    }
    // Start takes the same mutex, so it must run before the lock below.
    Start();
    std::scoped_lock lock{mutex};
    if (View() || given_up) {
        return;
    }
    if (!task.valid()) {
        // The data went into an upload whose view failed: the waves stay off for the run.
        given_up = true;
        return;
    }
    // Blocks until the job is done and leaves the future invalid, so the data can be taken only
    // once.
    const std::vector<u16> data = task.get();
    auto& d = Dispatch();
    device = instance.GetDevice();
    if (!image.image) {
        image = UniqueImage{device, &instance.GetAllocator()};
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        info.extent = {Side, Side, 1};
        info.mipLevels = WaveLevels;
        info.arrayLayers = WaveMoments;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Transfer source too: the textures can be read back (dumps, tests).
        info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     VK_IMAGE_USAGE_SAMPLED_BIT;
        image.Create(info);
        SetObjectName(device, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<u64>(image.image),
                      "Water waves");
    }
    const u64 bytes = data.size() * sizeof(u16);
    const StagingAllocation staging =
        runtime.staging_pool.Request(bytes, Render::MemoryUsage::HostUncached, 16);
    std::memcpy(staging.mapped, data.data(), bytes);
    // Memory that is not coherent needs this sync before the GPU can see the copied bytes.
    if (!staging.buffer->IsCoherent()) {
        staging.buffer->SyncMapped(staging.offset, bytes);
    }
    std::array<VkBufferImageCopy, WaveLevels> regions{};
    u64 offset = staging.offset;
    for (u32 v = 0; v < WaveLevels; ++v) {
        const u32 w = Side >> v;
        regions[v].bufferOffset = offset;
        regions[v].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, v, 0, WaveMoments};
        regions[v].imageExtent = {w, w, 1};
        // 384 is 48 layers of 8 bytes per texel; level 0 takes 256 * 256 * 384 bytes, or 24 MiB.
        // The step must match the layout the workers wrote.
        offset += u64{w} * w * 384;
    }
    // Vulkan does not allow buffer-to-image copies inside rendering.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    barrier.srcAccessMask = VK_ACCESS_2_NONE;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The old contents may be discarded because the copy overwrites every level and layer.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, WaveLevels, 0, WaveMoments};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    d.vkCmdPipelineBarrier2(cmd, &dependency);
    d.vkCmdCopyBufferToImage(cmd, staging.buffer->Handle(), image.image,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, WaveLevels, regions.data());
    // The dependency still points at this barrier, so changing its fields is enough for the second
    // call. Only fragment shader reads are covered; sampling in another stage needs that stage
    // added here.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    d.vkCmdPipelineBarrier2(cmd, &dependency);

    VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view_info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, WaveLevels, 0, WaveMoments};
    VkImageView made = VK_NULL_HANDLE;
    const VkResult result = d.vkCreateImageView(device, &view_info, nullptr, &made);
    if (result != VK_SUCCESS) {
        LOG_ERROR(Render_Vulkan, "Water waves: no view ({})", ResultName(result));
        given_up = true;
        return;
    }
    // Stored last with release order, so a thread that loads it with acquire also sees the writes
    // made above.
    view.store(made, std::memory_order_release);
}

// Waits for a running job and drops its result. The GPU must have finished with the image, as the
// view and then the image are destroyed at once. A later Start computes the waves again.
void Waves::Release() {
    std::scoped_lock lock{mutex};
    if (task.valid()) {
        task.wait();
        task = {};
    }
    if (const VkImageView old = view.exchange(VK_NULL_HANDLE)) {
        Dispatch().vkDestroyImageView(device, old, nullptr);
    }
    image = UniqueImage{};
    given_up = false;
    started.store(false, std::memory_order_release);
}

} // namespace Render::Vk::GameTextures
