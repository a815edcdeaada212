// Four software decoders at once, each fed and drained by a game thread of its own, while
// their workers decode (also run under ThreadSanitizer).

#include "core/libraries/videodec/vdecsw.h"
#include "guest_records.h"
#include "video_streams.h"
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace Libraries::Vdecsw;
using ::Test::Record;

/// One game thread's run: create, queue the stream while collecting pictures, finalize,
/// drain, delete. Returns how many pictures matched the reference in order.
std::size_t RunDecoder(const ::Test::VideoStream& stream) {
    Record<72> config;
    config.Set<u32>(0x0C, 1);
    config.Set<s32>(0x18, 64);
    config.Set<s32>(0x1C, 36);
    Record<72> resource;
    Record<72> info;
    u64 handle = 0;
    if (sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &handle) != 0 ||
        sceVdecswQueryDecoderMemoryInfo(config.Ptr(), info.Ptr()) != 0) {
        return 0;
    }
    std::vector<u8> buffer(info.Get<u64>(0x38));
    Record<24> frame_buffer;
    frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    frame_buffer.Set<u64>(0x10, buffer.size());
    std::size_t matched = 0;
    std::size_t shown = 0;
    bool in_slot = false;
    const auto take = [&](bool wait) {
        Record<56> output;
        // A try-sync that found nothing leaves the buffer in the slot.
        if (!in_slot && sceVdecswSetDecodeOutput(handle, frame_buffer.Ptr()) != 0) {
            return false;
        }
        const s32 result = wait ? sceVdecswSyncDecodeOutput(handle, output.Ptr())
                                : sceVdecswTrySyncDecodeOutput(handle, output.Ptr());
        in_slot = !wait && result != 0;
        if (result != 0 || output.Get<u8>(0x08) == 0) {
            return false;
        }
        if (shown < stream.reference.size() &&
            ::Test::PictureMatches(buffer.data(), stream.reference[shown], 0)) {
            ++matched;
        }
        ++shown;
        return output.Get<u8>(0x09) == 0;
    };
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        Record<48> input;
        input.Set<u64>(0x08, reinterpret_cast<u64>(stream.UnitData(i)));
        input.Set<u64>(0x10, stream.units[i].size);
        if (sceVdecswSetDecodeInput(handle, input.Ptr()) != 0) {
            break;
        }
        take(false);
    }
    sceVdecswFinalizeDecodeSequence(handle);
    while (take(true)) {
    }
    if (shown != stream.reference.size()) {
        ADD_FAILURE() << "pictures: " << shown;
    }
    sceVdecswDeleteDecoder(handle);
    return matched;
}

TEST(VdecswThreads, FourDecodersOnTheirOwnThreads) {
    const ::Test::VideoStream& stream = ::Test::GetStream(::Test::StreamKind::H264_Small);
    ASSERT_FALSE(stream.reference.empty());
    std::vector<std::future<std::size_t>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::async(std::launch::async, [&stream] { return RunDecoder(stream); }));
    }
    for (auto& run : runs) {
        ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(run.get(), stream.reference.size());
    }
}

} // namespace
