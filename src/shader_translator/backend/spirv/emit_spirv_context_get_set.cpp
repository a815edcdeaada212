/*
 * Translates the IR's access to a shader's surroundings: user data, constants, stage inputs and
 * outputs, patch constants and tessellation attribute arrays. EmitContextInst is the entry; it
 * unpacks the arguments and calls one emitter per opcode, then records the id of those that yield
 * a value. The emitters do little more than pick a variable that the EmitContext holds for the
 * current stage and load or store through it. A variable is null when the stage did not declare
 * it, so its id is checked before use in most paths. Attributes travel as 32-bit floats, and
 * integer variables are reached through bit casts.
 */
#include <array>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/backend/spirv/emit_spirv_instructions.h"
#include "shader_translator/backend/spirv/emit_spirv_memory.h"
#include "shader_translator/ir/inst_info.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;
using IR::Opcode;

// The register's number is used directly as the dword index into the flat buffer, so the user data
// has to occupy its first words in register order. The result is also named, for instance ud_3 for
// register 3, to make a disassembly readable.
Id EmitGetUserData(EmitContext& ctx, IR::ScalarReg reg) {
    const u32 index = static_cast<u32>(reg);
    const Id value = ctx.FlatbufferLoad(ctx.Constant(ctx.U32[1], index));
    ctx.Name(value, fmt::format("ud_{}", index));
    return value;
}

// Tries three sources in turn: the copy in the flat buffer, guest memory through a helper
// function, and finally the constant 0.
Id EmitReadConst(EmitContext& ctx, IR::Inst* inst) {
    const u64 flags = inst->Flags();
    // The flags say whether a slot was assigned, and the slot is then a plain dword index, so the
    // instruction's own arguments are not needed.
    if (IR::HasFlatbufSlot(flags)) {
        return ctx.FlatbufferLoad(ctx.Constant(ctx.U32[1], IR::FlatbufSlot(flags)));
    }
    // Without a copy in the flat buffer the constant is read through its guest address, when
    // direct memory access is on and the shader was given the page table for it.
    if (ctx.read_const_dynamic && ctx.profile.direct_memory_access) {
        return ctx.OpFunctionCall(ctx.U32[1], ctx.read_const_dynamic,
                                  std::array{ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1))});
    }
    // Otherwise it reads 0 rather than an unrelated user-data word.
    if (!ctx.warned_slotless_read_const) {
        ctx.warned_slotless_read_const = true;
        LOG_WARNING(Render_Recompiler,
                    "Shader {:#x} reads a constant that has no flat-buffer copy; it reads 0",
                    ctx.info.pgm_hash);
    }
    return ctx.const_u32_zero;
}

// The index argument counts dwords, as the 32-bit view does, so it is passed on without scaling.
Id EmitReadConstBuffer(EmitContext& ctx, IR::Inst* inst) {
    BufferDefinition& buffer = ctx.Buffer(inst->Arg(0));
    const BufferView& view = ViewOf(buffer, ViewWidth::U32);
    const Id index = BufferIndex(ctx, buffer, ViewWidth::U32, ctx.Def(inst->Arg(1)));
    return ctx.OpLoad(ctx.U32[1], BufferPointer(ctx, view, ctx.const_u32_zero, index));
}

// Returns the component as a number known at translation time; the limit is the component count of
// the input, so 4 allows 0 to 3.
u32 Component(const IR::Value& value, u32 limit) {
    return LiteralOperand(value, limit, [limit](u32) {
        UNREACHABLE_MSG("Attribute component of a {}-component input", limit);
    });
}

/// A vertex index of a per-vertex read: an immediate below the vertex count.
u32 VertexNumber(const IR::Value& value, u32 limit) {
    return LiteralOperand(value, limit, [limit](u32 number) {
        UNREACHABLE_MSG("Vertex {} of a {}-vertex input", number, limit);
    });
}

