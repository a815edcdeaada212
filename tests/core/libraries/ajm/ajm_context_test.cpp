// Contexts through the library's exports: ids, the instance and batch tables, waits with and
// without time-outs, cancels (and their race with the worker), statistics jobs, and several
// contexts working at once. Instances of type 2 run on a fake codec the test can hold.

#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_batch.h"
#include "core/libraries/ajm/ajm_context.h"
#include "core/libraries/ajm/ajm_error.h"
#include "core/libraries/ajm/ajm_instance.h"
#include "support/bad_pages.h"
#include "support/log_capture.h"
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Libraries::Ajm;
using namespace std::chrono_literals;

// Drives the exported functions against a codec that waits at a gate shared by the whole file. The
// fixture starts each of its tests with an open gate, zeroed counters, one context and one
// instance. Tests build batches in host memory, submit them and wait for their ids, and shut the
// gate when they need a job to stay unfinished. Since codec jobs run outside the test's thread,
// the counters and the results of waits show what happened, and buffers a job writes to must
// outlive the wait. The last test needs no context and calls the frame parser directly.
constexpr u32 Fake = 2;

/// What the fake codec's jobs do: wait while the gate is shut (at most 10 s), count runs.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    // Counts jobs that have left the gate, while started counts those that have reached it. A job
    // held at the gate shows as started 1 and runs 0.
    std::atomic<u32> runs{0};
    std::atomic<u32> started{0};

    void Shut() {
        std::scoped_lock lock{mutex};
        open = false;
    }
    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        // Woken after the lock is released, so a waiting job does not wake only to block on the
        // mutex. The flag was changed under the lock, so no waiter can miss it.
        cv.notify_all();
    }
    void Pass() {
        // Raised before the wait, so a test can tell that the worker is inside a job although the
        // gate is shut.
        started.fetch_add(1);
        std::unique_lock lock{mutex};
        // The condition is tested again on every wake-up, which covers spurious ones. After 10 s
        // the job goes on even with the gate shut, so a failed test cannot hang the worker for
        // good.
        cv.wait_for(lock, 10s, [&] { return open; });
        runs.fetch_add(1);
    }
};
Gate gate;

class GateCodec final : public AjmCodec {
public:
    void Initialize(const void*, std::size_t) override {}
    void Reset() override {}
    std::vector<u8> GetCodecInfo() const override { return {}; }
    AjmFormat GetFormat() const override { return {}; }
    u32 GetMinimumInputSize() const override { return 1; }
    u32 GetNextFrameSize(const AjmGaplessState&) const override { return 0; }
    AjmDecoderResult ProcessData(AjmInput& input, AjmOutputWriter&, AjmGaplessState&) override {
        gate.Pass();
        // Takes the whole input in one call and leaves nothing for another. The tests rely on this
        // when they count one run for each decode job.
        input.Consume(input.Left());
        return {};
    }
};

// Returning null for other types makes instance creation fail even where the type could be
// registered, which the instance table test uses with type 5.
std::unique_ptr<AjmCodec> MakeFake(AjmCodecType type, u64) {
    return type == AjmCodecType::M4aacDec ? std::make_unique<GateCodec>() : nullptr;
}

u64 Addr(const void* p) {
    return reinterpret_cast<u64>(p);
}

/// A batch buffer with builder verbs.
struct BatchBuffer {
    alignas(8) std::array<u8, 4096> bytes{};
    // Points into this object's own bytes and moves on with each job added. A copied object would
    // keep writing to the original, so these buffers are used in place.
    u64 end = Addr(bytes.data());
    u8 input[4] = {1, 2, 3, 4};

    // Without a control buffer the job has nowhere to report a result, and then the gate's
    // counters are what shows that it ran.
    void Decode(u32 instance, void* control = nullptr, u64 control_size = 0) {
        end = AjmBatchJobRunBufferRa(end, instance, 0, Addr(input), sizeof(input), 0, 0,
                                     Addr(control), control_size, 0);
    }
    void Statistics(void* control, u64 size) {
        end = AjmBatchJobControlBufferRa(end, AJM_STATISTICS_INSTANCE, 0xC0008000ULL, 0, 0,
                                         Addr(control), size, 0);
    }
    void Inline() {
        // A local is enough because the builder copies the 8 bytes into the batch before it
        // returns. The final 0 means that the address of the copy is not wanted.
        const u64 data = 0;
        end = AjmBatchJobInlineBuffer(end, Addr(&data), 8, 0);
    }
    u32 Size() const { return static_cast<u32>(end - Addr(bytes.data())); }
};

class AjmContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stopping contexts left from an earlier test comes first, so that none of their jobs can
        // touch the counters reset below. It also makes the ids start at 1 again.
        StopContexts();
        // Must be set before the instance is created, as creation is what asks the factory for a
        // codec.
        AjmInstance::SetCodecFactory(&MakeFake);
        gate.Open();
        gate.runs = 0;
        gate.started = 0;
        ctx = NewContext();
        ASSERT_EQ(sceAjmModuleRegister(ctx, Fake, 0), 0);
        ASSERT_EQ(sceAjmInstanceCreate(ctx, Fake, 1, &instance), 0);
    }
    void TearDown() override {
        // Opened before the contexts are stopped, so that a job still held by a shut gate can
        // finish at once instead of after its 10 s limit.
        gate.Open();
        StopContexts();
        AjmInstance::SetCodecFactory(nullptr);
    }

    static u32 NewContext() {
        u32 id = 0;
        // GoogleTest's ASSERT macros need a function returning void, so a failure is recorded with
        // EXPECT and the caller gets id 0.
        EXPECT_EQ(sceAjmInitialize(0, &id), 0);
        return id;
    }
    u32 Submit(const BatchBuffer& b) {
        // Stays 0 if the submission fails, an id that a later wait refuses as an invalid batch.
        u32 id = 0;
        EXPECT_EQ(sceAjmBatchStartBuffer(ctx, b.bytes.data(), b.Size(), 0, nullptr, &id), 0);
        return id;
    }
    // The buffer is gone when this returns, while the batch may still be queued. That works
    // because parsing takes place during submission and the job keeps the input bytes itself.
    u32 SubmitDecode() {
        BatchBuffer b;
        b.Decode(instance);
        return Submit(b);
    }
    static void WaitUntil(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            // A failed ASSERT leaves this helper and not the test, so the caller carries on and
            // still reaches its clean-up, such as opening the gate and joining threads.
            ASSERT_LT(std::chrono::steady_clock::now(), limit);
            std::this_thread::sleep_for(1ms);
        }
    }

    u32 ctx = 0;
    u32 instance = 0;
};

