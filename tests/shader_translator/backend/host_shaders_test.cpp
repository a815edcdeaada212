/*
 * Checks shaders that the backend builds on its own: a fragment shader that discards by clip
 * distance, and tessellation shaders that expand rectangle and quad lists. Modules are validated
 * and their disassembly is searched for expected names, decorations and counts. The expansions are
 * also drawn and compared, pixel by pixel, with the same shape drawn as plain triangles. Both
 * draws use the same vertex and fragment shaders, so a difference points to the expansion.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <functional>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "shader_translator/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_translator/backend/spirv/emit_spirv_primitive_expansion.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"
#include "storage_vertex_shader.h"

namespace {

using namespace Shader::Backend::SPIRV;
using Shader::VsOutput;
using Shader::VsOutputMap;
using Shader::Spirv::Id;
using Shader::Spirv::Module;

// Returns the message of the assertion that f trips. The scope must exist before f runs, because
// it makes a failed assertion throw. The placeholder at the end means that f finished without one,
// and it equals none of the expected messages.
std::string ReportOf(const std::function<void()>& f) {
    TestCommon::ThrowOnAssertScope scope;
    try {
        f();
    } catch (const Common::AssertFailure& failure) {
        return std::string{failure.Message()};
    }
    return "<no report>";
}

// Counts plain substrings, so "Location" also counts every numbered location, and "Location 1"
// would count "Location 10" too.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(DiscardShaderTest, TestsEveryClipDistanceOfItsGroups) {
    const VsOutput none = VsOutput::None;
    // Clip distance n has the enumerator value 15 + n. The cast checks nothing, so n has to stay
    // within the clip distances.
    const auto clip = [](u32 n) { return static_cast<VsOutput>(15 + n); };
    // No clip distance: a shader that only returns.
    std::array<VsOutputMap, 3> groups{};
    // With all groups zeroed there is nothing to test, so the module must be valid and contain no
    // demote.
    auto words = BuildDiscardFragmentShader(groups);
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    EXPECT_EQ(Count(::Test::DisassembleSpirv(words), "OpDemoteToHelperInvocation"), 0u);
    // Four distances in group 1, cull distances elsewhere.
    groups[0] = {VsOutput::CullDist0, none, VsOutput::PointSize, none};
    groups[1] = {clip(0), clip(1), clip(2), clip(3)};
    words = BuildDiscardFragmentShader(groups);
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    std::string text = ::Test::DisassembleSpirv(words);
    // One comparison and one demote for each of the four clip distances. The cull distance and
    // point size in group 0 add none.
    EXPECT_EQ(Count(text, "OpDemoteToHelperInvocation"), 4u);
    EXPECT_EQ(Count(text, "OpFOrdLessThan"), 4u);
    // Planes are numbered by group and component: the last component of group 1 is 1 * 4 + 3 = 7.
    // Just one group holds clip distances, so there is a first input but no second.
    EXPECT_NE(text.find("\"plane7\""), std::string::npos);
    EXPECT_NE(text.find("\"ccdist0_in\""), std::string::npos);
    EXPECT_EQ(text.find("\"ccdist1_in\""), std::string::npos);
    EXPECT_NE(text.find("Location 0"), std::string::npos);
    // Two groups: two inputs; three is a broken invariant.
    groups[2] = {none, clip(4), none, none};
    words = BuildDiscardFragmentShader(groups);
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    text = ::Test::DisassembleSpirv(words);
    // Component 1 of group 2 is plane 2 * 4 + 1 = 9, and the second group in use brings the second
    // input location.
    EXPECT_NE(text.find("\"plane9\""), std::string::npos);
    EXPECT_NE(text.find("Location 1"), std::string::npos);
    // Now all three groups hold a clip distance, one more than the builder accepts.
    groups[0][1] = clip(5);
    EXPECT_EQ(ReportOf([&] { BuildDiscardFragmentShader(groups); }),
              "Assertion Failed!\nmore than 2 clip planes locations");
}

/// A fragment stage that writes the colour the vertex stage passes at Location 0.
std::vector<u32> FragmentShader() {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_id = m.TypeVoid();
    const Id vec4 = m.TypeVector(m.TypeFloat(32), 4);
    const Id in = m.Variable(m.TypePointer(spv::StorageClass::Input, vec4), spv::StorageClass::Input);
    m.Decorate(in, spv::Decoration::Location, 0);
    const Id out = m.Variable(m.TypePointer(spv::StorageClass::Output, vec4), spv::StorageClass::Output);
    m.Decorate(out, spv::Decoration::Location, 0);
    const Id main = m.Function(void_id, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_id));
    m.AddLabel();
    // The load is an argument of the store, so it is emitted first.
    m.OpStore(out, m.OpLoad(vec4, in));
    m.OpReturn();
    m.FunctionEnd();
    // SPIR-V wants the input and output variables an entry point uses listed in its interface.
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", std::array{in, out});
    // Vulkan requires this origin for fragment shaders.
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

// Copied byte for byte into the storage buffer, so field order and size are part of the layout the
// vertex shader reads: two groups of four floats, 32 bytes per vertex.
struct Vertex {
    std::array<float, 4> position;
    std::array<float, 4> color;
};

std::vector<u8> Bytes(const std::vector<Vertex>& vertices) {
    std::vector<u8> bytes(vertices.size() * sizeof(Vertex));
    std::memcpy(bytes.data(), vertices.data(), bytes.size());
    return bytes;
}

/// Affine colours, so any split of a quad into triangles shades it alike.
Vertex At(float x, float y) {
    // The colour follows from the position: At(-0.5, -0.75) is coloured (0.25, 0.125, 0.25, 1).
    // Alpha is 1 at every vertex, which lets Compare use it as coverage.
    return {{x, y, 0.5f, 1.0f}, {(x + 1.0f) * 0.5f, (y + 1.0f) * 0.5f, 0.25f, 1.0f}};
}

class PrimitiveExpansionTest : public ::testing::Test {
protected:
    PrimitiveExpansionTest() {
        // One attribute, parameter 0, to match the single colour that the vertex shader passes in
        // Compare.
        fragment.num_inputs = 1;
        fragment.inputs[0] = {0, 0, 0, 0};
    }

    /// The expanded draw of `vertices` against `triangles` drawn plainly.
    void Compare(PrimitiveExpansionKind kind, u32 points, const std::vector<Vertex>& vertices,
                 const std::vector<Vertex>& triangles) {
        // The control stage depends on the kind of primitive, while the evaluation stage is the
        // same passthrough for both.
        const auto control = BuildPrimitiveExpansionShader(kind, fragment);
        const auto evaluation =
            BuildPrimitiveExpansionShader(PrimitiveExpansionKind::PassthroughEvaluation, fragment);
        // A failed assertion leaves Compare but not the calling test, so later Compare calls still
        // run.
        ASSERT_EQ(::Test::ValidateSpirv(control), "");
        ASSERT_EQ(::Test::ValidateSpirv(evaluation), "");
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        // Without a device the test fails, and the message gives the reason; it is not skipped.
        ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
        const auto vs = ::Test::StorageVertexShader(1);
        const auto fs = FragmentShader();
        const auto expanded_bytes = Bytes(vertices);
        ::Test::Lavapipe::Draw draw;
        draw.vertex = vs;
        draw.fragment = fs;
        draw.tess_control = control;
        draw.tess_evaluation = evaluation;
        // Each caller passes as many vertices as points, so the draw is a single patch.
        draw.patch_control_points = points;
        draw.vertex_count = static_cast<u32>(vertices.size());
        draw.storage = expanded_bytes;
        const auto expanded = gpu->RunDraw(draw);
        ASSERT_TRUE(expanded.ok) << expanded.messages;
        const auto plain_bytes = Bytes(triangles);
        ::Test::Lavapipe::Draw reference;
        // No tessellation stages are set here, so these vertices are drawn directly as triangles.
        reference.vertex = vs;
        reference.fragment = fs;
        reference.vertex_count = static_cast<u32>(triangles.size());
        reference.storage = plain_bytes;
        const auto plain = gpu->RunDraw(reference);
        ASSERT_TRUE(plain.ok) << plain.messages;
        // The loop indexes both images by the size of the plain one, so the sizes must agree
        // first.
        ASSERT_EQ(expanded.output.size(), plain.output.size());
        u32 covered = 0;
        // Four values make a pixel, and the fourth is alpha, which is nonzero where a triangle was
        // drawn.
        for (std::size_t i = 0; i < plain.output.size(); i += 4) {
            covered += plain.output[i + 3] != 0;
            for (std::size_t c = 0; c < 4; ++c) {
                // Colours may round one step apart where the two triangles meet.
                EXPECT_NEAR(expanded.output[i + c], plain.output[i + c], 1) << "pixel " << i / 4;
            }
            // The loop above allows alpha to be off by one, but coverage has to match exactly, so
            // it is compared again.
            EXPECT_EQ(expanded.output[i + 3], plain.output[i + 3]) << "coverage, pixel " << i / 4;
        }
        // Two blank images would pass every comparison above, so some pixels must really have been
        // drawn.
        EXPECT_GT(covered, 16u);
    }

    Shader::FragmentRuntimeInfo fragment{};
};

// In the first draw the right angle is at (0.5, -0.75). The missing corner is the sum of the other
// two minus that one: (-0.5 + 0.5 - 0.5, -0.75 + 0.25 + 0.75) = (-0.5, 0.25).
TEST_F(PrimitiveExpansionTest, RectListsDrawTheirRectangle) {
    // The right angle at the middle vertex, then at the first: the fourth corner is derived.
    Compare(PrimitiveExpansionKind::RectListControl, 3,
            {At(-0.5f, -0.75f), At(0.5f, -0.75f), At(0.5f, 0.25f)},
            {At(-0.5f, -0.75f), At(0.5f, -0.75f), At(0.5f, 0.25f), At(-0.5f, -0.75f),
             At(0.5f, 0.25f), At(-0.5f, 0.25f)});
    // Here the right angle is at the first vertex, so the missing corner is (0.75 - 0.25 + 0.25, 0
    // + 0.75 - 0) = (0.75, 0.75). An expansion that assumed a fixed corner would fail one of the
    // two draws.
    Compare(PrimitiveExpansionKind::RectListControl, 3,
            {At(-0.25f, 0.0f), At(0.75f, 0.0f), At(-0.25f, 0.75f)},
            {At(-0.25f, 0.0f), At(0.75f, 0.0f), At(0.75f, 0.75f), At(-0.25f, 0.0f),
             At(0.75f, 0.75f), At(-0.25f, 0.75f)});
}

TEST_F(PrimitiveExpansionTest, QuadListsDrawTheirQuad) {
    // The corners run around the outline and no edge is parallel to an axis, so the corners cannot
    // be rebuilt from a bounding box.
    const std::vector<Vertex> quad{At(-0.75f, -0.5f), At(0.5f, -0.75f), At(0.75f, 0.5f),
                                   At(-0.5f, 0.75f)};
    // The reference splits the quad along the diagonal from corner 0 to corner 2.
    Compare(PrimitiveExpansionKind::QuadListControl, 4, quad,
            {quad[0], quad[1], quad[2], quad[0], quad[2], quad[3]});
}

TEST_F(PrimitiveExpansionTest, CarriedAttributesAndBadKinds) {
    // Defaults that are not flat are not carried; 32 carried inputs validate.
    fragment.num_inputs = 32;
    for (u32 i = 0; i < 32; ++i) {
        fragment.inputs[i] = {static_cast<u8>(i), 0, 0, 0};
    }
    fragment.inputs[5].is_default = 1;
    for (const auto kind : {PrimitiveExpansionKind::RectListControl,
                            PrimitiveExpansionKind::QuadListControl,
                            PrimitiveExpansionKind::PassthroughEvaluation}) {
        const auto words = BuildPrimitiveExpansionShader(kind, fragment);
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        // Input 5 is left out, so 31 are carried, each with one location coming in and one going
        // out: 31 * 2 = 62.
        EXPECT_EQ(Count(::Test::DisassembleSpirv(words), "Location"), 62u);
    }
    // Inputs naming one vertex output carry it once: offsets 0, 1, 0, 1, ... take two
    // locations each way.
    fragment.num_inputs = 9;
    for (u32 i = 0; i < 9; ++i) {
        // Assigning the whole entry also clears the is_default that was set on input 5 above.
        fragment.inputs[i] = {static_cast<u8>(i % 2), 0, 0, 0};
    }
    for (const auto kind : {PrimitiveExpansionKind::RectListControl,
                            PrimitiveExpansionKind::QuadListControl,
                            PrimitiveExpansionKind::PassthroughEvaluation}) {
        const auto words = BuildPrimitiveExpansionShader(kind, fragment);
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        EXPECT_EQ(Count(::Test::DisassembleSpirv(words), "Location"), 4u);
    }
    // Parameters the vertex stage does not write are constants in the pixel stage: with
    // parameter 1 unwritten only parameter 0 is carried, flat or not.
    fragment.inputs[3].is_flat = 1;
    // Bit n stands for parameter n. Input 3 names parameter 1 (3 % 2), so it is dropped although
    // it is now flat.
    fragment.unwritten_params = 1u << 1;
    for (const auto kind :
         {PrimitiveExpansionKind::RectListControl, PrimitiveExpansionKind::QuadListControl,
          PrimitiveExpansionKind::PassthroughEvaluation}) {
        const auto words = BuildPrimitiveExpansionShader(kind, fragment);
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        EXPECT_EQ(Count(::Test::DisassembleSpirv(words), "Location 1"), 0u);
        // Parameter 0 remains, with one location in and one out.
        EXPECT_EQ(Count(::Test::DisassembleSpirv(words), "Location"), 2u);
    }
    fragment.unwritten_params = 0;
    // Clip distances passed as attribute 0: they are carried there, the parameters one
    // location up, and the last input (the clip distances') names no parameter.
    fragment.num_inputs = 3;
    fragment.inputs[0] = {0, 0, 0, 0};
    fragment.inputs[1] = {2, 0, 0, 0};
    fragment.inputs[2] = {5, 0, 0, 0};
    // With a shift of 1, parameter 0 moves to location 1 and parameter 2 to location 3, while
    // location 0 holds the clip distances. The last input's 5 must not appear as a location.
    fragment.clip_distance_shift = 1;
    for (const auto kind :
         {PrimitiveExpansionKind::RectListControl, PrimitiveExpansionKind::QuadListControl,
          PrimitiveExpansionKind::PassthroughEvaluation}) {
        const auto words = BuildPrimitiveExpansionShader(kind, fragment);
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        const std::string text = ::Test::DisassembleSpirv(words);
        // The line break in each pattern keeps "Location 1" from matching a longer number. Three
        // locations, each in and out, make the 6 checked below.
        for (const char* location : {"Location 0\n", "Location 1\n", "Location 3\n"}) {
            EXPECT_EQ(Count(text, location), 2u) << location;
        }
        EXPECT_EQ(Count(text, "Location"), 6u);
    }
    fragment.clip_distance_shift = 0;
    // A count past the entries is bounded by them.
    fragment.num_inputs = 200;
    // The entries past the third still hold what the earlier steps wrote, so only validity is
    // checked, not a count.
    EXPECT_EQ(::Test::ValidateSpirv(BuildPrimitiveExpansionShader(
                  PrimitiveExpansionKind::QuadListControl, fragment)),
              "");
    // The value 3 is none of the kinds used above, and the report has to name it.
    EXPECT_EQ(ReportOf([&] {
                  BuildPrimitiveExpansionShader(static_cast<PrimitiveExpansionKind>(3), fragment);
              }),
              "Assertion Failed!\nPrimitive expansion kind 3");
}

} // namespace
