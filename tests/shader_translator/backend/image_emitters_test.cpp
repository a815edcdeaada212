// Image emitters on the CPU Vulkan device: fetches, samples, gathers and queries of real
// images through each view type's coordinate forms, storage writes and reads, the mip-level
// write fallback, atomics (with the float minimum and maximum over integer atomics) and the
// cube-face arithmetic, each against values computed here; and the module forms the device
// cannot run (multisampled images, the other vendor's features), checked by the validator.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <gtest/gtest.h>
#include "compute_program.h"
#include "common/env_switch.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace Test::IR {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// These are Vulkan's own `VkFormat` numbers, handed to the device as plain integers. `D32_SFLOAT`
// has a second role: `AddImage` marks an image as a depth image when its device format is this
// one.
constexpr u32 R32_UINT = 98;
constexpr u32 R32_SINT = 99;
constexpr u32 R32_SFLOAT = 100;
constexpr u32 D32_SFLOAT = 126;
// These are `VkImageViewType` numbers. They must fit the declared image type, so 1D images use the
// 2D view and cubes use the 2D array view.
constexpr u32 VIEW_2D = 1;
constexpr u32 VIEW_3D = 2;
constexpr u32 VIEW_2D_ARRAY = 5;

u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

/// The value every R32 test image holds at a texel: its position in decimal digits.
float Position(u32 level, u32 layer, u32 y, u32 x) {
    // Level 1, layer 0, row 0, column 1 gives 1001. Values are unique while the row, column and
    // layer stay below 10; layer 11 gives 1100, the same as layer 1 of level 1, so the
    // twelve-layer image has one level. The sums are small whole numbers that a float holds
    // exactly, which lets tests compare with plain equality.
    return static_cast<float>(level * 1000 + layer * 100 + y * 10 + x);
}

/// Contents of a one-component 32-bit image, level after level, from f(level, layer, y, x).
std::vector<u8> Fill(const ::Test::Lavapipe::Image& image,
                     const std::function<u32(u32, u32, u32, u32)>& f) {
    std::vector<u8> bytes;
    for (u32 level = 0; level < image.levels; ++level) {
        const u32 w = std::max(image.width >> level, 1u);
        const u32 h = std::max(image.height >> level, 1u);
        // Depth slices shrink with the level but layers do not. Both come to the callback as its
        // second argument, so for a 3D image the "layer" is z: texel (1, 2, 3) of the volume holds
        // 321.
        const u32 slices = std::max(image.depth >> level, 1u) * image.layers;
        for (u32 z = 0; z < slices; ++z) {
            for (u32 y = 0; y < h; ++y) {
                for (u32 x = 0; x < w; ++x) {
                    const u32 word = f(level, z, y, x);
                    const auto* p = reinterpret_cast<const u8*>(&word);
                    // Texels are packed without padding between rows, layers or levels. `WordAt`
                    // computes its offsets from the same layout, so the two must change together.
                    bytes.insert(bytes.end(), p, p + 4);
                }
            }
        }
    }
    return bytes;
}

/// The word at a texel of a one-component 32-bit image's contents.
u32 WordAt(const ::Test::Lavapipe::Image& image, const std::vector<u8>& bytes, u32 level,
           u32 layer, u32 y, u32 x) {
    // The offset counts texels and is scaled to bytes at the end. In an 8x8 image with three
    // levels, level 0 takes 64 texels and level 1 takes 16, so texel (1, 0) of level 2 is word 81.
    std::size_t offset = 0;
    for (u32 l = 0; l < level; ++l) {
        offset += std::size_t{std::max(image.width >> l, 1u)} * std::max(image.height >> l, 1u) *
                  std::max(image.depth >> l, 1u) * image.layers;
    }
    const u32 w = std::max(image.width >> level, 1u);
    const u32 h = std::max(image.height >> level, 1u);
    offset += (std::size_t{layer} * h + y) * w + x;
    u32 word = 0;
    // A texel beyond the contents gives 0 instead of a read past the vector.
    if ((offset + 1) * 4 <= bytes.size()) {
        std::memcpy(&word, bytes.data() + offset * 4, 4);
    }
    return word;
}

// How a test's shader uses an image. The defaults describe an ordinary sampled image. Either
// `storage` or `atomic` marks it as written, and `mip_array` asks for one array element per level.
// Tests set these by name in the call to `AddImage`.
struct ImageUse {
    bool is_array = false;
    bool storage = false;
    bool atomic = false;
    bool mip_array = false;
};

// Fixture that builds a compute program by hand and runs it. A test adds images and samplers,
// appends instructions with `Op` and the vector helpers, and stores each result in a numbered slot
// of the output buffer. `Go` then builds, validates and runs the module. The order of instructions
// is the order of the calls, and nothing is compiled before `Go` or `Build`.
class ImageEmitterTest : public ComputeProgramTest {
protected:
    ImageEmitterTest() { Begin(); }

    /// A fresh program with the input and output buffers and no images.
    void Begin() {
        // The program has to be reset first, because the buffers added below belong to the new
        // one. Instruction values made before a `Begin` belong to the previous program, while
        // image indices start again at 0.
        Reset();
        info.images.clear();
        info.samplers.clear();
        Shader::SetCurrentUserDataSlot(0);
        // 128 dwords hold sixteen descriptors of eight. `AddImage` places them by index and does
        // not check the end, so a program can have at most sixteen images.
        info.user_data[0].flat_user_data.assign(128, 0);
        in = AddBuffer(Type::U32 | Type::F32, false);
        out = AddBuffer(Type::U32 | Type::F32, true);
        // These three lists run parallel to `info.images` and `info.samplers` and must be emptied
        // with them, or index 0 in the shader would meet an earlier program's device image.
        device_images.clear();
        device_samplers.clear();
        contents.clear();
    }

    /// A guest image of a texture type and format, its descriptor in the flat buffer, bound to
    /// the device image `device` (which must have the view the declaration expects).
    u32 AddImage(u32 type, DataFormat data, NumberFormat number, ::Test::Lavapipe::Image device,
                 ImageUse use = {},
                 const std::function<u32(u32, u32, u32, u32)>& texels =
                     [](u32 level, u32 layer, u32 y, u32 x) {
                         return Bits(Position(level, layer, y, x));
                     }) {
        const u32 index = static_cast<u32>(info.images.size());
        // Descriptors lie back to back, so image 2 starts at dword 16. The resource records this
        // offset, and that is how the translator finds the descriptor.
        const u32 dword = index * 8;
        std::array<u32, 8> sharp{};
        sharp[1] = (static_cast<u32>(data) << 20) | (static_cast<u32>(number) << 26);
        sharp[2] = (device.width - 1) | ((device.height - 1) << 14);
        // The base level is left at 0, so this field is simply the last level: a device image of
        // three levels gives 2. Widths, heights and layers are stored minus one in the same way.
        sharp[3] = (type << 28) | ((device.levels - 1) << 16) | 0xFAC;
        sharp[4] = device.layers - 1;
        std::copy(sharp.begin(), sharp.end(), info.user_data[0].flat_user_data.begin() + dword);
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        image.ud_offsets[0] = static_cast<u16>(dword);
        image.is_array = use.is_array;
        // An atomic counts as a write. Without this an image given only `.atomic` would be
        // declared as a sampled one, which atomics cannot work on.
        image.is_written = use.storage || use.atomic;
        image.is_atomic = use.atomic;
        image.is_depth = device.format == D32_SFLOAT;
        image.mip_kind = use.mip_array ? Shader::MipKind::Runtime : Shader::MipKind::None;
        info.images.push_back(image);
        // The device's flags are taken from the resource, so the usage and the views on the device
        // agree with the declaration in the module. Callers need not set them on the image they
        // pass in.
        device.storage = image.is_written != 0;
        device.per_level = use.mip_array;
        // The contents are kept apart from the device image and joined to it in `Go` by index, so
        // both lists must grow by one here.
        contents.push_back(Fill(device, texels));
        device_images.push_back(device);
        return index;
    }

    u32 AddSampler(::Test::Lavapipe::Sampler sampler = {}) {
        info.samplers.push_back(Shader::SamplerResource{});
        device_samplers.push_back(sampler);
        // The index goes into the upper 16 bits of a sample handle, above the image index.
        return static_cast<u32>(info.samplers.size() - 1);
    }

