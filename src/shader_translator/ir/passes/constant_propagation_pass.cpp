// Folds one instruction at a time: operations on immediates become immediates, a few
// identities (x + 0, x * 1, x * 0, x - 0, x & true, x | false and their duals) drop the
// operation, chains of additions, multiplications and logical and/or with an immediate are
// re-associated, inverse pairs (pack/unpack, bit casts, half conversions, double negation,
// ballot/inverse ballot) cancel, extractions look through constructions and insertions, and
// selects and conditional discards with immediate conditions resolve. The caller sweeps the
// program in reverse post order, so a value folded early is an immediate to its later users.

#include "common/assert.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/program.h"
#include <bit>
#include <optional>

namespace Shader::IR {

namespace {

template <typename T>
T Arg(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    } else {
        static_assert(!sizeof(T), "unsupported operand type");
    }
}

/// Reads an immediate operand whatever its tag: the low bytes the operation works on.
u32 Low32(const Value& value) {
    // The value must be an immediate. Another tag, such as that of an instruction result, ends in
    // the default case, so callers check for immediates first.
    switch (value.Tag()) {
    case Type::U1:
        return value.U1() ? 1 : 0;
    case Type::U8:
        return value.U8();
    case Type::U16:
    case Type::F16:
        // A half float is taken as its raw 16 bits, not converted to a number, and lands
        // zero-extended in the result.
        return value.Tag() == Type::U16 ? value.U16() : value.F16Bits();
    case Type::U32:
        return value.U32();
    case Type::F32:
        return std::bit_cast<u32>(value.F32());
    case Type::U64:
        // The upper half is dropped without notice, so operations that depend on all 64 bits read
        // their operands through Full64 instead.
        return static_cast<u32>(value.U64());
    case Type::F64:
        return static_cast<u32>(std::bit_cast<u64>(value.F64()));
    default:
        UNREACHABLE_MSG("Invalid type {}", value.Tag());
    }
}

// Tags narrower than 64 bits go through Low32 and are zero-extended, never sign-extended: a U32 of
// 0xFFFFFFFF becomes 0x00000000FFFFFFFF. As in Low32, the value must be an immediate.
u64 Full64(const Value& value) {
    switch (value.Tag()) {
    case Type::U64:
        return value.U64();
    case Type::F64:
        return std::bit_cast<u64>(value.F64());
    default:
        return Low32(value);
    }
}

// Reads a condition from whichever immediate tag carries it. Just the lowest bit counts, so an
// integer 2 reads as false and 3 as true.
bool Bit0(const Value& value) {
    return (Low32(value) & 1) != 0;
}

/// Replaces inst by the result of f over its immediate operands when all are immediates.
template <typename Result, typename F>
bool FoldWhenAllImmediates(Inst& inst, F&& f) {
    // f reads the operands as immediates, so it must not run before this check. The return value
    // tells the caller whether the instruction was folded or whether another simplification is
    // still worth trying.
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    // Result decides the tag of the new immediate, and it may differ from the operand width:
    // BitCount64 reads 64 bits but yields a u32.
    inst.ReplaceUsesWith(Value{static_cast<Result>(f())});
    return true;
}

// Both operands are handed over as raw bits, so f has to cast by itself when an operation is
// signed. The result is a U32 immediate.
void FoldBinary32(Inst& inst, u32 (*f)(u32, u32)) {
    FoldWhenAllImmediates<u32>(inst, [&] { return f(Low32(inst.Arg(0)), Low32(inst.Arg(1))); });
}

// The 64-bit counterpart of FoldBinary32, reading through Full64 so that the upper halves take
// part in the operation.
void FoldBinary64(Inst& inst, u64 (*f)(u64, u64)) {
    FoldWhenAllImmediates<u64>(inst, [&] { return f(Full64(inst.Arg(0)), Full64(inst.Arg(1))); });
}

// Folds a comparison to a U1 immediate. The 32-bit and 64-bit forms of an opcode share one call,
// and wide picks which of the two predicates runs. The predicates receive unsigned bits, so signed
// comparisons cast inside their lambdas.
void FoldCompare(Inst& inst, bool (*f32)(u32, u32), bool (*f64)(u64, u64), bool wide) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const bool result = wide ? f64(Full64(inst.Arg(0)), Full64(inst.Arg(1)))
                             : f32(Low32(inst.Arg(0)), Low32(inst.Arg(1)));
    inst.ReplaceUsesWith(Value{result});
}

