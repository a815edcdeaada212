/*
 * Turns a control flow graph of blocks and branches into a structured syntax list of ifs, loops,
 * breaks and returns. GotoPass first writes the blocks as a flat statement list with labels and
 * conditional gotos, then removes the gotos one by one by moving them next to their labels and
 * wrapping statements in ifs and loops. TranslatePass then walks the resulting tree, emits the
 * syntax nodes and links the IR blocks. The two passes share the Statement tree and one boolean
 * goto variable per label, which carries a pending jump across the constructs it has to leave or
 * enter. BuildASL runs them in that order.
 */
#include "shader_translator/frontend/structured_control_flow.h"

#include "common/assert.h"
#include "shader_translator/ir/ir_emitter.h"
#include <unordered_map>
#include <unordered_set>

namespace Shader::Gcn {

namespace {

enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

struct Statement;

/// A doubly linked list of statements; a statement stands in at most one.
struct StatementList {
    Statement* first = nullptr;
    Statement* last = nullptr;
};

// One node type serves both the statement tree and the condition expressions. Identity, Not, Or
// and Variable are expressions: they are reached through cond or op and are never linked into a
// list, so several statements may point at the same one. The comment on each field names the types
// that use it.
struct Statement {
    Statement* next = nullptr;
    Statement* prev = nullptr;
    Statement* parent = nullptr;
    StatementType type{};
    StatementList children;     ///< Function, If, Loop
    Statement* label = nullptr; ///< Goto
    Statement* cond = nullptr;  ///< Goto, If, Loop, Break; SetVariable's value; Not's operand
    Statement* op = nullptr;    ///< Or: the old condition (cond is the variable)
    Block* block = nullptr;     ///< Code
    u32 id = 0;                 ///< Label, SetVariable, Variable
    IR::U1 value{};             ///< Identity
};

/// Statements that can stand at the start of the code block that follows them: a label emits
/// nothing, a goto-variable write is code. Anything else (a break, a return, a construct)
/// needs a block of its own before that code block.
bool GoesIntoTheNextBlock(StatementType type) {
    return type == StatementType::Label || type == StatementType::SetVariable;
}

// Does all its work in the constructor; afterwards root holds a tree without gotos. The goto
// variable of a label has the label's id, so all gotos to one label share one variable.
class GotoPass {
public:
    GotoPass(CFG& cfg, ObjectPool<Statement>& pool_) : pool{pool_} {
        root = pool.Create();
        root->type = StatementType::Function;
        false_expr = Identity(IR::U1{IR::Value{false}});
        true_expr = Identity(IR::U1{IR::Value{true}});
        Build(cfg);
        // Goes from the last goto to the first. RemoveGoto replaces only the goto it is working
        // on; the others are at most relinked under a new parent, so the pointers still waiting in
        // the vector stay valid.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    // The Function statement, the only one with no parent; Level counts from it.
    Statement* root;

private:
    Statement* New(StatementType type) {
        Statement* const s = pool.Create();
        s->type = type;
        return s;
    }
    Statement* Identity(IR::U1 value) {
        Statement* const s = New(StatementType::Identity);
        s->value = value;
        return s;
    }
    Statement* Not(Statement* operand) { return Construct(StatementType::Not, operand); }
    Statement* Or(Statement* variable, Statement* old) {
        Statement* const s = New(StatementType::Or);
        s->cond = variable;
        s->op = old;
        return s;
    }
    Statement* Variable(u32 id) {
        Statement* const s = New(StatementType::Variable);
        s->id = id;
        return s;
    }
    Statement* SetVariable(u32 id, Statement* value) {
        Statement* const s = New(StatementType::SetVariable);
        s->id = id;
        s->cond = value;
        return s;
    }
    Statement* Goto(Statement* label, Statement* cond) {
        Statement* const s = New(StatementType::Goto);
        s->label = label;
        s->cond = cond;
        return s;
    }
    Statement* Construct(StatementType type, Statement* cond) {
        Statement* const s = New(type);
        s->cond = cond;
        return s;
    }

    /// Links s into parent's list before pos (nullptr appends).
    static void InsertBefore(Statement* parent, Statement* pos, Statement* s) {
        // s must not be in a list at this point, since its old neighbours are not updated. A null
        // pos makes s the new last entry.
        StatementList& list = parent->children;
        s->parent = parent;
        s->next = pos;
        s->prev = pos ? pos->prev : list.last;
        (s->prev ? s->prev->next : list.first) = s;
        (pos ? pos->prev : list.last) = s;
    }
    static void InsertAfter(Statement* pos, Statement* s) {
        InsertBefore(pos->parent, pos->next, s);
    }
    static void Unlink(Statement* s) {
        StatementList& list = s->parent->children;
        (s->prev ? s->prev->next : list.first) = s->next;
        (s->next ? s->next->prev : list.last) = s->prev;
        s->next = s->prev = nullptr;
        s->parent = nullptr;
    }
    /// Moves [from, to) of one list to the end of target's list.
    static void MoveRange(Statement* from, Statement* to, Statement* target) {
        // The successor is read first because Unlink clears it. The end must stand after the start
        // in the same list, or be null to take everything up to the end.
        while (from != to) {
            Statement* const next = from->next;
            Unlink(from);
            InsertBefore(target, nullptr, from);
            from = next;
        }
    }

    // Counts the parents: root has level 0, and the statements directly in its list have level 1.
    static u32 Level(const Statement* s) {
        u32 level = 0;
        for (const Statement* p = s->parent; p; p = p->parent) {
            ++level;
        }
        return level;
    }
    static Statement* AncestorAt(Statement* s, u32 level) {
        for (u32 l = Level(s); l > level; --l) {
            s = s->parent;
        }
        return s;
    }
    /// The ancestor of s (or s) that stands in the list of parent.
    static Statement* AncestorIn(Statement* s, const Statement* parent) {
        while (s && s->parent != parent) {
            s = s->parent;
        }
        ASSERT_MSG(s != nullptr, "Label is not inside the goto's list");
        return s;
    }
    // True when one of the two, or an ancestor of it, stands in the same list as the other. From
    // there the goto can reach the label by moves in one direction, outward or inward. A goto
    // directly under root always passes, because every label has an ancestor in root's list.
    static bool IsDirectlyRelated(Statement* g, Statement* label) {
        const u32 goto_level = Level(g);
        const u32 label_level = Level(label);
        if (goto_level > label_level) {
            return AncestorAt(g, label_level)->parent == label->parent;
        }
        return g->parent == AncestorAt(label, goto_level)->parent;
    }
    /// True when b stands after a in the same list.
    static bool IsAfter(const Statement* a, const Statement* b) {
        for (const Statement* s = a->next; s; s = s->next) {
            if (s == b) {
                return true;
            }
        }
        return false;
    }

    // Lays the blocks out as label, variable reset, code and exit. With block 0 branching to 2 or
    // else to 1, and 1 running on to 2, the list has a goto to 2 and a goto to 1 after block 0.
    // The goto to 1 stands right before its label and is dropped; the goto to 2 becomes an if with
    // the inverted condition around block 1.
    void Build(CFG& cfg) {
        const std::vector<Block*> blocks = cfg.Blocks();
        std::unordered_map<const Block*, Statement*> label_of;
        std::vector<Statement*> labels;
        u32 next_id = 0;
        // All labels are created before any goto, so that a forward branch finds its target too.
        for (Block* block : blocks) {
            Statement* const label = New(StatementType::Label);
            label->id = next_id++;
            InsertBefore(root, nullptr, label);
            label_of.emplace(block, label);
            labels.push_back(label);
        }
        const auto label_for = [&](const Block* from, const Block* target) {
            const auto it = label_of.find(target);
            ASSERT_MSG(it != label_of.end(), "Block {:#x} branches to a block that has no label",
                       from->begin);
            return it->second;
        };
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            Block* const block = blocks[i];
            Statement* const label = labels[i];
            // Sets the variable to false at the very start of the program. Tests of it can end up
            // on paths that never passed the write at the goto, for example after an if that was
            // skipped, and must then read false.
            InsertBefore(root, root->children.first, SetVariable(label->id, false_expr));
            Statement* pos = label;
            const auto add = [&](Statement* s) {
                InsertAfter(pos, s);
                pos = s;
            };
            // Clears the variable once its label is reached. Otherwise a jump already taken would
            // still look pending when a later test reads it, such as the goto at the head of a
            // loop on its next pass.
            add(SetVariable(label->id, false_expr));
            Statement* const code = New(StatementType::Code);
            code->block = block;
            add(code);
            if (block->end_class == EndClass::Exit) {
                add(New(StatementType::Return));
            } else if (block->cond == ConditionCode::True) {
                ASSERT_MSG(block->branch_true != nullptr, "Block {:#x} has no successor",
                           block->begin);
                Statement* const g = Goto(label_for(block, block->branch_true), true_expr);
                add(g);
                gotos.push_back(g);
            } else if (block->cond != ConditionCode::F) {
                ASSERT_MSG(block->branch_true != nullptr && block->branch_false != nullptr,
                           "Conditional block {:#x} lacks a successor", block->begin);
                IR::Inst* const ref =
                    block->ir_block ? block->ir_block->Cond().InstOrNull() : nullptr;
                ASSERT_MSG(ref != nullptr && ref->GetOpcode() == IR::Opcode::ConditionRef,
                           "Block {:#x} has no condition reference", block->begin);
                // Takes the condition out before the arguments are cleared. The old reference is
                // retired because the branch will end elsewhere in the tree; TranslatePass emits a
                // new ConditionRef where the condition is finally used.
                const IR::U1 cond{ref->Arg(0)};
                ref->ClearArgs();
                ref->ReplaceOpcode(IR::Opcode::Void);
                // The order of the two matters: the second goto is unconditional and stands for
                // the case in which the first was not taken.
                Statement* const taken = Goto(label_for(block, block->branch_true), Identity(cond));
                Statement* const other = Goto(label_for(block, block->branch_false), true_expr);
                add(taken);
                add(other);
                gotos.push_back(taken);
                gotos.push_back(other);
            }
        }
    }

