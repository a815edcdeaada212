// Vector ALU (VOP1, VOP2, VOP3, VOPC, VOP3P): one lane's values in, one lane's result out.
// The operand readers apply the source modifiers and the writers the output modifiers.

#include "common/assert.h"
#include "shader_translator/frontend/translate/data_share.h"
#include "shader_translator/frontend/translate/shader_fixes.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <array>
#include <optional>
#include <utility>

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;

// The relation a compare tests, apart from operand type. F and Tru are the constant results.
// Unordered holds when either operand is NaN, so it has a meaning for the float kinds alone.
enum class CmpCond : u32 { F, Eq, Ne, Gt, Ge, Lt, Le, Tru, Unordered };
// Picks which operand reader Compare uses: two 32-bit or two 64-bit sources, taken as float or as
// integer. Signedness is kept apart, in CompareForm, because equality doesn't need it.
enum class CmpKind : u32 { Float32, Float64, Int32, Int64 };

// One compare opcode broken into independent choices, so that a single routine can emit the whole
// family. CompareOf fills it by position, so reordering the fields would silently change the
// meaning of the table's true and false values.
struct CompareForm {
    CmpKind kind;
    CmpCond cond;
    // Consulted for the four integer orderings only; equality and the float kinds ignore it. With
    // it set, 0xFFFFFFFF is less than 0; without it, it is the largest value.
    bool is_signed = false;
    // Set for the CMPX opcodes: the result also replaces the lane's exec bit, besides going to the
    // scalar mask.
    bool writes_exec = false;
    bool ordered = true; ///< float compares: false on NaN; the N forms are unordered
};

/// The compare an opcode stands for. The N float forms are the negation of a compare, so they
/// hold on NaN: the unordered compare of the opposite sense.
std::optional<CompareForm> CompareOf(Opcode op) {
    using enum CmpCond;
    using enum CmpKind;
    // An opcode without a case yields no form, and Emit then goes on to the other groups. A
    // compare that should be supported therefore needs an entry here, or it ends in
    // LogMissingOpcode.
    switch (op) {
    // 32-bit float.
    case Opcode::V_CMP_F_F32:
        // F needs no operands: Compare turns it into a constant false without reading the sources.
        return CompareForm{Float32, F};
    case Opcode::V_CMP_LT_F32:
        return CompareForm{Float32, Lt};
    case Opcode::V_CMP_NGE_F32:
        // NGE means not (a >= b). For plain numbers that is a < b, and for a NaN operand a >= b is
        // false, so its negation is true. Hence Lt with ordered set to false: 1 against 2 holds, 2
        // against 1 does not, NaN against 1 does.
        return CompareForm{Float32, Lt, false, false, false};
    case Opcode::V_CMP_EQ_F32:
        return CompareForm{Float32, Eq};
    case Opcode::V_CMP_LE_F32:
        return CompareForm{Float32, Le};
    case Opcode::V_CMP_NGT_F32:
        return CompareForm{Float32, Le, false, false, false};
    case Opcode::V_CMP_GT_F32:
        return CompareForm{Float32, Gt};
    case Opcode::V_CMP_NLE_F32:
        return CompareForm{Float32, Gt, false, false, false};
    case Opcode::V_CMP_LG_F32:
        return CompareForm{Float32, Ne};
    case Opcode::V_CMP_NEQ_F32:
        return CompareForm{Float32, Ne, false, false, false};
    case Opcode::V_CMP_GE_F32:
        return CompareForm{Float32, Ge};
    case Opcode::V_CMP_NLT_F32:
        return CompareForm{Float32, Ge, false, false, false};
    case Opcode::V_CMP_U_F32:
        // The ordered flag has no effect on this form, since Compare builds it from two NaN tests
        // instead of a float comparison.
        return CompareForm{Float32, Unordered};
    case Opcode::V_CMPX_F_F32:
        return CompareForm{Float32, F, false, true};
    case Opcode::V_CMPX_LT_F32:
        return CompareForm{Float32, Lt, false, true};
    case Opcode::V_CMPX_NGE_F32:
        return CompareForm{Float32, Lt, false, true, false};
    case Opcode::V_CMPX_EQ_F32:
        return CompareForm{Float32, Eq, false, true};
    case Opcode::V_CMPX_NLG_F32:
        // NLG negates "less or greater", which leaves equality plus the NaN case, so it maps to an
        // unordered Eq.
        return CompareForm{Float32, Eq, false, true, false};
    case Opcode::V_CMPX_LE_F32:
        return CompareForm{Float32, Le, false, true};
    case Opcode::V_CMPX_NGT_F32:
        return CompareForm{Float32, Le, false, true, false};
    case Opcode::V_CMPX_GT_F32:
        return CompareForm{Float32, Gt, false, true};
    case Opcode::V_CMPX_NLE_F32:
        return CompareForm{Float32, Gt, false, true, false};
    case Opcode::V_CMPX_LG_F32:
        return CompareForm{Float32, Ne, false, true};
    case Opcode::V_CMPX_NEQ_F32:
        return CompareForm{Float32, Ne, false, true, false};
    case Opcode::V_CMPX_GE_F32:
        return CompareForm{Float32, Ge, false, true};
    case Opcode::V_CMPX_NLT_F32:
        return CompareForm{Float32, Ge, false, true, false};
    case Opcode::V_CMPX_TRU_F32:
        // Tru leaves exec as it was, because the constant true is ANDed with the current exec bit,
        // and it writes that same set of lanes to the scalar destination.
        return CompareForm{Float32, Tru, false, true};
    // 64-bit float.
    case Opcode::V_CMP_F_F64:
        return CompareForm{Float64, F};
    case Opcode::V_CMP_LT_F64:
        return CompareForm{Float64, Lt};
    case Opcode::V_CMP_NGE_F64:
        return CompareForm{Float64, Lt, false, false, false};
    case Opcode::V_CMP_EQ_F64:
        return CompareForm{Float64, Eq};
    case Opcode::V_CMP_LE_F64:
        return CompareForm{Float64, Le};
    case Opcode::V_CMP_NGT_F64:
        return CompareForm{Float64, Le, false, false, false};
    case Opcode::V_CMP_GT_F64:
        return CompareForm{Float64, Gt};
    case Opcode::V_CMP_NLE_F64:
        return CompareForm{Float64, Gt, false, false, false};
    case Opcode::V_CMP_LG_F64:
        return CompareForm{Float64, Ne};
    case Opcode::V_CMP_NEQ_F64:
        return CompareForm{Float64, Ne, false, false, false};
    case Opcode::V_CMP_GE_F64:
        return CompareForm{Float64, Ge};
    case Opcode::V_CMP_NLT_F64:
        return CompareForm{Float64, Ge, false, false, false};
    case Opcode::V_CMP_U_F64:
        return CompareForm{Float64, Unordered};
    // 32-bit signed.
    case Opcode::V_CMP_LT_I32:
        // The signed group passes true as the third value throughout, even for Eq and Ne, where it
        // changes nothing.
        return CompareForm{Int32, Lt, true};
    case Opcode::V_CMP_EQ_I32:
        return CompareForm{Int32, Eq, true};
    case Opcode::V_CMP_LE_I32:
        return CompareForm{Int32, Le, true};
    case Opcode::V_CMP_GT_I32:
        return CompareForm{Int32, Gt, true};
    case Opcode::V_CMP_NE_I32:
        return CompareForm{Int32, Ne, true};
    case Opcode::V_CMP_GE_I32:
        return CompareForm{Int32, Ge, true};
    case Opcode::V_CMPX_LT_I32:
        return CompareForm{Int32, Lt, true, true};
    case Opcode::V_CMPX_EQ_I32:
        return CompareForm{Int32, Eq, true, true};
    case Opcode::V_CMPX_LE_I32:
        return CompareForm{Int32, Le, true, true};
    case Opcode::V_CMPX_GT_I32:
        return CompareForm{Int32, Gt, true, true};
    case Opcode::V_CMPX_LG_I32:
        return CompareForm{Int32, Ne, true, true};
    case Opcode::V_CMPX_GE_I32:
        return CompareForm{Int32, Ge, true, true};
    // 32-bit unsigned.
    case Opcode::V_CMP_F_U32:
        // The unsigned forms rely on the default is_signed of false. Where exec is written too,
        // that false has to be spelled out to reach the fourth field.
        return CompareForm{Int32, F};
    case Opcode::V_CMP_LT_U32:
        return CompareForm{Int32, Lt};
    case Opcode::V_CMP_EQ_U32:
        return CompareForm{Int32, Eq};
    case Opcode::V_CMP_LE_U32:
        return CompareForm{Int32, Le};
    case Opcode::V_CMP_GT_U32:
        return CompareForm{Int32, Gt};
    case Opcode::V_CMP_NE_U32:
        return CompareForm{Int32, Ne};
    case Opcode::V_CMP_GE_U32:
        return CompareForm{Int32, Ge};
    case Opcode::V_CMP_TRU_U32:
        return CompareForm{Int32, Tru};
    case Opcode::V_CMPX_F_U32:
        return CompareForm{Int32, F, false, true};
    case Opcode::V_CMPX_LT_U32:
        return CompareForm{Int32, Lt, false, true};
    case Opcode::V_CMPX_EQ_U32:
        return CompareForm{Int32, Eq, false, true};
    case Opcode::V_CMPX_LE_U32:
        return CompareForm{Int32, Le, false, true};
    case Opcode::V_CMPX_GT_U32:
        return CompareForm{Int32, Gt, false, true};
    case Opcode::V_CMPX_NE_U32:
        return CompareForm{Int32, Ne, false, true};
    case Opcode::V_CMPX_GE_U32:
        return CompareForm{Int32, Ge, false, true};
    case Opcode::V_CMPX_TRU_U32:
        return CompareForm{Int32, Tru, false, true};
    // 64-bit integer.
    case Opcode::V_CMP_F_I64:
        return CompareForm{Int64, F, true};
    case Opcode::V_CMP_LT_I64:
        return CompareForm{Int64, Lt, true};
    case Opcode::V_CMP_EQ_I64:
        return CompareForm{Int64, Eq, true};
    case Opcode::V_CMP_LE_I64:
        return CompareForm{Int64, Le, true};
    case Opcode::V_CMP_GT_I64:
        return CompareForm{Int64, Gt, true};
    case Opcode::V_CMP_LG_I64:
        return CompareForm{Int64, Ne, true};
    case Opcode::V_CMP_GE_I64:
        return CompareForm{Int64, Ge, true};
    case Opcode::V_CMP_TRU_I64:
        return CompareForm{Int64, Tru, true};
    case Opcode::V_CMPX_EQ_I64:
        return CompareForm{Int64, Eq, true, true};
    case Opcode::V_CMP_LT_U64:
        return CompareForm{Int64, Lt};
    case Opcode::V_CMP_EQ_U64:
        return CompareForm{Int64, Eq};
    case Opcode::V_CMP_GT_U64:
        return CompareForm{Int64, Gt};
    case Opcode::V_CMP_LG_U64:
        return CompareForm{Int64, Ne};
    case Opcode::V_CMPX_EQ_U64:
        return CompareForm{Int64, Eq, false, true};
    case Opcode::V_CMPX_LG_U64:
        return CompareForm{Int64, Ne, false, true};
    default:
        return std::nullopt;
    }
}

