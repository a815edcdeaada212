/*
 * Renders one triangle on the CPU device through shader stages translated from hand-built IR and
 * checks the pixels that come back. The fixture's constructor prepares a vertex stage that is
 * ready to use and a fragment stage without instructions; a test appends fragment instructions,
 * adjusts the info and runtime records, and calls Draw. Draw rebuilds each module from the current
 * state, so a test can change a setting between two draws and compare the images. Tests that
 * replace the plain pipeline with tessellation or geometry stages draw the plain image first,
 * because they then alter the shared vertex stage.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "shader_translator/ir/ir_fixture.h"
#include "support/lavapipe.h"
#include "common/env_switch.h"
#include "support/spirv_check.h"

namespace Test::IR {
namespace {

/// A vertex stage that reads (position, colour) pairs of the draw's storage buffer by vertex
/// index into Position0 and Param0, and a fragment stage that writes Param0 (or a constant) to
/// its target, both translated from IR.
class DrawTest : public ::testing::Test {
protected:
    // One shader stage under construction. The order of the first two members matters: program is
    // initialised from info, and members are initialised in declaration order. Op appends at the
    // end of the single block, so instructions run in the order a test adds them.
    struct Stage {
        Shader::Info info;
        Shader::IR::Program program{info};
        Block* block = nullptr;
        Inst* Op(Opcode op, std::initializer_list<Value> args) {
            return block->PrependNewInst(block->end(), op, args);
        }
    };

    DrawTest() {
        // Without a device the profile keeps its defaults; Draw then reports the missing device
        // itself.
        if (::Test::Lavapipe* gpu = ::Test::Lavapipe::Get()) {
            profile = gpu->Profile();
        }
        for (Stage* stage : {&vs, &fs}) {
            InitStage(*stage);
        }
        vs.info.l_stage = Shader::SwStage::Vertex;
        vs.info.stage = Shader::HwStage::Vertex;
        vs.info.stores[static_cast<u32>(Attribute::Position0)] = 0xF;
        vs.info.stores[static_cast<u32>(Attribute::Param0)] = 0xF;
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::Null;
        buffer.used_types = static_cast<u32>(Type::F32);
        vs.info.buffers.push_back(buffer);
        // Each vertex takes eight words of the buffer, four of position and four of colour, so
        // vertex 2 starts at word 16 and its colour at word 20.
        Inst* const base = vs.Op(Opcode::IMul32, {Value{vs.Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}})}, Value{8u}});
        for (u32 c = 0; c < 8; ++c) {
            Inst* const value = vs.Op(Opcode::LoadBufferF32, {Value{0u}, Value{vs.Op(Opcode::IAdd32, {Value{base}, Value{c}})}});
            vs.Op(Opcode::SetAttribute, {Value{c < 4 ? Attribute::Position0 : Attribute::Param0}, Value{value}, Value{c % 4}});
        }
        fs.info.l_stage = Shader::SwStage::Fragment;
        fs.info.stage = Shader::HwStage::Fragment;
        fs.info.stores[static_cast<u32>(Attribute::RenderTarget0)] = 0xF;
        fs_runtime.l_stage = Shader::SwStage::Fragment;
        fs_runtime.stage = Shader::HwStage::Fragment;
        fs_runtime.fragment.num_inputs = 1;
        fs_runtime.fragment.inputs[0] = {0, 0, 0, 0};
        vs_runtime.l_stage = Shader::SwStage::Vertex;
        vs_runtime.stage = Shader::HwStage::Vertex;
    }

    /// One block and a return.
    void InitStage(Stage& stage) {
        // The block and its instructions come from the fixture's pools, so a stage declared inside
        // a test must not outlive the fixture.
        stage.block = pools.block_pool.Create(pools.inst_pool);
        stage.program.blocks.push_back(stage.block);
        stage.program.syntax_list = BlockAndReturn(stage.block);
    }

    // Appends to the fragment block, so one call serves all later draws of the test.
    void CopyParamToTarget() {
        for (u32 c = 0; c < 4; ++c) {
            fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{fs.Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{c}, Value{0u}})}, Value{c}});
        }
    }

    /// Draws one triangle of (x, y, w) corners with colours; the target's bytes. With
    /// tessellation stages, the vertex stage feeds them and they draw the triangle.
    std::vector<u8> Draw(const std::array<std::array<float, 7>, 3>& corners, u32 format = 37,
                         u32 texel = 4, Stage* tcs = nullptr, Stage* tes = nullptr,
                         Stage* gs = nullptr) {
        // One Bindings object goes through all the BuildModule calls of a draw, with the fragment
        // stage last.
        Shader::Backend::Bindings bindings;
        const auto vertex = Shader::Backend::SPIRV::BuildModule(profile, vs_runtime, vs.program, bindings);
        std::vector<u32> control;
        std::vector<u32> evaluation;
        std::vector<u32> geometry;
        if (gs) {
            geometry = Shader::Backend::SPIRV::BuildModule(profile, gs_runtime, gs->program, bindings);
            EXPECT_EQ(::Test::ValidateSpirv(geometry), "");
        }
        // The two tessellation stages come as a pair: with tcs set, tes is dereferenced without a
        // check. The test must also have filled tcs_runtime and tes_runtime.
        if (tcs) {
            control = Shader::Backend::SPIRV::BuildModule(profile, tcs_runtime, tcs->program, bindings);
            evaluation = Shader::Backend::SPIRV::BuildModule(profile, tes_runtime, tes->program, bindings);
            EXPECT_EQ(::Test::ValidateSpirv(control), "");
            EXPECT_EQ(::Test::ValidateSpirv(evaluation), "");
        }
        const auto fragment = Shader::Backend::SPIRV::BuildModule(profile, fs_runtime, fs.program, bindings);
        EXPECT_EQ(::Test::ValidateSpirv(vertex), "");
        EXPECT_EQ(::Test::ValidateSpirv(fragment), "");
        std::vector<float> data;
        // A corner is (x, y, w, r, g, b, a). Scaling by w cancels the later perspective division,
        // so w affects interpolation but not the place on screen: (1, -1) with w = 4 and depth 0.5
        // becomes (4, -4, 2, 4) and lands on (1, -1, 0.5) again.
        for (const auto& c : corners) {
            // Clip-space position (x w, y w, depth w, w).
            data.insert(data.end(), {c[0] * c[2], c[1] * c[2], depth * c[2], c[2], c[3], c[4], c[5], c[6]});
        }
        std::vector<u8> bytes(data.size() * 4);
        std::memcpy(bytes.data(), data.data(), bytes.size());
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        // A fatal assertion cannot be used in a function that returns a value, so a missing device
        // gives an empty vector and callers check the size before they index.
        EXPECT_NE(gpu, nullptr);
        if (!gpu) {
            return {};
        }
        ::Test::Lavapipe::Draw draw;
        draw.vertex = vertex;
        draw.fragment = fragment;
        draw.storage = bytes;
        draw.color_format = format;
        draw.texel_size = texel;
        draw.push = push;
        draw.tess_control = control;
        draw.tess_evaluation = evaluation;
        draw.geometry = geometry;
        const auto result = gpu->RunDraw(draw);
        EXPECT_TRUE(result.ok) << result.messages;
        return result.output;
    }

    /// Pixels of the target (RGBA8) whose alpha is set.
    static std::vector<bool> Covered(const std::vector<u8>& target) {
        // Alpha is byte 3 of each RGBA8 texel. The result has one entry per pixel in row order,
        // 256 for a 16 by 16 target, and an empty target gives an empty result.
        std::vector<bool> covered;
        for (std::size_t i = 3; i < target.size(); i += 4) {
            covered.push_back(target[i] != 0);
        }
        return covered;
    }

    static std::size_t Count(const std::vector<bool>& covered) {
        return static_cast<std::size_t>(std::count(covered.begin(), covered.end(), true));
    }

    /// The vertex stage's position as the clip-space input gives it (z = depth times w).
    float depth = 0.5f;
    // Push constant bytes handed to each draw; empty unless a test fills them.
    std::vector<u8> push;
    Shader::TranslatorPools pools;
    Shader::Profile profile;
    Shader::RuntimeInfo gs_runtime{};
    Shader::RuntimeInfo tcs_runtime{};
    Shader::RuntimeInfo tes_runtime{};
    Shader::RuntimeInfo vs_runtime{};
    Shader::RuntimeInfo fs_runtime{};
    // Declared after pools, so both stages are destroyed before the pools that hold their blocks.
    Stage vs;
    Stage fs;
};

// The upper-left half of the target, inside it so nothing is clipped.
constexpr std::array<std::array<float, 7>, 3> Corners(float w1, float w2) {
    // Red, green and blue corners with alpha 1, so a non-zero alpha marks a covered pixel. The
    // first corner's w stays 1; the parameters set the other two.
    return {{{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
             {1.0f, -1.0f, w1, 0.0f, 1.0f, 0.0f, 1.0f},
             {-1.0f, 1.0f, w2, 0.0f, 0.0f, 1.0f, 1.0f}}};
}

TEST_F(DrawTest, InterpolationKinds) {
    CopyParamToTarget();
    // Flat: every pixel takes the first corner's colour.
    fs.info.interpolation[0] = {4, 0};
    auto flat = Draw(Corners(4.0f, 0.5f));
    ASSERT_EQ(flat.size(), 16u * 16u * 4u);
    u32 covered = 0;
    for (std::size_t i = 0; i < flat.size(); i += 4) {
        if (flat[i + 3] != 0) {
            ++covered;
            ASSERT_EQ(flat[i], 255) << i / 4;
            ASSERT_EQ(flat[i + 1], 0) << i / 4;
        }
    }
    // Half of the 256 pixels is 128; the lower bound leaves room for how the diagonal edge is
    // rasterised.
    EXPECT_GT(covered, 100u);
    // With equal w, perspective and linear interpolation agree; with different w they do not.
    fs.info.interpolation[0] = {1, 0};
    const auto smooth_equal = Draw(Corners(1.0f, 1.0f));
    // Unequal w pulls colours towards the corners with small w. Halfway along the edge from w = 1
    // to w = 4, the first corner weighs 0.5 / (0.5 + 0.125) = 0.8 with perspective and 0.5
    // without.
    const auto smooth = Draw(Corners(4.0f, 0.5f));
    fs.info.interpolation[0] = {2, 0};
    const auto linear_equal = Draw(Corners(1.0f, 1.0f));
    const auto linear = Draw(Corners(4.0f, 0.5f));
    const auto close = [](const std::vector<u8>& a, const std::vector<u8>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            // One step per byte is allowed for rounding. Images of different sizes count as
            // different, so an empty draw cannot match a complete one.
            if (std::abs(int{a[i]} - int{b[i]}) > 1) {
                return false;
            }
        }
        return true;
    };
    // Linear interpolation ignores w: the corners are the same on screen.
    EXPECT_TRUE(close(smooth_equal, linear_equal));
    EXPECT_TRUE(close(linear, linear_equal));
    EXPECT_FALSE(close(smooth, linear));
}

TEST_F(DrawTest, IntegerTargetsTakeTheBits) {
    // Number format Uint in bits 6 to 9 of the target's record.
    fs_runtime.fragment.color_buffers[0] = u64{4} << 6;
    for (u32 c = 0; c < 4; ++c) {
        // Attributes are written as floats, so the integers travel as bit patterns. Read as a
        // float, the bits of 1000 are a tiny denormal, so a conversion by value anywhere on the
        // way would not give 1000 back.
        fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{fs.Op(Opcode::BitCastF32U32, {Value{1000u + c}})}, Value{c}});
    }
    const auto out = Draw(Corners(1.0f, 1.0f), 107 /* R32G32B32A32_UINT */, 16);
    ASSERT_EQ(out.size(), 16u * 16u * 16u);
    // The first pixel lies inside the triangle, the last outside.
    std::array<u32, 4> texel;
    std::memcpy(texel.data(), out.data(), 16);
    EXPECT_EQ(texel, (std::array<u32, 4>{1000, 1001, 1002, 1003}));
    // The last texel is outside the triangle and must still hold the cleared zeros.
    std::memcpy(texel.data(), &out[out.size() - 16], 16);
    EXPECT_EQ(texel, (std::array<u32, 4>{0, 0, 0, 0}));
}

