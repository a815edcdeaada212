#pragma once

// Native draws (VANTOR_NATIVE_DRAWS=1..3): the game's instanced indexed draw is hooked at its
// entry and at the end of the draw it writes. "1" records for each call where its packets
// start and what the engine asked for, and the command processor compares every indexed draw
// it decodes with that record. "2" also classifies the packets a call wrote: when all can be
// taken their headers become hidden packets and the NOP after the draw a marker naming them,
// so the command processor applies them in one step. "3" also sends each call's packets to a
// ring in the game's direct memory and leaves a 20-byte marker in the command buffer.
// Everything between a call's entry and its end is the calling thread's own; the captures and
// counters are shared under one lock, and a report thread logs them every 10 s.

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include <array>
#include <optional>
#include <vector>

namespace Core::NativeDraws {

inline constexpr u32 MarkerNativeDraw = 0x4E445257;
inline constexpr u32 MarkerAsWritten = 0x4E445258;
inline constexpr u64 RingSize = 0x6000000;
inline constexpr u64 WindowSize = 0x800000;
inline constexpr u32 RingWindows = 12;

/// The engine's own description of one draw call, taken at its entry.
struct Capture {
    u64 index_address = 0;
    u32 index_count = 0;
    u32 instances = 0;
    u64 vs_address = 0;
    u64 ps_address = 0;
    u64 sequence = 0;
};

/// Results of one comparison item: the engine's value against what the call's packets wrote.
enum class ItemResult : u8 { NotWritten = 0, Equal = 1, Different = 2 };

inline constexpr u32 ItemCount = 23;
inline constexpr u32 ReasonCount = 0x105;

/// What the checks count between two reports (under the capture lock).
struct Counters {
    u64 captures = 0;
    u64 decoded = 0;
    u64 matched = 0;
    u64 different = 0;
    u64 other_index_buffer = 0;
    u64 dropped = 0;
    u64 diff_index_count = 0;
    u64 diff_instances = 0;
    u64 diff_vs = 0;
    u64 diff_ps = 0;
    /// Per item: equal, different, not written.
    std::array<std::array<u64, 3>, ItemCount> items{};
    /// Vertex-shader stage, then pixel-shader stage: table pointer written, not written, table
    /// equal to the staging copy, different, pointers into it equal, different, not written.
    std::array<std::array<u64, 7>, 2> user_data{};
    /// Packets not taken, by opcode or by one of the reasons 0x100 to 0x104.
    std::array<u64, ReasonCount> reasons{};
};

/// The register writes of one analysed call (only while checking).
class PacketLog {
public:
    struct Entry {
        u8 kind;
        u16 count;
        u32 first;
        u32 value_index;
    };
    void RecordWrite(u8 kind, u32 first, const u32* values, u16 count);
    /// The last value written to the register of the kind, when one was.
    std::optional<u32> Find(u8 kind, u32 reg) const;
    bool Empty() const { return entries.empty(); }

    std::vector<Entry> entries;
    std::vector<u32> values;
    /// Header, max size, index base low and high, index count, draw initiator of the draw.
    std::array<u32, 6> draw{};
    bool has_draw = false;
};

/// At the draw function's entry: hands the game's argument registers unchanged to OnDrawEntry
/// and goes on in the game's function.
class EntryCave : public GameHooks::PrologueCallCave {
public:
    EntryCave(u8* memory, std::size_t capacity, const void* host, const u8* resume)
        : PrologueCallCave(memory, capacity, host, resume, Third::Argument) {}
};

/// How a cave keeps the whole vector state (x87, SSE, AVX and whatever else the host has) on
/// the stack: xsavec (compacted, the parts in their initial state left out), xsave, or fxsave
/// without xsave; size is the area's bytes.
struct VectorSave {
    enum class Form { Xsavec, Xsave, Fxsave };
    Form form;
    u64 size;
};
/// The forms this host has, the best first.
std::vector<VectorSave> HostVectorSaves();

/// In the middle of the draw function, after the draw's packets are written (r12 the command
/// buffer): calls host(r12) keeping every register, the flags, the red zone and the vector
/// state, then runs the replaced load of the word at loaded into rax and jumps to resume.
/// With a quick function, the cave first calls quick(r12) keeping only the general registers
/// and the flags, and calls host only when quick answers 0.
class ExitCave : public GameHooks::CaveGenerator {
public:
    ExitCave(u8* memory, std::size_t capacity, const void* host, const u64* loaded,
             const u8* resume, VectorSave save, const void* quick = nullptr);
};

/// The install, eighth of the game hooks.
void Install(u8* image_base, u64 image_size);
bool IsInstalled();
bool CheckOn();
bool Step2On();
bool Step4cOn();
/// Start of the ring (0 until it is mapped).
VAddr RingBase();

/// What the entry cave calls (System V) with the game function's own arguments.
void OnDrawEntry(const u8* draw_state, u8* context, u64 unused, u32 instances, const u8* values);
/// What the end cave calls with the command buffer the call wrote into.
void OnDrawMade(u8* command_buffer);
/// What the end cave calls first: does the whole of OnDrawMade for a call that is not sent to
/// the ring, not checked, and whose layout this thread has kept as one to make, and answers 1;
/// answers 0, having changed nothing, for every other call. Its code uses no vector or x87
/// register and calls nothing, so the cave keeps only the general registers around it.
u32 OnKeptDrawMade(u8* command_buffer);

/// The command processor's check of each indexed draw it decodes.
void CheckDraw(VAddr packet, u64 index_address, u32 index_count, u32 instances, u64 vs_address,
               u64 ps_address);
/// The command processor made a draw from hidden packets.
void NoteNativeDrawMade();

/// Takes the counts of the period and logs them (what the report thread runs every 10 s).
void Report();

const GameHooks::HookCode& EntryCode();
const GameHooks::HookCode& EndCode();

/// Tests: the ring's memory comes from map instead of the game's direct memory (returns its
/// base, 0 when there is none).
void SetRingMapperForTesting(VAddr (*map)());
/// Tests: the thread's ring window (slot -1 until it has one).
struct WindowView {
    s32 slot;
    u64 offset;
    u64 last_use_flip;
};
WindowView ThreadWindowForTesting();
/// Tests: the calls this thread classified by walking their packets (those whose layout it
/// had not kept); calls checked are not counted.
u64 ThreadWalksForTesting();
/// Tests: the calls this thread's OnKeptDrawMade made.
u64 ThreadKeptDrawsForTesting();
/// Stops the report thread and forgets the hook, the ring and the counts (tests).
void ResetForTesting();

} // namespace Core::NativeDraws
