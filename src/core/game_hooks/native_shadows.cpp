/*
 * Patches a jump over the first six bytes of seven game functions, each leading to a generated
 * cave that counts the call and then carries on in the function. Game threads add to the counters
 * from the caves, while the report thread takes them and sets them back to zero, so both sides use
 * atomic operations on the same block. The block is published after the patching loop, and its
 * pointer also serves as the sign that the install has run.
 */
#include "core/game_hooks/native_shadows.h"

#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include <atomic>
#include <cstring>

namespace Core::NativeShadows {

namespace {

using namespace GameHooks;
using namespace Xbyak::util;

struct Probe {
    u64 offset;
    const char* name;
    u64 caller_return; ///< 0: never skips
};

// Return address of the cascade pass's call of the list draw, 0x19E bytes after that function's
// start at 0x442BA0. The cave compares it with the top of the stack to tell this caller from
// others.
constexpr u64 CascadeListDrawReturn = 0x442D3E;
// The index ties everything together: entry i here, Ranges[i], counter i and cave i belong to the
// same function, and SkippingProbe is an index too. Reordering one table means reordering the
// others.
constexpr Probe ProbeTable[Probes] = {
    {0x442BA0, "cascade pass", 0},
    {0x198670, "list draw", CascadeListDrawReturn},
    {0x1EF4E0, "cascade 0x1ef4e0", 0},
    {0x442DA0, "cascade 0x442da0", 0},
    {0x191100, "frame", 0},
    {0x439AB0, "cascade target bind", 0},
    {0x198BC0, "old caster draw", 0},
};
constexpr u32 SkippingProbe = 1;

// push rbp; mov rbp, rsp; push r15
constexpr u8 Prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57};
constexpr CodeBytes Ranges[Probes] = {
    {0x442BA0, Prologue}, {0x198670, Prologue}, {0x1EF4E0, Prologue}, {0x442DA0, Prologue},
    {0x191100, Prologue}, {0x439AB0, Prologue}, {0x198BC0, Prologue},
};
// 64 bytes for the counters plus seven caves of 96 bytes: 64 + 7 * 96 = 736. Another probe needs a
// larger block.
constexpr u64 BlockSize = 736;
constexpr u64 CaveOffset = 64;
constexpr u64 CaveSize = 96;
// The u32 right after call counters 0 to 6, at bytes 28 to 31 of the block and so still below
// CaveOffset.
constexpr u32 SkippedSlot = 7;

} // namespace

// At the probed function's entry: counts the call; the skipping probe returns at once when the
// variant is off in this window and the call comes from the cascade pass. Writes rax, r10,
// r11 and the flags; the function's arguments stay as they came.
ProbeCave::ProbeCave(u8* memory, std::size_t capacity, u32* counter, u32* skipped,
                     const std::atomic<bool>* off_window, const u8* caller_return, const u8* resume)
    : CaveGenerator(memory, capacity) {
    Xbyak::Label run;
    mov(rax, reinterpret_cast<uintptr_t>(counter));
    lock();
    inc(dword[rax]);
    // A null skipped pointer leaves the whole test out of the generated code, so the other probes'
    // caves only count and go on, and their caller_return is never looked at.
    if (skipped != nullptr) {
        // The flag is read through its address at each call, so a window change takes effect
        // without patching again; the atomic has to outlive the cave.
        mov(r10, reinterpret_cast<uintptr_t>(off_window));
        cmp(byte[r10], 0);
        je(run);
        mov(r11, reinterpret_cast<uintptr_t>(caller_return));
        // Nothing has been pushed yet, so rsp still points at the return address. A push added
        // before this line would break the comparison.
        cmp(qword[rsp], r11);
        jne(run);
        mov(rax, reinterpret_cast<uintptr_t>(skipped));
        lock();
        inc(dword[rax]);
        // With the stack untouched, this returns straight to the cascade pass as if the list draw
        // had finished.
        ret();
    }
    // The jump at the site has overwritten the prologue, so it runs here before control goes back
    // to the byte after it.
    L(run);
    FramePrologue();
    JumpTo(resume);
}

