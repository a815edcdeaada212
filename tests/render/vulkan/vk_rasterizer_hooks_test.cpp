/*
 * Checks the rasterizer's small decision functions directly, with hand-built words and register
 * arrays and without creating a Vulkan device. Text settings are parsed, occlusion counts summed,
 * buffer, texture and sampler descriptors decoded, and shader registers compared with a stored
 * copy. The tests do not depend on each other, but two kinds of state reach beyond a single call:
 * log lines, captured by an object that must exist before the call that logs, and the occlusion
 * results, which are kept by guest address. The occlusion test also swaps an entry of the shared
 * Vulkan dispatch table and has to put it back.
 */
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "render/amdgpu/registers.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_rasterizer.h"
#include "render/vulkan/vk_rasterizer_hooks.h"
#include "shader_translator/info.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

TEST(SkippedVertexShaders, HexNumbersAreTakenAndOtherCharactersSkippedOneAtATime) {
    ::Test::LogCapture log;
    // The 0x prefix is optional and digits without it are still hexadecimal, so "99" gives 0x99
    // (153), not 99. Neither z is a hex digit, so "zz" adds no entry, not even a zero.
    EXPECT_EQ(ParseSkippedVertexShaders("0x1234, abc;zz 99"),
              (std::vector<u64>{0x1234, 0xABC, 0x99}));
    // One line is logged per number taken, none for the skipped characters.
    EXPECT_EQ(log.Count("are left out"), 3u);
    EXPECT_TRUE(log.Contains("Draws with vertex shader 0xabc are left out"));
    EXPECT_TRUE(ParseSkippedVertexShaders("").empty());
    EXPECT_TRUE(ParseSkippedVertexShaders("zz;").empty());
}

// The limit is unsigned, so "-5" must be caught before it wraps round to a huge number that would
// in effect switch the limit off.
TEST(PiledUpWork, NegativeZeroAndUnsetGiveTheDefault) {
    EXPECT_EQ(ParsePiledUpWorkLimit("-5"), 2048u);
    EXPECT_EQ(ParsePiledUpWorkLimit("0"), 2048u);
    EXPECT_EQ(ParsePiledUpWorkLimit(nullptr), 2048u);
    EXPECT_EQ(ParsePiledUpWorkLimit("100"), 100u);
}

// Five queries, of which the second and fourth are not ready.
VKAPI_ATTR VkResult VKAPI_CALL FakeResults(VkDevice, VkQueryPool, u32 first, u32 count,
                                           size_t size, void* data, VkDeviceSize, VkQueryResultFlags) {
    // The task has to ask for one query per call, as a 64-bit count. A single call over the whole
    // range could not tell which of the queries was not ready.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(size, 8u);
    // Nothing is written to data here, so the caller must not use its buffer after VK_NOT_READY.
    if (first == 11 || first == 13) {
        return VK_NOT_READY;
    }
    // Query 10 gives 100 samples, 12 gives 300 and 14 gives 500, so the sum shows which queries
    // were read.
    const u64 samples = 100 * (first - 9);
    std::memcpy(data, &samples, 8);
    return VK_SUCCESS;
}

TEST(OcclusionResults, QueriesNotReadyCountOneSampleEach) {
    auto& d = Dispatch();
    // The dispatch table is shared by the whole process. The fake stays in place until the task
    // has run, and the saved pointer goes back before the checks, so that later code does not call
    // the fake.
    const auto saved = d.vkGetQueryPoolResults;
    d.vkGetQueryPoolResults = &FakeResults;
    // The 1 after the query list is a count the sum starts from: the first term of the sum below.
    auto task = MakeOcclusionResultTask(VK_NULL_HANDLE, VK_NULL_HANDLE, {10, 11, 12, 13, 14}, 1,
                                        0x4000);
    task();
    d.vkGetQueryPoolResults = saved;
    // 1 + 100 + 1 + 300 + 1 + 500
    EXPECT_EQ(FindOcclusionResult(0x4000), std::optional<u64>{903});
    // A second store at the same address replaces the result (7, not 903 + 7), and a lookup 8
    // bytes further on finds nothing.
    StoreOcclusionResult(0x4000, 7);
    EXPECT_EQ(FindOcclusionResult(0x4000), std::optional<u64>{7});
    EXPECT_FALSE(FindOcclusionResult(0x4008).has_value());
}

