// The game hooks' caves on their hot paths, each beside what the game does without it: a script
// interpreter's dispatch loop through the dispatch cave and unhooked, the text cave's search of
// a full table (a hit on its last entry and a miss) beside a plain search of 512 words, the
// instanced draw through both native-draws caves (check off) beside the same draw unhooked, and
// a label wait asleep on the wake word beside the host's condition-variable ping-pong.

#include "bench/cv_ping_pong.h"
#include "bench/ratio_report.h"
#include "common/host/futex.h"
#include "common/env_switch.h"
#include "core/game_hooks/game_waits.h"
#include "core/game_hooks/game_ui_hook.h"
#include "core/game_hooks/native_draws.h"
#include "core/game_hooks/script_hooks.h"
#include "render/amdgpu/wake_word.h"
#include "support/fake_instanced_draw.h"
#include "support/pm4_builder.h"
#include "support/synthetic_image.h"
#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <xbyak/xbyak.h>

namespace {

constexpr u64 DispatchSite = 0x1AEB5E;
constexpr u64 LoopOffset = 0x100000;
constexpr u64 TableOffset = 0x101000;
constexpr u64 HandlerOffset = 0x102000;
constexpr u64 LookupOffset = 0x535FA0;

// An interpreter over the image: count dispatches of opcode 3 through the dispatch site, each
// to a handler that counts down and goes round again.
class Interpreter : public Xbyak::CodeGenerator {
public:
    Interpreter(u8* at, u8* table, const u64* instruction, const u64* vm)
        : Xbyak::CodeGenerator(128, at) {
        push(r12);
        push(r15);
        mov(r8, rdi);
        mov(r12, reinterpret_cast<uintptr_t>(instruction));
        mov(r15, reinterpret_cast<uintptr_t>(vm));
        mov(rdi, reinterpret_cast<uintptr_t>(table));
        L("loop");
        mov(eax, 3);
        jmp(at - LoopOffset + DispatchSite, T_NEAR);
    }
};

class Handler : public Xbyak::CodeGenerator {
public:
    Handler(u8* at, u8* loop_head) : Xbyak::CodeGenerator(64, at) {
        dec(r8);
        jnz(static_cast<const void*>(loop_head));
        pop(r15);
        pop(r12);
        ret();
    }
};

// The game's text lookup behind its prologue: finds nothing.
class EmptyLookup : public Xbyak::CodeGenerator {
public:
    explicit EmptyLookup(u8* at) : Xbyak::CodeGenerator(64, at) {
        xor_(eax, eax);
        add(rsp, 0x118);
        pop(rbx);
        pop(r12);
        pop(r13);
        pop(r14);
        pop(r15);
        pop(rbp);
        ret();
    }
};

struct Game {
    Test::SyntheticImage image;
    std::array<u64, 8> instruction{3};
    std::array<u64, 32> vm{};
    void (*run)(u64 count) = nullptr;

