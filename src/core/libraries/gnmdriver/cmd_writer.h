#pragma once

// Writes type-3 packets into a command buffer the game (or the library itself) owns. The
// builders check the reservation first; the writer then only appends.

#include <span>
#include "common/types.h"
#include "render/amdgpu/pm4_cmds.h"

namespace Libraries::GnmDriver {

/// Register-space bases of the packets' offset dwords.
inline constexpr u32 ShRegBase = 0x2C00;
inline constexpr u32 ContextRegBase = 0xA000;
inline constexpr u32 UconfigRegBase = 0xC000;

/// The header of a type-3 packet with body_dwords body dwords.
[[nodiscard]] constexpr u32 Type3(AmdGpu::PM4ItOpcode op, u32 body_dwords,
                                  u32 shader_type = 0) noexcept {
    return AmdGpu::PM4Type3Header::Make(op, body_dwords - 1, shader_type).raw;
}

/// The header of a NOP whose body reaches from after the header at dword at to dword end - 1.
[[nodiscard]] constexpr u32 NopTo(u32 at, u32 end) noexcept {
    return Type3(AmdGpu::PM4ItOpcode::Nop, end - at - 1);
}

class CmdWriter {
public:
    constexpr explicit CmdWriter(u32* cmdbuf) noexcept : begin{cmdbuf}, p{cmdbuf} {}

    constexpr CmdWriter& Put(u32 dword) noexcept {
        *p++ = dword;
        return *this;
    }
    constexpr CmdWriter& Put(std::span<const u32> dwords) noexcept {
        for (const u32 dword : dwords) {
            *p++ = dword;
        }
        return *this;
    }
    /// A register write of values.size() consecutive registers from the absolute offset reg
    /// (shader, context or uconfig space by the offset). index goes into bits 28 to 31 of the
    /// offset dword.
    constexpr CmdWriter& SetRegs(u32 reg, std::span<const u32> values, u32 shader_type = 0,
                                 u32 index = 0) noexcept {
        AmdGpu::PM4ItOpcode op = AmdGpu::PM4ItOpcode::SetShReg;
        u32 base = ShRegBase;
        if (reg >= UconfigRegBase) {
            op = AmdGpu::PM4ItOpcode::SetUconfigReg;
            base = UconfigRegBase;
        } else if (reg >= ContextRegBase) {
            op = AmdGpu::PM4ItOpcode::SetContextReg;
            base = ContextRegBase;
        }
        Put(Type3(op, static_cast<u32>(values.size()) + 1, shader_type));
        Put((reg - base) | (index << 28));
        return Put(values);
    }
    constexpr CmdWriter& SetReg(u32 reg, u32 value, u32 shader_type = 0) noexcept {
        const u32 values[1] = {value};
        return SetRegs(reg, values, shader_type);
    }
    /// A NOP whose first body dword is written and whose other body dwords are left alone,
    /// ending at dword end of the buffer.
    constexpr CmdWriter& NopTo(u32 end, u32 first_body = 0) noexcept {
        const u32 at = Position();
        Put(GnmDriver::NopTo(at, end));
        Put(first_body);
        p = begin + end;
        return *this;
    }
    /// Skips dwords the packet leaves as the game wrote them.
    constexpr CmdWriter& Skip(u32 dwords) noexcept {
        p += dwords;
        return *this;
    }
    [[nodiscard]] constexpr u32 Position() const noexcept {
        return static_cast<u32>(p - begin);
    }

private:
    u32* begin;
    u32* p;
};

} // namespace Libraries::GnmDriver