// Indexed by a four-bit two's complement number counting sixteenths: 0 to 7 give 0 to 0.4375, and
// 8 to 15 give -0.5 to -0.0625. Index 9 stands for -7, and -7/16 is -0.4375.
constexpr std::array<f32, 16> CvtOffTable{0.0f,   0.0625f,  0.125f,  0.1875f,  0.25f,   0.3125f,
                                          0.375f, 0.4375f,  -0.5f,   -0.4375f, -0.375f, -0.3125f,
                                          -0.25f, -0.1875f, -0.125f, -0.0625f};

/// The translation of one vector ALU instruction.
class VectorAlu {
public:
    // Keeps references only, so the object must not outlive the translator or the instruction;
    // EmitVectorAlu builds one on its stack for each instruction. The emitter is the translator's
    // own, so new IR lands wherever the translator is currently writing.
    VectorAlu(Translator& t_, const GcnInst& inst_, const Info& info_, const Profile& profile_,
              const RuntimeInfo& runtime_info_)
        : t{t_}, ir{t_.ir}, inst{inst_}, info{info_}, profile{profile_}, runtime_info{
                                                                             runtime_info_} {}

    /// False when the opcode has no handler.
    bool Emit();

private:
    // Goes back to the translator's reader on every call; nothing is cached here. Handlers that
    // use an operand more than once keep it in a local, so that one read serves all uses.
    IR::F32 F(u32 i) { return t.GetSrc<IR::F32>(inst.src[i]); }
    IR::U32 U(u32 i) { return t.GetSrc<IR::U32>(inst.src[i]); }
    IR::F64 F64(u32 i) { return t.GetSrc64<IR::F64>(inst.src[i]); }
    IR::U64 U64(u32 i) { return t.GetSrc64<IR::U64>(inst.src[i]); }
    // Writes through the translator's SetDst, where the output modifiers are applied, so it has to
    // be given the finished result and not an intermediate value.
    void D(const IR::U32F32& value) { t.SetDst(inst.dst[0], value); }
    void D64(const U64F64& value) { t.SetDst64(inst.dst[0], value); }
    IR::U32 Imm(u32 value) { return ir.Imm32(value); }
    IR::F32 Imm(f32 value) { return ir.Imm32(value); }
    IR::U32 Mask(const IR::U32& value, u32 mask) {
        return IR::U32{ir.BitwiseAnd(value, Imm(mask))};
    }

    // The low word is the first component and the high word the second, so bit n of the 64-bit
    // value belongs to lane n. WriteVcc splits a mask in the same order.
    IR::U64 Vcc() { return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi())); }

    // Float helpers.
    IR::F32 LegacyMul(const IR::F32& a, const IR::F32& b) {
        // The comparison with 0.0 also holds for -0.0. A zero factor therefore gives +0 whatever
        // the other factor is: 0 times infinity or NaN is 0 here, where the IEEE product would be
        // NaN.
        const IR::U1 zero = ir.LogicalOr(ir.FPEqual(a, Imm(0.0f)), ir.FPEqual(b, Imm(0.0f)));
        return IR::F32{ir.Select(zero, Imm(0.0f), ir.FPMul(a, b))};
    }
    IR::F32 MacMul(const IR::F32& a, const IR::F32& b) {
        // The shader fix decides, at translation time, whether the legacy multiply-adds get the
        // zero rule. V_MUL_LEGACY_F32 calls LegacyMul directly and does not depend on the flag.
        return ShaderFixEnabled(ShaderFixLegacyMultiply) ? LegacyMul(a, b)
                                                         : IR::F32{ir.FPMul(a, b)};
    }
    /// An infinite x becomes the largest finite value (or zero) of its sign.
    IR::F32 InfinityClamp(const IR::F32& x, bool to_max) {
        // Only the sign bit is taken from x and put onto the replacement. Minus infinity becomes
        // 0xFF7FFFFF, the most negative finite float, when to_max is set, and 0x80000000, minus
        // zero, when it is not.
        const IR::U32 sign = Mask(ir.BitCastU32F32(x), 0x80000000);
        const IR::F32 y =
            ir.BitCastF32U32(IR::U32{ir.BitwiseOr(sign, Imm(to_max ? 0x7F7FFFFFu : 0u))});
        // Finite values and NaN pass through unchanged, since the test is for infinity alone.
        return IR::F32{ir.Select(ir.FPIsInf(x), y, x)};
    }
    IR::F32 LegacyMinMax(bool is_max) {
        const IR::F32 a = F(0);
        const IR::F32 b = F(1);
        // With a NaN on either side the second source is the result, even when it is the NaN
        // itself: min(NaN, 1) gives 1 and min(1, NaN) gives NaN. That makes operand order matter,
        // unlike a min or max that prefers the number.
        const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
        const IR::F32 result{is_max ? ir.FPMax(a, b) : ir.FPMin(a, b)};
        return IR::F32{ir.Select(nan, b, result)};
    }

    // Carries.
    void WriteCarry(const IR::U1& carry) {
        // Ballot collects the one-bit results of the lanes into a 64-bit mask, the form in which
        // scalar registers hold them. CarryIn undoes it with InverseBallot, which hands each lane
        // its own bit back.
        const IR::U64 mask = ir.Ballot(carry);
        // An encoding with a second destination names the register pair for the carry; otherwise
        // the carry goes to VCC.
        if (inst.dst_count == 2) {
            t.SetDst64(inst.dst[1], mask);
            return;
        }
        WriteVcc(mask);
    }
    void WriteVcc(const IR::U64& mask) {
        const IR::Value halves = ir.UnpackUint2x32(mask);
        ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
        ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
    }
    IR::U32 CarryIn() {
        // The mirror of WriteCarry: a third source names the mask to read, and without one VCC
        // supplies it. Callers must take the carry before they write their own, because both may
        // sit in the same registers.
        const IR::U64 mask = inst.src_count >= 3 ? U64(2) : Vcc();
        return IR::U32{ir.Select(ir.InverseBallot(mask), Imm(1u), Imm(0u))};
    }
    IR::U1 ULess(const IR::U32U64& a, const IR::U32U64& b) { return ir.ILessThan(a, b, false); }
    // Used for borrows: a - b borrows exactly when b is greater than a as an unsigned number.
    IR::U1 UGreater(const IR::U32U64& a, const IR::U32U64& b) {
        return ir.IGreaterThan(a, b, false);
    }

    /// The low five bits of an operand; an immediate is masked here.
    IR::U32 Low5(const IR::U32& value) {
        // Folding the constant here keeps it an immediate instead of passing it through an AND: a
        // field offset of 36 becomes the immediate 4.
        if (value.IsImmediate()) {
            return Imm(value.U32() & 31);
        }
        return Mask(value, 31);
    }

    void Compare(const CompareForm& form);
    void CompareClass();
    // Each Emit group returns true once it has written its result. It returns false from its
    // default case alone, before any IR is emitted, so Emit can try the groups in turn without
    // leaving partial output behind.
    bool EmitFloat();
    bool EmitConversion();
    bool EmitInteger();
    bool EmitBits();
    bool EmitHalf();
    void RelativeWrite(u32 base, const IR::U32& value, const IR::U32& m);
    IR::U32 RelativeValue(u32 base, const IR::U32& m);

    Translator& t;
    IR::IREmitter& ir;
    const GcnInst& inst;
    const Info& info;
    const Profile& profile;
    const RuntimeInfo& runtime_info;
};

