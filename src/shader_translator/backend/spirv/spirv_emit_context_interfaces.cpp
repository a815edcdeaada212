// The emit context's stage interfaces: the inputs and outputs of each stage.
#include <algorithm>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// ---- Stage interfaces: inputs ----

namespace {

/// Vec4 slots of a stride in bytes.
u32 Vec4Count(u32 bytes) {
    // Rounds up, so a partly filled slot still counts: 20 bytes give 2 slots, 16 give 1. A stride
    // of 0 gives 0, which the callers test before they declare an array, since an array of no
    // elements is not valid.
    return (bytes + 15) / 16;
}

/// The shaders of the game's smoke effects, shaded once per pixel while the switch is on.
bool IsSmokeShader(u64 hash) {
    return hash == 0xA60C442F || hash == 0x0F123A9F;
}

bool SmokePerPixelSwitch() {
    // Read once per process; off only for a value beginning with '0'.
    return Common::IsEnvSwitchOn("VANTOR_SMOKE_PER_PIXEL", true);
}

} // namespace

// Vulkan wants integer inputs of the fragment stage decorated Flat, as the rasterizer has no way
// to interpolate them. The layer and the sample id are integers and go through here to get that
// decoration.
Id EmitContext::DeclareFlatInput(spv::BuiltIn builtin, Id type, std::string_view name) {
    const Id var = DeclareBuiltIn(builtin, type, spv::StorageClass::Input, name);
    Decorate(var, spv::Decoration::Flat);
    return var;
}

// Declares one variable at one location, for either direction. The storage class has to agree
// between the pointer type and the variable, which is why both are built here from the same
// argument. A null initializer leaves the variable without a start value.
Id EmitContext::DeclareAttribute(Id type, spv::StorageClass storage, u32 location,
                                 std::string_view name, Id initializer) {
    const Id var = initializer ? Variable(TypePointer(storage, type), storage, initializer)
                               : Variable(TypePointer(storage, type), storage);
    Decorate(var, spv::Decoration::Location, location);
    Name(var, name);
    // The entry point must list each input and output it uses, so a variable missing from this
    // list makes the module invalid. Callers need not add the returned id themselves.
    interfaces.push_back(var);
    return var;
}

// Declares the mask on the first call and returns the same id afterwards, so the capability and
// the variable appear once however many places ask for it.
Id EmitContext::SubgroupLtMaskInput() {
    if (!subgroup_lt_mask) {
        AddCapability(spv::Capability::GroupNonUniformBallot);
        subgroup_lt_mask = DeclareBuiltIn(spv::BuiltIn::SubgroupLtMask, U32[4],
                                          spv::StorageClass::Input, "subgroup_lt_mask");
        // The mask is an integer vector, so the fragment stage needs the Flat decoration on it; in
        // the other stages there is no interpolation to turn off.
        if (l_stage == SwStage::Fragment) {
            Decorate(subgroup_lt_mask, spv::Decoration::Flat);
        }
    }
    return subgroup_lt_mask;
}

// The subgroup mask is handled before the switch because it does not depend on the stage. A stage
// without a case, such as compute, declares nothing further here.
void EmitContext::DefineGraphicsInputs() {
    if (info.Loads(IR::Attribute::SubgroupLtMask)) {
        SubgroupLtMaskInput();
    }
    switch (l_stage) {
    case SwStage::Fragment:
        DefineFragmentInputs();
        break;
    case SwStage::Vertex:
        DefineVertexInputs();
        break;
    case SwStage::TessellationControl:
    case SwStage::TessellationEval:
        DefineTessellationInputs();
        break;
    case SwStage::Geometry:
        DefineGeometryInputs();
        break;
    default:
        break;
    }
}

