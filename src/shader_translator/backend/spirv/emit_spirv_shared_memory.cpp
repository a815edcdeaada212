#include <array>
#include <bit>
#include <optional>
#include <utility>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/emit_spirv_memory.h"

namespace Shader::Backend::SPIRV {

namespace {

/// One shared-memory access of a given width: the view it goes through and the element index
/// of its byte offset. Every access is bounded by the view's declared element count: a load
/// past the end reads 0, a store or atomic past the end does nothing and an atomic returns 0.
/// Game shaders are untrusted, and an index past the array would reach whatever memory the
/// device keeps behind the workgroup's.
struct SharedAccess {
    Id var;
    Id pointer;
    Id type;
    Id zero;
    u32 elements;
    Id index;
    /// The offset was an immediate: whether it lies inside the array is known here.
    std::optional<bool> known_in_range;
};

SharedAccess Access(EmitContext& ctx, const IR::Value& byte_offset, u32 bits) {
    SharedAccess access{};
    u32 shift = 0;
    switch (bits) {
    case 16:
        access = {ctx.shared_mem_u16, ctx.shared_u16_ptr, ctx.U16, ctx.const_u16_zero,
                  ctx.shared_u16_elements};
        shift = 1;
        break;
    case 32:
        access = {ctx.shared_mem_u32, ctx.shared_u32_ptr, ctx.U32[1], ctx.const_u32_zero,
                  ctx.shared_u32_elements};
        shift = 2;
        break;
    case 64:
        access = {ctx.shared_mem_u64, ctx.shared_u64_ptr, ctx.U64, ctx.const_u64_zero,
                  ctx.shared_u64_elements};
        shift = 3;
        break;
    default:
        break;
    }
    if (!access.var) {
        UNREACHABLE_MSG("Shared memory has no {}-bit view", bits);
    }
    access.index = ctx.OpShiftRightLogical(ctx.U32[1], ctx.Def(byte_offset),
                                           ctx.Constant(ctx.U32[1], shift));
    if (byte_offset.IsImmediate()) {
        access.known_in_range = (byte_offset.U32() >> shift) < access.elements;
    }
    return access;
}

Id ElementPointer(EmitContext& ctx, const SharedAccess& access, Id index) {
    if (std::popcount(ctx.info.shared_types) > 1) {
        return ctx.OpAccessChain(access.pointer, access.var,
                                 std::array{ctx.const_u32_zero, index});
    }
    return ctx.OpAccessChain(access.pointer, access.var, std::array{index});
}

Id InRange(EmitContext& ctx, const SharedAccess& access) {
    return ctx.OpULessThan(ctx.U1[1], access.index,
                           ctx.Constant(ctx.U32[1], access.elements));
}

/// A load with a run-time offset reads element 0 in place of one past the end and yields 0.
Id LoadShared(EmitContext& ctx, const IR::Value& byte_offset, u32 bits) {
    const SharedAccess access = Access(ctx, byte_offset, bits);
    if (access.known_in_range) {
        return *access.known_in_range
                   ? ctx.OpLoad(access.type, ElementPointer(ctx, access, access.index))
                   : access.zero;
    }
    const Id in_range = InRange(ctx, access);
    const Id index = ctx.OpSelect(ctx.U32[1], in_range, access.index, ctx.const_u32_zero);
    const Id value = ctx.OpLoad(access.type, ElementPointer(ctx, access, index));
    return ctx.OpSelect(access.type, in_range, value, access.zero);
}

/// A store or atomic with a run-time offset runs under a check of its index. `body(pointer)`
/// emits the access and returns its result, or no id for a store; the result past the end is 0.
template <typename Body>
Id Guarded(EmitContext& ctx, const IR::Value& byte_offset, u32 bits, Body&& body) {
    const SharedAccess access = Access(ctx, byte_offset, bits);
    if (access.known_in_range) {
        return *access.known_in_range ? body(ElementPointer(ctx, access, access.index))
                                      : access.zero;
    }
    const Id in_range = InRange(ctx, access);
    const Id entry_label = ctx.current_label;
    const Id access_label = ctx.ForwardLabel();
    const Id merge_label = ctx.ForwardLabel();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(in_range, access_label, merge_label);
    ctx.current_label = ctx.AddLabel(access_label);
    const Id result = body(ElementPointer(ctx, access, access.index));
    const Id last_label = ctx.current_label;
    ctx.OpBranch(merge_label);
    ctx.current_label = ctx.AddLabel(merge_label);
    if (!result) {
        return {};
    }
    return ctx.Phi(access.type, std::array{std::pair{result, last_label},
                                           std::pair{access.zero, entry_label}});
}

} // namespace

namespace {

using IR::Opcode;

struct SharedAtomic {
    Opcode op32;
    Opcode op64;
    AtomicKind kind;
};
constexpr SharedAtomic SHARED_ATOMICS[] = {
    {Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicIAdd64, AtomicKind::IAdd},
    {Opcode::SharedAtomicISub32, Opcode::SharedAtomicISub64, AtomicKind::ISub},
    {Opcode::SharedAtomicSMin32, Opcode::SharedAtomicSMin64, AtomicKind::SMin},
    {Opcode::SharedAtomicUMin32, Opcode::SharedAtomicUMin64, AtomicKind::UMin},
    {Opcode::SharedAtomicSMax32, Opcode::SharedAtomicSMax64, AtomicKind::SMax},
    {Opcode::SharedAtomicUMax32, Opcode::SharedAtomicUMax64, AtomicKind::UMax},
    {Opcode::SharedAtomicInc32, Opcode::SharedAtomicInc64, AtomicKind::Inc},
    {Opcode::SharedAtomicDec32, Opcode::SharedAtomicDec64, AtomicKind::Dec},
    {Opcode::SharedAtomicAnd32, Opcode::SharedAtomicAnd64, AtomicKind::And},
    {Opcode::SharedAtomicOr32, Opcode::SharedAtomicOr64, AtomicKind::Or},
    {Opcode::SharedAtomicXor32, Opcode::SharedAtomicXor64, AtomicKind::Xor},
    {Opcode::SharedAtomicCmpSwap32, Opcode::SharedAtomicCmpSwap64, AtomicKind::CmpSwap},
};

Id EmitAtomic(EmitContext& ctx, IR::Inst* inst, AtomicKind kind, bool wide) {
    const Id type = wide ? ctx.U64 : ctx.U32[1];
    if (wide) {
        ASSERT_MSG(ctx.profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    const Id scope = DeviceScope(ctx);
    // Operands are fetched ahead of the checked block so that their ids dominate every use.
    const bool no_value = kind == AtomicKind::Inc || kind == AtomicKind::Dec;
    const Id value = no_value ? Id{} : ctx.Def(inst->Arg(1));
    const Id comparator = kind == AtomicKind::CmpSwap ? ctx.Def(inst->Arg(2)) : Id{};
    return Guarded(ctx, inst->Arg(0), wide ? 64 : 32, [&](Id pointer) {
        return EmitIntegerAtomic(ctx, kind, type, pointer, scope, value, comparator);
    });
}

} // namespace

bool EmitSharedMemoryInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    const auto scope = [&](spv::Scope s) { return ctx.Constant(ctx.U32[1], static_cast<u32>(s)); };
    // AcquireRelease with uniform, workgroup, atomic-counter and image memory.
    constexpr u32 all_memory = 0xD48;
    const auto load = [&](u32 bits) {
        inst->SetDefinition(LoadShared(ctx, inst->Arg(0), bits).value);
        return true;
    };
    const auto store = [&](u32 bits) {
        const Id value = ctx.Def(inst->Arg(1));
        Guarded(ctx, inst->Arg(0), bits, [&](Id pointer) {
            ctx.OpStore(pointer, value);
            return Id{};
        });
        return true;
    };
    switch (op) {
    case Opcode::LoadSharedU16:
        return load(16);
    case Opcode::LoadSharedU32:
        return load(32);
    case Opcode::LoadSharedU64:
        return load(64);
    case Opcode::WriteSharedU16:
        return store(16);
    case Opcode::WriteSharedU32:
        return store(32);
    case Opcode::WriteSharedU64:
        return store(64);
    case Opcode::Barrier: {
        // In a control stage the barrier only lines up the patch's invocations.
        const bool tess = ctx.l_stage == SwStage::TessellationControl;
        if (!tess && ctx.l_stage != SwStage::Compute) {
            // Only compute and control stages have workgroups to line up; elsewhere a wave
            // is one group of invocations and the barrier keeps only its memory order.
            ctx.OpMemoryBarrier(scope(spv::Scope::Subgroup), ctx.Constant(ctx.U32[1], 0x108u));
            return true;
        }
        // Compute orders buffer and image memory as well as shared memory: the barriers that
        // stand in for a wave's lock step order all three.
        ctx.OpControlBarrier(scope(spv::Scope::Workgroup),
                             scope(tess ? spv::Scope::Invocation : spv::Scope::Workgroup),
                             ctx.Constant(ctx.U32[1], tess ? 0u : 0x948u));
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
