#include <array>
#include <bit>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/emit_spirv_memory.h"

namespace Shader::Backend::SPIRV {

Id SharedPointer(EmitContext& ctx, Id byte_offset, u32 bits) {
    Id var{};
    Id pointer{};
    u32 shift = 0;
    switch (bits) {
    case 16:
        var = ctx.shared_mem_u16;
        pointer = ctx.shared_u16_ptr;
        shift = 1;
        break;
    case 32:
        var = ctx.shared_mem_u32;
        pointer = ctx.shared_u32_ptr;
        shift = 2;
        break;
    case 64:
        var = ctx.shared_mem_u64;
        pointer = ctx.shared_u64_ptr;
        shift = 3;
        break;
    default:
        break;
    }
    if (!var) {
        UNREACHABLE_MSG("Shared memory has no {}-bit view", bits);
    }
    const Id index =
        ctx.OpShiftRightLogical(ctx.U32[1], byte_offset, ctx.Constant(ctx.U32[1], shift));
    if (std::popcount(ctx.info.shared_types) > 1) {
        return ctx.OpAccessChain(pointer, var, std::array{ctx.const_u32_zero, index});
    }
    return ctx.OpAccessChain(pointer, var, std::array{index});
}

namespace {

using IR::Opcode;

enum class Kind { IAdd, ISub, SMin, UMin, SMax, UMax, Inc, Dec, And, Or, Xor, CmpSwap };

struct SharedAtomic {
    Opcode op32;
    Opcode op64;
    Kind kind;
};
constexpr SharedAtomic SHARED_ATOMICS[] = {
    {Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64, Kind::IAdd},
    {Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64, Kind::ISub},
    {Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64, Kind::SMin},
    {Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64, Kind::UMin},
    {Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64, Kind::SMax},
    {Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64, Kind::UMax},
    {Opcode::SharedAtomicInc32, Opcode::SharedAtomicInc64, Kind::Inc},
    {Opcode::SharedAtomicDec32, Opcode::SharedAtomicDec64, Kind::Dec},
    {Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64, Kind::And},
    {Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64, Kind::Or},
    {Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64, Kind::Xor},
    {Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64, Kind::CmpSwap},
};

Id EmitAtomic(EmitContext& ctx, IR::Inst* inst, Kind kind, bool wide) {
    const Id type = wide ? ctx.U64 : ctx.U32[1];
    if (wide) {
        ASSERT_MSG(ctx.profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    const Id pointer = SharedPointer(ctx, ctx.Def(inst->Arg(0)), wide ? 64 : 32);
    const Id scope = ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Device));
    const Id none = ctx.const_u32_zero;
    const auto value = [&] { return ctx.Def(inst->Arg(1)); };
    switch (kind) {
    case Kind::IAdd:
        return ctx.OpAtomicIAdd(type, pointer, scope, none, value());
    case Kind::ISub:
        return ctx.OpAtomicISub(type, pointer, scope, none, value());
    case Kind::SMin:
        return ctx.OpAtomicSMin(type, pointer, scope, none, value());
    case Kind::UMin:
        return ctx.OpAtomicUMin(type, pointer, scope, none, value());
    case Kind::SMax:
        return ctx.OpAtomicSMax(type, pointer, scope, none, value());
    case Kind::UMax:
        return ctx.OpAtomicUMax(type, pointer, scope, none, value());
    case Kind::Inc:
        return ctx.OpAtomicIIncrement(type, pointer, scope, none);
    case Kind::Dec:
        return ctx.OpAtomicIDecrement(type, pointer, scope, none);
    case Kind::And:
        return ctx.OpAtomicAnd(type, pointer, scope, none, value());
    case Kind::Or:
        return ctx.OpAtomicOr(type, pointer, scope, none, value());
    case Kind::Xor:
        return ctx.OpAtomicXor(type, pointer, scope, none, value());
    case Kind::CmpSwap:
        return ctx.OpAtomicCompareExchange(type, pointer, scope, none, none, value(),
                                           ctx.Def(inst->Arg(2)));
    }
    UNREACHABLE_MSG("Shared atomic kind {}", static_cast<u32>(kind));
}

} // namespace

bool EmitSharedMemoryInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    const auto scope = [&](spv::Scope s) { return ctx.Constant(ctx.U32[1], static_cast<u32>(s)); };
    // AcquireRelease with uniform, workgroup, atomic-counter and image memory.
    constexpr u32 all_memory = 0xD48;
    const auto load = [&](Id type, u32 bits) {
        inst->SetDefinition(
            ctx.OpLoad(type, SharedPointer(ctx, ctx.Def(inst->Arg(0)), bits)).value);
        return true;
    };
    const auto store = [&](u32 bits) {
        ctx.OpStore(SharedPointer(ctx, ctx.Def(inst->Arg(0)), bits), ctx.Def(inst->Arg(1)));
        return true;
    };
    switch (op) {
    case Opcode::LoadSharedU16:
        return load(ctx.U16, 16);
    case Opcode::LoadSharedU32:
        return load(ctx.U32[1], 32);
    case Opcode::LoadSharedU64:
        return load(ctx.U64, 64);
    case Opcode::WriteSharedU16:
        return store(16);
    case Opcode::WriteSharedU32:
        return store(32);
    case Opcode::WriteSharedU64:
        return store(64);
    case Opcode::Barrier: {
        // In a control stage the barrier only lines up the patch's invocations.
        const bool tess = ctx.l_stage == SwStage::TessellationControl;
        ctx.OpControlBarrier(scope(spv::Scope::Workgroup),
                             scope(tess ? spv::Scope::Invocation : spv::Scope::Workgroup),
                             ctx.Constant(ctx.U32[1], tess ? 0u : 0x108u));
        return true;
    }
    case Opcode::WorkgroupMemoryBarrier:
        ctx.OpMemoryBarrier(scope(spv::Scope::Workgroup), ctx.Constant(ctx.U32[1], all_memory));
        return true;
    case Opcode::DeviceMemoryBarrier:
        ctx.OpMemoryBarrier(scope(spv::Scope::Device), ctx.Constant(ctx.U32[1], all_memory));
        return true;
    default:
        break;
    }
    for (const SharedAtomic& row : SHARED_ATOMICS) {
        if (op == row.op32 || op == row.op64) {
            inst->SetDefinition(EmitAtomic(ctx, inst, row.kind, op == row.op64).value);
            return true;
        }
    }
    return false;
}

} // namespace Shader::Backend::SPIRV
