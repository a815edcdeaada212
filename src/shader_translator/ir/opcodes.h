#pragma once

// The IR's opcodes and their table of names, result types and argument types, all made from
// the one list in opcodes.inc.

#include "common/types.h"
#include "shader_translator/ir/type.h"
#include <array>
#include <fmt/format.h>
#include <string_view>

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_translator/ir/opcodes.inc"
#undef OPCODE
};

inline constexpr u32 NumOpcodes = 0
#define OPCODE(...) +1
#include "shader_translator/ir/opcodes.inc"
#undef OPCODE
    ;

inline constexpr u32 MaxArgs = 6;

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type result;
    std::array<Type, MaxArgs> args;
};

// Enumerators inside a class scope so that the short type names of the list do not meet the
// typed-value classes of value.h.
struct OpcodeTable {
    using enum Type;
    static constexpr std::array<OpcodeMeta, NumOpcodes> Meta{{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_translator/ir/opcodes.inc"
#undef OPCODE
    }};
};

constexpr std::array<u8, NumOpcodes> MakeArgCounts() {
    std::array<u8, NumOpcodes> counts{};
    for (u32 op = 0; op < NumOpcodes; ++op) {
        u8 count = 0;
        for (const Type arg : OpcodeTable::Meta[op].args) {
            count += arg != Type::Void ? 1 : 0;
        }
        counts[op] = count;
    }
    return counts;
}

inline constexpr std::array<u8, NumOpcodes> ArgCounts = MakeArgCounts();

} // namespace Detail

constexpr bool IsValid(Opcode op) {
    return static_cast<u32>(op) < NumOpcodes;
}

/// The opcode's name from the table.
constexpr std::string_view NameOf(Opcode op) {
    return Detail::OpcodeTable::Meta[static_cast<u32>(op)].name;
}

/// The table's result type (Opaque for Phi, GetVirtualRegister and ImageHandle).
constexpr Type TypeOf(Opcode op) {
    return Detail::OpcodeTable::Meta[static_cast<u32>(op)].result;
}

/// The table's argument count (0 for Phi, whose operands are a list).
constexpr u32 NumArgsOf(Opcode op) {
    return Detail::ArgCounts[static_cast<u32>(op)];
}

/// The table's type of argument index (Void beyond the last argument).
constexpr Type ArgTypeOf(Opcode op, u32 index) {
    return Detail::OpcodeTable::Meta[static_cast<u32>(op)].args[index];
}

/// Opcode arithmetic of the emitter: n steps after op.
constexpr Opcode operator+(Opcode op, u32 n) {
    return static_cast<Opcode>(static_cast<u32>(op) + n);
}

/// Whether op lies in the table run from first to last (both included).
constexpr bool InRange(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) &&
           static_cast<u32>(op) <= static_cast<u32>(last);
}

/// The loads, stores and atomics of shared memory (the global data share's included).
constexpr bool IsSharedMemoryInst(Opcode op) {
    return InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64);
}

