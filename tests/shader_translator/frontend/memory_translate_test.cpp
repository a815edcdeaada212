/*
 * Encodes single buffer and image memory instructions, runs them through the translator and checks
 * the IR that comes out. The expected results take three forms: operand text from Describe,
 * register results from VectorWrites, and bit fields unpacked from an instruction's flags. Find
 * returns a matching instruction by opcode, so most checks use a fresh harness to keep earlier
 * translations out of the result. Refusals also come in two kinds: an assertion, which reaches the
 * test as an exception while a ThrowOnAssertScope is alive, and the quieter translation_failed
 * flag for opcodes the translator does not handle.
 */
#include "common/throw_scope.h"
#include "gcn_encode.h"
#include "translator_harness.h"
#include <gtest/gtest.h>

namespace Shader::Gcn {
namespace {

using namespace Shader::Test;

// The translator packs the addressing and format bits into the instruction's flags; viewing the
// low 32 bits as the raw member gives access to the named fields.
IR::BufferInstInfo BufferInfoOf(const IR::Inst& inst) {
    return IR::BufferInstInfo{.raw = static_cast<u32>(inst.Flags())};
}
IR::ImageInstInfo ImageInfoOf(const IR::Inst& inst) {
    return IR::ImageInstInfo{.raw = static_cast<u32>(inst.Flags())};
}

// The address operand is (index, offset, soffset). Enabled parts take consecutive registers from
// vaddr, index first, and a disabled part becomes 0. With vaddr = 1 and both enabled, the index is
// v1 and the offset v2; with offen alone the offset moves down to v1.
TEST(BufferTranslateTest, AddressComesFromTheEnabledRegisters) {
    struct Case {
        bool idxen, offen;
        const char* address;
    };
    const Case cases[] = {
        {true, true, "CompositeConstructU32x3(v1, v2, s3)"},
        {false, true, "CompositeConstructU32x3(0, v1, s3)"},
        {true, false, "CompositeConstructU32x3(v1, 0, s3)"},
        {false, false, "CompositeConstructU32x3(0, 0, s3)"},
    };
    for (const Case& c : cases) {
        TranslatorHarness h;
        // srsrc counts groups of four scalar registers, so 2 means s8 to s11, while soffset = 3
        // names s3 directly. The immediate 4095, the largest a 12-bit field holds, must not be
        // folded into the address operand: it travels in inst_offset.
        h.TranslateAll(Mubuf("BUFFER_LOAD_DWORD", {.offset = 4095,
                                                   .offen = c.offen,
                                                   .idxen = c.idxen,
                                                   .glc = true,
                                                   .slc = true,
                                                   .vaddr = 1,
                                                   .vdata = 7,
                                                   .srsrc = 2,
                                                   .soffset = 3}));
        const IR::Inst* load = h.Find(IR::Opcode::LoadBufferU32);
        ASSERT_NE(load, nullptr) << h.Text();
        EXPECT_EQ(Describe(load->Arg(0)), "CompositeConstructU32x4(s8, s9, s10, s11)");
        EXPECT_EQ(Describe(load->Arg(1)), c.address);
        const IR::BufferInstInfo info = BufferInfoOf(*load);
        EXPECT_EQ(info.index_enable, c.idxen);
        EXPECT_EQ(info.offset_enable, c.offen);
        EXPECT_EQ(info.inst_offset, 4095u);
        EXPECT_TRUE(info.glc && info.slc);
        EXPECT_FALSE(info.is_format);
        EXPECT_EQ(VectorWrites(*h.block).at(7),
                  "LoadBufferU32(CompositeConstructU32x4(s8, s9, s10, s11), " +
                      std::string{c.address} + ")");
    }
}

// A format load yields a four-component vector from which each destination register extracts one
// component. XYZ at vdata = 4 therefore writes exactly v4, v5 and v6.
TEST(BufferTranslateTest, FormatsWidthsAndComponents) {
    TranslatorHarness typed;
    typed.TranslateAll(Mtbuf("TBUFFER_LOAD_FORMAT_XYZ", {.vdata = 4, .dfmt = 14, .nfmt = 7}));
    const IR::Inst* load = typed.Find(IR::Opcode::LoadBufferFormatF32);
    ASSERT_NE(load, nullptr);
    EXPECT_TRUE(BufferInfoOf(*load).is_format);
    EXPECT_EQ(BufferInfoOf(*load).data_format, 14u);
    EXPECT_EQ(BufferInfoOf(*load).number_format, 7u);
    const auto writes = VectorWrites(*typed.block);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_NE(writes.at(6).find("CompositeExtractF32x4(LoadBufferFormatF32"), std::string::npos);

    // The untyped instruction has no format fields of its own, so is_format is set while
    // data_format stays 0.
    TranslatorHarness format;
    format.TranslateAll(Mubuf("BUFFER_LOAD_FORMAT_X", {.vdata = 4}));
    const IR::BufferInstInfo info = BufferInfoOf(*format.Find(IR::Opcode::LoadBufferFormatF32));
    EXPECT_TRUE(info.is_format);
    EXPECT_EQ(info.data_format, 0u);

    TranslatorHarness store;
    store.TranslateAll(Mubuf("BUFFER_STORE_FORMAT_XY", {.vdata = 4}));
    const IR::Inst* stored = store.Find(IR::Opcode::StoreBufferFormatF32);
    ASSERT_NE(stored, nullptr);
    // The store operand always has four components here; the two that XY does not supply are
    // filled with 0.0.
    EXPECT_EQ(Describe(stored->Arg(2)),
              "CompositeConstructF32x4(BitCastF32U32(v4), BitCastF32U32(v5), 0.0, 0.0)");

    TranslatorHarness bytes;
    bytes.TranslateAll(Join(
        {Mubuf("BUFFER_LOAD_SBYTE", {.vdata = 1}), Mubuf("BUFFER_LOAD_USHORT", {.vdata = 2}),
         Mubuf("BUFFER_STORE_SHORT", {.vdata = 3}), Mubuf("BUFFER_LOAD_DWORDX3", {.vdata = 5})}));
    // Comparing rfind(text, 0) with 0 is a prefix test: the outermost operation must be the
    // widening one, signed for SBYTE and unsigned for USHORT. The three-dword load at v5 ends at
    // v7, hence one write there and none to v8.
    const auto narrow = VectorWrites(*bytes.block);
    EXPECT_EQ(narrow.at(1).rfind("ConvertS32S8(LoadBufferU8", 0), 0u) << narrow.at(1);
    EXPECT_EQ(narrow.at(2).rfind("ConvertU32U16(LoadBufferU16", 0), 0u) << narrow.at(2);
    EXPECT_EQ(Describe(bytes.Find(IR::Opcode::StoreBufferU16)->Arg(2)), "ConvertU16U32(v3)");
    EXPECT_EQ(narrow.count(7), 1u);
    EXPECT_EQ(narrow.count(8), 0u);
}

TEST(BufferTranslateTest, Atomics) {
    TranslatorHarness add;
    add.TranslateAll(Join({Mubuf("BUFFER_ATOMIC_ADD", {.vdata = 2}),
                           Mubuf("BUFFER_ATOMIC_UMAX", {.glc = true, .vdata = 3})}));
    // An atomic returns the old memory value only with glc. The add lacks it and must leave v2
    // alone, while the maximum writes v3.
    const auto writes = VectorWrites(*add.block);
    EXPECT_EQ(writes.count(2), 0u);
    EXPECT_EQ(writes.at(3).rfind("BufferAtomicUMax32(", 0), 0u);

    // The increment carries its wrap value.
    TranslatorHarness inc;
    inc.TranslateAll(Mubuf("BUFFER_ATOMIC_INC", {.vdata = 6}));
    const IR::Inst* op = inc.Find(IR::Opcode::BufferAtomicInc32);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(Describe(op->Arg(2)), "v6");

    TranslatorHarness wide;
    // A 64-bit operand is built from two consecutive registers, the lower-numbered one first.
    wide.TranslateAll(Mubuf("BUFFER_ATOMIC_UMAX_X2", {.vdata = 6}));
    EXPECT_EQ(Describe(wide.Find(IR::Opcode::BufferAtomicUMax64)->Arg(2)),
              "PackUint2x32(CompositeConstructU32x2(v6, v7))");

    // An unhandled opcode raises no assertion: it sets the flag and emits no IR at all.
    TranslatorHarness unknown;
    unknown.TranslateAll(Mubuf("BUFFER_ATOMIC_SUB", {}));
    EXPECT_TRUE(unknown.info.translation_failed);
    EXPECT_TRUE(unknown.Ops().empty());
}

TEST(BufferTranslateTest, UnsupportedAddressingFailsTheShader) {
    // Must stay alive for the whole loop, since EXPECT_THROW relies on failed assertions becoming
    // exceptions.
    const TestCommon::ThrowOnAssertScope throws;
    // The last two cases are range checks. srsrc = 26 starts at s104, just past the last of the
    // 104 scalar registers, and four dwords from v253 would need v256. The 64-bit atomic is
    // refused for its glc; without it the same opcode translates.
    const Words refused[] = {
        Mubuf("BUFFER_LOAD_DWORD", {.addr64 = true}),
        Mubuf("BUFFER_STORE_DWORD", {.lds = true}),
        Mtbuf("TBUFFER_LOAD_FORMAT_X", {.addr64 = true}),
        Mubuf("BUFFER_ATOMIC_UMAX_X2", {.glc = true}),
        Mubuf("BUFFER_LOAD_DWORD", {.srsrc = 26}),
        Mubuf("BUFFER_LOAD_DWORDX4", {.vdata = 253}),
    };
    for (const Words& words : refused) {
        TranslatorHarness h;
        EXPECT_THROW(h.TranslateAll(words), Common::AssertFailure);
    }
}

// Results are packed: set mask bits fill consecutive registers. Mask 0b1010 selects components 1
// and 3, which land in v8 and v9, not v9 and v11. The image descriptor takes eight scalar
// registers from s4 and the sampler four from s12.
TEST(ImageTranslateTest, SampleWritesTheMaskedComponents) {
    TranslatorHarness h;
    h.TranslateAll(
        Mimg("IMAGE_SAMPLE", {.dmask = 0b1010, .vaddr = 0, .vdata = 8, .srsrc = 1, .ssamp = 3}));
    const IR::Inst* sample = h.Find(IR::Opcode::ImageSampleRaw);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(Describe(sample->Arg(1)), "CompositeConstructU32x4(s12, s13, s14, s15)");
    EXPECT_EQ(Describe(sample->Arg(0)), "ImageHandle(CompositeConstructU32x4(s4, s5, s6, s7), "
                                        "CompositeConstructU32x4(s8, s9, s10, s11))");
    EXPECT_EQ(Describe(sample->Arg(3)), "CompositeConstructF32x4(0.0, 0.0, 0.0, 0.0)");
    EXPECT_EQ(ImageInfoOf(*sample).pc, 8u);
    const auto writes = VectorWrites(*h.block);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes.at(8).find("ImageSampleRaw"), std::string::npos);
    EXPECT_EQ(writes.at(8).substr(writes.at(8).size() - 5), ", 1))");
    EXPECT_EQ(writes.at(9).substr(writes.at(9).size() - 5), ", 3))");

