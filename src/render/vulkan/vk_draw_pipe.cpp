/*
 * Passes variable-length records from one writer thread to a reader thread through a byte ring.
 * Reserve finds room and Commit publishes the record; ReaderLoop hands its body to the handler and
 * moves the read position only afterwards, which frees the space. Both sides sleep by the same
 * pattern: take the wake word, announce the wait, check the position once more, then wait on the
 * word taken.
 */
#include "render/vulkan/vk_draw_pipe.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <immintrin.h>
#include "common/assert.h"
#include "common/sampler.h"
#include "common/thread.h"

namespace Render::Vk {

namespace {

// Rounds up to a multiple of 64: a 56-byte body with its 8-byte header takes 64 bytes, a 57-byte
// body 128.
constexpr u64 AlignUp64(u64 value) {
    return (value + 63) & ~u64{63};
}

/// The reader spins this long on an empty ring before it sleeps.
constexpr s64 ReaderSpinNs = 200'000;

} // namespace

// The reader finds the ring empty at first and may call the idle handler before this constructor
// returns, so the context must be ready by then. The idle handler may be null; the record handler
// is called unchecked.
DrawPipe::DrawPipe(RecordHandler record_handler_, IdleHandler idle_handler_, void* context_,
                   std::function<void()> thread_setup)
    : record_handler{record_handler_}, idle_handler{idle_handler_}, context{context_},
      ring{new u8[RingSize]} {
    // The ring is left unwritten: the reader reads only what a writer published (the wrap marker
    // too is written), so its pages are touched, and resident, as records first reach them
    // rather than all at the renderer's start.
    // std::jthread reports a failed start as std::system_error (resource unavailable).
    thread = std::jthread{[this, setup = std::move(thread_setup)](std::stop_token stop) {
        if (setup) {
            setup();
        }
        ReaderLoop(stop);
        // The setup may have registered the reader with the stack sampler: an ended thread
        // must not be signalled.
        Common::Sampler::Remove();
    }};
}

DrawPipe::~DrawPipe() {
    WaitDrained();
    thread.request_stop();
    // The reader sleeps on this word and not on the stop token, so the stop request alone would
    // not wake it.
    reader_wake.fetch_add(1);
    reader_wake.notify_one();
    thread.join();
}

void DrawPipe::WaitForReader(u64 target) {
    static const u32 spins = Common::HasFewCores() ? 256 : 4096;
    for (u32 i = 0; i < spins; ++i) {
        if (read_position.load(std::memory_order_acquire) >= target) {
            return;
        }
        _mm_pause();
    }
    for (;;) {
        // Taken before the target is lowered and the position checked: if the reader gets there in
        // between, the word has changed and the wait below returns at once.
        const u32 wake = writer_wake.load();
        u64 stored = waiter_target.load();
        // Keeps the lowest target of all waiters. The reader resets it and wakes everyone, and
        // those with a higher target go round again to enter theirs.
        while (target < stored && !waiter_target.compare_exchange_weak(stored, target)) {
        }
        if (read_position.load() >= target) {
            return;
        }
        writer_wake.wait(wake);
    }
}

u8* DrawPipe::Reserve(u32 body_size) {
    const u64 record_size = AlignUp64(u64{body_size} + HeaderSize);
    ASSERT_MSG(record_size <= MaxRecordSize, "Draw pipe record of {} bytes", record_size);
    u64 offset = write_position & RingMask;
    // With 64 bytes left in the lap, a 128-byte record moves to the next lap's start.
    if (offset + record_size > RingSize) {
        const u64 lap_start = write_position & ~RingMask;
        const u64 next_lap = lap_start + RingSize;
        // The marker overwrites bytes of the previous lap, so the reader must have finished that
        // lap first.
        if (next_lap - read_position.load(std::memory_order_acquire) > RingSize) {
            WaitForReader(lap_start);
        }
        // Positions are multiples of 64, so the marker always fits before the end of the ring.
        std::memset(ring.get() + offset, 0, 4);
        write_position = next_lap;
        published.exchange(next_lap);
        if (reader_sleeping.load() != 0) {
            reader_wake.fetch_add(1);
            reader_wake.notify_one();
        }
        offset = 0;
    }
    const u64 end = write_position + record_size;
    if (end - read_position.load(std::memory_order_acquire) > RingSize) {
        // Room exists once the reader is less than a lap behind the record's end: an end of
        // 0x1000080 needs a read position of at least 0x80.
        WaitForReader(end - RingSize);
    }
    reserved_size = static_cast<u32>(record_size);
    u8* header = ring.get() + offset;
    const u32 size32 = reserved_size;
    std::memcpy(header, &size32, 4);
    std::memcpy(header + 4, &body_size, 4);
    return header + HeaderSize;
}

void DrawPipe::Commit(u32 body_size) {
    const u64 wanted = AlignUp64(u64{body_size} + HeaderSize);
    // A smaller final body gives the rest back: 1000 bytes reserve 1024, and committing 100
    // advances by only 128.
    const u32 record_size = static_cast<u32>(std::min<u64>(wanted, reserved_size));
    reserved_size = record_size;
    u8* header = ring.get() + (write_position & RingMask);
    std::memcpy(header, &record_size, 4);
    std::memcpy(header + 4, &body_size, 4);
    write_position += record_size;
    // The exchange is a full barrier: the body is visible before the position.
    published.exchange(write_position);
    ++records_written;
    if (reader_sleeping.load() != 0) {
        reader_wake.fetch_add(1);
        reader_wake.notify_one();
    }
}

// Inside a handler this would never return, as the read position moves only after the handler
// does.
bool DrawPipe::WaitDrained() {
    drain_requests.fetch_add(1, std::memory_order_relaxed);
    const u64 target = published.load();
    const u64 read = read_position.load();
    if (read >= target) {
        return false;
    }
    stall_count.fetch_add(1, std::memory_order_relaxed);
    // The lag is in bytes and includes any skipped lap end.
    const u64 lag = target - read;
    lag_total.fetch_add(lag, std::memory_order_relaxed);
    u64 max = lag_max.load(std::memory_order_relaxed);
    while (lag > max && !lag_max.compare_exchange_weak(max, lag, std::memory_order_relaxed)) {
    }
    WaitForReader(target);
    return true;
}

u64 DrawPipe::PositionAfter(u64 position) const {
    u32 record_size;
    std::memcpy(&record_size, ring.get() + (position & RingMask), 4);
    return record_size == 0 ? (position & ~RingMask) + RingSize : position + record_size;
}

const u8* DrawPipe::BodyAt(u64 position, u32* body_size) const {
    const u8* header = ring.get() + (position & RingMask);
    u32 size;
    std::memcpy(&size, header, 4);
    if (size == 0) {
        return nullptr;
    }
    std::memcpy(body_size, header + 4, 4);
    return header + HeaderSize;
}

bool DrawPipe::WaitForRecords(u64 position, const std::stop_token& stop) {
    const s64 deadline = Common::SteadyNowNs() + ReaderSpinNs;
    bool past_deadline = false;
    for (u32 round = 1;; ++round) {
        // Checked before the stop request, so records already published are still handled.
        if (published.load(std::memory_order_acquire) != position) {
            return true;
        }
        if (stop.stop_requested()) {
            return false;
        }
        _mm_pause();
        // The clock is read only every 256th round.
        if ((round & 255) != 0) {
            continue;
        }
        if (!past_deadline && Common::SteadyNowNs() < deadline) {
            continue;
        }
        // Sleep: the wake word is taken before the last check, so a commit between the check
        // and the wait changes it and the wait returns at once.
        past_deadline = true;
        const u32 wake = reader_wake.load();
        // The flag goes up before published is read again, while writers publish before they read
        // the flag: at least one side sees the other.
        reader_sleeping.exchange(1);
        if (published.load() == position && !stop.stop_requested()) {
            reader_wake.wait(wake);
        }
        reader_sleeping.store(0);
    }
}

void DrawPipe::ReaderLoop(std::stop_token stop) {
    u64 position = 0;
    for (;;) {
        if (published.load(std::memory_order_acquire) == position) {
            if (idle_handler) {
                idle_handler(context);
            }
            if (!WaitForRecords(position, stop)) {
                return;
            }
        }
        u32 record_size;
        std::memcpy(&record_size, ring.get() + (position & RingMask), 4);
        if (record_size == 0) {
            position = (position & ~RingMask) + RingSize;
        } else {
            u32 body_size;
            std::memcpy(&body_size, ring.get() + (position & RingMask) + 4, 4);
            next_position = position + record_size;
            // Zero can mean "not set" because the position after any record is above it.
            resume_position = 0;
            record_handler(context, ring.get() + (position & RingMask) + HeaderSize, body_size);
            position = resume_position != 0 ? resume_position : next_position;
        }
        // Covers every record the handler consumed by resuming further on; their bytes may be
        // overwritten from here.
        read_position.exchange(position);
        if (waiter_target.load() <= position) {
            waiter_target.store(~u64{0});
            writer_wake.fetch_add(1);
            writer_wake.notify_all();
        }
    }
}

// Lap-end markers are not counted as records. The figures are read one after another, not as one
// snapshot.
DrawPipe::Stats DrawPipe::GetStats() const {
    return {records_written, stall_count.load(), lag_total.load(), lag_max.load()};
}

} // namespace Render::Vk
