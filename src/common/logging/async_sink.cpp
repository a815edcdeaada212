#include <cstdio>
#include "common/logging/async_sink.h"
#include "common/thread.h"

namespace Common::Log {

AsyncSink::AsyncSink(std::vector<spdlog::sink_ptr> sinks_, std::function<void()> on_start)
    : sinks(std::move(sinks_)) {
    writer = std::thread([this, on_start = std::move(on_start)] { Run(on_start); });
}

AsyncSink::~AsyncSink() {
    stopping.store(true, std::memory_order_release);
    outstanding.fetch_add(1, std::memory_order_relaxed);
    queue.enqueue(Item{Kind::Stop, {}});
    writer.join();
}

bool AsyncSink::WaitDrained(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outstanding.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void AsyncSink::sink_it_(const spdlog::details::log_msg& msg) {
    Enqueue(Item{Kind::Record, spdlog::details::log_msg_buffer{msg}});
}

void AsyncSink::flush_() {
    Enqueue(Item{Kind::Flush, {}});
}

void AsyncSink::Enqueue(Item&& item) {
    // Once the writer was told to stop nothing more is taken: it might never drain it.
    if (stopping.load(std::memory_order_acquire)) {
        return;
    }
    outstanding.fetch_add(1, std::memory_order_relaxed);
    queue.enqueue(std::move(item));
}

void AsyncSink::ReportError(const char* what) {
    // At most one report a second, so a broken disk does not flood the terminal.
    const s64 now = SteadyNowNs();
    if (now - last_error_report < 1'000'000'000) {
        return;
    }
    last_error_report = now;
    std::fprintf(stderr, "[log writer error] %s\n", what);
}

void AsyncSink::Run(const std::function<void()>& on_start) {
    if (on_start) {
        on_start();
    }
    Item item;
    for (;;) {
        if (!queue.dequeue_for(item, std::chrono::milliseconds(1000))) {
            continue;
        }
        const Kind kind = item.kind;
        for (const auto& sink : sinks) {
            try {
                if (kind == Kind::Record) {
                    if (sink->should_log(item.record.level)) {
                        sink->log(item.record);
                    }
                } else {
                    sink->flush();
                }
            } catch (const std::exception& e) {
                ReportError(e.what());
            } catch (...) {
                ReportError("unknown failure");
            }
        }
        outstanding.fetch_sub(1, std::memory_order_release);
        if (kind == Kind::Stop) {
            return;
        }
    }
}

} // namespace Common::Log
