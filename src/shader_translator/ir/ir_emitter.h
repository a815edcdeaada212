/*
 * Turns C++ calls into shader IR: a caller passes operands and gets back a value to feed into
 * later calls, so an expression is built from its innermost part outwards. The templates Inst and
 * InstFlags insert through the held block and position, and since these are shared by successive
 * calls, call order becomes instruction order. The Imm methods merely wrap constants and need no
 * block. Parameter types carry a rule: U32 and its like are IR values that may be computed while
 * the shader runs, whereas a plain u32, bool, size_t or enum is fixed at translation time.
 */
#pragma once

// The one builder of new IR instructions besides Block::PrependNewInst. An emitter names a
// block and a position in it; every method inserts its instruction(s) just before that
// position (which does not move) and returns the new value typed by the method's result.
// Wrongly typed operands are reported before anything is inserted; the typed result check
// runs after the insertion.

#include "render/amdgpu/pixel_format.h"
#include "shader_translator/ir/attribute.h"
#include "shader_translator/ir/basic_block.h"
#include "shader_translator/ir/inst_info.h"
#include "shader_translator/ir/value.h"
#include <array>
#include <span>

namespace Shader::IR {

/// The GCN branch conditions Condition turns into a U1.
enum class ConditionCode : u32 {
    // The values form pairs that differ in bit 0, and the two members of a pair are opposites:
    // flipping that bit negates the condition. For example SccZ (2) becomes SccNz (3), and ExecNz
    // (7) becomes ExecZ (6). Keep the numbers when editing the list, or this pairing is lost.
    F = 0,      ///< never
    True = 1,   ///< always
    SccZ = 2,   ///< SCC is 0
    SccNz = 3,  ///< SCC is 1
    VccZ = 4,   ///< VCC is zero
    VccNz = 5,  ///< VCC is not zero
    ExecZ = 6,  ///< EXEC is zero
    ExecNz = 7, ///< EXEC is not zero
};

// The emitter points at its block without owning it, so the block must outlive it. A copy starts
// at the same position and can then be redirected on its own. Inside the class the member template
// Inst hides the instruction type of that name, which is why the constructor has to spell
// IR::Inst.
class IREmitter {
public:
    /// An emitter with no block yet; it must be pointed at one before it emits.
    IREmitter() = default;
    /// Appends to block (its first position while it is empty, so its end).
    explicit IREmitter(Block& block_) : block{&block_}, insertion_point{block_.begin()} {}
    /// Inserts before the given instruction of block (or its end).
    IREmitter(Block& block_, Block::iterator insertion_point_)
        : block{&block_}, insertion_point{insertion_point_} {}
    /// Inserts before inst, in inst's own block.
    IREmitter(Block& block_, IR::Inst& inst)
        : block{&block_}, insertion_point{Block::IteratorOf(inst)} {}

    // Null after default construction, and Inst and InstFlags dereference it without a check. When
    // redirecting an emitter, set this together with insertion_point.
    Block* block = nullptr;
    // Must be a position in *block. With the position at instruction X, emitting A and then B
    // gives the order A, B, X. An emitter built from a block that already has instructions starts
    // at the first of them, so its output goes ahead of the existing code; pass end() to append
    // there.
    Block::iterator insertion_point{};

private:
    U32U64 SharedAtomicSignedWidth(const U32& address, const U32U64& data, Opcode signed32,
                                   bool is_signed, bool is_gds);

public:
    /// One instruction of op with the operands in table order and a flags word.
    template <typename T = Value, typename... Args>
    T Inst(Opcode op, Args... args) {
        // The braces convert the arguments from left to right into one array, so argument order is
        // operand order. With no arguments the array has size zero, which is valid and passes an
        // empty operand list.
        const std::array<Value, sizeof...(Args)> values{Value{args}...};
        // The new instruction is wrapped in an untyped Value first and then in T, whose
        // constructor makes the typed result check. With the default T the result stays untyped.
        return T{Value{block->PrependNewInst(insertion_point, op, values, 0)}};
    }
    template <typename T = Value, typename... Args>
    T InstFlags(Opcode op, u32 flags, Args... args) {
        // Same steps as Inst, but the flags word comes from the caller. It is a u32, so whatever
        // an instruction packs into it has to fit in 32 bits.
        const std::array<Value, sizeof...(Args)> values{Value{args}...};
        return T{Value{block->PrependNewInst(insertion_point, op, values, flags)}};
    }