    Inst* Op(Opcode op, std::initializer_list<Value> args) {
        // Prepending at the end of the block appends, so instructions run in the order they were
        // made.
        return block->PrependNewInst(block->end(), op, args);
    }
    // The vector helpers emit an instruction whenever they are called. As an argument of `Op` they
    // run first, which places the vector ahead of the instruction that uses it.
    Value F2(float x, float y) { return Value{Op(Opcode::CompositeConstructF32x2, {Value{x}, Value{y}})}; }
    Value F3(float x, float y, float z) {
        return Value{Op(Opcode::CompositeConstructF32x3, {Value{x}, Value{y}, Value{z}})};
    }
    Value F4(float x, float y, float z, float w) {
        return Value{
            Op(Opcode::CompositeConstructF32x4, {Value{x}, Value{y}, Value{z}, Value{w}})};
    }
    Value U2(u32 x, u32 y) { return Value{Op(Opcode::CompositeConstructU32x2, {Value{x}, Value{y}})}; }
    Value U3(u32 x, u32 y, u32 z) {
        return Value{Op(Opcode::CompositeConstructU32x3, {Value{x}, Value{y}, Value{z}})};
    }
    /// A value the compiler cannot fold: a word of the input buffer.
    Value Input(u32 dword) { return Value{Op(Opcode::LoadBufferU32, {Value{in}, Value{dword}})}; }

    /// Stores a four-component result at output slot `slot` (four words each).
    void Store(u32 slot, Value result) {
        // Buffer instructions are addressed in dwords, so slot 2 starts at dword 8. The number of
        // slots passed to `Go` must cover the highest slot stored.
        Op(Opcode::StoreBufferF32x4, {Value{out}, Value{slot * 4}, result});
    }
    // This fills the first word of the slot and leaves the other three alone, so a test should
    // look only at word `slot * 4`. Keeping to the slot spacing lets it mix with `Store`.
    void StoreWord(u32 slot, Value word) {
        Op(Opcode::StoreBufferU32, {Value{out}, Value{slot * 4}, word});
    }

    struct Outcome {
        std::vector<u32> words;
        std::vector<std::vector<u8>> images;
    };

    // Builds the program, checks the module with the validator and runs it with the images,
    // samplers and input words collected so far. The outcome has four words per slot and the final
    // contents of each image, in the order the images were added.
    Outcome Go(u32 slots, std::span<const u32> input = {}) {
        const std::vector<u32> words = Build();
        const std::string report = ::Test::ValidateSpirv(words);
        EXPECT_EQ(report, "");
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        if (!report.empty() || gpu == nullptr) {
            ADD_FAILURE() << ::Test::Lavapipe::Unavailable();
            // After a failure the caller still gets a word vector of the full size, so indexing it
            // stays in range. The image list is empty in that case, which is why tests assert its
            // size before reading texels.
            return {std::vector<u32>(slots * 4, 0xDEADBEEF), {}};
        }
        ::Test::Lavapipe::Compute job;
        job.spirv = words;
        // The program declares its input buffer even when a test passes no input, so four zero
        // words stand in and the binding is never empty.
        const std::vector<u32> zeros(4, 0);
        const std::span<const u32> data = input.empty() ? std::span<const u32>(zeros) : input;
        job.input = {reinterpret_cast<const u8*>(data.data()), data.size_bytes()};
        job.output_size = slots * 16;
        job.images = device_images;
        for (std::size_t i = 0; i < job.images.size(); ++i) {
            job.images[i].data = contents[i];
        }
        job.samplers = device_samplers;
        const auto result = gpu->RunCompute(job);
        EXPECT_TRUE(result.ok) << result.messages;
        // The words start with a marker pattern that stays in place when the device returns too
        // little output. A missing result then differs from a real zero.
        Outcome outcome{std::vector<u32>(slots * 4, 0xDEADBEEF), result.images};
        if (result.output.size() >= slots * 16) {
            std::memcpy(outcome.words.data(), result.output.data(), slots * 16);
        }
        return outcome;
    }

    // Describes only the shape and format. Contents and the storage and per-level flags are filled
    // in by `AddImage`, which takes its own copy.
    static ::Test::Lavapipe::Image Device(u32 format, u32 view, u32 width, u32 height,
                                          u32 layers = 1, u32 levels = 1, u32 depth = 1) {
        ::Test::Lavapipe::Image image;
        image.format = format;
        image.view_type = view;
        image.width = width;
        image.height = height;
        image.layers = layers;
        image.levels = levels;
        image.depth = depth;
        return image;
    }

    // Indices of the two buffers within the program, set by `Begin` and used as the first operand
    // of every load and store the helpers make.
    u32 in = 0;
    u32 out = 0;
    std::vector<::Test::Lavapipe::Image> device_images;
    std::vector<::Test::Lavapipe::Sampler> device_samplers;
    std::vector<std::vector<u8>> contents;
};

/// The x components of the results at each slot.
std::vector<float> FirstComponents(const std::vector<u32>& words) {
    std::vector<float> values;
    // Takes every fourth word, the first of each slot, so entry i of the result belongs to
    // `Store(i, ...)`.
    for (std::size_t i = 0; i < words.size(); i += 4) {
        values.push_back(std::bit_cast<float>(words[i]));
    }
    return values;
}

TEST_F(ImageEmitterTest, FetchesAndSamplesReachTheTexelsOfEveryViewType) {
    const Value none{};
    // Image 0: 2D, 4x4 with two levels; 1: a 1D image 10 texels wide; 2: a 1D array of four
    // layers; 3: a cube array of two cubes (twelve faces as layers); 4: 3D.
    const u32 flat = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                              Device(R32_SFLOAT, VIEW_2D, 4, 4, 1, 2));
    const u32 line = AddImage(8, DataFormat::Format32, NumberFormat::Float,
                              Device(R32_SFLOAT, VIEW_2D, 10, 1));
    // The array flag must be given here, because type 12 without it is treated as a plain 1D image
    // and the layer coordinate would have no place.
    const u32 lines = AddImage(12, DataFormat::Format32, NumberFormat::Float,
                               Device(R32_SFLOAT, VIEW_2D_ARRAY, 10, 1, 4), {.is_array = true});
    // The cube is bound as a 2D array with twelve layers, since the module declares cubes as
    // arrayed 2D images.
    const u32 cube = AddImage(11, DataFormat::Format32, NumberFormat::Float,
                              Device(R32_SFLOAT, VIEW_2D_ARRAY, 4, 4, 12));
    const u32 volume = AddImage(10, DataFormat::Format32, NumberFormat::Float,
                                Device(R32_SFLOAT, VIEW_3D, 4, 4, 1, 1, 4));
    const u32 sampler = AddSampler();
    // Packs a handle with the image index in the low 16 bits and the sampler index above them.
    // Fetches use no sampler and take the bare image index.
    const auto h = [&](u32 image) { return Value{image | (sampler << 16)}; };
    const auto fetch = [&](u32 image, Value coords, Value lod) {
        return Value{Op(Opcode::ImageRead, {Value{image}, coords, lod, none})};
    };
    const auto sample = [&](u32 image, Value coords, float lod, Value offset = {}) {
        return Value{Op(Opcode::ImageSampleExplicitLod, {h(image), coords, Value{lod}, offset})};
    };
    struct Expect {
        Value result;
        float value;
        const char* what;
    };
    // Normalised coordinates are scaled by the level's size and rounded down, then the offset is
    // added. (0.6, 0.9) on 4x4 is texel (2, 3), and (1, -1) moves it to (3, 2), value 23. Cube
    // coordinates are biased by 1, so (1.25, 1.75) is texel (1, 3). Their third component is cube
    // * 8 + face, so 11 is face 3 of cube 1; the device counts six layers per cube, giving 6 + 3 =
    // 9.
    const Expect cases[] = {
        {fetch(flat, U2(3, 1), none), Position(0, 0, 1, 3), "2D fetch"},
        {fetch(flat, U2(1, 0), Value{1u}), Position(1, 0, 0, 1), "2D fetch of level 1"},
        {sample(flat, F2(0.3f, 0.3f), 1.0f), Position(1, 0, 0, 0), "2D sample at level 1"},
        {sample(flat, F2(0.6f, 0.9f), 0.0f, U2(1, 0xFFFFFFFF)), Position(0, 0, 2, 3),
         "2D sample with the constant offset (1, -1)"},
        {Value{Op(Opcode::ImageSampleImplicitLod, {h(flat), F2(0.1f, 0.6f), none, none, none})},
         Position(0, 0, 2, 0), "an implicit level outside fragment shaders is the base level"},
        {fetch(line, Value{5u}, none), Position(0, 0, 0, 5), "1D fetch"},
        {sample(line, Value{0.35f}, 0.0f), Position(0, 0, 0, 3), "1D sample"},
        {sample(line, Value{0.35f}, 0.0f, Value{2u}), Position(0, 0, 0, 5),
         "1D sample with offset 2"},
        {fetch(lines, U2(7, 2), none), Position(0, 2, 0, 7), "1D array fetch"},
        {sample(lines, F2(0.35f, 3.0f), 0.0f), Position(0, 3, 0, 3), "1D array sample"},
        {sample(cube, F3(1.25f, 1.75f, 11.0f), 0.0f), Position(0, 9, 3, 1),
         "cube face 3 of cube 1 is layer 9"},
        {fetch(volume, U3(1, 2, 3), none), Position(0, 3, 2, 1), "3D fetch"},
    };
    for (u32 i = 0; i < std::size(cases); ++i) {
        Store(i, cases[i].result);
    }
    const auto got = FirstComponents(Go(std::size(cases)).words);
    for (u32 i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i], cases[i].value) << cases[i].what;
    }
}