    explicit Game(bool hooked) {
        image.Place(Core::GameUi::DispatchCode());
        image.Place(Core::GameUi::TextLookupCode());
        EmptyLookup lookup(image.At(LookupOffset + 20));
        Interpreter loop(image.At(LoopOffset), image.At(TableOffset), instruction.data(),
                         vm.data());
        // The loop head is 5 bytes (mov eax, 3) before the jump to the site.
        u8* const head = image.At(LoopOffset) + loop.getSize() - 10;
        Handler handler(image.At(HandlerOffset), head);
        for (u32 opcode = 0; opcode < 16; ++opcode) {
            const s32 entry = static_cast<s32>(HandlerOffset - TableOffset);
            std::memcpy(image.At(TableOffset + 4 * opcode), &entry, 4);
        }
        if (hooked) {
            Core::GameUi::InstallTracer(image.Base());
            Core::GameUi::InstallTextHook(image.Base());
        }
        run = reinterpret_cast<void (*)(u64)>(image.At(LoopOffset));
    }
};

Game& Hooked() {
    static Game game(true);
    return game;
}
Game& Plain() {
    static Game game(false);
    return game;
}

constexpr u64 Steps = 1000;

void BM_DispatchThroughCave(benchmark::State& state) {
    Game& game = Hooked();
    for (auto _ : state) {
        game.run(Steps);
    }
    state.SetItemsProcessed(state.iterations() * Steps);
}
BENCHMARK(BM_DispatchThroughCave);

void BM_DispatchUnhooked(benchmark::State& state) {
    Game& game = Plain();
    for (auto _ : state) {
        game.run(Steps);
    }
    state.SetItemsProcessed(state.iterations() * Steps);
}
BENCHMARK(BM_DispatchUnhooked);

using LookupFn = const u8* (*)(const void*, u64, u64);

LookupFn FullTable() {
    Game& game = Hooked();
    static const bool filled = [&] {
        static std::array<u8, 32> record{};
        Core::GameUi::SetTemplateRecord(record.data());
        for (u64 i = 0; i < Core::GameUi::MaxTexts; ++i) {
            Core::GameUi::RegisterText(0x1000 + i, "t");
        }
        return true;
    }();
    static_cast<void>(filled);
    return reinterpret_cast<LookupFn>(game.image.At(LookupOffset));
}

void BM_TextCaveHitLast(benchmark::State& state) {
    const LookupFn lookup = FullTable();
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(nullptr, 0x1000 + Core::GameUi::MaxTexts - 1, 0));
    }
}
BENCHMARK(BM_TextCaveHitLast);

void BM_TextCaveMiss(benchmark::State& state) {
    const LookupFn lookup = FullTable();
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(nullptr, 0x99, 0));
    }
}
BENCHMARK(BM_TextCaveMiss);

