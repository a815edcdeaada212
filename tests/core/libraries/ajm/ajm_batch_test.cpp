// Batch buffers: the builders' bytes, the parser's jobs and records, malformed batches and
// batches whose pointers lead to memory that cannot be read or written.

#include "core/libraries/ajm/ajm_batch.h"
#include "support/bad_pages.h"
#include <array>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace Libraries::Ajm;

// Checks the batch format from both sides: builders write chunks into host memory whose words are
// compared with literal values, and the parser turns such bytes back into jobs. A chunk starts
// with two words, the first holding the ident in bits 0 to 5 and the payload from bit 6, the
// second the size of what follows. A builder returns the address after its last chunk, or 0 when
// it refuses, and a test hands that end to the parser. The malformed cases write raw chunks
// instead, and the last test passes pointers to memory that cannot be used.
u64 Addr(const void* p) {
    return reinterpret_cast<u64>(p);
}

/// A batch buffer in host memory with helpers to read its words back.
struct Buffer {
    // Eight-byte alignment suits the 64-bit pointers that follow the 8-byte chunk headers. The
    // zero fill gives header words clean upper bits, which matters because the builders keep the
    // bits they find there.
    alignas(8) std::array<u8, 1024> bytes{};
    u64 Base() const { return Addr(bytes.data()); }
    // Copies the bytes out instead of casting the pointer, so any offset works without alignment
    // or aliasing trouble. The offset must leave four bytes inside the buffer, as there is no
    // bounds check.
    u32 Word(u64 offset) const {
        u32 w;
        std::memcpy(&w, bytes.data() + offset, 4);
        return w;
    }
    u64 Quad(u64 offset) const {
        u64 q;
        std::memcpy(&q, bytes.data() + offset, 8);
        return q;
    }
    void Put32(u64 offset, u32 value) { std::memcpy(bytes.data() + offset, &value, 4); }
    void Put64(u64 offset, u64 value) { std::memcpy(bytes.data() + offset, &value, 8); }
    // Takes the end as an address, the form in which builders return it, and passes the difference
    // on as the size. An end of 0 from a refused build would wrap to a huge size, so it must not
    // be passed here.
    std::shared_ptr<AjmBatch> Parse(u64 end) const {
        return AjmBatch::FromBatchBuffer(Base(), end - Base());
    }
};

TEST(AjmBuilders, ControlJobMasksFlagsByInstanceKind) {
    struct Case {
        const char* name;
        u32 instance;
        u64 flags;
        // The flags expected to survive. Their upper half ends up in the payload of the flags
        // chunk and their lower half in its second word.
        u64 kept;
    };
    // An ordinary instance loses bits 11, 12 and 47 and keeps bit 13, while the statistics
    // instance keeps bits 15 and 31. The third case shows that a control job drops the stream
    // flag, which a run job keeps.
    constexpr Case Cases[] = {
        {"ordinary instance", 0x8001, (1ULL << 11) | (1ULL << 12) | (1ULL << 13) | (1ULL << 47),
         1ULL << 13},
        {"statistics", AJM_STATISTICS_INSTANCE, 0x80008000ULL, 0x80008000ULL},
        {"gapless and format", 0x8001, AjmFlagGapless | AjmFlagFormat | AjmFlagStream,
         AjmFlagGapless | AjmFlagFormat},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        const u64 end =
            AjmBatchJobControlBufferRa(b.Base(), c.instance, c.flags, 0x1000, 48, 0x2000, 64, 0);
        // The job header takes 8 bytes, input control 16, flags 8 and output control 16, 48 in
        // total. The size word of the job leaves out its own header, hence the 40 expected at
        // offset 4.
        ASSERT_EQ(end, b.Base() + 8 + 16 + 8 + 16);
        EXPECT_EQ(b.Word(0), (c.instance & 0xFFFFF) << 6); // job header, ident 0
        EXPECT_EQ(b.Word(4), 40u);
        EXPECT_EQ(b.Word(8), 2u);
        EXPECT_EQ(b.Word(12), 48u);
        EXPECT_EQ(b.Quad(16), 0x1000u);
        // Ident 3 marks the flags of a control job. With only bit 13 kept the upper half is 0, so
        // this word is 3 and the next one is 0x2000.
        EXPECT_EQ(b.Word(24), 3u | static_cast<u32>((c.kept >> 32) << 6));
        EXPECT_EQ(b.Word(28), static_cast<u32>(c.kept));
        EXPECT_EQ(b.Word(32), 18u);
        EXPECT_EQ(b.Word(36), 64u);
        EXPECT_EQ(b.Quad(40), 0x2000u);
    }
}