// Texel (x, y) holds 0x7FC00001 + 2y + x. The fetch at (1, 1) returns the pattern ending in 4, and
// the sample at (0.25, 0.75) hits texel (0, 1), ending in 3. The results are compared as integers
// because these patterns are NaNs, and a NaN is not equal even to itself.
TEST_F(ImageEmitterTest, IntegerTexelsArriveAsFloatBitPatterns) {
    const u32 words = AddImage(9, DataFormat::Format32, NumberFormat::Uint,
                               Device(R32_UINT, VIEW_2D, 2, 2), {},
                               [](u32, u32, u32 y, u32 x) { return 0x7FC00001u + y * 2 + x; });
    const u32 sampler = AddSampler();
    Store(0, Value{Op(Opcode::ImageRead, {Value{words}, U2(1, 1), Value{}, Value{}})});
    Store(1, Value{Op(Opcode::ImageSampleExplicitLod,
                      {Value{words | (sampler << 16)}, F2(0.25f, 0.75f), Value{0.0f}, Value{}})});
    const auto got = Go(2).words;
    EXPECT_EQ(got[0], 0x7FC00004u); // a NaN pattern passes unchanged
    EXPECT_EQ(got[4], 0x7FC00003u);
}

TEST_F(ImageEmitterTest, GathersTakeTheirComponentAndRuntimeOffsets) {
    const u32 image = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                               Device(R32_SFLOAT, VIEW_2D, 4, 4));
    const u32 sampler = AddSampler();
    const Value h{image | (sampler << 16)};
    // The component to gather is kept in the instruction's flags, from bit 6 up, so 0 selects the
    // first and `1 << 6` the second. `Op` returns the instruction for setting flags, and
    // `block->back()` then names it. This works only while nothing else has been appended, so the
    // store must follow directly.
    Op(Opcode::ImageGather, {h, F2(0.5f, 0.5f), Value{}})->SetFlags(u32{0});
    Store(0, Value{&block->back()});
    // A computed offset of (1, 0): an Offset operand on gathers.
    const Value offset{Op(Opcode::CompositeConstructU32x2, {Input(0), Input(1)})};
    Op(Opcode::ImageGather, {h, F2(0.5f, 0.5f), offset})->SetFlags(u32{0});
    Store(1, Value{&block->back()});
    // Component 1 of a one-component image reads 0.
    Op(Opcode::ImageGather, {h, F2(0.5f, 0.5f), Value{}})->SetFlags(u32{1} << 6);
    Store(2, Value{&block->back()});
    const std::vector<u32> input{1, 0, 0, 0};
    const auto got = Go(3, input).words;
    // (0.5, 0.5) on 4x4 falls between texels 1 and 2 on both axes, so the four texels are 21, 22,
    // 12 and 11. The offset (1, 0) moves x by one and adds 1 to each value.
    const auto f = [&](u32 i) { return std::bit_cast<float>(got[i]); };
    // The footprint's texels in the order (x0, y1), (x1, y1), (x1, y0), (x0, y0).
    EXPECT_EQ((std::array{f(0), f(1), f(2), f(3)}), (std::array{21.0f, 22.0f, 12.0f, 11.0f}));
    EXPECT_EQ((std::array{f(4), f(5), f(6), f(7)}), (std::array{22.0f, 23.0f, 13.0f, 12.0f}));
    EXPECT_EQ((std::array{f(8), f(9), f(10), f(11)}), (std::array{0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST_F(ImageEmitterTest, ARuntimeOffsetOnASampleIsDroppedWithAWarning) {
    const u32 image = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                               Device(R32_SFLOAT, VIEW_2D, 4, 4));
    const u32 sampler = AddSampler();
    const Value offset{Op(Opcode::CompositeConstructU32x2, {Input(0), Input(1)})};
    Store(0, Value{Op(Opcode::ImageSampleExplicitLod,
                      {Value{image | (sampler << 16)}, F2(0.1f, 0.1f), Value{0.0f}, offset})});
    ::Test::LogCapture log;
    // The offset is (1, 1) and the coordinates select texel (0, 0). Had the offset been applied,
    // the result would be 11 and not 0. Reading it from the input buffer keeps it from being a
    // constant, which a sample would accept.
    const std::vector<u32> input{1, 1, 0, 0};
    const auto got = FirstComponents(Go(1, input).words);
    EXPECT_EQ(got[0], Position(0, 0, 0, 0));
    EXPECT_EQ(log.Count("Runtime offset provided to unsupported image sample instruction"), 1u);
}

TEST_F(ImageEmitterTest, DimensionQueriesPerViewType) {
    const u32 flat = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                              Device(R32_SFLOAT, VIEW_2D, 8, 4, 1, 3));
    const u32 lines = AddImage(12, DataFormat::Format32, NumberFormat::Float,
                               Device(R32_SFLOAT, VIEW_2D_ARRAY, 64, 1, 6), {.is_array = true});
    const u32 volume = AddImage(10, DataFormat::Format32, NumberFormat::Float,
                                Device(R32_SFLOAT, VIEW_3D, 4, 2, 1, 1, 8));
    const u32 storage = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                                 Device(R32_SFLOAT, VIEW_2D, 4, 4), {.storage = true});
    // The last operand asks for the level count. Without it the fourth component is 0, as in the
    // query of level 1, which returns 8x4 halved to 4x2.
    const auto query = [&](u32 image, u32 lod, bool levels) {
        return Value{Op(Opcode::ImageQueryDimensions, {Value{image}, Value{lod}, Value{levels}})};
    };
    Op(Opcode::StoreBufferU32x4, {Value{out}, Value{0u}, query(flat, 0, true)});
    Op(Opcode::StoreBufferU32x4, {Value{out}, Value{4u}, query(flat, 1, false)});
    Op(Opcode::StoreBufferU32x4, {Value{out}, Value{8u}, query(lines, 0, true)});
    Op(Opcode::StoreBufferU32x4, {Value{out}, Value{12u}, query(volume, 0, true)});
    Op(Opcode::StoreBufferU32x4, {Value{out}, Value{16u}, query(storage, 0, true)});
    // Unused components are 0. A 1D array reports its layer count in the second component, where a
    // 2D image has its height, so 64 texels in six layers give (64, 6, 0, 1). The volume puts its
    // depth of 8 in the third.
    const auto got = Go(5).words;
    EXPECT_EQ((std::vector<u32>(got.begin(), got.end())),
              (std::vector<u32>{8, 4, 0, 3, /**/ 4, 2, 0, 0, /**/ 64, 6, 0, 1, /**/ 4, 2, 8, 1,
                                /* a storage view has one level */ 4, 4, 0, 1}));
}