// Reads the inputs that are integers by nature. An attribute that the current stage does not offer
// leaves the switch and reaches the report at the end, as does one that is not listed.
Id EmitGetAttributeU32(EmitContext& ctx, Attribute attribute, const IR::Value& component) {
    const auto load = [&](Id input) {
        if (!input) {
            UNREACHABLE_MSG("Read U32 attribute {}", attribute);
        }
        return ctx.OpLoad(ctx.U32[1], input);
    };
    // Loads the whole three-component input and extracts one part, which has to be a literal below
    // 3.
    const auto vector_part = [&](Id input) {
        return ctx.OpCompositeExtract(ctx.U32[1], ctx.OpLoad(ctx.U32[3], input),
                                      std::array{Component(component, 3)});
    };
    // For inputs that are arrays or vectors: only the selected word is loaded, through a chain
    // that steps to it.
    const auto element = [&](Id input, u32 c) {
        if (!input) {
            UNREACHABLE_MSG("Read U32 attribute {}", attribute);
        }
        return ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(ctx.input_u32, input,
                                                        std::array{ctx.Constant(ctx.U32[1], c)}));
    };
    const bool compute = ctx.l_stage == SwStage::Compute;
    const bool control = ctx.l_stage == SwStage::TessellationControl;
    switch (attribute) {
    case Attribute::RenderTargetIndex:
        return load(ctx.layer);
    case Attribute::VertexId:
        return load(ctx.vertex_index);
    case Attribute::PrimitiveId:
        return load(ctx.primitive_id);
    case Attribute::InstanceId:
        return load(ctx.instance_index);
    case Attribute::SampleIndex:
        // Without the sample-id input (one sample, or shaded per pixel) every lane is sample 0.
        return ctx.sample_id ? load(ctx.sample_id) : ctx.const_u32_zero;
    // The three compute inputs below are asked for through accessors and not read from a field.
    // The stage is tested first, so that another stage never calls them.
    case Attribute::WorkgroupId:
        if (compute) {
            return vector_part(ctx.WorkgroupIdInput());
        }
        break;
    case Attribute::WorkgroupIndex:
        if (compute) {
            // This accessor already gives the value, unlike the input accessors beside it, which
            // give a variable to load from.
            return ctx.WorkgroupIndex();
        }
        break;
    case Attribute::LocalInvocationId:
        if (compute) {
            return vector_part(ctx.LocalInvocationIdInput());
        }
        break;
    case Attribute::LocalInvocationIndex:
        if (compute) {
            return ctx.OpLoad(ctx.U32[1], ctx.LocalInvocationIndexInput());
        }
        break;
    case Attribute::InvocationId:
        // Invocation numbers exist only in geometry and tessellation control stages; elsewhere the
        // attribute is a translation error.
        ASSERT(ctx.l_stage == SwStage::Geometry || control);
        return load(ctx.invocation_id);
    case Attribute::PatchVertices:
        ASSERT(control);
        return load(ctx.patch_vertices);
    case Attribute::PackedHullInvocationInfo:
        ASSERT(control);
        // A passthrough hull gets 0 for this word, without looking at the invocation.
        if (ctx.runtime_info.hull.IsPassthrough()) {
            return ctx.const_u32_zero;
        }
        // The invocation number starts at bit 8 of the packed word and the rest stays 0:
        // invocation 3 gives 0x300.
        return ctx.OpShiftLeftLogical(ctx.U32[1], load(ctx.invocation_id),
                                      ctx.Constant(ctx.U32[1], 8));
    case Attribute::SampleMask:
        // The sample mask is an array of 32-bit words; the first one covers samples 0 to 31.
        return element(ctx.sample_mask_in, 0);
    case Attribute::SubgroupLtMask:
        // The mask has four words of 32 invocations each, and the component chooses the word.
        return element(ctx.SubgroupLtMaskInput(), Component(component, 4));
    case Attribute::BaseVertex:
        return load(ctx.base_vertex);
    case Attribute::BaseInstance:
        return load(ctx.base_instance);
    default:
        break;
    }
    UNREACHABLE_MSG("Read U32 attribute {}", attribute);
}

