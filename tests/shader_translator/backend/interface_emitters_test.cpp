/*
 * Hand-builds small shader programs, hands them to the SPIR-V back end and checks that the module
 * validates or that the build stops with an exact report. A test fills the fixture's shared state
 * (stage info, runtime info, device profile), appends instructions to one block, then builds; that
 * state has to be complete before the build, since the declarations follow from it. Table-driven
 * tests reuse one fixture for many cases, so a case first resets whatever an earlier one could
 * have left behind. Where validation alone proves too little, the module is built a second time,
 * disassembled and searched as text for variables, decorations and constants. The last test goes
 * one step further and feeds what one stage says it passes on into the setup of the pixel stage.
 */
#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/env_switch.h"
#include "compute_program.h"
#include "shader_translator/frontend/gcn_encode.h"

namespace Test::IR {
namespace {

using Shader::HwStage;
using Shader::SwStage;

/// One translated stage of any kind, checked by validation (and by its report when the back
/// end refuses it).
class StageProgramTest : public ComputeProgramTest {
protected:
    // Inserts at the end of the block, so instructions run in the order of the calls. The returned
    // instruction can be wrapped in a Value and passed to a later call, as the control point case
    // does.
    Inst* Op(Opcode op, std::initializer_list<Value> args) {
        return block->PrependNewInst(block->end(), op, args);
    }

    // Writes the stage into both info and runtime, which have to agree. The hull, evaluation and
    // geometry numbers are filled in whatever the stage, so a test that clears part of runtime has
    // to do so before calling this, or it wipes them again. Strides and the geometry input vertex
    // size are left to the caller.
    void SetStage(SwStage l_stage, HwStage stage) {
        info.l_stage = runtime.l_stage = l_stage;
        info.stage = runtime.stage = stage;
        runtime.hull.thread_count = 3;
        runtime.hull.input_control_points = 3;
        runtime.hull.tess_type = 1;
        runtime.tess_eval.tess_type = 1;
        runtime.geometry.input_primitive = 4; // triangle list
        runtime.geometry.output_primitive = 2;
        runtime.geometry.max_output_vertices = 3;
        runtime.geometry.invocations = 1;
    }

    // Replaces the mask instead of adding to it. The default of 1 is also used by cases that read
    // a higher component, so it marks the attribute as read rather than naming the component.
    void Loads(Attribute attribute, u8 mask = 1) {
        info.loads[static_cast<std::size_t>(attribute)] = mask;
    }

