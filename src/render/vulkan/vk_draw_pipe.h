#pragma once

// The draw pipe: a 16 MiB byte ring of variable-length records from the GPU command thread
// (the one writer) to the draw-recording thread (the one reader), which the pipe owns. Records
// are 64-byte aligned: an 8-byte header {u32 record size, u32 body size} and the body. Positions
// count bytes since creation and only grow; a position's ring offset is its low 24 bits. A
// record never crosses the end of a lap: a record size of 0 sends the reader to the next lap.
//
// Both sides are lock-free. The reader spins up to 200 us on an empty ring, then sleeps on its
// wake word; writers that must wait (a full ring, a drain) lower the waiter target and sleep
// on the writer wake word, which the reader bumps once its read position reaches the target.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include "common/types.h"

namespace Render::Vk {

/// The first u32 of every record body.
enum class DrawRecordKind : u32 {
    Draw = 0,
    Dispatch = 1,
    Task = 2,
    DrawIndirect = 3,
};

class alignas(64) DrawPipe {
public:
    static constexpr u64 RingSize = 0x1000000;
    static constexpr u64 RingMask = RingSize - 1;
    static constexpr u32 HeaderSize = 8;
    /// The largest record, header included.
    static constexpr u32 MaxRecordSize = 0x400000;

    /// Runs on the reader thread for each record (body address, body size).
    using RecordHandler = void (*)(void* context, const u8* body, u32 size);
    /// Runs on the reader thread each time it finds the ring empty.
    using IdleHandler = void (*)(void* context);

    /// Figures kept since creation.
    struct Stats {
        u64 records_written = 0;
        u64 stall_count = 0;
        u64 lag_total = 0;
        u64 lag_max = 0;
    };

    /// Allocates the zeroed ring and starts the reader thread, which calls `thread_setup`
    /// first (naming, priority, thread marks). Throws std::system_error when the thread
    /// cannot start.
    DrawPipe(RecordHandler record_handler, IdleHandler idle_handler, void* context,
             std::function<void()> thread_setup = {});
    /// Waits until everything committed was handled, then stops and joins the reader.
    ~DrawPipe();
    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    /// Writer: a body of at least body_size bytes in a record of its own, waiting for room.
    /// A record over MaxRecordSize is a broken invariant.
    u8* Reserve(u32 body_size);
    /// Writer: publishes the reserved record with its final body size (at most the reserved).
    void Commit(u32 body_size);

    /// Any thread but the reader: returns once everything committed so far was handled; true
    /// when it had to wait.
    bool WaitDrained();

    /// Reader (inside the record handler): the position after the record in hand.
    u64 NextPosition() const { return next_position; }
    /// Reader (inside the record handler): continue at position instead of the next record,
    /// having consumed the records before it.
    void SetResumePosition(u64 position) { resume_position = position; }
    /// The body of the record at position, or null at a lap end (reader, inside the handler).
    const u8* BodyAt(u64 position, u32* body_size) const;
    /// The position of the record after the one at position (the next lap's start at a lap
    /// end; reader, inside the handler, for positions below the published one).
    u64 PositionAfter(u64 position) const;

    u64 PublishedPosition() const { return published.load(std::memory_order_acquire); }
    u64 ReadPosition() const { return read_position.load(std::memory_order_acquire); }
    /// The writer's private position (writer thread).
    u64 WritePosition() const { return write_position; }
    bool ReaderSleeping() const { return reader_sleeping.load() != 0; }
    /// Drains that had to wait for the reader, since creation (any thread): counted as each
    /// such wait begins.
    u64 DrainWaits() const { return stall_count.load(); }
    /// Every drain asked for since creation, whether it had to wait or not (any thread).
    u64 DrainRequests() const { return drain_requests.load(std::memory_order_relaxed); }
    Stats GetStats() const;

private:
    /// Waits until the read position reaches target (spins first).
    void WaitForReader(u64 target);
    void ReaderLoop(std::stop_token stop);
    /// Spins, then sleeps, until the ring holds more than position or a stop is requested on an
    /// empty ring (false).
    bool WaitForRecords(u64 position, const std::stop_token& stop);

    const RecordHandler record_handler;
    const IdleHandler idle_handler;
    void* const context;
    std::unique_ptr<u8[]> ring;

    // Writer-private.
    u64 write_position = 0;
    u32 reserved_size = 0;
    u64 records_written = 0;

    // Reader-private.
    u64 next_position = 0;
    u64 resume_position = 0;

    // Written by waiting threads.
    alignas(64) std::atomic<u64> stall_count{0};
    std::atomic<u64> drain_requests{0};
    std::atomic<u64> lag_total{0};
    std::atomic<u64> lag_max{0};
    std::atomic<u64> waiter_target{~u64{0}};

    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> read_position{0};
    std::atomic<u32> writer_wake{0};
    alignas(64) std::atomic<u32> reader_wake{0};
    std::atomic<u8> reader_sleeping{0};

    std::jthread thread;
};

} // namespace Render::Vk
