// The first-generation synchronous decoder library: a stream against ffmpeg's pictures with
// its picture-information records, the checks in order, the resource query, deletion that
// keeps the old handle in the game's record, and the frame buffer at address 0.

#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/videodec.h"
#include "core/libraries/videodec/videodec_error.h"
#include "guest_records.h"
#include "support/log_capture.h"
#include "video_streams.h"
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace Libraries::Videodec;
using ::Test::GetStream;
using ::Test::Record;
using ::Test::StreamKind;
using ::Test::VideoStream;

// Owns one decoder for the length of a test. The constructor keeps the result in status, since
// ASSERT cannot be used in a constructor; tests check it before using the handle. Copying is
// disabled so that two objects never delete the same handle.
class Decoder {
public:
    Decoder(s32 width, s32 height) {
        Record<40> config;
        config.Set<s32>(0x14, width);
        config.Set<s32>(0x18, height);
        Record<56> resource;
        status = sceVideodecCreateDecoder(config.Ptr(), resource.Ptr(), handle.Ptr());
    }
    // The result is ignored on purpose: this also runs after a failed create, when the handle is
    // 0, and after a test has already deleted the decoder through a copy of the record.
    ~Decoder() { sceVideodecDeleteDecoder(handle.Ptr()); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    s32 status = -1;
    Record<24> handle{0};
};

// The buffer and records for one decode or flush. frame_buffer holds the address of this object's
// own buffer, so pass a Call by reference: a copy would still point at the original's memory.
struct Call {
    explicit Call(u64 size) : buffer(size, 0) {
        frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
        frame_buffer.Set<u64>(0x10, size);
    }
    void SetUnit(const VideoStream& stream, std::size_t i) {
        input.Set<u64>(0x08, reinterpret_cast<u64>(stream.UnitData(i)));
        input.Set<u64>(0x10, stream.units[i].size);
        // Each unit carries values that identify it, which must come back with its picture: unit 3
        // gets 503 here and 0x7703 below.
        input.Set<s64>(0x18, 500 + static_cast<s64>(i));
        input.Set<u64>(0x28, 0x7700 + i);
    }
    s32 Decode(Record<24>& handle) {
        return sceVideodecDecode(handle.Ptr(), input.Ptr(), frame_buffer.Ptr(), info.Ptr());
    }
    s32 Flush(Record<24>& handle) {
        return sceVideodecFlush(handle.Ptr(), frame_buffer.Ptr(), info.Ptr());
    }
    bool Delivered() const { return info.Get<u32>(0x08) == 1; }

    std::vector<u8> buffer;
    Record<48> input;
    Record<24> frame_buffer;
    Record<112> info;
};

TEST(VideodecDecoding, StreamMatchesTheReferenceWithItsPictureInformation) {
    const VideoStream& stream = GetStream(StreamKind::H264_1080p);
    Decoder decoder{1920, 1080};
    ASSERT_EQ(decoder.status, 0);
    EXPECT_EQ(decoder.handle.Get<u64>(0x00), 24u);
    EXPECT_NE(decoder.handle.Get<u64>(0x08), 0u);
    EXPECT_EQ(decoder.handle.Get<u64>(0x10), 1u);
    // This library's frame buffer holds the picture alone.
    Call call{1920ull * 1088 * 3 / 2};
    std::size_t shown = 0;
    const auto check = [&] {
        // A successful call need not deliver a picture, as the decoder may hold it back. Such
        // calls are not counted.
        if (!call.Delivered()) {
            return;
        }
        // Guards the two lookups by shown below. The ASSERT leaves only this lambda; the decoding
        // loop continues.
        ASSERT_LT(shown, stream.reference.size());
        SCOPED_TRACE(shown);
        EXPECT_TRUE(::Test::PictureMatches(call.buffer.data(), stream.reference[shown], 0));
        // Pictures come out in display order while units go in in decoding order. This finds the
        // unit behind the picture just shown, whose 500 and 0x7700 values are then expected in the
        // record.
        const std::size_t unit = stream.UnitAt(stream.display_pos[shown]);
        const Record<112>& info = call.info;
        EXPECT_EQ(info.Get<u64>(0x08), 1u);
        EXPECT_EQ(info.Get<u32>(0x10), 1920u);
        EXPECT_EQ(info.Get<u32>(0x14), 1920u);
        // The height is the coded one: H.264 codes whole 16-line macroblocks, so 1080 lines become
        // 68 * 16 = 1088.
        EXPECT_EQ(info.Get<u32>(0x18), 1088u);
        EXPECT_EQ(info.Get<u32>(0x1C), 0u);
        EXPECT_EQ(info.Get<s64>(0x20), 500 + static_cast<s64>(unit));
        EXPECT_EQ(info.Get<u64>(0x28), 0x7700 + unit);
        EXPECT_EQ(info.Get<u8>(0x3E), 2) << "unspecified colour primaries";
        EXPECT_EQ(info.Get<u32>(0x44), 0u);
        EXPECT_EQ(info.Get<u32>(0x48), 0u);
        EXPECT_EQ(info.Get<u32>(0x4C), 0u);
        EXPECT_EQ(info.Get<u32>(0x50), 8u);
        ++shown;
    };
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        call.SetUnit(stream, i);
        ASSERT_EQ(call.Decode(decoder.handle), 0);
        check();
    }
    // Collects the pictures still held after the last unit. If the limit of 16 cut this short, the
    // count at the end would not match.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(call.Flush(decoder.handle), 0);
        if (!call.Delivered()) {
            break;
        }
        check();
    }
    EXPECT_EQ(shown, stream.reference.size());
}

