// The command processor's packet rate on its own thread, the compute look-ahead's scan rate,
// and the latency from a label write to the resume of a WAIT_REG_MEM that waits on it; each
// beside the host's own way of doing the same work (a plain interpreter of the same stream, a
// walk of the buffer by header length, a memcpy, a host thread spinning on the label; the
// condition-variable ping-pong shows what a sleeping waiter costs).

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>
#include <emmintrin.h>
#include <benchmark/benchmark.h>
#include "cv_ping_pong.h"
#include "ratio_report.h"
#include "render/amdgpu/liverpool.h"
#include "render/amdgpu/pm4_cmds.h"

namespace {

using namespace AmdGpu;

class HostMemory final : public GuestMemory {
public:
    explicit HostMemory(u64 size) : bytes(size) {}
    VAddr Base() { return reinterpret_cast<VAddr>(bytes.data()); }

protected:
    bool Contains(VAddr addr, u64 size) {
        return addr >= Base() && addr - Base() + size <= bytes.size();
    }
    bool OnIsMapped(VAddr addr, u64 size) override { return Contains(addr, size); }
    bool OnRead(VAddr addr, void* dst, u64 size) override {
        if (!Contains(addr, size)) {
            return false;
        }
        std::memcpy(dst, reinterpret_cast<const void*>(addr), size);
        return true;
    }
    bool OnWrite(VAddr addr, const void* src, u64 size) override {
        if (!Contains(addr, size)) {
            return false;
        }
        std::memcpy(reinterpret_cast<void*>(addr), src, size);
        return true;
    }

private:
    std::vector<u8> bytes;
};

/// Counts draws and dispatches; no draw pipe.
class CountingRasterizer final : public Rasterizer {
public:
    explicit CountingRasterizer(bool prefetches_ = true) : prefetches_compute{prefetches_} {}
    void Draw(bool, u32) override { ++draws; }
    void DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) override { ++draws; }
    void DispatchDirect() override { ++draws; }
    void DispatchIndirect(VAddr, u32, u32) override { ++draws; }
    void FillBuffer(VAddr, u32, u32, bool) override {}
    void FillGds(u32, u32, u32) override {}
    void InlineData(VAddr, VAddr, u32, bool, bool) override {}
    std::optional<u32> ReadGdsAfterIdle(u32) override { return 0; }
    void OcclusionEvent(VAddr, u32) override {}
    bool CanPrefetchCompute() const override { return prefetches_compute; }
    void PrefetchCompute(std::span<const u32, NumComputeRegs>) override { ++prefetches; }
    bool HasDrawPipe() const override { return false; }
    bool DrawPipeEnabled() const override { return false; }
    bool EnqueueToDrawPipe(DrawPipeCallback cb, void* ctx, const void* payload, u32 size,
                           u32 extra) override {
        cb(ctx, static_cast<const u8*>(payload), size, extra);
        return false;
    }
    bool WaitDrawPipeDrained() override { return false; }
    u64 DrawPipeWritePos() const override { return 0; }
    u64 DrawPipeReadPos() const override { return 0; }
    std::atomic<u64> draws{0};
    u64 prefetches = 0;
    bool prefetches_compute;
};

u32 Header(PM4ItOpcode op, u32 body) {
    return Pm4Type3(op, body - 1);
}

/// About 4 MiB of register writes and draws (or dispatches); returns the packet count.
u64 BuildStream(std::vector<u32>& out, bool compute) {
    out.clear();
    u64 packets = 0;
    while (out.size() * 4 < 4_MB) {
        if (compute) {
            out.insert(out.end(), {Header(PM4ItOpcode::SetShReg, 3), 0x20C,
                                   static_cast<u32>(packets & 0xFF) << 8, 0});
            out.insert(out.end(), {Header(PM4ItOpcode::DispatchDirect, 4), 1, 1, 1, 1});
        } else {
            out.insert(out.end(), {Header(PM4ItOpcode::SetContextReg, 3), 0x200,
                                   static_cast<u32>(packets), 0});
            out.insert(out.end(), {Header(PM4ItOpcode::SetShReg, 2), 0x0C, 5});
            out.insert(out.end(), {Header(PM4ItOpcode::DrawIndexAuto, 2), 3, 2});
        }
        packets += compute ? 2 : 3;
    }
    return packets;
}

struct Fixture {
    HostMemory memory{64_MB};
    Platform::IrqController irq;
    CountingRasterizer rasterizer;
    Liverpool gpu{memory, LiverpoolConfig{}, irq};
    std::span<const u32> Place(const std::vector<u32>& words, u64 offset) {
        auto* dst = reinterpret_cast<u32*>(memory.Base() + offset);
        std::memcpy(dst, words.data(), words.size() * 4);
        return {dst, words.size()};
    }
};

