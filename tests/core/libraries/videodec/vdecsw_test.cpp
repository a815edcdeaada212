// The software decoder library: whole streams through the worker against ffmpeg's pictures
// (user values through B-frames, records and blocks), the input and output syncs, finalize,
// reset, deletion in the middle of a stream, the checks and the mended faults. A gate on the
// worker's requests makes the in-between states exact.

#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/vdecsw.h"
#include "core/libraries/videodec/vdecsw_decoder.h"
#include "core/libraries/videodec/vdecsw_error.h"
#include "guest_records.h"
#include "support/log_capture.h"
#include "video_streams.h"
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

using namespace Libraries::Vdecsw;
using ::Test::GetStream;
using ::Test::Record;
using ::Test::StreamKind;
using ::Test::VideoStream;
using namespace std::chrono_literals;

// The calls return s32 while the error constants are passed as u32; converting here keeps the
// comparisons between values of the same signedness.
constexpr s32 Code(u32 code) {
    return static_cast<s32>(code);
}

/// Holds every decoder's worker before its requests: it lets through a number of them and
/// holds the next at its arrival. Open (all through) unless a test closes it.
class RequestGate {
public:
    // The instance is set before the hook is installed, because Hook uses the pointer without
    // checking it for null.
    RequestGate() {
        Instance() = this;
        SetRequestHookForTest(&Hook);
    }
    // Undoes the constructor in reverse: no new calls to the hook, then release of a worker still
    // held, then the pointer. Tests declare the gate before their decoder, so the decoder is
    // destroyed first, while the gate still exists.
    ~RequestGate() {
        SetRequestHookForTest(nullptr);
        Open();
        Instance() = nullptr;
    }
    /// Lets count requests in all through; the next one waits.
    void Allow(int count) {
        // The count is a total since the gate was made and not an increment: Allow(4) followed by
        // Allow(5) lets one more request through.
        std::scoped_lock lock{mutex};
        allowed = count;
        condition.notify_all();
    }
    void Open() { Allow(INT_MAX); }
    /// Waits (bounded) until count requests have arrived: all before the last are carried out.
    bool WaitArrivals(int count) {
        // An arrival is counted before the request is held, so a held request satisfies the wait
        // too. After 10 seconds the result is false, which turns a stuck worker into a test
        // failure.
        std::unique_lock lock{mutex};
        return condition.wait_for(lock, 10s, [&] { return arrivals >= count; });
    }

private:
    // Hook is a static function without an object to work on, so it finds the gate through this
    // pointer. Returning a reference lets the constructor and destructor assign it.
    static RequestGate*& Instance() {
        static RequestGate* gate = nullptr;
        return gate;
    }
    static void Hook(u32, std::stop_token stop) {
        RequestGate* gate = Instance();
        std::unique_lock lock{gate->mutex};
        // Requests are numbered from 1 in order of arrival. After Allow(4), numbers 1 to 4 pass
        // and number 5 waits.
        const int number = ++gate->arrivals;
        // The arrival has to be announced before the wait below, or WaitArrivals would not learn
        // of a request that is being held.
        gate->condition.notify_all();
        // The stop token ends the wait even when the gate is closed, so a decoder can be deleted
        // while its worker is held here.
        gate->condition.wait(lock, stop, [&] { return number <= gate->allowed; });
    }

    std::mutex mutex;
    // The _any variant is needed for the wait with a stop token. Test threads and workers share
    // this one condition, hence notify_all on both sides.
    std::condition_variable_any condition;
    int arrivals = 0;
    int allowed = INT_MAX;
};

