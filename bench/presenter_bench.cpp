// The presenter's CPU work off the frame path: a 1920 x 1080 screenshot's readback turned into
// RGBA8 (8-bit BGRA, 10-bit and 10-bit PQ), against a memcpy of the same bytes.
#include <cstring>
#include <vector>
#include <benchmark/benchmark.h>
#include "ratio_report.h"
#include "render/vulkan/vk_screenshot.h"

namespace {

constexpr u32 Width = 1920;
constexpr u32 Height = 1080;

const std::vector<u8>& Source() {
    static const std::vector<u8> bytes = [] {
        std::vector<u8> b(std::size_t{Width} * Height * 4);
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<u8>(i * 2654435761u >> 24);
        }
        return b;
    }();
    return bytes;
}

void Convert(benchmark::State& state, VkFormat format, bool hdr) {
    std::vector<u8> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Render::Vk::ConvertPixelsToRgba8(Source(), Width, Height, format, hdr, out));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ConvertBgra8(benchmark::State& state) {
    Convert(state, VK_FORMAT_B8G8R8A8_UNORM, false);
}
BENCHMARK(BM_ConvertBgra8)->Unit(benchmark::kMillisecond);

void BM_Convert10Bit(benchmark::State& state) {
    Convert(state, VK_FORMAT_A2R10G10B10_UNORM_PACK32, false);
}
BENCHMARK(BM_Convert10Bit)->Unit(benchmark::kMillisecond);

void BM_Convert10BitPq(benchmark::State& state) {
    Convert(state, VK_FORMAT_A2R10G10B10_UNORM_PACK32, true);
}
BENCHMARK(BM_Convert10BitPq)->Unit(benchmark::kMillisecond);

// The anchor: copying the readback's bytes unchanged.
void BM_Memcpy(benchmark::State& state) {
    std::vector<u8> out(Source().size());
    for (auto _ : state) {
        std::memcpy(out.data(), Source().data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_ConvertBgra8", "BM_Memcpy", 0},
                                 {"BM_Convert10Bit", "BM_Memcpy", 0},
                                 {"BM_Convert10BitPq", "BM_Memcpy", 0}});
}