TEST_F(DrawTest, PerVertexInputsWithoutBarycentricsReadFlat) {
    profile.supports_explicit_vertex_parameter = false;
    profile.supports_fragment_barycentric = false;
    // With both ways of reading single vertices turned off in the profile, a per-vertex input is
    // expected to fall back to the first corner's value over the whole triangle.
    fs.info.interpolation[0] = {3, 0};
    CopyParamToTarget();
    const auto flat = Draw(Corners(4.0f, 0.5f));
    ASSERT_FALSE(flat.empty());
    EXPECT_EQ(flat[0], 255);
    // Pixel (4, 8). Interpolated with these w values, its red would be about 0.14 * 255 = 36, so
    // 255 shows that the input is flat.
    EXPECT_EQ(flat[(16 * 8 + 4) * 4], 255); // inside, away from the first corner
}

TEST_F(DrawTest, ClipDistancesAsAttributeZero) {
    // The vertex stage hands its clip distances to the fragment stage in attribute 0 and moves
    // its parameters up by one.
    profile.needs_clip_distance_attribute = true;
    vs.info.stores[static_cast<u32>(Attribute::ClipDistance)] = 0x3;
    vs.Op(Opcode::SetAttribute, {Value{Attribute::ClipDistance}, Value{0.25f}, Value{0u}});
    vs.Op(Opcode::SetAttribute, {Value{Attribute::ClipDistance}, Value{0.75f}, Value{1u}});
    // The fragment program finds the clip distances at Param0 + 1 and the colour still at Param0,
    // although in the vertex module the distances take Location 0 and the colour moves to Location
    // 1.
    fs_runtime.fragment.clip_distance_shift = 1;
    fs_runtime.fragment.num_inputs = 2;
    const auto param = [&](Attribute a, u32 c) {
        return Value{fs.Op(Opcode::GetAttribute, {Value{a}, Value{c}, Value{0u}})};
    };
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, param(Attribute::Param0 + 1, 0), Value{0u}});
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, param(Attribute::Param0 + 1, 1), Value{1u}});
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, param(Attribute::Param0, 0), Value{2u}});
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{1.0f}, Value{3u}});
    const auto target = Draw(Corners(1.0f, 1.0f));
    ASSERT_GE(target.size(), 4u);
    // 0.25 * 255 = 63.75 and 0.75 * 255 = 191.25. Both distances are constant over the triangle,
    // so the first pixel is enough.
    EXPECT_NEAR(target[0], 64, 1);
    EXPECT_NEAR(target[1], 191, 1);
    EXPECT_GT(target[2], 200); // near the first corner, mostly its red
    const std::string text = ::Test::DisassembleSpirv(
        [&] {
            Shader::Backend::Bindings bindings;
            return Shader::Backend::SPIRV::BuildModule(profile, vs_runtime, vs.program, bindings);
        }());
    EXPECT_NE(text.find("OpDecorate %cldist_attr0 Location 0"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %out_attr0 Location 1"), std::string::npos);
    // The distances must travel as an ordinary attribute only, without the built-in beside it.
    EXPECT_EQ(text.find("BuiltIn ClipDistance"), std::string::npos);
}

TEST_F(DrawTest, TessellatedTriangleMatchesThePlainOne) {
    CopyParamToTarget();
    const auto corners = Corners(1.0f, 1.0f);
    // Drawn before the vertex stage is rewritten below, which is not undone.
    const auto plain = Draw(corners);
    ASSERT_FALSE(plain.empty());

    // The vertex stage feeds the control stage: position and colour as its attributes 0 and 1.
    vs.info.stage = Shader::HwStage::Local;
    vs_runtime.stage = Shader::HwStage::Local;
    vs_runtime.vertex.local_output_stride = 32;
    // Moves position to attribute 0 and colour to attribute 1. Each instruction is visited once,
    // so a position write that has just become Param0 is not moved a second time.
    for (Inst& inst : *vs.block) {
        if (inst.GetOpcode() == Opcode::SetAttribute && inst.Arg(0).GetAttribute() == Attribute::Position0) {
            inst.SetArg(0, Value{Attribute::Param0});
        } else if (inst.GetOpcode() == Opcode::SetAttribute) {
            inst.SetArg(0, Value{Attribute::Param0 + 1});
        }
    }
    // The control stage copies its own control point and sets the levels to 1 and a patch
    // constant (component 4: variable 1, x) that becomes the alpha.
    Stage tcs;
    InitStage(tcs);
    tcs.info.l_stage = tcs_runtime.l_stage = Shader::SwStage::TessellationControl;
    tcs.info.stage = tcs_runtime.stage = Shader::HwStage::Hull;
    // Both strides are 32 bytes: two attributes of four floats. They match local_output_stride
    // above and control_point_stride in the evaluation stage.
    tcs_runtime.hull = {.input_control_points = 3, .thread_count = 3, .tess_type = 1,
                        .input_stride = 32, .output_control_point_stride = 32, .output_base = 0x40};
    tcs.info.stores_tess_factors_outer = tcs.info.stores_tess_factors_inner = 1;
    // Bit 1 stands for variable 1, the one that holds component 4. The evaluation stage sets the
    // same mask to read it.
    tcs.info.patch_mask = 0b10;
    for (u32 a = 0; a < 2; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            Inst* const self = tcs.Op(Opcode::GetAttributeU32, {Value{Attribute::InvocationId}, Value{0u}});
            Inst* const x = tcs.Op(Opcode::GetTessGenericAttribute, {Value{self}, Value{a}, Value{c}});
            tcs.Op(Opcode::SetTcsGenericAttribute, {Value{x}, Value{a}, Value{c}});
        }
    }
    // Walks the enumerators from 0 up to the interior level, so it relies on the tessellation
    // levels coming first. Levels of 1 leave the patch as one undivided triangle.
    for (u32 p = 0; p <= static_cast<u32>(Patch::TessellationLodInteriorU); ++p) {
        tcs.Op(Opcode::SetPatch, {Value{static_cast<Patch>(p)}, Value{1.0f}});
    }
    tcs.Op(Opcode::SetPatch, {Value{static_cast<Patch>(static_cast<u32>(Patch::Component0) + 4)}, Value{0.5f}});
    // The evaluation stage weighs the three control points by the tessellation coordinate.
    Stage tes;
    InitStage(tes);
    tes.info.l_stage = tes_runtime.l_stage = Shader::SwStage::TessellationEval;
    tes.info.stage = tes_runtime.stage = Shader::HwStage::Vertex;
    tes_runtime.tess_eval = {.tess_type = 1, .topology = 3, .partitioning = 0, .control_point_stride = 32};
    tes.info.patch_mask = 0b10;
    tes.info.stores[static_cast<u32>(Attribute::Position0)] = 0xF;
    tes.info.stores[static_cast<u32>(Attribute::Param0)] = 0xF;
    Inst* const u = tes.Op(Opcode::GetAttribute, {Value{Attribute::TessellationEvaluationPointU}, Value{0u}, Value{0u}});
    Inst* const v = tes.Op(Opcode::GetAttribute, {Value{Attribute::TessellationEvaluationPointV}, Value{0u}, Value{0u}});
    // The third barycentric weight, 1 - u - v, since the three add up to 1.
    Inst* const w = tes.Op(Opcode::FPSub32, {Value{tes.Op(Opcode::FPSub32, {Value{1.0f}, Value{u}})}, Value{v}});
    const Value weights[] = {Value{u}, Value{v}, Value{w}};
    for (u32 a = 0; a < 2; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            Value sum{0.0f};
            for (u32 k = 0; k < 3; ++k) {
                Inst* const x = tes.Op(Opcode::GetTessGenericAttribute, {Value{k}, Value{a}, Value{c}});
                // Builds x0 * u + x1 * v + x2 * w one multiply-add at a time, starting from zero.
                sum = Value{tes.Op(Opcode::FPFma32, {Value{x}, weights[k], sum})};
            }
            // The colour's alpha comes from the patch constant instead of the weighted sum, so the
            // image also shows whether patch data gets through.
            if (a == 1 && c == 3) {
                sum = Value{tes.Op(Opcode::GetPatch, {Value{static_cast<Patch>(static_cast<u32>(Patch::Component0) + 4)}})};
            }
            tes.Op(Opcode::SetAttribute, {Value{a == 0 ? Attribute::Position0 : Attribute::Param0}, sum, Value{c}});
        }
    }
    const auto tessellated = Draw(corners, 37, 4, &tcs, &tes);
    ASSERT_EQ(tessellated.size(), plain.size());
    u32 covered = 0;
    for (std::size_t i = 0; i < plain.size(); i += 4) {
        if (plain[i + 3] == 0) {
            EXPECT_EQ(tessellated[i + 3], 0) << i / 4;
            continue;
        }
        ++covered;
        for (u32 c = 0; c < 3; ++c) {
            EXPECT_NEAR(tessellated[i + c], plain[i + c], 2) << i / 4;
        }
        // The patch constant 0.5 gives 127.5, which may round either way.
        EXPECT_NEAR(tessellated[i + 3], 128, 1) << i / 4;
    }
    EXPECT_GT(covered, 100u);
}

