// Phi cleanup before the phis become registers: a single-operand operation common to every
// value entering a phi cycle moves behind the cycle, and structurally identical phi cycles
// merge into one.

#include "common/assert.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Shader::IR {

namespace {

bool IsMergeable(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

} // namespace

namespace {

// A strongly connected component of the phi graph: phis that reach each other through their
// operands, or a single phi. Members keep the order in which the search popped them, and hashing
// and comparison pair them by that position.
struct Scc {
    std::vector<Inst*> members;
    u64 hash = 0;
    bool queued = false;
    bool merged = false;
};

// index is the phi's discovery number, low the smallest discovery number found so far that it
// reaches on the open stack. A phi whose two numbers are still equal when its operands are done
// closes a component.
struct SearchRecord {
    u32 index;
    u32 low;
    bool on_stack;
};

bool IsPhi(const Value& value) {
    return value.IsInst() && value.GetInst()->GetOpcode() == Opcode::Phi;
}

bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

/// One-operand opcodes whose result depends on the operand alone: moving them behind a merge
/// point computes the same value. Register reads, memory reads and atomics, and lane
/// operations depend on where they run and stay put.
bool IsPureUnary(Opcode op) {
    if (NumArgsOf(op) != 1) {
        return false;
    }
    switch (op) {
    case Opcode::ConditionRef:
    case Opcode::DiscardCond:
    case Opcode::LoadSharedU16:
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicDec64:
    case Opcode::GetUserData:
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::GetPatch:
    case Opcode::GetPcLo:
    case Opcode::ReadFirstLane:
    case Opcode::Ballot:
    case Opcode::InverseBallot:
    case Opcode::GroupAny:
        return false;
    default:
        return TypeOf(op) != Type::Void;
    }
}

// What the entering values have in common. element is 0 for opcodes other than extracts, so
// comparing it makes no difference for them.
struct Common {
    Opcode op;
    u32 element;
};

class PhiSimplifier {
public:
    explicit PhiSimplifier(Program& program_) : program{program_} {}

    // The order is fixed: hoisting relies on the component numbers and rewrites operands that the
    // hash covers, and merging works through the groups that hashing fills.
    void Run() {
        FindSccs();
        Hoist();
        HashSccs();
        Merge();
    }

private:
    void Enter(Inst* phi) {
        const u32 index = next_index++;
        records.insert_or_assign(phi, SearchRecord{index, index, true});
        scc_stack.push_back(phi);
        dfs.emplace_back(phi, 0);
    }

    // Tarjan's algorithm with an explicit stack, following edges from a phi to its phi operands.
    // With A = phi(x, B) and B = phi(y, A), A gets index 0 and B index 1. B meets A on the stack
    // and lowers its low to 0, so it closes nothing; back at A, low equals index, and B and A are
    // popped as one component in that order.
    void FindSccs() {
        std::vector<Inst*> phis;
        for (Block* const block : program.blocks) {
            for (Inst& inst : *block) {
                if (inst.GetOpcode() != Opcode::Phi) {
                    break;
                }
                phis.push_back(&inst);
            }
        }
        for (Inst* const root : phis) {
            if (records.contains(root)) {
                continue;
            }
            Enter(root);
            while (!dfs.empty()) {
                Inst* const phi = dfs.back().first;
                const u32 operand = dfs.back().second;
                if (operand < phi->NumArgs()) {
                    // Advanced before Enter runs, since Enter appends to dfs and may move its
                    // elements; the phi later resumes at its next operand.
                    ++dfs.back().second;
                    const Value arg = phi->Arg(operand);
                    if (!IsPhi(arg)) {
                        continue;
                    }
                    Inst* const target = arg.GetInst();
                    const auto it = records.find(target);
                    if (it == records.end()) {
                        Enter(target);
                    } else if (it->second.on_stack) {
                        // A target that has already been popped belongs to a finished component
                        // and must not lower low.
                        SearchRecord& rec = records.at(phi);
                        rec.low = std::min(rec.low, it->second.index);
                    }
                    continue;
                }
                SearchRecord& rec = records.at(phi);
                if (rec.low == rec.index) {
                    Scc scc;
                    Inst* member = nullptr;
                    do {
                        member = scc_stack.back();
                        scc_stack.pop_back();
                        records.at(member).on_stack = false;
                        scc.members.push_back(member);
                    } while (member != phi);
                    sccs.push_back(std::move(scc));
                }
                const u32 low = rec.low;
                dfs.pop_back();
                if (!dfs.empty()) {
                    SearchRecord& parent = records.at(dfs.back().first);
                    parent.low = std::min(parent.low, low);
                }
            }
        }
        for (u32 number = 0; number < sccs.size(); ++number) {
            for (Inst* const member : sccs[number].members) {
                member->SetScc(number);
            }
        }
    }