/// The GPU thread's own processor time so far (read on that thread through a command).
s64 GpuThreadCpuNs(Liverpool& gpu) {
    std::atomic<s64> ns{-1};
    gpu.SendOrderedCommand([&ns] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        ns.store(s64{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec);
    });
    while (ns.load() < 0) {
        _mm_pause();
    }
    return ns.load();
}

/// range(0): 1 when the renderer asks for the compute look-ahead (a scan of the whole buffer
/// before it runs, as without a draw pipe), 0 when it does not. range(1): 1 times the GPU
/// thread's processor time per stream (what a loaded machine's waits for a core do not
/// change), 0 the time until the caller sees the submission finished.
void BM_GpuThreadPackets(benchmark::State& state) {
    CountingRasterizer rasterizer{state.range(0) != 0}; // outlives the command processor
    Fixture f;
    f.gpu.BindRasterizer(&rasterizer);
    const bool cpu_time = state.range(1) != 0;
    std::vector<u32> words;
    const u64 packets = BuildStream(words, false);
    const auto span = f.Place(words, 0);
    for (auto _ : state) {
        const s64 before = cpu_time ? GpuThreadCpuNs(f.gpu) : 0;
        f.gpu.SubmitGraphics(span, {});
        while (f.gpu.NumPendingSubmissions() != 0) {
            _mm_pause();
        }
        if (cpu_time) {
            state.SetIterationTime(static_cast<double>(GpuThreadCpuNs(f.gpu) - before) / 1e9);
        }
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * packets));
}
BENCHMARK(BM_GpuThreadPackets)->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuThreadPackets)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_WalkByHeaderLength(benchmark::State& state) {
    std::vector<u32> words;
    const u64 packets = BuildStream(words, false);
    for (auto _ : state) {
        u64 n = 0;
        for (std::size_t i = 0; i < words.size();) {
            const u32 h = words[i];
            i += (h >> 30) == 3 ? ((h >> 16) & 0x3FFF) + 2 : 1;
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * packets));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_WalkByHeaderLength)->Unit(benchmark::kMillisecond);

/// The calling thread's processor time so far.
s64 ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return s64{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

/// The plain interpreter the command processor is measured against: the same stream walked on
/// the caller's thread, type-3 headers checked against the dwords left, register writes
/// bounds-checked and copied into a register array (with the command processor's own copy of a
/// few words), draws stored and handed to the same renderer through its interface. range(0): 1
/// times the thread's processor time per stream (as the command processor's CPU-time rows
/// do), 0 the wall time.
void BM_PlainInterpreter(benchmark::State& state) {
    const bool cpu_time = state.range(0) != 0;
    std::vector<u32> words;
    const u64 packets = BuildStream(words, false);
    CountingRasterizer counting;
    Rasterizer* rasterizer = &counting;
    benchmark::DoNotOptimize(rasterizer);
    std::vector<u32> regs(Regs::NumRegs);
    const auto write = [&](u32 base, const u32* packet, u32 count) {
        const u32 first = base + (packet[1] & 0xFFFF);
        if (first + count <= Regs::NumRegs) {
            CopyWords(&regs[first], packet + 2, count);
        }
    };
    for (auto _ : state) {
        const s64 before = cpu_time ? ThreadCpuNs() : 0;
        const u32* packet = words.data();
        u64 left = words.size();
        while (left > 0) {
            const u32 header = packet[0];
            if ((header >> 30) != 3) {
                ++packet;
                --left;
                continue;
            }
            const u32 count = (header >> 16) & 0x3FFF;
            const u32 len = count + 2;
            if (len > left) {
                break;
            }
            switch (static_cast<PM4ItOpcode>((header >> 8) & 0xFF)) {
            case PM4ItOpcode::SetContextReg:
                write(Regs::ContextBase, packet, count);
                break;
            case PM4ItOpcode::SetShReg:
                write(Regs::ShBase, packet, count);
                break;
            case PM4ItOpcode::DrawIndexAuto:
                regs[Regs::VGT_NUM_INDICES] = packet[1];
                regs[Regs::VGT_DRAW_INITIATOR] = packet[2];
                rasterizer->Draw(false, 0);
                break;
            default:
                break;
            }
            packet += len;
            left -= len;
        }
        benchmark::DoNotOptimize(regs.data());
        if (cpu_time) {
            state.SetIterationTime(static_cast<double>(ThreadCpuNs() - before) / 1e9);
        }
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * packets));
}
BENCHMARK(BM_PlainInterpreter)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInterpreter)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_MemcpyStream(benchmark::State& state) {
    std::vector<u32> words;
    BuildStream(words, false);
    std::vector<u32> copy(words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), words.data(), words.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_MemcpyStream)->Unit(benchmark::kMillisecond);