// Reads one component of an interpolated or per-vertex parameter. The record decides the path:
// values loaded in advance, an array indexed by vertex, a vector, or a lone scalar. The attribute
// must be a parameter, because its distance from Param0 indexes the table.
Id EmitGetParam(EmitContext& ctx, Attribute attribute, u32 c, const IR::Value& vertex) {
    const InterfaceAttribute& record =
        ctx.input_params[static_cast<u32>(attribute) - static_cast<u32>(Attribute::Param0)];
    // An empty first id marks a parameter that this shader did not declare.
    if (!record.id[0]) {
        UNREACHABLE_MSG("Read attribute {}", attribute);
    }
    Id value{};
    if (record.is_per_vertex) {
        ASSERT(record.num_components >= 2);
        // Loaded values and the per-vertex arrays hold the triangle's three vertices (or the
        // geometry stage's input vertices).
        const u32 limit = ctx.l_stage == SwStage::Geometry
                              ? NumVertices(ctx.runtime_info.geometry.input_primitive)
                              : 3;
        // The vertex is checked against the primitive's vertex count, since it indexes either the
        // record's ids or the outer dimension of the array.
        const u32 v = VertexNumber(vertex, limit);
        if (record.is_loaded) {
            // Here the record holds one loaded vector per vertex, not a variable, so the component
            // is extracted and no pointer is involved.
            value = ctx.OpCompositeExtract(record.component_type, record.id[v], std::array{c});
        } else {
            // The chain goes to the vertex first and then to the component, following the array of
            // vectors.
            value = ctx.OpLoad(record.component_type,
                               ctx.OpAccessChain(record.pointer_type, record.id[0],
                                                 std::array{ctx.Constant(ctx.U32[1], v),
                                                            ctx.Constant(ctx.U32[1], c)}));
        }
    } else {
        // Values loaded in advance exist only for per-vertex parameters; taking such an id for a
        // pointer here would produce an invalid load.
        ASSERT(!record.is_loaded);
        // A scalar variable has nothing to index, so it is loaded as a whole.
        if (record.num_components < 2) {
            value = ctx.OpLoad(record.component_type, record.id[0]);
        } else {
            value = ctx.OpLoad(record.component_type,
                               ctx.OpAccessChain(record.pointer_type, record.id[0],
                                                 std::array{ctx.Constant(ctx.U32[1], c)}));
        }
    }
    // The IR treats the parameter as a float whatever its declared type. Integer inputs keep their
    // bits: an integer 1 arrives as the pattern 0x00000001, not as 1.0.
    return record.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
}

