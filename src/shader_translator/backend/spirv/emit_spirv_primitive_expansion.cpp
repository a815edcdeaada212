/*
 * Builds small SPIR-V tessellation shaders that turn rectangle lists and quad lists into
 * four-vertex patches. A control shader writes the four corners and sets the levels so that the
 * patch stays one quad; a passthrough evaluation shader then picks the corner that belongs to each
 * generated vertex. Both stages derive their attribute locations from the same fragment-stage
 * inputs, which is what makes their interfaces fit together. Each emitter first defines the
 * interface, which also opens the main function, then writes the body and closes the function
 * before the module is assembled.
 */
#include <algorithm>
#include <array>
#include "common/assert.h"
#include "shader_translator/backend/spirv/emit_spirv_primitive_expansion.h"

namespace Shader::Backend::SPIRV {

using Shader::Spirv::Id;

// Declares the types and constants shared by the emitters, ahead of any interface variable.
PrimitiveExpansionContext::PrimitiveExpansionContext(const FragmentRuntimeInfo& fragment_)
    : Module(0x00010500), fragment{fragment_} {
    SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    void_id = TypeVoid();
    bool_id = TypeBool();
    f32_id = TypeFloat(32);
    u32_id = TypeInt(32, false);
    s32_id = TypeInt(32, true);
    bvec2_id = TypeVector(bool_id, 2);
    vec2_id = TypeVector(f32_id, 2);
    vec3_id = TypeVector(f32_id, 3);
    vec4_id = TypeVector(f32_id, 4);
    f32_one = ConstantF32(f32_id, 1.0f);
    f32_minus_one = ConstantF32(f32_id, -1.0f);
    s32_zero = Constant(s32_id, 0);
    const Id one_float = TypeArray(f32_id, Constant(u32_id, 1));
    // Member order has to follow the builtins array below, since the loop pairs them by index.
    // Position is member 0, and InputPosition and OutputPositionPointer depend on that.
    per_vertex = TypeStructFresh(std::array{vec4_id, f32_id, one_float, one_float});
    Decorate(per_vertex, spv::Decoration::Block);
    const spv::BuiltIn builtins[] = {spv::BuiltIn::Position, spv::BuiltIn::PointSize,
                                     spv::BuiltIn::ClipDistance, spv::BuiltIn::CullDistance};
    for (u32 i = 0; i < 4; ++i) {
        MemberDecorate(per_vertex, i, spv::Decoration::BuiltIn, static_cast<u32>(builtins[i]));
    }
}

// Number of fragment inputs that are real parameters, without the clip-distance inputs at the end.
// The subtrahend is limited to the input count so the unsigned result cannot wrap: 5 inputs with a
// shift of 2 give 3, and 1 input with a shift of 2 gives 0.
u32 PrimitiveExpansionContext::NumParamInputs() const {
    const u32 inputs = std::min<u32>(fragment.num_inputs, static_cast<u32>(fragment.inputs.size()));
    return inputs - std::min<u32>(inputs, ClipShift());
}

// Limited to 2 because the clip distances occupy at most locations 0 and 1.
u32 PrimitiveExpansionContext::ClipShift() const {
    return std::min<u32>(fragment.clip_distance_shift, 2);
}

// True for the first input that reads a given vertex parameter. With parameter indices 3, 5, 3 the
// third input is not carried, because the first already covers its location.
bool PrimitiveExpansionContext::IsCarried(u32 input) const {
    // Default inputs and inputs naming a parameter the vertex stage does not write are
    // constants in the fragment stage: nothing to carry.
    if (fragment.IsDefaultInput(input)) {
        return false;
    }
    // Inputs reading one vertex output share its location: it is carried once.
    const u8 param = fragment.inputs[input].param_index;
    // Default inputs are skipped in the search too: they carry nothing themselves, so an equal
    // index there must not suppress this input.
    for (u32 earlier = 0; earlier < input; ++earlier) {
        if (!fragment.IsDefaultInput(earlier) && fragment.inputs[earlier].param_index == param) {
            return false;
        }
    }
    return true;
}

// Clip-distance locations come first, then one location per distinct parameter in input order.
// With a shift of 1 and parameter inputs 3, 3, 0 the list is 0, 4, 1. The order matters to the
// emitters, which pair inputs and outputs by their position in this list.
boost::container::small_vector<u32, 34> PrimitiveExpansionContext::CarriedLocations() const {
    // The vertex stage puts its parameters after the clip distances when it passes them as
    // attributes (at locations 0 and 1); the clip-distance inputs are the fragment stage's
    // last and no parameters.
    boost::container::small_vector<u32, 34> locations;
    for (u32 k = 0; k < ClipShift(); ++k) {
        locations.push_back(k);
    }
    for (u32 i = 0; i < NumParamInputs(); ++i) {
        if (IsCarried(i)) {
            locations.push_back((fragment.inputs[i].param_index & 0x1Fu) + ClipShift());
        }
    }
    return locations;
}

// Registers the variable for the entry point, whose interface must name the global variables the
// shader uses. It therefore has to be called before AddEntryPoint in DefineStageInterface.
Id PrimitiveExpansionContext::Global(Id type, spv::StorageClass storage) {
    const Id var = Variable(TypePointer(storage, type), storage);
    interfaces.push_back(var);
    return var;
}

// Must be the first call of an emitter, once per module. It leaves main open with its first block
// started, so the caller can append instructions directly and has to finish with OpReturn and
// FunctionEnd.
void PrimitiveExpansionContext::DefineStageInterface(spv::ExecutionModel model) {
    const bool control = model == spv::ExecutionModel::TessellationControl;
    AddCapability(spv::Capability::Shader);
    AddCapability(spv::Capability::Tessellation);
    main = Function(void_id, spv::FunctionControlMask::MaskNone, TypeFunction(void_id));
    if (control) {
        // The output patch has four vertices for both list kinds, so a rectangle's three input
        // vertices grow by one. The shader runs once for each output vertex.
        AddExecutionMode(main, spv::ExecutionMode::OutputVertices, std::array{4u});
        invocation_id = Global(s32_id, spv::StorageClass::Input);
        Decorate(invocation_id, spv::Decoration::BuiltIn,
                 static_cast<u32>(spv::BuiltIn::InvocationId));
    } else {
        AddExecutionMode(main, spv::ExecutionMode::Quads);
        AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
        AddExecutionMode(main, spv::ExecutionMode::VertexOrderCw);
        tess_coord = Global(vec3_id, spv::StorageClass::Input);
        Decorate(tess_coord, spv::Decoration::BuiltIn, static_cast<u32>(spv::BuiltIn::TessCoord));
    }
    // Sized for 32 vertices; the shaders here index only the first four at most.
    gl_in = Global(TypeArray(per_vertex, Constant(u32_id, 32)), spv::StorageClass::Input);
    const Id input_array = TypeArray(vec4_id, Constant(u32_id, 32));
    const auto locations = CarriedLocations();
    for (const u32 location : locations) {
        const Id var = Global(input_array, spv::StorageClass::Input);
        Decorate(var, spv::Decoration::Location, location);
        inputs.push_back(var);
    }
    if (control) {
        gl_out = Global(TypeArray(per_vertex, Constant(u32_id, 4)), spv::StorageClass::Output);
        tess_level_inner =
            Global(TypeArray(f32_id, Constant(u32_id, 2)), spv::StorageClass::Output);
        Decorate(tess_level_inner, spv::Decoration::BuiltIn,
                 static_cast<u32>(spv::BuiltIn::TessLevelInner));
        // Levels belong to the patch as a whole and not to a vertex, hence Patch and no per-vertex
        // array.
        Decorate(tess_level_inner, spv::Decoration::Patch);
        tess_level_outer =
            Global(TypeArray(f32_id, Constant(u32_id, 4)), spv::StorageClass::Output);
        Decorate(tess_level_outer, spv::Decoration::BuiltIn,
                 static_cast<u32>(spv::BuiltIn::TessLevelOuter));
        Decorate(tess_level_outer, spv::Decoration::Patch);
    } else {
        gl_out = Global(per_vertex, spv::StorageClass::Output);
    }
    // The control stage writes arrays indexed by invocation, the evaluation stage a single vertex.
    // The loop walks the same locations as the input loop, so outputs[n] always corresponds to
    // inputs[n].
    const Id output_type = control ? TypeArray(vec4_id, Constant(u32_id, 4)) : vec4_id;
    for (const u32 location : locations) {
        const Id var = Global(output_type, spv::StorageClass::Output);
        Decorate(var, spv::Decoration::Location, location);
        outputs.push_back(var);
    }
    // Comes after the last Global call, because the interface list is passed as it stands at this
    // point.
    AddEntryPoint(model, main, "main", std::span<const Id>(interfaces.data(), interfaces.size()));
    AddLabel();
}

// With all four outer and both inner levels at 1 the quad domain is not subdivided and has
// vertices only at its corners. The evaluation shader needs this, as it expects coordinates of
// exactly 0 or 1.
void PrimitiveExpansionContext::SetLevelsToOne() {
    const Id pointer = TypePointer(spv::StorageClass::Output, f32_id);
    for (u32 i = 0; i < 4; ++i) {
        OpStore(OpAccessChain(pointer, tess_level_outer, std::array{Constant(u32_id, i)}),
                f32_one);
    }
    for (u32 i = 0; i < 2; ++i) {
        OpStore(OpAccessChain(pointer, tess_level_inner, std::array{Constant(u32_id, i)}),
                f32_one);
    }
}

Id PrimitiveExpansionContext::InputPosition(Id vertex) {
    const Id pointer = TypePointer(spv::StorageClass::Input, vec4_id);
    return OpLoad(vec4_id, OpAccessChain(pointer, gl_in, std::array{vertex, s32_zero}));
}

// An empty vertex id selects the evaluation stage's form, where gl_out is a single block and not
// an array. In the control stage the id must be the current invocation, the only output vertex it
// may write.
Id PrimitiveExpansionContext::OutputPositionPointer(Id vertex) {
    const Id pointer = TypePointer(spv::StorageClass::Output, vec4_id);
    if (!vertex) {
        return OpAccessChain(pointer, gl_out, std::array{s32_zero});
    }
    return OpAccessChain(pointer, gl_out, std::array{vertex, s32_zero});
}

// Completes a rectangle from three corners. The missing one lies opposite the right angle, so it
// is the sum of the two other vertices minus the corner vertex. For (0,0), (4,0), (0,2) the corner
// is vertex 0 and the fourth vertex is (4,2).
void PrimitiveExpansionContext::EmitRectListControlShader() {
    DefineStageInterface(spv::ExecutionModel::TessellationControl);
    SetLevelsToOne();
    const Id input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
    const Id output_vec4 = TypePointer(spv::StorageClass::Output, vec4_id);
    const std::array<Id, 3> vertex{Constant(s32_id, 0), Constant(s32_id, 1), Constant(s32_id, 2)};
    std::array<Id, 3> p{};
    std::array<Id, 3> xy{};
    for (u32 k = 0; k < 3; ++k) {
        p[k] = InputPosition(vertex[k]);
        xy[k] = OpVectorShuffle(vec2_id, p[k], p[k], std::array{0u, 1u});
    }
    // Compares x and y separately: equal x means a vertical edge, equal y a horizontal one.
    const Id e01 = OpFOrdEqual(bvec2_id, xy[0], xy[1]);
    const Id e12 = OpFOrdEqual(bvec2_id, xy[1], xy[2]);
    const Id e20 = OpFOrdEqual(bvec2_id, xy[2], xy[0]);
    const auto component = [&](Id v, u32 i) { return OpCompositeExtract(bool_id, v, std::array{i}); };
    // Vertex k is the right-angle corner when one of its edges is vertical and the other
    // horizontal.
    const auto corner_test = [&](Id a, Id b) {
        return OpLogicalOr(bool_id,
                           OpLogicalAnd(bool_id, component(a, 0), component(b, 1)),
                           OpLogicalAnd(bool_id, component(a, 1), component(b, 0)));
    };
    // Each vertex is tested with the two edges that meet in it. In the example above e01 has equal
    // y and e20 equal x, so only vertex 0 passes.
    const std::array<Id, 3> c{corner_test(e01, e20), corner_test(e12, e01),
                              corner_test(e20, e12)};
    // The corner gets -1 and the others +1, which turns the fourth vertex into one signed sum
    // without a branch.
    std::array<Id, 3> sign{};
    for (u32 k = 0; k < 3; ++k) {
        sign[k] = OpSelect(f32_id, c[k], f32_minus_one, f32_one);
    }
    const Id corner =
        OpSelect(s32_id, c[1], vertex[1], OpSelect(s32_id, c[2], vertex[2], vertex[0]));
    const Id i = OpLoad(s32_id, invocation_id);
    const Id last = OpIEqual(bool_id, i, Constant(s32_id, 3));
    // Starts at the corner and goes round: corner 2 gives sources 2, 0, 1 for invocations 0 to 2.
    // The corner thus lands at patch vertex 0, diagonally opposite vertex 3. Invocation 3 wraps to
    // the corner again, a valid index whose value is then discarded.
    const Id source = OpSRem(s32_id, OpIAdd(s32_id, corner, i), Constant(s32_id, 3));
    const auto fourth = [&](const std::array<Id, 3>& v) {
        return OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[0], sign[0]),
                      OpFAdd(vec4_id, OpVectorTimesScalar(vec4_id, v[1], sign[1]),
                             OpVectorTimesScalar(vec4_id, v[2], sign[2])));
    };
    const Id bvec4 = TypeVector(bool_id, 4);
    // The select works per component, so the condition is repeated for all four.
    const Id last4 = OpCompositeConstruct(bvec4, std::array{last, last, last, last});
    OpStore(OutputPositionPointer(i),
            OpSelect(vec4_id, last4, fourth(p), InputPosition(source)));
    // Attributes vary linearly over the rectangle, so the same signs extend them: values 0, 1, 0
    // with the corner at vertex 0 give 1 at the fourth vertex.
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        std::array<Id, 3> a{};
        for (u32 k = 0; k < 3; ++k) {
            a[k] = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[n], std::array{vertex[k]}));
        }
        const Id copied = OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[n], std::array{source}));
        OpStore(OpAccessChain(output_vec4, outputs[n], std::array{i}),
                OpSelect(vec4_id, last4, fourth(a), copied));
    }
    OpReturn();
    FunctionEnd();
}