    /// Empty when the module validates; else the report, or the validator's text.
    std::string Outcome() {
        // Stays empty when the build is refused, which is why the report is looked at before the
        // words are validated.
        std::vector<u32> words;
        const std::string report = ReportOf([&] { words = Build(); });
        // ReportOf gives this marker text when the build went through, so any other text is the
        // report itself and becomes the outcome.
        if (report != "<no report>") {
            return report;
        }
        return ::Test::ValidateSpirv(words);
    }
};

// Resumes one character after the last hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Picks the opcode of a read and with it the arguments: U32 takes a component, U1 a vertex, F32
// both.
enum class Read { U32, F32, U1 };

// Filled by position, with the defaults covering a plain read that should validate. A case that
// expects a report therefore has to spell out component, vertex and barycentrics first, even when
// they are 0, 0 and 1.
struct AttributeCase {
    const char* what;
    SwStage stage;
    Read read;
    Attribute attribute;
    u32 component = 0;
    u32 vertex = 0;
    /// 0 neither barycentric extension, 1 the device's own, 2 the other vendor's per-vertex
    /// parameters.
    int barycentrics = 1;
    const char* expected = "";
};

// Vertex and tessellation evaluation both map to the hardware vertex stage. The hardware local
// stage is not produced here; a case that needs it sets it itself.
HwStage HardwareStageOf(SwStage stage) {
    switch (stage) {
    case SwStage::Fragment:
        return HwStage::Fragment;
    case SwStage::Vertex:
        return HwStage::Vertex;
    case SwStage::TessellationControl:
        return HwStage::Hull;
    case SwStage::TessellationEval:
        return HwStage::Vertex;
    case SwStage::Geometry:
        return HwStage::Geometry;
    default:
        return HwStage::Compute;
    }
}

TEST_F(StageProgramTest, AttributeReadsValidateOrReport) {
    constexpr auto F = SwStage::Fragment;
    constexpr auto V = SwStage::Vertex;
    constexpr auto C = SwStage::TessellationControl;
    constexpr auto E = SwStage::TessellationEval;
    constexpr auto G = SwStage::Geometry;
    constexpr auto K = SwStage::Compute;
    const AttributeCase cases[] = {
        {"frag coord w", F, Read::F32, Attribute::FragCoord, 3},
        {"layer", F, Read::U32, Attribute::RenderTargetIndex},
        {"sample", F, Read::U32, Attribute::SampleIndex},
        {"sample mask", F, Read::U32, Attribute::SampleMask},
        {"front face", F, Read::U1, Attribute::IsFrontFace},
        {"helper", F, Read::U1, Attribute::IsHelperInvocation},
        {"front face of vertex 1", F, Read::U1, Attribute::IsFrontFace, 0, 1, 1,
         "Assertion Failed!\nwhile emitting GetAttributeU1"},
        {"lanes below, word 3", F, Read::U32, Attribute::SubgroupLtMask, 3},
        {"lanes below, word 4", K, Read::U32, Attribute::SubgroupLtMask, 4, 0, 1,
         "Unreachable code!\nAttribute component of a 4-component input"},
        {"smooth", F, Read::F32, Attribute::BaryCoordSmooth, 1},
        {"smooth, other vendor", F, Read::F32, Attribute::BaryCoordSmooth, 1, 0, 2},
        {"smooth without barycentrics", F, Read::F32, Attribute::BaryCoordSmooth, 0, 0, 0,
         "Unreachable code!\nRead attribute BaryCoordSmooth"},
        {"smooth component 2", F, Read::F32, Attribute::BaryCoordSmooth, 2, 0, 1,
         "Unreachable code!\nAttribute component of a 2-component input"},
        {"smooth centroid", F, Read::F32, Attribute::BaryCoordSmoothCentroid},
        {"smooth centroid, other vendor", F, Read::F32, Attribute::BaryCoordSmoothCentroid, 0, 0, 2},
        {"smooth sample", F, Read::F32, Attribute::BaryCoordSmoothSample, 1},
        {"smooth sample, other vendor", F, Read::F32, Attribute::BaryCoordSmoothSample, 1, 0, 2},
        {"linear", F, Read::F32, Attribute::BaryCoordNoPersp},
        {"linear, other vendor", F, Read::F32, Attribute::BaryCoordNoPersp, 0, 0, 2},
        {"linear sample", F, Read::F32, Attribute::BaryCoordNoPerspSample, 1},
        {"linear sample, other vendor", F, Read::F32, Attribute::BaryCoordNoPerspSample, 1, 0, 2},
        {"linear centroid", F, Read::F32, Attribute::BaryCoordNoPerspCentroid, 0, 0, 1,
         "Unreachable code!\nRead attribute BaryCoordNoPerspCentroid"},
        {"pull model w", F, Read::F32, Attribute::BaryCoordPullModel, 2},
        {"pull model i", F, Read::F32, Attribute::BaryCoordPullModel, 0},
        {"pull model, other vendor", F, Read::F32, Attribute::BaryCoordPullModel, 1, 0, 2},
        {"pull model component 3", F, Read::F32, Attribute::BaryCoordPullModel, 3, 0, 1,
         "Assertion Failed!\nInvalid BaryCoordPullModel component 3"},
        {"vertex id", V, Read::U32, Attribute::VertexId},
        {"instance id", V, Read::U32, Attribute::InstanceId},
        {"base vertex", V, Read::U32, Attribute::BaseVertex},
        {"base instance", V, Read::U32, Attribute::BaseInstance},
        {"primitive id of a vertex", V, Read::U32, Attribute::PrimitiveId, 0, 0, 1,
         "Unreachable code!\nRead U32 attribute PrimitiveId"},
        {"invocation id of a vertex", V, Read::U32, Attribute::InvocationId, 0, 0, 1,
         "Assertion Failed!\nwhile emitting GetAttributeU32"},
        {"patch vertices of an evaluation", E, Read::U32, Attribute::PatchVertices, 0, 0, 1,
         "Assertion Failed!\nwhile emitting GetAttributeU32"},
        {"invocation id", C, Read::U32, Attribute::InvocationId},
        {"patch vertices", C, Read::U32, Attribute::PatchVertices},
        {"control primitive id", C, Read::U32, Attribute::PrimitiveId},
        {"packed hull info", C, Read::U32, Attribute::PackedHullInvocationInfo},
        {"point u", E, Read::F32, Attribute::TessellationEvaluationPointU},
        {"point v", E, Read::F32, Attribute::TessellationEvaluationPointV},
        {"evaluation primitive id", E, Read::U32, Attribute::PrimitiveId},
        {"geometry position", G, Read::F32, Attribute::Position0, 1, 2},
        {"geometry position of vertex 3", G, Read::F32, Attribute::Position0, 1, 3, 1,
         "Unreachable code!\nVertex 3 of a 3-vertex input"},
        {"geometry parameter", G, Read::F32, Attribute::Param0, 2, 1},
        {"geometry invocation id", G, Read::U32, Attribute::InvocationId},
        {"position outside geometry", V, Read::F32, Attribute::Position0, 0, 0, 1,
         "Assertion Failed!\nwhile emitting GetAttribute"},
        {"vertex id of a fragment", F, Read::U32, Attribute::VertexId, 0, 0, 1,
         "Unreachable code!\nRead U32 attribute VertexId"},
        {"point size", F, Read::F32, Attribute::PointSize, 0, 0, 1,
         "Unreachable code!\nRead attribute PointSize"},
        {"depth as U1", F, Read::U1, Attribute::Depth, 0, 0, 1,
         "Unreachable code!\nUnsupported U1 attribute Depth"},
    };
    // The cases switch profile features on and off, so each one starts again from this copy and
    // does not inherit the switches of the case before.
    const Shader::Profile device = profile;
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // Without this, attributes marked by earlier cases would still count as read in this one.
        info.loads.fill(0);
        profile = device;
        // The value 2 turns on both switches, 1 only this one and 0 neither. The cases for the
        // other vendor thus show which extension is used when a device reports both.
        profile.supports_fragment_barycentric = c.barycentrics != 0;
        profile.supports_explicit_vertex_parameter = c.barycentrics == 2;
        SetStage(c.stage, HardwareStageOf(c.stage));
        runtime.geometry.input_vertex_size = 8; // one parameter besides the position
        Loads(c.attribute);
        const Value attribute{c.attribute};
        switch (c.read) {
        case Read::U32:
            Op(Opcode::GetAttributeU32, {attribute, Value{c.component}});
            break;
        case Read::F32:
            Op(Opcode::GetAttribute, {attribute, Value{c.component}, Value{c.vertex}});
            break;
        case Read::U1:
            // The second argument is the vertex here, not the component, so the case for vertex 1
            // is refused because of its vertex number.
            Op(Opcode::GetAttributeU1, {attribute, Value{c.vertex}});
            break;
        }
        // Compares the whole text, so a reworded report fails the case just as a changed behaviour
        // does.
        EXPECT_EQ(Outcome(), c.expected);
    }
}

TEST_F(StageProgramTest, AttributeWritesValidateOrReport) {
    constexpr auto F = SwStage::Fragment;
    constexpr auto V = SwStage::Vertex;
    constexpr auto E = SwStage::TessellationEval;
    constexpr auto G = SwStage::Geometry;
    struct Case {
        const char* what;
        SwStage stage;
        Attribute attribute;
        u32 component;
        const char* expected = "";
        // Runs after the stage and the store mask are set, so it can override either. A null
        // function is skipped.
        std::function<void()> setup = nullptr;
    };
    // Overrides the hardware stage chosen from the table, so that the same parameter write goes
    // through the local stage, which needs an output stride.
    const auto local = [this] {
        SetStage(SwStage::Vertex, HwStage::Local);
        runtime.vertex.local_output_stride = 48;
    };
    const auto clip_attribute = [this] {
        profile.needs_clip_distance_attribute = true;
    };
    const auto stencil = [this] { profile.supports_stencil_export = true; };
    const Case cases[] = {
        {"colour", F, Attribute::RenderTarget0, 1},
        {"depth", F, Attribute::Depth, 0},
        {"sample mask", F, Attribute::SampleMask, 0},
        {"stencil", F, Attribute::StencilRef, 0, "", stencil},
        {"stencil without export", F, Attribute::StencilRef, 0},
        {"layer", V, Attribute::RenderTargetIndex, 0},
        {"viewport", V, Attribute::ViewportIndex, 0},
        {"geometry viewport", G, Attribute::ViewportIndex, 0},
        {"point size", V, Attribute::PointSize, 0},
        {"clip distance 7", V, Attribute::ClipDistance, 7},
        {"cull distance 7", V, Attribute::CullDistance, 7},
        {"clip distance 3 as attribute", V, Attribute::ClipDistance, 3, "", clip_attribute},
        {"clip distance 4 as attribute", V, Attribute::ClipDistance, 4, "",
         [this] {
             profile.needs_clip_distance_attribute = true;
             // Replaces the mask of 1 set by the loop, which would mark distance 0 alone. Bit 4 (1
             // << 4 = 0x10) marks distance 4, the first one carried by the second attribute, so
             // that attribute gets declared.
             info.stores[static_cast<std::size_t>(Attribute::ClipDistance)] = 0x10;
         }},
        {"evaluation clip distance 7 as attribute", E, Attribute::ClipDistance, 7, "",
         [this] {
             profile.needs_clip_distance_attribute = true;
             // Bit 7 (1 << 7 = 0x80) marks distance 7, the last component of the second attribute.
             info.stores[static_cast<std::size_t>(Attribute::ClipDistance)] = 0x80;
         }},
        {"local parameter", V, Attribute::Param0 + 2, 1, "", local},
        {"evaluation position", E, Attribute::Position0, 3},
        {"geometry parameter", G, Attribute::Param0 + 1, 0,  "",
         [this] { info.gs_output_attribute_count = 2; }},
        {"position of a fragment", F, Attribute::Position0, 0,
         "Unreachable code!\nWrite attribute Position0"},
        {"viewport of a fragment", F, Attribute::ViewportIndex, 0,
         "Unreachable code!\nWrite attribute ViewportIndex"},
        {"instance id", V, Attribute::InstanceId, 0, "Unreachable code!\nWrite attribute InstanceId"},
        {"parameter not declared", V, Attribute::Param0 + 3, 0,
         "Unreachable code!\nWrite attribute Param3",
         [this] { info.stores.fill(0); }},
    };
    const Shader::Profile device = profile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // Output variables follow from these masks, so one left over from an earlier case would
        // declare an output this case does not expect, or hide a missing declaration.
        info.stores.fill(0);
        info.gs_output_attribute_count = 0;
        profile = device;
        SetStage(c.stage, HardwareStageOf(c.stage));
        // Marked before the setup runs, since the case of the undeclared parameter relies on
        // clearing it again.
        info.stores[static_cast<std::size_t>(c.attribute)] = 1;
        if (c.setup) {
            c.setup();
        }
        // The value is a float for every attribute, including integer outputs such as the layer or
        // the sample mask, and the module still has to validate.
        Op(Opcode::SetAttribute, {Value{c.attribute}, Value{0.5f}, Value{c.component}});
        EXPECT_EQ(Outcome(), c.expected);
    }
    // Without stencil export nothing is declared or written.
    Reset();
    SetStage(SwStage::Fragment, HwStage::Fragment);
    info.stores.fill(0);
    info.stores[static_cast<std::size_t>(Attribute::StencilRef)] = 1;
    // The loop ends with the starting profile in place, so the switch is turned off explicitly for
    // this check.
    profile.supports_stencil_export = false;
    Op(Opcode::SetAttribute, {Value{Attribute::StencilRef}, Value{0.5f}, Value{0u}});
    // Looks at the text because a module that still declared the output could pass as a valid one;
    // only its absence shows that the write was dropped.
    EXPECT_EQ(::Test::DisassembleSpirv(Build()).find("FragStencilRef"), std::string::npos);
}

