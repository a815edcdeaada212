#pragma once

#include "common/logging/record_queue.h"
#include "common/types.h"
#include <atomic>
#include <chrono>
#include <functional>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <thread>
#include <vector>

namespace Common::Log {

/// Hands records to one writer thread through a bounded queue; the writer passes each record
/// to the downstream sinks in order. A full queue makes the logging thread wait: nothing is
/// dropped. The queue's memory grows with the backlog, not with the bound. Flushing queues a
/// flush request behind the records already handed in.
class AsyncSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    static constexpr std::size_t QueueSize = 32768;

    /// Starts the writer thread, which first runs on_start (to name itself).
    AsyncSink(std::vector<spdlog::sink_ptr> sinks, std::function<void()> on_start);
    /// Lets the writer finish the records already queued, then joins it. In a child forked from
    /// the process that made it, which has no writer, the records it queued are dropped.
    ~AsyncSink() override;

    AsyncSink(const AsyncSink&) = delete;
    AsyncSink& operator=(const AsyncSink&) = delete;

    /// Queues a flush request and waits, checking every 5 ms, until the writer has reached it,
    /// so every record handed in before has been written and flushed. Records that other
    /// threads keep adding meanwhile do not prolong the wait. Returns false when the time-out
    /// passed first.
    bool FlushAndWait(std::chrono::milliseconds timeout);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    enum class Kind : u8 { Record, Flush, Stop };
    struct Item {
        Kind kind = Kind::Record;
        u64 ticket = 0; ///< for flush requests: which waiter it answers
        spdlog::details::log_msg_buffer record;
    };

    void Enqueue(Item&& item);
    void Run(const std::function<void()>& on_start);
    void ReportError(const char* what);

    std::vector<spdlog::sink_ptr> sinks;
    /// Owned, and freed after the writer is joined; a forked child leaves it (and the writer's
    /// handle) alone, since its lock and wake-up may still count the parent's writer.
    RecordQueue<Item>& queue{*new RecordQueue<Item>(QueueSize)};
    /// The process that made the writer.
    int owner_process = 0;
    std::atomic<u64> next_ticket{0};
    std::atomic<u64> reached_ticket{0};
    std::atomic<bool> stopping{false};
    s64 last_error_report = 0;
    std::thread writer;
};

} // namespace Common::Log