TEST_F(ImageEmitterTest, DepthComparesWidenToFourComponents) {
    ::Test::Lavapipe::Image depth = Device(D32_SFLOAT, VIEW_2D, 2, 2);
    // Every texel holds 0.5, so the result depends on the reference alone: 0.25 passes the
    // comparison and gives 1, and 0.75 fails and gives 0.
    const u32 image = AddImage(9, DataFormat::Format32, NumberFormat::Float, depth, {},
                               [](u32, u32, u32, u32) { return Bits(0.5f); });
    // A depth compare needs a sampler with comparison enabled; the default one here has it off.
    const u32 sampler = AddSampler({.compare = true});
    const Value h{image | (sampler << 16)};
    Store(0, Value{Op(Opcode::ImageSampleDrefExplicitLod,
                      {h, F2(0.5f, 0.5f), Value{0.25f}, Value{0.0f}, Value{}})});
    Store(1, Value{Op(Opcode::ImageSampleDrefExplicitLod,
                      {h, F2(0.5f, 0.5f), Value{0.75f}, Value{0.0f}, Value{}})});
    // Outside fragment shaders the implicit-level compare samples the base level.
    Store(2, Value{Op(Opcode::ImageSampleDrefImplicitLod,
                      {h, F2(0.5f, 0.5f), Value{0.25f}, Value{}, Value{}, Value{}})});
    const auto got = Go(3).words;
    const auto f = [&](u32 i) { return std::bit_cast<float>(got[i]); };
    // The compare yields a single number, and the remaining three components must be filled with
    // zeros for the program to treat it as a four-component result.
    EXPECT_EQ((std::array{f(0), f(1), f(2), f(3)}), (std::array{1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(f(4), 0.0f);
    EXPECT_EQ(f(8), 1.0f);
}

TEST_F(ImageEmitterTest, StorageWritesAndReads) {
    const auto zero = [](u32, u32, u32, u32) { return 0u; };
    const u32 flat = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                              Device(R32_SFLOAT, VIEW_2D, 4, 4), {.storage = true});
    // The texels count up as y * 10 + x in plain integers, so a read of (2, 1) must give 12 with
    // no conversion to float.
    const u32 words = AddImage(9, DataFormat::Format32, NumberFormat::Uint,
                               Device(R32_UINT, VIEW_2D, 4, 4), {.storage = true, .atomic = true},
                               [](u32, u32, u32 y, u32 x) { return y * 10 + x; });
    const u32 lines = AddImage(12, DataFormat::Format32, NumberFormat::Float,
                               Device(R32_SFLOAT, VIEW_2D_ARRAY, 10, 1, 4),
                               {.is_array = true, .storage = true}, zero);
    const Value none{};
    const auto color = [&](float x) {
        return Value{
            Op(Opcode::CompositeConstructF32x4, {Value{x}, Value{0.0f}, Value{0.0f}, Value{1.0f}})};
    };
    // This write goes to texel (1, 2), and the read of the same image below uses (3, 1). The two
    // never touch the same texel, so the expected values do not depend on the order or visibility
    // of the accesses.
    Op(Opcode::ImageWrite, {Value{flat}, U2(1, 2), none, none, color(-3.5f)});
    // An integer image takes the colour's bits.
    Op(Opcode::ImageWrite,
       {Value{words}, U2(3, 0), none, none,
        Value{Op(Opcode::CompositeConstructF32x4,
                 {Value{Op(Opcode::BitCastF32U32, {Value{0xFFFFFFF0u}})}, Value{0.0f}, Value{0.0f},
                  Value{0.0f}})}});
    Op(Opcode::ImageWrite, {Value{lines}, U2(7, 2), none, none, color(42.0f)});
    Store(0, Value{Op(Opcode::ImageRead, {Value{words}, U2(2, 1), none, none})});
    // This device reads storage images only through a declared format: a float image that
    // no atomic reaches is read through its own.
    Store(1, Value{Op(Opcode::ImageRead, {Value{flat}, U2(3, 1), none, none})});
    const auto outcome = Go(2);
    // The result went through a float store, yet the word is the integer 12. Reads of integer
    // images hand over the bits, and the store writes them unchanged.
    EXPECT_EQ(outcome.words[0], 12u);
    EXPECT_EQ(outcome.words[4], Bits(Position(0, 0, 1, 3)));
    ASSERT_EQ(outcome.images.size(), 3u);
    EXPECT_EQ(WordAt(device_images[flat], outcome.images[flat], 0, 0, 2, 1), Bits(-3.5f));
    // The texel one row above the written one must keep its starting value of 11, which shows that
    // x and y were not swapped and nothing else was overwritten.
    EXPECT_EQ(WordAt(device_images[flat], outcome.images[flat], 0, 0, 1, 1), Bits(11.0f));
    EXPECT_EQ(WordAt(device_images[words], outcome.images[words], 0, 0, 0, 3), 0xFFFFFFF0u);
    EXPECT_EQ(WordAt(device_images[lines], outcome.images[lines], 0, 2, 0, 7), Bits(42.0f));
    EXPECT_EQ(WordAt(device_images[lines], outcome.images[lines], 0, 0, 0, 7), 0u);
}

TEST_F(ImageEmitterTest, AWriteWithALevelGoesToThatLevelsImageWithoutDeviceSupport) {
    // The profile is read when the module is built, so the flag has to be set before `Go`. With it
    // off, the level operand selects an element of the mip array instead of becoming an operand of
    // the write.
    profile.supports_image_load_store_lod = false;
    const u32 image = AddImage(9, DataFormat::Format32, NumberFormat::Uint,
                               Device(R32_UINT, VIEW_2D, 8, 8, 1, 3),
                               {.storage = true, .mip_array = true},
                               [](u32, u32, u32, u32) { return 0u; });
    const Value texel{Op(Opcode::CompositeConstructF32x4,
                         {Value{Op(Opcode::BitCastF32U32, {Value{77u}})}, Value{0.0f},
                          Value{0.0f}, Value{0.0f}})};
    ::Test::LogCapture log;
    // The level is loaded from the input buffer, so the module has to choose the image at run
    // time. The input 2 sends the value 77 to the last of the three levels.
    Op(Opcode::ImageWrite, {Value{image}, U2(1, 0), Input(0), Value{}, texel});
    const std::vector<u32> input{2, 0, 0, 0};
    const auto outcome = Go(1, input);
    EXPECT_EQ(log.Count("Fallback for ImageWrite with LOD"), 1u);
    ASSERT_EQ(outcome.images.size(), 1u);
    const auto& device = device_images[image];
    EXPECT_EQ(WordAt(device, outcome.images[0], 2, 0, 0, 1), 77u);
    // The same texel position in the other two levels must still be 0, so the write reached one
    // level and no more.
    EXPECT_EQ(WordAt(device, outcome.images[0], 0, 0, 0, 1), 0u);
    EXPECT_EQ(WordAt(device, outcome.images[0], 1, 0, 0, 1), 0u);

    // A level past the array's three elements writes nothing.
    for (const u32 level : {3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(level);
        Begin();
        const u32 past = AddImage(9, DataFormat::Format32, NumberFormat::Uint,
                                  Device(R32_UINT, VIEW_2D, 8, 8, 1, 3),
                                  {.storage = true, .mip_array = true},
                                  [](u32, u32, u32, u32) { return 0u; });
        const Value word{Op(Opcode::CompositeConstructF32x4,
                            {Value{Op(Opcode::BitCastF32U32, {Value{77u}})}, Value{0.0f},
                             Value{0.0f}, Value{0.0f}})};
        Op(Opcode::ImageWrite, {Value{past}, U2(1, 0), Input(0), Value{}, word});
        const auto written = Go(1, std::vector<u32>{level, 0, 0, 0});
        ASSERT_EQ(written.images.size(), 1u);
        // All three levels are checked because a wrong index could land in different places.
        // Clamping would write to level 2, and taking either number modulo 3 would write to level
        // 0.
        for (u32 l = 0; l < 3; ++l) {
            EXPECT_EQ(WordAt(device_images[past], written.images[0], l, 0, 0, 1), 0u) << l;
        }
    }

    // Without a mip array the fallback has no image to write to.
    Begin();
    // The device image has three levels but is declared as one plain image, so there are no
    // elements to choose from. The build then fails with an assertion that names the instruction
    // being emitted.
    const u32 plain = AddImage(9, DataFormat::Format32, NumberFormat::Uint,
                               Device(R32_UINT, VIEW_2D, 4, 4, 1, 3), {.storage = true});
    Op(Opcode::ImageWrite, {Value{plain}, U2(1, 0), Input(0), Value{}, texel});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Assertion Failed!\nwhile emitting ImageWrite");
}

// One atomic operation: `initial` fills the whole image, `value` is the operand, and `comparator`
// is used by the compare-and-swap alone. `returned` is what the shader receives, the texel before
// the operation, and `stored` is what the image holds afterwards. All are raw bits, whatever the
// type of the operation.
struct AtomicCase {
    Opcode op;
    u32 initial;
    u32 value;
    u32 comparator;
    u32 returned;
    u32 stored;
    NumberFormat number = NumberFormat::Uint;
};

TEST_F(ImageEmitterTest, AtomicsReturnTheOldTexelAndStoreTheirResult) {
    // 0xFFFFFFFD is -3 when signed and a huge number when unsigned, so it tells the two kinds of
    // minimum and maximum apart. The float cases with negative operands do the same for integer
    // comparison of the bits: -1 is 0xBF800000 and -2 is 0xC0000000, so an integer maximum would
    // choose -2, where the float maximum must keep -1.
    const AtomicCase cases[] = {
        {Opcode::ImageAtomicIAdd32, 40, 2, 0, 40, 42},
        {Opcode::ImageAtomicSMin32, 5, 0xFFFFFFFD, 0, 5, 0xFFFFFFFD},
        {Opcode::ImageAtomicUMin32, 5, 0xFFFFFFFD, 0, 5, 5},
        {Opcode::ImageAtomicSMax32, 5, 0xFFFFFFFD, 0, 5, 5},
        {Opcode::ImageAtomicUMax32, 5, 0xFFFFFFFD, 0, 5, 0xFFFFFFFD},
        {Opcode::ImageAtomicAnd32, 0xF0F0, 0xFF00, 0, 0xF0F0, 0xF000},
        {Opcode::ImageAtomicOr32, 0xF0F0, 0x000F, 0, 0xF0F0, 0xF0FF},
        {Opcode::ImageAtomicXor32, 0xF0F0, 0xFFFF, 0, 0xF0F0, 0x0F0F},
        {Opcode::ImageAtomicExchange32, 9, 3, 0, 9, 3},
        {Opcode::ImageAtomicCmpSwap32, 9, 3, 9, 9, 3},
        {Opcode::ImageAtomicCmpSwap32, 9, 3, 8, 9, 9},
        // Float maximum and minimum over the bit patterns.
        {Opcode::ImageAtomicFMax32, Bits(-1.0f), Bits(-2.0f), 0, Bits(-1.0f), Bits(-1.0f)},
        {Opcode::ImageAtomicFMax32, Bits(-1.0f), Bits(3.0f), 0, Bits(-1.0f), Bits(3.0f)},
        {Opcode::ImageAtomicFMax32, Bits(2.0f), Bits(1.5f), 0, Bits(2.0f), Bits(2.0f)},
        {Opcode::ImageAtomicFMin32, Bits(1.0f), Bits(-2.0f), 0, Bits(1.0f), Bits(-2.0f)},
        {Opcode::ImageAtomicFMin32, Bits(-1.0f), Bits(-2.0f), 0, Bits(-1.0f), Bits(-2.0f)},
        {Opcode::ImageAtomicFMin32, Bits(0.5f), Bits(0.25f), 0, Bits(0.5f), Bits(0.25f)},
        // A float image takes them as well: it is declared with unsigned texels, bound through
        // an R32_UINT view, and its reads still deliver the floats.
        {Opcode::ImageAtomicFMax32, Bits(-1.0f), Bits(3.0f), 0, Bits(-1.0f), Bits(3.0f),
         NumberFormat::Float},
        {Opcode::ImageAtomicFMin32, Bits(0.5f), Bits(-2.0f), 0, Bits(0.5f), Bits(-2.0f),
         NumberFormat::Float},
    };
    for (const AtomicCase& c : cases) {
        SCOPED_TRACE(std::string{NameOf(c.op)} + " " + std::to_string(c.initial) + " " +
                     std::to_string(c.value));
        Begin();
        const u32 image = AddImage(9, DataFormat::Format32, c.number,
                                   Device(R32_UINT, VIEW_2D, 2, 2), {.atomic = true},
                                   [&](u32, u32, u32, u32) { return c.initial; });
        // The float operations take and return float values. The operand is therefore cast from
        // the input word without conversion, and the result is cast back before being stored as a
        // word.
        const bool is_float = c.op == Opcode::ImageAtomicFMax32 || c.op == Opcode::ImageAtomicFMin32;
        Value value = Input(0);
        if (is_float) {
            value = Value{Op(Opcode::BitCastF32U32, {value})};
        }
        // The compare-and-swap takes the new value first and the comparator second. With 9 in the
        // texel, comparator 9 stores 3 and comparator 8 leaves the 9, and both return 9.
        Value result = c.op == Opcode::ImageAtomicCmpSwap32
                           ? Value{Op(c.op, {Value{image}, U2(1, 1), value, Input(1)})}
                           : Value{Op(c.op, {Value{image}, U2(1, 1), value})};
        if (is_float) {
            result = Value{Op(Opcode::BitCastU32F32, {result})};
        }
        StoreWord(0, result);
        // Reads texel (0, 1), which the atomic at (1, 1) does not touch. It must deliver the
        // starting bits even when a float image is declared with unsigned texels.
        Store(1, Value{Op(Opcode::ImageRead, {Value{image}, U2(0, 1), Value{}, Value{}})});
        const std::vector<u32> input{c.value, c.comparator, 0, 0};
        const auto outcome = Go(2, input);
        // The flag is set while the program is built, so it can be checked only after `Go`. It is
        // expected for the float images alone, whose declared texel type differs from their own
        // format.
        EXPECT_EQ(info.images[0].needs_r32_uint_view, c.number == NumberFormat::Float ? 1 : 0);
        EXPECT_EQ(outcome.words[0], c.returned);
        EXPECT_EQ(outcome.words[4], c.initial);
        ASSERT_EQ(outcome.images.size(), 1u);
        EXPECT_EQ(WordAt(device_images[0], outcome.images[0], 0, 0, 1, 1), c.stored);
        EXPECT_EQ(WordAt(device_images[0], outcome.images[0], 0, 0, 0, 1), c.initial);
    }
}

TEST_F(ImageEmitterTest, SignedImagesTakeAtomicsInTheirOwnType) {
    const u32 image = AddImage(9, DataFormat::Format32, NumberFormat::Sint,
                               Device(R32_SINT, VIEW_2D, 2, 2), {.atomic = true},
                               [](u32, u32, u32, u32) { return 5u; });
    // The operand is 0xFFFFFFFD, or -3. The signed minimum of 5 and -3 stores -3, where an
    // unsigned one would keep 5. The addition on the neighbouring texel wraps to 5 - 3 = 2, and
    // both return the old 5.
    StoreWord(0, Value{Op(Opcode::ImageAtomicSMin32, {Value{image}, U2(0, 0), Input(0)})});
    StoreWord(1, Value{Op(Opcode::ImageAtomicIAdd32, {Value{image}, U2(1, 0), Input(0)})});
    const std::vector<u32> input{0xFFFFFFFD, 0, 0, 0};
    const auto outcome = Go(2, input);
    EXPECT_EQ(outcome.words[0], 5u);
    EXPECT_EQ(outcome.words[4], 5u);
    EXPECT_EQ(WordAt(device_images[0], outcome.images[0], 0, 0, 0, 0), 0xFFFFFFFDu);
    EXPECT_EQ(WordAt(device_images[0], outcome.images[0], 0, 0, 0, 1), 2u);
}

/// The GPU's cube-face instructions: the major axis wins ties in the order z, y, x.
std::array<float, 4> CubeReference(float x, float y, float z) {
    const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    // The result is (face, s, t, twice the major coordinate). Testing z first with `>=` lets it
    // win every tie, and y then wins over x: (1, 1, 1) gives face 4 and (-2, 2, 0) gives face 2
    // with (-2, 0, 4). The strict `z < 0` puts the origin on face 4.
    if (az >= ax && az >= ay) {
        return {z < 0 ? 5.0f : 4.0f, z < 0 ? -x : x, -y, 2 * z};
    }
    if (ay >= ax) {
        return {y < 0 ? 3.0f : 2.0f, x, y < 0 ? -z : z, 2 * y};
    }
    return {x < 0 ? 1.0f : 0.0f, x < 0 ? z : -z, -y, 2 * x};
}

TEST_F(ImageEmitterTest, CubeFacesMatchTheReference) {
    // The points reach all six faces and include ties between two and three axes with both signs.
    // For the origin the reference's t is -0, which compares equal to 0, so the sign of a zero is
    // not tested.
    const std::array<std::array<float, 3>, 9> points{{
        {1, 1, 1},
        {-2, 2, 0},
        {-3, 2, 1},
        {0.5f, -4, 2},
        {0.25f, 0.5f, -0.75f},
        {-1, -1, 0.5f},
        {7, -2, 3},
        {-0.1f, 0.1f, -0.1f},
        {0, 0, 0},
    }};
    std::vector<u32> input;
    for (const auto& p : points) {
        for (float v : p) {
            input.push_back(Bits(v));
        }
    }
    for (u32 i = 0; i < points.size(); ++i) {
        // Point i starts at word 3i, so the y of point 2 is word 7. The coordinates are loaded
        // from the buffer because constants could be folded, and then the emitted arithmetic would
        // not run.
        const auto load = [&](u32 c) {
            return Value{Op(Opcode::LoadBufferF32, {Value{in}, Value{i * 3 + c}})};
        };
        const Value x = load(0), y = load(1), z = load(2);
        const Value parts[] = {
            Value{Op(Opcode::CubeFaceIndex, {x, y, z})},
            Value{Op(Opcode::CubeFaceCoordS, {x, y, z})},
            Value{Op(Opcode::CubeFaceCoordT, {x, y, z})},
            Value{Op(Opcode::CubeFaceMajorAxis, {x, y, z})},
        };
        Store(i, Value{Op(Opcode::CompositeConstructF32x4, {parts[0], parts[1], parts[2], parts[3]})});
    }
    const auto got = Go(points.size(), input).words;
    for (u32 i = 0; i < points.size(); ++i) {
        const auto want = CubeReference(points[i][0], points[i][1], points[i][2]);
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(std::bit_cast<float>(got[i * 4 + c]), want[c])
                << "point " << i << " component " << c;
        }
    }
}

/// Modules the device cannot run: checked by the validator and by their instructions.
class ImageModuleTest : public ImageEmitterTest {
protected:
    // Stops at the module's text and needs no device. A validator message is recorded as a
    // failure, but the text is still returned, so the checks on it also run and show what was
    // emitted.
    std::string Text() {
        const std::vector<u32> words = Build();
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        return ::Test::DisassembleSpirv(words);
    }

    /// A fragment stage with a 4x4 float image and a sampler; the handle of the pair.
    Value FragmentImage() {
        // The stage is changed after the fixture has set up its program and before the build,
        // which chooses between implicit and explicit level sampling by it.
        info.stage = Shader::HwStage::Fragment;
        info.l_stage = Shader::SwStage::Fragment;
        const u32 image = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                                   Device(R32_SFLOAT, VIEW_2D, 4, 4));
        return Value{image | (AddSampler() << 16)};
    }
};

TEST_F(ImageModuleTest, MultisampledImagesWrapSamplesAndReportOneLevel) {
    const u32 image = AddImage(14, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                               Device(37, VIEW_2D, 4, 4));
    // The sample number comes from the input buffer and may exceed the image's sample count. The
    // module takes it modulo the count it queries, so sample 5 of a four-sample image would read
    // sample 1.
    Store(0, Value{Op(Opcode::ImageRead, {Value{image}, U2(1, 1), Value{}, Input(0)})});
    Op(Opcode::StoreBufferU32x4,
       {Value{out}, Value{4u},
        Value{Op(Opcode::ImageQueryDimensions, {Value{image}, Value{0u}, Value{true}})}});
    const std::string text = Text();
    EXPECT_NE(text.find("OpImageQuerySamples"), std::string::npos);
    EXPECT_NE(text.find("OpUMod"), std::string::npos);
    EXPECT_NE(text.find(" Sample %"), std::string::npos) << text;
    EXPECT_EQ(text.find("OpImageQueryLevels"), std::string::npos);
    // The space and percent sign matter, as they keep `OpImageQuerySizeLod` from matching. A
    // multisampled image has no level to pass, so its size must come from the plain query.
    EXPECT_NE(text.find("OpImageQuerySize %"), std::string::npos);
}

TEST_F(ImageModuleTest, ASampleNumberOnASingleSampledFetchIsLoggedAndLeftOut) {
    const u32 image = AddImage(9, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                               Device(37, VIEW_2D, 4, 4));
    // A sample number on an image that is not multisampled must not reach the fetch, because a
    // Sample operand is valid on multisampled images alone. The message appears during the build,
    // so the capture is started before `Text` is called.
    Store(0, Value{Op(Opcode::ImageRead, {Value{image}, U2(1, 1), Value{}, Input(0)})});
    ::Test::LogCapture log;
    const std::string text = Text();
    EXPECT_EQ(log.Count("image is not MS but ms operand is provided"), 1u);
    EXPECT_EQ(text.find(" Sample %"), std::string::npos);
}

TEST_F(ImageModuleTest, LevelAndSampleOperandsWithTheOtherVendorsFeatures) {
    // These flags describe abilities that the running device may lack, so the test stops at
    // validation and inspects the instructions.
    profile.supports_image_load_store_lod = true;
    profile.supports_image_fp32_atomic_min_max = true;
    profile.supports_native_cube_calc = true;
    const u32 samples = AddImage(14, DataFormat::Format32, NumberFormat::Float,
                                 Device(R32_SFLOAT, VIEW_2D, 4, 4), {.storage = true});
    const u32 floats = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                                Device(R32_SFLOAT, VIEW_2D, 4, 4), {.atomic = true});
    const u32 levels = AddImage(9, DataFormat::Format32, NumberFormat::Float,
                                Device(R32_SFLOAT, VIEW_2D, 4, 4, 1, 2), {.storage = true});
    const Value color{Op(Opcode::CompositeConstructF32x4,
                         {Value{1.0f}, Value{2.0f}, Value{3.0f}, Value{4.0f}})};
    // A multisampled image has one level: its writes carry the sample alone; a single-sampled
    // image takes the level and no sample.
    Op(Opcode::ImageWrite, {Value{samples}, U2(1, 1), Input(0), Input(1), color});
    Op(Opcode::ImageWrite, {Value{levels}, U2(1, 1), Input(0), Input(1), color});
    Store(0, Value{Op(Opcode::ImageRead, {Value{levels}, U2(1, 1), Input(0), Value{}})});
    StoreWord(1, Value{Op(Opcode::BitCastU32F32,
                          {Value{Op(Opcode::ImageAtomicFMax32, {Value{floats}, U2(0, 0),
                                                                Value{1.5f}})}})});
    StoreWord(2, Value{Op(Opcode::BitCastU32F32,
                          {Value{Op(Opcode::CubeFaceIndex, {Value{1.0f}, Value{2.0f},
                                                            Value{3.0f}})}})});
    const std::string text = Text();
    // Captures the operand mask of each write in module order. A write with both operands would
    // show `Lod|Sample`, which the pattern also accepts, so that mistake appears as a wrong mask
    // and not as a missing match.
    const std::regex write{"OpImageWrite %[0-9]+ %[0-9]+ %[0-9]+ ([A-Za-z|]+) %"};
    std::vector<std::string> masks;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), write);
         it != std::sregex_iterator(); ++it) {
        masks.push_back((*it)[1].str());
    }
    EXPECT_EQ(masks, (std::vector<std::string>{"Sample", "Lod"})) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex{"OpImageRead %f32vec4_id %[0-9]+ %[0-9]+ Lod %"}));
    EXPECT_NE(text.find("OpAtomicFMaxEXT"), std::string::npos);
    EXPECT_NE(text.find("CubeFaceIndexAMD"), std::string::npos);
}

