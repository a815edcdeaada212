// Resource discovery: every instruction that touches a buffer, image, sampler, the global
// data share or a counter, with the IR values its descriptor words come from and the
// descriptor fix-up patterns the shader applies after loading them.

#include "common/assert.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"

namespace Shader::IR {

namespace {

// Null stands for both an operand with no defining instruction and one defined by another opcode,
// so a matcher needs one test per step before it follows the next operand.
Inst* Producer(const Value& value, Opcode op) {
    Inst* const inst = value.InstOrNull();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

// The type test comes before U32(), so an immediate of another type compares unequal and is not
// read as a U32.
bool IsImm(const Value& value, u32 wanted) {
    return value.IsImmediate() && value.Type() == Type::U32 && value.U32() == wanted;
}

/// Copies the producer's operands after the words already held; a producer with more words
/// than a descriptor holds is refused.
u32 CopyWords(const Value& handle, std::array<Value, MaxSharpWords>& words, u32 start,
              bool through_first_lane) {
    Inst* const producer = handle.InstOrNull();
    ASSERT(producer != nullptr);
    const u32 count = producer->NumArgs();
    // The check must precede the loop because words has a fixed size. A second half is appended by
    // passing the first count as start: start 4 with 4 operands fills words 4 to 7.
    ASSERT(start + count <= MaxSharpWords);
    for (u32 i = 0; i < count; ++i) {
        Value word = producer->Arg(i);
        // Buffer handles ask for the look-through and keep the value below ReadFirstLane. Image
        // and sampler handles do not, so such a word stays as it is.
        Inst* const first_lane = Producer(word, Opcode::ReadFirstLane);
        if (through_first_lane && first_lane != nullptr) {
            word = first_lane->Arg(0);
        }
        words[start + i] = word;
    }
    return start + count;
}

// Must run after the pattern matchers: they swap fix-up arithmetic for the plainly loaded word,
// and an Or or And still in place would trip the assertion. Words without an instruction are
// skipped.
void CheckComponents(const std::array<Value, MaxSharpWords>& words, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        Inst* const inst = words[i].InstOrNull();
        if (inst == nullptr) {
            continue;
        }
        const Opcode op = inst->GetOpcode();
        ASSERT(op == Opcode::ReadConst || op == Opcode::ReadConstBuffer ||
               op == Opcode::GetUserData);
        if (op == Opcode::ReadConstBuffer) {
            // The bit is added to the flags already there, so earlier marks on the read survive.
            inst->SetFlags(inst->Flags() | ReadConstBufferSharpSource);
        }
    }
}

// Folds GetPcLo plus a constant into one immediate: 0x100 + 0x40 leaves 0x140 in word 0, and word
// 1 becomes zero. A failed match leaves the use untouched.
bool MatchCodeRelative(SharpUse& use) {
    Inst* const add = Producer(use.sharp[0], Opcode::IAdd32);
    if (add == nullptr) {
        return false;
    }
    const Value a = add->Arg(0);
    const Value b = add->Arg(1);
    // Equal answers mean two instructions or two immediates; the pattern needs exactly one of
    // each, on either side.
    if (a.IsInst() == b.IsInst()) {
        return false;
    }
    Inst* const pc = Producer(a.IsInst() ? a : b, Opcode::GetPcLo);
    const Value k = a.IsInst() ? b : a;
    if (pc == nullptr || pc->Arg(0).IsInst() || k.Type() != Type::U32) {
        return false;
    }
    use.sharp[0] = Value{pc->Arg(0).U32() + k.U32()};
    use.sharp[1] = Value{u32{0}};
    use.sharp_modifier = SharpModifier::CodeRelative;
    return true;
}

// Splits word 1 into the value before the Or and the constant, which the patching pass needs apart
// to locate the word and to OR the bits back.
void MatchOrWord1(SharpUse& use, const Inst& handle) {
    if (handle.NumArgs() < 2) {
        return;
    }
    Inst* const bit_or = Producer(handle.Arg(1), Opcode::BitwiseOr32);
    if (bit_or == nullptr || bit_or->Arg(1).IsInst() || bit_or->Arg(1).Type() != Type::U32) {
        return;
    }
    use.sharp[1] = bit_or->Arg(0);
    use.or_constant = bit_or->Arg(1).U32();
    use.sharp_modifier = SharpModifier::OrWord1;
}

// Recognises 0xD0000000 | (word3 & 0x0FFFFFFF), which replaces the top four bits, together with a
// computed value ORed into word4 & 0xFFFFE000, which replaces the low 13. Both must match before
// either word is changed back to its loaded value.
void MatchCubeAsArray(SharpUse& use) {
    if (use.sharp_size < 5) {
        return;
    }
    Inst* const type_or = Producer(use.sharp[3], Opcode::BitwiseOr32);
    Inst* const depth_or = Producer(use.sharp[4], Opcode::BitwiseOr32);
    if (type_or == nullptr || depth_or == nullptr || !IsImm(type_or->Arg(0), 0xD0000000)) {
        return;
    }
    Inst* const type_and = Producer(type_or->Arg(1), Opcode::BitwiseAnd32);
    Inst* const depth_and = Producer(depth_or->Arg(1), Opcode::BitwiseAnd32);
    if (type_and == nullptr || !IsImm(type_and->Arg(1), 0x0FFFFFFF) || depth_and == nullptr ||
        !IsImm(depth_and->Arg(1), 0xFFFFE000) || !depth_or->Arg(0).IsInst()) {
        return;
    }
    use.sharp[3] = type_and->Arg(0);
    use.sharp[4] = depth_and->Arg(0);
    use.sharp_modifier = SharpModifier::CubeAs2DArray;
}

// Matches a select that clears bits 9 to 11 of the sampler word when bits 12 to 19 of a tested
// word are zero. The unmasked word is kept, and the tested word goes to modifier_operand.
bool MatchClearAnisoIfZero(SharpUse& use) {
    Inst* const select = Producer(use.sampler[0], Opcode::SelectU32);
    if (select == nullptr) {
        return false;
    }
    Inst* const equal = Producer(select->Arg(0), Opcode::IEqual32);
    if (equal == nullptr || !IsImm(equal->Arg(1), 0)) {
        return false;
    }
    ASSERT(!Producer(equal->Arg(0), Opcode::Phi));
    ASSERT(!Producer(select->Arg(2), Opcode::Phi));
    Inst* const extract = Producer(equal->Arg(0), Opcode::BitFieldUExtract);
    Inst* const mask = Producer(select->Arg(1), Opcode::BitwiseAnd32);
    if (extract == nullptr || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8) ||
        mask == nullptr || !IsImm(mask->Arg(1), 0xFFFFF1FF)) {
        return false;
    }
    use.sampler[0] = select->Arg(2);
    use.modifier_operand = extract->Arg(0);
    use.sampler_modifier = SharpModifier::ClearAnisoIfZero;
    return true;
}

// The first match wins and at most one modifier is recorded. The side the constant stands on
// matters: operand 0 for the clamp patterns, operand 1 for the filter mask, which clears bits 9 to
// 11 and 16 to 18.
void MatchSampler(SharpUse& use) {
    if (use.sampler_size == 0 || MatchClearAnisoIfZero(use)) {
        return;
    }
    if (Inst* const bit_and = Producer(use.sampler[0], Opcode::BitwiseAnd32)) {
        if (IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
            use.sampler[0] = bit_and->Arg(1);
            use.sampler_modifier = SharpModifier::ClearClamp;
            return;
        }
    }
    if (Inst* const bit_or = Producer(use.sampler[0], Opcode::BitwiseOr32)) {
        Inst* const bit_and = Producer(bit_or->Arg(1), Opcode::BitwiseAnd32);
        if (IsImm(bit_or->Arg(0), 0x12) && bit_and != nullptr &&
            IsImm(bit_and->Arg(0), 0xFFFFFE00)) {
            use.sampler[0] = bit_and->Arg(1);
            use.sampler_modifier = SharpModifier::ReplaceClamp;
            return;
        }
    }
    if (Inst* const bit_and = Producer(use.sampler[0], Opcode::BitwiseAnd32)) {
        if (IsImm(bit_and->Arg(1), 0xFFF8F1FF)) {
            use.sampler[0] = bit_and->Arg(0);
            use.sampler_modifier = SharpModifier::ClearFilter;
        }
    }
}

} // namespace