TEST(DescriptorProbes, BufferWordsComeByTheResourcesSourceAndStayInsideTheUserData) {
    const std::vector<u32> user_data{10, 11, 12, 13, 14, 15};
    Shader::BufferResource resource{};
    std::array<u32, 4> words{};

    resource.source = Shader::SharpSource::UserData;
    // With this source the first offset alone places the descriptor: four consecutive words from
    // index 3. Index 6 is past the six words given, yet the call still succeeds.
    resource.ud_offsets = {3, 0, 0, 0};
    ASSERT_TRUE(BufferSharpFromUserData(resource, user_data, words));
    EXPECT_EQ(words, (std::array<u32, 4>{13, 14, 15, 0})) << "past the end reads 0";

    resource.source = Shader::SharpSource::WordByWord;
    resource.inline_words = {90, 91, 92, 93};
    resource.ud_offsets = {1, 0, 5, 0};
    // A set bit takes that word from user data at its own offset, a clear bit keeps the inline
    // word. Bits 0 and 2 give user_data[1] = 11 and user_data[5] = 15; words 1 and 3 stay 91 and
    // 93.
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
    // The low 6 bits (0x21) belong to the address and the rest of the word to other fields. All of
    // those are set here, so a missing mask would show: the result must be 0x211234567800.
    user_data[5] = 0xFFFFFFC0 | 0x21;
    Shader::Info info;
    Shader::ImageResource image{};
    image.source = Shader::SharpSource::UserData;
    image.ud_offsets = {4, 0, 0, 0, 0, 0, 0, 0};
    info.images.push_back(image);

    // This counts the user-data words the shader has. The descriptor ends at word 11, so 16 is
    // enough and 8 is not.
    info.flat_buffer_size = 16;
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 0),
              ((u64{0x21} << 32 | 0x12345678) & ((u64{1} << 38) - 1)) << 8);
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 1), 0u) << "no such image";
    info.flat_buffer_size = 8;
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 0), 0u) << "too little user data";
    // The count is bounded from above too: 2048 words would cover the descriptor, but the answer
    // is still 0.
    info.flat_buffer_size = 2048;
    EXPECT_EQ(ImageAddressFromUserData(regs.data(), info, 0), 0u);
}

/// A T# of the given address, data and number formats, 64 x 64 with pitch 64.
std::array<u32, 8> TextureSharp(u64 address, u32 data_format, u32 number_format) {
    // The address is stored in units of 256 bytes, so its low 8 bits are lost and callers pass
    // aligned ones. Width, height and pitch are stored less one, hence 63 for 64.
    return {static_cast<u32>(address >> 8),
            static_cast<u32>(address >> 40) | data_format << 20 | number_format << 26,
            63 | 63 << 14,
            0,
            63 << 13,
            0,
            0,
            0};
}

