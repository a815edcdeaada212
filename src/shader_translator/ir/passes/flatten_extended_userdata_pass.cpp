// Flattening of extended user data: every resource-table read whose address chain starts in
// the user data gets a slot of the shader's flat buffer, and the shader gets the walker that
// copies those words out of guest memory before each draw.

#include "common/assert.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/ir/srt_gvn_table.h"
#include "shader_translator/ir/srt_walker.h"
#include <boost/container/small_vector.hpp>
#include <deque>
#include <ranges>

namespace Shader::IR {

namespace {

// Finds the constant reads of a shader, merges equal ones and gives them flat-buffer offsets.
// Collect walks the blocks in reverse post order, moves byte addends out of table addresses and
// lists the reads, including buffer reads buried in dynamic offsets. Group then files one
// representative per value under its pointer word and picks out the pointers that come straight
// from user data as roots. Run hands that state to the walker emitter and afterwards copies the
// representative's offset to its duplicates, so the three steps must stay in this order.
bool IsPointerMaking(const Inst* inst) {
    return inst != nullptr && IsSrtPointerWord(inst->GetOpcode());
}

class Flattener {
public:
    Flattener(Program& program_, bool dump_walker_) : program{program_}, dump_walker{dump_walker_} {}

    void Run() {
        Collect();
        Group();
        // With no root pointer in user data there is nothing for a walker to start from, yet the
        // listed reads still take their offsets below.
        if (!roots.empty()) {
            EmitSrtWalker(*program.info, state, roots, dump_walker);
        }
        for (Inst* const read : reads) {
            const auto rep = state.representatives.find(state.gvn.GetValueNumber(Value{read}));
            ASSERT(rep != state.representatives.end());
            SetFlatbufOffset(*read, GetFlatbufOffset(*rep->second));
        }
        program.info->RefreshFlatBuf();
    }

private:
    void Collect() {
        const BlockList& post_order = program.post_order_blocks;
        for (auto block_it = post_order.rbegin(); block_it != post_order.rend(); ++block_it) {
            Block* const block = *block_it;
            for (Inst& inst : *block) {
                if (inst.GetOpcode() == Opcode::ReadConst) {
                    // Folding comes first because it can turn an immediate offset into an
                    // instruction, which Record must then follow. The first read met folds the
                    // shared base and corrects the offsets of its other readers too.
                    FoldAddress(inst);
                    Record(inst);
                } else if (inst.GetOpcode() == Opcode::ReadConstBuffer &&
                           IsSharpSource(inst.Flags())) {
                    Record(inst);
                }
            }
        }
    }

    /// base = (lo + a, hi + carry): the table address itself, a moved into the dword offset.
    void FoldAddress(Inst& read) {
        Inst* const base = read.Arg(0).InstOrNull();
        if (base == nullptr || base->NumArgs() < 2) {
            return;
        }
        Inst* const lo = base->Arg(0).InstOrNull();
        Inst* const hi = base->Arg(1).InstOrNull();
        if (lo == nullptr || hi == nullptr || lo->GetOpcode() != Opcode::IAdd32 ||
            hi->GetOpcode() != Opcode::IAdd32) {
            return;
        }
        u32 pointer_index = 0;
        if (!IsPointerMaking(lo->Arg(0).InstOrNull())) {
            if (!IsPointerMaking(lo->Arg(1).InstOrNull())) {
                return;
            }
            pointer_index = 1;
        }
        Inst* const carry = hi->Arg(1).InstOrNull();
        if (carry == nullptr || carry->GetOpcode() != Opcode::SelectU32 ||
            carry->Arg(1) != Value{u32{1}} || carry->Arg(2) != Value{u32{0}}) {
            return;
        }
        const Value pointer = lo->Arg(pointer_index);
        const Value addend = lo->Arg(1 - pointer_index);
        const Value high = hi->Arg(0);
        base->SetArg(0, pointer);
        base->SetArg(1, high);
        boost::container::small_vector<Inst*, 8> users;
        for (const Use& use : base->Uses()) {
            // Changing base changes the address for everything that uses it, so its users must be
            // table reads, whose offsets can absorb the addend.
            ASSERT(use.user->GetOpcode() == Opcode::ReadConst && use.operand == 0);
            users.push_back(use.user);
        }
        for (Inst* const user : users) {
            const U32 offset{user->Arg(1)};
            IREmitter ir{*user->GetParent(), *user};
            // The addend is in bytes and the read offset in dwords: an addend of 32 with offset 3
            // gives 3 + (32 >> 2) = 11.
            const U32 shift = addend.IsInst()
                                  ? U32{ir.ShiftRightLogical(U32{addend}, ir.Imm32(2u))}
                                  : ir.Imm32(static_cast<u32>(addend.U32()) >> 2);
            if (!offset.IsInst() && !shift.IsInst()) {
                user->SetArg(1, Value{offset.U32() + shift.U32()});
            } else {
                user->SetArg(1, ir.IAdd(offset, shift));
            }
        }
    }