void EmitContext::DefineFragmentInputs() {
    using IR::Attribute;
    const bool amd = profile.supports_explicit_vertex_parameter;
    const bool khr = profile.supports_fragment_barycentric;
    // The position is declared for a second reason too: a program that loads the pull-model
    // barycentrics gets it when the AMD built-in for them is unavailable, even if it never loads
    // the position itself.
    if (info.Loads(Attribute::FragCoord) || (info.Loads(Attribute::BaryCoordPullModel) && !amd)) {
        frag_coord = DeclareBuiltIn(spv::BuiltIn::FragCoord, F32[4], spv::StorageClass::Input,
                                    "frag_coord");
    }
    if (info.Loads(Attribute::IsFrontFace, 1)) {
        front_facing = DeclareBuiltIn(spv::BuiltIn::FrontFacing, U1[1], spv::StorageClass::Input,
                                      "front_facing");
    }
    if (info.Loads(Attribute::RenderTargetIndex)) {
        layer = DeclareFlatInput(spv::BuiltIn::Layer, U32[1], "layer");
    }
    // The smoke shaders lose their per-sample shading while the switch is on; with the
    // device's own barycentrics they also read no sample id.
    const bool smoke = IsSmokeShader(info.pgm_hash) && SmokePerPixelSwitch();
    // In Vulkan a fragment shader that uses SampleId or an input decorated Sample runs once per
    // sample. This flag keeps the sample id out, and the wider smoke flag passed on at the end
    // keeps the decoration out. While it is set, sample_id stays null, so a reader of the sample
    // index has to expect that.
    const bool smoke_per_pixel = smoke && !amd && khr;
    // Two places may ask for the sample id, the load of the sample index and the per-sample
    // barycentrics below. The test for an existing id keeps it to one variable.
    const auto declare_sample_id = [&] {
        if (!sample_id && !smoke_per_pixel) {
            sample_id = DeclareFlatInput(spv::BuiltIn::SampleId, U32[1], "sample_id");
        }
    };
    if (info.Loads(Attribute::SampleIndex, 1)) {
        declare_sample_id();
    }
    if (info.Loads(Attribute::IsHelperInvocation, 1)) {
        helper_invocation = DeclareBuiltIn(spv::BuiltIn::HelperInvocation, U1[1],
                                           spv::StorageClass::Input, "helper_invocation");
        // Lanes become helpers while the shader runs (demotion): every read must be real.
        Decorate(helper_invocation, spv::Decoration::Volatile);
    }
    // SPIR-V defines the sample mask as an array of 32-bit words, even where one word is enough,
    // so the variable is an array of one element and not a plain integer.
    if (info.Loads(Attribute::SampleMask, 1)) {
        sample_mask_in = DeclareBuiltIn(spv::BuiltIn::SampleMask, TypeArray(U32[1], const_u32_one),
                                        spv::StorageClass::Input, "sample_mask_in");
    }
    const auto input = [&](spv::BuiltIn builtin, Id type, std::string_view name) {
        return DeclareBuiltIn(builtin, type, spv::StorageClass::Input, name);
    };
    const std::pair<Attribute, Id*> smooth[] = {
        {Attribute::BaryCoordSmooth, &bary_coord_smooth},
        {Attribute::BaryCoordPullModel, &bary_coord_pull_model},
        {Attribute::BaryCoordSmoothCentroid, &bary_coord_smooth_centroid},
        {Attribute::BaryCoordSmoothSample, &bary_coord_smooth_sample},
    };
    // Each attribute is paired with the member that receives its variable. The members are filled
    // only on the AMD path; with neither extension the loop declares nothing and they stay null.
    for (const auto& [attribute, member] : smooth) {
        if (!info.Loads(attribute)) {
            continue;
        }
        if (amd) {
            switch (attribute) {
            case Attribute::BaryCoordSmooth:
                *member = input(spv::BuiltIn::BaryCoordSmoothAMD, F32[2], "bary_coord_smooth");
                break;
            case Attribute::BaryCoordPullModel:
                *member = input(spv::BuiltIn::BaryCoordPullModelAMD, F32[3],
                                "bary_coord_pull_model");
                break;
            case Attribute::BaryCoordSmoothCentroid:
                *member = input(spv::BuiltIn::BaryCoordSmoothCentroidAMD, F32[2],
                                "bary_coord_smooth_centroid");
                break;
            // The default case is the per-sample attribute, the one entry of the table without a
            // case of its own. An entry added to the table needs its own case, or it would
            // silently read the per-sample built-in.
            default:
                *member = input(spv::BuiltIn::BaryCoordSmoothSampleAMD, F32[2],
                                "bary_coord_smooth_sample");
                break;
            }
        } else if (khr) {
            // The KHR extension has one perspective-correct built-in, holding three weights. All
            // four attributes share it, so it is declared for the first of them that is loaded and
            // the attributes' own members are left alone.
            if (!bary_coord) {
                bary_coord = input(spv::BuiltIn::BaryCoordKHR, F32[3], "bary_coord");
            }
            // No KHR built-in is made for the sample position, so the sample id is declared next
            // to the weights when the program wants them per sample.
            if (attribute == Attribute::BaryCoordSmoothSample) {
                declare_sample_id();
            }
        }
    }
    const std::pair<Attribute, Id*> linear[] = {
        {Attribute::BaryCoordNoPersp, &bary_coord_no_persp},
        {Attribute::BaryCoordNoPerspSample, &bary_coord_no_persp_sample},
    };
    for (const auto& [attribute, member] : linear) {
        if (!info.Loads(attribute)) {
            continue;
        }
        const bool sample = attribute == Attribute::BaryCoordNoPerspSample;
        const std::string_view name = sample ? "bary_coord_no_persp_sample" : "bary_coord_no_persp";
        // The AMD built-ins carry two coordinates, the KHR one three weights. The same member
        // therefore has a different type on each path, and code that reads it has to branch on the
        // same profile flags in the same order.
        if (amd) {
            *member = input(sample ? spv::BuiltIn::BaryCoordNoPerspSampleAMD
                                   : spv::BuiltIn::BaryCoordNoPerspAMD,
                            F32[2], name);
        } else if (khr) {
            *member = input(spv::BuiltIn::BaryCoordNoPerspKHR, F32[3], name);
        }
    }
    DefineFragmentAttributeInputs(smoke);
}

