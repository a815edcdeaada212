// What a module declares towards its pipeline, read from modules glslc makes, and the checks
// that hold it to a layout, to the module it replaces and to the stage before it.

#include "render/vulkan/vk_spirv_interface.h"
#include "shaders/spirv_interface_test_shaders.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace Render::Vk {
namespace {

SpirvInterface Reflect(std::span<const u32> words) {
    std::string problem;
    const std::optional<SpirvInterface> out = ReflectSpirv(words, problem);
    EXPECT_TRUE(out.has_value()) << problem;
    return out.value_or(SpirvInterface{});
}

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
    ASSERT_EQ(frag.resources.size(), std::size(want));
    for (const Want& w : want) {
        SCOPED_TRACE(w.binding);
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
    EXPECT_EQ(StageLinkProblem(vert, frag), "");
    EXPECT_EQ(StageLinkProblem(vert, geom), "");
    EXPECT_EQ(StageLinkProblem(geom, frag), "");
    EXPECT_EQ(StageLinkProblem(short_vert, narrow), "") << "two of the four components read";
    EXPECT_EQ(StageLinkProblem(short_vert, frag),
              "input at location 1 component 0 (i32) is not written by the stage before it");
    EXPECT_EQ(StageLinkProblem(short_vert, geom), "");
}

TEST(SpirvInterface, AReplacementDeclaresNothingMoreThanTheModuleItReplaces) {
    const auto problem = [](std::span<const u32> module, std::span<const u32> reference) {
        return ReplacementFitProblem(module, reference, 128);
    };
    EXPECT_EQ(problem(Shaders::ResourcesFragSpv, Shaders::ResourcesFragSpv), "");
    EXPECT_EQ(problem(Shaders::NarrowFragSpv, Shaders::ResourcesFragSpv), "")
        << "fewer components of the same input, the same output";
    EXPECT_THAT(problem(Shaders::ResourcesFragSpv, Shaders::NarrowFragSpv),
                testing::MatchesRegex("set 0 binding [0256] is not in its pipeline's layout"));
    EXPECT_EQ(ReplacementFitProblem(Shaders::ResourcesFragSpv, Shaders::ResourcesFragSpv, 64),
              "push constants of 84 bytes, the layout holds 64");
    EXPECT_EQ(problem(Shaders::ShortVertSpv, Shaders::LinkVertSpv),
              "output at location 1 component 0 (i32), which the next stage reads, is not written");
    EXPECT_EQ(problem(Shaders::LinkVertSpv, Shaders::ShortVertSpv), "") << "an output more";
    EXPECT_EQ(problem(Shaders::LinkVertSpv, Shaders::ResourcesFragSpv), "of another stage");
}

} // namespace
} // namespace Render::Vk