TEST(AjmBuilders, RunJobCarriesBits45To47InPayloadAndParserRebuildsThem) {
    Buffer b;
    alignas(8) std::array<u8, 16> input{1, 2, 3, 4};
    alignas(8) std::array<u8, 64> output{};
    alignas(8) std::array<u8, 64> control{};
    // Bits 20 and 40 are not among the flags a run job carries. They are set here to show that the
    // builder drops them, one from each half of the word.
    const u64 flags = AjmFlagGapless | AjmFlagFormat | AjmFlagStream | AjmFlagMultipleFrames |
                      (1ULL << 20) | (1ULL << 40);
    const u64 end =
        AjmBatchJobRunBufferRa(b.Base(), 0x8001, flags, Addr(input.data()), 4, Addr(output.data()),
                               64, Addr(control.data()), 64, 0xDEAD0000);
    // Here the order is job header, return address, input, flags, output and output control. That
    // puts the flags chunk at 8 + 16 + 16 = 40, where the words are read below.
    ASSERT_EQ(end, b.Base() + 8 + 16 + 16 + 8 + 16 + 16);
    EXPECT_EQ(b.Word(8), 6u); // return address first
    EXPECT_EQ(b.Quad(16), 0xDEAD0000u);
    // Bit 45 of the flags is bit 13 of their upper half, and the payload itself starts at bit 6,
    // so bits 45 to 47 land in bits 19 to 21 of the header word.
    EXPECT_EQ(b.Word(40), 4u | (7u << (13 + 6))); // run flags: payload bits 13-15
    EXPECT_EQ(b.Word(44), static_cast<u32>(AjmFlagMultipleFrames));

    const auto batch = b.Parse(end);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->jobs.size(), 1u);
    const AjmJob& job = batch->jobs[0];
    EXPECT_EQ(job.instance_id, 0x8001u);
    // The parser has to shift the payload back up by 32 and join it with the low word. A flag lost
    // on either side would show here, and so would bits 20 and 40 if they had slipped through.
    EXPECT_EQ(job.flags, AjmFlagGapless | AjmFlagFormat | AjmFlagStream | AjmFlagMultipleFrames);
    EXPECT_EQ(job.input, (std::vector<u8>{1, 2, 3, 4}));
    ASSERT_EQ(job.output_buffers.size(), 1u);
    EXPECT_EQ(job.output_buffers[0].address, Addr(output.data()));
}