// Emits one compare in three steps: the lane's own bit, then the exec update for the CMPX forms,
// then the mask to the second destination. It relies on inst.dst[1] naming the scalar destination,
// as dst[0] is not used.
void VectorAlu::Compare(const CompareForm& form) {
    IR::U1 b;
    // Takes both float widths. F and Tru are handled before it is called, so they reach the
    // unreachable default only if that earlier test is changed.
    const auto float_cond = [&](const IR::F32F64& a, const IR::F32F64& c) -> IR::U1 {
        switch (form.cond) {
        case CmpCond::Eq:
            return ir.FPEqual(a, c, form.ordered);
        case CmpCond::Ne:
            return ir.FPNotEqual(a, c, form.ordered);
        case CmpCond::Gt:
            return ir.FPGreaterThan(a, c, form.ordered);
        case CmpCond::Ge:
            return ir.FPGreaterThanEqual(a, c, form.ordered);
        case CmpCond::Lt:
            return ir.FPLessThan(a, c, form.ordered);
        case CmpCond::Le:
            return ir.FPLessThanEqual(a, c, form.ordered);
        case CmpCond::Unordered:
            // Two NaN tests, since no single comparison states it: true if at least one operand is
            // NaN, false for any two numbers, infinities included.
            return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(c));
        default:
            UNREACHABLE();
        }
    };
    // Unordered joins F and Tru as an unreachable case here, because no integer entry of the
    // CompareOf table uses it.
    const auto int_cond = [&](const IR::U32U64& a, const IR::U32U64& c) -> IR::U1 {
        switch (form.cond) {
        case CmpCond::Eq:
            return ir.IEqual(a, c);
        case CmpCond::Ne:
            return ir.INotEqual(a, c);
        case CmpCond::Gt:
            return ir.IGreaterThan(a, c, form.is_signed);
        case CmpCond::Ge:
            return ir.IGreaterThanEqual(a, c, form.is_signed);
        case CmpCond::Lt:
            return ir.ILessThan(a, c, form.is_signed);
        case CmpCond::Le:
            return ir.ILessThanEqual(a, c, form.is_signed);
        default:
            UNREACHABLE();
        }
    };
    // The constant forms skip the operand reads altogether, whatever kind the form carries.
    if (form.cond == CmpCond::F || form.cond == CmpCond::Tru) {
        b = ir.Imm1(form.cond == CmpCond::Tru);
    } else {
        // Sources in their order, so the IR reads them in that order.
        switch (form.kind) {
        case CmpKind::Float32: {
            // The first read stands in its own statement because C++ leaves the evaluation order
            // of function arguments open. Written as float_cond(F(0), F(1)), the order of the two
            // reads in the IR could differ between builds.
            const IR::F32 a = F(0);
            b = float_cond(a, F(1));
            break;
        }
        case CmpKind::Float64: {
            const IR::F64 a = F64(0);
            b = float_cond(a, F64(1));
            break;
        }
        case CmpKind::Int32: {
            const IR::U32 a = U(0);
            b = int_cond(a, U(1));
            break;
        }
        case CmpKind::Int64: {
            const IR::U64 a = U64(0);
            b = int_cond(a, U64(1));
            break;
        }
        }
    }
    if (form.writes_exec) {
        // A lane that was already off must stay off, so the old exec bit is ANDed in before exec
        // is replaced. The scalar mask below is built from this combined bit and so agrees with
        // the new exec.
        b = ir.LogicalAnd(ir.GetExec(), b);
        ir.SetExec(b);
    }
    t.SetDst64(inst.dst[1], ir.Ballot(b));
}

void VectorAlu::CompareClass() {
    // The class test is lowered exactly later; guessing a mask's meaning here loses classes.
    const IR::U1 b = ir.FPCmpClass32(F(0), U(1));
    t.SetDst64(inst.dst[1], ir.Ballot(b));
}

