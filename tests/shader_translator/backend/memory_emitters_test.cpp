/*
 * Assembles small one-block IR programs from buffer and shared-memory instructions, compiles them
 * to SPIR-V and compares the dwords they leave in an output buffer with values worked out by hand.
 * Some tests do not run the program and check the module's validity, its disassembly or the text
 * of the report instead. The fixtures build on one another: the base one appends instructions, the
 * next declares shared memory, the last hides the element width. Settings in profile, runtime and
 * info must be complete before Run or Build. In programs that run, the first buffer added takes
 * the input and the second returns the result.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <gtest/gtest.h>
#include "compute_program.h"

namespace Test::IR {
namespace {

// A buffer can only be accessed at widths it was declared with, so tests that mix widths on one
// buffer ask for all these views at once.
constexpr Type AllViews = Type::U8 | Type::U16 | Type::U32 | Type::F32 | Type::U64;

// Lets float expectations be compared as raw bits, where -0.0 differs from +0.0 and a NaN equals
// itself.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

class MemoryEmitterTest : public ComputeProgramTest {
protected:
    /// An instruction at the end of the block.
    Inst* Op(Opcode op, std::initializer_list<Value> args) {
        // Nested Op calls in an argument list are evaluated first, so a load written inside a
        // store's operands stands before that store in the block.
        return block->PrependNewInst(block->end(), op, args);
    }
    // Fixes the immediate's type to 32 bits; wider operands have to be spelled Value{u64{...}}.
    static Value Imm(u32 value) {
        return Value{value};
    }
};

// Indices count elements of the instruction's own width, not bytes. Each copy lands in a different
// part of the output, so one wrong scale factor shows up as one wrong dword.
TEST_F(MemoryEmitterTest, LoadsAndStoresEveryWidthElementByElement) {
    const u32 in = AddBuffer(AllViews, false);
    const u32 out = AddBuffer(AllViews, true);
    std::vector<u32> input(16);
    for (u32 i = 0; i < input.size(); ++i) {
        // Byte n of the input holds the value n, so a misplaced access reveals where it read:
        // dword 6 is 0x1B1A1918 and its byte 25 is 0x19.
        input[i] = 0x03020100u + 0x04040404u * i;
    }
    // Vectors: three dwords from 1 land at 0; two floats from 8 land at 8.
    Op(Opcode::StoreBufferU32x3, {Imm(out), Imm(0), Value{Op(Opcode::LoadBufferU32x3, {Imm(in), Imm(1)})}});
    Op(Opcode::StoreBufferF32x2, {Imm(out), Imm(8), Value{Op(Opcode::LoadBufferF32x2, {Imm(in), Imm(8)})}});
    // Element 2 of the 64-bit view is dwords 4 and 5.
    Op(Opcode::StoreBufferU64, {Imm(out), Imm(2), Value{Op(Opcode::LoadBufferU64, {Imm(in), Imm(2)})}});
    // Byte 25 to byte 24 (dword 6), half 15 to half 14 (dword 7).
    Op(Opcode::StoreBufferU8, {Imm(out), Imm(24), Value{Op(Opcode::LoadBufferU8, {Imm(in), Imm(25)})}});
    // Half 15 is the upper half of dword 7 and half 14 the lower, so 0x1F1E1D1C in the input
    // becomes 0x00001F1E in the output.
    Op(Opcode::StoreBufferU16, {Imm(out), Imm(14), Value{Op(Opcode::LoadBufferU16, {Imm(in), Imm(15)})}});
    const auto out_words = Run(input, 10);
    ASSERT_EQ(out_words.size(), 10u);
    EXPECT_EQ(out_words[0], input[1]);
    EXPECT_EQ(out_words[1], input[2]);
    EXPECT_EQ(out_words[2], input[3]);
    // No store covers dword 3. A three-component store that wrote a fourth dword would break this.
    EXPECT_EQ(out_words[3], 0u);
    // Dwords 4 and 5 are the low and high halves of the 64-bit element, in that order.
    EXPECT_EQ(out_words[4], input[4]);
    EXPECT_EQ(out_words[5], input[5]);
    // The whole dword is compared, so this also checks that the byte store left its three
    // neighbours at zero.
    EXPECT_EQ(out_words[6], (input[6] >> 8) & 0xFF);
    EXPECT_EQ(out_words[7], input[7] >> 16);
    EXPECT_EQ(out_words[8], input[8]);
    EXPECT_EQ(out_words[9], input[9]);
}

// Both buffers get a nonzero offset, each too small to be mistaken for the other, so swapping them
// or scaling them wrongly changes the result.
TEST_F(MemoryEmitterTest, GuestBufferOffsetsComeFromThePushBlock) {
    profile.needs_buffer_offsets = true;
    const u32 in = AddBuffer(Type::U32 | Type::U16, false);
    const u32 out = AddBuffer(Type::U32, true);
    Op(Opcode::Prologue, {});
    Op(Opcode::StoreBufferU32, {Imm(out), Imm(0), Value{Op(Opcode::LoadBufferU32, {Imm(in), Imm(0)})}});
    // The 16-bit load yields a U16 value, which must be widened before the 32-bit store can take
    // it.
    Op(Opcode::StoreBufferU32, {Imm(out), Imm(1),
                                Value{Op(Opcode::ConvertU32U16, {Value{Op(Opcode::LoadBufferU16, {Imm(in), Imm(1)})}})}});
    const std::vector<u32> input{0x11111111, 0x22222222, 0x44443333, 0x55555555};
    // Bytes of buf_offsets0: buffer 0 at byte 8, buffer 1 at byte 4.
    std::array<u8, 20> push{};
    // Offsets are bytes, one per buffer index, starting at byte 16. Eight bytes are 2 elements for
    // a 32-bit access but 4 for a 16-bit one.
    push[16] = 8;
    push[17] = 4;
    const auto out_words = Run(input, 4, push);
    ASSERT_EQ(out_words.size(), 4u);
    // Buffer 1's offset of 4 bytes moves both stores up by one dword, so element 0 stays
    // untouched.
    EXPECT_EQ(out_words[0], 0u);
    EXPECT_EQ(out_words[1], 0x44443333u); // dword 0 + 2 of the input
    EXPECT_EQ(out_words[2], 0x4444u);     // half 1 + 4 of the input
}

// Three programs that must fail while being built, each with its exact message.
TEST_F(MemoryEmitterTest, FormatAccessesAndUnknownBuffersAreReports) {
    const u32 in = AddBuffer(Type::U32, false);
    Op(Opcode::LoadBufferFormatF32, {Imm(in), Imm(0)});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nSPIR-V instruction");
    // Passing false starts a new program but keeps the buffer: the last case below still finds
    // buffer 0 without adding it again.
    Reset(false);
    // Only buffer 0 has been added, so index 3 names nothing.
    Op(Opcode::LoadBufferU32, {Imm(3), Imm(0)});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nBuffer index 3 has no definition");
    Reset(false);
    // Buffer 0 was declared with the 32-bit view alone.
    Op(Opcode::LoadBufferU64, {Imm(in), Imm(0)});
    EXPECT_EQ(ReportOf([&] { Build(); }), "Unreachable code!\nBuffer 0 has no 64-bit view");
}

// One row of the atomics table. All values are 64 bits wide so that both widths share the type;
// 32-bit operations use the low half and leave the high half zero.
struct AtomicCase {
    Opcode op;
    u64 initial;
    u64 value;
    // Read by the compare-and-swap operations only; the other rows leave it 0.
    u64 comparator;
    // What the instruction must return, which is the memory as it was before the operation.
    u64 old;
    // What memory must hold afterwards; equal to the initial value when the operation changes
    // nothing.
    u64 stored;
};

// Each row becomes its own program: run the atomic on element 0, save its result, then reload the
// element and save that too.
TEST_F(MemoryEmitterTest, BufferAtomicsReturnTheOldValue) {
    // Its bits, 0x7FC00000, are greater than those of 1.0, 0x3F800000, so an integer maximum picks
    // the NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The operand u32(-1) separates signed from unsigned forms: it is the smallest value for SMin
    // and the largest for UMin. For two negative floats the integer order is reversed: -3.0 is
    // 0xC0400000 and -2.0 is 0xC0000000, so the float minimum is the larger unsigned number. With
    // a positive operand the signed integer order already agrees with the float order. The wrap
    // value bounds Inc and Dec: Inc at 5 of 5 gives 0, while Dec at 0, or at 7 which is above 5,
    // gives 5.
    const AtomicCase cases[] = {
        {Opcode::BufferAtomicIAdd32, 5, 3, 0, 5, 8},
        {Opcode::BufferAtomicISub32, 5, 7, 0, 5, u32(-2)},
        {Opcode::BufferAtomicSMin32, 3, u32(-1), 0, 3, u32(-1)},
        {Opcode::BufferAtomicUMin32, 3, u32(-1), 0, 3, 3},
        {Opcode::BufferAtomicSMax32, 3, u32(-1), 0, 3, 3},
        {Opcode::BufferAtomicUMax32, 3, u32(-1), 0, 3, u32(-1)},
        // Increments and decrements with their wrap value as the operand.
        {Opcode::BufferAtomicInc32, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
        {Opcode::BufferAtomicDec32, 0, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF},
        {Opcode::BufferAtomicInc32, 3, 5, 0, 3, 4},
        {Opcode::BufferAtomicInc32, 5, 5, 0, 5, 0},
        {Opcode::BufferAtomicDec32, 3, 5, 0, 3, 2},
        {Opcode::BufferAtomicDec32, 0, 5, 0, 0, 5},
        {Opcode::BufferAtomicDec32, 7, 5, 0, 7, 5},
        {Opcode::BufferAtomicAnd32, 0xF0F0, 0xFF00, 0, 0xF0F0, 0xF000},
        {Opcode::BufferAtomicOr32, 0xF0F0, 0xFF00, 0, 0xF0F0, 0xFFF0},
        {Opcode::BufferAtomicXor32, 0xF0F0, 0xFF00, 0, 0xF0F0, 0x0FF0},
        {Opcode::BufferAtomicSwap32, 9, 4, 0, 9, 4},
        {Opcode::BufferAtomicCmpSwap32, 7, 5, 7, 7, 5},
        {Opcode::BufferAtomicCmpSwap32, 8, 5, 7, 8, 8},
        // Bitwise: -0.0 does not match +0.0.
        {Opcode::BufferAtomicFCmpSwap32, Bits(0.0f), Bits(2.0f), Bits(-0.0f), Bits(0.0f), Bits(0.0f)},
        {Opcode::BufferAtomicFCmpSwap32, Bits(1.0f), Bits(2.0f), Bits(1.0f), Bits(1.0f), Bits(2.0f)},
        // Integer fallback of the float minimum and maximum, by the operand's sign.
        {Opcode::BufferAtomicFMin32, Bits(0.0f), Bits(-0.0f), 0, Bits(0.0f), Bits(-0.0f)},
        {Opcode::BufferAtomicFMin32, Bits(-2.0f), Bits(-1.0f), 0, Bits(-2.0f), Bits(-2.0f)},
        {Opcode::BufferAtomicFMin32, Bits(-2.0f), Bits(-3.0f), 0, Bits(-2.0f), Bits(-3.0f)},
        {Opcode::BufferAtomicFMin32, Bits(1.0f), Bits(3.0f), 0, Bits(1.0f), Bits(1.0f)},
        {Opcode::BufferAtomicFMin32, Bits(-1.0f), Bits(3.0f), 0, Bits(-1.0f), Bits(-1.0f)},
        {Opcode::BufferAtomicFMax32, Bits(1.0f), Bits(nan), 0, Bits(1.0f), Bits(nan)},
        {Opcode::BufferAtomicFMax32, Bits(-5.0f), Bits(-3.0f), 0, Bits(-5.0f), Bits(-3.0f)},
        {Opcode::BufferAtomicFMax32, Bits(2.0f), Bits(-1.0f), 0, Bits(2.0f), Bits(2.0f)},
        {Opcode::BufferAtomicFMax32, Bits(-2.0f), Bits(0.5f), 0, Bits(-2.0f), Bits(0.5f)},
        {Opcode::BufferAtomicIAdd64, 0xFFFFFFFF, 1, 0, 0xFFFFFFFF, u64{1} << 32},
        {Opcode::BufferAtomicSMin64, 1, ~u64{0}, 0, 1, ~u64{0}},
        {Opcode::BufferAtomicUMax64, u64{1} << 40, 3, 0, u64{1} << 40, u64{1} << 40},
    };
    for (const AtomicCase& c : cases) {
        const std::string name{NameOf(c.op)};
        SCOPED_TRACE(name);
        // Must come before the flags and buffers below, which belong to this row's program alone.
        Reset();
        // The opcode's name decides how operands are loaded and results are read back, so both
        // tests depend on the naming pattern.
        const bool wide = name.ends_with("64");
        const bool is_float = name.find("AtomicF") != std::string::npos;
        info.uses_buffer_int64_atomics = wide;
        // Added first, so it receives the input words: element 0 is the memory operated on and the
        // later dwords are the operands.
        const u32 target = AddBuffer(Type::U32 | Type::U64 | Type::F32, true);
        const u32 out = AddBuffer(Type::U32 | Type::U64, true);
        // The operands come from the input buffer (dwords 2 to 5), so the driver cannot fold
        // them.
        const auto operand = [&](u32 dword) -> Value {
            // The 64-bit view counts in pairs of dwords: dword 2 is element 1 and dword 4 is
            // element 2.
            if (wide) {
                return Value{Op(Opcode::LoadBufferU64, {Imm(target), Imm(dword / 2)})};
            }
            // The bits are reinterpreted as a float, not converted, so the atomic sees exactly the
            // pattern in the table.
            Inst* const bits = Op(Opcode::LoadBufferU32, {Imm(target), Imm(dword)});
            return is_float ? Value{Op(Opcode::BitCastF32U32, {Value{bits}})} : Value{bits};
        };
        std::vector<Value> args{Imm(target), Imm(0)};
        // The immediate is 32 bits wide, which suits the rows that get here. The 64-bit all-ones
        // operand is ~u64{0}, does not compare equal, and is loaded like the others.
        if (c.value == 0xFFFFFFFF && !is_float) {
            args.push_back(Imm(0xFFFFFFFF)); // the plain wrap-around forms
        } else {
            args.push_back(operand(2));
        }
        // The new value comes before the comparator: in the row 7, 5, 7 the 5 replaces memory
        // because the second 7 matches it.
        if (c.op == Opcode::BufferAtomicCmpSwap32 || c.op == Opcode::BufferAtomicFCmpSwap32) {
            args.push_back(operand(4));
        }
        Inst* const atomic = block->PrependNewInst(block->end(), c.op, args);
        Value old{atomic};
        // The output buffer has no float view, so a float result goes back to its bits first.
        if (is_float) {
            old = Value{Op(Opcode::BitCastU32F32, {old})};
        }
        // The reload of the target is appended after the atomic, and so reads what the atomic
        // stored.
        if (wide) {
            Op(Opcode::StoreBufferU64, {Imm(out), Imm(0), old});
            Op(Opcode::StoreBufferU64, {Imm(out), Imm(1), Value{Op(Opcode::LoadBufferU64, {Imm(target), Imm(0)})}});
        } else {
            Op(Opcode::StoreBufferU32, {Imm(out), Imm(0), old});
            // Slot 2 is where element 1 of the 64-bit form begins, so the stored value is read
            // from got[2] onwards in both cases.
            Op(Opcode::StoreBufferU32, {Imm(out), Imm(2), Value{Op(Opcode::LoadBufferU32, {Imm(target), Imm(0)})}});
        }
        // Low dword first, matching the 64-bit view: initial value, operand, comparator.
        const std::vector<u32> input{u32(c.initial), u32(c.initial >> 32), u32(c.value),
                                     u32(c.value >> 32), u32(c.comparator),
                                     u32(c.comparator >> 32)};
        const auto got = Run(input, 4);
        ASSERT_EQ(got.size(), 4u);
        // The high dword counts only for the 64-bit rows. For IAdd64 the stored dwords are 0 and
        // 1, which give 1 << 32 and prove the carry crossed over.
        const u64 old_value = got[0] | (wide ? u64{got[1]} << 32 : 0);
        const u64 stored = got[2] | (wide ? u64{got[3]} << 32 : 0);
        EXPECT_EQ(old_value, c.old) << std::hex << old_value;
        EXPECT_EQ(stored, c.stored) << std::hex << stored;
    }
}

// With the feature on, the maximum is emitted as a real float atomic in place of the integer
// fallback. The program is only built and inspected, not run.
TEST_F(MemoryEmitterTest, NativeFloatAtomicsValidate) {
    profile.supports_buffer_fp32_atomic_min_max = true;
    info.uses_buffer_float_min_max = 1;
    const u32 target = AddBuffer(Type::F32, true);
    Op(Opcode::BufferAtomicFMax32, {Imm(target), Imm(0), Value{1.0f}});
    const auto words = Build();
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    const std::string text = ::Test::DisassembleSpirv(words);
    // A module using the fallback would also validate, so the instruction and its extension are
    // looked up by name.
    EXPECT_NE(text.find("OpAtomicFMaxEXT"), std::string::npos);
    EXPECT_NE(text.find("SPV_EXT_shader_atomic_float_min_max"), std::string::npos);
}

TEST_F(MemoryEmitterTest, SixtyFourBitAtomicsNeedTheDevice) {
    // Switched off by hand, so the expected assertion does not depend on the machine running the
    // test.
    profile.supports_buffer_int64_atomics = false;
    info.uses_buffer_int64_atomics = 1;
    const u32 target = AddBuffer(Type::U64, true);
    Op(Opcode::BufferAtomicIAdd64, {Imm(target), Imm(0), Value{u64{1}}});
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Assertion Failed!\nShader requires support for atomic Int64 buffer operations that "
              "your Vulkan instance does not advertise");
}

// Shared-memory instructions address by byte offset and name no buffer, so the size set here is
// what bounds them.
class SharedMemoryTest : public MemoryEmitterTest {
protected:
    // 256 bytes are 64 dwords, enough for the per-lane slots and for element 40. Tests that need
    // another size overwrite it.
    SharedMemoryTest() {
        runtime.compute.shared_memory_size = 256;
    }
};

// Slots 0 to 7 of the output take one value per lane and slot 8 takes the final counter.
TEST_F(SharedMemoryTest, LanesSeeEachOthersWritesAfterTheBarrier) {
    // A mask of the element widths the program uses; it has to cover the shared instructions
    // appended below.
    info.shared_types = static_cast<u32>(Type::U32);
    info.uses_lane_id = 1;
    // At most 8, so that no lane's slot reaches slot 8, and never more than one subgroup holds.
    const u32 lanes = std::min<u32>(profile.subgroup_size, 8);
    runtime.compute.workgroup_size = {lanes, 1, 1};
    // Not read by the program, but it takes the input's place so that the next buffer is the
    // output.
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    Inst* const lane = Op(Opcode::LaneId, {});
    // Shared offsets are bytes, hence lane times 4.
    Inst* const offset = Op(Opcode::ShiftLeftLogical32, {Value{lane}, Imm(2)});
    Op(Opcode::WriteSharedU32, {Value{offset}, Value{Op(Opcode::IMul32, {Value{lane}, Imm(10)})}});
    // Without this barrier a lane could read its neighbour's slot before the neighbour has written
    // it.
    Op(Opcode::Barrier, {});
    // Lane l reads what lane (l + 1) mod lanes wrote, then adds to element 40 atomically.
    Inst* const next = Op(Opcode::UMod32, {Value{Op(Opcode::IAdd32, {Value{lane}, Imm(1)})}, Imm(lanes)});
    // With 8 lanes, lane 2 reads 30 from lane 3, and lane 7 wraps round to lane 0 and reads 0.
    Inst* const read = Op(Opcode::LoadSharedU32, {Value{Op(Opcode::ShiftLeftLogical32, {Value{next}, Imm(2)})}});
    Op(Opcode::StoreBufferU32, {Imm(out), Value{lane}, Value{read}});
    // Every lane clears offset 160, element 40. They all write the same 0, so their order does not
    // matter.
    Op(Opcode::WriteSharedU32, {Imm(160), Imm(0)});
    // Keeps a slow lane's clear from wiping out an increment another lane has already made.
    Op(Opcode::Barrier, {});
    Op(Opcode::SharedAtomicIAdd32, {Imm(160), Imm(1)});
    // The load below may only happen once all lanes have added their 1.
    Op(Opcode::Barrier, {});
    // Byte offset 163 addresses the element that holds it.
    Op(Opcode::StoreBufferU32, {Imm(out), Imm(8), Value{Op(Opcode::LoadSharedU32, {Imm(163)})}});
    const std::vector<u32> input(4);
    const auto got = Run(input, 9);
    ASSERT_EQ(got.size(), 9u);
    for (u32 l = 0; l < lanes; ++l) {
        EXPECT_EQ(got[l], ((l + 1) % lanes) * 10) << "lane " << l;
    }
    EXPECT_EQ(got[8], lanes);
}

// The values sit in the high dword, so an operation that looked at the low half alone would give a
// different answer.
TEST_F(SharedMemoryTest, SixtyFourBitAtomicsAndCompareSwap) {
    info.shared_types = static_cast<u32>(Type::U64);
    info.uses_shared_int64_atomics = 1;
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U64, true);
    Op(Opcode::WriteSharedU64, {Imm(8), Value{u64{5} << 32}});
    // 5 << 32 is greater than 3, so memory stays as it is and the old value comes back.
    Inst* const old = Op(Opcode::SharedAtomicUMax64, {Imm(8), Value{u64{3}}});
    Op(Opcode::StoreBufferU64, {Imm(out), Imm(0), Value{old}});
    // The comparator, last, equals memory, so 9 is stored and 5 << 32 is returned.
    Inst* const swapped = Op(Opcode::SharedAtomicCmpSwap64, {Imm(8), Value{u64{9}}, Value{u64{5} << 32}});
    Op(Opcode::StoreBufferU64, {Imm(out), Imm(1), Value{swapped}});
    // Loaded before the increment, so this reads 9; the increment then also returns 9 as its old
    // value.
    Op(Opcode::StoreBufferU64, {Imm(out), Imm(2), Value{Op(Opcode::LoadSharedU64, {Imm(8)})}});
    Op(Opcode::StoreBufferU64, {Imm(out), Imm(3), Value{Op(Opcode::SharedAtomicInc64, {Imm(8)})}});
    const std::vector<u32> input(4);
    const auto got = Run(input, 8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1], 5u);
    EXPECT_EQ(got[2], 0u);
    EXPECT_EQ(got[3], 5u);
    EXPECT_EQ(got[4], 9u);
    EXPECT_EQ(got[6], 9u);
}

// The workgroup memory holds the shader's own shared memory and the wave scratch after it, or
// the scratch alone when the shader's shared memory was moved into a storage buffer: counted
// there too, a shader moved for being larger than the device allows would still be too large.
TEST_F(SharedMemoryTest, WorkgroupMemoryHoldsEachPartOnce) {
    // One layout to declare, with the variable's line expected in the disassembly.
    struct Case {
        const char* name;
        bool in_buffer;
        u32 shared_size;
        u32 scratch;
        const char* variable;
    };
    // The array length is in dwords: (20 + 12) / 4 = 8 for the first case. In the second only the
    // scratch counts, 8 / 4 = 2, although the shared size is 49152.
    const Case cases[] = {
        {"own shared memory and scratch", false, 20, 12,
         "%shared_mem_u32 = OpVariable %_ptr_Workgroup__arr_u32_id_u32_id_8 Workgroup"},
        {"shared memory in a buffer", true, 49152, 8,
         "%shared_mem_u32 = OpVariable %_ptr_Workgroup__arr_u32_id_u32_id_2 Workgroup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        runtime.compute.shared_memory_size = c.shared_size;
        info.shared_types = static_cast<u32>(Type::U32);
        info.extra_shared_memory_size = c.scratch;
        // A buffer of this type is what marks the shared memory as moved. Its index is not needed,
        // as the shared instructions do not take one.
        if (c.in_buffer) {
            AddBuffer(Type::U32, true, Shader::BufferType::SharedMemory);
        }
        const u32 out = AddBuffer(Type::U32, true);
        Op(Opcode::WriteSharedU32, {Imm(0), Imm(5)});
        Op(Opcode::StoreBufferU32, {Imm(out), Imm(0), Value{Op(Opcode::LoadSharedU32, {Imm(4)})}});
        const auto words = Build();
        EXPECT_EQ(::Test::ValidateSpirv(words), "");
        const std::string text = ::Test::DisassembleSpirv(words);
        // Validation cannot tell a wrong array length from a right one, so the declaration itself
        // is matched.
        EXPECT_NE(text.find(c.variable), std::string::npos) << text;
    }
}

/// One element width of shared memory, with its opcodes and its values as IR values.
struct SharedWidth {
    Type type;
    // Turns an element index into the byte offset the shared instructions take.
    u32 bytes;
    Opcode load;
    Opcode store;
    Opcode add; ///< Opcode::Void: the width has no atomics
};
constexpr SharedWidth SharedU16{Type::U16, 2, Opcode::LoadSharedU16, Opcode::WriteSharedU16,
                                Opcode::Void};
constexpr SharedWidth SharedU32{Type::U32, 4, Opcode::LoadSharedU32, Opcode::WriteSharedU32,
                                Opcode::SharedAtomicIAdd32};
constexpr SharedWidth SharedU64{Type::U64, 8, Opcode::LoadSharedU64, Opcode::WriteSharedU64,
                                Opcode::SharedAtomicIAdd64};

// Lets one test body serve three element widths: ValueOf makes operands of the width, and Widen
// turns results into the 32-bit values the output buffer accepts.
class SharedBoundsTest : public SharedMemoryTest {
protected:
    /// `v` as a value of the width's element type.
    Value ValueOf(const SharedWidth& width, u32 v) {
        // The narrow value is made by an instruction, so calling this appends to the block.
        if (width.type == Type::U16) {
            return Value{Op(Opcode::ConvertU16U32, {Imm(v)})};
        }
        return width.type == Type::U64 ? Value{u64{v}} : Imm(v);
    }
    /// The low 32 bits of an element.
    Value Widen(const SharedWidth& width, Inst* element) {
        if (width.type == Type::U16) {
            return Value{Op(Opcode::ConvertU32U16, {Value{element}})};
        }
        // Component 0 is the low dword; the small test values fit in it.
        if (width.type == Type::U64) {
            return Value{Op(Opcode::CompositeExtractU32x2,
                            {Value{Op(Opcode::UnpackUint2x32, {Value{element}})}, Imm(0)})};
        }
        return Value{element};
    }
};

// Game shaders index shared memory with computed offsets. Offsets past the declared size
// (from the input buffer, so the back end cannot see them, and as immediates) read 0, write
// nothing and make atomics return 0, while every declared element - the canary - keeps its
// value and in-range accesses behave as before. Memory of size 0 still gets one element.
TEST_F(SharedBoundsTest, AccessesPastTheEndReadZeroAndWriteNothing) {
    struct Case {
        SharedWidth width;
        u32 shared_size;
    };
    // 16 bytes are 8, 4 and 2 elements of the three widths.
    const Case cases[] = {{SharedU16, 16}, {SharedU32, 16}, {SharedU64, 16},
                          {SharedU16, 0},  {SharedU32, 0},  {SharedU64, 0}};
    for (const Case& c : cases) {
        const SharedWidth& w = c.width;
        SCOPED_TRACE(::testing::Message() << w.bytes * 8 << "-bit, " << c.shared_size << " bytes");
        Reset();
        runtime.compute.shared_memory_size = c.shared_size;
        info.shared_types = static_cast<u32>(w.type);
        info.uses_shared_int64_atomics = w.type == Type::U64 ? 1 : 0;
        const u32 in = AddBuffer(Type::U32, false);
        const u32 out = AddBuffer(Type::U32, true);
        const bool atomics = w.add != Opcode::Void;
        // A declared size of 0 would give no elements; the minimum of 1 matches the single element
        // such memory still has.
        const u32 elements = std::max(c.shared_size / w.bytes, 1u);
        const auto output = [&](u32 slot, const Value& v) {
            Op(Opcode::StoreBufferU32, {Imm(out), Imm(slot), v});
        };
        // Element i starts as 0xA0 + i, which lets a stray write be traced to the element it hit.
        for (u32 i = 0; i < elements; ++i) {
            Op(w.store, {Imm(i * w.bytes), ValueOf(w, 0xA0 + i)});
        }
        // Offsets 0 to 2 lie past the end, offset 3 is element 0.
        const u32 end = elements * w.bytes;
        // For 32-bit elements and 16 bytes these are 16, 0xFFFFFFF8, 5120 and 0. All are multiples
        // of 8, so they are aligned for each width.
        const std::vector<u32> input{end, 0xFFFFFFF8u, end * 64 + 4096, 0};
        for (u32 k = 0; k < input.size(); ++k) {
            Inst* const offset = Op(Opcode::LoadBufferU32, {Imm(in), Imm(k)});
            // Store, load and add run in this order for each offset. At offset 0 the store leaves
            // 0xD3, the load and the add both return 0xD3, and memory ends at 0xD4.
            Op(w.store, {Value{offset}, ValueOf(w, 0xD0 + k)});
            output(k, Widen(w, Op(w.load, {Value{offset}})));
            if (atomics) {
                output(4 + k, Widen(w, Op(w.add, {Value{offset}, ValueOf(w, 1)})));
            }
        }
        // The same accesses with an offset known while building, which may take another path
        // through the emitter.
        const u32 past = end + 64;
        Op(w.store, {Imm(past), ValueOf(w, 0xEE)});
        output(8, Widen(w, Op(w.load, {Imm(past)})));
        if (atomics) {
            output(9, Widen(w, Op(w.add, {Imm(past), ValueOf(w, 1)})));
        }
        // Read back after all the out-of-range accesses, so any damage they did would show here.
        for (u32 i = 0; i < elements; ++i) {
            output(10 + i, Widen(w, Op(w.load, {Imm(i * w.bytes)})));
        }
        const auto got = Run(input, 10 + elements);
        ASSERT_EQ(got.size(), 10 + elements);
        EXPECT_EQ(got[0], 0u);
        EXPECT_EQ(got[1], 0u);
        EXPECT_EQ(got[2], 0u);
        EXPECT_EQ(got[3], 0xD3u);
        EXPECT_EQ(got[8], 0u);
        if (atomics) {
            EXPECT_EQ(got[4], 0u);
            EXPECT_EQ(got[5], 0u);
            EXPECT_EQ(got[6], 0u);
            EXPECT_EQ(got[7], 0xD3u);
            EXPECT_EQ(got[9], 0u);
        }
        // Element 0 was overwritten through the in-range offset; where the width has atomics the
        // add raised it by one more.
        EXPECT_EQ(got[10], atomics ? 0xD4u : 0xD3u);
        // Starts at 1 because element 0 no longer holds its first value.
        for (u32 i = 1; i < elements; ++i) {
            EXPECT_EQ(got[10 + i], 0xA0 + i) << "element " << i;
        }
    }
}

// The aliased blocks of mixed widths (explicit layout; validated, the CPU device lacks it) and
// every atomic of both widths under the check of their index.
TEST_F(SharedBoundsTest, CheckedAccessesOfEveryFormValidate) {
    // 20 bytes are 5 dwords but not a whole number of 64-bit elements, so the widths do not divide
    // the size equally.
    runtime.compute.shared_memory_size = 20;
    profile.supports_workgroup_explicit_layout = true;
    profile.supports_shared_int64_atomics = true;
    info.uses_shared_int64_atomics = 1;
    const u32 in = AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    // Loaded from a buffer, so its value is unknown while building and the check has to be
    // emitted.
    const Value offset{Op(Opcode::LoadBufferU32, {Imm(in), Imm(0)})};
    for (const SharedWidth& w : {SharedU16, SharedU32, SharedU64}) {
        Op(w.store, {offset, ValueOf(w, 1)});
        Op(Opcode::StoreBufferU32, {Imm(out), Imm(0), Widen(w, Op(w.load, {offset}))});
    }
    // Relies on the shared atomics being contiguous in the opcode list, with 32-bit and 64-bit
    // forms alternating; the parity of the distance from the first gives the width.
    for (u32 op = static_cast<u32>(Opcode::SharedAtomicIAdd32);
         op <= static_cast<u32>(Opcode::SharedAtomicCmpSwap64); ++op) {
        const Opcode opcode = static_cast<Opcode>(op);
        const SharedWidth& w = (op - static_cast<u32>(Opcode::SharedAtomicIAdd32)) % 2 == 0
                                   ? SharedU32
                                   : SharedU64;
        // Increments and decrements keep this list as it is, since they take the offset alone.
        std::vector<Value> args{offset};
        if (opcode == Opcode::SharedAtomicCmpSwap32 || opcode == Opcode::SharedAtomicCmpSwap64) {
            args = {offset, ValueOf(w, 5), ValueOf(w, 7)};
        } else if (NameOf(opcode).find("Inc") == std::string::npos &&
                   NameOf(opcode).find("Dec") == std::string::npos) {
            args = {offset, ValueOf(w, 3)};
        }
        Inst* const result = block->PrependNewInst(block->end(), opcode, std::span{args});
        Op(Opcode::StoreBufferU32, {Imm(out), Imm(1), Widen(w, result)});
    }
    // May be set this late because the mask is read by Build, not while instructions are appended.
    info.shared_types = static_cast<u32>(Type::U16 | Type::U32 | Type::U64);
    EXPECT_EQ(::Test::ValidateSpirv(Build()), "");
}

TEST_F(SharedMemoryTest, MixedWidthsNeedExplicitLayout) {
    info.shared_types = static_cast<u32>(Type::U16 | Type::U32);
    AddBuffer(Type::U32, false);
    const u32 out = AddBuffer(Type::U32, true);
    // Offset 6 is the upper half of the dword at offset 4, so the two accesses overlap through
    // different widths.
    Op(Opcode::WriteSharedU16, {Imm(6), Value{Op(Opcode::ConvertU16U32, {Imm(0xBEEF)})}});
    Op(Opcode::StoreBufferU32, {Imm(out), Imm(0), Value{Op(Opcode::LoadSharedU32, {Imm(4)})}});
    profile.supports_workgroup_explicit_layout = false;
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Assertion Failed!\nShared memory accessed with 2 element widths needs explicit "
              "workgroup layout");
    // The device profile with the explicit layout: aliased blocks, validated only.
    profile.supports_workgroup_explicit_layout = true;
    // The same program is built a second time and must not start from the bindings handed to the
    // failed build.
    bindings = {};
    const auto words = Build();
    EXPECT_EQ(::Test::ValidateSpirv(words), "");
    const std::string text = ::Test::DisassembleSpirv(words);
    EXPECT_NE(text.find("WorkgroupMemoryExplicitLayoutKHR"), std::string::npos);
    EXPECT_NE(text.find("Aliased"), std::string::npos);
}

TEST_F(SharedMemoryTest, SharedMemoryOutsideComputeIsAReport) {
    info.shared_types = static_cast<u32>(Type::U32);
    info.stage = Shader::HwStage::Vertex;
    EXPECT_EQ(ReportOf([&] {
                  // Creating the context is enough to raise the report; no instruction is needed.
                  Shader::Backend::SPIRV::EmitContext ctx{profile, runtime, info, bindings};
              }),
              "Assertion Failed!\nShared memory in the vs stage");
}

} // namespace
} // namespace Test::IR
