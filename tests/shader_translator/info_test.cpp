/*
 * Checks how resource records become descriptor words read from a shader's flat user data, and
 * what comes back when the words are missing or of the wrong kind. The fixture selects user data
 * slot 2 and gives it 32 zero words; a test then writes words there, sets a record's source,
 * offsets and modifier, and compares the result of the read. Buffer and image reads take the whole
 * Info and find their data through the calling thread's current slot, while sampler reads are
 * handed the data itself. The slot therefore has to be set before a read and put back to 0
 * afterwards. The last test reads one Info from two threads on different slots.
 */
#include "common/assert.h"
#include "common/throw_scope.h"
#include "shader_translator/info.h"
#include "support/log_capture.h"
#include <gtest/gtest.h>
#include <functional>
#include <thread>

namespace {

TEST(ShaderInfo, EachThreadUsesItsOwnUserDataSlot) {
    Shader::Info info;
    EXPECT_EQ(Shader::CurrentUserDataSlot(), 0u);
    Shader::SetCurrentUserDataSlot(3);
    EXPECT_EQ(&info.CurrentSlot(), &info.user_data[3]);
    // One past the last slot. Setting it raises no report; the check comes in CurrentSlot, whose
    // message shows the count to be 9, so slots 0 to 8 are valid.
    Shader::SetCurrentUserDataSlot(Shader::NumUserDataSlots);
    {
        TestCommon::ThrowOnAssertScope scope;
        try {
            (void)info.CurrentSlot();
            ADD_FAILURE() << "no report";
        } catch (const Common::AssertFailure& failure) {
            EXPECT_EQ(failure.Message(), "Assertion Failed!\nUser data slot 9 out of range");
        }
    }
    // The slot belongs to the thread and outlives this test, so it goes back to the 0 that the
    // first check expects.
    Shader::SetCurrentUserDataSlot(0);
    EXPECT_EQ(info.flat_buffer_size, 16u);
    EXPECT_EQ(info.tess_consts_buffer, -1);
    EXPECT_EQ(info.tess_consts_ptr_sgpr, 104u);
}

// The list has a fixed capacity of 40: the 41st push throws and leaves the size as it was.
TEST(ShaderInfo, AFullResourceListThrows) {
    Shader::Info info;
    for (int i = 0; i < 40; ++i) {
        info.buffers.push_back(Shader::BufferResource{});
    }
    EXPECT_ANY_THROW(info.buffers.push_back(Shader::BufferResource{}));
    EXPECT_EQ(info.buffers.size(), 40u);
}

} // namespace

namespace {

using Shader::BufferResource;
using Shader::ImageResource;
using Shader::SharpModifier;
using Shader::SharpSource;

class SharpReadTest : public ::testing::Test {
protected:
    // A slot other than the default 0 makes the reads depend on the thread's current slot being
    // followed.
    SharpReadTest() {
        Shader::SetCurrentUserDataSlot(2);
        info.user_data[2].flat_user_data.assign(32, 0);
    }
    ~SharpReadTest() override { Shader::SetCurrentUserDataSlot(0); }
    std::vector<u32>& Flat() { return info.user_data[2].flat_user_data; }