bool VectorAlu::EmitFloat() {
    switch (inst.opcode) {
    case Opcode::V_ADD_F32:
        D(ir.FPAdd(F(0), F(1)));
        return true;
    case Opcode::V_SUB_F32:
        D(ir.FPSub(F(0), F(1)));
        return true;
    case Opcode::V_SUBREV_F32:
        // The REV opcodes exchange their sources: this computes source 1 minus source 0, with the
        // reads still naming the operands as they are encoded.
        D(ir.FPSub(F(1), F(0)));
        return true;
    case Opcode::V_MUL_F32:
        D(ir.FPMul(F(0), F(1)));
        return true;
    case Opcode::V_MUL_LEGACY_F32:
        D(LegacyMul(F(0), F(1)));
        return true;
    case Opcode::V_MAC_F32:
        // The destination doubles as the third operand, so its old value is read as a source
        // before D overwrites it.
        D(ir.FPAdd(ir.FPMul(F(0), F(1)), t.GetSrc<IR::F32>(inst.dst[0])));
        return true;
    case Opcode::V_MAC_LEGACY_F32:
        D(ir.FPAdd(MacMul(F(0), F(1)), t.GetSrc<IR::F32>(inst.dst[0])));
        return true;
    case Opcode::V_MAD_F32:
        D(ir.FPAdd(ir.FPMul(F(0), F(1)), F(2)));
        return true;
    case Opcode::V_MAD_LEGACY_F32:
        D(ir.FPAdd(MacMul(F(0), F(1)), F(2)));
        return true;
    case Opcode::V_MADMK_F32:
        // The operand order differs from V_MADAK_F32: here source 2 is a factor and source 1 the
        // addend. With sources 2, 3 and 10 this gives 2 * 10 + 3 = 23, while V_MADAK_F32 gives 2 *
        // 3 + 10 = 16.
        D(ir.FPAdd(ir.FPMul(F(0), F(2)), F(1)));
        return true;
    case Opcode::V_MADAK_F32:
        // A multiply and an add like V_MADMK_F32, not a fused operation.
        D(ir.FPAdd(ir.FPMul(F(0), F(1)), F(2)));
        return true;
    case Opcode::V_FMA_F32:
        // Fused: the product is not rounded before the addition. Replacing it with a multiply and
        // an add, or the reverse for V_MAD_F32, can change the last bits of results.
        D(ir.FPFma(F(0), F(1), F(2)));
        return true;
    case Opcode::V_MIN_F32:
        D(ir.FPMin(F(0), F(1)));
        return true;
    case Opcode::V_MAX_F32:
        D(ir.FPMax(F(0), F(1)));
        return true;
    case Opcode::V_MIN_LEGACY_F32:
        D(LegacyMinMax(false));
        return true;
    case Opcode::V_MAX_LEGACY_F32:
        D(LegacyMinMax(true));
        return true;
    case Opcode::V_MIN3_F32:
        D(ir.FPMinTri(F(0), F(1), F(2)));
        return true;
    case Opcode::V_MAX3_F32:
        D(ir.FPMaxTri(F(0), F(1), F(2)));
        return true;
    case Opcode::V_MED3_F32:
        D(ir.FPMedTri(F(0), F(1), F(2)));
        return true;
    case Opcode::V_LDEXP_F32:
        // The exponent is an integer, so it is read with U while the scaled value is read with F.
        D(ir.FPLdexp(F(0), U(1)));
        return true;
    case Opcode::V_CUBEID_F32:
        D(ir.CubeFaceIndex(F(0), F(1), F(2)));
        return true;
    case Opcode::V_CUBESC_F32:
        D(ir.CubeFaceCoordS(F(0), F(1), F(2)));
        return true;
    case Opcode::V_CUBETC_F32:
        D(ir.CubeFaceCoordT(F(0), F(1), F(2)));
        return true;
    case Opcode::V_CUBEMA_F32:
        D(ir.CubeFaceMajorAxis(F(0), F(1), F(2)));
        return true;
    case Opcode::V_CNDMASK_B32: {
        const IR::U64 mask = inst.src_count >= 3 ? U64(2) : Vcc();
        // InverseBallot gives this lane's bit of the mask; a set bit picks source 1, a clear one
        // source 0. The mask comes from the third source or from VCC, by the same rule as in
        // CarryIn.
        D(IR::F32{ir.Select(ir.InverseBallot(mask), F(1), F(0))});
        return true;
    }
    case Opcode::V_MOV_B32:
        D(F(0));
        return true;
    case Opcode::V_FRACT_F32:
        D(ir.FPFract(F(0)));
        return true;
    case Opcode::V_TRUNC_F32:
        D(ir.FPTrunc(F(0)));
        return true;
    case Opcode::V_CEIL_F32:
        D(ir.FPCeil(F(0)));
        return true;
    case Opcode::V_RNDNE_F32:
        D(ir.FPRoundEven(F(0)));
        return true;
    case Opcode::V_FLOOR_F32:
        D(ir.FPFloor(F(0)));
        return true;
    case Opcode::V_EXP_F32:
        D(ir.FPExp2(F(0)));
        return true;
    case Opcode::V_LOG_F32:
    case Opcode::V_LOG_CLAMP_F32:
        D(ir.FPLog2(F(0)));
        return true;
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        D(ir.FPRecip(F(0)));
        return true;
    case Opcode::V_RCP_CLAMP_F32: {
        const IR::F32 r{ir.FPRecip(F(0))};
        // With the fix on, 1/0 gives the largest finite float instead of infinity, so a later
        // multiplication by zero gives 0 and not NaN. With it off, the infinity stays.
        D(ShaderFixEnabled(ShaderFixClampedReciprocals) ? InfinityClamp(r, true) : r);
        return true;
    }
    case Opcode::V_RCP_LEGACY_F32:
        // Passing false replaces an infinite result with a zero of the same sign: the reciprocal
        // of +0 becomes +0 and that of -0 becomes -0.
        D(InfinityClamp(IR::F32{ir.FPRecip(F(0))}, false));
        return true;
    case Opcode::V_RSQ_F32:
        D(ir.FPRecipSqrt(F(0)));
        return true;
    case Opcode::V_RSQ_CLAMP_F32: {
        const IR::F32 r{ir.FPRecipSqrt(F(0))};
        D(ShaderFixEnabled(ShaderFixClampedReciprocals) ? InfinityClamp(r, true) : r);
        return true;
    }
    case Opcode::V_RSQ_LEGACY_F32: {
        const IR::F32 r{ir.FPRecipSqrt(F(0))};
        // The same replacement by zero as V_RCP_LEGACY_F32, but here it takes effect only while
        // the shader fix is enabled.
        D(ShaderFixEnabled(ShaderFixClampedReciprocals) ? InfinityClamp(r, false) : r);
        return true;
    }
    case Opcode::V_SQRT_F32:
        D(ir.FPSqrt(F(0)));
        return true;
    case Opcode::V_SIN_F32:
        D(ir.FPSin(F(0)));
        return true;
    case Opcode::V_COS_F32:
        D(ir.FPCos(F(0)));
        return true;
    case Opcode::V_FREXP_EXP_I32_F32:
        D(ir.FPFrexpExp(F(0)));
        return true;
    case Opcode::V_FREXP_MANT_F32:
        D(ir.FPFrexpSig(F(0)));
        return true;
    // 64-bit float.
    case Opcode::V_ADD_F64:
        D64(IR::F64{ir.FPAdd(F64(0), F64(1))});
        return true;
    case Opcode::V_MUL_F64:
        D64(IR::F64{ir.FPMul(F64(0), F64(1))});
        return true;
    case Opcode::V_MIN_F64:
        D64(IR::F64{ir.FPMin(F64(0), F64(1))});
        return true;
    case Opcode::V_MAX_F64:
        D64(IR::F64{ir.FPMax(F64(0), F64(1))});
        return true;
    case Opcode::V_FMA_F64:
        D64(IR::F64{ir.FPFma(F64(0), F64(1), F64(2))});
        return true;
    case Opcode::V_RCP_F64:
        D64(IR::F64{ir.FPRecip(F64(0))});
        return true;
    case Opcode::V_TRUNC_F64:
        D64(IR::F64{ir.FPTrunc(F64(0))});
        return true;
    case Opcode::V_FLOOR_F64:
        D64(IR::F64{ir.FPFloor(F64(0))});
        return true;
    case Opcode::V_FRACT_F64:
        D64(IR::F64{ir.FPFract(F64(0))});
        return true;
    case Opcode::V_FREXP_MANT_F64:
        D64(IR::F64{ir.FPFrexpSig(F64(0))});
        return true;
    case Opcode::V_FREXP_EXP_I32_F64:
        // Written with D although the source is a double: the exponent is a 32-bit integer and
        // fills a single register.
        D(ir.FPFrexpExp(F64(0)));
        return true;
    default:
        return false;
    }
}

