#pragma once

// A small evaluator of straight-line IR for one lane: registers, SCC, EXEC and attributes in,
// the written registers out. Knows the operations the scalar, conversion, fetch and prologue
// tests produce; anything else fails the test.

#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/opcodes.h"
#include "shader_translator/ir/value.h"
#include <array>
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <unordered_map>

namespace Shader::Test {

/// Up to four components, each as raw bits (floats as their bit patterns).
struct EvalValue {
    std::array<u64, 4> c{};

    u32 U32(u32 i = 0) const { return static_cast<u32>(c[i]); }
    f32 F32(u32 i = 0) const { return std::bit_cast<f32>(static_cast<u32>(c[i])); }
    static EvalValue Of(u64 bits) { return EvalValue{{bits, 0, 0, 0}}; }
    static EvalValue OfF32(f32 v) { return Of(std::bit_cast<u32>(v)); }
};

struct EvalState {
    std::array<u32, 104> sgpr{};
    std::array<u32, 256> vgpr{};
    std::map<u32, bool> sgpr_written;
    std::map<u32, bool> vgpr_written;
    bool scc = false;
    bool exec = true;
    u32 vcc_lo = 0, vcc_hi = 0, m0 = 0;
    std::vector<u32> user_data;
    /// (attribute, component) -> bits
    std::map<std::pair<u64, u32>, u32> attributes;