    // Works in three stages: bring the goto outward until it is directly related to the label,
    // move it outward or inward until both stand in the same list, then replace it by a construct.
    // Each move returns a new goto that takes the place of the old one, hence the reassignments of
    // g.
    void RemoveGoto(Statement* g) {
        Statement* const label = g->label;
        if (g->parent != label->parent) {
            while (!IsDirectlyRelated(g, label)) {
                g = MoveOutward(g);
            }
        }
        if (Level(label) < Level(g)) {
            while (Level(g) > Level(label)) {
                g = MoveOutward(g);
            }
        } else {
            Statement* const a = AncestorIn(label, g->parent);
            // The label, or the statement holding it, lies before the goto. Inward movement only
            // goes forward, so the goto is first lifted above it. This also covers a backward goto
            // whose label is in the same list.
            if (!IsAfter(g, a)) {
                g = Lift(g, a);
            }
            while (Level(g) < Level(label)) {
                g = MoveInward(g);
            }
        }
        ASSERT_MSG(g->parent == label->parent, "Goto and label did not meet");
        // Jumping to the very next statement changes nothing, whatever the condition.
        if (g->next == label) {
            Unlink(g);
        } else if (IsAfter(g, label)) {
            // Forward jump: the statements between goto and label run only when the jump is not
            // taken. "goto L if c; A; L" becomes "if (!c) { A } L".
            Statement* const body = Construct(StatementType::If, Not(g->cond));
            MoveRange(g->next, label, body);
            InsertBefore(g->parent, g, body);
            Unlink(g);
        } else {
            // Backward jump: the statements from the label up to the goto repeat while the
            // condition holds. Only a goto that was moved outward gets here, since the other path
            // has already lifted a backward goto.
            Statement* const body = Construct(StatementType::Loop, g->cond);
            MoveRange(label, g, body);
            InsertBefore(g->parent, g, body);
            Unlink(g);
        }
    }