bool VectorAlu::EmitConversion() {
    switch (inst.opcode) {
    case Opcode::V_CVT_I32_F32:
        D(IR::U32{ir.ConvertFToS(32, F(0))});
        return true;
    case Opcode::V_CVT_U32_F32:
        D(IR::U32{ir.ConvertFToU(32, F(0))});
        return true;
    case Opcode::V_CVT_F32_I32:
        D(IR::F32{ir.ConvertSToF(32, 32, U(0))});
        return true;
    case Opcode::V_CVT_F32_U32:
        D(IR::F32{ir.ConvertUToF(32, 32, U(0))});
        return true;
    case Opcode::V_CVT_I32_F64:
        D(IR::U32{ir.ConvertFToS(32, F64(0))});
        return true;
    case Opcode::V_CVT_F64_I32:
        D64(IR::F64{ir.ConvertSToF(64, 32, U(0))});
        return true;
    case Opcode::V_CVT_F64_U32:
        D64(IR::F64{ir.ConvertUToF(64, 32, U(0))});
        return true;
    case Opcode::V_CVT_F32_F64:
        D(IR::F32{ir.FPConvert(32, F64(0))});
        return true;
    case Opcode::V_CVT_F64_F32:
        D64(IR::F64{ir.FPConvert(64, F(0))});
        return true;
    case Opcode::V_CVT_FLR_I32_F32:
        // The conversion truncates toward zero, so the floor has to come first for negative
        // inputs: -1.5 becomes -2, where the plain conversion would give -1.
        D(IR::U32{ir.ConvertFToS(32, ir.FPFloor(F(0)))});
        return true;
    case Opcode::V_CVT_RPI_I32_F32:
        // Rounds to nearest with ties going up, by adding a half and taking the floor: 2.5 becomes
        // 3 and -2.5 becomes -2. FPRoundEven would turn 2.5 into 2 instead.
        D(IR::U32{ir.ConvertFToS(32, ir.FPFloor(ir.FPAdd(F(0), Imm(0.5f))))});
        return true;
    case Opcode::V_CVT_OFF_F32_I4: {
        const IR::U32 index = U(0);
        // The table lives in the translator and not in the shader, so the index must be known now.
        // A register source fails the assert.
        ASSERT(index.IsImmediate());
        D(Imm(CvtOffTable[index.U32() & 15]));
        return true;
    }
    case Opcode::V_CVT_F32_UBYTE0:
    case Opcode::V_CVT_F32_UBYTE1:
    case Opcode::V_CVT_F32_UBYTE2:
    case Opcode::V_CVT_F32_UBYTE3: {
        // The byte number is the distance from the UBYTE0 opcode, so the four enumerators have to
        // stay consecutive. For UBYTE2 the distance is 2, and bits 16 to 23 are extracted and
        // converted as an unsigned value from 0 to 255.
        const u32 byte = static_cast<u32>(inst.opcode) - static_cast<u32>(Opcode::V_CVT_F32_UBYTE0);
        D(IR::F32{ir.ConvertUToF(32, 32, ir.BitFieldExtract(U(0), Imm(8 * byte), Imm(8u)))});
        return true;
    }
    case Opcode::V_CVT_F16_F32:
        if (profile.supports_native_16bit) {
            // Both paths leave the half float in the low 16 bits with zeros above: 1.0 becomes
            // 0x00003C00. Here the zeros come from the widening conversion.
            D(IR::U32{ir.UConvert(32, ir.BitCastU16F16(IR::F16{ir.FPConvert(16, F(0))}))});
        } else {
            const IR::Value pair = ir.CompositeConstruct(F(0), Imm(0.0f));
            // Without native 16-bit types the value is packed beside a dummy 0.0 and the low half
            // is cut out again.
            D(ir.BitFieldExtract(ir.Pack2x16(NumberFormat::Float, pair), Imm(0u), Imm(16u)));
        }
        return true;
    case Opcode::V_CVT_F32_F16:
        if (profile.supports_native_16bit) {
            // Narrowing drops the upper 16 bits of the register, so only the low half is
            // interpreted. The fallback does the same by taking component 0 of the unpacked pair.
            const IR::U16 half{ir.UConvert(16, U(0))};
            D(IR::F32{ir.FPConvert(32, ir.BitCastF16U16(half))});
        } else {
            D(IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, U(0)), 0)});
        }
        return true;
    case Opcode::V_CVT_PKRTZ_F16_F32: {
        // The clamp is emitted for the fragment and compute stages alone; in other stages the
        // operands go into the pack unchanged.
        const bool clamp = info.stage == HwStage::Fragment || info.stage == HwStage::Compute;
        const auto h = [&](const IR::F32& x) -> IR::F32 {
            if (!clamp) {
                return x;
            }
            const IR::U1 special = ir.LogicalOr(ir.FPIsNan(x), ir.FPIsInf(x));
            // 65504 is the largest finite half float. Rounding toward zero must never turn a
            // finite input into infinity, so 70000 is brought down to 65504 first; a conversion
            // that rounds to nearest would make it infinite.
            const IR::F32 clamped{ir.FPClamp(x, Imm(-65504.0f), Imm(65504.0f))};
            // Real infinities and NaN bypass the clamp, which would otherwise turn an infinity
            // into 65504.
            return IR::F32{ir.Select(special, x, clamped)};
        };
        const IR::F32 a = h(F(0));
        const IR::F32 b = h(F(1));
        D(ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(a, b)));
        return true;
    }
    case Opcode::V_CVT_PKNORM_I16_F32:
    case Opcode::V_CVT_PKNORM_U16_F32: {
        const NumberFormat format =
            inst.opcode == Opcode::V_CVT_PKNORM_I16_F32 ? NumberFormat::Snorm : NumberFormat::Unorm;
        D(ir.Pack2x16(format, ir.CompositeConstruct(F(0), F(1))));
        return true;
    }
    case Opcode::V_CVT_PK_U16_U32:
    case Opcode::V_CVT_PK_I16_I32: {
        const NumberFormat format =
            inst.opcode == Opcode::V_CVT_PK_U16_U32 ? NumberFormat::Uint : NumberFormat::Sint;
        // The casts change the type and not the bits, because the pair handed to Pack2x16 is made
        // of F32 values. A numeric conversion here would corrupt the integers.
        const IR::Value pair =
            ir.CompositeConstruct(ir.BitCastF32U32(U(0)), ir.BitCastF32U32(U(1)));
        D(ir.Pack2x16(format, pair));
        return true;
    }
    case Opcode::V_CVT_PK_U8_F32: {
        const IR::F32 x = F(0);
        // Rounding comes before the clamp and sends ties to the even number: 2.5 becomes 2, 300
        // becomes 255 and -4 becomes 0.
        const IR::F32 rounded{ir.FPClamp(ir.FPRoundEven(x), Imm(0.0f), Imm(255.0f))};
        // The NaN test looks at the unrounded input and overrides the clamped value, since
        // clamping does not give a dependable number for NaN.
        const IR::F32 v{ir.Select(ir.FPIsNan(x), Imm(0.0f), rounded)};
        // The low two bits of source 1 select the byte, and times eight they give its bit
        // position: 2 selects bits 16 to 23. The other three bytes of the result come from source
        // 2.
        const IR::U32 offset{ir.ShiftLeftLogical(Mask(U(1), 3), Imm(3u))};
        D(IR::U32{ir.BitFieldInsert(U(2), ir.ConvertFToU(32, v), offset, Imm(8u))});
        return true;
    }
    default:
        return false;
    }
}

