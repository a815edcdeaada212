// The pack emitters against the CPU device's own format conversion: the same floats packed
// by a shader and cleared into an image of the matching format give the same bits. The
// device converts to small floats by truncation and flushes their denormals, where the
// packs round to nearest (large finite values become infinity) and keep denormals; the
// float tables hold values both ways agree on, and the rounding itself is checked against
// fixed bits in the composite emitter tests. The float minimum and maximum atomics built on
// integer atomics are checked against the device's native ones.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

constexpr u32 R16G16_SNORM = 78;
constexpr u32 R16G16_UNORM = 77;
constexpr u32 R16G16_SFLOAT = 83;
constexpr u32 A2B10G10R10_UNORM = 64;
constexpr u32 A2B10G10R10_SNORM = 65;
constexpr u32 B10G11R11_UFLOAT = 122;
constexpr u32 R8G8B8A8_UNORM = 37;
constexpr u32 R8G8B8A8_SNORM = 38;

using Colour = std::array<float, 4>;

class DeviceConversionTest : public ComputeProgramTest {
protected:
    /// Each colour's first `width` components packed by `op`, one word per colour.
    std::vector<u32> Pack(Opcode op, u32 width, std::span<const Colour> colours) {
        Reset();
        info.uses_pack_10_11_11 = 1;
        const u32 in = AddBuffer(Type::F32, false);
        const u32 out = AddBuffer(Type::U32, true);
        static constexpr Opcode loads[] = {Opcode::LoadBufferF32x2, Opcode::LoadBufferF32x3,
                                           Opcode::LoadBufferF32x4};
        std::vector<u32> input;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const u32 index = static_cast<u32>(i);
            Inst* const vec = block->PrependNewInst(block->end(), loads[width - 2],
                                                    {Value{in}, Value{index * 4}});
            Inst* const packed = block->PrependNewInst(block->end(), op, {Value{vec}});
            block->PrependNewInst(block->end(), Opcode::StoreBufferU32,
                                  {Value{out}, Value{index}, Value{packed}});
            for (const float c : colours[i]) {
                input.push_back(std::bit_cast<u32>(c));
            }
        }
        return Run(input, colours.size());
    }

    /// The device's bits for each colour in a 32-bit format.
    std::vector<u32> Device(u32 format, std::span<const Colour> colours) {
        Lavapipe* gpu = Lavapipe::Get();
        EXPECT_NE(gpu, nullptr) << Lavapipe::Unavailable();
        if (!gpu) {
            return {};
        }
        const auto result = gpu->RunClear(format, 4, colours);
        EXPECT_TRUE(result.ok) << result.messages;
        std::vector<u32> words(colours.size());
        if (result.output.size() >= words.size() * 4) {
            std::memcpy(words.data(), result.output.data(), words.size() * 4);
        }
        return words;
    }

    void ExpectSame(Opcode op, u32 width, u32 format, std::span<const Colour> colours,
                    u32 mask = 0xFFFFFFFF) {
        const std::vector<u32> ours = Pack(op, width, colours);
        const std::vector<u32> device = Device(format, colours);
        ASSERT_EQ(ours.size(), colours.size());
        ASSERT_EQ(device.size(), colours.size());
        for (std::size_t i = 0; i < colours.size(); ++i) {
            const Colour& c = colours[i];
            EXPECT_EQ(ours[i] & mask, device[i] & mask)
                << std::hex << "colour " << i << " (" << c[0] << ", " << c[1] << ", " << c[2]
                << ", " << c[3] << ")";
        }
    }
};

TEST_F(DeviceConversionTest, SmallFloatPackMatchesTheDevicesFormat) {
    const Colour colours[] = {
        {0.0f, 1.0f, 0.5f, 0},
        {-0.0f, -1.0f, -100.0f, 0},
        {65024.0f, 64512.0f, 2.0f, 0},                              // the largest finite
        {std::ldexp(1.0f, -14), std::ldexp(1.0f, -14), std::ldexp(1.0f, -14), 0}, // smallest normal
        {inf, inf, inf, 0},
        {nan, nan, nan, 0},
        {3.25f, 0.15625f, 1216.0f, 0},
    };
    ExpectSame(Opcode::PackUfloat10_11_11, 3, B10G11R11_UFLOAT, colours);
}

TEST_F(DeviceConversionTest, TenBitNormalisedPacksMatchTheDevicesFormats) {
    const Colour unorm[] = {
        {0.0f, 1.0f, 0.25f, 1.0f},  {-1.0f, 2.0f, 0.75f, 0.0f}, {0.3f, 0.6f, 0.9f, 0.34f},
        {1e10f, -1e10f, 0.1f, 0.67f}, {inf, -inf, 0.001f, 2.0f},
    };
    ExpectSame(Opcode::PackUnorm2_10_10_10, 4, A2B10G10R10_UNORM, unorm);
    const Colour snorm[] = {
        {0.0f, 1.0f, -1.0f, 1.0f},  {-2.0f, 2.0f, 0.3f, -1.0f}, {-0.3f, 0.6f, -0.9f, 0.0f},
        {1e10f, -1e10f, -0.001f, -5.0f}, {inf, -inf, 0.999f, 0.4f},
    };
    ExpectSame(Opcode::PackSnorm2_10_10_10, 4, A2B10G10R10_SNORM, snorm);
}

