/*
 * Builds small SPIR-V modules through Module, checks the assembled words with
 * ::Test::ValidateSpirv, and runs or draws them on a CPU Vulkan device to compare what they write.
 * The modules share one sequence: declare types and variables, open main, emit its code, return
 * and close the function, add the entry point and execution modes, then assemble. ComputeModule
 * wraps that sequence around a caller's body and RunComputeWord executes the result, while tests
 * that need their own control flow or bindings repeat the steps by hand. The graphics helpers each
 * return one stage's words, or two for tessellation, and the draw tests combine them. The last two
 * tests need no device: they look at the assertions raised for malformed instructions and at the
 * opcode table.
 */
#include <array>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "common/assert.h"
#include "common/throw_scope.h"
#include "shader_translator/spirv/module.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"

namespace Shader::Spirv {
namespace {

using spv::Op;

/// A storage buffer `{ uint data[]; }` at set 0 and the given binding, with its pointer types.
struct StorageBuffer {
    Id variable;
    // Result type for an access chain that ends on one uint, not the type of `variable`. Such a
    // chain takes two indices: member 0 of the struct, then the element of `data`.
    Id element_pointer;
};

// May be called several times in one module with different bindings, as ComputeModule does for 0
// and 1. It emits only declarations and decorations, so it can run before any function is open.
StorageBuffer DeclareStorageBuffer(Module& m, u32 binding) {
    const Id u32_type = m.TypeInt(32, false);
    const Id array = m.TypeRuntimeArray(u32_type);
    // Vulkan needs an explicit layout for buffer contents: element i lies at byte 4 * i, and the
    // array itself starts at the member offset 0 set below.
    m.Decorate(array, spv::Decoration::ArrayStride, 4);
    // A fresh struct rather than the shared one from TypeStruct, so Block and Offset land on this
    // buffer's own type and not on an equal struct used elsewhere in the module.
    const Id block = m.TypeStructFresh(std::array{array});
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    const Id pointer = m.TypePointer(spv::StorageClass::StorageBuffer, block);
    const Id variable = m.Variable(pointer, spv::StorageClass::StorageBuffer);
    m.Decorate(variable, spv::Decoration::DescriptorSet, 0);
    m.Decorate(variable, spv::Decoration::Binding, binding);
    return {variable, m.TypePointer(spv::StorageClass::StorageBuffer, u32_type)};
}

/// Opens `void main()` and its first block.
Id OpenMain(Module& m) {
    const Id void_type = m.TypeVoid();
    // The caller still owes a terminator such as OpReturn, then FunctionEnd, and passes the
    // returned id to AddEntryPoint; nothing here marks the function as an entry point.
    const Id main = m.Function(void_type, spv::FunctionControlMask::MaskNone,
                               m.TypeFunction(void_type));
    // Instructions need an open block: emitting one without it is an assertion, as
    // WrongShapesAreAssertions checks.
    m.AddLabel();
    return main;
}

/// A compute module with an input buffer (binding 0) and an output buffer (binding 1); `body`
/// emits the entry's code after its first label and returns the word stored at out[0].
template <typename Body>
std::vector<u32> ComputeModule(Body&& body) {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    const StorageBuffer in = DeclareStorageBuffer(m, 0);
    const StorageBuffer out = DeclareStorageBuffer(m, 1);
    const Id main = OpenMain(m);
    const Id u32_type = m.TypeInt(32, false);
    const Id zero = m.Constant(u32_type, 0);
    const Id in_ptr = m.OpAccessChain(in.element_pointer, in.variable, std::array{zero, zero});
    const Id input = m.OpLoad(u32_type, in_ptr);
    // Called once, with main's block open and in[0] already loaded. The body has to leave a block
    // open, because the store and return below are appended wherever it stops, and it has to
    // return the id of a 32-bit unsigned value.
    const Id value = body(m, input);
    const Id out_ptr = m.OpAccessChain(out.element_pointer, out.variable, std::array{zero, zero});
    m.OpStore(out_ptr, value);
    m.OpReturn();
    m.FunctionEnd();
    // SPIR-V 1.4 and later want every global variable the entry point uses in this list, storage
    // buffers included; earlier versions ask only for Input and Output variables.
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                    std::array{in.variable, out.variable});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, std::array{1u, 1u, 1u});
    m.Name(main, "main");
    return m.Assemble();
}

