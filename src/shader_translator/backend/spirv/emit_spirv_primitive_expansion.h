#pragma once

#include <vector>
#include <boost/container/small_vector.hpp>
#include "common/types.h"
#include "shader_translator/runtime_info.h"
#include "shader_translator/spirv/module.h"

namespace Shader::Backend::SPIRV {

enum class PrimitiveExpansionKind : u32 {
    RectListControl = 0,
    QuadListControl = 1,
    PassthroughEvaluation = 2,
};

/// Tessellation stages of our own that draw rectangle lists and quad lists as quads of two
/// triangles: a control stage that orders each primitive's corners (deriving the fourth corner
/// of a rectangle) with every level 1.0, and an evaluation stage that passes the corners on.
/// Positions and the attributes the fragment stage reads are carried through.
class PrimitiveExpansionContext : public Shader::Spirv::Module {
public:
    using Id = Shader::Spirv::Id;

    explicit PrimitiveExpansionContext(const FragmentRuntimeInfo& fragment);

    void DefineStageInterface(spv::ExecutionModel model);
    void EmitRectListControlShader();
    void EmitQuadListControlShader();
    void EmitPassthroughEvaluationShader();

    FragmentRuntimeInfo fragment;
    Id main{};
    Id void_id, bool_id, f32_id, u32_id, s32_id, bvec2_id, vec2_id, vec3_id, vec4_id;
    Id f32_one, f32_minus_one, s32_zero;
    Id per_vertex;
    Id gl_in{}, gl_out{}, tess_level_inner{}, tess_level_outer{}, invocation_id{}, tess_coord{};
    boost::container::small_vector<Id, 33> inputs;
    boost::container::small_vector<Id, 33> outputs;
    boost::container::small_vector<Id, 70> interfaces;

private:
    /// Whether parameter input `input` gives the vertex output it names a carried location.
    bool IsCarried(u32 input) const;
    /// The fragment stage's inputs that read parameters (all but a clip-distance input).
    u32 NumParamInputs() const;
    /// 1 when the vertex stage passes its clip distances as attribute 0.
    u32 ClipShift() const;
    /// The locations carried through, each once.
    boost::container::small_vector<u32, 34> CarriedLocations() const;
    Id Global(Id type, spv::StorageClass storage);
    void SetLevelsToOne();
    /// gl_out[i].Position and every carried output of control point i (or the evaluation
    /// stage's single vertex when `i` is 0) from input vertex `source`.
    Id InputPosition(Id vertex);
    Id OutputPositionPointer(Id vertex);
};

/// The words of one primitive-expansion shader. A kind outside the enumeration is an
/// assertion.
std::vector<u32> BuildPrimitiveExpansionShader(PrimitiveExpansionKind kind,
                                               const FragmentRuntimeInfo& fragment);

} // namespace Shader::Backend::SPIRV