// Reads float inputs. Parameters go to EmitGetParam; for the rest, the barycentric cases depend on
// whether the device offers explicit vertex parameters, which changes both the size of the vector
// and the place of the weights in it.
Id EmitGetAttribute(EmitContext& ctx, Attribute attribute, const IR::Value& component,
                    const IR::Value& vertex) {
    if (IR::IsParam(attribute)) {
        const InterfaceAttribute& record =
            ctx.input_params[static_cast<u32>(attribute) - static_cast<u32>(Attribute::Param0)];
        // The limit is at least 1, so an undeclared parameter with no components gets past this
        // check for component 0 and is reported as a missing attribute instead.
        return EmitGetParam(ctx, attribute, Component(component, std::max(record.num_components, 1u)),
                            vertex);
    }
    const bool amd = ctx.profile.supports_explicit_vertex_parameter;
    const Id f32 = ctx.F32[1];
    const auto need = [&](Id var) {
        if (!var) {
            UNREACHABLE_MSG("Read attribute {}", attribute);
        }
        return var;
    };
    // One component of an input vector of `count` components.
    const auto element = [&](Id var, u32 c, u32 count) {
        need(var);
        if (c >= count) {
            UNREACHABLE_MSG("Attribute component of a {}-component input", count);
        }
        return ctx.OpLoad(f32, ctx.OpAccessChain(ctx.input_f32, var,
                                                 std::array{ctx.Constant(ctx.U32[1], c)}));
    };
    // The device's barycentric vector has vertex 0's weight in front of the two the GPU gives.
    const auto khr_part = [&](Id vector, u32 c) {
        // Component 0 maps to weight 1 and component 1 to weight 2. Component 2 would map past the
        // end and is rejected.
        if (c + 1 >= 3) {
            UNREACHABLE_MSG("Attribute component of a {}-component input", 2);
        }
        return ctx.OpCompositeExtract(f32, vector, std::array{c + 1});
    };
    // No useful limit applies yet, because the inputs differ in size; each case that uses the
    // component checks it itself.
    const u32 c = Component(component, ~0u);
    switch (attribute) {
    case Attribute::Position0: {
        ASSERT(ctx.l_stage == SwStage::Geometry);
        // Geometry inputs are arrays with one entry per vertex of the input primitive, so the
        // primitive type sets the range.
        const u32 v = VertexNumber(vertex, NumVertices(ctx.runtime_info.geometry.input_primitive));
        if (c >= 4) {
            UNREACHABLE_MSG("Attribute component of a {}-component input", 4);
        }
        // The chain selects the vertex, then member 0 of its built-in block, which is the
        // position, then the component.
        return ctx.OpLoad(f32, ctx.OpAccessChain(ctx.input_f32, need(ctx.gl_in),
                                                 std::array{ctx.Constant(ctx.U32[1], v),
                                                            ctx.const_u32_zero,
                                                            ctx.Constant(ctx.U32[1], c)}));
    }
    case Attribute::FragCoord:
        return element(ctx.frag_coord, c, 4);
    case Attribute::BaryCoordNoPersp:
        if (amd) {
            return element(ctx.bary_coord_no_persp, c, 2);
        }
        return khr_part(ctx.OpLoad(ctx.F32[3], need(ctx.bary_coord_no_persp)), c);
    case Attribute::BaryCoordNoPerspSample:
        if (amd) {
            return element(ctx.bary_coord_no_persp_sample, c, 2);
        }
        return khr_part(ctx.OpLoad(ctx.F32[3], need(ctx.bary_coord_no_persp_sample)), c);
    case Attribute::BaryCoordSmooth:
        if (amd) {
            return element(ctx.bary_coord_smooth, c, 2);
        }
        return khr_part(ctx.OpLoad(ctx.F32[3], need(ctx.bary_coord)), c);
    case Attribute::BaryCoordSmoothCentroid:
        if (amd) {
            return element(ctx.bary_coord_smooth_centroid, c, 2);
        }
        // The interpolation function takes the input variable itself, not a loaded value, because
        // it evaluates the input anew at the centroid.
        return khr_part(ctx.OpGlslInterpolateAtCentroid(ctx.F32[3], need(ctx.bary_coord)), c);
    case Attribute::BaryCoordSmoothSample:
        if (amd) {
            return element(ctx.bary_coord_smooth_sample, c, 2);
        }
        // Interpolating at a sample needs its number. Without the sample-id input, the ordinary
        // load below is used.
        if (ctx.sample_id) {
            return khr_part(ctx.OpGlslInterpolateAtSample(ctx.F32[3], need(ctx.bary_coord),
                                                          ctx.OpLoad(ctx.U32[1], ctx.sample_id)),
                            c);
        }
        return khr_part(ctx.OpLoad(ctx.F32[3], need(ctx.bary_coord)), c);
    case Attribute::BaryCoordPullModel: {
        ASSERT_MSG(c <= 2, "Invalid BaryCoordPullModel component {}", c);
        if (amd) {
            return element(ctx.bary_coord_pull_model, c, 3);
        }
        // The pull model is (1/i, 1/j, 1/w) of the fragment: the weights divided by w.
        const Id w = element(ctx.frag_coord, 3, 4);
        if (c == 2) {
            return w;
        }
        const Id weights = ctx.OpLoad(ctx.F32[3], need(ctx.bary_coord));
        return ctx.OpFMul(f32, ctx.OpCompositeExtract(f32, weights, std::array{c + 1}), w);
    }
    case Attribute::TessellationEvaluationPointU:
        // These two attributes name their axis themselves, so the component argument plays no part
        // in the choice.
        return element(ctx.tess_coord, 0, 3);
    case Attribute::TessellationEvaluationPointV:
        return element(ctx.tess_coord, 1, 3);
    default:
        break;
    }
    UNREACHABLE_MSG("Read attribute {}", attribute);
}