TEST_F(DrawTest, GeometryStagePassesTheTriangleOn) {
    CopyParamToTarget();
    // Unequal w makes the colours depend on the geometry stage passing on all four position
    // components; a lost w would change the interpolation.
    const auto corners = Corners(4.0f, 0.5f);
    const auto plain = Draw(corners);
    ASSERT_FALSE(plain.empty());
    // The vertex stage runs as the export stage; the geometry stage reads the positions of its
    // input vertices and their parameter and emits them with red and green swapped.
    vs.info.stage = vs_runtime.stage = Shader::HwStage::Export;
    Stage gs;
    InitStage(gs);
    gs.info.l_stage = gs_runtime.l_stage = Shader::SwStage::Geometry;
    gs.info.stage = gs_runtime.stage = Shader::HwStage::Geometry;
    gs_runtime.geometry.input_primitive = 4;
    gs_runtime.geometry.output_primitive = 2;
    gs_runtime.geometry.max_output_vertices = 3;
    gs_runtime.geometry.invocations = 1;
    gs_runtime.geometry.input_vertex_size = 8; // the position and one parameter
    gs.info.gs_output_attribute_count = 1;
    gs.info.stores[static_cast<u32>(Attribute::Position0)] = 0xF;
    for (u32 v = 0; v < 3; ++v) {
        for (u32 c = 0; c < 4; ++c) {
            gs.Op(Opcode::SetAttribute, {Value{Attribute::Position0}, Value{gs.Op(Opcode::GetAttribute, {Value{Attribute::Position0}, Value{c}, Value{v}})}, Value{c}});
            // Component 0 reads green and component 1 reads red, while blue and alpha keep their
            // places.
            const u32 from = c == 0 ? 1 : c == 1 ? 0 : c;
            gs.Op(Opcode::SetAttribute, {Value{Attribute::Param0}, Value{gs.Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{from}, Value{v}})}, Value{c}});
        }
        // Emitted only after the position and parameter of this vertex are written. Three emits
        // match max_output_vertices.
        gs.Op(Opcode::EmitVertex, {});
    }
    gs.Op(Opcode::EmitPrimitive, {});
    const auto drawn = Draw(corners, 37, 4, nullptr, nullptr, &gs);
    ASSERT_EQ(drawn.size(), plain.size());
    u32 covered = 0;
    for (std::size_t i = 0; i < plain.size(); i += 4) {
        covered += plain[i + 3] != 0;
        EXPECT_EQ(drawn[i + 3], plain[i + 3]) << i / 4;
        // Red is compared with the plain image's green and, on the next line, green with its red.
        // The alpha check above requires the same coverage pixel by pixel.
        EXPECT_NEAR(drawn[i], plain[i + 1], 1) << i / 4;
        EXPECT_NEAR(drawn[i + 1], plain[i], 1) << i / 4;
        EXPECT_NEAR(drawn[i + 2], plain[i + 2], 1) << i / 4;
    }
    EXPECT_GT(covered, 50u);
}

