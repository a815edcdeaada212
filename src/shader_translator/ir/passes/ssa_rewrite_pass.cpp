// SSA construction on the fly (Braun et al.), with every merge block unsealed until all blocks
// are rewritten. Register writes record the block's current definition; a read looks it up,
// walking single predecessors and creating operand-less phis at merges and undefined values
// at blocks nothing reaches. Once every block is rewritten the phis are filled from their
// predecessors (which may create more phis), and trivial phis are removed last, re-examining
// the phis that used them.

#include "common/assert.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <unordered_map>
#include <vector>

namespace Shader::IR {

namespace {

// One register or flag as SSA construction tracks it. Classify sets type for virtual registers
// alone and leaves it Void for the other kinds, whose type follows from kind. Kinds with a single
// instance use index 0.
struct Variable {
    RegKind kind;
    u32 index;
    Type type;
};

struct Context {
    /// Goto variable number -> block -> current definition.
    std::unordered_map<u32, std::unordered_map<Block*, Value>> goto_vars;
    /// (index, type) of a virtual register -> block -> current definition.
    std::unordered_map<u64, std::unordered_map<Block*, Value>> virtual_regs;
    /// Every phi made by this run, in creation order.
    std::vector<Inst*> phis;
    /// Blocks of the program: a walk through single predecessors that is longer has gone
    /// round a cycle of them.
    std::size_t num_blocks = 0;
};

// True for the kinds whose definitions live in the block itself; goto variables and virtual
// registers go to the maps in Context. The range test depends on the order of the RegKind
// enumerators.
bool UsesBlockSlot(RegKind kind) {
    return kind == RegKind::Sgpr || kind == RegKind::Vgpr ||
           (kind >= RegKind::Scc && kind <= RegKind::M0);
}

// The index fills the high 32 bits and the type the low 32, so virtual register 3 read as U32 and
// as U64 are two separate variables that never see each other's definitions.
u64 VirtualKey(const Variable& var) {
    return (u64{var.index} << 32) | static_cast<u32>(var.type);
}

// Returns the slot itself, so reading and writing share one lookup. An empty Value in it means the
// block has no known definition; for the map-backed kinds a mere lookup creates such an empty
// entry.
Value& DefSlot(Context& ctx, const Variable& var, Block* block) {
    if (UsesBlockSlot(var.kind)) {
        // The numeric value of a RegKind doubles as its first slot: register 5 of a file sits five
        // slots past the value of its kind, and a flag with index 0 sits exactly at its own.
        return block->RegSlot(static_cast<u32>(var.kind) + var.index);
    }
    switch (var.kind) {
    case RegKind::GotoVariable:
        return ctx.goto_vars[var.index][block];
    case RegKind::VirtualReg:
        return ctx.virtual_regs[VirtualKey(var)][block];
    default:
        UNREACHABLE();
    }
}

void SetDef(Context& ctx, const Variable& var, Block* block, const Value& value) {
    DefSlot(ctx, var, block) = value;
}

// Gives the type stored in a phi's flags, which has to be known before the phi has any operand to
// take it from.
Type TypeOf(const Variable& var) {
    switch (var.kind) {
    case RegKind::Sgpr:
    case RegKind::Vgpr:
    case RegKind::VccLo:
    case RegKind::VccHi:
    case RegKind::M0:
        return Type::U32;
    case RegKind::Scc:
    case RegKind::Exec:
    case RegKind::GotoVariable:
        return Type::U1;
    case RegKind::VirtualReg:
        return var.type;
    default:
        UNREACHABLE();
    }
}

// The type parameter counts for virtual registers only, so callers may pass Void with other kinds.
// A virtual register of a type not listed here stops at the unreachable case.
Opcode UndefOpcode(RegKind kind, Type type) {
    switch (kind) {
    case RegKind::Sgpr:
    case RegKind::Vgpr:
    case RegKind::VccLo:
    case RegKind::VccHi:
    case RegKind::M0:
        return Opcode::UndefU32;
    case RegKind::Scc:
    case RegKind::Exec:
    case RegKind::GotoVariable:
        return Opcode::UndefU1;
    case RegKind::VirtualReg:
        switch (type) {
        case Type::U1:
            return Opcode::UndefU1;
        case Type::U32:
            return Opcode::UndefU32;
        case Type::U64:
            return Opcode::UndefU64;
        case Type::F32:
            return Opcode::UndefF32;
        case Type::U32x2:
            return Opcode::UndefU32x2;
        case Type::U32x3:
            return Opcode::UndefU32x3;
        case Type::U32x4:
            return Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", type);
        }
    default:
        UNREACHABLE_MSG("Unknown reg type {}", "");
    }
}

// Finds the value var holds at the end of what has been rewritten of block so far. During Rewrite
// that is the point of the read; during FillPhis it is the end of the block. It can insert phis or
// undefined values, but leaves new phis without operands.
Value Def(Context& ctx, const Variable& var, Block* block) {
    Value result;
    boost::container::small_vector<Block*, 16> stack;
    while (block != nullptr) {
        const Value& current = DefSlot(ctx, var, block);
        if (!current.IsEmpty()) {
            result = current;
            break;
        }
        const auto predecessors = block->ImmPredecessors();
        if (predecessors.size() == 1 && stack.size() > ctx.num_blocks) {
            // A cycle made only of single-predecessor blocks (a loop back to the entry block,
            // or a block branching to itself) has no merge to stop the walk. The block the
            // walk started from takes the phi a merge would have; the others on the cycle
            // keep nothing, as they may not have been rewritten yet.
            block = stack.front();
            stack.clear();
            Inst* const phi = block->PrependNewInst(block->begin(), Opcode::Phi);
            phi->SetFlags(u64{static_cast<u32>(TypeOf(var))});
            phi->SetTag(RegTag{var.kind, var.index, var.type});
            result = Value{phi};
            SetDef(ctx, var, block, result);
            ctx.phis.push_back(phi);
            break;
        }
        if (predecessors.size() == 1) {
            // Reached only with an empty slot, so the block passes its predecessor's value
            // through. It is remembered here to receive the result once the walk ends.
            stack.push_back(block);
            block = predecessors.front();
            continue;
        }
        if (predecessors.size() >= 2) {
            Inst* const phi = block->PrependNewInst(block->begin(), Opcode::Phi);
            phi->SetFlags(u64{static_cast<u32>(TypeOf(var))});
            phi->SetTag(RegTag{var.kind, var.index, var.type});
            result = Value{phi};
            // Recording the phi as the block's definition before its operands exist is what ends
            // recursion round a loop: a later lookup that comes back here finds the phi and stops.
            SetDef(ctx, var, block, result);
            ctx.phis.push_back(phi);
            break;
        }
        // Going in at the very front cannot split a run of phis, since this block has no
        // predecessors and Def gives phis only to blocks that have some.
        Inst* const undef = block->PrependNewInst(block->begin(), UndefOpcode(var.kind, var.type));
        result = Value{undef};
        SetDef(ctx, var, block, result);
        break;
    }
    // Caches the result along the path. If A defines the value and A leads to B and B to C, a read
    // in C records it for both C and B, and the next read in either stops at once.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        SetDef(ctx, var, *it, result);
    }
    return result;
}

struct Access {
    enum Kind { None, Read, Write } kind = None;
    Variable var{};
    // Which argument of a write holds the new value: 1 where argument 0 names the register, 0 for
    // the flags and special registers, whose opcode already names them.
    u32 value_arg = 0;
};

// Maps a register opcode to the variable it touches. Any other opcode yields kind None, which
// Rewrite passes over.
Access Classify(const Inst& inst) {
    // A register number past its file would address another register's slot.
    const auto reg = [](RegKind kind, u32 index, Type type = Type::Void) {
        if ((kind == RegKind::Sgpr && index >= NumScalarRegs) ||
            (kind == RegKind::Vgpr && index >= NumVectorRegs)) {
            UNREACHABLE_MSG("Register {} out of range in {}", index,
                            kind == RegKind::Sgpr ? "SGPR" : "VGPR");
        }
        return Variable{kind, index, type};
    };
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return {Access::Read, reg(RegKind::Sgpr, static_cast<u32>(inst.Arg(0).GetScalarReg()))};
    case Opcode::SetScalarRegister:
        return {Access::Write, reg(RegKind::Sgpr, static_cast<u32>(inst.Arg(0).GetScalarReg())), 1};
    case Opcode::GetVectorRegister:
        return {Access::Read, reg(RegKind::Vgpr, static_cast<u32>(inst.Arg(0).GetVectorReg()))};
    case Opcode::SetVectorRegister:
        return {Access::Write, reg(RegKind::Vgpr, static_cast<u32>(inst.Arg(0).GetVectorReg())), 1};
    case Opcode::GetVirtualRegister: {
        const VirtualReg vreg = inst.Arg(0).GetVirtualReg();
        return {Access::Read, reg(RegKind::VirtualReg, vreg.index, vreg.type)};
    }
    case Opcode::SetVirtualRegister: {
        const VirtualReg vreg = inst.Arg(0).GetVirtualReg();
        return {Access::Write, reg(RegKind::VirtualReg, vreg.index, vreg.type), 1};
    }
    case Opcode::GetGotoVariable:
        return {Access::Read, reg(RegKind::GotoVariable, inst.Arg(0).U32())};
    case Opcode::SetGotoVariable:
        return {Access::Write, reg(RegKind::GotoVariable, inst.Arg(0).U32()), 1};
    case Opcode::GetScc:
        return {Access::Read, reg(RegKind::Scc, 0)};
    case Opcode::SetScc:
        return {Access::Write, reg(RegKind::Scc, 0), 0};
    case Opcode::GetExec:
        return {Access::Read, reg(RegKind::Exec, 0)};
    case Opcode::SetExec:
        return {Access::Write, reg(RegKind::Exec, 0), 0};
    case Opcode::GetVccLo:
        return {Access::Read, reg(RegKind::VccLo, 0)};
    case Opcode::SetVccLo:
        return {Access::Write, reg(RegKind::VccLo, 0), 0};
    case Opcode::GetVccHi:
        return {Access::Read, reg(RegKind::VccHi, 0)};
    case Opcode::SetVccHi:
        return {Access::Write, reg(RegKind::VccHi, 0), 0};
    case Opcode::GetM0:
        return {Access::Read, reg(RegKind::M0, 0)};
    case Opcode::SetM0:
        return {Access::Write, reg(RegKind::M0, 0), 0};
    default:
        return {};
    }
}