bool VectorAlu::EmitInteger() {
    switch (inst.opcode) {
    case Opcode::V_ADD_I32: {
        const IR::U32 a = U(0);
        const IR::U32 result{ir.IAdd(a, U(1))};
        D(result);
        // An unsigned sum that wrapped is smaller than either operand: 0xFFFFFFFF + 2 gives 1,
        // which is less than 0xFFFFFFFF, so the carry is set. The test uses values read before D,
        // so a destination that is also a source does no harm.
        WriteCarry(ULess(result, a));
        return true;
    }
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32: {
        IR::U32 a = U(0);
        IR::U32 b = U(1);
        // After the swap the rest is shared: a is what is subtracted from and b what is taken
        // away, for the difference and the borrow alike.
        if (inst.opcode == Opcode::V_SUBREV_I32) {
            std::swap(a, b);
        }
        D(IR::U32{ir.ISub(a, b)});
        WriteCarry(UGreater(b, a));
        return true;
    }
    case Opcode::V_ADDC_U32: {
        const IR::U32 a = U(0);
        const IR::U32 sum{ir.IAdd(a, U(1))};
        const IR::U32 result{ir.IAdd(sum, CarryIn())};
        D(result);
        // Either of the two additions may wrap, but not both. 0xFFFFFFFF + 0xFFFFFFFF wraps to
        // 0xFFFFFFFE, and adding the carry then gives 0xFFFFFFFF without wrapping. ORing the two
        // tests therefore gives the full carry.
        WriteCarry(ir.LogicalOr(ULess(sum, a), ULess(result, sum)));
        return true;
    }
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32: {
        IR::U32 a = U(0);
        IR::U32 b = U(1);
        if (inst.opcode == Opcode::V_SUBBREV_U32) {
            std::swap(a, b);
        }
        // Read before anything is written, since WriteCarry may replace the very mask it comes
        // from.
        const IR::U32 borrow = CarryIn();
        const IR::U32 diff{ir.ISub(a, b)};
        D(IR::U32{ir.ISub(diff, borrow)});
        // The second test catches a borrow caused by the incoming one alone: with a and b both 5
        // and a borrow of 1, the difference is 0, the result wraps to 0xFFFFFFFF and 1 > 0 sets
        // the borrow.
        WriteCarry(ir.LogicalOr(UGreater(b, a), UGreater(borrow, diff)));
        return true;
    }
    case Opcode::V_MUL_I32_I24:
    case Opcode::V_MUL_U32_U24:
    case Opcode::V_MAD_I32_I24:
    case Opcode::V_MAD_U32_U24: {
        const bool is_signed =
            inst.opcode == Opcode::V_MUL_I32_I24 || inst.opcode == Opcode::V_MAD_I32_I24;
        // Bits 24 to 31 of the sources are ignored, so they must be replaced before the multiply.
        // A source of 0x00FFFFFF counts as -1 in the signed forms and as 16777215 in the unsigned
        // ones.
        const IR::U32 a = ir.BitFieldExtract(U(0), Imm(0u), Imm(24u), is_signed);
        const IR::U32 b = ir.BitFieldExtract(U(1), Imm(0u), Imm(24u), is_signed);
        IR::U32 result{ir.IMul(a, b)};
        if (inst.opcode == Opcode::V_MAD_I32_I24 || inst.opcode == Opcode::V_MAD_U32_U24) {
            // The addend is used at its full 32 bits; only the two factors are cut to 24.
            result = IR::U32{ir.IAdd(result, U(2))};
        }
        D(result);
        return true;
    }
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        // One handler serves both opcodes because the low 32 bits of a product do not depend on
        // the signs of the factors. The high halves below do differ and need the signed flag.
        D(IR::U32{ir.IMul(U(0), U(1))});
        return true;
    case Opcode::V_MUL_HI_U32:
        D(ir.IMulHi(U(0), U(1), false));
        return true;
    case Opcode::V_MUL_HI_I32:
        D(ir.IMulHi(U(0), U(1), true));
        return true;
    case Opcode::V_MAD_U64_U32: {
        const IR::U64 a{ir.UConvert(64, U(0))};
        const IR::U64 b{ir.UConvert(64, U(1))};
        // Widening both factors first keeps the whole product. The largest, 0xFFFFFFFF squared,
        // still fits in 64 bits, so only the addition after it can wrap.
        const IR::U64 product{ir.IMul(a, b)};
        const IR::U64 addend = U64(2);
        const IR::U64 result{ir.IAdd(product, addend)};
        D64(result);
        // The carry goes to the instruction's own scalar destination.
        const IR::U1 carry = ir.LogicalOr(ULess(result, product), ULess(result, addend));
        t.SetDst64(inst.dst[1], ir.Ballot(carry));
        return true;
    }
    case Opcode::V_MIN_I32:
        D(ir.SMin(U(0), U(1)));
        return true;
    case Opcode::V_MAX_I32:
        D(ir.SMax(U(0), U(1)));
        return true;
    case Opcode::V_MIN_U32:
        D(ir.UMin(U(0), U(1)));
        return true;
    case Opcode::V_MAX_U32:
        D(ir.UMax(U(0), U(1)));
        return true;
    case Opcode::V_MIN3_I32:
        D(ir.SMinTri(U(0), U(1), U(2)));
        return true;
    case Opcode::V_MIN3_U32:
        D(ir.UMinTri(U(0), U(1), U(2)));
        return true;
    case Opcode::V_MAX3_I32:
        D(ir.SMaxTri(U(0), U(1), U(2)));
        return true;
    case Opcode::V_MAX3_U32:
        D(ir.UMaxTri(U(0), U(1), U(2)));
        return true;
    case Opcode::V_MED3_I32:
        D(ir.SMedTri(U(0), U(1), U(2)));
        return true;
    case Opcode::V_MED3_U32:
        D(ir.UMedTri(U(0), U(1), U(2)));
        return true;
    case Opcode::V_SAD_U32: {
        const IR::U32 a = U(0);
        const IR::U32 b = U(1);
        const auto is_zero = [](const IR::U32& v) { return v.IsImmediate() && v.U32() == 0; };
        IR::U32 diff;
        // An immediate zero makes the difference equal to the other operand, so the max, min and
        // subtract are not emitted at all.
        if (is_zero(a)) {
            diff = b;
        } else if (is_zero(b)) {
            diff = a;
        } else {
            // Subtracting the smaller from the larger gives the unsigned distance without
            // wrapping: 3 and 10 give 7 in either order.
            diff = IR::U32{ir.ISub(ir.UMax(a, b), ir.UMin(a, b))};
        }
        D(IR::U32{ir.IAdd(diff, U(2))});
        return true;
    }
    case Opcode::V_ADD3_U32:
        D(IR::U32{ir.IAdd(U(0), ir.IAdd(U(1), U(2)))});
        return true;
    default:
        return false;
    }
}

bool VectorAlu::EmitBits() {
    switch (inst.opcode) {
    case Opcode::V_AND_B32:
        D(IR::U32{ir.BitwiseAnd(U(0), U(1))});
        return true;
    case Opcode::V_OR_B32:
        D(IR::U32{ir.BitwiseOr(U(0), U(1))});
        return true;
    case Opcode::V_XOR_B32:
        D(IR::U32{ir.BitwiseXor(U(0), U(1))});
        return true;
    case Opcode::V_NOT_B32:
        D(IR::U32{ir.BitwiseNot(U(0))});
        return true;
    case Opcode::V_BFREV_B32:
        D(ir.BitReverse(U(0)));
        return true;
    case Opcode::V_LSHR_B32:
        // The count is cut to its low five bits because a 32-bit shift by 32 or more is undefined
        // in the shader languages this IR resembles; a count of 33 shifts by 1. The other 32-bit
        // shifts in this group are masked the same way.
        D(IR::U32{ir.ShiftRightLogical(U(0), Mask(U(1), 31))});
        return true;
    case Opcode::V_ASHR_I32:
        D(IR::U32{ir.ShiftRightArithmetic(U(0), Mask(U(1), 31))});
        return true;
    case Opcode::V_LSHL_B32:
        D(IR::U32{ir.ShiftLeftLogical(U(0), Mask(U(1), 31))});
        return true;
    case Opcode::V_LSHRREV_B32:
        // In the REV shifts source 0 is the count and source 1 the value, so the mask moves to
        // source 0 as well.
        D(IR::U32{ir.ShiftRightLogical(U(1), Mask(U(0), 31))});
        return true;
    case Opcode::V_ASHRREV_I32:
        D(IR::U32{ir.ShiftRightArithmetic(U(1), Mask(U(0), 31))});
        return true;
    case Opcode::V_LSHLREV_B32:
        D(IR::U32{ir.ShiftLeftLogical(U(1), Mask(U(0), 31))});
        return true;
    case Opcode::V_LSHL_B64:
    case Opcode::V_LSHR_B64:
    case Opcode::V_ASHR_I64: {
        // Shifts take a 32-bit count; the hardware uses its low six bits.
        const IR::U64 base = U64(0);
        const IR::U32 count = Mask(U(1), 63);
        IR::U32U64 result;
        if (inst.opcode == Opcode::V_LSHL_B64) {
            result = ir.ShiftLeftLogical(base, count);
        } else if (inst.opcode == Opcode::V_LSHR_B64) {
            result = ir.ShiftRightLogical(base, count);
        } else {
            result = ir.ShiftRightArithmetic(base, count);
        }
        D64(IR::U64{result});
        return true;
    }
    case Opcode::V_BFM_B32: {
        const IR::U32 width = ir.BitFieldExtract(U(0), Imm(0u), Imm(5u));
        const IR::U32 offset = ir.BitFieldExtract(U(1), Imm(0u), Imm(5u));
        // A run of width ones: width 5 gives 32 - 1 = 31, and an offset of 3 moves it to 0xF8.
        // Width 0 gives an empty mask. Five bits limit the width to 31, so a full mask of 32 ones
        // cannot be produced.
        const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(Imm(1u), width), Imm(1u))};
        D(IR::U32{ir.ShiftLeftLogical(ones, offset)});
        return true;
    }
    case Opcode::V_BFE_U32:
    case Opcode::V_BFE_I32:
        // The hardware reads five bits of offset and count, immediates included.
        D(ir.BitFieldExtract(U(0), Low5(U(1)), Low5(U(2)), inst.opcode == Opcode::V_BFE_I32));
        return true;
    case Opcode::V_BFI_B32: {
        const IR::U32 mask = U(0);
        // Merges bit by bit: source 1 where the mask is set, source 2 where it is clear. Mask
        // 0xFF00 with 0x1234 and 0x5678 gives 0x1200 | 0x0078 = 0x1278.
        const IR::U32 kept{ir.BitwiseAnd(mask, U(1))};
        const IR::U32 other{ir.BitwiseAnd(ir.BitwiseNot(mask), U(2))};
        D(IR::U32{ir.BitwiseOr(kept, other)});
        return true;
    }
    case Opcode::V_ALIGNBIT_B32:
    case Opcode::V_ALIGNBYTE_B32: {
        const IR::U32 high = U(0);
        const IR::U32 low = U(1);
        const IR::U32 select = U(2);
        // Both opcodes take 32 bits out of the 64-bit value high:low, starting at this bit. The
        // byte form turns its selector into bits, so 3 means a shift of 24.
        const IR::U32 shift = inst.opcode == Opcode::V_ALIGNBIT_B32
                                  ? Mask(select, 31)
                                  : IR::U32{ir.ShiftLeftLogical(Mask(select, 3), Imm(3u))};
        const IR::U32 right{ir.ShiftRightLogical(low, shift)};
        // The high word needs a left shift of 32 - shift, which would be 32 when shift is 0.
        // Splitting it into 1 and 31 - shift keeps both counts below 32: for shift 0 the word is
        // pushed out entirely and the low word is returned, and for 8 the total is 24.
        const IR::U32 doubled{ir.ShiftLeftLogical(high, Imm(1u))};
        const IR::U32 left{ir.ShiftLeftLogical(doubled, IR::U32{ir.ISub(Imm(31u), shift)})};
        D(IR::U32{ir.BitwiseOr(right, left)});
        return true;
    }
    case Opcode::V_BCNT_U32_B32:
        // Source 1 is added to the count, so two of these can be chained to count the bits of a
        // 64-bit mask.
        D(IR::U32{ir.IAdd(ir.BitCount(U(0)), U(1))});
        return true;
    case Opcode::V_MBCNT_LO_U32_B32:
        // The last argument tells whether the mask is the low or the high half of the lane mask.
        // The two opcodes are commonly chained, the second taking the first one's result as the
        // addend in source 1.
        D(ir.MaskedBitCount(U(0), U(1), false));
        return true;
    case Opcode::V_MBCNT_HI_U32_B32:
        D(ir.MaskedBitCount(U(0), U(1), true));
        return true;
    case Opcode::V_FFBH_U32: {
        const IR::U32 value = U(0);
        // Turns a bit index counted from the bottom into a count of leading zeros: for 0x00010000
        // the top bit is 16, giving 15.
        const IR::U32 msb{ir.ISub(Imm(31u), ir.FindUMsb(value))};
        // Zero has no set bit, so the hardware's answer of all ones is selected explicitly instead
        // of relying on 31 minus a not-found value.
        D(IR::U32{ir.Select(ir.INotEqual(value, Imm(0u)), msb, Imm(0xFFFFFFFFu))});
        return true;
    }
    case Opcode::V_FFBL_B32:
        D(ir.FindILsb(U(0)));
        return true;
    case Opcode::V_FFBH_I32: {
        const IR::U32 value = U(0);
        // Zero and all ones consist of sign bits alone, so there is no first differing bit to find
        // and the result is all ones.
        const IR::U1 found =
            ir.LogicalAnd(ir.INotEqual(value, Imm(0u)), ir.INotEqual(value, Imm(0xFFFFFFFFu)));
        // For a negative value FindSMsb gives the highest clear bit: for 0xFFFF0000 that is 15, so
        // the result is 16, the number of leading sign bits.
        const IR::U32 msb{ir.ISub(Imm(31u), ir.FindSMsb(value))};
        D(IR::U32{ir.Select(found, msb, Imm(0xFFFFFFFFu))});
        return true;
    }
    case Opcode::V_LSHL_ADD_U32:
        D(IR::U32{ir.IAdd(ir.ShiftLeftLogical(U(0), Mask(U(1), 31)), U(2))});
        return true;
    case Opcode::V_ADD_LSHL_U32:
        // The sum wraps to 32 bits before it is shifted, and the shift count is source 2;
        // V_LSHL_ADD_U32 shifts first and has its count in source 1.
        D(IR::U32{ir.ShiftLeftLogical(ir.IAdd(U(0), U(1)), Mask(U(2), 31))});
        return true;
    case Opcode::V_LSHL_OR_B32:
        D(IR::U32{ir.BitwiseOr(ir.ShiftLeftLogical(U(0), Mask(U(1), 31)), U(2))});
        return true;
    case Opcode::V_AND_OR_B32:
        D(IR::U32{ir.BitwiseOr(ir.BitwiseAnd(U(0), U(1)), U(2))});
        return true;
    case Opcode::V_OR3_B32:
        D(IR::U32{ir.BitwiseOr(ir.BitwiseOr(U(0), U(1)), U(2))});
        return true;
    default:
        return false;
    }
}

