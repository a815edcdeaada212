#include "common/logging/async_sink.h"
#include "common/thread.h"
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace Common::Log {

AsyncSink::AsyncSink(std::vector<spdlog::sink_ptr> sinks_, std::function<void()> on_start)
    : sinks(std::move(sinks_)) {
    // The writer stamps lines with the local time. The C library reads TZ from the environment
    // the first time it converts one: it is read here, before the writer exists, so the
    // writer thread never reads the environment itself.
    tzset();
    owner_process = ::getpid();
    writer = std::thread([this, on_start = std::move(on_start)] { Run(on_start); });
}

AsyncSink::~AsyncSink() {
    stopping.store(true, std::memory_order_release);
    if (::getpid() != owner_process) {
        // A forked child (a test's, or one about to start another program): the writer stayed
        // in the parent. Waiting for it, or tearing down what it may have been waiting on,
        // would never end; the child ends soon, so both are left as they are.
        new std::thread(std::move(writer));
        return;
    }
    queue.Push(Item{Kind::Stop, 0, {}});
    writer.join();
    delete &queue;
}

bool AsyncSink::FlushAndWait(std::chrono::milliseconds timeout) {
    // The writer cannot wait for itself (a fatal stop on the writer thread).
    if (stopping.load(std::memory_order_acquire) || std::this_thread::get_id() == writer.get_id()) {
        return false;
    }
    const u64 ticket = next_ticket.fetch_add(1, std::memory_order_relaxed) + 1;
    queue.Push(Item{Kind::Flush, ticket, {}});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (reached_ticket.load(std::memory_order_acquire) < ticket) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void AsyncSink::sink_it_(const spdlog::details::log_msg& msg) {
    Enqueue(Item{Kind::Record, 0, spdlog::details::log_msg_buffer{msg}});
}

void AsyncSink::flush_() {
    Enqueue(Item{Kind::Flush, 0, {}});
}

void AsyncSink::Enqueue(Item&& item) {
    // Once the writer was told to stop nothing more is taken: it might never drain it.
    if (stopping.load(std::memory_order_acquire)) {
        return;
    }
    queue.Push(std::move(item));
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
        if (!queue.PopFor(item, std::chrono::milliseconds(1000))) {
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
        if (kind == Kind::Flush && item.ticket != 0) {
            // Tickets reach the writer in the order they were queued by one waiter, but
            // concurrent waiters may interleave: keep the highest.
            u64 reached = reached_ticket.load(std::memory_order_relaxed);
            while (reached < item.ticket && !reached_ticket.compare_exchange_weak(
                                                reached, item.ticket, std::memory_order_release)) {
            }
        }
        if (kind == Kind::Stop) {
            return;
        }
    }
}

} // namespace Common::Log