Id EmitGetAttributeU1(EmitContext& ctx, Attribute attribute, const IR::Value& vertex) {
    // Only an immediate vertex other than 0 trips this; an index that is not an immediate 32-bit
    // number passes.
    ASSERT(!vertex.IsImmediate() || vertex.Type() != IR::Type::U32 || vertex.U32() == 0);
    Id var{};
    if (attribute == Attribute::IsFrontFace) {
        var = ctx.front_facing;
    } else if (attribute == Attribute::IsHelperInvocation) {
        var = ctx.helper_invocation;
    } else {
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attribute);
    }
    if (!var) {
        UNREACHABLE_MSG("Unsupported U1 attribute {}", attribute);
    }
    return ctx.OpLoad(ctx.U1[1], var);
}

// Writes one component of an output. The value comes as a float; outputs of integer type get its
// bits through a cast. Colour targets and parameters are described by records, the remaining
// outputs by fields of the context.
void EmitSetAttribute(EmitContext& ctx, Attribute attribute, Id value,
                      const IR::Value& component) {
    const auto need = [&](Id var) {
        if (!var) {
            UNREACHABLE_MSG("Write attribute {}", attribute);
        }
        return var;
    };
    const auto constant = [&](u32 c) { return ctx.Constant(ctx.U32[1], c); };
    const auto element = [&](Id pointer, Id var, u32 limit) {
        return ctx.OpAccessChain(pointer, need(var), std::array{constant(Component(component, limit))});
    };
    // A record with one component is a scalar, and its id is the pointer itself; chaining into it
    // would be invalid. In that case the component argument is not examined.
    const auto store_record = [&](const InterfaceAttribute& record, Id x) {
        need(record.id[0]);
        ASSERT(record.num_components >= 1);
        const Id pointer = record.num_components == 1
                               ? record.id[0]
                               : element(record.pointer_type, record.id[0], record.num_components);
        ctx.OpStore(pointer, record.is_integer ? ctx.OpBitcast(record.component_type, x) : x);
    };
    const u32 a = static_cast<u32>(attribute);
    if (IR::IsMrt(attribute)) {
        // The colour target's attribute value is used directly as its index, so the targets have
        // to be numbered from 0.
        Id x = value;
        // The blend the guest asked for squares the colour, which the host blend cannot.
        const bool square = (ctx.runtime_info.fragment.color_buffers[a] >> 17) & 1;
        // Components 0 to 2 are the colour; component 3, alpha, is written without squaring.
        if (square && Component(component, 4) <= 2) {
            x = ctx.OpFMul(ctx.F32[1], x, x);
        }
        store_record(ctx.frag_outputs[a], x);
        return;
    }
    if (IR::IsParam(attribute)) {
        const u32 n = a - static_cast<u32>(Attribute::Param0);
        // This asks for the hardware stage, not the logical one: a shader running as the local
        // stage hands its outputs to tessellation, so it uses the array and not the parameter
        // records.
        if (ctx.stage == HwStage::Local) {
            // The control stage reads the vertex's attributes from one array.
            const u32 c = Component(component, 4);
            const Id pointer = ctx.TypePointer(spv::StorageClass::Output, ctx.F32[1]);
            ctx.OpStore(ctx.OpAccessChain(pointer, need(ctx.out_attrs),
                                          std::array{constant(n), constant(c)}),
                        value);
            return;
        }
        store_record(ctx.output_params[n], value);
        return;
    }
    switch (attribute) {
    case Attribute::Depth:
        ctx.OpStore(need(ctx.frag_depth), value);
        return;
    case Attribute::Position0:
        ctx.OpStore(element(ctx.output_f32, ctx.output_position, 4), value);
        return;
    case Attribute::ClipDistance: {
        if (!ctx.clip_distance_as_attribute) {
            ctx.OpStore(element(ctx.output_f32, ctx.clip_distances, 8), value);
            return;
        }
        // Four distances to an attribute: 0 to 3 in the first, 4 to 7 in the second.
        const u32 c = Component(component, 8);
        // Distance 6, for example, goes to the second attribute, component 2.
        ctx.OpStore(ctx.OpAccessChain(ctx.output_f32, need(ctx.clip_distance_attributes[c / 4]),
                                      std::array{constant(c % 4)}),
                    value);
        return;
    }
    case Attribute::CullDistance:
        ctx.OpStore(element(ctx.output_f32, ctx.cull_distances, 8), value);
        return;
    case Attribute::RenderTargetIndex:
        // The layer is an integer built-in and the value carries an integer's bits, so a numeric
        // conversion would write the wrong layer.
        ctx.OpStore(need(ctx.layer), ctx.OpBitcast(ctx.U32[1], value));
        return;
    case Attribute::ViewportIndex:
        ctx.OpStore(need(ctx.viewport_index), ctx.OpBitcast(ctx.U32[1], value));
        return;
    case Attribute::PointSize:
        ctx.OpStore(need(ctx.output_point_size), value);
        return;
    case Attribute::StencilRef:
        // Without stencil export the reference stays the pipeline's.
        if (ctx.profile.supports_stencil_export) {
            ctx.OpStore(need(ctx.frag_stencil_ref), ctx.OpBitcast(ctx.S32[1], value));
        }
        return;
    case Attribute::SampleMask:
        // The output mask is an array as well, and only its first word is written.
        ctx.OpStore(ctx.OpAccessChain(ctx.output_u32, need(ctx.sample_mask_out),
                                      std::array{ctx.const_u32_zero}),
                    ctx.OpBitcast(ctx.U32[1], value));
        return;
    default:
        UNREACHABLE_MSG("Write attribute {}", attribute);
    }
}