// Uses are listed in block and instruction order, and the patching pass hands out bindings in that
// same order.
SharpUseList ResourceDiscoverPass(Program& program) {
    SharpUseList uses;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (IsBufferInst(op)) {
                SharpUse& use = uses.emplace_back();
                use.inst = &inst;
                Inst* const handle = inst.Arg(0).InstOrNull();
                ASSERT(handle != nullptr);
                use.sharp_size = CopyWords(inst.Arg(0), use.sharp, 0, true);
                // The two matchers exclude each other, since both write word 1 and sharp_modifier.
                if (!MatchCodeRelative(use)) {
                    MatchOrWord1(use, *handle);
                }
                CheckComponents(use.sharp, use.sharp_size);
            } else if (IsImageInst(op)) {
                Inst* const handle = Producer(inst.Arg(0), Opcode::ImageHandle);
                ASSERT(handle != nullptr);
                SharpUse& use = uses.emplace_back();
                use.inst = &inst;
                use.sharp_size = CopyWords(handle->Arg(0), use.sharp, 0, false);
                // An immediate second half adds no words, so the descriptor stays as long as its
                // first half.
                if (handle->Arg(1).IsInst()) {
                    use.sharp_size = CopyWords(handle->Arg(1), use.sharp, use.sharp_size, false);
                }
                MatchCubeAsArray(use);
                CheckComponents(use.sharp, use.sharp_size);
                if (op == Opcode::ImageSampleRaw) {
                    use.sampler_size = CopyWords(inst.Arg(1), use.sampler, 0, false);
                    MatchSampler(use);
                    CheckComponents(use.sampler, use.sampler_size);
                }
            } else if ((IsSharedMemoryInst(op) && (inst.Flags() & SharedGdsFlag) != 0) ||
                       op == Opcode::DataAppend || op == Opcode::DataConsume) {
                // These accesses carry no descriptor, so the entry holds the instruction alone.
                uses.emplace_back().inst = &inst;
            }
        }
    }
    return uses;
}

} // namespace Shader::IR
