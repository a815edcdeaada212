// Audio output's costs: the SDL back end's converters against SDL's own conversion of the same
// buffers (SDL converts in place, so its input is copied back in each round), the float copies
// against memcpy, and the jitter of a port thread's period over 500 periods against a bare
// clock_nanosleep(TIMER_ABSTIME) loop of the same period.

#include "bench/ratio_report.h"
#include "common/thread.h"
#include "core/libraries/audio/audio_converters.h"
#include "core/libraries/audio/audioout.h"
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using namespace Libraries::AudioOut;

// Shared by the converters, SDL and the float copies, so both sides of a ratio handle equal
// buffers: 1024 stereo s16 frames are 4096 bytes, eight-channel ones 16384.
constexpr u32 Frames = 1024;

// Keeps the low 16 bits of i * 7919, a repeatable pattern with positive and negative values:
// sample 5 is 39595, which becomes -25941.
std::vector<s16> S16Samples(u32 count) {
    std::vector<s16> samples(count);
    for (u32 i = 0; i < count; ++i) {
        samples[i] = static_cast<s16>((i * 7919) & 0xFFFF);
    }
    return samples;
}

void Converter(benchmark::State& state, SampleConverter convert, u32 channels) {
    const auto in = S16Samples(Frames * channels);
    // Sized by the input's channels, so a downmix has more room here than two floats per frame.
    std::vector<float> out(Frames * channels);
    for (auto _ : state) {
        convert(in.data(), out.data(), Frames, 1.0f);
        // Makes the output count as read together with the clobber below; without them the
        // compiler could drop stores that nothing looks at.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * in.size() * 2);
}

void Sdl(benchmark::State& state, u32 in_channels, u32 out_channels) {
    SDL_AudioCVT cvt;
    // Both rates are 48000, so SDL changes format and channel count but does not resample. A
    // negative result means the conversion could not be set up.
    if (SDL_BuildAudioCVT(&cvt, AUDIO_S16LSB, static_cast<Uint8>(in_channels), 48000, AUDIO_F32LSB,
                          static_cast<Uint8>(out_channels), 48000) < 0) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    const auto in = S16Samples(Frames * in_channels);
    // len is the input's size in bytes, and SDL_BuildAudioCVT has set len_mult to how many times
    // larger the buffer must be for work in place. Stereo input is 4096 bytes and ends as 8192
    // bytes of float, so a buffer of the input's size would be overrun.
    cvt.len = static_cast<int>(in.size() * 2);
    std::vector<u8> buffer(static_cast<std::size_t>(cvt.len) * cvt.len_mult);
    cvt.buf = buffer.data();
    for (auto _ : state) {
        // Part of the timed loop, so SDL's figure includes this copy.
        std::memcpy(buffer.data(), in.data(), in.size() * 2);
        cvt.len = static_cast<int>(in.size() * 2);
        SDL_ConvertAudio(&cvt);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * in.size() * 2);
}

void BM_ConvertS16Stereo(benchmark::State& state) {
    Converter(state, &ConvertS16StereoToFloat, 2);
}
BENCHMARK(BM_ConvertS16Stereo);
void BM_SdlConvertS16Stereo(benchmark::State& state) {
    Sdl(state, 2, 2);
}
BENCHMARK(BM_SdlConvertS16Stereo);

void BM_DownmixS16EightToStereo(benchmark::State& state) {
    // The 8 only sizes the buffers and is not passed to the converter, so it must match the layout
    // the converter reads.
    Converter(state, &DownmixS16ToStereo, 8);
}
BENCHMARK(BM_DownmixS16EightToStereo);
void BM_SdlConvertS16EightToStereo(benchmark::State& state) {
    Sdl(state, 8, 2);
}
BENCHMARK(BM_SdlConvertS16EightToStereo);

void BM_CopyFloatStereo(benchmark::State& state) {
    std::vector<float> in(Frames * 2, 0.25f);
    std::vector<float> out(Frames * 2);
    for (auto _ : state) {
        CopyFloatStereo(in.data(), out.data(), Frames, 1.0f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * in.size() * 4);
}
BENCHMARK(BM_CopyFloatStereo);
void BM_MemcpyFloatStereo(benchmark::State& state) {
    std::vector<float> in(Frames * 2, 0.25f);
    std::vector<float> out(Frames * 2);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * in.size() * 4);
}
BENCHMARK(BM_MemcpyFloatStereo);

constexpr u32 JitterFrames = 256;
constexpr int Periods = 500;
// The s64 operand keeps the product, 256,000,000,000, from overflowing 32 bits. The division
// truncates to 5,333,333 ns.
constexpr s64 PeriodNs = s64{JitterFrames} * 1'000'000'000 / 48000;

/// Mean absolute difference of the intervals between the stamps from the period, in µs.
double Jitter(const std::vector<s64>& stamps) {
    // Needs at least two stamps, since the sum is divided by the number of intervals. Stamps of 0,
    // 5,400,000 and 10,700,000 ns are off by 66,667 and -33,333, a mean of 50,000 ns, so the
    // result is 50.
    double sum = 0;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        sum += std::fabs(static_cast<double>(stamps[i] - stamps[i - 1] - PeriodNs));
    }
    return sum / static_cast<double>(stamps.size() - 1) / 1000.0;
}