void BM_PrefetchScan(benchmark::State& state) {
    Fixture f;
    f.gpu.BindRasterizer(&f.rasterizer);
    std::vector<u32> words;
    BuildStream(words, true);
    const auto span = f.Place(words, 0);
    std::array<u32, NumComputeRegs> regs{};
    for (auto _ : state) {
        f.gpu.PrefetchCompute(span, regs);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_PrefetchScan)->Unit(benchmark::kMillisecond);

void BM_WalkComputeByHeaderLength(benchmark::State& state) {
    std::vector<u32> words;
    BuildStream(words, true);
    for (auto _ : state) {
        u64 n = 0;
        for (std::size_t i = 0; i < words.size();) {
            i += ((words[i] >> 16) & 0x3FFF) + 2;
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_WalkComputeByHeaderLength)->Unit(benchmark::kMillisecond);

constexpr u64 LatencyRounds = 20000;

void BM_LabelWriteToResume(benchmark::State& state) {
    Fixture f;
    const VAddr label = f.memory.Base() + 32_MB;
    const VAddr ack = label + 64;
    std::vector<u32> words;
    for (u64 i = 1; i <= LatencyRounds; ++i) {
        // Wait until label >= i, then acknowledge i.
        words.insert(words.end(), {Header(PM4ItOpcode::WaitRegMem, 6), 5u | (1u << 4),
                                   static_cast<u32>(label), static_cast<u32>(label >> 32),
                                   static_cast<u32>(i), ~0u, 10});
        words.insert(words.end(), {Header(PM4ItOpcode::WriteData, 4), 5u << 8,
                                   static_cast<u32>(ack), static_cast<u32>(ack >> 32),
                                   static_cast<u32>(i)});
    }
    f.gpu.SubmitGraphics(f.Place(words, 0), {});
    auto* label_word = reinterpret_cast<std::atomic<u32>*>(label);
    auto* ack_word = reinterpret_cast<std::atomic<u32>*>(ack);
    u32 i = 0;
    for (auto _ : state) {
        ++i;
        label_word->store(i, std::memory_order_release);
        while (ack_word->load(std::memory_order_acquire) != i) {
            _mm_pause();
        }
    }
    // Let the stream finish so the command processor stops cleanly.
    label_word->store(~0u);
    while (f.gpu.NumPendingSubmissions() != 0) {
        _mm_pause();
    }
}
BENCHMARK(BM_LabelWriteToResume)->Iterations(LatencyRounds)->UseRealTime();

/// The label wait's anchor: a host thread that spins on the label as the command processor's
/// wait does (pause, re-test), then writes the acknowledgement.
void BM_SpinningThreadLabelToAck(benchmark::State& state) {
    std::atomic<u32> label{0};
    std::atomic<u32> ack{0};
    std::jthread waiter{[&](std::stop_token stop) {
        for (u32 i = 1; !stop.stop_requested(); ++i) {
            while (label.load(std::memory_order_acquire) < i) {
                if (stop.stop_requested()) {
                    return;
                }
                _mm_pause();
            }
            ack.store(i, std::memory_order_release);
        }
    }};
    u32 i = 0;
    for (auto _ : state) {
        ++i;
        label.store(i, std::memory_order_release);
        while (ack.load(std::memory_order_acquire) != i) {
            _mm_pause();
        }
    }
    waiter.request_stop();
}
BENCHMARK(BM_SpinningThreadLabelToAck)->Iterations(LatencyRounds)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
    Bench::ConditionVariablePingPong(state);
}
BENCHMARK(BM_ConditionVariablePingPong)->Iterations(LatencyRounds)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Like with like: the wall-time row against the interpreter's wall time, the GPU thread's
    // processor time against the interpreter thread's processor time.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_GpuThreadPackets/1/0/real_time", "BM_PlainInterpreter/0", 2.0},
         {"BM_GpuThreadPackets/1/1/manual_time", "BM_PlainInterpreter/1/manual_time", 2.0},
         {"BM_GpuThreadPackets/0/1/manual_time", "BM_PlainInterpreter/1/manual_time", 2.0},
         {"BM_GpuThreadPackets/1/0/real_time", "BM_WalkByHeaderLength"},
         {"BM_GpuThreadPackets/1/0/real_time", "BM_MemcpyStream"},
         {"BM_PrefetchScan", "BM_WalkComputeByHeaderLength"},
         {"BM_LabelWriteToResume/iterations:20000/real_time",
          "BM_SpinningThreadLabelToAck/iterations:20000/real_time"},
         {"BM_LabelWriteToResume/iterations:20000/real_time",
          "BM_ConditionVariablePingPong/iterations:20000/real_time"}});
}