TEST_F(ImageModuleTest, ImplicitLevelsInFragmentShadersAndTheQueriedLevel) {
    const Value h = FragmentImage();
    // The third operand is the bias. Here the implicit sample must stay implicit and carry it,
    // whereas the compute programs above turn such a sample into one at level 0.
    Store(0, Value{Op(Opcode::ImageSampleImplicitLod,
                      {h, F2(0.5f, 0.5f), Value{0.5f}, Value{}, Value{}})});
    Store(1, Value{Op(Opcode::ImageQueryLod, {h, F2(0.5f, 0.5f)})});
    const std::string text = Text();
    EXPECT_NE(text.find("OpImageSampleImplicitLod %f32vec4_id"), std::string::npos);
    EXPECT_NE(text.find(" Bias %"), std::string::npos);
    // The queried level and level of detail, widened to the program's four components.
    EXPECT_NE(text.find("OpImageQueryLod %f32vec2_id"), std::string::npos);
}

TEST_F(ImageModuleTest, BrokenHandlesAndStorageMisusesAreReports) {
    const u32 image = AddImage(9, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                               Device(37, VIEW_2D, 4, 4), {.storage = true});
    AddSampler();
    // The program has one image, index 0, so handle 5 points past the list and must be reported by
    // its number.
    Op(Opcode::ImageRead, {Value{5u}, U2(0, 0), Value{}, Value{}});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nImage 5 has no definition");
    Begin();
    AddImage(9, DataFormat::Format8_8_8_8, NumberFormat::Unorm, Device(37, VIEW_2D, 4, 4),
             {.storage = true});
    AddSampler();
    // `image` is still right after a `Begin`, because it is the plain index 0 and the first image
    // added again gets that index. The handle also names sampler 0, since its upper bits are zero.
    Op(Opcode::ImageSampleExplicitLod, {Value{image}, F2(0, 0), Value{0.0f}, Value{}});
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Unreachable code!\nImage 0 is a storage image and cannot be sampled");
    Begin();
    AddImage(9, DataFormat::Format8_8_8_8, NumberFormat::Unorm, Device(37, VIEW_2D, 4, 4),
             {.storage = true});
    // A constant level other than 0 cannot be honoured on this profile, which has no level operand
    // for storage reads, so the build reports it and does not read level 0 in its place.
    Op(Opcode::ImageRead, {Value{image}, U2(0, 0), Value{1u}, Value{}});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nUnsupported ImageRead with Lod");
    // Level 0 is the storage view's own level: no operand is needed.
    Begin();
    AddImage(9, DataFormat::Format8_8_8_8, NumberFormat::Unorm, Device(37, VIEW_2D, 4, 4),
             {.storage = true});
    Store(0, Value{Op(Opcode::ImageRead, {Value{image}, U2(0, 0), Value{0u}, Value{}})});
    Op(Opcode::ImageWrite, {Value{image}, U2(0, 0), Value{0u}, Value{}, F4(1, 2, 3, 4)});
    // `ReportOf` returns `<no report>` when the callable finishes normally, so this checks that
    // the build succeeds and that the module passes the validator.
    EXPECT_EQ(ReportOf([&] { EXPECT_EQ(::Test::ValidateSpirv(Build()), ""); }), "<no report>");
    Begin();
    AddImage(9, DataFormat::Format32, NumberFormat::Float, Device(R32_SFLOAT, VIEW_2D, 4, 4),
             {.atomic = true});
    // An integer addition on float texels has no meaning as bits and is refused. Float maximum and
    // minimum on such images are accepted, as the atomics test shows.
    Op(Opcode::ImageAtomicIAdd32, {Value{image}, U2(0, 0), Value{1u}});
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Unreachable code!\nInteger atomic on an image with float texels");
}

