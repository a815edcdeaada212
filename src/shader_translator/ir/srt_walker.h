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

/// Takes the walker code lock, then emits the walker of the roots into the code buffer, assigns
/// the flat-buffer slots, and sets the Info's walker, its size and the flat-buffer size
/// (which must still be 16); writes the walker dump when dump is set.
void EmitSrtWalker(Info& info, SrtFlattenState& state, const SrtRoots& roots, bool dump);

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