// The texture unit reads some data formats as others and some number formats by the data
// format they come with; the binding checks the remapped pair. A null T# binds the null image
// without a word; an address past 2^40 or a pair the unit does not have is logged as well.
TEST(TextureDescriptors, FormatsAreRemappedBeforeTheyAreChecked) {
    // Lies above 4 GiB but below 2^40 and is a multiple of 256, so it comes back from the
    // descriptor unchanged.
    constexpr u64 At = 0x10'0030'0000;
    struct Case {
        const char* name;
        u64 address;
        u32 data, number;
        u32 want_data, want_number;
        bool usable;
    };
    const Case cases[] = {
        {"8_8_8_8 unorm", At, 10, 0, 10, 0, true},
        {"data format 7 reads as 6", At, 7, 0, 6, 0, true},
        {"data format 18 reads as 17", At, 18, 0, 17, 0, true},
        {"data format 8 reads as 9", At, 8, 0, 9, 0, true},
        {"number format 0 of data format 4 reads as 4", At, 4, 0, 4, 4, true},
        {"number format 0 of data format 14 reads as 4", At, 14, 0, 14, 4, true},
        {"number format 2 reads as 4", At, 10, 2, 10, 4, true},
        {"number format 3 reads as 5", At, 10, 3, 10, 5, true},
        {"number format 6 reads as 5", At, 10, 6, 10, 5, true},
        {"number format 7 of data format 1 reads as 4", At, 1, 7, 1, 4, true},
        {"number format 7 of another stays", At, 10, 7, 10, 7, true},
        {"number format 9 of data format 38 reads as 0", At, 38, 9, 38, 0, true},
        {"number format 9 of another stays", At, 10, 9, 10, 9, true},
        {"number format 10 reads as 0", At, 10, 10, 10, 0, true},
        {"number format 8: none", At, 10, 8, 10, 8, false},
        {"number format 14: none", At, 10, 14, 10, 14, false},
        {"data format 15: none", At, 15, 0, 15, 0, false},
        {"data format 42: none", At, 42, 0, 42, 0, false},
        {"an address past 2^40", u64{1} << 40, 10, 0, 10, 0, false},
        {"address 0", 0, 10, 0, 10, 0, false},
        {"data format 0", At, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::Test::LogCapture log;
        const std::array<u32, 8> sharp = TextureSharp(c.address, c.data, c.number);
        const TextureWords t = DecodeTextureWords(sharp);
        EXPECT_EQ(t.address, c.address);
        EXPECT_EQ(t.data_format, c.want_data);
        EXPECT_EQ(t.number_format, c.want_number);
        // Takes the raw descriptor, not the decoded words, so it has to apply the same remapping
        // itself: data format 7 is usable because it reads as 6.
        EXPECT_EQ(UsableTexture(sharp), c.usable);
        const bool null = c.address == 0 || c.data == 0;
        if (null) {
            EXPECT_EQ(log.Count("Rejecting invalid T#"), 0u) << "a null image is no mistake";
        }
    }
    ::Test::LogCapture log;
    // The message shows the size fields as stored, so a width of 64 is logged as 63.
    EXPECT_FALSE(UsableTexture(TextureSharp(u64{1} << 40, 10, 0)));
    EXPECT_TRUE(log.Contains("Rejecting invalid T# address=0x10000000000, pitch=63, width=63, "
                             "data_format=10, num_format=0"));
}

// An S# with an anisotropy, filter or mip filter the sampler unit does not have, or a border
// colour from a table there is none of (only the base's low 40 bits count), binds the zero S#.
TEST(SamplerDescriptors, WhatTheSamplerUnitLacksIsTheZeroSampler) {
    // Non-zero within its low 40 bits, so it counts as a table. In contrast, 1 << 40 has none of
    // those bits set and counts as no table.
    constexpr u64 Table = 0x10'0000'0100;
    struct Case {
        const char* name;
        std::array<u32, 4> words;
        u64 border_base;
        bool invalid;
    };
    // The anisotropy field is a power of two, so 4 is 16x and 5 is the first value refused. A
    // border type of 3 needs the table; type 2 does not, and passes with a base of 0.
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0}, 0, false},
        {"anisotropy 16x", {4u << 9, 0, 0, 0}, 0, false},
        {"anisotropy past 16x", {5u << 9, 0, 0, 0}, 0, true},
        {"filter mode 2", {2u << 29, 0, 0, 0}, 0, false},
        {"filter mode 3", {3u << 29, 0, 0, 0}, 0, true},
        {"mip filter 3", {0, 0, 3u << 26, 0}, 0, true},
        {"border colour from the table", {0, 0, 0, 3u << 30}, Table, false},
        {"border colour from no table", {0, 0, 0, 3u << 30}, 0, true},
        {"border colour from a table above 40 bits", {0, 0, 0, 3u << 30}, u64{1} << 40, true},
        {"opaque white border without a table", {0, 0, 0, 2u << 30}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rasterizer::InvalidSampler(c.words, c.border_base), c.invalid) << c.name;
    }
}

TEST(StagePrograms, AnyOfTheSixStagesProgramRegistersMakesADifference) {
    using namespace AmdGpu::Regs;
    std::vector<u32> regs(NumRegs);
    // The copy must hold its own values: if it referred to regs, the writes below would change
    // both sides and no difference would be found.
    const StagePrograms stored = CopyStagePrograms(regs.data());
    EXPECT_TRUE(StageProgramsUnchanged(regs.data(), stored));
    // The first register of the pixel stage, its last user-data word and the last register
    // compared for the LS stage: the edges, where a block copied too short would show.
    for (const u32 reg : {SPI_SHADER_PGM_LO_PS, SPI_SHADER_USER_DATA_PS_0 + 15,
                          SPI_SHADER_PGM_LO_LS + 19}) {
        SCOPED_TRACE(reg);
        regs[reg] = 1;
        EXPECT_FALSE(StageProgramsUnchanged(regs.data(), stored));
        // Back to zero, so that the next register is tested alone and the final check starts from
        // registers equal to the copy.
        regs[reg] = 0;
    }
    // The register just past the last stage's block is not compared.
    regs[SPI_SHADER_PGM_LO_LS + 20] = 1;
    EXPECT_TRUE(StageProgramsUnchanged(regs.data(), stored));
}

} // namespace
} // namespace Render::Vk
