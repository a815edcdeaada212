#pragma once

#include <array>
#include <unordered_map>
#include <boost/container/small_vector.hpp>
#include "shader_translator/backend/bindings.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/type.h"
#include "shader_translator/ir/value.h"
#include "render/amdgpu/pixel_format.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include "shader_translator/spirv/module.h"

namespace Shader::Backend::SPIRV {

using Shader::Spirv::Id;

/// One typed view of a storage buffer: its variable and the pointer type to one element.
struct BufferView {
    Id var{};
    Id pointer{};
};

/// The SPIR-V side of one buffer resource, in the order of Info::buffers.
struct BufferDefinition {
    u32 binding = 0; ///< the buffer index: its offset byte in the push block
    BufferType buffer_type = BufferType::Guest;
    Id offset{};        ///< byte offset inside the bound range, or 0
    Id offset_words{};  ///< in 16-bit units, or 0
    Id offset_dwords{}; ///< in 32-bit units, or 0
    Id offset_qwords{}; ///< in 64-bit units, or 0
    BufferView u8_view;
    BufferView u16_view;
    BufferView u32_view;
    BufferView f32_view;
    BufferView u64_view;
};

// ---- Images and samplers ----

/// The SPIR-V side of one image resource, in the order of Info::images.
struct ImageDefinition {
    /// The texel component family: the context's F32, U32 or S32 (entry n: n components).
    const std::array<Id, 5>* data_types = nullptr;
    Id id{};           ///< the variable
    Id sampled_type{}; ///< storage image: the scalar component type; else the sampled image
    Id image_type{};   ///< one image (one level's image for a mip array)
    u32 view_type = 0; ///< the texture type the shader sees (array types without layers as
                       ///< their single forms)
    bool is_integer = false;
    bool is_storage = false;
    u16 is_mip_array = 0; ///< one binding element per mip level
    u16 mip_elements = 1; ///< the elements of a mip array
};

/// The number format a data and number format pair is read as: integer classes for formats
/// the device cannot filter or whose components are whole 32-bit words. Buffer formats share
/// the image numbering.
AmdGpu::NumberFormat EffectiveNumberFormat(AmdGpu::DataFormat data, AmdGpu::NumberFormat number);
/// The same for an image descriptor's formats.
AmdGpu::NumberFormat EffectiveNumberFormat(const std::array<u32, 8>& sharp);

/// The types that hold the components of one number class.
struct ComponentFamily {
    const std::array<Id, 5>* types = nullptr; ///< the context's F32, U32 or S32
    Id input_pointer{};                       ///< Input pointer to one component
    Id output_pointer{};                      ///< Output pointer to one component
    bool is_integer = false;
};

/// The SPIR-V image format of a storage image used with atomics; a format without one is an
/// unreachable report.
spv::ImageFormat GetFormat(const std::array<u32, 8>& sharp);

/// The name of a descriptor's texture type as reports print it.
std::string_view TextureTypeName(u32 type);

// ---- Stage interfaces ----

/// One attribute variable passed between stages.
struct InterfaceAttribute {
    std::array<Id, 3> id{};
    Id pointer_type{};
    Id component_type{};
    u32 num_components = 0;
    bool is_integer = false;
    bool is_loaded = false;
    bool is_per_vertex = false;
};

/// Vertices of one input primitive of the geometry stage; a type it cannot take is unreachable.
u32 NumVertices(u32 input_primitive);

/// Members of the push-constant block "AuxData".
enum class PushMember : u32 {
    XOffset = 0,
    YOffset = 1,
    XScale = 2,
    YScale = 3,
    BufOffsets0 = 4,
    BufOffsets1 = 5,
    BufOffsets2 = 6,
    JitterX = 7,
    JitterY = 8,
};

/// The state of translating one shader stage into one module: the module itself, the ids of
/// the types and constants every emitter shares, and the labels of the blocks being filled.
class EmitContext : public Shader::Spirv::Module {
public:
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                Bindings& bindings);
    ~EmitContext();

    /// The id of an IR value: an instruction's definition, or a shared constant of an
    /// immediate. A type with no id form is an unreachable report.
    Id Def(const IR::Value& value);

    /// The type id of an IR value type; a type the context has no id for is unreachable.
    Id TypeId(IR::Type type) const;

