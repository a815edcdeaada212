#pragma once

// The walkers that copy resource-table words from guest memory into a shader's flat buffer:
// the process-wide code buffer they live in, their generation from the flattening pass's
// tables, the re-installation of cached walker bytes and the fault handler that lets a walker
// read 0 through a guest pointer that leads nowhere.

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
/// (which must still be 16); writes the walker dump when shader dumps are on.
void EmitSrtWalker(Info& info, SrtFlattenState& state, const SrtRoots& roots);

/// Copies cached walker bytes behind the walkers already in the buffer; returns the copy.
const u8* AppendSrtWalkerCode(const u8* code, u64 size);

/// The access-violation handler of walker code: a load through a bad guest pointer is patched
/// once into a clear of its destination register (xor, the rest nops), so it and every later
/// run of that walker read 0 without faulting; each patch is logged once. Other threads that
/// meet the load while the patch is written fault on its guard and come back.
/// Signal context: no allocation, no lock.
bool SrtWalkerSignalHandler(void* context, void* fault_address);

} // namespace Shader::IR