// Each case fills in the masks and strides it needs inside its own function, next to the
// instructions that depend on them. The loop clears those fields beforehand, so a case that leaves
// one out really runs without it.
TEST_F(StageProgramTest, PatchesAndTessellationArrays) {
    struct Case {
        const char* what;
        SwStage stage;
        std::function<void()> emit;
        const char* expected = "";
    };
    constexpr auto C = SwStage::TessellationControl;
    constexpr auto E = SwStage::TessellationEval;
    // Makes a patch value from its number. Numbers 0 to 3 are the outer levels, and generic
    // component n has number 6 + n. Four generic components share one variable and one bit of
    // patch_mask, so component n needs bit n / 4.
    const auto patch = [](u32 n) { return Value{static_cast<Patch>(n)}; };
    const Case cases[] = {
        {"inner level 1", C, [this, patch] {
             info.stores_tess_factors_inner = 1;
             Op(Opcode::SetPatch, {Value{Patch::TessellationLodInteriorV}, Value{2.0f}});
         }},
        {"outer levels", C, [this, patch] {
             info.stores_tess_factors_outer = 1;
             for (u32 p = 0; p < 4; ++p) {
                 Op(Opcode::SetPatch, {patch(p), Value{2.0f}});
             }
         }},
        {"generic component written and read back", C, [this, patch] {
             info.patch_mask = 0b10; // components 4 to 7
             // Component 5 is written and component 7 read. Both belong to 5 / 4 = 7 / 4 = 1, the
             // one bit set in the mask.
             Op(Opcode::SetPatch, {patch(6 + 5), Value{1.0f}});
             Op(Opcode::GetPatch, {patch(6 + 7)});
         }},
        {"generic component read by evaluation", E, [this, patch] {
             // Component 119 is the last one accepted: 119 / 4 = 29, hence this bit.
             info.patch_mask = 1u << 29;
             runtime.tess_eval.control_point_stride = 32;
             Op(Opcode::GetPatch, {patch(6 + 119)});
         }},
        {"a level read back", C, [this, patch] {
             // The outer levels are declared for this case, so the report is about reading a level
             // back and not about a missing variable.
             info.stores_tess_factors_outer = 1;
             Op(Opcode::GetPatch, {patch(0)});
         }, "Unreachable code!\nPatch 0"},
        {"past the last generic component", C, [this, patch] {
             // With every bit set the mask cannot be the reason for the refusal. Number 126 is
             // component 126 - 6 = 120, one past the last.
             info.patch_mask = ~0u;
             Op(Opcode::SetPatch, {patch(126), Value{1.0f}});
         }, "Unreachable code!\nPatch 126"},
        {"generic component without its variable", E, [this, patch] {
             // Relies on the loop having cleared patch_mask: component 0 would need bit 0.
             Op(Opcode::GetPatch, {patch(6)});
         }, "Unreachable code!\nPatch 6"},
        {"control point attributes", C, [this, patch] {
             // Both strides are needed because the case reads an input control point, writes an
             // output one and reads an output one back.
             runtime.hull.input_stride = 32;
             runtime.hull.output_control_point_stride = 32;
             runtime.hull.output_base = 0x100;
             // The value read here is what the next instruction writes, so the two arrays have to
             // agree on the element type for the module to validate.
             Inst* const in = Op(Opcode::GetTessGenericAttribute, {Value{2u}, Value{1u}, Value{3u}});
             Op(Opcode::SetTcsGenericAttribute, {Value{in}, Value{1u}, Value{3u}});
             Op(Opcode::ReadTcsGenericOuputAttribute, {Value{1u}, Value{0u}, Value{2u}});
         }},
        {"evaluation inputs", E, [this, patch] {
             runtime.tess_eval.control_point_stride = 16;
             Op(Opcode::GetTessGenericAttribute, {Value{2u}, Value{0u}, Value{3u}});
         }},
        {"control inputs without a stride", C, [this, patch] {
             // The loop has just put the hull fields back to their defaults and SetStage sets no
             // stride, so there is no input array to read from.
             Op(Opcode::GetTessGenericAttribute, {Value{0u}, Value{0u}, Value{0u}});
         }, "Unreachable code!\nTessellation attribute array of a stage without one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        info.patch_mask = 0;
        info.stores_tess_factors_inner = info.stores_tess_factors_outer = 0;
        // Cleared before SetStage, which then fills in the thread count, control points and
        // tessellation types; the other way round they would be lost.
        runtime.hull = {};
        runtime.tess_eval = {};
        SetStage(c.stage, c.stage == C ? HwStage::Hull : HwStage::Vertex);
        // Called last, because it sets fields that the clearing above would otherwise undo.
        c.emit();
        EXPECT_EQ(Outcome(), c.expected);
    }
}

TEST_F(StageProgramTest, ClipSpaceConversionOfOneViewportOnly) {
    SetStage(SwStage::Vertex, HwStage::Vertex);
    runtime.vertex.convert_to_clip_space = 1;
    // The two sizes lie on either side of the cap: 4096 / 2 = 2048 is kept, while 65536 / 2 =
    // 32768 is cut to 8192. Different values per axis also let the two constants be told apart in
    // the text.
    profile.max_viewport_width = 4096;
    profile.max_viewport_height = 65536;
    Op(Opcode::Epilogue, {});
    EXPECT_EQ(Outcome(), "");
    // Half the viewport, at most 8192.
    const std::string text = ::Test::DisassembleSpirv(Build());
    EXPECT_NE(text.find("OpConstant %f32_id 2048"), std::string::npos);
    EXPECT_NE(text.find("OpConstant %f32_id 8192"), std::string::npos);
    // The program itself stays as it is and writes no viewport index; the mark in the store mask
    // is enough for the refusal.
    info.stores[static_cast<std::size_t>(Attribute::ViewportIndex)] = 1;
    EXPECT_EQ(Outcome(), "Assertion Failed!\nMulti-viewport with shader clip space conversion "
                         "not yet implemented.");
}

TEST_F(StageProgramTest, VertexInputsTypedByTheFetchedFormats) {
    // The formats the translation recorded for each attribute type its input; the second
    // attribute reads at the instance index, the third has an 8-bit float format.
    struct Case {
        u8 data_format, number_format;
        const char* type;
    };
    const Case cases[] = {
        {14, 0, "%u32vec4_id"}, // 32-bit unorm keeps its bits
        {10, 0, "%f32vec4_id"}, {10, 1, "%f32vec4_id"}, {10, 2, "%u32vec4_id"},
        {10, 4, "%u32vec4_id"}, {10, 3, "%i32vec4_id"}, {10, 5, "%i32vec4_id"},
        {10, 6, "%i32vec4_id"}, {14, 7, "%f32vec4_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.data_format} << "/" << int{c.number_format});
        Reset();
        SetStage(SwStage::Vertex, HwStage::Vertex);
        info.has_fetch_shader = true;
        // The fields are data format, number format and whether the attribute steps per instance.
        // The last two entries share number format 7 and still get different types, float and
        // unsigned, so the data format has a say as well.
        info.vs_inputs = {{c.data_format, c.number_format, false}, {14, 7, true}, {1, 7, false}};
        for (u32 a = 0; a < 3; ++a) {
            // Fetched vertex attributes are read as parameters: attribute a is Param0 + a.
            Op(Opcode::GetAttribute, {Value{Attribute::Param0 + static_cast<int>(a)}, Value{1u}, Value{0u}});
        }
        EXPECT_EQ(Outcome(), "");
        const std::string text = ::Test::DisassembleSpirv(Build());
        // The type is written with its leading percent sign, which type + 1 skips so that the rest
        // can be joined to the pointer name: "%u32vec4_id" is looked up as
        // "%_ptr_Input_u32vec4_id".
        const auto declared = [&](const std::string& name, const char* type) {
            return text.find("%" + name + " = OpVariable %_ptr_Input_" + (type + 1) + " Input") !=
                   std::string::npos;
        };
        EXPECT_TRUE(declared("vs_in_attr0", c.type)) << text;
        // An attribute stepping per instance shows in the variable's name, so this checks the
        // instance flag together with the type.
        EXPECT_TRUE(declared("vs_instance_attr1", "%f32vec4_id"));
        EXPECT_TRUE(declared("vs_in_attr2", "%u32vec4_id"));
    }
    // More attributes than the stage has inputs fail the shader.
    Reset();
    SetStage(SwStage::Vertex, HwStage::Vertex);
    // No instruction is added, so the number of recorded attributes alone makes the build fail.
    info.vs_inputs.assign(33, {14, 7, false});
    EXPECT_NE(Outcome().find("Fetch shader with 33 attributes"), std::string::npos);
}

TEST_F(StageProgramTest, SmokeShadersRunOncePerPixel) {
    SetStage(SwStage::Fragment, HwStage::Fragment);
    profile.supports_fragment_barycentric = true;
    profile.supports_explicit_vertex_parameter = false;
    runtime.fragment.num_inputs = 1;
    info.interpolation[0] = {1, 1}; // perspective, per sample
    // The program reads the sample index, so there are two things that can ask for per-sample
    // shading: this read and the interpolation of input 0. Both have to go for the shader to run
    // once per pixel.
    Loads(Attribute::SampleIndex);
    Op(Opcode::GetAttributeU32, {Value{Attribute::SampleIndex}, Value{0u}});
    // Either a SampleId input or a Sample decoration is enough to make the whole shader run per
    // sample, so the check is that both are there or both are gone. Input 0 is not read by any
    // instruction; its variable is declared all the same.
    const auto per_sample = [&] {
        const std::string text = ::Test::DisassembleSpirv(Build());
        const bool sample_id = text.find("BuiltIn SampleId") != std::string::npos;
        const bool sampled = text.find("OpDecorate %fs_in_attr0 Sample") != std::string::npos;
        EXPECT_EQ(sample_id, sampled);
        return sampled;
    };
    struct Case {
        const char* value; // null: unset
        u64 hash;
        bool per_sample;
    };
    // With the variable unset or set to "false", the two hashes run once per pixel. The texts "0"
    // and "0x" bring per-sample shading back for them, so they do not act like "false". A hash
    // outside the two keeps per-sample shading with the variable unset.
    const Case cases[] = {
        {nullptr, 0xA60C442F, false}, {"false", 0x0F123A9F, false}, {"0", 0xA60C442F, true},
        {"0x", 0x0F123A9F, true},     {nullptr, 0x12345678, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv("VANTOR_SMOKE_PER_PIXEL", c.value, 1);
        } else {
            ::unsetenv("VANTOR_SMOKE_PER_PIXEL");
        }
        // Has to follow the change of the environment and come before the build, or the build
        // would go by the value read for the previous case.
        Common::ClearEnvSwitchCache();
        info.pgm_hash = c.hash;
        EXPECT_EQ(Outcome(), "");
        EXPECT_EQ(per_sample(), c.per_sample);
    }
    ::unsetenv("VANTOR_SMOKE_PER_PIXEL");
    // Keeps the last setting from reaching other tests in the same process. The checks above are
    // non-fatal, so this point is reached even when one of them fails.
    Common::ClearEnvSwitchCache();
}

TEST_F(StageProgramTest, PerVertexFragmentInputs) {
    SetStage(SwStage::Fragment, HwStage::Fragment);
    runtime.fragment.num_inputs = 1;
    // Kind 3 marks the input as per vertex: its reads name one of the triangle's vertices instead
    // of getting an interpolated value.
    info.interpolation[0] = {3, 0};
    const auto read = [&](u32 vertex) {
        Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{1u}, Value{vertex}});
    };
    // The device's barycentric extension: an array of the three vertices' values.
    profile.supports_fragment_barycentric = true;
    profile.supports_explicit_vertex_parameter = false;
    read(2);
    EXPECT_EQ(Outcome(), "");
    EXPECT_NE(::Test::DisassembleSpirv(Build()).find("PerVertexKHR"), std::string::npos);
    // Nothing is set up again after this call, so the following steps count on the stage, the
    // input count and the interpolation from the top of the test still being in place.
    Reset(false);
    read(3);
    EXPECT_EQ(Outcome(), "Unreachable code!\nVertex 3 of a 3-vertex input");
    // A vertex that is no U32 immediate is reported as no vertex number.
    Reset(false);
    // The float is not reinterpreted: its bits would read as 1065353216, whereas the report shows
    // 4294967295, the largest u32, which stands for "no number".
    Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{1u}, Value{1.0f}});
    EXPECT_EQ(Outcome(), "Unreachable code!\nVertex 4294967295 of a 3-vertex input");
    // The other vendor's explicit parameters: read once by the prologue, then extracted.
    Reset(false);
    // Only the explicit parameters are on here, unlike the attribute table, where the other
    // vendor's cases turn on both switches.
    profile.supports_fragment_barycentric = false;
    profile.supports_explicit_vertex_parameter = true;
    // Has to come before the read, which extracts from values the prologue has fetched.
    Op(Opcode::Prologue, {});
    read(1);
    EXPECT_EQ(Outcome(), "");
    const std::string text = ::Test::DisassembleSpirv(Build());
    EXPECT_NE(text.find("ExplicitInterpAMD"), std::string::npos);
    // One fetch per vertex of the triangle, although the program uses vertex 1 only.
    EXPECT_EQ(Count(text, "InterpolateAtVertexAMD"), 3u);
    // The fetch works on the variable's pointer, so a load would mean that the input was also read
    // the ordinary way.
    EXPECT_EQ(Count(text, "OpLoad"), 0u);
}