    /// The buffer definition of an instruction's immediate buffer index; an index without a
    /// definition is an unreachable report.
    BufferDefinition& Buffer(const IR::Value& index);

    /// Prologue step: the per-buffer byte offsets of the push block as ids.
    void LoadBufferOffsets();

    /// The family holding components of an effective number format: Sint in S32, Uint in U32,
    /// every other format in F32.
    ComponentFamily FamilyOf(AmdGpu::NumberFormat effective) const;

    /// The lane-id input, declared the first time an emitter asks for it.
    Id SubgroupLocalInvocationId();

    /// Compute-stage inputs, declared the first time they are asked for.
    Id WorkgroupIdInput();
    Id NumWorkgroupsInput();
    Id LocalInvocationIdInput();
    Id LocalInvocationIndexInput();

    /// Prologue step: the flattened workgroup index.
    void ComputeWorkgroupIndex();
    /// The flattened workgroup index: the prologue's value, or computed where it is read.
    Id WorkgroupIndex();

    /// A dword of the flat user-data buffer; a shader without one fails.
    Id FlatbufferLoad(Id index);

    /// Prologue step: the values of every per-vertex fragment input at the three vertices,
    /// read with the explicit vertex parameter instructions.
    void LoadPerVertexInputs();
    /// The lanes-below mask input (four words), declared the first time it is asked for.
    Id SubgroupLtMaskInput();

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage stage;
    SwStage l_stage;
    Bindings& bindings;

    Id void_id{};
    std::array<Id, 5> U1{};
    Id U8{};
    Id S8{};
    Id U16{};
    Id S16{};
    Id U64{};
    std::array<Id, 5> F16{};
    std::array<Id, 5> F32{};
    std::array<Id, 5> F64{};
    std::array<Id, 5> S32{};
    std::array<Id, 5> U32{};

    Id const_true{};
    Id const_false{};
    Id const_u8_one{};
    Id const_u8_zero{};
    Id const_u16_zero{};
    Id const_u32_one{};
    Id const_u32_zero{};
    Id const_f32_zero{};
    Id const_u64_one{};
    Id const_u64_zero{};
    Id const_two_pi{};

