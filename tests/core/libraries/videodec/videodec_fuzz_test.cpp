// Damaged bitstreams through all three libraries: access units of the test streams with bytes
// changed, cut short or run together, from a fixed seed. Every call answers with a status (or
// a completion status) and nothing is written outside the frame buffers; run under
// AddressSanitizer to catch reads past the access units. Bad record pointers get the
// libraries' invalid-arguments codes.

#include "core/libraries/videodec/vdecsw.h"
#include "core/libraries/videodec/vdecsw_error.h"
#include "core/libraries/videodec/videodec.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/libraries/videodec/videodec2_error.h"
#include "core/libraries/videodec/videodec_error.h"
#include "guest_records.h"
#include "support/bad_pages.h"
#include "video_streams.h"
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using ::Test::Record;
using ::Test::StreamKind;

/// The stream's access units, each damaged one way or another.
std::vector<std::vector<u8>> Damaged(const ::Test::VideoStream& stream, std::mt19937& random) {
    // The stream itself stays unchanged: each unit is copied before it is damaged, so the same
    // stream can be damaged afresh on the next call. Units keep their order, and one damaged unit
    // comes out for each unit that went in.
    std::vector<std::vector<u8>> units;
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        std::vector<u8> unit(stream.UnitData(i), stream.UnitData(i) + stream.units[i].size);
        // Each kind of damage has about one chance in four. The number of draws a unit uses
        // depends on its case, so adding or removing a draw changes the damage done to everything
        // after it.
        switch (random() % 4) {
        case 0: // bytes changed
            // One to sixteen writes. The same place can be hit twice, or get the value it already
            // had, so fewer bytes may differ in the end. The modulo needs a unit that is not
            // empty.
            for (u32 n = random() % 16 + 1; n != 0; --n) {
                unit[random() % unit.size()] = static_cast<u8>(random());
            }
            break;
        case 1: // cut short
            // The new length runs from 1 to the full size, never 0: for a unit of 100 bytes the
            // remainder is 0 to 99 and the length 1 to 100, where 100 leaves the unit whole.
            unit.resize(random() % unit.size() + 1);
            break;
        case 2: // a stretch repeated from elsewhere
            // The check keeps the modulo below away from zero and leaves room for eight bytes.
            // With 17 bytes both offsets are 0 to 8, so a copy ends at byte 15 at the latest.
            // Units of 16 bytes or fewer pass through unchanged.
            if (unit.size() > 16) {
                const std::size_t from = random() % (unit.size() - 8);
                const std::size_t to = random() % (unit.size() - 8);
                std::copy_n(unit.begin() + static_cast<std::ptrdiff_t>(from), 8,
                            unit.begin() + static_cast<std::ptrdiff_t>(to));
            }
            break;
        default: // left as it was
            break;
        }
        // Exact-size heap blocks: a read past the end is caught.
        units.push_back(std::move(unit));
    }
    return units;
}

/// The frame buffer for the largest picture the damaged stream could claim.
constexpr u64 BufferSize = 8ull << 20;

