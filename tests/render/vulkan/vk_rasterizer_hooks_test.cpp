#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "shader_translator/info.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

TEST(SkippedVertexShaders, HexNumbersAreTakenAndOtherCharactersSkippedOneAtATime) {
    ::Test::LogCapture log;
    EXPECT_EQ(ParseSkippedVertexShaders("0x1234, abc;zz 99"),
              (std::vector<u64>{0x1234, 0xABC, 0x99}));
    EXPECT_EQ(log.Count("are left out"), 3u);
    EXPECT_TRUE(log.Contains("Draws with vertex shader 0xabc are left out"));
    EXPECT_TRUE(ParseSkippedVertexShaders("").empty());
    EXPECT_TRUE(ParseSkippedVertexShaders("zz;").empty());
}

TEST(PiledUpWork, NegativeZeroAndUnsetGiveTheDefault) {
    EXPECT_EQ(ParsePiledUpWorkLimit("-5"), 2048u);
    EXPECT_EQ(ParsePiledUpWorkLimit("0"), 2048u);
    EXPECT_EQ(ParsePiledUpWorkLimit(nullptr), 2048u);
    EXPECT_EQ(ParsePiledUpWorkLimit("100"), 100u);
}

// Five queries, of which the second and fourth are not ready.
VKAPI_ATTR VkResult VKAPI_CALL FakeResults(VkDevice, VkQueryPool, u32 first, u32 count,
                                           size_t size, void* data, VkDeviceSize, VkQueryResultFlags) {
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 8u);
    if (first == 11 || first == 13) {
        return VK_NOT_READY;
    }
    const u64 samples = 100 * (first - 9);
    std::memcpy(data, &samples, 8);
    return VK_SUCCESS;
}

TEST(OcclusionResults, QueriesNotReadyCountOneSampleEach) {
    auto& d = Dispatch();
    const auto saved = d.vkGetQueryPoolResults;
    d.vkGetQueryPoolResults = &FakeResults;
    auto task = MakeOcclusionResultTask(VK_NULL_HANDLE, VK_NULL_HANDLE, {10, 11, 12, 13, 14}, 1,
                                        0x4000);
    task();
    d.vkGetQueryPoolResults = saved;
    // 1 + 100 + 1 + 300 + 1 + 500
    EXPECT_EQ(FindOcclusionResult(0x4000), std::optional<u64>{903});
    StoreOcclusionResult(0x4000, 7);
    EXPECT_EQ(FindOcclusionResult(0x4000), std::optional<u64>{7});
    EXPECT_FALSE(FindOcclusionResult(0x4008).has_value());
}

TEST(DescriptorProbes, BufferWordsComeByTheResourcesSourceAndStayInsideTheUserData) {
    const std::vector<u32> user_data{10, 11, 12, 13, 14, 15};
    Shader::BufferResource resource{};
    std::array<u32, 4> words{};

    resource.source = Shader::SharpSource::UserData;
    resource.ud_offsets = {3, 0, 0, 0};
    ASSERT_TRUE(BufferSharpFromUserData(resource, user_data, words));
    EXPECT_EQ(words, (std::array<u32, 4>{13, 14, 15, 0})) << "past the end reads 0";

    resource.source = Shader::SharpSource::WordByWord;
    resource.inline_words = {90, 91, 92, 93};
    resource.ud_offsets = {1, 0, 5, 0};
    resource.override_mask = 0b0101;
    ASSERT_TRUE(BufferSharpFromUserData(resource, user_data, words));
    EXPECT_EQ(words, (std::array<u32, 4>{11, 91, 15, 93}));

    resource.source = Shader::SharpSource::Null;
    EXPECT_FALSE(BufferSharpFromUserData(resource, user_data, words));
}

TEST(DescriptorProbes, TheImageAddressComesFromThePixelShadersUserData) {
    std::vector<u32> regs(AmdGpu::Regs::NumRegs);
    u32* user_data = &regs[AmdGpu::Regs::SPI_SHADER_USER_DATA_PS_0];
    // An image descriptor at user-data words 4 to 11: base 0x12345678 (x256), top bits set.
    user_data[4] = 0x12345678;
    user_data[5] = 0xFFFFFFC0 | 0x21;
    Shader::Info info;
    Shader::ImageResource image{};
    image.source = Shader::SharpSource::UserData;
    image.ud_offsets = {4, 0, 0, 0, 0, 0, 0, 0};
    info.images.push_back(image);

    info.flat_buffer_size = 16;
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 0),
              ((u64{0x21} << 32 | 0x12345678) & ((u64{1} << 38) - 1)) << 8);
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 1), 0u) << "no such image";
    info.flat_buffer_size = 8;
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 0), 0u) << "too little user data";
    info.flat_buffer_size = 2048;
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 0), 0u);
}

TEST(StagePrograms, AnyOfTheSixStagesProgramRegistersMakesADifference) {
    using namespace AmdGpu::Regs;
    std::vector<u32> regs(NumRegs);
    const StagePrograms stored = CopyStagePrograms(regs.data());
    EXPECT_TRUE(StageProgramsUnchanged(regs.data(), stored));
    for (const u32 reg : {SPI_SHADER_PGM_LO_PS, SPI_SHADER_USER_DATA_PS_0 + 15,
                          SPI_SHADER_PGM_LO_LS + 19}) {
        SCOPED_TRACE(reg);
        regs[reg] = 1;
        EXPECT_FALSE(StageProgramsUnchanged(regs.data(), stored));
        regs[reg] = 0;
    }
    // The register just past the last stage's block is not compared.
    regs[SPI_SHADER_PGM_LO_LS + 20] = 1;
    EXPECT_TRUE(StageProgramsUnchanged(regs.data(), stored));
}

} // namespace
} // namespace Render::Vk