// Owns one decoder handle and builds the records for its calls. Creation does not abort the test:
// status keeps the result for the test to check.
class Decoder {
public:
    explicit Decoder(bool h264, s32 width = 1920, s32 height = 1080) {
        // The record has room for 80 bytes but declares 72, a size the library accepts as well;
        // CreateAndQueries covers 80, and 76 as a refused size.
        Record<80> config{72};
        config.Set<u32>(0x0C, h264 ? 1 : 2);
        config.Set<s32>(0x18, width);
        config.Set<s32>(0x1C, height);
        Record<72> resource;
        status = sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &handle);
        // The query takes the same configuration, so buffer_size fits pictures of this decoder's
        // width and height together with the information block behind them. A decoder made for
        // 64x36 therefore reports its own, smaller size.
        Record<72> info;
        EXPECT_EQ(sceVdecswQueryDecoderMemoryInfo(config.Ptr(), info.Ptr()), 0);
        buffer_size = info.Get<u64>(0x38);
    }
    ~Decoder() {
        // Zero means there is nothing to delete: creation failed, or a test deleted the decoder
        // itself and cleared the handle.
        if (handle != 0) {
            sceVdecswDeleteDecoder(handle);
        }
    }
    // A copy would hold the same handle and delete the decoder a second time.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    s32 Input(const u8* data, u64 size, u64 user, s64 pts = 0) {
        Record<48> input;
        // Just the address of the data goes into the record, and the completion later reports that
        // same address, which is how tests tell access units apart.
        input.Set<u64>(0x08, reinterpret_cast<u64>(data));
        input.Set<u64>(0x10, size);
        input.Set<s64>(0x18, pts);
        input.Set<s64>(0x20, pts);
        input.Set<u64>(0x28, user);
        return sceVdecswSetDecodeInput(handle, input.Ptr());
    }
    s32 Input(const VideoStream& stream, std::size_t i) {
        // User value and time both carry the unit's index: unit 3 gets 0x5503 and 103. The
        // information block of a picture can then be traced back to its unit.
        return Input(stream.UnitData(i), stream.units[i].size, 0x5500 + i, 100 + i);
    }
    s32 Output(std::vector<u8>& buffer) {
        Record<24> frame_buffer;
        // The record holds the vector's storage address, so the vector must not be resized or
        // destroyed until a sync or a reset has given the buffer back.
        frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
        frame_buffer.Set<u64>(0x10, buffer.size());
        return sceVdecswSetDecodeOutput(handle, frame_buffer.Ptr());
    }

    s32 status = -1;
    u64 handle = 0;
    u64 buffer_size = 0;
};

struct Picture {
    std::vector<u8> buffer;
    Record<56> output;
};

/// Collects pictures with a blocking sync each until one comes back without a picture with
/// the end flag: the pictures in order, with the last one's end flag.
std::vector<Picture> CollectAll(Decoder& decoder, u64 buffer_size) {
    std::vector<Picture> pictures;
    // Call this after a finalize: without one, a blocking sync on an empty sequence waits for a
    // picture. The limit of 256 ends the loop should the end flag not appear.
    for (int i = 0; i < 256; ++i) {
        // Every picture gets a buffer of its own, because the callers compare them after the whole
        // sequence has been collected.
        Picture p{std::vector<u8>(buffer_size, 0), Record<56>{}};
        EXPECT_EQ(decoder.Output(p.buffer), 0);
        EXPECT_EQ(sceVdecswSyncDecodeOutput(decoder.handle, p.output.Ptr()), 0);
        if (p.output.Get<u8>(0x08) == 0) {
            EXPECT_EQ(p.output.Get<u8>(0x09), 1);
            break;
        }
        // Moving the vector keeps its storage in place, so the address in the output record at
        // 0x20 still points to this picture's bytes. A copy would break the later address check
        // and the information calls.
        pictures.push_back(std::move(p));
    }
    return pictures;
}