/// A fragment stage that samples a 2D image at its interpolated coordinates with an implicit
/// level, drawn as one triangle over a 16x16 target: the coordinates step 1/16 per pixel.
class ImplicitLevelDrawTest : public ::testing::Test {
protected:
    // One shader stage with its own program, block and runtime data. `info` must stay ahead of
    // `program`, since members are initialised in the order they are declared and the program is
    // built from the info. The block comes from the fixture's pools and is not owned here.
    struct Stage {
        Shader::Info info;
        Program program{info};
        Block* block = nullptr;
        Shader::RuntimeInfo runtime{};
        Inst* Op(Opcode op, std::initializer_list<Value> args) {
            return block->PrependNewInst(block->end(), op, args);
        }
    };

    ImplicitLevelDrawTest() {
        if (::Test::Lavapipe* gpu = ::Test::Lavapipe::Get()) {
            profile = gpu->Profile();
        }
        // Both stages get the simplest structure, one block followed by a return. The code below
        // appends the vertex stage's instructions once, while `Draw` gives the fragment stage a
        // new block each time.
        for (Stage* stage : {&vs, &fs}) {
            stage->block = pools.block_pool.Create(pools.inst_pool);
            stage->program.blocks.push_back(stage->block);
            stage->program.syntax_list = BlockAndReturn(stage->block);
        }
        // The vertex stage: (position, coordinates) of each corner from the storage buffer.
        vs.info.l_stage = vs.runtime.l_stage = Shader::SwStage::Vertex;
        vs.info.stage = vs.runtime.stage = Shader::HwStage::Vertex;
        vs.info.stores[static_cast<u32>(Attribute::Position0)] = 0xF;
        vs.info.stores[static_cast<u32>(Attribute::Param0)] = 0xF;
        Shader::BufferResource buffer{};
        buffer.source = Shader::SharpSource::Null;
        buffer.used_types = static_cast<u32>(Type::F32);
        vs.info.buffers.push_back(buffer);
        // A corner takes eight floats in the buffer, so vertex n starts at word 8n. The loop sends
        // the first four to the position and the other four to the first parameter: the u of
        // vertex 1 is word 12.
        Inst* const base = vs.Op(
            Opcode::IMul32,
            {Value{vs.Op(Opcode::GetAttributeU32, {Value{Attribute::VertexId}, Value{0u}})},
             Value{8u}});
        for (u32 c = 0; c < 8; ++c) {
            Inst* const value = vs.Op(Opcode::LoadBufferF32,
                                      {Value{0u}, Value{vs.Op(Opcode::IAdd32, {Value{base}, Value{c}})}});
            vs.Op(Opcode::SetAttribute,
                  {Value{c < 4 ? Attribute::Position0 : Attribute::Param0}, Value{value},
                   Value{c % 4}});
        }
        // The fragment stage: image 0 with sampler 0, a 32x32 image of three levels.
        fs.info.l_stage = fs.runtime.l_stage = Shader::SwStage::Fragment;
        fs.info.stage = fs.runtime.stage = Shader::HwStage::Fragment;
        fs.info.stores[static_cast<u32>(Attribute::RenderTarget0)] = 0xF;
        fs.runtime.fragment.num_inputs = 1;
        fs.runtime.fragment.inputs[0] = {0, 0, 0, 0};
        // A single descriptor at the start of the buffer, in the layout `AddImage` uses: 31 in
        // both size fields for 32x32, type 9 and last level 2. It has to agree with the device
        // image that `Draw` creates.
        fs.info.user_data[0].flat_user_data = {
            0, (4u << 20) | (7u << 26), 31 | (31u << 14), (9u << 28) | (2u << 16), 0, 0, 0, 0};
        Shader::ImageResource image{};
        image.source = Shader::SharpSource::UserData;
        fs.info.images.push_back(image);
        fs.info.samplers.push_back(Shader::SamplerResource{});
    }