void BM_Search512Words(benchmark::State& state) {
    std::array<u64, 1024> words{}; // hash, record: the table's shape
    for (u64 i = 0; i < 512; ++i) {
        words[2 * i] = 0x1000 + i;
    }
    u64 wanted = 0x1000 + 511;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wanted);
        u64 found = 0;
        for (u64 i = 0; i < 512; ++i) {
            if (words[2 * i] == wanted) {
                found = words[2 * i + 1] + 1;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_Search512Words);

// One instanced draw as the engine writes it: both shaders' programs and user data, their
// context state, the primitive type, the index type and instances, the draw and the NOP after
// it.
std::vector<u32> EngineDraw() {
    Test::Pm4Builder b;
    b.SetShReg(0x48, {0x11, 0x22, 0x33, 0x44});
    b.SetShReg(0x4C, {1, 2, 3, 4, 5, 6, 7, 8});
    b.SetShReg(0x08, {0xA1, 0xA2, 0xA3, 0xA4});
    b.SetShReg(0x0C, {1, 2, 3, 4, 5, 6, 7, 8});
    b.SetContextReg(0x1B1, {0x55});
    b.SetContextReg(0x1C3, {0x66});
    b.SetContextReg(0x207, {0x77});
    b.SetContextReg(0x1C4, {0xA5, 0xA6});
    b.SetContextReg(0x1B3, {0xA7, 0xA8});
    b.SetContextReg(0x1B6, {0xA9});
    b.SetContextReg(0x1B8, {0xAA});
    b.SetContextReg(0x203, {0xAB});
    b.SetContextReg(0x8F, {0xAC});
    b.SetUconfigReg(0x242, {4});
    b.IndexType(1);
    b.NumInstances(3);
    b.DrawIndex2(64, 0x12345600, 0x8, 36);
    b.Nop(3);
    return b.Words();
}

// The game's instanced draw in an image of its own, hooked (step 2: both caves, no check) or
// not; each call writes its packets from the start of one command buffer.
struct DrawGame {
    Test::SyntheticImage image;
    Test::DrawWriter writer;
    Test::DrawCall call{writer};
    std::vector<u32> buffer = std::vector<u32>(0x4000);

    explicit DrawGame(bool hooked) {
        Test::PlaceFakeInstancedDraw(image);
        writer.words = EngineDraw();
        if (hooked) {
            Common::SetEnvSwitch("VANTOR_NATIVE_DRAWS", "2");
            Common::SetEnvSwitchForTesting("VANTOR_NATIVE_DRAWS_CHECK", std::nullopt);
            Core::NativeDraws::Install(image.Base(), image.Size());
        }
    }
    void Draw() {
        call.SetBuffer(reinterpret_cast<u8*>(buffer.data()), buffer.size() * 4);
        call.Run(image, 3);
    }
};

void BM_InstancedDrawThroughCaves(benchmark::State& state) {
    static DrawGame game(true);
    if (!Core::NativeDraws::Step2On() || Core::NativeDraws::CheckOn()) {
        state.SkipWithError("native draws did not install both caves without the check");
        return;
    }
    for (auto _ : state) {
        game.Draw();
    }
    benchmark::DoNotOptimize(game.buffer.data());
}
BENCHMARK(BM_InstancedDrawThroughCaves);

void BM_InstancedDrawUnhooked(benchmark::State& state) {
    static DrawGame game(false);
    for (auto _ : state) {
        game.Draw();
    }
    benchmark::DoNotOptimize(game.buffer.data());
}
BENCHMARK(BM_InstancedDrawUnhooked);

// Caller A's wait asleep on the wake word while a partner thread, woken by a futex, writes the
// label and bumps the word: two wake-ups a round, as in the ping-pong.
void BM_LabelWaitAsleepPingPong(benchmark::State& state) {
    static Test::SyntheticImage image;
    static std::array<u64, 8> labels{};
    static std::array<u8, 0x2000> caller{};
    static const bool installed = [] {
        image.Place(Core::GameWaits::HookCode());
        const u64 array = reinterpret_cast<uintptr_t>(labels.data());
        std::memcpy(image.At(0xE17E80), &array, 8);
        Common::SetEnvSwitch("VANTOR_LABEL_WAIT", "2");
        Core::GameWaits::Install(image.Base(), image.Size());
        return Core::GameWaits::IsInstalled();
    }();
    if (!installed) {
        state.SkipWithError("the label wait did not install");
        return;
    }
    std::atomic<u32> ping{0};
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        u32 seen = 0;
        while (!stop.load()) {
            Common::Host::FutexWaitFor(ping, seen, 10'000'000);
            const u32 now = ping.load();
            if (now != seen) {
                seen = now;
                std::atomic_ref<u64>(labels[0]).store(now);
                AmdGpu::GetMemoryWakeWord().Bump();
            }
        }
    });
    const u64 returns = reinterpret_cast<uintptr_t>(image.At(0x16961A));
    u32 round = std::atomic_ref<u64>(labels[0]).load();
    // The first wait reports (and measures the tick rate): before the timing.
    Core::GameWaits::LabelWait(returns, reinterpret_cast<uintptr_t>(caller.data()), 0, round);
    ping.store(round);
    for (auto _ : state) {
        ++round;
        ping.store(round);
        Common::Host::FutexWake(ping, 1);
        Core::GameWaits::LabelWait(returns, reinterpret_cast<uintptr_t>(caller.data()), 0, round);
    }
    stop.store(true);
    ping.fetch_add(1);
    Common::Host::FutexWake(ping, 1);
    partner.join();
}
BENCHMARK(BM_LabelWaitAsleepPingPong)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
    Bench::ConditionVariablePingPong(state);
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_DispatchThroughCave", "BM_DispatchUnhooked", 1.5},
         {"BM_TextCaveHitLast", "BM_Search512Words", 1.5},
         {"BM_TextCaveMiss", "BM_Search512Words", 1.5},
         {"BM_InstancedDrawThroughCaves", "BM_InstancedDrawUnhooked", 2.0},
         {"BM_LabelWaitAsleepPingPong/real_time", "BM_ConditionVariablePingPong/real_time", 1.0}});
}