/// The component of a generic patch constant, n from 0 to 119.
Id PatchPointer(EmitContext& ctx, IR::Patch patch, Id pointer_type) {
    // Four consecutive constants share one vector: n = 6 is component 2 of vector 1. The first
    // test catches a patch below Component0, for which the subtraction wraps around, before the
    // table is indexed.
    const u32 p = static_cast<u32>(patch);
    const u32 n = p - static_cast<u32>(IR::Patch::Component0);
    if (p < static_cast<u32>(IR::Patch::Component0) || n / 4 >= ctx.patches.size() ||
        !ctx.patches[n / 4]) {
        UNREACHABLE_MSG("Patch {}", p);
    }
    return ctx.OpAccessChain(pointer_type, ctx.patches[n / 4],
                             std::array{ctx.Constant(ctx.U32[1], n % 4)});
}

Id EmitGetPatch(EmitContext& ctx, IR::Patch patch) {
    // The control stage owns the patch constants and reads back its own outputs, while a later
    // stage sees them as inputs. The pointer type has to name the matching storage class, or the
    // chain is invalid.
    const Id pointer =
        ctx.l_stage == SwStage::TessellationControl ? ctx.output_f32 : ctx.input_f32;
    return ctx.OpLoad(ctx.F32[1], PatchPointer(ctx, patch, pointer));
}

// Tessellation levels go to the two built-in arrays, everything else to the generic patch vectors.
void EmitSetPatch(EmitContext& ctx, IR::Patch patch, Id value) {
    const u32 p = static_cast<u32>(patch);
    const auto level = [&](Id var, u32 index) {
        if (!var) {
            UNREACHABLE_MSG("Patch {}", p);
        }
        return ctx.OpAccessChain(ctx.output_f32, var, std::array{ctx.Constant(ctx.U32[1], index)});
    };
    Id pointer{};
    // The outer levels use their enumeration value as the array index, so these enumerators have
    // to start at 0 and keep the order of the built-in array.
    if (p <= static_cast<u32>(IR::Patch::TessellationLodBottom)) {
        pointer = level(ctx.tess_level_outer, p);
    } else if (patch == IR::Patch::TessellationLodInteriorU) {
        pointer = level(ctx.tess_level_inner, 0);
    } else if (patch == IR::Patch::TessellationLodInteriorV) {
        pointer = level(ctx.tess_level_inner, 1);
    } else {
        pointer = PatchPointer(ctx, patch, ctx.output_f32);
    }
    ctx.OpStore(pointer, value);
}

/// Element (vertex, attribute, component) of a tessellation attribute array.
Id TessAttributePointer(EmitContext& ctx, spv::StorageClass storage, Id array, Id vertex,
                        Id attribute, Id component) {
    // Only tessellation stages declare these arrays. All three indices are ids, so vertex and
    // attribute may be computed at run time, and no range check is made on them here.
    if (!array) {
        UNREACHABLE_MSG("Tessellation attribute array of a stage without one");
    }
    return ctx.OpAccessChain(ctx.TypePointer(storage, ctx.F32[1]), array,
                             std::array{vertex, attribute, component});
}