// Runs a compute module with `input` as word 0 of binding 0 and returns the one word it wrote. The
// result is a vector so that a failed run can return an empty one, which never equals the
// one-element vector a test expects.
std::vector<u32> RunComputeWord(std::span<const u32> words, u32 input) {
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    // A missing device counts as a test failure, not as a skip.
    if (!gpu) {
        ADD_FAILURE() << "no CPU Vulkan device: " << ::Test::Lavapipe::Unavailable();
        return {};
    }
    // Word 0 carries the input and the other 12 bytes stay zero.
    std::array<u8, 16> bytes{};
    std::memcpy(bytes.data(), &input, 4);
    const auto result = gpu->RunCompute(words, bytes, 4);
    // Not fatal: the layers' messages are recorded and the output is still compared if it has the
    // right size.
    EXPECT_TRUE(result.ok) << result.messages;
    // Guards the copy below, which reads exactly 4 bytes from the output.
    if (result.output.size() != 4) {
        return {};
    }
    u32 out;
    std::memcpy(&out, result.output.data(), 4);
    return {out};
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". A needle that is a prefix of a longer name also matches that name, so
// callers add enough text to tell them apart.
std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
        ++count;
    }
    return count;
}

TEST(SpirvModule, ComputeKernelWrites42ToAStorageBuffer) {
    // The body ignores the loaded input, so the 42 can only come from the constant, whatever word
    // the run passes in.
    const auto words = ComputeModule([](Module& m, Id) {
        return m.Constant(m.TypeInt(32, false), 42);
    });
    // Fatal on purpose of order: a module that does not validate ends the test here, before its
    // words reach the driver.
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
    EXPECT_EQ(RunComputeWord(words, 0), std::vector<u32>{42});
}

// Asks for the same declarations repeatedly from inside an open function, then inspects the
// disassembly for duplicates and section order, and finally runs the module to show that the ids
// still refer to the right values.
TEST(SpirvModule, SectionsAreOrderedAndDeclarationsShared) {
    float negative_zero = -0.0f;
    const auto words = ComputeModule([&](Module& m, Id input) {
        // Types, constants and a Private variable asked for inside the function land in the
        // global section, each once.
        const Id again = m.TypeInt(32, false);
        EXPECT_EQ(again, m.TypeInt(32, false));
        const Id f32 = m.TypeFloat(32);
        const Id plus = m.ConstantF32(f32, 0.0f);
        const Id minus = m.ConstantF32(f32, negative_zero);
        // The two zeros compare equal as floats but differ in bits (0x80000000 against 0), so
        // constants must be shared by bit pattern; sharing them by value would turn one into the
        // other.
        EXPECT_NE(plus, minus);
        EXPECT_EQ(plus, m.ConstantF32(f32, 0.0f));
        // The two struct calls are opposites: the fresh one must give a new id for identical
        // members, the plain one must give the same id again.
        EXPECT_NE(m.TypeStructFresh(std::array{f32}), m.TypeStructFresh(std::array{f32}));
        EXPECT_EQ(m.TypeStruct(std::array{f32}), m.TypeStruct(std::array{f32}));
        EXPECT_EQ(m.ImportExtInst("GLSL.std.450"), m.ImportExtInst("GLSL.std.450"));
        m.AddCapability(spv::Capability::Shader);
        // SPIR-V wants Function variables at the start of the function's first block, yet
        // ComputeModule has already emitted an access chain and a load there. The module has to
        // place this declaration ahead of them for validation to pass.
        const Id local = m.Variable(m.TypePointer(spv::StorageClass::Function, again),
                                    spv::StorageClass::Function);
        m.OpStore(local, input);
        // Adds the raw bits, 0x80000000 + 0, so a lost sign on the negative zero would show in the
        // stored word.
        const Id zeros = m.OpIAdd(again, m.OpBitcast(again, minus), m.OpBitcast(again, plus));
        // The bits of -2.0 are 0xC0000000 and those of 2.0 are 0x40000000. If the absolute value
        // were not applied, an input of 7 would give 0x40000007 after wrapping instead of
        // 0xC0000007.
        const Id two = m.OpBitcast(again, m.OpGlslFAbs(f32, m.ConstantF32(f32, -2.0f)));
        return m.OpIAdd(again, m.OpIAdd(again, zeros, two), m.OpLoad(again, local));
    });
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
    const std::string text = ::Test::DisassembleSpirv(words);
    EXPECT_EQ(CountOf(text, "OpTypeInt 32 0"), 1u) << text;
    EXPECT_EQ(CountOf(text, "OpCapability Shader"), 1u) << text;
    EXPECT_EQ(CountOf(text, "OpExtInstImport"), 1u) << text;
    // The space and percent sign after the name keep OpConstantComposite and similar opcodes out
    // of the count.
    EXPECT_EQ(CountOf(text, "OpConstant %"), 4u) << text; // 0u, +0.0, -0.0, -2.0
    // Each marker is looked up by its first occurrence, so the list checks where sections begin.
    // The space after OpFunction keeps OpFunctionEnd from matching.
    const char* order[] = {"OpCapability", "OpExtInstImport", "OpMemoryModel", "OpEntryPoint",
                           "OpExecutionMode", "OpName", "OpDecorate", "OpTypeInt",
                           "OpFunction ",  "OpVariable %_ptr_Function", "OpStore"};
    std::size_t last = 0;
    for (const char* marker : order) {
        std::size_t at = text.find(marker);
        // The storage buffers are OpVariable too and sit in the global section, so a plain search
        // would find those. Starting at the first OpLabel finds the one inside the function; the
        // rest of the marker serves only the failure text.
        if (std::string_view(marker).starts_with("OpVariable")) {
            at = text.find("OpVariable", text.find("OpLabel"));
        }
        ASSERT_NE(at, std::string::npos) << marker << "\n" << text;
        EXPECT_GT(at, last) << marker << " out of order\n" << text;
        last = at;
    }
    // The bits of -0.0, +0.0 and |-2.0| added to the input.
    EXPECT_EQ(RunComputeWord(words, 7), std::vector<u32>{0x80000000u + 0x40000000u + 7});
}