TEST(VideodecCalls, ArgumentChecksInOrder) {
    Decoder decoder{64, 36};
    ASSERT_EQ(decoder.status, 0);
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    constexpr s32 BadArgs = static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS);
    constexpr s32 BadSize = static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE);
    constexpr s32 BadHandle = static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE);
    Record<24>& h = decoder.handle;
    // Each case spoils one thing in an otherwise valid call. logged tells whether the library must
    // also write a log line; the two access-unit errors are returned without one.
    struct Case {
        const char* name;
        std::function<s32(Call&, Record<24>&)> call;
        s32 want;
        bool logged;
    };
    const Case cases[] = {
        {"decode, null handle record",
         [](Call& c, Record<24>&) {
             // Called directly because Call::Decode takes a reference and so cannot pass a null
             // record.
             return sceVideodecDecode(nullptr, c.input.Ptr(), c.frame_buffer.Ptr(), c.info.Ptr());
         },
         BadArgs, true},
        {"decode, handle record of 16 bytes",
         [](Call& c, Record<24>& r) { r.Set<u64>(0, 16); return c.Decode(r); }, BadSize, true},
        {"decode, frame buffer of 32 bytes",
         [](Call& c, Record<24>& r) { c.frame_buffer.Set<u64>(0, 32); return c.Decode(r); }, BadSize,
         true},
        {"decode, handle 0", [](Call& c, Record<24>& r) { r.Set<u64>(8, 0); return c.Decode(r); },
         BadHandle, true},
        {"decode, frame buffer at 0",
         [](Call& c, Record<24>& r) { c.frame_buffer.Set<u64>(8, 0); return c.Decode(r); }, BadArgs,
         true},
        {"decode, access unit at 0",
         [](Call& c, Record<24>& r) { c.input.Set<u64>(8, 0); return c.Decode(r); },
         static_cast<s32>(ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_POINTER), false},
        {"decode, access unit of 0 bytes",
         [](Call& c, Record<24>& r) { c.input.Set<u64>(0x10, 0); return c.Decode(r); },
         static_cast<s32>(ORBIS_VIDEODEC_ERROR_ACCESS_UNIT_SIZE), false},
        {"flush, picture info of 100 bytes",
         [](Call& c, Record<24>& r) { c.info.Set<u64>(0, 100); return c.Flush(r); }, BadSize, true},
        {"flush, handle 0", [](Call& c, Record<24>& r) { r.Set<u64>(8, 0); return c.Flush(r); },
         BadHandle, true},
        {"reset, null record", [](Call&, Record<24>&) { return sceVideodecReset(nullptr); }, BadArgs,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the handle record and a fresh Call keep one case's changes out of the
        // next, while the decoder itself stays open throughout.
        Record<24> handle = h;
        Call call{64ull * 48 * 3 / 2};
        call.SetUnit(stream, 0);
        ::Test::LogCapture log;
        // The capture starts after the setup, so the lines counted come from this call alone.
        EXPECT_EQ(c.call(call, handle), c.want);
        EXPECT_EQ(log.Count("Lib.Videodec") != 0, c.logged);
    }
}