    // Wraps everything from the given statement up to the goto in a loop and puts a new goto at
    // its head. "L; A; goto L if c" becomes "loop { goto L if v; L; A; v = c } while v". On the
    // first pass v is normally false; when c held, the next pass starts with the jump, which now
    // goes forward.
    Statement* Lift(Statement* g, Statement* from) {
        // A break in this range belongs to a loop further out. Inside the new loop it would leave
        // that one instead.
        for (Statement* s = from; s != g; s = s->next) {
            ASSERT_MSG(s->type != StatementType::Break, "Capturing statement with break nodes");
        }
        const u32 id = g->label->id;
        Statement* const loop = Construct(StatementType::Loop, Variable(id));
        MoveRange(from, g, loop);
        InsertBefore(g->parent, g, loop);
        Statement* const new_goto = Goto(g->label, Variable(id));
        InsertBefore(loop, loop->children.first, new_goto);
        InsertBefore(loop, nullptr, SetVariable(id, g->cond));
        Unlink(g);
        return new_goto;
    }

    // Moves the goto to just behind the construct that contains it. The condition is saved in the
    // variable first, because it has to be tested again outside, after the rest of the construct
    // was left or skipped.
    Statement* MoveOutward(Statement* g) {
        Statement* const parent = g->parent;
        const u32 id = g->label->id;
        if (parent->type == StatementType::Loop) {
            // The write must come before the break that reads it. Statements after the goto then
            // run only when the jump is not pending.
            InsertBefore(parent, g, SetVariable(id, g->cond));
            InsertBefore(parent, g, Construct(StatementType::Break, Variable(id)));
        } else if (parent->type == StatementType::If) {
            InsertBefore(parent, g, SetVariable(id, g->cond));
            // An if cannot be left early, so the rest of its body goes into a nested if that runs
            // only when the jump is not pending. That nested if is empty when the goto was the
            // last statement.
            Statement* const rest = Construct(StatementType::If, Not(Variable(id)));
            MoveRange(g->next, nullptr, rest);
            InsertBefore(parent, g, rest);
        } else {
            // Only a goto directly under root could come here, and RemoveGoto does not move such a
            // goto outward.
            UNREACHABLE_MSG("Unreachable code!\nInvalid outward movement");
        }
        Statement* const new_goto = Goto(g->label, Variable(id));
        Unlink(g);
        InsertAfter(parent, new_goto);
        return new_goto;
    }