TEST(SpirvModule, DeferredPhiAcrossSplitBlocks) {
    // if (input > 10) x = input * 2; else x = 5 - forward labels, the phi's values given only
    // after the function is closed.
    std::vector<Id> values;
    // Declared outside the inner scope because the module is gone by the time its words are
    // validated and run.
    std::vector<u32> words;
    {
        Module m;
        m.AddCapability(spv::Capability::Shader);
        const StorageBuffer in = DeclareStorageBuffer(m, 0);
        const StorageBuffer out = DeclareStorageBuffer(m, 1);
        const Id u32_type = m.TypeInt(32, false);
        const Id main = OpenMain(m);
        const Id zero = m.Constant(u32_type, 0);
        const Id input =
            m.OpLoad(u32_type, m.OpAccessChain(in.element_pointer, in.variable,
                                               std::array{zero, zero}));
        // The branch below names blocks that do not exist yet, so their ids are reserved here and
        // each block is placed later by passing its id to AddLabel.
        const Id then_label = m.ForwardLabel("then");
        const Id else_label = m.ForwardLabel("else");
        const Id merge_label = m.ForwardLabel("merge");
        const Id cond = m.OpUGreaterThan(m.TypeBool(), input, m.Constant(u32_type, 10));
        // Structured control flow: the merge instruction must come immediately before the
        // conditional branch, with nothing emitted between them.
        m.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
        m.OpBranchConditional(cond, then_label, else_label);
        m.AddLabel(then_label);
        // The order of pushes is the contract with the patch step: values[0] belongs to then_label
        // and values[1] to else_label, the same order as the parents given to DeferredPhi.
        values.push_back(m.OpIMul(u32_type, input, m.Constant(u32_type, 2)));
        m.OpBranch(merge_label);
        m.AddLabel(else_label);
        // A constant lives in the global section, so the else block holds nothing but its branch;
        // the phi still needs that block as a parent to select the 5.
        values.push_back(m.Constant(u32_type, 5));
        m.OpBranch(merge_label);
        m.AddLabel(merge_label);
        // Only the parent blocks are known at this point. A phi has to stand at the head of its
        // block, before the store, and its id can be used at once although its values are filled
        // in later.
        const Id phi = m.DeferredPhi(u32_type, std::array{then_label, else_label});
        m.OpStore(m.OpAccessChain(out.element_pointer, out.variable, std::array{zero, zero}),
                  phi);
        m.OpReturn();
        m.FunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                        std::array{in.variable, out.variable});
        m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, std::array{1u, 1u, 1u});
        std::vector<std::pair<std::size_t, Id>> seen;
        // Must run before Assemble, since it supplies the operands the phi still lacks. The
        // callback gets an operand's position and parent label and answers with the value and
        // label to write; at() throws if a position has no value.
        m.PatchDeferredPhis([&](std::size_t index, Id label) {
            seen.emplace_back(index, label);
            return Module::PhiOperand{values.at(index), label};
        });
        // Shows that the callback ran once per parent and in the declared order, which the
        // indexing into `values` relies on.
        EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, Id>>{{0, then_label},
                                                                  {1, else_label}}));
        words = m.Assemble();
    }
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
    // 20 > 10 takes the then block and gives 20 * 2 = 40; 3 takes the else block and gives 5.
    EXPECT_EQ(RunComputeWord(words, 20), std::vector<u32>{40});
    EXPECT_EQ(RunComputeWord(words, 3), std::vector<u32>{5});
}