    /// The report of a wrongly typed operand of a dispatching method: the type as its mask
    /// number, the caller's signature and line.
    [[noreturn]] static void ThrowInvalidType(Type type, u32 line, const char* function);

    // Immediates.
    U1 Imm1(bool value) const { return U1{Value{value}}; }
    // The C++ argument is narrowed before the method sees it: passing 300 here yields 44. Check
    // the range first if the constant is computed.
    U8 Imm8(u8 value) const { return U8{Value{value}}; }
    U16 Imm16(u16 value) const { return U16{Value{value}}; }
    U32 Imm32(u32 value) const { return U32{Value{value}}; }
    // IR integers carry no sign, so a negative constant is stored as its two's complement bits: -1
    // becomes 0xFFFFFFFF. Signedness is chosen later by the operation that uses the value.
    U32 Imm32(s32 value) const { return U32{Value{static_cast<u32>(value)}}; }
    F32 Imm32(f32 value) const { return F32{Value{value}}; }
    // A plain int literal converts equally well to u64, s64 and f64, so Imm64(0) is ambiguous and
    // does not compile. Give the literal a type, as in Imm64(u64{0}).
    U64 Imm64(u64 value) const { return U64{Value{value}}; }
    U64 Imm64(s64 value) const { return U64{Value{static_cast<u64>(value)}}; }
    F64 Imm64(f64 value) const { return F64{Value{value}}; }

    // Program structure and control.
    void Prologue();
    void Epilogue();
    void Discard();
    void DiscardCond(const U1& cond);
    // The span has a fixed extent of four, so a caller with fewer values to print still passes
    // four, and num_values says how many of them count. It must not exceed 4.
    void DebugPrint(const char* format, std::span<const Value, 4> values, u32 num_values);
    void Barrier();
    void WorkgroupMemoryBarrier();
    void DeviceMemoryBarrier();
    void EmitVertex();
    void EmitPrimitive();
    U1 ConditionRef(const U1& value);
    U1 Condition(ConditionCode code);
    U1 GetGotoVariable(u32 id);
    void SetGotoVariable(u32 id, const U1& value);

    // Registers.
    U32 GetUserData(IR::ScalarReg reg);
    U32 GetScalarReg(IR::ScalarReg reg);
    // Accepts an integer or a float, while GetScalarReg returns U32. A float that goes through a
    // register therefore comes back as bits and needs BitCastF32U32 before float arithmetic; the
    // vector register pair has the same asymmetry.
    void SetScalarReg(IR::ScalarReg reg, const U32F32& value);
    U32 GetVectorReg(IR::VectorReg reg);
    void SetVectorReg(IR::VectorReg reg, const U32F32& value);
    // The result is an untyped Value, so the caller has to know which type the register holds
    // before passing it to a typed method.
    Value GetVirtualRegister(const VirtualReg& reg);
    void SetVirtualRegister(const VirtualReg& reg, const Value& value);
    U1 GetScc();
    U1 GetExec();
    U1 GetVcc();
    // On GCN, VCC is a 64-bit mask with one bit per lane. These accessors handle its lower and
    // upper 32 bits as words, whereas GetVcc and SetVcc deal in a single truth value, so the two
    // views are not interchangeable.
    U32 GetVccLo();
    U32 GetVccHi();
    U32 GetM0();
    void SetScc(const U1& value);
    void SetExec(const U1& value);
    void SetVcc(const U1& value);
    void SetVccLo(const U32& value);
    void SetVccHi(const U32& value);
    void SetM0(const U32& value);
    U32 GetPcLo(const U32& pc);