// Queues a whole stream, finalizes it, collects the pictures and then the completions, and
// compares each picture, its output record and its information block with the reference.
TEST(VdecswDecoding, StreamsMatchTheReferenceWithUserValuesRecordsAndBlocks) {
    struct Case {
        const char* name;
        StreamKind kind;
        bool h264;
        int tolerance;
    };
    // Pictures that need no conversion must match exactly; the 4:4:4 stream goes through a
    // conversion, whose rounding may be off by 1.
    const Case cases[] = {
        {"H.264 1920x1080, B-frames", StreamKind::H264_1080p, true, 0},
        {"HEVC 1920x1080", StreamKind::Hevc_1080p, false, 0},
        {"4:4:4 converted, size change", StreamKind::H264_444Change, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoStream& stream = GetStream(c.kind);
        ASSERT_FALSE(stream.units.empty());
        Decoder decoder{c.h264};
        ASSERT_EQ(decoder.status, 0);
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            ASSERT_EQ(decoder.Input(stream, i), 0);
        }
        // The finalize comes before the first output sync, so the last picture can already carry
        // the end flag and CollectAll has an end to reach.
        ASSERT_EQ(sceVdecswFinalizeDecodeSequence(decoder.handle), 0);
        const auto pictures = CollectAll(decoder, decoder.buffer_size);
        ASSERT_EQ(pictures.size(), stream.reference.size());
        // Every access unit completes, in order; their counts are the pictures they gave.
        u32 counted = 0;
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            Record<48> done;
            ASSERT_EQ(sceVdecswSyncDecodeInput(decoder.handle, done.Ptr()), 0);
            EXPECT_EQ(done.Get<u64>(0x08), reinterpret_cast<u64>(stream.UnitData(i)));
            EXPECT_EQ(done.Get<u32>(0x14), 0u);
            counted += done.Get<u32>(0x10);
        }
        // An upper bound and not an equality, since pictures released by the finalize need not be
        // in the count of an access unit.
        EXPECT_LE(counted, pictures.size());
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            SCOPED_TRACE(k);
            const auto& want = stream.reference[k];
            const Picture& got = pictures[k];
            // For 1920x1080 this gives a pitch of 1920, 1088 rows and 3133440 bytes, which is also
            // the offset of the information block in the buffer.
            const u64 pitch = ::Test::AlignUp(want.width, 64);
            const u64 aligned = ::Test::AlignUp(want.height, 16);
            const u64 picture_size = pitch * aligned * 3 / 2;
            EXPECT_TRUE(::Test::PictureMatches(got.buffer.data(), want, c.tolerance));
            const Record<56>& out = got.output;
            EXPECT_EQ(out.Get<u8>(0x08), 1);
            EXPECT_EQ(out.Get<u8>(0x09), k + 1 == pictures.size() ? 1 : 0);
            EXPECT_EQ(out.Get<u8>(0x0A), 0);
            EXPECT_EQ(out.Get<u8>(0x0B), 1);
            EXPECT_EQ(out.Get<u32>(0x0C), c.h264 ? 1u : 0xEE049u);
            // Width is rounded up to 16 here but the pitch to 64, so the two can differ: a width
            // of 1922 would give 1936 and 1984.
            EXPECT_EQ(out.Get<u32>(0x10), ::Test::AlignUp(want.width, 16));
            EXPECT_EQ(out.Get<u32>(0x14), pitch);
            EXPECT_EQ(out.Get<u32>(0x18), aligned);
            EXPECT_EQ(out.Get<u64>(0x20), reinterpret_cast<u64>(got.buffer.data()));
            EXPECT_EQ(out.Get<u64>(0x28), picture_size);
            EXPECT_EQ(out.Get<u32>(0x34), pitch);
            Record<184> block;
            // The block follows the picture directly and is 120 bytes for H.264 or 184 for HEVC.
            // The larger record holds either one; for H.264 its tail stays zero.
            std::memcpy(block.Ptr(), got.buffer.data() + picture_size, c.h264 ? 120 : 184);
            // With B-frames the display order differs from the order of the units, so picture k is
            // mapped through its stream position to the unit that carried it.
            const std::size_t unit = stream.UnitAt(stream.display_pos[k]);
            EXPECT_EQ(block.Get<u8>(0x08), 1);
            EXPECT_EQ(block.Get<s64>(0x10), 100 + static_cast<s64>(unit));
            EXPECT_EQ(block.Get<u64>(0x20), 0x5500 + unit);
            // The crop fields start at a different offset for each codec. Right and bottom crops
            // are the padding: 1920x1080 has 0 columns and 1088 - 1080 = 8 rows.
            const std::size_t crops = c.h264 ? 0x38 : 0xA8;
            EXPECT_EQ(block.Get<u32>(crops + 4), pitch - want.width);
            EXPECT_EQ(block.Get<u32>(crops + 12), aligned - want.height);
            if (!c.h264) {
                EXPECT_EQ(block.Get<u32>(0x28), want.width);
                EXPECT_EQ(block.Get<u32>(0x2C), want.height);
            }
            // The information calls copy the block.
            Record<120> info;
            ASSERT_EQ(sceVdecswGetPictureInfo(out.bytes.data(), info.Ptr()), 0);
            // The first 8 bytes are the size word, which differs when a 184-byte HEVC block is
            // read into a 120-byte record. The comparison covers the 112 bytes after it.
            EXPECT_EQ(std::memcmp(info.bytes.data() + 8, block.bytes.data() + 8, 112), 0);
        }
        // After the end a sync gives the buffer back at once without a picture.
        std::vector<u8> buffer(decoder.buffer_size);
        ASSERT_EQ(decoder.Output(buffer), 0);
        // A 48-byte output record is accepted as well as the 56-byte one used above.
        Record<48> output{48};
        ASSERT_EQ(sceVdecswSyncDecodeOutput(decoder.handle, output.Ptr()), 0);
        EXPECT_EQ(output.Get<u8>(0x08), 0);
        EXPECT_EQ(output.Get<u8>(0x09), 1);
        EXPECT_EQ(decoder.Output(buffer), 0) << "the slot was emptied";
    }
}