/// A vertex stage drawing one triangle that covers the target from gl_VertexIndex.
std::vector<u32> FullScreenVertex() {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    const Id f32 = m.TypeFloat(32);
    // The whole computation is signed because the coordinates pass through -1.
    const Id s32 = m.TypeInt(32, true);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id position = m.Variable(m.TypePointer(spv::StorageClass::Output, vec4),
                                   spv::StorageClass::Output);
    m.Decorate(position, spv::Decoration::BuiltIn,
               static_cast<u32>(spv::BuiltIn::Position));
    const Id vertex_index = m.Variable(m.TypePointer(spv::StorageClass::Input, s32),
                                       spv::StorageClass::Input);
    m.Decorate(vertex_index, spv::Decoration::BuiltIn,
               static_cast<u32>(spv::BuiltIn::VertexIndex));
    const Id main = OpenMain(m);
    // (-1,-1), (3,-1), (-1,3)
    const Id index = m.OpLoad(s32, vertex_index);
    const Id one = m.Constant(s32, 1);
    const Id x_bit = m.OpBitwiseAnd(s32, index, one);
    // Index 0, 1, 2 splits into the bit pairs (x, y) = (0,0), (1,0), (0,1); the later mask with 1
    // keeps only the lowest bit of the shifted index.
    const Id y_bit = m.OpShiftRightArithmetic(s32, index, one);
    const Id to_coord = m.Constant(s32, 4);
    // Maps a bit to a coordinate by bit * 4 - 1, so 0 becomes -1 and 1 becomes 3. The triangle's
    // long edge then runs through (1,1), which leaves the whole -1 to 1 square inside it.
    const Id x = m.OpISub(s32, m.OpIMul(s32, x_bit, to_coord), one);
    const Id y = m.OpISub(s32, m.OpIMul(s32, m.OpBitwiseAnd(s32, y_bit, one), to_coord), one);
    // With w = 1 the perspective division changes nothing, so these are the final device
    // coordinates, at depth 0.
    const Id pos = m.OpCompositeConstruct(
        vec4, std::array{m.OpConvertSToF(f32, x), m.OpConvertSToF(f32, y),
                         m.ConstantF32(f32, 0.0f), m.ConstantF32(f32, 1.0f)});
    m.OpStore(position, pos);
    m.OpReturn();
    m.FunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Vertex, main, "main", std::array{position, vertex_index});
    return m.Assemble();
}

// Returns a fragment stage that writes the same constant colour to location 0 for every pixel; it
// has no inputs, so it fits behind either the vertex or the tessellation evaluation stage.
std::vector<u32> SolidFragment(float r, float g, float b, float a) {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    const Id f32 = m.TypeFloat(32);
    const Id vec4 = m.TypeVector(f32, 4);
    const Id color = m.Variable(m.TypePointer(spv::StorageClass::Output, vec4),
                                spv::StorageClass::Output);
    m.Decorate(color, spv::Decoration::Location, 0);
    const Id main = OpenMain(m);
    m.OpStore(color, m.ConstantComposite(vec4, std::array{m.ConstantF32(f32, r),
                                                          m.ConstantF32(f32, g),
                                                          m.ConstantF32(f32, b),
                                                          m.ConstantF32(f32, a)}));
    m.OpReturn();
    m.FunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", std::array{color});
    // Vulkan requires this origin mode on fragment entry points; the module would not validate for
    // it otherwise.
    m.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    return m.Assemble();
}

