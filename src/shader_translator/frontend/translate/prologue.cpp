/*
 * Emits, at the start of the entry block, the register contents a program expects when it begins.
 * The exec mask and the user-data SGPRs come first for every stage; then a switch on the software
 * stage writes that stage's system values, further SGPRs following directly after the user data.
 * Which registers are filled, and with what, depends on the runtime info, the profile and, for
 * vertex programs, fetch_data, which must therefore be filled in before EmitPrologue runs.
 * Register positions are part of the contract with the guest program, so a skipped or reordered
 * write can shift the inputs behind it.
 */
#include "shader_translator/frontend/translate/translate.h"

#include "common/assert.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"

namespace Shader::Gcn {

namespace {

/// The user-data registers of the vertex-capable stages start at these SH register offsets.
u32 UserDataBase(HwStage stage) {
    switch (stage) {
    case HwStage::Export:
        return 0xCC;
    case HwStage::Local:
        return 0x14C;
    default:
        return 0x4C;
    }
}

// Indexed by the bit number in input_ena, so the order must match bits 0 to 6. Entry 3, the pull
// model, has three components and the others two.
constexpr IR::Attribute kFragmentInputs[] = {
    IR::Attribute::BaryCoordSmoothSample,    IR::Attribute::BaryCoordSmooth,
    IR::Attribute::BaryCoordSmoothCentroid,  IR::Attribute::BaryCoordPullModel,
    IR::Attribute::BaryCoordNoPerspSample,   IR::Attribute::BaryCoordNoPersp,
    IR::Attribute::BaryCoordNoPerspCentroid,
};

} // namespace

void Translator::EmitPrologue(IR::Block& entry) {
    // Replaces the translator's own emitter, with the insertion point at the front of the block so
    // that the prologue precedes whatever the block already holds.
    ir = IR::IREmitter{entry, entry.begin()};
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    for (u32 i = 0; i < runtime_info.num_user_data; ++i) {
        const IR::ScalarReg sgpr = IR::ScalarReg(0) + static_cast<int>(i);
        ir.SetScalarReg(sgpr, ir.GetUserData(sgpr));
    }
    // The next free SGPR; the counter reports running past the last register only when one
    // is written there.
    u32 next_sgpr = runtime_info.num_user_data;
    const auto write_sgpr = [&](const IR::U32& value) {
        ir.SetScalarReg(IR::ScalarReg(0) + static_cast<int>(next_sgpr), value);
        ++next_sgpr;
    };
    const auto write_vgpr = [&](u32 vgpr, const IR::U32F32& value) {
        ir.SetVectorReg(IR::VectorReg(0) + static_cast<int>(vgpr), value);
    };
    const auto attr_u32 = [&](IR::Attribute attribute, u32 comp = 0) {
        return ir.GetAttributeU32(attribute, comp);
    };

    switch (info.l_stage) {
    case SwStage::Fragment: {
        const FragmentRuntimeInfo& fs = runtime_info.fragment;
        const auto enabled = [&](u32 bit) { return ((fs.input_ena >> bit) & 1) != 0; };
        const auto addressed = [&](u32 bit) { return ((fs.input_addr >> bit) & 1) != 0; };
        // Counts the next free VGPR, because inputs are packed in bit order without gaps. With
        // bits 1, 8 and 9 set in both masks, v0 and v1 hold the smooth barycentrics, v2 the x
        // position and v3 the y position.
        u32 vgpr = 0;
        if (runtime_info.stage == HwStage::Fragment) {
            const bool write_barycentrics =
                profile.supports_explicit_vertex_parameter || profile.supports_fragment_barycentric;
            for (u32 bit = 0; bit < 7; ++bit) {
                if (!enabled(bit)) {
                    continue;
                }
                const u32 count = bit == 3 ? 3 : 2;
                for (u32 k = 0; k < count; ++k, ++vgpr) {
                    // Without host support for barycentrics the registers stay unwritten, but vgpr
                    // still advances, so the position and later inputs keep their numbers.
                    if (write_barycentrics) {
                        write_vgpr(vgpr, ir.GetAttribute(kFragmentInputs[bit], k));
                    }
                }
            }
            if (enabled(7)) {
                // The register is reserved without a value, to keep the inputs after it in place.
                ++vgpr; // line stipple
            }
        }
        for (u32 comp = 0; comp < 4; ++comp) {
            if (!enabled(8 + comp)) {
                continue;
            }
            IR::F32 value = ir.Imm32(0.0f);
            if (addressed(8 + comp)) {
                value = ir.GetAttribute(IR::Attribute::FragCoord, comp);
                if (comp == 3) {
                    // The host's FragCoord.w is 1/w, so the reciprocal gives back w itself.
                    value = IR::F32{ir.FPRecip(value)};
                }
            }
            write_vgpr(vgpr++, value);
        }
        if (enabled(12)) {
            IR::U32F32 value = ir.Imm32(0u);
            if (addressed(12)) {
                const IR::U1 front = ir.GetAttributeU1(IR::Attribute::IsFrontFace, ir.Imm32(0u));
                value = fs.front_face_as_int
                            ? IR::U32F32{ir.Select(front, ir.Imm32(1u), ir.Imm32(0u))}
                            : IR::U32F32{ir.Select(front, ir.Imm32(1.0f), ir.Imm32(-1.0f))};
            }
            write_vgpr(vgpr++, value);
        }
        if (enabled(13)) {
            write_vgpr(vgpr++,
                       addressed(13) ? attr_u32(IR::Attribute::PackedAncillary) : ir.Imm32(0u));
        }
        if (enabled(14)) {
            IR::U32 value = ir.Imm32(0u);
            if (addressed(14)) {
                IR::U32 mask = ir.Imm32(1u);
                // With one sample the coverage is the constant 1. Otherwise the mask is cut to the
                // samples in use: 4 samples give (1 << 4) - 1 = 0xF. The cap of 16 also keeps the
                // shift below the width of the integer.
                if (fs.num_samples > 1) {
                    const u32 samples = std::min<u32>(fs.num_samples, 16);
                    mask = IR::U32{ir.BitwiseAnd(attr_u32(IR::Attribute::SampleMask),
                                                 ir.Imm32((1u << samples) - 1))};
                }
                const IR::U1 helper =
                    ir.GetAttributeU1(IR::Attribute::IsHelperInvocation, ir.Imm32(0u));
                // Helper invocations cover no sample, so they see a mask of zero.
                value = IR::U32{ir.Select(helper, ir.Imm32(0u), mask)};
            }
            write_vgpr(vgpr++, value);
        }
        break;
    }
    case SwStage::TessellationControl:
        write_vgpr(0, attr_u32(IR::Attribute::PrimitiveId));
        write_vgpr(1, attr_u32(IR::Attribute::PackedHullInvocationInfo));
        // The off-chip base takes an SGPR only when enabled, and the factor base then moves up by
        // one. With 8 user-data registers it is in s9 when the off-chip base is present and in s8
        // when it isn't.
        if (runtime_info.hull.offchip_lds_enable) {
            write_sgpr(attr_u32(IR::Attribute::OffChipLdsBase));
        }
        write_sgpr(attr_u32(IR::Attribute::TessFactorsBufferBase));
        break;
    case SwStage::TessellationEval:
        write_vgpr(0, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointU));
        write_vgpr(1, ir.GetAttribute(IR::Attribute::TessellationEvaluationPointV));
        write_vgpr(2, ir.Imm32(0u));
        write_vgpr(3, attr_u32(IR::Attribute::PrimitiveId));
        break;
    case SwStage::Vertex: {
        const VertexRuntimeInfo& vs = runtime_info.vertex;
        const auto base_register = [&](u16 offset) -> std::optional<u32> {
            // An offset of 0 means that the program has no such register.
            if (offset == 0) {
                return std::nullopt;
            }
            // Turns an SH register offset into an SGPR number: in the export stage 0xCE - 0xCC =
            // 2. An offset below the base wraps to a huge unsigned value, so the one assertion
            // covers both ends of the range.
            const u32 reg = offset - UserDataBase(info.stage);
            ASSERT_MSG(reg < 16, "Out of bounds indirect SGPR copy");
            return reg;
        };
        const std::optional<u32> base_vertex = base_register(vs.base_vertex_ud_offset);
        const std::optional<u32> base_instance = base_register(vs.base_instance_ud_offset);
        if (base_vertex) {
            // Must follow the user-data loop, which has already filled the same register; the
            // draw's own base replaces that value.
            ir.SetScalarReg(IR::ScalarReg(*base_vertex), attr_u32(IR::Attribute::BaseVertex));
        }
        if (base_instance) {
            ir.SetScalarReg(IR::ScalarReg(*base_instance), attr_u32(IR::Attribute::BaseInstance));
        }
        // With a parsed fetch shader that adds the base register itself the index stays as
        // the draw gives it; otherwise the base is taken off.
        const bool parsed = fetch_data.code_size != 0;
        const auto offset_index = [&](IR::U32 index, std::optional<u32> base, u8 fetch_sgpr,
                                      IR::Attribute base_attribute, const char* message) {
            // Without a base register the host index passes through. If the parsed fetch shader
            // names a base SGPR, it must be the one filled above. In the remaining case the host
            // index, which includes the base, is made relative again: index 103 with base 100
            // gives 3.
            if (!base) {
                return index;
            }
            if (parsed && fetch_sgpr != FetchNoSgpr) {
                ASSERT_MSG(fetch_sgpr == *base, "{}", message);
                return index;
            }
            return IR::U32{ir.ISub(index, attr_u32(base_attribute))};
        };
        write_vgpr(0, offset_index(attr_u32(IR::Attribute::VertexId), base_vertex,
                                   fetch_data.base_vertex_sgpr, IR::Attribute::BaseVertex,
                                   "Fetch shader in indirect draw uses wrong base vertex"));
        const u32 components = runtime_info.vgpr_comp_cnt;
        u32 next_vgpr = 1;
        const auto instance_step = [&](u32 rate) -> IR::U32 {
            // A rate of 0 yields index 0 and avoids a division by zero. Otherwise the index
            // advances once every rate instances: instance 7 at rate 3 gives 2.
            if (rate == 0) {
                return ir.Imm32(0u);
            }
            return ir.IDiv(attr_u32(IR::Attribute::InstanceId), ir.Imm32(rate));
        };
        if (info.stage == HwStage::Local) {
            if (components >= 1) {
                write_vgpr(1, ir.Imm32(0u));
                // The local stage leaves v2 unwritten but still counts it. With three components
                // both branches arrive at next_vgpr = 3, so the instance index below lands in v3
                // either way.
                next_vgpr = components >= 2 ? 3 : 2;
            }
        } else {
            if (components >= 1) {
                write_vgpr(next_vgpr++, instance_step(vs.step_rate_0));
            }
            if (components >= 2) {
                write_vgpr(next_vgpr++, instance_step(vs.step_rate_1));
            }
        }
        if (components >= 3) {
            write_vgpr(next_vgpr,
                       offset_index(attr_u32(IR::Attribute::InstanceId), base_instance,
                                    fetch_data.base_instance_sgpr, IR::Attribute::BaseInstance,
                                    "Fetch shader in indirect draw uses wrong base instance"));
        }
        break;
    }
    case SwStage::Geometry: {
        const u32 type = runtime_info.geometry.input_primitive;
        // Each flag includes the larger primitives before it, so one chain of tests writes the
        // right number of vertex offsets, and a type in none of the lists gets only the first.
        const bool adjacent_triangles = type == 12 || type == 13;
        const bool adjacent_lines = adjacent_triangles || type == 10 || type == 11;
        const bool triangles = adjacent_lines || type == 4 || type == 6 || type == 17;
        const bool lines = triangles || type == 2 || type == 3;
        // The vertex offsets skip v2, which holds the primitive id. Input type 4, for example,
        // gets 0 in v0, 1 in v1 and 2 in v3, and leaves v4 to v6 alone.
        if (adjacent_triangles) {
            write_vgpr(6, ir.Imm32(5u));
            write_vgpr(5, ir.Imm32(4u));
        }
        if (adjacent_lines) {
            write_vgpr(4, ir.Imm32(3u));
        }
        if (triangles) {
            write_vgpr(3, ir.Imm32(2u));
        }
        if (lines) {
            write_vgpr(1, ir.Imm32(1u));
        }
        write_vgpr(0, ir.Imm32(0u));
        write_vgpr(2, attr_u32(IR::Attribute::PrimitiveId));
        break;
    }
    case SwStage::Compute:
        for (u32 comp = 0; comp < 3; ++comp) {
            write_vgpr(comp, attr_u32(IR::Attribute::LocalInvocationId, comp));
        }
        // Only the enabled workgroup components take an SGPR, and they are packed. With 4
        // user-data registers and x and z enabled, s4 holds x and s5 holds z.
        for (u32 comp = 0; comp < 3; ++comp) {
            if (runtime_info.compute.tgid_enable[comp]) {
                write_sgpr(attr_u32(IR::Attribute::WorkgroupId, comp));
            }
        }
        break;
    default:
        UNREACHABLE_MSG("Unknown shader stage");
    }
}

} // namespace Shader::Gcn
