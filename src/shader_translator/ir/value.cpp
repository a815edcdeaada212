#include "shader_translator/ir/value.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::IR {

bool Value::IsImmediate() const noexcept {
    switch (type) {
    case IR::Type::U1:
    case IR::Type::U8:
    case IR::Type::U16:
    case IR::Type::U32:
    case IR::Type::U64:
    case IR::Type::F16:
    case IR::Type::F32:
    case IR::Type::F64:
        return true;
    default:
        return false;
    }
}

Inst* Value::GetInst() const {
    ASSERT_MSG(IsInst(), "Value of type {} is not an instruction", type);
    return payload.inst;
}

IR::ScalarReg Value::GetScalarReg() const {
    ASSERT_MSG(type == IR::Type::ScalarReg, "Value of type {} is not a ScalarReg", type);
    return static_cast<IR::ScalarReg>(payload.u32v);
}

IR::VectorReg Value::GetVectorReg() const {
    ASSERT_MSG(type == IR::Type::VectorReg, "Value of type {} is not a VectorReg", type);
    return static_cast<IR::VectorReg>(payload.u32v);
}

IR::VirtualReg Value::GetVirtualReg() const {
    ASSERT_MSG(type == IR::Type::VirtualReg, "Value of type {} is not a VirtualReg", type);
    return payload.vreg;
}

IR::Attribute Value::GetAttribute() const {
    ASSERT_MSG(type == IR::Type::Attribute, "Value of type {} is not an Attribute", type);
    return payload.attr;
}

IR::Patch Value::GetPatch() const {
    ASSERT_MSG(type == IR::Type::Patch, "Value of type {} is not a Patch", type);
    return payload.patch;
}

bool Value::U1() const {
    ASSERT_MSG(type == IR::Type::U1, "Value of type {} is not a U1", type);
    return (payload.u8v & 1) != 0;
}

u8 Value::U8() const {
    ASSERT_MSG(type == IR::Type::U8, "Value of type {} is not a U8", type);
    return payload.u8v;
}

u16 Value::U16() const {
    ASSERT_MSG(type == IR::Type::U16, "Value of type {} is not a U16", type);
    return payload.u16v;
}

u32 Value::U32() const {
    ASSERT_MSG(type == IR::Type::U32, "Value of type {} is not a U32", type);
    return payload.u32v;
}

u64 Value::U64() const {
    ASSERT_MSG(type == IR::Type::U64, "Value of type {} is not a U64", type);
    return payload.u64v;
}

u16 Value::F16Bits() const {
    ASSERT_MSG(type == IR::Type::F16, "Value of type {} is not an F16", type);
    return payload.u16v;
}

f32 Value::F32() const {
    ASSERT_MSG(type == IR::Type::F32, "Value of type {} is not an F32", type);
    return payload.f32v;
}

f64 Value::F64() const {
    ASSERT_MSG(type == IR::Type::F64, "Value of type {} is not an F64", type);
    return payload.f64v;
}

const char* Value::StringLiteral() const {
    ASSERT_MSG(type == IR::Type::StringLiteral, "Value of type {} is not a StringLiteral", type);
    return payload.text;
}

u64 Value::Hash() const {
    constexpr u64 K = 0x9E3779B9;
    const u64 t = static_cast<u32>(type);
    const u64 h0 = t ^ ((t << 12) + (t >> 4) + K);
    u64 v = 0;
    switch (type) {
    case IR::Type::Void:
        return h0;
    case IR::Type::Opaque:
        return static_cast<u64>(reinterpret_cast<uptr>(payload.inst));
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        v = payload.u32v;
        break;
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        v = payload.u64v;
        break;
    case IR::Type::U1:
    case IR::Type::U8:
        v = payload.u8v;
        break;
    case IR::Type::U16:
    case IR::Type::F16:
        v = payload.u16v;
        break;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
    return v ^ (h0 + (v << 12) + (v >> 4) + K);
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case IR::Type::Void:
        return true;
    case IR::Type::Opaque:
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        return payload.u64v == other.payload.u64v;
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        return payload.u32v == other.payload.u32v;
    case IR::Type::U1:
    case IR::Type::U8:
        return payload.u8v == other.payload.u8v;
    case IR::Type::U16:
    case IR::Type::F16:
        return payload.u16v == other.payload.u16v;
    case IR::Type::StringLiteral:
        return std::strcmp(payload.text, other.payload.text) == 0;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

} // namespace Shader::IR