    // Moves the goto one level into the sibling that contains the label. "goto L if c; A; if (p) {
    // B; L }" becomes "v = c; if (!v) { A } if (v || p) { goto L if v; B; L }", and the remaining
    // goto is then turned into an if around B.
    Statement* MoveInward(Statement* g) {
        Statement* const parent = g->parent;
        const u32 id = g->label->id;
        Statement* const target = AncestorIn(g->label, parent);
        ASSERT_MSG(IsAfter(g, target), "Inward movement to a statement before the goto");
        InsertBefore(parent, g, SetVariable(id, g->cond));
        if (g->next != target) {
            Statement* const skipped = Construct(StatementType::If, Not(Variable(id)));
            MoveRange(g->next, target, skipped);
            InsertBefore(parent, g, skipped);
        }
        Unlink(g);
        if (target->type == StatementType::If) {
            // The body must be entered for a pending jump even when its own condition is false. A
            // loop needs no such change, as its condition is tested only after the body has run
            // once.
            target->cond = Or(Variable(id), target->cond);
        } else if (target->type != StatementType::Loop) {
            UNREACHABLE_MSG("Unreachable code!\nInvalid inward movement");
        }
        Statement* const new_goto = Goto(g->label, Variable(id));
        InsertBefore(target, target->children.first, new_goto);
        return new_goto;
    }

    ObjectPool<Statement>& pool;
    Statement* false_expr;
    Statement* true_expr;
    std::vector<Statement*> gotos;
};

// Emits the goto-free tree as a syntax list and adds the matching branches between IR blocks. List
// order is program order, and each block may appear in it once.
class TranslatePass {
public:
    TranslatePass(TranslatorPools& pools_, CFG::BlockPool& cfg_pool_, IR::AbstractSyntaxList& list_,
                  ObjectPool<Statement>& statement_pool_)
        : pools{pools_}, cfg_pool{cfg_pool_}, list{list_}, statement_pool{statement_pool_} {}