TEST(SpirvModule, GraphicsModulesValidateAndDraw) {
    const auto vertex = FullScreenVertex();
    // Red and blue are both full and green is zero, so the bytes checked below read 255, 0, 255
    // whichever of red and blue is stored first.
    const auto fragment = SolidFragment(1.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_EQ(::Test::ValidateSpirv(vertex), "");
    ASSERT_EQ(::Test::ValidateSpirv(fragment), "");
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    // Fatal, because the pointer is dereferenced for the draw.
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
    ::Test::Lavapipe::Draw draw;
    draw.vertex = vertex;
    draw.fragment = fragment;
    const auto result = gpu->RunDraw(draw);
    ASSERT_TRUE(result.ok) << result.messages;
    // 16 by 16 pixels of 4 bytes each, 1024 in all. The check also keeps the loop's reads at i + 1
    // and i + 2 inside the buffer.
    ASSERT_EQ(result.output.size(), 16u * 16u * 4u);
    for (std::size_t i = 0; i < result.output.size(); i += 4) {
        ASSERT_EQ(result.output[i], 255) << "pixel " << i / 4;
        ASSERT_EQ(result.output[i + 1], 0) << "pixel " << i / 4;
        ASSERT_EQ(result.output[i + 2], 255) << "pixel " << i / 4;
    }
}

/// Tessellation stages that pass a triangle through at level 1.
std::pair<std::vector<u32>, std::vector<u32>> PassThroughTessellation() {
    // `first` is the control stage and `second` the evaluation stage; the test unpacks them in
    // that order.
    std::pair<std::vector<u32>, std::vector<u32>> stages;
    // Builds the built-in block with Position as its only member. It is called separately for
    // input and output so that each side gets its own decorated struct.
    const auto gl_per_vertex = [](Module& m, Id vec4) {
        const Id block = m.TypeStructFresh(std::array{vec4});
        m.Decorate(block, spv::Decoration::Block);
        m.MemberDecorate(block, 0, spv::Decoration::BuiltIn,
                         static_cast<u32>(spv::BuiltIn::Position));
        return block;
    };
    {
        Module m;
        m.AddCapability(spv::Capability::Shader);
        m.AddCapability(spv::Capability::Tessellation);
        const Id f32 = m.TypeFloat(32);
        const Id u32_type = m.TypeInt(32, false);
        const Id s32 = m.TypeInt(32, true);
        const Id vec4 = m.TypeVector(f32, 4);
        const Id three = m.Constant(u32_type, 3);
        const Id in_block = gl_per_vertex(m, vec4);
        const Id out_block = gl_per_vertex(m, vec4);
        const Id in_array = m.TypeArray(in_block, m.Constant(u32_type, 32));
        // One element per output control point, matching the OutputVertices mode of 3 set at the
        // end of this stage.
        const Id out_array = m.TypeArray(out_block, three);
        const Id in_var = m.Variable(m.TypePointer(spv::StorageClass::Input, in_array),
                                     spv::StorageClass::Input);
        const Id out_var = m.Variable(m.TypePointer(spv::StorageClass::Output, out_array),
                                      spv::StorageClass::Output);
        const Id invocation = m.Variable(m.TypePointer(spv::StorageClass::Input, s32),
                                         spv::StorageClass::Input);
        m.Decorate(invocation, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::InvocationId));
        // Vulkan fixes the sizes of these built-ins at four outer and two inner levels, even
        // though a triangle uses only three and one of them.
        const Id outer = m.Variable(
            m.TypePointer(spv::StorageClass::Output, m.TypeArray(f32, m.Constant(u32_type, 4))),
            spv::StorageClass::Output);
        m.Decorate(outer, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::TessLevelOuter));
        // Makes the levels belong to the patch as a whole; without it an output of this stage is
        // taken as an array over control points.
        m.Decorate(outer, spv::Decoration::Patch);
        const Id inner = m.Variable(
            m.TypePointer(spv::StorageClass::Output, m.TypeArray(f32, m.Constant(u32_type, 2))),
            spv::StorageClass::Output);
        m.Decorate(inner, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::TessLevelInner));
        m.Decorate(inner, spv::Decoration::Patch);
        const Id main = OpenMain(m);
        const Id id = m.OpLoad(s32, invocation);
        const Id zero = m.Constant(s32, 0);
        // The stage runs once per output control point, and each invocation copies just the
        // position at its own index: {id, 0} is the element, then its Position member.
        const Id pos = m.OpLoad(vec4, m.OpAccessChain(m.TypePointer(spv::StorageClass::Input, vec4),
                                                      in_var, std::array{id, zero}));
        m.OpStore(m.OpAccessChain(m.TypePointer(spv::StorageClass::Output, vec4), out_var,
                                  std::array{id, zero}),
                  pos);
        const Id f_out = m.TypePointer(spv::StorageClass::Output, f32);
        const Id level = m.ConstantF32(f32, 1.0f);
        // Triangles read outer levels 0 to 2 and inner level 0, so the remaining elements are left
        // unwritten. With these at 1 the patch is not subdivided and comes out as a single
        // triangle.
        for (u32 i = 0; i < 3; ++i) {
            m.OpStore(m.OpAccessChain(f_out, outer, std::array{m.Constant(s32, i)}), level);
        }
        m.OpStore(m.OpAccessChain(f_out, inner, std::array{zero}), level);
        m.OpReturn();
        m.FunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::TessellationControl, main, "main",
                        std::array{in_var, out_var, invocation, outer, inner});
        m.AddExecutionMode(main, spv::ExecutionMode::OutputVertices, std::array{3u});
        stages.first = m.Assemble();
    }
    {
        Module m;
        m.AddCapability(spv::Capability::Shader);
        m.AddCapability(spv::Capability::Tessellation);
        const Id f32 = m.TypeFloat(32);
        const Id u32_type = m.TypeInt(32, false);
        const Id s32 = m.TypeInt(32, true);
        const Id vec3 = m.TypeVector(f32, 3);
        const Id vec4 = m.TypeVector(f32, 4);
        const Id in_block = gl_per_vertex(m, vec4);
        const Id out_block = gl_per_vertex(m, vec4);
        const Id in_var = m.Variable(
            m.TypePointer(spv::StorageClass::Input,
                          m.TypeArray(in_block, m.Constant(u32_type, 32))),
            spv::StorageClass::Input);
        // A single block, not an array: this stage outputs one vertex per invocation, which is why
        // its access chain takes one index and the input's takes two.
        const Id out_var = m.Variable(m.TypePointer(spv::StorageClass::Output, out_block),
                                      spv::StorageClass::Output);
        const Id coord = m.Variable(m.TypePointer(spv::StorageClass::Input, vec3),
                                    spv::StorageClass::Input);
        m.Decorate(coord, spv::Decoration::BuiltIn,
                   static_cast<u32>(spv::BuiltIn::TessCoord));
        const Id main = OpenMain(m);
        const Id tc = m.OpLoad(vec3, coord);
        const Id zero = m.Constant(s32, 0);
        const Id in_ptr = m.TypePointer(spv::StorageClass::Input, vec4);
        // An empty id tests as false, so the first pass takes the scaled point as it is and no
        // zero vector is needed to start the sum.
        Id sum{};
        // Weights the three control points by the tessellation coordinate, whose components add up
        // to 1. At (1, 0, 0) the result is exactly point 0, and w stays 1 since every point has w
        // = 1.
        for (u32 i = 0; i < 3; ++i) {
            const Id p = m.OpLoad(vec4, m.OpAccessChain(in_ptr, in_var,
                                                        std::array{m.Constant(s32, i), zero}));
            // Here the index is a literal word in the instruction, while the access chain above
            // needs the id of a constant.
            const Id w = m.OpCompositeExtract(f32, tc, std::array{i});
            const Id scaled = m.OpVectorTimesScalar(vec4, p, w);
            sum = sum ? m.OpFAdd(vec4, sum, scaled) : scaled;
        }
        m.OpStore(m.OpAccessChain(m.TypePointer(spv::StorageClass::Output, vec4), out_var,
                                  std::array{zero}),
                  sum);
        m.OpReturn();
        m.FunctionEnd();
        m.AddEntryPoint(spv::ExecutionModel::TessellationEvaluation, main, "main",
                        std::array{in_var, out_var, coord});
        // The triangle domain is what makes the coordinate a set of three weights; the sum above
        // depends on it.
        m.AddExecutionMode(main, spv::ExecutionMode::Triangles);
        m.AddExecutionMode(main, spv::ExecutionMode::SpacingEqual);
        m.AddExecutionMode(main, spv::ExecutionMode::VertexOrderCcw);
        stages.second = m.Assemble();
    }
    return stages;
}