// Walks one access unit through the three answers of an input sync: queue empty, not ready while
// the gate holds the worker, and completed once it opens.
TEST(VdecswSyncs, InputSyncsReportEmptyNotReadyThenTheCompletion) {
    RequestGate gate;
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    Decoder decoder{true, 64, 36};
    ASSERT_EQ(decoder.status, 0);
    Record<48> done;
    {
        ::Test::LogCapture log;
        EXPECT_EQ(sceVdecswTrySyncDecodeInput(decoder.handle, done.Ptr()),
                  Code(ORBIS_VDECSW_ERROR_INPUT_QUEUE_EMPTY));
        EXPECT_TRUE(log.Contains("ORBIS_VDECSW_ERROR_INPUT_QUEUE_EMPTY"));
        // Nothing in flight: the blocking sync answers at once.
        EXPECT_EQ(sceVdecswSyncDecodeInput(decoder.handle, done.Ptr()),
                  Code(ORBIS_VDECSW_ERROR_INPUT_QUEUE_EMPTY));
    }
    // Closed before the input is sent, so the very first request is held.
    gate.Allow(0);
    ASSERT_EQ(decoder.Input(stream, 0), 0);
    // The worker now has the unit but has not decoded it. That makes the next answer certain to be
    // not ready, neither empty nor a completion.
    ASSERT_TRUE(gate.WaitArrivals(1));
    {
        ::Test::LogCapture log;
        EXPECT_EQ(sceVdecswTrySyncDecodeInput(decoder.handle, done.Ptr()),
                  Code(ORBIS_VDECSW_ERROR_NOT_READY));
        // Not ready is an ordinary answer to polling, so it must leave the log empty, unlike the
        // empty queue above.
        EXPECT_EQ(log.Lines().size(), 0u);
    }
    gate.Open();
    // Filled with ones beforehand, so the zero checked at the end has to come from the sync.
    done.Set<u32>(0x14, 0xFFFFFFFF);
    // Runs on another thread so that the wait for its answer can have a time limit.
    auto sync = std::async(std::launch::async,
                           [&] { return sceVdecswSyncDecodeInput(decoder.handle, done.Ptr()); });
    ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sync.get(), 0);
    EXPECT_EQ(done.Get<u64>(0x08), reinterpret_cast<u64>(stream.UnitData(0)));
    // The first unit may deliver its picture at once or leave it for later, so 0 and 1 are both
    // right.
    EXPECT_LE(done.Get<u32>(0x10), 1u);
    EXPECT_EQ(done.Get<u32>(0x14), 0u);
}