// One decoder takes all the units in turn, so whatever a damaged unit does to its state is still
// there for the units after it. Then it is flushed until it has no more pictures, and deleted.
void RunVideodec2(const std::vector<std::vector<u8>>& units, bool h264) {
    Record<72> config;
    // The word at 0x0C picks the codec: 1 for H.264, 2 for HEVC. RunVdecsw uses the same layout.
    config.Set<u32>(0x0C, h264 ? 1 : 2);
    Record<72> resource;
    u64 handle = 0;
    // An ASSERT in a helper ends only the helper, so the calling test still goes on to the next
    // library.
    ASSERT_EQ(Libraries::Videodec2::sceVideodec2CreateDecoder(config.Ptr(), resource.Ptr(),
                                                              &handle),
              0);
    // Every decode and flush writes into this one buffer, each picture over the last. That is
    // enough here because no pixels are compared.
    std::vector<u8> buffer(BufferSize);
    Record<32> frame_buffer;
    frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    frame_buffer.Set<u64>(0x10, buffer.size());
    Record<56> output;
    // A damaged unit may decode or fail to decode. Any other code is a test failure, since the
    // records themselves are well formed.
    const auto allowed = [](s32 result) {
        return result == 0 ||
               result == static_cast<s32>(
                             Libraries::Videodec2::ORBIS_VIDEODEC2_ERROR_DECODE_FAILED);
    };
    for (const auto& unit : units) {
        Record<48> input;
        // The record holds only the address; the bytes belong to the caller's vector, which
        // outlives every call made here.
        input.Set<u64>(0x08, reinterpret_cast<u64>(unit.data()));
        input.Set<u64>(0x10, unit.size());
        // EXPECT rather than ASSERT, so that one bad answer does not keep the remaining units from
        // being tried.
        EXPECT_TRUE(allowed(Libraries::Videodec2::sceVideodec2Decode(
            handle, input.Ptr(), frame_buffer.Ptr(), output.Ptr())));
    }
    // The limit keeps a decoder that goes on reporting pictures from hanging the test. A failed
    // flush uses up one pass and the loop goes on.
    for (int i = 0; i < 32; ++i) {
        const s32 result =
            Libraries::Videodec2::sceVideodec2Flush(handle, frame_buffer.Ptr(), output.Ptr());
        EXPECT_TRUE(allowed(result));
        // The byte at 0x08 tells whether a picture came out. It counts as the end only after a
        // flush that succeeded.
        if (result == 0 && output.Get<u8>(0x08) == 0) {
            break;
        }
    }
    EXPECT_EQ(Libraries::Videodec2::sceVideodec2DeleteDecoder(handle), 0);
}

// The same path as RunVideodec2, but without a choice of codec: the configuration stays as
// constructed and the test passes H.264 units only.
void RunVideodec(const std::vector<std::vector<u8>>& units) {
    Record<40> config;
    Record<56> resource;
    // This library keeps its handle in a record that the game owns, so later calls take the
    // record's address where the other two libraries take a number.
    Record<24> handle{0};
    ASSERT_EQ(Libraries::Videodec::sceVideodecCreateDecoder(config.Ptr(), resource.Ptr(),
                                                            handle.Ptr()),
              0);
    std::vector<u8> buffer(BufferSize);
    Record<24> frame_buffer;
    frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    frame_buffer.Set<u64>(0x10, buffer.size());
    Record<112> info;
    const auto allowed = [](s32 result) {
        return result == 0 ||
               result ==
                   static_cast<s32>(Libraries::Videodec::ORBIS_VIDEODEC_ERROR_DECODE_FAILED);
    };
    for (const auto& unit : units) {
        Record<48> input;
        input.Set<u64>(0x08, reinterpret_cast<u64>(unit.data()));
        input.Set<u64>(0x10, unit.size());
        EXPECT_TRUE(allowed(Libraries::Videodec::sceVideodecDecode(
            handle.Ptr(), input.Ptr(), frame_buffer.Ptr(), info.Ptr())));
    }
    for (int i = 0; i < 32; ++i) {
        const s32 result =
            Libraries::Videodec::sceVideodecFlush(handle.Ptr(), frame_buffer.Ptr(), info.Ptr());
        EXPECT_TRUE(allowed(result));
        // Here the picture flag is read as 32 bits, where RunVideodec2 reads a single byte at the
        // same offset.
        if (result == 0 && info.Get<u32>(0x08) == 0) {
            break;
        }
    }
    EXPECT_EQ(Libraries::Videodec::sceVideodecDeleteDecoder(handle.Ptr()), 0);
}