    TranslatorHarness compare;
    compare.TranslateAll(Mimg("IMAGE_SAMPLE_C", {.dmask = 0xF, .vdata = 4}));
    const auto compared = VectorWrites(*compare.block);
    ASSERT_EQ(compared.size(), 4u);
    // A compare sample gives one scalar result, repeated in the first and third components, with
    // the fourth a constant 1.0.
    EXPECT_EQ(compared.at(4), compared.at(6));
    EXPECT_EQ(compared.at(7), "BitCastU32F32(1.0)");
    EXPECT_TRUE(ImageInfoOf(*compare.Find(IR::Opcode::ImageSampleRaw)).is_depth);
}

// Counting GetVectorRegister gives the number of address words read. The totals fit four common
// words, six more for derivatives, and one each for an offset and a compare value: 1 + 6 + 4 = 11
// for D_O, and 1 + 1 + 4 = 6 for C_LZ_O.
TEST(ImageTranslateTest, AddressWordsFollowTheFlags) {
    struct Case {
        const char* op;
        u32 words;
        bool derivatives;
    };
    // The coarse-derivative sample reads its derivatives like the plain one.
    const Case cases[] = {{"IMAGE_SAMPLE_D_O", 11, true},
                          {"IMAGE_SAMPLE_CD", 10, true},
                          {"IMAGE_SAMPLE_L", 4, false},
                          {"IMAGE_SAMPLE_C_LZ_O", 6, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        TranslatorHarness h;
        h.TranslateAll(Mimg(c.op, {.dmask = 1, .vaddr = 10}));
        EXPECT_EQ(h.FindAll(IR::Opcode::GetVectorRegister).size(), c.words);
        const IR::Inst* sample = h.Find(IR::Opcode::ImageSampleRaw);
        ASSERT_NE(sample, nullptr);
        EXPECT_EQ(ImageInfoOf(*sample).has_derivatives, c.derivatives);
    }
}

TEST(ImageTranslateTest, GathersLoadsStoresQueriesAndAtomics) {
    TranslatorHarness gather;
    // For a gather the mask picks the one component to fetch, not the registers to write: mask 4
    // is bit 2, so gather_comp is 2, and four registers are still written.
    gather.TranslateAll(Mimg("IMAGE_GATHER4", {.dmask = 4, .vdata = 2}));
    const IR::Inst* sample = gather.Find(IR::Opcode::ImageSampleRaw);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(ImageInfoOf(*sample).gather_comp, 2u);
    EXPECT_TRUE(ImageInfoOf(*sample).is_gather);
    EXPECT_EQ(VectorWrites(*gather.block).size(), 4u);

    TranslatorHarness store;
    // Store data is packed like load results. Mask 0b0101 takes component 0 from v5 and component
    // 2 from v6, and the unselected components become 0.0.
    store.TranslateAll(Mimg("IMAGE_STORE", {.dmask = 0b0101, .vdata = 5}));
    EXPECT_EQ(Describe(store.Find(IR::Opcode::ImageWrite)->Arg(4)),
              "CompositeConstructF32x4(BitCastF32U32(v5), 0.0, BitCastF32U32(v6), 0.0)");

    TranslatorHarness mip;
    mip.TranslateAll(Mimg("IMAGE_LOAD_MIP", {.dmask = 1, .r128 = true}));
    const IR::Inst* read = mip.Find(IR::Opcode::ImageRead);
    EXPECT_TRUE(ImageInfoOf(*read).has_lod);
    // With r128 the descriptor is only four scalar registers, so the second half of the handle is
    // none.
    EXPECT_EQ(Describe(read->Arg(0)), "ImageHandle(CompositeConstructU32x4(s0, s1, s2, s3), none)");

    TranslatorHarness info;
    info.TranslateAll(Mimg("IMAGE_GET_RESINFO", {.dmask = 7, .vdata = 1}));
    EXPECT_EQ(Describe(info.Find(IR::Opcode::ImageQueryDimensions)->Arg(2)), "false");
    EXPECT_EQ(VectorWrites(*info.block).size(), 3u);

    // The exchange keeps the array and resource-size flags like every other atomic.
    TranslatorHarness swap;
    swap.TranslateAll(
        Mimg("IMAGE_ATOMIC_SWAP", {.glc = true, .da = true, .r128 = true, .vdata = 3}));
    const IR::Inst* exchange = swap.Find(IR::Opcode::ImageAtomicExchange32);
    ASSERT_NE(exchange, nullptr);
    EXPECT_TRUE(ImageInfoOf(*exchange).is_array);
    EXPECT_TRUE(ImageInfoOf(*exchange).is_r128);
    EXPECT_EQ(VectorWrites(*swap.block).count(3), 1u);

    TranslatorHarness add;
    add.TranslateAll(Mimg("IMAGE_ATOMIC_ADD", {.vdata = 3}));
    EXPECT_TRUE(VectorWrites(*add.block).empty());
}

TEST(ImageTranslateTest, RefusedShapes) {
    const TestCommon::ThrowOnAssertScope throws;
    TranslatorHarness quad;
    // srsrc = 25 starts at s100. A four-register descriptor ends at s103, the last scalar
    // register, and is accepted; the eight-register form below would run to s107.
    EXPECT_NO_THROW(quad.TranslateAll(Mimg("IMAGE_LOAD", {.r128 = true, .srsrc = 25})));
    // A gather mask must name a single component, so 3 is refused, and the compare gather refuses
    // 2 although it is a single bit. IMAGE_SAMPLE_D needs ten address words, which from v250 would
    // run past v255.
    const Words refused[] = {
        Mimg("IMAGE_LOAD", {.srsrc = 25}),
        Mimg("IMAGE_GATHER4", {.dmask = 3}),
        Mimg("IMAGE_GATHER4_C", {.dmask = 2}),
        Mimg("IMAGE_SAMPLE_D", {.vaddr = 250}),
    };
    for (const Words& words : refused) {
        TranslatorHarness h;
        EXPECT_THROW(h.TranslateAll(words), Common::AssertFailure);
    }
    // The throwing scope is still active here, so this also shows that an unhandled image opcode
    // takes the flag path and not an assertion.
    TranslatorHarness unknown;
    unknown.TranslateAll(Mimg("IMAGE_SAMPLE_C_D", {}));
    EXPECT_TRUE(unknown.info.translation_failed);
}

} // namespace
} // namespace Shader::Gcn
