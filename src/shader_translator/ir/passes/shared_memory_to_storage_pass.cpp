// When a compute shader declares more shared memory than the device has, or mixes element
// widths the device cannot mix, its shared memory moves into a storage buffer that holds one
// copy per workgroup, and every shared-memory access becomes the buffer access of the same
// width. Global-data-share accesses use the same opcodes and stay as they are.

#include "common/assert.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/passes/resource_table.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <bit>
#include <span>

namespace Shader::IR {

namespace {

bool IsSharedAccess(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64 &&
           (inst.Flags() & SharedGdsFlag) == 0;
}

/// The element width of a shared access as an IR type bit.
Type WidthOf(Opcode op) {
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return Type::U16;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        return Type::U32;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return Type::U64;
    default:
        // The atomics alternate 32 and 64 bits from SharedAtomicIAdd32 on.
        return ((static_cast<u32>(op) - static_cast<u32>(Opcode::SharedAtomicIAdd32)) & 1) != 0
                   ? Type::U64
                   : Type::U32;
    }
}

/// The buffer form of one shared access at element index, in front of inst.
Value Rewrite(IREmitter& ir, Inst& inst, const Value& handle, const U32& index) {
    const Opcode op = inst.GetOpcode();
    const BufferInstInfo info{};
    const auto direct = [&](Opcode buffer_op) {
        const u32 num_args = inst.NumArgs();
        std::array<Value, 4> args{handle, index};
        for (u32 i = 1; i < num_args; ++i) {
            args[i + 1] = inst.Arg(i);
        }
        return Value{ir.block->PrependNewInst(ir.insertion_point, buffer_op,
                                              std::span{args.data(), num_args + 1})};
    };
    switch (op) {
    case Opcode::LoadSharedU16:
        return ir.LoadBufferU16(handle, index, info);
    case Opcode::LoadSharedU32:
        return ir.LoadBufferU32(1, handle, index, info);
    case Opcode::LoadSharedU64:
        return ir.LoadBufferU64(handle, index, info);
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, index, U16{inst.Arg(1)}, info);
        return {};
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, index, inst.Arg(1), info);
        return {};
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, index, U64{inst.Arg(1)}, info);
        return {};
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return ir.BufferAtomicIAdd(handle, index, inst.Arg(1), info);
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
        return ir.BufferAtomicIMin(handle, index, inst.Arg(1), true, info);
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        return ir.BufferAtomicIMin(handle, index, inst.Arg(1), false, info);
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
        return ir.BufferAtomicIMax(handle, index, inst.Arg(1), true, info);
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        return ir.BufferAtomicIMax(handle, index, inst.Arg(1), false, info);
    case Opcode::SharedAtomicISub32:
        return direct(Opcode::BufferAtomicISub32);
    // The shared forms count without a bound: the buffer forms wrap at the largest value.
    case Opcode::SharedAtomicInc32:
        return ir.BufferAtomicInc(handle, index, ir.Imm32(0xFFFFFFFFu), info);
    case Opcode::SharedAtomicDec32:
        return ir.BufferAtomicDec(handle, index, ir.Imm32(0xFFFFFFFFu), info);
    case Opcode::SharedAtomicAnd32:
        return direct(Opcode::BufferAtomicAnd32);
    case Opcode::SharedAtomicOr32:
        return direct(Opcode::BufferAtomicOr32);
    case Opcode::SharedAtomicXor32:
        return direct(Opcode::BufferAtomicXor32);
    case Opcode::SharedAtomicCmpSwap32:
        return direct(Opcode::BufferAtomicCmpSwap32);
    default:
        // Buffers have no 64-bit subtract, and, or, xor, compare-swap, increment or decrement.
        UNREACHABLE_MSG("{} has no storage-buffer form", op);
    }
}

} // namespace

void SharedMemoryToStoragePass(Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile) {
    if (program.info->stage != HwStage::Compute || program.blocks.empty()) {
        return;
    }
    Type widths = Type::Void;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            if (IsSharedAccess(inst)) {
                widths = widths | WidthOf(inst.GetOpcode());
            }
        }
    }
    if (widths == Type::Void) {
        return;
    }
    const u32 size = runtime_info.compute.shared_memory_size;
    const bool single_width = std::has_single_bit(static_cast<u32>(widths));
    if (size <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_layout || single_width)) {
        return;
    }
    Info& info = *program.info;
    const BufferResource buffer{
        .source = SharpSource::WordByWord,
        .inline_words = {},
        .ud_offsets = {},
        .override_mask = 0,
        .used_types = static_cast<u32>(widths),
        .buffer_type = BufferType::SharedMemory,
        .is_written = 1,
        .format_may_vary = 0,
        .address_mode = SharpModifier::None,
        .word1_bits = 0,
    };
    const u32 binding = AppendResource(info.buffers, buffer);
    const Value handle{binding};
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            if (!IsSharedAccess(inst)) {
                continue;
            }
            const U32 offset{inst.Arg(0)};
            IREmitter ir{*block, inst};
            const U32 base{
                ir.IMul(ir.GetAttributeU32(Attribute::WorkgroupIndex, 0u), ir.Imm32(size))};
            const U32 address{ir.IAdd(base, offset)};
            // Buffer accesses take element indices in the unit of their width.
            const Type width = WidthOf(inst.GetOpcode());
            const u32 width_shift = width == Type::U16 ? 1 : width == Type::U32 ? 2 : 3;
            const U32 index{ir.ShiftRightLogical(address, ir.Imm32(width_shift))};
            const Value result = Rewrite(ir, inst, handle, index);
            if (result.IsEmpty()) {
                inst.Invalidate();
            } else {
                inst.ReplaceUsesWith(result);
            }
        }
    }
}

} // namespace Shader::IR
