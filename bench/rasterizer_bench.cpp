// The draw pipe's throughput: draw records as the GPU command thread writes them (the fixed
// part, the target hints and k register blocks of eight changed registers each), handed to a
// reader thread that only consumes them, against a memcpy of the same bytes into a ring.

#include <cstring>
#include <memory>
#include <vector>
#include <benchmark/benchmark.h>
#include "ratio_report.h"
#include "render/vulkan/vk_draw_pipe.h"

namespace {

using Render::Vk::DrawPipe;

u32 RecordBytes(u32 blocks) {
    return 80 + 36 + blocks * (8 + 8 * 4);
}

void BM_DrawPipeRecords(benchmark::State& state) {
    const u32 size = RecordBytes(static_cast<u32>(state.range(0)));
    std::vector<u8> record(size, 0x5A);
    DrawPipe pipe{[](void*, const u8* body, u32 size) { benchmark::DoNotOptimize(body[size - 1]); },
                  nullptr, nullptr};
    for (auto _ : state) {
        u8* body = pipe.Reserve(size);
        std::memcpy(body, record.data(), size);
        pipe.Commit(size);
    }
    pipe.WaitDrained();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DrawPipeRecords)->DenseRange(1, 5)->UseRealTime();

void BM_MemcpyRecords(benchmark::State& state) {
    const u32 size = RecordBytes(static_cast<u32>(state.range(0)));
    std::vector<u8> record(size, 0x5A);
    auto ring = std::make_unique<u8[]>(DrawPipe::RingSize);
    u64 offset = 0;
    for (auto _ : state) {
        if (offset + size > DrawPipe::RingSize) {
            offset = 0;
        }
        std::memcpy(ring.get() + offset, record.data(), size);
        benchmark::DoNotOptimize(ring[offset]);
        offset += (size + 8 + 63) & ~63u;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_MemcpyRecords)->DenseRange(1, 5)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    std::vector<Bench::RatioPair> pairs;
    for (int k = 1; k <= 5; ++k) {
        pairs.push_back({"BM_DrawPipeRecords/" + std::to_string(k) + "/real_time",
                         "BM_MemcpyRecords/" + std::to_string(k) + "/real_time"});
    }
    return Bench::RunWithRatios(argc, argv, pairs);
}
