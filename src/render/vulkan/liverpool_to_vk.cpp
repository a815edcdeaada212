/*
 * Translates the console GPU's register codes into Vulkan enums and clear values. The enum
 * functions are independent switches or tables that keep no translation state; a code they do not
 * know is logged and replaced by a usable fallback, except for depth formats, which give
 * VK_FORMAT_UNDEFINED. Colour clears take a longer path: the register overload of
 * ColorBufferClearValue picks the words of one target, the other splits up the info word,
 * DecodeClearWords unpacks the channels as raw bits, and component selectors put them in Vulkan's
 * order.
 */
#include "render/vulkan/liverpool_to_vk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include "common/assert.h"
#include "common/logging/log.h"
#include "render/amdgpu/log_limited.h"
#include "render/amdgpu/pixel_format.h"
#include "render/amdgpu/registers.h"

namespace Render::Vk::LiverpoolToVK {

// Maps a colour format to the depth format of the same bit width. The result for others is
// VK_FORMAT_UNDEFINED, so callers have to check for it before creating an image or view.
VkFormat PromoteFormatToDepth(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R16_UNORM:
        return VK_FORMAT_D16_UNORM;
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SFLOAT:
        return VK_FORMAT_D32_SFLOAT;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unexpected depth format {}",
                    vk::to_string(static_cast<vk::Format>(format)));
        return VK_FORMAT_UNDEFINED;
    }
}

