// The epic-detail rewrite on glslc-made fragment shaders: a G-buffer writer's computed-coordinate
// samples are rewritten into a valid module with the bias, the level query, the coarse sample
// and the blend; other shaders and malformed words come back as nothing.

#include <gtest/gtest.h>
#include "render/vulkan/epic_texture_shader.h"
#include "shaders/epic_test_shaders.h"
#include "support/log_capture.h"
#include "support/spirv_check.h"

namespace Render::Vk {
namespace {

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(EpicTextures, AGBufferWritersComputedSamplesAreRewrittenIntoAValidModule) {
    ::Test::LogCapture log;
    const std::span<const u32> in{Shaders::GbufferFragSpv};
    for (const float bias : {-1.0f, 0.0f}) {
        SCOPED_TRACE(bias);
        const auto out = RewriteEpicTextures(in, bias);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(::Test::ValidateSpirv(*out), "");
        const std::string before = ::Test::DisassembleSpirv(in);
        const std::string after = ::Test::DisassembleSpirv(*out);
        // Two computed-coordinate samples (uv and uv.yx) of three; the loaded input stays.
        EXPECT_EQ(Count(after, "OpImageSampleExplicitLod"), 2u) << after;
        EXPECT_EQ(Count(after, "OpImageQueryLod"), Count(before, "OpImageQueryLod") + 2);
        EXPECT_EQ(Count(after, "OpImageSampleImplicitLod"),
                  Count(before, "OpImageSampleImplicitLod"));
        EXPECT_EQ(Count(after, " Bias "), bias != 0.0f ? 2u : 0u) << after;
        EXPECT_EQ(Count(after, "OpFunctionCall"), 2u);
        EXPECT_EQ(Count(after, "OpFunction "), Count(before, "OpFunction ") + 1);
        // Eight constants, the function type, the blend, 7 ids a site (the call keeps the
        // sample's id), 16 in the blend.
        EXPECT_EQ((*out)[3], in[3] + 8 + 1 + 1 + 2 * 7 + 16);
    }
    EXPECT_EQ(log.Count("Epic textures: "), 1u);
}

TEST(EpicTextures, OtherShadersAndMalformedWordsAreLeftAlone) {
    struct Case {
        const char* name;
        std::span<const u32> words;
    };
    const Case cases[] = {{"four outputs", Shaders::FourOutputsFragSpv},
                          {"no image query", Shaders::NoQueryFragSpv},
                          {"no sample to sharpen", Shaders::NotSitesFragSpv}};
    for (const auto& c : cases) {
        EXPECT_FALSE(RewriteEpicTextures(c.words, -1.0f).has_value()) << c.name;
    }
    std::vector<u32> words{Shaders::GbufferFragSpv, std::end(Shaders::GbufferFragSpv)};
    EXPECT_FALSE(RewriteEpicTextures(std::span{words}.first(4), -1.0f).has_value());
    words[0] = 0x12345678;
    EXPECT_FALSE(RewriteEpicTextures(words, -1.0f).has_value());
    words[0] = 0x07230203;
    // An instruction running past the end, then one of no words.
    std::vector<u32> cut = words;
    cut.back() = 5u << 16 | 56u; // OpFunctionEnd claiming five words
    EXPECT_FALSE(RewriteEpicTextures(cut, -1.0f).has_value());
    // A sample instruction of one word as the module's last: its operands are not read (the
    // sanitizer build sees a read past the end).
    cut.back() = 1u << 16 | 87u;
    cut.shrink_to_fit();
    (void)RewriteEpicTextures(cut, -1.0f);
    words[5] = 0;
    EXPECT_FALSE(RewriteEpicTextures(words, -1.0f).has_value());
}

TEST(EpicTextures, OnlyTheEpicQualityRewritesAndTheBiasFollowsTheMode) {
    EXPECT_FALSE(EpicTextureShader(Shaders::GbufferFragSpv, 2).has_value());
    EXPECT_TRUE(EpicTextureShader(Shaders::GbufferFragSpv, 3).has_value());
    EXPECT_EQ(EpicDetailBias(2), -0.585f);
    EXPECT_EQ(EpicDetailBias(3), -0.786f);
    EXPECT_EQ(EpicDetailBias(4), -1.0f);
    EXPECT_EQ(EpicDetailBias(1), 0.0f);
    EXPECT_EQ(EpicDetailBias(0), 0.0f);
}

} // namespace
} // namespace Render::Vk
