// The water waves' computation, one run: MakeWaves on six workers against the same on one (the
// target: at least 3 times faster on 8 cores).
#include <benchmark/benchmark.h>
#include "ratio_report.h"
#include "render/vulkan/game_textures/waves.h"

namespace {

void BM_MakeWaves(benchmark::State& state) {
    const u32 workers = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        auto data = Render::Vk::GameTextures::MakeWaves(workers);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(BM_MakeWaves)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(argc, argv,
                                {{"BM_MakeWaves/6/real_time", "BM_MakeWaves/1/real_time", 1.0 / 3}});
}
