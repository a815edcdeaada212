// Image and sampler declarations of the emit context: binding numbers across buffers, images
// and samplers, the image types chosen by texture type, and the descriptor number classes.

#include <regex>
#include <string>
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using Shader::Backend::SPIRV::EffectiveNumberFormat;
using Shader::Backend::SPIRV::EmitContext;
using Shader::Backend::SPIRV::GetFormat;

/// An image descriptor of a data and number format, texture type and mip range.
std::array<u32, 8> Sharp(DataFormat data, NumberFormat number, u32 type = 9, u32 base_level = 0,
                         u32 last_level = 0) {
    std::array<u32, 8> words{};
    words[1] = (static_cast<u32>(data) << 20) | (static_cast<u32>(number) << 26);
    // The width field holds the width minus one. Nothing is set from bit 14 up, where the height
    // minus one goes, so the described image is 64 by 1.
    words[2] = 63; // width 64
    // The texture type fills the top four bits, the last level starts at bit 16 and the base level
    // at bit 12. Type 9 with levels 1 to 4 gives 0x90041FAC. No argument is masked, so a level
    // above 15 would spill into the field above it.
    words[3] = (type << 28) | (last_level << 16) | (base_level << 12) | 0xFAC;
    words[4] = 5; // six layers
    return words;
}

// Fixture for tests that build an `EmitContext` straight from `info`, mostly without a program. A
// test adds buffers, images and samplers, constructs the context, and then reads the binding
// counters, the context's image records or the module's disassembly. The descriptors must be in
// the flat buffer before the construction, since the image types are chosen from them there.
class ImageBindingsTest : public ComputeProgramTest {
protected:
    ImageBindingsTest() {
        Shader::SetCurrentUserDataSlot(0);
        // There is room for eight descriptors of eight dwords. `AddImage` copies without a bounds
        // check, so its `dword` may be at most 56, and two images need offsets at least 8 apart.
        info.user_data[0].flat_user_data.assign(64, 0);
    }

    /// An image resource whose descriptor sits in the flat buffer at `dword`.
    Shader::ImageResource& AddImage(const std::array<u32, 8>& sharp, u32 dword,
                                    bool is_array = false) {
        std::copy(sharp.begin(), sharp.end(), info.user_data[0].flat_user_data.begin() + dword);
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        image.ud_offsets[0] = static_cast<u16>(dword);
        image.is_array = is_array ? 1 : 0;
        info.images.push_back(image);
        // The reference points into the vector, so it holds only until the next image is added.
        // The tests set one field through it at once and reach the image through
        // `info.images.back()` afterwards.
        return info.images.back();
    }

    // A sampler with a null source needs no descriptor in the flat buffer. That is enough here,
    // because the tests look at the sampler's binding number and not at its filtering.
    void AddSampler() {
        Shader::SamplerResource sampler{};
        sampler.source = Shader::SharpSource::Null;
        info.samplers.push_back(sampler);
    }

    /// The operand of `decoration` on a named variable, from the module's disassembly.
    static std::string Decoration(const std::string& text, const std::string& name,
                                  const std::string& decoration) {
        const std::regex line{"OpDecorate %" + name + " " + decoration + " ([0-9]+)"};
        std::smatch match;
        return std::regex_search(text, match, line) ? match[1].str() : "<none>";
    }
};

