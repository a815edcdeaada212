/*
 * Interprets an IR block on the CPU, one instruction at a time across all EvalLanes lanes, so
 * tests can compare results with expected values. Evaluate feeds the instructions in order to an
 * Evaluator, whose Run keeps the result of each for later instructions to fetch through Arg.
 * Operations that look across lanes are handled in Run, the others in Lane. Registers, attributes
 * and shared memory live in the caller's WaveState and are changed in place. A value has to be
 * made before it is used, and problems are recorded as test failures while evaluation continues.
 */
#include "lane_evaluator.h"
#include "shader_translator/ir/microinstruction.h"
#include "shader_translator/ir/opcodes.h"
#include <algorithm>
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <immintrin.h>
#include <limits>

namespace Shader::Test {

namespace {

using IR::Opcode;

// One lane's result as raw bits. A scalar or a 64-bit value sits in e[0], a composite uses one
// element per component, and unused elements stay zero. Floats are stored as bit patterns, which
// is why bit casts are plain copies.
struct Val {
    std::array<u64, 4> e{};
};
using Lanes = std::array<Val, EvalLanes>;

f32 AsF32(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
f64 AsF64(u64 bits) {
    return std::bit_cast<f64>(bits);
}
u64 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}
u64 Bits(f64 value) {
    return std::bit_cast<u64>(value);
}
// Uses the F16C conversion, rounding to nearest even: 1.0 becomes 0x3C00, and values too large for
// a half become infinity.
u16 ToHalf(f32 value) {
    return static_cast<u16>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}
f32 FromHalf(u16 bits) {
    return _cvtsh_ss(bits);
}

// Truncates toward zero and clamps to the range of Int, with NaN giving 0. For s32, 3e9 gives
// 2147483647; for u32, -1.5 gives 0. The work is done in f64 because it holds both 32-bit limits
// exactly; in f32 the upper limit would round up to 2147483648 and the final cast would overflow.
template <typename Int>
Int SaturatingConvert(f64 value) {
    if (std::isnan(value)) {
        return 0;
    }
    const f64 lo = static_cast<f64>(std::numeric_limits<Int>::min());
    const f64 hi = static_cast<f64>(std::numeric_limits<Int>::max());
    return static_cast<Int>(std::clamp(std::trunc(value), lo, hi));
}

s32 S(u64 v) {
    return static_cast<s32>(static_cast<u32>(v));
}
u32 U(u64 v) {
    return static_cast<u32>(v);
}

/// The class bits of a float: signaling and quiet NaN, then -inf, -normal, -denormal, -0,
/// +0, +denormal, +normal, +inf.
u32 ClassOf(f32 x) {
    // The sign is taken from the bits because a comparison cannot tell -0 from +0.
    const u32 bits = std::bit_cast<u32>(x);
    const bool negative = (bits >> 31) != 0;
    if (std::isnan(x)) {
        // Bit 22, the top mantissa bit, marks a quiet NaN: 0x7FC00000 gives class bit 1 and
        // 0x7F800001 class bit 0.
        return (bits & 0x00400000) ? 1u << 1 : 1u << 0;
    }
    if (std::isinf(x)) {
        return negative ? 1u << 2 : 1u << 9;
    }
    if (x == 0.0f) {
        return negative ? 1u << 5 : 1u << 6;
    }
    if (std::fpclassify(x) == FP_SUBNORMAL) {
        return negative ? 1u << 4 : 1u << 7;
    }
    return negative ? 1u << 3 : 1u << 8;
}

// Holds the results of one block. They are keyed by instruction address, so the instructions must
// stay where they are while the evaluator lives.
class Evaluator {
public:
    explicit Evaluator(WaveState& state_) : state{state_} {}

    void Run(const IR::Inst& inst);

private:
    // Turns an immediate into the raw form of Val. Registers and attributes become their numbers,
    // which Lane uses as array indices or casts back. A type without a case fails the test and
    // reads as zero.
    Val ImmOf(const IR::Value& value) {
        Val out;
        switch (value.Tag()) {
        case IR::Type::U1:
            out.e[0] = value.U1();
            break;
        case IR::Type::U8:
            out.e[0] = value.U8();
            break;
        case IR::Type::U16:
            out.e[0] = value.U16();
            break;
        case IR::Type::U32:
            out.e[0] = value.U32();
            break;
        case IR::Type::U64:
            out.e[0] = value.U64();
            break;
        case IR::Type::F16:
            out.e[0] = value.F16Bits();
            break;
        case IR::Type::F32:
            out.e[0] = Bits(value.F32());
            break;
        case IR::Type::F64:
            out.e[0] = Bits(value.F64());
            break;
        case IR::Type::ScalarReg:
            out.e[0] = static_cast<u32>(value.GetScalarReg());
            break;
        case IR::Type::VectorReg:
            out.e[0] = static_cast<u32>(value.GetVectorReg());
            break;
        case IR::Type::Attribute:
            out.e[0] = static_cast<u64>(value.GetAttribute());
            break;
        default:
            ADD_FAILURE() << "operand of type " << IR::NameOf(value.Tag());
        }
        return out;
    }

