// The console clips against up to six user planes from its registers; the host clips by the
// distances the vertex stage writes. After the shader's last position write each enabled
// plane's distance (the plane's dot product with the position) is written, the planes read
// from a buffer the renderer fills. A shader with clip distances of its own keeps them.

#include "common/logging/log.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/passes/resource_table.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/runtime_info.h"
#include <algorithm>
#include <array>
#include <optional>

namespace Shader::IR {

namespace {

// Bounds both the enable mask and the plane loop.
constexpr u32 NumPlanes = 6;

// Looks only at the output groups in use, with the count clamped to the array so that a larger
// num_outputs cannot index past its end. The eight codes from ClipDist0 onwards count as clip
// distances.
bool ExportsClipDistances(const VertexRuntimeInfo& vertex) {
    const u32 groups = std::min<u32>(vertex.num_outputs, static_cast<u32>(vertex.outputs.size()));
    for (u32 group = 0; group < groups; ++group) {
        for (const VsOutput code : vertex.outputs[group]) {
            if (code >= VsOutput::ClipDist0 &&
                static_cast<u32>(code) < static_cast<u32>(VsOutput::ClipDist0) + 8) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Works in three steps: register the plane buffer, find the final position components, then emit
// one distance per enabled plane behind the last position write. Each early return leaves the
// instructions unchanged.
void LowerUserClipPlanes(Program& program, const RuntimeInfo& runtime_info) {
    Info& info = *program.info;
    if (info.stage != HwStage::Vertex) {
        return;
    }
    const BufferResource buffer{
        .source = SharpSource::WordByWord,
        .inline_words = {},
        .ud_offsets = {},
        .override_mask = 0,
        .used_types = static_cast<u32>(Type::F32),
        .buffer_type = BufferType::ClipPlanes,
        .is_written = 0,
        .format_may_vary = 0,
        .address_mode = SharpModifier::None,
        .word1_bits = 0,
    };
    // Appended before the mask is examined, so every vertex stage program lists this buffer, even
    // one that returns below without reading it. Moving it down would make the resource list
    // depend on the mask.
    const u32 binding = AppendResource(info.buffers, buffer);
    const VertexRuntimeInfo& vertex = runtime_info.vertex;
    // Keeps the low six bits: a mask of 0xC1 becomes 0x01, which enables plane 0 alone.
    const u32 mask = vertex.clip_plane_mask & ((1u << NumPlanes) - 1);
    if (mask == 0) {
        return;
    }
    if (ExportsClipDistances(vertex)) {
        LOG_WARNING(Render_Vulkan,
                    "Skipping user clip plane lowering: shader {:#x} exports its own clip "
                    "distances",
                    info.pgm_hash);
        return;
    }
    // Holds the latest value seen for each component, in block list order. The insertion point
    // follows the last matching write of any component, so all four may be written in any order.
    std::array<std::optional<Value>, 4> position{};
    Block* insert_block = nullptr;
    Block::iterator insert_at{};
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            // Only Position0 writes with a constant component from 0 to 3 count; a component
            // chosen at run time cannot be assigned to a slot.
            if (it->GetOpcode() != Opcode::SetAttribute || it->Arg(0).Tag() != Type::Attribute ||
                it->Arg(0).GetAttribute() != Attribute::Position0 || !it->Arg(2).IsImmediate() ||
                it->Arg(2).U32() > 3) {
                continue;
            }
            position[it->Arg(2).U32()] = it->Arg(1);
            insert_block = block;
            // This may be the end of the block, in which case the new code is appended there.
            insert_at = std::next(it);
        }
    }
    // Without all four components the dot product cannot be formed, so no distances are written.
    if (!std::all_of(position.begin(), position.end(),
                     [](const auto& c) { return c.has_value(); })) {
        return;
    }
    const F32 x{*position[0]};
    const F32 y{*position[1]};
    const F32 z{*position[2]};
    const F32 w{*position[3]};
    IREmitter ir{*insert_block, insert_at};
    for (u32 plane = 0; plane < NumPlanes; ++plane) {
        if ((mask & (1u << plane)) == 0) {
            continue;
        }
        // Each plane takes four consecutive floats, so plane 2 starts at index 8. Disabled planes
        // keep their place in the buffer.
        const Value coefficients =
            ir.LoadBufferF32(4, ir.Imm32(binding), ir.Imm32(plane * 4), BufferInstInfo{});
        const F32 a{ir.CompositeExtract(coefficients, 0)};
        const F32 b{ir.CompositeExtract(coefficients, 1)};
        const F32 c{ir.CompositeExtract(coefficients, 2)};
        const F32 d{ir.CompositeExtract(coefficients, 3)};
        // Builds a*x + b*y + c*z + d*w one term at a time. Plane (1, 0, 0, 2) and position (-3, 0,
        // 0, 1) give -3 + 0 + 0 + 2 = -1; a negative distance lies on the clipped side.
        F32 distance{ir.FPMul(x, a)};
        distance = F32{ir.FPFma(y, b, distance)};
        distance = F32{ir.FPFma(z, c, distance)};
        distance = F32{ir.FPFma(w, d, distance)};
        // Stored under the plane's own number, without closing gaps: with only planes 0 and 3
        // enabled, distances 0 and 3 are written. It is inserted at the emitter's position, hence
        // after the arithmetic it uses.
        insert_block->PrependNewInst(insert_at, Opcode::SetAttribute,
                                     {Value{Attribute::ClipDistance}, distance, Value{plane}});
    }
}

} // namespace Shader::IR
