/*
 * Replaces the first two instructions of seven getters with jumps to counting caves and turns the
 * growing counts into a time of last motion use. Install publishes the counter block only after
 * each getter is patched, and until then TickAt returns at once. TickAt compares the counts with
 * two snapshots, one from the previous tick for the motion time and one from the last report for
 * the log. The caves never reset the counts, so only differences between snapshots mean anything.
 */
#include "core/game_hooks/pad_motion.h"

#include "common/logging/log.h"
#include "common/thread.h"
#include <array>
#include <atomic>
#include <cstring>

namespace Core::PadMotion {

namespace {

using namespace GameHooks;

constexpr u32 Getters = 7;
constexpr u64 GetterOffsets[Getters] = {0x24DEE0, 0x24DF00, 0x24E020, 0x24E040,
                                        0x24E060, 0x24E080, 0x24E0A0};
// Reaches 0x21 bytes past the start of the last getter at 0x24E0A0, so an image of at least this
// size holds the patched bytes of all seven.
constexpr u64 MinImageSize = 0x24E0C1;
// 64 bytes for the counters plus seven caves of 64 bytes: 64 + 7 * 64 = 512.
constexpr u64 PieceSize = 512;
constexpr u64 MailboxSize = 64;
constexpr u64 CaveSize = 64;
// Length of the two whole instructions in GetterStart, four bytes and three. The cave runs both
// itself and jumps back to getter + 7.
constexpr u64 PatchLength = 7;
constexpr s64 ReportPeriodNs = 1'000'000'000;

constexpr u8 GetterStart[] = {0x48, 0x8B, 0x7F, 0x28, 0x48, 0x85, 0xFF};
constexpr CodeBytes Ranges[Getters] = {
    {GetterOffsets[0], GetterStart}, {GetterOffsets[1], GetterStart},
    {GetterOffsets[2], GetterStart}, {GetterOffsets[3], GetterStart},
    {GetterOffsets[4], GetterStart}, {GetterOffsets[5], GetterStart},
    {GetterOffsets[6], GetterStart},
};

using Counts = std::array<u32, Getters>;

struct State {
    std::atomic<u32*> counters{nullptr};
    // Written by the tick and read from other threads, hence atomic. It stands alone, so relaxed
    // order is enough.
    std::atomic<s64> motion_ns{0};
    // The tick's own memory (one timer thread).
    Counts last_tick{};
    Counts last_report{};
    s64 last_report_ns = 0;
    bool ticked = false;
    u32 last_mask = 0;
};

State& GetState() {
    // Allocated once and never freed, so a tick or a reader that runs late in the process's exit
    // still finds it.
    static State* const state = new State;
    return *state;
}

} // namespace

const GameHooks::HookCode& HookCode() {
    static constexpr GameHooks::HookCode code{"Pad motion", MinImageSize, Ranges};
    return code;
}

bool IsInstalled() {
    return GetState().counters.load(std::memory_order_acquire) != nullptr;
}

void Install(u8* base, u64 image_size) {
    State& state = GetState();
    if (IsInstalled() || image_size < MinImageSize) {
        return;
    }
    // All seven ranges are checked together before anything is written: one mismatch leaves the
    // image unpatched.
    if (!CodeMatches(base, image_size, Ranges)) {
        LOG_INFO(Core, "Pad motion: the getters aren't the code this was made for - graffiti "
                       "isn't noticed by itself");
        return;
    }
    u8* const piece = TakeTrampoline(base + GetterOffsets[0], PieceSize);
    if (piece == nullptr) {
        return;
    }
    // Zeroes the seven u32 counters (7 * 4 = 28 bytes) before a cave can count into them.
    std::memset(piece, 0, 28);
    u32* const counters = reinterpret_cast<u32*>(piece);
    for (u32 i = 0; i < Getters; ++i) {
        u8* const getter = base + GetterOffsets[i];
        u8* const cave = piece + MailboxSize + CaveSize * i;
        std::size_t size = 0;
        if (const int error =
                GenerateCave<CountCave>(size, cave, CaveSize, counters + i, getter + PatchLength)) {
            LOG_WARNING(Core, "Pad motion: cave failed ({})", error);
            return;
        }
        if (PatchJump(getter, cave, Nop2) != PatchResult::Ok) {
            return;
        }
    }
    // Reached only when all seven jumps are in. An earlier return leaves the pointer null, so
    // IsInstalled stays false and the ticks do nothing.
    state.counters.store(counters, std::memory_order_release);
    LOG_INFO(Core, "Pad motion: script getters counted");
}

void Tick() {
    TickAt(Common::SteadyNowNs());
}

void TickAt(s64 now_ns) {
    State& state = GetState();
    u32* const counters = state.counters.load(std::memory_order_acquire);
    if (counters == nullptr) {
        return;
    }
    Counts now{};
    for (u32 i = 0; i < Getters; ++i) {
        now[i] = std::atomic_ref<u32>(counters[i]).load(std::memory_order_relaxed);
    }
    if (!state.ticked) {
        // The first tick starts the report period; counts from before it belong to it.
        state.ticked = true;
        state.last_report_ns = now_ns;
    }
    // Starts at 2 because roll and pitch, getters 0 and 1, don't count as motion use; they only
    // appear in the report. last_tick begins at zero, so motion calls made before the first tick
    // are noted by it.
    for (u32 i = 2; i < Getters; ++i) {
        if (now[i] != state.last_tick[i]) {
            state.motion_ns.store(now_ns, std::memory_order_relaxed);
            break;
        }
    }
    state.last_tick = now;
    if (now_ns - state.last_report_ns < ReportPeriodNs) {
        return;
    }
    u32 mask = 0;
    Counts delta{};
    for (u32 i = 0; i < Getters; ++i) {
        // Unsigned subtraction stays right when a counter wraps: from 0xFFFFFFFE to 3 gives 5.
        delta[i] = now[i] - state.last_report[i];
        mask |= delta[i] != 0 ? 1u << i : 0u;
    }
    // Logs only when the set of getters in use changes, not their counts. Calls to getters 3, 4
    // and 5 give mask 56; when they stop, mask 0 is logged once with zeros.
    if (mask != state.last_mask) {
        state.last_mask = mask;
        LOG_INFO(Core,
                 "Pad motion read by scripts in the last second: roll {} pitch {} reticle {} "
                 "gyro {} {} {} heading reset {}",
                 delta[0], delta[1], delta[2], delta[3], delta[4], delta[5], delta[6]);
    }
    state.last_report = now;
    state.last_report_ns = now_ns;
}

s64 MotionTimeNs() {
    return GetState().motion_ns.load(std::memory_order_relaxed);
}

// Rebuilds the state in place at the same address, so no tick or reader may run meanwhile.
void ResetForTesting() {
    State& state = GetState();
    state.~State();
    new (&state) State;
}

} // namespace Core::PadMotion
