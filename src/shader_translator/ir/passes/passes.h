#pragma once

// The IR passes of this library, in pipeline order.

#include "shader_translator/ir/passes/sharp_use.h"

namespace Shader {
struct Info;
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::IR {

class Block;
class Inst;
struct Program;

/// Fragment shaders that clip by themselves: discard where a clip distance of the last
/// parameter input is negative.
void InjectClipDistanceAttributes(Program& program, const RuntimeInfo& runtime_info);

/// Without device doubles: every double operation becomes its single-precision twin and
/// double bit patterns are re-encoded as singles (mantissas truncated, out-of-range values
/// to an infinity or a zero of their sign).
void LowerFp64ToFp32Pass(Program& program);

/// Turns register reads and writes into direct uses of the values written, with phis where
/// control flow merges and undefined values where nothing was written.
void SsaRewritePass(Program& program);

/// Simplifies one instruction of block when its operands make its result known.
void ConstantPropagation(Block& block, Inst& inst);

/// Runs ConstantPropagation on every instruction, blocks in reverse post order.
void ConstantPropagationPass(Program& program);

/// Replaces fixed-lane reads by the value written into that lane, through phis.
void ReadLaneEliminationPass(Program& program);

/// The control-point layout that the stage's TessConstants buffer (found by
/// TessellationPreprocess) gives the calling thread's draw, into the runtime information: the
/// hull stage's input and output strides and output base, the domain stage's control-point
/// stride. An unreadable buffer is an assertion report.
void ApplyTessConstants(const Info& info, RuntimeInfo& runtime_info);

/// Tessellation shaders: finds the TessConstants buffer, folds its strides into the program
/// and the runtime information, and tags each LDS access with the patch region it addresses.
void TessellationPreprocess(Program& program, RuntimeInfo& runtime_info);

/// Hull shaders: LDS accesses become control-point attribute and patch operations, tess-factor
/// stores patch writes.
void HullShaderTransform(Program& program, const RuntimeInfo& runtime_info);

/// Domain shaders: LDS reads become control-point attribute and patch reads.
void DomainShaderTransform(Program& program, const RuntimeInfo& runtime_info);

/// Ring stores and loads between the vertex, geometry and hull stages, and local-stage
/// shared writes, become attribute writes and reads.
void RingAccessElimination(Program& program, const RuntimeInfo& runtime_info);

/// Finds every resource-using instruction with the values its descriptors come from, and
/// marks the constant-buffer reads that feed descriptors.
SharpUseList ResourceDiscoverPass(Program& program);

/// Gives every resource-table read reached from the user data a flat-buffer slot and the
/// shader the walker that fills those slots; refreshes the calling thread's flat buffer.
void FlattenExtendedUserdataPass(Program& program, const Profile& profile);

/// Registers the discovered descriptors in info and rewrites resource operands to binding
/// indices, buffer addresses to element indices, data-share accesses and counters to the
/// shared data-share buffer and raw image samples to their final forms.
void ResourcePatchingPass(Info& info, const SharpUseList& uses, const Profile& profile);

/// Replaces a format load or store (operand 0 its buffer's binding index) by raw accesses
/// with unpacking or packing, number conversion and swizzle.
void LowerBufferFormatInst(Block& block, Inst& inst, Info& info);
/// LowerBufferFormatInst on every format load and store, blocks in program order.
void LowerBufferFormatInsts(Program& program, Info& info);

/// For devices that see shared memory at one element width: 16-bit accesses (and 64-bit
/// ones unless 64-bit shared atomics exist) become 32-bit accesses.
void LowerSharedMemoryTo32BitPass(Program& program, const Profile& profile);

/// Moves compute shared memory that the device cannot hold, or whose mixed widths it cannot
/// view, into a storage buffer with one copy per workgroup.
void SharedMemoryToStoragePass(Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);

/// Vertex shaders write the distances to the enabled user clip planes after their last
/// position write; the planes come from a buffer appended to the shader's resources.
void LowerUserClipPlanes(Program& program, const RuntimeInfo& runtime_info);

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

/// Barriers between shared-memory writes and reads of compute workgroups of up to 64
/// invocations that the device splits over several subgroups.
void SharedMemoryBarrierPass(Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

/// Removes every instruction whose result cannot influence what the shader does.
void DeadCodeEliminationPass(Program& program);

/// Rebuilds 64-wide ballots, fixed-lane reads and masked bit counts of compute shaders from
/// narrower host subgroups through shared-memory scratch.
void LowerWave64BallotPass(Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

/// Lowers floating-point class tests, masked bit counts and packed ancillary reads to plain
/// IR.
void LowerHardwareIntrinsics(Program& program);

/// Records in the program's info the attributes, patches, features and extra buffers the
/// finished program needs.
void CollectShaderInfoPass(Program& program, const Profile& profile);

} // namespace Shader::IR