Id EmitGetTessGenericAttribute(EmitContext& ctx, Id vertex, Id attribute, Id component) {
    return ctx.OpLoad(ctx.F32[1], TessAttributePointer(ctx, spv::StorageClass::Input, ctx.in_attrs,
                                                       vertex, attribute, component));
}

void EmitSetTcsGenericAttribute(EmitContext& ctx, Id value, Id attribute, Id component) {
    // Checked before the array, because the invocation number is loaded first to find the control
    // point.
    if (!ctx.invocation_id) {
        UNREACHABLE_MSG("Tessellation attribute array of a stage without one");
    }
    // Each invocation writes its own output control point only.
    const Id point = ctx.OpLoad(ctx.U32[1], ctx.invocation_id);
    ctx.OpStore(TessAttributePointer(ctx, spv::StorageClass::Output, ctx.out_attrs, point,
                                     attribute, component),
                value);
}

// Reads the control stage's outputs, so the vertex may be a control point written by another
// invocation. SPIR-V gives such a read a defined order only through a control barrier.
Id EmitReadTcsGenericOuputAttribute(EmitContext& ctx, Id vertex, Id attribute, Id component) {
    return ctx.OpLoad(ctx.F32[1], TessAttributePointer(ctx, spv::StorageClass::Output,
                                                       ctx.out_attrs, vertex, attribute,
                                                       component));
}

} // namespace

// Returns true once the opcode is handled. Writes return at once from their case, as they have no
// result to record; the others fall out of the switch with their id.
bool EmitContextInst(EmitContext& ctx, IR::Inst* inst) {
    Id id{};
    switch (inst->GetOpcode()) {
    case Opcode::GetUserData:
        id = EmitGetUserData(ctx, inst->Arg(0).GetScalarReg());
        break;
    case Opcode::ReadConst:
        id = EmitReadConst(ctx, inst);
        break;
    case Opcode::ReadConstBuffer:
        id = EmitReadConstBuffer(ctx, inst);
        break;
    case Opcode::GetAttributeU32:
        id = EmitGetAttributeU32(ctx, inst->Arg(0).GetAttribute(), inst->Arg(1));
        break;
    case Opcode::GetAttribute:
        id = EmitGetAttribute(ctx, inst->Arg(0).GetAttribute(), inst->Arg(1), inst->Arg(2));
        break;
    case Opcode::GetAttributeU1:
        // The second argument is passed as the vertex here; these inputs have no component to
        // select.
        id = EmitGetAttributeU1(ctx, inst->Arg(0).GetAttribute(), inst->Arg(1));
        break;
    case Opcode::SetAttribute:
        EmitSetAttribute(ctx, inst->Arg(0).GetAttribute(), ctx.Def(inst->Arg(1)), inst->Arg(2));
        return true;
    case Opcode::GetPatch:
        id = EmitGetPatch(ctx, inst->Arg(0).GetPatch());
        break;
    case Opcode::SetPatch:
        EmitSetPatch(ctx, inst->Arg(0).GetPatch(), ctx.Def(inst->Arg(1)));
        return true;
    case Opcode::GetTessGenericAttribute:
        id = EmitGetTessGenericAttribute(ctx, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)),
                                         ctx.Def(inst->Arg(2)));
        break;
    case Opcode::SetTcsGenericAttribute:
        EmitSetTcsGenericAttribute(ctx, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)),
                                   ctx.Def(inst->Arg(2)));
        return true;
    case Opcode::ReadTcsGenericOuputAttribute:
        id = EmitReadTcsGenericOuputAttribute(ctx, ctx.Def(inst->Arg(0)), ctx.Def(inst->Arg(1)),
                                              ctx.Def(inst->Arg(2)));
        break;
    case Opcode::GetPcLo:
        // Emits nothing: the instruction becomes another name for its argument. That works only if
        // the argument already has an id, so one defined later is caught by the assertion.
        id = ctx.Def(inst->Arg(0));
        ASSERT_MSG(id, "Forward identity declaration");
        break;
    default:
        return false;
    }
    inst->SetDefinition(id.value);
    return true;
}

} // namespace Shader::Backend::SPIRV