/// The fragment input variables' decorations, one "name: decorations" line each, in the order
/// of the disassembly.
std::string InputDecorations(const std::string& text) {
    // Parallel to lines: names[n] is the variable whose decorations are gathered in lines[n]. Both
    // grow together, at a name's first appearance, which keeps the order of the disassembly.
    std::vector<std::string> names;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while ((pos = text.find("OpDecorate %fs_in_attr", pos)) != std::string::npos) {
        // The 11 characters skipped are "OpDecorate " with its space, so the name starts at pos +
        // 11 and keeps its percent sign.
        const std::size_t name_end = text.find(' ', pos + 11);
        const std::size_t line_end = text.find('\n', pos);
        const std::string name = text.substr(pos + 11, name_end - pos - 11);
        const std::string decoration = text.substr(name_end + 1, line_end - name_end - 1);
        std::size_t n = 0;
        // Collects the decorations of one variable on one line even when they are apart in the
        // text: "Location 1" and "Flat" of %fs_in_attr1 become "%fs_in_attr1: Location 1 Flat".
        // Without a match n ends at names.size() and a new line is started.
        while (n < names.size() && names[n] != name) {
            ++n;
        }
        if (n == names.size()) {
            names.push_back(name);
            lines.push_back(name + ":");
        }
        lines[n] += " " + decoration;
        // Continues behind the line just read. If the text ends without a newline this is npos,
        // and the next search finds nothing and ends the loop.
        pos = line_end;
    }
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

// Inputs naming one vertex output share its location: one variable per location, declared by
// the lowest-numbered input the program reads, and read by every input naming it.
TEST_F(StageProgramTest, FragmentInputsSharingALocation) {
    struct Case {
        const char* what;
        std::vector<u8> offsets;
        /// Interpolation kind of each input (0: not read).
        std::vector<u8> modes;
        bool khr_barycentrics;
        const char* decorations;
    };
    // In the mixed case, location 0 is declared by input 0 (kind 1, no decoration), location 1 by
    // input 1 (kind 4, Flat) and location 3 by input 3 (kind 1). Inputs 2, 4, 5 and 6 name the
    // same locations with partly different kinds and add neither a variable nor a decoration.
    const Case cases[] = {
        {"two at offset 0", {0, 0}, {1, 1}, false, "%fs_in_attr0: Location 0\n"},
        {"nine at offset 0", std::vector<u8>(9, 0), std::vector<u8>(9, 1), false,
         "%fs_in_attr0: Location 0\n"},
        {"mixed offsets",
         {0, 1, 0, 3, 1, 3, 0},
         {1, 4, 2, 1, 1, 4, 1},
         false,
         "%fs_in_attr0: Location 0\n%fs_in_attr1: Location 1 Flat\n"
         "%fs_in_attr3: Location 3\n"},
        {"the first read input declares", {2, 2, 2}, {0, 4, 1}, false,
         "%fs_in_attr1: Location 2 Flat\n"},
        {"none read: the first declares", {2, 2}, {0, 0}, false,
         "%fs_in_attr0: Location 2 NoPerspective\n"},
        {"per vertex first", {0, 0}, {3, 1}, true, "%fs_in_attr0_p: Location 0 PerVertexKHR\n"},
        {"smooth first, then per vertex", {0, 0}, {1, 3}, true, "%fs_in_attr0: Location 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        info.loads.fill(0);
        // Cleared in full because the cases have different numbers of inputs; entries beyond this
        // case's count would otherwise keep the kinds of an earlier one.
        info.interpolation = {};
        runtime.fragment = {};
        SetStage(SwStage::Fragment, HwStage::Fragment);
        profile.supports_fragment_barycentric = c.khr_barycentrics;
        profile.supports_explicit_vertex_parameter = false;
        runtime.fragment.num_inputs = static_cast<u32>(c.offsets.size());
        for (u32 i = 0; i < c.offsets.size(); ++i) {
            runtime.fragment.inputs[i] = {c.offsets[i], 0, 0, 0};
            info.interpolation[i] = {c.modes[i], 0};
            if (c.modes[i] != 0) {
                // Per-vertex inputs read their second vertex, the others their value.
                const u32 vertex = c.modes[i] == 3 ? 1 : 0;
                // The component cycles through 0 to 3, so a shared variable is read at different
                // components: with nine inputs, input 8 is back at component 0.
                Op(Opcode::GetAttribute,
                   {Value{Attribute::Param0 + i}, Value{i % 4}, Value{vertex}});
            }
        }
        EXPECT_EQ(Outcome(), "");
        EXPECT_EQ(InputDecorations(::Test::DisassembleSpirv(Build())), c.decorations);
    }
    // The other vendor's explicit parameters: inputs sharing a variable share its reads.
    Reset();
    info.interpolation = {};
    profile.supports_fragment_barycentric = false;
    profile.supports_explicit_vertex_parameter = true;
    runtime.fragment.num_inputs = 3;
    for (u32 i = 0; i < 3; ++i) {
        runtime.fragment.inputs[i] = {0, 0, 0, 0};
        info.interpolation[i] = {3, 0};
    }
    Op(Opcode::Prologue, {});
    for (u32 i = 0; i < 3; ++i) {
        // Input i reads vertex i, so the three inputs between them use all three vertices of the
        // one shared variable.
        Op(Opcode::GetAttribute, {Value{Attribute::Param0 + i}, Value{1u}, Value{i}});
    }
    EXPECT_EQ(Outcome(), "");
    const std::string text = ::Test::DisassembleSpirv(Build());
    EXPECT_EQ(InputDecorations(text), "%fs_in_attr0: Location 0 ExplicitInterpAMD\n");
    // Three fetches and not nine: one per vertex of the shared variable, whichever input asks for
    // it.
    EXPECT_EQ(Count(text, "InterpolateAtVertexAMD"), 3u);
}

// Inputs naming a parameter the vertex stage does not write read constants (the front end
// reads no attribute for them): no variable at that location, whatever their flags, and the
// other inputs keep theirs.
TEST_F(StageProgramTest, FragmentInputsNamingUnwrittenParameters) {
    struct Case {
        const char* what;
        std::vector<Shader::FragmentInput> inputs; ///< param, default flag, flat flag, selector
        /// Interpolation kind of each input (0: not read).
        std::vector<u8> modes;
        // Bit p stands for parameter p, not for input p: two inputs naming parameter 3 are both
        // covered by 1 << 3.
        u32 unwritten;
        const char* decorations;
    };
    // A variable keeps the number of its input when others drop out. In the first case input 1
    // names the unwritten parameter 1 and gets no variable, while input 2 is still %fs_in_attr2 at
    // location 2. When all are unwritten, the expected text is empty.
    const Case cases[] = {
        {"one of three",
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 1, 0}},
         {1, 0, 4},
         1u << 1,
         "%fs_in_attr0: Location 0\n%fs_in_attr2: Location 2 Flat\n"},
        {"two sharing it, one other",
         {{3, 0, 0, 0}, {3, 0, 0, 0}, {0, 0, 0, 0}},
         {0, 0, 1},
         1u << 3,
         "%fs_in_attr2: Location 0\n"},
        {"flat and marked default",
         {{1, 1, 1, 2}, {0, 0, 0, 0}},
         {0, 1},
         1u << 1,
         "%fs_in_attr1: Location 0\n"},
        {"all of them", {{0, 0, 0, 0}, {1, 0, 1, 0}}, {0, 0}, 0b11, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        info.loads.fill(0);
        info.interpolation = {};
        runtime.fragment = {};
        SetStage(SwStage::Fragment, HwStage::Fragment);
        profile.supports_fragment_barycentric = false;
        profile.supports_explicit_vertex_parameter = false;
        runtime.fragment.num_inputs = static_cast<u32>(c.inputs.size());
        runtime.fragment.unwritten_params = c.unwritten;
        for (u32 i = 0; i < c.inputs.size(); ++i) {
            runtime.fragment.inputs[i] = c.inputs[i];
            info.interpolation[i] = {c.modes[i], 0};
            // An input of kind 0 gets no read, which matches a program whose front end put a
            // constant in its place.
            if (c.modes[i] != 0) {
                Op(Opcode::GetAttribute, {Value{Attribute::Param0 + i}, Value{0u}, Value{0u}});
            }
        }
        EXPECT_EQ(Outcome(), "");
        EXPECT_EQ(InputDecorations(::Test::DisassembleSpirv(Build())), c.decorations);
    }
}

/// The locations of the module's variables of one storage class ("Input" or "Output").
std::set<u32> Locations(const std::string& text, std::string_view storage) {
    // Gathered first and sorted by storage class afterwards, because the decorations come before
    // the variables in a module and do not tell the class themselves.
    std::vector<std::pair<std::string, u32>> decorated;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words{line};
        std::string op, name, what;
        u32 location = 0;
        // Takes lines such as "OpDecorate %name Location 3". Reading the number fails for built-in
        // decorations, whose fourth word is a name, and for decorations with nothing after them,
        // so those lines drop out.
        if (words >> op >> name >> what >> location && op == "OpDecorate" && what == "Location") {
            decorated.emplace_back(name, location);
        }
    }
    std::set<u32> out;
    for (const auto& [name, location] : decorated) {
        // The name is followed by a space in the search, so %fs_in_attr1 does not match
        // %fs_in_attr10.
        const std::size_t at = text.find(name + " = OpVariable ");
        if (at == std::string::npos) {
            // A non-fatal failure, since a function that returns a value cannot use the fatal
            // assertions; the name is skipped and the rest still gets checked.
            ADD_FAILURE() << name << " is no variable";
            continue;
        }
        std::istringstream words{text.substr(at, text.find('\n', at) - at)};
        std::string skip, type, storage_class;
        // The words of the line are the name, "=", "OpVariable", the pointer type and the storage
        // class, so the first three are thrown away.
        words >> skip >> skip >> skip >> type >> storage_class;
        if (storage_class == storage) {
            out.insert(location);
        }
    }
    return out;
}

