#pragma once

// The walkers that copy resource-table words from guest memory into a shader's flat buffer:
// the process-wide code buffer they live in, their generation from the flattening pass's
// tables, the re-installation of cached walker bytes and the fault handler that lets a walker
// read 0 through a guest pointer that leads nowhere, until memory is mapped there.

#include "common/hook_slot.h"
#include "common/types.h"
#include "shader_translator/ir/srt_gvn_table.h"
#include "shader_translator/ir/value.h"
#include <map>
#include <span>
#include <vector>
#include <unordered_map>

namespace Shader {
struct Info;
}

namespace Shader::IR {

class Inst;

/// Order of a table's read offsets: immediates first by unsigned value, then instruction
/// offsets by block address and, within one block, by position.
struct SrtOffsetLess {
    bool operator()(const Value& a, const Value& b) const;
};

/// The reads of one table, by offset.
using SrtUseList = std::map<Value, Inst*, SrtOffsetLess>;

/// Root tables by user-data register.
using SrtRoots = std::map<u32, Inst*>;

/// What the flattening pass knows while the walker is made.
struct SrtFlattenState {
    SrtGvnTable gvn;
    std::unordered_map<u32, Inst*> representatives; ///< value number -> first instruction
    std::unordered_map<Inst*, SrtUseList> pointer_uses;
    u32 next_flat_dword = 16; ///< words 0 to 15 hold the user data

    /// The representative of inst's number, inst itself when the number is new.
    Inst* Representative(Inst* inst);
};

/// The flat-buffer slot of a ReadConst or ReadConstBuffer (0: none); other opcodes are
/// unreachable code.
u16 GetFlatbufOffset(const Inst& inst);
void SetFlatbufOffset(Inst& inst, u16 offset);

/// A walker's description, the form a stored stage keeps instead of the code: statements and
/// offset expressions as words. The walker starts with the flat buffer as its table.
/// - Enter, offset: the 48-bit address at that dword offset of the current table becomes the
///   current table (from the flat buffer: Imm and a user-data register of 0 to 14).
/// - Copy, slot, offset: the word at that dword offset of the current table goes to the flat
///   buffer's slot (16 or more).
/// - Leave: back to the table the last Enter left.
/// An offset is Imm and its value, Word and a flat-buffer slot (0 to 15: the user data), Not
/// and one operand, one of Add to Shr and two operands (not both Imm), or Extract and value,
/// bit offset and bit count (not all Imm).
namespace SrtWalkerDesc {
enum Op : u32 {
    Enter = 1,
    Copy = 2,
    Leave = 3,
    Imm = 16,
    Word = 17,
    Not = 18,
    Add = 19,
    Sub = 20,
    Mul = 21,
    And = 22,
    Or = 23,
    Xor = 24,
    UMin = 25,
    UMax = 26,
    Shl = 27,
    Shr = 28,
    Extract = 29,
};
} // namespace SrtWalkerDesc

/// The longest description a stored stage may bring.
inline constexpr std::size_t MaxSrtWalkerDescWords = 1u << 20;

/// Describes the walker of the roots, assigning the flat-buffer slots, then makes its code in
/// the code buffer under the walker code lock; sets the Info's walker, its size, its
/// description and the flat-buffer size (which must still be 16); writes the walker dump when
/// dump is set.
void EmitSrtWalker(Info& info, SrtFlattenState& state, const SrtRoots& roots, bool dump);

/// Whether a description (from a stored stage) is well formed for a flat buffer of
/// flat_words words: its statements balanced, tables nested and expressions at most 64 and
/// 32 deep, every slot inside the buffer.
[[nodiscard]] bool CheckSrtWalkerDesc(std::span<const u32> desc, u32 flat_words);

/// Makes the walker of a description again, for the Info's flat-buffer size, and sets the
/// Info's walker, its size and its description; false, the Info unchanged, for a
/// description CheckSrtWalkerDesc refuses or when the code buffer has no room for it.
[[nodiscard]] bool InstallSrtWalker(Info& info, std::vector<u32> desc);

/// Copies cached walker bytes behind the walkers already in the buffer; returns the copy.
const u8* AppendSrtWalkerCode(const u8* code, u64 size);

/// Where walker code meets the process's fault handling. The program installs its own where it
/// wires the translator (SetSrtWalkerFaultHost); the null object leaves walker faults to the
/// other handlers (a load through a bad guest pointer is then not repaired) and drops the
/// handler's log lines.
class SrtWalkerFaultHost {
public:
    using Handler = bool (*)(void* context, void* fault_address);
    using DeferredWork = void (*)(u64 a, u64 b, u64 c);

    virtual ~SrtWalkerFaultHost() = default;

    /// Routes the process's access violations to the handler, after the handlers that only
    /// watch. Called outside signal context once walker code exists.
    virtual void RegisterHandler(Handler handler) {}
    /// From the handler, in signal context: queues work (a log line) for a normal thread
    /// without allocating or locking. False when the work is dropped.
    virtual bool Defer(DeferredWork work, u64 a, u64 b, u64 c) { return false; }
};

/// Installs the fault host (null: the null object again); the host outlives its installation.
/// When walker code exists already, the handler is registered at once, else with the first
/// walker.
void SetSrtWalkerFaultHost(SrtWalkerFaultHost* host);

/// The access-violation handler of walker code: a load through a bad guest pointer is patched
/// once into a clear of its destination register (one instruction of the load's length), so it
/// and every later run of that walker read 0 without faulting; each patch is logged once and
/// listed by the page it faulted on. Other threads that meet the load while the patch is
/// written fault on its guard and come back.
/// Signal context: no allocation, no lock.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

/// Memory was mapped over [address, address + size), or made readable: the loads patched
/// because they faulted there are restored, and with them those that faulted near address 0
/// (the loads below a table address a restored load had cleared), so the next run reads the
/// real words; a load that still faults is patched again. Any thread, outside signal context;
/// takes no lock of the caller's.
void RestoreSrtWalkerLoads(VAddr address, u64 size);

} // namespace Shader::IR