// The counters start at 10 and 5, as if an earlier stage had used the numbers below. Three buffers
// take 10 to 12, the plain image 13, the mip array 14 to 17 and the sampler 18. The next free
// binding is therefore 19, and the buffer counter ends at 5 + 3 = 8.
TEST_F(ImageBindingsTest, BindingsRunOnFromBuffersToImagesToSamplers) {
    AddBuffer(Type::U32, false);
    AddBuffer(Type::U32, true);
    AddBuffer(Type::F32, false);
    AddImage(Sharp(DataFormat::Format8_8_8_8, NumberFormat::Unorm), 0);
    AddImage(Sharp(DataFormat::Format32, NumberFormat::Uint, 9, 1, 4), 8).mip_kind =
        Shader::MipKind::Runtime;
    // The write is what makes the second image a storage image, and with the runtime mip kind it
    // becomes an array with one element per level. The first image stays a sampled one.
    info.images.back().is_written = 1;
    AddSampler();
    bindings = {10, 5};
    EmitContext ctx{profile, runtime, info, bindings};
    ctx.Function(ctx.void_id, spv::FunctionControlMask::MaskNone, ctx.TypeFunction(ctx.void_id));
    ctx.AddLabel();
    ctx.OpReturn();
    ctx.FunctionEnd();
    const std::string text = DisassembleSpirv(ctx.Assemble());
    EXPECT_EQ(bindings.next_binding, 19u);
    EXPECT_EQ(bindings.next_buffer, 8u);
    ASSERT_EQ(ctx.images.size(), 2u);
    ASSERT_EQ(ctx.samplers.size(), 1u);
    EXPECT_EQ(Decoration(text, "ssbo_6", "Binding"), "10");
    EXPECT_EQ(Decoration(text, "ssbo_8", "Binding"), "12");
    EXPECT_EQ(Decoration(text, "cs_img0", "Binding"), "13");
    EXPECT_EQ(Decoration(text, "cs_img1", "Binding"), "14");
    // The array has one variable decorated with 14 but uses up four numbers, so the sampler must
    // land on 18. Advancing by one per variable would give 15.
    EXPECT_EQ(Decoration(text, "cs_samp0", "Binding"), "18");
    EXPECT_EQ(Decoration(text, "cs_img1", "DescriptorSet"), "0");
    // The mip array: four images of the storage type, one per level 1 to 4.
    EXPECT_EQ(ctx.images[1].is_mip_array, 1);
    EXPECT_TRUE(ctx.images[1].is_storage);
    EXPECT_TRUE(ctx.images[1].is_integer);
    EXPECT_EQ(ctx.images[1].sampled_type, ctx.U32[1]);
    // This comparison relies on a repeated type declaration giving back the id of the first one.
    EXPECT_EQ(ctx.images[0].sampled_type, ctx.TypeSampledImage(ctx.images[0].image_type));
    const std::regex four_levels{
        "%cs_img1 = OpVariable %_ptr_UniformConstant__arr_[0-9]+_u32_id_4 UniformConstant"};
    EXPECT_TRUE(std::regex_search(text, four_levels)) << text;
}

// The descriptor has base level 5 and last level 2, so last - base + 1 is -2, or 0xFFFFFFFE as an
// unsigned count. The image must still take exactly one binding, or the counter and the array
// length would run away.
TEST_F(ImageBindingsTest, AMipRangeEndingBelowItsBaseBindsOneImage) {
    AddImage(Sharp(DataFormat::Format32, NumberFormat::Uint, 9, 5, 2), 0).mip_kind =
        Shader::MipKind::Runtime;
    info.images.back().is_written = 1;
    EmitContext ctx{profile, runtime, info, bindings};
    EXPECT_EQ(bindings.next_binding, 1u);
}

