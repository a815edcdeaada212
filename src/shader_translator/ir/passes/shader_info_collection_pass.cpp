// The last look at a finished program: the attributes, patches, features and extra buffers
// the back end and the pipeline need, recorded in the shader's info.

#include "common/logging/log.h"
#include "shader_translator/profile.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/passes/resource_table.h"
#include "shader_translator/ir/program.h"
#include <array>

namespace Shader::IR {

namespace {

// Value-initialises the resource first, so a field not set here keeps its default. The type goes
// in as a bit mask, the form used_types holds.
BufferResource ExtraBuffer(BufferType type, Type used, u8 written) {
    BufferResource buffer{};
    buffer.source = SharpSource::WordByWord;
    buffer.used_types = static_cast<u32>(used);
    buffer.buffer_type = type;
    buffer.is_written = written;
    return buffer;
}

// Keeps one byte per attribute with one bit per component: touching component 2 sets bit value 4.
// Repeated accesses only set the same bit again.
void MarkComponent(std::array<u8, NumInfoAttributes>& masks, const Value& attribute,
                   const Value& component) {
    const u64 index = static_cast<u64>(attribute.GetAttribute());
    // An attribute past the end of the array is skipped. So is a component computed by an
    // instruction, as it has no constant value for U32() to read.
    if (index < masks.size() && !component.IsInst()) {
        masks[index] |= static_cast<u8>(1u << (component.U32() & 7));
    }
}

// Matches the scalar and its vectors by equality; 64-bit integers don't count.
constexpr bool IsFloat64(Type type) {
    return type == Type::F64 || type == Type::F64x2 || type == Type::F64x3 ||
           type == Type::F64x4;
}

/// Opcodes whose result or an argument is a 64-bit float: the back end needs the type's
/// capability for every one of them, whatever folding left of the packing around them.
constexpr std::array<bool, NumOpcodes> MakeFloat64Opcodes() {
    std::array<bool, NumOpcodes> table{};
    for (u32 i = 0; i < NumOpcodes; ++i) {
        const Opcode op = static_cast<Opcode>(i);
        bool uses = IsFloat64(TypeOf(op));
        // The arguments are checked as well as the result, since an opcode may take a 64-bit float
        // and return another type, as a comparison does.
        for (u32 arg = 0; arg < NumArgsOf(op); ++arg) {
            uses = uses || IsFloat64(ArgTypeOf(op, arg));
        }
        table[i] = uses;
    }
    return table;
}

// Built at compile time, so Visit pays one array lookup per instruction.
constexpr std::array<bool, NumOpcodes> Float64Opcodes = MakeFloat64Opcodes();

// Flags and masks are only raised here, never cleared, so the order of instructions doesn't change
// them. The 64-bit float test comes before the switch because most cases return straight from it.
void Visit(Info& info, const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (Float64Opcodes[static_cast<u32>(op)]) {
        info.uses_fp64 = 1;
    }
    switch (op) {
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        return MarkComponent(info.loads, inst.Arg(0), inst.Arg(1));
    case Opcode::SetAttribute:
        // The component is argument 2 here, since argument 1 holds the value being written.
        return MarkComponent(info.stores, inst.Arg(0), inst.Arg(2));
    case Opcode::GetPatch:
    case Opcode::SetPatch: {
        const u64 patch = static_cast<u64>(inst.Arg(0).GetPatch());
        // Patches 0 to 3 are the outer tessellation factors, 4 and 5 the inner ones, and the rest
        // come in groups of four components with one mask bit per group: patch 13 gives (13 - 6) /
        // 4 = 1, so bit 1. Factors are recorded only when written.
        if (patch >= 6) {
            info.patch_mask |= 1u << ((patch - 6) / 4);
        } else if (op == Opcode::SetPatch) {
            (patch <= 3 ? info.stores_tess_factors_outer : info.stores_tess_factors_inner) = 1;
        }
        return;
    }
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = 1;
        return;
    case Opcode::ImageWrite:
        info.has_image_write = 1;
        return;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = 1;
        return;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = 1;
        return;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_float_min_max = 1;
        return;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_float_min_max = 1;
        return;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = 1;
        return;
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        // Returns here because the range check after the switch would record a 16-bit access as
        // U32.
        info.shared_types |= static_cast<u32>(Type::U16);
        return;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= static_cast<u32>(Type::U64);
        return;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = 1;
        return;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = 1;
        return;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = 1;
        return;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = 1;
        return;
    case Opcode::LaneId:
        info.uses_lane_id = 1;
        return;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        info.uses_lane_id = 1;
        info.uses_group_ballot = 1;
        return;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = 1;
        return;
    case Opcode::QuadBroadcast:
        info.uses_quad_broadcast = 1;
        return;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_shuffle = 1;
        return;
    case Opcode::Memtime:
        info.uses_clock = 1;
        return;
    case Opcode::BitwiseXor32:
        info.uses_bitwise_xor = 1;
        return;
    case Opcode::ReadConst:
    case Opcode::GetUserData:
        // The flag doubles as a guard: the flat buffer is appended at the first such instruction
        // and not again. A full table throws before the flag is set.
        if (info.uses_flat_user_data == 0) {
            AppendResource(info.buffers, ExtraBuffer(BufferType::Flatbuf, Type::U32, 0));
            info.uses_flat_user_data = 1;
        }
        // Only a ReadConst with zero flags asks for DMA; one with other flags, like GetUserData,
        // needs just the flat buffer.
        if (op == Opcode::ReadConst && inst.Flags() == 0) {
            info.readconst_types |= ReadConstImmediate | ReadConstDynamic;
            info.uses_dma = 1;
        }
        return;
    default:
        break;
    }
    // The 32-bit loads, writes and atomics and the 64-bit atomics (the 16- and 64-bit loads
    // and writes are handled above).
    if (InRange(op, Opcode::LoadSharedU32, Opcode::SharedAtomicCmpSwap64)) {
        // The result type gives the width, which would not do for a 64-bit write, whose width lies
        // in its argument; that one has already returned above.
        const bool wide = TypeOf(op) == Type::U64;
        // The field is a mask of IR types, as the back end reads it.
        info.shared_types |= static_cast<u32>(wide ? Type::U64 : Type::U32);
        info.uses_shared_int64_atomics |= wide ? 1 : 0;
    }
}

} // namespace

// Run this once the instructions are final: attribute writes made by RingAccessElimination reach
// the stores mask only if they are already in place.
void CollectShaderInfoPass(Program& program, const Profile& profile) {
    Info& info = *program.info;
    for (const Block* const block : program.post_order_blocks) {
        for (const Inst& inst : *block) {
            Visit(info, inst);
        }
    }
    // Withdraws the DMA requests gathered by the walk when the profile lacks direct memory access.
    // A flat buffer appended during the walk stays in the table.
    if (!profile.direct_memory_access) {
        info.uses_dma = 0;
        info.readconst_types = 0;
        return;
    }
    // Done after the walk, so the two buffers are added once per shader however many reads asked
    // for them, and they follow any flat buffer. If either finds the table full, the exception
    // ends the pass.
    if (info.uses_dma != 0) {
        AppendResource(info.buffers, ExtraBuffer(BufferType::BdaPagetable, Type::U64, 1));
        AppendResource(info.buffers, ExtraBuffer(BufferType::FaultBuffer, Type::U32, 1));
        LOG_ERROR(Render, "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::IR
