/*
 * Turns raw buffer loads, stores and atomics of the IR into SPIR-V. The paths share one shape: the
 * binding argument selects a BufferDefinition, ViewOf picks the view with the wanted element
 * width, BufferIndex adds the binding's offset in units of that element, and BufferPointer builds
 * the access chain. EmitBufferInst is the entry; it tries plain loads and stores first, then the
 * atomics, and records the result id on the instruction. Wrapping counters, and float minimum and
 * maximum on devices without that atomic, are built from integer atomics.
 */
#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/emit_spirv_memory.h"

namespace Shader::Backend::SPIRV {

// Selects the typed view that aliases the buffer at one element width. The view must already have
// been declared, since nothing is created here: a view without a variable is reported with the
// binding and the width's name. The reference points into the buffer definition and lives only as
// long as it does.
const BufferView& ViewOf(BufferDefinition& buffer, ViewWidth width) {
    const BufferView* view = nullptr;
    const char* name = "";
    switch (width) {
    case ViewWidth::U8:
        view = &buffer.u8_view;
        name = "8-bit";
        break;
    case ViewWidth::U16:
        view = &buffer.u16_view;
        name = "16-bit";
        break;
    case ViewWidth::U32:
        view = &buffer.u32_view;
        name = "32-bit";
        break;
    case ViewWidth::F32:
        view = &buffer.f32_view;
        name = "float";
        break;
    case ViewWidth::U64:
        view = &buffer.u64_view;
        name = "64-bit";
        break;
    }
    // A width outside the enumeration leaves the pointer null and ends in the same report as an
    // undeclared view, so the dereference below sees a declared one.
    if (!view || !view->var) {
        UNREACHABLE_MSG("Buffer {} has no {} view", buffer.binding, name);
    }
    return *view;
}

// The address counts elements of the given width, not bytes, so the offset has to be the one kept
// in the same unit. With a 32-bit view, address 5 and a dword offset of 2 give element 7; mixing
// in the byte offset would land on a different element.
Id BufferIndex(EmitContext& ctx, const BufferDefinition& buffer, ViewWidth width, Id address) {
    Id offset{};
    switch (width) {
    case ViewWidth::U8:
        offset = buffer.offset;
        break;
    case ViewWidth::U16:
        offset = buffer.offset_words;
        break;
    // Integer and float dword views have equal strides, so they share an offset.
    case ViewWidth::U32:
    case ViewWidth::F32:
        offset = buffer.offset_dwords;
        break;
    case ViewWidth::U64:
        offset = buffer.offset_qwords;
        break;
    }
    // A null offset id means the binding has none to add; the address is then used as it is and no
    // addition is emitted.
    return offset ? ctx.OpIAdd(ctx.U32[1], address, offset) : address;
}

// The chain first steps into the block's member and then into the array it holds, so the order of
// the two indices matters.
Id BufferPointer(EmitContext& ctx, const BufferView& view, Id member, Id index) {
    return ctx.OpAccessChain(view.pointer, view.var, std::array{member, index});
}

// SPIR-V takes a scope as the id of a 32-bit integer constant, not as a literal, hence the
// constant.
Id DeviceScope(EmitContext& ctx) {
    return ctx.Constant(ctx.U32[1], static_cast<u32>(spv::Scope::Device));
}

// Maps a kind to its SPIR-V instruction; the returned id is the value memory held before the
// operation. The result type must match the type the pointer refers to. Signedness comes from the
// instruction, so the signed minimum and maximum work on an unsigned type too. Increment and
// decrement ignore the value, and only the compare-and-swap reads the comparator.
Id EmitIntegerAtomic(EmitContext& ctx, AtomicKind kind, Id type, Id pointer, Id scope, Id value,
                     Id comparator) {
    // Zero memory semantics means relaxed: the operation is atomic but orders no other memory
    // access around it.
    const Id relaxed = ctx.const_u32_zero;
    switch (kind) {
    case AtomicKind::IAdd:
        return ctx.OpAtomicIAdd(type, pointer, scope, relaxed, value);
    case AtomicKind::ISub:
        return ctx.OpAtomicISub(type, pointer, scope, relaxed, value);
    case AtomicKind::SMin:
        return ctx.OpAtomicSMin(type, pointer, scope, relaxed, value);
    case AtomicKind::UMin:
        return ctx.OpAtomicUMin(type, pointer, scope, relaxed, value);
    case AtomicKind::SMax:
        return ctx.OpAtomicSMax(type, pointer, scope, relaxed, value);
    case AtomicKind::UMax:
        return ctx.OpAtomicUMax(type, pointer, scope, relaxed, value);
    case AtomicKind::Inc:
        return ctx.OpAtomicIIncrement(type, pointer, scope, relaxed);
    case AtomicKind::Dec:
        return ctx.OpAtomicIDecrement(type, pointer, scope, relaxed);
    case AtomicKind::And:
        return ctx.OpAtomicAnd(type, pointer, scope, relaxed, value);
    case AtomicKind::Or:
        return ctx.OpAtomicOr(type, pointer, scope, relaxed, value);
    case AtomicKind::Xor:
        return ctx.OpAtomicXor(type, pointer, scope, relaxed, value);
    case AtomicKind::Swap:
        return ctx.OpAtomicExchange(type, pointer, scope, relaxed, value);
    case AtomicKind::CmpSwap:
        // Semantics are given twice, for the equal and the unequal outcome. The new value comes
        // before the comparator, and swapping these two ids would still type-check.
        return ctx.OpAtomicCompareExchange(type, pointer, scope, relaxed, relaxed, value,
                                           comparator);
    }
    UNREACHABLE_MSG("Atomic kind {}", static_cast<u32>(kind));
}

namespace {

using IR::Opcode;

// Shape of a raw access: the element width that selects the view, and how many consecutive
// elements, 1 to 4, are touched. Only the 32-bit integer and float widths occur with more than
// one.
struct Access {
    ViewWidth width;
    u32 components;
};

/// The access of a raw buffer load or store opcode; no value for other opcodes.
std::optional<std::pair<Access, bool>> AccessOf(Opcode op) {
    // The boolean beside the access is true for a store. Adding an opcode here is enough for
    // LoadStore to handle it, provided its width and count fit the vector types chosen there.
    switch (op) {
    case Opcode::LoadBufferU8:
        return {{{ViewWidth::U8, 1}, false}};
    case Opcode::LoadBufferU16:
        return {{{ViewWidth::U16, 1}, false}};
    case Opcode::LoadBufferU32:
        return {{{ViewWidth::U32, 1}, false}};
    case Opcode::LoadBufferU32x2:
        return {{{ViewWidth::U32, 2}, false}};
    case Opcode::LoadBufferU32x3:
        return {{{ViewWidth::U32, 3}, false}};
    case Opcode::LoadBufferU32x4:
        return {{{ViewWidth::U32, 4}, false}};
    case Opcode::LoadBufferU64:
        return {{{ViewWidth::U64, 1}, false}};
    case Opcode::LoadBufferF32:
        return {{{ViewWidth::F32, 1}, false}};
    case Opcode::LoadBufferF32x2:
        return {{{ViewWidth::F32, 2}, false}};
    case Opcode::LoadBufferF32x3:
        return {{{ViewWidth::F32, 3}, false}};
    case Opcode::LoadBufferF32x4:
        return {{{ViewWidth::F32, 4}, false}};
    case Opcode::StoreBufferU8:
        return {{{ViewWidth::U8, 1}, true}};
    case Opcode::StoreBufferU16:
        return {{{ViewWidth::U16, 1}, true}};
    case Opcode::StoreBufferU32:
        return {{{ViewWidth::U32, 1}, true}};
    case Opcode::StoreBufferU32x2:
        return {{{ViewWidth::U32, 2}, true}};
    case Opcode::StoreBufferU32x3:
        return {{{ViewWidth::U32, 3}, true}};
    case Opcode::StoreBufferU32x4:
        return {{{ViewWidth::U32, 4}, true}};
    case Opcode::StoreBufferU64:
        return {{{ViewWidth::U64, 1}, true}};
    case Opcode::StoreBufferF32:
        return {{{ViewWidth::F32, 1}, true}};
    case Opcode::StoreBufferF32x2:
        return {{{ViewWidth::F32, 2}, true}};
    case Opcode::StoreBufferF32x3:
        return {{{ViewWidth::F32, 3}, true}};
    case Opcode::StoreBufferF32x4:
        return {{{ViewWidth::F32, 4}, true}};
    // Atomics and formatted accesses end up here too, which sends them on to the switch in
    // EmitBufferInst.
    default:
        return std::nullopt;
    }
}

// The scalar type must equal the element type of the view that ViewOf returns for the same width,
// because loads and stores use it as the pointed-to type.
Id ElementType(EmitContext& ctx, ViewWidth width) {
    switch (width) {
    case ViewWidth::U8:
        return ctx.U8;
    case ViewWidth::U16:
        return ctx.U16;
    case ViewWidth::U32:
        return ctx.U32[1];
    case ViewWidth::F32:
        return ctx.F32[1];
    case ViewWidth::U64:
        return ctx.U64;
    }
    return {};
}

/// Loads or stores a scalar or vector one element at a time.
Id LoadStore(EmitContext& ctx, IR::Inst* inst, Access access, bool store) {
    BufferDefinition& buffer = ctx.Buffer(inst->Arg(0));
    const BufferView& view = ViewOf(buffer, access.width);
    const Id element = ElementType(ctx, access.width);
    const Id member = access.width == ViewWidth::U64 ? ctx.const_u64_zero : ctx.const_u32_zero;
    const Id index = BufferIndex(ctx, buffer, access.width, ctx.Def(inst->Arg(1)));
    // A store carries its data in the third argument; a load has none, so that argument is not
    // touched.
    const Id value = store ? ctx.Def(inst->Arg(2)) : Id{};
    std::array<Id, 4> loaded{};
    for (u32 i = 0; i < access.components; ++i) {
        // Vector elements sit at consecutive indices. A three-component load at index 5 reads 5, 6
        // and 7; the first element reuses the index and needs no addition.
        const Id at = i == 0 ? index : ctx.OpIAdd(ctx.U32[1], index, ctx.Constant(ctx.U32[1], i));
        const Id pointer = BufferPointer(ctx, view, member, at);
        if (store) {
            // Extracting from a scalar would be invalid SPIR-V, so a single component is stored
            // directly.
            const Id component =
                access.components == 1 ? value
                                       : ctx.OpCompositeExtract(element, value, std::array{i});
            ctx.OpStore(pointer, component);
        } else {
            loaded[i] = ctx.OpLoad(element, pointer);
        }
    }
    // A store has no result; the empty id must not be recorded, and the caller checks for that.
    if (store) {
        return {};
    }
    // Composite construction needs a vector type of at least two components, so a scalar is
    // returned as loaded.
    if (access.components == 1) {
        return loaded[0];
    }
    const Id vector = access.width == ViewWidth::F32 ? ctx.F32[access.components]
                                                      : ctx.U32[access.components];
    return ctx.OpCompositeConstruct(vector, std::span<const Id>(loaded.data(), access.components));
}

/// One integer atomic on a buffer's 32- or 64-bit view.
Id IntegerAtomic(EmitContext& ctx, BufferDefinition& buffer, bool wide, AtomicKind kind,
                 Id address, Id value) {
    // The width decides three things that must agree: the view, the unit of the offset and the
    // result type.
    const ViewWidth width = wide ? ViewWidth::U64 : ViewWidth::U32;
    if (wide) {
        // The device's support is checked before the capability is declared, since a module
        // declaring a capability the device lacks is not valid for it.
        ASSERT_MSG(ctx.profile.supports_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your Vulkan "
                   "instance does not advertise");
        ctx.AddCapability(spv::Capability::Int64Atomics);
    }
    const BufferView& view = ViewOf(buffer, width);
    const Id type = wide ? ctx.U64 : ctx.U32[1];
    const Id pointer = BufferPointer(ctx, view, ctx.const_u32_zero,
                                     BufferIndex(ctx, buffer, width, address));
    const Id scope = DeviceScope(ctx);
    return EmitIntegerAtomic(ctx, kind, type, pointer, scope, value);
}

Id CompareSwap(EmitContext& ctx, BufferDefinition& buffer, Id address, Id value, Id comparator) {
    const BufferView& view = ViewOf(buffer, ViewWidth::U32);
    const Id pointer = BufferPointer(ctx, view, ctx.const_u32_zero,
                                     BufferIndex(ctx, buffer, ViewWidth::U32, address));
    const Id scope = DeviceScope(ctx);
    return EmitIntegerAtomic(ctx, AtomicKind::CmpSwap, ctx.U32[1], pointer, scope, value,
                             comparator);
}

/// 32-bit float minimum or maximum: the device's float atomic, or, without it, integer
/// atomics on the bit pattern split by the operand's sign.
Id FloatMinMax(EmitContext& ctx, BufferDefinition& buffer, bool is_max, Id address, Id value) {
    // The choice also decides which view the buffer needs: the float view with the device's
    // atomic, the 32-bit integer view without it.
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        // Both the capability and the extension have to be declared for the module to use these
        // instructions.
        ctx.AddCapability(spv::Capability::AtomicFloat32MinMaxEXT);
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        const BufferView& view = ViewOf(buffer, ViewWidth::F32);
        const Id pointer = BufferPointer(ctx, view, ctx.const_u32_zero,
                                         BufferIndex(ctx, buffer, ViewWidth::F32, address));
        const Id scope = DeviceScope(ctx);
        return is_max ? ctx.OpAtomicFMaxEXT(ctx.F32[1], pointer, scope, ctx.const_u32_zero, value)
                      : ctx.OpAtomicFMinEXT(ctx.F32[1], pointer, scope, ctx.const_u32_zero,
                                            value);
    }
    // The callback gets the integer operation and the operand's bits, and aims them at the same
    // address. Integer order matches float order for non-negative values (1.0 is 0x3F800000, 2.0
    // is 0x40000000) but reverses among negative ones (-1.0 is 0xBF800000, -2.0 is 0xC0000000),
    // which is why the sign matters.
    return FloatMinMaxBySign(ctx, is_max, value, [&](AtomicKind kind, Id bits) {
        return IntegerAtomic(ctx, buffer, false, kind, address, bits);
    });
}

/// Increment or decrement with the GPU's wrap value w: an increment stores 0 once the old value
/// reaches w, a decrement stores w when the old value is 0 or above w. With w the largest value
/// both are the plain instructions; any other w is a compare-exchange loop.
Id WrappingAtomic(EmitContext& ctx, BufferDefinition& buffer, bool increment, Id address,
                  const IR::Value& wrap) {
    // The type is tested before the immediate is read as a 32-bit number. At this limit natural
    // overflow gives the wrap for free: 0xFFFFFFFF plus 1 is 0, and 0 minus 1 is 0xFFFFFFFF. A
    // wrap value known only at run time takes the loop.
    if (wrap.IsImmediate() && wrap.Type() == IR::Type::U32 && wrap.U32() == 0xFFFFFFFF) {
        return IntegerAtomic(ctx, buffer, false, increment ? AtomicKind::Inc : AtomicKind::Dec,
                             address, {});
    }
    const Id u32 = ctx.U32[1];
    const Id b1 = ctx.U1[1];
    const Id w = ctx.Def(wrap);
    const BufferView& view = ViewOf(buffer, ViewWidth::U32);
    const Id pointer = BufferPointer(ctx, view, ctx.const_u32_zero,
                                     BufferIndex(ctx, buffer, ViewWidth::U32, address));
    const Id scope = DeviceScope(ctx);
    // Structured control flow needs a header naming its merge and continue blocks, so all four
    // labels are reserved before the first is placed. The pointer and scope are computed ahead of
    // the loop and dominate each block in it.
    const Id header = ctx.ForwardLabel();
    const Id body = ctx.ForwardLabel();
    const Id next = ctx.ForwardLabel();
    const Id merge = ctx.ForwardLabel();
    ctx.OpBranch(header);
    // The current label follows each block as it opens, so that code emitted after this
    // instruction finds the merge block as its predecessor, not the block the instruction started
    // in.
    ctx.current_label = ctx.AddLabel(header);
    ctx.OpLoopMerge(merge, next, spv::LoopControlMask::MaskNone);
    ctx.OpBranch(body);
    ctx.current_label = ctx.AddLabel(body);
    // The value is read again on each pass, because a failed exchange means another invocation
    // changed it.
    const Id old = ctx.OpAtomicLoad(u32, pointer, scope, ctx.const_u32_zero);
    Id value{};
    if (increment) {
        // With w = 3, an old value of 2 becomes 3, while 3 and 9 both become 0. The addition is
        // computed in either case, and the select drops it when it is not wanted.
        value = ctx.OpSelect(u32, ctx.OpUGreaterThanEqual(b1, old, w), ctx.const_u32_zero,
                             ctx.OpIAdd(u32, old, ctx.const_u32_one));
    } else {
        const Id reset = ctx.OpLogicalOr(b1, ctx.OpIEqual(b1, old, ctx.const_u32_zero),
                                         ctx.OpUGreaterThan(b1, old, w));
        // With w = 3, an old value of 3 becomes 2, while 0 and 9 both become 3. The subtraction
        // underflows at 0, but its result is not selected there.
        value = ctx.OpSelect(u32, reset, w, ctx.OpISub(u32, old, ctx.const_u32_one));
    }
    // Stores only if memory still holds the value the new one was computed from; otherwise an
    // update made in between would be lost.
    const Id seen = ctx.OpAtomicCompareExchange(u32, pointer, scope, ctx.const_u32_zero,
                                                ctx.const_u32_zero, value, old);
    const Id done = ctx.OpIEqual(b1, seen, old);
    ctx.OpBranch(next);
    ctx.current_label = ctx.AddLabel(next);
    // The back edge must leave from the continue block, so the test is made in the body and only
    // the branch stands here.
    ctx.OpBranchConditional(done, merge, header);
    ctx.current_label = ctx.AddLabel(merge);
    // On leaving the loop this equals the old value, so the result is the value before the update,
    // as for the plain atomics.
    return seen;
}

} // namespace