// Works in passes over the game's inputs: choose one owner for each location, declare the owners'
// variables, then copy their records to the inputs that share them. The clip distance attributes
// are appended last. Records are indexed by input number, not by location, so the two may differ.
void EmitContext::DefineFragmentAttributeInputs(bool smoke) {
    const auto& fragment = runtime_info.fragment;
    const bool amd = profile.supports_explicit_vertex_parameter;
    const bool khr = profile.supports_fragment_barycentric;
    // The attributes carrying the previous stage's clip distances come first (locations 0
    // and 1), the game's parameters after them.
    const u32 shift = std::min<u32>(fragment.clip_distance_shift, 2);
    if (fragment.num_inputs > fragment.inputs.size()) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    // The input count includes the clip distance attributes, which are taken off here. Five inputs
    // with a shift of 2 leave 3. The inner minimum keeps the unsigned subtraction from wrapping:
    // one input with a shift of 2 leaves 0.
    const u32 count = fragment.num_inputs - std::min<u32>(fragment.num_inputs, shift);
    // Several inputs may read one vertex output, that is one location, and a location takes
    // one input variable: the lowest-numbered input naming it that the program reads (else the
    // lowest-numbered one) declares it with its type and interpolation, and the others naming
    // it read that variable.
    // Default inputs, and inputs naming a parameter the vertex stage does not write, are
    // constants and have no variable.
    const auto carried = [&](u32 i) { return !fragment.IsDefaultInput(i); };
    // The low five bits name the parameter and the shift moves it past the clip distances, so
    // parameter 3 with a shift of 1 is read at location 4. The previous stage adds its own shift
    // in DefineParamOutputs, and the two must be equal for the values to meet.
    const auto location_of = [&](u32 i) {
        return (fragment.inputs[i].param_index & 0x1Fu) + shift;
    };
    // The highest location is 31 + 2 = 33, so 34 entries cover every result of location_of.
    // UINT32_MAX marks a location that no input has claimed.
    std::array<u32, 34> owner;
    owner.fill(UINT32_MAX);
    for (u32 i = 0; i < count; ++i) {
        if (!carried(i)) {
            continue;
        }
        u32& first = owner[location_of(i)];
        // A later input takes over only from one with mode 0, so an owner with another mode keeps
        // its place. Three inputs on one location with modes 0, 4 and 1 end with input 1 as owner:
        // it replaces input 0, and input 2 cannot replace it.
        if (first == UINT32_MAX ||
            (info.interpolation[first].mode == 0 && info.interpolation[i].mode != 0)) {
            first = i;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        if (!carried(i) || owner[location_of(i)] != i) {
            continue;
        }
        const InterpolationMode mode = info.interpolation[i];
        const u32 location = location_of(i);
        const bool per_vertex = mode.mode == 3;
        // Starts as what the program asks for and is cleared below if the device cannot deliver
        // it. The record stores this value, not the mode, so that later reads do not treat a flat
        // input as three vertex values.
        bool is_per_vertex = per_vertex;
        Id var{};
        if (per_vertex && khr) {
            // A per-vertex input of the KHR extension is an array with one element for each vertex
            // of the triangle, hence the three; the other path declares a single vec4.
            var = DeclareAttribute(TypeArray(F32[4], Constant(U32[1], 3)),
                                   spv::StorageClass::Input, location,
                                   fmt::format("fs_in_attr{}_p", i));
            Decorate(var, amd ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR);
        } else {
            var = DeclareAttribute(F32[4], spv::StorageClass::Input, location,
                                   fmt::format("fs_in_attr{}", i));
            switch (mode.mode) {
            // An input without a decoration is interpolated with perspective correction, so this
            // mode needs nothing added.
            case 1:
                break;
            case 3:
                if (amd) {
                    Decorate(var, spv::Decoration::ExplicitInterpAMD);
                } else {
                    // Per-vertex values need one of the barycentric extensions; without them
                    // the input is read flat (at the provoking vertex).
                    LOG_WARNING(Render_Recompiler,
                                "Shader {:#x} input {} is interpolated per vertex, which the "
                                "device cannot do; it is read flat",
                                info.pgm_hash, i);
                    Decorate(var, spv::Decoration::Flat);
                    is_per_vertex = false;
                }
                break;
            case 4:
                Decorate(var, spv::Decoration::Flat);
                break;
            // Mode 0 ends up here as well. An owner has mode 0 only if no input of its location
            // has another mode, because the choice above prefers those that do.
            default:
                Decorate(var, spv::Decoration::NoPerspective);
                break;
            }
        }
        // A sampling of 0 adds nothing and reads at the pixel centre, 5 reads at the centroid, and
        // the rest read at the sample. The last needs the sample rate capability and makes the
        // shader run per sample, so the smoke shaders drop both and fall back to the centre.
        if (mode.sampling == 5) {
            Decorate(var, spv::Decoration::Centroid);
        } else if (mode.sampling != 0 && !smoke) {
            AddCapability(spv::Capability::SampleRateShading);
            Decorate(var, spv::Decoration::Sample);
        }
        input_params[i] = {{var, {}, {}}, input_f32, F32[1], 4, false, false, is_per_vertex};
    }
    // This has to wait until all owners are declared, because an owner may have a higher number
    // than an input sharing it: with input 1 as owner, input 0 copies from a record made after its
    // turn. Constant inputs name themselves as declared, so nothing is copied for them.
    for (u32 i = 0; i < count; ++i) {
        const u32 declared = carried(i) ? owner[location_of(i)] : i;
        if (declared != i) {
            input_params[i] = input_params[declared];
        }
    }
    // They are read as the inputs after the game's own.
    for (u32 k = 0; k < shift && count + k < input_params.size(); ++k) {
        const Id var = DeclareAttribute(F32[4], spv::StorageClass::Input, k,
                                        fmt::format("cldist_attr{}", k));
        input_params[count + k] = {{var, {}, {}}, input_f32, F32[1], 4, false, false, false};
    }
}

// Replaces the variable in each per-vertex record with the values at the three vertices, read
// through the AMD extended instruction. It emits instructions, so it belongs inside a function
// body, after the inputs are declared and before any of these records is read.
void EmitContext::LoadPerVertexInputs() {
    // Geometry inputs are marked per vertex too, but they are arrays indexed directly; the stage
    // test keeps this instruction away from them.
    if (!profile.supports_explicit_vertex_parameter || l_stage != SwStage::Fragment) {
        return;
    }
    for (InterfaceAttribute& record : input_params) {
        // A null id belongs to an input without a variable, such as a default one. A loaded record
        // has to be skipped because its first id is by then a value, which the instruction would
        // not accept as a variable.
        if (!record.id[0] || !record.is_per_vertex || record.is_loaded) {
            continue;
        }
        // Kept aside because the first turn of the loop overwrites id[0], while the next two reads
        // and the comparison below still need the variable. The vertex number is passed as a
        // constant, as the instruction demands.
        const Id var = record.id[0];
        const Id type = F32[record.num_components];
        for (u32 v = 0; v < 3; ++v) {
            const std::array<u32, 2> operands{var.value, Constant(U32[1], v).value};
            record.id[v] = ExtInst(type, Shader::Spirv::ExtSet::AmdVertexParam, 1, operands);
        }
        // Set before the copying, so that the copies carry the mark as well and the outer loop
        // passes over them. It also keeps the record from matching itself.
        record.is_loaded = true;
        // Inputs sharing the variable share its reads.
        for (InterfaceAttribute& other : input_params) {
            if (!other.is_loaded && other.id[0] == var) {
                other = record;
            }
        }
    }
}

// In Vulkan the vertex and instance indices already include the draw's base values. The bases are
// therefore inputs of their own, declared only for a program that loads them.
void EmitContext::DefineVertexInputs() {
    vertex_index = DeclareBuiltIn(spv::BuiltIn::VertexIndex, U32[1], spv::StorageClass::Input,
                                  "vertex_index");
    instance_index = DeclareBuiltIn(spv::BuiltIn::InstanceIndex, U32[1], spv::StorageClass::Input,
                                    "instance_index");
    if (info.Loads(IR::Attribute::BaseVertex, 1)) {
        base_vertex = DeclareBuiltIn(spv::BuiltIn::BaseVertex, U32[1], spv::StorageClass::Input,
                                     "base_vertex");
    }
    if (info.Loads(IR::Attribute::BaseInstance, 1)) {
        base_instance = DeclareBuiltIn(spv::BuiltIn::BaseInstance, U32[1],
                                       spv::StorageClass::Input, "base_instance");
    }
    DefineVertexAttributeInputs();
}

void EmitContext::DefineVertexAttributeInputs() {
    // The translation parsed the fetch shader and read its descriptors' formats.
    ASSERT_MSG(info.vs_inputs.size() <= input_params.size(), "Fetch shader with {} attributes",
               info.vs_inputs.size());
    // The location is the attribute's position in the list, so the pipeline's vertex input state
    // has to number the attributes in the same order.
    for (u32 m = 0; m < info.vs_inputs.size(); ++m) {
        const VertexInput& input = info.vs_inputs[m];
        const auto number_format = static_cast<NumberFormat>(input.num_format);
        const auto data_format = static_cast<DataFormat>(input.data_format);
        // The shader's type must match the kind of the vertex format: integers for integer
        // formats, floats for the rest. The effective format decides, so a 32-bit Unorm attribute
        // is declared as unsigned integers, while an 8-bit one stays float.
        const ComponentFamily family = FamilyOf(EffectiveNumberFormat(data_format, number_format));
        const bool instance_rate = input.instance_rate;
        const Id component = (*family.types)[1];
        const Id var = DeclareAttribute((*family.types)[4], spv::StorageClass::Input, m,
                                        instance_rate ? fmt::format("vs_instance_attr{}", m)
                                                      : fmt::format("vs_in_attr{}", m));
        // The record holds four components even if the format has fewer; Vulkan fills the absent
        // ones with 0, 0 and 1.
        input_params[m] = {{var, {}, {}}, family.input_pointer, component, 4, family.is_integer,
                           false, false};
    }
}

void EmitContext::DefineTessellationInputs() {
    const bool control = l_stage == SwStage::TessellationControl;
    if (control) {
        invocation_id = DeclareBuiltIn(spv::BuiltIn::InvocationId, U32[1],
                                       spv::StorageClass::Input, "invocation_id");
        patch_vertices = DeclareBuiltIn(spv::BuiltIn::PatchVertices, U32[1],
                                        spv::StorageClass::Input, "patch_vertices");
    } else {
        tess_coord = DeclareBuiltIn(spv::BuiltIn::TessCoord, F32[3], spv::StorageClass::Input,
                                    "tess_coord");
    }
    primitive_id = DeclareBuiltIn(spv::BuiltIn::PrimitiveId, U32[1], spv::StorageClass::Input,
                                  "primitive_id");
    // The slot count of one control point, which also decides where the patch inputs start. A
    // stride of 40 bytes gives 3 slots: the points take locations 0 to 2 and the first patch input
    // is at location 3.
    const u32 n = Vec4Count(control ? runtime_info.hull.input_stride
                                    : runtime_info.tess_eval.control_point_stride);
    if (n != 0) {
        const Id vertex = TypeArray(F32[4], Constant(U32[1], n));
        in_attrs = DeclareAttribute(TypeArray(vertex, Constant(U32[1], 32)),
                                    spv::StorageClass::Input, 0, "in_attrs");
    }
    // In the control stage the patch attributes are outputs. DefineTessellationOutputs fills the
    // same array for it.
    if (control) {
        return;
    }
    for (u32 p = 0; p < patches.size(); ++p) {
        if ((info.patch_mask >> p) & 1) {
            // The control stage places its patch outputs at its own slot count plus p, so both
            // strides must round to the same number of slots. Otherwise this stage would read
            // another attribute.
            patches[p] = DeclareAttribute(F32[4], spv::StorageClass::Input, n + p,
                                          fmt::format("patch_in{}", p));
            Decorate(patches[p], spv::Decoration::Patch);
        }
    }
}

// The result sizes gl_in and each attribute array of the geometry stage, so it must agree with the
// primitive the stage is declared to take. A code not listed is reported instead of getting a
// guessed size.
u32 NumVertices(u32 primitive) {
    switch (primitive) {
    case 1:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 6:
    case 17:
        return 3;
    case 10:
        return 4;
    case 12:
        return 6;
    default:
        UNREACHABLE_MSG("NumVertices: input primitive {}", primitive);
    }
}

void EmitContext::DefineGeometryInputs() {
    const auto& geometry = runtime_info.geometry;
    primitive_id = DeclareBuiltIn(spv::BuiltIn::PrimitiveId, U32[1], spv::StorageClass::Input,
                                  "primitive_id");
    if (info.Loads(IR::Attribute::InvocationId)) {
        invocation_id = DeclareBuiltIn(spv::BuiltIn::InvocationId, U32[1],
                                       spv::StorageClass::Input, "invocation_id");
    }
    // The decorations below attach to the type's id and would reach every use of it, so the struct
    // needs an id that nothing else shares.
    const Id per_vertex = TypeStructFresh(
        std::array{F32[4], F32[1], TypeArray(F32[1], const_u32_one)});
    Name(per_vertex, "gl_PerVertex");
    MemberName(per_vertex, 0, "gl_Position");
    MemberName(per_vertex, 1, "gl_PointSize");
    MemberName(per_vertex, 2, "gl_ClipDistance");
    MemberDecorate(per_vertex, 0, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::Position));
    MemberDecorate(per_vertex, 1, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::PointSize));
    MemberDecorate(per_vertex, 2, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::ClipDistance));
    Decorate(per_vertex, spv::Decoration::Block);
    // The block has a clip distance member whether or not the program reads it, and the decoration
    // on that member already requires the capability.
    AddCapability(spv::Capability::ClipDistance);
    const u32 vertices = NumVertices(geometry.input_primitive);
    const Id count = Constant(U32[1], vertices);
    const Id in_type = TypeArray(per_vertex, count);
    // The block has built-ins and no location, so it cannot go through DeclareAttribute and is
    // added to the interface list by hand.
    gl_in = Variable(TypePointer(spv::StorageClass::Input, in_type), spv::StorageClass::Input);
    Name(gl_in, "gl_in");
    interfaces.push_back(gl_in);
    // One slot fewer than the vertex holds is declared: a size of 20 gives 5 slots and inputs 0 to
    // 3. The cap of 33 therefore means at most 32 inputs. Testing m + 1 instead of subtracting
    // from the count keeps a size of 0 from wrapping.
    const u32 attributes = std::min<u32>(geometry.input_vertex_size / 4, 33);
    for (u32 m = 0; m + 1 < attributes; ++m) {
        const Id var = DeclareAttribute(TypeArray(F32[4], count), spv::StorageClass::Input, m,
                                        fmt::format("gs_in_attr{}", m));
        input_params[m] = {{var, {}, {}}, input_f32, F32[1], 4, false, false, true};
    }
}