    // Gives operand index as one lane sees it: the producer's stored result, or an immediate
    // converted into scratch. The next immediate overwrites scratch, so a caller has to copy the
    // value before asking for another operand.
    const Val& Arg(const IR::Inst& inst, u32 index, u32 lane) {
        const IR::Value value = inst.Arg(index);
        if (const IR::Inst* producer = value.InstOrNull()) {
            const auto it = values.find(producer);
            // A miss means the producer comes later or was never run by this evaluator, as with a
            // value from another block.
            if (it == values.end()) {
                ADD_FAILURE() << "value of " << IR::NameOf(producer->GetOpcode())
                              << " used before it is made";
                return scratch;
            }
            return it->second[lane];
        }
        scratch = ImmOf(value);
        return scratch;
    }

    Val Lane(const IR::Inst& inst, u32 lane);

    WaveState& state;
    std::unordered_map<const IR::Inst*, Lanes> values;
    Val scratch;
    const Lanes* current = nullptr;
};

// Computes inst for all lanes and stores the results. exec is not consulted: inactive lanes
// compute and write their registers too, so masking has to be spelled out in the IR itself. Lanes
// run in ascending order, so a write to shared memory by one lane is visible to the higher lanes
// of the same instruction.
void Evaluator::Run(const IR::Inst& inst) {
    // Cross-lane operations read their operand in every lane first.
    Lanes out{};
    const Opcode op = inst.GetOpcode();
    // An operation that needs another lane's operand must be listed here, since Lane sees a single
    // lane.
    const bool cross_lane = op == Opcode::Ballot || op == Opcode::Shuffle ||
                            op == Opcode::ShuffleXor || op == Opcode::QuadBroadcast ||
                            op == Opcode::ReadFirstLane || op == Opcode::ReadLane;
    if (cross_lane) {
        Lanes operand{};
        for (u32 lane = 0; lane < EvalLanes; ++lane) {
            operand[lane] = Arg(inst, 0, lane);
        }
        for (u32 lane = 0; lane < EvalLanes; ++lane) {
            u32 source = lane;
            switch (op) {
            // Bit i is lane i's condition, and all lanes get the same mask: true in lanes 0 and 2
            // gives 5. The continue skips the copy from a source lane below.
            case Opcode::Ballot: {
                u64 mask = 0;
                for (u32 i = 0; i < EvalLanes; ++i) {
                    mask |= (operand[i].e[0] & 1) << i;
                }
                out[lane].e[0] = mask;
                continue;
            }
            case Opcode::Shuffle:
                source = U(Arg(inst, 1, lane).e[0]);
                break;
            case Opcode::ShuffleXor:
                // With operand 1, lanes swap in pairs: lane 5 reads lane 4 and lane 4 reads lane
                // 5.
                source = lane ^ U(Arg(inst, 1, lane).e[0]);
                break;
            case Opcode::QuadBroadcast:
                // Keeps the quad and replaces the position in it: lane 6 with index 1 reads lane
                // 5.
                source = (lane & ~3u) | (U(Arg(inst, 1, lane).e[0]) & 3);
                break;
            case Opcode::ReadFirstLane:
                // Lane 0 is taken whatever exec holds.
                source = 0;
                break;
            default: // ReadLane
                source = U(Arg(inst, 1, lane).e[0]);
                break;
            }
            // An index past the last lane fails the test, and lane 0 stands in to keep the array
            // access in bounds.
            if (source >= EvalLanes) {
                ADD_FAILURE() << IR::NameOf(op) << " reads lane " << source;
                source = 0;
            }
            out[lane] = operand[source];
        }
    } else {
        for (u32 lane = 0; lane < EvalLanes; ++lane) {
            out[lane] = Lane(inst, lane);
        }
    }
    // Operations without a result store zeros here.
    values[&inst] = out;
}

// Evaluates inst for one lane and applies its side effects to that lane's registers or to the
// shared state. The short lambdas fetch operands as raw bits, as a whole Val or as floats, and
// wrap results back into a Val.
Val Evaluator::Lane(const IR::Inst& inst, u32 lane) {
    LaneRegisters& regs = state.lanes[lane];
    const auto a = [&](u32 i) { return Arg(inst, i, lane).e[0]; };
    // Returns a copy, so two composites can be held at once even when both come through scratch.
    const auto av = [&](u32 i) { return Arg(inst, i, lane); };
    const auto fa = [&](u32 i) { return AsF32(a(i)); };
    const auto da = [&](u32 i) { return AsF64(a(i)); };
    const auto u1 = [](bool v) { return Val{{v ? 1u : 0u}}; };
    // Cutting to 32 bits here lets the 32-bit integer cases compute in u64 and still wrap:
    // 0xFFFFFFFF + 1 gives 0.
    const auto u32v = [](u64 v) { return Val{{static_cast<u32>(v)}}; };
    const auto u64v = [](u64 v) { return Val{{v}}; };
    const auto f32v = [](f32 v) { return Val{{Bits(v)}}; };
    const auto f64v = [](f64 v) { return Val{{Bits(v)}}; };
    const auto pair = [](u64 x, u64 y) { return Val{{x, y}}; };

    switch (inst.GetOpcode()) {
    // Registers and state.
    case Opcode::GetVectorRegister:
        // at() throws on a register number past the end, so a bad index cannot touch other state.
        return u32v(regs.v.at(a(0)));
    case Opcode::SetVectorRegister:
        regs.v.at(a(0)) = U(a(1));
        return {};
    case Opcode::GetScalarRegister:
        return u32v(regs.s.at(a(0)));
    case Opcode::SetScalarRegister:
        regs.s.at(a(0)) = U(a(1));
        return {};
    case Opcode::GetVccLo:
        return u32v(regs.vcc_lo);
    case Opcode::GetVccHi:
        return u32v(regs.vcc_hi);
    case Opcode::SetVccLo:
        regs.vcc_lo = U(a(0));
        return {};
    case Opcode::SetVccHi:
        regs.vcc_hi = U(a(0));
        return {};
    case Opcode::GetM0:
        return u32v(regs.m0);
    case Opcode::SetM0:
        regs.m0 = U(a(0));
        return {};
    case Opcode::GetExec:
        return u1(regs.exec);
    case Opcode::SetExec:
        regs.exec = (a(0) & 1) != 0;
        return {};
    case Opcode::GetScc:
        return u1(regs.scc);
    case Opcode::LaneId:
        return u32v(lane);
    // An attribute the test did not set reads as 0. The third part of the key is the index
    // operand, such as a vertex, and not the lane.
    case Opcode::GetAttribute: {
        const auto key = std::make_tuple(static_cast<IR::Attribute>(a(0)), U(a(1)), U(a(2)));
        const auto it = state.attributes_in.find(key);
        return u32v(it == state.attributes_in.end() ? 0 : it->second);
    }
    case Opcode::SetAttribute:
        // The operands are attribute, value and component in that order. Outputs are keyed by
        // lane, unlike inputs.
        state.attributes_out[{static_cast<IR::Attribute>(a(0)), U(a(2)), lane}] = U(a(1));
        return {};
    case Opcode::DiscardCond:
        // One flag serves the whole wave: a true condition in any lane sets it, and the lane keeps
        // running afterwards.
        state.discarded_any |= (a(0) & 1) != 0;
        return {};
    case Opcode::InverseBallot:
        // The reverse of Ballot: each lane picks its own bit out of the mask.
        return u1(((a(0) >> lane) & 1) != 0);
    case Opcode::WriteLane:
        // The operands are the old value, the new value and the lane to write; the other lanes
        // keep the old value.
        return U(a(2)) == lane ? u32v(a(1)) : u32v(a(0));
    case Opcode::ConditionRef:
        return av(0);
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        // No counter is kept; the result is simply the first operand.
        return u32v(a(0));
    case Opcode::LoadSharedU16:
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64: {
        const u32 bytes = inst.GetOpcode() == Opcode::LoadSharedU16   ? 2
                          : inst.GetOpcode() == Opcode::LoadSharedU32 ? 4
                                                                      : 8;
        // Put together byte by byte with the lowest address in the low bits, so no alignment is
        // needed: bytes 0x34, 0x12 load as 0x1234.
        u64 value = 0;
        for (u32 i = 0; i < bytes; ++i) {
            value |= u64{state.shared[U(a(0)) + i]} << (8 * i);
        }
        return u64v(value);
    }
    case Opcode::WriteSharedU16:
    case Opcode::WriteSharedU32:
    case Opcode::WriteSharedU64: {
        const u32 bytes = inst.GetOpcode() == Opcode::WriteSharedU16   ? 2
                          : inst.GetOpcode() == Opcode::WriteSharedU32 ? 4
                                                                       : 8;
        // Stores the low byte first, matching the loads. When lanes write to the same address the
        // highest lane wins, because lanes run in ascending order.
        for (u32 i = 0; i < bytes; ++i) {
            state.shared[U(a(0)) + i] = static_cast<u8>(a(1) >> (8 * i));
        }
        return {};
    }

    // Bits and composites.
    case Opcode::BitCastU32F32:
    case Opcode::BitCastF32U32:
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
        return av(0);
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructF32x2:
        return pair(a(0), a(1));
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructF32x3:
        return Val{{a(0), a(1), a(2)}};
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x4:
        return Val{{a(0), a(1), a(2), a(3)}};
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4:
        // An index of 4 or more throws; one past the composite's width but below 4 reads zero.
        return Val{{av(0).e.at(a(1))}};
    case Opcode::PackUint2x32:
    case Opcode::PackDouble2x32: {
        const Val v = av(0);
        return u64v((v.e[1] << 32) | (v.e[0] & 0xFFFFFFFF));
    }
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
        return pair(a(0) & 0xFFFFFFFF, a(0) >> 32);
    case Opcode::PackHalf2x16: {
        const Val v = av(0);
        // Component 0 goes in the low half: (1.0, -2.0) packs to 0xC0003C00.
        return u32v(ToHalf(AsF32(v.e[0])) | (u32{ToHalf(AsF32(v.e[1]))} << 16));
    }
    case Opcode::UnpackHalf2x16:
        return pair(Bits(FromHalf(static_cast<u16>(a(0)))),
                    Bits(FromHalf(static_cast<u16>(a(0) >> 16))));
    case Opcode::PackUnorm2x16:
    case Opcode::PackSnorm2x16: {
        const bool snorm = inst.GetOpcode() == Opcode::PackSnorm2x16;
        const Val v = av(0);
        u32 out = 0;
        for (u32 i = 0; i < 2; ++i) {
            const f32 x = AsF32(v.e[i]);
            // Clamping comes before scaling so the integer casts stay in range. The cast through
            // u16 stops a negative value from spilling its sign bits into the other half: -1.0
            // becomes -32767, stored as 0x8001. For unorm, 0.5 scales to 32767.5 and rounds to the
            // even 32768.
            const u32 h =
                snorm ? static_cast<u16>(
                            static_cast<s16>(std::nearbyint(std::clamp(x, -1.0f, 1.0f) * 32767.0f)))
                      : static_cast<u16>(std::nearbyint(std::clamp(x, 0.0f, 1.0f) * 65535.0f));
            out |= h << (16 * i);
        }
        return u32v(out);
    }
    case Opcode::UnpackUnorm2x16:
        return pair(Bits(static_cast<f32>(a(0) & 0xFFFF) / 65535.0f),
                    Bits(static_cast<f32>((a(0) >> 16) & 0xFFFF) / 65535.0f));
    case Opcode::UnpackSnorm2x16: {
        const auto one = [](u32 h) {
            // The lower bound is needed for 0x8000: -32768 / 32767 lies just below -1, so it and
            // 0x8001 both unpack to -1.0.
            return std::max(static_cast<f32>(static_cast<s16>(h)) / 32767.0f, -1.0f);
        };
        return pair(Bits(one(U(a(0)) & 0xFFFF)), Bits(one(U(a(0)) >> 16)));
    }
    case Opcode::UnpackUint2x16:
        return pair(a(0) & 0xFFFF, (a(0) >> 16) & 0xFFFF);
    case Opcode::UnpackSint2x16:
        // Sign-extends to 32 bits and goes back through u32, so the upper half of the element
        // stays clear: 0xFFFF becomes 0xFFFFFFFF.
        return pair(static_cast<u32>(static_cast<s32>(static_cast<s16>(a(0)))),
                    static_cast<u32>(static_cast<s32>(static_cast<s16>(a(0) >> 16))));
    case Opcode::PackUint2x16:
    case Opcode::PackSint2x16: {
        const Val v = av(0);
        // Keeps the low 16 bits without clamping: 0x12345 packs as 0x2345.
        return u32v((v.e[0] & 0xFFFF) | ((v.e[1] & 0xFFFF) << 16));
    }
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        return (a(0) & 1) ? av(1) : av(2);

    // 32-bit float.
    case Opcode::FPAbs32:
        return f32v(std::fabs(fa(0)));
    case Opcode::FPNeg32:
        // Flips the sign bit directly, so zeros and NaNs change sign as well.
        return u32v(a(0) ^ 0x80000000);
    case Opcode::FPAdd32:
        return f32v(fa(0) + fa(1));
    case Opcode::FPSub32:
        return f32v(fa(0) - fa(1));
    case Opcode::FPMul32:
        return f32v(fa(0) * fa(1));
    case Opcode::FPDiv32:
        return f32v(fa(0) / fa(1));
    case Opcode::FPFma32:
        // Rounds once, after the addition, which can differ in the last bit from a separate
        // multiply and add.
        return f32v(std::fma(fa(0), fa(1), fa(2)));
    case Opcode::FPMin32:
        // fmin and fmax return the other operand when one is NaN.
        return f32v(std::fmin(fa(0), fa(1)));
    case Opcode::FPMax32:
        return f32v(std::fmax(fa(0), fa(1)));
    case Opcode::FPMinTri32:
        return f32v(std::fmin(fa(0), std::fmin(fa(1), fa(2))));
    case Opcode::FPMaxTri32:
        return f32v(std::fmax(fa(0), std::fmax(fa(1), fa(2))));
    case Opcode::FPMedTri32: {
        const f32 x = fa(0), y = fa(1), z = fa(2);
        // The median is the larger of min(x, y) and min(max(x, y), z): for 5, 1, 3 that is max(1,
        // min(5, 3)) = 3.
        return f32v(std::fmax(std::fmin(x, y), std::fmin(std::fmax(x, y), z)));
    }
    case Opcode::FPClamp32:
        // The lower bound is applied first, so a NaN input ends at the lower bound; FPSaturate32
        // likewise turns NaN into 0.
        return f32v(std::fmin(std::fmax(fa(0), fa(1)), fa(2)));
    case Opcode::FPSaturate32:
        return f32v(std::fmin(std::fmax(fa(0), 0.0f), 1.0f));
    case Opcode::FPRecip32:
        return f32v(1.0f / fa(0));
    case Opcode::FPRecipSqrt32:
        return f32v(1.0f / std::sqrt(fa(0)));
    case Opcode::FPSqrt:
        return f32v(std::sqrt(fa(0)));
    case Opcode::FPRoundEven32:
        // nearbyint follows the current rounding mode. Under the default, ties go to even: 2.5
        // gives 2 and 3.5 gives 4.
        return f32v(std::nearbyint(fa(0)));
    case Opcode::FPFloor32:
        return f32v(std::floor(fa(0)));
    case Opcode::FPCeil32:
        return f32v(std::ceil(fa(0)));
    case Opcode::FPTrunc32:
        return f32v(std::trunc(fa(0)));
    case Opcode::FPFract32:
        // Subtracting the floor keeps negative inputs positive: -0.25 gives 0.75.
        return f32v(fa(0) - std::floor(fa(0)));
    case Opcode::FPLdexp:
        return f32v(std::ldexp(fa(0), S(a(1))));
    case Opcode::FPExp2:
        return f32v(std::exp2(fa(0)));
    case Opcode::FPLog2:
        return f32v(std::log2(fa(0)));
    case Opcode::FPIsNan32:
        return u1(std::isnan(fa(0)));
    case Opcode::FPIsInf32:
        return u1(std::isinf(fa(0)));
    case Opcode::FPCmpClass32:
        // True when the value's class is among those in the mask; a mask of 3 accepts both kinds
        // of NaN.
        return u1((ClassOf(fa(0)) & U(a(1))) != 0);
    case Opcode::FPOrdEqual32:
        return u1(fa(0) == fa(1));
    case Opcode::FPUnordEqual32:
        return u1(!(fa(0) != fa(1)) || std::isnan(fa(0)) || std::isnan(fa(1)));
    case Opcode::FPOrdNotEqual32:
        // An ordered comparison is false when an operand is NaN. Plain != is true for NaN, so it
        // serves the unordered form below.
        return u1(std::islessgreater(fa(0), fa(1)));
    case Opcode::FPUnordNotEqual32:
        return u1(fa(0) != fa(1));
    case Opcode::FPOrdLessThan32:
        return u1(fa(0) < fa(1));
    case Opcode::FPUnordLessThan32:
        // Negating the opposite comparison gives the unordered form: with a NaN, >= is false, so
        // the result is true. The other unordered comparisons below work the same way.
        return u1(!(fa(0) >= fa(1)));
    case Opcode::FPOrdGreaterThan32:
        return u1(fa(0) > fa(1));
    case Opcode::FPUnordGreaterThan32:
        return u1(!(fa(0) <= fa(1)));
    case Opcode::FPOrdLessThanEqual32:
        return u1(fa(0) <= fa(1));
    case Opcode::FPUnordLessThanEqual32:
        return u1(!(fa(0) > fa(1)));
    case Opcode::FPOrdGreaterThanEqual32:
        return u1(fa(0) >= fa(1));
    case Opcode::FPUnordGreaterThanEqual32:
        return u1(!(fa(0) < fa(1)));

    // 64-bit float.
    case Opcode::FPAdd64:
        return f64v(da(0) + da(1));
    case Opcode::FPMul64:
        return f64v(da(0) * da(1));
    case Opcode::FPFma64:
        return f64v(std::fma(da(0), da(1), da(2)));
    case Opcode::FPOrdLessThan64:
        return u1(da(0) < da(1));
    case Opcode::FPUnordLessThan64:
        return u1(!(da(0) >= da(1)));
    case Opcode::FPIsNan64:
        return u1(std::isnan(da(0)));

    // Integers.
    case Opcode::IAdd32:
        return u32v(a(0) + a(1));
    case Opcode::IAdd64:
        return u64v(a(0) + a(1));
    case Opcode::ISub32:
        return u32v(a(0) - a(1));
    case Opcode::ISub64:
        return u64v(a(0) - a(1));
    case Opcode::IMul32:
        return u32v(a(0) * a(1));
    case Opcode::IMul64:
        return u64v(a(0) * a(1));
    case Opcode::UMulHi:
        // The product is formed in 64 bits before the shift: 0xFFFFFFFF * 2 has 1 in its upper
        // half.
        return u32v((a(0) & 0xFFFFFFFF) * (a(1) & 0xFFFFFFFF) >> 32);
    case Opcode::SMulHi:
        // Both factors are sign-extended first, so -1 * 1 gives 0xFFFFFFFF and not 0.
        return u32v(static_cast<u64>(s64{S(a(0))} * s64{S(a(1))}) >> 32);
    case Opcode::INeg32:
        return u32v(0 - a(0));
    case Opcode::ShiftLeftLogical32:
        // A count of 32 or more gives 0. C++ leaves such a shift undefined, so it is tested for
        // and the count is not wrapped.
        return u32v(a(1) < 32 ? U(a(0)) << a(1) : 0);
    case Opcode::ShiftRightLogical32:
        return u32v(a(1) < 32 ? U(a(0)) >> a(1) : 0);
    case Opcode::ShiftRightArithmetic32:
        // Large counts act as 31, which fills the result with the sign bit.
        return u32v(static_cast<u32>(S(a(0)) >> std::min<u64>(a(1), 31)));
    case Opcode::ShiftLeftLogical64:
        return u64v(a(1) < 64 ? a(0) << a(1) : 0);
    case Opcode::ShiftRightLogical64:
        return u64v(a(1) < 64 ? a(0) >> a(1) : 0);
    case Opcode::ShiftRightArithmetic64:
        return u64v(static_cast<u64>(static_cast<s64>(a(0)) >> std::min<u64>(a(1), 63)));
    case Opcode::BitwiseAnd32:
        return u32v(a(0) & a(1));
    case Opcode::BitwiseAnd64:
        return u64v(a(0) & a(1));
    case Opcode::BitwiseOr32:
        return u32v(a(0) | a(1));
    case Opcode::BitwiseOr64:
        return u64v(a(0) | a(1));
    case Opcode::BitwiseXor32:
        return u32v(a(0) ^ a(1));
    case Opcode::BitwiseXor64:
        return u64v(a(0) ^ a(1));
    case Opcode::BitwiseNot32:
        return u32v(~a(0));
    case Opcode::BitwiseNot64:
        return u64v(~a(0));
    // The operands are base, insert, offset and count. Inserting 5 at offset 8 with count 4 into
    // 0xFFFF uses mask 0xF00 and gives 0xF5FF. A count of 0 leaves the base unchanged, and a field
    // reaching past bit 31 fails the test.
    case Opcode::BitFieldInsert32: {
        const u32 offset = U(a(2)), count = U(a(3));
        if (offset + count > 32) {
            ADD_FAILURE() << "BitFieldInsert past 32 bits";
            return u32v(0);
        }
        // A full-width field needs its own case because shifting a u32 by 32 is undefined.
        const u32 mask = count >= 32 ? ~0u : ((1u << count) - 1) << offset;
        return u32v((U(a(0)) & ~mask) | ((U(a(1)) << offset) & mask));
    }
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        const u32 offset = U(a(1)), count = U(a(2));
        if (offset + count > 32) {
            ADD_FAILURE() << "BitFieldExtract past 32 bits: " << offset << " " << count;
            return u32v(0);
        }
        // Has to come before the sign test below, which shifts by count - 1.
        if (count == 0) {
            return u32v(0);
        }
        // The mask is built in 64 bits so that a count of 32 works.
        const u32 field = static_cast<u32>((u64{U(a(0))} >> offset) & ((u64{1} << count) - 1));
        // Fills the bits above a negative field with ones: 0xF0 at offset 4, count 4 gives 0xF,
        // which extends to 0xFFFFFFFF. A 32-bit field already carries its sign.
        if (inst.GetOpcode() == Opcode::BitFieldSExtract && count < 32 &&
            ((field >> (count - 1)) & 1)) {
            return u32v(field | ~((1u << count) - 1));
        }
        return u32v(field);
    }
    case Opcode::BitReverse32: {
        u32 v = U(a(0)), r = 0;
        for (u32 i = 0; i < 32; ++i) {
            r |= ((v >> i) & 1) << (31 - i);
        }
        return u32v(r);
    }
    case Opcode::BitCount32:
        return u32v(std::popcount(U(a(0))));
    case Opcode::BitCount64:
        return u32v(std::popcount(a(0)));
    case Opcode::MaskedBitCount32: {
        // Counts the mask bits of lanes below this one and adds operand 1. Operand 2 chooses which
        // half of the 64-bit lane mask applies. In lane 5 the low half is 0x1F, so a mask of 0xFF
        // adds 5.
        const u64 below = (u64{1} << lane) - 1;
        const u32 mask = (a(2) & 1) ? static_cast<u32>(below >> 32) : static_cast<u32>(below);
        return u32v(std::popcount(U(a(0)) & mask) + U(a(1)));
    }
    case Opcode::FindUMsb32:
        // The position counts from bit 0, so 0x10 gives 4; zero has no set bit and gives all ones.
        return u32v(a(0) == 0 ? ~0u : 31 - std::countl_zero(U(a(0))));
    case Opcode::FindSMsb32: {
        const u32 v = U(a(0));
        // Looks for the highest bit that differs from the sign. -16 inverts to 0xF and gives 3,
        // while 0 and -1 have no such bit and give all ones.
        const u32 w = (v >> 31) ? ~v : v;
        return u32v(w == 0 ? ~0u : 31 - std::countl_zero(w));
    }
    case Opcode::FindILsb32:
        return u32v(a(0) == 0 ? ~0u : std::countr_zero(U(a(0))));
    case Opcode::SMin32:
        return u32v(static_cast<u32>(std::min(S(a(0)), S(a(1)))));
    case Opcode::SMax32:
        return u32v(static_cast<u32>(std::max(S(a(0)), S(a(1)))));
    case Opcode::UMin32:
        return u32v(std::min(U(a(0)), U(a(1))));
    case Opcode::UMax32:
        return u32v(std::max(U(a(0)), U(a(1))));
    case Opcode::SClamp32:
        // std::clamp needs the lower bound not to exceed the upper one.
        return u32v(static_cast<u32>(std::clamp(S(a(0)), S(a(1)), S(a(2)))));
    case Opcode::UClamp32:
        return u32v(std::clamp(U(a(0)), U(a(1)), U(a(2))));
    case Opcode::SMinTri32:
        return u32v(static_cast<u32>(std::min({S(a(0)), S(a(1)), S(a(2))})));
    case Opcode::UMinTri32:
        return u32v(std::min({U(a(0)), U(a(1)), U(a(2))}));
    case Opcode::SMaxTri32:
        return u32v(static_cast<u32>(std::max({S(a(0)), S(a(1)), S(a(2))})));
    case Opcode::UMaxTri32:
        return u32v(std::max({U(a(0)), U(a(1)), U(a(2))}));
    case Opcode::SMedTri32: {
        const s32 x = S(a(0)), y = S(a(1)), z = S(a(2));
        return u32v(static_cast<u32>(std::max(std::min(x, y), std::min(std::max(x, y), z))));
    }
    case Opcode::UMedTri32: {
        const u32 x = U(a(0)), y = U(a(1)), z = U(a(2));
        return u32v(std::max(std::min(x, y), std::min(std::max(x, y), z)));
    }
    case Opcode::IEqual32:
        return u1(U(a(0)) == U(a(1)));
    case Opcode::IEqual64:
        return u1(a(0) == a(1));
    case Opcode::INotEqual32:
        return u1(U(a(0)) != U(a(1)));
    case Opcode::INotEqual64:
        return u1(a(0) != a(1));
    case Opcode::SLessThan32:
        return u1(S(a(0)) < S(a(1)));
    case Opcode::ULessThan32:
        return u1(U(a(0)) < U(a(1)));
    case Opcode::SLessThanEqual32:
        return u1(S(a(0)) <= S(a(1)));
    case Opcode::ULessThanEqual32:
        return u1(U(a(0)) <= U(a(1)));
    case Opcode::SGreaterThan32:
        return u1(S(a(0)) > S(a(1)));
    case Opcode::UGreaterThan32:
        return u1(U(a(0)) > U(a(1)));
    case Opcode::SGreaterThanEqual32:
        return u1(S(a(0)) >= S(a(1)));
    case Opcode::UGreaterThanEqual32:
        return u1(U(a(0)) >= U(a(1)));
    case Opcode::ULessThan64:
        return u1(a(0) < a(1));
    case Opcode::UGreaterThan64:
        return u1(a(0) > a(1));
    case Opcode::SLessThan64:
        return u1(static_cast<s64>(a(0)) < static_cast<s64>(a(1)));
    case Opcode::LogicalOr:
        // Booleans are judged by bit 0 alone here and in the other logical operations.
        return u1(((a(0) | a(1)) & 1) != 0);
    case Opcode::LogicalAnd:
        return u1(((a(0) & a(1)) & 1) != 0);
    case Opcode::LogicalXor:
        return u1(((a(0) ^ a(1)) & 1) != 0);
    case Opcode::LogicalNot:
        return u1((a(0) & 1) == 0);

    // Conversions.
    case Opcode::ConvertS32F32:
        // Widening f32 to f64 is exact, so one saturating conversion serves both widths.
        return u32v(static_cast<u32>(SaturatingConvert<s32>(fa(0))));
    case Opcode::ConvertU32F32:
        return u32v(SaturatingConvert<u32>(fa(0)));
    case Opcode::ConvertS32F64:
        return u32v(static_cast<u32>(SaturatingConvert<s32>(da(0))));
    case Opcode::ConvertF32S32:
        return f32v(static_cast<f32>(S(a(0))));
    case Opcode::ConvertF32U32:
        return f32v(static_cast<f32>(U(a(0))));
    case Opcode::ConvertF64S32:
        return f64v(static_cast<f64>(S(a(0))));
    case Opcode::ConvertF64U32:
        return f64v(static_cast<f64>(U(a(0))));
    case Opcode::ConvertF32F64:
        return f32v(static_cast<f32>(da(0)));
    case Opcode::ConvertF64F32:
        return f64v(static_cast<f64>(fa(0)));
    case Opcode::ConvertF16F32:
        return u32v(ToHalf(fa(0)));
    case Opcode::ConvertF32F16:
        return f32v(FromHalf(static_cast<u16>(a(0))));
    case Opcode::ConvertU16U32:
        return u32v(a(0) & 0xFFFF);
    case Opcode::ConvertU32U16:
        return u32v(a(0) & 0xFFFF);
    case Opcode::ConvertU64U32:
        return u64v(a(0) & 0xFFFFFFFF);
    case Opcode::ConvertS32S16:
        // Sign-extends from bit 15: 0x8000 becomes 0xFFFF8000.
        return u32v(static_cast<u32>(static_cast<s32>(static_cast<s16>(a(0)))));
    case Opcode::ConvertU32U8:
        return u32v(a(0) & 0xFF);
    case Opcode::ConvertS32S8:
        return u32v(static_cast<u32>(static_cast<s32>(static_cast<s8>(a(0)))));

    // The scalar unit, the prologue and the fetch shader.
    case Opcode::Prologue:
        // Does nothing, so the registers keep whatever the caller put in the state.
        return {};
    case Opcode::SetScc:
        regs.scc = (a(0) & 1) != 0;
        return {};
    case Opcode::GetUserData:
        // Throws when the test supplied fewer user data words than the shader reads.
        return u32v(state.user_data.at(a(0)));
    case Opcode::GetAttributeU32:
    case Opcode::GetAttributeU1: {
        // These reads carry no index operand, so they look under index 0, where single-valued
        // inputs have to be stored.
        const auto key = std::make_tuple(static_cast<IR::Attribute>(a(0)), U(a(1)), 0u);
        const auto it = state.attributes_in.find(key);
        return u32v(it == state.attributes_in.end() ? 0 : it->second);
    }
    case Opcode::GetPcLo:
        // The operand itself is returned as the program counter's low word.
        return u32v(a(0));
    case Opcode::IAbs32:
        // Taken in 64 bits because the absolute value of -2147483648 does not fit s32; the result
        // is 0x80000000.
        return u32v(static_cast<u32>(std::abs(static_cast<s64>(S(a(0))))));
    case Opcode::UDiv32:
        // Division by zero gives all ones and does not trap.
        return u32v(U(a(1)) == 0 ? 0xFFFFFFFF : U(a(0)) / U(a(1)));
    case Opcode::BitFieldInsert64: {
        const u64 count = U(a(3)), offset = U(a(2));
        // Works like the 32-bit insert, but without its range check. Offset 16 and count 8 give
        // mask 0xFF0000, and a count of 64 replaces the whole value.
        const u64 mask = count >= 64 ? ~u64{0} : ((u64{1} << count) - 1) << offset;
        return u64v((a(0) & ~mask) | ((a(1) << offset) & mask));
    }
    case Opcode::FindUMsb64:
        return u32v(a(0) == 0 ? 0xFFFFFFFF : 63 - std::countl_zero(a(0)));
    case Opcode::BallotFindLsb:
        // Gives the lowest lane set in a ballot mask: 0b1100 gives 2, and an empty mask all ones.
        return u32v(a(0) == 0 ? 0xFFFFFFFF : std::countr_zero(a(0)));
    case Opcode::CompositeShuffleF32x4:
    case Opcode::CompositeShuffleU32x4: {
        const Val x = av(0), y = av(1);
        Val out;
        for (u32 i = 0; i < 4; ++i) {
            // Operands 2 to 5 choose the four outputs: 0 to 3 pick from the first vector and 4 to
            // 7 from the second, so 5 takes y.e[1].
            const u64 index = a(2 + i);
            out.e[i] = index < 4 ? x.e[index] : y.e[(index - 4) & 3];
        }
        return out;
    }
    case Opcode::FPPow:
        return f32v(std::pow(fa(0), fa(1)));
    default:
        // An opcode without a case fails the test and yields zero, so a new opcode emitted by the
        // translator needs a case here before tests can run it.
        ADD_FAILURE() << "the evaluator does not know " << IR::NameOf(inst.GetOpcode());
        return {};
    }
}

} // Anonymous namespace

// Runs one block from top to bottom without following branches. Calling it again with the same
// state carries registers and memory over, but not the values of the earlier block.
void Evaluate(const IR::Block& block, WaveState& state) {
    Evaluator evaluator{state};
    for (const IR::Inst& inst : block) {
        evaluator.Run(inst);
    }
}

} // namespace Shader::Test
