/*
 * Hooks the game's instanced draw at its entry and at its end, and turns the packets that one call
 * wrote into hidden packets plus a marker that points at them. OnDrawEntry notes per thread where
 * the call starts writing and may send its writes to a ring window; at the end OnKeptDrawMade
 * tries a short path, and OnDrawMade does the full work when that one returns 0. Both rewrite a
 * call only when the walk over its packets, or a kept outcome of an earlier walk with the same
 * layout, accepted it. With the check on, the entry also stores captures under the call's packet
 * address, which CheckDraw later looks up for a decoded draw. Entry and end must run on the same
 * thread, since the open call lives in thread-local state; captures and most counters are shared
 * under one mutex, and Report empties the counters.
 */
#include "core/game_hooks/native_draws.h"

#include "common/ab_variant.h"
#include "common/env_switch.h"
#include "common/host/safe_read.h"
#include "common/host/vector_state.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_counters.h"
#include "core/memory.h"
#include <algorithm>
#include <atomic>
#include <cpuid.h>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Core::NativeDraws {

// Code the end cave calls without saving the vector state: compiled for the general registers
// alone (no SSE, AVX or x87 instruction), not instrumented by the sanitizers (their checks
// call out), and built from inlined helpers only.
#define NoVectorCode                                                                               \
    __attribute__((target("general-regs-only"), no_sanitize("address", "thread", "undefined")))
// Forced inline, so that a helper used by OnKeptDrawMade becomes part of its body and no
// separately compiled copy is called.
#define NoVectorInline NoVectorCode __attribute__((always_inline)) inline

namespace {

using namespace GameHooks;
using namespace Xbyak::util;

constexpr const char* Name = "Native draws";
// The resume offsets lie just past the replaced bytes: six at the entry (0x43D480 to 0x43D486) and
// seven at the end (0x43D562 to 0x43D569).
constexpr u64 EntryOffset = 0x43D480;
constexpr u64 EntryResume = 0x43D486;
constexpr u64 EndOffset = 0x43D562;
constexpr u64 EndResume = 0x43D569;
constexpr u64 LoadedWord = 0xD9DE00; // what the replaced instruction at the end loads
constexpr u64 PieceSize = 256;       // both caves keep the vector registers across their call
// Bounds the queue of captures; AddCapture drops from the oldest end beyond it.
constexpr u64 MaxCaptures = 65536;
// Furthest distance in bytes between a capture's key and a draw packet that CheckDraw still counts
// as belonging to it.
constexpr u64 CheckReach = 8192;
// Room offered to one redirected call: OnDrawEntry moves the buffer's end pointer this far past
// the ring position.
constexpr u64 RedirectChunk = 0x10000;
// Highest offset at which a call may still start in a window. Its chunk then ends at 0x7F0000 +
// 0x10000 = 0x800000 at most, so a larger RedirectChunk needs a smaller value here.
constexpr u64 WindowFull = 0x7F0000;
constexpr u64 WindowReuseFlips = 4;
// Five dwords, the marker OnDrawMade writes into the game's own buffer for a redirected call. It
// must agree with the size of that array.
constexpr u32 MarkerBytes = 20;
// Bounds on the size of a call that is looked at, 4 to 12288 dwords. The lower one also lets
// LayoutMemo::SetOf read the first word without a test of its own.
constexpr u64 MinCallBytes = 16;
constexpr u64 MaxCallBytes = 49152;

constexpr u8 EntryBytes[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57};
constexpr u8 EndBytes[] = {0x48, 0x8B, 0x05, 0x97, 0x08, 0x96, 0x00};
constexpr CodeBytes EntryRanges[] = {{EntryOffset, EntryBytes}};
constexpr CodeBytes EndRanges[] = {{EndOffset, EndBytes}};

// Packet opcodes the walk knows.
constexpr u32 OpNop = 0x10;
constexpr u32 OpIndexBufferSize = 0x13;
constexpr u32 OpIndexBase = 0x26;
constexpr u32 OpDrawIndex2 = 0x27;
constexpr u32 OpIndexType = 0x2A;
constexpr u32 OpNumInstances = 0x2F;
constexpr u32 OpDmaData = 0x50;
constexpr u32 OpSetContextReg = 0x69;
constexpr u32 OpSetShReg = 0x76;
constexpr u32 OpSetUconfigReg = 0x79;

// Stored in bits 3 to 6 of a hidden packet's header, so a value has to stay below 16 or it would
// run into bit 7, which HiddenHeader sets. The packet log uses the same values to tell register
// spaces apart.
enum Kind : u8 {
    KindSh = 0,
    KindContext = 1,
    KindUconfig = 2,
    KindIndexType = 3,
    KindInstances = 4,
    KindIndexBase = 5,
    KindIndexSize = 6,
    KindDma = 7,
    KindDraw = 8,
};

// Why a walk refused a call. The values start at 0x100 because a refusal over a packet reports its
// 8-bit opcode instead, and both index the same counter table; 0 means the call was taken.
enum Reason : u32 {
    ReasonRenderTargets = 0x100,
    ReasonDriverNop = 0x101,
    ReasonNotType3 = 0x102,
    ReasonPastEnd = 0x103,
    ReasonNoDraw = 0x104,
};

// ---- the caves ---------------------------------------------------------------------------

// The encoder has no xsave: xsave64 [rsp], xsavec64 [rsp], xrstor64 [rsp], fxsave64 [rsp].
constexpr u8 XsaveRsp[] = {0x48, 0x0F, 0xAE, 0x24, 0x24};
constexpr u8 XsavecRsp[] = {0x48, 0x0F, 0xC7, 0x24, 0x24};
constexpr u8 XrstorRsp[] = {0x48, 0x0F, 0xAE, 0x2C, 0x24};
constexpr u8 FxsaveRsp[] = {0x48, 0x0F, 0xAE, 0x04, 0x24};

// Pushed in this order and popped in reverse. rbx is among them because the cave itself uses it to
// remember the stack pointer.
const Xbyak::Reg64 ExitSaved[] = {rax, rcx, rdx, rsi, rdi, r8, r9, r10, r11, rbx};

} // namespace

// Steps over the red zone, keeps the flags, every register a call may change and the whole
// vector state, aligns the stack itself, calls OnDrawMade(r12), restores all of it and runs the
// replaced load of the game's word.
ExitCave::ExitCave(u8* memory, std::size_t capacity, const void* host, const u64* loaded,
                   const u8* resume, VectorSave save, const void* quick)
    : CaveGenerator(memory, capacity) {
    // lea rather than sub: the flags are not saved until the next instruction and must not change
    // before that.
    lea(rsp, ptr[rsp - 128]);
    pushfq();
    for (const auto& reg : ExitSaved) {
        push(reg);
    }
    // A called function preserves rbx, so the stack pointer can be taken back from it however far
    // the alignment below moved rsp.
    mov(rbx, rsp);
    Xbyak::Label done;
    // The short path first: a nonzero result means the call was dealt with, and the costly save of
    // the vector state is skipped. On 0 the full path runs with the same argument.
    if (quick != nullptr) {
        // Its code touches no vector or x87 register: the general ones saved are all it may
        // change.
        and_(rsp, -16);
        // The calling convention wants the direction flag clear at a call, and the game's value of
        // it is unknown here; popfq brings that value back.
        cld();
        mov(rdi, r12);
        mov(rax, reinterpret_cast<uintptr_t>(quick));
        call(rax);
        test(eax, eax);
        jnz(done, T_NEAR);
    }
    // The xsave forms fault on an area that is not 64-byte aligned. As the size is subtracted
    // after the alignment, it has to be a multiple of 64 itself, as the 512 of fxsave is.
    and_(rsp, -64);
    sub(rsp, static_cast<u32>(save.size));
    if (save.form == VectorSave::Form::Fxsave) {
        db(FxsaveRsp, sizeof(FxsaveRsp));
    } else {
        // xrstor wants the header's reserved bytes clear, and neither form writes them.
        xor_(eax, eax);
        // The 64-byte header follows the 512-byte legacy area, hence eight quadwords from offset
        // 512.
        for (int i = 0; i < 8; ++i) {
            mov(qword[rsp + 512 + 8 * i], rax);
        }
        // edx:eax is the mask of state components to save; all ones asks for each one the system
        // has enabled. The restore below needs the same mask, and the host call may have changed
        // both registers.
        mov(eax, -1);
        mov(edx, -1);
        // xsavec leaves out the parts in their initial state.
        if (save.form == VectorSave::Form::Xsavec) {
            db(XsavecRsp, sizeof(XsavecRsp));
        } else {
            db(XsaveRsp, sizeof(XsaveRsp));
        }
    }
    cld();
    mov(rdi, r12);
    mov(rax, reinterpret_cast<uintptr_t>(host));
    call(rax);
    if (save.form == VectorSave::Form::Fxsave) {
        fxrstor64(ptr[rsp]);
    } else {
        mov(eax, -1);
        mov(edx, -1);
        db(XrstorRsp, sizeof(XrstorRsp));
    }
    // Both paths meet here. The short one arrives with rsp aligned to 16 and the full one with it
    // below the save area; taking rsp from rbx undoes either.
    L(done);
    mov(rsp, rbx);
    for (int i = static_cast<int>(std::size(ExitSaved)) - 1; i >= 0; --i) {
        pop(ExitSaved[i]);
    }
    popfq();
    // Again lea, since the game's flags have just been restored.
    lea(rsp, ptr[rsp + 128]);
    // rax was restored above only to be overwritten: the replaced instruction loads it, so this
    // has to come after the pops.
    mov(rax, reinterpret_cast<uintptr_t>(loaded));
    mov(rax, qword[rax]);
    JumpTo(resume);
}