TEST(VdecswSyncs, OutputSlotHoldsOneFrameBuffer) {
    RequestGate gate;
    Decoder decoder{true, 64, 36};
    std::vector<u8> buffer(decoder.buffer_size);
    Record<56> output;
    // With no buffer in the slot even the blocking sync answers at once with an error.
    EXPECT_EQ(sceVdecswSyncDecodeOutput(decoder.handle, output.Ptr()),
              Code(ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_EMPTY));
    ASSERT_EQ(decoder.Output(buffer), 0);
    EXPECT_EQ(decoder.Output(buffer), Code(ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_FULL));
    // Nothing decoded and the sequence not ended: not ready, and the buffer stays.
    EXPECT_EQ(sceVdecswTrySyncDecodeOutput(decoder.handle, output.Ptr()),
              Code(ORBIS_VDECSW_ERROR_NOT_READY));
    EXPECT_EQ(decoder.Output(buffer), Code(ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_FULL));
    Record<24> frame_buffer;
    // The slot is still full here, yet the answers are about the pointer and then the size: the
    // record is checked before the slot.
    EXPECT_EQ(sceVdecswSetDecodeOutput(decoder.handle, frame_buffer.Ptr()),
              Code(ORBIS_VDECSW_ERROR_FRAME_BUFFER_POINTER));
    frame_buffer.Set<u64>(0x08, reinterpret_cast<u64>(buffer.data()));
    EXPECT_EQ(sceVdecswSetDecodeOutput(decoder.handle, frame_buffer.Ptr()),
              Code(ORBIS_VDECSW_ERROR_FRAME_BUFFER_SIZE));
    // A finalize with nothing decoded ends the sequence: the try-sync gives the buffer back.
    ASSERT_EQ(sceVdecswFinalizeDecodeSequence(decoder.handle), 0);
    // An arrival says that the worker has reached the finalize, not that it has carried it out.
    // The loop below therefore polls until the answer changes or 10 seconds have passed.
    ASSERT_TRUE(gate.WaitArrivals(1));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    s32 result = Code(ORBIS_VDECSW_ERROR_NOT_READY);
    while (result == Code(ORBIS_VDECSW_ERROR_NOT_READY) &&
           std::chrono::steady_clock::now() < deadline) {
        result = sceVdecswTrySyncDecodeOutput(decoder.handle, output.Ptr());
        std::this_thread::yield();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.Get<u8>(0x08), 0);
    EXPECT_EQ(output.Get<u8>(0x09), 1);
    EXPECT_EQ(decoder.Output(buffer), 0);
}

TEST(VdecswSyncs, ResetDropsCompletionsPicturesAndTheSlot) {
    RequestGate gate;
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    Decoder decoder{true, 64, 36};
    std::vector<u8> buffer(decoder.buffer_size);
    // Requests 1 to 4 are the access units and pass; the reset will be number 5 and is held.
    gate.Allow(4);
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(decoder.Input(stream, i), 0);
    }
    ASSERT_EQ(decoder.Output(buffer), 0);
    // The call returns while its request is still held at the gate, so it does not wait for the
    // worker.
    ASSERT_EQ(sceVdecswResetDecoder(decoder.handle), 0);
    // The slot is emptied by the call; the four earlier access units are decoded first.
    Record<56> output;
    EXPECT_EQ(sceVdecswTrySyncDecodeOutput(decoder.handle, output.Ptr()),
              Code(ORBIS_VDECSW_ERROR_OUTPUT_BUFFER_EMPTY));
    // Once number 5 has arrived, all four units are decoded and their completions and pictures
    // exist for the reset to drop. Allow(5) then releases the reset but holds the sixth request.
    ASSERT_TRUE(gate.WaitArrivals(5));
    gate.Allow(5);
    // Another copy of the first access unit: its completion is the only one left.
    const std::vector<u8> again(stream.UnitData(0), stream.UnitData(0) + stream.units[0].size);
    // The copy has another address and a user value of its own, so neither its completion nor its
    // picture can be mistaken for those of the first unit.
    ASSERT_EQ(decoder.Input(again.data(), again.size(), 0x9999), 0);
    ASSERT_TRUE(gate.WaitArrivals(6));
    Record<48> done;
    // Arrival of number 6 means that the reset is done. Not ready shows that the four older
    // completions are gone, as a surviving one would have been returned instead.
    EXPECT_EQ(sceVdecswTrySyncDecodeInput(decoder.handle, done.Ptr()),
              Code(ORBIS_VDECSW_ERROR_NOT_READY));
    gate.Open();
    ASSERT_EQ(sceVdecswSyncDecodeInput(decoder.handle, done.Ptr()), 0);
    EXPECT_EQ(done.Get<u64>(0x08), reinterpret_cast<u64>(again.data()));
    EXPECT_EQ(sceVdecswTrySyncDecodeInput(decoder.handle, done.Ptr()),
              Code(ORBIS_VDECSW_ERROR_INPUT_QUEUE_EMPTY));
    // The pictures of before the reset are gone: only the new one comes out.
    ASSERT_EQ(sceVdecswFinalizeDecodeSequence(decoder.handle), 0);
    const auto pictures = CollectAll(decoder, decoder.buffer_size);
    ASSERT_EQ(pictures.size(), 1u);
    Record<120> block;
    // A 64x36 picture is stored with a pitch of 64 and 48 rows, so its block starts at byte 4608.
    std::memcpy(block.Ptr(), pictures[0].buffer.data() + 64 * 48 * 3 / 2, 120);
    EXPECT_EQ(block.Get<u64>(0x20), 0x9999u);
}