    // Emits one statement list and recurses for the bodies of ifs and loops. break_target is the
    // merge block of the innermost enclosing loop, null outside of loops; fallthrough_target is
    // where control goes after the last statement, null for the program itself. current is the
    // block being filled, null after a return, and ip is the place in it where new code goes.
    void Visit(Statement& parent, IR::Block* break_target, IR::Block* fallthrough_target) {
        IR::Block* current = nullptr;
        IR::Block::iterator ip{};
        const auto set_current = [&](IR::Block* block, bool at_start) {
            current = block;
            ip = at_start ? block->begin() : block->end();
        };
        // Code that no block holds (after a return) still needs one.
        const auto ensure_block = [&] {
            if (current == nullptr) {
                IR::Block* const block = NewBlock();
                AppendBlockNode(block);
                set_current(block, false);
            }
        };
        // Looks past labels and variable writes for the first real statement. If that is code, the
        // leading writes go to the start of its block; otherwise they need a new block. Either way
        // the first node a visit appends is a Block node, which the If and Loop cases rely on.
        Statement* first = parent.children.first;
        while (first && GoesIntoTheNextBlock(first->type)) {
            first = first->next;
        }
        if (first && first->type == StatementType::Code) {
            set_current(first->block->ir_block, true);
        } else {
            IR::Block* const block = NewBlock();
            AppendBlockNode(block);
            set_current(block, false);
        }
        for (Statement* s = parent.children.first; s; s = s->next) {
            switch (s->type) {
            case StatementType::Code: {
                IR::Block* const block = s->block->ir_block;
                // current is already this block when it was chosen in advance, as the first block
                // of a list or the merge block of the construct before it. It then gets no branch
                // to itself, only its syntax node.
                if (current && current != block) {
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                set_current(block, false);
                break;
            }
            case StatementType::Label:
                break;
            case StatementType::SetVariable: {
                ensure_block();
                IR::IREmitter ir{*current, ip};
                ir.SetGotoVariable(s->id, VisitExpr(*s->cond, ir));
                break;
            }
            case StatementType::If: {
                ensure_block();
                // May insert a placeholder statement right after s, which this loop then reaches
                // as the next statement and emits like any other code.
                IR::Block* const merge = MergeBlock(s);
                IR::IREmitter ir{*current, ip};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(*s->cond, ir));
                // The If node must precede its body in the list, but its body block is known only
                // after the visit. The slot is kept as an index, since the nested visit grows the
                // list and could invalidate a reference.
                const std::size_t reserved = list.size();
                list.emplace_back();
                IR::Block* const from = current;
                // The break target is handed on unchanged, so a break inside the if leaves the
                // enclosing loop.
                Visit(*s, break_target, merge);
                IR::Block* const body = list[reserved + 1].data.block;
                IR::AbstractSyntaxNode& node = list[reserved];
                node.type = IR::AbstractSyntaxNode::Type::If;
                node.data.if_node = {cond, body, merge};
                from->AddBranch(body);
                from->AddBranch(merge);
                IR::AbstractSyntaxNode& end_if = list.emplace_back();
                end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
                end_if.data.end_if.merge = merge;
                // Variable writes that follow the if belong at the start of the merge block,
                // before its own code.
                set_current(merge, true);
                break;
            }
            case StatementType::Loop: {
                // The header is a separate block because the back edge from the continue block
                // needs a target of its own ahead of the body.
                IR::Block* const header = NewBlock();
                if (current) {
                    current->AddBranch(header);
                }
                AppendBlockNode(header);
                IR::Block* const continue_block = NewBlock();
                IR::Block* const merge = MergeBlock(s);
                const std::size_t reserved = list.size();
                list.emplace_back();
                // Inside the body a break goes to the merge block, and running off the end goes to
                // the continue block.
                Visit(*s, merge, continue_block);
                // The condition is evaluated in the continue block, after the body, so it sees the
                // variables written in this pass and the body runs at least once.
                IR::IREmitter ir{*continue_block, continue_block->end()};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(*s->cond, ir));
                IR::Block* const body = list[reserved + 1].data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                IR::AbstractSyntaxNode& node = list[reserved];
                node.type = IR::AbstractSyntaxNode::Type::Loop;
                node.data.loop = {body, continue_block, merge};
                // Appended after the body's nodes and directly before Repeat, which closes the
                // loop and goes back to the header while the condition is true.
                AppendBlockNode(continue_block);
                IR::AbstractSyntaxNode& repeat = list.emplace_back();
                repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat.data.repeat = {cond, header, merge};
                set_current(merge, true);
                break;
            }
            case StatementType::Break: {
                ASSERT_MSG(break_target != nullptr, "Break outside of a loop");
                ensure_block();
                // A break is conditional: control goes to the skip block and on through the list
                // when the condition is false.
                IR::Block* const skip = MergeBlock(s);
                IR::IREmitter ir{*current, ip};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(*s->cond, ir));
                current->AddBranch(break_target);
                current->AddBranch(skip);
                IR::AbstractSyntaxNode& node = list.emplace_back();
                node.type = IR::AbstractSyntaxNode::Type::Break;
                node.data.break_node = {cond, break_target, skip};
                // Goto-variable writes after the break go before the skip block's own code.
                set_current(skip, true);
                break;
            }
            case StatementType::Return: {
                IR::Block* const block = NewBlock();
                IR::IREmitter{*block}.Epilogue();
                if (current) {
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                list.emplace_back().type = IR::AbstractSyntaxNode::Type::Return;
                // Nothing falls out of a return. With current null, the next statement gets no
                // branch from here.
                current = nullptr;
                break;
            }
            case StatementType::Unreachable:
                list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
                current = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Unreachable code!\nStatement type {}", static_cast<u32>(s->type));
            }
        }
        // The end of the list is still reachable. In the program's own list there is nowhere left
        // to go, so the path ends in an Unreachable node.
        if (current) {
            if (fallthrough_target) {
                current->AddBranch(fallthrough_target);
            } else {
                list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
            }
        }
    }

private:
    // Emits the expression at the emitter's position. Variables are read at that point, so any
    // write they depend on must already have been emitted; an Identity hands back its stored value
    // and emits nothing.
    IR::U1 VisitExpr(const Statement& s, IR::IREmitter& ir) {
        switch (s.type) {
        case StatementType::Identity:
            return s.value;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(*s.cond, ir));
        case StatementType::Or: {
            const IR::U1 old = VisitExpr(*s.op, ir);
            const IR::U1 variable = VisitExpr(*s.cond, ir);
            return ir.LogicalOr(variable, old);
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(s.id);
        default:
            UNREACHABLE_MSG("Unreachable code!\nStatement type {}", static_cast<u32>(s.type));
        }
    }