// ---- end of stage interfaces: inputs ----

// ---- Stage interfaces: outputs ----

void EmitContext::DeclarePerVertexOutputs() {
    output_position = DeclareBuiltIn(spv::BuiltIn::Position, F32[4], spv::StorageClass::Output,
                                     "output_position");
    // The eight elements start at zero because a distance the program leaves unwritten would
    // otherwise be undefined, and a negative one cuts geometry away.
    const auto distances = [&](spv::BuiltIn builtin, std::string_view name) {
        const Id type = TypeArray(F32[1], Constant(U32[1], 8));
        std::array<Id, 8> zeros;
        zeros.fill(const_f32_zero);
        const Id var = Variable(TypePointer(spv::StorageClass::Output, type),
                                spv::StorageClass::Output, ConstantComposite(type, zeros));
        Decorate(var, spv::Decoration::BuiltIn, static_cast<u32>(builtin));
        Name(var, name);
        interfaces.push_back(var);
        return var;
    };
    // If the distances travel as attributes, clip_distances is left for DefinePixelStageOutputs to
    // set.
    if (info.Stores(IR::Attribute::ClipDistance) && !info.PassesClipDistancesAsAttribute(profile)) {
        AddCapability(spv::Capability::ClipDistance);
        clip_distances = distances(spv::BuiltIn::ClipDistance, "clip_distances");
    }
    if (info.Stores(IR::Attribute::CullDistance)) {
        AddCapability(spv::Capability::CullDistance);
        cull_distances = distances(spv::BuiltIn::CullDistance, "cull_distances");
    }
    if (info.Stores(IR::Attribute::PointSize)) {
        output_point_size = DeclareBuiltIn(spv::BuiltIn::PointSize, F32[1],
                                           spv::StorageClass::Output, "output_point_size");
    }
    if (info.Stores(IR::Attribute::RenderTargetIndex)) {
        layer = DeclareBuiltIn(spv::BuiltIn::Layer, U32[1], spv::StorageClass::Output, "layer");
    }
    if (info.Stores(IR::Attribute::ViewportIndex)) {
        viewport_index = DeclareBuiltIn(spv::BuiltIn::ViewportIndex, U32[1],
                                        spv::StorageClass::Output, "viewport_index");
    }
}