/// The instructions that take a buffer descriptor.
constexpr bool IsBufferInst(Opcode op) {
    return op == Opcode::ReadConstBuffer ||
           InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

constexpr bool IsImageAtomic(Opcode op) {
    return InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
}

/// The instructions that take an image descriptor.
constexpr bool IsImageInst(Opcode op) {
    return op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryDimensions ||
           op == Opcode::ImageQueryLod || op == Opcode::ImageRead || op == Opcode::ImageWrite ||
           IsImageAtomic(op);
}

// The runs the emitter computes with, and the numbers other pieces rely on.
static_assert(NumOpcodes == 417);
static_assert(static_cast<u32>(Opcode::Phi) == 0 && static_cast<u32>(Opcode::Void) == 1);
static_assert(static_cast<u32>(Opcode::LoadBufferU8) == 85);
static_assert(static_cast<u32>(Opcode::LoadBufferFormatF32) == 96);
static_assert(static_cast<u32>(Opcode::StoreBufferFormatF32) == 108);
static_assert(static_cast<u32>(Opcode::BufferAtomicFCmpSwap32) == 129);
static_assert(static_cast<u32>(Opcode::CompositeConstructU32x2) == 130);
static_assert(static_cast<u32>(Opcode::FPAbs32) == 196);
static_assert(static_cast<u32>(Opcode::FPOrdEqual32) == 245);
static_assert(static_cast<u32>(Opcode::IAdd32) == 274);
static_assert(static_cast<u32>(Opcode::SLessThan32) == 328);
static_assert(static_cast<u32>(Opcode::LogicalOr) == 348);
static_assert(static_cast<u32>(Opcode::ConvertS32F32) == 352);
static_assert(static_cast<u32>(Opcode::ImageHandle) == 371);
static_assert(static_cast<u32>(Opcode::ImageSampleRaw) == 372);
static_assert(static_cast<u32>(Opcode::ImageWrite) == 383);
static_assert(static_cast<u32>(Opcode::ImageAtomicCmpSwap32) == 397);
static_assert(static_cast<u32>(Opcode::CubeFaceIndex) == 398);
static_assert(static_cast<u32>(Opcode::Memtime) == 416);

namespace Detail {

// Four per floating-point comparison: ordered 32, ordered 64, unordered 32, unordered 64,
// the comparisons one after another.
constexpr bool FloatCompareQuartet(Opcode first, std::string_view name) {
    const std::string_view suffix[4] = {"32", "64", "32", "64"};
    for (u32 i = 0; i < 4; ++i) {
        const auto got = NameOf(first + i);
        const auto want_kind = i < 2 ? std::string_view{"FPOrd"} : std::string_view{"FPUnord"};
        if (got.substr(0, want_kind.size()) != want_kind) {
            return false;
        }
        const auto rest = got.substr(want_kind.size());
        if (rest.substr(0, name.size()) != name || rest.substr(name.size()) != suffix[i]) {
            return false;
        }
        if (ArgTypeOf(first + i, 0) != ((i % 2) != 0 ? Type::F64 : Type::F32)) {
            return false;
        }
    }
    return true;
}

// Four per ordering integer comparison: signed 32, signed 64, unsigned 32, unsigned 64.
constexpr bool IntCompareQuartet(Opcode first, std::string_view name) {
    const std::string_view want[4] = {"S", "S", "U", "U"};
    const std::string_view suffix[4] = {"32", "64", "32", "64"};
    for (u32 i = 0; i < 4; ++i) {
        const auto got = NameOf(first + i);
        if (got.substr(0, 1) != want[i] || got.substr(1, name.size()) != name ||
            got.substr(1 + name.size()) != suffix[i]) {
            return false;
        }
    }
    return true;
}

constexpr bool SignedBeforeUnsigned(Opcode signed_op, Opcode unsigned_op) {
    const auto s = NameOf(signed_op);
    const auto u = NameOf(unsigned_op);
    return signed_op + 1 == unsigned_op && s[0] == 'S' && u[0] == 'U' && s.substr(1) == u.substr(1);
}

} // namespace Detail

static_assert(Detail::FloatCompareQuartet(Opcode::FPOrdEqual32, "Equal"));
static_assert(Detail::FloatCompareQuartet(Opcode::FPOrdNotEqual32, "NotEqual"));
static_assert(Detail::FloatCompareQuartet(Opcode::FPOrdLessThan32, "LessThan"));
static_assert(Detail::FloatCompareQuartet(Opcode::FPOrdGreaterThan32, "GreaterThan"));
static_assert(Detail::FloatCompareQuartet(Opcode::FPOrdLessThanEqual32, "LessThanEqual"));
static_assert(Detail::FloatCompareQuartet(Opcode::FPOrdGreaterThanEqual32, "GreaterThanEqual"));
static_assert(Detail::IntCompareQuartet(Opcode::SLessThan32, "LessThan"));
static_assert(Detail::IntCompareQuartet(Opcode::SLessThanEqual32, "LessThanEqual"));
static_assert(Detail::IntCompareQuartet(Opcode::SGreaterThan32, "GreaterThan"));
static_assert(Detail::IntCompareQuartet(Opcode::SGreaterThanEqual32, "GreaterThanEqual"));
static_assert(Opcode::IEqual32 + 1 == Opcode::IEqual64);
static_assert(Opcode::INotEqual32 + 1 == Opcode::INotEqual64);
static_assert(Detail::SignedBeforeUnsigned(Opcode::SMulHi, Opcode::UMulHi));
static_assert(Detail::SignedBeforeUnsigned(Opcode::SDiv32, Opcode::UDiv32));
static_assert(Detail::SignedBeforeUnsigned(Opcode::SMod32, Opcode::UMod32));
static_assert(Opcode::BitFieldSExtract + 1 == Opcode::BitFieldUExtract);
// Minimum and maximum atomics: the unsigned form two after the signed one, per width.
static_assert(Opcode::SharedAtomicSMin32 + 2 == Opcode::SharedAtomicUMin32);
static_assert(Opcode::SharedAtomicSMax64 + 2 == Opcode::SharedAtomicUMax64);
static_assert(Opcode::BufferAtomicSMin32 + 2 == Opcode::BufferAtomicUMin32);
static_assert(Opcode::BufferAtomicSMax64 + 2 == Opcode::BufferAtomicUMax64);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