    IR::Block* NewBlock(const Block* source = nullptr) {
        return pools.block_pool.Create(pools.inst_pool, source);
    }
    void AppendBlockNode(IR::Block* block) {
        ASSERT_MSG(emitted.insert(block).second, "Block emitted twice in the syntax list");
        IR::AbstractSyntaxNode& node = list.emplace_back();
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
    }
    /// The block of the Code sibling that follows s with only labels and goto-variable writes
    /// between them, or a new empty placeholder placed right after s.
    IR::Block* MergeBlock(Statement* s) {
        Statement* next = s->next;
        while (next && GoesIntoTheNextBlock(next->type)) {
            next = next->next;
        }
        if (next && next->type == StatementType::Code) {
            return next->block->ir_block;
        }
        // The next statement is a construct, a break or a return, or there is none, so a block is
        // made for control to meet in. It is linked into the tree so that Visit emits it in its
        // proper place.
        Block* const placeholder = cfg_pool.Create();
        placeholder->is_placeholder = true;
        placeholder->ir_block = NewBlock(placeholder);
        Statement* const code = statement_pool.Create();
        code->type = StatementType::Code;
        code->block = placeholder;
        code->parent = s->parent;
        code->prev = s;
        code->next = s->next;
        (s->next ? s->next->prev : s->parent->children.last) = code;
        s->next = code;
        return placeholder->ir_block;
    }

    TranslatorPools& pools;
    CFG::BlockPool& cfg_pool;
    IR::AbstractSyntaxList& list;
    ObjectPool<Statement>& statement_pool;
    // Blocks that already have a node in the list. A second node for one block would give it two
    // places in the structure.
    std::unordered_set<const IR::Block*> emitted;
};

} // namespace

IR::AbstractSyntaxList BuildASL(TranslatorPools& pools, CFG& cfg, CFG::BlockPool& block_pool,
                                const Info&) {
    // Holds the statements of both passes and is released on return. The list refers only to IR
    // blocks and values, while placeholder blocks come from the caller's block_pool.
    ObjectPool<Statement> statement_pool{64};
    GotoPass goto_pass{cfg, statement_pool};
    IR::AbstractSyntaxList list;
    TranslatePass{pools, block_pool, list, statement_pool}.Visit(*goto_pass.root, nullptr, nullptr);
    return list;
}

} // namespace Shader::Gcn
