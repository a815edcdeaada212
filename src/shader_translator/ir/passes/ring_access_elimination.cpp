// The console passes values between the vertex, geometry and hull stages through memory
// rings and the local data share; the host passes them as stage inputs and outputs. Ring
// stores and loads (buffer accesses with both glc and slc) and local-stage shared writes
// become attribute writes and reads, by the hardware stage. The geometry stage places its
// ring writes by the layout the copy shader reads (Info::gs_copy_data, which the front end
// parses from the copy shader before this pass).

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/runtime_info.h"

namespace Shader::IR {

namespace {

bool IsRingAccess(const Inst& inst, Opcode op) {
    if (inst.GetOpcode() != op) {
        return false;
    }
    const auto info = inst.Flags<BufferInstInfo>();
    return info.glc != 0 && info.slc != 0;
}

/// Makes inst the instruction op(args), keeping its place and uses.
void Rebuild(Inst& inst, Opcode op, std::initializer_list<Value> args) {
    inst.ClearArgs();
    inst.ReplaceOpcode(op);
    inst.SetFlags(u64{0});
    u32 index = 0;
    for (const Value& arg : args) {
        inst.SetArg(index++, arg);
    }
}

/// The attribute of a ring or local-data-share byte offset: the first 16 bytes the position,
/// then one parameter per 16 bytes.
Attribute OutputAttribute(u32 offset) {
    if (offset < 16) {
        return Attribute::Position0;
    }
    return Attribute::Param0 + static_cast<int>(offset / 16 - 1);
}

void ExportStage(Block& block, Inst& inst, const RuntimeInfo& runtime_info) {
    if (!IsRingAccess(inst, Opcode::StoreBufferU32)) {
        return;
    }
    const u32 offset = inst.Flags<BufferInstInfo>().inst_offset;
    ASSERT(offset < runtime_info.es_info.vertex_data_size * 4);
    const U32 value{inst.Arg(2)};
    IREmitter ir{block, inst};
    const F32 as_float = ir.BitCastF32U32(value);
    Rebuild(inst, Opcode::SetAttribute,
            {Value{OutputAttribute(offset)}, as_float, Value{(offset >> 2) & 3}});
}

void LocalStage(Block& block, Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
        return;
    }
    const Value address_value = inst.Arg(0);
    ASSERT(address_value.IsImmediate());
    const u32 address = address_value.U32();
    IREmitter ir{block, inst};
    const auto write = [&](u32 at, const U32& word) {
        ir.SetAttribute(Attribute::Param0 + static_cast<int>(at / 16), ir.BitCastF32U32(word),
                        (at / 4) & 3);
    };
    if (op == Opcode::WriteSharedU32) {
        write(address, U32{inst.Arg(1)});
    } else {
        const Value parts = ir.UnpackUint2x32(U64{inst.Arg(1)});
        write(address, U32{ir.CompositeExtract(parts, 0)});
        write(address + 4, U32{ir.CompositeExtract(parts, 1)});
    }
    inst.Invalidate();
}

struct GeometryRing {
    const CopyShaderData& copy;
    const GeometryRuntimeInfo& geometry;
    u32 stride;      ///< bytes of one ring stride
    u32 output_size; ///< bytes of all output vertices
};

/// The export a geometry-ring write at offset feeds, written in front of inst.
void GeometryWrite(IREmitter& ir, const GeometryRing& ring, u32 offset, const F32& value) {
    u32 base = offset - offset % ring.stride;
    if (base >= ring.output_size) {
        base %= ring.output_size;
    }
    const auto it = ring.copy.attr_map.find(base * 16);
    ASSERT(it != ring.copy.attr_map.end());
    const auto attribute = static_cast<Attribute>(it->second.first);
    const u32 comp = it->second.second;
    if (attribute <= Attribute::Position0 || attribute > Attribute::Position3) {
        ir.SetAttribute(attribute, value, comp);
        return;
    }
    const auto index = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position0) - 1;
    const VsOutput code = ring.geometry.outputs[index][comp & 3];
    const auto code_value = static_cast<u32>(code);
    switch (code) {
    case VsOutput::None:
        LOG_WARNING(Render_Vulkan, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp & 3], attribute);
        return;
    case VsOutput::PointSize:
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case VsOutput::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case VsOutput::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    const auto cull0 = static_cast<u32>(VsOutput::CullDist0);
    const auto clip0 = static_cast<u32>(VsOutput::ClipDist0);
    if (code_value >= cull0 && code_value < clip0) {
        ir.SetAttribute(Attribute::CullDistance, value, code_value - cull0);
    } else if (code_value >= clip0 && code_value < clip0 + 8) {
        ir.SetAttribute(Attribute::ClipDistance, value, code_value - clip0);
    } else {
        UNREACHABLE_MSG("Unhandled output {} on attribute {}", code_value, attribute);
    }
}