TEST(VdecswLifetime, DeletingMidStreamWakesWaitersAndJoinsTheWorker) {
    const VideoStream& stream = GetStream(StreamKind::H264_1080p);
    // Held by pointer so that the decoder can be destroyed in the middle of the test.
    auto decoder = std::make_unique<Decoder>(true);
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        ASSERT_EQ(decoder->Input(stream, i), 0);
    }
    Record<48> done;
    // One completion shows that the worker has begun on the stream; the other completions and the
    // pictures are left uncollected for the delete.
    ASSERT_EQ(sceVdecswSyncDecodeInput(decoder->handle, done.Ptr()), 0);
    // A game thread waiting for a picture that will never come is woken by the delete.
    std::vector<u8> buffer(decoder->buffer_size);
    Decoder idle{true, 64, 36};
    ASSERT_EQ(idle.Output(buffer), 0);
    Record<56> output;
    auto waiting = std::async(std::launch::async, [&] {
        return sceVdecswSyncDecodeOutput(idle.handle, output.Ptr());
    });
    // No input and no finalize was given to this decoder, so its sync has nothing to return and
    // should still be blocked after 50 ms.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    const u64 idle_handle = idle.handle;
    ASSERT_EQ(sceVdecswDeleteDecoder(idle_handle), 0);
    // Cleared so that the destructor does not delete the handle again.
    idle.handle = 0;
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // A sync woken by the delete returns success with the picture flag at 0, not an error code.
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(output.Get<u8>(0x08), 0);
    // Queued pictures and access units go with the decoder.
    const u64 handle = decoder->handle;
    decoder.reset();
    EXPECT_EQ(sceVdecswResetDecoder(handle), Code(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE));
    ::Test::LogCapture log;
    EXPECT_EQ(sceVdecswDeleteDecoder(handle), Code(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE));
    EXPECT_TRUE(log.Contains("Invalid arguments"));
}