// Handles 16-bit values by computing in 32 bits: the readers widen each half to a U32 or F32, and
// the writers put the result back into one or both halves of the destination. The lambdas below
// bind those accessors to this instruction and emit nothing until they are called.
bool VectorAlu::EmitHalf() {
    const auto src16 = [&](u32 i, Half form) { return t.GetSrc16(inst.src[i], form); };
    const auto f16 = [&](u32 i) { return IR::F32{src16(i, Half::Float)}; };
    const auto u16 = [&](u32 i, Half form = Half::Unsigned) { return IR::U32{src16(i, form)}; };
    const auto dst16 = [&](const IR::U32F32& value, Half form = Half::Unsigned) {
        t.SetDst16(inst.dst[0], value, form);
    };
    // Runs op on the low elements and then on the high ones, passing the element number as the
    // last argument. Both sources are read in full before the single write, so the destination may
    // be one of them. The same form governs how the sources are widened and how the result is
    // written.
    const auto packed = [&](Half form, auto&& op) {
        const auto [a_lo, a_hi] = t.GetSrcPk(inst.src[0], form);
        const auto [b_lo, b_hi] = t.GetSrcPk(inst.src[1], form);
        const IR::U32F32 lo = op(a_lo, b_lo, 0);
        const IR::U32F32 hi = op(a_hi, b_hi, 1);
        t.SetDstPk(inst.dst[0], lo, hi, form);
    };
    const auto third = [&](Half form) { return t.GetSrcPk(inst.src[2], form); };
    // Lets a three-source op pick the element of its third operand that matches the number packed
    // passes in.
    const auto element = [](const std::pair<IR::U32F32, IR::U32F32>& pair, u32 i) {
        return i == 0 ? pair.first : pair.second;
    };

    switch (inst.opcode) {
    case Opcode::V_ADD_F16:
        dst16(ir.FPAdd(f16(0), f16(1)));
        return true;
    case Opcode::V_SUB_F16:
        dst16(ir.FPSub(f16(0), f16(1)));
        return true;
    case Opcode::V_MUL_F16:
        dst16(ir.FPMul(f16(0), f16(1)));
        return true;
    case Opcode::V_MAX_F16:
        dst16(ir.FPMax(f16(0), f16(1)));
        return true;
    case Opcode::V_MIN_F16:
        dst16(ir.FPMin(f16(0), f16(1)));
        return true;
    case Opcode::V_MIN3_F16:
        dst16(ir.FPMinTri(f16(0), f16(1), f16(2)));
        return true;
    case Opcode::V_MAX3_F16:
        dst16(ir.FPMaxTri(f16(0), f16(1), f16(2)));
        return true;
    case Opcode::V_MED3_F16:
        dst16(ir.FPMedTri(f16(0), f16(1), f16(2)));
        return true;
    case Opcode::V_LSHRREV_B16:
        // The count is limited to 0 to 15, the range of a 16-bit shift, although the shift itself
        // is done on a 32-bit value.
        dst16(ir.ShiftRightLogical(u16(1), Mask(u16(0), 15)));
        return true;
    case Opcode::V_LSHLREV_B16:
        dst16(ir.ShiftLeftLogical(u16(1), Mask(u16(0), 15)));
        return true;
    case Opcode::V_ASHRREV_I16:
        // The value must be sign-extended so that the shift brings in copies of its sign: 0x8000
        // widens to 0xFFFF8000, and a shift by 4 leaves 0xF800 in the low half. Zero-extended, it
        // would give 0x0800.
        dst16(ir.ShiftRightArithmetic(u16(1, Half::Signed), Mask(u16(0), 15)), Half::Signed);
        return true;
    case Opcode::V_PK_ADD_I16:
    case Opcode::V_PK_ADD_U16:
        // The sum keeps its 32-bit width: 0x7FFF + 1 reaches the writer as 32768 instead of
        // wrapping to -32768, so an overflow can still be recognised there. The form says which
        // bounds apply.
        packed(inst.opcode == Opcode::V_PK_ADD_I16 ? Half::Signed : Half::Unsigned,
               [&](const IR::U32& a, const IR::U32& b, u32) { return IR::U32{ir.IAdd(a, b)}; });
        return true;
    case Opcode::V_PK_SUB_I16:
    case Opcode::V_PK_SUB_U16:
        packed(inst.opcode == Opcode::V_PK_SUB_I16 ? Half::Signed : Half::Unsigned,
               [&](const IR::U32& a, const IR::U32& b, u32) { return IR::U32{ir.ISub(a, b)}; });
        return true;
    case Opcode::V_PK_MUL_LO_U16:
        packed(Half::Unsigned,
               [&](const IR::U32& a, const IR::U32& b, u32) { return IR::U32{ir.IMul(a, b)}; });
        return true;
    case Opcode::V_PK_MAD_U16: {
        // Read outside packed, which hands op the elements of the first two sources only; the op
        // below captures both elements of this one.
        const auto c = third(Half::Unsigned);
        packed(Half::Unsigned, [&](const IR::U32& a, const IR::U32& b, u32 i) {
            // Cannot wrap in 32 bits: 65535 * 65535 + 65535 is 0xFFFF0000.
            return IR::U32{ir.IAdd(ir.IMul(a, b), IR::U32{element(c, i)})};
        });
        return true;
    }
    case Opcode::V_PK_MAX_U16:
        packed(Half::Unsigned,
               [&](const IR::U32& a, const IR::U32& b, u32) { return ir.UMax(a, b); });
        return true;
    case Opcode::V_PK_MIN_U16:
        packed(Half::Unsigned,
               [&](const IR::U32& a, const IR::U32& b, u32) { return ir.UMin(a, b); });
        return true;
    case Opcode::V_PK_LSHLREV_B16:
        // The count is the low four bits of each element, as for the unpacked shifts.
        packed(Half::Unsigned, [&](const IR::U32& count, const IR::U32& base, u32) {
            // The first argument is source 0 and so the count, the second the value, as in the REV
            // shifts. Each element has its own count.
            return IR::U32{ir.ShiftLeftLogical(base, Mask(count, 15))};
        });
        return true;
    case Opcode::V_PK_LSHRREV_B16:
        packed(Half::Unsigned, [&](const IR::U32& count, const IR::U32& base, u32) {
            return IR::U32{ir.ShiftRightLogical(base, Mask(count, 15))};
        });
        return true;
    case Opcode::V_PK_ADD_F16:
        packed(Half::Float,
               [&](const IR::F32& a, const IR::F32& b, u32) { return IR::F32{ir.FPAdd(a, b)}; });
        return true;
    case Opcode::V_PK_MUL_F16:
        packed(Half::Float,
               [&](const IR::F32& a, const IR::F32& b, u32) { return IR::F32{ir.FPMul(a, b)}; });
        return true;
    case Opcode::V_PK_MIN_F16:
        packed(Half::Float,
               [&](const IR::F32& a, const IR::F32& b, u32) { return IR::F32{ir.FPMin(a, b)}; });
        return true;
    case Opcode::V_PK_MAX_F16:
        packed(Half::Float,
               [&](const IR::F32& a, const IR::F32& b, u32) { return IR::F32{ir.FPMax(a, b)}; });
        return true;
    case Opcode::V_PK_FMA_F16: {
        const auto c = third(Half::Float);
        packed(Half::Float, [&](const IR::F32& a, const IR::F32& b, u32 i) {
            return IR::F32{ir.FPFma(a, b, IR::F32{element(c, i)})};
        });
        return true;
    }
    case Opcode::V_MAD_MIX_F32:
    case Opcode::V_MAD_MIXLO_F16:
    case Opcode::V_MAD_MIXHI_F16: {
        const IR::F32 a = t.GetSrcMix(inst.src[0]);
        const IR::F32 b = t.GetSrcMix(inst.src[1]);
        const IR::F32 c = t.GetSrcMix(inst.src[2]);
        // The inputs are F32 whatever precision they were stored in, and the multiply and the add
        // are separate operations, like V_MAD_F32. Only the LO and HI forms narrow the result.
        const IR::F32 r{ir.FPAdd(ir.FPMul(a, b), c)};
        if (inst.opcode == Opcode::V_MAD_MIX_F32) {
            D(r);
            return true;
        }
        const IR::U32 h{ir.UConvert(32, ir.BitCastU16F16(IR::F16{ir.FPConvert(16, r)}))};
        const u32 offset = inst.opcode == Opcode::V_MAD_MIXHI_F16 ? 16 : 0;
        // The LO and HI forms replace just one half of the destination, so the old register value
        // is read and the new half inserted at bit 0 or 16. Without the read the other half would
        // be lost.
        const IR::U32 old = t.GetSrc<IR::U32>(inst.dst[0]);
        D(IR::U32{ir.BitFieldInsert(old, h, Imm(offset), Imm(16u))});
        return true;
    }
    default:
        return false;
    }
}