    bool IsMemberOf(const Inst* phi, u32 number) const {
        return phi->GetOpcode() == Opcode::Phi && phi->Scc() == number &&
               std::ranges::find(sccs[number].members, phi) != sccs[number].members.end();
    }

    /// The operation every value entering the SCC from outside applies, if any.
    std::optional<Common> Evaluate(u32 number) const {
        std::optional<Common> common;
        for (Inst* const member : sccs[number].members) {
            for (u32 i = 0; i < member->NumArgs(); ++i) {
                const Value arg = member->Arg(i);
                if (!arg.IsInst()) {
                    // A constant has no operation to move behind the phi, so a single one blocks
                    // the whole component.
                    return std::nullopt;
                }
                const Inst* const inst = arg.GetInst();
                const Opcode op = inst->GetOpcode();
                if (op == Opcode::Phi) {
                    if (!IsMemberOf(inst, number)) {
                        // A phi of another component hides its operation for now; Hoist queues
                        // this component again once that one has been hoisted.
                        return std::nullopt;
                    }
                    continue;
                }
                const u32 element = IsExtract(op) ? inst->Arg(1).U32() : 0;
                // Entering values have to agree on opcode and element, not on operand:
                // phi(BitCastU32F32 a, BitCastU32F32 b) qualifies, while extracts of elements 0
                // and 1 do not.
                if (!common) {
                    if (!IsExtract(op) && !IsPureUnary(op)) {
                        return std::nullopt;
                    }
                    if (IsExtract(op) && inst->Arg(1).IsInst()) {
                        return std::nullopt;
                    }
                    common = Common{op, element};
                } else if (op != common->op || element != common->element) {
                    return std::nullopt;
                }
            }
        }
        // Every entering value is a member: the cycle has no source.
        ASSERT(common.has_value());
        return common;
    }

    // Turns phi(op a, op b) into op phi(a, b) across the component. Needs a successful Evaluate of
    // the same number just before, which establishes that the operands that are not phis are
    // instructions with this opcode.
    void HoistOnce(u32 number, const Common& common) {
        const Type operand_type = ArgTypeOf(common.op, 0);
        for (Inst* const member : sccs[number].members) {
            for (u32 i = 0; i < member->NumArgs(); ++i) {
                const Value arg = member->Arg(i);
                if (!IsPhi(arg)) {
                    member->SetArg(i, arg.GetInst()->Arg(0));
                }
            }
            // The phi now holds the operation's operand, not the value of the register it was
            // tagged with. LowerPhisToRegsPass turns a tagged phi into a read of that register, so
            // the tag has to go, and the flags take the operand's type.
            member->SetTag(RegTag{});
            member->SetFlags(u64{static_cast<u32>(operand_type)});

            // Collected before the hoisted instruction exists, otherwise its own use of the phi
            // would be redirected to itself. The copy also keeps the loop below off a use list
            // that SetArg changes.
            boost::container::small_vector<std::pair<Inst*, u32>, 8> uses;
            for (const Use& use : member->Uses()) {
                if (!IsMemberOf(use.user, number)) {
                    uses.emplace_back(use.user, use.operand);
                }
            }
            if (uses.empty()) {
                continue;
            }
            Block* const block = member->GetParent();
            // The new instruction goes directly behind the phis, ahead of one hoisted here
            // earlier. For phi(F(G a), F(G b)) the first round places F and the second places G
            // before it, so F finds its operand already computed.
            auto pos = block->begin();
            while (pos != block->end() && pos->GetOpcode() == Opcode::Phi) {
                ++pos;
            }
            Inst* const hoisted =
                IsExtract(common.op)
                    ? block->PrependNewInst(pos, common.op, {Value{member}, Value{common.element}})
                    : block->PrependNewInst(pos, common.op, {Value{member}});
            for (const auto& [user, operand] : uses) {
                user->SetArg(operand, Value{hoisted});
            }
        }
    }

