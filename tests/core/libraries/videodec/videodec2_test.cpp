// The second-generation synchronous decoder library: whole streams against ffmpeg's pictures,
// its records and information blocks, flush and restart, the argument checks in order, the
// queries, and the mended faults (padding past the access unit, a failed open, a null or too
// small frame buffer).

#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/libraries/videodec/videodec2_error.h"
#include "guest_records.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include "video_streams.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <sys/mman.h>
#include <vector>

namespace {

using namespace Libraries::Videodec2;
using ::Test::GetStream;
using ::Test::Record;
using ::Test::StreamKind;
using ::Test::VideoStream;

// Expected at offset 0x0C of the output record for an HEVC picture, where an H.264 one has 1. It
// is not the 2 that selects HEVC in the configuration record.
constexpr u32 HevcValue = 0xEE049;

// The tests read the information block behind the padded picture, so the size has to cover both.
u64 FrameBufferSize(s32 width, s32 height) {
    return Libraries::Videodec::MaxFrameBufferSize(width, height, 0, 64);
}

// Owns one library decoder for a scope. A constructor cannot use ASSERT, so the result is kept in
// status for the test to check. The handle stays 0 unless the library sets it, and the destructor
// then deletes nothing. Copies are forbidden because both would delete the same handle.
class Decoder {
public:
    explicit Decoder(bool h264, s32 width = 1920, s32 height = 1080) {
        Record<72> config;
        config.Set<u32>(0x0C, h264 ? 1 : 2);
        config.Set<s32>(0x18, width);
        config.Set<s32>(0x1C, height);
        Record<72> resource;
        status = sceVideodec2CreateDecoder(config.Ptr(), resource.Ptr(), &handle);
    }
    ~Decoder() {
        if (handle != 0) {
            sceVideodec2DeleteDecoder(handle);
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    s32 status = -1;
    u64 handle = 0;
};

/// A frame buffer and the records of one decode call.
struct Call {
    // The record keeps the raw address of the buffer, so the vector must not be resized
    // afterwards. Tests may overwrite the size at 0x10 to announce less room than there really is.
    explicit Call(u64 size, u64 output_size = 56) : buffer(size, 0), output{output_size} {
        frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
        frame_buffer.Set<u64>(0x10, size);
    }
    // Gives each access unit its own numbers: unit 3 gets 1003 at 0x18, 2003 at 0x20 and 0xABC03
    // at 0x28. The first and the last come back in the information block and tell which unit a
    // picture was made from. The record points into the stream's bytes, which have to outlive the
    // call.
    void SetUnit(const VideoStream& stream, std::size_t i) {
        input.Set<u64>(0x08, reinterpret_cast<u64>(stream.UnitData(i)));
        input.Set<u64>(0x10, stream.units[i].size);
        input.Set<s64>(0x18, 1000 + static_cast<s64>(i));
        input.Set<s64>(0x20, 2000 + static_cast<s64>(i));
        input.Set<u64>(0x28, 0xABC00 + i);
    }
    s32 Decode(u64 handle) {
        return sceVideodec2Decode(handle, input.Ptr(), frame_buffer.Ptr(), output.Ptr());
    }
    s32 Flush(u64 handle) { return sceVideodec2Flush(handle, frame_buffer.Ptr(), output.Ptr()); }
    // Tells about the latest decode or flush only, as the same output record is used again for
    // each call.
    bool Delivered() const { return output.Get<u8>(0x08) == 1; }

    std::vector<u8> buffer;
    Record<48> input;
    Record<32> frame_buffer;
    Record<56> output;
};

// A snapshot of one delivered picture, needed because the next call writes into the same buffer
// and records.
struct Picture {
    std::vector<u8> buffer;
    Record<56> output;
    u8 written_flag;
};

/// Decodes every access unit, then flushes until no picture comes; each call gives at most one.
std::vector<Picture> DecodeAll(u64 handle, const VideoStream& stream, u64 buffer_size) {
    std::vector<Picture> pictures;
    Call call{buffer_size};
    const auto keep = [&] {
        if (call.Delivered()) {
            pictures.push_back({call.buffer, call.output, call.frame_buffer.Get<u8>(0x18)});
        } else {
            // The record still has the flag of an earlier picture, and nothing here resets it. The
            // library itself has to clear it when a call delivers nothing.
            EXPECT_EQ(call.frame_buffer.Get<u8>(0x18), 0);
        }
    };
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        call.SetUnit(stream, i);
        EXPECT_EQ(call.Decode(handle), 0) << "access unit " << i;
        keep();
    }
    // The limit keeps a decoder that delivers on every flush from hanging the test. The first
    // flush without a picture ends the loop.
    for (int flushes = 0; flushes < 64; ++flushes) {
        EXPECT_EQ(call.Flush(handle), 0);
        if (!call.Delivered()) {
            break;
        }
        keep();
    }
    return pictures;
}

TEST(Videodec2Decoding, StreamsMatchTheReferenceWithTheirRecordsAndBlocks) {
    struct Case {
        const char* name;
        StreamKind kind;
        bool h264;
        // Passed on to PictureMatches: 0 for the 4:2:0 streams, 1 where 4:4:4 has to be converted.
        int tolerance;
    };
    const Case cases[] = {
        {"H.264 1920x1080, B-frames", StreamKind::H264_1080p, true, 0},
        {"H.264 1922x1080, row path", StreamKind::H264_1922, true, 0},
        {"HEVC 1920x1080", StreamKind::Hevc_1080p, false, 0},
        {"4:4:4 converted, odd width and height", StreamKind::H264_444Odd, true, 1},
        {"4:4:4 converted, size change", StreamKind::H264_444Change, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoStream& stream = GetStream(c.kind);
        // GetStream returns a stream without units when a tool failed, and the case would have
        // nothing to decode.
        ASSERT_FALSE(stream.units.empty());
        // Each decoder is created for 1920 x 1080 whatever the stream holds, so the sizes checked
        // below have to come from the stream itself.
        Decoder decoder{c.h264};
        ASSERT_EQ(decoder.status, 0);
        // One buffer size fits all cases, since 1922 is the largest width among them and 1080 the
        // largest height.
        const u64 size = FrameBufferSize(1922, 1080);
        const auto pictures = DecodeAll(decoder.handle, stream, size);
        ASSERT_EQ(pictures.size(), stream.reference.size());
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            SCOPED_TRACE(k);
            const auto& want = stream.reference[k];
            const Picture& got = pictures[k];
            // The pitch rounds the width up to 64 and the height goes up to 16. 1920 x 1080
            // becomes 1920 x 1088 and takes 3133440 bytes with chroma; 63 x 35 becomes 64 x 48 and
            // takes 4608.
            const u64 pitch = ::Test::AlignUp(want.width, 64);
            const u64 aligned = ::Test::AlignUp(want.height, 16);
            const u64 picture_size = pitch * aligned * 3 / 2;
            EXPECT_TRUE(::Test::PictureMatches(got.buffer.data(), want, c.tolerance));
            EXPECT_EQ(got.written_flag, 1);
            const Record<56>& out = got.output;
            EXPECT_EQ(out.Get<u8>(0x09), 0);
            EXPECT_EQ(out.Get<u8>(0x0A), 1);
            EXPECT_EQ(out.Get<u32>(0x0C), c.h264 ? 1u : HevcValue);
            // This width is rounded to 16, unlike the pitch in the next field. Only the 1922 case
            // tells them apart: 1936 here, 1984 there.
            EXPECT_EQ(out.Get<u32>(0x10), ::Test::AlignUp(want.width, 16));
            EXPECT_EQ(out.Get<u32>(0x14), pitch);
            EXPECT_EQ(out.Get<u32>(0x18), aligned);
            EXPECT_EQ(out.Get<u64>(0x28), picture_size);
            EXPECT_EQ(out.Get<u32>(0x30), 0u);
            EXPECT_EQ(out.Get<u32>(0x34), pitch);
            // The block after the picture: the user value of the access unit ffprobe names.
            const u8* block = got.buffer.data() + picture_size;
            // Copies the bytes out because the block lies in a byte vector, where a u32 must not
            // be read through a cast pointer.
            const auto field = [block](std::size_t offset) {
                u32 value;
                std::memcpy(&value, block + offset, sizeof(value));
                return value;
            };
            // With B-frames, picture k need not come from access unit k. If picture 1 was made
            // from unit 3, its block must carry the user value 0xABC03 and the time 1003.
            const std::size_t unit = stream.UnitAt(stream.display_pos[k]);
            u64 user = 0;
            s64 pts = 0;
            std::memcpy(&user, block + 0x20, sizeof(user));
            std::memcpy(&pts, block + 0x10, sizeof(pts));
            EXPECT_EQ(block[0x08], 1);
            EXPECT_EQ(user, 0xABC00 + unit);
            EXPECT_EQ(pts, 1000 + static_cast<s64>(unit));
            // Four values in a row give the padding around the picture, at an offset that depends
            // on the codec. They are measured against the pitch and the aligned height: 1922 x
            // 1080 gives 0, 62, 0, 8 and 63 x 35 gives 0, 1, 0, 13.
            const std::size_t crops = c.h264 ? 0x38 : 0xA8;
            EXPECT_EQ(field(crops), 0u);
            EXPECT_EQ(field(crops + 4), pitch - want.width);
            EXPECT_EQ(field(crops + 8), 0u);
            EXPECT_EQ(field(crops + 12), aligned - want.height);
            if (!c.h264) {
                EXPECT_EQ(field(0x28), 0u) << "this library's HEVC block has no sizes";
            }
        }
    }
}

TEST(Videodec2Decoding, PictureInfoCopiesTheBlock) {
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    Decoder decoder{true, 64, 36};
    Call call{FrameBufferSize(64, 36)};
    std::size_t i = 0;
    // The codec may hold pictures back, so units are fed until the first one is delivered.
    while (!call.Delivered() && i < stream.units.size()) {
        call.SetUnit(stream, i++);
        ASSERT_EQ(call.Decode(decoder.handle), 0);
    }
    ASSERT_TRUE(call.Delivered());
    // The picture's size at 0x28 is also the offset of the block in the frame buffer.
    const u8* block = call.buffer.data() + call.output.Get<u64>(0x28);
    // The caller's size limits the copy, and so does the block's own 120 bytes. Sizes 120 and 200
    // both copy 112 bytes after the size field, and 64 copies 56. The byte after the copy must
    // keep its 0xEE. With 208 bytes, info has room even for an uncapped copy of 200, which the
    // check would then catch.
    for (const u64 info_size : {u64{120}, u64{200}, u64{64}}) {
        SCOPED_TRACE(info_size);
        std::vector<u8> info(208, 0xEE);
        std::memcpy(info.data(), &info_size, sizeof(info_size));
        ASSERT_EQ(sceVideodec2GetAvcPictureInfo(call.output.Ptr(), info.data()), 0);
        const u64 copied = std::min<u64>(info_size, 120) - 8;
        EXPECT_EQ(std::memcmp(info.data() + 8, block + 8, copied), 0);
        EXPECT_EQ(info[8 + copied], 0xEE);
    }
    EXPECT_EQ(sceVideodec2GetPictureInfo(call.output.Ptr(), nullptr), 0);
    ::Test::LogCapture log;
    // An output record without a picture is no error for the caller: the call returns 0 and only
    // the log tells.
    Record<56> empty;
    EXPECT_EQ(sceVideodec2GetPictureInfo(empty.Ptr(), nullptr), 0);
    EXPECT_TRUE(log.Contains("No picture info available"));
}

TEST(Videodec2Decoding, FlushDrainsAndALaterDecodeRestartsTheCodec) {
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    Decoder decoder{true, 64, 36};
    const u64 size = FrameBufferSize(64, 36);
    const auto first = DecodeAll(decoder.handle, stream, size);
    ASSERT_EQ(first.size(), stream.reference.size());
    Call call{size};
    // DecodeAll has already drained the decoder. Further flushes must still succeed, with no
    // picture and with 0 at 0x0A, where a delivered picture has 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call.Flush(decoder.handle), 0);
        EXPECT_FALSE(call.Delivered());
        EXPECT_EQ(call.output.Get<u8>(0x0A), 0);
    }
    // After the drain the stream decodes again from its start, to the same pictures.
    const auto again = DecodeAll(decoder.handle, stream, size);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t k = 0; k < again.size(); ++k) {
        // Whole buffers are compared, information blocks included. That works because SetUnit
        // gives a unit the same numbers in both runs.
        EXPECT_EQ(again[k].buffer, first[k].buffer) << k;
    }
    // A reset drops what the codec holds back: a decode right after it gives no picture.
    call.SetUnit(stream, 0);
    ASSERT_EQ(call.Decode(decoder.handle), 0);
    EXPECT_EQ(sceVideodec2Reset(decoder.handle), 0);
    // Without the reset, a flush after decoding this unit delivers its picture, as the test with
    // the inaccessible page expects.
    EXPECT_EQ(call.Flush(decoder.handle), 0);
    EXPECT_FALSE(call.Delivered());
}