    void Queue(const Value& value) {
        Inst* const inst = value.InstOrNull();
        if (inst != nullptr && std::ranges::find(visited, inst) == visited.end()) {
            visited.push_back(inst);
            queue.push_back(inst);
        }
    }

    void Record(Inst& read) {
        reads.push_back(&read);
        if (!read.Arg(1).IsInst()) {
            return;
        }
        // Queued without the visited check, so a buffer read that is directly the offset of
        // several reads can be listed more than once; the later loops then just repeat the same
        // assignments.
        queue.push_back(read.Arg(1).GetInst());
        while (!queue.empty()) {
            Inst* const inst = queue.front();
            queue.pop_front();
            if (IsSrtOffsetOpcode(inst->GetOpcode())) {
                for (u32 i = inst->NumArgs(); i-- > 0;) {
                    Queue(inst->Arg(i));
                }
            } else if (inst->GetOpcode() == Opcode::ReadConstBuffer &&
                       !IsSharpSource(inst->Flags())) {
                reads.push_back(inst);
                // The index can itself depend on further reads, so the search goes on through it
                // but not through the descriptor.
                Queue(inst->Arg(1));
            }
        }
    }

    void Group() {
        for (Inst* const read : reads) {
            if (state.Representative(read) != read) {
                continue;
            }
            Inst* const base = read->Arg(0).InstOrNull();
            ASSERT(base != nullptr && base->NumArgs() >= 2);
            Inst* const lo = base->Arg(0).InstOrNull();
            // A base from ReadFirstLane has no pointer word to group under, so the read stays out
            // of pointer_uses, though it is still given an offset in Run.
            if (lo != nullptr && lo->GetOpcode() == Opcode::ReadFirstLane) {
                continue;
            }
            ASSERT_MSG(IsPointerMaking(lo), "ReadConst base low not from constant memory");
            ASSERT_MSG(IsPointerMaking(base->Arg(1).InstOrNull()),
                       "ReadConst base high not from constant memory");
            // Equal pointer words share one entry, so reads through copies of a pointer end up in
            // one group keyed by their dword offset.
            Inst* const pointer = state.Representative(lo);
            state.pointer_uses[pointer][read->Arg(1)] = read;
            if (pointer->GetOpcode() == Opcode::GetUserData) {
                roots[static_cast<u32>(pointer->Arg(0).GetScalarReg())] = pointer;
            }
        }
    }

    Program& program;
    bool dump_walker;
    SrtFlattenState state;
    SrtRoots roots;
    boost::container::small_vector<Inst*, 32> reads;
    // Shared by all Record calls, so an offset subtree reached from two reads is expanded once.
    boost::container::small_vector<Inst*, 32> visited;
    std::deque<Inst*> queue;
};

} // namespace

void FlattenExtendedUserdataPass(Program& program, const Profile& profile) {
    Flattener{program, profile.dump_shaders}.Run();
}

} // namespace Shader::IR