    void Run(const IR::Block& block) {
        std::unordered_map<const IR::Inst*, EvalValue> values;
        const auto arg = [&](const IR::Inst& inst, u32 i) -> EvalValue {
            const IR::Value v = inst.Arg(i);
            if (v.IsInst()) {
                return values.at(v.GetInst());
            }
            switch (v.Type()) {
            case IR::Type::U1:
                return EvalValue::Of(v.U1());
            case IR::Type::U8:
                return EvalValue::Of(v.U8());
            case IR::Type::U16:
                return EvalValue::Of(v.U16());
            case IR::Type::U32:
                return EvalValue::Of(v.U32());
            case IR::Type::U64:
                return EvalValue::Of(v.U64());
            case IR::Type::F32:
                return EvalValue::OfF32(v.F32());
            case IR::Type::F64:
                return EvalValue::Of(std::bit_cast<u64>(v.F64()));
            case IR::Type::ScalarReg:
                return EvalValue::Of(static_cast<u32>(v.GetScalarReg()));
            case IR::Type::VectorReg:
                return EvalValue::Of(static_cast<u32>(v.GetVectorReg()));
            case IR::Type::Attribute:
                return EvalValue::Of(static_cast<u64>(v.GetAttribute()));
            default:
                return EvalValue{};
            }
        };
        for (const IR::Inst& inst : block) {
            const auto a = [&](u32 i) { return arg(inst, i); };
            const auto u = [&](u32 i) { return a(i).U32(); };
            const auto s = [&](u32 i) { return static_cast<s32>(a(i).U32()); };
            const auto q = [&](u32 i) { return a(i).c[0]; };
            const auto f = [&](u32 i) { return a(i).F32(); };
            const auto b = [&](bool v) { return EvalValue::Of(v); };
            const auto w = [&](u32 v) { return EvalValue::Of(v); };
            const auto fl = [&](f32 v) { return EvalValue::OfF32(v); };
            EvalValue r;
            using Op = IR::Opcode;
            switch (inst.GetOpcode()) {
            case Op::Prologue:
            case Op::Epilogue:
            case Op::ConditionRef:
                break;
            case Op::GetUserData:
                r = w(user_data.at(u(0)));
                break;
            case Op::GetScalarRegister:
                r = w(sgpr.at(u(0)));
                break;
            case Op::SetScalarRegister:
                sgpr.at(u(0)) = u(1);
                sgpr_written[u(0)] = true;
                break;
            case Op::GetVectorRegister:
                r = w(vgpr.at(u(0)));
                break;
            case Op::SetVectorRegister:
                vgpr.at(u(0)) = u(1);
                vgpr_written[u(0)] = true;
                break;
            case Op::GetScc:
                r = b(scc);
                break;
            case Op::SetScc:
                scc = q(0) != 0;
                break;
            case Op::GetExec:
                r = b(exec);
                break;
            case Op::SetExec:
                exec = q(0) != 0;
                break;
            case Op::GetVccLo:
                r = w(vcc_lo);
                break;
            case Op::GetVccHi:
                r = w(vcc_hi);
                break;
            case Op::SetVccLo:
                vcc_lo = u(0);
                break;
            case Op::SetVccHi:
                vcc_hi = u(0);
                break;
            case Op::GetAttribute:
            case Op::GetAttributeU32:
            case Op::GetAttributeU1:
                r = w(attributes[{q(0), u(1)}]);
                break;
            case Op::IAdd32:
                r = w(u(0) + u(1));
                break;
            case Op::ISub32:
                r = w(u(0) - u(1));
                break;
            case Op::IMul32:
                r = w(u(0) * u(1));
                break;
            case Op::UDiv32:
                r = w(u(1) ? u(0) / u(1) : 0);
                break;
            case Op::IAbs32:
                r = w(static_cast<u32>(std::abs(static_cast<s64>(s(0)))));
                break;
            case Op::ShiftLeftLogical32:
                r = w(u(0) << (u(1) & 31));
                break;
            case Op::ShiftRightLogical32:
                r = w(u(0) >> (u(1) & 31));
                break;
            case Op::ShiftRightArithmetic32:
                r = w(static_cast<u32>(s(0) >> (u(1) & 31)));
                break;
            case Op::ShiftLeftLogical64:
                r = EvalValue::Of(q(0) << (u(1) & 63));
                break;
            case Op::ShiftRightLogical64:
                r = EvalValue::Of(q(0) >> (u(1) & 63));
                break;
            case Op::ShiftRightArithmetic64:
                r = EvalValue::Of(static_cast<u64>(static_cast<s64>(q(0)) >> (u(1) & 63)));
                break;
            case Op::BitwiseAnd32:
                r = w(u(0) & u(1));
                break;
            case Op::BitwiseOr32:
                r = w(u(0) | u(1));
                break;
            case Op::BitwiseXor32:
                r = w(u(0) ^ u(1));
                break;
            case Op::BitwiseNot32:
                r = w(~u(0));
                break;
            case Op::BitwiseAnd64:
                r = EvalValue::Of(q(0) & q(1));
                break;
            case Op::BitwiseOr64:
                r = EvalValue::Of(q(0) | q(1));
                break;
            case Op::BitwiseXor64:
                r = EvalValue::Of(q(0) ^ q(1));
                break;
            case Op::BitwiseNot64:
                r = EvalValue::Of(~q(0));
                break;
            case Op::BitFieldUExtract:
            case Op::BitFieldSExtract: {
                const u32 offset = u(1), count = u(2);
                if (count == 0) {
                    r = w(0);
                    break;
                }
                u64 field = (u64{u(0)} >> offset) & ((u64{1} << count) - 1);
                if (inst.GetOpcode() == Op::BitFieldSExtract && count < 32 &&
                    ((field >> (count - 1)) & 1)) {
                    field |= ~((u64{1} << count) - 1);
                }
                r = w(static_cast<u32>(field));
                break;
            }
            case Op::BitFieldInsert32: {
                const u32 offset = u(2), count = u(3);
                const u32 mask = count >= 32 ? ~0u : ((1u << count) - 1) << offset;
                r = w((u(0) & ~mask) | ((u(1) << offset) & mask));
                break;
            }
            case Op::BitFieldInsert64: {
                const u32 offset = u(2), count = u(3);
                const u64 mask = ((u64{1} << count) - 1) << offset;
                r = EvalValue::Of((q(0) & ~mask) | ((q(1) << offset) & mask));
                break;
            }
            case Op::BitCount32:
                r = w(std::popcount(u(0)));
                break;
            case Op::BitCount64:
                r = w(std::popcount(q(0)));
                break;
            case Op::FindUMsb32:
                r = w(u(0) ? 31 - std::countl_zero(u(0)) : ~0u);
                break;
            case Op::FindUMsb64:
                r = w(q(0) ? 63 - std::countl_zero(q(0)) : ~0u);
                break;
            case Op::FindILsb32:
                r = w(u(0) ? std::countr_zero(u(0)) : ~0u);
                break;
            case Op::BitReverse32: {
                u32 v = u(0), out = 0;
                for (int i = 0; i < 32; ++i) {
                    out = (out << 1) | ((v >> i) & 1);
                }
                r = w(out);
                break;
            }
            case Op::SMin32:
                r = w(static_cast<u32>(std::min(s(0), s(1))));
                break;
            case Op::UMin32:
                r = w(std::min(u(0), u(1)));
                break;
            case Op::SMax32:
                r = w(static_cast<u32>(std::max(s(0), s(1))));
                break;
            case Op::UMax32:
                r = w(std::max(u(0), u(1)));
                break;
            case Op::IEqual32:
                r = b(u(0) == u(1));
                break;
            case Op::INotEqual32:
                r = b(u(0) != u(1));
                break;
            case Op::IEqual64:
                r = b(q(0) == q(1));
                break;
            case Op::INotEqual64:
                r = b(q(0) != q(1));
                break;
            case Op::SLessThan32:
                r = b(s(0) < s(1));
                break;
            case Op::ULessThan32:
                r = b(u(0) < u(1));
                break;
            case Op::SLessThanEqual32:
                r = b(s(0) <= s(1));
                break;
            case Op::ULessThanEqual32:
                r = b(u(0) <= u(1));
                break;
            case Op::SGreaterThan32:
                r = b(s(0) > s(1));
                break;
            case Op::UGreaterThan32:
                r = b(u(0) > u(1));
                break;
            case Op::SGreaterThanEqual32:
                r = b(s(0) >= s(1));
                break;
            case Op::UGreaterThanEqual32:
                r = b(u(0) >= u(1));
                break;
            case Op::LogicalAnd:
                r = b(q(0) && q(1));
                break;
            case Op::LogicalOr:
                r = b(q(0) || q(1));
                break;
            case Op::LogicalNot:
                r = b(!q(0));
                break;
            case Op::SelectU1:
            case Op::SelectU32:
            case Op::SelectF32:
            case Op::SelectU64:
                r = q(0) ? a(1) : a(2);
                break;
            case Op::Ballot:
                r = EvalValue::Of(q(0) ? 1 : 0); // lane 0
                break;
            case Op::InverseBallot:
                r = b((q(0) & 1) != 0);
                break;
            case Op::BallotFindLsb:
                r = w(q(0) ? std::countr_zero(q(0)) : ~0u);
                break;
            case Op::PackUint2x32: {
                const EvalValue v = a(0);
                r = EvalValue::Of(v.c[0] | (v.c[1] << 32));
                break;
            }
            case Op::UnpackUint2x32:
                r = EvalValue{{q(0) & 0xFFFFFFFF, q(0) >> 32, 0, 0}};
                break;
            case Op::CompositeConstructU32x2:
            case Op::CompositeConstructF32x2:
                r = EvalValue{{q(0), q(1), 0, 0}};
                break;
            case Op::CompositeConstructU32x3:
            case Op::CompositeConstructF32x3:
                r = EvalValue{{q(0), q(1), q(2), 0}};
                break;
            case Op::CompositeConstructU32x4:
            case Op::CompositeConstructF32x4:
                r = EvalValue{{q(0), q(1), q(2), q(3)}};
                break;
            case Op::CompositeExtractU32x2:
            case Op::CompositeExtractU32x3:
            case Op::CompositeExtractU32x4:
            case Op::CompositeExtractF32x2:
            case Op::CompositeExtractF32x3:
            case Op::CompositeExtractF32x4:
                r = EvalValue::Of(a(0).c.at(u(1)));
                break;
            case Op::CompositeShuffleF32x4:
            case Op::CompositeShuffleU32x4: {
                const EvalValue x = a(0), y = a(1);
                for (u32 i = 0; i < 4; ++i) {
                    const u32 index = u(2 + i);
                    r.c[i] = index < 4 ? x.c[index] : y.c[index - 4];
                }
                break;
            }
            case Op::ConvertU64U32:
            case Op::ConvertU32U16:
            case Op::ConvertU32U8:
                r = EvalValue::Of(q(0));
                break;
            case Op::GetPcLo:
            case Op::BitCastU32F32:
            case Op::BitCastF32U32:
                r = a(0);
                break;
            case Op::FPAdd32:
                r = fl(f(0) + f(1));
                break;
            case Op::FPSub32:
                r = fl(f(0) - f(1));
                break;
            case Op::FPMul32:
                r = fl(f(0) * f(1));
                break;
            case Op::FPDiv32:
                r = fl(f(0) / f(1));
                break;
            case Op::FPPow:
                r = fl(std::pow(f(0), f(1)));
                break;
            case Op::FPRecip32:
                r = fl(1.0f / f(0));
                break;
            case Op::FPOrdGreaterThan32:
                r = b(f(0) > f(1));
                break;
            case Op::ConvertF32U32:
                r = fl(static_cast<f32>(u(0)));
                break;
            case Op::ConvertF32S32:
                r = fl(static_cast<f32>(s(0)));
                break;
            default:
                ADD_FAILURE() << "evaluator lacks " << IR::NameOf(inst.GetOpcode());
                return;
            }
            values[&inst] = r;
        }
    }
};

} // namespace Shader::Test