// Each case starts from a fresh, valid call for access unit 0 and changes one thing, so the result
// can be put down to that change. All cases share one decoder.
TEST(Videodec2Calls, ArgumentChecksInOrder) {
    Decoder decoder{true, 64, 36};
    ASSERT_EQ(decoder.status, 0);
    const u64 h = decoder.handle;
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    constexpr s32 BadHandle = static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE);
    constexpr s32 BadArgs = static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS);
    constexpr s32 BadSize = static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE);
    struct Case {
        const char* name;
        std::function<s32(Call&)> call;
        s32 want;
    };
    // The foreign handle differs from the real one only above its low 32 bits, so a lookup that
    // cut it to 32 bits would accept it. Decode takes any output size, even 7, while flush takes
    // 48 but not 52. One byte above 64 MiB has to give the size error, not the pointer error,
    // although the stream is far shorter.
    const Case cases[] = {
        {"decode, handle 0", [](Call& c) { return c.Decode(0); }, BadHandle},
        {"decode, foreign handle", [h](Call& c) { return c.Decode(h + (1ull << 32)); }, BadHandle},
        {"decode, null input",
         [h](Call& c) { return sceVideodec2Decode(h, nullptr, c.frame_buffer.Ptr(), c.output.Ptr()); },
         BadArgs},
        {"decode, null output",
         [h](Call& c) { return sceVideodec2Decode(h, c.input.Ptr(), c.frame_buffer.Ptr(), nullptr); },
         BadArgs},
        {"decode, input of 40 bytes", [h](Call& c) { c.input.Set<u64>(0, 40); return c.Decode(h); },
         BadSize},
        {"decode, frame buffer of 24 bytes",
         [h](Call& c) { c.frame_buffer.Set<u64>(0, 24); return c.Decode(h); }, BadSize},
        {"decode, frame buffer at 0",
         [h](Call& c) { c.frame_buffer.Set<u64>(0x08, 0); return c.Decode(h); }, BadArgs},
        {"decode, any output size", [h](Call& c) { c.output.Set<u64>(0, 7); return c.Decode(h); }, 0},
        {"decode, access unit at 0",
         [h](Call& c) { c.input.Set<u64>(0x08, 0); return c.Decode(h); },
         static_cast<s32>(ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER)},
        {"decode, access unit of 0 bytes",
         [h](Call& c) { c.input.Set<u64>(0x10, 0); return c.Decode(h); },
         static_cast<s32>(ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE)},
        {"decode, access unit above 64 MiB",
         [h](Call& c) { c.input.Set<u64>(0x10, (64ull << 20) + 1); return c.Decode(h); },
         static_cast<s32>(ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE)},
        {"flush, handle 0", [](Call& c) { return c.Flush(0); }, BadHandle},
        {"flush, null output",
         [h](Call& c) { return sceVideodec2Flush(h, c.frame_buffer.Ptr(), nullptr); }, BadArgs},
        {"flush, output of 52 bytes", [h](Call& c) { c.output.Set<u64>(0, 52); return c.Flush(h); },
         BadSize},
        {"flush, output of 48 bytes", [h](Call& c) { c.output.Set<u64>(0, 48); return c.Flush(h); }, 0},
        {"flush, frame buffer of 24 bytes",
         [h](Call& c) { c.frame_buffer.Set<u64>(0, 24); return c.Flush(h); }, BadSize},
        {"reset, handle 0", [](Call&) { return sceVideodec2Reset(0); }, BadHandle},
        {"picture info, null output", [](Call&) { return sceVideodec2GetPictureInfo(nullptr, nullptr); },
         BadArgs},
        {"picture info, output of 52 bytes",
         [](Call& c) { c.output.Set<u64>(0, 52); return sceVideodec2GetPictureInfo(c.output.Ptr(), nullptr); },
         BadSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call{FrameBufferSize(64, 36)};
        call.SetUnit(stream, 0);
        EXPECT_EQ(c.call(call), c.want);
    }
    EXPECT_EQ(sceVideodec2DeleteDecoder(0), BadHandle);
}