// Returns true when the opcode was handled and false, with nothing emitted, when it belongs to
// another group.
bool EmitBufferInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    if (const auto access = AccessOf(op)) {
        const Id id = LoadStore(ctx, inst, access->first, access->second);
        // Only loads define a value; recording the empty id of a store would give it a false
        // definition.
        if (!access->second) {
            inst->SetDefinition(id.value);
        }
        return true;
    }
    const auto atomic = [&](bool wide, AtomicKind kind) {
        BufferDefinition& buffer = ctx.Buffer(inst->Arg(0));
        const bool has_value = kind != AtomicKind::Inc && kind != AtomicKind::Dec;
        return IntegerAtomic(ctx, buffer, wide, kind, ctx.Def(inst->Arg(1)),
                             has_value ? ctx.Def(inst->Arg(2)) : Id{});
    };
    Id id{};
    switch (op) {
    // Formatted accesses have no direct translation, so one that gets this far is reported.
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        UNREACHABLE_MSG("SPIR-V instruction");
    case Opcode::BufferAtomicIAdd32:
        id = atomic(false, AtomicKind::IAdd);
        break;
    case Opcode::BufferAtomicIAdd64:
        id = atomic(true, AtomicKind::IAdd);
        break;
    case Opcode::BufferAtomicISub32:
        id = atomic(false, AtomicKind::ISub);
        break;
    case Opcode::BufferAtomicSMin32:
        id = atomic(false, AtomicKind::SMin);
        break;
    case Opcode::BufferAtomicSMin64:
        id = atomic(true, AtomicKind::SMin);
        break;
    case Opcode::BufferAtomicUMin32:
        id = atomic(false, AtomicKind::UMin);
        break;
    case Opcode::BufferAtomicUMin64:
        id = atomic(true, AtomicKind::UMin);
        break;
    case Opcode::BufferAtomicSMax32:
        id = atomic(false, AtomicKind::SMax);
        break;
    case Opcode::BufferAtomicSMax64:
        id = atomic(true, AtomicKind::SMax);
        break;
    case Opcode::BufferAtomicUMax32:
        id = atomic(false, AtomicKind::UMax);
        break;
    case Opcode::BufferAtomicUMax64:
        id = atomic(true, AtomicKind::UMax);
        break;
    case Opcode::BufferAtomicInc32:
    case Opcode::BufferAtomicDec32:
        // The wrap value goes in as an IR value, not an id, so that its being an immediate can
        // still be seen.
        id = WrappingAtomic(ctx, ctx.Buffer(inst->Arg(0)), op == Opcode::BufferAtomicInc32,
                            ctx.Def(inst->Arg(1)), inst->Arg(2));
        break;
    case Opcode::BufferAtomicAnd32:
        id = atomic(false, AtomicKind::And);
        break;
    case Opcode::BufferAtomicOr32:
        id = atomic(false, AtomicKind::Or);
        break;
    case Opcode::BufferAtomicXor32:
        id = atomic(false, AtomicKind::Xor);
        break;
    case Opcode::BufferAtomicSwap32:
        id = atomic(false, AtomicKind::Swap);
        break;
    case Opcode::BufferAtomicCmpSwap32:
        id = CompareSwap(ctx, ctx.Buffer(inst->Arg(0)), ctx.Def(inst->Arg(1)),
                         ctx.Def(inst->Arg(2)), ctx.Def(inst->Arg(3)));
        break;
    // The exchange runs on the integer view, so the comparison is of bits, not of numbers: 0.0 and
    // -0.0 (0x80000000) differ, and a NaN matches the same NaN. The old value is cast back because
    // the instruction's result is a float.
    case Opcode::BufferAtomicFCmpSwap32: {
        const Id value = ctx.OpBitcast(ctx.U32[1], ctx.Def(inst->Arg(2)));
        const Id comparator = ctx.OpBitcast(ctx.U32[1], ctx.Def(inst->Arg(3)));
        id = ctx.OpBitcast(ctx.F32[1], CompareSwap(ctx, ctx.Buffer(inst->Arg(0)),
                                                   ctx.Def(inst->Arg(1)), value, comparator));
        break;
    }
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        id = FloatMinMax(ctx, ctx.Buffer(inst->Arg(0)), op == Opcode::BufferAtomicFMax32,
                         ctx.Def(inst->Arg(1)), ctx.Def(inst->Arg(2)));
        break;
    default:
        return false;
    }
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
