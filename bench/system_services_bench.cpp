// The system services' hot calls against the host's own primitives: a filtered-out placeholder
// against an indirect call of an empty function, the event queues against a mutex pair and a
// record-sized copy, the current tick against clock_gettime, and a headless overlay frame with a
// message dialog against an empty frame.

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>
#include <benchmark/benchmark.h>
#include "common/logging/log.h"
#include "core/libraries/rtc/rtc.h"
#include "core/libraries/system/msgdialog_ui.h"
#include "core/libraries/system/systemservice.h"
#include "core/libraries/system/userservice.h"
#include "core/loader/symbols_resolver.h"
#include "core/signals.h"
#include "ratio_report.h"
#include "support/imgui_headless.h"

namespace {

using Placeholder = u64 (*)();

// The memory clobber counts as a side effect. With noinline it keeps the function a real call,
// where an empty body could be dropped along with the call to it.
[[gnu::noinline]] u64 EmptyFunction() {
    benchmark::ClobberMemory();
    return 0;
}

void BM_IndirectEmptyCall(benchmark::State& state) {
    // The volatile pointer is read again on each pass, so the compiler can't turn the indirect
    // call into a direct one. BM_FilteredPlaceholder holds its pointer the same way, and the two
    // loops differ only in the function they reach.
    Placeholder volatile call = &EmptyFunction;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
    }
}
BENCHMARK(BM_IndirectEmptyCall);

void BM_FilteredPlaceholder(benchmark::State& state) {
    Core::Loader::SymbolsResolver sym;
    Libraries::SystemService::RegisterLib(&sym);
    // The filter is shared by the whole process, so the level found here is put back after the
    // loop. Otherwise later benchmarks would run with this class still at Critical.
    auto& filter = Common::Log::Filter[static_cast<u8>(Common::Log::Class::Lib_SystemService)];
    const u8 saved = filter.load();
    filter.store(static_cast<u8>(Common::Log::Level::Critical));
    // The function timed is whatever RegisterLib leaves at index 0 of the symbols. It is called
    // through a type with no arguments, so a change in the registration order must keep a function
    // there that can be called so.
    Placeholder volatile call = reinterpret_cast<Placeholder>(sym.GetSymbols()[0].address);
    for (auto _ : state) {
        benchmark::DoNotOptimize(call());
    }
    filter.store(saved);
}
BENCHMARK(BM_FilteredPlaceholder);

// The anchor for the event queues: each copy is one uncontended lock and unlock plus 8196 bytes
// moved. Arg(1) stands beside a single queue call, Arg(2) beside an add and a receive, with two
// pairs and 16392 bytes a pass.
void BM_MutexPairAndRecordCopy(benchmark::State& state) {
    const int copies = static_cast<int>(state.range(0));
    std::mutex mutex;
    std::vector<u8> from(8196, 1);
    std::vector<u8> to(8196);
    for (auto _ : state) {
        for (int i = 0; i < copies; ++i) {
            mutex.lock();
            mutex.unlock();
            std::memcpy(to.data(), from.data(), from.size());
            // Passing the pointer out makes the copied bytes observable, so the memcpy can't be
            // removed as a dead store.
            benchmark::DoNotOptimize(to.data());
        }
    }
}
BENCHMARK(BM_MutexPairAndRecordCopy)->Arg(1)->Arg(2);

void BM_UserServiceGetEventEmpty(benchmark::State& state) {
    Libraries::UserService::OrbisUserServiceEvent event{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::UserService::sceUserServiceGetEvent(&event));
    }
}
BENCHMARK(BM_UserServiceGetEventEmpty);

void BM_SystemServiceReceiveEventEmpty(benchmark::State& state) {
    // The queue outlives a single benchmark, so what is left in it is cleared first. The loop adds
    // nothing, so the receive is timed on an empty queue.
    Libraries::SystemService::ClearSystemServiceEvents();
    auto event = std::make_unique<Libraries::SystemService::OrbisSystemServiceEvent>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::SystemService::sceSystemServiceReceiveEvent(event.get()));
    }
}
BENCHMARK(BM_SystemServiceReceiveEventEmpty);