TEST_F(DrawTest, PositionGuardDropsBrokenVertices) {
    // The epilogue has to follow the position writes, which the constructor has already appended.
    vs.Op(Opcode::Epilogue, {});
    CopyParamToTarget();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        u64 hash;
        float x1, y1;
        bool drawn;
    };
    const Case cases[] = {
        {0xDD6806A1, 1e7f, -1.0f, false},
        {0xDD6806A1, 1e6f, -1.0f, true}, // the bound itself passes
        {0xDD6806A1, 1.0f, inf, false},
        {0xDD6806A1, nan, -1.0f, false},
        {0xDD6806A1, 1.0f, -1.0f, true},
        {0x12345678, 1e7f, -1.0f, true}, // any other shader is left alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x1);
        vs.info.pgm_hash = c.hash;
        auto corners = Corners(1.0f, 1.0f);
        // Only the second corner is replaced, and its w is 1, so the value reaches the position
        // unscaled. One bad vertex is expected to remove the whole triangle.
        corners[1][0] = c.x1;
        corners[1][1] = c.y1;
        const auto target = Draw(corners);
        ASSERT_FALSE(target.empty());
        EXPECT_EQ(Count(Covered(target)) > 0, c.drawn);
    }
}

TEST_F(DrawTest, PositionGuardSwitchOff) {
    vs.Op(Opcode::Epilogue, {});
    vs.info.pgm_hash = 0xDD6806A1;
    // Looks for the guard's name in the disassembled vertex module, so this test needs no draw.
    const auto has_guard = [&] {
        Shader::Backend::Bindings bindings;
        const auto words = Shader::Backend::SPIRV::BuildModule(profile, vs_runtime, vs.program, bindings);
        return ::Test::DisassembleSpirv(words).find("vantor_position_guard") != std::string::npos;
    };
    for (const auto& [value, guarded] : {std::pair{"0abc", false}, std::pair{"1", true},
                                         std::pair{"0", false}}) {
        ::setenv("VANTOR_POSITION_GUARD", value, 1);
        // The cache is cleared after each change of the variable, so that the next build reads the
        // new value.
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(has_guard(), guarded) << value;
    }
    ::unsetenv("VANTOR_POSITION_GUARD");
    // Clears the last cached value too: with the variable unset the guard is on, and later tests
    // in the process see that state.
    Common::ClearEnvSwitchCache();
    EXPECT_TRUE(has_guard());
}