// Reads the VGPR at base + m, where m is known only when the shader runs. It emits a chain of
// selects over the registers from base up, each taking over when m equals its distance k. The
// registers are read directly, so operand modifiers play no part.
IR::U32 VectorAlu::RelativeValue(u32 base, const IR::U32& m) {
    // The starting value is what an index beyond the allocated registers returns. With base 4 and
    // 8 registers, m = 2 gives register 6, while m = 9 matches nothing and gives register 0.
    IR::U32 result = ir.GetVectorReg(IR::VectorReg{0});
    // The bound is the shader's allocated VGPR count, so the amount of IR grows with the number of
    // registers above base.
    for (u32 k = 0; base + k < runtime_info.num_allocated_vgprs; ++k) {
        const IR::VectorReg reg = IR::VectorReg{base} + static_cast<int>(k);
        result = IR::U32{ir.Select(ir.IEqual(m, Imm(k)), ir.GetVectorReg(reg), result)};
    }
    return result;
}

// The write counterpart of RelativeValue: each register from base up is rewritten, with the new
// value where its distance equals m and with its own old value elsewhere. An index past the last
// allocated register changes nothing.
void VectorAlu::RelativeWrite(u32 base, const IR::U32& value, const IR::U32& m) {
    for (u32 k = 0; base + k < runtime_info.num_allocated_vgprs; ++k) {
        const IR::VectorReg reg = IR::VectorReg{base} + static_cast<int>(k);
        ir.SetVectorReg(reg, ir.Select(ir.IEqual(m, Imm(k)), value, ir.GetVectorReg(reg)));
    }
}

// Compares are tried first through their table, then the opcodes that need lane access or M0, and
// last the groups by kind of arithmetic.
bool VectorAlu::Emit() {
    if (const auto form = CompareOf(inst.opcode)) {
        Compare(*form);
        return true;
    }
    switch (inst.opcode) {
    case Opcode::V_NOP:
        return true;
    case Opcode::V_CMP_CLASS_F32:
        CompareClass();
        return true;
    case Opcode::V_READFIRSTLANE_B32:
        EmitReadFirstLane(t, inst);
        return true;
    case Opcode::V_READLANE_B32:
        EmitReadLane(t, inst);
        return true;
    case Opcode::V_WRITELANE_B32:
        EmitWriteLane(t, inst);
        return true;
    case Opcode::V_MOVRELS_B32:
        // The operand's code serves as the first register number and is not read as a value; M0
        // supplies the distance to add.
        D(RelativeValue(inst.src[0].code, ir.GetM0()));
        return true;
    case Opcode::V_MOVRELD_B32:
        RelativeWrite(inst.dst[0].code, U(0), ir.GetM0());
        return true;
    case Opcode::V_MOVRELSD_B32: {
        const IR::U32 m = ir.GetM0();
        // The value is fully formed before RelativeWrite starts, so overlapping source and
        // destination ranges are harmless. One M0 value serves as the index for both.
        RelativeWrite(inst.dst[0].code, RelativeValue(inst.src[0].code, m), m);
        return true;
    }
    default:
        break;
    }
    // The || stops at the first group that handles the opcode, so at most one of them writes a
    // result. A new opcode needs a case in just one group; false from all of them makes
    // EmitVectorAlu report it.
    return EmitFloat() || EmitConversion() || EmitInteger() || EmitBits() || EmitHalf();
}

} // Anonymous namespace

void Translator::EmitVectorAlu(const GcnInst& inst) {
    VectorAlu alu{*this, inst, info, profile, runtime_info};
    if (!alu.Emit()) {
        LogMissingOpcode(inst);
    }
}

} // namespace Shader::Gcn
