#pragma once

// Number conversions of values read or written through typed formats (vertex and buffer
// formats, render-target exports): which conversion a format pair needs, and the IR that
// applies it after a read or before a write.

#include "common/types.h"
#include "shader_translator/ir/ir_emitter.h"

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
