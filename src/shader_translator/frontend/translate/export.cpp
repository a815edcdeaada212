// EXP: render targets with their formats, swizzles and number conversions, the depth export,
// positions through the vertex-output map, and parameters.

#include "shader_translator/frontend/translate/export.h"
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <bit>
#include <optional>

namespace Shader::Gcn {

namespace {

// Turns an EXP instruction into writes of IR attributes. Translator::EmitExport decodes the enable
// bits and the target, then follows one of three paths: colour targets, depth, or positions and
// parameters. The first two collect up to four optional components, filtered or unpacked by the
// export format, and write those that are present. Colour values also pass through the swizzle and
// number conversion of their descriptor from the runtime info, and positions go through
// ExportPosition, which asks the vertex-output map what a component means. The colour path also
// records the target in info.mrt_mask.
constexpr u32 TargetDepth = 8;

// Serves the log text only. The table relies on the eight cull distances and eight clip distances
// having consecutive values from CullDist0 on. A value below CullDist0 wraps to a huge unsigned
// index and so also ends as "Unknown".
std::string_view NameOf(VsOutput output) {
    switch (output) {
    case VsOutput::None:
        return "None";
    case VsOutput::PointSize:
        return "PointSize";
    case VsOutput::EdgeFlag:
        return "EdgeFlag";
    case VsOutput::KillFlag:
        return "KillFlag";
    case VsOutput::GsCutFlag:
        return "GsCutFlag";
    case VsOutput::RenderTargetIndex:
        return "RenderTargetIndex";
    case VsOutput::ViewportIndex:
        return "ViewportIndex";
    default:
        break;
    }
    static constexpr std::array<std::string_view, 16> distances{
        "CullDist0", "CullDist1", "CullDist2", "CullDist3", "CullDist4", "CullDist5",
        "CullDist6", "CullDist7", "ClipDist0", "ClipDist1", "ClipDist2", "ClipDist3",
        "ClipDist4", "ClipDist5", "ClipDist6", "ClipDist7"};
    const u32 index = static_cast<u32>(output) - static_cast<u32>(VsOutput::CullDist0);
    return index < distances.size() ? distances[index] : "Unknown";
}

} // Anonymous namespace

// Unpacks the descriptor by bit position; bits 17 to 31 are ignored.
ColorExportInfo ColorExportInfo::Decode(u64 descriptor) {
    ColorExportInfo out{};
    out.data_format = static_cast<u32>(descriptor & 0x3F);
    out.number_format = static_cast<u32>((descriptor >> 6) & 0xF);
    out.number_conversion = static_cast<u32>((descriptor >> 10) & 0x7);
    out.export_format = static_cast<u32>((descriptor >> 13) & 0xF);
    for (u32 c = 0; c < 4; ++c) {
        // The cast keeps one byte of the shifted value, so channel c comes from byte 4 + c. An
        // upper half of 0x07060504 gives the selectors 4, 5, 6, 7, which leave the channels in
        // their order.
        out.swizzle[c] = static_cast<u8>(descriptor >> (32 + 8 * c));
    }
    return out;
}

void ExportPosition(IR::IREmitter& ir, const std::array<VsOutputMap, 4>& outputs,
                    bool tess_emulated, IR::Attribute attribute, u32 component,
                    const IR::F32& value) {
    if (attribute == IR::Attribute::Position0) {
        ir.SetAttribute(IR::Attribute::Position0, value, component);
        return;
    }
    // Position1 becomes index 0. The arithmetic is unsigned, so an attribute below Position0 wraps
    // to a large number and is caught by the assertion below.
    const u32 index = static_cast<u32>(attribute) - static_cast<u32>(IR::Attribute::Position0) - 1;
    ASSERT(index < 3 && component < 4);
    const VsOutput output = outputs[index][component];
    const u32 code = static_cast<u32>(output);
    // While tessellation stands in for a primitive type, these three outputs are dropped with a
    // warning; the distances are still written. This test must come before the switch, which would
    // otherwise write them.
    if (tess_emulated && (output == VsOutput::PointSize || output == VsOutput::RenderTargetIndex ||
                          output == VsOutput::ViewportIndex)) {
        LOG_WARNING(Render,
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    NameOf(output));
        return;
    }
    switch (output) {
    case VsOutput::None:
        LOG_WARNING(Render_Recompiler, "The {} component of {} isn't mapped, skipping",
                    "xyzw"[component], attribute);
        return;
    case VsOutput::PointSize:
        ir.SetAttribute(IR::Attribute::PointSize, value);
        return;
    case VsOutput::RenderTargetIndex:
        ir.SetAttribute(IR::Attribute::RenderTargetIndex, value);
        return;
    case VsOutput::ViewportIndex:
        ir.SetAttribute(IR::Attribute::ViewportIndex, value);
        return;
    default:
        break;
    }
    // The distances are stored as elements of one attribute, with the place in the enum as the
    // index: CullDist0 + 5 writes element 5 of CullDistance. Outputs that fall through both
    // ranges, such as EdgeFlag or KillFlag, reach the UNREACHABLE_MSG.
    if (code >= static_cast<u32>(VsOutput::CullDist0) &&
        code < static_cast<u32>(VsOutput::ClipDist0)) {
        ir.SetAttribute(IR::Attribute::CullDistance, value,
                        code - static_cast<u32>(VsOutput::CullDist0));
        return;
    }
    if (code >= static_cast<u32>(VsOutput::ClipDist0) &&
        code < static_cast<u32>(VsOutput::ClipDist0) + 8) {
        ir.SetAttribute(IR::Attribute::ClipDistance, value,
                        code - static_cast<u32>(VsOutput::ClipDist0));
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", code, attribute);
}

// Components the format has no room for are dropped even when enabled: format 3 with en 0xF gives
// 0x9, components 0 and 3. Format 0 isn't accepted, so the colour path returns before calling this
// for a target without an export format.
u32 MaskFromExportFormat(u32 export_format, u32 en) {
    switch (export_format) {
    case 1: // 32_R
        return en & 0x1;
    case 2: // 32_GR
        return en & 0x3;
    case 3: // 32_AR
        return en & 0x9;
    case 9: // 32_ABGR
        return en & 0xF;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", export_format);
    }
}

AmdGpu::NumberFormat NumberFormatCompressed(u32 export_format) {
    switch (export_format) {
    case 4: // FP16_ABGR
        return AmdGpu::NumberFormat::Float;
    case 5: // UNORM16_ABGR
        return AmdGpu::NumberFormat::Unorm;
    case 6: // SNORM16_ABGR
        return AmdGpu::NumberFormat::Snorm;
    case 7: // UINT16_ABGR
        return AmdGpu::NumberFormat::Uint;
    case 8: // SINT16_ABGR
        return AmdGpu::NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", export_format);
    }
}

void Translator::EmitExport(const GcnInst& inst) {
    const u32 en = static_cast<u32>(inst.control & 0xF);
    const u32 target = static_cast<u32>((inst.control >> 4) & 0x3F);
    const bool compressed = ((inst.control >> 10) & 1) != 0;
    const bool valid_mask = ((inst.control >> 12) & 1) != 0;

    // Invocations whose exec bit is off are discarded when the export carries the valid mask. It
    // is emitted ahead of the target paths, so it also takes effect for an export that writes no
    // component.
    if (info.stage == HwStage::Fragment && valid_mask) {
        ir.DiscardCond(ir.LogicalNot(ir.GetExec()));
    }

    const auto vgpr = [&](u32 i) { return ir.GetVectorReg(IR::VectorReg{inst.src[i].code}); };
    const auto read = [&](u32 i) { return ir.BitCastF32U32(vgpr(i)); };
    // Components 0 to 3 of the export; missing ones stay empty.
    std::array<std::optional<IR::F32>, 4> components{};
    // One register holds two 16-bit halves. They are unpacked together and the first count of them
    // go to consecutive components from first on.
    const auto unpack = [&](AmdGpu::NumberFormat format, u32 reg, u32 first, u32 count) {
        const IR::Value pair = ir.Unpack2x16(format, vgpr(reg));
        for (u32 k = 0; k < count; ++k) {
            components[first + k] = IR::F32{ir.CompositeExtract(pair, k)};
        }
    };

    if (target <= 7) {
        // Set before the early return below, so a target counts as exported even when its format
        // or enable bits let nothing through.
        info.mrt_mask |= static_cast<u8>(1u << target);
        const FragmentRuntimeInfo& fragment = runtime_info.fragment;
        // With dual-source blending the second colour is blended into the first target's buffer,
        // so target 1 uses the descriptor of slot 0. The attribute written below still follows the
        // instruction's target, which keeps the two sources apart.
        const u32 slot = (target == 1 && fragment.dual_source_blending != 0) ? 0 : target;
        const ColorExportInfo color = ColorExportInfo::Decode(fragment.color_buffers[slot]);
        if (color.export_format == 0 || en == 0) {
            return;
        }
        if (!compressed) {
            const u32 mask = MaskFromExportFormat(color.export_format, en);
            for (u32 i = 0; i < 4; ++i) {
                if ((mask >> i) & 1) {
                    components[i] = read(i);
                }
            }
        } else {
            const AmdGpu::NumberFormat format = NumberFormatCompressed(color.export_format);
            // In a compressed export the enable bits work per register: bit 0 brings in components
            // 0 and 1 from the first, bit 2 components 2 and 3 from the second. Bits 1 and 3
            // aren't looked at.
            if (en & 0x1) {
                unpack(format, 0, 0, 2);
            }
            if (en & 0x4) {
                unpack(format, 1, 2, 2);
            }
        }
        const bool bias =
            profile.needs_export_bias &&
            (color.number_format == 0 || color.number_format == 1 || color.number_format == 9) &&
            (color.data_format == 1 || color.data_format == 3 || color.data_format == 10);
        const auto attribute = static_cast<IR::Attribute>(target);
        for (u32 c = 0; c < 4; ++c) {
            const u32 select = color.swizzle[c];
            std::optional<IR::F32> source;
            // The swizzle is read per output channel. With selectors 6, 5, 4, 7, channel 0 takes
            // component 2 and channel 2 takes component 0, which swaps red and blue. A selector
            // outside 0, 1 and 4 to 7 leaves the channel with its own component.
            if (select >= 4 && select <= 7) {
                source = components[select - 4];
            } else if (select == 0 || select == 1) {
                // The zero and one selectors are constants, not components.
                source = ir.Imm32(select == 0 ? 0.0f : 1.0f);
            } else {
                source = components[c];
            }
            // A channel whose component wasn't exported is left unwritten. The constant selectors
            // always supply a value, so those channels are written whatever the enable bits say.
            if (!source) {
                continue;
            }
            IR::F32 value = IR::ApplyWriteNumberConversion(
                ir, *source, static_cast<AmdGpu::NumberConversion>(color.number_conversion));
            // Applied after the number conversion, to the value as it will be written, and so to
            // the constants of the swizzle as well.
            if (bias) {
                value = ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(0x37039605u)));
            }
            ir.SetAttribute(attribute, value, c);
        }
        return;
    }