    Shader::Info info;
};

TEST_F(SharpReadTest, BufferSourcesModesAndNullCases) {
    Flat()[4] = 0x11111111;
    Flat()[5] = 0xABCDEF00 | 0xFF;
    Flat()[6] = 0x33;
    Flat()[7] = 0x00012345;
    BufferResource buffer{};
    buffer.source = SharpSource::UserData;
    // Offsets count 32-bit words, so the descriptor is Flat()[4] to Flat()[7].
    buffer.ud_offsets[0] = 4;
    EXPECT_EQ(buffer.ReadSharp(info), (std::array<u32, 4>{0x11111111, 0xABCDEFFF, 0x33, 0x12345}));

    // Word by word: words 1 and 3 located, the others inline.
    buffer.source = SharpSource::WordByWord;
    buffer.inline_words = {7, 8, 9, 10};
    buffer.ud_offsets = {0, 6, 0, 7};
    // Bits 1 and 3 select the located words: word 1 is Flat()[6] = 0x33 and word 3 is Flat()[7] =
    // 0x12345. Words 0 and 2 stay inline as 7 and 9, and the inline 8 and 10 are ignored.
    buffer.override_mask = 0b1010;
    EXPECT_EQ(buffer.ReadSharp(info), (std::array<u32, 4>{7, 0x33, 9, 0x12345}));

    // Live descriptors fix the located word 3's format.
    info.live_descriptors = 1;
    buffer.format_may_vary = 1;
    EXPECT_EQ(buffer.ReadSharp(info)[3], 0x00077FACu);
    info.live_descriptors = 0;

    // Code-relative base: a carry into bit 32 changes only word 1's low byte.
    buffer.source = SharpSource::UserData;
    buffer.ud_offsets[0] = 4;
    buffer.address_mode = SharpModifier::CodeRelative;
    Flat()[4] = 0xFFFFFFF0;
    Flat()[5] = 0xABCDEF01;
    // 0xFFFFFFF0 + 0x20 = 0x100000010: word 0 becomes 0x10 and the carry turns word 1's low byte
    // from 01 to 02, with the upper 0xABCDEF kept.
    info.user_data[2].base_address = 0x20;
    const auto relative = buffer.ReadSharp(info);
    EXPECT_EQ(relative[0], 0x10u);
    EXPECT_EQ(relative[1], 0xABCDEF02u);
    // This mode does not add the base, so word 1's low byte is 01 again.
    buffer.address_mode = SharpModifier::OrWord1;
    buffer.word1_bits = 0x80000000;
    EXPECT_EQ(buffer.ReadSharp(info)[1], 0xABCDEF01u | 0x80000000u);

    buffer.address_mode = SharpModifier::None;
    Flat()[7] = 0x40000000; // an image descriptor where a buffer was expected
    EXPECT_EQ(buffer.ReadSharp(info), Shader::NullBufferSharp);
    buffer.source = SharpSource::Null;
    EXPECT_EQ(buffer.ReadSharp(info), Shader::NullBufferSharp);
}

TEST_F(SharpReadTest, DescriptorsPastTheUserDataAreNullAndLoggedOncePerShader) {
    ::Test::LogCapture log;
    const std::size_t words = Flat().size();
    BufferResource buffer{};
    buffer.source = SharpSource::UserData;
    // With 32 words the offset is 29, and the read would need words 29 to 32.
    buffer.ud_offsets[0] = static_cast<u16>(words - 3); // its last word is past the end
    EXPECT_EQ(buffer.ReadSharp(info), Shader::NullBufferSharp);
    buffer.source = SharpSource::WordByWord;
    // Only word 1 is located, at offset 32. One missing word makes the whole descriptor null, even
    // though the other three are inline.
    buffer.override_mask = 0b0010;
    buffer.ud_offsets[1] = static_cast<u16>(words);
    EXPECT_EQ(buffer.ReadSharp(info), Shader::NullBufferSharp);
    ImageResource image{};
    image.source = SharpSource::UserData;
    // A full image descriptor takes eight words, so offset 28 would need words 28 to 35.
    image.ud_offsets[0] = static_cast<u16>(words - 4);
    EXPECT_EQ(image.ReadSharp(info), Shader::NullImageSharp);
    image.is_depth = 1;
    EXPECT_EQ(image.ReadSharp(info), Shader::NullDepthImageSharp);
    // Four reads have failed by now, two of buffers and two of images, yet they share a single log
    // entry.
    EXPECT_EQ(log.Count("past its"), 1u);
    // A null source is no fault, and a copy of the shader's records logs afresh.
    buffer.source = SharpSource::Null;
    EXPECT_EQ(buffer.ReadSharp(info), Shader::NullBufferSharp);
    // The copy is taken after info has logged and still logs once itself, so the mark of having
    // logged is not carried over. Its user data is copied too, so offset 28 is still too far for
    // an image.
    const Shader::Info copy = info;
    image.is_depth = 0;
    EXPECT_EQ(image.ReadSharp(copy), Shader::NullImageSharp);
    EXPECT_EQ(log.Count("past its"), 2u);
    // The last words that fit are read as they stand.
    buffer.source = SharpSource::UserData;
    buffer.ud_offsets[0] = static_cast<u16>(words - 4);
    Flat()[words - 4] = 0x1234;
    EXPECT_EQ(buffer.ReadSharp(info)[0], 0x1234u);
}

TEST_F(SharpReadTest, ImageViewsDepthFormatsAndShortDescriptors) {
    ImageResource image{};
    image.source = SharpSource::UserData;
    image.ud_offsets[0] = 8;
    // Writes all eight words at offset 8, where the image's descriptor is located.
    const auto put = [&](std::array<u32, 8> words) {
        std::copy(words.begin(), words.end(), Flat().begin() + 8);
    };
    const u32 rgba8 = 10u << 20;
    const u32 f32 = 4u << 20;
    put({1, rgba8, 99, 0x90000000, 2, 0, 0, 0});
    EXPECT_EQ(image.ReadSharp(info), (std::array<u32, 8>{1, rgba8, 99, 0x90000000, 2, 0, 0, 0}));

    // As an array view the type in word 3's top four bits goes from 9 to 13, and the last index in
    // word 4's low 13 bits is counted in faces: 2 becomes (2 + 1) * 6 - 1 = 17, and 0 becomes 5.
    image.view = SharpModifier::CubeAs2DArray;
    auto cube = image.ReadSharp(info);
    EXPECT_EQ(cube[3] >> 28, 13u);
    EXPECT_EQ(cube[4] & 0x1FFF, 17u);
    put({1, rgba8, 99, 0x90000000, 0, 0, 0, 0});
    EXPECT_EQ(image.ReadSharp(info)[4] & 0x1FFF, 5u);
    image.view = SharpModifier::None;

    // The descriptor still holds the rgba8 format, which a depth image does not accept; the same
    // words with the f32 format are read normally.
    image.is_depth = 1;
    EXPECT_EQ(image.ReadSharp(info), Shader::NullDepthImageSharp);
    put({1, f32, 99, 0x90000000, 0, 0, 0, 0});
    EXPECT_EQ(image.ReadSharp(info)[1], f32);
    put({1, f32, 99, 0x70000000, 0, 0, 0, 0}); // type below 8: no image
    EXPECT_EQ(image.ReadSharp(info), Shader::NullDepthImageSharp);
    image.is_depth = 0;
    EXPECT_EQ(image.ReadSharp(info), Shader::NullImageSharp);

    // A short descriptor: four words, word 4's pitch from the width.
    image.is_r128 = 1;
    put({1, rgba8, 100, 0x90000000, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0});
    // Word 5 starts as 0 while the flat data holds ones at that place, so the later check for 0
    // shows that words past the fourth are not copied.
    std::array<u32, 8> words{0, 0, 0, 0, 0xFFFFFFFF, 0, 0, 0};
    ASSERT_TRUE(image.ReadSharpWords(Flat(), words));
    EXPECT_EQ((words[4] >> 13) & 0x3FFF, 100u);
    EXPECT_EQ(words[4] & 0x1FFF, 0x1FFFu);
    EXPECT_EQ(words[5], 0u);
    image.source = SharpSource::Null;
    EXPECT_FALSE(image.ReadSharpWords(Flat(), words));
}

TEST_F(SharpReadTest, SamplerSourcesAndFixUps) {
    const std::size_t words = Flat().size();
    Flat()[0] = 0x0000FFFF;
    Flat()[1] = 0x11111111;
    Flat()[2] = 0x22222222;
    Flat()[3] = 0x33333333;
    Flat()[4] = 0x000FF000; // bits 12 to 19 set
    Flat()[5] = 0xFFF00FFF; // bits 12 to 19 clear
    Shader::SamplerResource sampler{};
    sampler.source = SharpSource::UserData;
    sampler.tested_word_offset = Shader::NoTestedWord;
    EXPECT_EQ(sampler.ReadSharp(Flat()),
              (std::array<u32, 4>{0x0000FFFF, 0x11111111, 0x22222222, 0x33333333}));
    // Unlike a buffer or an image, a sampler that runs past the end is not replaced as a whole:
    // words 30 and 31 are read and only the two missing ones become 0.
    sampler.ud_offsets[0] = static_cast<u16>(words - 2); // two words past the end read 0
    Flat()[words - 2] = 7;
    Flat()[words - 1] = 8;
    EXPECT_EQ(sampler.ReadSharp(Flat()), (std::array<u32, 4>{7, 8, 0, 0}));
    sampler.source = SharpSource::WordByWord;
    sampler.inline_words = {0xA, 0xB, 0xC, 0xD};
    sampler.ud_offsets = {0, 1, 2, static_cast<u16>(words)};
    // Words 0, 2 and 3 are located and word 1 is inline. Word 3's offset is 32, past the end, so
    // it reads 0.
    sampler.override_mask = 0b1101;
    EXPECT_EQ(sampler.ReadSharp(Flat()), (std::array<u32, 4>{0x0000FFFF, 0xB, 0x22222222, 0}));
    sampler.source = SharpSource::Null;
    EXPECT_EQ(sampler.ReadSharp(Flat()), (std::array<u32, 4>{}));

    sampler.source = SharpSource::UserData;
    sampler.ud_offsets = {0, 0, 0, 0};
    struct Case {
        SharpModifier modifier;
        u16 tested;
        u32 word0;
    };
    // Each case starts from word 0 = 0x0000FFFF. Clearing the ratio drops bits 9 to 11, giving
    // 0xF1FF; clearing the clamp drops bits 0 to 8, giving 0xFE00; replacing it writes 0x012 into
    // those nine bits, giving 0xFE12. The offset 0xFFFE is past the end but is not NoTestedWord,
    // so it counts as a tested word of 0.
    const Case cases[] = {
        {SharpModifier::None, 5, 0x0000FFFF},
        {SharpModifier::ClearAnisoIfZero, 5, 0x0000F1FF},   // tested bits clear: ratio cleared
        {SharpModifier::ClearAnisoIfZero, 4, 0x0000FFFF},   // tested bits set: kept
        {SharpModifier::ClearAnisoIfZero, 0xFFFE, 0x0000F1FF}, // a tested word past the end is 0
        {SharpModifier::ClearAnisoIfZero, Shader::NoTestedWord, 0x0000FFFF}, // nothing to test
        {SharpModifier::ClearClamp, Shader::NoTestedWord, 0x0000FE00},
        {SharpModifier::ReplaceClamp, Shader::NoTestedWord, 0x0000FE12},
        {SharpModifier::ClearFilter, Shader::NoTestedWord, 0x0000F1FF & ~(7u << 16)},
    };
    for (const Case& c : cases) {
        sampler.modifier = c.modifier;
        sampler.tested_word_offset = c.tested;
        const std::array<u32, 4> read = sampler.ReadSharp(Flat());
        EXPECT_EQ(read[0], c.word0) << static_cast<int>(c.modifier) << " tested " << c.tested;
        EXPECT_EQ(read[1], 0x11111111u); // the fix-ups touch word 0 only
    }
    // The read follows no thread slot: the flat data passed is the data read.
    const std::vector<u32> other{1, 2, 3, 4};
    sampler.modifier = SharpModifier::None;
    EXPECT_EQ(sampler.ReadSharp(other), (std::array<u32, 4>{1, 2, 3, 4}));
}

} // namespace