TEST(Videodec2Calls, CreateAndDelete) {
    Record<72> config;
    config.Set<u32>(0x0C, 1);
    Record<72> resource;
    u64 handle = 0;
    Record<72> wrong{80};
    EXPECT_EQ(sceVideodec2CreateDecoder(wrong.Ptr(), resource.Ptr(), &handle),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE));
    EXPECT_EQ(sceVideodec2CreateDecoder(config.Ptr(), nullptr, &handle),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS));
    // A decoder that cannot be opened is refused, not handed out to fail every call.
    Libraries::Videodec::FailDecoderOpensForTest(1);
    // The forced failure counts for one open only, so the create further down succeeds again.
    EXPECT_EQ(sceVideodec2CreateDecoder(config.Ptr(), resource.Ptr(), &handle),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS));
    // None of the three refused creates may have written a handle.
    EXPECT_EQ(handle, 0u);
    // Sizes of any value are not passed on when unusable; the create still works.
    config.Set<s32>(0x18, -5);
    config.Set<s32>(0x1C, 0);
    ASSERT_EQ(sceVideodec2CreateDecoder(config.Ptr(), resource.Ptr(), &handle), 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(sceVideodec2DeleteDecoder(handle), 0);
    // The test still has the old number after the delete. A second delete and a reset must both
    // find it unknown instead of reaching the deleted decoder.
    EXPECT_EQ(sceVideodec2DeleteDecoder(handle),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE));
    EXPECT_EQ(sceVideodec2Reset(handle),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_DECODER_INSTANCE));
}