TEST_F(DrawTest, DepthRangeConversion) {
    vs.Op(Opcode::Epilogue, {});
    // Bit 2 marks component 2, the depth, which is the component read below and written out as
    // red.
    fs.info.loads[static_cast<u32>(Attribute::FragCoord)] = 0x4;
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{fs.Op(Opcode::GetAttribute, {Value{Attribute::FragCoord}, Value{2u}, Value{0u}})}, Value{0u}});
    fs.Op(Opcode::SetAttribute, {Value{Attribute::RenderTarget0}, Value{1.0f}, Value{3u}});
    // Guest depth -w to w lands in 0 to w; unconverted, -0.5 lies behind the near plane.
    const std::pair<float, int> cases[] = {{-0.5f, 64}, {0.5f, 191}, {-1.0f, 0}, {1.0f, 255}};
    for (const auto& [z, expected] : cases) {
        depth = z;
        vs_runtime.vertex.convert_depth_range = 1;
        const auto target = Draw(Corners(1.0f, 1.0f));
        ASSERT_FALSE(target.empty());
        // The conversion is (z + w) / 2 with w = 1: -0.5 becomes 0.25, or 64 of 255, and 0.5
        // becomes 0.75, or 191.
        EXPECT_NEAR(target[0], expected, 1) << z;
        // For z = -1 the expected red equals the cleared value, so alpha is what proves that the
        // pixel was drawn.
        EXPECT_EQ(target[3], 255) << z;
    }
    depth = -0.5f;
    vs_runtime.vertex.convert_depth_range = 0;
    EXPECT_EQ(Count(Covered(Draw(Corners(1.0f, 1.0f)))), 0u);
}