/// Stamps the steady clock at each buffer the port thread hands over.
class StampingBackend final : public AudioOutBackend {
public:
    // Holds a reference to the backend that opened it, so the backend must outlive its ports.
    struct Port final : PortBackend {
        explicit Port(StampingBackend& owner_) : owner{owner_} {}
        void Output(const void*) override {
            // Guards stamps, which the benchmark's thread copies while the port is still open.
            std::scoped_lock lock{owner.mutex};
            owner.stamps.push_back(Common::SteadyNowNs());
            owner.changed.notify_all();
        }
        void SetVolume(const std::array<s32, 8>&) override {}
        StampingBackend& owner;
    };
    std::unique_ptr<PortBackend> Open(PortOut&) override { return std::make_unique<Port>(*this); }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<s64> stamps;
};

void BM_PortThreadJitter(benchmark::State& state) {
    for (auto _ : state) {
        ResetForTests();
        auto owned = std::make_unique<StampingBackend>();
        // The move below empties owned, so this raw pointer is what still reaches the stamps.
        StampingBackend* backend = owned.get();
        SetBackendForTests(std::move(owned));
        sceAudioOutInit();
        const s32 handle = sceAudioOutOpen(1, OrbisAudioOutPort::Main, 0, JitterFrames, 48000, 1);
        if (handle < 0) {
            state.SkipWithError("the port did not open");
            return;
        }
        std::vector<s16> buffer(JitterFrames * 2);
        // The game keeps the slot full, so the thread hands one buffer over every period.
        for (int i = 0; i <= Periods; ++i) {
            // Runs Periods + 1 times, because 501 stamps are needed for 500 intervals.
            sceAudioOutOutput(handle, buffer.data());
        }
        sceAudioOutOutput(handle, nullptr);
        std::vector<s64> stamps;
        {
            // Copied under the lock, so the mean is worked out later without holding up Output or
            // needing the backend.
            std::scoped_lock lock{backend->mutex};
            stamps = backend->stamps;
        }
        sceAudioOutClose(handle);
        state.counters["jitter_us"] = Jitter(stamps);
        ResetForTests();
    }
}
// One iteration already spans 500 periods, about 2.7 s, and the result is the counter, not the
// time.
BENCHMARK(BM_PortThreadJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each deadline is the previous deadline plus one period, not the wake-up time plus one, so a late
// wake-up does not push back the ones after it.
void BM_ClockNanosleepJitter(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<s64> stamps;
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i <= Periods; ++i) {
            next.tv_nsec += PeriodNs;
            // clock_nanosleep rejects a tv_nsec of a full second or more. From 998,000,000 the sum
            // is 1,003,333,333, which becomes 3,333,333 with one second carried.
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            // The same clock call as in StampingBackend, so both jitter figures are measured
            // alike.
            stamps.push_back(Common::SteadyNowNs());
        }
        state.counters["jitter_us"] = Jitter(stamps);
    }
}
BENCHMARK(BM_ClockNanosleepJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// The names are those the BENCHMARK lines register, so renaming a benchmark means changing it here
// too.
int main(int argc, char** argv) {
    // The jitter figures are counters (jitter_us), read side by side; the ratios below are of
    // times.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_ConvertS16Stereo", "BM_SdlConvertS16Stereo", 1.0},
         {"BM_DownmixS16EightToStereo", "BM_SdlConvertS16EightToStereo", 1.0},
         {"BM_CopyFloatStereo", "BM_MemcpyFloatStereo", 1.1}});
}