TEST(AjmBuilders, HeaderWordsKeepTheTopBitsTheBufferHeld) {
    Buffer b;
    // With every bit set beforehand, a builder that stored whole words would clear the top six
    // bits. Ident and payload cover the low 26 bits, so for instance 1 the word becomes
    // 0xFC000040.
    b.bytes.fill(0xFF);
    AjmBatchJobControlBufferRa(b.Base(), 1, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(b.Word(0), 0xFC000000u | (1u << 6));
    EXPECT_EQ(b.Word(8) & 0x3FFFFFFu, 2u);
    EXPECT_EQ(b.Word(8) >> 26, 0x3Fu);
}

TEST(AjmBuilders, InlineChunkRoundsItsSizeAndTheParserSkipsIt) {
    // The 0xEE fill makes untouched bytes visible. It also fills the top bits of the header word,
    // which is why the ident is masked out before it is compared.
    Buffer b;
    b.bytes.fill(0xEE);
    const u8 data[5] = {9, 8, 7, 6, 5};
    const void* copy = nullptr;
    const u64 end = AjmBatchJobInlineBuffer(b.Base(), Addr(data), 5, Addr(&copy));
    EXPECT_EQ(end, b.Base() + 16);
    EXPECT_EQ(b.Word(0) & 0x3F, 7u);
    // Five bytes of data are rounded up to 8, so the chunk takes 8 + 8 = 16 bytes. The data ends
    // at offset 13, and the three bytes from there on keep what the buffer held.
    EXPECT_EQ(b.Word(4), 8u);
    // The builder reports where the copy lies inside the batch, so that later jobs can point at it
    // instead of the caller's data.
    EXPECT_EQ(copy, b.bytes.data() + 8);
    EXPECT_EQ(std::memcmp(b.bytes.data() + 8, data, 5), 0);
    EXPECT_EQ(b.bytes[13], 0xEE); // filler not written
    const auto batch = b.Parse(end);
    ASSERT_TRUE(batch);
    // A batch without jobs is still valid: the parser returns an empty batch and not null, which
    // is its sign for a malformed one.
    EXPECT_TRUE(batch->jobs.empty());
}

TEST(AjmBuilders, SplitJobJoinsInputsInOrderAndDropsEmptyOutputs) {
    Buffer b;
    const u8 first[3] = {1, 2, 3};
    const u8 second[5] = {4, 5, 6, 7, 8};
    alignas(8) std::array<u8, 32> out{};
    // The third input has an address but no bytes, so it must add nothing to the joined 3 + 5 = 8
    // bytes.
    const AjmBuffer inputs[] = {{Addr(first), 3}, {Addr(second), 5}, {Addr(second), 0}};
    // One output lacks an address and the next has no size. Both are left out, so the 32-byte
    // buffer becomes the first and only output of the job.
    const AjmBuffer outputs[] = {{0, 16}, {Addr(out.data()), 0}, {Addr(out.data()), 32}};
    const u64 end =
        AjmBatchJobRunSplitBufferRa(b.Base(), 5, 0, Addr(inputs), 3, Addr(outputs), 3, 0, 0, 0);
    // Checked before parsing because 0 means that the builder refused, and Parse would make a
    // meaningless size of it.
    ASSERT_NE(end, 0u);
    const auto batch = b.Parse(end);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->jobs.size(), 1u);
    EXPECT_EQ(batch->jobs[0].input, (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(batch->jobs[0].output_buffers.size(), 1u);
    EXPECT_EQ(batch->jobs[0].output_buffers[0].size, 32u);
}

TEST(AjmParser, OutputControlRecordsAreLaidOutOnlyWhereTheyFit) {
    struct Case {
        const char* name;
        u32 size;
        u64 flags;
        u64 stream, format, gapless, frames, codec_info; // offsets, ~0: absent
        u64 zeroed;                                      // bytes zeroed from the start
    };
    // Offset 0 belongs to the result record, so an absent record needs a marker that cannot be an
    // offset.
    constexpr u64 No = ~0ULL;
    // The result takes 8 bytes, stream 16, format 24, gapless 8 and multiple frames 8, in that
    // order. In 24 bytes, result and stream fill the buffer and format is left out. In 80 bytes
    // the records start at 8, 24, 48 and 56, and the codec information gets what remains from 64
    // on.
    constexpr Case Cases[] = {
        {"8 bytes, stream asked", 8, AjmFlagStream, No, No, No, No, No, 8},
        {"24 bytes, stream and format", 24, AjmFlagStream | AjmFlagFormat, 8, No, No, No, No, 24},
        {"32 bytes, format and gapless", 32, AjmFlagFormat | AjmFlagGapless, No, 8, No, No, No, 32},
        {"everything in 80 bytes", 80,
         AjmFlagStream | AjmFlagFormat | AjmFlagGapless | AjmFlagMultipleFrames | AjmFlagCodecInfo,
         8, 24, 48, 56, 64, 64},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        alignas(8) std::array<u8, 80> control;
        // A non-zero fill is needed to tell bytes the parser cleared from bytes it left alone.
        control.fill(0xAA);
        const u64 end = AjmBatchJobRunBufferRa(b.Base(), 1, c.flags, 0, 0, 0, 0,
                                               Addr(control.data()), c.size, 0);
        const auto batch = b.Parse(end);
        ASSERT_TRUE(batch);
        const AjmJobRecords& r = batch->jobs[0].records;
        const u64 base = Addr(control.data());
        // An absent record is reported as address 0, so the marker is turned into 0 and not added
        // to the base.
        const auto at = [&](u64 offset) { return offset == No ? 0 : base + offset; };
        EXPECT_EQ(r.result, base);
        EXPECT_EQ(r.stream, at(c.stream));
        EXPECT_EQ(r.format, at(c.format));
        EXPECT_EQ(r.gapless, at(c.gapless));
        EXPECT_EQ(r.multiple_frames, at(c.frames));
        EXPECT_EQ(r.codec_info, at(c.codec_info));
        // Records before the codec information are zeroed, the rest of the buffer is not.
        for (u64 i = 0; i < c.size; ++i) {
            EXPECT_EQ(control[i] == 0, i < c.zeroed) << i;
        }
    }
}

TEST(AjmParser, InputControlRecordsAreReadInOrderWhileTheyFit) {
    Buffer b;
    alignas(8) std::array<u8, 40> control{};
    // The records follow one another without gaps: format at 0 to 23, gapless at 24 to 31 and
    // initialisation at 32 to 39. Different fill bytes show whether one is read from the place of
    // another.
    std::memset(control.data(), 0x11, 24); // format parameters
    const u32 total = 88200;
    const u16 skip = 576;
    std::memcpy(control.data() + 24, &total, 4); // gapless
    std::memcpy(control.data() + 28, &skip, 2);
    std::memset(control.data() + 32, 0x22, 8); // initialisation (no resample asked)
    const u64 end =
        AjmBatchJobControlBufferRa(b.Base(), 1, AjmFlagFormat | AjmFlagGapless | AjmFlagInitParams,
                                   Addr(control.data()), 40, 0, 0, 0);
    const auto batch = b.Parse(end);
    ASSERT_TRUE(batch);
    const AjmJob& job = batch->jobs[0];
    ASSERT_TRUE(job.format_params && job.gapless_params && job.init_params);
    // Index 23 is the last byte of the format record, so this also shows that the record was read
    // to its end.
    EXPECT_EQ(job.format_params->at(23), 0x11);
    EXPECT_EQ(job.gapless_params->total_samples, 88200u);
    EXPECT_EQ(job.gapless_params->skip_samples, 576);
    EXPECT_EQ(job.init_params->at(0), 0x22);
    EXPECT_FALSE(job.resample_params);

    // Cut to 30 bytes the gapless record no longer fits, nor anything after it.
    const u64 cut =
        AjmBatchJobControlBufferRa(b.Base(), 1, AjmFlagFormat | AjmFlagGapless | AjmFlagInitParams,
                                   Addr(control.data()), 30, 0, 0, 0);
    const auto short_batch = b.Parse(cut);
    ASSERT_TRUE(short_batch);
    EXPECT_TRUE(short_batch->jobs[0].format_params);
    EXPECT_FALSE(short_batch->jobs[0].gapless_params);
    EXPECT_FALSE(short_batch->jobs[0].init_params);
}

/// Writes one raw chunk at offset and returns the offset after it.
u64 RawChunk(Buffer& b, u64 offset, u32 ident, u32 payload, u32 size, std::optional<u64> word) {
    b.Put32(offset, ident | (payload << 6));
    b.Put32(offset + 4, size);
    if (word) {
        b.Put64(offset + 8, *word);
        return offset + 16;
    }
    return offset + 8;
}

TEST(AjmParser, MalformedBatchesAreRefused) {
    struct Case {
        const char* name;
        void (*build)(Buffer& b, u64& end);
    };
    // Sizes and idents are correct except for the one point a case is about, so a refusal can be
    // put down to that point. In the first case the body of 40 bytes is 16 + 16 + 8, exactly what
    // its chunks take.
    const Case Cases[] = {
        {"two input control buffers",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 40, {});
             o = RawChunk(b, o, 2, 0, 8, 0x1000);
             o = RawChunk(b, o, 2, 0, 8, 0x1000);
             end = RawChunk(b, o, 4, 0, 0, {});
         }},
        {"two output control buffers",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 40, {});
             o = RawChunk(b, o, 4, 0, 0, {});
             o = RawChunk(b, o, 18, 0, 0, 0);
             end = RawChunk(b, o, 18, 0, 0, 0);
         }},
        {"two flags chunks",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 16, {});
             // Idents 3 and 4 are the flags of control and run jobs. They count as the same kind
             // here, so one of each in a job is already one too many.
             o = RawChunk(b, o, 3, 0, 0, {});
             end = RawChunk(b, o, 4, 0, 0, {});
         }},
        {"a job without flags",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 16, {});
             end = RawChunk(b, o, 6, 0, 0, 0);
         }},
        {"an unknown chunk in a job",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 16, {});
             o = RawChunk(b, o, 4, 0, 0, {});
             end = RawChunk(b, o, 5, 0, 0, {});
         }},
        {"an input chunk at top level",
         [](Buffer& b, u64& end) { end = RawChunk(b, 0, 1, 0, 0, 0); }},
        {"a job body past the batch",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 64, {});
             end = RawChunk(b, o, 4, 0, 0, {});
         }},
        {"a chunk past its job",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, 1, 16, {});
             o = RawChunk(b, o, 4, 0, 0, {});
             // The batch itself is long enough for this chunk, so only a check against the end of
             // the job can refuse it.
             end = RawChunk(b, o, 17, 0, 8, 0x1000); // 16 bytes where the body has 8
         }},
        {"an inline chunk past the batch",
         [](Buffer& b, u64& end) { end = RawChunk(b, 0, 7, 0, 64, {}); }},
        {"an output buffer in a statistics job",
         [](Buffer& b, u64& end) {
             u64 o = RawChunk(b, 0, 0, AJM_STATISTICS_INSTANCE, 24, {});
             o = RawChunk(b, o, 3, 0, 0, {});
             end = RawChunk(b, o, 17, 0, 8, 0x1000);
         }},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Buffer b;
        u64 end = 0;
        c.build(b, end);
        // The end is an offset in these cases and therefore already the size, which is why Parse
        // with its subtraction is not used.
        EXPECT_FALSE(AjmBatch::FromBatchBuffer(b.Base(), end));
    }
}