    // Attributes and patches.
    F32 GetAttribute(IR::Attribute attribute, const U32& comp, const U32& index);
    // For a component and index fixed at translation time; the defaults pick component 0 at index
    // 0. If one of the two is computed by the shader, use the overload above and wrap the other
    // with Imm32.
    F32 GetAttribute(IR::Attribute attribute, u32 comp = 0, u32 index = 0);
    U1 GetAttributeU1(IR::Attribute attribute, const U32& comp);
    U32 GetAttributeU32(IR::Attribute attribute, const U32& comp);
    U32 GetAttributeU32(IR::Attribute attribute, u32 comp = 0);
    // The component is a plain u32, so unlike the first GetAttribute overload this cannot address
    // a component computed at run time. Note also that value comes before comp.
    void SetAttribute(IR::Attribute attribute, const F32& value, u32 comp = 0);
    F32 GetPatch(IR::Patch patch);
    void SetPatch(IR::Patch patch, const F32& value);
    F32 GetTessGenericAttribute(const U32& vertex, const U32& attribute, const U32& comp);
    // There is no vertex operand, unlike in the read below: a tessellation control invocation may
    // write per-vertex outputs of its own vertex alone, but may read those of other vertices in
    // the patch.
    void SetTcsGenericAttribute(const F32& value, const U32& attribute, const U32& comp);
    F32 ReadTcsGenericOuputAttribute(const U32& vertex, const U32& attribute, const U32& comp);

    // Undefined values.
    U1 UndefU1();
    // An undefined value may hold any bits, so use it just where the result cannot matter, such as
    // an unused component of a composite.
    U8 UndefU8();
    U16 UndefU16();
    U32 UndefU32();
    U64 UndefU64();
    F32 UndefF32();

