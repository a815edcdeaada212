#pragma once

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

/// Pointer to the shared-memory element holding a byte offset, for 16-, 32- or 64-bit
/// elements; a width the shader did not declare is an unreachable report.
Id SharedPointer(EmitContext& ctx, Id byte_offset, u32 bits);

} // namespace Shader::Backend::SPIRV
