#include "shader_translator/ir/microinstruction.h"
#include "common/assert.h"
#include "shader_translator/ir/basic_block.h"
#include <memory>

namespace Shader::IR {

Inst::~Inst() {
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
    } else {
        std::destroy_at(&args);
    }
}

void UseArena::NextChunk() {
    if (chunk_index < chunks.size()) {
        ++chunk_index;
    }
    if (chunk_index == chunks.size()) {
        chunks.push_back(std::make_unique_for_overwrite<Use[]>(ChunkSize));
    }
    used = 0;
}

void Inst::SetArg(u32 index, Value value) {
    const u32 bound = NumArgs();
    if (index >= bound) {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    Value& slot = op == Opcode::Phi ? phi_args[index].second : args[index];
    if (Inst* old = slot.InstOrNull()) {
        old->RemoveUse(this, index);
    }
    if (Inst* inst = value.InstOrNull()) {
        inst->AddUse(this, index);
    }
    slot = value;
}

void Inst::ReportArgIndex(u32 index) const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    ASSERT_MSG(op == Opcode::Phi, "{} is not a Phi instruction", op);
    if (Inst* inst = value.InstOrNull()) {
        inst->AddUse(this, static_cast<u32>(phi_args.size()));
    }
    phi_args.emplace_back(predecessor, value);
}

Block* Inst::PhiBlock(u32 index) const {
    if (op != Opcode::Phi) {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi_args.size()) {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi_args[index].first;
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (u32 i = 0; i < phi_args.size(); ++i) {
            if (Inst* inst = phi_args[i].second.InstOrNull()) {
                inst->RemoveUse(this, i);
            }
        }
        phi_args.clear();
        return;
    }
    for (u32 i = 0; i < MaxArgs; ++i) {
        if (Inst* inst = args[i].InstOrNull()) {
            inst->RemoveUse(this, i);
        }
        args[i] = Value{};
    }
}

void Inst::Invalidate() {
    ClearArgs();
    if (op == Opcode::Phi) {
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = Opcode::Void;
}

void Inst::ReplaceUsesWith(Value value) {
    for (Use* use = first_use; use != nullptr;) {
        Use* const next = use->next;
        use->user->SetArg(use->operand, value);
        use = next;
    }
    Invalidate();
}

void Inst::ReplaceOpcode(Opcode opcode) {
    if (opcode == Opcode::Phi) {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    ASSERT_MSG(IsValid(opcode), "Invalid opcode {}", static_cast<u32>(opcode));
    if (op == Opcode::Phi) {
        // A phi's operands live in another form: drop them before the change.
        ClearArgs();
        std::destroy_at(&phi_args);
        std::construct_at(&args);
    }
    op = opcode;
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const u32 count = NumArgsOf(op);
    for (u32 i = 0; i < count; ++i) {
        if (args[i].IsInst()) {
            return false;
        }
    }
    return true;
}

bool Inst::MayHaveSideEffects() const noexcept {
    const u32 n = static_cast<u32>(op);
    return (n >= static_cast<u32>(Opcode::ConditionRef) &&
            n <= static_cast<u32>(Opcode::DebugPrint)) ||
           (n >= static_cast<u32>(Opcode::Barrier) &&
            n <= static_cast<u32>(Opcode::EmitPrimitive)) ||
           (n >= static_cast<u32>(Opcode::WriteSharedU16) &&
            n <= static_cast<u32>(Opcode::SharedAtomicCmpSwap64)) ||
           op == Opcode::SetAttribute || op == Opcode::SetPatch ||
           op == Opcode::SetTcsGenericAttribute ||
           (n >= static_cast<u32>(Opcode::StoreBufferU8) &&
            n <= static_cast<u32>(Opcode::BufferAtomicFCmpSwap32)) ||
           (n >= static_cast<u32>(Opcode::ImageWrite) &&
            n <= static_cast<u32>(Opcode::ImageAtomicCmpSwap32));
}

Block* Inst::GetParent() const {
    ASSERT(parent != nullptr);
    return parent;
}

UseArena& Inst::Arena() const {
    return GetParent()->Pool().uses;
}

void Inst::AddUse(Inst* user, u32 operand) {
    AddUse(user, operand, Arena());
}

void Inst::RemoveUse(Inst* user, u32 operand) {
    for (Use* use = first_use; use != nullptr;) {
        Use* const next = use->next;
        if (use->user == user && use->operand == operand) {
            if (use->prev) {
                use->prev->next = use->next;
            } else {
                first_use = use->next;
            }
            if (use->next) {
                use->next->prev = use->prev;
            }
            Arena().Free(use);
            --use_count;
        }
        use = next;
    }
}

} // namespace Shader::IR