void Rewrite(Context& ctx, Program& program) {
    // Reverse post order visits a block after its sole predecessor unless a cycle is involved, so
    // the definitions a walk finds there are already final.
    for (auto block_it = program.post_order_blocks.rbegin();
         block_it != program.post_order_blocks.rend(); ++block_it) {
        Block* const block = *block_it;
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            const Access access = Classify(inst);
            if (access.kind == Access::Write) {
                // If the stored value came from an earlier register read in this block, that
                // read's uses have been replaced by now, so the argument is the real value and not
                // the read.
                SetDef(ctx, access.var, block, inst.Arg(access.value_arg));
            } else if (access.kind == Access::Read) {
                inst.ReplaceUsesWith(Def(ctx, access.var, block));
            }
        }
    }
}

void FillPhis(Context& ctx) {
    // Counts by index and rereads the size because Def can append to ctx.phis, which may
    // reallocate it; phis added that way are filled by this same loop.
    for (std::size_t i = 0; i < ctx.phis.size(); ++i) {
        Inst* const phi = ctx.phis[i];
        Block* const block = phi->GetParent();
        const RegTag tag = phi->Tag();
        const Variable var{tag.kind, tag.index, tag.type};
        for (Block* const predecessor : block->ImmPredecessors()) {
            phi->AddPhiOperand(predecessor, Def(ctx, var, predecessor));
        }
    }
}

