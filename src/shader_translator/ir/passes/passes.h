#pragma once

// The IR passes of this library, in pipeline order.

#include "shader_translator/ir/passes/sharp_use.h"

namespace Shader::IR {

class Block;
class Inst;
struct Program;

/// Turns register reads and writes into direct uses of the values written, with phis where
/// control flow merges and undefined values where nothing was written.
void SsaRewritePass(Program& program);

/// Simplifies one instruction of block when its operands make its result known.
void ConstantPropagation(Block& block, Inst& inst);

/// Runs ConstantPropagation on every instruction, blocks in reverse post order.
void ConstantPropagationPass(Program& program);

/// Replaces fixed-lane reads by the value written into that lane, through phis.
void ReadLaneEliminationPass(Program& program);

/// Finds every resource-using instruction with the values its descriptors come from, and
/// marks the constant-buffer reads that feed descriptors.
SharpUseList ResourceDiscoverPass(Program& program);

/// Moves a single-operand operation common to a phi cycle's incoming values behind it and
/// merges structurally identical phi cycles.
void PhiSimplificationPass(Program& program);

/// Within block (after its phis), later bit casts, 64-bit unpacks and ballots with the
/// operands of an earlier one of the same opcode give way to it.
void MergeDuplicateCastsAndBallots(Block& block);

/// Rewrites each lane's read of its own bit of a wave mask into per-lane boolean logic.
void InverseBallotEliminationPass(Program& program);

/// Removes every phi: a register-tagged phi becomes a read of that register, any other one a
/// virtual register its predecessors write.
void LowerPhisToRegsPass(Program& program);

/// After structuring: routes every value used where its definition does not dominate through
/// a virtual register.
void DemoteCrossBlockValuesToRegs(Program& program);

/// Removes every instruction whose result cannot influence what the shader does.
void DeadCodeEliminationPass(Program& program);

} // namespace Shader::IR