// A skipped parameter leaves its location empty and does not move the later ones: with only
// parameter 3 written and a shift of 1, the output is at location 4, where the fragment stage
// looks for it.
void EmitContext::DefineParamOutputs(u32 location_shift, u32 count, bool only_written) {
    for (u32 m = 0; m < count; ++m) {
        if (only_written && !info.Stores(IR::Attribute::Param0 + m)) {
            continue;
        }
        const Id var = DeclareAttribute(F32[4], spv::StorageClass::Output, m + location_shift,
                                        fmt::format("out_attr{}", m));
        output_params[m] = {{var, {}, {}}, output_f32, F32[1], 4, false, false, false};
    }
}

void EmitContext::DefinePixelStageOutputs(u32 count, bool only_written) {
    const u32 attributes = info.ClipDistanceAttributes(profile);
    clip_distance_as_attribute = attributes != 0;
    DefineParamOutputs(attributes, count, only_written);
    if (attributes == 0) {
        return;
    }
    // The next stage reads distances 0 to 3 at location 0 and 4 to 7 at location 1.
    u32 declared = 0;
    for (const InterfaceAttribute& record : output_params) {
        declared += record.id[0] ? 1 : 0;
    }
    // The pixel stage tests every distance of an attribute; those the stage does not write
    // are 0 (inside), as the built-in distances' are.
    const Id zero = ConstantComposite(F32[4], std::array{const_f32_zero, const_f32_zero,
                                                         const_f32_zero, const_f32_zero});
    for (u32 k = 0; k < attributes; ++k) {
        clip_distance_attributes[k] = DeclareAttribute(
            F32[4], spv::StorageClass::Output, k, fmt::format("cldist_attr{}", k), zero);
    }
    // This names the first attribute alone, which holds distances 0 to 3. Distance 5 is component
    // 1 of the second entry of clip_distance_attributes.
    clip_distances = clip_distance_attributes[0];
    if (declared < output_params.size() && !output_params[declared].id[0]) {
        output_params[declared] = {{clip_distances, {}, {}}, output_f32, F32[1], 4,
                                   false, false, false};
    }
}

