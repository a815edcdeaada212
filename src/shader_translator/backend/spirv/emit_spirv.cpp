/*
 * Turns one shader program in IR form into the words of a SPIR-V module. BuildModule drives it: it
 * marks image uses, creates the emit context, gives every block a label, walks the syntax list to
 * emit instructions and control flow, then declares the entry point, capabilities and float modes,
 * and at last fills in the phi operands. The steps share the EmitContext, which gathers the
 * module, the interface ids and the label each block ended in. IR blocks and instructions carry
 * their SPIR-V ids as definitions, so emission has to finish before the phis are patched. Requests
 * the device can't meet either end in a failed check or are logged and left undeclared.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <boost/container/small_vector.hpp>
#include "common/logging/log.h"
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Opcode;

// Narrows the types a phi may have to this list; a phi of another type, such as an 8-bit or 16-bit
// value, stops the build here instead of producing a module with an unexpected type.
Id PhiTypeId(EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
    case IR::Type::U32:
    case IR::Type::U64:
    case IR::Type::F32:
    case IR::Type::U32x2:
    case IR::Type::U32x3:
    case IR::Type::U32x4:
        return ctx.TypeId(type);
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

// Reserves the phi with its type and predecessor labels but no values, since a value coming round
// a loop's back edge may belong to an instruction not emitted yet. The labels stored here are the
// ones the blocks start with; PatchPhiNodes uses them as keys and swaps in the labels the blocks
// ended in.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const u32 count = inst->NumArgs();
    boost::container::small_vector<Id, 32> labels;
    for (u32 i = 0; i < count; ++i) {
        labels.push_back(Id{inst->PhiBlock(i)->Definition()});
    }
    return ctx.DeferredPhi(PhiTypeId(ctx, inst->Flags<IR::Type>()),
                            std::span<const Id>(labels.data(), labels.size()));
}

// Emits no instruction: the reference takes over the id of its argument. The argument must
// therefore have been emitted earlier, and a null id fails the check, as there is no deferred
// patching here like that for phis.
Id EmitConditionRef(EmitContext& ctx, IR::Inst* inst) {
    const Id id = ctx.Def(inst->Arg(0));
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

/// Logs a warning the first time the calling site reaches it in the process.
#define WARN_ONCE(...)                                                                             \
    do {                                                                                           \
        static std::once_flag once;                                                                \
        std::call_once(once, [&] { LOG_WARNING(Render_Vulkan, __VA_ARGS__); });                    \
    } while (0)

// Maps the runtime's input primitive codes to the execution mode a geometry shader must declare.
// Several codes share one mode, for instance 2 and 3 both give InputLines, and a code outside the
// list, such as 5, stops the build.
spv::ExecutionMode InputPrimitive(u32 primitive) {
    switch (primitive) {
    case 1:
        return spv::ExecutionMode::InputPoints;
    case 2:
    case 3:
        return spv::ExecutionMode::InputLines;
    case 4:
    case 6:
    case 17:
        return spv::ExecutionMode::Triangles;
    case 10:
        return spv::ExecutionMode::InputLinesAdjacency;
    case 12:
        return spv::ExecutionMode::InputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", primitive);
    }
}

// The numbering differs from that of InputPrimitive: 1 means points there but a line strip here,
// so the two codes can't be exchanged.
spv::ExecutionMode OutputPrimitive(u32 primitive) {
    switch (primitive) {
    case 0:
        return spv::ExecutionMode::OutputPoints;
    case 1:
        return spv::ExecutionMode::OutputLineStrip;
    case 2:
        return spv::ExecutionMode::OutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", primitive);
    }
}

spv::ExecutionMode TessPrimitive(u32 type) {
    switch (type) {
    case 0:
        return spv::ExecutionMode::Isolines;
    case 1:
        return spv::ExecutionMode::Triangles;
    case 2:
        return spv::ExecutionMode::Quads;
    default:
        UNREACHABLE_MSG("Tessellation primitive {}", "");
    }
}

// Code 1 is the one lossy case: it is logged and gets the same equal spacing as code 0, so the
// shader still builds but may subdivide differently.
spv::ExecutionMode TessSpacing(u32 partitioning) {
    switch (partitioning) {
    case 0:
        return spv::ExecutionMode::SpacingEqual;
    case 1:
        LOG_WARNING(Render_Vulkan, "Tessellation partitioning Pow2 has no Vulkan equivalent, "
                                   "falling back to SpacingEqual");
        return spv::ExecutionMode::SpacingEqual;
    case 2:
        return spv::ExecutionMode::SpacingFractionalOdd;
    case 3:
        return spv::ExecutionMode::SpacingFractionalEven;
    default:
        UNREACHABLE_MSG("Tessellation spacing {}", "");
    }
}

void DefineEntryPoint(EmitContext& ctx, Id main) {
    // The span handed on points into the braced list at the call, which lives until that whole
    // call expression ends, so it must not be kept for later use by this lambda.
    const auto mode = [&](spv::ExecutionMode m, std::initializer_list<u32> literals = {}) {
        ctx.AddExecutionMode(main, m, std::span<const u32>(literals.begin(), literals.size()));
    };
    spv::ExecutionModel model{};
    const RuntimeInfo& runtime = ctx.runtime_info;
    switch (ctx.l_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModel::Fragment;
        mode(ctx.profile.lower_left_origin ? spv::ExecutionMode::OriginLowerLeft
                                           : spv::ExecutionMode::OriginUpperLeft);
        if (ctx.info.has_discard) {
            ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
        }
        // SPIR-V requires DepthReplacing on a fragment shader that writes its depth built-in;
        // without it the written value has no defined effect.
        if (ctx.info.Stores(IR::Attribute::Depth)) {
            mode(spv::ExecutionMode::DepthReplacing);
        }
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModel::TessellationControl;
        ctx.AddCapability(spv::Capability::Tessellation);
        // The output patch size comes from the input patch for a passthrough hull shader and from
        // its thread count otherwise. With 3 input control points and a thread count of 4, a
        // passthrough declares 3 vertices and an ordinary hull shader 4.
        mode(spv::ExecutionMode::OutputVertices,
             {runtime.hull.IsPassthrough() ? runtime.hull.input_control_points
                                           : runtime.hull.thread_count});
        break;
    case SwStage::TessellationEval:
        model = spv::ExecutionModel::TessellationEvaluation;
        mode(TessPrimitive(runtime.tess_eval.tess_type));
        mode(TessSpacing(runtime.tess_eval.partitioning));
        // Every topology value other than 3 is declared clockwise, so a new counter-clockwise
        // value would have to be added to this test.
        mode(runtime.tess_eval.topology == 3 ? spv::ExecutionMode::VertexOrderCcw
                                             : spv::ExecutionMode::VertexOrderCw);
        break;
    case SwStage::Vertex:
        model = spv::ExecutionModel::Vertex;
        break;
    case SwStage::Geometry:
        model = spv::ExecutionModel::Geometry;
        mode(InputPrimitive(runtime.geometry.input_primitive));
        mode(OutputPrimitive(runtime.geometry.output_primitive));
        mode(spv::ExecutionMode::OutputVertices, {runtime.geometry.max_output_vertices});
        mode(spv::ExecutionMode::Invocations, {runtime.geometry.invocations});
        break;
    case SwStage::Compute: {
        model = spv::ExecutionModel::GLCompute;
        const auto& size = runtime.compute.workgroup_size;
        mode(spv::ExecutionMode::LocalSize, {size[0], size[1], size[2]});
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(ctx.stage));
    }
    // The interface list is read at this point, so an id that reaches ctx.interfaces later would
    // be absent from the entry point. That is why BuildModule calls this after the body has been
    // emitted.
    ctx.AddEntryPoint(model, main, "main",
                      std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
}

// Derives the capabilities and extensions from three sources: what the program info says the
// shader uses, what the profile says the device supports, and the stage. An emitter that starts to
// use a new kind of instruction needs its capability requested here or on its own path, or the
// module won't validate.
void SetupCapabilities(EmitContext& ctx) {
    using Cap = spv::Capability;
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    const auto caps = [&](std::initializer_list<Cap> list) {
        for (const Cap cap : list) {
            ctx.AddCapability(cap);
        }
    };
    caps({Cap::Image1D, Cap::Sampled1D, Cap::ImageQuery});
    // Needs both the use and the support, so a shader with a lod clamp on a device without min lod
    // is built without this capability and without a message from here.
    if (profile.supports_min_lod && info.uses_lod_clamp) {
        caps({Cap::MinLod});
    }
    caps({Cap::Int8, Cap::Int16, Cap::Int64, Cap::StorageBuffer8BitAccess,
          Cap::StorageBuffer16BitAccess});
    if (info.uses_fp16) {
        caps({Cap::Float16});
    }
    if (info.uses_fp64) {
        caps({Cap::Float64});
    }
    if (info.has_image_write) {
        caps({Cap::StorageImageExtendedFormats, Cap::StorageImageReadWithoutFormat,
              Cap::StorageImageWriteWithoutFormat});
        if (profile.supports_image_load_store_lod) {
            caps({Cap::ImageReadWriteLodAMD});
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
        }
    }
    if (info.has_image_gather) {
        caps({Cap::ImageGatherExtended});
    }
    // Use and support must match for the same kind of memory: a shader with image min/max on a
    // device that supports only the buffer form doesn't get the capability. For images,
    // MarkImageUses prepares the integer route in that case.
    if ((info.uses_image_float_min_max && profile.supports_image_fp32_atomic_min_max) ||
        (info.uses_buffer_float_min_max && profile.supports_buffer_fp32_atomic_min_max)) {
        caps({Cap::AtomicFloat32MinMaxEXT});
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
    }
    if (info.uses_lane_id) {
        caps({Cap::GroupNonUniform});
    }
    if (info.uses_quad_broadcast) {
        caps({Cap::GroupNonUniformQuad});
    }
    if (info.uses_shuffle) {
        caps({Cap::GroupNonUniformShuffle});
    }
    // Reading the subgroup less-than mask counts as ballot use, because SPIR-V puts that built-in
    // under the ballot capability even when no ballot instruction occurs.
    if (info.uses_group_ballot || info.Loads(IR::Attribute::SubgroupLtMask, 1)) {
        caps({Cap::GroupNonUniformBallot});
    }
    // A missing shader clock is only logged and the build goes on, unlike missing 64-bit atomics
    // further down, which fail a check.
    if (info.uses_clock) {
        if (profile.supports_shader_clock) {
            caps({Cap::ShaderClockKHR});
            ctx.AddExtension("SPV_KHR_shader_clock");
        } else {
            LOG_WARNING(Render_Recompiler,
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    const SwStage l_stage = ctx.l_stage;
    if (l_stage == SwStage::Geometry) {
        caps({Cap::Geometry});
    }
    if (l_stage == SwStage::Vertex) {
        caps({Cap::DrawParameters});
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
    }
    if (ctx.stage == HwStage::Fragment) {
        // The AMD extension wins when the device offers both ways of reading per-vertex inputs,
        // and the KHR barycentric capabilities are then left out. The sample shading test below
        // repeats this choice, so the two have to change together.
        if (profile.supports_explicit_vertex_parameter) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (profile.supports_fragment_barycentric) {
            caps({Cap::FragmentBarycentricKHR, Cap::InterpolationFunction});
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
        }
        const u32 input_addr = ctx.runtime_info.fragment.input_addr;
        // Sample rate shading is requested for any of three reasons: the sample index is read, bit
        // 0 or bit 4 of the input address mask is set, or per-sample smooth barycentrics are read
        // on the KHR path. A mask of 0x10 passes the test with 0x11, while 0x02 doesn't.
        if (info.Loads(IR::Attribute::SampleIndex, 1) || (input_addr & 0x11) != 0 ||
            (!profile.supports_explicit_vertex_parameter &&
             profile.supports_fragment_barycentric &&
             info.Loads(IR::Attribute::BaryCoordSmoothSample, 1))) {
            caps({Cap::SampleRateShading});
        }
        // In a fragment shader the layer is an input, and SPIR-V allows that built-in under the
        // Geometry capability, so it is requested although this is no geometry stage.
        if (info.Loads(IR::Attribute::RenderTargetIndex)) {
            caps({Cap::Geometry});
        }
        if (info.Stores(IR::Attribute::StencilRef, 1) && profile.supports_stencil_export) {
            caps({Cap::StencilExportEXT});
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
        }
    }
    // Geometry is left out on purpose of this flag: its own capability already covers writing the
    // layer, and writing the viewport index there comes under MultiViewport, requested separately
    // below.
    const bool pre_raster = l_stage == SwStage::TessellationControl ||
                            l_stage == SwStage::TessellationEval || l_stage == SwStage::Vertex;
    if (l_stage == SwStage::TessellationControl || l_stage == SwStage::TessellationEval) {
        caps({Cap::Tessellation});
    }
    if (pre_raster && info.Stores(IR::Attribute::RenderTargetIndex)) {
        caps({Cap::ShaderLayer});
    }
    if (pre_raster && info.Stores(IR::Attribute::ViewportIndex)) {
        caps({Cap::ShaderViewportIndex});
    }
    if (l_stage == SwStage::Geometry && info.Stores(IR::Attribute::ViewportIndex)) {
        caps({Cap::MultiViewport});
    }
    if (info.uses_dma) {
        caps({Cap::PhysicalStorageBufferAddresses});
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    }
    // Counts the types through which shared memory is accessed, one bit each. A mask of 0b0110 has
    // two bits set and asks for the explicit layout, which lets differently typed blocks overlay
    // the same workgroup memory; 0b0100 has one and needs no overlay.
    if (std::popcount(info.shared_types) >= 2 && profile.supports_workgroup_explicit_layout) {
        caps({Cap::WorkgroupMemoryExplicitLayoutKHR,
              Cap::WorkgroupMemoryExplicitLayout16BitAccessKHR});
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
    }
    if (info.uses_buffer_int64_atomics || info.uses_shared_int64_atomics) {
        // Each check reads as "if used, then supported", and buffer and shared memory are tested
        // apart, so support for one doesn't excuse the other. Both have to pass before the single
        // capability that covers them is requested.
        ASSERT_MSG(!info.uses_buffer_int64_atomics || profile.supports_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your Vulkan "
                   "instance does not advertise");
        ASSERT_MSG(!info.uses_shared_int64_atomics || profile.supports_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
        caps({Cap::Int64Atomics});
    }
}

// Declares how denormals are treated, first for 32-bit floats and then for 16-bit and 64-bit ones,
// which share one setting. A mode that can't be declared is logged and left to the driver's
// default, so the shader still builds with possibly different results for tiny values.
void SetupDenormFlushMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const auto mode = [&](spv::Capability cap, spv::ExecutionMode m, u32 width) {
        ctx.AddCapability(cap);
        ctx.AddExecutionMode(main, m, std::array{width});
    };
    const u32 f32_mode = ctx.runtime_info.fp_denorm_mode32;
    const u32 wide_mode = ctx.runtime_info.fp_denorm_mode16_64;
    if (f32_mode == 0) {
        if (profile.supports_denorm_flush_f32) {
            mode(spv::Capability::DenormFlushToZero, spv::ExecutionMode::DenormFlushToZero, 32);
        } else {
            WARN_ONCE("Float32 denorm flushing is not supported by the GPU");
        }
    } else {
        LOG_WARNING(Render_Vulkan, "Unknown FP denorm mode {}", f32_mode);
    }
    // A shader without 16-bit or 64-bit floats stops here, which also keeps it from logging
    // warnings about widths it doesn't use.
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    // With a 32-bit mode of 0, a wide mode of 3 and no independent modes, the 32-bit flush
    // declared above stays and the wide setting is dropped. Declaring both would ask for a
    // combination the device says it can't run.
    if (wide_mode != f32_mode && !profile.supports_independent_denorm_modes) {
        WARN_ONCE("Float32 and Float16/64 denorm modes are different but the GPU does not "
                  "support that");
        return;
    }
    if (wide_mode == 0) {
        if (profile.supports_denorm_flush_f16) {
            mode(spv::Capability::DenormFlushToZero, spv::ExecutionMode::DenormFlushToZero, 16);
        } else {
            WARN_ONCE("Float16 denorm flushing is not supported by the GPU");
        }
        if (profile.supports_denorm_flush_f64) {
            mode(spv::Capability::DenormFlushToZero, spv::ExecutionMode::DenormFlushToZero, 64);
        } else {
            WARN_ONCE("Float64 denorm flushing is not supported by the GPU");
        }
    } else if (wide_mode == 3) {
        if (profile.supports_denorm_preserve_f16) {
            mode(spv::Capability::DenormPreserve, spv::ExecutionMode::DenormPreserve, 16);
        } else {
            WARN_ONCE("Float16 denorm preserving is not supported by the GPU");
        }
        if (profile.supports_denorm_preserve_f64) {
            mode(spv::Capability::DenormPreserve, spv::ExecutionMode::DenormPreserve, 64);
        } else {
            WARN_ONCE("Float64 denorm preserving is not supported by the GPU");
        }
    } else {
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 denorm mode {}", wide_mode);
    }
}

std::string_view RoundModeName(u32 mode) {
    constexpr std::array<std::string_view, 4> names{"NearestEven", "PlusInf", "MinInf", "ToZero"};
    // Codes of 4 and up give an empty name rather than reading past the array, so a bad mode still
    // reaches the log.
    return mode < names.size() ? names[mode] : std::string_view{};
}

// Only rounding toward zero is ever declared. Nearest-even is left undeclared, and the two
// infinity modes have no execution mode in the float controls extension, so they are logged by
// name: mode 2 is reported as MinInf.
void SetupRoundingMode(EmitContext& ctx, Id main) {
    constexpr u32 NearestEven = 0;
    constexpr u32 ToZero = 3;
    const Profile& profile = ctx.profile;
    const auto rtz = [&](u32 width) {
        ctx.AddCapability(spv::Capability::RoundingModeRTZ);
        ctx.AddExecutionMode(main, spv::ExecutionMode::RoundingModeRTZ, std::array{width});
    };
    const u32 f32_mode = ctx.runtime_info.fp_round_mode32;
    const u32 wide_mode = ctx.runtime_info.fp_round_mode16_64;
    if (f32_mode == ToZero) {
        if (profile.supports_round_to_zero_f32) {
            rtz(32);
        } else {
            WARN_ONCE("Float32 rounding to zero is not supported by the GPU");
        }
    } else if (f32_mode != NearestEven) {
        LOG_WARNING(Render_Vulkan, "Unimplemented FP rounding mode {}", RoundModeName(f32_mode));
    }
    if (!ctx.info.uses_fp16 && !ctx.info.uses_fp64) {
        return;
    }
    // Follows the rule of the denormal setup: a 32-bit mode of 0 with a wide mode of 3 on a device
    // without independent modes leaves the 16-bit and 64-bit rounding undeclared.
    if (wide_mode != f32_mode && !profile.supports_independent_rounding_modes) {
        WARN_ONCE("Float32 and Float16/64 rounding modes are different but the GPU does not "
                  "support that");
        return;
    }
    if (wide_mode == ToZero) {
        if (ctx.info.uses_fp16) {
            if (profile.supports_round_to_zero_f16) {
                rtz(16);
            } else {
                WARN_ONCE("Float16 rounding to zero is not supported by the GPU");
            }
        }
        if (ctx.info.uses_fp64) {
            if (profile.supports_round_to_zero_f64) {
                rtz(64);
            } else {
                WARN_ONCE("Float64 rounding to zero is not supported by the GPU");
            }
        }
    } else if (wide_mode != NearestEven) {
        LOG_WARNING(Render_Vulkan, "Unknown Float16/64 rounding mode {}", wide_mode);
    }
}

void SetupSignedZeroInfNanPreserve(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    // One capability serves all three widths, so support for any of them is enough to request it;
    // the execution modes below are then declared width by width.
    if (profile.supports_signed_zero_inf_nan_preserve_f16 ||
        profile.supports_signed_zero_inf_nan_preserve_f32 ||
        profile.supports_signed_zero_inf_nan_preserve_f64) {
        ctx.AddCapability(spv::Capability::SignedZeroInfNanPreserve);
    }
    const auto preserve = [&](u32 width) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::SignedZeroInfNanPreserve,
                             std::array{width});
    };
    // The 32-bit width isn't tied to a usage flag, unlike the 16-bit and 64-bit ones below, which
    // are skipped when the shader doesn't use them.
    if (profile.supports_signed_zero_inf_nan_preserve_f32) {
        preserve(32);
    } else {
        WARN_ONCE("Float32 signed zero/inf/nan preserve mode is not supported by the GPU");
    }
    if (ctx.info.uses_fp16) {
        if (profile.supports_signed_zero_inf_nan_preserve_f16) {
            preserve(16);
        } else {
            WARN_ONCE("Float16 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
    if (ctx.info.uses_fp64) {
        if (profile.supports_signed_zero_inf_nan_preserve_f64) {
            preserve(64);
        } else {
            WARN_ONCE("Float64 signed zero/inf/nan preserve mode is not supported by the GPU");
        }
    }
}

void SetupFloatControls(EmitContext& ctx, Id main) {
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, main);
    SetupRoundingMode(ctx, main);
    SetupSignedZeroInfNanPreserve(ctx, main);
}

/// A check that failed with only its first line ("Assertion Failed!\n") gets the IR opcode
/// it was emitting, so that the report says what failed and not only where.
void NameBareReport(Common::AssertFailure& failure, Opcode op) {
    const std::string_view message = failure.Message();
    // True when something follows the first newline, meaning the report already has its own text.
    // "Assertion Failed!\n" has its newline at index 17 and a size of 18, so 17 + 1 equals the
    // size and the name is added. A non-empty message with no newline is left as it is, because
    // npos + 1 wraps to 0.
    if (message.find('\n') + 1 != message.size()) {
        return;
    }
    const std::string text = fmt::format("while emitting {}", IR::NameOf(op));
    // Cuts the added text so that it and the terminating zero fit in the fixed buffer. The
    // subtraction is unsigned, so it relies on the message being at least one character shorter
    // than the buffer.
    const std::size_t size = std::min(text.size(), failure.text.size() - 1 - message.size());
    std::memcpy(failure.text.data() + message.size(), text.data(), size);
    failure.text[message.size() + size] = '\0';
}

// Walks the structured program in order and writes blocks and branches. current_block is set while
// the last thing emitted was a block still lacking its terminator, and every control node clears
// it, since SPIR-V wants exactly one terminator at the end of each block.
void EmitSyntaxList(EmitContext& ctx, IR::Program& program) {
    IR::Block* current_block = nullptr;
    const auto label_of = [](const IR::Block* block) { return Id{block->Definition()}; };
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case IR::AbstractSyntaxNode::Type::Block: {
            IR::Block* const block = node.data.block;
            // Two blocks in a row have no control node between them, so the first is closed with a
            // plain branch to the second.
            if (current_block) {
                ctx.OpBranch(label_of(block));
            }
            current_block = block;
            ctx.current_label = ctx.AddLabel(label_of(block));
            for (IR::Inst& inst : *block) {
                try {
                    EmitInst(ctx, &inst);
                } catch (Common::AssertFailure& failure) {
                    NameBareReport(failure, inst.GetOpcode());
                    throw;
                }
            }
            // An emitter may open further SPIR-V blocks inside one IR block, so the current label
            // can differ from the starting one. If a block starts at label 12 and ends in 20, the
            // entry 12 to 20 lets PatchPhiNodes name 20 as the predecessor, as SPIR-V demands the
            // block that really branches.
            ctx.block_end_labels[block->Definition()] = ctx.current_label;
            // Skips the reset after the switch, so the block stays open for the node that follows.
            continue;
        }
        case IR::AbstractSyntaxNode::Type::If:
            // The merge instruction must come directly before the conditional branch, so nothing
            // may be emitted between the two. A false condition goes straight to the merge block.
            ctx.OpSelectionMerge(label_of(node.data.if_node.merge),
                                 spv::SelectionControlMask::MaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond),
                                    label_of(node.data.if_node.body),
                                    label_of(node.data.if_node.merge));
            break;
        case IR::AbstractSyntaxNode::Type::EndIf:
            // When the body already ended in a terminator, such as a return, no block is open and
            // a second branch would be invalid.
            if (current_block) {
                ctx.OpBranch(label_of(node.data.end_if.merge));
            }
            break;
        case IR::AbstractSyntaxNode::Type::Loop:
            ctx.OpLoopMerge(label_of(node.data.loop.merge),
                            label_of(node.data.loop.continue_block),
                            spv::LoopControlMask::MaskNone);
            ctx.OpBranch(label_of(node.data.loop.body));
            break;
        case IR::AbstractSyntaxNode::Type::Repeat:
            // Closes the loop: a true condition takes the back edge to the header, a false one
            // leaves through the merge block.
            ctx.OpBranchConditional(ctx.Def(node.data.repeat.cond),
                                    label_of(node.data.repeat.loop_header),
                                    label_of(node.data.repeat.merge));
            break;
        case IR::AbstractSyntaxNode::Type::Break:
            // The sense is the reverse of Repeat: here a true condition leaves the loop and a
            // false one goes on at the skip block.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    label_of(node.data.break_node.merge),
                                    label_of(node.data.break_node.skip));
            break;
        case IR::AbstractSyntaxNode::Type::Return:
            ctx.OpReturn();
            break;
        case IR::AbstractSyntaxNode::Type::Unreachable:
            ctx.OpUnreachable();
            break;
        default:
            UNREACHABLE_MSG("Syntax node kind {}", static_cast<u32>(node.type));
        }
        current_block = nullptr;
    }
}

} // namespace

// Emits one IR instruction. Opcodes handled directly here store the resulting id as the
// instruction's definition, which later users refer to; the rest are offered to the emitters for
// each instruction group.
void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    const Opcode op = inst->GetOpcode();
    const auto define = [inst](Id id) { inst->SetDefinition(id.value); };
    switch (op) {
    case Opcode::Phi:
        return define(EmitPhi(ctx, inst));
    case Opcode::Void:
        return;
    case Opcode::ConditionRef:
        return define(EmitConditionRef(ctx, inst));
    case Opcode::UndefU1:
        return define(ctx.Undef(ctx.U1[1]));
    case Opcode::UndefU8:
        return define(ctx.Undef(ctx.U8));
    case Opcode::UndefU16:
        return define(ctx.Undef(ctx.U16));
    case Opcode::UndefU32:
        return define(ctx.Undef(ctx.U32[1]));
    case Opcode::UndefU32x2:
        return define(ctx.Undef(ctx.U32[2]));
    case Opcode::UndefU32x3:
        return define(ctx.Undef(ctx.U32[3]));
    case Opcode::UndefU32x4:
        return define(ctx.Undef(ctx.U32[4]));
    case Opcode::UndefF32:
        return define(ctx.Undef(ctx.F32[1]));
    case Opcode::UndefU64:
        return define(ctx.Undef(ctx.U64));
    // Register and flag accesses have no SPIR-V form here, so they must have been rewritten into
    // plain values before the program reaches this backend.
    case Opcode::GetScalarRegister:
    case Opcode::SetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::SetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::SetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::SetGotoVariable:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVcc:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::GetM0:
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVcc:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
        UNREACHABLE_MSG("Unreachable instruction");
    default:
        // The emitters are tried in turn and the first to return true ends the search through
        // short-circuiting. An emitter must return false for an opcode it doesn't handle, or the
        // later ones would not be asked and the instruction would be lost.
        if (EmitIntegerInst(ctx, inst) || EmitBufferInst(ctx, inst) ||
            EmitSharedMemoryInst(ctx, inst) || EmitWarpInst(ctx, inst) ||
            EmitProgramControlInst(ctx, inst) || EmitCompositeInst(ctx, inst) ||
            EmitFloatInst(ctx, inst) || EmitContextInst(ctx, inst) || EmitImageInst(ctx, inst)) {
            return;
        }
        // The range is tested before the name is looked up, so a corrupt opcode is reported by its
        // number.
        if (static_cast<u32>(op) >= IR::NumOpcodes) {
            UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(op));
        }
        UNREACHABLE_MSG("{} has no SPIR-V emitter yet", IR::NameOf(op));
    }
}

// Supplies the values of the deferred phis once every instruction has its id. The callback gets no
// phi, only an operand number, so a cursor walks the IR phis alongside; this works only if
// program.blocks lists them in the order in which they were emitted.
void PatchPhiNodes(IR::Program& program, EmitContext& ctx) {
    if (program.blocks.empty()) {
        return;
    }
    std::size_t block_index = 0;
    IR::Block* block = program.blocks[0];
    auto cursor = block->begin();
    ctx.PatchDeferredPhis([&](std::size_t pair, Id stored_label) {
        // Operand 0 marks the start of the next phi. The cursor steps on first, even on the very
        // first call, which relies on the first block not starting with a phi; that block is the
        // function's entry and can't be branched to.
        if (pair == 0) {
            if (cursor != block->end()) {
                ++cursor;
            }
            // Moves to the next block on reaching the end or a non-phi, so the phis of a block
            // must stand together at its start. With two phis in block 1, the first two starts
            // find them and the third goes on searching from block 2. Empty blocks are passed over
            // too.
            while (cursor == block->end() || cursor->GetOpcode() != Opcode::Phi) {
                ASSERT_MSG(block_index + 1 < program.blocks.size(),
                           "more deferred phis than IR phis");
                block = program.blocks[++block_index];
                cursor = block->begin();
            }
        }
        ASSERT(cursor != block->end());
        const auto end = ctx.block_end_labels.find(stored_label.value);
        ASSERT_MSG(end != ctx.block_end_labels.end(), "phi predecessor {} was never emitted",
                   stored_label.value);
        return Shader::Spirv::Module::PhiOperand{ctx.Def(cursor->Arg(static_cast<u32>(pair))),
                                                 end->second};
    });
}

namespace {

/// Marks the images by their uses, before the context declares them. The storage images the
/// shader reads are marked as such. Without the device's float image atomics, float minimum and
/// maximum run as integer atomics on the texel bits: the images they reach are marked for
/// unsigned texels (the context keeps the mark only on 32-bit float images).
void MarkImageUses(const Profile& profile, IR::Program& program) {
    Info& info = *program.info;
    // Both marks are cleared first, so building again from the same program doesn't inherit marks
    // made for another profile.
    for (ImageResource& image : info.images) {
        image.needs_r32_uint_view = 0;
        image.is_storage_read = 0;
    }
    for (IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ImageRead) {
                continue;
            }
            const IR::Value& handle = inst.Arg(0);
            if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
                continue;
            }
            // The image index is the low 16 bits of the handle: 0x00030002 gives index 2. An index
            // beyond the image list is ignored here.
            const u32 index = handle.U32() & 0xFFFF;
            // Reads of an image that the shader doesn't also write get no mark.
            if (index < info.images.size() && info.images[index].is_written != 0) {
                info.images[index].is_storage_read = 1;
            }
        }
    }
    // This return must stay after the loop above, because storage reads are marked whatever the
    // device supports.
    if (profile.supports_image_fp32_atomic_min_max) {
        return;
    }
    for (IR::Block* block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (op != Opcode::ImageAtomicFMin32 && op != Opcode::ImageAtomicFMax32) {
                continue;
            }
            const IR::Value& handle = inst.Arg(0);
            if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
                continue; // the emitter reports it
            }
            const u32 index = handle.U32() & 0xFFFF;
            if (index < info.images.size()) {
                info.images[index].needs_r32_uint_view = 1;
            }
        }
    }
}

} // namespace

// Builds the module for one stage. The counters in bindings are taken by reference and carry on
// from stage to stage, so the stages of a pipeline have to be built with the same object and in a
// fixed order to get the same numbers again.
std::vector<u32> BuildModule(const Profile& profile, const RuntimeInfo& runtime_info,
                             IR::Program& program, Bindings& bindings) {
    MarkImageUses(profile, program);
    EmitContext ctx{profile, runtime_info, *program.info, bindings};
    const Id main = ctx.Function(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                 ctx.TypeFunction(ctx.void_id));
    // Every block gets its label before any code is emitted, because branches and phis can name
    // blocks that come later, such as a merge block. The label stays the block's definition and is
    // also the key into block_end_labels.
    for (IR::Block* block : program.blocks) {
        block->SetDefinition(ctx.ForwardLabel().value);
    }
    EmitSyntaxList(ctx, program);
    ctx.FunctionEnd();
    DefineEntryPoint(ctx, main);
    SetupCapabilities(ctx);
    SetupFloatControls(ctx, main);
    // Has to come after the whole body, when the values and the end labels are known, and before
    // Assemble, which turns the module into its final words.
    PatchPhiNodes(program, ctx);
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
