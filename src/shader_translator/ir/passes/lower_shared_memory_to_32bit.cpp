// For devices that view workgroup memory through one element width only: 16-bit shared loads
// and stores become accesses of their 32-bit word, and 64-bit ones become two 32-bit accesses
// unless 64-bit shared atomics need the memory at that width anyway.

#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/profile.h"

namespace Shader::IR {

namespace {

// This list decides whether 64-bit accesses stay whole, so a 64-bit shared atomic missing from it
// would not stop them from being split.
bool Is64BitSharedAtomic(Opcode op) {
    switch (op) {
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
    case Opcode::SharedAtomicCmpSwap64:
        return true;
    default:
        return false;
    }
}

// One such atomic in any block answers for the whole program, because the choice of width is made
// once and not per address.
bool Has64BitSharedAtomics(const Program& program) {
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (Is64BitSharedAtomic(inst.GetOpcode())) {
                return true;
            }
        }
    }
    return false;
}

// Loads the word around the address and extracts the half that bit 1 selects. For address 6 the
// word is at 4 and the shift is (6 AND 2) * 8 = 16, so bits 16 to 31 are returned; for address 4
// the shift is 0. Bit 0 of the address has no effect.
void LowerLoad16(IREmitter& ir, Inst& inst, const U32& address, bool gds) {
    const U32 aligned{ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu))};
    const U32 word{ir.LoadShared(32, aligned, gds)};
    const U32 shift{ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(8u))};
    const U32 value = ir.BitFieldExtract(word, shift, ir.Imm32(16u));
    // Back to 16 bits, the type that users of the old load expect.
    inst.ReplaceUsesWith(ir.UConvert(16, value));
}

/// The store changes only its half of the word: clear that half, then OR the value in, each
/// atomically, so a store to the other half at the same time survives.
void LowerWrite16(IREmitter& ir, Inst& inst, const U32& address, bool gds) {
    const U16 value{inst.Arg(1)};
    // Widened before shifting, since a 16-bit value could not hold the upper half's position. The
    // added bits are zero, so the OR leaves the other half as it was.
    const U32 wide{ir.UConvert(32, value)};
    const U32 shift{ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2u)), ir.Imm32(8u))};
    const U32 aligned{ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCu))};
    // For address 2 the shift is 16 and keep is 0x0000FFFF; storing 0x1234 then ORs in 0x12340000.
    const U32 keep{ir.BitwiseNot(ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), shift))};
    // The AND must come first: after the OR it would erase the value just stored.
    ir.SharedAtomicAnd(aligned, keep, gds);
    ir.SharedAtomicOr(aligned, ir.ShiftLeftLogical(wide, shift), gds);
    // A store has no result to replace, so it is simply removed.
    inst.Invalidate();
}

// The low word is at the address and the high word four bytes above, so a load at 16 reads 16 and
// 20. The address is used as given, without alignment.
void LowerLoad64(IREmitter& ir, Inst& inst, const U32& address, bool gds) {
    const U32 low{ir.LoadShared(32, address, gds)};
    const U32 high{ir.LoadShared(32, ir.IAdd(address, ir.Imm32(4u)), gds)};
    inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
}

// Splits the value in the same word order as LowerLoad64. The emitter and PrependNewInst both
// insert directly before the old store, so the new instructions stand in the order of the calls
// here, and each operand is defined before its use.
void LowerWrite64(Block& block, IREmitter& ir, Inst& inst, const U32& address, bool gds) {
    // The stores are built by hand, so the GDS choice has to be passed on as a flag.
    const u32 flags = gds ? SharedGdsFlag : 0;
    const U64 value{inst.Arg(1)};
    const auto at = Block::IteratorOf(inst);
    const Value parts{block.PrependNewInst(at, Opcode::UnpackUint2x32, {value})};
    const Value low = ir.CompositeExtract(parts, 0);
    const Value high = ir.CompositeExtract(parts, 1);
    block.PrependNewInst(at, Opcode::WriteSharedU32, {address, low}, flags);
    block.PrependNewInst(at, Opcode::WriteSharedU32, {ir.IAdd(address, ir.Imm32(4u)), high}, flags);
    inst.Invalidate();
}

} // namespace

// Leaves the program alone outside compute, and where the profile reports explicit workgroup
// layouts.
void LowerSharedMemoryTo32BitPass(Program& program, const Profile& profile) {
    if (program.info->stage != HwStage::Compute || profile.supports_workgroup_explicit_layout) {
        return;
    }
    // Settled before any rewriting, so that all blocks follow the same choice.
    const bool keep_64bit = Has64BitSharedAtomics(program);
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            // Move on before lowering: the old instruction may be removed, and its replacements go
            // in front of it, where this walk does not return.
            ++it;
            const Opcode op = inst.GetOpcode();
            const bool is_64bit = op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU64;
            // 16-bit accesses are always lowered; 64-bit ones only when no 64-bit atomic was
            // found.
            if (op != Opcode::LoadSharedU16 && op != Opcode::WriteSharedU16 &&
                (!is_64bit || keep_64bit)) {
                continue;
            }
            const U32 address{inst.Arg(0)};
            const bool gds = (inst.Flags() & SharedGdsFlag) != 0;
            IREmitter ir{*block, inst};
            switch (op) {
            case Opcode::LoadSharedU16:
                LowerLoad16(ir, inst, address, gds);
                break;
            case Opcode::WriteSharedU16:
                LowerWrite16(ir, inst, address, gds);
                break;
            case Opcode::LoadSharedU64:
                LowerLoad64(ir, inst, address, gds);
                break;
            // After the filter above, only WriteSharedU64 is left for this case.
            default:
                LowerWrite64(*block, ir, inst, address, gds);
                break;
            }
        }
    }
}

} // namespace Shader::IR