namespace {

struct State {
    std::atomic<u32*> block{nullptr};
    ReportThread reporter;
};

State& GetState() {
    static State state;
    return state;
}

} // namespace

const GameHooks::HookCode& HookCode() {
    // 0x442DA6 is the end of the highest patched range: the site at 0x442DA0 plus its six prologue
    // bytes.
    static constexpr GameHooks::HookCode code{"Native shadows", 0x442DA6, Ranges};
    return code;
}

u32* Counters() {
    return GetState().block.load(std::memory_order_acquire);
}

void Install(u8* base, u64 image_size) {
    State& state = GetState();
    if (!Common::IsAbVariant("shadow_casters") || Counters() != nullptr) {
        return;
    }
    u8* const block = TakeTrampoline(base + ProbeTable[0].offset, BlockSize);
    if (block == nullptr) {
        LOG_WARNING(Core, "Native shadows: no trampoline space");
        return;
    }
    // Clears the eight u32 slots, seven call counters and the skipped one, before the first jump
    // goes in, because calls can arrive from that moment on.
    std::memset(block, 0, 32);
    u32* const counters = reinterpret_cast<u32*>(block);
    for (u32 i = 0; i < Probes; ++i) {
        const Probe& probe = ProbeTable[i];
        // Checked one site at a time, so a function that doesn't match loses only its own probe
        // and the rest are still installed.
        const CodeBytes range[] = {Ranges[i]};
        if (!CodeMatches(base, image_size, range)) {
            LOG_WARNING(Core, "Native shadows: {} not found at {:#x}", probe.name, probe.offset);
            continue;
        }
        u8* const site = base + probe.offset;
        u8* const cave = block + CaveOffset + CaveSize * i;
        std::size_t size = 0;
        const bool skips = i == SkippingProbe;
        if (const int error = GenerateCave<ProbeCave>(
                size, cave, CaveSize, counters + i, skips ? counters + SkippedSlot : nullptr,
                &Common::Perf::AbOffWindow, base + probe.caller_return, site + 6)) {
            LOG_WARNING(Core, "Native shadows: cave generation failed ({})", error);
            LOG_WARNING(Core, "Native shadows: {} not hooked", probe.name);
            continue;
        }
        // Patched only once the cave is complete, as a game thread may enter it at once. The
        // replaced bytes are the six of Prologue, which is why the cave resumes at site + 6.
        if (PatchJump(site, cave, Nop1) != PatchResult::Ok) {
            LOG_WARNING(Core, "Native shadows: {} not hooked", probe.name);
        }
    }
    // Stored before the reporter starts, since Report does nothing while the pointer is null.
    state.block.store(counters, std::memory_order_release);
    LOG_INFO(Core, "Native shadows: probes in at eboot {:#x}", reinterpret_cast<uintptr_t>(base));
    state.reporter.Start(&Report);
}

void Report() {
    u32* const counters = Counters();
    if (counters == nullptr) {
        return;
    }
    std::string calls;
    for (u32 i = 0; i < Probes; ++i) {
        // Reading and zeroing in one atomic step loses no call that a cave counts in between.
        const u32 count = std::atomic_ref<u32>(counters[i]).exchange(0);
        calls += fmt::format("{}{} {}", i == 0 ? "" : ", ", ProbeTable[i].name, count);
    }
    if (Common::Log::IsEnabled(Common::Log::Class::Core, Common::Log::Level::Info)) {
        // Skipped calls are also in the list draw's own count, because the cave counts before it
        // decides: 500 list draws with 200 skipped means 300 ran.
        const u32 skipped = std::atomic_ref<u32>(counters[SkippedSlot]).exchange(0);
        LOG_INFO(Core, "Native shadows: calls in 10 s: {}; casters skipped {}", calls, skipped);
    }
}

void ResetForTesting() {
    State& state = GetState();
    // The thread stops first, so no report is running when the block is forgotten. The jumps stay
    // in the image, so a new install needs a fresh one.
    state.reporter.Stop();
    state.block.store(nullptr);
}

} // namespace Core::NativeShadows