    /// The red channel of the target's first pixel after sampling with `bias`.
    u8 Draw(Value bias) {
        // A fresh block lets the test draw several times: appending to the old one would keep the
        // instructions of the previous bias. The program's block list and the first node of its
        // syntax list both refer to the block, so both must be replaced.
        fs.block = pools.block_pool.Create(pools.inst_pool);
        fs.program.blocks = {fs.block};
        fs.program.syntax_list[0].data.block = fs.block;
        const Value u{fs.Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{0u}, Value{0u}})};
        const Value v{fs.Op(Opcode::GetAttribute, {Value{Attribute::Param0}, Value{1u}, Value{0u}})};
        const Value coords{fs.Op(Opcode::CompositeConstructF32x2, {u, v})};
        const Value texel{fs.Op(Opcode::ImageSampleImplicitLod,
                                {Value{0u}, coords, bias, Value{}, Value{}})};
        for (u32 c = 0; c < 4; ++c) {
            fs.Op(Opcode::SetAttribute,
                  {Value{Attribute::RenderTarget0},
                   Value{fs.Op(Opcode::CompositeExtractF32x4, {texel, Value{c}})}, Value{c}});
        }
        Shader::SetCurrentUserDataSlot(0);
        // Both modules share one set of counters and are built in the order vertex, fragment. The
        // fragment's image and sampler therefore get binding numbers after the vertex buffer, and
        // swapping the two builds would change them.
        Shader::Backend::Bindings bindings;
        const auto vertex = Shader::Backend::SPIRV::BuildModule(profile, vs.runtime, vs.program, bindings);
        const auto fragment = Shader::Backend::SPIRV::BuildModule(profile, fs.runtime, fs.program, bindings);
        EXPECT_EQ(::Test::ValidateSpirv(vertex), "");
        EXPECT_EQ(::Test::ValidateSpirv(fragment), "");
        // One triangle over the whole target; coordinates 0 to 1 across it.
        const std::vector<float> corners{-1, -1, 0.5f, 1, 0, 0, 0, 1,  //
                                         3,  -1, 0.5f, 1, 2, 0, 0, 1,  //
                                         -1, 3,  0.5f, 1, 0, 2, 0, 1};
        std::vector<u8> storage(corners.size() * 4);
        std::memcpy(storage.data(), corners.data(), storage.size());
        ::Test::Lavapipe::Image image;
        image.format = R32_SFLOAT;
        image.width = 32;
        image.height = 32;
        image.levels = 3;
        // Every level has a single value throughout, so the colour reveals which level was sampled
        // and the exact position or filtering within it does not matter.
        const std::vector<u8> data = Fill(image, [](u32 level, u32, u32, u32) {
            return Bits(0.25f * static_cast<float>(level + 1));
        });
        image.data = data;
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        if (gpu == nullptr) {
            ADD_FAILURE() << ::Test::Lavapipe::Unavailable();
            return 0;
        }
        ::Test::Lavapipe::Draw draw;
        draw.vertex = vertex;
        draw.fragment = fragment;
        draw.storage = storage;
        draw.images = {image};
        draw.samplers = {::Test::Lavapipe::Sampler{}};
        const auto result = gpu->RunDraw(draw);
        EXPECT_TRUE(result.ok) << result.messages;
        // An empty output gives 0, a value that none of the cases expects.
        return result.output.empty() ? 0 : result.output[0];
    }

    // The pools are declared before the stages, so they are destroyed after them and the blocks
    // the programs point to last long enough.
    Shader::TranslatorPools pools;
    Shader::Profile profile;
    Stage vs;
    Stage fs;
};