// Lists the forms this processor can run, the preferred one first; InstallEnd takes the front. The
// list is never empty, because fxsave is in it on both paths.
std::vector<VectorSave> HostVectorSaves() {
    constexpr VectorSave Fxsave{VectorSave::Form::Fxsave, 512};
    const u64 size = Common::Host::XsaveAreaSize();
    // An area size of 0 leaves fxsave as the one choice.
    if (size == 0) {
        return {Fxsave};
    }
    std::vector<VectorSave> saves;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    constexpr unsigned Xsavec = 1u << 1;
    // Leaf 0xD, subleaf 1 reports xsavec in bit 1 of eax.
    if (__get_cpuid_count(0xD, 1, &eax, &ebx, &ecx, &edx) && (eax & Xsavec)) {
        saves.push_back({VectorSave::Form::Xsavec, size});
    }
    saves.push_back({VectorSave::Form::Xsave, size});
    saves.push_back(Fxsave);
    return saves;
}

namespace {

// ---- state -------------------------------------------------------------------------------

struct Step2Counters {
    // Atomic because drawing threads count while the reporter thread empties them with exchange.
    // Draws made by OnKeptDrawMade are counted in g_kept_made instead and added in Report.
    std::atomic<u64> made{0};
    std::atomic<u64> left_ab{0};
    std::atomic<u64> not_contiguous{0};
    std::atomic<u64> not_taken{0};
    std::atomic<u64> native_made{0};
};

// The switches are atomics read without a lock on the draw path. capture_mutex guards captures,
// queue, sequence and counters.
struct State {
    std::atomic<bool> installed{false};
    std::atomic<bool> step2{false};
    std::atomic<bool> step4c{false};
    std::atomic<bool> check{false};
    std::atomic<VAddr> ring_base{0};
    std::atomic<u32> next_slot{0};
    // Makes the mapping of the ring a single attempt: a failure is not retried, and ring_base then
    // stays 0.
    std::once_flag ring_once;
    VAddr (*ring_mapper)() = nullptr;
    std::mutex capture_mutex;
    // Ordered by the address where a call's packets start, so that CheckDraw can find the nearest
    // start at or before a draw.
    std::map<u64, Capture> captures;
    // Key and sequence number in order of arrival. An entry may outlive its capture, which was
    // replaced or matched meanwhile; the sequence number tells.
    std::deque<std::pair<u64, u64>> queue;
    u64 sequence = 0;
    Counters counters;
    Step2Counters step2_counters;
    ReportThread reporter;
};

// Built on first use and shared by all threads; the language makes that first construction safe
// against concurrent calls.
State& GetState() {
    static State state;
    return state;
}

// What OnKeptDrawMade reads and counts, plain words it reaches with the atomic builtins alone
// (std::atomic's members are compiled for the vector registers and would be calls there): on
// while the end cave is in with step 2 and neither the check nor the A/B variant.
bool g_kept_on = false;
// Draws made by OnKeptDrawMade since the last report, over all threads.
u64 g_kept_made = 0;

// The engine's own data for the open call, filled at the entry when checking with step 2 and
// consumed by CompareCall. The arrays start at dword 2 of the shader records, so vs holds dwords 2
// to 8 and ps dwords 2 to 13.
struct StageCapture {
    bool valid = false;
    std::array<u32, 7> vs{};
    std::array<u32, 12> ps{};
    u32 instances = 0;
    u64 index_address = 0;
    u32 index_count = 0;
};

// What OnDrawMade needs to give the game its own buffer back: the saved write and end pointers.
// end_moved says that the buffer's end pointer changed during the call; the call is then not
// classified, and advance_override moves the window on by a whole chunk.
struct Redirect {
    bool redirected = false;
    u8* command_buffer = nullptr;
    u8* saved_write = nullptr;
    u8* saved_end = nullptr;
    u8* ring_position = nullptr;
    u64 advance_override = 0;
    bool end_moved = false;
};

// The call open on this thread between the two hooks. A null start means none is open, and both
// end functions then make nothing.
struct CallState {
    u8* start = nullptr;
    Redirect redirect;
};

// A thread's share of the ring. Slot -1 means not asked for yet, and RingWindows means that none
// was left for this thread.
struct RingWindow {
    s32 slot = -1;
    u64 offset = 0;
    u64 last_use_flip = 0;
};

// Read and written by OnKeptDrawMade too, which may not call the thread-local wrapper.
__attribute__((tls_model("initial-exec"))) thread_local CallState t_call;
thread_local RingWindow t_window;
thread_local StageCapture t_stage;

// Copies through memcpy, so the address needs no alignment and the game's memory may be read as
// any plain type. The address must be readable; Peek is for those that may not be.
template <typename T>
T Load(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
void Store(void* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

// A diagnostic read of the game's memory: zero where it cannot be read.
template <typename T>
T Peek(u64 address) {
    T value{};
    if (Common::Host::ReadMemorySafely(&value, reinterpret_cast<const void*>(address), sizeof(T)) !=
        sizeof(T)) {
        return T{};
    }
    return value;
}

// The command buffer object (the draw context + 8): begin, end pointer, write pointer.
constexpr u64 BufferEnd = 0x08;
constexpr u64 BufferWrite = 0x10;

// The record keeps the address shifted right by 8: the low word supplies bits 8 to 39 and the low
// byte of the high word bits 40 to 47. With lo 0x12345678 and hi 1 the result is 0x11234567800. A
// null record gives 0.
u64 ShaderAddress(const u8* shader) {
    if (shader == nullptr) {
        return 0;
    }
    const u32 lo = Load<u32>(shader + 8);
    const u32 hi = Load<u32>(shader + 0xC);
    return (u64{lo} << 8) | (u64{hi & 0xFF} << 40);
}

// True while an A/B run is in its off window. The variant is looked up once, while the window is
// read at each call and may change between two draws.
bool AbOff() {
    static const bool variant = Common::IsAbVariant("native_draws");
    return variant && Common::Perf::AbOffWindow.load(std::memory_order_relaxed);
}

// Takes the ring from the game's direct memory, so that the GPU can read the packets there. Each
// failure logs and returns 0, which MapRingOnce leaves as no ring.
VAddr MapRingInGameMemory() {
    MemoryManager* const memory = TryGetMemoryManager();
    if (memory == nullptr) {
        LOG_WARNING(Core, "Native draws: no direct memory for the ring, step 4c off");
        return 0;
    }
    const u64 total = memory->GetTotalDirectSize();
    LOG_INFO(Core, "Native draws: {} MB of the game's {} MB of direct memory for the ring",
             RingSize >> 20, total >> 20);
    const PAddr phys = memory->Allocate(0, total, RingSize, 0x10000, 0);
    if (phys == InvalidAddress) {
        LOG_WARNING(Core, "Native draws: no direct memory for the ring, step 4c off");
        return 0;
    }
    VAddr mapped = 0;
    const s32 result = memory->MapMemory(
        &mapped, 0, RingSize, MemoryProt::CpuRead | MemoryProt::CpuReadWrite | MemoryProt::GpuRead,
        MemoryMapFlags::NoFlags, VMAType::Direct, "native draws ring", false, phys, 0x10000);
    if (result != 0 || mapped == 0) {
        LOG_WARNING(Core, "Native draws: the ring not mapped, step 4c off");
        return 0;
    }
    return mapped;
}

// Threads that arrive together wait here until the first has finished. The release store pairs
// with the acquire load in TryRedirect, so a thread that sees the address also sees the mapping
// done.
void MapRingOnce(State& state) {
    std::call_once(state.ring_once, [&state] {
        const VAddr base = state.ring_mapper ? state.ring_mapper() : MapRingInGameMemory();
        if (base != 0) {
            state.ring_base.store(base, std::memory_order_release);
            LOG_INFO(Core, "Native draws: ring of {} MB at {:#x}", RingSize >> 20, base);
        }
    });
}

// Sends the call's packets to the thread's ring window when it may; true when it did.
bool TryRedirect(State& state, u8* context, u8* write, u8* end) {
    u8* const own_buffer = context + 8;
    // Redirects only when the context's current buffer is its own one, and when the marker still
    // fits at the original write position; OnDrawMade writes it there without testing again.
    if (Load<u8*>(context + 0xC1B8) != own_buffer || end < write || end - write < MarkerBytes) {
        return false;
    }
    MapRingOnce(state);
    const VAddr ring = state.ring_base.load(std::memory_order_acquire);
    if (ring == 0) {
        return false;
    }
    RingWindow& window = t_window;
    const u64 flip = Common::Perf::FlipCount.load(std::memory_order_relaxed);
    // First use on this thread claims a window. The shared counter may run past the number of
    // windows; min turns that into the value RingWindows, which the next test refuses for good.
    if (window.slot < 0) {
        window.slot = static_cast<s32>(
            std::min<u32>(state.next_slot.fetch_add(1, std::memory_order_relaxed), RingWindows));
        window.last_use_flip = flip;
    }
    if (window.slot >= static_cast<s32>(RingWindows)) {
        return false;
    }
    if (window.offset > WindowFull) {
        // Reused only once the GPU is surely past the packets the window holds: four flips
        // after the last call that wrote into it.
        if (flip < window.last_use_flip + WindowReuseFlips) {
            // The game then writes this call into its own buffer as usual; the next calls try
            // again. With a last use at flip 100 the window opens again at flip 104.
            return false;
        }
        window.offset = 0;
    }
    // Renewed at each redirected call, so the wait above counts from the newest packets in the
    // window and not from the oldest.
    window.last_use_flip = flip;
    u8* const position =
        reinterpret_cast<u8*>(ring + u64(window.slot) * WindowSize + window.offset);
    // The old pointers have to be saved before the two stores below replace them in the buffer
    // object.
    t_call.redirect = {true, own_buffer, write, end, position, 0, false};
    Store<u8*>(own_buffer + BufferWrite, position);
    Store<u8*>(own_buffer + BufferEnd, position + RedirectChunk);
    // From here on the call starts in the ring. The capture's key and the end's analysis both use
    // this address.
    t_call.start = position;
    return true;
}

// A second call at the same address replaces the first capture and takes a new sequence number.
// The cost is a stale queue entry, which the loop below recognises.
void AddCapture(State& state, u64 key, const Capture& capture) {
    std::scoped_lock lock{state.capture_mutex};
    ++state.counters.captures;
    Capture entry = capture;
    entry.sequence = ++state.sequence;
    state.captures[key] = entry;
    state.queue.emplace_back(key, entry.sequence);
    while (state.queue.size() > MaxCaptures) {
        const auto [old_key, old_sequence] = state.queue.front();
        state.queue.pop_front();
        const auto it = state.captures.find(old_key);
        // Erases only the capture this queue entry was made for. If key A was stored as number 1
        // and again as 7, popping (A, 1) finds 7 in the map and leaves it, and nothing counts as
        // dropped.
        if (it != state.captures.end() && it->second.sequence == old_sequence) {
            state.captures.erase(it);
            ++state.counters.dropped;
        }
    }
}

// ---- the walk over a call's packets ------------------------------------------------------

bool TouchesRenderTargets(u32 first, u32 count) {
    // count must be at least 1, or last falls below first; Walk tests that before it calls. A
    // write of 3 registers from 0x316 ends at 0x318 and so touches the second range.
    const u32 last = first + count - 1;
    const auto overlaps = [&](u32 lo, u32 hi) { return first <= hi && last >= lo; };
    return overlaps(0x10, 0x17) || overlaps(0x318, 0x38F);
}

// after_draw is meaningful only with reason 0. The headers before it are the ones to hide.
struct WalkResult {
    u32 reason = 0;
    u32 after_draw = 0; // dword index after the draw
};

// The hidden kind of a packet the walk takes (its opcode one of the table's).
u8 HiddenKind(u32 op) {
    switch (op) {
    case OpSetShReg:
        return KindSh;
    case OpSetContextReg:
        return KindContext;
    case OpSetUconfigReg:
        return KindUconfig;
    case OpIndexType:
        return KindIndexType;
    case OpNumInstances:
        return KindInstances;
    case OpIndexBase:
        return KindIndexBase;
    case OpIndexBufferSize:
        return KindIndexSize;
    case OpDmaData:
        return KindDma;
    // Stands for OpDrawIndex2, the one other opcode Walk lets through. An unknown opcode would
    // pass as a draw here, so a new packet type needs a case of its own.
    default:
        return KindDraw;
    }
}

// A taken packet's header as a hidden packet: its type and count kept, a NOP to any reader
// that does not know hidden packets.
u32 HiddenHeader(u32 header) {
    // The opcode field becomes 0x10, a NOP, bit 7 marks the packet as hidden, and the kind goes
    // into bits 3 to 6. A draw header 0xC0042700 becomes 0xC00410C0, a shader register write
    // 0xC0027600 becomes 0xC0021080.
    return (header & 0xFFFF0000u) | 0x1080u | (u32{HiddenKind((header >> 8) & 0xFF)} << 3);
}

// Rewrites the header of every packet before the walk's end but the NOPs into a hidden
// packet (the walk took them all).
void HidePackets(u32* words, u32 end) {
    for (u32 i = 0; i < end;) {
        const u32 header = words[i];
        const u32 op = (header >> 8) & 0xFF;
        if (op != OpNop) {
            words[i] = HiddenHeader(header);
        }
        // The count field holds the payload dwords less one, so with its header a packet is count
        // + 2 dwords: 6 for a count of 4. Hiding keeps the field, so the packets can still be
        // stepped over afterwards.
        i += ((header >> 16) & 0x3FFF) + 2;
    }
}

void LogPacket(PacketLog& log, u8 kind, const u32* packet, u32 count) {
    switch (kind) {
    case KindSh:
    case KindContext:
    case KindUconfig:
        // In a register packet the first payload dword is the offset, so count is exactly the
        // number of values. A count of 0 writes no register and is not logged.
        if (count >= 1) {
            log.RecordWrite(kind, packet[1] & 0xFFFF, packet + 2, static_cast<u16>(count));
        }
        break;
    case KindDraw:
        std::memcpy(log.draw.data(), packet, sizeof(log.draw));
        log.has_draw = true;
        break;
    default:
        // These packets have no register offset. Their whole payload of count + 1 dwords is logged
        // from register 0, where CompareItems looks up the instance count.
        log.RecordWrite(kind, 0, packet + 1, static_cast<u16>(count + 1));
        break;
    }
}

// What a walk's outcome depended on: each word it read, masked to the bits it looked at
// (headers whole; of a payload's first dword the upper half, or all of it where the register
// offset counts; the destination of a DMA). Stops recording past its capacity.
class LayoutRecorder {
public:
    struct Check {
        u32 at;
        u32 mask;
        u32 value;
    };
    static constexpr u32 Capacity = 96;

    // Keeps counting after the array is full without storing. That is how Complete knows that
    // checks are missing, and such a recording must not be used to recognise a layout.
    void Note(const u32* words, u32 at, u32 mask) {
        if (count < Capacity) {
            checks[count] = {at, mask, words[at] & mask};
        }
        ++count;
    }
    bool Complete() const { return count <= Capacity; }

    std::array<Check, Capacity> checks;
    u32 count = 0;
};

// Reads the walk's words, noting each read when it records.
struct WalkReader {
    const u32* words;
    LayoutRecorder* recorder;
    // Hands back only the masked bits. A decision in Walk therefore cannot rest on bits that were
    // not recorded, which is what makes a kept layout's outcome valid for another call.
    u32 Read(u32 at, u32 mask = 0xFFFFFFFFu) const {
        if (recorder != nullptr) {
            recorder->Note(words, at, mask);
        }
        return words[at] & mask;
    }
};

// Takes a call when it holds only known packets up to its first draw and what follows the draw
// suits the way it will be marked. Changes no word. A new test on a packet must read through the
// reader, or kept layouts would miss the condition.
WalkResult Walk(u32* words, u32 total, bool redirected, PacketLog* log,
                LayoutRecorder* recorder = nullptr) {
    const WalkReader read{words, recorder};
    WalkResult result;
    u32 i = 0;
    bool draw = false;
    while (i < total) {
        const u32 header = read.Read(i);
        // Type 3 packets have both top bits set, so any smaller header is of another type, whose
        // length is laid out differently.
        if (header < 0xC0000000u) {
            result.reason = ReasonNotType3;
            return result;
        }
        const u32 count = (header >> 16) & 0x3FFF;
        const u32 length = count + 2;
        // Compared with what is left, since i is below total here; this also guarantees that the
        // payload word read next lies within the call.
        if (length > total - i) {
            result.reason = ReasonPastEnd;
            return result;
        }
        const u32 op = (header >> 8) & 0xFF;
        // Only the header of a NOP is recorded, so calls that differ just in a NOP's payload share
        // one layout.
        if (op == OpNop) {
            i += length;
            continue;
        }
        // The register offset in the low half counts for the context registers only.
        const u32 first = read.Read(i + 1, op == OpSetContextReg ? 0xFFFFFFFFu : 0xFFFF0000u);
        if ((first >> 16) == 0x6875) {
            result.reason = ReasonDriverNop;
            return result;
        }
        switch (op) {
        case OpSetShReg:
        case OpSetUconfigReg:
        case OpIndexType:
        case OpNumInstances:
        case OpIndexBase:
        case OpIndexBufferSize:
            break;
        case OpSetContextReg:
            // A count of 0 is refused first because TouchesRenderTargets cannot take it. As offset
            // and count both decide the outcome, the whole first payload word is recorded for this
            // opcode.
            if (count < 1 || TouchesRenderTargets(first & 0xFFFF, count)) {
                result.reason = ReasonRenderTargets;
                return result;
            }
            break;
        case OpDmaData:
            if (count != 5 || read.Read(i + 4) != 0x3022C) {
                result.reason = op;
                return result;
            }
            break;
        case OpDrawIndex2:
            if (count != 4) {
                result.reason = op;
                return result;
            }
            break;
        default:
            result.reason = op;
            return result;
        }
        const u8 kind = HiddenKind(op);
        if (log != nullptr) {
            LogPacket(*log, kind, words + i, count);
        }
        i += length;
        // The first draw ends the search. Packets behind it are judged by the rules below, which
        // differ with and without the ring.
        if (kind == KindDraw) {
            draw = true;
            break;
        }
    }
    if (!draw) {
        result.reason = ReasonNoDraw;
        return result;
    }
    result.after_draw = i;
    if (!redirected) {
        // The NOP the call wrote after its draw becomes the marker.
        if (i + 4 > total) {
            result.reason = ReasonNoDraw;
            return result;
        }
        const u32 header = read.Read(i);
        // The marker puts three words behind the NOP's header, so its count must be at least 2,
        // that is 4 dwords in all. The header itself stays as the call wrote it.
        if ((header >> 30) != 3 || ((header >> 8) & 0xFF) != OpNop ||
            ((header >> 16) & 0x3FFF) < 2) {
            result.reason = ReasonNoDraw;
        }
        return result;
    }
    // In the ring the rest of the call has to be NOPs: hiding stops at the draw, so another packet
    // behind it would be left out of the taken ones.
    while (i < total) {
        const u32 header = read.Read(i);
        const u32 length = ((header >> 16) & 0x3FFF) + 2;
        if (header < 0xC0000000u || ((header >> 8) & 0xFF) != OpNop || length > total - i) {
            result.reason = ReasonPastEnd;
            return result;
        }
        i += length;
    }
    return result;
}

// ---- the layouts a thread has classified ------------------------------------------------

// An engine writes the same few packet layouts over and over, with other values in them. A
// thread keeps the outcome of each layout it classified, with the words that outcome depended
// on; a call whose words agree with all of them has the same outcome, and only a call whose
// layout is new or changed (in any of those words) is walked. The packet log of the check
// needs the walk, so checking always walks.
struct Layout {
    // A call has at least 4 dwords, so 0 can never equal a call's total and a free entry never
    // matches.
    u32 total = 0; // dwords of the call; 0: the entry is free
    bool redirected = false;
    WalkResult result;
    // Number of leading elements of check in use; hidden plays the same part for hide.
    u32 checks = 0;
    // Plain arrays: OnKeptDrawMade reads them, and std::array's members would be calls there.
    LayoutRecorder::Check check[LayoutRecorder::Capacity];
    // The headers to write when the call is made (position, hidden header).
    u32 hidden = 0;
    std::pair<u32, u32> hide[LayoutRecorder::Capacity / 2];
    // The memo's clock at the last hit or fill. The smaller value of a set's two entries marks the
    // one to replace.
    u64 last_use = 0;

    NoVectorInline bool Matches(const u32* words, u32 call_total, bool call_redirected) const {
        // Has to come first: equal totals ensure that the recorded positions lie within this
        // call's words.
        if (total != call_total || redirected != call_redirected) {
            return false;
        }
        bool equal = true;
        for (u32 k = 0; k < checks; ++k) {
            // Gathers the result without leaving the loop early. Words that the mask clears may
            // differ freely, such as the register values of a write.
            equal &= (words[check[k].at] & check[k].mask) == check[k].value;
        }
        return equal;
    }
};

// A small cache with 32 sets of two entries, owned by one thread and therefore without locks.
// OnKeptDrawMade is a friend because it reads the entries directly and repeats the hit path
// without a walk.
class LayoutMemo {
    friend u32 Core::NativeDraws::OnKeptDrawMade(u8* command_buffer);

public:
    static constexpr u32 Sets = 32;
    static constexpr u32 Ways = 2;

    /// The outcome for the call's words, walked only when no kept layout agrees with them.
    WalkResult Classify(u32* words, u32 total, bool redirected) {
        const u32 set = SetOf(words, total, redirected);
        // Advanced at each lookup; it only orders the uses of the entries.
        ++clock;
        for (Layout& layout : layouts[set]) {
            if (layout.Matches(words, total, redirected)) {
                layout.last_use = clock;
                // Hide works on this entry, so it must follow the Classify of the same call.
                last = &layout;
                return layout.result;
            }
        }
        ++walks;
        LayoutRecorder recorder;
        const WalkResult result = Walk(words, total, redirected, nullptr, &recorder);
        // Cleared before the early returns below: a call whose layout is not kept is then hidden
        // by HidePackets and not with the list of an earlier call.
        last = nullptr;
        if (!recorder.Complete()) {
            return result;
        }
        // Replaces the entry used longer ago. A fresh one has 0 and is filled before a used one is
        // lost.
        Layout& kept = layouts[set][layouts[set][0].last_use <= layouts[set][1].last_use ? 0 : 1];
        kept.total = total;
        kept.redirected = redirected;
        kept.result = result;
        kept.checks = recorder.count;
        std::copy_n(recorder.checks.begin(), recorder.count, kept.check);
        kept.hidden = 0;
        kept.last_use = clock;
        // A refusal is kept as well, so a repeated unsuitable layout is not walked again; it just
        // has no headers to hide.
        if (result.reason == 0) {
            for (u32 i = 0; i < result.after_draw;) {
                const u32 header = words[i];
                const u32 op = (header >> 8) & 0xFF;
                if (op != OpNop) {
                    if (kept.hidden == std::size(kept.hide)) {
                        // The entry was already filled in above, so it has to be freed again. last
                        // is still null, and the result itself remains right for this call.
                        kept.total = 0; // more packets than an entry holds: not kept
                        return result;
                    }
                    // Can be stored ready made because the walk recorded these headers whole: a
                    // call that matches has the very same ones at the same positions.
                    kept.hide[kept.hidden++] = {i, HiddenHeader(header)};
                }
                i += ((header >> 16) & 0x3FFF) + 2;
            }
        }
        last = &kept;
        return result;
    }

    /// Rewrites the taken packets of the call just classified into hidden packets.
    void Hide(u32* words, u32 end) const {
        if (last == nullptr) {
            HidePackets(words, end);
            return;
        }
        for (u32 k = 0; k < last->hidden; ++k) {
            words[last->hide[k].first] = last->hide[k].second;
        }
    }

    u64 walks = 0;

private:
    NoVectorInline static u32 SetOf(const u32* words, u32 total, bool redirected) {
        // Mixes the first header, the length and the redirect flag, which are the cheap things in
        // which layouts differ. The top 5 bits of the product give 0 to 31, one value for each
        // set.
        const u64 key = (u64{words[0]} << 32) ^ (u64{total} << 1) ^ u64 { redirected };
        return static_cast<u32>((key * 0x9E3779B97F4A7C15ULL) >> 59) % Sets;
    }

    Layout layouts[Sets][Ways]{};
    // Points into layouts of this same object, so a copied or moved memo would carry a pointer
    // into the old one. ThreadLayouts keeps it in one place on the heap.
    const Layout* last = nullptr;
    u64 clock = 0;
};

// Allocated at a thread's first classified call: only threads that draw carry one.
thread_local std::unique_ptr<LayoutMemo> t_layouts;
// The same for OnKeptDrawMade, a plain pointer it reads without the thread-local wrapper.
__attribute__((tls_model("initial-exec"))) thread_local LayoutMemo* t_kept_layouts = nullptr;
// Counts this thread's draws made by the short path, for the tests.
__attribute__((tls_model("initial-exec"))) thread_local u64 t_kept_draws = 0;

// Sets both pointers together. Until a thread has come here once, OnKeptDrawMade finds null and
// leaves the draw to OnDrawMade.
LayoutMemo& ThreadLayouts() {
    if (!t_layouts) {
        t_layouts = std::make_unique<LayoutMemo>();
        t_kept_layouts = t_layouts.get();
    }
    return *t_layouts;
}

// ---- the comparison ----------------------------------------------------------------------

struct Item {
    const char* name;
    u8 kind;
    // The register offset as PacketLog stores it, relative to the register space that kind names.
    u32 reg;
    u32 dword; // in the engine's shader record
};

// clang-format off
constexpr Item VsItems[] = {
    {"VS PGM_LO", KindSh, 0x48, 2}, {"VS PGM_HI", KindSh, 0x49, 3},
    {"VS RSRC1", KindSh, 0x4A, 4},  {"VS RSRC2", KindSh, 0x4B, 5},
    {"SPI_VS_OUT_CONFIG", KindContext, 0x1B1, 6},
    {"SPI_SHADER_POS_FORMAT", KindContext, 0x1C3, 7},
    {"PA_CL_VS_OUT_CNTL", KindContext, 0x207, 8},
};
constexpr Item PsItems[] = {
    {"PS PGM_LO", KindSh, 0x08, 2}, {"PS PGM_HI", KindSh, 0x09, 3},
    {"PS RSRC1", KindSh, 0x0A, 4},  {"PS RSRC2", KindSh, 0x0B, 5},
    {"SPI_SHADER_Z_FORMAT", KindContext, 0x1C4, 6},
    {"SPI_SHADER_COL_FORMAT", KindContext, 0x1C5, 7},
    {"SPI_PS_INPUT_ENA", KindContext, 0x1B3, 8},
    {"SPI_PS_INPUT_ADDR", KindContext, 0x1B4, 9},
    {"SPI_PS_IN_CONTROL", KindContext, 0x1B6, 10},
    {"SPI_BARYC_CNTL", KindContext, 0x1B8, 11},
    {"DB_SHADER_CONTROL", KindContext, 0x203, 12},
    {"CB_SHADER_MASK", KindContext, 0x8F, 13},
};
// These follow the shader items in the result array. CompareItems must append its last four
// results in exactly this order, or the report puts the wrong name to a count.
constexpr const char* LastItems[] = {"VGT_PRIMITIVE_TYPE", "instances", "index address",
                                     "index count"};
// clang-format on
static_assert(std::size(VsItems) + std::size(PsItems) + std::size(LastItems) == ItemCount);

// Takes an index below ItemCount through the three tables in turn: 20 less the 7 VS items is 13,
// less the 12 PS items is 1, which is "instances".
const char* ItemName(u32 i) {
    if (i < std::size(VsItems)) {
        return VsItems[i].name;
    }
    i -= std::size(VsItems);
    if (i < std::size(PsItems)) {
        return PsItems[i].name;
    }
    return LastItems[i - std::size(PsItems)];
}

// A register the call did not write is no mismatch, as its value may come from an earlier packet;
// it is counted apart.
ItemResult Compare(std::optional<u32> written, u32 engine) {
    if (!written) {
        return ItemResult::NotWritten;
    }
    return *written == engine ? ItemResult::Equal : ItemResult::Different;
}

std::array<ItemResult, ItemCount> CompareItems(const StageCapture& stage, const PacketLog& log) {
    std::array<ItemResult, ItemCount> results{};
    u32 n = 0;
    for (const Item& item : VsItems) {
        // The stage arrays begin at dword 2 of the record, hence the subtraction.
        results[n++] = Compare(log.Find(item.kind, item.reg), stage.vs[item.dword - 2]);
    }
    for (const Item& item : PsItems) {
        results[n++] = Compare(log.Find(item.kind, item.reg), stage.ps[item.dword - 2]);
    }
    results[n++] = Compare(log.Find(KindUconfig, 0x242), 4);
    results[n++] = Compare(log.Find(KindInstances, 0), stage.instances);
    // The draw packet holds the address in words 2 and 3. Bit 0 is cleared and only 8 bits of the
    // high word count, which leaves 40 bits.
    const u64 drawn_address = (u64{log.draw[2]} & ~u64{1}) | (u64{log.draw[3] & 0xFF} << 32);
    results[n++] = drawn_address == stage.index_address ? ItemResult::Equal : ItemResult::Different;
    results[n++] = log.draw[4] == stage.index_count ? ItemResult::Equal : ItemResult::Different;
    return results;
}

// The stage's user data against the binder's model in the command buffer object.
std::array<u64, 7> CompareUserData(const u8* command_buffer, u32 stage, u32 base,
                                   const PacketLog& log) {
    // Counts by index, as Report prints them: 0 table pointer written, 1 not written, 2 table
    // equal, 3 different, 4 inner pointers equal, 5 different, 6 not written.
    std::array<u64, 7> counts{};
    const u64 buffer = reinterpret_cast<uintptr_t>(command_buffer);
    const u64 layout = Peek<u64>(buffer + 0xC2A0 + 8 * u64{stage});
    // Without a layout, or with 0xFF as the table's slot, there is nothing to compare and the
    // counts stay zero. An unreadable layout pointer reads as 0 and ends here too.
    if (layout == 0) {
        return counts;
    }
    const u8 table_slot = Peek<u8>(layout + 7);
    if (table_slot == 0xFF) {
        return counts;
    }
    const auto lo = log.Find(KindSh, base + table_slot);
    const auto hi = log.Find(KindSh, base + table_slot + 1);
    if (log.Empty() || !lo || !hi) {
        ++counts[1];
        return counts;
    }
    ++counts[0];
    const u64 table = u64{*lo} | (u64{*hi} << 32);
    constexpr u64 StagingBytes = 6144;
    // The layout gives the size in dwords. A table above 6144 bytes counts as different without
    // being read, and an empty one counts as equal.
    const u64 table_bytes = u64{Peek<u16>(layout)} * 4;
    bool equal = table_bytes <= StagingBytes;
    if (equal && table_bytes != 0) {
        std::array<u8, StagingBytes> written{};
        std::array<u8, StagingBytes> staging{};
        // A short read of either side makes the tables different, so the bytes are compared only
        // when both copies are complete.
        equal = Common::Host::ReadMemorySafely(written.data(), reinterpret_cast<const void*>(table),
                                               table_bytes) == table_bytes &&
                Common::Host::ReadMemorySafely(
                    staging.data(),
                    reinterpret_cast<const void*>(buffer + 0x1B0 + StagingBytes * stage),
                    table_bytes) == table_bytes &&
                std::memcmp(written.data(), staging.data(), table_bytes) == 0;
    }
    ++counts[equal ? 2 : 3];
    static constexpr u32 OffsetFields[4] = {22, 26, 28, 30};
    for (u32 k = 0; k < 4; ++k) {
        const u8 slot = Peek<u8>(layout + 8 + k);
        if (slot == 0xFF) {
            continue;
        }
        const auto plo = log.Find(KindSh, base + slot);
        const auto phi = log.Find(KindSh, base + slot + 1);
        if (!plo || !phi) {
            ++counts[6];
            continue;
        }
        const u64 pointer = u64{*plo} | (u64{*phi} << 32);
        // The layout's field is an offset in dwords from the table's start: 0x20 means the table's
        // address + 0x80.
        const u64 expected = table + u64{Peek<u16>(layout + OffsetFields[k])} * 4;
        ++counts[pointer == expected ? 4 : 5];
    }
    return counts;
}

void CompareCall(State& state, const u8* command_buffer, const PacketLog& log) {
    const StageCapture stage = t_stage;
    // Emptied as it is taken, so the next call cannot be compared with this one's data.
    t_stage = {};
    std::array<ItemResult, ItemCount> results{};
    if (stage.valid) {
        results = CompareItems(stage, log);
    }
    const auto vs = CompareUserData(command_buffer, 2, 0x4C, log);
    const auto ps = CompareUserData(command_buffer, 1, 0x0C, log);
    // Taken only now: the reads of the game's memory above would otherwise hold up other threads'
    // captures.
    std::scoped_lock lock{state.capture_mutex};
    for (u32 k = 0; k < 7; ++k) {
        state.counters.user_data[0][k] += vs[k];
        state.counters.user_data[1][k] += ps[k];
    }
    if (stage.valid) {
        for (u32 i = 0; i < ItemCount; ++i) {
            const u32 column = results[i] == ItemResult::Equal       ? 0
                               : results[i] == ItemResult::Different ? 1
                                                                     : 2;
            ++state.counters.items[i][column];
        }
    }
}

// Classifies the call's packets from start to end; when all can be taken, rewrites them into
// hidden packets (and, without the ring, the NOP after the draw into the marker). True when it
// did.
bool Analyse(State& state, const u8* command_buffer, u8* start, u8* end, bool redirected) {
    auto& step2 = state.step2_counters;
    // A redirected call passed this test at its entry and must go on even if the window has
    // changed since.
    if (!redirected && AbOff()) {
        step2.left_ab.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const s64 bytes = end - start;
    // A call whose write pointer moved to another piece of memory ends before its start or far
    // from it. Such a distance is not the size of one run of packets, and the words between must
    // not be read.
    if (bytes <= 0 || bytes % 4 != 0 || static_cast<u64>(bytes) < MinCallBytes ||
        static_cast<u64>(bytes) > MaxCallBytes) {
        step2.not_contiguous.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const bool check = state.check.load(std::memory_order_relaxed);
    auto* const words = reinterpret_cast<u32*>(start);
    const u32 total = static_cast<u32>(bytes / 4);
    std::optional<PacketLog> log;
    LayoutMemo* memo = nullptr;
    WalkResult walk;
    // The walk with a log does not use the memo, so checking neither fills nor needs the thread's
    // layouts.
    if (check) {
        log.emplace();
        walk = Walk(words, total, redirected, &*log);
    } else {
        memo = &ThreadLayouts();
        walk = memo->Classify(words, total, redirected);
    }
    if (walk.reason != 0) {
        step2.not_taken.fetch_add(1, std::memory_order_relaxed);
        std::scoped_lock lock{state.capture_mutex};
        ++state.counters.reasons[walk.reason];
        return false;
    }
    if (check) {
        CompareCall(state, command_buffer, *log);
    }
    step2.made.fetch_add(1, std::memory_order_relaxed);
    if (memo != nullptr) {
        memo->Hide(words, walk.after_draw);
    } else {
        HidePackets(words, walk.after_draw);
    }
    if (!redirected) {
        const u64 address = reinterpret_cast<uintptr_t>(start);
        // The NOP's header at after_draw stays and its payload becomes the marker: the id, then
        // the call's start in two halves. A start of 0x212345600 gives 0x12345600 and 0x2. Walk
        // has made sure these words exist.
        words[walk.after_draw + 1] = MarkerNativeDraw;
        words[walk.after_draw + 2] = static_cast<u32>(address);
        words[walk.after_draw + 3] = static_cast<u32>(address >> 32);
    }
    return true;
}

} // namespace

// ---- the packet log ----------------------------------------------------------------------

void PacketLog::RecordWrite(u8 kind, u32 first, const u32* written, u16 count) {
    // The values of all writes lie in one array, and an entry keeps the index of its first. The
    // entry therefore has to be added before the values are.
    entries.push_back({kind, count, first, static_cast<u32>(values.size())});
    values.insert(values.end(), written, written + count);
}

// Runs through all entries without stopping at a hit, so the last write to a register wins, as it
// would when the packets are executed.
std::optional<u32> PacketLog::Find(u8 kind, u32 reg) const {
    std::optional<u32> found;
    for (const Entry& entry : entries) {
        if (entry.kind == kind && reg >= entry.first && reg - entry.first < entry.count) {
            found = values[entry.value_index + (reg - entry.first)];
        }
    }
    return found;
}

// ---- the install -------------------------------------------------------------------------

const GameHooks::HookCode& EntryCode() {
    static constexpr GameHooks::HookCode code{"Native draws", EntryOffset + 7, EntryRanges};
    return code;
}

const GameHooks::HookCode& EndCode() {
    // The end's replaced instruction loads the word at LoadedWord: the image must hold it.
    static constexpr GameHooks::HookCode code{"Native draws", LoadedWord + 8, EndRanges};
    return code;
}

bool IsInstalled() {
    return GetState().installed.load(std::memory_order_acquire);
}
bool CheckOn() {
    return GetState().check.load(std::memory_order_relaxed);
}
bool Step2On() {
    return GetState().step2.load(std::memory_order_relaxed);
}
bool Step4cOn() {
    return GetState().step4c.load(std::memory_order_relaxed);
}
VAddr RingBase() {
    return GetState().ring_base.load(std::memory_order_acquire);
}

namespace {

// The end of the draw: true when its cave is in.
bool InstallEnd(u8* base, u64 image_size) {
    // The size test comes first, since the image has to hold the word the cave loads. Each failure
    // returns false and leaves the game's code at the end as it was.
    if (image_size < EndCode().min_image_size || !CodeMatches(base, image_size, EndRanges)) {
        return false;
    }
    u8* const site = base + EndOffset;
    u8* const piece = TakeTrampoline(site, PieceSize);
    if (piece == nullptr) {
        return false;
    }
    std::size_t size = 0;
    if (GenerateCave<ExitCave>(size, piece, PieceSize, reinterpret_cast<const void*>(&OnDrawMade),
                               reinterpret_cast<const u64*>(base + LoadedWord), base + EndResume,
                               HostVectorSaves().front(),
                               reinterpret_cast<const void*>(&OnKeptDrawMade)) != 0) {
        return false;
    }
    // The jump goes in last, when the cave is complete. A draw that ends before the entry is
    // patched finds no open call and is left alone.
    return PatchJump(site, piece, Nop2) == PatchResult::Ok;
}

} // namespace

// Installs by the first character of the switch: 1 captures and checks, 2 also makes the draws
// into markers, 3 adds the ring. Another value, or a hook already in, changes nothing.
void Install(u8* base, u64 image_size) {
    State& state = GetState();
    const auto value = Common::GetEnvSwitch("VANTOR_NATIVE_DRAWS");
    const char stage = value && !value->empty() ? (*value)[0] : '0';
    if ((stage != '1' && stage != '2' && stage != '3') || IsInstalled()) {
        return;
    }
    if (image_size < EntryCode().min_image_size || !CodeMatches(base, image_size, EntryRanges)) {
        LOG_WARNING(Core, "Native draws: the instanced draw is not at {:#x}", EntryOffset);
        return;
    }
    u8* const site = base + EntryOffset;
    u8* const piece = BuildCave<EntryCave>(
        Name, site, PieceSize, reinterpret_cast<const void*>(&OnDrawEntry), base + EntryResume);
    if (piece == nullptr) {
        return;
    }
    const auto check_switch = Common::GetEnvSwitch("VANTOR_NATIVE_DRAWS_CHECK");
    // Stage 1 implies the check, as comparing is all it does; stages 2 and 3 need the second
    // switch for it.
    state.check.store(stage == '1' || (check_switch && check_switch->starts_with("1")));
    // The switches are set before the entry is patched: the first call may come at once.
    bool step2 = stage == '2' || stage == '3';
    // Without the end hook a started call could not be finished, so step 2 and with it the ring
    // are given up; the capture alone still works.
    if (step2 && !InstallEnd(base, image_size)) {
        LOG_WARNING(Core, "Native draws: the draw's end not hooked, step 2 off");
        step2 = false;
    }
    state.step2.store(step2);
    state.step4c.store(step2 && stage == '3');
    __atomic_store_n(&g_kept_on,
                     step2 && !state.check.load() && !Common::IsAbVariant("native_draws"),
                     __ATOMIC_RELAXED);
    if (!PatchJumpLogged(Name, site, piece, Nop1)) {
        // The end's cave may be in: with step 2 off and no call open it does nothing.
        __atomic_store_n(&g_kept_on, false, __ATOMIC_RELAXED);
        // Takes the switches back, since no call will ever be opened without the entry's jump.
        state.step2.store(false);
        state.step4c.store(false);
        state.check.store(false);
        return;
    }
    state.installed.store(true, std::memory_order_release);
    LOG_INFO(Core, "Native draws: capturing the instanced draw at {:#x}{}",
             reinterpret_cast<uintptr_t>(site), step2 ? ", drawn from its capture (step 2)" : "");
    state.reporter.Start(&Report);
}

// ---- the host side of the caves ----------------------------------------------------------

void OnDrawEntry(const u8* draw_state, u8* context, u64, u32 instances, const u8* values) {
    // Runs on the game's thread before the draw writes its packets, so the write pointer read
    // below is where the call will start.
    if (draw_state == nullptr || context == nullptr || values == nullptr) {
        return;
    }
    State& state = GetState();
    // The buffer object lies at context + 8, so these are its write pointer (+0x10) and its end
    // pointer (+8).
    u8* const write = Load<u8*>(context + 0x18);
    u8* const end = Load<u8*>(context + 0x10);
    const u8* const pair = Load<const u8*>(draw_state + 0x10);
    const u8* const vs = pair != nullptr ? Load<const u8*>(pair + 0x38) : nullptr;
    const u8* const ps = pair != nullptr ? Load<const u8*>(pair + 0x40) : nullptr;
    // Starts afresh, so nothing of a call whose end was not seen carries over into this one.
    t_call = {};
    t_call.start = write;
    t_stage = {};
    const bool step2 = state.step2.load(std::memory_order_relaxed);
    // The off window of an A/B run is respected here, because a call sent to the ring can no
    // longer be left as written in the game's buffer.
    if (step2 && state.step4c.load(std::memory_order_relaxed) && !AbOff()) {
        TryRedirect(state, context, write, end);
    }
    if (!state.check.load(std::memory_order_relaxed)) {
        return;
    }
    const u64 index_address = Load<u64>(values + 0x58);
    const u32 index_count = Load<u32>(values + 0x68);
    if (step2 && vs != nullptr && ps != nullptr) {
        t_stage.valid = true;
        // Skips the first two dwords of each record, then copies 28 bytes for the vertex shader
        // and 48 for the pixel shader.
        std::memcpy(t_stage.vs.data(), vs + 8, sizeof(t_stage.vs));
        std::memcpy(t_stage.ps.data(), ps + 8, sizeof(t_stage.ps));
        t_stage.instances = instances;
        t_stage.index_address = index_address;
        t_stage.index_count = index_count;
    }
    // Keyed by where the call's packets lie (its ring position when redirected), which is
    // where the command processor meets its draw.
    const u64 key = reinterpret_cast<uintptr_t>(t_call.start);
    AddCapture(state, key,
               {index_address, index_count, instances, ShaderAddress(vs), ShaderAddress(ps), 0});
}

// Closes the call. A redirected one must get the game's buffer pointers back whatever the outcome,
// or the game would go on writing into the ring; only a call in the game's own buffer may return
// early.
void OnDrawMade(u8* command_buffer) {
    State& state = GetState();
    u8* const start = t_call.start;
    Redirect redirect = t_call.redirect;
    // Cleared before the work, so an end without a new entry finds no start.
    t_call = {};
    u8* end = nullptr;
    if (redirect.redirected) {
        u8* const position = redirect.ring_position;
        end = Load<u8*>(redirect.command_buffer + BufferWrite);
        if (end < position || end > position + RedirectChunk) {
            LOG_CRITICAL(Core,
                         "Native draws: the write pointer left the ring window ({:#x}, window "
                         "{:#x}); step 4c off",
                         reinterpret_cast<uintptr_t>(end), reinterpret_cast<uintptr_t>(position));
            state.step4c.store(false, std::memory_order_relaxed);
            // Treats the call as if it had written nothing: Analyse refuses 0 bytes, and the
            // marker below gives a length of 0.
            end = position;
        } else if (Load<u8*>(redirect.command_buffer + BufferEnd) != position + RedirectChunk) {
            // The end pointer is no longer the one TryRedirect set. How much of the chunk was used
            // is then uncertain, so the window skips all of it.
            redirect.advance_override = RedirectChunk;
            redirect.end_moved = true;
        }
    }
    bool made = false;
    if (command_buffer != nullptr && start != nullptr &&
        state.step2.load(std::memory_order_relaxed) && !redirect.end_moved) {
        if (!redirect.redirected) {
            end = Load<u8*>(command_buffer + BufferWrite);
        }
        made = Analyse(state, command_buffer, start, end, redirect.redirected);
    }
    if (!redirect.redirected) {
        return;
    }
    u8* const position = redirect.ring_position;
    const u64 address = reinterpret_cast<uintptr_t>(position);
    const u64 written = static_cast<u64>(end - position);
    // The header is a NOP with count 3, so 5 dwords with itself. Then come the id, the ring
    // address in two halves, and for packets left as written their number of dwords.
    const u32 marker[5] = {0xC0031000u, made ? MarkerNativeDraw : MarkerAsWritten,
                           static_cast<u32>(address), static_cast<u32>(address >> 32),
                           made ? 0u : static_cast<u32>(written / 4)};
    std::memcpy(redirect.saved_write, marker, sizeof(marker));
    // The game's buffer grows by the marker alone, however much the call wrote into the ring. Room
    // for these 20 bytes was tested in TryRedirect.
    Store<u8*>(redirect.command_buffer + BufferWrite, redirect.saved_write + MarkerBytes);
    Store<u8*>(redirect.command_buffer + BufferEnd, redirect.saved_end);
    // Moves the window on in steps of 256 bytes: 300 written bytes advance it by 512. A call that
    // wrote nothing does not move it.
    t_window.offset +=
        redirect.advance_override != 0 ? redirect.advance_override : (written + 255) & ~u64{255};
}

// The common case of OnDrawMade without its costs: a call in the game's own buffer whose layout
// this thread has kept as taken. It returns 1 when it finished the call. On 0 it has changed
// nothing, so OnDrawMade can start from the same state and does the counting.
NoVectorCode u32 OnKeptDrawMade(u8* command_buffer) {
    LayoutMemo* const memo = t_kept_layouts;
    u8* const start = t_call.start;
    if (!__atomic_load_n(&g_kept_on, __ATOMIC_RELAXED) || memo == nullptr ||
        command_buffer == nullptr || start == nullptr || t_call.redirect.redirected) {
        return 0;
    }
    // The buffer object's pointer, read without a library call.
    typedef u8* UnalignedPointer __attribute__((may_alias, aligned(1)));
    u8* const end = *reinterpret_cast<const UnalignedPointer*>(command_buffer + BufferWrite);
    // The same bounds as in Analyse. They must hold before SetOf reads the first word.
    const s64 bytes = end - start;
    if (bytes <= 0 || bytes % 4 != 0 || static_cast<u64>(bytes) < MinCallBytes ||
        static_cast<u64>(bytes) > MaxCallBytes) {
        return 0;
    }
    u32* const words = reinterpret_cast<u32*>(start);
    const u32 total = static_cast<u32>(bytes / 4);
    auto& set = memo->layouts[LayoutMemo::SetOf(words, total, false)];
    Layout* kept = nullptr;
    for (u32 way = 0; way < LayoutMemo::Ways; ++way) {
        if (set[way].Matches(words, total, false)) {
            kept = &set[way];
            break;
        }
    }
    // Whatever else needs the host's full path: a layout not kept, or one not taken.
    if (kept == nullptr || kept->result.reason != 0) {
        return 0;
    }
    // Keeps the entry's age right, so layouts seen only on this path are not the first to be
    // replaced.
    kept->last_use = ++memo->clock;
    memo->last = kept;
    // Read once: the stores into the call's words could be stores into the entry.
    const u32 hidden = kept->hidden;
    const u32 after = kept->result.after_draw;
    const std::pair<u32, u32>* const hide = kept->hide;
    for (u32 k = 0; k < hidden; ++k) {
        // Replaces the headers first and then fills in the marker, the same words Analyse would
        // write for this call.
        words[hide[k].first] = hide[k].second;
    }
    const u64 address = reinterpret_cast<uintptr_t>(start);
    words[after + 1] = MarkerNativeDraw;
    words[after + 2] = static_cast<u32>(address);
    words[after + 3] = static_cast<u32>(address >> 32);
    // Closes the call. The redirect part needs no clearing, as a redirected call was turned away
    // above.
    t_call.start = nullptr;
    // Shared with other threads and with Report, hence atomic; the count after it belongs to this
    // thread alone.
    __atomic_fetch_add(&g_kept_made, 1, __ATOMIC_RELAXED);
    ++t_kept_draws;
    return 1;
}

// Looks for the capture with the greatest key at or below the draw's packet. With keys 0x1000 and
// 0x3000, a packet at 0x1200 belongs to 0x1000.
void CheckDraw(VAddr packet, u64 index_address, u32 index_count, u32 instances, u64 vs_address,
               u64 ps_address) {
    State& state = GetState();
    std::scoped_lock lock{state.capture_mutex};
    Counters& counters = state.counters;
    ++counters.decoded;
    auto it = state.captures.upper_bound(packet);
    if (it == state.captures.begin()) {
        return;
    }
    --it;
    if (packet - it->first > CheckReach) {
        return;
    }
    const Capture& capture = it->second;
    // Another index buffer suggests a draw that was not captured, so the capture stays for its own
    // draw and this one is counted apart.
    if (capture.index_address != index_address) {
        ++counters.other_index_buffer;
        return;
    }
    // An instance count of 0 is treated as 1 on both sides, so that the two spellings do not count
    // as a difference.
    const u32 engine_instances = capture.instances != 0 ? capture.instances : 1;
    const u32 drawn_instances = instances != 0 ? instances : 1;
    const bool count_differs = capture.index_count != index_count;
    const bool instances_differ = engine_instances != drawn_instances;
    const bool vs_differs = capture.vs_address != vs_address;
    const bool ps_differs = capture.ps_address != ps_address;
    if (!count_differs && !instances_differ && !vs_differs && !ps_differs) {
        ++counters.matched;
    } else {
        ++counters.different;
        counters.diff_index_count += count_differs;
        counters.diff_instances += instances_differ;
        counters.diff_vs += vs_differs;
        counters.diff_ps += ps_differs;
    }
    // Used up by a match and by a difference alike, so one capture answers for one draw. Its queue
    // entry remains until AddCapture discards it.
    state.captures.erase(it);
}

void NoteNativeDrawMade() {
    GetState().step2_counters.native_made.fetch_add(1, std::memory_order_relaxed);
}

// Run by the reporter. The counters are copied and zeroed in one locked step, so no count is lost
// or reported twice, and the slow formatting happens after the lock is released.
void Report() {
    State& state = GetState();
    Counters c;
    u64 waiting = 0;
    {
        std::scoped_lock lock{state.capture_mutex};
        c = state.counters;
        state.counters = {};
        // The captures stay in the map and may still be matched in the next period; only their
        // number is reported.
        waiting = state.captures.size();
    }
    LOG_INFO(Core,
             "Native draws (10 s): {} instanced draws captured; of {} indexed draws decoded, {} "
             "matched a capture and {} found one with something different (index count {}, "
             "instances {}, VS {}, PS {}), {} had another index buffer than the capture before "
             "them; {} captures dropped unmatched, {} waiting",
             c.captures, c.decoded, c.matched, c.different, c.diff_index_count, c.diff_instances,
             c.diff_vs, c.diff_ps, c.other_index_buffer, c.dropped, waiting);
    if (!state.step2.load(std::memory_order_relaxed)) {
        return;
    }
    auto& s = state.step2_counters;
    // Adds the draws of both paths. Exchange reads and clears at once, so a draw counted at the
    // same moment falls into one period or the next.
    const u64 made = s.made.exchange(0, std::memory_order_relaxed) +
                     __atomic_exchange_n(&g_kept_made, 0, __ATOMIC_RELAXED);
    const u64 left_ab = s.left_ab.exchange(0, std::memory_order_relaxed);
    const u64 not_contiguous = s.not_contiguous.exchange(0, std::memory_order_relaxed);
    const u64 not_taken = s.not_taken.exchange(0, std::memory_order_relaxed);
    const u64 native_made = s.native_made.exchange(0, std::memory_order_relaxed);
    LOG_INFO(Core,
             "Native draws (10 s): {} made into markers, {} left as written (A/B), {} not "
             "contiguous, {} with packets not taken; {} native draws made, {} markers without one",
             made, left_ab, not_contiguous, not_taken, native_made, 0);
    std::string reasons;
    // Indices below 0x100 are the opcodes that were refused, those from 0x100 the values of
    // Reason.
    for (u32 r = 0; r < ReasonCount; ++r) {
        if (c.reasons[r] != 0) {
            reasons += fmt::format("{}{:#x}: {}", reasons.empty() ? "" : ", ", r, c.reasons[r]);
        }
    }
    if (!reasons.empty()) {
        LOG_INFO(Core, "Native draws: not taken, by opcode: {}", reasons);
    }
    std::string items;
    for (u32 i = 0; i < ItemCount; ++i) {
        items += fmt::format("{}{} {}/{}/{}", i == 0 ? "" : ", ", ItemName(i), c.items[i][0],
                             c.items[i][1], c.items[i][2]);
    }
    LOG_INFO(Core,
             "Native draws: from the engine's data against the call's packets "
             "(equal/different/not written by the call): {}",
             items);
    static constexpr const char* Stages[2] = {"VS", "PS"};
    for (u32 k = 0; k < 2; ++k) {
        const auto& u = c.user_data[k];
        LOG_INFO(Core,
                 "Native draws: {} user data against the binder's model: table pointer written {} "
                 "/ not {}, table equal to the staging {} / different {}, pointers into it equal "
                 "{} / different {} / not written {}",
                 Stages[k], u[0], u[1], u[2], u[3], u[4], u[5], u[6]);
    }
}

// ---- tests -------------------------------------------------------------------------------

void SetRingMapperForTesting(VAddr (*map)()) {
    // Has to be set before the first redirected call, since the ring is mapped once and the mapper
    // is not asked again until a reset.
    GetState().ring_mapper = map;
}

WindowView ThreadWindowForTesting() {
    return {t_window.slot, t_window.offset, t_window.last_use_flip};
}

u64 ThreadWalksForTesting() {
    return t_layouts ? t_layouts->walks : 0;
}

u64 ThreadKeptDrawsForTesting() {
    return t_kept_draws;
}

void ResetForTesting() {
    State& state = GetState();
    // The reporter stops first, so that Report cannot run while the state below is being cleared.
    state.reporter.Stop();
    state.installed.store(false);
    state.step2.store(false);
    state.step4c.store(false);
    state.check.store(false);
    state.ring_base.store(0);
    state.next_slot.store(0);
    // A once_flag cannot be reset, so it is destroyed and built anew in place. No other thread may
    // be mapping the ring at that time.
    std::destroy_at(&state.ring_once);
    std::construct_at(&state.ring_once);
    state.ring_mapper = nullptr;
    {
        std::scoped_lock lock{state.capture_mutex};
        state.captures.clear();
        state.queue.clear();
        state.sequence = 0;
        state.counters = {};
    }
    state.step2_counters.made = 0;
    state.step2_counters.left_ab = 0;
    state.step2_counters.not_contiguous = 0;
    state.step2_counters.not_taken = 0;
    state.step2_counters.native_made = 0;
    __atomic_store_n(&g_kept_on, false, __ATOMIC_RELAXED);
    __atomic_store_n(&g_kept_made, 0, __ATOMIC_RELAXED);
    t_kept_draws = 0;
    // Cleared along with the memo it points to, or OnKeptDrawMade would read freed memory. These
    // thread-locals are reset for the calling thread alone; other threads keep theirs.
    t_kept_layouts = nullptr;
    t_call = {};
    t_window = {};
    t_stage = {};
    t_layouts.reset();
}

} // namespace Core::NativeDraws