// The view type follows both the descriptor's type and the shader's use of it. Types 12, 13 and 15
// used without an array index fall back to 8, 9 and 14, while a plain 2D image keeps type 9 even
// when the array flag is set. 1D images are declared as 2D, and a cube as an arrayed 2D image.
TEST_F(ImageBindingsTest, TextureTypesChooseImageTypesAndViews) {
    struct Case {
        u32 type;
        bool is_array;
        // In order these are the dimension, depth, arrayed, multisampled and sampled operands and
        // the format. A sampled operand of 1 means the image is used with a sampler, and 2 means a
        // storage image.
        std::string image; ///< operands of OpTypeImage after the sampled type
        u32 view_type;
    };
    const Case cases[] = {
        {8, false, "2D 0 0 0 1 Unknown", 8},  {9, true, "2D 0 0 0 1 Unknown", 9},
        {10, false, "3D 0 0 0 1 Unknown", 10}, {11, false, "2D 0 1 0 1 Unknown", 11},
        {12, true, "2D 0 1 0 1 Unknown", 12}, {12, false, "2D 0 0 0 1 Unknown", 8},
        {13, true, "2D 0 1 0 1 Unknown", 13}, {13, false, "2D 0 0 0 1 Unknown", 9},
        {14, true, "2D 0 0 1 1 Unknown", 14}, {15, false, "2D 0 0 1 1 Unknown", 14},
    };
    for (const Case& c : cases) {
        info.images.clear();
        AddImage(Sharp(DataFormat::Format8_8_8_8, NumberFormat::Unorm, c.type), 0, c.is_array);
        Shader::Backend::Bindings counters;
        EmitContext ctx{profile, runtime, info, counters};
        const std::string text = DisassembleSpirv(ctx.Assemble());
        // The line break ends the match after the format, so an extra operand such as an access
        // qualifier would fail the case.
        const std::regex image{"OpTypeImage %f32_id " + c.image + "\n"};
        EXPECT_TRUE(std::regex_search(text, image)) << c.type << " " << c.is_array << "\n" << text;
        EXPECT_EQ(ctx.images[0].view_type, c.view_type) << c.type << " " << c.is_array;
    }
    info.images.clear();
    // Type 15 is accepted above when the shader does not index it as an array. With the array flag
    // it has no fallback, and the context's constructor reports it.
    AddImage(Sharp(DataFormat::Format8_8_8_8, NumberFormat::Unorm, 15), 0, true);
    EXPECT_EQ(ReportOf([&] {
                  Shader::Backend::Bindings counters;
                  EmitContext ctx{profile, runtime, info, counters};
              }),
              "Unreachable code!\nInvalid texture type Color2DMsaaArray");
}

TEST_F(ImageBindingsTest, NumberClassesAndStorageFormats) {
    struct Case {
        DataFormat data;
        NumberFormat number;
        NumberFormat effective;
    };
    // The class depends on the data format as well as the number format. Unorm stays Unorm at 8
    // bits but becomes Uint at 32, and Float stays Float at 32 bits but becomes Uint at 8. Srgb is
    // kept for BC7 and becomes Unorm for BC5, so neither half of the pair can be mapped alone.
    const Case classes[] = {
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, NumberFormat::Unorm},
        {DataFormat::Format32, NumberFormat::Unorm, NumberFormat::Uint},
        {DataFormat::Format32_32_32, NumberFormat::Unorm, NumberFormat::Uint},
        {DataFormat::Format16, NumberFormat::Uscaled, NumberFormat::Uint},
        {DataFormat::Format16, NumberFormat::SnormNz, NumberFormat::Sint},
        {DataFormat::Format8, NumberFormat::Float, NumberFormat::Uint},
        {DataFormat::Format32, NumberFormat::Float, NumberFormat::Float},
        {DataFormat::FormatBc5, NumberFormat::Srgb, NumberFormat::Unorm},
        {DataFormat::FormatBc7, NumberFormat::Srgb, NumberFormat::Srgb},
        {DataFormat::Format8_8, NumberFormat::Ubnorm, NumberFormat::Unorm},
        {DataFormat::Format8_8, NumberFormat::Snorm, NumberFormat::Snorm},
    };
    for (const Case& c : classes) {
        EXPECT_EQ(EffectiveNumberFormat(Sharp(c.data, c.number)), c.effective)
            << NameOf(c.data) << " " << NameOf(c.number);
    }
    struct Storage {
        DataFormat data;
        NumberFormat number;
        spv::ImageFormat format;
    };
    // The storage format agrees with the effective class and not with the raw number format:
    // 32-bit Unorm gives `R32ui`, Uscaled gives an unsigned format and Ubnorm gives `Rgba8`.
    const Storage formats[] = {
        {DataFormat::Format32, NumberFormat::Unorm, spv::ImageFormat::R32ui},
        {DataFormat::Format32, NumberFormat::SnormNz, spv::ImageFormat::R32i},
        {DataFormat::Format32, NumberFormat::Float, spv::ImageFormat::R32f},
        {DataFormat::Format16, NumberFormat::Uint, spv::ImageFormat::R16ui},
        {DataFormat::Format11_11_10, NumberFormat::Float, spv::ImageFormat::R11fG11fB10f},
        {DataFormat::Format8_8_8_8, NumberFormat::Ubnorm, spv::ImageFormat::Rgba8},
        {DataFormat::Format32_32_32_32, NumberFormat::Uscaled, spv::ImageFormat::Rgba32ui},
    };
    for (const Storage& s : formats) {
        EXPECT_EQ(GetFormat(Sharp(s.data, s.number)), s.format)
            << NameOf(s.data) << " " << NameOf(s.number);
    }
    // The report names the packed layouts by one order, and the number format as read.
    EXPECT_EQ(ReportOf([] { GetFormat(Sharp(DataFormat::Format11_11_10, NumberFormat::Unorm)); }),
              "Unreachable code!\nUnknown storage format data_format=Format10_11_11, "
              "num_format=Unorm");
    // Snorm at 32 bits is reported, although SnormNz at the same width maps to `R32i` above. The
    // two must not be folded together.
    EXPECT_EQ(ReportOf([] { GetFormat(Sharp(DataFormat::Format32, NumberFormat::Snorm)); }),
              "Unreachable code!\nUnknown storage format data_format=Format32, num_format=Snorm");
    EXPECT_EQ(ReportOf([] { GetFormat(Sharp(DataFormat::Format5_5_5_1, NumberFormat::Uint)); }),
              "Unreachable code!\nUnknown storage format data_format=Format1_5_5_5, "
              "num_format=Uint");
}

