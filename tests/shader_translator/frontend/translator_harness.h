#pragma once

// One translator writing into one IR block, for tests of single instructions and operand
// accessors, with the emitted instructions readable as opcode names and dump text.

#include "common/assert.h"
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/attribute.h"
#include "shader_translator/ir/dump.h"
#include "shader_translator/ir/opcodes.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include "shader_translator/translator_pools.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace Shader::Test {

inline Gcn::InstOperand Operand(Gcn::OperandField field, u32 code = 0) {
    Gcn::InstOperand operand;
    operand.field = field;
    operand.code = code;
    return operand;
}
inline Gcn::InstOperand Sgpr(u32 n) {
    return Operand(Gcn::OperandField::Sgpr, n);
}
inline Gcn::InstOperand Vgpr(u32 n) {
    return Operand(Gcn::OperandField::Vgpr, n);
}

/// Decodes words that hold exactly one instruction.
inline Gcn::GcnInst DecodeOne(std::vector<u32> words) {
    Gcn::InstDecoder decoder;
    Gcn::GcnInst inst;
    const u32* cursor = words.data();
    const Gcn::DecodeStatus status =
        decoder.decodeInstruction(cursor, words.data() + words.size(), inst);
    EXPECT_EQ(status, Gcn::DecodeStatus::Ok) << decoder.LastError().Message();
    return inst;
}

struct TranslatorHarness {
    TranslatorPools pools;
    Info info;
    RuntimeInfo runtime_info{};
    Profile profile{};
    IR::Block* block = pools.block_pool.Create(pools.inst_pool, nullptr);
    Gcn::Translator translator{info, runtime_info, profile};

    TranslatorHarness() { translator.ir = IR::IREmitter{*block, block->end()}; }
    /// A harness whose translator is made after set_up has filled the records.
    template <typename SetUp>
    explicit TranslatorHarness(SetUp set_up)
        : translator{(set_up(info, runtime_info, profile), info), runtime_info, profile} {
        translator.ir = IR::IREmitter{*block, block->end()};
    }

    IR::IREmitter& ir() { return translator.ir; }

    /// Translates words holding one instruction into the block.
    void Translate(std::vector<u32> words) {
        translator.TranslateBlock(*block, 0, Gcn::ConditionCode::True,
                                  std::vector{DecodeOne(words)});
    }

    /// The opcode names of the block's instructions, in order.
    std::vector<std::string> Ops() const {
        std::vector<std::string> names;
        for (const IR::Inst& inst : *block) {
            names.emplace_back(IR::NameOf(inst.GetOpcode()));
        }
        return names;
    }
    /// The block's dump text.
    std::string Text() const {
        IR::BlockNumbers blocks{{block, 0}};
        IR::InstNumbers insts;
        u64 counter = 1;
        return IR::DumpBlock(*block, blocks, insts, counter);
    }
    /// Translates a run of words (whole instructions) as one block starting at start_pc.
    void TranslateAll(const std::vector<u32>& words, u32 start_pc = 0) {
        std::vector<Gcn::GcnInst> insts;
        const Gcn::DecodeError error = Gcn::DecodeProgram(words, insts);
        ASSERT_FALSE(error) << error.Message();
        translator.TranslateBlock(*block, start_pc, Gcn::ConditionCode::True, insts);
    }
    /// Every instruction of op.
    std::vector<const IR::Inst*> FindAll(IR::Opcode op) const {
        std::vector<const IR::Inst*> found;
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                found.push_back(&inst);
            }
        }
        return found;
    }
    /// The first instruction of op, or null.
    const IR::Inst* Find(IR::Opcode op) const {
        for (const IR::Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                return &inst;
            }
        }
        return nullptr;
    }
};

/// A value as text: registers as s<n>/v<n>, immediates as numbers (floats with a dot),
/// attributes as their names, other instructions as Name(args).
inline std::string Describe(const IR::Value& value) {
    if (!value.IsInst()) {
        switch (value.Type()) {
        case IR::Type::Void:
            return "none";
        case IR::Type::U1:
            return value.U1() ? "true" : "false";
        case IR::Type::U32:
            return std::to_string(value.U32());
        case IR::Type::U64:
            return std::to_string(value.U64());
        case IR::Type::F32:
            return fmt::format("{:.1f}", value.F32());
        case IR::Type::Attribute:
            return std::string{IR::NameOf(value.GetAttribute())};
        default:
            return fmt::format("<{}>", IR::NameOf(value.Type()));
        }
    }
    const IR::Inst& inst = *value.GetInst();
    if (inst.GetOpcode() == IR::Opcode::GetScalarRegister) {
        return fmt::format("s{}", static_cast<u32>(inst.Arg(0).GetScalarReg()));
    }
    if (inst.GetOpcode() == IR::Opcode::GetVectorRegister) {
        return fmt::format("v{}", static_cast<u32>(inst.Arg(0).GetVectorReg()));
    }
    std::string text{IR::NameOf(inst.GetOpcode())};
    text += '(';
    for (u32 i = 0; i < inst.NumArgs(); ++i) {
        text += (i ? ", " : "") + Describe(inst.Arg(i));
    }
    return text + ')';
}

/// The values written to each vector register, in order, as Describe gives them.
inline std::map<u32, std::string> VectorWrites(const IR::Block& block) {
    std::map<u32, std::string> writes;
    for (const IR::Inst& inst : block) {
        if (inst.GetOpcode() == IR::Opcode::SetVectorRegister) {
            writes[static_cast<u32>(inst.Arg(0).GetVectorReg())] = Describe(inst.Arg(1));
        }
    }
    return writes;
}

} // namespace Shader::Test