    // Shared memory and the global data share (the flags word is the GDS choice).
    Value LoadShared(int bit_size, const U32& address, bool is_gds = false);
    // The value precedes the address here, while the atomics below take the address first.
    // bit_size has to agree with the type of value.
    void WriteShared(int bit_size, const Value& value, const U32& address, bool is_gds = false);
    // U32U64 accepts either width, and the type of data decides whether the operation is 32-bit or
    // 64-bit.
    U32U64 SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds = false);
    U32U64 SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds = false);
    U32U64 SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                            bool is_gds = false);
    U32U64 SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                            bool is_gds = false);
    U32U64 SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds = false);
    U32U64 SharedAtomicOr(const U32& address, const U32U64& data, bool is_gds = false);
    U32U64 SharedAtomicXor(const U32& address, const U32U64& data, bool is_gds = false);
    // The new value comes before the expected one. With 5 in memory, compare 5 and value 9 store
    // 9, while compare 4 leaves the 5. The two parameters are typed separately, so the caller must
    // see to it that their widths agree.
    U32U64 SharedAtomicCmpSwap(const U32& address, const U32U64& value, const U32U64& compare,
                               bool is_gds = false);
    // Unlike the buffer increment, this takes no wrap limit, and its U32 result leaves no 64-bit
    // form.
    U32 SharedAtomicInc(const U32& address, bool is_gds = false);
    U32 SharedAtomicDec(const U32& address, bool is_gds = false);

    // Constant memory.
    U32 ReadConst(const Value& base, const U32& offset);
    U32 ReadConstBuffer(const Value& handle, const U32& index, u32 flags = 0);

    // Buffers (the flags word is the BufferInstInfo).
    U8 LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info);
    U16 LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info);
    // The result is an untyped Value because num_dwords, an ordinary run-time argument in C++,
    // decides its shape; it cannot be expressed in the return type.
    Value LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                        BufferInstInfo info);
    U64 LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info);
    Value LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                        BufferInstInfo info);
    // The result has four components whatever the number of components in the buffer's format, so
    // callers can extract elements 0 to 3 without asking about the format.
    F32x4 LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info);
    void StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                       BufferInstInfo info);
    void StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                        BufferInstInfo info);
    void StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                        BufferInstInfo info);
    void StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                        const Value& data, BufferInstInfo info);
    void StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                           BufferInstInfo info);

    Value BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    // is_signed decides how the same bits are ordered. Between 0xFFFFFFFF and 1, the signed
    // minimum is 0xFFFFFFFF (-1) and the unsigned minimum is 1.
    Value BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                           bool is_signed, BufferInstInfo info);
    Value BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    /// The increment and decrement wrap at value (to 0, and from 0 or above value to value).
    Value BufferAtomicInc(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    // With value 3, a stored 2 becomes 1, a stored 0 becomes 3 and a stored 7 also becomes 3. The
    // increment with the same value takes 2 to 3 and 3 to 0.
    Value BufferAtomicDec(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                         BufferInstInfo info);
    Value BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                          BufferInstInfo info);
    Value BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                           BufferInstInfo info);
    Value BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value,
                              const Value& compare, BufferInstInfo info);
    // Float and integer comparison cannot stand in for each other: 0.0 equals -0.0 although the
    // bits differ, and a NaN does not equal itself although the bits match.
    Value BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                               const Value& compare, BufferInstInfo info);

    U32 DataAppend(const U32& counter);
    U32 DataConsume(const U32& counter);

    // Lanes.
    U32 LaneId();
    U32 WarpId();
    U32 QuadBroadcast(const U32& value, const U32& id);
    U32 Shuffle(const U32& value, const U32& lane);
    // The source lane is the current lane number XOR mask: with mask 1, lane 4 reads from lane 5
    // and lane 5 from lane 4. Shuffle takes the source lane number directly instead.
    U32 ShuffleXor(const U32& value, const U32& mask);
    U32 ReadFirstLane(const U32& value);
    U32 ReadLane(const U32& value, const U32& lane);
    U32 WriteLane(const U32& value, const U32& write_value, const U32& lane);
    // Collects one bit per lane: if bit is true in lanes 0 and 2, the mask is 0b101. BallotFindLsb
    // then gives 0, and InverseBallot gives true in lanes 0 and 2 again.
    U64 Ballot(const U1& bit);
    U32 BallotFindLsb(const U64& mask);
    U1 InverseBallot(const U64& mask);
    U1 GroupAny(const U1& value);

    // Composites and selection.
    Value CompositeConstruct(const Value& e1, const Value& e2);
    Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3);
    Value CompositeConstruct(const Value& e1, const Value& e2, const Value& e3, const Value& e4);
    Value CompositeConstruct(std::span<const Value> elements);
    Value CompositeExtract(const Value& vector, size_t element);
    // IR values are not changed in place: the updated vector is the returned value, and vector
    // itself keeps its old contents.
    Value CompositeInsert(const Value& vector, const Value& object, size_t element);
    // The four indices count through vector1 and then on through vector2. With two four-component
    // vectors, 1 means component 1 of vector1 and 5 means component 1 of vector2.
    Value CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0, size_t comp1,
                           size_t comp2, size_t comp3);
    // Picks between two values that already exist and creates no branch. Instructions emitted to
    // produce either operand run whatever the condition, so side effects need real control flow.
    Value Select(const U1& condition, const Value& true_value, const Value& false_value);

    // Bit casts and packing.
    U32 BitCastU32F32(const F32& value);
    F32 BitCastF32U32(const U32& value);
    U16 BitCastU16F16(const F16& value);
    F16 BitCastF16U16(const U16& value);
    // Component 0 is the low word, so {1, 2} packs to 0x0000000200000001. PackDouble2x32 uses the
    // same order: {0, 0x3FF00000} is 1.0.
    U64 PackUint2x32(const Value& vector);
    Value UnpackUint2x32(const U64& value);
    F64 PackDouble2x32(const Value& vector);
    Value UnpackDouble2x32(const F64& value);
    // number_format decides how components are encoded into the word, so a word must be unpacked
    // with the format it was packed with. It is a C++ enum, so a format known only when the shader
    // runs cannot be passed.
    U32 Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value);
    U32 Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector);
    Value Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value);

    // Floating point.
    F32F64 FPAdd(const F32F64& a, const F32F64& b);
    // An F32F64 parameter admits either width on its own, so the signature does not stop a mix of
    // F32 and F64. Bring operands to one width with FPConvert first.
    F32F64 FPSub(const F32F64& a, const F32F64& b);
    F32F64 FPMul(const F32F64& a, const F32F64& b);
    F32F64 FPDiv(const F32F64& a, const F32F64& b);
    // A fused multiply-add rounds once, so replacing it by FPMul and FPAdd can change the last
    // bits of the result.
    F32F64 FPFma(const F32F64& a, const F32F64& b, const F32F64& c);
    F32F64 FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value);
    F32F64 FPAbs(const F32F64& value);
    F32F64 FPNeg(const F32F64& value);
    F32F64 FPRecip(const F32F64& value);
    F32F64 FPRecipSqrt(const F32F64& value);
    F32F64 FPSaturate(const F32F64& value);
    // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. FPFloor and FPTrunc differ for
    // negative input: -1.5 gives -2 and -1.
    F32F64 FPRoundEven(const F32F64& value);
    F32F64 FPFloor(const F32F64& value);
    F32F64 FPCeil(const F32F64& value);
    F32F64 FPTrunc(const F32F64& value);
    F32F64 FPFract(const F32F64& value);
    F32F64 FPFrexpSig(const F32F64& value);
    // The exponent is signed but travels in a U32. 8.0 is 0.5 * 2^4, so the exponent is 4; 0.25 is
    // 0.5 * 2^-1, so it is 0xFFFFFFFF. Use signed comparisons on it.
    U32 FPFrexpExp(const F32F64& value);
    // From here to FPLog2 the parameters are F32, so a double has to be narrowed with FPConvert
    // first, at a loss of precision.
    F32 FPSqrt(const F32& value);
    F32 FPSin(const F32& value);
    F32 FPExp2(const F32& value);
    F32 FPPow(const F32& base, const F32& exponent);
    F32 FPLdexp(const F32& value, const U32& exponent);
    F32 FPCos(const F32& value);
    F32 FPLog2(const F32& value);

    // ordered settles what a NaN operand does: an ordered comparison is then false, an unordered
    // one true. So the negation of an ordered FPLessThan is FPGreaterThanEqual with ordered set to
    // false.
    U1 FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    // With the default, a NaN operand gives false, unlike != in C++. Pass false for ordered to get
    // the C++ behaviour.
    U1 FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered = true);
    U1 FPIsNan(const F32F64& value);
    U1 FPIsInf(const F32F64& value);
    U1 FPCmpClass32(const F32& value, const U32& op);
    F32F64 FPMax(const F32F64& a, const F32F64& b);
    F32F64 FPMin(const F32F64& a, const F32F64& b);
    F32 FPMinTri(const F32& a, const F32& b, const F32& c);
    F32 FPMaxTri(const F32& a, const F32& b, const F32& c);
    // The middle of the three: 3, 1, 2 gives 2. When b <= c this equals clamping a to the range b
    // to c.
    F32 FPMedTri(const F32& a, const F32& b, const F32& c);

    U1 LogicalOr(const U1& a, const U1& b);
    // Both operands are values computed beforehand, so there is no short-circuit as with && in
    // C++.
    U1 LogicalAnd(const U1& a, const U1& b);
    U1 LogicalXor(const U1& a, const U1& b);
    U1 LogicalNot(const U1& value);

    // Integers.
    U32U64 IAdd(const U32U64& a, const U32U64& b);
    U32U64 ISub(const U32U64& a, const U32U64& b);
    U32U64 IMul(const U32U64& a, const U32U64& b);
    // The high half depends on signedness, the low half from IMul does not. For 0xFFFFFFFF times
    // itself the high word is 0xFFFFFFFE unsigned, but 0 signed, since -1 * -1 is 1. The default
    // here is unsigned.
    U32 IMulHi(const U32& a, const U32& b, bool is_signed = false);
    U32 IDiv(const U32& a, const U32& b, bool is_signed = false);
    U32 IMod(const U32& a, const U32& b, bool is_signed = false);
    U32U64 INeg(const U32U64& value);
    U32 IAbs(const U32& value);
    /// A shift by the immediate 0 returns base and inserts nothing.
    U32U64 ShiftLeftLogical(const U32U64& base, const U32& shift);
    // Since a shift can hand back base itself, do not assume that the result belongs to a fresh
    // instruction at the insertion point.
    U32U64 ShiftRightLogical(const U32U64& base, const U32& shift);
    // Copies of the sign bit move in from the top: 0xFFFFFFF8 shifted by 1 gives 0xFFFFFFFC, where
    // the logical shift gives 0x7FFFFFFC.
    U32U64 ShiftRightArithmetic(const U32U64& base, const U32& shift);
    U32U64 BitwiseAnd(const U32U64& a, const U32U64& b);
    U32U64 BitwiseOr(const U32U64& a, const U32U64& b);
    U32U64 BitwiseXor(const U32U64& a, const U32U64& b);
    // Replaces count bits of base, starting at offset, with the low bits of insert: base 0xFF00,
    // insert 0x5, offset 4 and count 4 give 0xFF50.
    U32U64 BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                          const U32& count);
    // From 0xF0 with offset 4 and count 4 the unsigned form gives 0xF. The signed form extends the
    // field's top bit and gives 0xFFFFFFFF.
    U32 BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                        bool is_signed = false);
    U32 BitReverse(const U32& value);
    U32 BitCount(const U32U64& value);
    U32U64 BitwiseNot(const U32U64& value);
    U32 MaskedBitCount(const U32& value, const U32& addend, bool high);
    U32 FindSMsb(const U32& value);
    // Bits are numbered from the least significant: for 0x50 this gives 6 and FindILsb gives 4.
    // FindSMsb looks for the highest bit that differs from the sign, so for 0xFFFFFFFE it gives 0.
    U32 FindUMsb(const U32U64& value);
    U32 FindILsb(const U32U64& value);
    U32 SMin(const U32& a, const U32& b);
    U32 UMin(const U32& a, const U32& b);
    U32 SMax(const U32& a, const U32& b);
    U32 UMax(const U32& a, const U32& b);
    U32 SMinTri(const U32& a, const U32& b, const U32& c);
    U32 UMinTri(const U32& a, const U32& b, const U32& c);
    U32 SMaxTri(const U32& a, const U32& b, const U32& c);
    U32 UMaxTri(const U32& a, const U32& b, const U32& c);
    U32 SMedTri(const U32& a, const U32& b, const U32& c);
    U32 UMedTri(const U32& a, const U32& b, const U32& c);
    U32 SClamp(const U32& value, const U32& min, const U32& max);

    // is_signed has no default, so the caller has to decide: 0xFFFFFFFF is less than 1 when
    // signed, but not when unsigned. IEqual and INotEqual lack it because equality depends on the
    // bits alone.
    U1 ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 IEqual(const U32U64& lhs, const U32U64& rhs);
    U1 ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed);
    U1 INotEqual(const U32U64& lhs, const U32U64& rhs);
    U1 IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed);

    // Conversions.
    U32U64 ConvertFToS(size_t bitsize, const F32F64& value);
    U32U64 ConvertFToU(size_t bitsize, const F32F64& value);
    // Needs src_bitsize because value is untyped; it must match the actual width of value, or the
    // sign bit would be looked for in the wrong place.
    F32F64 ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    F32F64 ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value);
    Value UConvert(size_t result_bitsize, const Value& value);
    // Widening copies the sign bit: 0xFFFF from 16 to 32 bits becomes 0xFFFFFFFF, whereas UConvert
    // fills with zeros and gives 0x0000FFFF.
    Value SConvert(size_t result_bitsize, const Value& value);
    Value FPConvert(size_t result_bitsize, const Value& value);

    // Cube maps and time.
    F32 CubeFaceIndex(const F32& x, const F32& y, const F32& z);
    // The face, the two coordinates and the major axis describe one projection, so pass the same
    // x, y and z to the four methods; mixed directions would pair coordinates with the wrong face.
    F32 CubeFaceCoordS(const F32& x, const F32& y, const F32& z);
    F32 CubeFaceCoordT(const F32& x, const F32& y, const F32& z);
    F32 CubeFaceMajorAxis(const F32& x, const F32& y, const F32& z);
    // The result is 64 bits wide; UnpackUint2x32 splits it when it has to go into 32-bit
    // registers.
    U64 Memtime();

    // Images (the flags word is the ImageInstInfo; ImageHandle carries 0).
    Value ImageHandle(const Value& image_sharp, const Value& sampler_sharp);
    // Takes the address as four values plus an inline sampler, whereas the sampling methods below
    // name bias, lod, dref and offset as separate operands.
    Value ImageSampleRaw(const Value& handle, const Value& address1, const Value& address2,
                         const Value& address3, const Value& address4, const Value& inline_sampler,
                         ImageInstInfo info);
    // The level of detail comes from how the coordinates change between neighbouring pixels. Where
    // no such neighbours exist, use the explicit form and supply lod.
    Value ImageSampleImplicitLod(const Value& handle, const Value& body, const F32& bias,
                                 const Value& offset, const F32& lod_clamp, ImageInstInfo info);
    Value ImageSampleExplicitLod(const Value& handle, const Value& body, const F32& lod,
                                 const Value& offset, ImageInstInfo info);
    Value ImageSampleDrefImplicitLod(const Value& handle, const Value& body, const F32& dref,
                                     const F32& bias, const Value& offset, const F32& lod_clamp,
                                     ImageInstInfo info);
    Value ImageSampleDrefExplicitLod(const Value& handle, const Value& body, const F32& dref,
                                     const F32& lod, const Value& offset, ImageInstInfo info);
    Value ImageGather(const Value& handle, const Value& coords, const Value& offset,
                      ImageInstInfo info);
    // Here offset comes before dref, the reverse of the ImageSampleDref methods.
    Value ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                          const F32& dref, ImageInstInfo info);
    Value ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                              ImageInstInfo info);
    Value ImageQueryLod(const Value& handle, const Value& coords, ImageInstInfo info);
    // The caller supplies the coordinate derivatives, so the level of detail does not rest on
    // neighbouring pixels.
    Value ImageGradient(const Value& handle, const Value& coords, const Value& derivatives_dx,
                        const Value& derivatives_dy, const Value& offset, const F32& lod_clamp,
                        ImageInstInfo info);
    Value ImageRead(const Value& handle, const Value& coords, const U32& lod, const U32& ms,
                    ImageInstInfo info);
    void ImageWrite(const Value& handle, const Value& coords, const U32& lod, const U32& ms,
                    const Value& color, ImageInstInfo info);
    Value ImageAtomicIAdd(const Value& handle, const Value& coords, const Value& value,
                          ImageInstInfo info);
    Value ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, ImageInstInfo info);
    Value ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                          bool is_signed, ImageInstInfo info);
    Value ImageAtomicFMax(const Value& handle, const Value& coords, const Value& value,
                          ImageInstInfo info);
    Value ImageAtomicFMin(const Value& handle, const Value& coords, const Value& value,
                          ImageInstInfo info);
    Value ImageAtomicInc(const Value& handle, const Value& coords, const Value& value,
                         ImageInstInfo info);
    Value ImageAtomicDec(const Value& handle, const Value& coords, const Value& value,
                         ImageInstInfo info);
    Value ImageAtomicAnd(const Value& handle, const Value& coords, const Value& value,
                         ImageInstInfo info);
    Value ImageAtomicOr(const Value& handle, const Value& coords, const Value& value,
                        ImageInstInfo info);
    Value ImageAtomicXor(const Value& handle, const Value& coords, const Value& value,
                         ImageInstInfo info);
    Value ImageAtomicExchange(const Value& handle, const Value& coords, const Value& value,
                              ImageInstInfo info);
    // As in the buffer form, the new value comes first and the expected value second; swapping
    // them still matches the signature, as both are plain Value parameters.
    Value ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                             const Value& compare, ImageInstInfo info);
};

} // namespace Shader::IR
