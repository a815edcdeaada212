// What a module declares towards its pipeline, read from modules glslc makes, and the checks
// that hold it to a layout, to the module it replaces and to the stage before it.

#include "render/vulkan/vk_spirv_interface.h"
#include "shaders/spirv_interface_test_shaders.h"
#include "support/nested_spirv.h"
#include "support/spirv_check.h"
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace Render::Vk {
namespace {

// Compares what SPIR-V modules declare with literal expectations, so a change in the reader or in
// the wording of its messages shows up here. Precompiled shader words, or assembly built in the
// tests, are reflected into a SpirvInterface, and that is then held against a descriptor layout, a
// neighbouring stage or a module it replaces. The fit checks answer with a string in which empty
// means no problem, so most expectations compare text. The later tests feed modules made to be too
// deep, too wide or too long, and pin the exact value at which reading stops or saturates. The
// tests share no state, and each builds its own inputs.
SpirvInterface Reflect(std::span<const u32> words) {
    std::string problem;
    const std::optional<SpirvInterface> out = ReflectSpirv(words, problem);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failure the caller goes on with an empty interface, so its own expectations fail
    // too, but this message names the cause.
    EXPECT_TRUE(out.has_value()) << problem;
    return out.value_or(SpirvInterface{});
}

// Flattens variables to "location.component:type " with a trailing space after each, so one string
// comparison covers count, order and types. A vec4 at location 0 followed by an int at location 1
// gives "0.0:v4f32 1.0:i32 ".
std::string Text(const std::vector<SpirvInterface::Variable>& variables) {
    std::string text;
    for (const SpirvInterface::Variable& v : variables) {
        text += std::to_string(v.location) + "." + std::to_string(v.component) + ":" + v.type + " ";
    }
    return text;
}

TEST(SpirvInterface, DescriptorsPushConstantsAndVariablesAreRead) {
    const SpirvInterface frag = Reflect(Shaders::ResourcesFragSpv);
    EXPECT_EQ(frag.model, SpirvModel::Fragment);
    struct Want {
        u32 binding;
        VkDescriptorType type;
        u32 count;
    };
    const Want want[] = {{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                         {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3},
                         {5, VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                         {6, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    // Fatal, and checked before the lookups: with equal sizes and each wanted binding found below,
    // no unexpected resource can go unnoticed.
    ASSERT_EQ(frag.resources.size(), std::size(want));
    for (const Want& w : want) {
        SCOPED_TRACE(w.binding);
        // Looked up by binding number, so the order in which the reader lists resources is not
        // part of what is tested.
        const auto it = std::find_if(frag.resources.begin(), frag.resources.end(),
                                     [&](const auto& r) { return r.binding == w.binding; });
        ASSERT_NE(it, frag.resources.end());
        EXPECT_EQ(it->set, 0u);
        EXPECT_EQ(it->type, w.type);
        EXPECT_EQ(it->count, w.count);
    }
    // vec4, mat4 at 16, float at 80.
    EXPECT_EQ(frag.push_constant_bytes, 84u);
    EXPECT_EQ(Text(frag.inputs), "0.0:v4f32 1.0:i32 ");
    EXPECT_EQ(Text(frag.outputs), "0.0:v4f32 ");
    // Built-ins are no one's locations; a geometry stage's inputs are per vertex.
    EXPECT_EQ(Text(Reflect(Shaders::LinkVertSpv).outputs), "0.0:v4f32 1.0:i32 ");
    EXPECT_EQ(Text(Reflect(Shaders::LinkGeomSpv).inputs), "0.0:v4f32 ");
    EXPECT_TRUE(Reflect(Shaders::LinkVertSpv).inputs.empty());
}

TEST(SpirvInterface, ALayoutHoldsEachDescriptorForTheStageAndThePushConstants) {
    const SpirvInterface frag = Reflect(Shaders::ResourcesFragSpv);
    constexpr VkShaderStageFlags Fs = VK_SHADER_STAGE_FRAGMENT_BIT;
    // A layout that fits the fragment module exactly. Each failing case below departs from it, or
    // from the 128-byte push range, in one respect, so the message can be traced to that change.
    const std::vector<VkDescriptorSetLayoutBinding> fits{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, Fs, nullptr},
        {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3, Fs, nullptr},
        {5, VK_DESCRIPTOR_TYPE_SAMPLER, 1, Fs, nullptr},
        {6, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, Fs, nullptr}};
    struct Case {
        const char* what;
        std::size_t binding; ///< the entry changed (fits.size(): dropped instead)
        VkDescriptorSetLayoutBinding changed;
        u64 push_bytes;
        const char* problem;
    };
    // The expected text is the whole message. The push range of 128 leaves room for the module's
    // 84 bytes, so the descriptor cases cannot fail on it; the last case keeps the layout and
    // lowers the range to 64.
    const Case cases[] = {
        {"the same layout", 0, fits[0], 128, ""},
        {"a binding dropped", 3, {}, 128, "set 0 binding 6 is not in its pipeline's layout"},
        {"fewer images",
         1,
         {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2, Fs, nullptr},
         128,
         "binding 2 holds 2 descriptors in its pipeline's layout, not 3"},
        {"a storage image",
         1,
         {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 3, Fs, nullptr},
         128,
         "binding 2 is of another type or stage in its pipeline's layout"},
        {"another stage's",
         0,
         {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
         128,
         "binding 0 is of another type or stage in its pipeline's layout"},
        {"a smaller push range", 0, fits[0], 64, "push constants of 84 bytes, the layout holds 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VkDescriptorSetLayoutBinding> layout = fits;
        // A zero descriptorCount, which {} gives, selects the drop, whatever the binding index is.
        // The index is a position in the list and not a binding number: entry 3 is binding 6.
        if (c.changed.descriptorCount == 0) {
            layout.erase(layout.begin() + static_cast<std::ptrdiff_t>(c.binding));
        } else {
            layout[c.binding] = c.changed;
        }
        EXPECT_EQ(LayoutFitProblem(frag, layout, Fs, c.push_bytes), c.problem);
    }
}

TEST(SpirvInterface, EachInputIsWrittenByTheStageBeforeIt) {
    const SpirvInterface frag = Reflect(Shaders::ResourcesFragSpv);
    const SpirvInterface vert = Reflect(Shaders::LinkVertSpv);
    const SpirvInterface geom = Reflect(Shaders::LinkGeomSpv);
    const SpirvInterface short_vert = Reflect(Shaders::ShortVertSpv);
    const SpirvInterface narrow = Reflect(Shaders::NarrowFragSpv);
    // The earlier stage comes first in the call. The check runs from the reader's side: an input
    // needs a matching output.
    EXPECT_EQ(StageLinkProblem(vert, frag), "");
    EXPECT_EQ(StageLinkProblem(vert, geom), "");
    EXPECT_EQ(StageLinkProblem(geom, frag), "");
    // A wider output may feed a narrower input at the same location, so type equality would be too
    // strict a rule here.
    EXPECT_EQ(StageLinkProblem(short_vert, narrow), "") << "two of the four components read";
    EXPECT_EQ(StageLinkProblem(short_vert, frag),
              "input at location 1 component 0 (i32) is not written by the stage before it");
    // The same vertex stage that fails before the fragment stage passes here, since the geometry
    // stage reads location 0 and nothing at location 1.
    EXPECT_EQ(StageLinkProblem(short_vert, geom), "");
}

TEST(SpirvInterface, AReplacementDeclaresNothingMoreThanTheModuleItReplaces) {
    // The reference module stands in for the layout and for the neighbouring stages. 128 bytes
    // exceeds the 84 used by the fragment module, so push constants play no part in the cases
    // going through this lambda.
    const auto problem = [](std::span<const u32> module, std::span<const u32> reference) {
        return ReplacementFitProblem(module, reference, 128);
    };
    EXPECT_EQ(problem(Shaders::ResourcesFragSpv, Shaders::ResourcesFragSpv), "");
    EXPECT_EQ(problem(Shaders::NarrowFragSpv, Shaders::ResourcesFragSpv), "")
        << "fewer components of the same input, the same output";
    // The pattern takes any of the four bindings, because which one is reported first is not
    // fixed.
    EXPECT_THAT(problem(Shaders::ResourcesFragSpv, Shaders::NarrowFragSpv),
                testing::MatchesRegex("set 0 binding [0256] is not in its pipeline's layout"));
    // The push range is checked against the limit passed in, not against the reference: even a
    // module replacing itself is refused when the range is too small.
    EXPECT_EQ(ReplacementFitProblem(Shaders::ResourcesFragSpv, Shaders::ResourcesFragSpv, 64),
              "push constants of 84 bytes, the layout holds 64");
    // Outputs go the other way from inputs and resources: a replacement may write more than the
    // reference but not less, because the next stage may depend on each output.
    EXPECT_EQ(problem(Shaders::ShortVertSpv, Shaders::LinkVertSpv),
              "output at location 1 component 0 (i32), which the next stage reads, is not written");
    EXPECT_EQ(problem(Shaders::LinkVertSpv, Shaders::ShortVertSpv), "") << "an output more";
    EXPECT_EQ(problem(Shaders::LinkVertSpv, Shaders::ResourcesFragSpv), "of another stage");
}

// Types that share members blow up a walk that keeps no memory (2^31 visits for 30 levels of
// two members each): the module is refused in one pass over its words, before anything walks
// it. So are types nested deeper than the reader walks.
TEST(SpirvInterface, TypesMoreSharedOrDeeperThanTheReaderWalksAreRefused) {
    struct Case {
        const char* what;
        std::vector<u32> words;
        const char* problem; ///< the start of it; "" for none
    };
    // A struct costs one step plus the steps of its members, and a leaf costs one. With two
    // members, n levels take 2^(n+1) - 1 steps: 15 levels take 65535 and just fit, 16 take 131071,
    // so the sixteenth struct, %20, is the one named. Two levels of 300 members take 1 + 300 * (1
    // + 300) = 90301. A chain with single members stays cheap in steps and meets the depth limit
    // instead.
    const Case cases[] = {
        {"30 levels of two shared members", ::Test::NestedStructsModule(30),
         "type %20 takes 131071 steps to walk member by member, past the 65536 read"},
        {"15 levels of two shared members", ::Test::NestedStructsModule(15), ""},
        {"a chain of 20 structs", ::Test::NestedStructsModule(20, 1),
         "type %22 nests 18 deep, past the 17 read"},
        {"a chain of 16 structs", ::Test::NestedStructsModule(16, 1), ""},
        {"two levels of 300 members", ::Test::NestedStructsModule(2, 300),
         "type %6 takes 90301 steps"},
        {"glslc's modules", std::vector<u32>(std::begin(Shaders::ResourcesFragSpv),
                                             std::end(Shaders::ResourcesFragSpv)),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(SpirvTypeWalkProblem(c.words), testing::StartsWith(c.problem));
        // An empty prefix matches any string, so accepted modules need the exact comparison below.
        // They are validated as well, which shows that the reader accepted well-formed input.
        if (c.problem[0] == '\0') {
            EXPECT_EQ(SpirvTypeWalkProblem(c.words), "");
            EXPECT_EQ(::Test::ValidateSpirv(c.words), "") << "a module the validator takes";
        }
    }
    // Five header words, then one instruction word whose high half claims a length of 5 words
    // while only that word is there. The length has to be checked before the operands are read.
    EXPECT_EQ(SpirvTypeWalkProblem(std::vector<u32>{0x07230203, 0x00010000, 0, 9, 0, 0x00050000}),
              "an instruction runs past the module's end");
}

// A stage of the model with one variable of the storage class per entry (its location and
// type), in SPIR-V assembly.
std::string StageText(const char* model, const char* storage,
                      const std::vector<std::pair<u32, const char*>>& variables) {
    std::string interface;
    std::string decorations;
    std::string declarations;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        interface += fmt::format(" %v{}", i);
        decorations += fmt::format("OpDecorate %v{} Location {}\n", i, variables[i].first);
        // Each variable has a pointer type of its own, even when two are alike. SPIR-V lets
        // pointer types repeat, unlike scalar and vector types.
        declarations += fmt::format("%p{0} = OpTypePointer {1} {2}\n%v{0} = OpVariable %p{0} {1}\n",
                                    i, storage, variables[i].second);
    }
    const bool fragment = std::string_view{model} == "Fragment";
    // The five placeholders are filled in order: model, interface, execution mode, decorations,
    // declarations. OriginUpperLeft belongs to fragment stages, so other models get an empty
    // string there.
    return fmt::format(R"(OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint {} %main "main"{}
{}{}%void = OpTypeVoid
%fn = OpTypeFunction %void
%f32 = OpTypeFloat 32
%v4 = OpTypeVector %f32 4
%u32 = OpTypeInt 32 0
%n16 = OpConstant %u32 16
%n17 = OpConstant %u32 17
%a16 = OpTypeArray %v4 %n16
%a17 = OpTypeArray %v4 %n17
{}%main = OpFunction %void None %fn
%l = OpLabel
OpReturn
OpFunctionEnd
)",
                       model, interface,
                       fragment ? "OpExecutionMode %main OriginUpperLeft\n" : "", decorations,
                       declarations);
}

// A location at or past the device's limits, or more variables than its components, makes a
// stage no pipeline can link: it is refused (and the two stages' comparison, quadratic in the
// variables, stays small). The device's limits are those it reports.
TEST(SpirvInterface, LocationsPastTheDevicesLimitsAreRefused) {
    struct Case {
        const char* what;
        const char* model;
        const char* storage;
        std::vector<std::pair<u32, const char*>> variables;
        const char* problem; ///< "" for none
    };
    // Sixty-five scalars at location 0, one more component than the 64 allowed. The location
    // itself is in range, so this case fails on the number of variables alone.
    const std::vector<std::pair<u32, const char*>> many(65, {0, "%f32"});
    // The limits count components, four to a location: 64 components end at location 15, and the
    // 16 of the fragment outputs at location 3. An array takes one location per vec4 element, so
    // 17 from location 0 reach location 16. For location 0xFFFFFFFF, adding one location in 32
    // bits would wrap to 0 and look in range.
    const Case cases[] = {
        {"the last location", "Vertex", "Output", {{15, "%v4"}}, ""},
        {"one past it", "Vertex", "Output", {{16, "%v4"}},
         " at location 16 (1 locations) is past the 64 components the device gives the stage"},
        {"the furthest", "Vertex", "Output", {{0xFFFFFFFF, "%v4"}},
         " at location 4294967295 (1 locations)"},
        {"an array to the end", "Vertex", "Output", {{0, "%a16"}}, ""},
        {"an array past it", "Vertex", "Output", {{0, "%a17"}}, " at location 0 (17 locations)"},
        {"65 outputs at one location", "Vertex", "Output", many,
         " at location 0 (1 locations) is past the 64 components"},
        {"a pixel stage's input past it", "Fragment", "Input", {{16, "%v4"}},
         " at location 16 (1 locations) is past the 64"},
        {"a pixel stage's fifth output", "Fragment", "Output", {{4, "%v4"}},
         " at location 4 (1 locations) is past the 16 components"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<u32> words = ::Test::AssembleSpirv(StageText(c.model, c.storage, c.variables));
        ASSERT_FALSE(words.empty());
        std::string problem;
        const std::optional<SpirvInterface> read = ReflectSpirv(words, problem);
        // This decides acceptance, since an empty substring below is found in any message.
        EXPECT_EQ(read.has_value(), c.problem[0] == '\0') << problem;
        EXPECT_THAT(problem, testing::HasSubstr(c.problem));
    }
    // A device that gives more: what it reports, within the most any list here takes.
    VkPhysicalDeviceLimits device{};
    device.maxVertexOutputComponents = 128;
    // Attachments are counted whole while the limits are in components, so 8 become 32. The
    // unbounded input count on the next line is cut to 1024.
    device.maxFragmentOutputAttachments = 8;
    device.maxFragmentInputComponents = ~u32{0};
    const SpirvInterfaceLimits limits = InterfaceLimitsOf(device);
    EXPECT_EQ(limits.vertex_outputs, 128u);
    EXPECT_EQ(limits.fragment_outputs, 32u);
    EXPECT_EQ(limits.fragment_inputs, 1024u);
    std::string problem;
    // With 128 components the last location is 31, as 32 * 4 = 128. Location 32 is refused under
    // the same limits, and both would be refused under the default ones.
    EXPECT_TRUE(ReflectSpirv(::Test::AssembleSpirv(StageText("Vertex", "Output", {{31, "%v4"}})),
                             problem, limits))
        << problem;
    EXPECT_FALSE(ReflectSpirv(::Test::AssembleSpirv(StageText("Vertex", "Output", {{32, "%v4"}})),
                              problem, limits));
}

// Array lengths are read at their full width, and a push block's size saturates: a block of
// 2^64 bytes and more is not read as a small one, nor an array of 2^32 + 2 descriptors as two.
TEST(SpirvInterface, LongArraysAreReadAtTheirFullLength) {
    const std::string text = R"(OpCapability Shader
OpCapability Int64
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main"
OpExecutionMode %main OriginUpperLeft
OpDecorate %block Block
OpMemberDecorate %block 0 Offset 0
OpDecorate %floats ArrayStride 4
OpDecorate %buffer Block
OpMemberDecorate %buffer 0 Offset 0
OpDecorate %buffers DescriptorSet 0
OpDecorate %buffers Binding 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%f32 = OpTypeFloat 32
%u64 = OpTypeInt 64 0
%quarter = OpConstant %u64 0x4000000000000001
%floats = OpTypeArray %f32 %quarter
%block = OpTypeStruct %floats
%push_ptr = OpTypePointer PushConstant %block
%push = OpVariable %push_ptr PushConstant
%two_more = OpConstant %u64 0x100000002
%buffer = OpTypeStruct %f32
%buffer_array = OpTypeArray %buffer %two_more
%buffers_ptr = OpTypePointer StorageBuffer %buffer_array
%buffers = OpVariable %buffers_ptr StorageBuffer
%main = OpFunction %void None %fn
%l = OpLabel
OpReturn
OpFunctionEnd
)";
    const std::vector<u32> words = ::Test::AssembleSpirv(text);
    ASSERT_FALSE(words.empty());
    const SpirvInterface read = Reflect(words);
    // 0x4000000000000001 floats with a stride of 4 make 2^64 + 4 bytes. In wrapping 64-bit
    // arithmetic that is 4, which would fit any ordinary push range.
    EXPECT_EQ(read.push_constant_bytes, ~u64{0});
    ASSERT_EQ(read.resources.size(), 1u);
    // The count is held in 32 bits: 0x100000002 cut to its low word would be 2, so it is pinned to
    // the largest value instead.
    EXPECT_EQ(read.resources[0].count, ~u32{0});
    constexpr VkShaderStageFlags Fs = VK_SHADER_STAGE_FRAGMENT_BIT;
    const std::vector<VkDescriptorSetLayoutBinding> two{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2, Fs, nullptr}};
    // The layout holds exactly the 2 descriptors a truncated count would ask for. The push range
    // is at its maximum so that the descriptor count is what gets reported.
    EXPECT_EQ(LayoutFitProblem(read, two, Fs, ~u64{0}),
              "binding 0 holds 2 descriptors in its pipeline's layout, not 4294967295");
    const std::vector<VkDescriptorSetLayoutBinding> all{
        {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, ~u32{0}, Fs, nullptr}};
    // Here the descriptor count matches the saturated value, which lets the check get as far as
    // the push constants.
    EXPECT_EQ(LayoutFitProblem(read, all, Fs, 128),
              "push constants of 18446744073709551615 bytes, the layout holds 128");
}

} // namespace
} // namespace Render::Vk