// Input and output are separate steps here: all units are queued, the sequence is finalized,
// pictures are collected, and only then is the status of each unit read.
void RunVdecsw(const std::vector<std::vector<u8>>& units, bool h264) {
    using namespace Libraries::Vdecsw;
    Record<72> config;
    config.Set<u32>(0x0C, h264 ? 1 : 2);
    Record<72> resource;
    u64 handle = 0;
    ASSERT_EQ(sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &handle), 0);
    for (const auto& unit : units) {
        Record<48> input;
        input.Set<u64>(0x08, reinterpret_cast<u64>(unit.data()));
        input.Set<u64>(0x10, unit.size());
        // Even a damaged unit has to be accepted at this point. A decoding failure is reported
        // later, by sceVdecswSyncDecodeInput.
        ASSERT_EQ(sceVdecswSetDecodeInput(handle, input.Ptr()), 0);
    }
    ASSERT_EQ(sceVdecswFinalizeDecodeSequence(handle), 0);
    std::vector<u8> buffer(BufferSize);
    Record<24> frame_buffer;
    frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    frame_buffer.Set<u64>(0x10, buffer.size());
    for (int i = 0; i < 64; ++i) {
        Record<56> output;
        // Each buffer handed over is waited for before the next pass hands it over again, so the
        // single buffer is never queued twice.
        ASSERT_EQ(sceVdecswSetDecodeOutput(handle, frame_buffer.Ptr()), 0);
        // Damage must not show up as an error here either; the end of the pictures is a successful
        // call with 0 in the byte at 0x08.
        ASSERT_EQ(sceVdecswSyncDecodeOutput(handle, output.Ptr()), 0);
        if (output.Get<u8>(0x08) == 0) {
            break;
        }
    }
    // One completion is collected for each unit queued above; the index only counts them.
    for (std::size_t i = 0; i < units.size(); ++i) {
        Record<48> done;
        const s32 result = sceVdecswSyncDecodeInput(handle, done.Ptr());
        EXPECT_TRUE(result == 0 || result == static_cast<s32>(ORBIS_VDECSW_ERROR_DECODE_FAILED));
    }
    EXPECT_EQ(sceVdecswDeleteDecoder(handle), 0);
}

TEST(VideoDecoderFuzz, DamagedStreamsThroughAllThreeLibraries) {
    const ::Test::VideoStream& h264 = ::Test::GetStream(StreamKind::H264_Small);
    const ::Test::VideoStream& hevc = ::Test::GetStream(StreamKind::Hevc_Small);
    // Without units the loops in the helpers would run zero times and the test would pass having
    // tried nothing.
    ASSERT_FALSE(h264.units.empty());
    ASSERT_FALSE(hevc.units.empty());
    // One generator serves all rounds, so each call gets different damage while every run of the
    // test repeats the same sequence. A failure in round 7 depends on the draws of rounds 0 to 6
    // and cannot be reproduced by running that round alone.
    std::mt19937 random{20261228};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // The damaged units are a temporary that lives until the call returns, which covers every
        // use of their addresses.
        RunVideodec2(Damaged(h264, random), true);
        RunVideodec2(Damaged(hevc, random), false);
        RunVideodec(Damaged(h264, random));
        RunVdecsw(Damaged(h264, random), true);
        RunVdecsw(Damaged(hevc, random), false);
    }
}

} // namespace

namespace {

TEST(VideoDecoderSafety, BadRecordPointersGetTheInvalidArgumentsCode) {
    using ::Test::BadPointer;
    // The decoders and records below are all valid, and each call gets exactly one bad pointer, so
    // a refusal can be traced to that pointer.
    const ::Test::BadPages pages;
    const ::Test::VideoStream& stream = ::Test::GetStream(StreamKind::H264_Small);
    constexpr s32 Vdec2Bad =
        static_cast<s32>(Libraries::Videodec2::ORBIS_VIDEODEC2_ERROR_INVALID_ARGUMENTS);
    constexpr s32 VideodecBad =
        static_cast<s32>(Libraries::Videodec::ORBIS_VIDEODEC_ERROR_INVALID_ARGUMENTS);
    constexpr s32 VdecswBad =
        static_cast<s32>(Libraries::Vdecsw::ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS);

    Record<72> config;
    config.Set<u32>(0x0C, 1);
    // Videodec2 and Vdecsw are both created from this configuration and resource record; Videodec
    // needs its own smaller pair.
    Record<72> resource;
    u64 vdec2 = 0;
    ASSERT_EQ(Libraries::Videodec2::sceVideodec2CreateDecoder(config.Ptr(), resource.Ptr(), &vdec2),
              0);
    u64 vdecsw = 0;
    ASSERT_EQ(Libraries::Vdecsw::sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &vdecsw), 0);
    Record<40> v1_config;
    Record<56> v1_resource;
    Record<24> v1{0};
    ASSERT_EQ(Libraries::Videodec::sceVideodecCreateDecoder(v1_config.Ptr(), v1_resource.Ptr(),
                                                            v1.Ptr()),
              0);