TEST(SpirvModule, TessellationModulesValidateAndDraw) {
    const auto [control, evaluation] = PassThroughTessellation();
    ASSERT_EQ(::Test::ValidateSpirv(control), "");
    ASSERT_EQ(::Test::ValidateSpirv(evaluation), "");
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
    const auto vertex = FullScreenVertex();
    const auto fragment = SolidFragment(0.0f, 1.0f, 0.0f, 1.0f);
    ::Test::Lavapipe::Draw draw;
    draw.vertex = vertex;
    draw.fragment = fragment;
    draw.tess_control = control;
    draw.tess_evaluation = evaluation;
    const auto result = gpu->RunDraw(draw);
    ASSERT_TRUE(result.ok) << result.messages;
    ASSERT_EQ(result.output.size(), 16u * 16u * 4u);
    // Checks only the green byte, which the fragment stage sets to full for every covered pixel,
    // so a triangle distorted on its way through the tessellation stages would leave pixels that
    // fail.
    for (std::size_t i = 0; i < result.output.size(); i += 4) {
        ASSERT_EQ(result.output[i + 1], 255) << "pixel " << i / 4;
    }
}

TEST(SpirvModule, DeviceRunFailsOnAValidationMessage) {
    // The kernel reads binding 0 as a uniform block where the run's layout has a storage
    // buffer: the module itself is valid, the pipeline is not, and the layers' report must
    // fail the run.
    Module m;
    m.AddCapability(spv::Capability::Shader);
    const Id u32_type = m.TypeInt(32, false);
    const Id block = m.TypeStructFresh(std::array{u32_type});
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0);
    const Id uniform = m.Variable(m.TypePointer(spv::StorageClass::Uniform, block),
                                  spv::StorageClass::Uniform);
    m.Decorate(uniform, spv::Decoration::DescriptorSet, 0);
    m.Decorate(uniform, spv::Decoration::Binding, 0);
    const StorageBuffer out = DeclareStorageBuffer(m, 1);
    const Id main = OpenMain(m);
    const Id zero = m.Constant(u32_type, 0);
    // One index is enough because the uniform block's member 0 is the uint itself; the output
    // buffer below needs a second one for its array element.
    const Id value = m.OpLoad(
        u32_type, m.OpAccessChain(m.TypePointer(spv::StorageClass::Uniform, u32_type), uniform,
                                  std::array{zero}));
    m.OpStore(m.OpAccessChain(out.element_pointer, out.variable, std::array{zero, zero}), value);
    m.OpReturn();
    m.FunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                    std::array{uniform, out.variable});
    m.AddExecutionMode(main, spv::ExecutionMode::LocalSize, std::array{1u, 1u, 1u});
    const auto words = m.Assemble();
    // Has to pass, so that the failure expected from the run comes from the pipeline and not from
    // a malformed module.
    ASSERT_EQ(::Test::ValidateSpirv(words), "");
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
    const auto result = gpu->RunCompute(words, {}, 4);
    EXPECT_FALSE(result.ok);
    // The report must also carry the text, not just the failed status.
    EXPECT_FALSE(result.messages.empty());
    // The device is usable afterwards.
    const auto good = ComputeModule([](Module& k, Id input) { return input; });
    EXPECT_EQ(RunComputeWord(good, 9), std::vector<u32>{9});
}

