#pragma once

#include <array>
#include <unordered_map>
#include <boost/container/small_vector.hpp>
#include "shader_translator/backend/bindings.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/type.h"
#include "shader_translator/ir/value.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include "shader_translator/spirv/module.h"

namespace Shader::Backend::SPIRV {

using Shader::Spirv::Id;

/// The state of translating one shader stage into one module: the module itself, the ids of
/// the types and constants every emitter shares, and the labels of the blocks being filled.
class EmitContext : public Shader::Spirv::Module {
public:
    EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                Bindings& bindings);
    ~EmitContext();

    /// The id of an IR value: an instruction's definition, or a shared constant of an
    /// immediate. A type with no id form is an unreachable report.
    Id Def(const IR::Value& value);

    /// The type id of an IR value type; a type the context has no id for is unreachable.
    Id TypeId(IR::Type type) const;

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    HwStage stage;
    SwStage l_stage;
    Bindings& bindings;

    Id void_id{};
    std::array<Id, 5> U1{};
    Id U8{};
    Id S8{};
    Id U16{};
    Id S16{};
    Id U64{};
    std::array<Id, 5> F16{};
    std::array<Id, 5> F32{};
    std::array<Id, 5> F64{};
    std::array<Id, 5> S32{};
    std::array<Id, 5> U32{};

    Id const_true{};
    Id const_false{};
    Id const_u8_one{};
    Id const_u8_zero{};
    Id const_u16_zero{};
    Id const_u32_one{};
    Id const_u32_zero{};
    Id const_f32_zero{};
    Id const_u64_one{};
    Id const_u64_zero{};
    Id const_two_pi{};

    Id input_f32{};
    Id input_u32{};
    Id input_s32{};
    Id output_f32{};
    Id output_u32{};
    Id output_s32{};
    Id full_result_i32x2{};
    Id full_result_u32x2{};
    Id frexp_result_f32{};
    Id frexp_result_f64{};
    Id physical_u32_pointer{};

    /// Every global variable the context declared, in declaration order.
    boost::container::small_vector<Id, 16> interfaces;
    /// The label of the block being filled.
    Id current_label{};
    /// For every IR block (by its label), the label of the last block its code went into.
    std::unordered_map<u32, Id> block_end_labels;

private:
    void DefineArithmeticTypes();
    void DefineConstants();
    void DefineCompoundTypes();
};

} // namespace Shader::Backend::SPIRV