TEST(AjmParser, UnreachableMemoryMakesAMalformedBatchNotAFault) {
    const ::Test::BadPages pages;
    using ::Test::BadPointer;
    // The batch itself unmapped or cut short by the end of its mapping.
    for (const BadPointer kind : {BadPointer::Unmapped, BadPointer::CutShort}) {
        SCOPED_TRACE(::Test::BadPointerName(kind));
        EXPECT_FALSE(AjmBatch::FromBatchBuffer(Addr(pages.Get(kind, 64)), 64));
    }

    // An input chunk that claims 4 GiB of which only the first bytes can be read: refused at
    // the first bad page, without copying or reserving the rest.
    Buffer b;
    const u64 cut = Addr(pages.Get(BadPointer::CutShort, 64));
    u64 end = AjmBatchJobRunBufferRa(b.Base(), 1, 0, cut, 0xFFFFFFFF, 0, 0, 0, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.Parse(end));
    // The limit is wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // An input control buffer that cannot be read, an output control buffer that cannot be
    // written.
    end = AjmBatchJobControlBufferRa(b.Base(), 1, AjmFlagGapless,
                                     Addr(pages.Get(BadPointer::Unmapped, 8)), 8, 0, 0, 0);
    EXPECT_FALSE(b.Parse(end));
    // Result and stream take 8 + 16 = 24 bytes and are cleared while parsing, so a read-only page
    // fails here, before any job could run.
    end = AjmBatchJobRunBufferRa(b.Base(), 1, AjmFlagStream, 0, 0, 0, 0,
                                 Addr(pages.Get(BadPointer::ReadOnly, 24)), 24, 0);
    EXPECT_FALSE(b.Parse(end));

    // The builders refuse a buffer they cannot write and lists they cannot read.
    EXPECT_EQ(
        AjmBatchJobControlBufferRa(Addr(pages.Get(BadPointer::ReadOnly, 48)), 1, 0, 0, 0, 0, 0, 0),
        0u);
    // The batch buffer is writable this time, so the refusal comes from the list of two inputs,
    // which cannot be read to its end.
    EXPECT_EQ(AjmBatchJobRunSplitBufferRa(b.Base(), 1, 0, Addr(pages.Get(BadPointer::CutShort, 32)),
                                          2, 0, 0, 0, 0, 0),
              0u);
    const void* copy = nullptr;
    EXPECT_EQ(
        AjmBatchJobInlineBuffer(b.Base(), Addr(pages.Get(BadPointer::Unmapped, 8)), 8, Addr(&copy)),
        0u);
}

} // namespace