TEST(SpirvModule, WrongShapesAreAssertions) {
    // While this object lives, a failed assertion throws Common::AssertFailure, which the loop
    // below catches; it must therefore exist before the first case runs.
    TestCommon::ThrowOnAssertScope throws;
    struct Case {
        const char* what;
        // Receives a module with an open block, the 32-bit float type and a float constant. It
        // should break exactly one rule, and `text` is a fragment its assertion message must
        // contain.
        std::function<void(Module&, Id, Id)> emit;
        const char* text;
    };
    // The shape cases call Emit or ExtInst with raw operand words. The last one emits a
    // well-formed OpFNegate, but only after closing the function, so the missing block is its sole
    // fault.
    const Case cases[] = {
        {"result type missing", [](Module& m, Id, Id v) { m.Emit(Op::OpFAdd, {}, std::array{v.value, v.value}, true); },
         "OpFAdd: result type"},
        {"result type on a store", [](Module& m, Id t, Id v) { m.Emit(Op::OpStore, t, std::array{v.value, v.value}, false); },
         "OpStore: result type"},
        {"too few operands", [](Module& m, Id t, Id v) { m.Emit(Op::OpFAdd, t, std::array{v.value}, true); },
         "OpFAdd: 1 operand words"},
        {"too many operands", [](Module& m, Id t, Id v) { m.Emit(Op::OpFNegate, t, std::array{v.value, v.value}, true); },
         "OpFNegate: 2 operand words"},
        {"unknown opcode", [](Module& m, Id t, Id v) { m.Emit(static_cast<Op>(9999), t, {}, true); },
         "not in the grammar"},
        {"extended operand count", [](Module& m, Id t, Id v) { m.ExtInst(t, ExtSet::Glsl, 13 /*Sin*/, std::array{v.value, v.value}); },
         "GLSL.std.450 instruction 13: 2 operand words"},
        {"code outside a block", [](Module& m, Id t, Id v) { m.FunctionEnd(); m.OpFNegate(t, v); },
         "outside a block"},
    };
    for (const Case& c : cases) {
        // A new module for each case, as an assertion interrupts the previous one midway and the
        // last case also closes its function.
        Module m;
        const Id f32 = m.TypeFloat(32);
        const Id value = m.ConstantF32(f32, 1.0f);
        const Id void_type = m.TypeVoid();
        m.Function(void_type, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_type));
        m.AddLabel();
        try {
            c.emit(m, f32, value);
            // Reached only if the malformed call returned normally.
            ADD_FAILURE() << c.what << ": no assertion";
        } catch (const Common::AssertFailure& failure) {
            EXPECT_NE(failure.Message().find(c.text), std::string::npos)
                << c.what << ": " << failure.Message();
        }
    }
}