    Id input_f32{};
    Id input_u32{};
    Id input_s32{};
    Id output_f32{};
    Id output_u32{};
    Id output_s32{};
    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};
    Id physical_u32_pointer{};

    Id push_data_block{};
    Id push_data{};

    Id shared_mem_u16{};
    Id shared_mem_u32{};
    Id shared_mem_u64{};
    Id shared_u16_ptr{};
    Id shared_u32_ptr{};
    Id shared_u64_ptr{};
    Id shared_mem_u16_ptr{};
    Id shared_mem_u32_ptr{};
    Id shared_mem_u64_ptr{};
    /// Element counts of the shared arrays; every access is bounded by its view's count.
    u32 shared_u16_elements = 0;
    u32 shared_u32_elements = 0;
    u32 shared_u64_elements = 0;

    boost::container::small_vector<BufferDefinition, 16> buffers;
    u32 srt_flatbuf_index = 0xFFFFFFFF;
    u32 bda_pagetable_index = 0xFFFFFFFF;
    u32 fault_buffer_index = 0xFFFFFFFF;

    Id subgroup_local_invocation_id{};
    Id workgroup_id{};
    Id frag_coord{};
    Id front_facing{};
    Id vertex_index{};
    Id instance_index{};
    Id output_position{};
    Id output_point_size{};
    Id clip_distances{};
    Id frag_depth{};
    std::array<InterfaceAttribute, 32> input_params{};
    std::array<InterfaceAttribute, 32> output_params{};
    std::array<InterfaceAttribute, 8> frag_outputs{};
    Id num_workgroups{};
    Id local_invocation_id{};
    Id local_invocation_index{};
    Id workgroup_index{};

    // ---- Stage interfaces: built-ins and attribute arrays of the graphics stages ----
    Id subgroup_lt_mask{};
    Id layer{};
    Id sample_id{};
    Id helper_invocation{};
    Id sample_mask_in{};
    Id bary_coord{};
    Id bary_coord_smooth{};
    Id bary_coord_smooth_centroid{};
    Id bary_coord_smooth_sample{};
    Id bary_coord_pull_model{};
    Id bary_coord_no_persp{};
    Id bary_coord_no_persp_sample{};
    Id invocation_id{};
    Id patch_vertices{};
    Id primitive_id{};
    Id tess_coord{};
    Id base_vertex{};
    Id base_instance{};
    Id cull_distances{};
    Id viewport_index{};
    Id sample_mask_out{};
    Id frag_stencil_ref{};
    Id tess_level_outer{};
    Id tess_level_inner{};
    /// Generic patch constants, four components each: "patch_out{}" or "patch_in{}".
    std::array<Id, 30> patches{};
    /// Tessellation attribute arrays: per control point, per attribute, four floats.
    Id in_attrs{};
    Id out_attrs{};
    /// The geometry stage's input vertices (position, point size, clip distance).
    Id gl_in{};
    /// The stage passes its clip distances as attributes instead of the built-in: distances
    /// 0 to 3 in the first (also `clip_distances`), 4 to 7 in the second when it writes them.
    bool clip_distance_as_attribute = false;
    std::array<Id, 2> clip_distance_attributes{};
    // ---- end of stage interfaces ----
    /// A constant read without a flat-buffer slot was already reported for this shader.
    bool warned_slotless_read_const = false;

    // Helper functions of the module; 0 when the shader needs none.
    Id f32_to_uf11{};
    Id f32_to_uf10{};
    Id uf11_to_f32{};
    Id uf10_to_f32{};
    Id get_bda_pointer{};
    Id read_const{};
    Id read_const_dynamic{};

    // ---- Images and samplers ----

    /// The image definition of an image instruction's handle (bits 0 to 15); a handle that is
    /// not an immediate or names no definition is an unreachable report.
    ImageDefinition& Image(const IR::Value& handle);
    /// The sampler variable of a handle (bits 16 to 31), checked likewise.
    Id Sampler(const IR::Value& handle);

    boost::container::small_vector<ImageDefinition, 16> images;
    boost::container::small_vector<Id, 16> samplers;
    Id sampler_type{};
    Id sampler_pointer_type{};
    /// Image pointers to one texel, declared when an image is used with atomics.
    Id image_u32_texel_pointer{};
    Id image_f32_texel_pointer{};

    /// Every global variable the context declared, in declaration order.
    boost::container::small_vector<Id, 16> interfaces;
    /// The label of the block being filled.
    Id current_label{};
    /// For every IR block (by its label), the label of the last block its code went into.
    std::unordered_map<u32, Id> block_end_labels;

private:
    void DefineArithmeticTypes();
    void DefineConstants();
    void DefineCompoundTypes();
    void DefinePushDataBlock();
    void DefineGraphicsInputs();
    void DefineGraphicsOutputs();
    void DeclarePerVertexOutputs();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImages();
    void DefineSamplers();
    void DefineFunctions();
    Id DefineFloatToUfloat(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatToFloat(u32 mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
    BufferView DeclareStorageBuffer(bool written, bool coherent, u32 shift, BufferType type,
                                    Id element);
    Id DeclareBuiltIn(spv::BuiltIn builtin, Id type, spv::StorageClass storage,
                      std::string_view name);
    // Stage interfaces.
    void DefineFragmentInputs();
    /// `smoke`: one of the smoke shaders while their per-pixel switch is on (no input is
    /// shaded per sample).
    void DefineFragmentAttributeInputs(bool smoke);
    void DefineVertexInputs();
    void DefineVertexAttributeInputs();
    void DefineTessellationInputs();
    void DefineGeometryInputs();
    void DefineTessellationOutputs();
    void DefineFragmentOutputs();
    void DefineParamOutputs(u32 location_shift, u32 count, bool only_written);
    /// The parameter outputs of the last stage before rasterisation, after the attributes
    /// that carry its clip distances when it passes them so.
    void DefinePixelStageOutputs(u32 count, bool only_written);
    Id DeclareFlatInput(spv::BuiltIn builtin, Id type, std::string_view name);
    /// An interface variable at `location`, with `initializer` as its starting value when it
    /// has one (outputs only).
    Id DeclareAttribute(Id type, spv::StorageClass storage, u32 location, std::string_view name,
                        Id initializer = {});

    /// Runtime arrays that already carry their stride, with the block struct around each.
    std::vector<std::pair<Id, Id>> decorated_array_types;
};

} // namespace Shader::Backend::SPIRV