VkPrimitiveTopology PrimitiveType(u32 type) {
    switch (type) {
    case 1:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case 2:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case 3:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case 4:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // A polygon is drawn as a fan around its first vertex, which covers the same area for a convex
    // one.
    case 5:  // triangle fan
    case 21: // polygon
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    case 6:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    // Vulkan has no rectangle or quad lists, so they are sent as patches. A patch list requires
    // tessellation stages in the pipeline, which have to produce the actual triangles.
    case 9:  // patch
    case 17: // rectangle list
    case 19: // quad list
        return VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    case 10:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
    case 11:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY;
    case 12:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY;
    case 13:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY;
    case 20:
        LOG_WARNING(Render_Vulkan, "Unimplemented primitive type, using TriangleStrip.");
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unimplemented primitive type: {}", type);
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

VkStencilOp StencilOp(u32 op) {
    switch (op) {
    case 0:
        return VK_STENCIL_OP_KEEP;
    case 1:
        return VK_STENCIL_OP_ZERO;
    case 2:
        LOG_WARNING(Render_Vulkan, "Unsupported stencil op {}, using Replace.", op);
        return VK_STENCIL_OP_REPLACE;
    // Both codes end up writing the stencil reference, the only replacement value Vulkan has.
    case 3:
    case 4:
        return VK_STENCIL_OP_REPLACE;
    case 5:
        return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case 6:
        return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case 7:
        return VK_STENCIL_OP_INVERT;
    case 8:
        return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case 9:
        return VK_STENCIL_OP_DECREMENT_AND_WRAP;
    // Vulkan has no and, or or xor between the stencil value and the reference, so the stored
    // value is left unchanged.
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        LOG_WARNING(Render_Vulkan, "Unsupported bitwise stencil op {}, using Keep.", op);
        return VK_STENCIL_OP_KEEP;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown stencil op {}", op);
        return VK_STENCIL_OP_KEEP;
    }
}

// The code is a truth table over source and destination: take 0xCC for the source and 0xAA for the
// destination and apply the operation. AND gives 0xCC & 0xAA = 0x88 and XOR gives 0x66, which is
// how each case can be checked.
VkLogicOp LogicOp(u32 rop) {
    switch (rop) {
    case 0x00:
        return VK_LOGIC_OP_CLEAR;
    case 0x11:
        return VK_LOGIC_OP_NOR;
    case 0x22:
        return VK_LOGIC_OP_AND_INVERTED;
    case 0x33:
        return VK_LOGIC_OP_COPY_INVERTED;
    case 0x44:
        return VK_LOGIC_OP_AND_REVERSE;
    case 0x55:
        return VK_LOGIC_OP_INVERT;
    case 0x66:
        return VK_LOGIC_OP_XOR;
    case 0x77:
        return VK_LOGIC_OP_NAND;
    case 0x88:
        return VK_LOGIC_OP_AND;
    case 0x99:
        return VK_LOGIC_OP_EQUIVALENT;
    case 0xAA:
        return VK_LOGIC_OP_NO_OP;
    case 0xBB:
        return VK_LOGIC_OP_OR_INVERTED;
    case 0xCC:
        return VK_LOGIC_OP_COPY;
    case 0xDD:
        return VK_LOGIC_OP_OR_REVERSE;
    case 0xEE:
        return VK_LOGIC_OP_OR;
    case 0xFF:
        return VK_LOGIC_OP_SET;
    // The two nibbles differ, so this code depends on a third operand that Vulkan's logic ops do
    // not have; xor is the nearest.
    case 0x5A:
        LOG_WARNING(Render_Vulkan, "Unimplemented logic op {:#x}, using closest equivalent", rop);
        return VK_LOGIC_OP_XOR;
    // Copy writes the source unchanged, as if no logic op were set.
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown logic op {}", rop);
        return VK_LOGIC_OP_COPY;
    }
}

VkBlendFactor BlendFactor(u32 factor) {
    // By console code; -1 marks the unused codes 11 and 12.
    static constexpr std::array<int, 21> table{0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14,
                                               -1, -1, 10, 11, 15, 16, 17, 18, 12, 13};
    // The size test must come first, as it keeps the table lookup in range.
    if (factor >= table.size() || table[factor] < 0) {
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown blend factor: {}", factor);
        return VK_BLEND_FACTOR_ONE;
    }
    return static_cast<VkBlendFactor>(table[factor]);
}

// The codes cannot simply be cast: reverse subtract is 4 here but 2 in Vulkan, which moves min and
// max as well.
VkBlendOp BlendOp(u32 func) {
    switch (func) {
    case 0:
        return VK_BLEND_OP_ADD;
    case 1:
        return VK_BLEND_OP_SUBTRACT;
    case 2:
        return VK_BLEND_OP_MIN;
    case 3:
        return VK_BLEND_OP_MAX;
    case 4:
        return VK_BLEND_OP_REVERSE_SUBTRACT;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown blend op: {}", func);
        return VK_BLEND_OP_ADD;
    }
}

// Runs opposite to Vulkan's numbering, where fill is 0 and point is 2. Point and line need the
// device feature fillModeNonSolid.
VkPolygonMode PolygonMode(u32 mode) {
    switch (mode) {
    case 0:
        return VK_POLYGON_MODE_POINT;
    case 1:
        return VK_POLYGON_MODE_LINE;
    case 2:
        return VK_POLYGON_MODE_FILL;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown polygon mode {}", mode);
        return VK_POLYGON_MODE_FILL;
    }
}

VkSamplerAddressMode ClampMode(u32 mode) {
    switch (mode) {
    case 0:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 1:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Mirror clamp to edge needs Vulkan's samplerMirrorClampToEdge feature or the matching
    // extension on the device.
    case 3:
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 4:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    mode);
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // Both keep their mirroring in the substitute but lose their exact behaviour beyond the
    // mirrored range.
    case 5:
    case 7:
        LOG_WARNING(Render_Vulkan, "Unimplemented clamp mode {}, using closest equivalent.",
                    mode);
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 6:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown clamp mode {}", mode);
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
}

// Takes one selector byte per component with red in the lowest. 0x07060504 is the identity, and
// 0x01040404 spreads red over the colour and sets alpha to one.
VkComponentMapping ComponentSwizzle(u32 selects) {
    const auto one = [](u32 select) {
        switch (select) {
        case 0:
            return VK_COMPONENT_SWIZZLE_ZERO;
        case 1:
            return VK_COMPONENT_SWIZZLE_ONE;
        case 4:
            return VK_COMPONENT_SWIZZLE_R;
        case 5:
            return VK_COMPONENT_SWIZZLE_G;
        case 6:
            return VK_COMPONENT_SWIZZLE_B;
        case 7:
            return VK_COMPONENT_SWIZZLE_A;
        default:
            LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unknown component select {}", select);
            return VK_COMPONENT_SWIZZLE_ZERO;
        }
    };
    // The top byte needs no mask, since the shift already brings in zeros.
    return VkComponentMapping{one(selects & 0xff), one((selects >> 8) & 0xff),
                              one((selects >> 16) & 0xff), one(selects >> 24)};
}

VkSampleCountFlagBits RawNumSamples(u32 num_samples, VkSampleCountFlags supported) {
    // Only 1, 2, 4, 8 and 16 pass. For these the count equals its VkSampleCountFlagBits value,
    // which the mask test and the final cast depend on.
    if (num_samples == 0 || num_samples > 16 || !std::has_single_bit(num_samples)) {
        UNREACHABLE();
    }
    u32 count = num_samples;
    // Halves the count until the device supports it: 8 with only 1 and 4 supported gives 4. The
    // loop stops at 1 without testing it.
    while (count > 1 && !(supported & count)) {
        count >>= 1;
    }
    return static_cast<VkSampleCountFlagBits>(count);
}

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// Selector bytes of the component-swap modes by component count (1-4): 0 zero, 1 one,
// 4-7 source component 0-3.
constexpr u8 swap_table[4][4][4] = {
    {{4, 0, 0, 0}, {4, 5, 0, 0}, {4, 5, 6, 0}, {4, 5, 6, 7}},
    {{5, 0, 0, 0}, {4, 7, 0, 0}, {4, 5, 7, 0}, {6, 5, 4, 7}},
    {{6, 0, 0, 0}, {5, 4, 0, 0}, {6, 5, 4, 0}, {7, 6, 5, 4}},
    {{7, 0, 0, 0}, {7, 4, 0, 0}, {7, 5, 4, 0}, {7, 4, 5, 6}},
};

// Number of channels for a data format code, used to pick the row of swap_table. 0 marks a code
// not listed, and the caller then leaves the selectors alone.
constexpr u32 ComponentCount(u32 format) {
    switch (format) {
    case 1: case 2: case 4:
        return 1;
    case 3: case 5: case 11: case 20: case 21: case 22:
        return 2;
    case 6: case 7: case 13: case 16:
        return 3;
    case 8: case 9: case 10: case 12: case 14: case 17: case 18: case 19:
        return 4;
    default:
        return 0;
    }
}

// Extracts bits first to last, both included: Field(0x1234, 4, 11) is 0x23. The full width is
// handled apart because shifting a 32-bit value by 32 is undefined.
u32 Field(u32 word, u32 first, u32 last) {
    const u32 width = last - first + 1;
    return width >= 32 ? word : (word >> first) & ((1u << width) - 1);
}

u32 Bits(float f) {
    return std::bit_cast<u32>(f);
}

// The scale is one over the field's largest value, so a full field gives 1.0: 255 in eight bits
// times F255.
u32 Unorm(u32 word, u32 first, u32 last, float scale) {
    return Bits(static_cast<float>(Field(word, first, last)) * scale);
}

u32 Snorm(u32 word, u32 first, u32 last, float scale) {
    const u32 width = last - first + 1;
    const u32 v = Field(word, first, last);
    // Moves the field's sign bit up to bit 31 and shifts back arithmetically, which copies the
    // sign down. The 8-bit value 0x81 becomes -127, and with F127 that is -1.0.
    const s32 s = static_cast<s32>(v << (32 - width)) >> (32 - width);
    return Bits(static_cast<float>(s) * scale);
}

// Widens a 16-bit float to the bits of a 32-bit one. The sign is handled separately so that
// negative zero survives.
u32 Half(u32 word, u32 first) {
    const u32 h = Field(word, first, first + 15);
    const u32 sign = (h >> 15) << 31;
    const u32 exp = (h >> 10) & 0x1f;
    const u32 man = h & 0x3ff;
    // Infinity or NaN: the mantissa is kept, so a NaN stays a NaN and does not turn into infinity.
    if (exp == 0x1f) {
        return sign | 0x7F800000 | (man << 13);
    }
    if (exp == 0) {
        // Subnormal or zero: exact in single precision.
        const float v = std::ldexp(static_cast<float>(man), -24);
        return sign | Bits(v);
    }
    // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the mantissa widths,
    // 23 - 10. 0x3C00 has exponent 15, which becomes 127, giving 0x3F800000 or 1.0.
    return sign | ((exp + 112) << 23) | (man << 13);
}

// Unsigned small floats: a 5-bit exponent above a 6-bit (11-bit float) or 5-bit mantissa.
u32 SmallFloat(u32 word, u32 first, u32 mantissa_bits) {
    // The field is the mantissa plus five exponent bits, with no sign bit, so the result is never
    // negative.
    const u32 v = Field(word, first, first + mantissa_bits + 4);
    const u32 man = v & ((1u << mantissa_bits) - 1);
    const u32 exp = v >> mantissa_bits;
    // A zero mantissa gives infinity; any other leaves low bits set, which is a NaN.
    if (exp == 31) {
        return 0x7F800000 | man;
    }
    const float m = static_cast<float>(man) / static_cast<float>(1u << mantissa_bits);
    // Subnormals have no implied leading one and use the fixed exponent -14.
    if (exp == 0) {
        return Bits(std::ldexp(m, -14));
    }
    // Exponent bias 15: the 11-bit value 0x3C0 has exponent 15 and mantissa 0, so it gives 1.0.
    return Bits(std::ldexp(1.0f + m, static_cast<int>(exp) - 15));
}

constexpr float F255 = 1.0f / 255.0f;
constexpr float F127 = 1.0f / 127.0f;
constexpr float F65535 = 1.0f / 65535.0f;
constexpr float F32767 = 1.0f / 32767.0f;
constexpr float F1023 = 1.0f / 1023.0f;
constexpr float F511 = 1.0f / 511.0f;
constexpr float F63 = 1.0f / 63.0f;
constexpr float F31 = 1.0f / 31.0f;
constexpr float F15 = 1.0f / 15.0f;
constexpr float F3 = 1.0f / 3.0f;

// The two failures are kept apart only so that the caller can log what was not supported; in both
// cases it goes on with its default colour.
enum class Decode { Done, BadNumber, BadFormat };

// Fills c (as raw bits) from the clear words; returns whether the format and number type are
// listed.
Decode DecodeClearWords(u32 f, u32 n, u32 w0, u32 w1, std::array<u32, 4>& c) {
    // Number type 9 is what the caller makes of register value 6. Only the formats with 8-bit
    // channels accept it, by testing unorm; the others compare with 0 and report it as a bad
    // number.
    const bool unorm = n == 0 || n == 9;
    const bool snorm = n == 1;
    const bool integer = n == 4 || n == 5;
    const bool flt = n == 7;
    switch (static_cast<DataFormat>(f)) {
    case DataFormat::Format8:
        if (unorm) {
            c[0] = Unorm(w0, 0, 7, F255);
        } else if (snorm) {
            c[0] = Snorm(w0, 0, 7, F127);
        } else if (integer) {
            c[0] = w0;
        } else {
            return Decode::BadNumber;
        }
        return Decode::Done;
    case DataFormat::Format16:
        if (n == 0) {
            c[0] = Unorm(w0, 0, 15, F65535);
        } else if (snorm) {
            c[0] = Snorm(w0, 0, 15, F32767);
        } else if (integer) {
            c[0] = w0;
        } else if (flt) {
            c[0] = Half(w0, 0);
        } else {
            return Decode::BadNumber;
        }
        return Decode::Done;
    case DataFormat::Format8_8:
        if (unorm) {
            c[0] = Unorm(w0, 0, 7, F255);
            c[1] = Unorm(w0, 8, 15, F255);
        } else if (snorm) {
            c[0] = Snorm(w0, 0, 7, F127);
            c[1] = Snorm(w0, 8, 15, F127);
        } else if (integer) {
            c[0] = Field(w0, 0, 7);
            c[1] = Field(w0, 8, 15);
        } else {
            return Decode::BadNumber;
        }
        return Decode::Done;
    case DataFormat::Format32:
        // Only types that fill a whole dword are accepted, so the clear word already holds the
        // final bits and needs no conversion.
        if (!integer && !flt) {
            return Decode::BadNumber;
        }
        c[0] = w0;
        return Decode::Done;
    case DataFormat::Format16_16:
        if (n == 0) {
            c[0] = Unorm(w0, 0, 15, F65535);
            c[1] = Unorm(w0, 16, 31, F65535);
        } else if (snorm) {
            c[0] = Snorm(w0, 0, 15, F32767);
            c[1] = Snorm(w0, 16, 31, F32767);
        } else if (integer) {
            c[0] = Field(w0, 0, 15);
            c[1] = Field(w0, 16, 31);
        } else if (flt) {
            c[0] = Half(w0, 0);
            c[1] = Half(w0, 16);
        } else {
            return Decode::BadNumber;
        }
        return Decode::Done;
    case DataFormat::Format10_11_11:
        // The format name lists the fields from the top bit down: red here is the low 11 bits,
        // then 11 more, and the 10-bit float with its 5-bit mantissa sits at bit 22. The number
        // type is not consulted.
        c[0] = SmallFloat(w0, 0, 6);
        c[1] = SmallFloat(w0, 11, 6);
        c[2] = SmallFloat(w0, 22, 5);
        return Decode::Done;
    case DataFormat::Format11_11_10:
        // The mirror case, with the 10-bit float at the bottom. c is filled from the lowest bits
        // up, and the caller's swap of selectors 0 and 2 brings the top field to red.
        c[0] = SmallFloat(w0, 0, 5);
        c[1] = SmallFloat(w0, 10, 6);
        c[2] = SmallFloat(w0, 21, 6);
        return Decode::Done;
    case DataFormat::Format10_10_10_2:
        // Signed normalised: the unsigned fields sign-extended, 2-bit to -1..1, 10-bit by 511.
        if (n == 0) {
            c = {Unorm(w0, 0, 1, F3), Unorm(w0, 2, 11, F1023), Unorm(w0, 12, 21, F1023),
                 Unorm(w0, 22, 31, F1023)};
        } else if (snorm) {
            c = {Snorm(w0, 0, 1, 1.0f), Snorm(w0, 2, 11, F511), Snorm(w0, 12, 21, F511),
                 Snorm(w0, 22, 31, F511)};
        } else if (integer) {
            c = {Field(w0, 0, 1), Field(w0, 2, 11), Field(w0, 12, 21), Field(w0, 22, 31)};
        } else {
            return Decode::BadNumber;
        }
        return Decode::Done;
    case DataFormat::Format2_10_10_10:
        if (n == 0) {
            c = {Unorm(w0, 0, 9, F1023), Unorm(w0, 10, 19, F1023), Unorm(w0, 20, 29, F1023),
                 Unorm(w0, 30, 31, F3)};
        } else if (snorm) {
            c = {Snorm(w0, 0, 9, F511), Snorm(w0, 10, 19, F511), Snorm(w0, 20, 29, F511),
                 Snorm(w0, 30, 31, 1.0f)};
        } else if (integer) {
            c = {Field(w0, 0, 9), Field(w0, 10, 19), Field(w0, 20, 29), Field(w0, 30, 31)};
        } else {
            return Decode::BadNumber;
        }
        return Decode::Done;
    case DataFormat::Format8_8_8_8:
        for (u32 i = 0; i < 4; ++i) {
            if (unorm) {
                c[i] = Unorm(w0, 8 * i, 8 * i + 7, F255);
            } else if (snorm) {
                c[i] = Snorm(w0, 8 * i, 8 * i + 7, F127);
            } else if (integer) {
                c[i] = Field(w0, 8 * i, 8 * i + 7);
            } else {
                return Decode::BadNumber;
            }
        }
        return Decode::Done;
    case DataFormat::Format32_32:
        if (!integer && !flt) {
            return Decode::BadNumber;
        }
        c[0] = w0;
        c[1] = w1;
        return Decode::Done;
    case DataFormat::Format16_16_16_16:
        for (u32 i = 0; i < 4; ++i) {
            // Channels 0 and 1 lie in the first word and 2 and 3 in the second, each pair low half
            // first. Channel 3 is thus bits 16 to 31 of w1.
            const u32 w = i < 2 ? w0 : w1;
            const u32 first = (i % 2) * 16;
            if (n == 0) {
                c[i] = Unorm(w, first, first + 15, F65535);
            } else if (snorm) {
                c[i] = Snorm(w, first, first + 15, F32767);
            } else if (integer) {
                c[i] = Field(w, first, first + 15);
            } else if (flt) {
                c[i] = Half(w, first);
            } else {
                return Decode::BadNumber;
            }
        }
        return Decode::Done;
    case DataFormat::Format32_32_32_32:
        // The register pair holds 64 bits: red, green and blue share the first word.
        if (!integer && !flt) {
            return Decode::BadNumber;
        }
        c = {w0, w0, w0, w1};
        return Decode::Done;
    case DataFormat::Format5_6_5:
        // Filled from the low bits up; the caller exchanges selectors 0 and 2, so red comes from
        // bits 11 to 15.
        c[0] = Unorm(w0, 0, 4, F31);
        c[1] = Unorm(w0, 5, 10, F63);
        c[2] = Unorm(w0, 11, 15, F31);
        return Decode::Done;
    case DataFormat::Format1_5_5_5:
        c = {Unorm(w0, 0, 4, F31), Unorm(w0, 5, 9, F31), Unorm(w0, 10, 14, F31),
             Bits(w0 >= 0x8000 ? 1.0f : 0.0f)};
        return Decode::Done;
    case DataFormat::Format5_5_5_1:
        c = {Bits((w0 & 1) ? 1.0f : 0.0f), Unorm(w0, 1, 5, F31), Unorm(w0, 6, 10, F31),
             Unorm(w0, 11, 15, F31)};
        return Decode::Done;
    case DataFormat::Format4_4_4_4:
        // c[0] is the lowest nibble. The caller rotates the selectors by one, which makes that
        // nibble alpha under the standard swap.
        c = {Unorm(w0, 0, 3, F15), Unorm(w0, 4, 7, F15), Unorm(w0, 8, 11, F15),
             Unorm(w0, 12, 15, F15)};
        return Decode::Done;
    default:
        return Decode::BadFormat;
    }
}

} // namespace

// Returns the clear colour as raw bits in Vulkan's component order. Decoding and ordering are
// separate steps: c holds the channels as they lie in memory, and sel says which of them each
// output component reads.
VkClearValue ColorBufferClearValue(u32 info, u32 clear_word0, u32 clear_word1) {
    const u32 f = (info >> 2) & 0x1f;
    const u32 type = (info >> 8) & 0x7;
    const u32 swap = (info >> 11) & 0x3;
    // The register field has three bits and cannot hold 9, the number used for this type in the
    // rest of the code, so 6 is translated.
    const u32 n = type == 6 ? 9 : type;

    const u32 count = ComponentCount(f);
    // A format without components keeps the identity selectors over the defaults.
    std::array<u8, 4> sel{4, 5, 6, 7};
    if (count != 0) {
        // With four channels and swap mode 1 this gives {6, 5, 4, 7}: red reads c[2] and blue
        // reads c[0], which is BGRA order.
        std::copy_n(swap_table[swap][count - 1], 4, sel.begin());
    }
    switch (static_cast<DataFormat>(f)) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // With one channel only c[0] is decoded. Swap mode 3 selects 7, which would read the alpha
        // default in c[3], so it is redirected to c[0].
        for (auto& s : sel) {
            s = s == 7 ? 4 : s;
        }
        break;
    // For the packed formats in these cases the decoder's low-to-high order differs from the
    // component order, so the selectors are rearranged after the swap table has been applied.
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        std::swap(sel[0], sel[2]);
        break;
    case DataFormat::Format10_10_10_2:
        sel = {sel[3], sel[2], sel[1], sel[0]};
        break;
    case DataFormat::Format4_4_4_4:
        sel = {sel[1], sel[2], sel[3], sel[0]};
        break;
    default:
        break;
    }

    const bool integer = n == 4 || n == 5;
    // Channels the decoder does not write stay at zero colour and full alpha. One has to be the
    // integer 1 for integer targets, as the bits of 1.0f would read as a huge number.
    std::array<u32, 4> c{0, 0, 0, integer ? 1u : Bits(1.0f)};
    switch (DecodeClearWords(f, n, clear_word0, clear_word1, c)) {
    case Decode::Done:
        break;
    // Not fatal: c still holds the defaults, and a clear value is returned all the same.
    case Decode::BadNumber:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unsupported number type {} for format {}",
                    AmdGpu::NameOf(static_cast<NumberFormat>(n)),
                    AmdGpu::NameOf(static_cast<DataFormat>(f)));
        break;
    case Decode::BadFormat:
        LOG_LIMITED(LOG_ERROR, Render_Vulkan, "Unsupported color buffer format: {}",
                    AmdGpu::NameOf(static_cast<DataFormat>(f)));
        break;
    }

    VkClearValue out{};
    for (u32 i = 0; i < 4; ++i) {
        u32 bits = 0;
        switch (sel[i]) {
        case 0:
            bits = 0;
            break;
        case 1:
            bits = Bits(1.0f);
            break;
        default:
            // Selectors 4 to 7 become indices 0 to 3 of c.
            bits = c[sel[i] - 4];
            break;
        }
        // The union members share storage, so writing the raw bits through uint32 serves float and
        // signed targets alike.
        out.color.uint32[i] = bits;
    }
    return out;
}

VkClearValue ColorBufferClearValue(const AmdGpu::RegisterFile& regs, u32 target) {
    // The mask keeps the index within eight targets, so 8 wraps round to 0.
    const u32 base = AmdGpu::Regs::ColorTarget(target & 7);
    // The offsets are measured from target 0's base and added to the base of the chosen target,
    // which relies on every target having the same register layout.
    constexpr u32 info_at = AmdGpu::Regs::CB_COLOR0_INFO - AmdGpu::Regs::CB_COLOR0_BASE;
    constexpr u32 word0_at = AmdGpu::Regs::CB_COLOR0_CLEAR_WORD0 - AmdGpu::Regs::CB_COLOR0_BASE;
    constexpr u32 word1_at = AmdGpu::Regs::CB_COLOR0_CLEAR_WORD1 - AmdGpu::Regs::CB_COLOR0_BASE;
    return ColorBufferClearValue(regs[base + info_at], regs[base + word0_at],
                                 regs[base + word1_at]);
}

} // namespace Render::Vk::LiverpoolToVK