TEST(SpirvModule, OpcodeTableFollowsTheGrammar) {
    struct Row {
        Op op;
        bool has_type;
        bool has_result;
        // These count the words after the result type and result id, not the whole instruction:
        // OpFAdd has five words with its opcode word, but its range here is 2 to 2. Open-ended
        // operand lists carry 0xFFFF as the maximum.
        u16 min_words;
        u16 max_words;
    };
    const Row rows[] = {
        {Op::OpNop, false, false, 0, 0},
        {Op::OpTypeInt, false, true, 2, 2},
        {Op::OpFAdd, true, true, 2, 2},
        {Op::OpStore, false, false, 2, 0xFFFF},          // optional memory access and its ids
        {Op::OpImageSampleImplicitLod, true, true, 2, 0xFFFF},
        {Op::OpSwitch, false, false, 2, 0xFFFF},         // (literal, label) pairs
        {Op::OpEntryPoint, false, false, 3, 0xFFFF},     // model, function, name, interface
        {Op::OpGroupNonUniformBallot, true, true, 2, 2},
    };
    for (const Row& row : rows) {
        const OpcodeShape* shape = FindOpcodeShape(row.op);
        // Fatal, since the comparisons below read through the pointer.
        ASSERT_NE(shape, nullptr) << static_cast<u32>(row.op);
        EXPECT_EQ(shape->has_type, row.has_type) << shape->name;
        EXPECT_EQ(shape->has_result, row.has_result) << shape->name;
        EXPECT_EQ(shape->min_words, row.min_words) << shape->name;
        EXPECT_EQ(shape->max_words, row.max_words) << shape->name;
    }
    // An opcode outside the table gives a null pointer, so callers have to test the result before
    // using it.
    EXPECT_EQ(FindOpcodeShape(static_cast<Op>(9999)), nullptr);
}

} // namespace
} // namespace Shader::Spirv