    if (target == TargetDepth) {
        if (en == 0) {
            return;
        }
        const FragmentRuntimeInfo& fragment = runtime_info.fragment;
        const u32 format = fragment.z_export_format;
        if (!compressed) {
            // The instruction's enable bits are first cut down to the outputs the depth export
            // mask allows, and then to those the format carries. The compressed branch uses the
            // instruction's bits alone.
            const u32 mask = MaskFromExportFormat(format, en & fragment.depth_export_mask);
            for (u32 i = 0; i < 4; ++i) {
                if ((mask >> i) & 1) {
                    components[i] = read(i);
                }
            }
        } else {
            const AmdGpu::NumberFormat number_format = NumberFormatCompressed(format);
            if (en & 0x1) {
                unpack(number_format, 0, 0, 2);
            }
            if (en & 0x4) {
                // Only the low half of the second register is taken, as component 2, the sample
                // mask; its other half has no output.
                unpack(number_format, 1, 2, 1);
            }
        }
        static constexpr std::array<IR::Attribute, 4> depth_outputs{
            IR::Attribute::Depth, IR::Attribute::StencilRef, IR::Attribute::SampleMask,
            IR::Attribute::Null};
        // The fourth component has no output: like the null target, its write goes nowhere.
        for (u32 i = 0; i < 3; ++i) {
            if (components[i]) {
                ir.SetAttribute(depth_outputs[i], *components[i], 0);
            }
        }
        return;
    }

    ASSERT_MSG(!compressed, "Compressed exports only supported for render targets");
    const IR::Attribute attribute = static_cast<IR::Attribute>(target);
    if (attribute == IR::Attribute::Null) {
        // An export that only ends the shader's exports (the done bit): nothing is written.
        return;
    }
    // Looks at the software stage, because runtime_info.vertex describes a vertex program; for
    // other programs the flag stays false and ExportPosition drops nothing on its account.
    const bool tess_emulated =
        info.l_stage == SwStage::Vertex && runtime_info.vertex.tess_emulated_primitive != 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((en >> i) & 1) == 0) {
            continue;
        }
        const IR::F32 value = read(i);
        // Positions need the output map to give their components a meaning; the remaining targets
        // keep the component number as it is. Disabled components were skipped above, so a partial
        // export touches only its enabled ones.
        if (target >= 12 && target <= 15) {
            ExportPosition(ir, runtime_info.vertex.outputs, tess_emulated, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

} // namespace Shader::Gcn
