#pragma once

#include <array>
#include <utility>
#include "shader_translator/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

/// Widths of the typed memory views.
enum class ViewWidth { U8, U16, U32, F32, U64 };

/// The view of a buffer for one access width; a missing view is an unreachable report.
const BufferView& ViewOf(BufferDefinition& buffer, ViewWidth width);

/// The element index of a buffer access: the address plus the buffer's offset in the unit of
/// the width, when it has one.
Id BufferIndex(EmitContext& ctx, const BufferDefinition& buffer, ViewWidth width, Id address);

/// Pointer to one element of a buffer view; `member` is the constant of the block member.
Id BufferPointer(EmitContext& ctx, const BufferView& view, Id member, Id index);

/// The scope of every atomic: the device.
Id DeviceScope(EmitContext& ctx);

/// The integer atomics of the buffer, shared-memory and image emitters.
enum class AtomicKind { IAdd, ISub, SMin, UMin, SMax, UMax, Inc, Dec, And, Or, Xor, Swap, CmpSwap };

/// One relaxed integer atomic of the kind on the pointer; `value` is unused by Inc and Dec,
/// `comparator` is read only by CmpSwap.
Id EmitIntegerAtomic(EmitContext& ctx, AtomicKind kind, Id type, Id pointer, Id scope, Id value,
                     Id comparator = {});

/// 32-bit float minimum or maximum by integer atomics on the bit pattern, split by the
/// operand's sign: non-negative floats order like signed integers, negative ones inversely like
/// unsigned integers. `atomic(kind, bits)` emits one integer atomic of the kind on the location
/// and returns the previous word; the result is the previous value as a float.
template <typename Atomic>
Id FloatMinMaxBySign(EmitContext& ctx, bool is_max, Id value, Atomic&& atomic) {
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    const Id sign = ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.Constant(ctx.U32[1], 31),
                                           ctx.const_u32_one);
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, ctx.const_u32_zero);
    const Id negative_label = ctx.ForwardLabel();
    const Id positive_label = ctx.ForwardLabel();
    const Id merge_label = ctx.ForwardLabel();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    ctx.current_label = ctx.AddLabel(negative_label);
    const Id negative_result =
        atomic(is_max ? AtomicKind::UMin : AtomicKind::UMax, bits);
    ctx.OpBranch(merge_label);
    ctx.current_label = ctx.AddLabel(positive_label);
    const Id positive_result =
        atomic(is_max ? AtomicKind::SMax : AtomicKind::SMin, bits);
    ctx.OpBranch(merge_label);
    ctx.current_label = ctx.AddLabel(merge_label);
    const Id merged = ctx.Phi(ctx.U32[1], std::array{std::pair{negative_result, negative_label},
                                                     std::pair{positive_result, positive_label}});
    return ctx.OpBitcast(ctx.F32[1], merged);
}

} // namespace Shader::Backend::SPIRV
