// VINTRP: interpolated pixel inputs, read through the host's interpolation or computed here
// from the three vertices' values; default inputs, and inputs naming a parameter the vertex
// stage does not write, become constants.

#include "common/assert.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <optional>

namespace Shader::Gcn {

namespace {

// The row comes from the low two bits of an input's default_value and the column from the
// component. Row 1 is (0, 0, 0, 1), so components 0 to 2 read 0.0 and component 3 reads 1.0.
constexpr std::array<std::array<f32, 4>, 4> DefaultValues{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

constexpr u8 ModePerVertex = 3;
constexpr u8 ModeFlat = 4;

/// The interpolation record a barycentric attribute stands for.
std::optional<InterpolationMode> RecordOf(IR::Attribute attribute) {
    switch (attribute) {
    case IR::Attribute::BaryCoordNoPersp:
        return InterpolationMode{2, 0};
    case IR::Attribute::BaryCoordNoPerspCentroid:
        return InterpolationMode{2, 5};
    case IR::Attribute::BaryCoordNoPerspSample:
        return InterpolationMode{2, 6};
    case IR::Attribute::BaryCoordSmooth:
        return InterpolationMode{1, 0};
    case IR::Attribute::BaryCoordSmoothCentroid:
        return InterpolationMode{1, 5};
    case IR::Attribute::BaryCoordSmoothSample:
        return InterpolationMode{1, 6};
    // The pull model yields the same record as plain smooth, so the two cannot be told apart once
    // recorded.
    case IR::Attribute::BaryCoordPullModel:
        return InterpolationMode{1, 0};
    default:
        return std::nullopt;
    }
}

struct InterpFields {
    u32 component; ///< ATTRCHAN
    u32 param;     ///< ATTR

    // Bits 8 and 9 of the control word hold the component, bits 10 to 15 the parameter. A control
    // of 0x0E00 gives component 2 (14 & 3) and parameter 3.
    explicit InterpFields(const GcnInst& inst)
        : component{static_cast<u32>((inst.control >> 8) & 0x3)}, param{static_cast<u32>(
                                                                      (inst.control >> 10) &
                                                                      0x3F)} {}
};

/// The parameter's attribute; past Param31 is register overflow.
IR::Attribute ParamOf(u32 param) {
    // The instruction field is six bits wide, so 32 to 63 can be encoded although the attributes
    // stop at Param31.
    if (param >= 32) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    return static_cast<IR::Attribute>(static_cast<u32>(IR::Attribute::Param0) + param);
}

} // Anonymous namespace

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    const InterpFields fields{inst};
    // These are lambdas so that the inputs entry is looked up only when called, which in each case
    // below comes after ParamOf has checked the parameter number.
    const auto input = [&]() -> const FragmentInput& {
        return runtime_info.fragment.inputs[fields.param];
    };
    const auto is_default = [&]() { return runtime_info.fragment.IsDefaultInput(fields.param); };
    const auto vertex = [&](IR::Attribute attr, u32 index) {
        return ir.GetAttribute(attr, fields.component, index);
    };
    const bool manual = profile.needs_manual_interpolation;

    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32: {
        // Without manual interpolation the P2 instruction produces the whole value by itself, so
        // the first half emits nothing.
        if (!manual) {
            return;
        }
        const IR::Attribute attr = ParamOf(fields.param);
        // P2 writes the constant for a default input and never reads a partial result, so none is
        // needed here.
        if (is_default()) {
            return;
        }
        const IR::F32 p0 = vertex(attr, 0);
        const IR::F32 p1 = vertex(attr, 1);
        const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
        // First half of p0 + (p1 - p0) * i + (p2 - p0) * j. With p0 = 2, p1 = 6 and i = 0.25 the
        // destination holds 3; P2 with p2 = 10 and j = 0.5 then makes it 7.
        SetDst(inst.dst[0], ir.FPFma(ir.FPSub(p1, p0), i, p0));
        return;
    }
    case Opcode::V_INTERP_P2_F32: {
        const IR::Attribute attr = ParamOf(fields.param);
        if (is_default()) {
            const u32 selector = input().default_value & 3;
            SetDst(inst.dst[0], ir.Imm32(DefaultValues[selector][fields.component]));
            return;
        }
        ASSERT(input().is_flat == 0);
        InterpolationMode& record = info.interpolation[fields.param];
        if (manual) {
            const IR::F32 p0 = vertex(attr, 0);
            const IR::F32 p2 = vertex(attr, 2);
            const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
            // The destination is also an input here: it must still hold what the P1 instruction
            // left in it.
            const IR::F32 partial = GetSrc<IR::F32>(inst.dst[0]);
            record.mode = ModePerVertex;
            SetDst(inst.dst[0], ir.FPFma(ir.FPSub(p2, p0), j, partial));
            return;
        }
        // The interpolation mode is what the j register's barycentric says.
        const IR::Attribute bary = PsInputAttribute(inst.src[0].code);
        const auto mode = RecordOf(bary);
        if (!mode) {
            UNREACHABLE_MSG("Unhandled barycentric attribute {}", bary);
        }
        record = *mode;
        // No arithmetic on i or j is emitted; the read relies on the host interpolating as the
        // record just stored says.
        SetDst(inst.dst[0], vertex(attr, 0));
        return;
    }
    case Opcode::V_INTERP_MOV_F32: {
        const IR::Attribute attr = ParamOf(fields.param);
        const u32 selector = inst.src[0].code;
        ASSERT_MSG(selector <= 2, "Invalid V_INTERP_MOV_F32 selector {}", selector);
        const FragmentInput& in = input();
        if (is_default()) {
            // Every vertex holds the default value: P0 reads it, P10 and P20 the differences.
            const u32 default_selector = in.default_value & 3;
            SetDst(
                inst.dst[0],
                ir.Imm32(selector == 2 ? DefaultValues[default_selector][fields.component] : 0.0f));
            return;
        }
        // This is a separate capability test from the manual flag used by P1 and P2. Without it
        // only P0, or an input marked flat, gets past the assertion below.
        const bool per_vertex =
            profile.supports_explicit_vertex_parameter || profile.supports_fragment_barycentric;
        ASSERT(selector == 2 || in.is_flat != 0 || per_vertex);
        InterpolationMode& record = info.interpolation[fields.param];
        IR::F32 value;
        if (per_vertex) {
            record.mode = ModePerVertex;
            // Maps the selector to a vertex: 0 (P10) reads vertex 1, 1 (P20) reads vertex 2 and 2
            // (P0) reads vertex 0.
            value = vertex(attr, (selector + 1) % 3);
            // P10 and P20 are differences from vertex 0, so that vertex is subtracted, except for
            // an input marked both default and flat, which keeps the vertex's own value.
            if (selector != 2 && !(in.is_default != 0 && in.is_flat != 0)) {
                value = IR::F32{ir.FPSub(value, vertex(attr, 0))};
            }
        } else {
            record.mode = ModeFlat;
            value = vertex(attr, 0);
        }
        SetDst(inst.dst[0], value);
        return;
    }
    default:
        LogMissingOpcode(inst);
        return;
    }
}

} // namespace Shader::Gcn
