// The input's hot paths against plain anchors: one key event through the evaluation with the
// supported game's preset and the controller block parsed, against a loop matching the same
// keys over a sorted vector; and a 64-sample pad read while a producer pushes at 1 kHz,
// against copying 64 samples with memcpy.
#include "core/libraries/pad/pad.h"
#include "core/signals.h"
#include "core/user_settings.h"
#include "input/controller.h"
#include "input/evaluation.h"
#include "input/input_config.h"
#include "ratio_report.h"
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void LoadPreset() {
    static const bool loaded = [] {
        Input::ResetEvaluationForTests();
        const std::string text =
            std::string{Input::TitlePresetText()} + std::string{Input::ControllerBlockText()};
        Input::ParseInputText(text, false, true);
        std::sort(Input::Bindings().begin(), Input::Bindings().end());
        return true;
    }();
    (void)loaded;
}

void BM_ProcessBindingKeyEvent(benchmark::State& state) {
    LoadPreset();
    Input::GameControllers pads;
    const Input::KeyId w = Input::GetBindingFromString("w").keys[0];
    bool down = false;
    for (auto _ : state) {
        down = !down;
        if (Input::UpdatePressedKeys({w, down, 0})) {
            Input::ProcessBinding(pads);
        }
    }
    state.counters["bindings"] = static_cast<double>(Input::Bindings().size());
}
BENCHMARK(BM_ProcessBindingKeyEvent);

// The anchor: per key event, every binding's keys looked up in a sorted vector of held keys.
void BM_BareBindingMatchLoop(benchmark::State& state) {
    LoadPreset();
    std::vector<Input::KeyId> held;
    const Input::KeyId w = Input::GetBindingFromString("w").keys[0];
    bool down = false;
    u64 matched = 0;
    for (auto _ : state) {
        down = !down;
        held.clear();
        if (down) {
            held.push_back(w);
        }
        for (int slot = 0; slot < Input::MaxControllers; ++slot) {
            for (const auto& binding : Input::Bindings()) {
                if (binding.output->slot != slot) {
                    continue;
                }
                bool all = true;
                for (const auto& key : binding.combo.keys) {
                    if (!key.IsEmpty() && !std::binary_search(held.begin(), held.end(), key)) {
                        all = false;
                        break;
                    }
                }
                matched += all ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(matched);
    }
}
BENCHMARK(BM_BareBindingMatchLoop);

/// Player 1's pad opened by the library, with a producer thread pushing samples at 1 kHz as
/// the window's pad timer does, and a full ring.
class PadUnderProducer {
public:
    PadUnderProducer() : pad{Input::GetGameControllers()[0]} {
        // The program runs with the fault dispatcher, which arms the checked guest copy the
        // records go out through; without it the copy takes the system-call path.
        Core::SignalDispatch::Instance();
        Users users;
        User user;
        user.user_id = 1000;
        user.player_index = 1;
        users.user.push_back(user);
        UserSettingsImpl::GetInstance()->GetUserManager().SetUsers(users);
        Libraries::Pad::ResetForTests();
        Libraries::Pad::scePadInit();
        pad.SetEngine(nullptr);
        handle = Libraries::Pad::scePadOpen(1000, 0, 0, nullptr);
        for (int i = 0; i < Input::RingSize; ++i) {
            pad.PushState();
        }
        producer = std::thread{[this] {
            s32 v = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                pad.Axis(0, v++ & 0xFF);
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        }};
    }
    ~PadUnderProducer() {
        stop = true;
        producer.join();
        pad.Disconnect();
    }
    /// One read of 64 samples; the ring is marked unread again first (a lock pair), so that
    /// every read finds 64 samples without the timer being paused around a refill.
    s32 Read() {
        pad.RequeueRingForBenchmarks();
        return Libraries::Pad::scePadRead(handle, records.data(), 64);
    }

private:
    Input::GameController& pad;
    s32 handle = 0;
    std::atomic<bool> stop{false};
    std::thread producer;
    std::vector<Libraries::Pad::OrbisPadData> records =
        std::vector<Libraries::Pad::OrbisPadData>(64);
};

void BM_PadRead64UnderProducer(benchmark::State& state) {
    PadUnderProducer pad;
    for (auto _ : state) {
        if (pad.Read() != 64) {
            state.SkipWithError("a read found fewer than 64 samples");
            break;
        }
    }
}
BENCHMARK(BM_PadRead64UnderProducer)->UseRealTime();

/// The same read, each one timed: its median and 99th percentile as counters.
void BM_PadRead64Percentiles(benchmark::State& state) {
    PadUnderProducer pad;
    std::vector<double> ns;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const s32 read = pad.Read();
        const auto end = std::chrono::steady_clock::now();
        if (read != 64) {
            state.SkipWithError("a read found fewer than 64 samples");
            break;
        }
        const double took = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(took);
        ns.push_back(took * 1e9);
    }
    if (!ns.empty()) {
        std::sort(ns.begin(), ns.end());
        state.counters["p50_ns"] = ns[ns.size() / 2];
        state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
    }
}
BENCHMARK(BM_PadRead64Percentiles)->UseManualTime();

void BM_Memcpy64States(benchmark::State& state) {
    std::vector<Input::State> from(64);
    std::vector<Input::State> to(64);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), sizeof(Input::State) * 64);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy64States)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_ProcessBindingKeyEvent", "BM_BareBindingMatchLoop", 3.0},
         {"BM_PadRead64UnderProducer/real_time", "BM_Memcpy64States/real_time", 3.0}});
}