TEST(Videodec2Calls, Queries) {
    struct Case {
        const char* name;
        s32 width, height;
        u32 level;
        u64 want;
    };
    // 1080 rounds up to 1088, which gives 3133440 bytes, already a multiple of 256, and 3149824
    // with the added 16384. 2160 is a multiple of 16 and stays as it is.
    const u64 hd = ::Test::AlignUp(1920ull * 1088 * 3 / 2, 256) + 16384;
    const u64 uhd = ::Test::AlignUp(3840ull * 2160 * 3 / 2, 256) + 16384;
    // The level counts only when the width or the height is not positive, and the other one is
    // then ignored too: 150 and above give the 3840 x 2160 size, 149 the 1920 x 1080 one. For the
    // largest size both sides round up to 2^31; their product times 3 still fits in an unsigned
    // 64-bit number, but not in a signed one.
    const Case cases[] = {
        {"1920x1080", 1920, 1080, 0, hd},
        {"1921x1080", 1921, 1080, 0, ::Test::AlignUp(1984ull * 1088 * 3 / 2, 256) + 16384},
        {"width 0, level 150", 0, 1080, 150, uhd},
        {"width 0, level 149", 0, 1080, 149, hd},
        {"negative height, level 151", 640, -1, 151, uhd},
        {"largest size", INT32_MAX, INT32_MAX, 0,
         ::Test::AlignUp(::Test::AlignUp(INT32_MAX, 64) * ::Test::AlignUp(INT32_MAX, 16) * 3 / 2,
                         256) +
             16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record<72> config;
        config.Set<u32>(0x14, c.level);
        config.Set<s32>(0x18, c.width);
        config.Set<s32>(0x1C, c.height);
        Record<72> info;
        // Marks the last four bytes of the 72-byte record, which the query must leave as they
        // were.
        info.Set<u32>(0x44, 0x5A5A5A5A);
        ASSERT_EQ(sceVideodec2QueryDecoderMemoryInfo(config.Ptr(), info.Ptr()), 0);
        EXPECT_EQ(info.Get<u64>(0x38), c.want);
        EXPECT_EQ(info.Get<u64>(0x08), 16777216u);
        EXPECT_EQ(info.Get<u64>(0x18), 16777216u);
        EXPECT_EQ(info.Get<u64>(0x28), 16777216u);
        EXPECT_EQ(info.Get<u32>(0x40), 256u);
        EXPECT_EQ(info.Get<u32>(0x44), 0x5A5A5A5Au);
    }
    // A record larger than expected is refused too; extra room is not accepted.
    Record<80> long_config{80};
    Record<72> info;
    EXPECT_EQ(sceVideodec2QueryDecoderMemoryInfo(long_config.Ptr(), info.Ptr()),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_INVALID_STRUCT_SIZE));

    Record<24> memory;
    ASSERT_EQ(sceVideodec2QueryComputeMemoryInfo(memory.Ptr()), 0);
    EXPECT_EQ(memory.Get<u64>(0x08), 16777216u);
    // Pipe 4 and queue 7 are the highest values accepted, and the next two rows go one past each.
    // Every failing row has a single wrong value, so each error has one cause.
    const struct {
        const char* name;
        u16 pipe, queue;
        u8 reserved;
        u64 memory;
        u32 want;
    } queues[] = {
        {"pipe 4, queue 7", 4, 7, 0, 0x1000, 0},
        {"pipe 5", 5, 0, 0, 0x1000, ORBIS_VIDEODEC2_ERROR_INVALID_COMPUTE_PIPE_ID},
        {"queue 8", 0, 8, 0, 0x1000, ORBIS_VIDEODEC2_ERROR_INVALID_COMPUTE_QUEUE_ID},
        {"reserved byte", 0, 0, 1, 0x1000, ORBIS_VIDEODEC2_ERROR_INVALID_COMPUTE_CONFIG},
        {"no memory", 0, 0, 0, 0, ORBIS_VIDEODEC2_ERROR_INVALID_MEMORY_POINTER},
    };
    for (const auto& q : queues) {
        SCOPED_TRACE(q.name);
        Record<16> config;
        config.Set<u16>(0x08, q.pipe);
        config.Set<u16>(0x0A, q.queue);
        config.Set<u8>(0x0D, q.reserved);
        Record<24> resource;
        resource.Set<u64>(0x10, q.memory);
        u64 queue = 0;
        EXPECT_EQ(sceVideodec2AllocateComputeQueue(config.Ptr(), resource.Ptr(), &queue),
                  static_cast<s32>(q.want));
        // On success the queue handle is the memory address that was passed in; after an error it
        // must still be 0.
        EXPECT_EQ(queue, q.want == 0 ? q.memory : 0);
    }
}