// Reorders the vertices of a quad, which arrive in order around its edge, into the row order of
// the evaluation shader. Outputs 0 to 3 take inputs 1, 2, 0, 3, so input 1 ends up diagonally
// opposite input 3. Copying them straight through would cross two of the edges.
void PrimitiveExpansionContext::EmitQuadListControlShader() {
    DefineStageInterface(spv::ExecutionModel::TessellationControl);
    const Id table_type = TypeArray(s32_id, Constant(u32_id, 4));
    const Id table_value =
        ConstantComposite(table_type, std::array{Constant(s32_id, 1), Constant(s32_id, 2),
                                                 Constant(s32_id, 0), Constant(s32_id, 3)});
    // A variable is used because a constant composite cannot be indexed by a run-time value. It
    // must be declared before SetLevelsToOne emits anything, since SPIR-V wants function variables
    // at the start of the first block.
    const Id table = Variable(TypePointer(spv::StorageClass::Function, table_type),
                              spv::StorageClass::Function, table_value);
    SetLevelsToOne();
    const Id i = OpLoad(s32_id, invocation_id);
    const Id j = OpLoad(
        s32_id, OpAccessChain(TypePointer(spv::StorageClass::Function, s32_id), table,
                              std::array{i}));
    OpStore(OutputPositionPointer(i), InputPosition(j));
    const Id input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
    const Id output_vec4 = TypePointer(spv::StorageClass::Output, vec4_id);
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        OpStore(OpAccessChain(output_vec4, outputs[n], std::array{i}),
                OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[n], std::array{j})));
    }
    OpReturn();
    FunctionEnd();
}

