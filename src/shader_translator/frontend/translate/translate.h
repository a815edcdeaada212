#pragma once

// The translator of decoded GCN instructions into IR. One translator serves one program: the
// driver hands it every block in turn and lets it write the prologue last. The core here owns
// the operand accessors every category shares; each category's translator lives in a source
// of its own beside this one.

#include "common/types.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "shader_translator/frontend/instruction.h"
#include "shader_translator/ir/attribute.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/ir_emitter.h"
#include <array>
#include <boost/container/small_vector.hpp>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

namespace Shader {
struct Info;
struct RuntimeInfo;
struct Profile;
} // namespace Shader

namespace Shader::Gcn {

using ConditionCode = IR::ConditionCode;
using U64F64 = IR::TypedValue<IR::Type::U64 | IR::Type::F64>;

/// Which 16-bit view of a source or destination: an integer zero- or sign-extended into a
/// U32, or a half float read as an F32.
enum class Half : u32 {
    Unsigned,
    Signed,
    Float,
};

class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    /// Translates one block of the control-flow graph into block: pc starts at start_pc and
    /// a condition other than true or false becomes the block's condition reference.
    void TranslateBlock(IR::Block& block, u32 start_pc, ConditionCode cond,
                        std::span<const GcnInst> insts);
    /// Hands one instruction to the translator of its category.
    void TranslateInstruction(const GcnInst& inst);
    /// Writes the registers the hardware fills before the program starts, at the start of
    /// the entry block. Called once, after every block is translated.
    void EmitPrologue(IR::Block& entry);
    /// Reports an opcode no translator handles and marks the shader as failed; translation
    /// goes on.
    void LogMissingOpcode(const GcnInst& inst);
    /// The scratch VGPR that stands for a shared-memory offset.
    u32 GetScratchVgpr(u32 offset);

    // Category translators, one source each.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);
    /// The S_SWAPPC_B64 into the fetch shader.
    void ExpandFetchShader(const GcnInst& inst);

    // Reading sources. T is IR::U32 or IR::F32 (GetSrc), IR::U64 or IR::F64 (GetSrc64).
    template <typename T = IR::U32>
    T GetSrc(const InstOperand& operand);
    /// A 16-bit source: Unsigned and Signed give a U32, Float an F32.
    IR::U32F32 GetSrc16(const InstOperand& operand, Half form);
    template <typename T = IR::U64>
    T GetSrc64(const InstOperand& operand);
    /// Both halves of a packed source (low element, high element) in the given form.
    std::pair<IR::U32F32, IR::U32F32> GetSrcPk(const InstOperand& operand, Half form);
    /// A mixed-precision source as an F32.
    IR::F32 GetSrcMix(const InstOperand& operand);

    // Writing results.
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    /// A 16-bit result into one half of the register (Unsigned or Signed: how a clamped
    /// integer is bounded).
    void SetDst16(const InstOperand& operand, const IR::U32F32& value, Half form = Half::Unsigned);
    void SetDstPk(const InstOperand& operand, const IR::U32F32& low, const IR::U32F32& high,
                  Half form);
    void SetDst64(const InstOperand& operand, const U64F64& value);

    /// The program counter: while an instruction is translated, the byte offset of the one
    /// after it.
    [[nodiscard]] u32 Pc() const noexcept { return pc; }
    /// The instruction being translated (null before the first); Pc is past it.
    [[nodiscard]] const GcnInst* Current() const noexcept { return current; }
    [[nodiscard]] const FetchShaderData& FetchData() const noexcept { return fetch_data; }
    /// The opcodes LogMissingOpcode reported, each once, in the order met.
    [[nodiscard]] std::span<const Opcode> MissingOpcodes() const noexcept {
        return {missing_opcodes.data(), missing_opcodes.size()};
    }
    /// The barycentric attribute the pixel input VGPR holds (0: none).
    [[nodiscard]] IR::Attribute PsInputAttribute(u32 vgpr) const noexcept {
        return vgpr < ps_input_attribs.size() ? ps_input_attribs[vgpr] : IR::Attribute{0};
    }

    IR::IREmitter ir;

private:
    /// Fails the shader for a source whose SDWA select or DPP control would change it: those
    /// are decoded but not applied.
    void CheckIdentityExtras(const InstOperand& operand);
    IR::U32 GetRegister32(const InstOperand& operand);
    /// The U32x4 of four consecutive SGPRs from base (descriptors).
    IR::Value GetScalarQuad(IR::ScalarReg base);
    /// The (low, high) U32 pair of a 64-bit register operand.
    IR::Value GetRegisterPair(const InstOperand& operand);
    IR::U32F32 GetRegisterHalf(const InstOperand& operand, Half form, bool high);
    IR::U32F32 GetHalfConstant(const InstOperand& operand, Half form);
    IR::U32F32 ApplyOutputModifiers(const InstOperand& operand, IR::U32F32 value);

    // Buffer and image memory.
    IR::BufferInstInfo BufferInfo(const GcnInst& inst, bool typed);
    IR::Value BufferHandle(const GcnInst& inst);
    IR::Value BufferAddress(const GcnInst& inst);
    void BufferLoad(const GcnInst& inst, u32 count, bool typed, u32 bit_size, bool is_signed);
    void BufferStore(const GcnInst& inst, u32 count, bool typed, u32 bit_size);
    void BufferAtomic(const GcnInst& inst, u32 op, bool is_64bit);
    IR::Value ImageHandleOf(const GcnInst& inst);
    IR::ImageInstInfo ImageInfo(const GcnInst& inst);
    IR::Value EmitImageSample(const GcnInst& inst, bool is_gather);
    void ImageSample(const GcnInst& inst);
    void ImageGather(const GcnInst& inst);
    IR::Value ImageCoordinates(const GcnInst& inst, bool as_float);
    void WriteMasked(const GcnInst& inst, const IR::Value& result, u32 dmask);
    void ImageAtomic(const GcnInst& inst, IR::Opcode opcode);

    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_free_vgpr = 0;
    std::unordered_map<u32, u32> scratch_vgprs;
    std::array<IR::Attribute, 16> ps_input_attribs{};
    FetchShaderData fetch_data;
    u32 pc = 0;
    const GcnInst* current = nullptr;
    boost::container::small_vector<Opcode, 4> missing_opcodes;
};

} // namespace Shader::Gcn