TEST(VideodecCalls, DeleteKeepsTheOldHandleAndRefusesASecondDelete) {
    Decoder decoder{64, 36};
    ASSERT_EQ(decoder.status, 0);
    // Deleting through a copy leaves the original handle to compare with. The Decoder's destructor
    // will later try the same handle again and ignore the refusal.
    Record<24> record = decoder.handle;
    EXPECT_EQ(sceVideodecReset(record.Ptr()), 0);
    EXPECT_EQ(sceVideodecDeleteDecoder(record.Ptr()), 0);
    EXPECT_EQ(record.Get<u64>(0x08), decoder.handle.Get<u64>(0x08));
    EXPECT_EQ(sceVideodecDeleteDecoder(record.Ptr()),
              static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE));
    Call call{64ull * 48 * 3 / 2};
    call.SetUnit(GetStream(StreamKind::H264_Small), 0);
    EXPECT_EQ(call.Decode(record), static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_DECODER_HANDLE));
    ::Test::LogCapture log;
    EXPECT_EQ(sceVideodecMapMemory(), 0);
    EXPECT_TRUE(log.Contains("(STUBBED) called"));
    // A decoder that cannot be opened is refused.
    FailDecoderOpensForTest(1);
    // The create call runs inside this constructor, so the failure has to be arranged before the
    // object is declared.
    Decoder failed{64, 36};
    EXPECT_EQ(failed.status, static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS));
    EXPECT_EQ(failed.handle.Get<u64>(0x08), 0u);
}

TEST(VideodecCalls, ResourceQuery) {
    struct Case {
        const char* name;
        s32 width, height, references;
        u32 level;
        u64 frame_size, count;
    };
    // The expected width is 2048 for 1920, and the height 1088 for 1080. That makes 3,342,336
    // bytes, already a multiple of 256, and 3,358,720 with the 16,384 added.
    const u64 hd = ::Test::AlignUp(2048ull * 1088 * 3 / 2, 256) + 16384;
    const u64 uhd = ::Test::AlignUp(3840ull * 2160 * 3 / 2, 256) + 16384;
    const Case cases[] = {
        {"1920x1080, 4 references", 1920, 1080, 4, 0, hd, 6},
        {"no references given", 1920, 1080, 0, 0, hd, 10},
        {"width 0, level 150", 0, 1080, -3, 150, uhd, 10},
        {"most references", 1920, 1080, INT32_MAX, 0, hd, u64{INT32_MAX} + 2},
    };
    // The cases show how the frame count follows from the references: 4 give 6, while 0 or a
    // negative number give 10. With width 0 the size comes from level 150 and the height of 1080
    // is not used. INT32_MAX + 2 no longer fits 32 signed bits, so the sum must be made in 64.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record<40> config;
        config.Set<u32>(0x10, c.level);
        config.Set<s32>(0x14, c.width);
        config.Set<s32>(0x18, c.height);
        config.Set<s32>(0x1C, c.references);
        Record<56> info;
        ASSERT_EQ(sceVideodecQueryResourceInfo(config.Ptr(), info.Ptr()), 0);
        EXPECT_EQ(info.Get<u64>(0x00), 56u);
        EXPECT_EQ(info.Get<u64>(0x08), 16777216u);
        // For 4 references at 1920x1080 this is 6 * 3,358,720 + 8,388,608 = 28,540,928.
        EXPECT_EQ(info.Get<u64>(0x18), c.count * c.frame_size + 8388608);
        EXPECT_EQ(info.Get<u64>(0x28), c.frame_size);
        EXPECT_EQ(info.Get<u32>(0x30), 256u);
    }
    Record<40> config;
    // A 56-byte record that states a size of 48.
    Record<56> wrong{48};
    EXPECT_EQ(sceVideodecQueryResourceInfo(config.Ptr(), wrong.Ptr()),
              static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_STRUCT_SIZE));
    // Both arguments are bad here, and the null pointer is reported ahead of the wrong size.
    EXPECT_EQ(sceVideodecQueryResourceInfo(nullptr, wrong.Ptr()),
              static_cast<s32>(ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS));
}

} // namespace
