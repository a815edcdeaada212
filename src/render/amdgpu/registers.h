#pragma once

// The GPU register file: 0xD000 32-bit registers by dword offset, named as in the published
// register reference of the GPU family. Packets reach four ranges through their bases
// (configuration 0x2000, shader 0x2C00, context 0xA000, user configuration 0xC000); the 80
// compute registers 0x2E00..0x2E4F live in each submission queue instead.

#include <array>
#include <bit>
#include "common/types.h"

namespace AmdGpu {

namespace Regs {
#define REG(name, offset) inline constexpr u32 name = offset;
#include "render/amdgpu/registers.inc"
#undef REG

inline constexpr u32 NumRegs = 0xD000;
inline constexpr u32 ConfigBase = 0x2000;
inline constexpr u32 ShBase = 0x2C00;
inline constexpr u32 ContextBase = 0xA000;
inline constexpr u32 UconfigBase = 0xC000;
inline constexpr u32 ComputeBase = 0x2E00;
inline constexpr u32 ComputeEnd = ComputeBase + 80;
/// The register offset of colour target n's first register.
[[nodiscard]] constexpr u32 ColorTarget(u32 n) noexcept {
    return CB_COLOR0_BASE + 15 * n;
}
} // namespace Regs

/// A field of a register: width bits from shift.
struct BitField {
    u32 shift;
    u32 width;
    [[nodiscard]] constexpr u32 Mask() const noexcept {
        return (width >= 32 ? ~0u : ((1u << width) - 1)) << shift;
    }
    [[nodiscard]] constexpr u32 Get(u32 value) const noexcept {
        return (value & Mask()) >> shift;
    }
};

namespace RegFields {
#define FIELD(reg, field, shift, width) inline constexpr BitField reg##__##field{shift, width};
#include "render/amdgpu/register_fields.inc"
#undef FIELD
} // namespace RegFields

struct RegisterFile {
    std::array<u32, Regs::NumRegs> reg{};

    [[nodiscard]] u32& operator[](u32 offset) noexcept { return reg[offset]; }
    [[nodiscard]] u32 operator[](u32 offset) const noexcept { return reg[offset]; }
    [[nodiscard]] float AsFloat(u32 offset) const noexcept {
        return std::bit_cast<float>(reg[offset]);
    }
    /// Zeroes every register and stores the console's clear-state defaults.
    void ClearState() noexcept;
};

} // namespace AmdGpu