    // 65,536 bytes are plenty for the small stream, for which videodec_test.cpp uses 64 * 48 * 3 /
    // 2 = 4,608.
    std::vector<u8> buffer(1 << 16);
    Record<48> input;
    input.Set<u64>(0x08, reinterpret_cast<u64>(stream.UnitData(0)));
    input.Set<u64>(0x10, stream.units[0].size);
    Record<32> frame_buffer;
    frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    frame_buffer.Set<u64>(0x10, buffer.size());
    Record<24> v1_frame_buffer;
    v1_frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    v1_frame_buffer.Set<u64>(0x10, buffer.size());
    Record<56> output;
    Record<112> picture_info;

    // Records the calls read: unmapped or cut short.
    ::Test::ForEachBadPointer("records read", false, [&](BadPointer kind) {
        void* bad48 = pages.Get(kind, 48);
        void* bad72 = pages.Get(kind, 72);
        void* bad24 = pages.Get(kind, 24);
        // A record cut short still shows its right size in the half that can be read.
        if (kind == BadPointer::CutShort) {
            // The first eight bytes of a record state its size. With the right value there, the
            // call gets past its size check and has to notice that the rest is unreadable. Only
            // the cut-short kind is written to, as the unmapped one would fault in the test
            // itself.
            const u64 sizes[] = {48, 72, 24};
            std::memcpy(bad48, &sizes[0], 8);
            std::memcpy(bad72, &sizes[1], 8);
            std::memcpy(bad24, &sizes[2], 8);
        }
        EXPECT_EQ(Libraries::Videodec2::sceVideodec2Decode(vdec2, bad48, frame_buffer.Ptr(),
                                                           output.Ptr()),
                  Vdec2Bad);
        Record<72> memory_info;
        EXPECT_EQ(Libraries::Videodec2::sceVideodec2QueryDecoderMemoryInfo(bad72,
                                                                           memory_info.Ptr()),
                  Vdec2Bad);
        EXPECT_EQ(Libraries::Videodec::sceVideodecDecode(v1.Ptr(), bad48, v1_frame_buffer.Ptr(),
                                                         picture_info.Ptr()),
                  VideodecBad);
        EXPECT_EQ(Libraries::Vdecsw::sceVdecswSetDecodeInput(vdecsw, bad48), VdecswBad);
        EXPECT_EQ(Libraries::Vdecsw::sceVdecswSetDecodeOutput(vdecsw, bad24), VdecswBad);
    });
    // Records the calls write, on a page that cannot be written.
    void* read_only = pages.Get(BadPointer::ReadOnly, 112);
    // The inputs are good from here on, so only the output pointer can be refused. The page was
    // asked for with 112 bytes, the largest record written through it.
    EXPECT_EQ(Libraries::Videodec2::sceVideodec2Decode(vdec2, input.Ptr(), frame_buffer.Ptr(),
                                                       read_only),
              Vdec2Bad);
    EXPECT_EQ(Libraries::Videodec::sceVideodecDecode(v1.Ptr(), input.Ptr(), v1_frame_buffer.Ptr(),
                                                     read_only),
              VideodecBad);
    // This decoder has accepted neither input nor output, so the refusal has to come without
    // waiting for a picture.
    EXPECT_EQ(Libraries::Vdecsw::sceVdecswSyncDecodeOutput(vdecsw, read_only), VdecswBad);
    EXPECT_EQ(Libraries::Videodec2::sceVideodec2CreateDecoder(config.Ptr(), resource.Ptr(),
                                                              static_cast<u64*>(read_only)),
              Vdec2Bad);

    // Successful deletes show that the refused calls left all three decoders and their handles
    // usable.
    EXPECT_EQ(Libraries::Videodec2::sceVideodec2DeleteDecoder(vdec2), 0);
    EXPECT_EQ(Libraries::Vdecsw::sceVdecswDeleteDecoder(vdecsw), 0);
    EXPECT_EQ(Libraries::Videodec::sceVideodecDeleteDecoder(v1.Ptr()), 0);
}

} // namespace