TEST(Videodec2Safety, AnAccessUnitEndingAtAnInaccessiblePageDecodes) {
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    const u64 page = 4096;
    const u64 unit_size = stream.units[0].size;
    // The unit is placed to end exactly where the blocked page begins. One of 5000 bytes gets a
    // span of 8192 and starts at offset 3192. mprotect needs a page boundary, so the value of page
    // has to suit the system's page size.
    const u64 span = ::Test::AlignUp(unit_size, page);
    void* mapping = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    u8* base = static_cast<u8*>(mapping);
    ASSERT_EQ(mprotect(base + span, page, PROT_NONE), 0);
    // The access unit's last byte is the last of the readable pages.
    u8* unit = base + span - unit_size;
    std::memcpy(unit, stream.UnitData(0), unit_size);
    Decoder decoder{true, 64, 36};
    Call call{FrameBufferSize(64, 36)};
    call.input.Set<u64>(0x08, reinterpret_cast<u64>(unit));
    call.input.Set<u64>(0x10, unit_size);
    EXPECT_EQ(call.Decode(decoder.handle), 0);
    // The codec may still hold the only picture after the decode, so the flush brings it out.
    EXPECT_EQ(call.Flush(decoder.handle), 0);
    EXPECT_TRUE(call.Delivered());
    // One byte more reaches the inaccessible page: refused, nothing read past it.
    call.input.Set<u64>(0x10, unit_size + 1);
    EXPECT_EQ(call.Decode(decoder.handle),
              static_cast<s32>(ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER));
    // The decoder is deleted only at the end of the scope, after this, so it must not touch the
    // access unit again by then.
    munmap(mapping, span + page);
}

