#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& bindings_)
    : Module(profile_.spirv_version), info{info_}, runtime_info{runtime_info_}, profile{profile_},
      stage{info_.stage}, l_stage{info_.l_stage}, bindings{bindings_} {
    SetMemoryModel(info.uses_dma ? spv::AddressingModel::PhysicalStorageBuffer64
                                 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    DefineArithmeticTypes();
    DefineConstants();
    DefineCompoundTypes();
    DefinePushDataBlock();
    if (info.uses_lane_id) {
        SubgroupLocalInvocationId();
    }
    if (l_stage == SwStage::Compute) {
        if (info.Loads(IR::Attribute::WorkgroupId) || info.Loads(IR::Attribute::WorkgroupIndex)) {
            WorkgroupIdInput();
        }
        if (info.Loads(IR::Attribute::WorkgroupIndex)) {
            NumWorkgroupsInput();
        }
        if (info.Loads(IR::Attribute::LocalInvocationId)) {
            LocalInvocationIdInput();
        }
        if (info.Loads(IR::Attribute::LocalInvocationIndex, 1)) {
            LocalInvocationIndexInput();
        }
    }
    DefineGraphicsInputs();
    DefineGraphicsOutputs();
    DefineSharedMemory();
    DefineBuffers();
    DefineImages();
    DefineSamplers();
    DefineFunctions();
}

EmitContext::~EmitContext() = default;

void EmitContext::DefineArithmeticTypes() {
    const auto named = [this](Id id, std::string_view name) {
        Name(id, name);
        return id;
    };
    void_id = named(TypeVoid(), "void_id");
    U1[1] = named(TypeBool(), "bool_id");
    U8 = named(TypeInt(8, false), "u8_id");
    S8 = named(TypeInt(8, true), "i8_id");
    U16 = named(TypeInt(16, false), "u16_id");
    S16 = named(TypeInt(16, true), "i16_id");
    if (info.uses_fp16) {
        F16[1] = named(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = named(TypeFloat(64), "f64_id");
    }
    F32[1] = named(TypeFloat(32), "f32_id");
    S32[1] = named(TypeInt(32, true), "i32_id");
    U32[1] = named(TypeInt(32, false), "u32_id");
    U64 = named(TypeInt(64, false), "u64_id");
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = named(TypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = named(TypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = named(TypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = named(TypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = named(TypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = named(TypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }
}

void EmitContext::DefineConstants() {
    const_true = ConstantTrue(U1[1]);
    const_false = ConstantFalse(U1[1]);
    const_u8_one = Constant(U8, 1);
    const_u8_zero = Constant(U8, 0);
    const_u16_zero = Constant(U16, 0);
    const_u32_one = Constant(U32[1], 1);
    const_u32_zero = Constant(U32[1], 0);
    const_f32_zero = ConstantF32(F32[1], 0.0f);
    const_u64_one = Constant64(U64, 1);
    const_u64_zero = Constant64(U64, 0);
    const_two_pi = Constant(F32[1], 0x40C90FDB);
}

void EmitContext::DefineCompoundTypes() {
    const auto named = [this](Id id, std::string_view name) {
        Name(id, name);
        return id;
    };
    input_f32 = named(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = named(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = named(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = named(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = named(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = named(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");
    full_result_i32x2 =
        named(TypeStruct(std::array{S32[1], S32[1]}), "full_result_i32x2");
    full_result_u32x2 =
        named(TypeStruct(std::array{U32[1], U32[1]}), "full_result_u32x2");
    frexp_result_f32 = named(TypeStruct(std::array{F32[1], S32[1]}), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = named(TypeStruct(std::array{F64[1], S32[1]}), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_u32_pointer = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

void EmitContext::DefinePushDataBlock() {
    struct Member {
        std::string_view name;
        Id type;
        u32 offset;
    };
    const Member members[] = {
        {"xoffset", F32[1], 0},       {"yoffset", F32[1], 4},       {"xscale", F32[1], 8},
        {"yscale", F32[1], 12},       {"buf_offsets0", U32[4], 16}, {"buf_offsets1", U32[4], 32},
        {"buf_offsets2", U32[2], 48}, {"jitter_x", F32[1], 56},     {"jitter_y", F32[1], 60},
    };
    std::array<Id, std::size(members)> types;
    for (std::size_t i = 0; i < types.size(); ++i) {
        types[i] = members[i].type;
    }
    push_data_block = TypeStructFresh(types);
    Name(push_data_block, "AuxData");
    Decorate(push_data_block, spv::Decoration::Block);
    for (u32 i = 0; i < types.size(); ++i) {
        MemberName(push_data_block, i, members[i].name);
        MemberDecorate(push_data_block, i, spv::Decoration::Offset, members[i].offset);
    }
    push_data = Variable(TypePointer(spv::StorageClass::PushConstant, push_data_block),
                         spv::StorageClass::PushConstant);
    Name(push_data, "push_data");
    interfaces.push_back(push_data);
}

Id EmitContext::DeclareBuiltIn(spv::BuiltIn builtin, Id type, spv::StorageClass storage,
                               std::string_view name) {
    const Id var = Variable(TypePointer(storage, type), storage);
    Decorate(var, spv::Decoration::BuiltIn, static_cast<u32>(builtin));
    Name(var, name);
    interfaces.push_back(var);
    return var;
}

Id EmitContext::SubgroupLocalInvocationId() {
    if (!subgroup_local_invocation_id) {
        subgroup_local_invocation_id =
            DeclareBuiltIn(spv::BuiltIn::SubgroupLocalInvocationId, U32[1],
                           spv::StorageClass::Input, "subgroup_local_invocation_id");
        if (l_stage == SwStage::Fragment) {
            Decorate(subgroup_local_invocation_id, spv::Decoration::Flat);
        }
    }
    return subgroup_local_invocation_id;
}

// ---- Stage interfaces: inputs ----

namespace {

/// Vec4 slots of a stride in bytes.
u32 Vec4Count(u32 bytes) {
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

Id EmitContext::DeclareFlatInput(spv::BuiltIn builtin, Id type, std::string_view name) {
    const Id var = DeclareBuiltIn(builtin, type, spv::StorageClass::Input, name);
    Decorate(var, spv::Decoration::Flat);
    return var;
}

Id EmitContext::DeclareAttribute(Id type, spv::StorageClass storage, u32 location,
                                 std::string_view name) {
    const Id var = Variable(TypePointer(storage, type), storage);
    Decorate(var, spv::Decoration::Location, location);
    Name(var, name);
    interfaces.push_back(var);
    return var;
}

Id EmitContext::SubgroupLtMaskInput() {
    if (!subgroup_lt_mask) {
        AddCapability(spv::Capability::GroupNonUniformBallot);
        subgroup_lt_mask = DeclareBuiltIn(spv::BuiltIn::SubgroupLtMask, U32[4],
                                          spv::StorageClass::Input, "subgroup_lt_mask");
        if (l_stage == SwStage::Fragment) {
            Decorate(subgroup_lt_mask, spv::Decoration::Flat);
        }
    }
    return subgroup_lt_mask;
}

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
    const bool smoke_per_pixel = smoke && !amd && khr;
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
            default:
                *member = input(spv::BuiltIn::BaryCoordSmoothSampleAMD, F32[2],
                                "bary_coord_smooth_sample");
                break;
            }
        } else if (khr) {
            if (!bary_coord) {
                bary_coord = input(spv::BuiltIn::BaryCoordKHR, F32[3], "bary_coord");
            }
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

void EmitContext::DefineFragmentAttributeInputs(bool smoke) {
    const auto& fragment = runtime_info.fragment;
    const bool amd = profile.supports_explicit_vertex_parameter;
    const bool khr = profile.supports_fragment_barycentric;
    const u32 shift = fragment.clip_distance_shift ? 1 : 0;
    if (fragment.num_inputs > fragment.inputs.size()) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    const u32 count = fragment.num_inputs - std::min<u32>(fragment.num_inputs, shift);
    for (u32 i = 0; i < count; ++i) {
        const FragmentInput& in = fragment.inputs[i];
        if (in.is_default && !in.is_flat) {
            continue;
        }
        const InterpolationMode mode = info.interpolation[i];
        const u32 location = in.param_index + shift;
        const bool per_vertex = mode.mode == 3;
        bool is_per_vertex = per_vertex;
        Id var{};
        if (per_vertex && khr) {
            var = DeclareAttribute(TypeArray(F32[4], Constant(U32[1], 3)),
                                   spv::StorageClass::Input, location,
                                   fmt::format("fs_in_attr{}_p", i));
            Decorate(var, amd ? spv::Decoration::ExplicitInterpAMD : spv::Decoration::PerVertexKHR);
        } else {
            var = DeclareAttribute(F32[4], spv::StorageClass::Input, location,
                                   fmt::format("fs_in_attr{}", i));
            switch (mode.mode) {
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
            default:
                Decorate(var, spv::Decoration::NoPerspective);
                break;
            }
        }
        if (mode.sampling == 5) {
            Decorate(var, spv::Decoration::Centroid);
        } else if (mode.sampling != 0 && !smoke) {
            AddCapability(spv::Capability::SampleRateShading);
            Decorate(var, spv::Decoration::Sample);
        }
        input_params[i] = {{var, {}, {}}, input_f32, F32[1], 4, false, false, is_per_vertex};
    }
    if (shift) {
        const Id var = DeclareAttribute(F32[4], spv::StorageClass::Input, 0, "cldist_attr0");
        input_params[count] = {{var, {}, {}}, input_f32, F32[1], 4, false, false, false};
    }
}

void EmitContext::LoadPerVertexInputs() {
    if (!profile.supports_explicit_vertex_parameter || l_stage != SwStage::Fragment) {
        return;
    }
    for (InterfaceAttribute& record : input_params) {
        if (!record.id[0] || !record.is_per_vertex || record.is_loaded) {
            continue;
        }
        const Id var = record.id[0];
        const Id type = F32[record.num_components];
        for (u32 v = 0; v < 3; ++v) {
            const std::array<u32, 2> operands{var.value, Constant(U32[1], v).value};
            record.id[v] = ExtInst(type, Shader::Spirv::ExtSet::AmdVertexParam, 1, operands);
        }
        record.is_loaded = true;
    }
}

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
    for (u32 m = 0; m < info.vs_inputs.size(); ++m) {
        const VertexInput& input = info.vs_inputs[m];
        const auto number_format = static_cast<NumberFormat>(input.num_format);
        const auto data_format = static_cast<DataFormat>(input.data_format);
        const ComponentFamily family = FamilyOf(EffectiveNumberFormat(data_format, number_format));
        const bool instance_rate = input.instance_rate;
        const Id component = (*family.types)[1];
        const Id var = DeclareAttribute((*family.types)[4], spv::StorageClass::Input, m,
                                        instance_rate ? fmt::format("vs_instance_attr{}", m)
                                                      : fmt::format("vs_in_attr{}", m));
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
    const u32 n = Vec4Count(control ? runtime_info.hull.input_stride
                                    : runtime_info.tess_eval.control_point_stride);
    if (n != 0) {
        const Id vertex = TypeArray(F32[4], Constant(U32[1], n));
        in_attrs = DeclareAttribute(TypeArray(vertex, Constant(U32[1], 32)),
                                    spv::StorageClass::Input, 0, "in_attrs");
    }
    if (control) {
        return;
    }
    for (u32 p = 0; p < patches.size(); ++p) {
        if ((info.patch_mask >> p) & 1) {
            patches[p] = DeclareAttribute(F32[4], spv::StorageClass::Input, n + p,
                                          fmt::format("patch_in{}", p));
            Decorate(patches[p], spv::Decoration::Patch);
        }
    }
}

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
    AddCapability(spv::Capability::ClipDistance);
    const u32 vertices = NumVertices(geometry.input_primitive);
    const Id count = Constant(U32[1], vertices);
    const Id in_type = TypeArray(per_vertex, count);
    gl_in = Variable(TypePointer(spv::StorageClass::Input, in_type), spv::StorageClass::Input);
    Name(gl_in, "gl_in");
    interfaces.push_back(gl_in);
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
    const bool clip_as_attribute = l_stage == SwStage::Vertex && stage == HwStage::Vertex &&
                                   profile.needs_clip_distance_attribute;
    if (info.Stores(IR::Attribute::ClipDistance) && !clip_as_attribute) {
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

void EmitContext::DefineGraphicsOutputs() {
    switch (l_stage) {
    case SwStage::Vertex:
        DeclarePerVertexOutputs();
        if (stage == HwStage::Local) {
            const u32 n = Vec4Count(runtime_info.vertex.local_output_stride);
            if (n != 0) {
                out_attrs = DeclareAttribute(TypeArray(F32[4], Constant(U32[1], n)),
                                             spv::StorageClass::Output, 0, "out_attrs");
            }
            return;
        }
        clip_distance_as_attribute = stage == HwStage::Vertex &&
                                     profile.needs_clip_distance_attribute &&
                                     info.Stores(IR::Attribute::ClipDistance);
        DefineParamOutputs(clip_distance_as_attribute ? 1 : 0, 32, true);
        if (clip_distance_as_attribute) {
            // The next stage reads the distances as its attribute 0.
            u32 declared = 0;
            for (const InterfaceAttribute& record : output_params) {
                declared += record.id[0] ? 1 : 0;
            }
            clip_distances = DeclareAttribute(F32[4], spv::StorageClass::Output, 0, "cldist_attr0");
            if (declared < output_params.size() && !output_params[declared].id[0]) {
                output_params[declared] = {{clip_distances, {}, {}}, output_f32, F32[1], 4,
                                           false, false, false};
            }
        }
        return;
    case SwStage::TessellationEval:
        DeclarePerVertexOutputs();
        DefineParamOutputs(0, 32, true);
        return;
    case SwStage::Geometry:
        DeclarePerVertexOutputs();
        DefineParamOutputs(0, std::min<u32>(info.gs_output_attribute_count, 32), false);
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
        const u32 points = hull.IsPassthrough() ? hull.input_control_points : hull.thread_count;
        const Id vertex = TypeArray(F32[4], Constant(U32[1], n));
        out_attrs = DeclareAttribute(TypeArray(vertex, Constant(U32[1], points)),
                                     spv::StorageClass::Output, 0, "out_attrs");
    }
    for (u32 p = 0; p < patches.size(); ++p) {
        if ((info.patch_mask >> p) & 1) {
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
        const ComponentFamily family =
            FamilyOf(static_cast<NumberFormat>((fragment.color_buffers[k] >> 6) & 0xF));
        InterfaceAttribute& record = frag_outputs[k];
        record = {{}, family.output_pointer, (*family.types)[1], 4, family.is_integer, false, false};
        const Id type = (*family.types)[4];
        const Id var = Variable(TypePointer(spv::StorageClass::Output, type),
                                spv::StorageClass::Output);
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

Id EmitContext::WorkgroupIdInput() {
    if (!workgroup_id) {
        workgroup_id = DeclareBuiltIn(spv::BuiltIn::WorkgroupId, U32[3], spv::StorageClass::Input,
                                      "workgroup_id");
    }
    return workgroup_id;
}

Id EmitContext::NumWorkgroupsInput() {
    if (!num_workgroups) {
        num_workgroups = DeclareBuiltIn(spv::BuiltIn::NumWorkgroups, U32[3],
                                        spv::StorageClass::Input, "num_workgroups");
    }
    return num_workgroups;
}

Id EmitContext::LocalInvocationIdInput() {
    if (!local_invocation_id) {
        local_invocation_id = DeclareBuiltIn(spv::BuiltIn::LocalInvocationId, U32[3],
                                             spv::StorageClass::Input, "local_invocation_id");
    }
    return local_invocation_id;
}

Id EmitContext::LocalInvocationIndexInput() {
    if (!local_invocation_index) {
        local_invocation_index =
            DeclareBuiltIn(spv::BuiltIn::LocalInvocationIndex, U32[1], spv::StorageClass::Input,
                           "local_invocation_index");
    }
    return local_invocation_index;
}

Id EmitContext::WorkgroupIndex() {
    if (workgroup_index) {
        return workgroup_index;
    }
    // Not computed by the prologue: computed here, for this read only (it need not dominate
    // later reads).
    ComputeWorkgroupIndex();
    const Id value = workgroup_index;
    workgroup_index = {};
    return value;
}

void EmitContext::ComputeWorkgroupIndex() {
    const Id id = OpLoad(U32[3], WorkgroupIdInput());
    const Id count = OpLoad(U32[3], NumWorkgroupsInput());
    const auto part = [&](Id vector, u32 i) {
        return OpCompositeExtract(U32[1], vector, std::array{i});
    };
    const Id nx = part(count, 0);
    const Id ny = part(count, 1);
    const Id y_term = OpIMul(U32[1], part(id, 1), nx);
    const Id z_term = OpIMul(U32[1], part(id, 2), OpIMul(U32[1], nx, ny));
    workgroup_index = OpIAdd(U32[1], OpIAdd(U32[1], part(id, 0), y_term), z_term);
    Name(workgroup_index, "workgroup_index");
}

Id EmitContext::FlatbufferLoad(Id index) {
    ASSERT_MSG(srt_flatbuf_index < buffers.size() &&
                   buffers[srt_flatbuf_index].buffer_type == BufferType::Flatbuf,
               "User data read without the flat user-data buffer");
    const BufferDefinition& flatbuf = buffers[srt_flatbuf_index];
    if (!flatbuf.u32_view.var) {
        UNREACHABLE_MSG("The flat user-data buffer has no 32-bit view");
    }
    return OpLoad(U32[1], OpAccessChain(flatbuf.u32_view.pointer, flatbuf.u32_view.var,
                                        std::array{const_u32_zero, index}));
}

void EmitContext::DefineSharedMemory() {
    const u32 types = info.shared_types;
    const u32 count = static_cast<u32>(std::popcount(
        types & static_cast<u32>(IR::Type::U16 | IR::Type::U32 | IR::Type::U64)));
    if (count == 0) {
        return;
    }
    ASSERT_MSG(stage == HwStage::Compute, "Shared memory in the {} stage",
               std::string{ShortNameOf(stage)});
    // Views of one memory through elements of several widths need the explicit layout; a
    // module without it would be invalid, so the shader fails here instead.
    ASSERT_MSG(count == 1 || profile.supports_workgroup_explicit_layout,
               "Shared memory accessed with {} element widths needs explicit workgroup layout",
               count);
    const u32 size = info.extra_shared_memory_size + runtime_info.compute.shared_memory_size;
    const auto declare = [&](IR::Type type, Id element, u32 element_size, std::string_view name,
                             Id& var, Id& element_ptr, Id& whole_ptr, u32& elements) {
        if ((types & static_cast<u32>(type)) == 0) {
            return;
        }
        // A shader that touches shared memory without declaring any gets one element.
        elements = std::max((size + element_size - 1) / element_size, 1u);
        const Id array = TypeArray(element, Constant(U32[1], elements));
        Id var_type = array;
        if (count > 1) {
            var_type = TypeStructFresh(std::array{array});
            Decorate(var_type, spv::Decoration::Block);
            MemberDecorate(var_type, 0, spv::Decoration::Offset, 0);
            Decorate(array, spv::Decoration::ArrayStride, element_size);
        }
        whole_ptr = TypePointer(spv::StorageClass::Workgroup, var_type);
        element_ptr = TypePointer(spv::StorageClass::Workgroup, element);
        var = Variable(whole_ptr, spv::StorageClass::Workgroup);
        Name(var, name);
        if (count > 1) {
            Decorate(var, spv::Decoration::Aliased);
        }
        interfaces.push_back(var);
    };
    declare(IR::Type::U16, U16, 2, "shared_mem_u16", shared_mem_u16, shared_u16_ptr,
            shared_mem_u16_ptr, shared_u16_elements);
    declare(IR::Type::U32, U32[1], 4, "shared_mem_u32", shared_mem_u32, shared_u32_ptr,
            shared_mem_u32_ptr, shared_u32_elements);
    declare(IR::Type::U64, U64, 8, "shared_mem_u64", shared_mem_u64, shared_u64_ptr,
            shared_mem_u64_ptr, shared_u64_elements);
}

BufferView EmitContext::DeclareStorageBuffer(bool written, bool coherent, u32 shift,
                                             BufferType type, Id element) {
    const Id array = TypeRuntimeArray(element);
    Id block{};
    for (const auto& [decorated, its_block] : decorated_array_types) {
        if (decorated == array) {
            block = its_block;
        }
    }
    if (!block) {
        Decorate(array, spv::Decoration::ArrayStride, 1u << shift);
        block = TypeStructFresh(std::array{array});
        Decorate(block, spv::Decoration::Block);
        MemberName(block, 0, "data");
        MemberDecorate(block, 0, spv::Decoration::Offset, 0);
        decorated_array_types.emplace_back(array, block);
    }
    const Id pointer = TypePointer(spv::StorageClass::StorageBuffer, block);
    const Id element_pointer = TypePointer(spv::StorageClass::StorageBuffer, element);
    const Id var = Variable(pointer, spv::StorageClass::StorageBuffer);
    Decorate(var, spv::Decoration::Binding, bindings.next_binding);
    Decorate(var, spv::Decoration::DescriptorSet, 0);
    if (!written) {
        Decorate(var, spv::Decoration::NonWritable);
    } else if (coherent) {
        Decorate(var, spv::Decoration::Coherent);
    }
    switch (type) {
    case BufferType::Flatbuf:
        Name(var, "srt_flatbuf");
        break;
    case BufferType::BdaPagetable:
        Name(var, "bda_pagetable");
        break;
    case BufferType::FaultBuffer:
        Name(var, "fault_buffer");
        break;
    case BufferType::GdsBuffer:
        Name(var, "gds_buffer");
        break;
    case BufferType::SharedMemory:
        Name(var, "ssbo_shmem");
        break;
    case BufferType::ClipPlanes:
        Name(var, "clip_planes");
        break;
    default:
        Name(var, fmt::format("ssbo_{}", bindings.next_buffer));
        break;
    }
    interfaces.push_back(var);
    return {var, element_pointer};
}

void EmitContext::DefineBuffers() {
    for (const BufferResource& resource : info.buffers) {
        // Shared memory kept in a storage buffer, and buffers whose descriptor asks for
        // coherent access (word 3 bits 27 to 29 equal to 3), see writes as they happen.
        const bool coherent = resource.buffer_type == BufferType::SharedMemory ||
                              ((resource.ReadSharp(info)[3] >> 27) & 7) == 3;
        const u32 index = static_cast<u32>(buffers.size());
        switch (resource.buffer_type) {
        case BufferType::Flatbuf:
            srt_flatbuf_index = index;
            break;
        case BufferType::BdaPagetable:
            bda_pagetable_index = index;
            break;
        case BufferType::FaultBuffer:
            fault_buffer_index = index;
            break;
        default:
            break;
        }
        BufferDefinition& def = buffers.emplace_back();
        def.binding = bindings.next_buffer++;
        def.buffer_type = resource.buffer_type;
        const auto uses = [&](IR::Type type) {
            return (resource.used_types & static_cast<u32>(type)) != 0;
        };
        const bool written = resource.is_written != 0;
        if (uses(IR::Type::U64)) {
            def.u64_view = DeclareStorageBuffer(written, coherent, 3, def.buffer_type, U64);
        }
        if (uses(IR::Type::U32)) {
            def.u32_view = DeclareStorageBuffer(written, coherent, 2, def.buffer_type, U32[1]);
        }
        if (uses(IR::Type::F32)) {
            def.f32_view = DeclareStorageBuffer(written, coherent, 2, def.buffer_type, F32[1]);
        }
        if (uses(IR::Type::U16)) {
            def.u16_view = DeclareStorageBuffer(written, coherent, 1, def.buffer_type, U16);
        }
        if (uses(IR::Type::U8)) {
            def.u8_view = DeclareStorageBuffer(written, coherent, 0, def.buffer_type, U8);
        }
        ++bindings.next_binding;
    }
}

void EmitContext::LoadBufferOffsets() {
    if (!profile.needs_buffer_offsets) {
        return;
    }
    const Id push_u32 = TypePointer(spv::StorageClass::PushConstant, U32[1]);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        BufferDefinition& def = buffers[i];
        if (def.buffer_type != BufferType::Guest) {
            continue;
        }
        const u32 b = def.binding;
        const u32 member = static_cast<u32>(PushMember::BufOffsets0) + b / 16;
        const Id word = OpLoad(
            U32[1], OpAccessChain(push_u32, push_data,
                                  std::array{Constant(U32[1], member),
                                             Constant(U32[1], (b / 4) % 4)}));
        def.offset = OpBitFieldUExtract(U32[1], word, Constant(U32[1], 8 * (b % 4)),
                                        Constant(U32[1], 8));
        Name(def.offset, fmt::format("buf{}_off", b));
        const u32 used = info.buffers[i].used_types;
        const auto shifted = [&](u32 shift, std::string_view unit) {
            const Id id = OpShiftRightLogical(U32[1], def.offset, Constant(U32[1], shift));
            Name(id, fmt::format("buf{}_{}_off", b, unit));
            return id;
        };
        if (used & static_cast<u32>(IR::Type::U16)) {
            def.offset_words = shifted(1, "word");
        }
        if (used & static_cast<u32>(IR::Type::U32 | IR::Type::F32)) {
            def.offset_dwords = shifted(2, "dword");
        }
        if (used & static_cast<u32>(IR::Type::U64)) {
            def.offset_qwords = shifted(3, "qword");
        }
    }
}

void EmitContext::DefineFunctions() {
    if (info.uses_pack_10_11_11) {
        f32_to_uf11 = DefineFloatToUfloat(6, "f32_to_uf11");
        f32_to_uf10 = DefineFloatToUfloat(5, "f32_to_uf10");
    }
    if (info.uses_unpack_10_11_11) {
        uf11_to_f32 = DefineUfloatToFloat(6, "uf11_to_f32");
        uf10_to_f32 = DefineUfloatToFloat(5, "uf10_to_f32");
    }
    if (info.uses_dma) {
        get_bda_pointer = DefineGetBdaPointer();
        if (info.readconst_types & ReadConstImmediate) {
            LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses immediate ReadConst", info.pgm_hash);
            read_const = DefineReadConst(false);
        }
        if (info.readconst_types & ReadConstDynamic) {
            LOG_DEBUG(Render_Recompiler, "Shader {:#x} uses dynamic ReadConst", info.pgm_hash);
            read_const_dynamic = DefineReadConst(true);
        }
    }
}

// ---- Direct memory: guest addresses through the page table ----

Id EmitContext::DefineGetBdaPointer() {
    ASSERT_MSG(bda_pagetable_index < buffers.size() && fault_buffer_index < buffers.size(),
               "Direct memory access without the page table and the fault buffer");
    const BufferView& table = buffers[bda_pagetable_index].u64_view;
    const BufferView& faults = buffers[fault_buffer_index].u32_view;
    ASSERT_MSG(table.var && faults.var, "Direct memory access without the page table's views");
    const u32 bits = profile.bda_page_bits;
    ASSERT_MSG(bits < 64, "Guest pages of 2^{} bytes", bits);
    const Id function =
        Function(U64, spv::FunctionControlMask::MaskNone, TypeFunction(U64, std::array{U64}));
    const Id address = FunctionParameter(U64);
    current_label = AddLabel();
    const Id fault = ForwardLabel();
    const Id mapped = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id page = OpUConvert(U32[1], OpShiftRightLogical(U64, address, Constant64(U64, bits)));
    const auto entry = [&](Id index) {
        return OpLoad(U64, OpAccessChain(table.pointer, table.var, std::array{const_u32_zero, index}));
    };
    const Id base = entry(page);
    // Entries 0 and 1 bound the host range the table may point into.
    const Id low = entry(const_u32_zero);
    const Id high = entry(const_u32_one);
    const Id outside = OpLogicalOr(U1[1], OpULessThan(U1[1], base, low),
                                   OpUGreaterThanEqual(U1[1], base, high));
    const Id is_fault = OpLogicalOr(U1[1], OpIEqual(U1[1], base, const_u64_zero), outside);
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(is_fault, fault, mapped);
    current_label = AddLabel(fault);
    // One bit per guest page; invocations fault at the same time, so the bit is set atomically.
    const Id word = OpShiftRightLogical(U32[1], page, Constant(U32[1], 5));
    const Id bit = OpShiftLeftLogical(U32[1], const_u32_one,
                                      OpBitwiseAnd(U32[1], page, Constant(U32[1], 31)));
    OpAtomicOr(U32[1], OpAccessChain(faults.pointer, faults.var, std::array{const_u32_zero, word}),
               Constant(U32[1], static_cast<u32>(spv::Scope::Device)), const_u32_zero, bit);
    OpBranch(merge);
    current_label = AddLabel(mapped);
    const u64 mask = (u64{1} << bits) - 1;
    const Id pointer = OpIAdd(U64, base, OpBitwiseAnd(U64, address, Constant64(U64, mask)));
    OpBranch(merge);
    current_label = AddLabel(merge);
    const Id result =
        Phi(U64, std::array{std::pair{pointer, mapped}, std::pair{const_u64_zero, fault}});
    OpReturnValue(result);
    FunctionEnd();
    Name(function, "get_bda_pointer");
    return function;
}

Id EmitContext::DefineReadConst(bool dynamic) {
    const Id function =
        dynamic ? Function(U32[1], spv::FunctionControlMask::MaskNone,
                           TypeFunction(U32[1], std::array{U32[2], U32[1]}))
                : Function(U32[1], spv::FunctionControlMask::MaskNone,
                           TypeFunction(U32[1], std::array{U32[2], U32[1], U32[1]}));
    const Id base = FunctionParameter(U32[2]);
    const Id offset = FunctionParameter(U32[1]);
    const Id index = dynamic ? Id{} : FunctionParameter(U32[1]);
    current_label = AddLabel();
    const auto word = [&](u32 i) {
        return OpUConvert(U64, OpCompositeExtract(U32[1], base, std::array{i}));
    };
    // The dword offset is scaled in 64 bits: a large offset must not wrap around.
    const Id address = OpIAdd(
        U64, OpBitwiseOr(U64, word(0), OpShiftLeftLogical(U64, word(1), Constant64(U64, 32))),
        OpShiftLeftLogical(U64, OpUConvert(U64, offset), Constant64(U64, 2)));
    const Id loaded = ForwardLabel();
    const Id fallback = ForwardLabel();
    const Id merge = ForwardLabel();
    const Id pointer = OpFunctionCall(U64, get_bda_pointer, std::array{address});
    const Id ok = OpINotEqual(U1[1], pointer, const_u64_zero);
    OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    OpBranchConditional(ok, loaded, fallback);
    current_label = AddLabel(loaded);
    const u32 alignment = 4;
    const Id value = OpLoad(U32[1], OpConvertUToPtr(physical_u32_pointer, pointer),
                            spv::MemoryAccessMask::Aligned, std::span(&alignment, 1));
    OpBranch(merge);
    current_label = AddLabel(fallback);
    const Id other = dynamic ? const_u32_zero : FlatbufferLoad(index);
    OpBranch(merge);
    current_label = AddLabel(merge);
    const Id result =
        Phi(U32[1], std::array{std::pair{other, fallback}, std::pair{value, loaded}});
    OpReturnValue(result);
    FunctionEnd();
    Name(function, dynamic ? "read_const_dynamic" : "read_const");
    return function;
}

// ---- end of direct memory ----

Id EmitContext::DefineFloatToUfloat(u32 m, std::string_view name) {
    const Id u32 = U32[1];
    const Id b1 = U1[1];
    const auto c = [&](::u32 value) { return Constant(u32, value); };
    const Id function = Function(u32, spv::FunctionControlMask::MaskNone,
                                 TypeFunction(u32, std::array{F32[1]}));
    const Id x = FunctionParameter(F32[1]);
    current_label = AddLabel();
    const Id bits = OpBitcast(u32, x);
    const Id e = OpISub(u32, OpBitFieldUExtract(u32, bits, c(23), c(8)), c(127));
    const Id sign = OpBitFieldUExtract(u32, bits, c(31), c(1));
    const Id zero_or_negative =
        OpLogicalOr(b1, OpIEqual(b1, bits, const_u32_zero), OpIEqual(b1, sign, const_u32_one));
    const Id is_nan = OpIsNan(b1, x);
    const Id is_inf = OpIsInf(b1, x);
    const Id tiny = OpSLessThanEqual(b1, e, c(static_cast<::u32>(-15)));
    // Below the smallest normal value: the mantissa in units of the smallest denormal; rounding
    // up into the smallest normal value gives that value.
    const Id d = OpConvertFToU(
        u32, OpGlslRoundEven(F32[1], OpFMul(F32[1], x, ConstantF32(F32[1], static_cast<float>(
                                                                  1u << (14 + m))))));
    const Id denormal = OpSelect(u32, OpINotEqual(b1, OpShiftRightLogical(u32, d, c(m)),
                                                  const_u32_zero),
                                 c(1u << m), d);
    const Id n = OpConvertFToU(
        u32, OpGlslRoundEven(F32[1], OpGlslLdexp(F32[1], x, OpBitcast(S32[1], OpISub(u32, c(m), e)))));
    const Id carry = OpUGreaterThanEqual(b1, n, c(2u << m));
    const Id mantissa = OpBitwiseAnd(u32, OpSelect(u32, carry, OpShiftRightLogical(u32, n, c(1)), n),
                                     c((1u << m) - 1));
    const Id exponent = OpIAdd(u32, OpSelect(u32, carry, OpIAdd(u32, e, c(1)), e), c(15));
    const Id normal = OpBitFieldInsert(u32, mantissa, exponent, c(m), c(5));
    // Too large for the format: infinity, as the format conversion of the GPU gives.
    const Id overflow = OpSGreaterThanEqual(b1, exponent, c(31));
    Id result = OpSelect(u32, tiny, denormal, OpSelect(u32, overflow, c(31u << m), normal));
    result = OpSelect(u32, is_inf, c(31u << m), result);
    result = OpSelect(u32, is_nan, c((31u << m) | 1), result);
    result = OpSelect(u32, zero_or_negative, const_u32_zero, result);
    OpReturnValue(result);
    FunctionEnd();
    Name(function, name);
    return function;
}

Id EmitContext::DefineUfloatToFloat(u32 m, std::string_view name) {
    const Id u32 = U32[1];
    const Id f32 = F32[1];
    const Id b1 = U1[1];
    const auto c = [&](::u32 value) { return Constant(u32, value); };
    const Id function =
        Function(f32, spv::FunctionControlMask::MaskNone, TypeFunction(f32, std::array{u32}));
    const Id v = FunctionParameter(u32);
    current_label = AddLabel();
    const Id e = OpBitFieldUExtract(u32, v, c(m), c(5));
    const Id f = OpBitFieldUExtract(u32, v, const_u32_zero, c(m));
    const Id ff = OpConvertUToF(f32, f);
    const Id denormal =
        OpSelect(f32, OpINotEqual(b1, f, const_u32_zero),
                 OpFMul(f32, ff, Constant(f32, 0x38800000u - (m << 23))), const_f32_zero);
    const Id special = OpBitcast(f32, OpBitwiseOr(u32, f, c(0x7F800000)));
    const Id t = OpISub(u32, e, c(15));
    const Id one = ConstantF32(f32, 1.0f);
    const Id scale = OpSelect(
        f32, OpSLessThan(b1, t, const_u32_zero),
        OpFDiv(f32, one, OpConvertUToF(f32, OpShiftLeftLogical(u32, const_u32_one,
                                                               OpSNegate(u32, t)))),
        OpConvertUToF(f32, OpShiftLeftLogical(u32, const_u32_one, t)));
    const Id normal = OpFMul(
        f32, scale,
        OpFAdd(f32, one, OpFDiv(f32, ff, ConstantF32(f32, static_cast<float>(1u << m)))));
    Id result = OpSelect(f32, OpIEqual(b1, e, c(31)), special, normal);
    result = OpSelect(f32, OpIEqual(b1, e, const_u32_zero), denormal, result);
    OpReturnValue(result);
    FunctionEnd();
    Name(function, name);
    return function;
}

BufferDefinition& EmitContext::Buffer(const IR::Value& index) {
    if (!index.IsImmediate() || index.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Buffer index of type {}", index.Type());
    }
    const u32 i = index.U32();
    if (i >= buffers.size()) {
        UNREACHABLE_MSG("Buffer index {} has no definition", i);
    }
    return buffers[i];
}

Id EmitContext::Def(const IR::Value& value) {
    switch (value.Tag()) {
    case IR::Type::Void:
        return {};
    case IR::Type::Opaque:
        return Id{value.GetInst()->Definition()};
    case IR::Type::U1:
        return value.U1() ? const_true : const_false;
    case IR::Type::U32:
        return Constant(U32[1], value.U32());
    case IR::Type::U64:
        return Constant64(U64, value.U64());
    case IR::Type::F32:
        return ConstantF32(F32[1], value.F32());
    case IR::Type::F64:
        ASSERT_MSG(F64[1], "F64 immediate in a shader without 64-bit floats");
        return ConstantF64(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Tag());
    }
}

Id EmitContext::TypeId(IR::Type type) const {
    using T = IR::Type;
    Id id{};
    switch (type) {
    case T::U1:
        id = U1[1];
        break;
    case T::U8:
        id = U8;
        break;
    case T::U16:
        id = U16;
        break;
    case T::U64:
        id = U64;
        break;
    default: {
        // The vector families, by component count 1 to 4.
        const std::pair<const std::array<Id, 5>*, std::array<T, 4>> families[] = {
            {&U32, {T::U32, T::U32x2, T::U32x3, T::U32x4}},
            {&F16, {T::F16, T::F16x2, T::F16x3, T::F16x4}},
            {&F32, {T::F32, T::F32x2, T::F32x3, T::F32x4}},
            {&F64, {T::F64, T::F64x2, T::F64x3, T::F64x4}},
        };
        for (const auto& [family, types] : families) {
            for (u32 n = 0; n < 4; ++n) {
                if (types[n] == type) {
                    id = (*family)[n + 1];
                }
            }
        }
        break;
    }
    }
    if (!id) {
        UNREACHABLE_MSG("Type {} has no SPIR-V type in this shader", type);
    }
    return id;
}

// ---- Images and samplers ----

namespace {

DataFormat DataFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<DataFormat>((sharp[1] >> 20) & 0x3F);
}

NumberFormat NumberFormatOf(const std::array<u32, 8>& sharp) {
    return static_cast<NumberFormat>((sharp[1] >> 26) & 0xF);
}

/// How an image of a texture type is declared.
struct ImageShape {
    spv::Dim dim;
    bool arrayed;
    bool multisampled;
    u32 view_type;
};

ImageShape ShapeOf(u32 type, bool is_array) {
    switch (type) {
    case 8:
    case 9:
        return {spv::Dim::Dim2D, false, false, type};
    case 10:
        return {spv::Dim::Dim3D, false, false, type};
    case 11:
        return {spv::Dim::Dim2D, true, false, type};
    case 12:
    case 13:
        return is_array ? ImageShape{spv::Dim::Dim2D, true, false, type}
                        : ImageShape{spv::Dim::Dim2D, false, false, type - 4};
    case 14:
        return {spv::Dim::Dim2D, false, true, type};
    case 15:
        if (!is_array) {
            return {spv::Dim::Dim2D, false, true, 14};
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid texture type {}", TextureTypeName(type));
}

/// Storage formats outside the base set need their own capability.
bool NeedsExtendedFormats(spv::ImageFormat format) {
    using F = spv::ImageFormat;
    switch (format) {
    case F::Unknown:
    case F::Rgba32f:
    case F::Rgba16f:
    case F::R32f:
    case F::Rgba8:
    case F::Rgba8Snorm:
    case F::Rgba32i:
    case F::Rgba16i:
    case F::Rgba8i:
    case F::R32i:
    case F::Rgba32ui:
    case F::Rgba16ui:
    case F::Rgba8ui:
    case F::R32ui:
        return false;
    default:
        return true;
    }
}

} // namespace

std::string_view TextureTypeName(u32 type) {
    constexpr std::array<std::string_view, 16> names{
        "Invalid", "Unknown", "Unknown",      "Unknown", "Unknown",      "Unknown",
        "Unknown", "Unknown", "Color1D",      "Color2D", "Color3D",      "Cube",
        "Color1DArray", "Color2DArray", "Color2DMsaa", "Color2DMsaaArray"};
    return type < names.size() ? names[type] : std::string_view{"Unknown"};
}

NumberFormat EffectiveNumberFormat(const std::array<u32, 8>& sharp) {
    return EffectiveNumberFormat(DataFormatOf(sharp), NumberFormatOf(sharp));
}

NumberFormat EffectiveNumberFormat(DataFormat data, NumberFormat number) {
    switch (number) {
    case NumberFormat::Unorm:
        switch (data) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberFormat::Uint;
        default:
            return NumberFormat::Unorm;
        }
    case NumberFormat::Uscaled:
    case NumberFormat::Uint:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::Sint:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        return data == DataFormat::FormatBc4 || data == DataFormat::FormatBc5 ||
                       data == DataFormat::FormatBc6
                   ? NumberFormat::Unorm
                   : NumberFormat::Srgb;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return number;
    }
}

ComponentFamily EmitContext::FamilyOf(NumberFormat effective) const {
    switch (effective) {
    case NumberFormat::Sint:
        return {&S32, input_s32, output_s32, true};
    case NumberFormat::Uint:
        return {&U32, input_u32, output_u32, true};
    default:
        return {&F32, input_f32, output_f32, false};
    }
}

spv::ImageFormat GetFormat(const std::array<u32, 8>& sharp) {
    using F = spv::ImageFormat;
    const DataFormat data = DataFormatOf(sharp);
    const NumberFormat number = NumberFormatOf(sharp);
    const auto is = [number](std::initializer_list<NumberFormat> formats) {
        return std::find(formats.begin(), formats.end(), number) != formats.end();
    };
    constexpr auto Unorm = NumberFormat::Unorm;
    constexpr auto Snorm = NumberFormat::Snorm;
    constexpr auto Uscaled = NumberFormat::Uscaled;
    constexpr auto Sscaled = NumberFormat::Sscaled;
    constexpr auto Uint = NumberFormat::Uint;
    constexpr auto Sint = NumberFormat::Sint;
    constexpr auto SnormNz = NumberFormat::SnormNz;
    constexpr auto Float = NumberFormat::Float;
    constexpr auto Ubnorm = NumberFormat::Ubnorm;
    switch (data) {
    case DataFormat::Format8:
        if (is({Unorm, Ubnorm})) {
            return F::R8;
        }
        break;
    case DataFormat::Format16:
        if (is({Float})) {
            return F::R16f;
        }
        if (is({Uscaled, Uint})) {
            return F::R16ui;
        }
        break;
    case DataFormat::Format8_8:
        if (is({Unorm, Ubnorm})) {
            return F::Rg8;
        }
        break;
    case DataFormat::Format32:
        if (is({Unorm, Uscaled, Uint})) {
            return F::R32ui;
        }
        if (is({Sscaled, Sint, SnormNz})) {
            return F::R32i;
        }
        if (is({Float})) {
            return F::R32f;
        }
        break;
    case DataFormat::Format16_16:
        if (is({Snorm})) {
            return F::Rg16Snorm;
        }
        if (is({Float})) {
            return F::Rg16f;
        }
        break;
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
        if (is({Float})) {
            return F::R11fG11fB10f;
        }
        break;
    case DataFormat::Format8_8_8_8:
        if (is({Uscaled, Uint})) {
            return F::Rgba8ui;
        }
        if (is({Unorm, Ubnorm})) {
            return F::Rgba8;
        }
        break;
    case DataFormat::Format32_32:
        if (is({Float})) {
            return F::Rg32f;
        }
        if (is({Unorm, Uscaled, Uint})) {
            return F::Rg32ui;
        }
        break;
    case DataFormat::Format16_16_16_16:
        if (is({Float})) {
            return F::Rgba16f;
        }
        if (is({Unorm, Ubnorm})) {
            return F::Rgba16;
        }
        break;
    case DataFormat::Format32_32_32_32:
        if (is({Unorm, Uscaled, Uint})) {
            return F::Rgba32ui;
        }
        if (is({Float})) {
            return F::Rgba32f;
        }
        break;
    default:
        break;
    }
    // The report names the format family: the two orders of a packed layout print alike.
    DataFormat named = data;
    switch (data) {
    case DataFormat::Format11_11_10:
        named = DataFormat::Format10_11_11;
        break;
    case DataFormat::Format5_5_5_1:
        named = DataFormat::Format1_5_5_5;
        break;
    case DataFormat::Format10_10_10_2:
        named = DataFormat::Format2_10_10_10;
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Unknown storage format data_format={}, num_format={}", named,
                    EffectiveNumberFormat(sharp));
}

void EmitContext::DefineImages() {
    bool any_atomic = false;
    for (ImageResource& resource : info.images) {
        const std::array<u32, 8> sharp = resource.ReadSharp(info);
        ImageDefinition def{};
        // A 32-bit float image that float minimum or maximum reach without the device's float
        // image atomics holds its floats as unsigned words: the atomics work on the bits, and
        // reads and writes move float bit patterns as on every integer image.
        const bool as_uint = resource.needs_r32_uint_view != 0 &&
                             DataFormatOf(sharp) == DataFormat::Format32 &&
                             EffectiveNumberFormat(sharp) == NumberFormat::Float;
        resource.needs_r32_uint_view = as_uint ? 1 : 0;
        const ComponentFamily family =
            FamilyOf(as_uint ? NumberFormat::Uint : EffectiveNumberFormat(sharp));
        def.data_types = family.types;
        def.is_integer = family.is_integer;
        const Id component = (*def.data_types)[1];
        spv::ImageFormat format = spv::ImageFormat::Unknown;
        if (as_uint) {
            format = spv::ImageFormat::R32ui;
        } else if (resource.is_atomic) {
            format = GetFormat(sharp);
        }
        if (NeedsExtendedFormats(format)) {
            AddCapability(spv::Capability::StorageImageExtendedFormats);
        }
        const ImageShape shape = ShapeOf(sharp[3] >> 28, resource.is_array != 0);
        def.is_storage = resource.is_written != 0;
        def.view_type = shape.view_type;
        if (def.is_storage && shape.multisampled) {
            AddCapability(spv::Capability::StorageImageMultisample);
        }
        def.image_type = TypeImage(component, shape.dim, 0, shape.arrayed, shape.multisampled,
                                   def.is_storage ? 2 : 1, format);
        Id binding_type = def.image_type;
        u32 elements = 1;
        if (resource.mip_kind == MipKind::Runtime) {
            // One image per level from the base to the last; a descriptor whose last level lies
            // below its base still binds one image.
            const u32 base = (sharp[3] >> 12) & 0xF;
            const u32 last = (sharp[3] >> 16) & 0xF;
            elements = last >= base ? last - base + 1 : 1;
            binding_type = TypeArray(def.image_type, Constant(U32[1], elements));
            def.is_mip_array = 1;
        }
        def.id = Variable(TypePointer(spv::StorageClass::UniformConstant, binding_type),
                          spv::StorageClass::UniformConstant);
        Decorate(def.id, spv::Decoration::Binding, bindings.next_binding);
        Decorate(def.id, spv::Decoration::DescriptorSet, 0);
        Name(def.id, fmt::format("{}_img{}", ShortNameOf(stage), images.size()));
        bindings.next_binding += elements;
        def.sampled_type = def.is_storage ? component : TypeSampledImage(def.image_type);
        images.push_back(def);
        interfaces.push_back(def.id);
        any_atomic |= resource.is_atomic != 0;
    }
    if (any_atomic) {
        image_u32_texel_pointer = TypePointer(spv::StorageClass::Image, U32[1]);
        image_f32_texel_pointer = TypePointer(spv::StorageClass::Image, F32[1]);
    }
}

void EmitContext::DefineSamplers() {
    if (info.samplers.empty()) {
        return;
    }
    sampler_type = TypeSampler();
    sampler_pointer_type = TypePointer(spv::StorageClass::UniformConstant, sampler_type);
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        const Id var = Variable(sampler_pointer_type, spv::StorageClass::UniformConstant);
        Decorate(var, spv::Decoration::Binding, bindings.next_binding++);
        Decorate(var, spv::Decoration::DescriptorSet, 0);
        Name(var, fmt::format("{}_samp{}", ShortNameOf(stage), i));
        samplers.push_back(var);
        interfaces.push_back(var);
    }
}

ImageDefinition& EmitContext::Image(const IR::Value& handle) {
    if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Image handle of type {}", handle.Type());
    }
    const u32 index = handle.U32() & 0xFFFF;
    if (index >= images.size()) {
        UNREACHABLE_MSG("Image {} has no definition", index);
    }
    return images[index];
}

Id EmitContext::Sampler(const IR::Value& handle) {
    if (!handle.IsImmediate() || handle.Type() != IR::Type::U32) {
        UNREACHABLE_MSG("Image handle of type {}", handle.Type());
    }
    const u32 index = handle.U32() >> 16;
    if (index >= samplers.size()) {
        UNREACHABLE_MSG("Sampler {} has no definition", index);
    }
    return samplers[index];
}

} // namespace Shader::Backend::SPIRV