void FoldUDiv(Inst& inst, bool modulo) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 a = Low32(inst.Arg(0));
    const u32 b = Low32(inst.Arg(1));
    // Integer division by zero is undefined in C++, so the function leaves before the division
    // below and the instruction keeps its uses.
    if (b == 0) {
        if (modulo) {
            ASSERT_MSG(false, "Folding UMod32 with modulo 0");
        } else {
            ASSERT_MSG(false, "Folding UDiv32 with divisor 0");
        }
        return;
    }
    inst.ReplaceUsesWith(Value{modulo ? a % b : a / b});
}

void FoldBitFieldExtract(Inst& inst, bool is_signed) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 base = Low32(inst.Arg(0));
    const u32 offset = Low32(inst.Arg(1));
    const u32 count = Low32(inst.Arg(2));
    // The sum is formed in 64 bits because two u32 values could wrap past the range check: offset
    // 0xFFFFFFFF with count 2 would give 1 in 32 bits, but gives 0x100000001 here and is rejected.
    const u64 end = u64{offset} + count;
    // An empty signed field has no sign bit to extend and would need a shift by 32 below, so it is
    // refused, whereas an empty unsigned field is accepted and yields 0.
    if (end > 32 || (is_signed && count == 0)) {
        if (is_signed) {
            UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(),
                            static_cast<s32>(base), offset, count);
        }
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {})", inst.GetOpcode(), base, offset,
                        count);
    }
    u32 result;
    if (is_signed) {
        // The field is pushed against the top of the word so that its highest bit becomes the sign
        // bit, then shifted back arithmetically. With base 0xF0, offset 4 and count 4, the left
        // shift by 24 gives 0xF0000000 and the right shift by 28 gives 0xFFFFFFFF, which is -1.
        // Since offset + count is between 1 and 32 here, neither shift reaches 32.
        const s32 shifted = static_cast<s32>(base << (32 - offset - count));
        result = static_cast<u32>(shifted >> (32 - count));
    } else if (count == 0) {
        // Handled apart because the range check admits offset 32 with count 0, and shifting base
        // right by 32 would be undefined.
        result = 0;
    } else {
        // A full-width field needs its own mask, since 1u << 32 is undefined. For count 4 the mask
        // is 0xF.
        const u32 mask = count == 32 ? ~0u : ((1u << count) - 1);
        result = (base >> offset) & mask;
    }
    inst.ReplaceUsesWith(Value{result});
}

/// Inserts the low count bits of insert at offset of base. Any offset + count up to the
/// width is a valid insert, the whole word included.
void FoldBitFieldInsert(Inst& inst, bool wide) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    const u32 width = wide ? 64 : 32;
    // The 32-bit form is also computed in 64-bit variables, so a count or offset of 32 needs no
    // special case there; the result is narrowed at the end.
    const u64 base = wide ? Full64(inst.Arg(0)) : Low32(inst.Arg(0));
    const u64 insert = wide ? Full64(inst.Arg(1)) : Low32(inst.Arg(1));
    const u32 offset = Low32(inst.Arg(2));
    const u32 count = Low32(inst.Arg(3));
    // This check bounds offset and count to the width, which the shifts below rely on. The sum is
    // widened so that large operands cannot wrap around it.
    if (u64{offset} + count > width) {
        UNREACHABLE_MSG("Undefined result in {}({}, {}, {}, {})", inst.GetOpcode(), base, insert,
                        offset, count);
    }
    // Shifting a 64-bit one by 64 is undefined, so a full-width field gets its mask directly.
    const u64 field = count == 64 ? ~u64{0} : ((u64{1} << count) - 1);
    // Offset 64 passes the range check together with count 0. Nothing is inserted then, so a zero
    // mask leaves base unchanged and avoids an undefined shift.
    const u64 mask = offset == 64 ? 0 : field << offset;
    const u64 shifted = offset == 64 ? 0 : insert << offset;
    // With base 0xAAAA, insert 0x5, offset 4 and count 4, the mask is 0xF0, the shifted insert is
    // 0x50 and the result is 0xAA5A. Masking the shifted value keeps bits of insert above count
    // from spilling into base.
    u64 result = (base & ~mask) | (shifted & mask);
    if (wide) {
        inst.ReplaceUsesWith(Value{result});
    } else {
        // The immediate must carry the width of the instruction it replaces, so the 32-bit form is
        // narrowed before it is wrapped.
        inst.ReplaceUsesWith(Value{static_cast<u32>(result)});
    }
}