// The image is marked written as well as atomic, so it is declared as storage, shown by the 2
// before the format. The signed descriptor selects signed texels and `R32i`. Both texel pointer
// types are present even though this image's own texels are neither unsigned nor float.
TEST_F(ImageBindingsTest, AtomicImagesCarryTheirFormat) {
    AddImage(Sharp(DataFormat::Format32, NumberFormat::Sint), 0);
    info.images.back().is_atomic = 1;
    info.images.back().is_written = 1;
    EmitContext ctx{profile, runtime, info, bindings};
    const std::string text = DisassembleSpirv(ctx.Assemble());
    EXPECT_EQ(ctx.images[0].data_types, &ctx.S32);
    EXPECT_NE(text.find("OpTypeImage %i32_id 2D 0 0 0 2 R32i"), std::string::npos)
        << text;
    EXPECT_TRUE(ctx.image_u32_texel_pointer);
    EXPECT_TRUE(ctx.image_f32_texel_pointer);
}

// A device that reads storage images only through a declared format reads a written image
// through its format; one with no declared form fails the shader there, and a device that
// reads without a format declares none.
TEST_F(ImageBindingsTest, StorageImagesReadOnADeviceThatNeedsAFormatCarryIt) {
    struct Case {
        const char* name;
        bool reads_without_format;
        DataFormat data;
        NumberFormat number;
        const char* type; ///< the declared image type, or empty where the shader fails
    };
    const Case cases[] = {
        {"a declared form", false, DataFormat::Format32, NumberFormat::Float,
         "OpTypeImage %f32_id 2D 0 0 0 2 R32f"},
        {"no declared form", false, DataFormat::Format5_6_5, NumberFormat::Unorm, ""},
        {"a device reading without a format", true, DataFormat::Format5_6_5, NumberFormat::Unorm,
         "OpTypeImage %f32_id 2D 0 0 0 2 Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info.images.clear();
        // The profile belongs to the fixture and outlives an iteration, so every case sets the
        // flag again. Otherwise the last case's setting would depend on the order of the table.
        profile.supports_storage_read_without_format = c.reads_without_format;
        AddImage(Sharp(c.data, c.number), 0);
        info.images.back().is_written = 1;
        info.images.back().is_storage_read = 1;
        // The failing case has to construct its context inside `ReportOf`, since the report comes
        // from the constructor. The other cases need the context afterwards to read its module.
        if (c.type[0] == '\0') {
            EXPECT_EQ(ReportOf([&] {
                          EmitContext{profile, runtime, info, bindings};
                      }),
                      "Unreachable code!\nUnknown storage format data_format=Format5_6_5, "
                      "num_format=Unorm");
            continue;
        }
        EmitContext ctx{profile, runtime, info, bindings};
        const std::string text = DisassembleSpirv(ctx.Assemble());
        EXPECT_NE(text.find(c.type), std::string::npos) << text;
    }
}

} // namespace
} // namespace Test::IR