namespace {

// Two draw workers read one Info at the same time, each through its own slot: every read
// sees only its own slot's descriptors.
TEST(SharpReadThreads, TwoWorkersOnTwoSlotsSeeTheirOwnDescriptors) {
    Shader::Info info;
    Shader::BufferResource buffer{};
    buffer.source = Shader::SharpSource::UserData;
    buffer.ud_offsets[0] = 2;
    Shader::ImageResource image{};
    image.source = Shader::SharpSource::WordByWord;
    image.override_mask = 0xFF;
    image.ud_offsets = {8, 9, 10, 11, 12, 13, 14, 15};
    // The seeds make the slots' words differ: flat[2] is 0x1002 in slot 1 and 0x2002 in slot 2.
    // Both fills finish before the threads start, as the workers read the vectors without a lock.
    const auto fill = [&](u32 slot, u32 seed) {
        std::vector<u32>& flat = info.user_data[slot].flat_user_data;
        flat.assign(16, 0);
        for (u32 i = 2; i < 6; ++i) {
            flat[i] = seed + i;
        }
        // Clearing the top two bits keeps the word from being taken for an image descriptor, which
        // would make the buffer read null.
        flat[5] = seed & 0x3FFFFFFF; // a buffer, not an image
        for (u32 i = 8; i < 16; ++i) {
            flat[i] = seed * 3 + i;
        }
        flat[11] = 0x90000000 | seed; // a 2D image
    };
    fill(1, 0x1000);
    fill(2, 0x2000);
    const auto worker = [&](u32 slot, bool& ok) {
        // A new thread does not inherit the slot of the one that started it, so each worker sets
        // its own before reading.
        Shader::SetCurrentUserDataSlot(slot);
        const std::vector<u32>& flat = info.user_data[slot].flat_user_data;
        const std::array<u32, 4> want_buffer{flat[2], flat[3], flat[4], flat[5]};
        std::array<u32, 8> want_image{};
        std::copy(flat.begin() + 8, flat.end(), want_image.begin());
        ok = true;
        // Many rounds give the two threads time to overlap, and the loop stops at the first
        // mismatch so that ok keeps the failure.
        for (int i = 0; i < 20000 && ok; ++i) {
            ok = buffer.ReadSharp(info) == want_buffer && image.ReadSharp(info) == want_image;
        }
    };
    bool first = false;
    bool second = false;
    // std::thread copies its arguments, so std::ref is needed for the result to reach the local
    // bool. Each worker writes only its own bool, and both are read after the joins.
    std::thread a{worker, 1u, std::ref(first)};
    std::thread b{worker, 2u, std::ref(second)};
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(Shader::CurrentUserDataSlot(), 0u); // the test thread's own slot is untouched
}

} // namespace
