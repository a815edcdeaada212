#pragma once

// Number conversions of values read or written through typed formats (vertex and buffer
// formats, render-target exports): which conversion a format pair needs, and the IR that
// applies it after a read or before a write.

#include "common/types.h"
#include "shader_translator/ir/ir_emitter.h"
#include <array>
#include <utility>

namespace AmdGpu {

/// What a value read through a format needs after the read (or, inverted, before a write).
enum class NumberConversion : u32 {
    None = 0,
    UintToFloat = 1,
    SintToFloat = 2,
    UnitToSigned = 3,
    SnormNz8 = 4,
    SnormNz16 = 5,
    Uint32ToUnit = 6,
    SrgbToLinear = 7,
};

} // namespace AmdGpu

namespace Shader::IR {

/// Destination selectors (x, y, z, w) adjusted to how the host format of a data format stores
/// its channels: the one-channel formats 1, 2 and 4 read w from x, 7, 16 and 17 swap x and z, 8
/// reverses the order and 19 rotates it. Works for buffers too (their data formats are 4 bits).
constexpr std::array<u32, 4> AdjustDestinationSelectors(u32 data_format,
                                                        std::array<u32, 4> selectors) {
    switch (data_format) {
    case 1:
    case 2:
    case 4:
        for (u32& selector : selectors) {
            selector = selector == 7 ? 4 : selector;
        }
        return selectors;
    case 7:
    case 16:
    case 17:
        std::swap(selectors[0], selectors[2]);
        return selectors;
    case 8:
        return {selectors[3], selectors[2], selectors[1], selectors[0]};
    case 19:
        return {selectors[1], selectors[2], selectors[3], selectors[0]};
    default:
        return selectors;
    }
}

/// The conversion a read through (data format, number format) needs. Snorm-without-zero of a
/// data format that has no 8- or 16-bit components is an assertion report.
AmdGpu::NumberConversion MapNumberConversion(u32 data_format, u32 num_format);

/// The conversion applied to one value read through a format.
F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);
/// The same on each of four components.
F32x4 ApplyReadNumberConversionVec4(IREmitter& ir, const F32x4& value,
                                    AmdGpu::NumberConversion conversion);
/// The sRGB transfer curve undone.
F32 SrgbToLinear(IREmitter& ir, const F32& value);

/// The inverse conversion applied to a value before it is written through a format; sRGB has
/// none (an unreachable report).
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion);

} // namespace Shader::IR
