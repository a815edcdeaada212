#pragma once

// The GPU register file: 0xD000 32-bit registers by dword offset, named as in the published
// register reference of the GPU family. Packets reach four ranges through their bases
// (configuration 0x2000, shader 0x2C00, context 0xA000, user configuration 0xC000); the 80
// compute registers 0x2E00..0x2E4F live in each submission queue instead.

#include <array>
#include <bit>
#include <cstring>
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

// Compares and copies of register values. A packet writes a few registers at a time: sizes
// known to the compiler become plain moves instead of library calls.
[[nodiscard]] inline bool SameWords(const u32* a, const u32* b, u32 count) noexcept {
    switch (count) {
    case 1:
        return a[0] == b[0];
    case 2:
        return std::memcmp(a, b, 8) == 0;
    case 3:
        return std::memcmp(a, b, 12) == 0;
    case 4:
        return std::memcmp(a, b, 16) == 0;
    default:
        return std::memcmp(a, b, std::size_t{count} * 4) == 0;
    }
}

inline void CopyWords(u32* dst, const u32* src, u32 count) noexcept {
    switch (count) {
    case 1:
        dst[0] = src[0];
        return;
    case 2:
        std::memcpy(dst, src, 8);
        return;
    case 3:
        std::memcpy(dst, src, 12);
        return;
    case 4:
        std::memcpy(dst, src, 16);
        return;
    default:
        std::memcpy(dst, src, std::size_t{count} * 4);
        return;
    }
}

} // namespace AmdGpu
