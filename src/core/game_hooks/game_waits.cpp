/*
 * Takes over the game's wait for label 50 at three known call sites and waits for the value in C++
 * instead. Install checks the expected code, builds the cave and patches a jump to it; the cave
 * calls LabelWait, which finds the label and its target from the caller's registers and either
 * pauses or sleeps on the memory wake word until the value is there. NoteLabelWrite may write the
 * particle label ahead of time and bumps that same wake word, and Stop ends waits that are still
 * running. Each finished wait feeds shared counters in one State, which MaybeReport logs and
 * clears about every ten seconds.
 */
#include "core/game_hooks/game_waits.h"

#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/thread.h"
#include "core/memory.h"
#include "render/amdgpu/wake_word.h"
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <immintrin.h>
#include <thread>
#include <x86intrin.h>

namespace Core::GameWaits {

namespace {

using namespace GameHooks;
using namespace Xbyak::util;

// The three instructions from here to ResumeOffset take 1 + 3 + 1 = 5 bytes, and SpinCave runs the
// same three before it jumps to the resume address. The two offsets and the cave's last
// instructions have to change together.
constexpr u64 SiteOffset = 0x53B2B0;
constexpr u64 ResumeOffset = 0x53B2B5;
// Place in the image of a pointer to the labels, not of the labels themselves; the pointer is null
// until the labels exist.
constexpr u64 LabelArray = 0xE17E80;
constexpr u64 ParticleIndex = 0x7D3EA9C;
// The image holds the last game value the waits read: the particle label index.
constexpr u64 MinImageSize = ParticleIndex + 4;
// Return addresses, not call addresses: the site at 0x169610 has a 5-byte mov and a 5-byte call,
// so the call returns to 0x16961A. LabelWait tells its callers apart by these, and a caller that
// isn't listed gets the game's own wait.
constexpr u64 CallerA = 0x16961A;
constexpr u64 CallerB = 0x1695BA;
constexpr u64 CallerC = 0x1F270A;
constexpr u64 PieceSize = 256; // room for keeping xmm0 to xmm7 across the call
constexpr u32 WaitedLabel = 50;
constexpr u32 UnannouncedLimit = 16;
constexpr s64 ReportPeriodNs = 10'000'000'000;
constexpr s64 SleepNs = 1'000'000;

// push rbp; mov rbp, rsp; push rbx; push rax; mov ebx, edi; cmp ebx, 0x1F5
constexpr u8 WaitBytes[] = {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50, 0x89,
                            0xFB, 0x81, 0xFB, 0xF5, 0x01, 0x00, 0x00};
// mov edi, 50; call the wait; the caller's next two bytes
constexpr u8 CallerABytes[] = {0xBF, 0x32, 0x00, 0x00, 0x00, 0xE8, 0x96, 0x1C, 0x3D, 0x00, 0x48, 0x63};
constexpr u8 CallerBBytes[] = {0xBF, 0x32, 0x00, 0x00, 0x00, 0xE8, 0xF6, 0x1C, 0x3D, 0x00, 0x48, 0x63};
constexpr u8 CallerCBytes[] = {0xBF, 0x32, 0x00, 0x00, 0x00, 0xE8, 0xA6, 0x8B, 0x34, 0x00, 0x49, 0x8B};
// Beside the wait's own prologue, the three call sites are checked too, because LabelWait trusts
// the registers these callers hold at the call.
constexpr CodeBytes Ranges[] = {
    {SiteOffset, WaitBytes},
    {0x169610, CallerABytes},
    {0x1695B0, CallerBBytes},
    {0x1F2700, CallerCBytes},
};

} // namespace

// At the game's label wait (edi the label number): for label 50 asks LabelWait with the
// call's return address and the caller's rbx, r12 and r14, and returns at once when it
// waited; else, or when it did not, runs the replaced prologue and goes on in the game's
// wait. The argument and scratch registers the call may change are kept for the game's wait.
SpinCave::SpinCave(u8* memory, std::size_t capacity, const void* wait, const u8* resume)
    : CaveGenerator(memory, capacity) {
    // The cave is entered by a jump, so the game's return address is still on top of the stack
    // here. Both ways to the game label must leave rsp as it was at entry, or the replayed
    // prologue would build a wrong frame.
    Xbyak::Label game, done;
    cmp(edi, WaitedLabel);
    // A near jump, since the label lies beyond all the saving and restoring code, which a short
    // jump might not span.
    jne(game, T_NEAR);
    static const Xbyak::Reg64 saved[] = {rdi, rsi, rdx, rcx, r8, r9, r10, r11};
    for (const auto& reg : saved) {
        push(reg);
    }
    // After a call rsp is 8 off a 16-byte boundary, and eight pushes (64 bytes) keep it so; taking
    // 136 more brings it to the boundary that System V asks for at a call.
    sub(rsp, 8 * 16 + 8); // xmm0 to xmm7, and the call's alignment
    SaveVectorArguments();
    // Offset of the game's return address: 136 bytes of vector room and padding plus 64 bytes of
    // pushed registers, 200 in all. It must follow any change to the pushes or the sub above.
    constexpr int ReturnAt = 8 * 16 + 8 + 8 * 8;
    mov(rdi, qword[rsp + ReturnAt]);
    // rbx, r12 and r14 are callee-saved in System V and nothing has changed them since the game's
    // call, so they still hold the caller's values.
    mov(rsi, rbx);
    mov(rdx, r12);
    mov(rcx, r14);
    mov(rax, reinterpret_cast<uintptr_t>(wait));
    call(rax);
    RestoreVectorArguments();
    add(rsp, 8 * 16 + 8);
    for (int i = 7; i >= 0; --i) {
        pop(saved[i]);
    }
    // The result outlives the pops because rax is not among the saved registers.
    test(al, al);
    jz(game);
    ret();
    L(game);
    push(rbp);
    mov(rbp, rsp);
    push(rbx);
    JumpTo(resume);
}

namespace {

struct WaitRecord {
    std::atomic<u64> waits{0};
    std::atomic<u64> ns{0};
    std::atomic<u64> sleeps{0};
};

// The order must match the indexes of the trace record's making and decode arrays, as the sums are
// kept and printed by index.
constexpr const char* StageNames[7] = {"decode",         "repeat draws", "full draws", "runs",
                                       "indirect draws", "dispatches",   "tasks"};

struct TraceStats {
    std::atomic<u64> traced{0};
    std::atomic<u64> decoded_only{0};
    std::atomic<u64> not_decoded{0};
    std::atomic<u64> decode_ns{0};
    std::atomic<u64> making_ns{0};
    std::atomic<u64> seeing_ns{0};
    std::array<std::atomic<u64>, 7> stages{};
};

// Shared by the waiting threads, the label writer and the installer. A non-null image marks the
// hook as in and is stored last; the mode may later drop from 2 to 1.
struct State {
    std::atomic<u8*> image{nullptr};
    TraceStats trace;
    std::mutex reader_mutex;
    LabelTraceReader reader = nullptr;
    std::atomic<u32> mode{0};
    std::atomic<u32> unannounced{0};
    std::atomic<bool> stopping{false};
    WaitRecord particle;
    WaitRecord frame;
    std::atomic<s64> last_report{0};
    std::atomic<u64> early_writes{0};
    double ticks_per_ms = 0.0;
    int early_variant = -1; // -1: not asked yet
};

// Allocated once and never freed, so a thread still in a wait while the process exits does not
// meet a destroyed object.
State& GetState() {
    static State* const state = new State;
    return *state;
}

s64 RealNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<s64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::atomic<s64 (*)()> g_clock{&RealNow};

s64 Now() {
    return g_clock.load(std::memory_order_relaxed)();
}

const char* ModeText(u32 mode) {
    return mode == 2 ? "asleep until a label is written" : "looking between pauses";
}

// 0 leaves the game's wait alone, 1 looks between pauses, 2 sleeps. Unset or empty picks 2 on few
// cores and 1 otherwise; any other text that starts with neither 0 nor 2 means 1.
u32 ChooseMode() {
    const auto text = Common::GetEnvSwitch("VANTOR_LABEL_WAIT");
    if (!text || text->empty()) {
        return Common::HasFewCores() ? 2 : 1;
    }
    if ((*text)[0] == '0') {
        return 0;
    }
    return (*text)[0] == '2' ? 2 : 1;
}

// The time-stamp counter's ticks per ms, measured over 20 ms.
double MeasureTicksPerMs() {
    // Divides by the time that really passed, as the sleep may run over: 60,000,000 ticks in 20 ms
    // give 3,000,000 per ms. It uses RealNow, so a test's clock has no effect on it.
    const u64 tsc0 = __rdtsc();
    const s64 t0 = RealNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const u64 tsc1 = __rdtsc();
    const s64 t1 = RealNow();
    const double ms = static_cast<double>(t1 - t0) / 1e6;
    return ms > 0 ? static_cast<double>(tsc1 - tsc0) / ms : 0.0;
}

std::atomic<double (*)()> g_measure{&MeasureTicksPerMs};

// Where a particle wait's time went, from the command processor's record of its label.
void TraceWait(State& state, VAddr label, s64 t0, s64 t1) {
    LabelTrace record;
    {
        std::scoped_lock lock{state.reader_mutex};
        // The reader runs with the mutex held, so it must not call SetLabelTraceReader itself.
        if (state.reader == nullptr || !state.reader(label, record)) {
            record.address = 0;
        }
    }
    TraceStats& trace = state.trace;
    if (record.address != label) {
        trace.not_decoded.fetch_add(1);
        return;
    }
    // A making time older than the decode time means that the decoded write has not been made yet
    // as far as the record tells.
    if (record.making_ns < record.decode_ns) {
        trace.decoded_only.fetch_add(1);
        return;
    }
    // Records made more than 1 ms before the wait began, or after it ended, don't explain this
    // wait and enter no sum.
    if (record.making_ns < t0 - 1'000'000 || record.making_ns > t1) {
        return;
    }
    trace.traced.fetch_add(1);
    const auto add = [](std::atomic<u64>& sum, s64 ns) {
        sum.fetch_add(static_cast<u64>(std::max<s64>(ns, 0)));
    };
    // Splits the wait into three parts, with times before t0 clamped. With t0 at 0 ms, decode at
    // 2, making at 5 and t1 at 5.1, the parts are 2, 3 and 0.1 ms; with the decode before t0 the
    // first part is 0 and the second counts from t0.
    add(trace.decode_ns, record.decode_ns - t0);
    add(trace.making_ns, record.making_ns - std::max(record.decode_ns, t0));
    add(trace.seeing_ns, t1 - std::max(record.making_ns, t0));
    for (u32 i = 0; i < 7; ++i) {
        if (record.making[i] > record.decode[i]) {
            trace.stages[i].fetch_add(record.making[i] - record.decode[i]);
        }
    }
}

std::string PerSecond(WaitRecord& record, double seconds) {
    const double waits = static_cast<double>(record.waits.exchange(0));
    const double ns = static_cast<double>(record.ns.exchange(0));
    const double sleeps = static_cast<double>(record.sleeps.exchange(0));
    // Dividing ns by 1e7 gives percent of one second: 2.5e9 ns over 10 seconds is 250 / 10 = 25%.
    // The exchanges above start the next period from zero.
    return fmt::format("{:.0f} a second, {:.1f}% of the time, {:.0f} sleeps a second",
                       waits / seconds, ns / 1e7 / seconds, sleeps / seconds);
}

void MaybeReport(State& state, s64 t1) {
    s64 last = state.last_report.load();
    if (last != 0 && t1 - last < ReportPeriodNs) {
        return;
    }
    // When several waits end together, only the one that swaps the time in writes the report; the
    // others go on.
    if (!state.last_report.compare_exchange_strong(last, t1)) {
        return;
    }
    // The first finished wait reports at once, with no earlier time to measure from, so its rates
    // assume ten seconds.
    const double seconds = last == 0 ? 10.0 : static_cast<double>(t1 - last) / 1e9;
    TraceStats& trace = state.trace;
    const u64 traced = trace.traced.exchange(0);
    const auto average_ms = [&](std::atomic<u64>& sum) {
        const u64 ns = sum.exchange(0);
        return traced != 0 ? static_cast<double>(ns) / 1e6 / static_cast<double>(traced) : 0.0;
    };
    const double decode_ms = average_ms(trace.decode_ns);
    const double making_ms = average_ms(trace.making_ns);
    const double seeing_ms = average_ms(trace.seeing_ns);
    LOG_INFO(Core,
             "Game waits: particle compute waits traced {}: on average {:.3f} ms before the GPU "
             "command thread decoded the label write, {:.3f} ms until the draw recording thread "
             "made it, {:.3f} ms until the wait saw it ({} decoded only, {} not decoded)",
             traced, decode_ms, making_ms, seeing_ms, trace.decoded_only.exchange(0),
             trace.not_decoded.exchange(0));
    if (state.ticks_per_ms == 0.0) {
        // Measured at the first report, on the thread that has just waited, which costs it about
        // 20 ms with the default measure. A result of 0 is measured again at the next report.
        state.ticks_per_ms = g_measure.load()();
    }
    std::string stages;
    for (u32 i = 0; i < 7; ++i) {
        const u64 ticks = trace.stages[i].exchange(0);
        const double ms = traced != 0 && state.ticks_per_ms > 0
                              ? static_cast<double>(ticks) / state.ticks_per_ms /
                                    static_cast<double>(traced)
                              : 0.0;
        stages += fmt::format("{}{} {:.3f}", i == 0 ? "" : ", ", StageNames[i], ms);
    }
    LOG_INFO(Core,
             "Game waits: the draw recording thread's ms per wait between the label write's "
             "decode and its making: {}",
             stages);
    if (Common::IsAbVariant("particle_label_early")) {
        LOG_INFO(Core, "Game waits: {} particle label writes made at decode",
                 state.early_writes.exchange(0));
    }
    const std::string particle = PerSecond(state.particle, seconds);
    const std::string frame = PerSecond(state.frame, seconds);
    LOG_INFO(Core,
             "Game waits: the game's main thread waited for particle compute labels {}; for the "
             "frame before {} ({})",
             particle, frame, ModeText(state.mode.load()));
}

} // namespace

const GameHooks::HookCode& HookCode() {
    static constexpr GameHooks::HookCode code{"Game waits", MinImageSize, Ranges};
    return code;
}

bool IsInstalled() {
    return GetState().image.load(std::memory_order_acquire) != nullptr;
}

u32 Mode() {
    return GetState().mode.load(std::memory_order_relaxed);
}

void Install(u8* base, u64 image_size) {
    State& state = GetState();
    const u32 mode = ChooseMode();
    if (mode == 0 || image_size < MinImageSize || IsInstalled()) {
        return;
    }
    if (!CodeMatches(base, image_size, Ranges)) {
        LOG_INFO(Core, "Game waits: the label waits are not the expected code - left alone");
        return;
    }
    u8* const site = base + SiteOffset;
    u8* const piece = TakeTrampoline(site, PieceSize);
    if (piece == nullptr) {
        LOG_WARNING(Core, "Game waits: no trampoline space - left alone");
        return;
    }
    std::size_t size = 0;
    // The cave is complete before the jump to it is patched in, since a game thread may enter it
    // from that moment.
    if (const int error = GenerateCave<SpinCave>(size, piece, PieceSize,
                                                 reinterpret_cast<const void*>(&LabelWait),
                                                 base + ResumeOffset)) {
        LOG_WARNING(Core, "Game waits: cave generation failed ({}) - left alone", error);
        return;
    }
    switch (PatchJump(site, piece, {})) {
    case PatchResult::Ok:
        break;
    case PatchResult::OutOfRange:
        LOG_WARNING(Core, "Game waits: cave out of jump range - left alone");
        return;
    case PatchResult::ProtectFailed:
        LOG_WARNING(Core, "Game waits: VirtualProtect failed - left alone");
        return;
    }
    state.mode.store(mode);
    // Stored after the patch and the mode. A wait that gets in earlier sees a null image and takes
    // the game's own wait; one that sees the image through its acquire load sees the mode as well.
    state.image.store(base, std::memory_order_release);
    LOG_INFO(Core, "Game waits: label waits hooked at {:#x} ({})", reinterpret_cast<uintptr_t>(site),
             ModeText(mode));
}

bool LabelWait(u64 return_address, u64 rbx, u64 r12, u64 r14) {
    State& state = GetState();
    u8* const image = state.image.load(std::memory_order_acquire);
    const u64 offset = return_address - reinterpret_cast<uintptr_t>(image);
    const bool particle = offset == CallerA || offset == CallerB;
    if (image == nullptr || (!particle && offset != CallerC)) {
        return false;
    }
    const s64 t0 = Now();
    u64 array = 0;
    std::memcpy(&array, image + LabelArray, sizeof(array));
    s32 index = 0;
    // The particle callers keep the label index in an object at rbx, the frame caller in one at
    // r12. Their targets differ too: r14 for particles, rbx for the frame.
    std::memcpy(&index, reinterpret_cast<const void*>(particle ? rbx + 0x1B8C : r12 + 0x124),
                sizeof(index));
    if (array == 0) {
        return false; // no labels yet: the game's own wait
    }
    // Labels are 8 bytes apart, so index 3 lies 24 bytes into the array.
    auto* const label = reinterpret_cast<u64*>(array + 8 * static_cast<s64>(index));
    const auto reached = [&] {
        const u64 value = std::atomic_ref<u64>(*label).load(std::memory_order_acquire);
        // Particle labels compare only the low 32 bits, unsigned; the frame label compares all 64,
        // signed.
        return particle ? static_cast<u32>(value) >= static_cast<u32>(r14)
                        : static_cast<s64>(value) >= static_cast<s64>(rbx);
    };
    u64 sleeps = 0;
    AmdGpu::MemoryWakeWord& wake = AmdGpu::GetMemoryWakeWord();
    const auto stopping = [&] { return state.stopping.load(std::memory_order_relaxed); };
    // After Stop the loop ends even with the label not reached, and the function still returns
    // true, so the game goes on instead of entering its own wait.
    while (!reached() && !stopping()) {
        if (state.mode.load(std::memory_order_relaxed) != 2) {
            // The stop flag is looked at once in 4096 pauses, the label after each pause.
            for (u32 count = 4096; !reached();) {
                _mm_pause();
                if (--count == 0) {
                    if (stopping()) {
                        break;
                    }
                    count = 4096;
                }
            }
            break;
        }
        // Read before the label is checked: a bump that comes after a failed check then leaves the
        // word different from seen, which keeps a write from being slept through unnoticed.
        const u32 seen = wake.Load();
        bool arrived = false;
        for (int i = 0; i < 256 && !(arrived = reached()); ++i) {
            _mm_pause();
        }
        if (arrived) {
            break;
        }
        wake.AddWaiter();
        // Checked again once registered as a waiter, so a value that came in the meantime costs no
        // sleep. Each way out from here has to pair AddWaiter with RemoveWaiter.
        if (reached()) {
            wake.RemoveWaiter();
            break;
        }
        ++sleeps;
        // Sleeps last at most 1 ms before the label and the stop flag are looked at again, so a
        // write that nobody announces delays the wait but can't hang it.
        const bool timed_out = wake.SleepFor(seen, SleepNs);
        wake.RemoveWaiter();
        // The label arrived during a full sleep while the word stayed the same, so its write was
        // not announced. The 16th such case switches all later waits to mode 1.
        if (timed_out && reached() && wake.Load() == seen) {
            if (state.unannounced.fetch_add(1) + 1 == UnannouncedLimit) {
                state.mode.store(1);
                LOG_WARNING(Core,
                            "Game waits: {} labels came with no write told of - no more sleeping "
                            "on them, looking between pauses instead",
                            UnannouncedLimit);
            }
            break;
        }
    }
    const s64 t1 = Now();
    if (particle && t1 > t0) {
        TraceWait(state, reinterpret_cast<uintptr_t>(label), t0, t1);
    }
    WaitRecord& record = particle ? state.particle : state.frame;
    record.waits.fetch_add(1);
    record.ns.fetch_add(static_cast<u64>(std::max<s64>(t1 - t0, 0)));
    record.sleeps.fetch_add(sleeps);
    MaybeReport(state, t1);
    return true;
}

void NoteLabelWrite(VAddr address, u32 value) {
    State& state = GetState();
    // The variant is asked for once and kept; -1 returns only with ResetForTesting.
    if (state.early_variant < 0) {
        state.early_variant = Common::IsAbVariant("particle_label_early") ? 1 : 0;
    }
    u8* const image = state.image.load(std::memory_order_acquire);
    if (state.early_variant == 0 || Common::Perf::AbOffWindow.load() || image == nullptr) {
        return;
    }
    u64 array = 0;
    s32 index = 0;
    std::memcpy(&array, image + LabelArray, sizeof(array));
    std::memcpy(&index, image + ParticleIndex, sizeof(index));
    // Only the current particle label is written early; writes to other addresses are left alone.
    if (array == 0 || index < 0 || array + 8 * static_cast<u64>(index) != address) {
        return;
    }
    const u32 current =
        static_cast<u32>(std::atomic_ref<u64>(*reinterpret_cast<u64*>(address)).load());
    // The signed difference keeps the label from going back and copes with wrapping: from
    // 0xFFFFFFFF to 1 the difference is 2 and the write is made, from 7 to 5 it is -2 and the
    // write is skipped. An equal value is skipped as well.
    if (static_cast<s32>(value - current) <= 0) {
        return;
    }
    MemoryManager* const memory = TryGetMemoryManager();
    // Writes 4 bytes, the low half of the label, which is the half a particle wait compares.
    if (memory == nullptr ||
        !memory->TryWriteBacking(address, reinterpret_cast<const u8*>(&value), sizeof(value))) {
        return;
    }
    state.early_writes.fetch_add(1);
    // Bumped after the write, so that a woken wait finds the new value.
    AmdGpu::GetMemoryWakeWord().Bump();
}

void Stop() {
    // The flag goes up before the bump, so that a sleeper woken by it can see the reason.
    GetState().stopping.store(true);
    AmdGpu::GetMemoryWakeWord().Bump();
}

void SetLabelTraceReader(LabelTraceReader reader) {
    State& state = GetState();
    // TraceWait holds the same mutex while it calls the reader, so once this returns the former
    // reader is no longer running. Null is allowed; particle waits then count as not decoded.
    std::scoped_lock lock{state.reader_mutex};
    state.reader = reader;
}

void SetClockForTesting(s64 (*now_ns)()) {
    g_clock.store(now_ns != nullptr ? now_ns : &RealNow);
}

void SetTickMeasureForTesting(double (*measure)()) {
    g_measure.store(measure != nullptr ? measure : &MeasureTicksPerMs);
}

void ResetForTesting() {
    State& state = GetState();
    // Rebuilt in place, so the address GetState returns stays valid, but no thread may be inside a
    // wait. The patched jump stays in the game's code; with the image null again, the cave falls
    // through to the game's own wait.
    state.~State();
    new (&state) State;
    g_clock.store(&RealNow);
    g_measure.store(&MeasureTicksPerMs);
}

} // namespace Core::GameWaits