TEST_F(DeviceConversionTest, SixteenAndEightBitPacksMatchTheDevicesFormats) {
    const Colour half[] = {
        {0.0f, -0.0f, 0, 0},   {1.0f, -1.0f, 0, 0},      {65504.0f, -65504.0f, 0, 0},
        {inf, -inf, 0, 0},     {nan, 0.5f, 0, 0},        {3.140625f, 0.0009765625f, 0, 0},
        {std::ldexp(1.0f, -24), std::ldexp(1.0f, -14), 0, 0},
    };
    ExpectSame(Opcode::PackHalf2x16, 2, R16G16_SFLOAT, half);
    const Colour norm[] = {
        {0.0f, 1.0f, 0, 0}, {-1.0f, 2.0f, 0, 0}, {-2.0f, 0.4f, 0, 0},
        {1e10f, -1e10f, 0, 0}, {inf, -inf, 0, 0}, {-0.3f, 0.999f, 0, 0},
    };
    ExpectSame(Opcode::PackSnorm2x16, 2, R16G16_SNORM, norm);
    ExpectSame(Opcode::PackUnorm2x16, 2, R16G16_UNORM, norm);
    const Colour four[] = {
        {0.0f, 1.0f, -1.0f, 0.3f}, {2.0f, -2.0f, 0.6f, -0.6f}, {inf, -inf, 1e10f, 0.1f},
    };
    ExpectSame(Opcode::PackUnorm4x8, 4, R8G8B8A8_UNORM, four);
    ExpectSame(Opcode::PackSnorm4x8, 4, R8G8B8A8_SNORM, four);
}

/// The float minimum and maximum buffer atomics built on integer atomics (the sign-split
/// path) against the device's native float atomics, on the same operands.
class FloatAtomicPathsTest : public ComputeProgramTest {
protected:
    /// Element i of the target starts as initial[i] and takes op with operand[i]; the output
    /// holds the old values, then the stored ones.
    std::vector<u32> Run(Opcode op, bool native, std::span<const float> initial,
                         std::span<const float> operand) {
        Reset();
        profile.supports_buffer_fp32_atomic_min_max = native;
        info.uses_buffer_float_min_max = 1;
        const u32 target = AddBuffer(Type::U32 | Type::F32, true);
        const u32 out = AddBuffer(Type::U32 | Type::F32, true);
        const u32 n = static_cast<u32>(initial.size());
        std::vector<u32> input;
        for (const float v : initial) {
            input.push_back(std::bit_cast<u32>(v));
        }
        for (const float v : operand) {
            input.push_back(std::bit_cast<u32>(v));
        }
        const auto at_end = [&](Opcode code, std::initializer_list<Value> args) {
            return block->PrependNewInst(block->end(), code, args);
        };
        for (u32 i = 0; i < n; ++i) {
            Inst* const value = at_end(Opcode::LoadBufferF32, {Value{target}, Value{n + i}});
            Inst* const old = at_end(op, {Value{target}, Value{i}, Value{value}});
            at_end(Opcode::StoreBufferU32,
                   {Value{out}, Value{i}, Value{at_end(Opcode::BitCastU32F32, {Value{old}})}});
        }
        for (u32 i = 0; i < n; ++i) {
            Inst* const stored = at_end(Opcode::LoadBufferU32, {Value{target}, Value{i}});
            at_end(Opcode::StoreBufferU32, {Value{out}, Value{n + i}, Value{stored}});
        }
        return ComputeProgramTest::Run(input, 2 * n);
    }
};

TEST_F(FloatAtomicPathsTest, IntegerFallbackMatchesTheNativeAtomics) {
    Lavapipe* gpu = Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << Lavapipe::Unavailable();
    if (!gpu->HasNativeFloatMinMax()) {
        GTEST_SKIP() << "the CPU device has no native float minimum and maximum buffer atomics";
    }
    // Every sign pairing, equal values, zeros against non-zeros, infinities and denormals.
    // Zeros of opposite signs stay out: the integer path orders -0 below +0, which the native
    // atomics need not do (this device keeps the old zero).
    const float initial[] = {1.0f,  -1.0f, 2.0f,  -2.0f, 3.5f,  -3.5f, 0.0f,  -0.0f,
                             5.0f,  -inf,  inf,   1e30f, -1e-40f, 1e-40f, 7.0f, -7.0f};
    const float operand[] = {-1.0f, 1.0f,  3.0f,  -3.0f, 3.5f,  -3.5f, 2.0f,  -2.0f,
                             0.0f,  5.0f,  -5.0f, inf,   1e-40f, -1e-40f, -inf, inf};
    for (const Opcode op : {Opcode::BufferAtomicFMin32, Opcode::BufferAtomicFMax32}) {
        SCOPED_TRACE(NameOf(op));
        const std::vector<u32> fallback = Run(op, false, initial, operand);
        const std::vector<u32> native = Run(op, true, initial, operand);
        ASSERT_EQ(fallback.size(), native.size());
        for (std::size_t i = 0; i < fallback.size(); ++i) {
            const std::size_t pair = i % std::size(initial);
            EXPECT_EQ(fallback[i], native[i])
                << std::hex << (i < std::size(initial) ? "old" : "stored") << " of "
                << initial[pair] << " and " << operand[pair];
        }
    }
}

} // namespace
} // namespace Test::IR