    void Hoist() {
        std::vector<u32> worklist;
        for (u32 number = 0; number < sccs.size(); ++number) {
            worklist.push_back(number);
            sccs[number].queued = true;
        }
        while (!worklist.empty()) {
            const u32 number = worklist.back();
            worklist.pop_back();
            sccs[number].queued = false;
            std::optional<Common> common = Evaluate(number);
            if (!common) {
                continue;
            }
            // Gathered before hoisting, since afterwards these phis use the hoisted instruction
            // and no longer show up among the members' uses.
            std::vector<u32> users;
            for (Inst* const member : sccs[number].members) {
                for (const Use& use : member->Uses()) {
                    if (use.user->GetOpcode() == Opcode::Phi && use.user->Scc() != number) {
                        users.push_back(use.user->Scc());
                    }
                }
            }
            // Each round peels off one operation, so stacked ones move out one after another until
            // Evaluate finds nothing in common.
            while (common) {
                HoistOnce(number, *common);
                common = Evaluate(number);
            }
            // Their entering value was a phi and is now an ordinary instruction, so an Evaluate
            // that failed before may succeed.
            for (const u32 user : users) {
                if (user < sccs.size() && !sccs[user].queued) {
                    sccs[user].queued = true;
                    worklist.push_back(user);
                }
            }
        }
    }

    static void Combine(u64& h, u64 v) {
        h ^= v + 0x9E3779B9 + (h << 12) + (h >> 4);
    }

    u32 PositionIn(const Inst* phi, u32 number) const {
        const auto& members = sccs[number].members;
        return static_cast<u32>(std::ranges::find(members, phi) - members.begin());
    }

    // Runs once, and the hash stays in use while Merge redirects operands. It covers blocks,
    // constants and the positions of member phis, but an instruction from outside the component
    // enters as 0 whichever it is. Two components that differ only there share a group and can
    // still merge once those operands have become equal.
    void HashSccs() {
        for (u32 number = 0; number < sccs.size(); ++number) {
            Scc& scc = sccs[number];
            u64 h = scc.members.size() + 0x9E3779B9;
            for (Inst* const member : scc.members) {
                Combine(h, reinterpret_cast<std::uintptr_t>(member->GetParent()));
                for (u32 i = 0; i < member->NumArgs(); ++i) {
                    const Value arg = member->Arg(i);
                    Combine(h, arg.IsInst() ? 0 : 1);
                    if (!arg.IsInst()) {
                        Combine(h, arg.Hash());
                    } else if (arg.GetInst()->GetOpcode() != Opcode::Phi) {
                        Combine(h, 0);
                    } else if (IsMemberOf(arg.GetInst(), number)) {
                        Combine(h, 1);
                        Combine(h, PositionIn(arg.GetInst(), number));
                    } else {
                        Combine(h, 0);
                    }
                }
            }
            scc.hash = h;
            groups[h].members.push_back(number);
        }
    }

    // Settles what the hash leaves open. Member phis match when they hold the same position in
    // their own components; any other instruction has to be the very same one on both sides.
    bool SameArg(const Value& a, const Value& b, u32 scc_a, u32 scc_b) const {
        if (a.IsInst() != b.IsInst()) {
            return false;
        }
        if (!a.IsInst()) {
            return a.Hash() == b.Hash();
        }
        const Inst* const ia = a.GetInst();
        const Inst* const ib = b.GetInst();
        if (ia->GetOpcode() != ib->GetOpcode()) {
            return false;
        }
        if (ia->GetOpcode() != Opcode::Phi) {
            return ia == ib;
        }
        if (ia->Type() != ib->Type()) {
            return false;
        }
        const bool in_a = IsMemberOf(ia, scc_a);
        const bool in_b = IsMemberOf(ib, scc_b);
        if (in_a && in_b) {
            return PositionIn(ia, scc_a) == PositionIn(ib, scc_b);
        }
        return !in_a && !in_b && ia == ib && !IsMemberOf(ia, scc_b);
    }

    // Compares members pairwise by position. P = phi(x, Q), Q = phi(y, P) matches R = phi(x, S), S
    // = phi(y, R) if P and R share a block and Q and S do. Cycles whose members are listed in
    // another order count as different.
    bool Congruent(u32 a, u32 b) const {
        const auto& ma = sccs[a].members;
        const auto& mb = sccs[b].members;
        if (ma.size() != mb.size()) {
            return false;
        }
        for (std::size_t i = 0; i < ma.size(); ++i) {
            if (ma[i]->GetParent() != mb[i]->GetParent() || ma[i]->NumArgs() != mb[i]->NumArgs()) {
                return false;
            }
            for (u32 j = 0; j < ma[i]->NumArgs(); ++j) {
                if (!SameArg(ma[i]->Arg(j), mb[i]->Arg(j), a, b)) {
                    return false;
                }
            }
        }
        return true;
    }