void EmitContext::DefineGraphicsOutputs() {
    switch (l_stage) {
    case SwStage::Vertex:
        DeclarePerVertexOutputs();
        // A vertex shader in this hardware stage feeds the tessellation control stage, which reads
        // one array of vec4 slots from location 0. Its input stride has to give the same slot
        // count as the one here, and no separate parameters are declared.
        if (stage == HwStage::Local) {
            const u32 n = Vec4Count(runtime_info.vertex.local_output_stride);
            if (n != 0) {
                out_attrs = DeclareAttribute(TypeArray(F32[4], Constant(U32[1], n)),
                                             spv::StorageClass::Output, 0, "out_attrs");
            }
            return;
        }
        DefinePixelStageOutputs(32, true);
        return;
    case SwStage::TessellationEval:
        DeclarePerVertexOutputs();
        DefinePixelStageOutputs(32, true);
        return;
    case SwStage::Geometry:
        DeclarePerVertexOutputs();
        // Unlike the other two stages, geometry declares its outputs up to the count without
        // asking which are stored.
        DefinePixelStageOutputs(std::min<u32>(info.gs_output_attribute_count, 32), false);
        return;
    case SwStage::TessellationControl:
        DefineTessellationOutputs();
        return;
    case SwStage::Fragment:
        DefineFragmentOutputs();
        return;
    case SwStage::Compute:
        return;
    default:
        UNREACHABLE_MSG("DefineOutputs: stage {}", static_cast<u32>(l_stage));
    }
}

