#pragma once

// The water waves: a height field that loops over 48 moments, each a 256x256 tile that repeats
// in both directions, kept as one 48-layer half-float array image with a full mip chain. Each
// texel holds the slope in x and y, the height and the squared slope; since every level
// averages all four channels, A - (R^2 + G^2) at a lower level is the variance of the slopes it
// covers. Computed once per run on worker threads, uploaded once.

#include <atomic>
#include <complex>
#include <future>
#include <mutex>
#include <vector>
#include "common/types.h"
#include "render/texture_cache/image.h"
#include "render/vulkan/vk_common.h"

namespace Render::Vk {
class Instance;
class Runtime;
class Scheduler;
} // namespace Render::Vk

namespace Render::Vk::GameTextures {

inline constexpr u32 WaveSide = 256;
inline constexpr u32 WaveMoments = 48;
inline constexpr u32 WaveLevels = 9;
/// Half floats of the whole texture: every level, moment, row and column, four channels.
inline constexpr u64 WaveHalves = 16777152;

/// Where level (0 to 9; 9 is the end) starts, in half floats.
constexpr u64 WaveLevelOffset(u32 level) {
    u64 offset = 0;
    for (u32 v = 0; v < level; ++v) {
        const u64 side = WaveSide >> v;
        offset += u64{WaveMoments} * side * side * 4;
    }
    return offset;
}
static_assert(WaveLevelOffset(1) == 0xC00000 && WaveLevelOffset(8) == 0xFFFF00 &&
              WaveLevelOffset(WaveLevels) == WaveHalves);

/// A float as a half: exponents below that of 2^-14 give a signed zero, the top ten mantissa
/// bits are kept and rounded up when the next bit is set, and whatever lies past 65504
/// (infinities and NaN too) gives the largest finite half with the sign.
u16 FloatToHalf(float value);

/// The amplitudes by frequency, (ky mod 256) * 256 + (kx mod 256), and the two normalisers.
struct WaveSpectrum {
    std::vector<std::complex<float>> h0;
    float slope_normaliser = 0.0f;
    float height_normaliser = 0.0f;
};
/// The spectrum of the fixed seed: the same on every run.
WaveSpectrum MakeWaveSpectrum();

/// How many workers MakeWaves starts by default: half the hardware threads, 1 to 6.
u32 DefaultWaveWorkers();
/// The texture data, level after level (the upload's bytes); the same for any worker count.
/// Workers 0 takes the default.
std::vector<u16> MakeWaves(u32 workers = 0);

/// The process's waves: the computation, then the image and its view.
class Waves {
public:
    Waves() = default;
    ~Waves();
    Waves(const Waves&) = delete;
    Waves& operator=(const Waves&) = delete;

    /// Starts the computation once; later calls do nothing. Any thread.
    void Start();
    /// Waits for the data, makes the image, records the upload into the scheduler's current
    /// command buffer and makes the view; at once when the view exists or was given up.
    void Ensure(const Instance& instance, Scheduler& scheduler, Runtime& runtime);
    VkImageView View() const { return view.load(std::memory_order_acquire); }
    /// The image under the view (tests read it back).
    VkImage ImageHandle() const { return image.image; }
    /// Waits for a computation still running and destroys the image and view (the device must
    /// be idle); the next Start computes again.
    void Release();

private:
    std::mutex mutex;
    std::atomic<bool> started{false};
    std::future<std::vector<u16>> task;
    bool given_up = false;
    UniqueImage image;
    VkDevice device = VK_NULL_HANDLE;
    std::atomic<VkImageView> view{VK_NULL_HANDLE};
};

} // namespace Render::Vk::GameTextures