/// One event through the queue: added (one copy in) and received (one copy out), beside
/// two mutex pairs and two record copies.
void BM_SystemServiceEventRoundTrip(benchmark::State& state) {
    // Starting from an empty queue, each pass adds one event and takes one out: the count goes 0,
    // 1, 0. The queue doesn't grow with the iterations, and the receive gets the event just added.
    Libraries::SystemService::ClearSystemServiceEvents();
    auto event = std::make_unique<Libraries::SystemService::OrbisSystemServiceEvent>();
    const auto added = std::make_unique<Libraries::SystemService::OrbisSystemServiceEvent>();
    for (auto _ : state) {
        Libraries::SystemService::AddSystemServiceEvent(*added);
        benchmark::DoNotOptimize(Libraries::SystemService::sceSystemServiceReceiveEvent(event.get()));
    }
}
BENCHMARK(BM_SystemServiceEventRoundTrip);

void BM_ClockGettime(benchmark::State& state) {
    timespec ts{};
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettime);

void BM_RtcGetCurrentTick(benchmark::State& state) {
    Libraries::Rtc::OrbisRtcTick tick{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Libraries::Rtc::sceRtcGetCurrentTick(&tick));
    }
}
BENCHMARK(BM_RtcGetCurrentTick);

// The anchor for BM_MessageDialogFrame: the same headless UI with the same ReadTexts(false), but
// with no dialog open. Keep the two set-ups alike, or their ratio takes in more than the dialog.
void BM_EmptyOverlayFrame(benchmark::State& state) {
    Test::ImGuiHeadless ui;
    ui.ReadTexts(false);
    for (auto _ : state) {
        ui.Frame();
    }
}
BENCHMARK(BM_EmptyOverlayFrame);

void BM_MessageDialogFrame(benchmark::State& state) {
    using namespace Libraries::MsgDialog;
    Test::ImGuiHeadless ui;
    ui.ReadTexts(false);
    MsgDialogState dialog_state{MsgDialogState::UserState{
        .type = ButtonType::YESNO, .msg = "Do you want to overwrite the saved game?"}};
    // The dialog is handed the addresses of dialog_state, status and result. They are declared
    // before it and so destroyed after it; moving one below the dialog would leave it a dangling
    // pointer while it is torn down.
    DialogStatus status{Libraries::CommonDialog::Status::NONE};
    MsgDialogResult result{};
    MsgDialogUi dialog;
    {
        // OpenLocked is called with the dialog's own mutex held. The inner scope lets the mutex go
        // before the first frame is drawn.
        std::scoped_lock lock{dialog.Mutex()};
        dialog.OpenLocked(&dialog_state, &status, &result);
    }
    for (auto _ : state) {
        ui.Frame();
    }
    // The dialog is finished and one more frame run while both it and the UI still exist, outside
    // the timed loop.
    dialog.Finish(0, 0);
    ui.Frame();
}
BENCHMARK(BM_MessageDialogFrame);

} // namespace

int main(int argc, char** argv) {
    // The checked copies into the game's records run with the fault dispatcher armed, as in
    // the game.
    Core::SignalDispatch::Instance();
    // Each row pairs a figure with its anchor by registered name, so an argument is part of it:
    // "/1" and "/2" pick the copy counts of BM_MutexPairAndRecordCopy. A renamed benchmark or
    // changed Arg must be changed here too.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_FilteredPlaceholder", "BM_IndirectEmptyCall", 3.0},
         {"BM_UserServiceGetEventEmpty", "BM_MutexPairAndRecordCopy/1", 2.0},
         {"BM_SystemServiceReceiveEventEmpty", "BM_MutexPairAndRecordCopy/1", 2.0},
         {"BM_SystemServiceEventRoundTrip", "BM_MutexPairAndRecordCopy/2", 2.0},
         {"BM_RtcGetCurrentTick", "BM_ClockGettime", 1.5},
         {"BM_MessageDialogFrame", "BM_EmptyOverlayFrame", 2.0}});
}