// Runs for each corner of the undivided quad and copies the matching control point, without
// interpolation.
void PrimitiveExpansionContext::EmitPassthroughEvaluationShader() {
    DefineStageInterface(spv::ExecutionModel::TessellationEvaluation);
    const Id input_f32 = TypePointer(spv::StorageClass::Input, f32_id);
    const Id u = OpLoad(f32_id, OpAccessChain(input_f32, tess_coord, std::array{Constant(u32_id, 0)}));
    const Id v = OpLoad(f32_id, OpAccessChain(input_f32, tess_coord, std::array{Constant(u32_id, 1)}));
    // Row v and column u give the index 2v + u: (0,0) is 0, (1,0) is 1, (0,1) is 2 and (1,1) is 3.
    // Both control shaders order their outputs for this numbering.
    const Id index = OpIAdd(s32_id, OpIMul(s32_id, OpConvertFToS(s32_id, v), Constant(s32_id, 2)),
                            OpConvertFToS(s32_id, u));
    OpStore(OutputPositionPointer({}), InputPosition(index));
    const Id input_vec4 = TypePointer(spv::StorageClass::Input, vec4_id);
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        OpStore(outputs[n], OpLoad(vec4_id, OpAccessChain(input_vec4, inputs[n], std::array{index})));
    }
    OpReturn();
    FunctionEnd();
}

// Builds one stage per call in a context of its own. A control shader and the evaluation shader
// that follows it must be built from the same fragment info, or their locations would not match.
std::vector<u32> BuildPrimitiveExpansionShader(PrimitiveExpansionKind kind,
                                               const FragmentRuntimeInfo& fragment) {
    PrimitiveExpansionContext ctx{fragment};
    switch (kind) {
    case PrimitiveExpansionKind::RectListControl:
        ctx.EmitRectListControlShader();
        break;
    case PrimitiveExpansionKind::QuadListControl:
        ctx.EmitQuadListControlShader();
        break;
    case PrimitiveExpansionKind::PassthroughEvaluation:
        ctx.EmitPassthroughEvaluationShader();
        break;
    default:
        // A module without an entry point is not a shader; the pipeline must not get one.
        ASSERT_MSG(false, "Primitive expansion kind {}", static_cast<u32>(kind));
    }
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV
