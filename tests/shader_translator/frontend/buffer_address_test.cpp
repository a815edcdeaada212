// Buffer-address expressions: what the describer makes of hand-built programs, the interval
// rules of the evaluation, and random small trees whose every concrete value over a small
// vertex range must fall inside the evaluated interval.

#include "../ir/ir_fixture.h"
#include "shader_translator/frontend/buffer_address.h"
#include <gtest/gtest.h>
#include <optional>
#include <random>

namespace {

using namespace Shader::IR;
using Shader::BufferAccess;
using Shader::BufferAddressContext;
using Shader::BufferAddressExpr;
using Shader::BufferAddressNode;
using Shader::BufferAddressNodeKind;
using Shader::ValueRange;
using Kind = Shader::BufferAddressNodeKind;

/// Words of the fake buffers: binding b, dword i holds (i * 7 + b * 3) % 31; 128 dwords each.
constexpr u32 WordsPerBuffer = 128;
// Values stay below 31, so each dword has data only in its low byte and its bytes 1 to 3 read as
// zero. The contents rise and wrap instead of growing with the index: Word(2, 3) is 27 and Word(2,
// 4) is 34 % 31 = 3, so the smallest and largest value of a span of addresses need not sit at its
// ends.
u32 Word(u32 binding, u64 dword) {
    return static_cast<u32>((dword * 7 + binding * 3) % 31);
}
// Stands in for guest memory as the evaluation's reader. It refuses a read that passes the 512
// bytes of a buffer or crosses a dword, for example offset 3 with size 2 (3 + 2 > 4), and then
// leaves out untouched.
bool ReadFake(u32 binding, u64 offset, u32 size, u32& out) {
    if (offset + size > WordsPerBuffer * 4 || (offset % 4) + size > 4) {
        return false;
    }
    const u32 word = Word(binding, offset / 4);
    const u32 shift = static_cast<u32>(offset % 4) * 8;
    // Size 4 has its own mask because 1u << 32 is undefined; size 1 gives 0xFF and size 2 gives
    // 0xFFFF.
    out = (word >> shift) & (size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1);
    return true;
}

// Holds the program and resource list that Describe reads. A test appends instructions to block
// through emitters, describes the whole program once, and evaluates the returned expressions
// against the fake buffers.
class BufferAddressTest : public Test::IR::IrTest {
public:
    BufferAddressTest() {
        // Bindings 0 to 3 exist, each a default resource; a test that needs a written or flat one
        // changes its entry before calling Describe.
        for (int i = 0; i < 4; ++i) {
            info.buffers.push_back(Shader::BufferResource{});
        }
        block = NewBlock();
    }

    // Appends at the end of the current block, so instructions land in the order of the calls even
    // when several emitters are in use. An emitter taken before block was replaced still points at
    // the old block and must be taken again.
    IREmitter Emitter() { return IREmitter{*block, block->end()}; }
    U32 Vertex() { return Emitter().GetAttributeU32(Attribute::VertexId); }
    // The address counts dwords, not bytes; Run multiplies it by 4 for the same reason.
    U32 LoadAt(u32 binding, const U32& address) {
        return U32{Emitter().LoadBufferU32(1, Emitter().Imm32(binding), address, {})};
    }

    std::vector<BufferAddressExpr> Describe(std::string* error = nullptr) {
        return Shader::DescribeBufferAddress(program, info, error);
    }

    // Both ends are inclusive: Context(0, 9) covers ten vertices. User data and instance keep
    // their defaults, so a test whose expression uses them has to set them on the result.
    static BufferAddressContext Context(u64 first, u64 last) {
        BufferAddressContext context;
        context.first_vertex = first;
        context.last_vertex = last;
        context.reader = ReadFake;
        return context;
    }

    // Has to be replaced whenever the pools are released and the program's block list is cleared,
    // before the next call of Emitter.
    Block* block;
};

TEST_F(BufferAddressTest, ScaledVertexIndexGivesItsNodesInOrderAndTheInterval) {
    IREmitter ir = Emitter();
    const U32 address = U32{ir.IAdd(ir.IMul(Vertex(), ir.Imm32(5u)), ir.Imm32(2u))};
    ir.LoadBufferU32(4, ir.Imm32(1u), address, {});

    const auto exprs = Describe();
    ASSERT_EQ(exprs.size(), 1u);
    const BufferAddressExpr& expr = exprs[0];
    EXPECT_EQ(expr.binding, 1u);
    ASSERT_EQ(expr.nodes.size(), 5u);
    // Operands come before the node that uses them: the vertex index is node 0, the constant 5
    // node 1, their product node 2, the constant 2 node 3 and the sum node 4.
    const Kind kinds[] = {Kind::VertexId, Kind::Constant, Kind::Mul, Kind::Constant, Kind::Add};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(expr.nodes[i].kind, kinds[i]) << i;
    }
    EXPECT_EQ(expr.nodes[1].value, 5u);
    EXPECT_EQ(expr.nodes[3].value, 2u);
    // For arithmetic nodes a and b are positions in the node list, not values, so the product
    // names nodes 0 and 1.
    EXPECT_EQ(expr.nodes[2].a, 0);
    EXPECT_EQ(expr.nodes[2].b, 1);
    EXPECT_EQ(expr.nodes[4].a, 2);
    EXPECT_EQ(expr.nodes[4].b, 3);
    ASSERT_EQ(expr.accesses.size(), 1u);
    EXPECT_EQ(expr.accesses[0].root, 4);
    // One element is a 4-byte dword and the access reads four of them, hence 16 bytes in all.
    // Neither number is part of the address expression that root names.
    EXPECT_EQ(expr.accesses[0].element_size, 4);
    EXPECT_EQ(expr.accesses[0].size, 16);

    ValueRange range;
    expr.Evaluate(Context(0, 9), expr.accesses[0].root, range);
    ASSERT_TRUE(range.determinate);
    // Vertex 0 gives 0 * 5 + 2 = 2 and vertex 9 gives 9 * 5 + 2 = 47.
    EXPECT_EQ(range.lo, 2u);
    EXPECT_EQ(range.hi, 47u);
}

TEST_F(BufferAddressTest, LoadedIndicesBecomeLoadNodesOfTheirComponent) {
    IREmitter ir = Emitter();
    // An index read from component 2 of a four-dword load of buffer 2, then a byte load.
    const Value quad = ir.LoadBufferU32(4, ir.Imm32(2u), Vertex(), {});
    const U32 index = U32{ir.CompositeExtract(quad, 2)};
    // A constant buffer read counts as an access just as LoadBufferU32 does, and here its index is
    // itself a loaded value.
    ir.ReadConstBuffer(ir.Imm32(0u), index);
    const U8 byte = ir.LoadBufferU8(ir.Imm32(3u), ir.Imm32(5u), {});
    ir.ReadConstBuffer(ir.Imm32(1u), U32{ir.UConvert(32, byte)});

    const auto exprs = Describe();
    // 0 and 1, and the inner loads' own buffers 2 and 3.
    ASSERT_EQ(exprs.size(), 4u);
    // Expressions come back sorted by binding, although the program touches the buffers in the
    // order 2, 0, 3, 1.
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(exprs[i].binding, i);
    }

    const BufferAddressExpr& by_quad = exprs[0];
    ASSERT_EQ(by_quad.nodes.size(), 2u);
    // In a load node a names the address node, b is the component and value the binding. Both are
    // 2 here; the byte load below, with binding 3, is what tells them apart. Scale is the number
    // of bytes per address step and width the number of bytes read.
    const BufferAddressNode& load = by_quad.nodes[1];
    EXPECT_EQ(load.kind, Kind::Load);
    EXPECT_EQ(load.b, 2);
    EXPECT_EQ(load.scale, 4);
    EXPECT_EQ(load.width, 4);
    EXPECT_EQ(load.value, 2u);
    // The address counts dwords, the component adds 8 bytes: vertices 0 to 2 read dwords 2 to 4.
    ValueRange range;
    by_quad.Evaluate(Context(0, 2), 1, range);
    ASSERT_TRUE(range.determinate);
    // These are 20, 27 and 3, so the minimum belongs to the last vertex. Evaluating just the two
    // ends of the address range would give 3 to 20 and miss the 27.
    const u32 words[] = {Word(2, 2), Word(2, 3), Word(2, 4)};
    EXPECT_EQ(range.lo, *std::min_element(std::begin(words), std::end(words)));
    EXPECT_EQ(range.hi, *std::max_element(std::begin(words), std::end(words)));

    const BufferAddressExpr& by_byte = exprs[1];
    ASSERT_EQ(by_byte.nodes.size(), 2u);
    // A byte load counts its address in bytes, so the constant 5 means byte 5 and not dword 5. The
    // widening to 32 bits adds no node of its own, which is why the list still has two.
    EXPECT_EQ(by_byte.nodes[1].scale, 1);
    EXPECT_EQ(by_byte.nodes[1].value, 3u);
    by_byte.Evaluate(Context(0, 0), 1, range);
    u32 expected = 0;
    // Byte 5 is the second byte of dword 1 of buffer 3. That dword holds (7 + 9) % 31 = 16, so the
    // byte is 0.
    ASSERT_TRUE(ReadFake(3, 5, 1, expected));
    EXPECT_TRUE(range.IsSingle());
    EXPECT_EQ(range.lo, expected);
}

TEST_F(BufferAddressTest, FailedBufferIsDroppedWithItsFirstReasonAndLaterAccessesSkipped) {
    IREmitter ir = Emitter();
    // Buffer 2 is the one that must survive: a failure is kept to its own buffer and does not
    // discard the others.
    ir.LoadBufferU32(1, ir.Imm32(2u), Vertex(), {});
    ir.LoadBufferU32(1, ir.Imm32(1u), Vertex(), {});
    // The extract's offset comes from a user data register instead of an immediate, and that alone
    // is enough for the describer to call the position varying.
    const U32 varying = ir.GetUserData(ScalarReg{4});
    ir.LoadBufferU32(1, ir.Imm32(1u), ir.BitFieldExtract(Vertex(), varying, ir.Imm32(4u), false),
                     {});
    // This address could be described, as could the first one of buffer 1, but one failed access
    // drops the whole buffer. A partial list would leave out reads the shader really makes.
    ir.LoadBufferU32(1, ir.Imm32(1u), Vertex(), {});
    // A second failure of another buffer keeps the first text.
    ir.LoadBufferU32(1, ir.Imm32(3u), U32{ir.BitwiseXor(Vertex(), ir.Imm32(1u))}, {});

    std::string error;
    const auto exprs = Describe(&error);
    EXPECT_EQ(error, "buffer 1: bitfield extract at a varying position");
    ASSERT_EQ(exprs.size(), 1u);
    EXPECT_EQ(exprs[0].binding, 2u);
}

TEST_F(BufferAddressTest, ReasonsNameWhatCouldNotBeFollowed) {
    struct Case {
        const char* expected;
        // The builder gets the fixture as well as the emitter, so that it can call Vertex; that
        // helper appends to the same block, ahead of the load that uses its result.
        std::function<void(IREmitter&, BufferAddressTest&)> build;
    };
    const Case cases[] = {
        {"buffer 0: attribute PrimitiveId",
         [](IREmitter& ir, BufferAddressTest&) {
             ir.LoadBufferU32(1, ir.Imm32(0u), ir.GetAttributeU32(Attribute::PrimitiveId), {});
         }},
        {"buffer 0: opcode BitwiseXor32",
         [](IREmitter& ir, BufferAddressTest& t) {
             ir.LoadBufferU32(1, ir.Imm32(0u), U32{ir.BitwiseXor(t.Vertex(), ir.Imm32(1u))}, {});
         }},
        {"buffer 0: component outside its load",
         [](IREmitter& ir, BufferAddressTest& t) {
             // Element 2 of a two-dword load: 12 bytes of an 8-byte load.
             const Value pair = ir.LoadBufferU32(2, ir.Imm32(1u), t.Vertex(), {});
             const U32 extract = ir.Inst<U32>(Opcode::CompositeExtractU32x2, pair, ir.Imm32(2u));
             ir.LoadBufferU32(1, ir.Imm32(0u), extract, {});
         }},
        {"buffer 0: value from UnpackUint2x32",
         [](IREmitter& ir, BufferAddressTest&) {
             // The extract below takes its component from the unpacking instruction and not
             // straight from a buffer load, so there is no load node it could become.
             const U64 wide = ir.LoadBufferU64(ir.Imm32(1u), ir.Imm32(0u), {});
             const Value parts = ir.Inst(Opcode::UnpackUint2x32, wide);
             ir.LoadBufferU32(1, ir.Imm32(0u), U32{ir.CompositeExtract(parts, 0)}, {});
         }},
        {"buffer 0: conversion of an immediate",
         [](IREmitter& ir, BufferAddressTest&) {
             ir.LoadBufferU32(1, ir.Imm32(0u), U32{ir.UConvert(32, ir.Imm16(3))}, {});
         }},
    };
    for (const Case& c : cases) {
        // Releasing the pools ends the life of the previous case's instructions, so the block list
        // is cleared and a new block made before a new emitter is taken. Info is left alone, as no
        // case changes it.
        pools.ReleaseContents();
        program.blocks.clear();
        block = NewBlock();
        IREmitter ir = Emitter();
        c.build(ir, *this);
        std::string error;
        const auto exprs = Describe(&error);
        // Cases that load from buffer 1 on the way may still return an expression for it. Only
        // binding 0 must be gone, and since the result is sorted by binding, looking at the first
        // entry is enough.
        EXPECT_TRUE(exprs.empty() || exprs[0].binding != 0) << c.expected;
        EXPECT_EQ(error, c.expected);
    }
}

TEST_F(BufferAddressTest, OnlyPlainUnwrittenBuffersAtImmediateBindingsAreLookedAt) {
    info.buffers[1].is_written = 1;
    info.buffers[2].buffer_type = Shader::BufferType::Flatbuf;
    IREmitter ir = Emitter();
    // Six bindings over four resources: 1 is written, 2 is a flat buffer, and 4 and 5 have no
    // resource, which leaves 0 and 3.
    for (u32 binding = 0; binding < 6; ++binding) {
        ir.LoadBufferU32(1, ir.Imm32(binding), Vertex(), {});
    }
    // The binding itself is user data here, so the access belongs to no known buffer and is passed
    // over.
    ir.LoadBufferU32(1, ir.GetUserData(ScalarReg{0}), Vertex(), {});
    // A 64-bit load is no access of its own.
    ir.LoadBufferU64(ir.Imm32(0u), U32{ir.BitwiseXor(Vertex(), ir.Imm32(1u))}, {});

    std::string error;
    const auto exprs = Describe(&error);
    // Being skipped is not a failure: neither the ineligible bindings nor the 64-bit load with an
    // exclusive-or in its address may leave a reason behind.
    EXPECT_EQ(error, "");
    ASSERT_EQ(exprs.size(), 2u);
    EXPECT_EQ(exprs[0].binding, 0u);
    EXPECT_EQ(exprs[1].binding, 3u);
}

TEST_F(BufferAddressTest, SixtyFifthNodeOfABufferIsTooDeep) {
    IREmitter ir = Emitter();
    // Twelve accesses of five nodes each fill sixty nodes; the thirteenth needs five more.
    for (int i = 0; i < 13; ++i) {
        // Each pass emits new instructions, and equal addresses of separate accesses do not share
        // nodes, so every access costs its full five: 13 * 5 = 65.
        const U32 address = U32{ir.IAdd(ir.IMul(Vertex(), ir.Imm32(5u)), ir.Imm32(2u))};
        ir.LoadBufferU32(1, ir.Imm32(0u), address, {});
    }
    std::string error;
    EXPECT_TRUE(Describe(&error).empty());
    EXPECT_EQ(error, "buffer 0: expression too deep");

    pools.ReleaseContents();
    program.blocks.clear();
    block = NewBlock();
    // The emitter from the first half points at the released block and has to be replaced along
    // with it.
    ir = Emitter();
    for (int i = 0; i < 12; ++i) {
        const U32 address = U32{ir.IAdd(ir.IMul(Vertex(), ir.Imm32(5u)), ir.Imm32(2u))};
        ir.LoadBufferU32(1, ir.Imm32(0u), address, {});
    }
    ir.LoadBufferU32(1, ir.Imm32(0u), ir.IAdd(Vertex(), ir.Imm32(1u)), {});
    ir.LoadBufferU32(1, ir.Imm32(0u), Vertex(), {});
    // The string still holds the reason from the first half, which would make the check below fail
    // on old text.
    error.clear();
    const auto exprs = Describe(&error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(exprs.size(), 1u);
    // Twelve accesses of five nodes, one of three and one of a single node: 60 + 3 + 1 = 64,
    // exactly the limit, spread over 14 accesses.
    EXPECT_EQ(exprs[0].nodes.size(), 64u);
    EXPECT_EQ(exprs[0].accesses.size(), 14u);
}

// An empty expected means the result has to be indeterminate. The nodes refer to each other by
// position, so inserting one into a case shifts the operands of those after it.
struct EvalCase {
    const char* name;
    std::vector<BufferAddressNode> nodes; ///< the last node is evaluated
    std::optional<std::pair<u64, u64>> expected;
};

// The braces fill the node in the order kind, a, b, scale, width, value; a constant uses only the
// last.
BufferAddressNode Leaf(u32 value) {
    return {Kind::Constant, 0, 0, 0, 0, value};
}
BufferAddressNode Vertices() {
    return {Kind::VertexId, 0, 0, 0, 0, 0};
}
// Value matters for the bitfield extract, which packs the offset into the low byte and the count
// above it: 4 + 256 * 8 means eight bits from bit 4, turning 0xABCD into 0xBC.
BufferAddressNode Op(Kind kind, u8 a, u8 b, u32 value = 0) {
    return {kind, a, b, 0, 0, value};
}

// Results are bounds, not exact sets. Or-ing 8 into [0, 5] can reach 13 at most, yet the rule
// gives 15, the top of the bits involved. A rule answers indeterminate where the result could
// leave 32 bits, as with 0xFFFFFFFF plus a vertex index, instead of returning a wrapped interval.
TEST(BufferAddressEvaluate, IntervalRules) {
    // The vertex range is 3 to 9 throughout; user data {7, 0xFFFFFFFF}.
    const std::vector<EvalCase> cases = {
        {"shift left by a range", {Vertices(), Vertices(), Op(Kind::ShiftLeft, 0, 1)}, {}},
        {"shift left by 32", {Vertices(), Leaf(32), Op(Kind::ShiftLeft, 0, 1)}, {}},
        {"shift left past 32 bits", {Leaf(0x40000000), Leaf(2), Op(Kind::ShiftLeft, 0, 1)}, {}},
        {"shift left", {Vertices(), Leaf(4), Op(Kind::ShiftLeft, 0, 1)}, {{48, 144}}},
        {"shift right", {Vertices(), Leaf(1), Op(Kind::ShiftRight, 0, 1)}, {{1, 4}}},
        {"shift right by a range", {Vertices(), Vertices(), Op(Kind::ShiftRight, 0, 1)}, {}},
        // [3, 9] - [3, 4]: never negative, but the rule looks at the ends only.
        {"sub with a.lo below b.hi",
         {Vertices(), Leaf(4), Op(Kind::UMin, 0, 1), Op(Kind::Sub, 0, 2)},
         {}},
        {"sub", {Vertices(), Leaf(3), Op(Kind::Sub, 0, 1)}, {{0, 6}}},
        {"or of a range and a value",
         {Vertices(), Leaf(5), Op(Kind::And, 0, 1), Leaf(8), Op(Kind::Or, 2, 3)},
         {{8, 15}}},
        {"or of values", {Leaf(5), Leaf(8), Op(Kind::Or, 0, 1)}, {{13, 13}}},
        {"and of a range", {Vertices(), Leaf(6), Op(Kind::And, 0, 1)}, {{0, 6}}},
        {"and of values", {Leaf(13), Leaf(6), Op(Kind::And, 0, 1)}, {{4, 4}}},
        {"mul overflow", {Leaf(0x10000), Leaf(0x10000), Op(Kind::Mul, 0, 1)}, {}},
        {"mul by zero", {Leaf(0), Leaf(0xFFFFFFFF), Op(Kind::Mul, 0, 1)}, {{0, 0}}},
        {"add past 32 bits", {Leaf(0xFFFFFFFF), Vertices(), Op(Kind::Add, 0, 1)}, {}},
        {"umin", {Vertices(), Leaf(5), Op(Kind::UMin, 0, 1)}, {{3, 5}}},
        {"umax", {Vertices(), Leaf(5), Op(Kind::UMax, 0, 1)}, {{5, 9}}},
        {"user data", {{Kind::UserData, 0, 0, 0, 0, 0}}, {{7, 7}}},
        {"user data past the count", {{Kind::UserData, 0, 0, 0, 0, 2}}, {}},
        {"bitfield of a value",
         {Leaf(0xABCD), Op(Kind::BitfieldExtract, 0, 0, 4 + 256 * 8)},
         {{0xBC, 0xBC}}},
        {"bitfield of a range",
         {Vertices(), Op(Kind::BitfieldExtract, 0, 0, 1 + 256 * 2)},
         {{0, 3}}},
        {"bitfield of 32 bits",
         {Vertices(), Op(Kind::BitfieldExtract, 0, 0, 256 * 32)},
         {{0, 0xFFFFFFFF}}},
        // Dwords 4 to 10 of buffer 2: 3, 10, 17, 24, 0, 7, 14.
        {"load over the vertices", {Vertices(), {Kind::Load, 0, 1, 4, 4, 2}}, {{0, 24}}},
        // [0, 63] + [3, 4]: 65 addresses, the most one load node reads.
        {"load over 65 addresses",
         {Vertices(),
          Op(Kind::BitfieldExtract, 0, 0, 256 * 6),
          Leaf(4),
          Op(Kind::UMin, 0, 2),
          Op(Kind::Add, 1, 3),
          {Kind::Load, 4, 0, 4, 4, 0}},
         {{0, 30}}},
        {"load over 66 addresses",
         {Vertices(),
          Op(Kind::BitfieldExtract, 0, 0, 256 * 6),
          Leaf(5),
          Op(Kind::UMin, 0, 2),
          Op(Kind::Add, 1, 3),
          {Kind::Load, 4, 0, 4, 4, 0}},
         {}},
        {"load that fails to read", {Leaf(200), {Kind::Load, 0, 0, 4, 4, 0}}, {}},
    };
    // Register 0 evaluates to 7; register 2 is one past these two entries and must come out
    // indeterminate.
    const u32 user_data[] = {7, 0xFFFFFFFF};
    for (const EvalCase& c : cases) {
        BufferAddressExpr expr;
        expr.nodes = c.nodes;
        BufferAddressContext context;
        context.first_vertex = 3;
        context.last_vertex = 9;
        context.user_data = user_data;
        context.reader = ReadFake;
        ValueRange range;
        expr.Evaluate(context, static_cast<u32>(c.nodes.size() - 1), range);
        ASSERT_EQ(range.determinate, c.expected.has_value()) << c.name;
        if (c.expected) {
            // The load over 65 addresses reads dwords 3 to 67. As 7 and 31 share no factor, any 31
            // dwords in a row hold each value from 0 to 30 once, hence the expected {0, 30}.
            EXPECT_EQ(range.lo, c.expected->first) << c.name;
            EXPECT_EQ(range.hi, c.expected->second) << c.name;
        }
    }
}

TEST(BufferAddressEvaluate, NodesOutsideTheListOrAfterTheirUserAreIndeterminate) {
    BufferAddressExpr expr;
    // Node 0 uses node 1, which comes after it, and node 2 names itself as an operand. Accepting
    // only operands that come earlier keeps the evaluation from going round in circles. Position 3
    // is past the end of the list.
    expr.nodes = {Op(Kind::Add, 1, 1), Leaf(1), Op(Kind::Add, 1, 2)};
    for (const u32 node : {0u, 2u, 3u}) {
        // Starts out determinate, so the check passes only if Evaluate overwrites the result and
        // does not merely return early.
        ValueRange range = ValueRange::Single(5);
        expr.Evaluate(BufferAddressContext{}, node, range);
        EXPECT_FALSE(range.determinate) << node;
    }
}

/// Random small trees over small ranges: every value the IR computes for a vertex of the
/// range lies in the evaluated interval.
class RandomTrees : public BufferAddressTest {
protected:
    // Builds a random expression at the end of the block and returns its root. Depth is an upper
    // bound, because the four leaf kinds can be picked at any level. Operands are emitted by the
    // recursive calls before the operation that takes them, so definitions precede uses. C++
    // leaves the order in which two operand calls run open, so the same seed may build different
    // trees under different compilers.
    U32 Tree(int depth) {
        IREmitter ir = Emitter();
        const int leaf_kinds = 4;
        const int pick = depth == 0 ? Pick(leaf_kinds) : Pick(leaf_kinds + 11);
        switch (pick) {
        case 0:
            return Vertex();
        case 1:
            return ir.Imm32(Pick(10));
        case 2:
            // Only registers 0 and 1, because Run indexes the two-entry user_data with the
            // register number.
            return ir.GetUserData(static_cast<ScalarReg>(Pick(2)));
        case 3:
            return ir.GetAttributeU32(Attribute::InstanceId);
        case 4:
            // Inner loads use buffers 1 and 2 only. Buffer 0 is kept for the one access the test
            // adds around the root, which is why its expression has exactly one access.
            return LoadAt(1 + Pick(2), Tree(depth - 1));
        case 5:
            return ir.IAdd(Tree(depth - 1), Tree(depth - 1));
        case 6:
            return ir.ISub(Tree(depth - 1), Tree(depth - 1));
        case 7:
            return ir.IMul(Tree(depth - 1), Tree(depth - 1));
        case 8:
            // About half of the amounts are immediates from 0 to 3; the rest are leaves, which may
            // be the vertex index, so shifts by a varying amount get tried too.
            return ir.ShiftLeftLogical(Tree(depth - 1), Pick(2) ? ir.Imm32(Pick(4)) : Tree(0));
        case 9:
            return ir.ShiftRightLogical(Tree(depth - 1), Pick(2) ? ir.Imm32(Pick(4)) : Tree(0));
        case 10:
            return ir.BitwiseAnd(Tree(depth - 1), Tree(depth - 1));
        case 11:
            return ir.BitwiseOr(Tree(depth - 1), Tree(depth - 1));
        case 12:
            return ir.UMin(Tree(depth - 1), Tree(depth - 1));
        case 13:
            return ir.UMax(Tree(depth - 1), Tree(depth - 1));
        default:
            // The count is 1 to 5, never 0 or 32, so the mask that Run builds with 1u << count
            // stays defined.
            return ir.BitFieldExtract(Tree(depth - 1), ir.Imm32(Pick(4)), ir.Imm32(1 + Pick(5)),
                                      false);
        }
    }

    /// The 32-bit value of an IR value for one vertex; nullopt for a read outside the fakes.
    std::optional<u32> Run(const Value& value, u32 vertex) {
        // Ends the recursion at constants, and also covers a tree whose root is nothing but an
        // immediate.
        if (value.IsImmediate()) {
            return value.U32();
        }
        const Inst& inst = *value.GetInst();
        const auto arg = [&](u32 i) { return Run(inst.Arg(i), vertex); };
        // These three opcodes are handled before the operands are run, because their first
        // argument is an attribute, a register or a binding and not a number to compute.
        switch (inst.GetOpcode()) {
        case Opcode::GetAttributeU32:
            // Tree emits just two attributes, so whatever is not the vertex index is the instance
            // index.
            return inst.Arg(0).GetAttribute() == Attribute::VertexId ? vertex : instance;
        case Opcode::GetUserData:
            return user_data[static_cast<u32>(inst.Arg(0).GetScalarReg())];
        case Opcode::LoadBufferU32: {
            const auto address = arg(1);
            u32 out = 0;
            // Widened before the multiplication: a dword address of 0x40000000 times 4 would wrap
            // to 0 in 32 bits and read the start of the buffer instead of failing.
            if (!address || !ReadFake(inst.Arg(0).U32(), u64{*address} * 4, 4, out)) {
                return std::nullopt;
            }
            return out;
        }
        default:
            break;
        }
        const auto a = arg(0);
        const auto b = arg(1);
        if (!a || !b) {
            return std::nullopt;
        }
        switch (inst.GetOpcode()) {
        case Opcode::IAdd32:
            // Sums, differences and products wrap modulo 2^32. If the evaluation missed an
            // overflow, the wrapped value would fall outside its interval and fail the trial.
            return *a + *b;
        case Opcode::ISub32:
            return *a - *b;
        case Opcode::IMul32:
            return *a * *b;
        case Opcode::ShiftLeftLogical32:
            // Shifting a u32 by 32 or more is undefined in C++, so such amounts give 0 here. The
            // amounts Tree produces stay below 20, the range of the user data.
            return *b < 32 ? *a << *b : 0;
        case Opcode::ShiftRightLogical32:
            return *b < 32 ? *a >> *b : 0;
        case Opcode::BitwiseAnd32:
            return *a & *b;
        case Opcode::BitwiseOr32:
            return *a | *b;
        case Opcode::UMin32:
            return std::min(*a, *b);
        case Opcode::UMax32:
            return std::max(*a, *b);
        case Opcode::BitFieldUExtract: {
            // The first two operands were run above; the count is a third argument, which Tree
            // always makes an immediate.
            const u32 count = inst.Arg(2).U32();
            return (*a >> *b) & ((1u << count) - 1);
        }
        default:
            // An operation added to Tree needs its case here too; without one the test fails and
            // names the opcode.
            ADD_FAILURE() << NameOf(inst.GetOpcode());
            return std::nullopt;
        }
    }

    // Gives 0 to n - 1, so n must be at least 1. The engine's sequence is fixed by the standard
    // but the distribution's algorithm is not, so a trial number repeats only with the same
    // standard library.
    u32 Pick(u32 n) { return std::uniform_int_distribution<u32>{0, n - 1}(rng); }

    std::mt19937 rng{20261219};
    u32 user_data[2] = {};
    u32 instance = 0;
};

TEST_F(RandomTrees, EveryConcreteValueLiesInsideTheInterval) {
    int determinate = 0;
    const int trials = 3000;
    for (int trial = 0; trial < trials; ++trial) {
        pools.ReleaseContents();
        program.blocks.clear();
        block = NewBlock();
        user_data[0] = Pick(20);
        user_data[1] = Pick(20);
        instance = Pick(3);
        const U32 root = Tree(1 + Pick(3));
        Emitter().LoadBufferU32(1, Emitter().Imm32(0u), root, {});

        const auto exprs = Describe();
        // Every operation Tree emits has to be describable. A tree of depth 3 has at most 15
        // nodes, far below the limit of 64, so buffer 0 can never be dropped as too deep.
        ASSERT_FALSE(exprs.empty());
        const BufferAddressExpr& expr = exprs[0];
        ASSERT_EQ(expr.binding, 0u);
        ASSERT_EQ(expr.accesses.size(), 1u);

        BufferAddressContext context = Context(Pick(5), 0);
        // Set afterwards because it depends on the random first vertex; the range covers one to
        // seven vertices.
        context.last_vertex = context.first_vertex + Pick(7);
        context.user_data = user_data;
        context.instance = instance;
        ValueRange range;
        expr.Evaluate(context, expr.accesses[0].root, range);
        // An indeterminate result claims nothing, so there is nothing to compare. Such trials are
        // only left out of the count.
        if (!range.determinate) {
            continue;
        }
        ++determinate;
        for (u64 vertex = context.first_vertex; vertex <= context.last_vertex; ++vertex) {
            const auto value = Run(root, static_cast<u32>(vertex));
            // A determinate interval through a load means that every address in the inner interval
            // could be read, so the read for a single vertex inside it must succeed as well.
            ASSERT_TRUE(value.has_value()) << "trial " << trial << " vertex " << vertex;
            ASSERT_GE(*value, range.lo) << "trial " << trial << " vertex " << vertex;
            ASSERT_LE(*value, range.hi) << "trial " << trial << " vertex " << vertex;
        }
    }
    // The trees must mostly be bounded, or the check above proves little.
    EXPECT_GT(determinate, trials / 3);
}

} // namespace
