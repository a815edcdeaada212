#pragma once

// The GPU state one shader stage is translated for. The pipeline cache builds it from the
// stage's program registers and the draw state; translation reads it and never writes it
// (a pass that needs to adjust a field works on its own copy).

#include "common/types.h"
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace Shader {

/// The console's hardware stage.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1, ///< the stage that exports positions
    Geometry = 2,
    Export = 3, ///< vertex work feeding the geometry stage
    Hull = 4,
    Local = 5, ///< vertex work feeding the hull stage
    Compute = 6,
};

/// The logical (API) stage, in the order the pipelines map to Vulkan stage bits.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

/// Short name of a hardware stage as dump file names and debug names use it; "??" for a
/// value outside the enumeration.
constexpr std::string_view ShortNameOf(HwStage stage) {
    constexpr std::array<std::string_view, 7> names{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const auto index = static_cast<u32>(stage);
    return index < names.size() ? names[index] : std::string_view{"??"};
}

/// What one component of an extra vertex export vector carries.
enum class VsOutput : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,  ///< to CullDist7 = 14
    ClipDist0 = 15, ///< to ClipDist7 = 22
};
/// The four components of one export vector.
using VsOutputMap = std::array<VsOutput, 4>;

struct VertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    u16 base_vertex_ud_offset;
    u16 base_instance_ud_offset;
    u8 tess_emulated_primitive;
    u8 convert_depth_range;
    u8 convert_to_clip_space;
    u32 local_output_stride; ///< bytes per vertex a local-stage vertex shader writes
    u32 clip_plane_mask;     ///< bit i (0 to 5) enables user clip plane i
    u32 num_outputs;         ///< export vectors in outputs, at most 4
    std::array<VsOutputMap, 4> outputs;
};

struct ExportRuntimeInfo {
    u32 vertex_data_size; ///< dwords per vertex
};

struct HullRuntimeInfo {
    u32 input_control_points;
    u32 thread_count; ///< output control points per patch
    u32 tess_type;    ///< 0 isolines, 1 triangles, 2 quads
    u8 offchip_lds_enable;
    u32 input_stride;                ///< bytes between input control points
    u32 output_control_point_stride; ///< bytes between output control points
    u32 output_base;                 ///< only its being zero is used

    /// The control stage only passes its inputs through.
    [[nodiscard]] bool IsPassthrough() const {
        return output_base == 0 && output_control_point_stride == input_stride && thread_count == 1;
    }
};

struct TessEvalRuntimeInfo {
    u32 tess_type;
    u32 topology;
    u32 partitioning;
    u32 control_point_stride; ///< bytes between hull output control points
};

struct GeometryRuntimeInfo {
    u32 invocations;
    u32 max_output_vertices;
    u32 input_primitive;
    u32 output_primitive; ///< 0 points, 1 line strip, 2 triangle strip
    u32 input_vertex_size;
    u32 vert_itemsize; ///< dwords per output vertex
    std::array<VsOutputMap, 4> outputs;
    std::span<const u32> copy_shader; ///< the copy shader's code words
};

struct FragmentInput {
    u8 param_index;
    u8 is_default;
    u8 is_flat;
    u8 default_value;
};
static_assert(sizeof(FragmentInput) == 4);

struct FragmentRuntimeInfo {
    u32 input_ena;
    u32 input_addr;
    u32 num_inputs; ///< parameter inputs, at most 32
    std::array<FragmentInput, 32> inputs;
    std::array<u64, 8> color_buffers;
    u32 z_export_format;
    u8 num_samples;
    u8 depth_export_mask;
    u8 front_face_as_int;
    u8 dual_source_blending;
    /// The attributes the previous stage passes its clip distances in, before its parameters:
    /// 0, 1 (distances 0 to 3 at location 0) or 2 (and 4 to 7 at location 1). The last that
    /// many parameter inputs are then the clip-distance inputs.
    u8 clip_distance_shift;
    /// Bit p: parameter p is named by an input but not written by the vertex stage this
    /// stage is drawn with (bits of parameters no input names stay clear). Such inputs read
    /// their default value, as the GPU does, and have no input variable.
    u32 unwritten_params;

    /// Whether parameter input `i` takes its constant default value instead of a vertex
    /// output: marked so by its register (and not flat), or naming an unwritten parameter.
    [[nodiscard]] constexpr bool IsDefaultInput(u32 i) const {
        const FragmentInput& in = inputs[i];
        return (in.is_default != 0 && in.is_flat == 0) ||
               ((unwritten_params >> (in.param_index & 0x1F)) & 1) != 0;
    }
};
static_assert(offsetof(FragmentRuntimeInfo, inputs) == 12);

struct ComputeRuntimeInfo {
    u32 shared_memory_size; ///< bytes the shader declares
    std::array<u32, 3> workgroup_size;
    std::array<u8, 3> tgid_enable;
};

struct RuntimeInfo {
    SwStage l_stage;
    HwStage stage;
    u32 fp_denorm_mode32;
    u32 fp_denorm_mode16_64;
    u32 fp_round_mode32;
    u32 fp_round_mode16_64;
    u32 num_user_data;
    u32 vgpr_comp_cnt;
    u32 num_allocated_vgprs;
    VertexRuntimeInfo vertex;
    ExportRuntimeInfo es_info;
    HullRuntimeInfo hull;
    TessEvalRuntimeInfo tess_eval;
    GeometryRuntimeInfo geometry;
    FragmentRuntimeInfo fragment;
    ComputeRuntimeInfo compute;
};

} // namespace Shader