/// x op k folding for IAdd32, IMul32, LogicalAnd and LogicalOr: immediates combine, an
/// immediate moves to the right, a chain (x op c) op k becomes x op (c op k), then the
/// identity of argument 1 applies.
template <typename Combine, typename Identity>
void FoldAssociative(Inst& inst, bool boolean, Combine&& combine, Identity&& identity) {
    // Both operands are copied before SetArg overwrites them; the swap further down depends on the
    // old values.
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    // Logical operations must produce a U1 immediate and integer ones a U32, although combine
    // works on u32 in both cases.
    const auto make = [&](u32 value) { return boolean ? Value{value != 0} : Value{value}; };
    if (lhs.IsImmediate() && rhs.IsImmediate()) {
        inst.ReplaceUsesWith(make(combine(Low32(lhs), Low32(rhs))));
        return;
    }
    // Matches an operand computed by the same opcode with an immediate on its right. Looking at
    // the right side alone is enough for inner instructions this function has already treated,
    // because it moves a lone immediate there.
    const auto inner_constant = [&](const Value& value) -> Inst* {
        Inst* const inner = value.InstOrNull();
        if (inner != nullptr && inner->GetOpcode() == inst.GetOpcode() &&
            inner->Arg(1).IsImmediate()) {
            return inner;
        }
        return nullptr;
    };
    if (lhs.IsImmediate() && rhs.IsInst()) {
        if (Inst* const inner = inner_constant(rhs)) {
            // This instruction now reads the inner one's operand directly. The inner instruction
            // is not modified, as it may have other users. Combining in swapped order is valid
            // because the operations folded here are commutative as well as associative, u32
            // wraparound included.
            inst.SetArg(0, inner->Arg(0));
            inst.SetArg(1, make(combine(Low32(lhs), Low32(inner->Arg(1)))));
        } else {
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    } else if (lhs.IsInst() && rhs.IsImmediate()) {
        if (Inst* const inner = inner_constant(lhs)) {
            inst.SetArg(0, inner->Arg(0));
            inst.SetArg(1, make(combine(Low32(rhs), Low32(inner->Arg(1)))));
        }
    }
    // Argument 1 is read again since the steps above may have changed it. In (x + 5) + 0xFFFFFFFB,
    // the combined constant wraps to 0, so the identity applies and the uses become x.
    const Value k = inst.Arg(1);
    if (k.IsImmediate()) {
        if (const std::optional<Value> result = identity(inst, Low32(k))) {
            inst.ReplaceUsesWith(*result);
        }
    }
}

/// One-argument inverse pairs: op(partner(x)) is x.
bool FoldInversePair(Inst& inst, Opcode partner) {
    // An immediate argument has no defining instruction, so it gives false here, and callers may
    // then fold the constant themselves. The inner instruction stays in place for its other users.
    const Value arg = inst.Arg(0);
    Inst* const inner = arg.InstOrNull();
    if (inner == nullptr || inner->GetOpcode() != partner) {
        return false;
    }
    inst.ReplaceUsesWith(inner->Arg(0));
    return true;
}

// Finds the inverse by position in the opcode enumeration. PackUnorm2x16 is at distance 0, so its
// partner is the next opcode; that unpack is at distance 1, so its partner is the one before. The
// opcodes from PackUnorm2x16 on must keep alternating, and an opcode inserted among them singly
// would shift the pairing of those after it.
Opcode PackPartner(Opcode op) {
    const u32 first = static_cast<u32>(Opcode::PackUnorm2x16);
    const u32 n = static_cast<u32>(op);
    // Each pack opcode is followed by its unpack opcode.
    return static_cast<Opcode>(((n - first) % 2 == 0) ? n + 1 : n - 1);
}

void FoldUnpack2x32(Block& block, Inst& inst, Opcode partner) {
    if (FoldInversePair(inst, partner)) {
        return;
    }
    const Value arg = inst.Arg(0);
    if (!arg.IsImmediate()) {
        return;
    }
    // Element 0 takes the low word and element 1 the high word, so 0x0000000200000001 becomes the
    // vector (1, 2).
    const u64 bits = Full64(arg);
    IREmitter ir{block, inst};
    const Value vector = ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                               ir.Imm32(static_cast<u32>(bits >> 32)));
    // The replacement is a construct instruction rather than an immediate. Later extractions can
    // look through it in FoldCompositeExtract and reach the constant halves.
    inst.ReplaceUsesWith(vector);
}