TEST(VdecswCalls, ArgumentChecks) {
    Decoder decoder{true, 64, 36};
    ASSERT_EQ(decoder.status, 0);
    const u64 h = decoder.handle;
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    Record<48> input;
    input.Set<u64>(0x08, reinterpret_cast<u64>(stream.UnitData(0)));
    input.Set<u64>(0x10, stream.units[0].size);
    Record<48> short_input{40};
    Record<24> frame_buffer{16};
    Record<56> record;
    constexpr s32 BadHandle = Code(ORBIS_VDECSW_ERROR_INVALID_DECODER_INSTANCE);
    constexpr s32 BadArgs = Code(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS);
    constexpr s32 BadSize = Code(ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE);
    // Equal to the live handle in its low 32 bits and different above, so a lookup that compared
    // just the low half would wrongly accept it.
    const u64 stale = h + (1ull << 32);
    struct Case {
        const char* name;
        s32 got;
        s32 want;
    };
    Record<48> no_unit;
    Record<48> empty_unit;
    // A non-zero address with a size of 0: the size has to be refused before the address is read.
    empty_unit.Set<u64>(0x08, 0x1000);
    Record<48> huge_unit;
    huge_unit.Set<u64>(0x08, 0x1000);
    // One byte above the limit: 64 MiB is 67108864, so the size given is 67108865.
    huge_unit.Set<u64>(0x10, (64ull << 20) + 1);
    Record<48> unmapped_unit;
    // The address is non-zero and the size valid, which leaves the check for readable memory to
    // refuse it.
    unmapped_unit.Set<u64>(0x08, 0x10);
    unmapped_unit.Set<u64>(0x10, 64);
    // The calls run while this array is built, in the order written; the loop afterwards just
    // compares results. All of them must fail and leave the decoder usable for the rows that
    // follow.
    const Case cases[] = {
        {"set input, handle 0", sceVdecswSetDecodeInput(0, input.Ptr()), BadHandle},
        {"set input, stale handle", sceVdecswSetDecodeInput(stale, input.Ptr()), BadHandle},
        {"set input, null record", sceVdecswSetDecodeInput(h, nullptr), BadArgs},
        {"set input, 40 bytes", sceVdecswSetDecodeInput(h, short_input.Ptr()), BadSize},
        {"set input, access unit at 0", sceVdecswSetDecodeInput(h, no_unit.Ptr()),
         Code(ORBIS_VDECSW_ERROR_ACCESS_UNIT_POINTER)},
        {"set input, access unit of 0 bytes", sceVdecswSetDecodeInput(h, empty_unit.Ptr()),
         Code(ORBIS_VDECSW_ERROR_ACCESS_UNIT_SIZE)},
        {"set input, access unit above 64 MiB", sceVdecswSetDecodeInput(h, huge_unit.Ptr()),
         Code(ORBIS_VDECSW_ERROR_ACCESS_UNIT_SIZE)},
        {"set input, unreadable access unit", sceVdecswSetDecodeInput(h, unmapped_unit.Ptr()),
         Code(ORBIS_VDECSW_ERROR_ACCESS_UNIT_POINTER)},
        {"set output, 16 bytes", sceVdecswSetDecodeOutput(h, frame_buffer.Ptr()), BadSize},
        {"set output, null record", sceVdecswSetDecodeOutput(h, nullptr), BadArgs},
        {"sync input, handle 0", sceVdecswSyncDecodeInput(0, record.Ptr()), BadHandle},
        {"sync input, null record", sceVdecswSyncDecodeInput(h, nullptr), BadArgs},
        {"try-sync output, null record", sceVdecswTrySyncDecodeOutput(h, nullptr), BadArgs},
        {"sync output, handle 0", sceVdecswSyncDecodeOutput(0, record.Ptr()), BadHandle},
        {"finalize, handle 0", sceVdecswFinalizeDecodeSequence(0), BadHandle},
        {"reset, handle 0", sceVdecswResetDecoder(0), BadHandle},
        {"delete, handle 0", sceVdecswDeleteDecoder(0), BadHandle},
        {"picture info, null output", sceVdecswGetHevcPictureInfo(nullptr, nullptr), BadArgs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
    Record<56> bad_output{52};
    // The output record's size is wrong and the information pointer is null; the size is what gets
    // reported.
    EXPECT_EQ(sceVdecswGetPictureInfo(bad_output.Ptr(), nullptr), BadSize);
    ::Test::LogCapture log;
    Record<56> no_picture;
    // An output record without a picture counts as success, with a log line to tell that no
    // information was available.
    EXPECT_EQ(sceVdecswGetAvcPictureInfo(no_picture.Ptr(), record.Ptr()), 0);
    EXPECT_TRUE(log.Contains("No picture info available"));
}

TEST(VdecswCalls, CreateAndQueries) {
    Record<80> config{76};
    Record<72> resource;
    Record<72> info;
    u64 handle = 0;
    EXPECT_EQ(sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &handle),
              Code(ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE));
    EXPECT_EQ(sceVdecswQueryDecoderMemoryInfo(config.Ptr(), info.Ptr()),
              Code(ORBIS_VDECSW_ERROR_INVALID_STRUCT_SIZE));
    // Offset 0 is the size word, so this turns the refused 76-byte record into a valid one of 80
    // bytes.
    config.Set<u64>(0, 80);
    config.Set<u32>(0x0C, 1);
    // A decoder that cannot be opened is refused, not handed out to fail every call.
    Libraries::Videodec::FailDecoderOpensForTest(1);
    EXPECT_EQ(sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &handle),
              Code(ORBIS_VDECSW_ERROR_INVALID_ARGUMENTS));
    EXPECT_EQ(handle, 0u);
    // The same arguments succeed now that the one forced failure has been used up, so the refusal
    // above came from the open and not from the configuration.
    ASSERT_EQ(sceVdecswCreateDecoder(config.Ptr(), resource.Ptr(), &handle), 0);
    EXPECT_EQ(sceVdecswDeleteDecoder(handle), 0);
    // Width and height stay 0 in the configuration, so the size has to follow from the level: 150
    // gives 3840x2160 and 149 gives 1920x1080.
    for (const auto& [level, width, height] :
         {std::tuple{150u, 3840ull, 2160ull}, std::tuple{149u, 1920ull, 1080ull}}) {
        SCOPED_TRACE(level);
        config.Set<u32>(0x14, level);
        ASSERT_EQ(sceVdecswQueryDecoderMemoryInfo(config.Ptr(), info.Ptr()), 0);
        // For 1920x1080 the picture takes 3133440 bytes, already a multiple of 256, and 16384 more
        // make 3149824.
        EXPECT_EQ(info.Get<u64>(0x38),
                  ::Test::AlignUp(::Test::AlignUp(width, 64) * ::Test::AlignUp(height, 16) * 3 / 2,
                                  256) +
                      16384);
        EXPECT_EQ(info.Get<u32>(0x40), 256u);
    }
    Record<24> memory;
    EXPECT_EQ(sceVdecswQueryComputeMemoryInfo(memory.Ptr()), 0);
    EXPECT_EQ(memory.Get<u64>(0x08), 16777216u);
    Record<16> compute;
    compute.Set<u16>(0x08, 4);
    // The value 8 is out of range here and 7, set further down, is accepted, which pins the upper
    // limit.
    compute.Set<u16>(0x0A, 8);
    Record<24> compute_resource;
    compute_resource.Set<u64>(0x10, 0x4000);
    u64 queue = 0;
    EXPECT_EQ(sceVdecswAllocateComputeQueue(compute.Ptr(), compute_resource.Ptr(), &queue),
              Code(ORBIS_VDECSW_ERROR_INVALID_COMPUTE_QUEUE_ID));
    compute.Set<u16>(0x0A, 7);
    EXPECT_EQ(sceVdecswAllocateComputeQueue(compute.Ptr(), compute_resource.Ptr(), &queue), 0);
    // The queue returned is the address given in the resource record at 0x10.
    EXPECT_EQ(queue, 0x4000u);
}