// A phi is trivial when its operands, leaving out itself, come to at most one distinct value: (a,
// self, a) becomes a, while (a, b) stays. Uses ctx.phis as its worklist and empties it.
void RemoveTrivialPhis(Context& ctx) {
    std::vector<Inst*>& stack = ctx.phis;
    while (!stack.empty()) {
        Inst* const phi = stack.back();
        stack.pop_back();
        // The same phi can be queued several times, so one that was already replaced may come up
        // again.
        if (phi->GetOpcode() == Opcode::Void) {
            continue;
        }
        const Value self{phi};
        Value same;
        bool trivial = true;
        for (u32 i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            if (operand == same || operand == self) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = operand;
        }
        if (!trivial) {
            continue;
        }
        Block* const block = phi->GetParent();
        // With no operand other than itself the phi has no incoming value at all. The undefined
        // value goes behind the block's phis, which must stay together at its start.
        if (same.IsEmpty()) {
            auto pos = block->begin();
            while (pos != block->end() && pos->GetOpcode() == Opcode::Phi) {
                ++pos;
            }
            same = Value{block->PrependNewInst(pos, UndefOpcode(phi->Tag().kind, phi->Tag().type))};
        }
        // Queue the users before ReplaceUsesWith takes the uses away. With q = phi(p, x) and p =
        // phi(x, p), replacing p by x turns q into phi(x, x), which is now trivial too.
        for (const Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                stack.push_back(use.user);
            }
        }
        phi->ReplaceUsesWith(same);
        block->Unlink(*phi);
    }
}

} // namespace

void SsaRewritePass(Program& program) {
    Context ctx;
    // The larger count is the careful choice for a cycle limit: too high only lengthens the walk,
    // while too low would take a long straight chain of blocks for a cycle.
    ctx.num_blocks = std::max(program.blocks.size(), program.post_order_blocks.size());
    Rewrite(ctx, program);
    FillPhis(ctx);
    // Has to follow FillPhis: a phi still without operands would be turned into an undefined
    // value, and the definition slots keep naming removed phis, so Def must not run afterwards.
    RemoveTrivialPhis(ctx);
}

} // namespace Shader::IR