// Rebuilding a vector from its own elements gives back that vector. Requiring the extract opcode
// of the same size ensures the source has exactly count elements, so a two-element construct is
// not replaced by a four-element source.
void FoldCompositeConstruct(Inst& inst, Opcode extract, u32 count) {
    Value vector;
    for (u32 i = 0; i < count; ++i) {
        Inst* const element = inst.Arg(i).InstOrNull();
        if (element == nullptr || element->GetOpcode() != extract) {
            return;
        }
        const Value index = element->Arg(1);
        // Element i must come from index i. A swizzle such as (v[1], v[0]) stops here because its
        // order differs from the source.
        if (!index.IsImmediate() || Low32(index) != i) {
            return;
        }
        // The first element fixes the candidate source, and each later one must come from that
        // same value.
        if (i == 0) {
            vector = element->Arg(0);
        } else if (element->Arg(0) != vector) {
            return;
        }
    }
    inst.ReplaceUsesWith(vector);
}

void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value composite = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (!composite.IsInst() || !index.IsImmediate()) {
        return;
    }
    const u32 k = Low32(index);
    // Walks from the newest insertion back towards the construction, so the first write found for
    // index k is the one that is in effect.
    for (Inst* walk = composite.GetInst();;) {
        if (walk->GetOpcode() == construct) {
            // An index beyond the constructed elements leaves the extraction as it is.
            if (k >= walk->NumArgs()) {
                return;
            }
            inst.ReplaceUsesWith(walk->Arg(k));
            return;
        }
        if (walk->GetOpcode() != insert) {
            return;
        }
        const Value insert_index = walk->Arg(2);
        // An insertion at an index not known here might have overwritten element k, so nothing
        // older may be used.
        if (!insert_index.IsImmediate()) {
            return;
        }
        // Taking ((a, b) with c inserted at 1) as the composite, index 1 yields c at this point,
        // while index 0 goes on to the construct and yields a.
        if (Low32(insert_index) == k) {
            inst.ReplaceUsesWith(walk->Arg(1));
            return;
        }
        const Value next = walk->Arg(0);
        if (!next.IsInst()) {
            return;
        }
        walk = next.GetInst();
    }
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (cond.IsImmediate()) {
        inst.ReplaceUsesWith(Bit0(cond) ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Choosing between true and false on a U1 condition is the condition itself. The tags are
    // checked before U1() is read, since either operand may be an instruction result.
    if (inst.GetOpcode() == Opcode::SelectU1 && cond.IsInst()) {
        const Value t = inst.Arg(1);
        const Value f = inst.Arg(2);
        if (t.Tag() == Type::U1 && f.Tag() == Type::U1 && t.U1() && !f.U1()) {
            inst.ReplaceUsesWith(cond);
        }
    }
}

void FoldDiscardCond(Inst& inst) {
    const U1 cond{inst.Arg(0)};
    if (cond.IsInst()) {
        return;
    }
    // A discard is kept for its effect, not for a result, so the instruction is rewritten in place
    // instead of having its uses replaced. The condition is dropped because the discard now
    // happens unconditionally.
    if (cond.U1()) {
        inst.ClearArgs();
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        // A condition that is false means the discard never happens. The instruction is
        // invalidated but not unlinked from the block here, so the caller can step on from it.
        inst.Invalidate();
    }
}

template <typename F>
void FoldUnary32(Inst& inst, F&& f) {
    FoldWhenAllImmediates<u32>(inst, [&] { return f(Low32(inst.Arg(0))); });
}

} // namespace