// Coordinates step 1/16 per pixel over a 32-texel image, which is two texels a pixel and so level
// log2(2) = 1. A bias of -1 selects level 0 and +1 selects level 2. The first pixel's red is the
// stored value times 255, rounded: 0.5 gives 127.5 and then 128.
TEST_F(ImplicitLevelDrawTest, TwoTexelsAPixelSampleLevelOneAndTheBiasMovesIt) {
    // Level n holds 0.25 (n + 1): 64, 128 and 191 in the target.
    const std::pair<Value, u8> cases[] = {
        {Value{}, 128}, {Value{-1.0f}, 64}, {Value{1.0f}, 191}};
    for (const auto& [bias, red] : cases) {
        EXPECT_EQ(Draw(bias), red) << (bias.IsEmpty() ? 0.0f : bias.F32());
    }
}

TEST_F(ImageModuleTest, TheUpscalerBiasJoinsFragmentImplicitSamplesOnly) {
    ::Test::ScopedEnv bias{"VANTOR_DLSS_LOD_BIAS", "on"};
    // The switch's value is cached, so the cache is emptied after the variable is set; a value
    // read earlier in the process would otherwise still count.
    Common::ClearEnvSwitchCache();
    // Clears the cache again however the test ends, including an early return from an assertion.
    // It is declared after the variable's guard and so is destroyed first; the cache is then empty
    // when the variable is restored, and the next reader sees the restored value.
    struct Forget {
        ~Forget() { Common::ClearEnvSwitchCache(); }
    } forget;
    ASSERT_TRUE(Shader::DlssLodBiasEnabled());
    const Value h = FragmentImage();
    Store(0, Value{Op(Opcode::ImageSampleImplicitLod,
                      {h, F2(0.5f, 0.5f), Value{0.5f}, Value{}, Value{}})});
    Store(1, Value{Op(Opcode::ImageSampleImplicitLod,
                      {h, F2(0.5f, 0.5f), Value{}, Value{}, Value{}})});
    Store(2, Value{Op(Opcode::ImageSampleDrefImplicitLod,
                      {h, F2(0.5f, 0.5f), Value{0.5f}, Value{0.25f}, Value{}, Value{}})});
    const std::vector<u32> words = Build();
    const std::string text = ::Test::DisassembleSpirv(words);
    SCOPED_TRACE(text);
    EXPECT_TRUE(::Test::ValidateSpirv(words).empty());
    // Each implicit sample loads push-block member 8; the first adds it to its bias, the
    // second takes it as its bias; the compare keeps its own.
    const std::regex member{"(%[0-9]+) = OpAccessChain %_ptr_PushConstant_f32_id "
                            "%push_data %u32_id_8\n *(%[0-9]+) = OpLoad %f32_id \\1\n"};
    // Holds the ids of the loaded values in module order. The back-reference in the pattern ties
    // each load to the access just before it, so a load through another pointer is not counted.
    std::vector<std::string> extras;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), member);
         it != std::sregex_iterator(); ++it) {
        extras.push_back((*it)[2].str());
    }
    // Three samples are emitted but two loads are expected, since the depth compare must not take
    // the extra bias. The size is asserted because the checks below index both entries.
    ASSERT_EQ(extras.size(), 2u) << "member 8 not loaded once per implicit sample";
    std::smatch sum;
    // The id of the sum is captured and then looked for as the Bias operand, so it is not enough
    // that the addition exists. The line break after the id prevents `%12` from matching the start
    // of `%123`.
    EXPECT_TRUE(std::regex_search(
                    text, sum,
                    std::regex{"(%[0-9]+) = OpFAdd %f32_id %f32_id_0_5 " + extras[0] + "\n"}) &&
                text.find("Bias " + sum[1].str() + "\n") != std::string::npos)
        << "the bias and the member are not added";
    EXPECT_NE(text.find("Bias " + extras[1] + "\n"), std::string::npos)
        << "the member is not the bias of the sample without one";
    // The compare has reference 0.5 and bias 0.25, two different constants, so a swap of the
    // operands would show. The bias must appear as that constant itself and not as a sum.
    EXPECT_TRUE(std::regex_search(text, std::regex{"OpImageSampleDrefImplicitLod %f32_id "
                                                   "%[0-9]+ %[0-9]+ %f32_id_0_5 Bias "
                                                   "%f32_id_0_25\n"}))
        << "the compare's bias changed";
}

// The comparison is exact: case, a trailing space or a line break is enough to leave the switch
// off, as is an unset variable.
TEST(DlssLodBiasSwitch, OnlyTheExactWordTurnsItOn) {
    // Declared outside the loop, so it clears the cache after the last iteration's variable has
    // been restored.
    struct Forget {
        ~Forget() { Common::ClearEnvSwitchCache(); }
    } forget;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"on", true},     {"ON", false}, {"On", false},  {"on\n", false}, {"on ", false},
        {"1", false},     {"yes", false}, {"", false},   {std::nullopt, false},
    };
    for (const auto& [value, on] : cases) {
        ::Test::ScopedEnv env{"VANTOR_DLSS_LOD_BIAS", value};
        // Without this the first case's answer would be kept, and the later values would never be
        // read.
        Common::ClearEnvSwitchCache();
        EXPECT_EQ(Shader::DlssLodBiasEnabled(), on) << '"' << value.value_or("unset") << '"';
    }
}

} // namespace
} // namespace Test::IR