TEST(Videodec2Safety, FrameBuffersTooSmallOrUnwritableTakeNothing) {
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    // A height of 36 takes 48 rows, so the picture has 4608 bytes. With its block of 120 it needs
    // 4728, and the first case announces 4727, one byte too few.
    const u64 picture_size = 64ull * 48 * 3 / 2;
    struct Case {
        const char* name;
        u64 size;
    };
    const Case cases[] = {
        {"room for the picture, not its block", picture_size + 119},
        {"smaller than the block", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder decoder{true, 64, 36};
        // The real buffer is larger than the announced size. A write past that size lands in the
        // 0xCD bytes, where the count below finds it, instead of in foreign memory.
        Call call{picture_size + 200};
        call.frame_buffer.Set<u64>(0x10, c.size);
        std::fill(call.buffer.begin(), call.buffer.end(), u8{0xCD});
        ::Test::LogCapture log;
        s32 result = 0;
        // The error can come only with the first picture to be written, so units are fed until a
        // call fails.
        for (std::size_t i = 0; i < stream.units.size() && result == 0; ++i) {
            call.SetUnit(stream, i);
            result = call.Decode(decoder.handle);
        }
        EXPECT_EQ(result, static_cast<s32>(ORBIS_VIDEODEC2_ERROR_DECODE_FAILED));
        EXPECT_TRUE(log.Contains("cannot take a 64x36 picture"));
        EXPECT_EQ(std::count(call.buffer.begin(), call.buffer.end(), 0xCD),
                  static_cast<std::ptrdiff_t>(call.buffer.size()));
        EXPECT_EQ(call.frame_buffer.Get<u8>(0x18), 0);
    }
    // A frame buffer on an inaccessible page fails the call instead of the process.
    const ::Test::BadPages pages;
    Decoder decoder{true, 64, 36};
    Call call{16};
    // Replaces the address of the call's own 16 bytes. The announced size is large enough, so the
    // size check passes and the failure has to come from writing to the read-only memory.
    call.frame_buffer.Set<u64>(0x08,
                               reinterpret_cast<u64>(pages.Get(::Test::BadPointer::ReadOnly, 16)));
    call.frame_buffer.Set<u64>(0x10, FrameBufferSize(64, 36));
    s32 result = 0;
    for (std::size_t i = 0; i < stream.units.size() && result == 0; ++i) {
        call.SetUnit(stream, i);
        result = call.Decode(decoder.handle);
    }
    EXPECT_EQ(result, static_cast<s32>(ORBIS_VIDEODEC2_ERROR_DECODE_FAILED));
}

} // namespace