void EmitContext::DefineTessellationOutputs() {
    const auto& hull = runtime_info.hull;
    const auto levels = [&](spv::BuiltIn builtin, u32 count, std::string_view name) {
        const Id var = DeclareBuiltIn(builtin, TypeArray(F32[1], Constant(U32[1], count)),
                                      spv::StorageClass::Output, name);
        Decorate(var, spv::Decoration::Patch);
        return var;
    };
    if (info.stores_tess_factors_outer) {
        tess_level_outer = levels(spv::BuiltIn::TessLevelOuter, 4, "tess_level_outer");
    }
    if (info.stores_tess_factors_inner) {
        tess_level_inner = levels(spv::BuiltIn::TessLevelInner, 2, "tess_level_inner");
    }
    const u32 n = Vec4Count(hull.output_control_point_stride);
    if (n != 0) {
        // A passthrough hull hands on as many points as it receives; otherwise each thread
        // produces one. With 3 threads and a stride of 32 bytes, the output is 3 points of 2
        // slots.
        const u32 points = hull.IsPassthrough() ? hull.input_control_points : hull.thread_count;
        const Id vertex = TypeArray(F32[4], Constant(U32[1], n));
        out_attrs = DeclareAttribute(TypeArray(vertex, Constant(U32[1], points)),
                                     spv::StorageClass::Output, 0, "out_attrs");
    }
    for (u32 p = 0; p < patches.size(); ++p) {
        if ((info.patch_mask >> p) & 1) {
            // Bits not set leave gaps instead of closing up: with 2 slots per point and bits 0 and
            // 2 set, the patch outputs are at locations 2 and 4.
            patches[p] = DeclareAttribute(F32[4], spv::StorageClass::Output, n + p,
                                          fmt::format("patch_out{}", p));
            Decorate(patches[p], spv::Decoration::Patch);
        }
    }
}

