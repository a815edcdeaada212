// The graphics driver's costs beside the host's own primitives: builder calls against a memcpy
// of the same dwords; a submission with its end of frame until the GPU reports idle against a
// condition-variable ping-pong; and the vertical-blank thread's jitter over a few hundred
// periods against a bare absolute-deadline clock_nanosleep loop.

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>
#include <benchmark/benchmark.h>
#include "common/thread.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/irq_controller.h"
#include "cv_ping_pong.h"
#include "ratio_report.h"
#include "render/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;

// Guest memory that is the host's own: an address is used directly as a host pointer. Everything
// counts as mapped and each copy reports success, so an address that is not a live host pointer
// faults in memcpy instead of returning false.
class HostMemory final : public AmdGpu::GuestMemory {
protected:
    bool OnIsMapped(VAddr, u64) override { return true; }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        std::memcpy(dst, reinterpret_cast<const void*>(addr), size);
        return true;
    }
    bool OnWrite(VAddr addr, const void* src, u64 size) override {
        std::memcpy(reinterpret_cast<void*>(addr), src, size);
        return true;
    }
};

// Shared by the builder and memcpy rows. The largest use is 256 of the 512 dwords, so a larger
// size in a row must still fit here.
alignas(64) std::array<u32, 512> g_cmd{};
alignas(64) std::array<u32, 512> g_src{};

