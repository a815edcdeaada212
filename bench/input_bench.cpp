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

void BM_PadRead64UnderProducer(benchmark::State& state) {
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
    auto& pad = Input::GetGameControllers()[0];
    pad.SetEngine(nullptr);
    const s32 handle = Libraries::Pad::scePadOpen(1000, 0, 0, nullptr);
    std::atomic<bool> stop{false};
    std::thread producer{[&] {
        s32 v = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            pad.Axis(0, v++ & 0xFF);
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }};
    std::vector<Libraries::Pad::OrbisPadData> records(64);
    for (int i = 0; i < 64; ++i) {
        pad.PushState(); // a full ring to start with
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 64; ++i) {
            pad.PushState();
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(Libraries::Pad::scePadRead(handle, records.data(), 64));
    }
    stop = true;
    producer.join();
    pad.Disconnect();
}
BENCHMARK(BM_PadRead64UnderProducer)->UseRealTime();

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
