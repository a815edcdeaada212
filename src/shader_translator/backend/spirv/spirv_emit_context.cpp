#include <fmt/format.h>
#include "common/assert.h"
#include "shader_translator/backend/spirv/spirv_emit_context.h"
#include "shader_translator/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

EmitContext::EmitContext(const Profile& profile_, const RuntimeInfo& runtime_info_, Info& info_,
                         Bindings& bindings_)
    : Module(profile_.spirv_version), info{info_}, runtime_info{runtime_info_}, profile{profile_},
      stage{info_.stage}, l_stage{info_.l_stage}, bindings{bindings_} {
    SetMemoryModel(info.uses_dma ? spv::AddressingModel::PhysicalStorageBuffer64
                                 : spv::AddressingModel::Logical,
                   spv::MemoryModel::GLSL450);
    String(fmt::format("{:#x}", info.pgm_hash));
    AddCapability(spv::Capability::Shader);
    DefineArithmeticTypes();
    DefineConstants();
    DefineCompoundTypes();
}

EmitContext::~EmitContext() = default;

void EmitContext::DefineArithmeticTypes() {
    const auto named = [this](Id id, std::string_view name) {
        Name(id, name);
        return id;
    };
    void_id = named(TypeVoid(), "void_id");
    U1[1] = named(TypeBool(), "bool_id");
    U8 = named(TypeInt(8, false), "u8_id");
    S8 = named(TypeInt(8, true), "i8_id");
    U16 = named(TypeInt(16, false), "u16_id");
    S16 = named(TypeInt(16, true), "i16_id");
    if (info.uses_fp16) {
        F16[1] = named(TypeFloat(16), "f16_id");
    }
    if (info.uses_fp64) {
        F64[1] = named(TypeFloat(64), "f64_id");
    }
    F32[1] = named(TypeFloat(32), "f32_id");
    S32[1] = named(TypeInt(32, true), "i32_id");
    U32[1] = named(TypeInt(32, false), "u32_id");
    U64 = named(TypeInt(64, false), "u64_id");
    for (u32 n = 2; n <= 4; ++n) {
        if (info.uses_fp16) {
            F16[n] = named(TypeVector(F16[1], n), fmt::format("f16vec{}_id", n));
        }
        if (info.uses_fp64) {
            F64[n] = named(TypeVector(F64[1], n), fmt::format("f64vec{}_id", n));
        }
        F32[n] = named(TypeVector(F32[1], n), fmt::format("f32vec{}_id", n));
        S32[n] = named(TypeVector(S32[1], n), fmt::format("i32vec{}_id", n));
        U32[n] = named(TypeVector(U32[1], n), fmt::format("u32vec{}_id", n));
        U1[n] = named(TypeVector(U1[1], n), fmt::format("bvec{}_id", n));
    }
}

void EmitContext::DefineConstants() {
    const_true = ConstantTrue(U1[1]);
    const_false = ConstantFalse(U1[1]);
    const_u8_one = Constant(U8, 1);
    const_u8_zero = Constant(U8, 0);
    const_u16_zero = Constant(U16, 0);
    const_u32_one = Constant(U32[1], 1);
    const_u32_zero = Constant(U32[1], 0);
    const_f32_zero = ConstantF32(F32[1], 0.0f);
    const_u64_one = Constant64(U64, 1);
    const_u64_zero = Constant64(U64, 0);
    const_two_pi = Constant(F32[1], 0x40C90FDB);
}

void EmitContext::DefineCompoundTypes() {
    const auto named = [this](Id id, std::string_view name) {
        Name(id, name);
        return id;
    };
    input_f32 = named(TypePointer(spv::StorageClass::Input, F32[1]), "input_f32");
    input_u32 = named(TypePointer(spv::StorageClass::Input, U32[1]), "input_u32");
    input_s32 = named(TypePointer(spv::StorageClass::Input, S32[1]), "input_s32");
    output_f32 = named(TypePointer(spv::StorageClass::Output, F32[1]), "output_f32");
    output_u32 = named(TypePointer(spv::StorageClass::Output, U32[1]), "output_u32");
    output_s32 = named(TypePointer(spv::StorageClass::Output, S32[1]), "output_s32");
    full_result_i32x2 =
        named(TypeStruct(std::array{S32[1], S32[1]}), "full_result_i32x2");
    full_result_u32x2 =
        named(TypeStruct(std::array{U32[1], U32[1]}), "full_result_u32x2");
    frexp_result_f32 = named(TypeStruct(std::array{F32[1], S32[1]}), "frexp_result_f32");
    if (info.uses_fp64) {
        frexp_result_f64 = named(TypeStruct(std::array{F64[1], S32[1]}), "frexp_result_f64");
    }
    if (info.uses_dma) {
        physical_u32_pointer = TypePointer(spv::StorageClass::PhysicalStorageBuffer, U32[1]);
    }
}

Id EmitContext::Def(const IR::Value& value) {
    switch (value.Tag()) {
    case IR::Type::Void:
        return {};
    case IR::Type::Opaque:
        return Id{value.GetInst()->Definition()};
    case IR::Type::U1:
        return value.U1() ? const_true : const_false;
    case IR::Type::U32:
        return Constant(U32[1], value.U32());
    case IR::Type::U64:
        return Constant64(U64, value.U64());
    case IR::Type::F32:
        return ConstantF32(F32[1], value.F32());
    case IR::Type::F64:
        ASSERT_MSG(F64[1], "F64 immediate in a shader without 64-bit floats");
        return ConstantF64(F64[1], value.F64());
    case IR::Type::StringLiteral:
        return String(value.StringLiteral());
    default:
        UNREACHABLE_MSG("Immediate type {}", value.Tag());
    }
}

Id EmitContext::TypeId(IR::Type type) const {
    using T = IR::Type;
    Id id{};
    switch (type) {
    case T::U1:
        id = U1[1];
        break;
    case T::U8:
        id = U8;
        break;
    case T::U16:
        id = U16;
        break;
    case T::U64:
        id = U64;
        break;
    default: {
        // The vector families, by component count 1 to 4.
        const std::pair<const std::array<Id, 5>*, std::array<T, 4>> families[] = {
            {&U32, {T::U32, T::U32x2, T::U32x3, T::U32x4}},
            {&F16, {T::F16, T::F16x2, T::F16x3, T::F16x4}},
            {&F32, {T::F32, T::F32x2, T::F32x3, T::F32x4}},
            {&F64, {T::F64, T::F64x2, T::F64x3, T::F64x4}},
        };
        for (const auto& [family, types] : families) {
            for (u32 n = 0; n < 4; ++n) {
                if (types[n] == type) {
                    id = (*family)[n + 1];
                }
            }
        }
        break;
    }
    }
    if (!id) {
        UNREACHABLE_MSG("Type {} has no SPIR-V type in this shader", type);
    }
    return id;
}

} // namespace Shader::Backend::SPIRV