void BM_DrawIndexAuto(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceGnmDrawIndexAuto(g_cmd.data(), 7, 3, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawIndexAuto);

void BM_SetVsShader(benchmark::State& state) {
    const u32 regs[7] = {0x1000, 0, 0xC0000, 4, 0, 4, 0};
    for (auto _ : state) {
        // 29 is the buffer room in dwords, and the Arg(29) memcpy row copies the same number.
        benchmark::DoNotOptimize(sceGnmSetVsShader(g_cmd.data(), 29, regs, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetVsShader);

void BM_DefaultHardwareState(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceGnmDrawInitDefaultHardwareState350(g_cmd.data(), 256));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DefaultHardwareState);

void BM_Memcpy(benchmark::State& state) {
    // The argument counts dwords, hence the factor of 4 below: Arg(7) copies 28 bytes, Arg(256)
    // 1024.
    const auto dwords = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(g_cmd.data(), g_src.data(), dwords * 4);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy)->Arg(7)->Arg(29)->Arg(256);

// Both latency rows run this many rounds. The number is also part of their names in main
// ("iterations:5000"), so the two must change together.
constexpr int LatencyRounds = 5000;

/// One frame of one small buffer, then the end of frame, until the idle interrupt.
void BM_SubmitToIdle(benchmark::State& state) {
    // Declared before the GPU, which is built on it, so it is destroyed after it on any path.
    HostMemory memory;
    auto gpu = std::make_unique<AmdGpu::Liverpool>(memory, AmdGpu::LiverpoolConfig{},
                                                   Platform::IrqController::Instance());
    ResetSubmissionState();
    SetGpu(gpu.get(), &memory);
    std::mutex m;
    std::condition_variable cv;
    u64 idles = 0;
    auto& irq = Platform::IrqController::Instance();
    // The handler holds references to the locals above, so it must be unregistered before they go
    // out of scope.
    irq.Register(
        Platform::InterruptId::Idle,
        [&](Platform::InterruptId) {
            std::scoped_lock lock{m};
            ++idles;
            cv.notify_one();
        },
        0xBE7C);
    static const std::array<u32, 4> dcb = {0xC0021000, 0, 0, 0};
    const VAddr addr[1] = {reinterpret_cast<VAddr>(dcb.data())};
    // In bytes: 4 dwords of 4 bytes.
    const u32 size[1] = {16};
    for (auto _ : state) {
        // Wait for the idle of this frame's end, after the GPU went idle once for the buffers.
        sceGnmSubmitCommandBuffers(1, addr, size, nullptr, nullptr);
        sceGnmSubmitDone();
        std::unique_lock lock{m};
        // The predicate reads the GPU's state, not the interrupt count, and is checked before
        // sleeping, so a frame that has already finished returns at once.
        cv.wait(lock, [&] { return gpu->NumPendingSubmissions() == 0 && sceGnmAreSubmitsAllowed(); });
    }
    // Teardown order matters: first no more calls into the handler, then the library lets go of
    // the GPU pointer, and only then is the GPU destroyed.
    irq.Unregister(Platform::InterruptId::Idle, 0xBE7C);
    SetGpu(nullptr, nullptr);
    gpu.reset();
    state.counters["idle_interrupts"] = static_cast<double>(idles);
}
// Wall time, because this thread mostly sleeps in the wait and its CPU time would leave that out.
BENCHMARK(BM_SubmitToIdle)->Iterations(LatencyRounds)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
    Bench::ConditionVariablePingPong(state);
}
BENCHMARK(BM_ConditionVariablePingPong)->Iterations(LatencyRounds)->UseRealTime();

constexpr int Periods = 300;
// Integer division gives 16,666,666 ns; 300 periods take about 5 s.
constexpr s64 PeriodNs = 1'000'000'000 / 60;

/// Mean and largest distance of the intervals from the period; the mean goes out as the
/// iteration's time, so the ratio line compares jitter.
void ReportJitter(benchmark::State& state, const std::vector<s64>& times) {
    double sum = 0;
    double worst = 0;
    for (std::size_t i = 1; i < times.size(); i++) {
        // Absolute, so that an early wake does not cancel a late one.
        const double off = std::abs(static_cast<double>(times[i] - times[i - 1] - PeriodNs));
        sum += off;
        worst = std::max(worst, off);
    }
    const double mean = sum / static_cast<double>(times.size() - 1);
    // Manual time is given in seconds, hence the division of nanoseconds by 1e9.
    state.SetIterationTime(mean / 1e9);
    state.counters["jitter_mean_us"] = mean / 1e3;
    state.counters["jitter_max_us"] = worst / 1e3;
}

void BM_VblankJitter(benchmark::State& state) {
    namespace VideoOut = Libraries::VideoOut;
    VideoOut::NullPresenter presenter;
    VideoOut::SetDriver(
        std::make_unique<VideoOut::VideoOutDriver>(1280, 720, presenter, VideoOut::VblankConfig{}));
    const s32 handle = VideoOut::sceVideoOutOpen(255, 0, 0, nullptr);
    for (auto _ : state) {
        std::vector<s64> times;
        // Untimed: it lines the loop up with a vertical blank, so the first recorded time does not
        // follow a partial period.
        VideoOut::sceVideoOutWaitVblank(handle);
        for (int i = 0; i < Periods; i++) {
            VideoOut::sceVideoOutWaitVblank(handle);
            times.push_back(Common::SteadyNowNs());
        }
        ReportJitter(state, times);
    }
    // Runs while the presenter given to the driver is still in scope.
    VideoOut::Shutdown();
}
BENCHMARK(BM_VblankJitter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ClockNanosleepJitter(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<s64> times;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < Periods; i++) {
            // Advances from the previous deadline, not from the wake time, so a late wake does not
            // shift later deadlines.
            next.tv_nsec += PeriodNs;
            // clock_nanosleep rejects a tv_nsec of a full second or more. For example, 990,000,000
            // + 16,666,666 becomes 6,666,666 with one second carried.
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            times.push_back(Common::SteadyNowNs());
        }
        ReportJitter(state, times);
    }
}
BENCHMARK(BM_ClockNanosleepJitter)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Each pair is a figure and its anchor, by full registered name, including the suffixes that
    // Iterations, UseRealTime and UseManualTime add.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_DrawIndexAuto", "BM_Memcpy/7"},
         {"BM_SetVsShader", "BM_Memcpy/29"},
         {"BM_DefaultHardwareState", "BM_Memcpy/256"},
         {"BM_SubmitToIdle/iterations:5000/real_time",
          "BM_ConditionVariablePingPong/iterations:5000/real_time"},
         {"BM_VblankJitter/iterations:1/manual_time",
          "BM_ClockNanosleepJitter/iterations:1/manual_time"}});
}