// On a device that takes clip distances as an attribute, the last stage before rasterisation
// (vertex, tessellation evaluation or geometry) that writes them passes distances 0 to 3 at
// location 0, distances 4 to 7 at location 1 when it writes any of them, and its parameters
// after those; the pixel stage drawn after it reads them there exactly when that stage says it
// passes them, as inputs after its own. A stage that writes none and a device that takes clip
// distances leave the locations as they are: the pixel stage reads no location the stage
// before it does not write.
TEST_F(StageProgramTest, ClipDistancesReachThePixelStageWhereTheyArePassed) {
    struct Case {
        const char* what;
        SwStage stage;
        u8 distances; ///< bit d: the stage writes clip distance d
        bool device_takes_clip_distances;
        u8 attributes;      ///< carrying the distances
        std::set<u32> read; ///< the pixel stage's input locations
    };
    constexpr auto V = SwStage::Vertex;
    constexpr auto E = SwStage::TessellationEval;
    constexpr auto G = SwStage::Geometry;
    // Parameters 0 and 2 move up by the number of attributes. Mask 0x03 needs one attribute, so
    // they are at 1 and 3. Mask 0x3F has bits 4 and 5 set, needs two and puts them at 2 and 4.
    // Mask 0x80 also takes two although no distance from 0 to 3 is written, since the second
    // attribute keeps its place at location 1.
    const Case cases[] = {
        {"vertex stage writing distances 0 and 1", V, 0x03, false, 1, {0, 1, 3}},
        {"vertex stage writing six", V, 0x3F, false, 2, {0, 1, 2, 4}},
        {"vertex stage writing only distance 7", V, 0x80, false, 2, {0, 1, 2, 4}},
        {"vertex stage writing none", V, 0, false, 0, {0, 2}},
        {"evaluation stage writing distances 0 and 1", E, 0x03, false, 1, {0, 1, 3}},
        {"evaluation stage writing six", E, 0x3F, false, 2, {0, 1, 2, 4}},
        {"geometry stage writing distances 0 and 6", G, 0x41, false, 2, {0, 1, 2, 4}},
        {"device taking them", V, 0x3F, true, 0, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stage before: position, parameters 0 and 2, and the clip distances it writes.
        Reset();
        info.stores.fill(0);
        info.loads.fill(0);
        // Both stages of a case share this object, so what the pixel stage of the case before put
        // there has to go before SetStage fills it anew.
        runtime = {};
        profile.needs_clip_distance_attribute = !c.device_takes_clip_distances;
        SetStage(c.stage, c.stage == G ? HwStage::Geometry : HwStage::Vertex);
        // Counts parameters 0 to 2, although parameter 1 is not written.
        info.gs_output_attribute_count = 3;
        for (const Attribute written : {Attribute::Position0, Attribute::Param0, Attribute::Param0 + 2}) {
            info.stores[static_cast<std::size_t>(written)] = 0xF;
            for (u32 comp = 0; comp < 4; ++comp) {
                Op(Opcode::SetAttribute, {Value{written}, Value{0.5f}, Value{comp}});
            }
        }
        info.stores[static_cast<std::size_t>(Attribute::ClipDistance)] = c.distances;
        for (u32 d = 0; d < 8; ++d) {
            if ((c.distances >> d) & 1) {
                Op(Opcode::SetAttribute, {Value{Attribute::ClipDistance}, Value{0.25f}, Value{d}});
            }
        }
        if (c.stage == G) {
            // Outputs are undefined after a vertex: the next one starts from zero distances.
            Op(Opcode::EmitVertex, {});
            Op(Opcode::EmitPrimitive, {});
        }
        EXPECT_EQ(Outcome(), "");
        const std::string vs_text = ::Test::DisassembleSpirv(Build());
        const std::set<u32> written = Locations(vs_text, "Output");
        // Taken while info still describes this stage; the masks it is worked out from are cleared
        // below for the pixel stage.
        const Shader::StageOutputs outputs = info.OutputsToPixelStage(profile);
        // A geometry stage passes every parameter in its count, 3 giving 0b111. The others pass
        // just what they write, parameters 0 and 2, giving 0b101.
        EXPECT_EQ(outputs.params, c.stage == G ? 0b111u : 0b101u);
        EXPECT_EQ(outputs.clip_distances, c.attributes);
        // The built-in distances only where the attributes do not carry them.
        EXPECT_EQ(vs_text.find("%clip_distances = OpVariable") != std::string::npos,
                  c.distances != 0 && c.attributes == 0);
        for (u32 k = 0; k < 2; ++k) {
            // The pixel stage tests every distance of an attribute: those not written start at 0.
            const std::size_t at = vs_text.find(fmt::format("%cldist_attr{} = OpVariable ", k));
            // Fatal, as the tokens below make sense only when the variable is present exactly
            // where it is expected.
            ASSERT_EQ(at != std::string::npos, k < c.attributes);
            if (at == std::string::npos) {
                continue;
            }
            std::istringstream words{vs_text.substr(at, vs_text.find('\n', at) - at)};
            // The words are the name, "=", "OpVariable", the type, the storage class and, as the
            // sixth, the initializer. A variable without one would give five.
            std::vector<std::string> tokens{std::istream_iterator<std::string>{words}, {}};
            EXPECT_EQ(tokens.size(), 6u) << "no initializer";
        }

        // The pixel stage reading parameters 0 and 2 (and the clip distances when passed).
        Reset();
        info.stores.fill(0);
        info.loads.fill(0);
        info.interpolation = {};
        runtime = {};
        SetStage(SwStage::Fragment, HwStage::Fragment);
        Shader::FragmentRuntimeInfo& fs = runtime.fragment;
        // This is the link between the two stages: the count reported by the first one shifts the
        // pixel stage's own locations.
        fs.clip_distance_shift = outputs.clip_distances;
        // Two inputs of its own and one for each attribute carrying distances, so between 2 and 4.
        fs.num_inputs = 2 + fs.clip_distance_shift;
        fs.inputs[0] = {0, 0, 0, 0};
        fs.inputs[1] = {2, 0, 0, 0};
        // Inputs from number 2 up are the distances. They get no entry in fs.inputs, because their
        // locations follow from the shift and not from a parameter number.
        for (u32 i = 0; i < fs.num_inputs; ++i) {
            info.interpolation[i] = {1, 0};
            Op(Opcode::GetAttribute, {Value{Attribute::Param0 + i}, Value{0u}, Value{0u}});
        }
        EXPECT_EQ(Outcome(), "");
        const std::set<u32> read = Locations(::Test::DisassembleSpirv(Build()), "Input");
        EXPECT_EQ(read, c.read);
        // Needs sorted ranges, which the sets provide. It compares with the locations really found
        // in the first module, so a mistake in the expected column cannot hide a read of something
        // that is not written.
        EXPECT_TRUE(std::includes(written.begin(), written.end(), read.begin(), read.end()));
    }
}

} // namespace
} // namespace Test::IR
