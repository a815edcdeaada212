#pragma once

// The IR operand: a type tag and an 8-byte payload (an immediate, a register, an attribute,
// a patch, a text or the instruction whose result the value is), and the typed wrappers that
// check a value's type when they are made. Plain data: copying never touches an instruction.

#include "common/assert.h"
#include "common/types.h"
#include "shader_translator/ir/attribute.h"
#include "shader_translator/ir/reg.h"
#include "shader_translator/ir/type.h"
#include <bit>
#include <cstring>

namespace Shader::IR {

class Block;
class Inst;

class Value {
public:
    Value() noexcept = default;
    explicit Value(Inst* inst) noexcept : type{IR::Type::Opaque} { payload.inst = inst; }
    explicit Value(IR::ScalarReg reg) noexcept : type{IR::Type::ScalarReg} {
        payload.u32v = static_cast<u32>(reg);
    }
    explicit Value(IR::VectorReg reg) noexcept : type{IR::Type::VectorReg} {
        payload.u32v = static_cast<u32>(reg);
    }
    explicit Value(IR::VirtualReg reg) noexcept : type{IR::Type::VirtualReg} { payload.vreg = reg; }
    explicit Value(IR::Attribute attr) noexcept : type{IR::Type::Attribute} { payload.attr = attr; }
    explicit Value(IR::Patch patch) noexcept : type{IR::Type::Patch} { payload.patch = patch; }
    explicit Value(bool value) noexcept : type{IR::Type::U1} { payload.u1 = value; }
    explicit Value(u8 value) noexcept : type{IR::Type::U8} { payload.u8v = value; }
    explicit Value(u16 value) noexcept : type{IR::Type::U16} { payload.u16v = value; }
    explicit Value(u32 value) noexcept : type{IR::Type::U32} { payload.u32v = value; }
    explicit Value(u64 value) noexcept : type{IR::Type::U64} { payload.u64v = value; }
    explicit Value(f32 value) noexcept : type{IR::Type::F32} { payload.f32v = value; }
    explicit Value(f64 value) noexcept : type{IR::Type::F64} { payload.f64v = value; }
    explicit Value(const char* text) noexcept : type{IR::Type::StringLiteral} {
        payload.text = text;
    }
    /// A half-float immediate from its bit pattern.
    static Value F16Bits(u16 bits) noexcept {
        Value value;
        value.type = IR::Type::F16;
        value.payload.u16v = bits;
        return value;
    }

    [[nodiscard]] bool IsEmpty() const noexcept { return type == IR::Type::Void; }
    /// An instruction value (tag Opaque).
    [[nodiscard]] bool IsInst() const noexcept { return type == IR::Type::Opaque; }
    /// An immediate: a U1, U8, U16, U32, U64, F16, F32 or F64 constant.
    [[nodiscard]] bool IsImmediate() const noexcept;
    /// The tag itself, without resolving an instruction value.
    [[nodiscard]] IR::Type Tag() const noexcept { return type; }
    /// The tag, or for an instruction value its instruction's result type.
    [[nodiscard]] IR::Type Type() const noexcept {
        return IsInst() ? InstType() : type;
    }

    [[nodiscard]] Inst* InstOrNull() const noexcept { return IsInst() ? payload.inst : nullptr; }
    /// The instruction of an instruction value; anything else is a broken invariant.
    [[nodiscard]] Inst* GetInst() const;

    [[nodiscard]] IR::ScalarReg GetScalarReg() const;
    [[nodiscard]] IR::VectorReg GetVectorReg() const;
    [[nodiscard]] IR::VirtualReg GetVirtualReg() const;
    [[nodiscard]] IR::Attribute GetAttribute() const;
    [[nodiscard]] IR::Patch GetPatch() const;
    [[nodiscard]] bool U1() const;
    [[nodiscard]] u8 U8() const;
    [[nodiscard]] u16 U16() const;
    [[nodiscard]] u32 U32() const;
    [[nodiscard]] u64 U64() const;
    [[nodiscard]] u16 F16Bits() const;
    [[nodiscard]] f32 F32() const;
    [[nodiscard]] f64 F64() const;
    [[nodiscard]] const char* StringLiteral() const;

    /// Mixes the significant payload bytes of the tag; an instruction value hashes to the
    /// instruction's address. VirtualReg, Patch, vector and text tags are broken invariants.
    [[nodiscard]] u64 Hash() const;
    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !operator==(other); }

private:
    /// Defined with the instruction (microinstruction.h), which this header brings in.
    [[nodiscard]] inline IR::Type InstType() const noexcept;

    IR::Type type{};
    union Payload {
        Inst* inst;
        IR::VirtualReg vreg;
        IR::Attribute attr;
        IR::Patch patch;
        bool u1;
        u8 u8v;
        u16 u16v;
        u32 u32v;
        u64 u64v;
        f32 f32v;
        f64 f64v;
        const char* text;
    } payload{.u64v = 0};
};
static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

/// A value whose type shares a bit with the mask; made from a Value with a check.
template <IR::Type type_mask>
class TypedValue : public Value {
public:
    TypedValue() = default;

    template <IR::Type other_mask>
    requires((other_mask & type_mask) == other_mask) TypedValue(const TypedValue<other_mask>& value)
        : Value(value) {}

    TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_mask) == IR::Type::Void) {
            ASSERT_MSG(false, "Incompatible types {} and {}", type_mask, value.Type());
        }
    }

    explicit TypedValue(Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32x2 = TypedValue<Type::U32x2>;
using U32x3 = TypedValue<Type::U32x3>;
using U32x4 = TypedValue<Type::U32x4>;
using F32x2 = TypedValue<Type::F32x2>;
using F32x3 = TypedValue<Type::F32x3>;
using F32x4 = TypedValue<Type::F32x4>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const { return value.Hash(); }
};

// The instruction class completes the inline parts of Value that read an instruction.
#include "shader_translator/ir/microinstruction.h"
