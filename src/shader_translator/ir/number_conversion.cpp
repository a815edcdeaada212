#include "shader_translator/ir/number_conversion.h"

#include "common/assert.h"
#include <array>
#include <bit>

namespace Shader::IR {

AmdGpu::NumberConversion MapNumberConversion(u32 data_format, u32 num_format) {
    using AmdGpu::NumberConversion;
    switch (num_format) {
    case 0: // unorm
        return data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14
                   ? NumberConversion::Uint32ToUnit
                   : NumberConversion::None;
    case 2: // uscaled
        return NumberConversion::UintToFloat;
    case 3: // sscaled
        return NumberConversion::SintToFloat;
    case 6: // snorm without zero
        if (data_format == 1 || data_format == 3 || data_format == 10) {
            return NumberConversion::SnormNz8;
        }
        if (data_format == 2 || data_format == 5 || data_format == 12) {
            return NumberConversion::SnormNz16;
        }
        UNREACHABLE_MSG("data_fmt = {}", data_format);
    default:
        return NumberConversion::None;
    }
}

F32 SrgbToLinear(IREmitter& ir, const F32& x) {
    const F32 threshold = ir.Imm32(std::bit_cast<f32>(0x3D25AEE6u)); // 0.04045
    const F32 offset = ir.Imm32(std::bit_cast<f32>(0x3D6147AEu));    // 0.055
    const F32 scale = ir.Imm32(std::bit_cast<f32>(0x3F72A76Fu));     // 1 / 1.055
    const F32 gamma = ir.Imm32(std::bit_cast<f32>(0x4019999Au));     // 2.4
    const F32 linear = ir.Imm32(std::bit_cast<f32>(0x3D9E8391u));    // 1 / 12.92
    const F32 curve = ir.FPPow(F32{ir.FPMul(F32{ir.FPAdd(x, offset)}, scale)}, gamma);
    return F32{ir.Select(ir.FPGreaterThan(x, threshold), curve, F32{ir.FPMul(x, linear)})};
}

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                              AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    const auto snorm_nz = [&](f32 range) {
        const U32 bits = ir.BitCastU32F32(value);
        const U32 odd{ir.IAdd(ir.IMul(bits, ir.Imm32(2u)), ir.Imm32(1u))};
        return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(range))};
    };
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToFloat:
        return F32{ir.ConvertUToF(32, 32, ir.BitCastU32F32(value))};
    case NumberConversion::SintToFloat:
        return F32{ir.ConvertSToF(32, 32, ir.BitCastU32F32(value))};
    case NumberConversion::UnitToSigned:
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::SnormNz8:
        return snorm_nz(255.0f);
    case NumberConversion::SnormNz16:
        return snorm_nz(65535.0f);
    case NumberConversion::Uint32ToUnit:
        return F32{
            ir.FPDiv(ir.ConvertUToF(32, 32, ir.BitCastU32F32(value)), ir.Imm32(4294967296.0f))};
    case NumberConversion::SrgbToLinear:
        return SrgbToLinear(ir, value);
    default:
        UNREACHABLE();
    }
}

F32x4 ApplyReadNumberConversionVec4(IREmitter& ir, const F32x4& value,
                                    AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    std::array<Value, 4> components;
    for (u32 c = 0; c < 4; ++c) {
        components[c] =
            ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, c)}, conversion);
    }
    return F32x4{ir.CompositeConstruct(components)};
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    const auto snorm = [&](f32 scale) {
        const F32 clamped = ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f));
        const F32 scaled = ir.FPMul(clamped, ir.Imm32(scale));
        const F32 halved = ir.FPDiv(ir.FPSub(scaled, ir.Imm32(1.0f)), ir.Imm32(2.0f));
        return ir.BitCastF32U32(U32{ir.ConvertFToS(32, halved)});
    };
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToFloat:
        return ir.BitCastF32U32(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SintToFloat:
        return ir.BitCastF32U32(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnitToSigned:
        return ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f));
    case NumberConversion::SnormNz8:
        return snorm(255.0f);
    case NumberConversion::SnormNz16:
        return snorm(65535.0f);
    case NumberConversion::Uint32ToUnit: {
        // The full unit maps to the largest 32-bit value. 4294967295.0 is 2^32 as a single
        // float, whose conversion leaves the range, so 1.0 picks the top value itself.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(4294967295.0f))};
        const U32 converted{ir.ConvertFToU(32, scaled)};
        const U1 full = ir.FPGreaterThanEqual(clamped, ir.Imm32(1.0f));
        return ir.BitCastF32U32(U32{ir.Select(full, ir.Imm32(0xFFFFFFFFu), converted)});
    }
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::IR
