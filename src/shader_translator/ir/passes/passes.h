#pragma once

// The IR passes of this library, in pipeline order.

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

/// Removes every instruction whose result cannot influence what the shader does.
void DeadCodeEliminationPass(Program& program);

} // namespace Shader::IR