void EmitContext::DefineFragmentOutputs() {
    if (info.Stores(IR::Attribute::Depth, 1)) {
        frag_depth = DeclareBuiltIn(spv::BuiltIn::FragDepth, F32[1], spv::StorageClass::Output,
                                    "frag_depth");
    }
    if (info.Stores(IR::Attribute::SampleMask, 1)) {
        sample_mask_out = DeclareBuiltIn(spv::BuiltIn::SampleMask, TypeArray(U32[1], const_u32_one),
                                         spv::StorageClass::Output, "sample_mask_out");
    }
    // Without the device's stencil export there is no variable to write, so frag_stencil_ref stays
    // null even though the program stores the value.
    if (info.Stores(IR::Attribute::StencilRef, 1) && profile.supports_stencil_export) {
        frag_stencil_ref = DeclareBuiltIn(spv::BuiltIn::FragStencilRefEXT, S32[1],
                                          spv::StorageClass::Output, "frag_stencil_ref");
    }
    const auto& fragment = runtime_info.fragment;
    u32 outputs = 0;
    for (u32 k = 0; k < 8; ++k) {
        if (!info.stores[k]) {
            continue;
        }
        ++outputs;
        ASSERT_MSG(!fragment.dual_source_blending || outputs <= 2,
                   "Dual source blending enabled, there must be at most two MRT exports");
        // Bits 6 to 9 of the color buffer word hold the number format. Vulkan requires the
        // output's type to be of the same kind as the attachment's, so Sint and Uint get integer
        // outputs and the rest get floats.
        const ComponentFamily family =
            FamilyOf(static_cast<NumberFormat>((fragment.color_buffers[k] >> 6) & 0xF));
        InterfaceAttribute& record = frag_outputs[k];
        record = {{}, family.output_pointer, (*family.types)[1], 4, family.is_integer, false, false};
        const Id type = (*family.types)[4];
        const Id var = Variable(TypePointer(spv::StorageClass::Output, type),
                                spv::StorageClass::Output);
        // Both sources of dual source blending belong to one attachment, so they share location 0
        // and are told apart by index: output 0 is the first source, output 1 the second.
        if (fragment.dual_source_blending) {
            Decorate(var, spv::Decoration::Location, 0);
            Decorate(var, spv::Decoration::Index, k);
        } else {
            Decorate(var, spv::Decoration::Location, k);
        }
        Name(var, fmt::format("frag_color{}", k));
        interfaces.push_back(var);
        record.id[0] = var;
    }
}

// ---- end of stage interfaces: outputs ----

} // namespace Shader::Backend::SPIRV