    void QueueGroup(u64 hash) {
        Group& group = groups.at(hash);
        if (!group.queued) {
            group.queued = true;
            group_worklist.push_back(hash);
        }
    }

    // Component a takes over the outside uses of b, member by member. Congruent must hold, as
    // position alone pairs the phis. The phis of b go on using each other and are not removed
    // here.
    void MergeInto(u32 a, u32 b) {
        for (std::size_t i = 0; i < sccs[b].members.size(); ++i) {
            Inst* const from = sccs[b].members[i];
            Inst* const to = sccs[a].members[i];
            boost::container::small_vector<std::pair<Inst*, u32>, 8> uses;
            for (const Use& use : from->Uses()) {
                uses.emplace_back(use.user, use.operand);
            }
            for (const auto& [user, operand] : uses) {
                if (IsMemberOf(user, b)) {
                    continue;
                }
                // A phi whose operand changes may now match another component of its group. Its
                // stored hash still leads to the right group, because outside instructions do not
                // enter it by identity.
                if (user->GetOpcode() == Opcode::Phi && user->Scc() < sccs.size()) {
                    QueueGroup(sccs[user->Scc()].hash);
                }
                if (user->GetOpcode() == Opcode::Void) {
                    continue;
                }
                user->SetArg(operand, Value{to});
                // Only a cast or ballot whose operand changed can have become a duplicate.
                if (IsMergeable(user->GetOpcode())) {
                    MergeDuplicateCastsAndBallots(*user->GetParent());
                }
            }
        }
        sccs[b].merged = true;
    }

    void Merge() {
        for (auto& [hash, group] : groups) {
            if (group.members.size() >= 2) {
                group.queued = true;
                group_worklist.push_back(hash);
            }
        }
        // The loop ends because only MergeInto queues groups again, and each call marks one more
        // component as merged.
        while (!group_worklist.empty()) {
            const u64 hash = group_worklist.back();
            group_worklist.pop_back();
            Group& group = groups.at(hash);
            // Cleared before the comparisons, so that a merge among them can queue this same group
            // for another round.
            group.queued = false;
            const std::vector<u32> members = group.members;
            for (std::size_t x = 0; x < members.size(); ++x) {
                const u32 a = members[x];
                if (sccs[a].merged) {
                    continue;
                }
                for (std::size_t y = x + 1; y < members.size(); ++y) {
                    const u32 b = members[y];
                    if (!sccs[b].merged && Congruent(a, b)) {
                        MergeInto(a, b);
                    }
                }
            }
        }
    }

    struct Group {
        std::vector<u32> members;
        bool queued = false;
    };

    Program& program;
    std::unordered_map<Inst*, SearchRecord> records;
    std::vector<Inst*> scc_stack;
    std::vector<std::pair<Inst*, u32>> dfs;
    u32 next_index = 0;
    std::vector<Scc> sccs;
    std::unordered_map<u64, Group> groups;
    std::vector<u64> group_worklist;
};

} // namespace

// Within one block the first occurrence precedes the later ones, so their users can take its
// result. That also suits ballots, which depend on where they run.
void MergeDuplicateCastsAndBallots(Block& block) {
    // The first of each (opcode, operand) seen so far; the mergeable opcodes take one operand.
    struct Key {
        Opcode op;
        Value arg;
        bool operator==(const Key& other) const { return op == other.op && arg == other.arg; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<u64>{}(key.arg.Hash() * 31 + static_cast<u64>(key.op));
        }
    };
    std::unordered_map<Key, Inst*, KeyHash> seen;
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    // Uses are redirected during the walk, so chains collapse in one pass. With a = BitCastU32F32
    // x, b = BitCastU32F32 x, c = BitCastF32U32 a and d = BitCastF32U32 b, replacing b by a gives
    // d the operand a, and d then matches c.
    for (; it != block.end(); ++it) {
        Inst& inst = *it;
        if (!IsMergeable(inst.GetOpcode())) {
            continue;
        }
        const auto [first, inserted] = seen.try_emplace(Key{inst.GetOpcode(), inst.Arg(0)}, &inst);
        if (!inserted) {
            inst.ReplaceUsesWith(Value{first->second});
        }
    }
}

void PhiSimplificationPass(Program& program) {
    PhiSimplifier{program}.Run();
}

} // namespace Shader::IR