TEST_F(AjmContextTest, ContextIdsCountUpAndBadArgumentsCreateNothing) {
    EXPECT_EQ(ctx, 1u);
    const ::Test::BadPages pages;
    u32 id = 0;
    EXPECT_EQ(sceAjmInitialize(1, &id), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmInitialize(0, nullptr), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmInitialize(0, static_cast<u32*>(pages.Get(::Test::BadPointer::ReadOnly, 4))),
              ORBIS_AJM_ERROR_INVALID_PARAMETER);
    // The fixture took id 1, so getting 2 here shows that the three refused calls did not use up
    // an id.
    EXPECT_EQ(NewContext(), 2u);
    EXPECT_EQ(sceAjmModuleRegister(99, Fake, 0), ORBIS_AJM_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(sceAjmBatchWait(99, 1, 0, nullptr), ORBIS_AJM_ERROR_INVALID_CONTEXT);
}

TEST_F(AjmContextTest, InstanceTable) {
    // The slot number counts from 1 in the low bits, on top of 0x8000 for type 2.
    EXPECT_EQ(instance, 0x8001u);
    EXPECT_EQ(sceAjmInstanceCodecType(instance), 2);
    u32 id = 0;
    EXPECT_EQ(sceAjmModuleRegister(ctx, Fake, 0), ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED);
    EXPECT_EQ(sceAjmModuleRegister(ctx, 23, 0), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmModuleRegister(ctx, 1, 5), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    // Type 0 is acceptable as such but was not registered, whereas type 23 below is refused as a
    // parameter.
    EXPECT_EQ(sceAjmInstanceCreate(ctx, 0, 1, &id), ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED);
    EXPECT_EQ(sceAjmInstanceCreate(ctx, Fake, 8, &id), ORBIS_AJM_ERROR_WRONG_REVISION_FLAG);
    EXPECT_EQ(sceAjmInstanceCreate(ctx, 23, 1, &id), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sceAjmInstanceCreate(ctx, Fake, 1, nullptr), ORBIS_AJM_ERROR_INVALID_PARAMETER);
    // Registration does not ask for a codec, so type 5 passes here. The next call fails because
    // MakeFake has none for it.
    ASSERT_EQ(sceAjmModuleRegister(ctx, 5, 0), 0);
    EXPECT_EQ(sceAjmInstanceCreate(ctx, 5, 1, &id), ORBIS_AJM_ERROR_INVALID_PARAMETER);

    EXPECT_EQ(sceAjmInstanceDestroy(ctx, instance), 0);
    EXPECT_EQ(sceAjmInstanceDestroy(ctx, instance), ORBIS_AJM_ERROR_INVALID_INSTANCE);
    EXPECT_EQ(sceAjmInstanceDestroy(ctx, 0), ORBIS_AJM_ERROR_INVALID_INSTANCE);
    ASSERT_EQ(sceAjmInstanceCreate(ctx, Fake, 1, &id), 0);
    EXPECT_EQ(id, 0x8001u); // the freed slot comes back first
    // Starts at 1 because one instance exists already. That the last id carries slot MaxInstances
    // also shows that the failed creations above did not keep a slot.
    for (u32 i = 1; i < MaxInstances; ++i) {
        ASSERT_EQ(sceAjmInstanceCreate(ctx, Fake, 1, &id), 0);
    }
    EXPECT_EQ(id, 0x8000u | MaxInstances);
    EXPECT_EQ(sceAjmInstanceCreate(ctx, Fake, 1, &id), ORBIS_AJM_ERROR_OUT_OF_INSTANCES);
}

TEST_F(AjmContextTest, BatchTable) {
    ::Test::LogCapture log;
    BatchBuffer twelve;
    u32 id = 0;
    // Twelve bytes hold one 8-byte chunk header and half of another.
    EXPECT_EQ(sceAjmBatchStartBuffer(ctx, twelve.bytes.data(), 12, 0, nullptr, &id),
              ORBIS_AJM_ERROR_MALFORMED_BATCH);
    EXPECT_TRUE(log.Contains("ORBIS_AJM_ERROR_MALFORMED_BATCH"));
    const ::Test::BadPages pages;
    EXPECT_EQ(sceAjmBatchStartBuffer(ctx, pages.Get(::Test::BadPointer::Unmapped, 16), 16, 0,
                                     nullptr, &id),
              ORBIS_AJM_ERROR_MALFORMED_BATCH);

    BatchBuffer inline_only;
    inline_only.Inline();
    id = Submit(inline_only);
    // The two malformed batches were refused without taking an id, so this one gets the first.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0, nullptr), 0); // finished at submission
    // A wait that reports the end of a batch also releases its id, so a second wait finds nothing.
    EXPECT_EQ(sceAjmBatchWait(ctx, id, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);
    EXPECT_EQ(sceAjmBatchWait(ctx, 0, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);
    EXPECT_EQ(sceAjmBatchWait(ctx, MaxBatches + 1, 0, nullptr), ORBIS_AJM_ERROR_INVALID_BATCH);

    // These batches are finished as soon as they are submitted, but a batch keeps its place until
    // somebody waits for it. The earlier one was waited for, so exactly MaxBatches places are
    // free.
    for (u32 i = 0; i < MaxBatches; ++i) {
        ASSERT_EQ(sceAjmBatchStartBuffer(ctx, inline_only.bytes.data(), inline_only.Size(), 0,
                                         nullptr, &id),
                  0);
    }
    EXPECT_EQ(
        sceAjmBatchStartBuffer(ctx, inline_only.bytes.data(), inline_only.Size(), 0, nullptr, &id),
        ORBIS_AJM_ERROR_OUT_OF_BATCHES);
}

TEST_F(AjmContextTest, TimeOutsAndASecondWaiter) {
    gate.Shut();
    const u32 a = SubmitDecode();
    // A time-out of 0 only asks for the state. The batch is not released by an unfinished wait, so
    // the same id can be waited for again below.
    EXPECT_EQ(sceAjmBatchWait(ctx, a, 0, nullptr), ORBIS_AJM_ERROR_IN_PROGRESS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sceAjmBatchWait(ctx, a, 30, nullptr), ORBIS_AJM_ERROR_IN_PROGRESS);
    // Only the lower bound is checked, since a busy machine may return later than 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    std::atomic<s32> first{-1};
    std::thread waiter([&] {
        s32 r;
        // The polling below waits on the same batch and may hold it for a moment, in which case
        // this thread is the one refused. It tries again until it gets the batch.
        while ((r = sceAjmBatchWait(ctx, a, 0xFFFFFFFF, nullptr)) == ORBIS_AJM_ERROR_BUSY) {
        }
        first = r;
    });
    // Once the waiter holds the batch, a second wait is refused.
    WaitUntil([&] { return sceAjmBatchWait(ctx, a, 0, nullptr) == ORBIS_AJM_ERROR_BUSY; });
    // Opened only after the second wait was refused. Any earlier, the batch could finish before
    // the two waits ever met.
    gate.Open();
    waiter.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(gate.runs.load(), 1u);
}

TEST_F(AjmContextTest, CancelBeforeTheWorkerSkipsTheBatchAndAfterChangesNothing) {
    gate.Shut();
    const u32 a = SubmitDecode();
    // Without this the first batch might still be queued, and cancelling it would skip it. Once
    // its job has started and is held at the gate, the second batch is certain to be waiting
    // behind it.
    WaitUntil([] { return gate.started.load() == 1; });
    const u32 b = SubmitDecode();
    EXPECT_EQ(sceAjmBatchCancel(ctx, b), 0);
    // Cancelling a running batch succeeds as a call but has no effect: the wait below still
    // returns 0.
    EXPECT_EQ(sceAjmBatchCancel(ctx, a), 0); // already running
    EXPECT_EQ(sceAjmBatchCancel(ctx, 77), ORBIS_AJM_ERROR_INVALID_BATCH);
    gate.Open();
    EXPECT_EQ(sceAjmBatchWait(ctx, a, 5000, nullptr), 0);
    EXPECT_EQ(sceAjmBatchWait(ctx, b, 5000, nullptr), ORBIS_AJM_ERROR_CANCELLED);
    EXPECT_EQ(gate.runs.load(), 1u);
}

TEST_F(AjmContextTest, AJobForAMissingInstanceIsACodecError) {
    // Filled with ones so that words the library did not write stand out. The 8 bytes are just the
    // result record, as the job asks for no other.
    alignas(8) std::array<u32, 2> result{0xFFFFFFFF, 0xFFFFFFFF};
    BatchBuffer b;
    b.Decode(0x8005, result.data(), 8);
    // The batch as a whole succeeds although its job could not be carried out. The error is found
    // only in the job's own result record.
    EXPECT_EQ(sceAjmBatchWait(ctx, Submit(b), 5000, nullptr), 0);
    EXPECT_EQ(result[0], ORBIS_AJM_RESULT_CODEC_ERROR);
    EXPECT_EQ(result[1], 0x80930003u);
    EXPECT_EQ(gate.runs.load(), 0u);
}

TEST_F(AjmContextTest, StatisticsJobsGetFixedFigures) {
    // Mirrors the output layout: result at 0, engine at 8, codec at 24 and memory at 40, 64 bytes
    // in all without padding.
    struct {
        u32 result[2];
        float engine[4];
        u8 codec[16];
        u32 memory[6];
    } records;
    std::memset(&records, 0xFF, sizeof(records));
    alignas(8) const u32 input[4] = {7, 0, 0, 0}; // more intervals than the record holds
    BatchBuffer b;
    b.end = AjmBatchJobControlBufferRa(b.end, AJM_STATISTICS_INSTANCE, 0xC0008000ULL, Addr(input),
                                       sizeof(input), Addr(&records), sizeof(records), 0);
    EXPECT_EQ(sceAjmBatchWait(ctx, Submit(b), 5000, nullptr), 0);
    EXPECT_EQ(records.result[0], 0u);
    EXPECT_FLOAT_EQ(records.engine[0], 0.05f);
    EXPECT_FLOAT_EQ(records.engine[3], 0.01f);
    EXPECT_EQ(records.codec[0], 1);
    EXPECT_EQ(records.codec[1], 1);
    EXPECT_EQ(records.memory[0], 0x400000u);
    EXPECT_EQ(records.memory[5], 0x400u);
}

TEST_F(AjmContextTest, ACancelRacingTheWorkerEitherSkipsOrLetsTheWholeBatchRun) {
    constexpr int Rounds = 10000;
    int cancelled = 0;
    for (int round = 0; round < Rounds; ++round) {
        // Cleared in every round, so the value left by an earlier round cannot pass for a result
        // of this one.
        alignas(8) std::array<float, 6> records{};
        BatchBuffer b;
        // With only this flag the 24 bytes are the 8-byte result and four engine figures. The
        // first figure lies at offset 8, which is index 2 of the float array.
        b.end = AjmBatchJobControlBufferRa(b.end, AJM_STATISTICS_INSTANCE, 0x80000000ULL, 0, 0,
                                           Addr(records.data()), 24, 0);
        const u32 id = Submit(b);
        ASSERT_EQ(sceAjmBatchCancel(ctx, id), 0);
        // Has to come before the records are read or go out of scope, because the worker may be
        // writing to them until the batch has ended.
        const s32 r = sceAjmBatchWait(ctx, id, 5000, nullptr);
        ASSERT_TRUE(r == 0 || r == ORBIS_AJM_ERROR_CANCELLED) << r;
        // A batch reported cancelled ran none of its jobs; one reported done ran them all.
        ASSERT_EQ(records[2] == 0.05f, r == 0) << "round " << round;
        cancelled += r == ORBIS_AJM_ERROR_CANCELLED;
    }
    // Which side wins depends on timing. The test needs at least one win for the cancel, as
    // otherwise the skipped path would not have been tried.
    EXPECT_GT(cancelled, 0);
}

TEST_F(AjmContextTest, FourContextsDecodeAtOnce) {
    std::vector<std::thread> threads;
    // The threads count failures instead of asserting, since an ASSERT would merely leave the
    // lambda. The main thread checks the sum after joining.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const u32 c = NewContext();
            u32 inst = 0;
            if (sceAjmModuleRegister(c, Fake, 0) != 0 ||
                sceAjmInstanceCreate(c, Fake, 1, &inst) != 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < 200; ++i) {
                // Two jobs in one batch, waited for before the next is built, so a context never
                // has more than one batch in its table.
                BatchBuffer b;
                b.Decode(inst);
                b.Decode(inst);
                u32 id = 0;
                if (sceAjmBatchStartBuffer(c, b.bytes.data(), b.Size(), 0, nullptr, &id) != 0 ||
                    sceAjmBatchWait(c, id, 5000, nullptr) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 200 batches of two jobs give 1600 runs. The fixture's own instance is idle
    // here, so a different number means lost or repeated jobs.
    EXPECT_EQ(gate.runs.load(), 4u * 200u * 2u);
}

} // namespace

namespace {

TEST(AjmParseFrame, ReadsOnlyWhatCanBeReadAndWritesOnlyAWritableRecord) {
    using ::Test::BadPointer;
    const ::Test::BadPages pages;
    // A frame header whose 417 bytes run past the end of a mapping after 45.
    auto* cut = static_cast<u8*>(pages.Get(BadPointer::CutShort, 90));
    const u8 header[] = {0xFF, 0xFB, 0x90, 0x64};
    // Clears no more than the 45 bytes that are mapped, as one byte more would fault in the test
    // itself.
    std::memset(cut, 0, 45);
    std::memcpy(cut, header, 4);
    std::array<u8, 40> info{};
    ASSERT_EQ(sceAjmDecMp3ParseFrame(cut, 417, 1, info.data()), 0);
    u64 frame_size = 0;
    // The frame size is the first 8 bytes of the record. It is copied out because an array of
    // bytes need not be aligned for a 64-bit read.
    std::memcpy(&frame_size, info.data(), 8);
    EXPECT_EQ(frame_size, 417u);
    EXPECT_EQ(sceAjmDecMp3ParseFrame(cut, 417, 1, pages.Get(BadPointer::ReadOnly, 40)),
              ORBIS_AJM_ERROR_INVALID_PARAMETER);
    // Here not even the header can be read, whereas above the readable 45 bytes were enough to get
    // the size.
    EXPECT_EQ(sceAjmDecMp3ParseFrame(pages.Get(BadPointer::Unmapped, 4), 417, 1, info.data()),
              ORBIS_AJM_ERROR_INVALID_PARAMETER);
    // The header is readable but the stated length of 3 is one byte short of its 4, so the length
    // alone leads to the refusal.
    EXPECT_EQ(sceAjmDecMp3ParseFrame(header, 3, 0, info.data()),
              ORBIS_AJM_ERROR_INVALID_PARAMETER);
}

} // namespace