TEST(VdecswCalls, AFrameBufferTooSmallTakesNothing) {
    const VideoStream& stream = GetStream(StreamKind::H264_Small);
    Decoder decoder{true, 64, 36};
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        ASSERT_EQ(decoder.Input(stream, i), 0);
    }
    ASSERT_EQ(sceVdecswFinalizeDecodeSequence(decoder.handle), 0);
    // Room for the picture but not its information block.
    std::vector<u8> buffer(64 * 48 * 3 / 2 + 119, 0xCD);
    // Setting the buffer succeeds although it holds 4727 bytes and a picture with its block needs
    // 4728: the shortfall is reported by the sync, when the picture's size is known.
    ASSERT_EQ(decoder.Output(buffer), 0);
    Record<56> output;
    ::Test::LogCapture log;
    EXPECT_EQ(sceVdecswSyncDecodeOutput(decoder.handle, output.Ptr()),
              Code(ORBIS_VDECSW_ERROR_FRAME_BUFFER_SIZE));
    EXPECT_TRUE(log.Contains("cannot take a 64x36 picture"));
    // Not even the picture, which would have fitted, may be written when its block does not.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xCD),
              static_cast<std::ptrdiff_t>(buffer.size()));
    // The next picture goes into a buffer of the right size.
    const auto rest = CollectAll(decoder, decoder.buffer_size);
    // One picture fewer than the reference: the refused one is not offered again. The first Output
    // call in CollectAll also shows that the failed sync emptied the slot.
    EXPECT_EQ(rest.size(), stream.reference.size() - 1);
}

} // namespace