void ConstantPropagation(Block& block, Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::IAdd32:
        FoldAssociative(
            inst, false, [](u32 a, u32 b) { return a + b; },
            [](Inst& i, u32 k) -> std::optional<Value> {
                return k == 0 ? std::optional{i.Arg(0)} : std::nullopt;
            });
        return;
    case Opcode::IMul32:
        FoldAssociative(
            inst, false, [](u32 a, u32 b) { return a * b; },
            [](Inst& i, u32 k) -> std::optional<Value> {
                if (k == 1) {
                    return i.Arg(0);
                }
                if (k == 0) {
                    // These are integers, so zero times x is zero whatever x holds.
                    return Value{u32{0}};
                }
                return std::nullopt;
            });
        return;
    case Opcode::LogicalAnd:
        FoldAssociative(
            inst, true, [](u32 a, u32 b) { return (a & b) & 1; },
            [](Inst& i, u32 k) -> std::optional<Value> {
                // An immediate settles a logical operation either way: true leaves x and false
                // gives false. LogicalOr below mirrors this.
                return (k & 1) != 0 ? i.Arg(0) : Value{false};
            });
        return;
    case Opcode::LogicalOr:
        FoldAssociative(
            inst, true, [](u32 a, u32 b) { return (a | b) & 1; },
            [](Inst& i, u32 k) -> std::optional<Value> {
                return (k & 1) != 0 ? Value{true} : i.Arg(0);
            });
        return;
    case Opcode::ISub32:
        // Subtraction is not associative, so it does not use FoldAssociative; besides constant
        // operands, just a zero on the right is simplified. The u32 arithmetic wraps, so 2 - 5
        // gives 0xFFFFFFFD.
        if (FoldWhenAllImmediates<u32>(inst,
                                       [&] { return Low32(inst.Arg(0)) - Low32(inst.Arg(1)); })) {
            return;
        }
        if (const Value rhs = inst.Arg(1); rhs.IsImmediate() && Low32(rhs) == 0) {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
        return;
    case Opcode::UDiv32:
        return FoldUDiv(inst, false);
    case Opcode::UMod32:
        return FoldUDiv(inst, true);
    case Opcode::ShiftLeftLogical32:
        // The count is reduced modulo 32, so 33 shifts by 1; in C++ a shift of a u32 by 32 or more
        // would be undefined.
        return FoldBinary32(inst, [](u32 a, u32 b) { return a << (b % 32); });
    case Opcode::ShiftRightLogical32:
        return FoldBinary32(inst, [](u32 a, u32 b) { return a >> (b % 32); });
    case Opcode::ShiftRightArithmetic32:
        // The cast to s32 makes the shift copy the sign bit: 0x80000000 shifted by 4 gives
        // 0xF8000000.
        return FoldBinary32(
            inst, [](u32 a, u32 b) { return static_cast<u32>(static_cast<s32>(a) >> (b % 32)); });
    case Opcode::BitwiseAnd32:
        return FoldBinary32(inst, [](u32 a, u32 b) { return a & b; });
    case Opcode::BitwiseOr32:
        return FoldBinary32(inst, [](u32 a, u32 b) { return a | b; });
    case Opcode::BitwiseXor32:
        return FoldBinary32(inst, [](u32 a, u32 b) { return a ^ b; });
    case Opcode::BitwiseAnd64:
        return FoldBinary64(inst, [](u64 a, u64 b) { return a & b; });
    case Opcode::BitwiseOr64:
        return FoldBinary64(inst, [](u64 a, u64 b) { return a | b; });
    case Opcode::BitwiseNot32:
        return FoldUnary32(inst, [](u32 a) { return ~a; });
    case Opcode::BitReverse32:
        return FoldUnary32(inst, [](u32 a) {
            u32 result = 0;
            for (u32 i = 0; i < 32; ++i) {
                // Bit i moves to bit 31 - i, so an input of 1 becomes 0x80000000.
                result |= ((a >> i) & 1) << (31 - i);
            }
            return result;
        });
    case Opcode::BitCount32:
        return FoldUnary32(inst, [](u32 a) { return static_cast<u32>(std::popcount(a)); });
    case Opcode::BitCount64:
        FoldWhenAllImmediates<u32>(
            inst, [&] { return static_cast<u32>(std::popcount(Full64(inst.Arg(0)))); });
        return;
    case Opcode::UMin32:
        return FoldBinary32(inst, [](u32 a, u32 b) { return a < b ? a : b; });
    case Opcode::UMax32:
        return FoldBinary32(inst, [](u32 a, u32 b) { return a > b ? a : b; });
    case Opcode::FPNeg32:
        FoldWhenAllImmediates<f32>(
            inst, [&] { return std::bit_cast<f32>(Low32(inst.Arg(0)) ^ 0x80000000u); });
        return;
    case Opcode::ConvertF32U32:
        // This converts the numeric value rather than the bits: 3 becomes 3.0f. Integers above
        // 2^24 may be rounded, as f32 cannot represent all of them.
        FoldWhenAllImmediates<f32>(inst, [&] { return static_cast<f32>(Low32(inst.Arg(0))); });
        return;
    case Opcode::BitFieldUExtract:
        return FoldBitFieldExtract(inst, false);
    case Opcode::BitFieldSExtract:
        return FoldBitFieldExtract(inst, true);
    case Opcode::BitFieldInsert32:
        return FoldBitFieldInsert(inst, false);
    case Opcode::BitFieldInsert64:
        return FoldBitFieldInsert(inst, true);
    case Opcode::IEqual32:
    case Opcode::IEqual64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return a == b; }, [](u64 a, u64 b) { return a == b; },
            inst.GetOpcode() == Opcode::IEqual64);
    case Opcode::INotEqual32:
    case Opcode::INotEqual64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return a != b; }, [](u64 a, u64 b) { return a != b; },
            inst.GetOpcode() == Opcode::INotEqual64);
    case Opcode::SLessThan32:
    case Opcode::SLessThan64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return static_cast<s32>(a) < static_cast<s32>(b); },
            [](u64 a, u64 b) { return static_cast<s64>(a) < static_cast<s64>(b); },
            inst.GetOpcode() == Opcode::SLessThan64);
    case Opcode::SLessThanEqual32:
    case Opcode::SLessThanEqual64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return static_cast<s32>(a) <= static_cast<s32>(b); },
            [](u64 a, u64 b) { return static_cast<s64>(a) <= static_cast<s64>(b); },
            inst.GetOpcode() == Opcode::SLessThanEqual64);
    case Opcode::SGreaterThan32:
    case Opcode::SGreaterThan64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return static_cast<s32>(a) > static_cast<s32>(b); },
            [](u64 a, u64 b) { return static_cast<s64>(a) > static_cast<s64>(b); },
            inst.GetOpcode() == Opcode::SGreaterThan64);
    case Opcode::SGreaterThanEqual32:
    case Opcode::SGreaterThanEqual64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return static_cast<s32>(a) >= static_cast<s32>(b); },
            [](u64 a, u64 b) { return static_cast<s64>(a) >= static_cast<s64>(b); },
            inst.GetOpcode() == Opcode::SGreaterThanEqual64);
    case Opcode::ULessThan32:
    case Opcode::ULessThan64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return a < b; }, [](u64 a, u64 b) { return a < b; },
            inst.GetOpcode() == Opcode::ULessThan64);
    case Opcode::ULessThanEqual32:
    case Opcode::ULessThanEqual64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return a <= b; }, [](u64 a, u64 b) { return a <= b; },
            inst.GetOpcode() == Opcode::ULessThanEqual64);
    case Opcode::UGreaterThan32:
    case Opcode::UGreaterThan64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return a > b; }, [](u64 a, u64 b) { return a > b; },
            inst.GetOpcode() == Opcode::UGreaterThan64);
    case Opcode::UGreaterThanEqual32:
    case Opcode::UGreaterThanEqual64:
        return FoldCompare(
            inst, [](u32 a, u32 b) { return a >= b; }, [](u64 a, u64 b) { return a >= b; },
            inst.GetOpcode() == Opcode::UGreaterThanEqual64);
    case Opcode::PackUint2x32:
        FoldInversePair(inst, Opcode::UnpackUint2x32);
        return;
    case Opcode::UnpackUint2x32:
        return FoldUnpack2x32(block, inst, Opcode::PackUint2x32);
    case Opcode::PackDouble2x32:
        FoldInversePair(inst, Opcode::UnpackDouble2x32);
        return;
    case Opcode::UnpackDouble2x32:
        return FoldUnpack2x32(block, inst, Opcode::PackDouble2x32);
    case Opcode::ConvertF16F32:
        FoldInversePair(inst, Opcode::ConvertF32F16);
        return;
    case Opcode::ConvertF32F16:
        FoldInversePair(inst, Opcode::ConvertF16F32);
        return;
    case Opcode::BitCastU32F32:
        // The bits stay the same and the tag changes: an F32 immediate 1.0 becomes the U32
        // immediate 0x3F800000. The pair is tried first, and the constant is folded if no pair was
        // found.
        if (!FoldInversePair(inst, Opcode::BitCastF32U32) && inst.Arg(0).IsImmediate()) {
            inst.ReplaceUsesWith(Value{Low32(inst.Arg(0))});
        }
        return;
    case Opcode::BitCastF32U32:
        if (!FoldInversePair(inst, Opcode::BitCastU32F32) && inst.Arg(0).IsImmediate()) {
            inst.ReplaceUsesWith(Value{std::bit_cast<f32>(Low32(inst.Arg(0)))});
        }
        return;
    case Opcode::LogicalNot: {
        const U1 value{inst.Arg(0)};
        // Negation is its own inverse, so the opcode serves as its own partner. U1() is read after
        // the immediate check because the operand may be an instruction result.
        if (!FoldInversePair(inst, Opcode::LogicalNot) && value.IsImmediate()) {
            inst.ReplaceUsesWith(Value{!value.U1()});
        }
        return;
    }
    case Opcode::InverseBallot:
        if (FoldInversePair(inst, Opcode::Ballot)) {
            return;
        }
        if (const Value mask = inst.Arg(0); mask.IsImmediate()) {
            const u64 bits = Full64(mask);
            // A mask with all bits set or none gives the same answer whichever bit is tested.
            // Other constants depend on the invocation, so the instruction stays.
            if (bits == ~u64{0}) {
                inst.ReplaceUsesWith(Value{true});
            } else if (bits == 0) {
                inst.ReplaceUsesWith(Value{false});
            }
        }
        return;
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2, 2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3, 3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4, 4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    default:
        break;
    }
    const u32 n = static_cast<u32>(inst.GetOpcode());
    // The pack and unpack opcodes are recognised by range instead of being listed as cases.
    // PackPartner relies on this check, as its arithmetic holds just between these two bounds.
    if (n >= static_cast<u32>(Opcode::PackUnorm2x16) &&
        n <= static_cast<u32>(Opcode::UnpackSint2_10_10_10)) {
        FoldInversePair(inst, PackPartner(inst.GetOpcode()));
    }
}

void ConstantPropagationPass(Program& program) {
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        Block& block = **it;
        // Instructions are visited in forward order, so operands defined earlier in the block have
        // been folded already. The sweep runs once and is not repeated, so a value arriving over a
        // loop's back edge may be folded after its user was visited.
        for (auto inst = block.begin(); inst != block.end(); ++inst) {
            ConstantPropagation(block, *inst);
        }
    }
}

} // namespace Shader::IR