TEST_F(DrawTest, ScreenSpacePositionsToClipSpace) {
    vs.Op(Opcode::Epilogue, {});
    CopyParamToTarget();
    vs_runtime.vertex.convert_to_clip_space = 1;
    // Half the largest viewport, capped at 8192, is the distance on screen that maps to one
    // clip-space unit: x / hx - 1 takes 0 to -1 and hx to 0.
    const float hx = static_cast<float>(std::min<u32>(profile.max_viewport_width / 2, 8192));
    const float hy = static_cast<float>(std::min<u32>(profile.max_viewport_height / 2, 8192));
    // Screen (0, 0), (hx, 0), (0, 2 hy): the clip-space triangle (-1, -1), (0, -1), (-1, 1).
    const auto screen = [&](float dx, float scale) {
        auto corners = Corners(1.0f, 1.0f);
        // Applies the inverse of the push block's transform, so scale and offset restore the
        // intended place. With dx = hx / 2 and scale 2, the second corner is stored as hx / 4, and
        // hx / 4 * 2 + hx / 2 = hx.
        corners[0][0] = (0.0f - dx) / scale;
        corners[0][1] = 0.0f;
        corners[1][0] = (hx - dx) / scale;
        corners[1][1] = 0.0f;
        corners[2][0] = (0.0f - dx) / scale;
        corners[2][1] = 2.0f * hy / scale;
        return corners;
    };
    const auto push_block = [&](float xoffset, float scale) {
        // Four floats, 16 bytes: the x and y offsets, then the x and y scales. The y offset stays
        // 0, which is why screen only divides y by the scale.
        const std::array<float, 4> values{xoffset, 0.0f, scale, scale};
        push.resize(16);
        std::memcpy(push.data(), values.data(), 16);
    };
    push_block(0.0f, 1.0f);
    const auto plain = Covered(Draw(screen(0.0f, 1.0f)));
    ASSERT_EQ(plain.size(), 256u);
    EXPECT_TRUE(plain[0]);
    // The triangle's right corner is at clip-space x = 0, the middle of the target, so columns 8
    // to 15 must stay empty.
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 8; x < 16; ++x) {
            EXPECT_FALSE(plain[y * 16 + x]) << x << "," << y;
        }
    }
    // The triangle is 8 pixels wide and 16 high, about 64 pixels in area.
    EXPECT_GT(Count(plain), 40u);
    // The push block's scale and offset apply before the mapping.
    push_block(hx / 2, 2.0f);
    EXPECT_EQ(Covered(Draw(screen(hx / 2, 2.0f))), plain);
}

} // namespace
} // namespace Test::IR