void GeometryStage(Block& block, Inst& inst, const GeometryRing& ring) {
    if (IsRingAccess(inst, Opcode::StoreBufferU32)) {
        const U32 value{inst.Arg(2)};
        const u32 offset = inst.Flags<BufferInstInfo>().inst_offset;
        IREmitter ir{block, inst};
        GeometryWrite(ir, ring, offset, ir.BitCastF32U32(value));
        inst.Invalidate();
        return;
    }
    if (!IsRingAccess(inst, Opcode::LoadBufferU32)) {
        return;
    }
    const Inst* const address = inst.Arg(1).InstOrNull();
    ASSERT(address != nullptr && address->GetOpcode() == Opcode::CompositeConstructU32x3);
    const bool indexed = inst.Flags<BufferInstInfo>().index_enable != 0;
    const U32 vertex_offset{address->Arg(indexed ? 0 : 1)};
    const U32 scalar_offset{address->Arg(2)};
    ASSERT(scalar_offset.IsImmediate());
    const u32 k = scalar_offset.U32();
    const Attribute attribute =
        k < 1024 ? Attribute::Position0 : Attribute::Param0 + static_cast<int>(k / 1024 - 1);
    IREmitter ir{block, inst};
    const U32 vertex = vertex_offset.IsImmediate()
                           ? ir.Imm32(vertex_offset.U32() / 4)
                           : U32{ir.ShiftRightLogical(vertex_offset, ir.Imm32(2u))};
    const F32 read = ir.GetAttribute(attribute, ir.Imm32((k >> 8) & 3), vertex);
    Rebuild(inst, Opcode::BitCastU32F32, {read});
}

} // namespace

void RingAccessElimination(Program& program, const RuntimeInfo& runtime_info) {
    const HwStage stage = program.info->stage;
    if (stage != HwStage::Export && stage != HwStage::Local && stage != HwStage::Geometry) {
        return;
    }
    const GeometryRuntimeInfo& geometry = runtime_info.geometry;
    const CopyShaderData& copy = program.info->gs_copy_data;
    u32 item_size = geometry.vert_itemsize;
    if (stage == HwStage::Geometry) {
        if (copy.num_comps != 0 && copy.num_comps > item_size) {
            LOG_WARNING(Render_Vulkan,
                        "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                        item_size, copy.num_comps);
            item_size = copy.num_comps;
        }
        // The ring layout needs two ring offsets and at least one output dword.
        ASSERT_MSG(copy.output_vertices != 0 && geometry.max_output_vertices != 0 && item_size != 0,
                   "invalid copy shader");
    }
    const GeometryRing ring{copy, geometry, copy.output_vertices * 4,
                            geometry.max_output_vertices * item_size * 4};
    for (Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            switch (stage) {
            case HwStage::Export:
                ExportStage(*block, inst, runtime_info);
                break;
            case HwStage::Local:
                LocalStage(*block, inst);
                break;
            default:
                GeometryStage(*block, inst, ring);
                break;
            }
        }
    }
}

} // namespace Shader::IR
